#pragma once
// What the X window manager publishes about the screen, followed as it changes:
// - the work area it leaves windows on the current desktop (_NET_WORKAREA: the screen
//   less the panels that reserve an edge);
// - whether a compositing manager runs (the selection _NET_WM_CM_S<screen> has an
//   owner): only then are see-through windows blended with what is behind them; without
//   one their clear pixels show black;
// - the frame it puts around a window (_NET_FRAME_EXTENTS), and the frame it means to put
//   around a new ordinary window, asked at once of a window of our own that is never
//   shown (_NET_REQUEST_FRAME_EXTENTS), so that a window can be placed with its frame
//   before the window manager has framed it;
// - whether a pointer button is held (a window that moves meanwhile is being dragged).
// Read on a connection of its own; each answer takes the server's news that arrived
// since the last. Without an X display nothing is published: no work area, and windows
// are taken as blended (Wayland compositors always blend).
#include <QMargins>
#include <QRect>

#include <memory>
#include <optional>
#include <string>

class QScreen;

namespace platform {

class WindowManagerState {
public:
    // `display`: nullopt: $DISPLAY.
    explicit WindowManagerState(std::optional<std::string> display = std::nullopt);
    ~WindowManagerState();
    WindowManagerState(const WindowManagerState&) = delete;
    WindowManagerState& operator=(const WindowManagerState&) = delete;

    // Whether an X display was reached.
    bool watching() const;
    // The work area in the X server's pixels, when the window manager publishes one.
    std::optional<QRect> workArea() const;
    // The work area on `screen`, in the screen's (device independent) coordinates;
    // nullopt when none is published.
    std::optional<QRect> workAreaOn(const QScreen& screen) const;
    // Whether see-through windows are blended.
    bool compositing() const;
    // The frame around the X window `window`, in the X server's pixels (left, top, right,
    // bottom), once the window manager has published it; nullopt before.
    std::optional<QMargins> frameExtents(unsigned long window) const;
    // The frame the window manager puts around a new ordinary window, in the X server's
    // pixels; nullopt when it does not say (it offers no _NET_REQUEST_FRAME_EXTENTS). The
    // first call waits a moment for the answer to the question asked at construction.
    std::optional<QMargins> newWindowFrame() const;
    // Asks the window manager to publish the frame it will put around `window` (not mapped
    // yet), so that the frame is known before it is framed; nothing where it does not
    // offer that.
    void requestFrameExtents(unsigned long window) const;
    // Whether a pointer button is held down now.
    bool pointerButtonsHeld() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
