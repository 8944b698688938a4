/*
 * Implements the windowless look rules. A token's colour pair comes from the constant table,
 * indexed by the token's enum position. The stored "appearance" string becomes a preference, which
 * is then resolved against the desktop's reported colour scheme. Version strings come from
 * build-time macros, with fallbacks. Font requests are chosen by asking a caller-supplied family
 * test. Nothing is cached: every call reads the settings, the test or the disk afresh.
 */
#include "Voxelle/Core/Shell/Appearance.h"

#include <system_error>

#include "Platform/Defaults/Defaults.h"

#ifndef VX_APP_VERSION
// An empty macro makes orFallback return its fallback, so a build that defines no version still
// reports "0.0.0" and "0".
#define VX_APP_VERSION ""
#endif
#ifndef VX_APP_BUILD
#define VX_APP_BUILD ""
#endif

namespace voxelle {

std::uint32_t tokenColour(ColourToken token, Appearance appearance) {
    // Indexing by the enum's value only works while kColourTokens lists the tokens in declaration
    // order. For example, primaryToken is 6, which gives 0x6D3BD7 light and 0xD0BCFF dark.
    const TokenColours& t = kColourTokens[static_cast<std::size_t>(token)];
    return appearance == Appearance::dark ? t.dark : t.light;
}

AppearancePreference appearancePreferenceFromRaw(std::string_view raw) {
    if (raw == "light") return AppearancePreference::light;
    if (raw == "dark") return AppearancePreference::dark;
    return AppearancePreference::system;
}

AppearancePreference currentAppearancePreference(const platform::Defaults& defaults) {
    const std::optional<std::string> stored = defaults.string(kAppearanceKey);
    // A missing key and any stored text other than exactly "light" or "dark" both read as system.
    return stored ? appearancePreferenceFromRaw(*stored) : AppearancePreference::system;
}

Appearance effectiveAppearance(AppearancePreference preference, std::optional<std::uint32_t> portalColorScheme) {
    switch (preference) {
        case AppearancePreference::light: return Appearance::light;
        case AppearancePreference::dark: return Appearance::dark;
        case AppearancePreference::system: break;
    }
    // Only a reported 1 (prefer dark) gives dark. The values 0 and 2, any other number and no
    // portal at all give light.
    return portalColorScheme == 1u ? Appearance::dark : Appearance::light;
}

std::string AppVersion::orFallback(const char* value, std::string_view fallback) {
    // The pointer is checked before its first character is read; both null and "" return the
    // fallback.
    if (value == nullptr || *value == '\0') return std::string(fallback);
    return value;
}

std::string AppVersion::marketing() { return orFallback(VX_APP_VERSION, "0.0.0"); }
std::string AppVersion::build() { return orFallback(VX_APP_BUILD, "0"); }

FontRequest AppFont::label(const FamilyTest& hasFamily) {
    // An empty FamilyTest counts as "not installed", so the request falls back to the system font
    // with custom false.
    if (hasFamily && hasFamily(monoFamily))
        return FontRequest{std::string(monoFamily), 12, FontRequest::Weight::medium, true, true};
    return FontRequest{"monospace", 12, FontRequest::Weight::medium, true, false};
}

FontRequest AppFont::headline(const FamilyTest& hasFamily) {
    // headline and display use the same family test and differ only in size and weight (20
    // semibold against 28 bold).
    if (hasFamily && hasFamily(headingFamily))
        return FontRequest{std::string(headingFamily), 20, FontRequest::Weight::semibold, false, true};
    return FontRequest{"sans-serif", 20, FontRequest::Weight::semibold, false, false};
}

FontRequest AppFont::display(const FamilyTest& hasFamily) {
    if (hasFamily && hasFamily(headingFamily))
        return FontRequest{std::string(headingFamily), 28, FontRequest::Weight::bold, false, true};
    return FontRequest{"sans-serif", 28, FontRequest::Weight::bold, false, false};
}

std::vector<std::filesystem::path> AppFont::bundledFontFiles(const std::filesystem::path& resourceFolder) {
    std::vector<std::filesystem::path> found;
    for (std::string_view name : bundledFontNames) {
        std::filesystem::path file = resourceFolder / (std::string(name) + ".ttf");
        std::error_code ec;
        // The error_code overload makes an unreadable folder count as absent instead of throwing.
        // A directory with the font's name is skipped, because it isn't a regular file.
        if (std::filesystem::is_regular_file(file, ec)) found.push_back(std::move(file));
    }
    return found;
}

}  // namespace voxelle
