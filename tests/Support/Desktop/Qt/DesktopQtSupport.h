#pragma once
// The Qt application of the desktop tests, on the private X server, and waits that keep
// its event loop running (the clipboard's owner answers requests on it).
#include <chrono>
#include <functional>

#include "tests/Support/Desktop/DesktopSession.h"

namespace testsupport {

// Starts the session (throwing when it cannot) and the QGuiApplication on it.
DesktopSession& desktopWithQt();

// Runs the Qt event loop until `done()` holds; false at the deadline.
bool pumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// Runs the Qt event loop until the child ends; its exit code, nullopt at the deadline.
std::optional<int> pumpUntilExit(ChildProcess& child,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

}  // namespace testsupport
