#pragma once
// The one table between Linux key codes (evdev KEY_*, and the XKB key codes that
// X11, Wayland and Qt's native scan codes report: evdev + 8), Qt key values, and the
// virtual key codes and event-flag bits stored in shortcuts (the ANSI key positions:
// 0 A, 49 Space, 53 Escape, ...). Super is command, Alt is option.
#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

struct KeyCodeRow {
    std::uint16_t evdev = 0;          // KEY_*
    std::uint16_t virtualKey = 0;     // stored virtual key code
    int qtKey = 0;                    // Qt::Key value, 0 when Qt names no such key
    std::uint64_t modifierFlag = 0;   // EventFlags bit for modifier keys, else 0
    std::uint64_t sideFlag = 0;       // device-dependent left/right bit, else 0
};

// Every row, in evdev order.
const std::vector<KeyCodeRow>& keyCodeTable();

// Row of an evdev key code; none for codes outside the table.
const KeyCodeRow* keyCodeRowForEvdev(unsigned evdevCode);

std::optional<std::uint16_t> virtualKeyFromEvdev(unsigned evdevCode);
// X11/Wayland key code (what QKeyEvent::nativeScanCode gives on Linux).
std::optional<std::uint16_t> virtualKeyFromXkbKeycode(unsigned xkbKeycode);
// Qt::Key value; layout-dependent, so the native scan code is preferred where known.
std::optional<std::uint16_t> virtualKeyFromQtKey(int qtKey);
// The evdev code at a virtual key's position.
std::optional<std::uint16_t> evdevFromVirtualKey(std::uint16_t virtualKey);

// Mouse button number of an evdev button code: BTN_LEFT 0, BTN_RIGHT 1, BTN_MIDDLE 2,
// BTN_SIDE 3, BTN_EXTRA 4, BTN_FORWARD 5, BTN_BACK 6, BTN_TASK 7.
std::optional<std::int64_t> mouseButtonFromEvdev(unsigned evdevCode);
std::optional<unsigned> evdevFromMouseButton(std::int64_t buttonNumber);

}  // namespace platform
