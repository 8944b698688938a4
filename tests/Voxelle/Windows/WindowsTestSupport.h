/*
 * Extends the setup test world with an object store, a route and an updater, and hands views a
 * WindowsServices whose callbacks read from and record into this world's own fields. Tests set
 * state, readiness or flags and emit coordinatorChanged, then inspect counters and vectors such as
 * toggles, inserted or opened to see what the views called. Member order matters: the store opens
 * under home, which is declared before it, and the updates initializer fills updater and uses the
 * base's queue.
 */
#pragma once
// The panel's, main window's and pages' world for one test: the setup world (settings,
// clock, queue, permissions, shortcuts), the real object store in a temporary home, the
// route, a scripted updater and the coordinator's state as plain fields.
#include <memory>
#include <string>
#include <vector>

#include "Voxelle/Core/Shell/Routes.h"
#include "Voxelle/Setup/UpdaterViewModel.h"
#include "Voxelle/Text/CleanupStore.h"
#include "Voxelle/Windows/WindowsServices.h"
#include "tests/Support/TempHome.h"
#include "tests/Voxelle/Setup/SetupTestSupport.h"

namespace windowstest {

struct World : setuptest::World {
    testsupport::TempHome home;
    // This opens inside the temporary home's data directory, so home must be declared above it.
    std::shared_ptr<voxelle::ObjectStore> store =
        voxelle::ObjectStore::open(home.dataHome() / "Voxelle" / "Voxelle.store", voxelle::CleanupStore::logger());
    voxelle::MainWindowRoute route;
    // This points into the ScriptedUpdater owned by updates and is valid only as long as updates
    // lives. It is declared first, so the initializer below sets it after its nullptr default.
    setuptest::ScriptedUpdater* updater = nullptr;
    std::unique_ptr<voxelle::UpdaterViewModel> updates = [this] {
        auto u = std::make_unique<setuptest::ScriptedUpdater>();
        updater = u.get();
        return std::make_unique<voxelle::UpdaterViewModel>(std::move(u), queue, [] {});
    }();

    voxelle::DictationState state = voxelle::DictationState::idle();
    bool tapRunning = true;
    bool agentRunning = false;
    std::optional<std::string> frontmost;
    std::optional<std::string> statusMessage;
    voxelle::DictationReadiness readiness = voxelle::DictationReadiness::ready;
    bool agentStops = true;
    int toggles = 0, deadlines = 0, tapStarts = 0, reports = 0, quits = 0;
    std::vector<std::string> opened, inserted, copied;
    platform::Signal<> coordinatorChanged;

    // Every callback captures this, so the World must outlive any view built from the returned
    // services. The audio level is fixed at 0.5 unless a test overrides it.
    voxelle::WindowsServices services() {
        voxelle::WindowsServices s;
        s.defaults = &defaults;
        s.clock = &clock;
        s.mainQueue = &queue;
        s.store = store;
        s.permissions = &permissions;
        s.route = &route;
        s.updater = updates.get();
        s.shortcutStore = &shortcuts;
        s.dictationState = [this] { return state; };
        s.audioLevel = [] { return 0.5f; };
        s.tapRunning = [this] { return tapRunning; };
        s.frontmostAppName = [this] { return frontmost; };
        s.coordinatorChanged = &coordinatorChanged;
        s.toggleDictation = [this] { ++toggles; };
        // Adds the current toggle count; for example, two toggles followed by one reschedule
        // leaves deadlines at 2.
        s.rescheduleDeadline = [this] { deadlines += toggles; };
        s.startIfPermitted = [this] { ++tapStarts; };
        s.setStatusMessage = [this](std::optional<std::string> m) { statusMessage = std::move(m); };
        s.agentRunning = [this] { return agentRunning; };
        // Calls done synchronously with agentStops, so the views see the stop result before
        // stopAgent returns.
        s.stopAgent = [this](std::function<void(bool)> done) { done(agentStops); };
        s.readiness = [this] { return readiness; };
        s.insertText = [this](const std::string& t) { inserted.push_back(t); };
        s.copyText = [this](const std::string& t) { copied.push_back(t); };
        s.openWindow = [this](const std::string& id) { opened.push_back(id); };
        s.reportProblem = [this] { ++reports; };
        s.quit = [this] { ++quits; };
        s.marketingVersion = "1.2.0";
        s.buildVersion = "45";
        s.locale = "en_US";
        return s;
    }

    // Saves a transcript `minutesAgo` before the clock's now.
    voxelle::TranscriptRecord save(const std::string& text, double minutesAgo = 1,
                                   std::optional<std::string> raw = std::nullopt) {
        // The age is truncated to whole seconds: 1.5 minutes gives 90 s, and 0.01 minutes gives 0
        // s.
        voxelle::TranscriptRecord r(text, std::move(raw),
                                    clock.wallNow() - std::chrono::seconds(static_cast<long long>(minutesAgo * 60)));
        store->insert(r);
        // Draining runs anything the insert posted to the queue before the caller continues.
        queue.drain();
        return r;
    }
};

}  // namespace windowstest
