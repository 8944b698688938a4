#pragma once
// Keys and text posted into the X11 session through the XTEST extension, on a display
// connection of our own: that connection is the marker of our events (the input tap sees
// only real devices, never XTEST's virtual keyboard).
//
// Keys go by keysym, so Command+V means "v" with Control whatever the layout; Command
// becomes Control (Control and Shift when a terminal has the focus, where Control+V is
// taken). Text goes character by character: a character the keymap holds at its first or
// shifted level is typed there, any other through a spare keycode that is remapped to
// it for the moment and put back afterwards. Modifiers the user still holds are released
// before each post and pressed again after it, so they never combine with what we type.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Input/EventPoster.h"

namespace platform {

class XTestEventPoster final : public EventPoster, public std::enable_shared_from_this<XTestEventPoster> {
public:
    // Opens `display` (nullopt: $DISPLAY). Null when there is no X server to reach or
    // it lacks XTEST.
    static std::shared_ptr<XTestEventPoster> open(const std::optional<std::string>& display = std::nullopt);
    ~XTestEventPoster() override;

    std::shared_ptr<EventSource> createSource(std::int64_t userData) override;
    // From the server's key state (XQueryKeymap) and Caps Lock's lock state.
    std::uint64_t hardwareModifierFlags() override;

    // Posts one key event (see EventSource::post); false when nothing could be posted.
    bool post(const SyntheticKeyEvent& event);
    // Types `text`; false (nothing typed) when a character has no keysym or no keycode
    // can carry it.
    bool typeText(const std::string& text);

    // The keysym of a virtual key (its character on the ANSI layout, or its function);
    // 0 for keys without one.
    static unsigned long keysymForVirtualKey(std::uint16_t virtualKey);
    // The keysym that types `codePoint`: Latin-1 keysyms for Latin-1, Unicode keysyms
    // (0x01000000 + code point) beyond; Return and Tab for newline and tab; 0 for other
    // control characters.
    static unsigned long keysymForCodePoint(char32_t codePoint);
    // Whether the window class names a terminal emulator (pasting there is Ctrl+Shift+V).
    static bool isTerminalClass(const std::string& windowClass);

private:
    struct Impl;
    explicit XTestEventPoster(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
