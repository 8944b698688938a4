#pragma once
// Desktop notices: permission to show them, and notices shown at once.
#include <cstdint>
#include <stdexcept>
#include <string>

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

}  // namespace platform
