#pragma once
// The session's events for SessionEvents, delivered on the Qt main thread:
// - logind (org.freedesktop.login1 on the system bus): the end of PrepareForSleep is a
//   wake ("NSWorkspaceDidWakeNotification"); our session's Active turning true is
//   "NSWorkspaceSessionDidBecomeActiveNotification". Without the bus or logind nothing
//   is emitted.
// - the X server: every change of the root's _NET_ACTIVE_WINDOW to another application
//   emits that application (nullopt when no window is active).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Accessibility/Accessibility.h"

namespace platform {

inline constexpr const char* wakeNotification = "NSWorkspaceDidWakeNotification";
inline constexpr const char* sessionActiveNotification = "NSWorkspaceSessionDidBecomeActiveNotification";

class LogindWatcher {
public:
    // `busAddress`: the bus logind is on; nullopt: the system bus. `sessionPath`: the
    // session object to follow; nullopt: asked from logind for this process.
    LogindWatcher(std::function<void(const std::string&)> emit, std::optional<std::string> busAddress = std::nullopt,
                  std::optional<std::string> sessionPath = std::nullopt);
    ~LogindWatcher();
    // Whether the bus was reached and the signals are followed.
    bool watching() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class ActiveWindowWatcher {
public:
    // `display`: nullopt: $DISPLAY. Without a display nothing is emitted.
    ActiveWindowWatcher(std::function<void(const std::optional<RunningApplication>&)> emit,
                        std::optional<std::string> display = std::nullopt);
    ~ActiveWindowWatcher();
    bool watching() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
