#pragma once
// The look of the program without a window system: the fifteen colour tokens (an sRGB
// pair for the light and the dark appearance each), the stored appearance choice, the
// program's version and the rules by which the three text styles pick their fonts.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class Defaults;
}

namespace voxelle {

enum class Appearance { light, dark };

enum class ColourToken {
    surface,
    surfaceContainerLowest,
    surfaceContainerLow,
    surfaceContainer,
    surfaceContainerHigh,
    surfaceContainerHighest,
    primaryToken,
    primaryContainerToken,
    secondaryToken,
    tertiaryToken,
    onSurfaceToken,
    onSurfaceVariantToken,
    onPrimaryToken,
    outlineToken,
    errorToken,
};

struct TokenColours {
    ColourToken token;
    std::string_view name;
    std::uint32_t light;  // 0xRRGGBB
    std::uint32_t dark;   // 0xRRGGBB
};

// Every token, in declaration order. All of them are fully opaque.
inline constexpr std::array<TokenColours, 15> kColourTokens{{
    {ColourToken::surface, "surface", 0xF7F8FC, 0x0B1326},
    {ColourToken::surfaceContainerLowest, "surfaceContainerLowest", 0xFFFFFF, 0x060E20},
    {ColourToken::surfaceContainerLow, "surfaceContainerLow", 0xF1F3FA, 0x131B2E},
    {ColourToken::surfaceContainer, "surfaceContainer", 0xEBEEF7, 0x171F33},
    {ColourToken::surfaceContainerHigh, "surfaceContainerHigh", 0xE5E9F4, 0x222A3D},
    {ColourToken::surfaceContainerHighest, "surfaceContainerHighest", 0xDFE4F1, 0x2D3449},
    {ColourToken::primaryToken, "primaryToken", 0x6D3BD7, 0xD0BCFF},
    {ColourToken::primaryContainerToken, "primaryContainerToken", 0xA078FF, 0xA078FF},
    {ColourToken::secondaryToken, "secondaryToken", 0x0090CC, 0x89CEFF},
    {ColourToken::tertiaryToken, "tertiaryToken", 0xC23D86, 0xFFAFD3},
    {ColourToken::onSurfaceToken, "onSurfaceToken", 0x1A1C22, 0xDAE2FD},
    {ColourToken::onSurfaceVariantToken, "onSurfaceVariantToken", 0x4A4550, 0xCBC3D7},
    {ColourToken::onPrimaryToken, "onPrimaryToken", 0xFFFFFF, 0x3C0091},
    {ColourToken::outlineToken, "outlineToken", 0x958EA0, 0x958EA0},
    {ColourToken::errorToken, "errorToken", 0xBA1A1A, 0xFFB4AB},
}};

struct Rgb {
    std::uint8_t red = 0, green = 0, blue = 0;
    bool operator==(const Rgb&) const = default;
};

// The token's colour under `appearance`, as 0xRRGGBB.
std::uint32_t tokenColour(ColourToken token, Appearance appearance);
// The three channels of 0xRRGGBB (bits 16..23, 8..15, 0..7).
constexpr Rgb rgb(std::uint32_t value) {
    return Rgb{static_cast<std::uint8_t>((value >> 16) & 0xFF), static_cast<std::uint8_t>((value >> 8) & 0xFF),
               static_cast<std::uint8_t>(value & 0xFF)};
}

// The stored light/dark choice, under "appearance".
enum class AppearancePreference { system, light, dark };

inline constexpr const char* kAppearanceKey = "appearance";

constexpr std::string_view toRaw(AppearancePreference p) {
    switch (p) {
        case AppearancePreference::light: return "light";
        case AppearancePreference::dark: return "dark";
        case AppearancePreference::system: break;
    }
    return "system";
}
// "light" and "dark" exactly; anything else (other capitalisation included) is system.
AppearancePreference appearancePreferenceFromRaw(std::string_view raw);
// The stored choice, read afresh; a missing key reads system.
AppearancePreference currentAppearancePreference(const platform::Defaults& defaults);

// The desktop's colour scheme, as the settings portal's org.freedesktop.appearance
// "color-scheme" reports it: 0 no preference, 1 prefer dark, 2 prefer light. None when
// there is no portal.
// The appearance the program draws in: the explicit choice, else the desktop's (only
// "prefer dark" is dark; no portal or no preference is light).
Appearance effectiveAppearance(AppearancePreference preference, std::optional<std::uint32_t> portalColorScheme);

// The program's version strings, set when it is built.
struct AppVersion {
    // The marketing version, "0.0.0" when the build set none.
    static std::string marketing();
    // The build number, "0" when the build set none.
    static std::string build();
    // `value` unless it is missing or empty, else `fallback`.
    static std::string orFallback(const char* value, std::string_view fallback);
};

// What a text style asks the font system for.
struct FontRequest {
    enum class Weight { regular, medium, semibold, bold };
    // A family name; "monospace" and "sans-serif" stand for the system's own fonts.
    std::string family;
    double pointSize = 0;
    Weight weight = Weight::regular;
    bool monospaced = false;
    // True when the program's own typeface was found.
    bool custom = false;
    bool operator==(const FontRequest&) const = default;
};

// The three text styles. Each asks `hasFamily` (is a font family installed or
// registered?) every time, so nothing is cached.
struct AppFont {
    using FamilyTest = std::function<bool(std::string_view family)>;

    static constexpr std::string_view monoFamily = "JetBrains Mono";      // Debian: fonts-jetbrains-mono
    static constexpr std::string_view headingFamily = "Hanken Grotesk";  // only when shipped beside the program

    // 12 points, medium: JetBrains Mono, else the system's monospaced font.
    static FontRequest label(const FamilyTest& hasFamily);
    // 20 points, semibold: Hanken Grotesk drawn semibold, else the system font.
    static FontRequest headline(const FamilyTest& hasFamily);
    // 28 points, bold: Hanken Grotesk drawn bold, else the system font.
    static FontRequest display(const FamilyTest& hasFamily);

    // The font files shipped beside the program, in registration order.
    static constexpr std::array<std::string_view, 3> bundledFontNames{"HankenGrotesk-Regular",
                                                                     "JetBrainsMono-Regular",
                                                                     "JetBrainsMono-Medium"};
    // The bundled font files present in `resourceFolder` ("<name>.ttf"), in that order;
    // missing ones are skipped.
    static std::vector<std::filesystem::path> bundledFontFiles(const std::filesystem::path& resourceFolder);
};

}  // namespace voxelle
