#pragma once
// The machine's own desktop ends, for the application shell: made once on the Qt main
// thread after the QApplication exists, used there, destroyed before it.
//
// Under X11 the clipboard is the CLIPBOARD selection, accessibility is AT-SPI, keys are
// posted through XTest; without a display keys go through a uinput device and the
// clipboard and accessibility report failure. Notices go to org.freedesktop.Notifications
// on the session bus; wake and session activation come from logind on the system bus.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Accessibility/Accessibility.h"
#include "Platform/Core/Signal.h"

namespace platform {

class Clipboard;
class EventPoster;
class MainQueue;
class NotificationCenter;

// Events of the user's session, emitted on the main thread.
struct SessionEvents {
    // "NSWorkspaceDidWakeNotification" after a resume from sleep,
    // "NSWorkspaceSessionDidBecomeActiveNotification" when the session becomes active again.
    Signal<std::string> workspaceNotifications;
    // The application that became frontmost (from _NET_ACTIVE_WINDOW), nullopt when none.
    Signal<std::optional<RunningApplication>> applicationActivated;
};

struct SystemDesktop {
    // Runs work on the Qt event loop; isCurrent() on the thread that runs it.
    std::shared_ptr<MainQueue> mainQueue;
    std::shared_ptr<AccessibilitySystem> accessibility;
    std::shared_ptr<EventPoster> events;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<NotificationCenter> notifications;
    std::shared_ptr<SessionEvents> session;
    // Turns the accessibility bus on for every application (org.a11y.Status IsEnabled);
    // false when the bus cannot be reached.
    std::function<bool()> enableAccessibility;
};

// Requires a QApplication on the calling thread. Never throws: an end that cannot reach
// its service reports failure through its own interface. `events`, when given, posts the
// keys instead of the session's own poster; either way accessibility trust counts keys
// as postable only while that poster opens a source.
SystemDesktop makeSystemDesktop(std::shared_ptr<EventPoster> events = nullptr);

}  // namespace platform
