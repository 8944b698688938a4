#pragma once
// What a user can bind to a dictation action: modifier keys together with a key, a
// mouse button, or nothing (a modifier-only chord). Key codes are the virtual key codes
// stored in "shortcuts.v1" (49 Space, 53 Escape, ...); Platform/Input maps Linux key
// codes to them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Voxelle/Input/DictationMode.h"

namespace voxelle {

// A bit set of modifier keys over a signed 64-bit raw value.
struct ShortcutModifiers {
    std::int64_t rawValue = 0;

    static constexpr std::int64_t commandBit = 1;
    static constexpr std::int64_t optionBit = 2;
    static constexpr std::int64_t controlBit = 4;
    static constexpr std::int64_t shiftBit = 8;
    static constexpr std::int64_t functionBit = 16;

    static constexpr ShortcutModifiers none() { return {}; }
    static constexpr ShortcutModifiers command() { return {commandBit}; }
    static constexpr ShortcutModifiers option() { return {optionBit}; }
    static constexpr ShortcutModifiers control() { return {controlBit}; }
    static constexpr ShortcutModifiers shift() { return {shiftBit}; }
    static constexpr ShortcutModifiers function() { return {functionBit}; }

    // Converts event flags (command 0x100000, option 0x80000, control 0x40000,
    // shift 0x20000, fn 0x800000); every other bit is dropped, so left and right keys
    // are not told apart.
    static constexpr ShortcutModifiers fromEventFlags(std::uint64_t flags) {
        std::int64_t raw = 0;
        if (flags & 0x100000) raw |= commandBit;
        if (flags & 0x80000) raw |= optionBit;
        if (flags & 0x40000) raw |= controlBit;
        if (flags & 0x20000) raw |= shiftBit;
        if (flags & 0x800000) raw |= functionBit;
        return {raw};
    }

    constexpr bool contains(ShortcutModifiers other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr bool empty() const { return rawValue == 0; }
    // How many of the five known flags are present.
    constexpr int count() const {
        int n = 0;
        for (auto bit : {commandBit, optionBit, controlBit, shiftBit, functionBit})
            if (rawValue & bit) ++n;
        return n;
    }

    constexpr ShortcutModifiers operator|(ShortcutModifiers o) const { return {rawValue | o.rawValue}; }
    constexpr bool operator==(const ShortcutModifiers&) const = default;
};

struct Shortcut {
    enum class TriggerKind { key, mouseButton, modifiersOnly };

    // key(virtual key code) | mouseButton(button number: 0 left, 1 right, 2 middle,
    // 3 and up further buttons) | modifiersOnly.
    struct Trigger {
        TriggerKind kind = TriggerKind::modifiersOnly;
        std::uint16_t keyCode = 0;      // meaningful for key
        std::int64_t buttonNumber = 0;  // meaningful for mouseButton

        static constexpr Trigger key(std::uint16_t code) { return {TriggerKind::key, code, 0}; }
        static constexpr Trigger mouseButton(std::int64_t button) { return {TriggerKind::mouseButton, 0, button}; }
        static constexpr Trigger modifiersOnly() { return {TriggerKind::modifiersOnly, 0, 0}; }

        constexpr bool isKey(std::uint16_t code) const { return kind == TriggerKind::key && keyCode == code; }
        constexpr bool isMouseButton(std::int64_t b) const {
            return kind == TriggerKind::mouseButton && buttonNumber == b;
        }

        constexpr bool operator==(const Trigger& o) const {
            if (kind != o.kind) return false;
            if (kind == TriggerKind::key) return keyCode == o.keyCode;
            if (kind == TriggerKind::mouseButton) return buttonNumber == o.buttonNumber;
            return true;
        }
    };

    ShortcutModifiers modifiers;
    Trigger trigger;

