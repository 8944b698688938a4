#include <gtest/gtest.h>

#include <string>

#include "Voxelle/Text/SpellingStage.h"
#include "tests/Support/TempHome.h"

namespace voxelle {
namespace {

struct Case {
    SpellingVariant variant;
    std::string input;
    std::string expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << toRaw(c.variant) << " " << ::testing::PrintToString(c.input); }

class SpellingCases : public ::testing::TestWithParam<Case> {};

TEST_P(SpellingCases, RewritesAmericanSpelling) {
    EXPECT_EQ(SpellingStage(true, GetParam().variant).apply(GetParam().input), GetParam().expected);
}

constexpr auto au = SpellingVariant::australian;
constexpr auto gb = SpellingVariant::british;
constexpr auto us = SpellingVariant::american;

INSTANTIATE_TEST_SUITE_P(
    Examples, SpellingCases,
    ::testing::Values(
        Case{us, "colour organise color organize", "colour organise color organize"},
        Case{gb, "Program programs", "Programme programmes"}, Case{au, "Program programs", "Program programs"},
        Case{au, "neighborhood's", "neighbourhood's"}, Case{au, "LICENSE", "LICENCE"}, Case{au, "Tire", "Tyre"},
        Case{au, "bOULDER", "boulder"}, Case{au, "size Prize seized capsizing", "size Prize seized capsizing"},
        Case{au, "sizable", "sizable"}, Case{au, "Analyze", "Analyse"}, Case{au, "citizen horizon", "citizen horizon"},
        Case{au, "caf\u00E9-color", "caf\u00E9-colour"}, Case{au, "", ""}, Case{au, "12 -- !? 3.5", "12 -- !? 3.5"},
        Case{au, "organization", "organisation"}, Case{au, "Realized", "Realised"},
        Case{au, "CRITICIZING", "CRITICISING"}, Case{au, "organizers", "organisers"},
        Case{au, "organizations", "organisations"}, Case{au, "ReOrganize", "Reorganise"},
        Case{au, "COLOR Color CoLoR cOLOR", "COLOUR Colour Colour colour"}, Case{au, "color's", "colour's"},
        Case{au, "gray-blue", "grey-blue"}, Case{au, "3meters", "3metres"}, Case{au, "ize Ize", "ize Ize"},
        Case{au, "axe AXE", "axe AXE"}, Case{gb, "the gray center", "the grey centre"},
        Case{gb, "realize", "realise"}, Case{au, "A", "A"}, Case{au, "I realized", "I realised"},
        // Words that merely contain "size" keep it, and so does "baize".
        Case{au, "oversize oversized undersize undersized outsize outsized",
             "oversize oversized undersize undersized outsize outsized"},
        Case{au, "Supersize supersized supersizes supersizing baize",
             "Supersize supersized supersizes supersizing baize"},
        Case{gb, "Belize BELIZE organized", "Belize BELIZE organised"},
        Case{au, "\u00E9colorize", "\u00E9colorise"}));

TEST(SpellingStage, TablesHaveTheirSize) {
    EXPECT_EQ(SpellingStage::australian().size(), 170u);
    EXPECT_EQ(SpellingStage::britishOnly().size(), 2u);
    EXPECT_EQ(SpellingStage::iseExceptions().size(), 51u);
    EXPECT_EQ(SpellingStage::australian().at("maneuvers"), "manoeuvres");
    EXPECT_EQ(SpellingStage::australian().at("catalyzed"), "catalysed");
    EXPECT_FALSE(SpellingStage::australian().count("program"));
}

TEST(SpellingVariant, RawValuesAreExact) {
    EXPECT_EQ(toRaw(SpellingVariant::australian), "australian");
    EXPECT_EQ(toRaw(SpellingVariant::british), "british");
    EXPECT_EQ(toRaw(SpellingVariant::american), "american");
    EXPECT_EQ(spellingVariantFromRaw("british"), SpellingVariant::british);
    EXPECT_EQ(spellingVariantFromRaw("British"), std::nullopt);
    EXPECT_EQ(spellingVariantFromRaw("canadian"), std::nullopt);
}

TEST(SpellingVariant, DefaultsFromTheRegion) {
    const std::vector<std::pair<std::string, SpellingVariant>> cases{
        {"au", au}, {"AU", au}, {"NZ", au}, {"GB", gb}, {"gb", gb}, {"UK", gb}, {"IE", gb},
        {"US", us}, {"us", us}, {"CA", au}, {"", au}, {"DE", au},
    };
    for (const auto& [region, variant] : cases) EXPECT_EQ(defaultSpellingVariant(region), variant) << region;
}

TEST(SpellingVariant, LocaleRegionComesFromTheEnvironment) {
    testsupport::TempHome home;
    struct Env {
        std::optional<std::string> all, messages, lang;
        std::string region;
    };
    const std::vector<Env> cases{
        {std::nullopt, std::nullopt, "en_GB.UTF-8", "GB"},
        {std::nullopt, "en_US.UTF-8", "en_GB.UTF-8", "US"},
        {"en_AU.UTF-8", "en_US.UTF-8", "en_GB.UTF-8", "AU"},
        {"", "en_IE", "en_GB.UTF-8", "IE"},
        {std::nullopt, std::nullopt, "de_DE@euro", "DE"},
        {std::nullopt, std::nullopt, "C", ""},
        {std::nullopt, std::nullopt, "C.UTF-8", ""},
        {std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        home.setEnv("LC_ALL", c.all);
        home.setEnv("LC_MESSAGES", c.messages);
        home.setEnv("LANG", c.lang);
        EXPECT_EQ(currentLocaleRegion(), c.region) << c.lang.value_or("-");
    }
}

}  // namespace
}  // namespace voxelle
