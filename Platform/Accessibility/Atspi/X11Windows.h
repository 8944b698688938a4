#pragma once
// The application of the X11 session's active window: the window the root's
// _NET_ACTIVE_WINDOW names (the input focus when no window manager sets it), the
// process in its _NET_WM_PID, its WM_CLASS as identifier and name. This process is
// reported with its own identity. Opens its own connection to `display` (nullopt:
// $DISPLAY); nullopt without a display or an active window.
#include <optional>
#include <string>

#include "Platform/Accessibility/Accessibility.h"

namespace platform::x11 {

std::optional<RunningApplication> activeApplication(const std::optional<std::string>& display = std::nullopt);

// The same over a connection the caller holds (an Xlib Display*).
std::optional<RunningApplication> activeApplicationOn(void* xlibDisplay);

}  // namespace platform::x11
