/*
 * Drives the Qt session services on a private desktop session. A DBusNotificationCenter talks to a
 * fake notification service, LogindWatcher turns logind signals into workspace notification names,
 * and ActiveWindowWatcher reports which application gets activated. makeSystemDesktop bundles
 * these with the main queue, the event poster, the clipboard and accessibility. FakeService
 * records the calls it receives and answers each one with the given handler, while pumpUntil runs
 * the event loop until a condition holds or a timeout passes.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QWindow>


#include "Platform/Accessibility/Atspi/AtspiAccessibility.h"
#include "Platform/Core/Executor.h"
#include "Platform/Desktop/Clipboard.h"
#include "Platform/Desktop/Qt/DBusNotificationCenter.h"
#include "Platform/Desktop/Qt/SessionWatchers.h"
#include "Platform/Desktop/Qt/SystemDesktop.h"
#include "Platform/Input/EventPoster.h"
#include "Platform/Testing/RecordingEventPoster.h"
#include "tests/Support/Desktop/Qt/DesktopQtSupport.h"
#include "tests/Support/TestMain.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::DesktopSession;
using testsupport::FakeService;
using testsupport::pumpUntil;

class SessionServicesTest : public ::testing::Test {
protected:
    void SetUp() override { testsupport::desktopWithQt(); }
    // Every DBus client in these tests connects to the private session's bus, never to the user's
    // own.
    std::string busAddress() const { return DesktopSession::shared().sessionBusAddress(); }
};

TEST_F(SessionServicesTest, NoticesGoToTheNotificationServiceAndReplaceByIdentifier) {
    bool refuse = false;
    // The pre-increment in the reply makes the first id handed out 41.
    uint nextId = 40;
    FakeService service("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                        [&](const QDBusMessage& m) {
                            if (m.member() == "GetCapabilities")
                                return m.createReply(QVariant(QStringList{"body", "body-markup"}));
                            // The capabilities query is answered before the refusal check, so
                            // refusing affects only Notify.
                            if (refuse) return m.createErrorReply("org.freedesktop.DBus.Error.Failed", "refused by the test");
                            return m.createReply(QVariant::fromValue(++nextId));
                        });
    DBusNotificationCenter center(busAddress());
    EXPECT_TRUE(center.requestAuthorization(notification_options::alert | notification_options::sound));
    EXPECT_EQ(center.authorizationStatus(), NotificationAuthorizationStatus::authorized);

    NotificationRequest request{"one", {"Copied to the clipboard", "a < b & c", false}};
    center.add(request);
    center.add(request);  // the same identifier replaces the notice shown
    std::vector<QDBusMessage> notifies;
    for (const auto& m : service.received())
        if (m.member() == "Notify") notifies.push_back(m);
    ASSERT_EQ(notifies.size(), 2u);
    const auto args = notifies[0].arguments();
    // Notify's eight arguments are app name, replaces id, icon, summary, body, actions, hints and
    // timeout. Index 1 is 0 for a new notice, and -1 at index 7 leaves expiry to the server.
    ASSERT_EQ(args.size(), 8);
    EXPECT_EQ(args[0].toString().toStdString(), testsupport::testIdentity().displayName);
    EXPECT_EQ(args[1].toUInt(), 0u);
    EXPECT_EQ(args[3].toString(), "Copied to the clipboard");
    // The body is escaped because the service advertised body-markup.
    EXPECT_EQ(args[4].toString(), "a &lt; b &amp; c") << "the server reads markup";
    EXPECT_EQ(args[7].toInt(), -1);
    // The second add passes 41, the id the server gave the first notice, so the server replaces
    // that notice.
    EXPECT_EQ(notifies[1].arguments()[1].toUInt(), 41u);

    refuse = true;
    try {
        center.add({"two", {"t", "b", false}});
        ADD_FAILURE() << "a refused notice throws";
    } catch (const NotificationError& e) {
        // The exception carries the text of the error reply.
        EXPECT_STREQ(e.what(), "refused by the test");
    }
}

TEST_F(SessionServicesTest, WithoutANotificationServiceNothingIsAuthorized) {
    // Nothing is registered under the notification name on this bus, so status is denied, the
    // request returns false and add throws.
    DBusNotificationCenter center(busAddress());
    EXPECT_EQ(center.authorizationStatus(), NotificationAuthorizationStatus::denied);
    EXPECT_FALSE(center.requestAuthorization(notification_options::alert));
    EXPECT_THROW(center.add({"x", {"t", "b", false}}), NotificationError);

    // An unreachable bus makes requestAuthorization throw instead of returning false.
    DBusNotificationCenter unreachable("unix:path=/nonexistent/bus");
    EXPECT_THROW(unreachable.requestAuthorization(notification_options::alert), NotificationError);
    EXPECT_EQ(unreachable.authorizationStatus(), NotificationAuthorizationStatus::denied);
}

TEST_F(SessionServicesTest, LogindWakeAndSessionActivationBecomeWorkspaceNotifications) {
    FakeService logind("org.freedesktop.login1", "/org/freedesktop/login1",
                       [](const QDBusMessage& m) { return m.createReply(); });
    std::vector<std::string> seen;
    const QString session = "/org/freedesktop/login1/session/_31";
    LogindWatcher watcher([&](const std::string& n) { seen.push_back(n); }, busAddress(), session.toStdString());
    ASSERT_TRUE(watcher.watching());
    auto propertiesChanged = [&](bool active) {
        logind.signal(session, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                      {QString("org.freedesktop.login1.Session"), QVariantMap{{"Active", active}}, QStringList()});
    };
    logind.signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", {true});
    logind.signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", {false});
    propertiesChanged(false);
    propertiesChanged(true);
    // Of the four signals, only the resume (PrepareForSleep false) and Active true produce names,
    // in that order.
    ASSERT_TRUE(pumpUntil([&] { return seen.size() >= 2; }, 10s));
    // After the two names arrive, the loop is pumped another 100 ms so that any extra notification
    // would show up in seen.
    pumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"NSWorkspaceDidWakeNotification",
                                              "NSWorkspaceSessionDidBecomeActiveNotification"}));

    std::vector<std::string> none;
    // With no reachable bus the watcher reports that it is not watching.
    LogindWatcher absent([&](const std::string& n) { none.push_back(n); }, std::string("unix:path=/nonexistent/bus"));
    EXPECT_FALSE(absent.watching());
}

TEST_F(SessionServicesTest, ActivationsOfOtherApplicationsAndOfOurOwnWindow) {
    auto& session = DesktopSession::shared();
    std::vector<std::optional<RunningApplication>> activated;
    ActiveWindowWatcher watcher([&](const std::optional<RunningApplication>& app) { activated.push_back(app); });
    ASSERT_TRUE(watcher.watching());

    // The unique window title lets waitForWindow find zenity's window.
    auto zenity = session.start({"zenity", "--entry", "--title=vx-activation"});
    auto window = session.waitForWindow("vx-activation", 20s);
    ASSERT_TRUE(window);
    session.activate(*window);
    ASSERT_TRUE(pumpUntil([&] {
        // Other activations may come first, so only the latest one must be zenity's process.
        return !activated.empty() && activated.back() && activated.back()->processIdentifier == zenity->pid();
    }));
    // An outside program's bundle identifier is its program name, while our own window reports the
    // test identity.
    EXPECT_EQ(activated.back()->bundleIdentifier, std::optional<std::string>("zenity"));

    QWindow own;
    own.setTitle("vx-own-window");
    own.show();
    auto ownWindow = session.waitForWindow("vx-own-window", 20s);
    ASSERT_TRUE(ownWindow);
    session.activate(*ownWindow);
    ASSERT_TRUE(pumpUntil([&] {
        return activated.back() && activated.back()->processIdentifier == static_cast<std::int32_t>(::getpid());
    }));
    EXPECT_EQ(activated.back()->bundleIdentifier, std::optional<std::string>(testsupport::testIdentity().identifier));
    zenity->terminate();
}

TEST_F(SessionServicesTest, SystemDesktopGathersEveryEnd) {
    SystemDesktop desktop = makeSystemDesktop();
    // Every member of the bundle must be set, including the enableAccessibility callable.
    ASSERT_TRUE(desktop.mainQueue && desktop.accessibility && desktop.events && desktop.clipboard &&
                desktop.notifications && desktop.session && desktop.enableAccessibility);
    EXPECT_TRUE(desktop.mainQueue->isCurrent());
    EXPECT_TRUE(desktop.events->createSource(syntheticEventMarker)) << "XTEST posts keys under X11";
    // Turning the accessibility bus off first shows that trust depends on it and that
    // enableAccessibility turns it back on.
    ASSERT_TRUE(AtspiAccessibility::setAccessibilityEnabled(false));
    EXPECT_FALSE(desktop.accessibility->isProcessTrusted());
    EXPECT_TRUE(desktop.enableAccessibility());
    EXPECT_EQ(AtspiAccessibility::accessibilityEnabled(), std::optional<bool>(true));
    EXPECT_TRUE(desktop.accessibility->isProcessTrusted());
    EXPECT_TRUE(desktop.clipboard->setString("from the system desktop"));
    EXPECT_EQ(desktop.clipboard->string(), std::optional<std::string>("from the system desktop"));

    // The caller's own poster replaces the session's; one that opens no source posts no
    // keys, so the process is not trusted even with the accessibility bus on.
    auto refusing = std::make_shared<RecordingEventPoster>();
    refusing->setSourcesAvailable(false);
    SystemDesktop withoutKeys = makeSystemDesktop(refusing);
    EXPECT_EQ(withoutKeys.events, refusing);
    EXPECT_FALSE(withoutKeys.accessibility->isProcessTrusted());
    // Trust follows the poster's current state on each call, so turning sources back on makes the
    // same desktop trusted.
    refusing->setSourcesAvailable(true);
    EXPECT_TRUE(withoutKeys.accessibility->isProcessTrusted());
}

}  // namespace
}  // namespace platform
