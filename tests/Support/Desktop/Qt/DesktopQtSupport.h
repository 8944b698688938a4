#pragma once
// The Qt application of the desktop tests, on the private X server, waits that keep
// its event loop running (the clipboard's owner answers requests on it), and service
// objects the tests register on the private session bus.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QThread>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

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

// A service object the test registers on the private session bus, answering on a thread
// of its own (the code under test calls it with the main thread blocked).
class FakeService : public QDBusVirtualObject {
public:
    using Handler = std::function<QDBusMessage(const QDBusMessage&)>;

    // Registers `name` with the object at `path` on the session's bus (gtest failures
    // when either is refused).
    FakeService(const QString& name, const QString& path, Handler handler);
    ~FakeService() override;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
    std::vector<QDBusMessage> received() const;
    // Sends a signal from the service's own connection (its name is the sender).
    void signal(const QString& path, const QString& interface, const QString& member, const QList<QVariant>& args);

private:
    QString name_;
    Handler handler_;
    QThread thread_;
    QDBusConnection bus_;
    mutable std::mutex mutex_;
    std::vector<QDBusMessage> received_;
};

}  // namespace testsupport
