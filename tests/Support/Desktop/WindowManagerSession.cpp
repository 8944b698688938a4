/*
 * Builds a desktop with a real window manager. It starts Xvfb, points DISPLAY at it, maps a dock
 * panel that reserves one screen edge, and starts openbox with an empty configuration directory.
 * It waits until openbox publishes a work area without that edge, then confirms with roundTrip
 * that openbox answers requests. Later, roundTrip lets a test learn that openbox has handled
 * earlier requests, and placed reports a window's position and frame. The destructor undoes each
 * step.
 */
#include "tests/Support/Desktop/WindowManagerSession.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero so that poll never receives a negative, and therefore infinite, timeout.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Installed while placed queries a window that may already be destroyed, so a BadWindow error does
// not end the process.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

std::vector<long> cardinals(Display* d, Window window, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    // Reads up to 1024 items; Xlib hands 32-bit data back as an array of long. The result is empty
    // when the property is absent or is not 32-bit.
    if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 1024, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
        if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
        XFree(data);
    }
    return out;
}

// Reads the X events that arrived until `done()` holds; false at the deadline.
bool waitFor(Display* d, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        // Draining the queue keeps events from piling up; the property changes selected on the
        // root and on question_ are what wake the poll below.
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
        }
        if (done()) return true;
        if (remainingMs(deadline) == 0) return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, std::min(remainingMs(deadline), 50));
    }
    return true;
}

}  // namespace

WindowManagerSession::WindowManagerSession(const std::string& size, Edge edge, int thickness) {
    if (std::sscanf(size.c_str(), "%dx%d", &width_, &height_) != 2)
        throw DesktopSessionError("a screen size is WIDTHxHEIGHT, not " + size);
    if (::access("/usr/bin/openbox", X_OK) != 0)
        throw DesktopSessionError("the window manager session needs openbox (Debian package openbox); install it "
                                  "with scripts/deps.sh");
    auto [server, display] = startXServer(size);
    xvfb_ = std::move(server);
    display_ = display;
    // Saved so that the destructor can restore or unset DISPLAY.
    if (const char* d = std::getenv("DISPLAY")) savedDisplay_ = d;
    ::setenv("DISPLAY", display_.c_str(), 1);

    // openbox with its stock settings, whatever the user running the tests has set up.
    char templ[] = "/tmp/vx-openbox-XXXXXX";
    // An empty XDG_CONFIG_HOME makes openbox run with its default settings.
    if (!::mkdtemp(templ)) throw DesktopSessionError(std::string("mkdtemp: ") + std::strerror(errno));
    configHome_ = templ;
    x_ = XOpenDisplay(display_.c_str());
    if (!x_) throw DesktopSessionError("cannot open the display " + display_);
    Display* d = x_;
    const Window root = DefaultRootWindow(d);
    XSelectInput(d, root, PropertyChangeMask);
    XSync(d, False);
    // The panel: a dock window along the edge that reserves its thickness, shown before
    // openbox starts (which takes it over as it starts, as it does a desktop's panel).
    const int y = edge == Edge::top ? 0 : height_ - thickness;
    panel_ = XCreateSimpleWindow(d, root, 0, y, static_cast<unsigned>(width_), static_cast<unsigned>(thickness), 0, 0,
                                 0x404040);
    const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    const Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(d, panel_, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&dock), 1);
    // left, right, top, bottom, then where along each edge the strut lies.
    std::vector<long> strut(12, 0);
    // Index 2 or 3 is the top or bottom thickness, and index 9 or 11 is the end x of that strut,
    // whose start x stays 0, so the strut spans the full width.
    if (edge == Edge::top) {
        strut[2] = thickness;
        strut[9] = width_ - 1;
    } else {
        strut[3] = thickness;
        strut[11] = width_ - 1;
    }
    XChangeProperty(d, panel_, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(strut.data()), 12);
    // The older property takes only the first four values: left, right, top and bottom.
    XChangeProperty(d, panel_, XInternAtom(d, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(strut.data()), 4);
    XMapWindow(d, panel_);
    XSync(d, False);

    openbox_ = std::make_unique<ChildProcess>(std::vector<std::string>{"openbox", "--sm-disable"},
                                              std::map<std::string, std::string>{{"DISPLAY", display_},
                                                                                 {"XDG_CONFIG_HOME", configHome_}});
    // Running, with the panel's edge left out of the work area it publishes.
    const Rect expected{0, edge == Edge::top ? thickness : 0, width_, height_ - thickness};
    if (!waitFor(d, [&] { return !cardinals(d, root, "_NET_SUPPORTING_WM_CHECK").empty() && workArea() == expected; },
                 std::chrono::seconds(20)))
        throw DesktopSessionError("openbox did not start with the panel's edge left out of its work area: " +
                                  openbox_->standardError());

    // A window never shown, whose frame the test asks the window manager for to learn
    // that it has handled what came before.
    question_ = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
    // Lets waitFor wake when openbox sets _NET_FRAME_EXTENTS on this window.
    XSelectInput(d, question_, PropertyChangeMask);
    XSync(d, False);
    // Answering: it takes windows over from here on.
    if (!roundTrip()) throw DesktopSessionError("openbox does not answer: " + openbox_->standardError());
}

