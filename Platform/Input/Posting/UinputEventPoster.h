#pragma once
// Keys and text posted through a uinput keyboard of our own, for sessions where XTEST
// cannot reach the focused application (Wayland). The device carries the program's
// display name ("<display name> keyboard"): the input tap never grabs our own devices, which is
// the marker of our events.
//
// Keys go by their position (evdev codes), with Command as Control; text only as far as
// the US layout types it (printable ASCII, newline, tab). Text with any other character
// is refused whole: nothing is typed and post() reports false, so that callers fall back.
// The hardware modifier state is read from every keyboard that is not ours (EVIOCGKEY).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Input/EventPoster.h"

namespace platform {

class UinputEventPoster final : public EventPoster, public std::enable_shared_from_this<UinputEventPoster> {
public:
    struct KeyEvent {
        std::uint16_t code = 0;  // evdev KEY_*
        bool down = false;
        bool operator==(const KeyEvent&) const = default;
    };

    // Creates the device; null when `uinputPath` cannot be opened or the device not made.
    static std::shared_ptr<UinputEventPoster> open(const std::filesystem::path& uinputPath = "/dev/uinput",
                                                   const std::filesystem::path& inputFolder = "/dev/input");
    // Writes events to `fd` (taken over) as a created device would receive them, and reads
    // modifiers from the keyboards in `inputFolder`.
    static std::shared_ptr<UinputEventPoster> overDescriptor(int fd, const std::filesystem::path& inputFolder);
    ~UinputEventPoster() override;

    std::shared_ptr<EventSource> createSource(std::int64_t userData) override;
    std::uint64_t hardwareModifierFlags() override;

    // The device's name.
    static std::string deviceName();
    // The key presses and releases that post `event`; nullopt when it cannot be posted
    // (a key without an evdev code, text the US layout cannot type).
    static std::optional<std::vector<KeyEvent>> plan(const SyntheticKeyEvent& event);
    // Posts `event`; false (nothing written) when plan() refuses it or the write fails.
    bool post(const SyntheticKeyEvent& event);

private:
    UinputEventPoster(int fd, bool created, std::filesystem::path inputFolder);
    int fd_;
    bool created_;
    std::filesystem::path inputFolder_;
};

}  // namespace platform
