/*
 * Builds the desktop services for a Qt session: the main queue, a key poster, AT-SPI
 * accessibility, the clipboard, notifications and session events. A key poster passed in is kept;
 * otherwise XTEST is tried on X11, then uinput, then a poster that opens no source. The session
 * events share ownership with the watchers that feed them, so holding the events keeps the
 * watchers alive.
 */
#include "Platform/Desktop/Qt/SystemDesktop.h"

#include <QGuiApplication>

#include "Platform/Accessibility/Atspi/AtspiAccessibility.h"
#include "Platform/Core/AppIdentity.h"
#include "Platform/Desktop/Qt/DBusNotificationCenter.h"
#include "Platform/Desktop/Qt/QtClipboard.h"
#include "Platform/Desktop/Qt/QtMainQueue.h"
#include "Platform/Desktop/Qt/SessionWatchers.h"
#include "Platform/Input/Posting/UinputEventPoster.h"
#include "Platform/Input/Posting/XTestEventPoster.h"
#include "Platform/Log/Log.h"

namespace platform {

namespace {

// Where no key can be posted: no source opens, so every caller reports failure.
class NoEventPoster final : public EventPoster {
public:
    // A null source is exactly what canPostEvents below tests for, so accessibility sees posting
    // as unavailable.
    std::shared_ptr<EventSource> createSource(std::int64_t) override { return nullptr; }
    std::uint64_t hardwareModifierFlags() override { return 0; }
};

// The session's events and the watchers that feed them, alive together.
struct Session {
    SessionEvents events;
    std::unique_ptr<LogindWatcher> logind;
    std::unique_ptr<ActiveWindowWatcher> activeWindow;
};

}  // namespace

SystemDesktop makeSystemDesktop(std::shared_ptr<EventPoster> events) {
    SystemDesktop desktop;
    const Logger log(appIdentity().identifier, "Desktop");
    const bool x11 = QGuiApplication::platformName() == "xcb";
    desktop.mainQueue = std::make_shared<QtMainQueue>();

    if (!events && x11) events = XTestEventPoster::open();
    if (!events) events = UinputEventPoster::open();
    if (!events) {
        log.error("no way to post keys: neither XTEST nor /dev/uinput is available");
        events = std::make_shared<NoEventPoster>();
    }
    desktop.events = events;

    AtspiAccessibility::Options options;
    // Each check opens a fresh source with the synthetic marker and reports only whether one came
    // back.
    options.canPostEvents = [events] { return events->createSource(syntheticEventMarker) != nullptr; };
    desktop.accessibility = std::make_shared<AtspiAccessibility>(std::move(options));
    desktop.clipboard = std::make_shared<QtClipboard>();
    desktop.notifications = std::make_shared<DBusNotificationCenter>();

    auto session = std::make_shared<Session>();
    // The watchers' callbacks capture this raw pointer; it stays valid because the same Session
    // owns both the events and the watchers.
    SessionEvents* target = &session->events;
    session->logind = std::make_unique<LogindWatcher>([target](const std::string& name) {
        target->workspaceNotifications.emit(name);
    });
    // The active window is followed only on X11; on other platforms no watcher feeds
    // applicationActivated.
    if (x11)
        session->activeWindow = std::make_unique<ActiveWindowWatcher>(
            [target](const std::optional<RunningApplication>& app) { target->applicationActivated.emit(app); });
    // Aliasing constructor: callers see only the events, yet their pointer keeps the whole
    // Session, watchers included, alive.
    desktop.session = std::shared_ptr<SessionEvents>(session, &session->events);

    desktop.enableAccessibility = [] { return AtspiAccessibility::setAccessibilityEnabled(true); };
    return desktop;
}

}  // namespace platform
