/*
 * Base of the settings page models. It forwards the shown event to the shell, rebuilds and emits
 * when a watched key changes elsewhere, and writes through writeThenRebuild, whose writing_ flag
 * makes the model skip its own change notice so each write rebuilds exactly once.
 */
#include "Voxelle/Settings/PageModel.h"

#include "Platform/Defaults/Defaults.h"

namespace voxelle {

PageModel::PageModel(const SettingsServices& services) : services_(services) {}

PageModel::~PageModel() = default;

void PageModel::shown() {
    if (services_.bringToFront) services_.bringToFront();
}

void PageModel::watchKeys(std::set<std::string> keys) {
    // With no defaults, nothing is watched.
    if (!services_.defaults) return;
    defaultsChanged_ = services_.defaults->changed().connect([this, keys = std::move(keys)](const std::string& key) {
        // Keys outside the set, and notices raised during the page's own write, are ignored.
        if (writing_ || !keys.count(key)) return;
        rebuild();
        publish();
    });
}

void PageModel::writeThenRebuild(const std::function<void()>& write) {
    writing_ = true;
    try {
        write();
    } catch (const platform::DefaultsError&) {
        // Logged by the settings, and told to the user once (SavingNotices).
    } catch (...) {
        // Any other exception clears the flag and propagates with no rebuild or emit.
        writing_ = false;
        throw;
    }
    writing_ = false;
    rebuild();
    publish();
}

}  // namespace voxelle
