#pragma once
// Desktop notices: permission to show them, and notices shown at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// Raw values are what logs print.
enum class NotificationAuthorizationStatus : std::int64_t {
    notDetermined = 0,
    denied = 1,
    authorized = 2,
    provisional = 3,
    ephemeral = 4,
};

// Bits of what a permission request asks for.
namespace notification_options {
inline constexpr std::uint32_t badge = 1;
inline constexpr std::uint32_t sound = 2;
inline constexpr std::uint32_t alert = 4;
}  // namespace notification_options

struct NotificationContent {
    std::string title;
    std::string body;
    bool playsSound = false;

    bool operator==(const NotificationContent&) const = default;
};

// A notice delivered at once (there is no trigger).
struct NotificationRequest {
    std::string identifier;
    NotificationContent content;

    bool operator==(const NotificationRequest&) const = default;
};

// A refusal of the notification service; what() describes it.
class NotificationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;

    virtual NotificationAuthorizationStatus authorizationStatus() = 0;
    // Asks for permission to show notices with `options`; returns whether it was granted.
    // Throws NotificationError when the request itself fails.
    virtual bool requestAuthorization(std::uint32_t options) = 0;
    // Shows the notice. Throws NotificationError when the service refuses it.
    virtual void add(const NotificationRequest& request) = 0;
};

// Keeps what it is asked in memory; answers as the test sets it.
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
