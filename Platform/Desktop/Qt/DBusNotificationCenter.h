#pragma once
// Desktop notices through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus). Permission is the service's
// presence: a session with a notification daemon shows notices, one without cannot.
// A notice added again with the same identifier replaces the one shown.
#include <memory>
#include <optional>
#include <string>

#include "Platform/Desktop/Notifications.h"

namespace platform {

class DBusNotificationCenter final : public NotificationCenter {
public:
    // `busAddress`: the bus to use; nullopt: the session bus.
    explicit DBusNotificationCenter(std::optional<std::string> busAddress = std::nullopt);
    ~DBusNotificationCenter() override;

    // authorized while the service answers, denied otherwise.
    NotificationAuthorizationStatus authorizationStatus() override;
    // Whether the service answers; throws NotificationError without a session bus.
    bool requestAuthorization(std::uint32_t options) override;
    // Throws NotificationError with the service's (or the bus's) message on failure.
    void add(const NotificationRequest& request) override;

    // Body text as a server that reads markup must receive it (&, < and > escaped).
    static std::string escapeMarkup(const std::string& text);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
