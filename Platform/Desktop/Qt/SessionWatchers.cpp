/*
 * Follows logind's sleep and session signals over QtDBus, and the X root window's
 * _NET_ACTIVE_WINDOW over a private Xlib connection, turning each into a call of the emit function
 * given at construction. LogindWatcher only wires D-Bus signals to a LogindReceiver, which calls
 * emit with the wake or session-active name. ActiveWindowWatcher reads X events when a Qt socket
 * notifier fires and emits the newly active application. Both do all their setup in the
 * constructor and report through watching() whether their source was reached.
 */
#include "Platform/Desktop/Qt/SessionWatchers.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QObject>
#include <QSocketNotifier>
#include <QVariantMap>

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>

#include "Platform/Accessibility/Atspi/X11Windows.h"
#include "Platform/Desktop/Qt/LogindReceiver.h"

namespace platform {

struct LogindWatcher::Impl {
    std::unique_ptr<LogindReceiver> receiver;
    std::optional<QDBusConnection> bus;
    bool watching = false;
};

LogindWatcher::LogindWatcher(std::function<void(const std::string&)> emit, std::optional<std::string> busAddress,
                             std::optional<std::string> sessionPath)
    : impl_(std::make_unique<Impl>()) {
    // Private connections to a given address get distinct names, since Qt keys connections by
    // name.
    static std::atomic<int> next{0};
    impl_->bus = busAddress ? QDBusConnection::connectToBus(QString::fromStdString(*busAddress),
                                                            QStringLiteral("vx-logind-%1").arg(next++))
                            : QDBusConnection::systemBus();
    QDBusConnection& bus = *impl_->bus;
    // Without a bus no receiver is made and watching stays false.
    if (!bus.isConnected()) return;
    impl_->receiver = std::make_unique<LogindReceiver>([emit] { emit(wakeNotification); },
                                                       [emit] { emit(sessionActiveNotification); });
    const QString service = "org.freedesktop.login1";
    // ok starts from this subscription and is and-ed with the session subscription below; when no
    // session path is found, watching rests on this one alone.
    bool ok = bus.connect(service, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                          impl_->receiver.get(), SLOT(prepareForSleep(bool)));
    QString session;
    if (sessionPath) {
        session = QString::fromStdString(*sessionPath);
    } else {
        QDBusMessage m = QDBusMessage::createMethodCall(service, "/org/freedesktop/login1",
                                                        "org.freedesktop.login1.Manager", "GetSessionByPID");
        m.setArguments({QVariant::fromValue(static_cast<uint>(::getpid()))});
        // Blocks for up to two seconds; a failed or empty reply leaves session empty, so Active
        // changes are not followed.
        QDBusMessage reply = bus.call(m, QDBus::Block, 2000);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            session = reply.arguments().first().value<QDBusObjectPath>().path();
    }
    if (!session.isEmpty())
        ok = bus.connect(service, session, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                         impl_->receiver.get(), SLOT(propertiesChanged(QString, QVariantMap, QStringList))) &&
             ok;
    impl_->watching = ok;
}

LogindWatcher::~LogindWatcher() = default;
bool LogindWatcher::watching() const { return impl_->watching; }

struct ActiveWindowWatcher::Impl {
    Display* display = nullptr;
    Atom activeWindow = 0;
    std::unique_ptr<QSocketNotifier> notifier;
    std::function<void(const std::optional<RunningApplication>&)> emit;
    // Process id of the application last emitted or seen at start; nullopt stands for no active
    // application.
    std::optional<std::int32_t> lastPid;
    // Without it, a first change to "no active application" would match the unset lastPid
    // (nullopt) and be swallowed; with started false that first nullopt is still emitted.
    bool started = false;

    ~Impl() {
        notifier.reset();
        if (display) XCloseDisplay(display);
    }

    // Must empty Xlib's queue completely, because events already read into its buffer do not make
    // the socket readable again; several property changes in one batch cause only one lookup.
    void drain() {
        bool changed = false;
        while (XPending(display)) {
            XEvent e;
            XNextEvent(display, &e);
            if (e.type == PropertyNotify && e.xproperty.atom == activeWindow) changed = true;
        }
        if (!changed) return;
        auto app = x11::activeApplicationOn(display);
        const std::optional<std::int32_t> pid = app ? std::optional<std::int32_t>(app->processIdentifier) : std::nullopt;
        // Comparing pids means a switch between two windows of the same process emits nothing.
        if (started && pid == lastPid) return;
        started = true;
        lastPid = pid;
        emit(app);
    }
};

ActiveWindowWatcher::ActiveWindowWatcher(std::function<void(const std::optional<RunningApplication>&)> emit,
                                         std::optional<std::string> display)
    : impl_(std::make_unique<Impl>()) {
    impl_->emit = std::move(emit);
    impl_->display = XOpenDisplay(display ? display->c_str() : nullptr);
    if (!impl_->display) return;
    Display* d = impl_->display;
    impl_->activeWindow = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    // PropertyChangeMask on the root delivers the window manager's _NET_ACTIVE_WINDOW updates;
    // XSync makes the server apply the subscription before the initial state is read.
    XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
    XSync(d, False);
    // The application active at start is recorded but not emitted, so only later changes are
    // reported.
    if (auto app = x11::activeApplicationOn(d)) {
        impl_->lastPid = app->processIdentifier;
        impl_->started = true;
    }
    impl_->notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(d), QSocketNotifier::Read);
    // The lambda holds the raw Impl; ~Impl destroys the notifier before closing the display, so it
    // cannot fire on a closed connection.
    QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, [impl = impl_.get()] { impl->drain(); });
}

ActiveWindowWatcher::~ActiveWindowWatcher() = default;
bool ActiveWindowWatcher::watching() const { return impl_->display != nullptr; }

}  // namespace platform

