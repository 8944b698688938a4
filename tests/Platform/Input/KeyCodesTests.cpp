/*
 * Checks the key code table and its lookups. Each evdev code must own one row, and every virtual
 * key that a shortcut can name by label must map back to an evdev code. Evdev and XKB keycodes
 * must give the same virtual keys, and modifier rows must carry their general and side flags. Qt
 * keys and mouse buttons must convert in both directions. A lookup that finds nothing is expected
 * to test false, while a real mapping to 0 (the A key) still compares equal to 0.
 */
#include <gtest/gtest.h>

#include <set>

#include <linux/input-event-codes.h>

#include "Platform/Input/EventTap.h"
#include "Platform/Input/KeyCodes.h"

using namespace platform;

TEST(KeyCodes, TableIsOneRowPerEvdevCode) {
    std::set<unsigned> evdev;
    // insert().second is false on a repeat, so the failure message names the duplicated evdev
    // code.
    for (auto& row : keyCodeTable()) EXPECT_TRUE(evdev.insert(row.evdev).second) << row.evdev;
    // Every key the shortcuts can name by label is reachable from a Linux key.
    const std::set<std::uint16_t> labelled{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  11, 12, 13, 14, 15, 16, 17,
                                           32, 31, 34, 35, 37, 38, 40, 45, 46, 18, 19, 20, 21, 23, 22, 26, 28,
                                           25, 29, 27, 24, 33, 30, 41, 39, 43, 47, 44, 42, 50, 36, 48, 49, 51,
                                           53, 117, 123, 124, 125, 126, 115, 119, 116, 121, 122, 120, 99, 118, 96, 97,
                                           98, 100, 101, 109, 103, 111, 105, 107, 113, 106, 64, 79, 80, 90, 112};
    // The set drops duplicates, so a repeated entry in the list above would shrink it below 82 and
    // show up here.
    ASSERT_EQ(labelled.size(), 82u);
    // Only the existence of a reverse mapping is checked here, not which evdev code comes back.
    for (auto code : labelled) EXPECT_TRUE(evdevFromVirtualKey(code)) << code;
}

TEST(KeyCodes, EvdevKeysMapToTheStoredPositions) {
    struct Case {
        unsigned evdev;
        std::uint16_t virtualKey;
    } cases[] = {{KEY_A, 0},       {KEY_S, 1},        {KEY_Q, 12},      {KEY_Z, 6},         {KEY_1, 18},
                 {KEY_5, 23},      {KEY_6, 22},       {KEY_0, 29},      {KEY_SPACE, 49},    {KEY_ESC, 53},
                 {KEY_ENTER, 36},  {KEY_TAB, 48},     {KEY_BACKSPACE, 51}, {KEY_DELETE, 117}, {KEY_GRAVE, 50},
                 {KEY_COMMA, 43},  {KEY_DOT, 47},     {KEY_LEFT, 123},  {KEY_UP, 126},      {KEY_HOME, 115},
                 {KEY_PAGEDOWN, 121}, {KEY_F1, 122},  {KEY_F4, 118},    {KEY_F12, 111},     {KEY_F13, 105},
                 {KEY_F20, 90},    {KEY_LEFTMETA, 55}, {KEY_RIGHTMETA, 54}, {KEY_LEFTALT, 58}, {KEY_RIGHTALT, 61},
                 {KEY_LEFTCTRL, 59}, {KEY_RIGHTCTRL, 62}, {KEY_LEFTSHIFT, 56}, {KEY_RIGHTSHIFT, 60},
                 {KEY_CAPSLOCK, 57}, {KEY_FN, 63},    {KEY_KP0, 82},    {KEY_KPENTER, 76}, {KEY_SYSRQ, 112}};
    for (auto& c : cases) {
        EXPECT_EQ(virtualKeyFromEvdev(c.evdev), c.virtualKey) << c.evdev;
        // XKB keycodes are the evdev codes offset by 8, so both lookups must agree on every case.
        EXPECT_EQ(virtualKeyFromXkbKeycode(c.evdev + 8), c.virtualKey) << c.evdev;
    }
    EXPECT_FALSE(virtualKeyFromEvdev(KEY_POWER));
    // Keycode 3 lies below the offset of 8 and so has no evdev code to map from.
    EXPECT_FALSE(virtualKeyFromXkbKeycode(3));
    // One round trip in the other direction: Space's virtual key 49 leads back to KEY_SPACE.
    EXPECT_EQ(evdevFromVirtualKey(49), KEY_SPACE);
}

