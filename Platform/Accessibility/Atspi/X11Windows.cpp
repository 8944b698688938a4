/*
 * Finds the application behind the X session's active window: the root's _NET_ACTIVE_WINDOW, else
 * the input focus, is climbed to the nearest window carrying _NET_WM_PID, whose process is named
 * from WM_CLASS or its /proc comm entry. This process's own pid is named from its app identity
 * instead. X errors are swallowed by a temporary handler for the whole lookup, so a window that
 * vanishes midway just yields nullopt. activeApplication wraps activeApplicationOn in a connection
 * of its own.
 */
#include "Platform/Accessibility/Atspi/X11Windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <fstream>

#include "Platform/Core/AppIdentity.h"

namespace platform::x11 {

namespace {

// Returning 0 lets a failed request leave its outputs empty instead of ending the process.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// Only an atom that already exists is looked up. Anything but exactly one 32-bit item, such as a
// missing property or a wrong type, gives nullopt. Xlib hands 32-bit items back as longs, hence
// the unsigned long read.
std::optional<unsigned long> cardinal(Display* d, Window w, const char* name, Atom type) {
    const Atom atom = XInternAtom(d, name, True);
    if (atom == None) return std::nullopt;
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(d, w, atom, 0, 1, False, type, &actual, &format, &n, &after, &data) == Success && data) {
        if (n == 1 && format == 32) value = *reinterpret_cast<unsigned long*>(data);
        XFree(data);
    }
    return value;
}

// The window itself or the nearest ancestor below the root that carries `property`.
Window withProperty(Display* d, Window w, const char* property) {
    const Atom atom = XInternAtom(d, property, True);
    // At most 16 windows are checked. A window whose parent is the root is the last one tried, and
    // the root itself never is.
    for (int depth = 0; w && w != PointerRoot && depth < 16; ++depth) {
        if (atom != None) {
            int count = 0;
            Atom* props = XListProperties(d, w, &count);
            bool has = false;
            for (int i = 0; i < count; ++i) has = has || props[i] == atom;
            if (props) XFree(props);
            if (has) return w;
        }
        Window root = 0, parent = 0;
        Window* kids = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
        if (kids) XFree(kids);
        if (parent == root || parent == 0) return 0;
        w = parent;
    }
    return 0;
}

// An empty name when the process is gone or /proc cannot be read.
std::string processName(long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

std::optional<RunningApplication> activeApplicationOn(void* xlibDisplay) {
    auto* d = static_cast<Display*>(xlibDisplay);
    if (!d) return std::nullopt;
    auto* previous = XSetErrorHandler(ignoreErrors);
    Window window = 0;
    if (auto active = cardinal(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW)) window = *active;
    if (!window) {
        int revert = 0;
        XGetInputFocus(d, &window, &revert);
        // PointerRoot means the focus follows the pointer and names no window.
        if (window == PointerRoot) window = 0;
    }
    std::optional<RunningApplication> app;
    if (window) {
        const Window client = withProperty(d, window, "_NET_WM_PID");
        const auto pid = client ? cardinal(d, client, "_NET_WM_PID", XA_CARDINAL) : std::nullopt;
        if (pid && *pid > 0) {
            RunningApplication a;
            a.processIdentifier = static_cast<std::int32_t>(*pid);
            // This process is reported with its own identity rather than its window class.
            if (a.processIdentifier == static_cast<std::int32_t>(::getpid())) {
                const AppIdentity identity = appIdentity();
                a.bundleIdentifier = identity.identifier;
                a.localizedName = identity.displayName;
            } else {
                XClassHint hint{nullptr, nullptr};
                // Looked up on its own, since WM_CLASS may sit on a different ancestor than
                // _NET_WM_PID.
                const Window classed = withProperty(d, window, "WM_CLASS");
                if (classed && XGetClassHint(d, classed, &hint)) {
                    if (hint.res_name) a.bundleIdentifier = std::string(hint.res_name);
                    if (hint.res_class) a.localizedName = std::string(hint.res_class);
                    if (hint.res_name) XFree(hint.res_name);
                    if (hint.res_class) XFree(hint.res_class);
                }
                // Falls back to the process's comm name when WM_CLASS gives no class.
                if (!a.localizedName) {
                    const std::string name = processName(*pid);
                    if (!name.empty()) a.localizedName = name;
                }
            }
            app = a;
        }
    }
    // Flushes the requests so their errors still reach ignoreErrors before the previous handler
    // comes back.
    XSync(d, False);
    XSetErrorHandler(previous);
    return app;
}

std::optional<RunningApplication> activeApplication(const std::optional<std::string>& display) {
    Display* d = XOpenDisplay(display ? display->c_str() : nullptr);
    if (!d) return std::nullopt;
    auto app = activeApplicationOn(d);
    XCloseDisplay(d);
    return app;
}

}  // namespace platform::x11
