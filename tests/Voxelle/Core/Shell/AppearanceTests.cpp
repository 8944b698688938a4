/*
 * Tests the colour token table, the way a stored appearance word and the desktop portal value
 * decide light or dark, the version strings and their fallbacks, and font choice by which families
 * are installed.
 */
#include <gtest/gtest.h>

#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/Core/Shell/Appearance.h"
#include "tests/Support/TempHome.h"

using namespace voxelle;

TEST(ColourTokens, EachTokenResolvesToItsPairAndTheTableIsInDeclarationOrder) {
    struct Row {
        ColourToken token;
        std::uint32_t light, dark;
    };
    // These rows cover only some tokens; each light and dark value must match tokenColour exactly.
    const Row rows[] = {
        {ColourToken::surface, 0xF7F8FC, 0x0B1326},
        {ColourToken::surfaceContainerLow, 0xF1F3FA, 0x131B2E},
        {ColourToken::primaryToken, 0x6D3BD7, 0xD0BCFF},
        {ColourToken::primaryContainerToken, 0xA078FF, 0xA078FF},
        {ColourToken::onSurfaceToken, 0x1A1C22, 0xDAE2FD},
        {ColourToken::onSurfaceVariantToken, 0x4A4550, 0xCBC3D7},
        {ColourToken::onPrimaryToken, 0xFFFFFF, 0x3C0091},
        {ColourToken::outlineToken, 0x958EA0, 0x958EA0},
        {ColourToken::errorToken, 0xBA1A1A, 0xFFB4AB},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(tokenColour(r.token, Appearance::light), r.light);
        EXPECT_EQ(tokenColour(r.token, Appearance::dark), r.dark);
    }
    // Each table entry's token must equal its index, so the table can be indexed by enum value,
    // and both colours must fit in 24 bits with the top byte zero.
    for (std::size_t i = 0; i < kColourTokens.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(kColourTokens[i].token), i) << kColourTokens[i].name;
        EXPECT_EQ(kColourTokens[i].light >> 24, 0u);
        EXPECT_EQ(kColourTokens[i].dark >> 24, 0u);
    }
    // primaryToken sits at index 6 of the table, although it is the third of the rows above.
    EXPECT_EQ(kColourTokens[6].name, "primaryToken");
    // rgb splits a 24-bit value into three bytes, high byte first.
    EXPECT_EQ(rgb(0x6D3BD7), (Rgb{0x6D, 0x3B, 0xD7}));
}

TEST(AppearancePreferenceTest, OnlyTheExactWordsChooseAnAppearance) {
    struct Row {
        std::optional<std::string> stored;
        AppearancePreference expected;
    };
    // Only the lowercase words "system", "light" and "dark" match; other casing, a trailing space,
    // an empty value or an absent one all give system.
    const Row rows[] = {
        {std::nullopt, AppearancePreference::system}, {"system", AppearancePreference::system},
        {"light", AppearancePreference::light},       {"dark", AppearancePreference::dark},
        {"Dark", AppearancePreference::system},       {"LIGHT", AppearancePreference::system},
        {"", AppearancePreference::system},           {"dark ", AppearancePreference::system},
    };
    for (const Row& r : rows) {
        // A fresh store for each row keeps one row's value from leaking into the next.
        platform::MemoryDefaults defaults;
        if (r.stored) defaults.setString("appearance", *r.stored);
        EXPECT_EQ(currentAppearancePreference(defaults), r.expected) << r.stored.value_or("<absent>");
    }
    platform::MemoryDefaults numeric;
    // A value stored as an integer rather than a string also gives system.
    numeric.setInteger("appearance", 2);
    EXPECT_EQ(currentAppearancePreference(numeric), AppearancePreference::system);
    EXPECT_EQ(toRaw(AppearancePreference::dark), "dark");
}

