/*
 * Runs the Qt side of the desktop tests: a QGuiApplication on the xcb platform inside the shared
 * session, helpers that keep its event loop spinning while polling a condition, and FakeService,
 * which answers D-Bus calls on its own named connection and thread and records each call it
 * receives.
 */
#include "tests/Support/Desktop/Qt/DesktopQtSupport.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

#include <memory>

#include <gtest/gtest.h>

namespace testsupport {

DesktopSession& desktopWithQt() {
    // The session comes first so that DISPLAY and the session bus already point at the private
    // desktop when the application connects.
    DesktopSession& session = DesktopSession::shared();
    static std::unique_ptr<QGuiApplication> app = [] {
        // Qt keeps references to argc and argv for the application's lifetime, so they are static
        // rather than locals of the lambda.
        static int argc = 3;
        static char arg0[] = "desktop-tests", arg1[] = "-platform", arg2[] = "xcb";
        static char* argv[] = {arg0, arg1, arg2, nullptr};
        return std::make_unique<QGuiApplication>(argc, argv);
    }();
    return session;
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // Returns at once, without entering the loop, when the condition already holds.
    if (done()) return true;
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Every 2 ms the condition is rechecked between event batches; the deadline timer ends the
    // loop otherwise, and the final check decides the result.
    tick.start(2);
    deadline.start(static_cast<int>(timeout.count()));
    loop.exec();
    return done();
}

std::optional<int> pumpUntilExit(ChildProcess& child, std::chrono::milliseconds timeout) {
    pumpUntil([&] { return !child.running(); }, timeout);
    // A zero timeout only collects the exit status: nullopt when the child still runs after the
    // deadline.
    return child.waitForExit(std::chrono::milliseconds(0));
}

FakeService::FakeService(const QString& name, const QString& path, Handler handler)
    : name_(name), handler_(std::move(handler)),
      bus_(QDBusConnection::connectToBus(QString::fromStdString(DesktopSession::shared().sessionBusAddress()),
                                         "fake-" + name)) {
    // The object is moved to the started thread before registration so that Qt delivers its calls
    // there, leaving the test's blocked main thread out of it.
    moveToThread(&thread_);
    thread_.start();
    EXPECT_TRUE(bus_.registerVirtualObject(path, this, QDBusConnection::SingleNode));
    EXPECT_TRUE(bus_.registerService(name)) << name.toStdString();
}

FakeService::~FakeService() {
    bus_.unregisterService(name_);
    bus_.unregisterObject("/", QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus("fake-" + name_);
    thread_.quit();
    thread_.wait();
}

bool FakeService::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    QDBusMessage reply;
    {
        // The lock guards received_ and the handler against received() called from the test
        // thread; the reply is sent after it is released.
        std::lock_guard lock(mutex_);
        received_.push_back(message);
        reply = handler_(message);
    }
    connection.send(reply);
    return true;
}

std::vector<QDBusMessage> FakeService::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void FakeService::signal(const QString& path, const QString& interface, const QString& member,
                         const QList<QVariant>& args) {
    QDBusMessage s = QDBusMessage::createSignal(path, interface, member);
    s.setArguments(args);
    bus_.send(s);
}

}  // namespace testsupport
