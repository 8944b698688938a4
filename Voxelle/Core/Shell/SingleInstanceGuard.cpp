/*
 * Finds other processes of the same user that run this executable and started earlier, then
 * signals them through pidfds, escalating from SIGTERM to SIGKILL after a bounded wait. All
 * process identity comes from /proc: the exe link, the stat start time and the entry's owner. A
 * found pid is signalled only if its start time still matches the one seen in the listing. The
 * same code also builds argument lists for the setup-step option and starts relaunches through a
 * double fork, whose grandchild waits on a pidfd of the old process and then execs the program.
 */
#include "Voxelle/Core/Shell/SingleInstanceGuard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Process.h"
#include "Platform/Log/Log.h"
#include "Voxelle/Core/Shell/Appearance.h"

namespace voxelle {

namespace {

const platform::Logger& logger() {
    static const platform::Logger instance("com.voxelle.mac", "SingleInstanceGuard");
    return instance;
}

// Returns the pidfd, or a negative value when it cannot be opened, for instance when no process
// has that pid.
int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// True only when the kernel accepted the signal; sending through the pidfd targets exactly the
// process the fd was opened on.
bool pidfdSignal(int fd, int sig) { return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0; }

// A pidfd polls readable once its process has ended.
bool hasEnded(int fd) {
    // A zero timeout makes this a check, never a wait.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

std::filesystem::path exeOf(int pid) {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    // Any error reading the link, such as a process that has already ended, yields an empty path,
    // which callers treat as no match.
    if (ec) return {};
    // An instance whose executable has since been rebuilt or replaced.
    static constexpr std::string_view deleted = " (deleted)";
    std::string s = exe.string();
    // The size check keeps a path that is exactly the suffix from becoming empty;
    // "/usr/bin/voxelle (deleted)" becomes "/usr/bin/voxelle", so it still equals the newer
    // instance's path.
    if (s.size() > deleted.size() && s.ends_with(deleted)) s.resize(s.size() - deleted.size());
    return s;
}

std::string guardFormat(const char* fmt, auto... args) {
    char buffer[1024];
    // Output longer than 1023 characters is cut off by snprintf, which always writes the
    // terminator.
    std::snprintf(buffer, sizeof buffer, fmt, args...);
    return buffer;
}

// An instance together with the pidfd opened on it; takeOver closes every such fd before it
// returns.
struct Held {
    SingleInstanceGuard::Instance instance;
    int fd = -1;
};

}  // namespace

std::uint64_t SingleInstanceGuard::startTicks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // 0 doubles as the unreadable value: earlierInstances skips any process whose start time reads
    // as 0.
    if (!std::getline(in, line)) return 0;
    // The command name in parentheses may hold anything; the fields follow the last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // Fields 3 (state) to 22 (starttime): starttime is the 20th after the name.
    for (int i = 0; i < 20; ++i)
        if (!(fields >> field)) return 0;
    std::uint64_t ticks = 0;
    // A field that does not begin with digits leaves ticks at 0.
    std::from_chars(field.data(), field.data() + field.size(), ticks);
    return ticks;
}

// version and build feed the launch line that takeOver logs.
SingleInstanceGuard::Self SingleInstanceGuard::Self::current() {
    Self self;
    self.pid = static_cast<int>(::getpid());
    self.executable = exeOf(self.pid);
    self.startTicks = SingleInstanceGuard::startTicks(self.pid);
    self.uid = ::getuid();
    self.version = AppVersion::marketing();
    self.build = AppVersion::build();
    return self;
}

std::vector<SingleInstanceGuard::Instance> SingleInstanceGuard::earlierInstances(const Self& self) {
    std::vector<Instance> found;
    // Without its own path nothing can be matched, so the result is empty.
    if (self.executable.empty()) return found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        int pid = 0;
        auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Only all-digit names are pids: "123" passes, while "self", "12abc" and this process's
        // own entry are skipped.
        if (err != std::errc() || end != name.data() + name.size() || pid <= 0 || pid == self.pid) continue;
        struct stat st{};
        // The owner of /proc/<pid> is compared with self.uid, so processes owned by other users
        // are never picked.
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != self.uid) continue;
        std::filesystem::path exe = exeOf(pid);
        if (exe.empty() || exe != self.executable) continue;
        const std::uint64_t ticks = startTicks(pid);
        // An unreadable start time means the order cannot be decided, so the process is left
        // alone.
        if (ticks == 0) continue;
        // Equal ticks (both started within one clock tick) fall back to pid order, so of two such
        // instances exactly one sees the other as earlier.
        const bool earlier = ticks < self.startTicks || (ticks == self.startTicks && pid < self.pid);
        if (earlier) found.push_back(Instance{pid, ticks, std::move(exe)});
    }
    // Sorted by pid, not by start time, so the terminate and kill lines are logged in pid order.
    std::sort(found.begin(), found.end(), [](const Instance& a, const Instance& b) { return a.pid < b.pid; });
    return found;
}

