#pragma once
// Watches whether the Logitech device-manager agent runs (while it does it may capture
// the mouse's buttons, and the HID++ listener diverts the bound side buttons itself),
// publishes the answer on every refresh, and can stop the agent. The agent is found by
// its process name in /proc, among this user's processes; a refresh runs at start,
// every 10 s and after a stop.
// Main thread only.
#include <functional>
#include <memory>
#include <string>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/Signal.h"
#include "Voxelle/Input/Shortcut.h"

namespace voxelle {

class LogiOptionsAgentMonitor {
public:
    static constexpr const char* agentIdentifier = "com.logi.cp-dev-mgr";
    static constexpr platform::Duration refreshInterval = std::chrono::seconds(10);
    static constexpr platform::Duration stopSettleTime = std::chrono::seconds(1);

    // `processName`: the agent's process name (tests give their own).
    LogiOptionsAgentMonitor(platform::MainQueue& mainQueue, platform::Clock& clock = platform::Clock::system(),
                            std::string processName = agentIdentifier);
    ~LogiOptionsAgentMonitor();
    LogiOptionsAgentMonitor(const LogiOptionsAgentMonitor&) = delete;
    LogiOptionsAgentMonitor& operator=(const LogiOptionsAgentMonitor&) = delete;

    // First refresh, then one every 10 s. A second call does nothing.
    void start();
    // Whether at least one agent process ran at the last refresh.
    bool agentRunning() const;
    // Emitted with the value on every refresh, changed or not.
    platform::Signal<bool>& agentRunningPublished();

    // Asks every agent process to end, then refreshes 1 s later; `completion` gets
    // whether the agent is gone by then. False at once (no refresh) when the request
    // could not be made.
    void stopAgent(std::function<void(bool)> completion);

    // Whether any action has a shortcut on any mouse button.
    static bool mouseBindingsExist(const ShortcutTable& table);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace voxelle
