#include "Voxelle/Input/LogiOptionsAgentMonitor.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Core/Process.h"
#include "Platform/Log/Log.h"

namespace voxelle {

struct LogiOptionsAgentMonitor::Impl : std::enable_shared_from_this<Impl> {
    Impl(platform::MainQueue& q, platform::Clock& c, std::string name)
        : mainQueue(q), clock(c), processName(std::move(name)) {}

    platform::MainQueue& mainQueue;
    platform::Clock& clock;
    std::string processName;
    bool agentRunning = false;
    bool started = false;
    platform::Signal<bool> published;
    platform::TimerHandle pollTimer;
    platform::Logger log{"com.voxelle.mac", "LogiOptionsAgentMonitor"};

    // The agent processes of this user: another user's agent is not ours to watch or
    // stop (and cannot be signalled anyway). Throws when /proc cannot be listed.
    std::vector<platform::ProcessInfo> ownAgents() const {
        auto found = platform::findProcesses(processName);
        const uid_t me = getuid();
        std::erase_if(found, [me](const platform::ProcessInfo& p) {
            struct stat st {};
            return stat(("/proc/" + std::to_string(p.pid)).c_str(), &st) != 0 || st.st_uid != me;
        });
        return found;
    }

    // Whether an agent process runs. A process that ends while /proc is read can make
    // the listing fail; it is read again then, and the last answer kept if it keeps failing.
    bool agentProcessRuns() const {
        for (int attempt = 0; attempt < 3; ++attempt) {
            try {
                return !ownAgents().empty();
            } catch (const std::exception& e) {
                if (attempt == 2) log.error(std::string("cannot list the running processes: ") + e.what());
            }
        }
        return agentRunning;
    }

    void refresh() {
        const bool running = agentProcessRuns();
        if (running != agentRunning) log.notice(std::string("Logi Options+ agent ") + (running ? "appeared" : "gone"));
        agentRunning = running;
        published.emit(running);
    }

    // Posts `fn` to the main queue after `delay`, unless the monitor is gone by then.
    platform::TimerHandle after(platform::Duration delay, std::function<void(Impl&)> fn) {
        std::weak_ptr<Impl> weak = weak_from_this();
        return clock.schedule(delay, [weak, fn = std::move(fn)] {
            auto self = weak.lock();
            if (!self) return;
            self->mainQueue.post([weak, fn] {
                if (auto me = weak.lock()) fn(*me);
            });
        });
    }

    void schedulePoll() {
        pollTimer = after(refreshInterval, [](Impl& self) {
            self.refresh();
            self.schedulePoll();
        });
    }
};

LogiOptionsAgentMonitor::LogiOptionsAgentMonitor(platform::MainQueue& mainQueue, platform::Clock& clock,
                                                 std::string processName)
    : impl_(std::make_shared<Impl>(mainQueue, clock, std::move(processName))) {}

LogiOptionsAgentMonitor::~LogiOptionsAgentMonitor() { impl_->pollTimer.cancel(); }

void LogiOptionsAgentMonitor::start() {
    if (impl_->started) return;
    impl_->started = true;
    impl_->refresh();
    impl_->schedulePoll();
}

bool LogiOptionsAgentMonitor::agentRunning() const { return impl_->agentRunning; }

platform::Signal<bool>& LogiOptionsAgentMonitor::agentRunningPublished() { return impl_->published; }

void LogiOptionsAgentMonitor::stopAgent(std::function<void(bool)> completion) {
    auto& d = *impl_;
    std::vector<platform::ProcessInfo> agents;
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            agents = d.ownAgents();
            break;
        } catch (const std::exception&) {
            // a process ended while /proc was read: read it again
        }
    }
    for (auto& process : agents) {
        if (platform::sendSignal(process.pid, SIGTERM)) continue;
        const int error = errno;
        if (error == ESRCH) continue;  // ended by itself meanwhile
        d.log.error(std::string("launchctl bootout failed to run: ") + std::strerror(error));
        if (completion) completion(false);
        return;
    }
    d.after(stopSettleTime, [completion = std::move(completion)](Impl& self) {
        self.refresh();
        if (completion) completion(!self.agentRunning);
    });
}

bool LogiOptionsAgentMonitor::mouseBindingsExist(const ShortcutTable& table) {
    for (auto& [_, list] : table)
        for (auto& s : list)
            if (s.trigger.kind == Shortcut::TriggerKind::mouseButton) return true;
    return false;
}

}  // namespace voxelle
