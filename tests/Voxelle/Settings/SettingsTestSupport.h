#pragma once
// The services of the settings pages for one test: in-memory settings, a manual clock,
// a drained main queue, a login item whose answers the test scripts, and counters of
// the shell's actions.
#include <optional>
#include <stdexcept>
#include <string>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/Settings/SettingsServices.h"

namespace settingstest {

class ScriptedLoginItems final : public voxelle::LoginItems {
public:
    bool enabled = false;
    // When set, the next changes fail with this description and leave `enabled` as is.
    std::optional<std::string> failure;
    int changes = 0;

    bool isEnabled() const override { return enabled; }
    void setEnabled(bool on) override {
        ++changes;
        if (failure) throw std::runtime_error(*failure);
        enabled = on;
    }
};

struct Services {
    platform::MemoryDefaults defaults;
    platform::ManualClock clock;
    platform::TestMainQueue queue;
    ScriptedLoginItems login;
    int refreshes = 0;
    int appearanceApplies = 0;
    int fronts = 0;
    std::string region = "AU";
    bool parakeetOnDisk = false;
    bool whisperOnDisk = false;

    voxelle::SettingsServices make() {
        voxelle::SettingsServices s;
        s.defaults = &defaults;
        s.clock = &clock;
        s.mainQueue = &queue;
        s.loginItems = &login;
        s.refreshBindings = [this] { ++refreshes; };
        s.applyAppearance = [this] { ++appearanceApplies; };
        s.bringToFront = [this] { ++fronts; };
        s.modelsOnDisk = [this](voxelle::TranscriptionEngineKind k) {
            return k == voxelle::TranscriptionEngineKind::whisper ? whisperOnDisk : parakeetOnDisk;
        };
        s.localeRegion = [this] { return region; };
        s.marketingVersion = "1.4.0";
        s.buildVersion = "52";
        return s;
    }
};

// Records every key written, to tell that opening a page writes nothing.
struct WriteLog {
    explicit WriteLog(platform::Defaults& d)
        : sub(d.changed().connect([this](const std::string& k) { keys.push_back(k); })) {}
    std::vector<std::string> keys;
    platform::Subscription sub;
};

}  // namespace settingstest
