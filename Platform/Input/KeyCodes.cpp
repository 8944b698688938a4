/*
 * Translates between key identities: Linux evdev key codes, X keycodes, Qt key values and the
 * stored virtual key codes, plus evdev mouse buttons and button numbers. One table, built once,
 * lists each physical key with its virtual code, its Qt value (0 for none) and, for modifier keys,
 * its EventFlags bits. It is sorted by evdev code and indexed by three hash maps, all created on
 * first use. Lookups of codes outside the table give nullopt or null rather than failing.
 */
#include "Platform/Input/KeyCodes.h"

#include <algorithm>
#include <unordered_map>

#include <linux/input-event-codes.h>

#include "Platform/Input/EventTap.h"

namespace platform {

namespace {

// Qt::Key values (stable across Qt 5 and 6).
namespace Qt {
constexpr int Key_Escape = 0x01000000, Key_Tab = 0x01000001, Key_Backspace = 0x01000003, Key_Return = 0x01000004,
              Key_Enter = 0x01000005, Key_Insert = 0x01000006, Key_Delete = 0x01000007, Key_Clear = 0x0100000b,
              Key_Home = 0x01000010, Key_End = 0x01000011, Key_Left = 0x01000012, Key_Up = 0x01000013,
              Key_Right = 0x01000014, Key_Down = 0x01000015, Key_PageUp = 0x01000016, Key_PageDown = 0x01000017,
              Key_Shift = 0x01000020, Key_Control = 0x01000021, Key_Alt = 0x01000023, Key_Super_L = 0x01000053,
              Key_Super_R = 0x01000054, Key_Print = 0x01000009,
              Key_CapsLock = 0x01000024, Key_F1 = 0x01000030, Key_Menu = 0x01000055, Key_Help = 0x01000058,
              Key_VolumeDown = 0x01000070, Key_VolumeMute = 0x01000071, Key_VolumeUp = 0x01000072,
              Key_Space = 0x20, Key_Apostrophe = 0x27, Key_Comma = 0x2c, Key_Minus = 0x2d, Key_Period = 0x2e,
              Key_Slash = 0x2f, Key_0 = 0x30, Key_Semicolon = 0x3b, Key_Equal = 0x3d, Key_A = 0x41,
              Key_BracketLeft = 0x5b, Key_Backslash = 0x5c, Key_BracketRight = 0x5d, Key_QuoteLeft = 0x60,
              Key_yen = 0xa5;
// Qt letter keys run in order from Key_A, so letter('Q') is 0x41 + 16 = 0x51. digit and f work the
// same way from Key_0 and Key_F1, so f(12) is Key_F1 + 11.
constexpr int letter(char c) { return Key_A + (c - 'A'); }
constexpr int digit(int d) { return Key_0 + d; }
constexpr int f(int n) { return Key_F1 + (n - 1); }
}  // namespace Qt

namespace F = EventFlags;

// Each row gives the evdev code, the stored virtual key, and the Qt key, or 0 when Qt lookups
// should not find the key. Modifier rows also give the EventFlags bit for the modifier and the bit
// for its side, which is 0 when there is no side, as for Caps Lock and Fn.
std::vector<KeyCodeRow> buildTable() {
    std::vector<KeyCodeRow> rows{
        {KEY_ESC, 53, Qt::Key_Escape},
        {KEY_1, 18, Qt::digit(1)}, {KEY_2, 19, Qt::digit(2)}, {KEY_3, 20, Qt::digit(3)}, {KEY_4, 21, Qt::digit(4)},
        {KEY_5, 23, Qt::digit(5)}, {KEY_6, 22, Qt::digit(6)}, {KEY_7, 26, Qt::digit(7)}, {KEY_8, 28, Qt::digit(8)},
        {KEY_9, 25, Qt::digit(9)}, {KEY_0, 29, Qt::digit(0)},
        {KEY_MINUS, 27, Qt::Key_Minus}, {KEY_EQUAL, 24, Qt::Key_Equal}, {KEY_BACKSPACE, 51, Qt::Key_Backspace},
        {KEY_TAB, 48, Qt::Key_Tab},
        {KEY_Q, 12, Qt::letter('Q')}, {KEY_W, 13, Qt::letter('W')}, {KEY_E, 14, Qt::letter('E')},
        {KEY_R, 15, Qt::letter('R')}, {KEY_T, 17, Qt::letter('T')}, {KEY_Y, 16, Qt::letter('Y')},
        {KEY_U, 32, Qt::letter('U')}, {KEY_I, 34, Qt::letter('I')}, {KEY_O, 31, Qt::letter('O')},
        {KEY_P, 35, Qt::letter('P')}, {KEY_LEFTBRACE, 33, Qt::Key_BracketLeft},
        {KEY_RIGHTBRACE, 30, Qt::Key_BracketRight}, {KEY_ENTER, 36, Qt::Key_Return},
        {KEY_LEFTCTRL, 59, Qt::Key_Control, F::control, F::leftControl},
        {KEY_A, 0, Qt::letter('A')}, {KEY_S, 1, Qt::letter('S')}, {KEY_D, 2, Qt::letter('D')},
        {KEY_F, 3, Qt::letter('F')}, {KEY_G, 5, Qt::letter('G')}, {KEY_H, 4, Qt::letter('H')},
        {KEY_J, 38, Qt::letter('J')}, {KEY_K, 40, Qt::letter('K')}, {KEY_L, 37, Qt::letter('L')},
        {KEY_SEMICOLON, 41, Qt::Key_Semicolon}, {KEY_APOSTROPHE, 39, Qt::Key_Apostrophe},
        {KEY_GRAVE, 50, Qt::Key_QuoteLeft},
        {KEY_LEFTSHIFT, 56, Qt::Key_Shift, F::shift, F::leftShift},
        {KEY_BACKSLASH, 42, Qt::Key_Backslash},
        {KEY_Z, 6, Qt::letter('Z')}, {KEY_X, 7, Qt::letter('X')}, {KEY_C, 8, Qt::letter('C')},
        {KEY_V, 9, Qt::letter('V')}, {KEY_B, 11, Qt::letter('B')}, {KEY_N, 45, Qt::letter('N')},
        {KEY_M, 46, Qt::letter('M')}, {KEY_COMMA, 43, Qt::Key_Comma}, {KEY_DOT, 47, Qt::Key_Period},
        {KEY_SLASH, 44, Qt::Key_Slash},
        {KEY_RIGHTSHIFT, 60, 0, F::shift, F::rightShift},
        {KEY_KPASTERISK, 67, 0},
        {KEY_LEFTALT, 58, Qt::Key_Alt, F::option, F::leftOption},
        {KEY_SPACE, 49, Qt::Key_Space},
        {KEY_CAPSLOCK, 57, Qt::Key_CapsLock, F::alphaShift, 0},
        {KEY_F1, 122, Qt::f(1)}, {KEY_F2, 120, Qt::f(2)}, {KEY_F3, 99, Qt::f(3)}, {KEY_F4, 118, Qt::f(4)},
        {KEY_F5, 96, Qt::f(5)}, {KEY_F6, 97, Qt::f(6)}, {KEY_F7, 98, Qt::f(7)}, {KEY_F8, 100, Qt::f(8)},
        {KEY_F9, 101, Qt::f(9)}, {KEY_F10, 109, Qt::f(10)},
        // Print Screen has no position of its own among the stored codes; it takes one
        // that they leave unassigned.
        {KEY_SYSRQ, 112, Qt::Key_Print},
        {KEY_NUMLOCK, 71, Qt::Key_Clear},  // the keypad Clear key sits where Num Lock is
        {KEY_KP7, 89, 0}, {KEY_KP8, 91, 0}, {KEY_KP9, 92, 0}, {KEY_KPMINUS, 78, 0},
        {KEY_KP4, 86, 0}, {KEY_KP5, 87, 0}, {KEY_KP6, 88, 0}, {KEY_KPPLUS, 69, 0},
        {KEY_KP1, 83, 0}, {KEY_KP2, 84, 0}, {KEY_KP3, 85, 0}, {KEY_KP0, 82, 0}, {KEY_KPDOT, 65, 0},
        {KEY_102ND, 10, 0},
        {KEY_F11, 103, Qt::f(11)}, {KEY_F12, 111, Qt::f(12)},
        {KEY_RO, 94, 0},
        {KEY_KPENTER, 76, Qt::Key_Enter},
        {KEY_RIGHTCTRL, 62, 0, F::control, F::rightControl},
        {KEY_KPSLASH, 75, 0},
        {KEY_RIGHTALT, 61, 0, F::option, F::rightOption},
        {KEY_HOME, 115, Qt::Key_Home}, {KEY_UP, 126, Qt::Key_Up}, {KEY_PAGEUP, 116, Qt::Key_PageUp},
        {KEY_LEFT, 123, Qt::Key_Left}, {KEY_RIGHT, 124, Qt::Key_Right}, {KEY_END, 119, Qt::Key_End},
        {KEY_DOWN, 125, Qt::Key_Down}, {KEY_PAGEDOWN, 121, Qt::Key_PageDown},
        {KEY_INSERT, 114, Qt::Key_Insert},  // the Help key sits where Insert is
        {KEY_DELETE, 117, Qt::Key_Delete},
        {KEY_MUTE, 74, Qt::Key_VolumeMute}, {KEY_VOLUMEDOWN, 73, Qt::Key_VolumeDown},
        {KEY_VOLUMEUP, 72, Qt::Key_VolumeUp},
        {KEY_KPEQUAL, 81, 0},
        {KEY_KPCOMMA, 95, 0},
        {KEY_YEN, 93, Qt::Key_yen},
        {KEY_LEFTMETA, 55, Qt::Key_Super_L, F::command, F::leftCommand},
        {KEY_RIGHTMETA, 54, Qt::Key_Super_R, F::command, F::rightCommand},
        {KEY_COMPOSE, 110, Qt::Key_Menu},
        {KEY_HELP, 114, Qt::Key_Help},
        {KEY_F13, 105, Qt::f(13)}, {KEY_F14, 107, Qt::f(14)}, {KEY_F15, 113, Qt::f(15)}, {KEY_F16, 106, Qt::f(16)},
        {KEY_F17, 64, Qt::f(17)}, {KEY_F18, 79, Qt::f(18)}, {KEY_F19, 80, Qt::f(19)}, {KEY_F20, 90, Qt::f(20)},
        {KEY_FN, 63, 0, F::function, 0},
    };
    // Sorting by evdev code leaves keyCodeTable() ordered by code. stable_sort keeps the listed
    // order for equal codes, so the row listed first is the one Index records, because emplace
    // never overwrites.
    std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.evdev < b.evdev; });
    return rows;
}

