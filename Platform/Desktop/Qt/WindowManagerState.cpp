#include "Platform/Desktop/Qt/WindowManagerState.h"

#include <QScreen>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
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

}  // namespace

struct WindowManagerState::Impl {
    Display* display = nullptr;
    Atom workAreaAtom = None, currentDesktopAtom = None, compositorAtom = None;
    int xfixesEventBase = 0;
    bool stale = true;
    std::optional<QRect> workArea;
    bool compositing = true;

    ~Impl() {
        if (display) XCloseDisplay(display);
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
    XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
    int errorBase = 0;
    if (XFixesQueryExtension(d, &impl_->xfixesEventBase, &errorBase))
        XFixesSelectSelectionInput(d, DefaultRootWindow(d), impl_->compositorAtom,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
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

}  // namespace platform
