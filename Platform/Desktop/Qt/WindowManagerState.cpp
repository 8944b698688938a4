#include "Platform/Desktop/Qt/WindowManagerState.h"

#include <QScreen>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace platform {

namespace {

// A CARDINAL array property of `window`; empty when it is absent.
std::vector<long> cardinals(Display* d, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(d, window, property, 0, 1024, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        if (type == XA_CARDINAL && format == 32) {
            const long* values = reinterpret_cast<const long*>(data);
            out.assign(values, values + count);
        }
        XFree(data);
    }
    return out;
}

// Four CARDINALs left, right, top, bottom (the order of _NET_FRAME_EXTENTS) as margins.
std::optional<QMargins> extents(const std::vector<long>& v) {
    if (v.size() != 4 || std::any_of(v.begin(), v.end(), [](long n) { return n < 0 || n > 4096; }))
        return std::nullopt;
    return QMargins(static_cast<int>(v[0]), static_cast<int>(v[2]), static_cast<int>(v[1]), static_cast<int>(v[3]));
}

// How long the first question for a new window's frame waits for the window manager's
// answer (it answers at once; one that does not is not waited for again).
constexpr std::chrono::milliseconds kFrameAnswerWait(250);

int skipErrorsOfGoneWindows(Display*, XErrorEvent*) { return 0; }

}  // namespace

struct WindowManagerState::Impl {
    Display* display = nullptr;
    Atom workAreaAtom = None, currentDesktopAtom = None, compositorAtom = None, frameExtentsAtom = None;
    int xfixesEventBase = 0;
    bool stale = true;
    std::optional<QRect> workArea;
    bool compositing = true;
    // The window never shown whose frame the window manager was asked for; None when it
    // was not asked.
    Window probe = None;
    Atom requestAtom = None;
    bool answersRequests = false;
    std::optional<QMargins> probeFrame;
    bool waitedForProbe = false;

    ~Impl() {
        if (display) {
            if (probe != None) XDestroyWindow(display, probe);
            XCloseDisplay(display);
        }
    }

    // Whether the window manager names `feature` among those it supports.
    bool supports(Atom feature) const {
        const Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool found = false;
        if (XGetWindowProperty(display, DefaultRootWindow(display), supported, 0, 4096, False, XA_ATOM, &type, &format,
                               &count, &after, &data) == Success &&
            data) {
            if (type == XA_ATOM && format == 32) {
                const long* atoms = reinterpret_cast<const long*>(data);
                found = std::find(atoms, atoms + count, static_cast<long>(feature)) != atoms + count;
            }
            XFree(data);
        }
        return found;
    }

    // Asks the window manager to publish the frame it would put around `window`.
    void requestFrame(Window window) const {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = window;
        e.xclient.message_type = requestAtom;
        e.xclient.format = 32;
        XSendEvent(display, DefaultRootWindow(display), False, SubstructureNotifyMask | SubstructureRedirectMask, &e);
        XFlush(display);
    }

    // Asks the window manager what frame it would put around an ordinary window: a window
    // of ours, never mapped, that it answers for on the window's _NET_FRAME_EXTENTS.
    void askForNewWindowFrame() {
        requestAtom = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
        answersRequests = supports(requestAtom);
        if (!answersRequests) return;
        probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 400, 300, 0, 0, 0);
        XSelectInput(display, probe, PropertyChangeMask);
        const Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
        const Atom normal = XInternAtom(display, "_NET_WM_WINDOW_TYPE_NORMAL", False);
        XChangeProperty(display, probe, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&normal),
                        1);
        requestFrame(probe);
    }

    void readProbe() {
        if (probe != None && !probeFrame) probeFrame = extents(cardinals(display, probe, frameExtentsAtom));
    }

    // Takes the news that arrived; reads again what it changed.
    void update() {
        if (!display) return;
        while (XPending(display)) {
            XEvent e;
            XNextEvent(display, &e);
            if (e.type == PropertyNotify &&
                (e.xproperty.atom == workAreaAtom || e.xproperty.atom == currentDesktopAtom))
                stale = true;
            if (e.type == xfixesEventBase + XFixesSelectionNotify) stale = true;
            if (e.type == PropertyNotify && e.xproperty.window == probe && e.xproperty.atom == frameExtentsAtom)
                readProbe();
        }
        if (!stale) return;
        stale = false;
        const Window root = DefaultRootWindow(display);
        compositing = XGetSelectionOwner(display, compositorAtom) != None;
        const std::vector<long> area = cardinals(display, root, workAreaAtom);
        const std::vector<long> current = cardinals(display, root, currentDesktopAtom);
        // Four numbers per desktop: x, y, width, height.
        const std::size_t desktop = current.empty() ? 0 : static_cast<std::size_t>(std::max(0L, current[0]));
        if (area.size() >= 4 * (desktop + 1) && area[4 * desktop + 2] > 0 && area[4 * desktop + 3] > 0)
            workArea = QRect(static_cast<int>(area[4 * desktop]), static_cast<int>(area[4 * desktop + 1]),
                             static_cast<int>(area[4 * desktop + 2]), static_cast<int>(area[4 * desktop + 3]));
        else
            workArea.reset();
    }
};

