/*
 * Starts a headless desktop for UI tests: an Xvfb X server, a private dbus-daemon session bus and
 * the AT-SPI bus launcher, each run as a `ChildProcess`. `ChildProcess` forks and execs with a
 * merged environment, gathers stdout and stderr through non-blocking pipes drained by `pump()`,
 * and reaps the child with `waitpid`, using a pidfd to wake on exit. `DesktopSession` starts the X
 * server, then the bus, then points this process's environment at them before starting the
 * launcher. Teardown goes in reverse, ending the launcher's own children by pid and restoring the
 * saved variables. `shared()` builds one session per process, and the window helpers each open
 * their own short X connection.
 */
#include "tests/Support/Desktop/DesktopSession.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds left before `deadline`, never negative, in the form `poll` takes.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// A name containing a slash is checked as a path. Otherwise each PATH entry is tried, with
// "/usr/bin:/bin" used when PATH is unset and empty entries skipped.
bool onPath(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= p.size()) {
        const auto end = p.find(':', start);
        const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

void require(const std::string& program, const std::string& package) {
    if (!onPath(program))
        throw DesktopSessionError("the desktop session needs " + program + " (Debian package " + package +
                                  "); install it with scripts/deps.sh");
}

// Reads every numeric /proc entry's stat line and parses after the last ')', since the command
// name may itself contain spaces or parentheses. Processes that vanish mid-scan are skipped. A
// depth-first walk from `root` then lists each descendant after its parent.
std::vector<pid_t> descendants(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        children[ppid].push_back(std::stoi(name));
    }
    std::vector<pid_t> out;
    std::vector<pid_t> work{root};
    while (!work.empty()) {
        const pid_t p = work.back();
        work.pop_back();
        for (pid_t c : children[p]) {
            out.push_back(c);
            work.push_back(c);
        }
    }
    return out;
}

// Returns -1 when the kernel refuses; callers check for a negative result.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Ends a process that is not our child: SIGTERM, then SIGKILL when it outlives `grace`.
void endByPid(pid_t pid, std::chrono::milliseconds grace) {
    // The pidfd is opened before signalling, so the later SIGKILL through `pidfd_send_signal` can
    // only reach this same process even if its pid is reused. The pidfd becomes readable when the
    // process exits, which is what the poll waits for.
    const int fd = openPidfd(pid);
    if (fd < 0) return;
    if (::kill(pid, SIGTERM) == 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(grace.count())) <= 0) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    }
    ::close(fd);
}

// Waits until `name` has an owner on the bus at `address`.
bool waitForBusName(const std::string& address, const std::string& name, std::chrono::milliseconds timeout) {
    // Uses a private connection so that the messages it reads never reach any other connection in
    // this process.
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* c = dbus_connection_open_private(address.c_str(), &error);
    if (!c) {
        dbus_error_free(&error);
        return false;
    }
    bool found = false;
    if (dbus_bus_register(c, &error)) {
        // The match is added before `dbus_bus_name_has_owner`, so an owner that appears between
        // the check and the wait still arrives as a signal.
        const std::string rule =
            "type='signal',interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + name + "'";
        dbus_bus_add_match(c, rule.c_str(), &error);
        dbus_error_free(&error);
        found = dbus_bus_name_has_owner(c, name.c_str(), &error);
        dbus_error_free(&error);
        const auto deadline = Clock::now() + timeout;
        while (!found && remainingMs(deadline) > 0) {
            // A false result means the connection is gone, and waiting longer cannot help.
            if (!dbus_connection_read_write(c, remainingMs(deadline))) break;
            while (DBusMessage* m = dbus_connection_pop_message(c)) {
                if (dbus_message_is_signal(m, "org.freedesktop.DBus", "NameOwnerChanged")) {
                    const char *n = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
                    // An owner change counts only when it is for `name` and the new owner is
                    // non-empty; an empty new owner means the name was released.
                    if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &n, DBUS_TYPE_STRING, &oldOwner,
                                              DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) &&
                        name == n && newOwner && *newOwner)
                        found = true;
                }
                dbus_message_unref(m);
            }
        }
    }
    dbus_error_free(&error);
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return found;
}

// Prefers the UTF-8 `_NET_WM_NAME` (up to 1024 longs) and falls back to the legacy `WM_NAME` when
// it is missing or empty.
std::string windowName(Display* d, Window w) {
    Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        name.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        if (!name.empty()) return name;
    }
    char* plain = nullptr;
    if (XFetchName(d, w, &plain) && plain) {
        name = plain;
        XFree(plain);
    }
    return name;
}