// Built from the already sorted rows. byEvdev stores row positions, so the rows must not be
// reordered after construction.
struct Index {
    std::vector<KeyCodeRow> rows = buildTable();
    std::unordered_map<unsigned, std::size_t> byEvdev;
    std::unordered_map<int, std::uint16_t> byQt;
    std::unordered_map<std::uint16_t, std::uint16_t> evdevByVirtual;
    Index() {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            byEvdev.emplace(rows[i].evdev, i);
            // Rows with qtKey 0 stay out of byQt, so keys such as the right-hand Shift and the
            // keypad digits cannot be found from a Qt key.
            if (rows[i].qtKey) byQt.emplace(rows[i].qtKey, rows[i].virtualKey);
            // Insert and Help both map to virtual key 114. KEY_INSERT has the lower evdev code, so
            // evdevFromVirtualKey(114) gives KEY_INSERT.
            evdevByVirtual.emplace(rows[i].virtualKey, rows[i].evdev);  // the first (lowest) evdev code wins
        }
    }
};

// This is a function-local static, so the table and maps are built on the first lookup from any
// thread. C++ static-initialisation rules make that happen exactly once.
const Index& index() {
    static const Index idx;
    return idx;
}

// Evdev mouse buttons paired with button numbers. Left and right take 0 and 1, middle takes 2, and
// further buttons take 3 and up, matching InputEvent's numbering.
constexpr std::pair<unsigned, std::int64_t> kButtons[] = {
    {BTN_LEFT, 0}, {BTN_RIGHT, 1}, {BTN_MIDDLE, 2}, {BTN_SIDE, 3},
    {BTN_EXTRA, 4}, {BTN_FORWARD, 5}, {BTN_BACK, 6}, {BTN_TASK, 7},
};

}  // namespace