WindowManagerSession::~WindowManagerSession() {
    // The windows and the connection go first, while the X server still runs; openbox and then
    // Xvfb follow.
    if (x_) {
        XDestroyWindow(x_, question_);
        XDestroyWindow(x_, panel_);
        XCloseDisplay(x_);
    }
    if (openbox_) openbox_->terminate();
    if (xvfb_) xvfb_->terminate();
    if (savedDisplay_)
        ::setenv("DISPLAY", savedDisplay_->c_str(), 1);
    else
        ::unsetenv("DISPLAY");
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing in a destructor.
    if (!configHome_.empty()) std::filesystem::remove_all(configHome_, ec);
}

WindowManagerSession::Rect WindowManagerSession::workArea() const {
    const std::vector<long> current = cardinals(x_, DefaultRootWindow(x_), "_NET_CURRENT_DESKTOP");
    const std::vector<long> area = cardinals(x_, DefaultRootWindow(x_), "_NET_WORKAREA");
    // _NET_WORKAREA holds x, y, width and height for each desktop, so desktop 1 starts at index 4
    // and needs at least 8 values. A missing property yields an empty Rect, which the
    // constructor's wait keeps retrying.
    const std::size_t at = 4 * static_cast<std::size_t>(current.empty() ? 0 : current[0]);
    if (area.size() < at + 4) return {};
    return {static_cast<int>(area[at]), static_cast<int>(area[at + 1]), static_cast<int>(area[at + 2]),
            static_cast<int>(area[at + 3])};
}

std::optional<WindowManagerSession::Placed> WindowManagerSession::placed(unsigned long window) const {
    Display* d = x_;
    auto* previous = XSetErrorHandler(ignoreXErrors);
    std::optional<Placed> out;
    XWindowAttributes a;
    Window child = 0;
    int x = 0, y = 0;
    // Only viewable windows count, and the content's top-left corner is translated into root
    // coordinates.
    if (XGetWindowAttributes(d, window, &a) && a.map_state == IsViewable &&
        XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child)) {
        Placed p;
        p.content = {x, y, a.width, a.height};
        const std::vector<long> extents = cardinals(d, window, "_NET_FRAME_EXTENTS");
        // EWMH orders the extents left, right, top, bottom; framed stays false when the window
        // manager has set none.
        if (extents.size() == 4) {
            p.framed = true;
            p.left = static_cast<int>(extents[0]);
            p.right = static_cast<int>(extents[1]);
            p.top = static_cast<int>(extents[2]);
            p.bottom = static_cast<int>(extents[3]);
        }
        out = p;
    }
    // The sync delivers any errors from the requests above while they are still ignored, before
    // the previous handler returns.
    XSync(d, False);
    XSetErrorHandler(previous);
    return out;
}

bool WindowManagerSession::roundTrip(std::chrono::milliseconds timeout) const {
    Display* d = x_;
    const Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
    // Deleting the old answer first means that only a reply to this request satisfies the wait.
    XDeleteProperty(d, question_, extents);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = question_;
    e.xclient.message_type = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
    e.xclient.format = 32;
    // EWMH requests go to the root window with the substructure masks, which is where the window
    // manager listens.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureNotifyMask | SubstructureRedirectMask, &e);
    XSync(d, False);
    return waitFor(d, [&] { return !cardinals(d, question_, "_NET_FRAME_EXTENTS").empty(); }, timeout);
}

}  // namespace testsupport
