#pragma once
// What every settings page model shares: its change signal, the reaction to being shown
// (the program's windows come to the front) and a rebuild whenever a setting it shows
// is changed by someone else while it lives.
#include <functional>
#include <set>
#include <string>

#include "Platform/Core/Signal.h"
#include "Voxelle/Settings/SettingsServices.h"

namespace voxelle {

class PageModel {
public:
    explicit PageModel(const SettingsServices& services);
    virtual ~PageModel();
    PageModel(const PageModel&) = delete;
    PageModel& operator=(const PageModel&) = delete;

    // The page was put on screen.
    virtual void shown();
    // The page left the screen.
    virtual void hidden() {}

    // After every change of the state.
    platform::Signal<>& changed() { return changed_; }

protected:
    // Rebuild the state from the settings (and emit) when one of `keys` changes elsewhere.
    void watchKeys(std::set<std::string> keys);
    // Writes through `write` without reacting to its own change, then rebuilds and emits.
    // A setting that holds but could not be saved (platform::DefaultsError) is shown as
    // it holds: the settings tell the user once that they are not being saved.
    void writeThenRebuild(const std::function<void()>& write);
    virtual void rebuild() = 0;
    void publish() { changed_.emit(); }

    SettingsServices services_;

private:
    platform::Signal<> changed_;
    platform::Subscription defaultsChanged_;
    bool writing_ = false;
};

}  // namespace voxelle
