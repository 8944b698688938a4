/*
 * Tests SingleInstanceGuard, which finds earlier processes of the same user running the same
 * executable, asks them to quit with SIGTERM and, after a 2 s grace polled every 100 ms, kills the
 * ones still running. It also tests AppRelocator's location rule and its relaunch, which waits for
 * a process to end before running a program. Instances starts real children from a private copy of
 * sleep, so only the test's own children match the executable. HookedClock wraps a manual clock
 * and runs a one-shot hook at the first sleep, letting a test end a child at a known point in the
 * polling.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "Platform/Core/Clock.h"
#include "Voxelle/Core/Shell/SingleInstanceGuard.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/TempHome.h"

extern char** environ;

using namespace voxelle;

namespace {

// A manual clock that lets the test act when the code under test waits.
class HookedClock final : public platform::Clock {
public:
    // Runs once at the next sleepFor and is then cleared.
    std::function<void()> onSleep;
    platform::ManualClock inner;

    platform::MonotonicTime now() const override { return inner.now(); }
    platform::WallTime wallNow() const override { return inner.wallNow(); }
    // The hook runs before the sleep is handed to the inner clock, whose recorded sleeps the tests
    // count.
    bool sleepFor(platform::Duration d, std::stop_token stop) override {
        if (onSleep) std::exchange(onSleep, nullptr)();
        return inner.sleepFor(d, stop);
    }
    bool waitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, platform::Duration timeout,
                 const std::function<bool()>& pred) override {
        return inner.waitFor(cv, lock, timeout, pred);
    }
    platform::TimerHandle schedule(platform::Duration delay, std::function<void()> fn) override {
        return inner.schedule(delay, std::move(fn));
    }
};

// Children of the test running a private copy of sleep(1), so that no other process of
// the machine shares their executable. Each is killed and reaped at the end.
class Instances {
public:
    // The copy gets owner rwx and is stored in canonical form, the form Self::current takes from
    // /proc/self/exe.
    Instances() {
        executable = home.path() / "vx-instance";
        std::filesystem::copy_file("/bin/sleep", executable);
        std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
        executable = std::filesystem::canonical(executable);
    }
    ~Instances() {
        // Children still listed are killed and reaped, so none outlives the test.
        for (pid_t pid : children) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }

    // Starts one; `ignoreTerminate` makes it ignore SIGTERM. Returns once it runs the copy.
    pid_t start(bool ignoreTerminate) {
        // Both pipe ends are close-on-exec, so the child's write end closes at a successful exec,
        // or when the child exits; the parent closes its own write end so the read can reach end
        // of file.
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
        const std::string path = executable.string();
        // The argument makes the copy run for 30 seconds, well past any test's polling.
        char* argv[] = {const_cast<char*>("vx-instance"), const_cast<char*>("30"), nullptr};
        const pid_t pid = ::fork();
        if (pid == 0) {
            // An ignored signal stays ignored across exec, so the copy ignores SIGTERM.
            if (ignoreTerminate) ::signal(SIGTERM, SIG_IGN);
            ::execv(path.c_str(), argv);
            ::_exit(127);
        }
        ::close(ready[1]);
        char c;
        while (::read(ready[0], &c, 1) > 0) {
        }  // end of file: the exec has happened
        ::close(ready[0]);
        children.push_back(pid);
        return pid;
    }

    // Waits until the child has ended, leaving it to be reaped.
    static void awaitEnd(pid_t pid) {
        // WNOWAIT waits for the exit but leaves the child unreaped, so reap can still read its
        // status and the pid stays taken.
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    }

    // How the child ended: the signal, or -1.
    int reap(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::erase(children, pid);
        // A child ended by a signal gives that signal; any other ending gives -1.
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }

    // Builds a Self for this test process with startTicks one past the latest of the given
    // children, so each of them counts as earlier.
    SingleInstanceGuard::Self selfAfter(std::initializer_list<pid_t> earlier) const {
        SingleInstanceGuard::Self self;
        self.executable = executable;
        self.pid = static_cast<int>(::getpid());
        self.uid = ::getuid();
        self.version = "1.0";
        self.build = "7";
        for (pid_t p : earlier) self.startTicks = std::max(self.startTicks, SingleInstanceGuard::startTicks(p) + 1);
        return self;
    }

    testsupport::TempHome home;
    std::filesystem::path executable;
    std::vector<pid_t> children;
};

}  // namespace

TEST(SingleInstanceGuardTest, EarlierInstancesAreAskedToQuitAndOneThatIgnoresItIsKilledAfterTwoSeconds) {
    testsupport::LogCapture log;
    Instances instances;
    const pid_t polite = instances.start(false);
    const pid_t stubborn = instances.start(true);
    HookedClock clock;
    // The first sleep waits until the polite child has ended, so only the stubborn one remains for
    // the rest of the grace.
    clock.onSleep = [polite] { Instances::awaitEnd(polite); };

    const auto outcome = SingleInstanceGuard::takeOver(instances.selfAfter({polite, stubborn}), clock);

    // Both are terminated, listed by ascending pid; only the one ignoring SIGTERM is killed.
    EXPECT_EQ(outcome.terminated, (std::vector<int>{std::min(polite, stubborn), std::max(polite, stubborn)}));
    EXPECT_EQ(outcome.killed, (std::vector<int>{stubborn}));
    EXPECT_EQ(instances.reap(polite), SIGTERM);
    EXPECT_EQ(instances.reap(stubborn), SIGKILL);
    // 100 ms polls over the 2 s grace.
    const auto sleeps = clock.inner.sleeps();
    // Twenty sleeps of 0.1 s make up the full 2 s grace before the kill.
    EXPECT_EQ(sleeps.size(), 20u);
    for (auto d : sleeps) EXPECT_EQ(d, platform::fromSeconds(0.1));

    const std::string path = instances.executable.string();
    const auto messages = log.messages("SingleInstanceGuard");
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0], "Voxelle 1.0 (build 7) pid " + std::to_string(::getpid()));
    // The launch line comes first and the terminate lines follow in pid order, so the polite
    // child's line sits at index 1 or 2 depending on which pid is lower; the kill line is last.
    EXPECT_EQ(messages[1 + (polite > stubborn)],
              "duplicate instance pid " + std::to_string(polite) + " at " + path + " — terminating it");
    EXPECT_EQ(messages[3], "pid " + std::to_string(stubborn) +
                               " ignored terminate — force-killing (the shared ledger covers any diversion it strands)");
}

TEST(SingleInstanceGuardTest, PollingStopsAsSoonAsEveryInstanceHasEnded) {
    testsupport::LogCapture log;
    Instances instances;
    const pid_t polite = instances.start(false);
    HookedClock clock;
    clock.onSleep = [polite] { Instances::awaitEnd(polite); };
    const auto outcome = SingleInstanceGuard::takeOver(instances.selfAfter({polite}), clock);
    EXPECT_TRUE(outcome.killed.empty());
    // The polite child ended during the first sleep, so polling stops after at most one.
    EXPECT_LE(clock.inner.sleeps().size(), 1u);
    EXPECT_EQ(instances.reap(polite), SIGTERM);
}

TEST(SingleInstanceGuardTest, OnlyEarlierInstancesOfTheSameExecutableCount) {
    testsupport::LogCapture log;
    Instances instances;
    const pid_t child = instances.start(false);
    // The child's start time as read from the system must be known and above zero.
    const std::uint64_t ticks = SingleInstanceGuard::startTicks(child);
    ASSERT_GT(ticks, 0u);

    SingleInstanceGuard::Self self = instances.selfAfter({child});
    ASSERT_EQ(SingleInstanceGuard::earlierInstances(self).size(), 1u);
    EXPECT_EQ(SingleInstanceGuard::earlierInstances(self)[0].pid, child);

    // A newer instance is never terminated by an older one.
    self.startTicks = ticks - 1;
    EXPECT_TRUE(SingleInstanceGuard::earlierInstances(self).empty());
    // Started in the same tick: the lower pid counts as the earlier.
    self.startTicks = ticks;
    self.pid = child + 1;
    EXPECT_EQ(SingleInstanceGuard::earlierInstances(self).size(), 1u);
    self.pid = child - 1;
    EXPECT_TRUE(SingleInstanceGuard::earlierInstances(self).empty());
    // Another executable, or another user.
    self = instances.selfAfter({child});
    // /bin/sleep is not the copy the child runs, so nothing matches.
    self.executable = "/bin/sleep";
    EXPECT_TRUE(SingleInstanceGuard::earlierInstances(self).empty());
    self = instances.selfAfter({child});
    self.uid = ::getuid() + 1;
    EXPECT_TRUE(SingleInstanceGuard::earlierInstances(self).empty());

    // No earlier instance: only the launch line, nothing waited for.
    HookedClock clock;
    self = instances.selfAfter({child});
    self.startTicks = ticks - 1;
    // With no earlier instance, takeOver logs only its launch line, never sleeps, and leaves the
    // child alive, as kill with signal 0 confirms.
    const auto outcome = SingleInstanceGuard::takeOver(self, clock);
    EXPECT_TRUE(outcome.terminated.empty());
    EXPECT_TRUE(clock.inner.sleeps().empty());
    EXPECT_EQ(log.messages("SingleInstanceGuard").size(), 1u);
    EXPECT_EQ(::kill(child, 0), 0);
}

TEST(SingleInstanceGuardTest, TheRunningProcessDescribesItself) {
    const auto self = SingleInstanceGuard::Self::current();
    EXPECT_EQ(self.pid, ::getpid());
    EXPECT_EQ(self.executable, std::filesystem::canonical("/proc/self/exe"));
    EXPECT_GT(self.startTicks, 0u);
    // Other copies of the test binary may be running, so the check only requires that the process
    // never lists itself.
    EXPECT_TRUE(SingleInstanceGuard::earlierInstances(self).empty() ||
                SingleInstanceGuard::earlierInstances(self).front().pid != self.pid);
}

TEST(AppRelocatorTest, TheLocationRuleIsAPlainCaseSensitivePrefixEndingInASlash) {
    struct Row {
        const char* path;
        bool accepted;
    };
    const Row rows[] = {
        {"/Applications/Voxelle.app", true},
        {"/Applications/Tools/Voxelle.app", true},
        {"/home/ann/Applications/Voxelle.app", true},
        {"/Applications Old/Voxelle.app", false},
        {"/applications/Voxelle.app", false},
        {"/home/ann/Downloads/Voxelle.app", false},
        {"/home/annie/Applications/Voxelle.app", false},
        {"/Volumes/Voxelle/Voxelle.app", false},
    };
    // With home at /home/ann, the accepted prefixes are /Applications/ and
    // /home/ann/Applications/; the trailing slash rejects "/Applications Old" and /home/annie, and
    // the case of letters matters.
    for (const Row& r : rows) EXPECT_EQ(AppRelocator::isInAcceptedLocation(r.path, "/home/ann"), r.accepted) << r.path;
    EXPECT_FALSE(AppRelocator::needsRelocation());
}

TEST(AppRelocatorTest, TheRelaunchWaitsForTheProcessThenRunsTheProgramWithItsArgumentsAsTheyStand) {
    testsupport::TempHome home;
    // Quotes, $ and backticks in the folder name would change the path if any shell read it.
    const auto folder = home.path() / "odd \"quoted\" $HOME `id` folder";
    std::filesystem::create_directories(folder);
    const auto marker = folder / "marker";
    // The script writes its $0 and every argument after the first, one per line, into the file
    // named by its first argument.
    testsupport::writeFile(marker, "#!/bin/sh\nf=\"$1\"; shift\nprintf '%s\\n' \"$0\" \"$@\" > \"$f\"\n");
    std::filesystem::permissions(marker, std::filesystem::perms::owner_all);
    // A fifo shows when the script runs, since nothing arrives on it before then.
    const auto fifo = folder / "out $x";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    pid_t waited = 0;
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    ASSERT_EQ(::posix_spawn(&waited, "/bin/sleep", nullptr, nullptr, argv, environ), 0);

    // The first argument is the fifo; each of the others holds shell syntax that must arrive
    // exactly as written.
    const std::vector<std::string> args{fifo.string(), "a b", "$(touch pwned)", "`id`", "\"q\"", "x'y"};
    AppRelocator::relaunchAfter(waited, marker, "voxelle", args);

    // The reader sees nothing while the waited-for process runs.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);

    ::kill(waited, SIGKILL);
    int status = 0;
    ::waitpid(waited, &status, 0);

    std::string out;
    char buffer[512];
    for (;;) {
        pollfd q{fd, POLLIN, 0};
        // Each read waits at most 10 s, and the loop stops on a timeout or at end of file.
        if (::poll(&q, 1, 10000) <= 0) break;  // a bound, not a pace: the marker writes at once
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The script's path comes first, then each argument unchanged, "$(touch pwned)" included.
    EXPECT_EQ(out, marker.string() + "\na b\n$(touch pwned)\n`id`\n\"q\"\nx'y\n");
}

TEST(AppRelocatorTest, RelaunchingAfterAProcessThatDoesNotExistFails) {
    // Waiting on a pid with no process behind it makes relaunchAfter throw runtime_error.
    EXPECT_THROW(AppRelocator::relaunchAfter(0x3ffffff0, "/bin/true", "true", {}), std::runtime_error);
}
