#pragma once
// What the X window manager publishes about the screen, followed as it changes:
// - the work area it leaves windows on the current desktop (_NET_WORKAREA: the screen
//   less the panels that reserve an edge);
// - whether a compositing manager runs (the selection _NET_WM_CM_S<screen> has an
//   owner): only then are see-through windows blended with what is behind them; without
//   one their clear pixels show black.
// Read on a connection of its own; each answer takes the server's news that arrived
// since the last. Without an X display nothing is published: no work area, and windows
// are taken as blended (Wayland compositors always blend).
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

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