// The table is sorted by evdev code, and the returned reference stays valid for the program's
// lifetime.
const std::vector<KeyCodeRow>& keyCodeTable() { return index().rows; }

// Returns a pointer into the static table, or null for evdev codes it does not list.
const KeyCodeRow* keyCodeRowForEvdev(unsigned evdevCode) {
    auto& idx = index();
    auto it = idx.byEvdev.find(evdevCode);
    return it == idx.byEvdev.end() ? nullptr : &idx.rows[it->second];
}

std::optional<std::uint16_t> virtualKeyFromEvdev(unsigned evdevCode) {
    if (auto* row = keyCodeRowForEvdev(evdevCode)) return row->virtualKey;
    return std::nullopt;
}

// X keycodes are evdev codes plus 8, so 38 becomes evdev 30 (KEY_A) and then virtual key 0. Values
// below 8 have no evdev code and give nullopt rather than wrapping around.
std::optional<std::uint16_t> virtualKeyFromXkbKeycode(unsigned xkbKeycode) {
    if (xkbKeycode < 8) return std::nullopt;
    return virtualKeyFromEvdev(xkbKeycode - 8);
}

// Only the key value is matched; modifier bits in qtKey are not stripped. For example, 'a' (0x61)
// is lowered by 0x20 to Key_A and yields virtual key 0. Keys whose row has no Qt value give
// nullopt.
std::optional<std::uint16_t> virtualKeyFromQtKey(int qtKey) {
    // Qt reports lower-case letters as their upper-case key.
    if (qtKey >= 'a' && qtKey <= 'z') qtKey -= 'a' - 'A';
    auto& idx = index();
    auto it = idx.byQt.find(qtKey);
    if (it == idx.byQt.end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint16_t> evdevFromVirtualKey(std::uint16_t virtualKey) {
    auto& idx = index();
    auto it = idx.evdevByVirtual.find(virtualKey);
    if (it == idx.evdevByVirtual.end()) return std::nullopt;
    return it->second;
}

// A linear scan over the eight pairs in kButtons. Any other evdev code gives nullopt, and so does
// a code in the key range.
std::optional<std::int64_t> mouseButtonFromEvdev(unsigned evdevCode) {
    for (auto [code, number] : kButtons)
        if (code == evdevCode) return number;
    return std::nullopt;
}

// The reverse scan of the same pairs. Numbers outside 0 to 7 give nullopt.
std::optional<unsigned> evdevFromMouseButton(std::int64_t buttonNumber) {
    for (auto [code, number] : kButtons)
        if (number == buttonNumber) return code;
    return std::nullopt;
}

}  // namespace platform
