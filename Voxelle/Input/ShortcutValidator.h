#pragma once
// Whether a newly recorded shortcut may be added to an action, and if not, why.
#include <optional>
#include <string_view>

#include "Voxelle/Input/Shortcut.h"

namespace voxelle {

enum class ShortcutValidationError {
    tooManyKeys,
    needsModifierOrMouseButton,
    blockedSystemCombo,
    duplicate,
    escapeReservedForCancel,
    tooManyShortcuts,
    leftRightMouseExcluded,
};

// The sentence shown for each case.
std::string_view description(ShortcutValidationError error);
// The same for the shortcut that was refused: Print, which the desktop keeps for
// screenshots whatever modifiers are held, says so instead of calling it a combination,
// and a chord that is every application's own (Ctrl+C, Ctrl+V, Ctrl+Q...) says that.
std::string_view description(ShortcutValidationError error, const Shortcut& refused);
inline constexpr std::string_view kPrintReserved =
    "Print is reserved by your desktop for screenshots, with or without modifier keys.";
inline constexpr std::string_view kAppsReserved = "That combination is reserved for your apps' own shortcuts.";

// Who keeps a chord that is refused as reserved: the desktop (GNOME and KDE switch
// windows, lock the screen, switch the input source... with it) or every application
// (copy, paste, quit...). None for a chord the validator leaves free of that rule.
enum class ReservedBy { desktop, apps };
std::optional<ReservedBy> reservedBy(const Shortcut& shortcut);

namespace ShortcutValidator {

// The first rule that refuses `candidate` for `action`, given every action's current
// list (callers pass ShortcutStore::all(), defaults included); none when it may be added.
std::optional<ShortcutValidationError> validate(const Shortcut& candidate, ShortcutAction action,
                                                const ShortcutTable& existing);

}  // namespace ShortcutValidator

}  // namespace voxelle
