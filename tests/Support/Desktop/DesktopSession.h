#pragma once
// A private desktop for the tests that need one: an X server (Xvfb) on a free display, a
// session bus of its own (dbus-daemon), and the accessibility bus with its registry
// (at-spi2-core), started in that order and ended by pid in the reverse order. While
// the session lives, DISPLAY and DBUS_SESSION_BUS_ADDRESS of this process point at it,
// so that everything the test makes or starts lands there and nothing reaches the
// machine's own desktop.
//
// Nothing here is skipped: a session that cannot start throws, naming what is missing
// (the Debian packages xvfb, dbus and at-spi2-core provide the programs).
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class DesktopSessionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A program the test started, with its standard output (and error) read through pipes.
class ChildProcess {
public:
    // Starts `argv` (argv[0] looked up in PATH unless it holds a slash) with the
    // process's environment plus `env`. Throws DesktopSessionError when it cannot start.
    ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {});
    ~ChildProcess();  // ends the process (SIGTERM, then SIGKILL) if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the process to end, reading its output meanwhile; nullopt when it still
    // runs at the deadline. The exit code, or 128 + signal.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    // Sends SIGTERM and waits for the end (SIGKILL after `grace`).
    void terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    // Everything written so far (reads what is pending without waiting).
    const std::string& standardOutput();
    const std::string& standardError();
    // Waits until the standard output holds `text`; false at the deadline or at the end
    // of the process.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);

private:
    void pump(int timeoutMs);
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string stdout_;
    std::string stderr_;
    std::optional<int> status_;
};

// Starts an X server (Xvfb) with one screen of `size` ("WIDTHxHEIGHT") on a free display,
// with XTEST and XFIXES; its process and its display (":N"). Throws DesktopSessionError.
std::pair<std::unique_ptr<ChildProcess>, std::string> startXServer(const std::string& size);

class DesktopSession {
public:
    // The session of this test program, started on first use and ended at exit.
    // Throws DesktopSessionError (every later call rethrows the same failure).
    static DesktopSession& shared();

    DesktopSession();
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // ":N".
    const std::string& display() const { return display_; }
    const std::string& sessionBusAddress() const { return busAddress_; }
    // Pids of every process the session started (for the tests of the fixture itself).
    std::vector<pid_t> pids() const;

    // Starts a program in the session (DISPLAY and the session bus set, GTK on X11 with
    // its accessibility bridge).
    std::unique_ptr<ChildProcess> start(std::vector<std::string> argv,
                                        std::map<std::string, std::string> env = {}) const;

    // Waits until a window whose WM_NAME or _NET_WM_NAME is `title` is mapped; returns
    // its X window id, nullopt at the deadline.
    std::optional<unsigned long> waitForWindow(const std::string& title, std::chrono::milliseconds timeout) const;
    // Gives `window` the keyboard focus and names it in the root's _NET_ACTIVE_WINDOW,
    // as a window manager would (the session runs none).
    void activate(unsigned long window) const;
    // The core keymap: every keycode's keysyms, in keycode order.
    std::vector<unsigned long> keymap() const;

private:
    std::string display_;
    std::string busAddress_;
    std::string runtimeDir_;
    std::unique_ptr<ChildProcess> xvfb_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> atspi_;
    std::vector<pid_t> atspiChildren_;
    std::map<std::string, std::optional<std::string>> savedEnv_;
};

}  // namespace testsupport
