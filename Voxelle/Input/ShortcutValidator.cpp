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

namespace {

// A chord refused for keyboard shortcuts, exactly as written (modifiers and key code of
// the stored form: command is Super, option is Alt), and who keeps it.
struct ReservedChord {
    std::int64_t modifiers;
    std::uint16_t keyCode;
    ReservedBy by;
};

constexpr std::int64_t kSuper = ShortcutModifiers::commandBit, kAlt = ShortcutModifiers::optionBit,
                       kCtrl = ShortcutModifiers::controlBit, kShift = ShortcutModifiers::shiftBit;
constexpr std::uint16_t kC = 8, kV = 9, kX = 7, kZ = 6, kA = 0, kQ = 12, kW = 13, kL = 37, kTab = 48, kSpace = 49,
                        kGrave = 50, kF2 = 120, kF4 = 118, kForwardDelete = 117, k3 = 20, k4 = 21, k5 = 23;

constexpr ReservedChord kReserved[] = {
    // Every application's own: copy, paste, cut, undo, select all, quit and close. A
    // system-wide shortcut on one of them would take it from every application.
    {kCtrl, kC, ReservedBy::apps},
    {kCtrl, kV, ReservedBy::apps},
    {kCtrl, kX, ReservedBy::apps},
    {kCtrl, kZ, ReservedBy::apps},
    {kCtrl, kA, ReservedBy::apps},
    {kCtrl, kQ, ReservedBy::apps},
    {kCtrl, kW, ReservedBy::apps},
    // What GNOME and KDE keep by default: switching windows both ways (Alt+Tab,
    // Super+Tab, Alt+` among one application's windows), the run dialog, closing a
    // window, the lock screen, switching the input source both ways and logging out.
    {kAlt, kTab, ReservedBy::desktop},
    {kAlt | kShift, kTab, ReservedBy::desktop},
    {kSuper, kTab, ReservedBy::desktop},
    {kSuper | kShift, kTab, ReservedBy::desktop},
    {kAlt, kGrave, ReservedBy::desktop},
    {kAlt | kShift, kGrave, ReservedBy::desktop},
    {kAlt, kF2, ReservedBy::desktop},
    {kAlt, kF4, ReservedBy::desktop},
    {kSuper, kL, ReservedBy::desktop},
    {kSuper, kSpace, ReservedBy::desktop},
    {kSuper | kShift, kSpace, ReservedBy::desktop},
    {kCtrl | kAlt, kForwardDelete, ReservedBy::desktop},
    // Refused with the Super key since the shortcuts were first stored with it; Super
    // with a letter is the desktop's (the overview, notifications, the clipboard).
    {kSuper, kC, ReservedBy::desktop},
    {kSuper, kV, ReservedBy::desktop},
    {kSuper, kX, ReservedBy::desktop},
    {kSuper, kQ, ReservedBy::desktop},
    {kSuper, kW, ReservedBy::desktop},
    {kSuper | kShift, k3, ReservedBy::desktop},
    {kSuper | kShift, k4, ReservedBy::desktop},
    {kSuper | kShift, k5, ReservedBy::desktop},
};

}  // namespace

std::optional<ReservedBy> reservedBy(const Shortcut& shortcut) {
    const auto& trigger = shortcut.trigger;
    switch (trigger.kind) {
        case Shortcut::TriggerKind::mouseButton: return std::nullopt;
        case Shortcut::TriggerKind::modifiersOnly:
            // Super alone (the overview), Shift alone and the two together.
            switch (shortcut.modifiers.rawValue) {
                case kSuper:
                case kShift:
                case kSuper | kShift: return ReservedBy::desktop;
                default: return std::nullopt;
            }
        case Shortcut::TriggerKind::key:
            // Print Screen is the desktop's with any modifiers, none included.
            if (trigger.keyCode == kKeyCodePrint) return ReservedBy::desktop;
            for (const ReservedChord& r : kReserved)
                if (shortcut.modifiers.rawValue == r.modifiers && trigger.keyCode == r.keyCode) return r.by;
            return std::nullopt;
    }
    return std::nullopt;
}

std::string_view description(ShortcutValidationError error, const Shortcut& refused) {
    if (error == ShortcutValidationError::blockedSystemCombo) {
        if (refused.trigger.isKey(kKeyCodePrint)) return kPrintReserved;
        if (reservedBy(refused) == ReservedBy::apps) return kAppsReserved;
    }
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
            if (reservedBy(candidate)) return E::blockedSystemCombo;
            return std::nullopt;
        }
        case Kind::modifiersOnly:
            if (mods.empty()) return E::needsModifierOrMouseButton;
            if (reservedBy(candidate)) return E::blockedSystemCombo;
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace voxelle
