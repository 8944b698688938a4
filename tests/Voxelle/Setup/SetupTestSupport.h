/*
 * Gives the setup tests fakes they drive by hand: an engine whose preparation waits on a channel
 * the test feeds, an updater that counts starts and checks and whose can-check signal the test
 * fires, and a World whose permission probes read a status map the test edits. World's members are
 * built in declaration order, so the map, defaults, clock and queue exist before the permissions
 * service, shortcut store and tap manager that use them. setupServices hands out raw pointers into
 * the World, so a World must outlive any model built from them.
 */
#pragma once
// The setup window's world for one test: in-memory settings, a manual clock and a drained
// main queue, the permissions service over probes the test sets, the shortcut store, an
// event tap without devices, and an engine whose preparation the test finishes.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Core/Channel.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/Task.h"
#include "Platform/Input/EvdevTap.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/Core/Shell/Permissions.h"
#include "Voxelle/Core/TranscriptionEngine.h"
#include "Voxelle/Input/EventTapManager.h"
#include "Voxelle/Input/ShortcutStore.h"
#include "Voxelle/Setup/SetupModel.h"
#include "Voxelle/Setup/UpdaterViewModel.h"

namespace setuptest {

// Prepares until the test says how it ends; reports progress when asked.
class HeldEngine final : public voxelle::TranscriptionEngine {
public:
    std::string_view displayName() const override { return "Parakeet"; }
    platform::Task<bool> isReady() override { co_return false; }
    platform::Task<void> prepare(Progress p) override {
        ++prepares;
        progress = p;
        // Suspends until the test sends on `ends`: true lets preparation finish, while false, or a
        // closed channel giving no value, throws the network error. The count and the kept
        // callback let the test see how often preparation ran and report progress itself.
        const auto ok = co_await ends.next();
        if (!ok || !*ok) throw std::runtime_error("The network connection was lost.");
    }
    platform::Task<std::string> transcribe(std::vector<float>) override { co_return std::string(); }
    platform::Task<void> warmUp() override { co_return; }

    // Counts calls to prepare, including ones still waiting on `ends`.
    int prepares = 0;
    Progress progress;
    platform::Channel<bool> ends;
};

// An updater whose callbacks and can-check value the test sends.
class ScriptedUpdater final : public voxelle::UpdaterController {
public:
    void start(Delegate d) override {
        delegate = std::move(d);
        ++starts;
    }
    bool canCheckForUpdates() const override { return canCheck; }
    platform::Subscription observeCanCheck(std::function<void(bool)> observer) override {
        return canCheckChanged.connect(std::move(observer));
    }
    void checkForUpdates() override { ++checks; }

    Delegate delegate;
    bool canCheck = false;
    platform::Signal<bool> canCheckChanged;
    int starts = 0;
    int checks = 0;
};

struct World {
    platform::MemoryDefaults defaults;
    platform::ManualClock clock;
    platform::TestMainQueue queue;
    // Starting statuses: microphone not yet asked, the other two denied. Probes look the map up on
    // each call, so a test that edits it, or calls grantAll, changes what the next probe reports.
    std::map<voxelle::PermissionKind, voxelle::PermissionStatus> machine{
        {voxelle::PermissionKind::microphone, voxelle::PermissionStatus::notDetermined},
        {voxelle::PermissionKind::accessibility, voxelle::PermissionStatus::denied},
        {voxelle::PermissionKind::inputMonitoring, voxelle::PermissionStatus::denied}};
    // Counts microphone probes only; the other probes leave it alone.
    int probes = 0;
    std::vector<std::string> openedSettings;
    int relaunches = 0;
    voxelle::PermissionsService permissions{makeProbes(), defaults};
    voxelle::ShortcutStore shortcuts{defaults};
    // Built in a lambda so the evdev tap's options can be set first; useDevices is off for every
    // test world.
    std::unique_ptr<voxelle::EventTapManager> tap = [this] {
        platform::EvdevTap::Options o;
        o.useDevices = false;
        return std::make_unique<voxelle::EventTapManager>(queue, clock, std::make_unique<platform::EvdevTap>(o));
    }();

    voxelle::PermissionProbes makeProbes() {
        using voxelle::PermissionKind;
        using voxelle::PermissionStatus;
        voxelle::PermissionProbes p;
        p.microphone = [this] {
            ++probes;
            return machine[PermissionKind::microphone];
        };
        // Accessibility is a yes/no probe, so only granted reads as trusted; notDetermined and
        // denied both read as untrusted.
        p.accessibilityTrusted = [this] { return machine[PermissionKind::accessibility] == PermissionStatus::granted; };
        p.inputMonitoring = [this] { return machine[PermissionKind::inputMonitoring]; };
        // Enabling and requesting report false whatever the map holds, so statuses change only
        // when the test edits the map.
        p.enableAccessibility = [] { return false; };
        p.requestInputMonitoring = [] { return false; };
        // Each settings URL is kept in call order, so a test can count how many times guidance was
        // opened.
        p.openSettings = [this](const std::string& url) { openedSettings.push_back(url); };
        // Counts the probe's relaunches, apart from any relaunch the setup window's own hooks
        // make.
        p.relaunch = [this] { ++relaunches; };
        return p;
    }

    // The setup window's services over this world, without the program's actions.
    voxelle::SetupServices setupServices() {
        voxelle::SetupServices s;
        s.defaults = &defaults;
        s.clock = &clock;
        s.mainQueue = &queue;
        s.permissions = &permissions;
        s.shortcutStore = &shortcuts;
        s.tapManager = tap.get();
        s.modelHubHost = "huggingface.co";
        return s;
    }

    void grantAll() {
        for (auto& [kind, status] : machine) status = voxelle::PermissionStatus::granted;
    }

    // Moves the manual clock and then drains the main queue, so work that comes due or is posted
    // within those seconds runs before the call returns; advance(21) jumps 21 seconds in one step.
    void advance(double seconds) {
        clock.advance(platform::fromSeconds(seconds));
        queue.drain();
    }
};

}  // namespace setuptest