SingleInstanceGuard::Outcome SingleInstanceGuard::takeOver(const Self& self, platform::Clock& clock) {
    Outcome outcome;
    logger().notice(guardFormat("Voxelle %s (build %s) pid %d", self.version.c_str(), self.build.c_str(), self.pid));

    std::vector<Held> held;
    for (Instance& instance : earlierInstances(self)) {
        // A negative fd means the process could not be opened, for example because it ended after
        // the listing; it is then skipped.
        const int fd = pidfdOpen(instance.pid);
        if (fd < 0) continue;
        // The pid may have changed hands between the listing and the pidfd: the start
        // time tells the process we found from one that took its number.
        if (startTicks(instance.pid) != instance.startTicks) {
            ::close(fd);
            continue;
        }
        held.push_back(Held{std::move(instance), fd});
    }
    // With no earlier instance, nothing is logged beyond the launch line and both lists stay
    // empty.
    if (held.empty()) return outcome;

    for (const Held& h : held) {
        const std::string path = h.instance.executable.empty() ? "?" : h.instance.executable.string();
        logger().error(guardFormat("duplicate instance pid %d at %s — terminating it", h.instance.pid, path.c_str()));
        // The signal's result is not checked; the pid is recorded as terminated either way.
        pidfdSignal(h.fd, SIGTERM);
        outcome.terminated.push_back(h.instance.pid);
    }

    // With graceSeconds 2 and pollSeconds 0.1 this checks about 20 times, leaving early once every
    // held process has ended.
    const platform::MonotonicTime deadline = clock.now() + platform::fromSeconds(graceSeconds);
    while (clock.now() < deadline) {
        if (std::all_of(held.begin(), held.end(), [](const Held& h) { return hasEnded(h.fd); })) break;
        clock.sleepFor(platform::fromSeconds(pollSeconds));
    }
    for (const Held& h : held) {
        // A process that ended during the wait, or before its SIGTERM, is only closed. SIGKILL
        // goes through the same pidfd, so a reused pid cannot receive it.
        if (!hasEnded(h.fd)) {
            logger().error(guardFormat(
                "pid %d ignored terminate — force-killing (the shared ledger covers any diversion it strands)",
                h.instance.pid));
            pidfdSignal(h.fd, SIGKILL);
            outcome.killed.push_back(h.instance.pid);
        }
        ::close(h.fd);
    }
    return outcome;
}

bool AppRelocator::isInAcceptedLocation(std::string_view path, std::string_view home) {
    // Both prefixes end in a slash, so "/ApplicationsOld/x" is rejected; with home "/home/u" the
    // second accepted prefix is "/home/u/Applications/".
    if (path.starts_with("/Applications/")) return true;
    const std::string userApplications = std::string(home) + "/Applications/";
    return path.starts_with(userApplications);
}

void AppRelocator::relaunchAfter(int pid, const std::filesystem::path& program, const std::string& argv0,
                                 const std::vector<std::string>& arguments) {
    // The pidfd is opened before forking so the waiter watches this exact process, even if the pid
    // is reused before it polls.
    const int waited = pidfdOpen(pid);
    if (waited < 0)
        throw platform::ProcessError("Cannot watch process " + std::to_string(pid) + ": " +
                                     std::system_category().message(errno));
    // Everything the children use is made before forking: after fork() only
    // async-signal-safe calls follow.
    std::vector<std::string> storage;
    storage.push_back(argv0);
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into storage, whose copy in each forked child stays valid until execv.
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string path = program.string();

    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(waited);
        throw platform::ProcessError("Cannot start the relaunch: " + std::system_category().message(error));
    }
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        // The intermediate child exits at once, with 1 when the second fork failed. The grandchild
        // is thus orphaned, is never left as a zombie child of the caller, and runs in the new
        // session made by setsid.
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        // Signals blocked in the caller would otherwise stay blocked in the exec'd program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Nothing of ours leaks into the new program but the standard streams.
        ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
        // The close-on-exec marking includes this fd, so it stays usable for the wait and closes
        // at execv. poll returns once the watched process has ended, retrying on EINTR.
        pollfd p{waited, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(waited);
    int status = 0;
    // Only the intermediate child is reaped here; its exit status tells whether the grandchild was
    // started.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Anything but a normal exit with status 0 means the second fork failed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw platform::ProcessError("Cannot start the relaunch: the waiting process failed");
}

void AppRelocator::relaunchSelf(std::optional<int> setupStep) {
    // cmdline holds the arguments separated by NUL bytes; the first is argv[0] and the rest are
    // passed on.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> words;
    std::string word;
    while (std::getline(in, word, '\0')) words.push_back(word);
    // An unreadable cmdline gives an empty argv[0] and no arguments.
    const std::string argv0 = words.empty() ? std::string() : words.front();
    if (!words.empty()) words.erase(words.begin());
    relaunchAfter(static_cast<int>(::getpid()), exeOf(static_cast<int>(::getpid())), argv0,
                  withSetupStep(std::move(words), setupStep));
}

std::vector<std::string> AppRelocator::withSetupStep(std::vector<std::string> arguments, std::optional<int> setupStep) {
    // Any argument beginning with the option is removed, so repeated relaunches never pile up
    // steps. ["--x", "--setup-step=2"] with step 4 gives ["--x", "--setup-step=4"], and without a
    // step gives just ["--x"].
    std::erase_if(arguments, [](const std::string& a) { return a.rfind(setupStepOption, 0) == 0; });
    if (setupStep) arguments.push_back(std::string(setupStepOption) + std::to_string(*setupStep));
    return arguments;
}

std::optional<int> AppRelocator::setupStepOf(const std::vector<std::string>& arguments) {
    std::optional<int> step;
    for (const std::string& a : arguments) {
        if (a.rfind(setupStepOption, 0) != 0) continue;
        const std::string value = a.substr(setupStepOption.size());
        int parsed = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        // Each match overwrites step, so the last one decides even when it is malformed:
        // "--setup-step=3" then "--setup-step=abc" gives none. "--setup-step=" and
        // "--setup-step=+2" also give none, while "--setup-step=-1" gives -1.
        step = error == std::errc() && end == value.data() + value.size() && !value.empty()
                   ? std::optional<int>(parsed)
                   : std::nullopt;
    }
    return step;
}

}  // namespace voxelle
