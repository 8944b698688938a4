#include "Voxelle/Input/ShortcutValidator.h"

#include <algorithm>

namespace voxelle {

std::string_view description(ShortcutValidationError error) {
    switch (error) {
        case ShortcutValidationError::tooManyKeys: return "Shortcuts can use at most three keys.";
        case ShortcutValidationError::needsModifierOrMouseButton: return "Add a modifier key, or use a mouse button.";
        case ShortcutValidationError::blockedSystemCombo: return "That combination is reserved by your desktop.";
        case ShortcutValidationError::duplicate: return "That shortcut is already assigned.";
        case ShortcutValidationError::escapeReservedForCancel:
            return "Escape on its own is reserved for cancelling a dictation.";
        case ShortcutValidationError::tooManyShortcuts: return "Each action can have at most four shortcuts.";
        case ShortcutValidationError::leftRightMouseExcluded: return "Left and right click can't be used as shortcuts.";
    }
    return {};
}

std::string_view description(ShortcutValidationError error, const Shortcut& refused) {
    if (error == ShortcutValidationError::blockedSystemCombo && refused.trigger.isKey(kKeyCodePrint))
        return kPrintReserved;
    return description(error);
}

std::optional<ShortcutValidationError> ShortcutValidator::validate(const Shortcut& candidate, ShortcutAction action,
                                                                   const ShortcutTable& existing) {
    using E = ShortcutValidationError;
    using Kind = Shortcut::TriggerKind;
    const auto& trigger = candidate.trigger;
    const auto mods = candidate.modifiers;

    if (auto it = existing.find(action); it != existing.end() && it->second.size() > 3) return E::tooManyShortcuts;

    if (trigger.isKey(kKeyCodeEscape) && mods.empty() && action != ShortcutAction::cancel)
        return E::escapeReservedForCancel;

    for (auto& [_, list] : existing)
        if (std::find(list.begin(), list.end(), candidate) != list.end()) return E::duplicate;

    if (mods.count() + (trigger.kind == Kind::key ? 1 : 0) > 3) return E::tooManyKeys;

    switch (trigger.kind) {
        case Kind::mouseButton:
            if (trigger.buttonNumber == 0 || trigger.buttonNumber == 1) return E::leftRightMouseExcluded;
            return std::nullopt;
        case Kind::key: {
            const auto code = trigger.keyCode;
            // Print Screen is the desktop's with any modifiers, none included.
            if (code == kKeyCodePrint) return E::blockedSystemCombo;
            if (mods.empty()) {
                if (code == kKeyCodeEscape) return std::nullopt;  // only "cancel" gets here
                return E::needsModifierOrMouseButton;
            }
            if (mods == ShortcutModifiers::command()) {
                // C, V, X, Q, W, Space
                for (std::uint16_t blocked : {8, 9, 7, 12, 13, 49})
                    if (code == blocked) return E::blockedSystemCombo;
            }
            if (mods == (ShortcutModifiers::command() | ShortcutModifiers::shift())) {
                // 3, 4, 5: the screenshot chords
                for (std::uint16_t blocked : {20, 21, 23})
                    if (code == blocked) return E::blockedSystemCombo;
            }
            // What a Linux desktop and its applications rely on: copy, paste, cut, undo,
            // select all, quit and close with Ctrl; switching and closing windows with Alt
            // (Super+Space, the input-source switch, is refused above).
            if (mods == ShortcutModifiers::control()) {
                // C, V, X, Z, A, Q, W
                for (std::uint16_t blocked : {8, 9, 7, 6, 0, 12, 13})
                    if (code == blocked) return E::blockedSystemCombo;
            }
            if (mods == ShortcutModifiers::option()) {
                // Tab, F4
                for (std::uint16_t blocked : {48, 118})
                    if (code == blocked) return E::blockedSystemCombo;
            }
            return std::nullopt;
        }
        case Kind::modifiersOnly:
            switch (mods.rawValue) {
                case 0: return E::needsModifierOrMouseButton;
                case 1:
                case 8:
                case 9: return E::blockedSystemCombo;
                default: return std::nullopt;
            }
    }
    return std::nullopt;
}

}  // namespace voxelle