    // What the user reads, as a Linux desktop names keys: the modifiers ("Fn", "Ctrl",
    // "Alt", "Shift", "Super" in that order) and then the trigger's label (the key name,
    // "Middle Click" for button 2, "Mouse " n+1 for another button n; nothing for a
    // modifier-only shortcut), one part per key.
    std::vector<std::string> displayParts() const;
    // The parts joined by " + " ("Alt + Space"). Display only: nothing stores, matches
    // or logs this text.
    std::string displayString() const;

    constexpr bool operator==(const Shortcut&) const = default;
};

inline constexpr std::uint16_t kKeyCodeSpace = 49;
inline constexpr std::uint16_t kKeyCodeEscape = 53;
// Print Screen (a code the other key positions leave unassigned).
inline constexpr std::uint16_t kKeyCodePrint = 112;

struct KeyCodeName {
    // The key's label from the table of 82 keys, as a Linux desktop writes it ("Esc",
    // "Tab", "Enter"), else "Key " and the code in decimal.
    static std::string name(std::uint16_t keyCode);
    // The table itself, in its defined order.
    static const std::vector<std::pair<std::uint16_t, std::string_view>>& table();
};

enum class ShortcutAction { dictation, dictationHold, dictationToggle, dictationLivePreview, dictationLiveType, cancel };

inline constexpr std::array<ShortcutAction, 6> allShortcutActions{
    ShortcutAction::dictation,         ShortcutAction::dictationHold,    ShortcutAction::dictationToggle,
    ShortcutAction::dictationLivePreview, ShortcutAction::dictationLiveType, ShortcutAction::cancel};

constexpr std::string_view toRaw(ShortcutAction a) {
    switch (a) {
        case ShortcutAction::dictation: return "dictation";
        case ShortcutAction::dictationHold: return "dictationHold";
        case ShortcutAction::dictationToggle: return "dictationToggle";
        case ShortcutAction::dictationLivePreview: return "dictationLivePreview";
        case ShortcutAction::dictationLiveType: return "dictationLiveType";
        case ShortcutAction::cancel: return "cancel";
    }
    return "dictation";
}

constexpr std::optional<ShortcutAction> shortcutActionFromRaw(std::string_view raw) {
    for (auto a : allShortcutActions)
        if (toRaw(a) == raw) return a;
    return std::nullopt;
}

enum class TriggerMode { combined, hold, toggle };

constexpr std::string_view toRaw(TriggerMode m) {
    switch (m) {
        case TriggerMode::combined: return "combined";
        case TriggerMode::hold: return "hold";
        case TriggerMode::toggle: return "toggle";
    }
    return "combined";
}

constexpr std::optional<TriggerMode> triggerModeFromRaw(std::string_view raw) {
    for (auto m : {TriggerMode::combined, TriggerMode::hold, TriggerMode::toggle})
        if (toRaw(m) == raw) return m;
    return std::nullopt;
}

// One active dictation shortcut of the matcher.
struct DictationBinding {
    Shortcut shortcut;
    TriggerMode mode = TriggerMode::combined;
    DictationMode dictationMode = DictationMode::standard;

    bool operator==(const DictationBinding&) const = default;
};

// Every action's shortcuts, in action order.
using ShortcutTable = std::map<ShortcutAction, std::vector<Shortcut>>;

}  // namespace voxelle

template <>
struct std::hash<voxelle::Shortcut> {
    std::size_t operator()(const voxelle::Shortcut& s) const noexcept {
        std::size_t h = std::hash<std::int64_t>{}(s.modifiers.rawValue);
        std::size_t t = static_cast<std::size_t>(s.trigger.kind);
        if (s.trigger.kind == voxelle::Shortcut::TriggerKind::key) t = t * 31 + s.trigger.keyCode;
        if (s.trigger.kind == voxelle::Shortcut::TriggerKind::mouseButton)
            t = t * 31 + std::hash<std::int64_t>{}(s.trigger.buttonNumber);
        return h * 1000003u ^ t;
    }
};
