/*
 * Keeps the user's shortcut lists in memory, filled from the defaults at construction and written
 * back as one whole document on every set. Lookups prefer the stored list, then the built-in
 * defaults, so an unreadable stored document behaves like none.
 */
#include "Voxelle/Input/ShortcutStore.h"

#include <string>

#include "Platform/Defaults/Defaults.h"
#include "Voxelle/Input/ShortcutCoding.h"

namespace voxelle {

ShortcutStore::ShortcutStore(platform::Defaults& defaults) : defaults_(defaults) {
    auto data = defaults_.data(kShortcutsKey);
    if (!data) return;
    try {
        // The raw bytes are read as text; any decode failure discards the whole document, not just
        // part of it.
        stored_ = decodeShortcutDocument(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    } catch (const ShortcutDecodingError&) {
        stored_.clear();
    }
}

const ShortcutTable& ShortcutStore::builtInDefaults() {
    static const ShortcutTable table{
        {ShortcutAction::dictation, {Shortcut{ShortcutModifiers::option(), Shortcut::Trigger::key(kKeyCodeSpace)}}},
        {ShortcutAction::cancel, {Shortcut{ShortcutModifiers::none(), Shortcut::Trigger::key(kKeyCodeEscape)}}},
    };
    return table;
}

std::vector<Shortcut> ShortcutStore::shortcuts(ShortcutAction action) const {
    if (auto it = stored_.find(action); it != stored_.end()) return it->second;
    auto& defaults = builtInDefaults();
    if (auto it = defaults.find(action); it != defaults.end()) return it->second;
    return {};
}

ShortcutTable ShortcutStore::all() const {
    ShortcutTable table;
    for (auto action : allShortcutActions) table[action] = shortcuts(action);
    return table;
}

void ShortcutStore::set(std::vector<Shortcut> list, ShortcutAction action) {
    stored_[action] = std::move(list);
    // Only stored_ is written, so actions the user never set keep following the built-in defaults.
    std::string doc = encodeShortcutDocument(stored_);
    try {
        defaults_.setData(kShortcutsKey, platform::Bytes(doc.begin(), doc.end()));
    } catch (const platform::DefaultsError&) {
        // The list holds for this run all the same: the bindings follow it, and the
        // caller hears that it was not saved.
        if (onChange) onChange();
        // stored_ already holds the new list, so the state in memory and the saved state differ
        // until a later set succeeds.
        throw;
    }
    if (onChange) onChange();
}

}  // namespace voxelle
