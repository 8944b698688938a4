#include "tests/Platform/Desktop/Qt/DesktopQtSupport.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

#include <memory>

namespace testsupport {

DesktopSession& desktopWithQt() {
    DesktopSession& session = DesktopSession::shared();
    static std::unique_ptr<QGuiApplication> app = [] {
        static int argc = 3;
        static char arg0[] = "desktop-tests", arg1[] = "-platform", arg2[] = "xcb";
        static char* argv[] = {arg0, arg1, arg2, nullptr};
        return std::make_unique<QGuiApplication>(argc, argv);
    }();
    return session;
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    if (done()) return true;
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    tick.start(2);
    deadline.start(static_cast<int>(timeout.count()));
    loop.exec();
    return done();
}

std::optional<int> pumpUntilExit(ChildProcess& child, std::chrono::milliseconds timeout) {
    pumpUntil([&] { return !child.running(); }, timeout);
    return child.waitForExit(std::chrono::milliseconds(0));
}

}  // namespace testsupport
