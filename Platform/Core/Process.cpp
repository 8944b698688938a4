/*
 * Runs a child program through posix_spawn and, separately, lists processes from /proc. runProcess
 * wires the child's standard input to a pipe or /dev/null and its output and error to pipes. One
 * poll loop then feeds the input and drains both outputs until every pipe end it holds is closed,
 * and only after that does it reap the child with waitpid. Fd and SpawnSetup release what they
 * hold when they are destroyed, so a throw at any step leaks no descriptor. The /proc side builds
 * one ProcEntry per numeric directory; listProcesses and findProcesses both work from that sorted
 * list.
 */
#include "Platform/Core/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

extern char** environ;

namespace platform {

namespace {

namespace fs = std::filesystem;

// The returned pointer, which may point into buffer or to text elsewhere, is copied into a string
// before buffer goes out of scope.
std::string errorText(int err) {
    char buffer[256];
    return std::string(strerror_r(err, buffer, sizeof buffer));
}

// Move-only owner of a descriptor, with -1 meaning none. The poll loop calls open() to know which
// pipe ends are still live, because drain and the write step reset an end once it is finished.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    // Closes its own descriptor before taking the other's; the self-check keeps a self-move from
    // closing the descriptor it is about to keep.
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// Element 0 of fds is the read end and element 1 the write end.
Pipe makePipe() {
    int fds[2];
    // Close-on-exec, so that children started concurrently elsewhere do not inherit
    // our ends (a stray write end would keep our reads from ever seeing the end).
    if (pipe2(fds, O_CLOEXEC) != 0) throw ProcessError("Could not create a pipe: " + errorText(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Copying is deleted because two copies would both destroy the same spawn structures.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Blocks SIGPIPE on the calling thread while it lives, so that writing to a child that
// has stopped reading fails with EPIPE instead of killing this process; a SIGPIPE raised
// meanwhile is consumed before the mask is restored.
class SigpipeGuard {
public:
    // The SIGPIPE pending state is recorded before this thread writes anything. A SIGPIPE already
    // pending then is left for the restored mask to deliver, and is not swallowed by the
    // destructor.
    SigpipeGuard() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &saved_);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard() {
        if (!wasPending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec zero{0, 0};
                // A zero timeout only consumes a SIGPIPE that is already pending and never waits;
                // an EINTR retries.
                while (sigtimedwait(&set_, nullptr, &zero) == -1 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t set_;
    sigset_t saved_;
    bool wasPending_ = false;
};

// Reads what is available; closes `fd` at the end of the stream or on an error.
void drain(Fd& fd, std::string& into) {
    // One read for each poll wakeup. EAGAIN and EINTR keep the descriptor for the next round,
    // while 0 (end of stream) or any other error closes it.
    char buffer[65536];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0)
        into.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        fd.reset();
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::optional<std::string>& standardInput) {
    // A throw from the second or third makePipe still closes the earlier pipes through Fd's
    // destructor.
    Pipe out = makePipe();
    Pipe err = makePipe();
    std::optional<Pipe> in;
    if (standardInput) in = makePipe();

    SpawnSetup setup;
    // dup2 gives the child a descriptor 0 without close-on-exec, so the child keeps it even though
    // the pipe was made O_CLOEXEC.
    if (in)
        posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), STDERR_FILENO);
    // The child starts with no blocked signals and the default SIGPIPE action, whatever
    // this thread or process has set up.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    // The mask and defaults set above take effect only with these flags.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    // Two extra slots: one for program as argv[0] and one for the null terminator.
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const bool isPath = program.find('/') != std::string::npos;
    const int rc = isPath ? posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ)
                          : posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) throw ProcessError("Could not start " + program + ": " + errorText(rc));

    // The parent's copies of the write ends must be closed, or reads would never see end of stream
    // after the child exits.
    out.write.reset();
    err.write.reset();
    ProcessResult result;
    {
        // The guard's scope ends before waitpid, so the signal mask is restored even when no input
        // was given.
        std::optional<SigpipeGuard> sigpipe;
        std::size_t written = 0;
        if (in) {
            // With the parent's read end closed, the pipe has no reader once the child ends or
            // closes its input. Writing then fails with EPIPE instead of filling the pipe and
            // stalling.
            in->read.reset();
            sigpipe.emplace();
            // A non-blocking write takes what fits and returns. If it blocked on a large input, a
            // child whose output pipe had filled would wait on us while we waited on it.
            fcntl(in->write.get(), F_SETFL, fcntl(in->write.get(), F_GETFL) | O_NONBLOCK);
            // Empty input is closed at once, so the child reads end of file immediately.
            if (standardInput->empty()) in->write.reset();
        }
        while (out.read.open() || err.read.open() || (in && in->write.open())) {
            pollfd fds[3];
            nfds_t count = 0;
            int outIndex = -1, errIndex = -1, inIndex = -1;
            if (out.read.open()) {
                outIndex = static_cast<int>(count);
                fds[count++] = pollfd{out.read.get(), POLLIN, 0};
            }
            if (err.read.open()) {
                errIndex = static_cast<int>(count);
                fds[count++] = pollfd{err.read.get(), POLLIN, 0};
            }
            if (in && in->write.open()) {
                inIndex = static_cast<int>(count);
                fds[count++] = pollfd{in->write.get(), POLLOUT, 0};
            }
            // The -1 timeout waits indefinitely; an error other than EINTR leaves the loop and
            // goes on to waitpid with whatever was captured so far.
            if (::poll(fds, count, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Any revents, POLLHUP included, leads to a read, which returns 0 at hangup and closes
            // the end.
            if (outIndex >= 0 && fds[outIndex].revents) drain(out.read, result.standardOutput);
            if (errIndex >= 0 && fds[errIndex].revents) drain(err.read, result.standardError);
            if (inIndex >= 0 && fds[inIndex].revents) {
                const std::string& text = *standardInput;
                // written is the offset reached so far. For example, if 65536 bytes of 100000 are
                // taken, the next POLLOUT writes from byte 65536.
                const ssize_t n = ::write(in->write.get(), text.data() + written, text.size() - written);
                if (n > 0) {
                    written += static_cast<std::size_t>(n);
                    if (written == text.size()) in->write.reset();
                } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                    in->write.reset();  // EPIPE: the child stopped reading; the rest is dropped
                }
            }
        }
    }

    int status = 0;
    // EINTR retries the wait; any other failure throws, and the output captured so far is lost.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw ProcessError("Could not wait for " + program + ": " + errorText(errno));
    }
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.terminationSignal = WTERMSIG(status);
    return result;
}

namespace {

// shortName is kept only for findProcesses' short-name match; listProcesses discards it.
struct ProcEntry {
    ProcessInfo info;
    std::string shortName;  // /proc/<pid>/comm
};

// Files under /proc vanish with their process, even between open and read; any failure
// reads as empty rather than throwing.
std::string readWhole(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A read error drops the partial content, so a caller sees either the whole file or
        // nothing.
        if (n < 0) out.clear();
        break;
    }
    ::close(fd);
    return out;
}

// Returns the text after the last slash, or the whole string when there is none; "/usr/bin/" gives
// "".
std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<ProcEntry> readEntry(int pid) {
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    ProcEntry e;
    e.info.pid = pid;
    e.shortName = readWhole(dir / "comm");
    // comm ends in a newline, which is stripped.
    if (!e.shortName.empty() && e.shortName.back() == '\n') e.shortName.pop_back();
    const std::string cmdline = readWhole(dir / "cmdline");
    // Kernel threads have a comm but an empty cmdline, so they are kept; only an entry with both
    // empty is dropped.
    if (e.shortName.empty() && cmdline.empty()) return std::nullopt;  // gone meanwhile
    std::size_t start = 0;
    // Splits on NUL. For example, "ls\0-l\0" (6 bytes) gives "ls" (start 0), then "-l" (start 3),
    // then stops at start 6, so a trailing NUL adds no empty argument.
    while (start < cmdline.size()) {
        auto end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        e.info.commandLine.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    std::error_code ec;
    // The link may be unreadable, for example for another user's process, and that sets ec.
    std::string exe = fs::read_symlink(dir / "exe", ec).string();
    const std::string deleted = " (deleted)";
    // The kernel appends " (deleted)" to the link target of an executable that has been removed;
    // that suffix is stripped before the base name is taken.
    if (!ec && exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    if (!ec && !exe.empty())
        e.info.name = baseName(exe);
    else if (!e.info.commandLine.empty() && !e.info.commandLine.front().empty())
        e.info.name = baseName(e.info.commandLine.front());
    else
        e.info.name = e.shortName;
    return e;
}

std::vector<ProcEntry> readAll() {
    std::vector<ProcEntry> entries;
    std::error_code ec;
    for (const auto& d : fs::directory_iterator("/proc", ec)) {
        const std::string n = d.path().filename().string();
        // Only all-digit names are processes; entries such as "self" or "sys" are skipped.
        if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        int pid = 0;
        try {
            // A digit string too long for int makes stoi throw out_of_range; that entry is
            // skipped.
            pid = std::stoi(n);
        } catch (const std::exception&) {
            continue;
        }
        if (auto e = readEntry(pid)) entries.push_back(std::move(*e));
    }
    // Directory order is unspecified, so the entries are sorted to give ascending pids.
    std::sort(entries.begin(), entries.end(), [](const ProcEntry& a, const ProcEntry& b) { return a.info.pid < b.info.pid; });
    return entries;
}

}  // namespace

std::vector<ProcessInfo> listProcesses() {
    std::vector<ProcessInfo> out;
    for (auto& e : readAll()) out.push_back(std::move(e.info));
    return out;
}

std::vector<ProcessInfo> findProcesses(const std::string& name) {
    std::vector<ProcessInfo> out;
    if (name.empty()) return out;
    // comm keeps at most 15 bytes, so a longer name can only match through the executable or
    // argv[0].
    constexpr std::size_t shortNameLimit = 15;
    for (auto& e : readAll()) {
        const bool byExecutable = e.info.name == name;
        const bool byArgument = !e.info.commandLine.empty() && baseName(e.info.commandLine.front()) == name;
        const bool byShortName = name.size() <= shortNameLimit && e.shortName == name;
        // A process that matches in several ways is still added once.
        if (byExecutable || byArgument || byShortName) out.push_back(std::move(e.info));
    }
    return out;
}

bool sendSignal(int pid, int signal) {
    if (pid <= 0) return false;
    return ::kill(pid, signal) == 0;
}

}  // namespace platform