// Fn and Caps Lock carry only a general flag (side 0), and a plain letter carries neither.
TEST(KeyCodes, ModifierRowsCarryTheirFlags) {
    struct Case {
        unsigned evdev;
        std::uint64_t flag;
        std::uint64_t side;
    } cases[] = {{KEY_LEFTMETA, EventFlags::command, EventFlags::leftCommand},
                 {KEY_RIGHTMETA, EventFlags::command, EventFlags::rightCommand},
                 {KEY_LEFTALT, EventFlags::option, EventFlags::leftOption},
                 {KEY_RIGHTALT, EventFlags::option, EventFlags::rightOption},
                 {KEY_LEFTCTRL, EventFlags::control, EventFlags::leftControl},
                 {KEY_RIGHTCTRL, EventFlags::control, EventFlags::rightControl},
                 {KEY_LEFTSHIFT, EventFlags::shift, EventFlags::leftShift},
                 {KEY_RIGHTSHIFT, EventFlags::shift, EventFlags::rightShift},
                 {KEY_FN, EventFlags::function, 0},
                 {KEY_CAPSLOCK, EventFlags::alphaShift, 0},
                 {KEY_A, 0, 0}};
    for (auto& c : cases) {
        auto* row = keyCodeRowForEvdev(c.evdev);
        // ASSERT stops the test before a missing row would be dereferenced.
        ASSERT_TRUE(row) << c.evdev;
        EXPECT_EQ(row->modifierFlag, c.flag) << c.evdev;
        EXPECT_EQ(row->sideFlag, c.side) << c.evdev;
    }
}

TEST(KeyCodes, QtKeysAndMouseButtons) {
    struct Case {
        int qt;
        std::optional<std::uint16_t> virtualKey;
    } cases[] = {{'A', 0},         {'a', 0},          {'Z', 6},          {'0', 29},         {' ', 49},
                 {',', 43},        {'`', 50},         {0x01000000, 53},  {0x01000004, 36},  {0x01000005, 76},
                 {0x01000003, 51}, {0x01000007, 117}, {0x01000030, 122}, {0x01000043, 90},  {0x01000053, 55},
                 {0x01000023, 58}, {0x01000021, 59},  {0x01000020, 56},  {0x01000009, 112} /* Print */,
                 {0x21, std::nullopt} /* ! */};
    // Letters match in either case, so 'a' and 'A' both give 0, and '!' has no virtual key;
    // std::hex prints the failing Qt code in hex.
    for (auto& c : cases) EXPECT_EQ(virtualKeyFromQtKey(c.qt), c.virtualKey) << std::hex << c.qt;

    // Mouse buttons are numbered from 0 for left through 6 for back, and a keyboard key is no
    // button.
    EXPECT_EQ(mouseButtonFromEvdev(BTN_LEFT), 0);
    EXPECT_EQ(mouseButtonFromEvdev(BTN_RIGHT), 1);
    EXPECT_EQ(mouseButtonFromEvdev(BTN_MIDDLE), 2);
    EXPECT_EQ(mouseButtonFromEvdev(BTN_SIDE), 3);
    EXPECT_EQ(mouseButtonFromEvdev(BTN_EXTRA), 4);
    EXPECT_EQ(mouseButtonFromEvdev(BTN_FORWARD), 5);
    EXPECT_EQ(mouseButtonFromEvdev(BTN_BACK), 6);
    EXPECT_FALSE(mouseButtonFromEvdev(KEY_A));
    // The reverse lookup returns the same evdev button, and a number outside 0–6 such as 99 gives
    // none.
    EXPECT_EQ(evdevFromMouseButton(4), BTN_EXTRA);
    EXPECT_FALSE(evdevFromMouseButton(99));
}
