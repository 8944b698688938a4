#pragma once
// A private desktop with a window manager, for the tests of where windows go: an X server
// (Xvfb) with one screen of the size asked for, the openbox window manager, and a panel
// along one edge of the screen that reserves it as a desktop's panel does (a dock window
// with a strut), started in that order and ended by pid in the reverse order. While the
// session lives, DISPLAY of this process points at it.
//
// Nothing here is skipped: a session that cannot start throws DesktopSessionError, naming
// what is missing (the Debian packages xvfb and openbox provide the programs).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tests/Support/Desktop/DesktopSession.h"

struct _XDisplay;

namespace testsupport {

class WindowManagerSession {
public:
    enum class Edge { top, bottom };
    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
        bool contains(const Rect& r) const {
            return r.x >= x && r.y >= y && r.x + r.width <= x + width && r.y + r.height <= y + height;
        }
        bool operator==(const Rect&) const = default;
    };
    // A window as the window manager has it: its content on the screen and the frame
    // around it (_NET_FRAME_EXTENTS, none for a window it does not frame).
    struct Placed {
        Rect content;
        int left = 0, right = 0, top = 0, bottom = 0;
        bool framed = false;
        Rect frame() const {
            return {content.x - left, content.y - top, content.width + left + right, content.height + top + bottom};
        }
        bool operator==(const Placed&) const = default;
    };

    // A screen of `size` ("WIDTHxHEIGHT" pixels) with a panel `thickness` pixels thick
    // along `edge`.
    WindowManagerSession(const std::string& size, Edge edge, int thickness);
    ~WindowManagerSession();
    WindowManagerSession(const WindowManagerSession&) = delete;
    WindowManagerSession& operator=(const WindowManagerSession&) = delete;

    const std::string& display() const { return display_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // The work area the window manager publishes (_NET_WORKAREA of the current desktop).
    Rect workArea() const;
    // `window` (an X window id) as the window manager has it; nullopt when it is not on
    // screen.
    std::optional<Placed> placed(unsigned long window) const;
    // Waits until the window manager has handled everything the X server received before
    // this call (it answers a question of the test's); false at the deadline.
    bool roundTrip(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

private:
    std::string display_;
    std::optional<std::string> savedDisplay_;
    std::string configHome_;
    int width_ = 0, height_ = 0;
    std::unique_ptr<ChildProcess> xvfb_;
    std::unique_ptr<ChildProcess> openbox_;
    _XDisplay* x_ = nullptr;
    unsigned long panel_ = 0;
    unsigned long question_ = 0;
};

}  // namespace testsupport