WindowManagerState::WindowManagerState(std::optional<std::string> display) : impl_(std::make_unique<Impl>()) {
    Display* d = XOpenDisplay(display ? display->c_str() : nullptr);
    if (!d) return;
    impl_->display = d;
    impl_->workAreaAtom = XInternAtom(d, "_NET_WORKAREA", False);
    impl_->currentDesktopAtom = XInternAtom(d, "_NET_CURRENT_DESKTOP", False);
    impl_->compositorAtom = XInternAtom(d, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(d))).c_str(), False);
    impl_->frameExtentsAtom = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
    XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
    int errorBase = 0;
    if (XFixesQueryExtension(d, &impl_->xfixesEventBase, &errorBase))
        XFixesSelectSelectionInput(d, DefaultRootWindow(d), impl_->compositorAtom,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
    impl_->askForNewWindowFrame();
    XSync(d, False);
    impl_->update();
}

WindowManagerState::~WindowManagerState() = default;

bool WindowManagerState::watching() const { return impl_->display != nullptr; }

std::optional<QRect> WindowManagerState::workArea() const {
    impl_->update();
    return impl_->workArea;
}

std::optional<QRect> WindowManagerState::workAreaOn(const QScreen& screen) const {
    const std::optional<QRect> area = workArea();
    if (!area) return std::nullopt;
    // A screen keeps its origin in device independent coordinates; what lies past the
    // origin is scaled by the screen's ratio.
    const QPoint origin = screen.geometry().topLeft();
    const qreal ratio = screen.devicePixelRatio();
    auto toScreen = [&](QPoint p) {
        return origin + QPoint(static_cast<int>(std::floor((p.x() - origin.x()) / ratio)),
                               static_cast<int>(std::floor((p.y() - origin.y()) / ratio)));
    };
    return QRect(toScreen(area->topLeft()), toScreen(area->bottomRight() + QPoint(1, 1)) - QPoint(1, 1));
}

bool WindowManagerState::compositing() const {
    impl_->update();
    return impl_->compositing;
}

std::optional<QMargins> WindowManagerState::frameExtents(unsigned long window) const {
    Display* d = impl_->display;
    if (!d || window == 0) return std::nullopt;
    // A window that is gone meanwhile has no frame (and is no error of ours).
    auto* previous = XSetErrorHandler(skipErrorsOfGoneWindows);
    const std::optional<QMargins> frame = extents(cardinals(d, window, impl_->frameExtentsAtom));
    XSync(d, False);
    XSetErrorHandler(previous);
    return frame;
}

std::optional<QMargins> WindowManagerState::newWindowFrame() const {
    Impl& s = *impl_;
    if (!s.display || s.probe == None) return std::nullopt;
    s.update();
    s.readProbe();
    if (!s.probeFrame && !s.waitedForProbe) {
        s.waitedForProbe = true;
        const auto deadline = std::chrono::steady_clock::now() + kFrameAnswerWait;
        while (!s.probeFrame) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{ConnectionNumber(s.display), POLLIN, 0};
            if (!XPending(s.display) && ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            s.update();
            s.readProbe();
        }
    }
    return s.probeFrame;
}

void WindowManagerState::requestFrameExtents(unsigned long window) const {
    if (impl_->display && impl_->answersRequests && window != 0) impl_->requestFrame(window);
}

bool WindowManagerState::pointerButtonsHeld() const {
    Display* d = impl_->display;
    if (!d) return false;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rootX, &rootY, &x, &y, &mask)) return false;
    return (mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)) != 0;
}

}  // namespace platform
