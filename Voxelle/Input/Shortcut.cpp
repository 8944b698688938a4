/*
 * Turns shortcuts into the labels a user reads, and reads the stored dictation mode. displayParts
 * emits one label for each modifier bit that is set, in a fixed order, then the trigger's label.
 * Key names come from KeyCodeName, whose lookup map is built once from the static table, and
 * displayString joins the parts.
 */
#include "Voxelle/Input/Shortcut.h"

#include <unordered_map>

#include "Platform/Defaults/Defaults.h"

namespace voxelle {

// Falls back to standard both when the key holds no string and when the string names no known
// mode, so a stale or hand-edited value never fails the read.
DictationMode storedDictationMode(const platform::Defaults& defaults) {
    if (auto s = defaults.string(kDictationModeKey))
        if (auto m = dictationModeFromRaw(*s)) return *m;
    return DictationMode::standard;
}

const std::vector<std::pair<std::uint16_t, std::string_view>>& KeyCodeName::table() {
    // Built on the first call and kept for the program's life, so the returned reference stays
    // valid; this order is the order callers of table() see.
    static const std::vector<std::pair<std::uint16_t, std::string_view>> pairs{
        {0, "A"},   {1, "S"},   {2, "D"},   {3, "F"},   {4, "H"},   {5, "G"},   {6, "Z"},   {7, "X"},
        {8, "C"},   {9, "V"},   {11, "B"},  {12, "Q"},  {13, "W"},  {14, "E"},  {15, "R"},  {16, "Y"},
        {17, "T"},  {32, "U"},  {31, "O"},  {34, "I"},  {35, "P"},  {37, "L"},  {38, "J"},  {40, "K"},
        {45, "N"},  {46, "M"},  {18, "1"},  {19, "2"},  {20, "3"},  {21, "4"},  {23, "5"},  {22, "6"},
        {26, "7"},  {28, "8"},  {25, "9"},  {29, "0"},  {27, "-"},  {24, "="},  {33, "["},  {30, "]"},
        {41, ";"},  {39, "'"},  {43, ","},  {47, "."},  {44, "/"},  {42, "\\"}, {50, "`"},
        {36, "Enter"},
        {48, "Tab"},
        {49, "Space"},
        {51, "Backspace"},
        {53, "Esc"},
        {117, "Delete"},
        {123, "\u2190"},  // ←
        {124, "\u2192"},  // →
        {125, "\u2193"},  // ↓
        {126, "\u2191"},  // ↑
        {115, "Home"},
        {119, "End"},
        {116, "Page Up"},
        {121, "Page Down"},
        {112, "Print"},
        {122, "F1"},  {120, "F2"},  {99, "F3"},   {118, "F4"},  {96, "F5"},   {97, "F6"},   {98, "F7"},
        {100, "F8"},  {101, "F9"},  {109, "F10"}, {103, "F11"}, {111, "F12"}, {105, "F13"}, {107, "F14"},
        {113, "F15"}, {106, "F16"}, {64, "F17"},  {79, "F18"},  {80, "F19"},  {90, "F20"},
    };
    return pairs;
}

std::string KeyCodeName::name(std::uint16_t keyCode) {
    // Filled once from table(); emplace keeps the first label if a code appeared twice.
    static const std::unordered_map<std::uint16_t, std::string_view> lookup = [] {
        std::unordered_map<std::uint16_t, std::string_view> m;
        for (auto& [code, label] : table()) m.emplace(code, label);
        return m;
    }();
    if (auto it = lookup.find(keyCode); it != lookup.end()) return std::string(it->second);
    // Codes outside the table, such as 10, read "Key 10" instead of failing.
    return "Key " + std::to_string(keyCode);
}

std::vector<std::string> Shortcut::displayParts() const {
    // The display order is fixed and does not follow bit values: Alt|Ctrl (6) with Space shows
    // Ctrl, Alt, Space. Bits outside these five are not shown.
    static constexpr std::pair<std::int64_t, std::string_view> order[] = {
        {ShortcutModifiers::functionBit, "Fn"},   {ShortcutModifiers::controlBit, "Ctrl"},
        {ShortcutModifiers::optionBit, "Alt"},    {ShortcutModifiers::shiftBit, "Shift"},
        {ShortcutModifiers::commandBit, "Super"},
    };
    std::vector<std::string> parts;
    for (const auto& [bit, label] : order)
        if (modifiers.rawValue & bit) parts.emplace_back(label);
    switch (trigger.kind) {
        case TriggerKind::key: parts.push_back(KeyCodeName::name(trigger.keyCode)); break;
        case TriggerKind::mouseButton:
            // Button numbers start at zero, so button 3 reads "Mouse 4"; a negative n also reads
            // as n + 1, e.g. -1 gives "Mouse 0".
            if (trigger.buttonNumber == 2)
                parts.emplace_back("Middle Click");
            else
                // n + 1 without overflow at the top of the range.
                parts.push_back("Mouse " + (trigger.buttonNumber >= 0
                                                ? std::to_string(static_cast<std::uint64_t>(trigger.buttonNumber) + 1)
                                                : std::to_string(trigger.buttonNumber + 1)));
            break;
        // A modifier-only shortcut adds no part, so with no modifiers the list is empty.
        case TriggerKind::modifiersOnly: break;
    }
    return parts;
}

std::string Shortcut::displayString() const {
    std::string s;
    for (const auto& part : displayParts()) {
        // The separator goes only between parts; an empty parts list yields an empty string.
        if (!s.empty()) s += " + ";
        s += part;
    }
    return s;
}

}  // namespace voxelle
