#pragma once
// Synthetic keyboard events: keystrokes and typed text posted into the focused
// application. Every event the application posts comes from a source that carries
// `syntheticEventMarker`, and the system-wide input tap lets events bearing it pass
// untouched, so the application's own keystrokes never trigger or cancel a dictation.
//
// Header-only and self-contained: the interface, the marker and the modifier bits.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// The user data of every event source the application posts from. One constant for
// every posting path and for the input tap.
inline constexpr std::int64_t syntheticEventMarker = 0x56584C45;  // "VXLE"

// Modifier bits of event flags and of the hardware modifier state.
namespace event_flags {
inline constexpr std::uint64_t capsLock = 0x10000;
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t function = 0x800000;
}  // namespace event_flags

// Virtual key codes used by the posting paths.
namespace virtual_keys {
inline constexpr std::uint16_t a = 0;  // carries typed text
inline constexpr std::uint16_t v = 9;
inline constexpr std::uint16_t deleteBackward = 51;
}  // namespace virtual_keys

// One keyboard event, as created by a source and then completed by the caller.
struct SyntheticKeyEvent {
    std::uint16_t virtualKey = 0;
    bool keyDown = true;
    std::uint64_t flags = 0;
    // Text the event types instead of the key's own character (UTF-8); empty for none.
    std::string text;
    // The user data of the source the event was created from.
    std::int64_t sourceUserData = 0;

    bool operator==(const SyntheticKeyEvent&) const = default;
};

// A private source of events.
class EventSource {
public:
    virtual ~EventSource() = default;
    // A new keyboard event for `virtualKey`, not yet posted; nullopt when it cannot be made.
    virtual std::optional<SyntheticKeyEvent> keyboardEvent(std::uint16_t virtualKey, bool keyDown) = 0;
    // Posts the event at the hardware level, ahead of every other application. False
    // when it could not be posted (nothing of it reached the session): the caller must
    // not report the keystroke or text as delivered.
    [[nodiscard]] virtual bool post(const SyntheticKeyEvent& event) = 0;
};

class EventPoster {
public:
    virtual ~EventPoster() = default;
    // A private source whose events carry `userData`; null when none can be opened.
    virtual std::shared_ptr<EventSource> createSource(std::int64_t userData) = 0;
    // The combined modifier state of every keyboard (event_flags bits).
    virtual std::uint64_t hardwareModifierFlags() = 0;
};

}  // namespace platform