// Searches depth-first under `w` for a viewable window whose title equals `title`. The root itself
// is never matched, and the children of unmapped windows are still searched.
std::optional<Window> findMapped(Display* d, Window w, const std::string& title) {
    XWindowAttributes a;
    if (w != DefaultRootWindow(d) && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable &&
        windowName(d, w) == title)
        return w;
    Window root = 0, parent = 0;
    Window* kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < n && !found; ++i) found = findMapped(d, kids[i], title);
    if (kids) XFree(kids);
    return found;
}

// Windows can vanish between listing and querying, so X errors during these scans are dropped
// rather than left to the default handler, which ends the process.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

// ---- ChildProcess ----

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
    if (argv.empty()) throw DesktopSessionError("no program to start");
    if (!onPath(argv[0])) throw DesktopSessionError("cannot start " + argv[0] + ": not found");
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw DesktopSessionError(std::string("pipe: ") + std::strerror(errno));
    // Inherited variables are read first and the caller's `env` is applied on top, so the caller's
    // values win.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
    // All argument and environment arrays are built before `fork`, so the child only makes system
    // calls before exec.
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);

    // fork and exec rather than posix_spawn: the child asks to be ended with us, so that a
    // test program that is killed leaves no X server or bus behind.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before `prctl` took effect, the death signal would never come, so the
        // child exits at once.
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // stdin reads /dev/null. `dup2` clears close-on-exec on descriptors 0–2, so only these
        // pipe ends survive exec.
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    // `errno` is saved before the `close` calls below can change it.
    const int rc = pid_ < 0 ? errno : 0;
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        pid_ = -1;
        throw DesktopSessionError("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    out_ = out[0];
    err_ = err[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
    // The pidfd lets `pump()`'s poll wake when the child exits, not only when it writes.
    pidfd_ = openPidfd(pid_);
}

ChildProcess::~ChildProcess() {
    // A child that has not been reaped is ended first, so no process outlives its `ChildProcess`.
    if (pid_ > 0 && !status_) terminate();
    for (int fd : {out_, err_, pidfd_})
        if (fd >= 0) ::close(fd);
}

void ChildProcess::pump(int timeoutMs) {
    pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    // Without a pidfd only the two pipes are polled; `poll` skips entries whose descriptor is
    // negative, such as closed pipes.
    const nfds_t n = pidfd_ >= 0 ? 3 : 2;
    if (out_ < 0 && err_ < 0 && status_) return;
    ::poll(fds, n, timeoutMs);
    char buffer[65536];
    for (auto [fd, text] : {std::pair{&out_, &stdout_}, std::pair{&err_, &stderr_}}) {
        while (*fd >= 0) {
            // Reads until EAGAIN (got < 0: leave the pipe open) or end of file (got == 0: close it
            // and mark it -1).
            const ssize_t got = ::read(*fd, buffer, sizeof buffer);
            if (got > 0) {
                text->append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got == 0) {
                ::close(*fd);
                *fd = -1;
            }
            break;
        }
    }
    if (!status_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
}

bool ChildProcess::running() {
    pump(0);
    return !status_;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Each `pump` call waits at most the time left, so the loop ends on exit or at the deadline.
    pump(0);
    while (!status_ && remainingMs(deadline) > 0) pump(remainingMs(deadline));
    if (status_) {
        // Whatever the program wrote before it ended is in the pipes already.
        for (int i = 0; i < 4 && (out_ >= 0 || err_ >= 0); ++i) pump(0);
    }
    return status_;
}

void ChildProcess::terminate(std::chrono::milliseconds grace) {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    // If SIGTERM is ignored past `grace`, SIGKILL follows, with up to 5 s to reap the child.
    if (!waitForExit(grace)) {
        ::kill(pid_, SIGKILL);
        waitForExit(std::chrono::milliseconds(5000));
    }
}

const std::string& ChildProcess::standardOutput() {
    pump(0);
    return stdout_;
}

const std::string& ChildProcess::standardError() {
    pump(0);
    return stderr_;
}

// Polls in slices of at most 100 ms. It gives up at the deadline, or once the child has exited and
// its stdout is closed, since no more text can come.
bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    pump(0);
    while (stdout_.find(text) == std::string::npos) {
        if (remainingMs(deadline) == 0 || (status_ && out_ < 0)) return false;
        pump(std::min(remainingMs(deadline), 100));
    }
    return true;
}

// Xvfb inherits the write end of the display pipe (created without close-on-exec) for
// `-displayfd`, while the read end is close-on-exec and stays here.
std::pair<std::unique_ptr<ChildProcess>, std::string> startXServer(const std::string& size) {
    require("Xvfb", "xvfb");
    // The X server names its display on a pipe once it accepts connections.
    int displayPipe[2];
    if (::pipe(displayPipe) != 0) throw DesktopSessionError("pipe for -displayfd");
    ::fcntl(displayPipe[0], F_SETFD, FD_CLOEXEC);
    std::unique_ptr<ChildProcess> xvfb;
    try {
        xvfb = std::make_unique<ChildProcess>(std::vector<std::string>{
            "Xvfb", "-displayfd", std::to_string(displayPipe[1]), "-screen", "0", size + "x24", "-nolisten", "tcp",
            "-noreset", "+extension", "XTEST", "+extension", "XFIXES"});
    } catch (...) {
        ::close(displayPipe[0]);
        ::close(displayPipe[1]);
        throw;
    }
    ::close(displayPipe[1]);
    std::string number;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && remainingMs(deadline) > 0) {
        pollfd p{displayPipe[0], POLLIN, 0};
        if (::poll(&p, 1, remainingMs(deadline)) <= 0) break;
        char buffer[32];
        const ssize_t got = ::read(displayPipe[0], buffer, sizeof buffer);
        if (got <= 0) break;
        number.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(displayPipe[0]);
    if (number.find('\n') == std::string::npos)
        throw DesktopSessionError("Xvfb did not start: " + xvfb->standardError());
    // The first line is the display number, so "1\n" gives ":1".
    return {std::move(xvfb), ":" + number.substr(0, number.find('\n'))};
}

// ---- DesktopSession ----

DesktopSession& DesktopSession::shared() {
    static std::once_flag once;
    static std::unique_ptr<DesktopSession> session;
    static std::string failure;
    // Built once per process. A failure is remembered and thrown again on every later call,
    // without retrying.
    std::call_once(once, [] {
        try {
            session = std::make_unique<DesktopSession>();
            // Ended by the static destructor at exit, before the temporary home goes.
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    if (!session) throw DesktopSessionError(failure);
    return *session;
}

DesktopSession::DesktopSession() {
    require("Xvfb", "xvfb");
    require("dbus-daemon", "dbus");
    const std::string launcher = "/usr/libexec/at-spi-bus-launcher";
    if (::access(launcher.c_str(), X_OK) != 0)
        throw DesktopSessionError("the desktop session needs " + launcher + " (Debian package at-spi2-core)");

    // These variables are overwritten or removed below, and the destructor puts back exactly these
    // values.
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "WAYLAND_DISPLAY",
                             "NO_AT_BRIDGE", "XDG_RUNTIME_DIR", "GDK_BACKEND"}) {
        const char* v = std::getenv(name);
        savedEnv_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }

    // A runtime folder of our own (the launcher and GTK put sockets there).
    char templ[] = "/tmp/vx-desktop-XXXXXX";
    // `mkdtemp` replaces the XXXXXX in place, so `templ` then holds the created folder's name.
    if (!::mkdtemp(templ)) throw DesktopSessionError(std::string("mkdtemp: ") + std::strerror(errno));
    runtimeDir_ = templ;
    ::chmod(runtimeDir_.c_str(), 0700);

    auto [server, display] = startXServer("1280x1024");
    xvfb_ = std::move(server);
    display_ = display;

    // The session bus, with no service activation: the accessibility bus comes only
    // from the launcher below, started here and ended by pid.
    const fs::path config = fs::path(runtimeDir_) / "session-bus.conf";
    // The bus listens only on a socket inside the runtime folder, and its policy lets any local
    // client send, eavesdrop and own names.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n  <type>session</type>\n  <listen>unix:dir="
                          << runtimeDir_
                          << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"});
    // With `--print-address=1` the daemon writes its address as the first stdout line once it
    // listens, and that line becomes `busAddress_`.
    if (!bus_->waitForOutput("\n", std::chrono::seconds(20)))
        throw DesktopSessionError("dbus-daemon did not start: " + bus_->standardError());
    busAddress_ = bus_->standardOutput().substr(0, bus_->standardOutput().find('\n'));

    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("NO_AT_BRIDGE");

    // The launcher keeps IsEnabled in GSettings; the session has no dconf service, so its
    // settings live in its own memory.
    atspi_ = std::make_unique<ChildProcess>(std::vector<std::string>{launcher, "--launch-immediately"},
                                            std::map<std::string, std::string>{{"GSETTINGS_BACKEND", "memory"}});
    // Success is judged by the org.a11y.Bus name gaining an owner on the session bus, not by the
    // launcher process starting.
    if (!waitForBusName(busAddress_, "org.a11y.Bus", std::chrono::seconds(20)))
        throw DesktopSessionError("the accessibility bus launcher did not start: " + atspi_->standardError());
}

DesktopSession::~DesktopSession() {
    // The launcher's own children (the accessibility bus and the registry it activates).
    if (atspi_) {
        // The descendants are gathered before the launcher ends, because after that its children
        // are re-parented and can no longer be found under its pid.
        atspiChildren_ = descendants(atspi_->pid());
        atspi_->terminate();
        // Goes in reverse of the discovery order, so children found later in the walk are ended
        // first.
        for (auto it = atspiChildren_.rbegin(); it != atspiChildren_.rend(); ++it)
            endByPid(*it, std::chrono::milliseconds(2000));
    }
    if (bus_) bus_->terminate();
    if (xvfb_) xvfb_->terminate();
    // Runs after the bus and X server are ended, restoring or removing each saved variable.
    for (const auto& [name, value] : savedEnv_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::error_code ec;
    if (!runtimeDir_.empty()) fs::remove_all(runtimeDir_, ec);
}

std::vector<pid_t> DesktopSession::pids() const {
    std::vector<pid_t> out;
    // The launcher's descendants are looked up again on each call, so processes started since are
    // included.
    for (const auto* c : {&xvfb_, &bus_, &atspi_})
        if (*c) out.push_back((*c)->pid());
    if (atspi_) {
        auto more = descendants(atspi_->pid());
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

std::unique_ptr<ChildProcess> DesktopSession::start(std::vector<std::string> argv,
                                                    std::map<std::string, std::string> env) const {
    // `emplace` does not replace an existing key, so any of these variables the caller passes
    // keeps the caller's value.
    env.emplace("DISPLAY", display_);
    env.emplace("DBUS_SESSION_BUS_ADDRESS", busAddress_);
    env.emplace("XDG_RUNTIME_DIR", runtimeDir_);
    env.emplace("GDK_BACKEND", "x11");
    env.emplace("GTK_A11Y", "atspi");
    env.emplace("NO_AT_BRIDGE", "0");
    return std::make_unique<ChildProcess>(std::move(argv), env);
}

std::optional<unsigned long> DesktopSession::waitForWindow(const std::string& title,
                                                           std::chrono::milliseconds timeout) const {
    Display* d = XOpenDisplay(display_.c_str());
    if (!d) return std::nullopt;
    auto* previous = XSetErrorHandler(ignoreXErrors);
    const Window root = DefaultRootWindow(d);
    // Root substructure events are selected before the first scan, so a window mapped after the
    // scan still produces an event.
    XSelectInput(d, root, SubstructureNotifyMask);
    XSync(d, False);
    std::optional<Window> found = findMapped(d, root, title);
    const auto deadline = Clock::now() + timeout;
    std::set<Window> watched;
    while (!found && remainingMs(deadline) > 0) {
        while (!found && XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            Window w = 0;
            if (e.type == MapNotify) w = e.xmap.window;
            // Each new window is watched once for property and structure changes, since its title
            // may be set after it appears.
            if (e.type == CreateNotify && watched.insert(e.xcreatewindow.window).second) {
                XSelectInput(d, e.xcreatewindow.window, PropertyChangeMask | StructureNotifyMask);
                w = e.xcreatewindow.window;
            }
            if (e.type == PropertyNotify) w = e.xproperty.window;
            // Any relevant event triggers a fresh scan of the whole tree, because the window that
            // changed may be an ancestor of the one titled.
            if (w) found = findMapped(d, root, title);
        }
        if (found) break;
        // Sleeps on the connection's socket until more events arrive or the deadline passes.
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, remainingMs(deadline));
    }
    XSetErrorHandler(previous);
    XCloseDisplay(d);
    return found;
}

void DesktopSession::activate(unsigned long window) const {
    Display* d = XOpenDisplay(display_.c_str());
    if (!d) return;
    auto* previous = XSetErrorHandler(ignoreXErrors);
    const Window root = DefaultRootWindow(d);
    XRaiseWindow(d, window);
    XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    const unsigned long value = window;
    // Sets `_NET_ACTIVE_WINDOW` on the root in addition to raising and focusing the window.
    XChangeProperty(d, root, active, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
    // `XSync` makes the server handle these requests while the ignoring handler is still
    // installed, before the connection closes.
    XSync(d, False);
    XSetErrorHandler(previous);
    XCloseDisplay(d);
}

std::vector<unsigned long> DesktopSession::keymap() const {
    std::vector<unsigned long> out;
    Display* d = XOpenDisplay(display_.c_str());
    if (!d) return out;
    int minCode = 0, maxCode = 0, per = 0;
    XDisplayKeycodes(d, &minCode, &maxCode);
    // The result is a flat list with `per` keysyms for each keycode from `minCode` on, so keycode
    // k's column j sits at (k - minCode) * per + j.
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &per);
    if (syms) {
        out.assign(syms, syms + (maxCode - minCode + 1) * per);
        XFree(syms);
    }
    XCloseDisplay(d);
    return out;
}

}  // namespace testsupport

// libatspi keeps copies of accessibility events it has not delivered yet when the
// process ends; they are its own, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libatspi.so\n"; }
// Stacks through GLib and libatspi have no frame pointers: unwind them fully, so that the
// suppression above can see the library.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
