#pragma once
// A notification center held in memory: it keeps what it is asked and answers as the
// test sets it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/Notifications.h"

namespace platform {

class MemoryNotificationCenter final : public NotificationCenter {
public:
    MemoryNotificationCenter();
    ~MemoryNotificationCenter() override;

    NotificationAuthorizationStatus authorizationStatus() override;
    bool requestAuthorization(std::uint32_t options) override;
    void add(const NotificationRequest& request) override;

    void setStatus(NotificationAuthorizationStatus status);
    // The answer to the next permission requests; a message makes them fail with it.
    void setAuthorizationAnswer(bool granted, std::optional<std::string> failure = std::nullopt);
    // A message makes every later add() fail with it; nullopt lets them succeed again.
    void setAddFailure(std::optional<std::string> failure);

    // The options of every permission request, in order.
    std::vector<std::uint32_t> authorizationRequests() const;
    // Every request that was added successfully, in order.
    std::vector<NotificationRequest> delivered() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
