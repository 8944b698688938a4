/*
 * Label and control-state helpers for the settings kit. Casing goes through textunits, trimming
 * tests each code point's Unicode general category, and the make functions apply the label rules
 * as they build each state.
 */
#include "Voxelle/Settings/SettingsKit.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "Voxelle/Text/TextUnits.h"

namespace voxelle {

namespace {

// True for a tab or any code point in category Zs, such as the plain and no-break spaces; line
// breaks are not Zs, so they are kept.
bool isSpaceOrTab(char32_t c) {
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

}  // namespace

std::string kitLabel(std::string_view text) { return textunits::uppercased(text); }

std::string kitSentence(std::string_view text) {
    // The first unit textunits::characters yields is upper-cased, and the rest of the text is
    // appended from that unit's byte length onward: "ßa" gives "SSa".
    const std::vector<std::string_view> characters = textunits::characters(text);
    // Empty text gives an empty string.
    if (characters.empty()) return {};
    return kitLabel(characters.front()) + std::string(text.substr(characters.front().size()));
}

std::string trimSpacesAndTabs(std::string_view text) { return std::string(textunits::trim(text, isSpaceOrTab)); }

std::optional<std::size_t> SegmentedState::selectedIndex() const {
    // With duplicate values the first matching option wins; no match gives nullopt.
    for (std::size_t i = 0; i < options.size(); ++i)
        if (options[i].value == selection) return i;
    return std::nullopt;
}

ToggleRowState ToggleRowState::make(std::string_view title, std::string_view caption, bool isOn) {
    return {std::string(title), kitSentence(caption), isOn};
}

FieldState FieldState::make(std::string_view label, std::string_view placeholder, std::string text, bool accent,
                            bool multiline) {
    return {kitLabel(label), std::string(placeholder), std::move(text), accent, multiline};
}

int FieldState::visibleLines() const {
    if (!multiline) return 1;
    // Lines are newlines plus one, clamped: empty text or "a\nb" shows 3 lines, eight lines show
    // 6.
    const int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    return std::clamp(lines, 3, 6);
}

std::vector<std::string> ShortcutChips::caps(const Shortcut& shortcut) { return shortcut.displayParts(); }

ShortcutChipsState ShortcutChipsState::make(const Shortcut& shortcut, std::string_view caption) {
    return {ShortcutChips::caps(shortcut), kitLabel(caption)};
}

}  // namespace voxelle
