/*
 * Checks the agent monitor against real child processes. Each test copies /bin/sleep to a
 * temporary path whose file name is unique to the test, spawns it, and waits until a process
 * lookup by that name finds the child. The monitor watches that name on a manual clock and a test
 * queue, so its periodic refreshes and stop waits fire only when the test advances the clock and
 * drains the queue. Every published value and log line is collected for checking, and TearDown
 * kills and reaps any child still listed.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/Process.h"
#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Voxelle/Input/LogiOptionsAgentMonitor.h"
#include "tests/Support/TempHome.h"

// The process environment, passed to posix_spawn so children inherit the test's environment.
extern char** environ;

using namespace voxelle;
using namespace std::chrono_literals;

namespace {

// Real processes under a name of the test's own, so that tests running side by side
// never see each other's agents.
class AgentMonitor : public ::testing::Test {
protected:
    testsupport::TempHome home;
    std::shared_ptr<platform::MemoryLogSink> logs = std::make_shared<platform::MemoryLogSink>();
    platform::ManualClock clock;
    platform::TestMainQueue queue;
    // The pid and the test name make the watched name unique per run and per test.
    std::string name = "vx-agent-" + std::to_string(getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::path program;
    std::vector<pid_t> children;
    std::vector<bool> published;

    void SetUp() override {
        platform::setLogSink(logs);
        program = home.tmp() / name;
        std::filesystem::create_directories(program.parent_path());
        // The copy runs sleep under the test's own name; the argument "600" keeps it alive until
        // it is killed.
        std::filesystem::copy_file("/bin/sleep", program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    void TearDown() override {
        for (auto pid : children) {
            // Every child still listed is killed and waited for, so none outlives the test or is
            // left unreaped.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        platform::setLogSink(nullptr);
    }
    pid_t launchAgent() {
        pid_t pid = 0;
        std::string path = program.string();
        char arg[] = "600";
        char* argv[] = {path.data(), arg, nullptr};
        // EXPECT rather than ASSERT because the helper returns a value; the pid is recorded even
        // if spawning failed.
        EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
        children.push_back(pid);
        EXPECT_TRUE(waitUntilVisible(pid));
        return pid;
    }
    // Until a child has executed the agent program it still shows as this test.
    bool waitUntilVisible(pid_t pid) const {
        // The lookup is polled for up to ten seconds, yielding between tries; the final call
        // decides the result even after the deadline.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        auto visible = [&] {
            try {
                for (auto& p : platform::findProcesses(name))
                    if (p.pid == pid) return true;
            } catch (const std::exception&) {
                // another process ended while /proc was read
            }
            return false;
        };
        while (!visible() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return visible();
    }
    void end(pid_t pid) {
        // `end` kills the child itself; `reap` only waits for a child the monitor was expected to
        // signal.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::erase(children, pid);
    }
    void reap(pid_t pid) {
        waitpid(pid, nullptr, 0);
        std::erase(children, pid);
    }
    std::unique_ptr<LogiOptionsAgentMonitor> make() {
        auto m = std::make_unique<LogiOptionsAgentMonitor>(queue, clock, name);
        // The subscription lives in the fixture, and each published value is appended to
        // `published`.
        subscription = m->agentRunningPublished().connect([this](const bool& v) { published.push_back(v); });
        return m;
    }
    platform::Subscription subscription;
};

}  // namespace

TEST_F(AgentMonitor, NotRunningAtStartLogsNothing) {
    auto monitor = make();
    monitor->start();
    EXPECT_FALSE(monitor->agentRunning());
    EXPECT_EQ(published, std::vector<bool>{false});
    EXPECT_TRUE(logs->messages("LogiOptionsAgentMonitor").empty());
    // The second start neither publishes nor logs again.
    monitor->start();  // a second start does nothing
    EXPECT_EQ(published.size(), 1u);
}

TEST_F(AgentMonitor, RunningAtStartAndRefreshedEveryTenSeconds) {
    auto pid = launchAgent();
    auto monitor = make();
    monitor->start();
    EXPECT_TRUE(monitor->agentRunning());
    EXPECT_EQ(logs->messages("LogiOptionsAgentMonitor"), std::vector<std::string>{"Logi Options+ agent appeared"});
    // At 9999 ms no refresh has run yet; at exactly 10 s the value is published again even though
    // it is unchanged.
    clock.advance(9999ms);
    queue.drain();
    EXPECT_EQ(published, std::vector<bool>{true});
    clock.advance(1ms);
    queue.drain();
    EXPECT_EQ(published, (std::vector<bool>{true, true}));  // unchanged, published all the same
    end(pid);
    // After the agent ends, the next ten-second refresh publishes false and logs its
    // disappearance.
    clock.advance(10s);
    queue.drain();
    EXPECT_EQ(published, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(logs->messages("LogiOptionsAgentMonitor"),
              (std::vector<std::string>{"Logi Options+ agent appeared", "Logi Options+ agent gone"}));
}

TEST_F(AgentMonitor, StoppingTheAgent) {
    auto first = launchAgent();
    auto second = launchAgent();
    auto monitor = make();
    monitor->start();
    ASSERT_TRUE(monitor->agentRunning());
    std::optional<bool> result;
    monitor->stopAgent([&](bool gone) { result = gone; });
    // Reaping both children proves the monitor signalled each; the result waits for the one-second
    // check.
    reap(first);  // both were asked to end
    reap(second);
    EXPECT_FALSE(result);
    clock.advance(999ms);
    queue.drain();
    EXPECT_FALSE(result);
    clock.advance(1ms);
    queue.drain();
    EXPECT_EQ(result, true);
    EXPECT_FALSE(monitor->agentRunning());

    std::optional<bool> again;
    // Even with no agent left, the answer only comes after the same one-second wait.
    monitor->stopAgent([&](bool gone) { again = gone; });  // nothing to stop: still true after 1 s
    clock.advance(1s);
    queue.drain();
    EXPECT_EQ(again, true);
}

// Another user's agent (another session on the same machine) is neither counted nor
// signalled: the diversion policy and the stop action are about this user's agent.
TEST_F(AgentMonitor, AnotherUsersAgentIsNotOurs) {
    if (geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
    // Each directory from the program up to the temporary home is opened to group and others so
    // that a process under a different user can execute the copy.
    for (auto p = program; p != p.root_path(); p = p.parent_path())
        if (p.string().rfind(home.path().string(), 0) == 0)
            std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                std::filesystem::perms::others_exec);
    std::string path = program.string();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit codes 3 and 4 tell a failed switch of identity apart from a failed exec.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        char arg[] = "600";
        char* argv[] = {path.data(), arg, nullptr};
        execv(path.c_str(), argv);
        _exit(4);
    }
    children.push_back(pid);
    ASSERT_TRUE(waitUntilVisible(pid));

    auto monitor = make();
    monitor->start();
    EXPECT_FALSE(monitor->agentRunning());
    std::optional<bool> result;
    monitor->stopAgent([&](bool gone) { result = gone; });
    clock.advance(1s);
    queue.drain();
    EXPECT_EQ(result, true);  // nothing of ours was running
    // A WNOHANG wait returning 0 means the other user's child is still running, so it was not
    // signalled.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the other user's agent was stopped";
    EXPECT_TRUE(logs->messages("LogiOptionsAgentMonitor").empty());

    // Once this user's agent appears beside the other, the next refresh reports it running.
    launchAgent();  // ours is seen beside it
    clock.advance(10s);
    queue.drain();
    EXPECT_TRUE(monitor->agentRunning());
}

TEST_F(AgentMonitor, TwoAgentsCountUntilBothAreGone) {
    auto first = launchAgent();
    auto second = launchAgent();
    auto monitor = make();
    monitor->start();
    end(first);
    clock.advance(10s);
    queue.drain();
    // One agent remaining is enough for the monitor to count it as running.
    EXPECT_TRUE(monitor->agentRunning());
    end(second);
    clock.advance(10s);
    queue.drain();
    EXPECT_FALSE(monitor->agentRunning());
}

TEST_F(AgentMonitor, DestroyedMonitorIgnoresItsTimers) {
    auto monitor = make();
    monitor->start();
    std::optional<bool> result;
    monitor->stopAgent([&](bool gone) { result = gone; });
    // Destroying the monitor with a stop wait pending must leave its callback uncalled after later
    // timers fire.
    monitor.reset();
    clock.advance(20s);
    queue.drain();
    EXPECT_FALSE(result);
}

TEST(LogiOptionsAgentMonitor, MouseBindingsExist) {
    auto key = Shortcut{{2}, Shortcut::Trigger::key(49)};
    auto chord = Shortcut{{16}, Shortcut::Trigger::modifiersOnly()};
    ShortcutTable table{{ShortcutAction::dictation, {key}}, {ShortcutAction::dictationHold, {chord}}};
    // Key and modifiers-only triggers do not count; adding one mouse-button shortcut under any
    // action makes the check true.
    EXPECT_FALSE(LogiOptionsAgentMonitor::mouseBindingsExist(table));
    table[ShortcutAction::cancel] = {Shortcut{{}, Shortcut::Trigger::mouseButton(7)}};
    EXPECT_TRUE(LogiOptionsAgentMonitor::mouseBindingsExist(table));
    EXPECT_STREQ(LogiOptionsAgentMonitor::agentIdentifier, "com.logi.cp-dev-mgr");
}
