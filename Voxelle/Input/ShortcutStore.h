#pragma once
// The user's shortcuts per action, kept in the user defaults under "shortcuts.v1",
// with built-in defaults for actions the user never set. Main thread only.
#include <functional>
#include <vector>

#include "Voxelle/Input/Shortcut.h"

namespace platform {
class Defaults;
}

namespace voxelle {

inline constexpr const char* kShortcutsKey = "shortcuts.v1";

class ShortcutStore {
public:
    // Loads the stored document; an unreadable one is ignored as a whole (the built-in
    // defaults apply) and left untouched until the next set().
    explicit ShortcutStore(platform::Defaults& defaults);

    // The stored list when the action was ever set (even to an empty list), else the
    // built-in default list (dictation: Alt + Space, cancel: Esc), else empty.
    std::vector<Shortcut> shortcuts(ShortcutAction action) const;
    // An entry for each of the six actions.
    ShortcutTable all() const;
    // Replaces the action's list, writes the whole document, then calls onChange. When
    // the document cannot be saved, the list holds all the same, onChange is called, and
    // the platform::DefaultsError goes on to the caller.
    void set(std::vector<Shortcut> shortcuts, ShortcutAction action);

    // The built-in defaults, consulted only for actions absent from the stored map.
    static const ShortcutTable& builtInDefaults();

    // Called after every set(), on the caller's thread.
    std::function<void()> onChange;

private:
    platform::Defaults& defaults_;
    ShortcutTable stored_;
};

}  // namespace voxelle
