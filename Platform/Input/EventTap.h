#pragma once
// A system-wide input tap: sees every key, modifier and extra-mouse-button event of
// the session on a thread of its own and decides, event by event, whether it passes on
// to the applications or is swallowed. Events carry the stored virtual key codes and
// event-flag bits (see KeyCodes.h), whatever the platform reports underneath.
#include <cstdint>
#include <functional>

namespace platform {

// Event-flag bits of a tapped event (the layout the stored shortcuts were made with).
namespace EventFlags {
inline constexpr std::uint64_t alphaShift = 0x10000;  // caps lock engaged
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;     // Alt
inline constexpr std::uint64_t command = 0x100000;   // Super
inline constexpr std::uint64_t numericPad = 0x200000;
inline constexpr std::uint64_t function = 0x800000;  // Fn
// Which side's key is down (device-dependent bits).
inline constexpr std::uint64_t leftControl = 0x1;
inline constexpr std::uint64_t leftShift = 0x2;
inline constexpr std::uint64_t rightShift = 0x4;
inline constexpr std::uint64_t leftCommand = 0x8;
inline constexpr std::uint64_t rightCommand = 0x10;
inline constexpr std::uint64_t leftOption = 0x20;
inline constexpr std::uint64_t rightOption = 0x40;
inline constexpr std::uint64_t rightControl = 0x2000;
}  // namespace EventFlags

enum class InputEventType {
    keyDown,
    keyUp,
    flagsChanged,    // a modifier key went down or up; `flags` is the new state
    otherMouseDown,  // a button other than left and right
    otherMouseUp,
    // The tap lost events: it fell behind and the system dropped some, or a device
    // went away with keys or buttons still down. A release may have been lost.
    tapInterrupted,
};

enum class TapInterruption { eventsDropped, deviceLost };

struct InputEvent {
    InputEventType type = InputEventType::keyDown;
    std::uint16_t keyCode = 0;      // virtual key code (keys and modifier keys)
    std::int64_t buttonNumber = 0;  // 2 middle, 3 and up further buttons
    std::uint64_t flags = 0;        // EventFlags of the moment
    bool isAutorepeat = false;      // key down repeated by the keyboard
    // Posted by this application itself (its own posting device): must pass untouched.
    bool isOwnSynthetic = false;
    // For tapInterrupted: why, and whether the tap is reading again.
    TapInterruption interruption = TapInterruption::eventsDropped;
    bool resumed = true;
};

enum class TapVerdict { pass, swallow };

// Called on the tap's thread for each event; must return quickly.
using TapCallback = std::function<TapVerdict(const InputEvent&)>;

class EventTap {
public:
    virtual ~EventTap() = default;
    // Starts watching and calling `callback` on the tap's own thread. False when the
    // system refuses (devices missing or not permitted); nothing keeps running then.
    virtual bool start(TapCallback callback) = 0;
    // Stops the thread and gives every device back. Idempotent.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // Whether start() would succeed now, by the very test start() makes, keeping nothing;
    // true while running. The setup window's input-monitoring probe asks this, so that
    // the probe and the tap never disagree. A tap without devices can always start.
    virtual bool canStart() const { return true; }
};

}  // namespace platform
