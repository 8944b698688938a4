/*
 * Sends desktop notices as Notify calls to the freedesktop notification service over QtDBus, on
 * the session bus or on a bus given by address. An Impl holds the connection, remembers the
 * service's id for each identifier it has shown so that a later add with that identifier replaces
 * that notice, and caches whether the server lists body markup. Permission is read from whether
 * GetCapabilities answers, and add asks for capabilities while the markup flag is still unknown,
 * so the body is escaped only for a server known to read markup.
 */
#include "Platform/Desktop/Qt/DBusNotificationCenter.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <map>

#include "Platform/Core/AppIdentity.h"

namespace platform {

namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* path = "/org/freedesktop/Notifications";
constexpr const char* interface = "org.freedesktop.Notifications";
// Each blocking call waits at most three seconds for the service's reply.
constexpr int callTimeoutMs = 3000;

// Qt keys connections by name, so each center on a given address gets its own connection through a
// counter that counts up (vx-notifications-0, -1, ...); being atomic, it keeps names distinct
// across threads.
QDBusConnection connect(const std::optional<std::string>& address) {
    if (!address) return QDBusConnection::sessionBus();
    static std::atomic<int> next{0};
    return QDBusConnection::connectToBus(QString::fromStdString(*address),
                                         QStringLiteral("vx-notifications-%1").arg(next++));
}

}  // namespace

struct DBusNotificationCenter::Impl {
    QDBusConnection bus;
    // Filled only from successful Notify replies and overwritten on each add, so a re-added
    // identifier replaces the last notice shown under it.
    std::map<std::string, uint> shown;  // identifier -> the service's id
    // nullopt until GetCapabilities has answered once, then whether "body-markup" was listed.
    std::optional<bool> markup;

    explicit Impl(const std::optional<std::string>& address) : bus(connect(address)) {}

    // Blocks the calling thread until a reply, an error reply or the timeout; the returned
    // message's type tells which.
    QDBusMessage call(const QString& method, const QList<QVariant>& args = {}) {
        QDBusMessage m = QDBusMessage::createMethodCall(service, path, interface, method);
        m.setArguments(args);
        return bus.call(m, QDBus::Block, callTimeoutMs);
    }

    // nullopt when the bus is down, the call fails or the reply carries no arguments; a successful
    // answer also refreshes markup.
    std::optional<QStringList> capabilities() {
        if (!bus.isConnected()) return std::nullopt;
        QDBusMessage reply = call("GetCapabilities");
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
        QStringList caps = reply.arguments().first().toStringList();
        markup = caps.contains("body-markup");
        return caps;
    }
};

DBusNotificationCenter::DBusNotificationCenter(std::optional<std::string> busAddress)
    : impl_(std::make_unique<Impl>(busAddress)) {}

DBusNotificationCenter::~DBusNotificationCenter() = default;

// Works byte by byte on the three characters only, so UTF-8 passes through unchanged: "a<b & c"
// becomes "a&lt;b &amp; c".
std::string DBusNotificationCenter::escapeMarkup(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// Each call makes a fresh GetCapabilities round trip; only authorized or denied is ever returned.
NotificationAuthorizationStatus DBusNotificationCenter::authorizationStatus() {
    return impl_->capabilities() ? NotificationAuthorizationStatus::authorized : NotificationAuthorizationStatus::denied;
}

// The options are ignored: the service has no per-option permission, so any answer counts as
// granted.
bool DBusNotificationCenter::requestAuthorization(std::uint32_t) {
    if (!impl_->bus.isConnected()) throw NotificationError("The session bus cannot be reached");
    return impl_->capabilities().has_value();
}

void DBusNotificationCenter::add(const NotificationRequest& request) {
    if (!impl_->bus.isConnected()) throw NotificationError("The session bus cannot be reached");
    // If this lookup fails, markup stays unknown, the body goes out unescaped, and the next add
    // asks again.
    if (!impl_->markup) impl_->capabilities();
    const AppIdentity identity = appIdentity();
    QVariantMap hints;
    hints.insert("desktop-entry", QString::fromStdString(identity.folderName));
    // In the notification spec's urgency byte, 1 is normal (0 low, 2 critical).
    hints.insert("urgency", QVariant::fromValue<uchar>(1));
    if (request.content.playsSound)
        hints.insert("sound-name", QStringLiteral("message-new-instant"));
    else
        hints.insert("suppress-sound", true);
    const auto earlier = impl_->shown.find(request.identifier);
    // A replaces id of 0 asks the service for a new notice; a remembered id updates that notice in
    // place.
    const uint replaces = earlier == impl_->shown.end() ? 0u : earlier->second;
    const std::string body = impl_->markup.value_or(false) ? escapeMarkup(request.content.body) : request.content.body;
    // Arguments follow the Notify signature: app name, replaces id, empty icon, summary, body, no
    // actions, hints, and an expire timeout of -1, which leaves the duration to the server.
    QDBusMessage reply = impl_->call(
        "Notify", {QString::fromStdString(identity.displayName), QVariant::fromValue(replaces), QString(),
                   QString::fromStdString(request.content.title), QString::fromStdString(body), QStringList(), hints,
                   QVariant::fromValue(-1)});
    if (reply.type() != QDBusMessage::ReplyMessage) {
        // Prefers the error's readable message, then its error name, then a fixed text, so what()
        // is never empty.
        const std::string message = reply.errorMessage().isEmpty() ? reply.errorName().toStdString()
                                                                    : reply.errorMessage().toStdString();
        throw NotificationError(message.empty() ? "The notification service did not answer" : message);
    }
    // The first reply argument is the service's id for this notice, kept for later replacement.
    if (!reply.arguments().isEmpty()) impl_->shown[request.identifier] = reply.arguments().first().toUInt();
}

}  // namespace platform