TEST(AppearancePreferenceTest, AnExplicitChoiceWinsOverTheDesktopAndOnlyPreferDarkIsDark) {
    struct Row {
        AppearancePreference preference;
        std::optional<std::uint32_t> portal;
        Appearance expected;
    };
    // An explicit light or dark ignores the portal; with system, only portal value 1 gives dark,
    // and anything else, including no portal, gives light.
    const Row rows[] = {
        {AppearancePreference::system, std::nullopt, Appearance::light},  // no portal
        {AppearancePreference::system, 0u, Appearance::light},            // no preference
        {AppearancePreference::system, 1u, Appearance::dark},             // prefer dark
        {AppearancePreference::system, 2u, Appearance::light},            // prefer light
        {AppearancePreference::system, 7u, Appearance::light},            // unknown value
        {AppearancePreference::dark, 2u, Appearance::dark},
        {AppearancePreference::dark, std::nullopt, Appearance::dark},
        {AppearancePreference::light, 1u, Appearance::light},
    };
    for (const Row& r : rows) EXPECT_EQ(effectiveAppearance(r.preference, r.portal), r.expected);
}

TEST(AppVersionTest, TheBuildsValuesWithFallbacksForMissingOnes) {
    EXPECT_EQ(AppVersion::marketing(), "1.0");
    EXPECT_EQ(AppVersion::build(), "1");
    // orFallback treats null and empty alike as missing and otherwise returns the given value.
    EXPECT_EQ(AppVersion::orFallback(nullptr, "0.0.0"), "0.0.0");
    EXPECT_EQ(AppVersion::orFallback("", "0"), "0");
    EXPECT_EQ(AppVersion::orFallback("2.3.1", "0.0.0"), "2.3.1");
}

TEST(AppFontTest, EachStylePrefersTheProgramsTypefaceAndFallsBackToTheSystemsAtTheSameSizeAndWeight) {
    using W = FontRequest::Weight;
    auto with = [](std::vector<std::string> installed) {
        return [installed](std::string_view family) {
            return std::find(installed.begin(), installed.end(), family) != installed.end();
        };
    };
    // Family tests backed by fixed lists: debian has the monospace face but not Hanken Grotesk, so
    // its headline and display fall back to sans-serif.
    const AppFont::FamilyTest none = with({});
    const AppFont::FamilyTest debian = with({"JetBrains Mono", "DejaVu Sans"});
    const AppFont::FamilyTest bundled = with({"JetBrains Mono", "Hanken Grotesk"});

    // The last field is `custom`, true only when the preferred family is installed; the fallback
    // keeps the same size and weight.
    EXPECT_EQ(AppFont::label(none), (FontRequest{"monospace", 12, W::medium, true, false}));
    EXPECT_EQ(AppFont::label(debian), (FontRequest{"JetBrains Mono", 12, W::medium, true, true}));
    EXPECT_EQ(AppFont::headline(debian), (FontRequest{"sans-serif", 20, W::semibold, false, false}));
    EXPECT_EQ(AppFont::display(debian), (FontRequest{"sans-serif", 28, W::bold, false, false}));
    EXPECT_EQ(AppFont::headline(bundled), (FontRequest{"Hanken Grotesk", 20, W::semibold, false, true}));
    EXPECT_EQ(AppFont::display(bundled), (FontRequest{"Hanken Grotesk", 28, W::bold, false, true}));

    // Asked at every call: a font that appears later is used from then on.
    std::vector<std::string> installed;
    // Captures the vector by reference, so a family added later is seen on the next call.
    AppFont::FamilyTest live = [&installed](std::string_view f) {
        return std::find(installed.begin(), installed.end(), f) != installed.end();
    };
    EXPECT_FALSE(AppFont::label(live).custom);
    installed.push_back("JetBrains Mono");
    EXPECT_TRUE(AppFont::label(live).custom);
}

TEST(AppFontTest, OnlyTheBundledFilesPresentAreRegisteredInOrder) {
    testsupport::TempHome home;
    const auto folder = home.path() / "resources";
    testsupport::writeFile(folder / "JetBrainsMono-Medium.ttf", "x");
    testsupport::writeFile(folder / "HankenGrotesk-Regular.ttf", "x");
    // A directory with a font file's name is skipped, because only regular files count.
    std::filesystem::create_directories(folder / "JetBrainsMono-Regular.ttf");  // not a file
    const auto files = AppFont::bundledFontFiles(folder);
    // Only the two files present are returned, the Hanken Grotesk one first; a missing folder
    // gives an empty list.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].filename(), "HankenGrotesk-Regular.ttf");
    EXPECT_EQ(files[1].filename(), "JetBrainsMono-Medium.ttf");
    EXPECT_TRUE(AppFont::bundledFontFiles(home.path() / "missing").empty());
}
