/*
 * Posts keys and text to an X server through the XTEST extension. For a key event it looks up the
 * keysym of the virtual key, then that keysym's keycode in the live keymap, falling back to the
 * evdev code plus 8. The key-down releases the modifiers the user holds and presses the event's
 * own, recording both in Impl so the key-up can undo them in reverse. Text is decoded from UTF-8
 * into keysyms and typed through the keymap, or through spare keycodes remapped for it in batches.
 * Impl's mutex serializes every use of the Display and of this recorded state.
 */
#include "Platform/Input/Posting/XTestEventPoster.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <chrono>
#include <thread>
#include <utility>

#include "Platform/Core/AppIdentity.h"
#include "Platform/Input/KeyCodes.h"
#include "Platform/Input/Posting/PosterSource.h"
#include "Platform/Log/Log.h"

namespace platform {

namespace {

// One virtual key code and the keysym that post() looks up in the keymap for it.
struct VirtualKeySym {
    std::uint16_t virtualKey;
    unsigned long keysym;
};

// ANSI positions and function keys by their keysyms.
constexpr std::array<VirtualKeySym, 74> virtualKeySyms{{
    {0, XK_a},  {1, XK_s},  {2, XK_d},  {3, XK_f},  {4, XK_h},  {5, XK_g},  {6, XK_z},  {7, XK_x},
    {8, XK_c},  {9, XK_v},  {11, XK_b}, {12, XK_q}, {13, XK_w}, {14, XK_e}, {15, XK_r}, {16, XK_y},
    {17, XK_t}, {18, XK_1}, {19, XK_2}, {20, XK_3}, {21, XK_4}, {22, XK_6}, {23, XK_5}, {24, XK_equal},
    {25, XK_9}, {26, XK_7}, {27, XK_minus}, {28, XK_8}, {29, XK_0}, {30, XK_bracketright}, {31, XK_o},
    {32, XK_u}, {33, XK_bracketleft}, {34, XK_i}, {35, XK_p}, {36, XK_Return}, {37, XK_l}, {38, XK_j},
    {39, XK_apostrophe}, {40, XK_k}, {41, XK_semicolon}, {42, XK_backslash}, {43, XK_comma}, {44, XK_slash},
    {45, XK_n}, {46, XK_m}, {47, XK_period}, {48, XK_Tab}, {49, XK_space}, {50, XK_grave}, {51, XK_BackSpace},
    {53, XK_Escape}, {55, XK_Super_L}, {56, XK_Shift_L}, {57, XK_Caps_Lock}, {58, XK_Alt_L}, {59, XK_Control_L},
    {60, XK_Shift_R}, {61, XK_Alt_R}, {62, XK_Control_R}, {96, XK_F5}, {97, XK_F6}, {98, XK_F7}, {99, XK_F3},
    {100, XK_F8}, {101, XK_F9}, {109, XK_F10}, {103, XK_F11}, {111, XK_F12}, {115, XK_Home}, {116, XK_Prior},
    {117, XK_Delete}, {119, XK_End}, {121, XK_Next},
}};

// Searched after virtualKeySyms by keysymForVirtualKey(); a code found in neither table gives
// keysym 0.
constexpr std::array<VirtualKeySym, 7> moreVirtualKeySyms{{
    {118, XK_F4}, {120, XK_F2}, {122, XK_F1}, {123, XK_Left}, {124, XK_Right}, {125, XK_Down}, {126, XK_Up},
}};

// Keys released around a posted key. The two ISO level keys count here but yield no flag in
// flagOfModifierKeysym().
bool isModifierKeysym(KeySym s) {
    switch (s) {
        case XK_Shift_L: case XK_Shift_R: case XK_Control_L: case XK_Control_R: case XK_Alt_L: case XK_Alt_R:
        case XK_Meta_L: case XK_Meta_R: case XK_Super_L: case XK_Super_R: case XK_Hyper_L: case XK_Hyper_R:
        case XK_ISO_Level3_Shift: case XK_Mode_switch:
            return true;
        default:
            return false;
    }
}

// Alt and Meta give option, Super and Hyper give command, following the Super-is-command rule of
// the key-code table.
std::uint64_t flagOfModifierKeysym(KeySym s) {
    switch (s) {
        case XK_Shift_L: case XK_Shift_R: return event_flags::shift;
        case XK_Control_L: case XK_Control_R: return event_flags::control;
        case XK_Alt_L: case XK_Alt_R: case XK_Meta_L: case XK_Meta_R: return event_flags::option;
        case XK_Super_L: case XK_Super_R: case XK_Hyper_L: case XK_Hyper_R: return event_flags::command;
        default: return 0;
    }
}

// `valid` becomes true only when every byte was consumed. A bad lead byte (a stray continuation
// byte, or 0xF8 and above), a truncated sequence or a wrong continuation byte returns early with
// the points decoded so far and `valid` false. Example: 0xC3 0xA9 has one extra byte, starts at
// 0x03 and gives (0x03 << 6) | 0x29 = 0xE9.
std::vector<char32_t> decodeUtf8(const std::string& text, bool& valid) {
    std::vector<char32_t> out;
    valid = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size() + (extra == 0 ? 1 : 0)) return out;
        if (i + static_cast<std::size_t>(extra) > text.size() - 1) return out;
        char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1Fu) : extra == 2 ? (c & 0x0Fu) : (c & 0x07u);
        for (int k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xC0) != 0x80) return out;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    valid = true;
    return out;
}

// Installed around requests that may fail, such as a keycode the server rejects, so the error is
// dropped rather than reaching Xlib's default handler, which ends the process.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

struct XTestEventPoster::Impl {
    std::mutex mutex;
    Display* display = nullptr;
    // These are placeholders until open() fills them from XDisplayKeycodes().
    int minKeycode = 8, maxKeycode = 255;
    // Modifier keys we released on a key-down, pressed again on its key-up.
    std::vector<KeyCode> releasedForKey;
    // The modifiers post() pressed for the current key, released in reverse on its key-up.
    std::vector<KeyCode> pressedForKey;
    // 0 when no key-down is outstanding. Only one key is tracked, so each key-down is expected to
    // get its key-up before the next key-down.
    KeyCode pressedKey = 0;
    // Keysyms per keycode of the last keymap read by typeText(), used as the width of remapping
    // entries.
    int perKeycode = 2;
    // Spare keycodes remapped to a character, oldest first. They keep it until the
    // poster goes (or the keycode is needed for another character): a client may read
    // the keymap again well after it received the key, and must still find it there.
    std::vector<std::pair<KeyCode, KeySym>> assigned;

    ~Impl() {
        // Remapped keycodes are cleared while the display is still open.
        restoreKeymap();
        if (display) XCloseDisplay(display);
    }

    struct Keymap {
        int perKeycode = 0;
        std::vector<KeySym> syms;  // (max - min + 1) * perKeycode
    };

    Keymap keymap() {
        Keymap k;
        const int count = maxKeycode - minKeycode + 1;
        // One request covers the whole keycode range; on failure syms stays empty.
        KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(minKeycode), count, &k.perKeycode);
        if (syms) {
            k.syms.assign(syms, syms + static_cast<std::size_t>(count) * static_cast<std::size_t>(k.perKeycode));
            XFree(syms);
        }
        return k;
    }

    KeySym symAt(const Keymap& k, int keycode, int level) const {
        if (level >= k.perKeycode) return NoSymbol;
        // The layout is row-major: keycode 38 at level 1, with minimum 8 and 4 keysyms per
        // keycode, is index (38 - 8) * 4 + 1 = 121.
        return k.syms[static_cast<std::size_t>(keycode - minKeycode) * static_cast<std::size_t>(k.perKeycode) +
                      static_cast<std::size_t>(level)];
    }

    // The keycode and level (0 plain, 1 shifted) that type `sym` in the current map.
    std::optional<std::pair<KeyCode, int>> find(const Keymap& k, KeySym sym) const {
        // Every level-0 placement is searched before any level-1 one, so an unshifted key wins
        // over a shifted one wherever it lies.
        for (int level = 0; level < 2; ++level)
            for (int code = minKeycode; code <= maxKeycode; ++code)
                if (symAt(k, code, level) == sym) return std::pair{static_cast<KeyCode>(code), level};
        return std::nullopt;
    }

    // Keycodes that carry nothing in the user's keymap, ours to remap: those we
    // remapped before first (least recently assigned first), then the empty ones.
    std::vector<KeyCode> spareKeycodes(const Keymap& k) const {
        std::vector<KeyCode> spare;
        for (const auto& a : assigned) spare.push_back(a.first);
        // Empty keycodes come from the top of the range down. Assigned ones are skipped here,
        // since they are listed already and no longer empty.
        for (int code = maxKeycode; code >= minKeycode; --code) {
            if (std::any_of(assigned.begin(), assigned.end(), [&](const auto& a) { return a.first == code; }))
                continue;
            bool empty = true;
            for (int level = 0; level < k.perKeycode && empty; ++level) empty = symAt(k, code, level) == NoSymbol;
            if (empty) spare.push_back(static_cast<KeyCode>(code));
        }
        return spare;
    }

    // Remaps a spare keycode to `sym` (both levels); false when it carries it already.
    bool assign(KeyCode code, KeySym sym) {
        // Reassignment moves the entry to the end of `assigned`, which keeps it ordered from least
        // to most recently assigned.
        auto it = std::find_if(assigned.begin(), assigned.end(), [&](const auto& a) { return a.first == code; });
        if (it != assigned.end()) {
            if (it->second == sym) return false;
            assigned.erase(it);
        }
        // Both levels carry the keysym, so Shift or Caps Lock held while typing still gives the
        // same character. There are at least two slots even when the map reported fewer.
        std::vector<KeySym> entry(static_cast<std::size_t>(std::max(perKeycode, 2)), NoSymbol);
        entry[0] = sym;
        entry[1] = sym;
        XChangeKeyboardMapping(display, code, static_cast<int>(entry.size()), entry.data(), 1);
        assigned.emplace_back(code, sym);
        return true;
    }

    // Puts every remapped keycode back to carrying nothing.
    void restoreKeymap() {
        if (!display || assigned.empty()) return;
        // Errors are ignored and flushed by XSync before the previous handler comes back, so a
        // failed restore cannot end the process.
        auto* previous = XSetErrorHandler(ignoreErrors);
        for (const auto& a : assigned) {
            std::vector<KeySym> entry(static_cast<std::size_t>(std::max(perKeycode, 2)), NoSymbol);
            XChangeKeyboardMapping(display, a.first, static_cast<int>(entry.size()), entry.data(), 1);
        }
        assigned.clear();
        XSync(display, False);
        XSetErrorHandler(previous);
    }

    KeyCode keycodeOf(KeySym sym) { return XKeysymToKeycode(display, sym); }

    void key(KeyCode code, bool down) { XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime); }

    // Modifier keys the server has down now.
    std::vector<KeyCode> heldModifiers() {
        // XQueryKeymap fills 32 bytes, one bit per keycode 0..255: keycode / 8 is the byte and
        // keycode % 8 the bit.
        char keys[32];
        XQueryKeymap(display, keys);
        std::vector<KeyCode> held;
        for (int code = minKeycode; code <= maxKeycode; ++code) {
            if (!(keys[code / 8] & (1 << (code % 8)))) continue;
            // The level-0 keysym of group 0 decides whether a down key is a modifier.
            const KeySym sym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0);
            if (isModifierKeysym(sym)) held.push_back(static_cast<KeyCode>(code));
        }
        return held;
    }

    bool capsLockOn() {
        unsigned int state = 0;
        // Bit 0 of the core keyboard's indicator state is taken as Caps Lock; the result is false
        // when the state cannot be read.
        if (XkbGetIndicatorState(display, XkbUseCoreKbd, &state) == Success) return (state & 1u) != 0;
        return false;
    }

    std::string focusedWindowClass() {
        Window focus = 0;
        // With only_if_exists True, a missing atom is not created, and the input focus is used
        // instead.
        const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
        if (active != None) {
            Atom type = None;
            int format = 0;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, DefaultRootWindow(display), active, 0, 1, False, XA_WINDOW, &type, &format,
                                   &n, &after, &data) == Success &&
                data) {
                // The property is one 32-bit window id, which Xlib returns in an unsigned long.
                if (n == 1 && format == 32) focus = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
                XFree(data);
            }
        }
        if (!focus) {
            int revert = 0;
            XGetInputFocus(display, &focus, &revert);
        }
        // The focus may be a child window without WM_CLASS, so up to 8 parents are tried. The walk
        // stops at PointerRoot, at a top-level window (its parent is the root), or when the tree
        // cannot be read.
        for (int depth = 0; focus && focus != PointerRoot && depth < 8; ++depth) {
            XClassHint hint{nullptr, nullptr};
            if (XGetClassHint(display, focus, &hint)) {
                std::string cls = hint.res_class ? hint.res_class : "";
                const std::string name = hint.res_name ? hint.res_name : "";
                if (hint.res_class) XFree(hint.res_class);
                if (hint.res_name) XFree(hint.res_name);
                // A terminal is also recognized by its instance name, which is then returned so
                // that isTerminalClass() matches it again in post().
                return isTerminalClass(name) ? name : cls;
            }
            Window root = 0, parent = 0;
            Window* kids = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(display, focus, &root, &parent, &kids, &count)) break;
            if (kids) XFree(kids);
            if (parent == root) break;
            focus = parent;
        }
        return {};
    }
};

std::shared_ptr<XTestEventPoster> XTestEventPoster::open(const std::optional<std::string>& displayName) {
    // A null name lets Xlib take the display from the DISPLAY environment variable.
    Display* d = XOpenDisplay(displayName ? displayName->c_str() : nullptr);
    if (!d) return nullptr;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
        keyPostingLogger().error("the X server has no XTEST extension");
        XCloseDisplay(d);
        return nullptr;
    }
    // Our key events must not wait behind another client's server grab.
    XTestGrabControl(d, True);
    auto impl = std::make_unique<Impl>();
    impl->display = d;
    XDisplayKeycodes(d, &impl->minKeycode, &impl->maxKeycode);
    return std::shared_ptr<XTestEventPoster>(new XTestEventPoster(std::move(impl)));
}

XTestEventPoster::XTestEventPoster(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XTestEventPoster::~XTestEventPoster() = default;

std::shared_ptr<EventSource> XTestEventPoster::createSource(std::int64_t userData) {
    // Accepts the virtual keys that post() has a route for: a keysym from the tables, or an evdev
    // position.
    return std::make_shared<PosterSource<XTestEventPoster>>(shared_from_this(), userData, [](std::uint16_t key) {
        return XTestEventPoster::keysymForVirtualKey(key) != 0 || evdevFromVirtualKey(key).has_value();
    });
}

std::uint64_t XTestEventPoster::hardwareModifierFlags() {
    std::lock_guard lock(impl_->mutex);
    std::uint64_t flags = 0;
    // The level-0 keysym of each held modifier key becomes its flag. Caps Lock comes from the
    // indicator, not from a held key.
    for (KeyCode code : impl_->heldModifiers())
        flags |= flagOfModifierKeysym(XkbKeycodeToKeysym(impl_->display, code, 0, 0));
    if (impl_->capsLockOn()) flags |= event_flags::capsLock;
    return flags;
}

unsigned long XTestEventPoster::keysymForVirtualKey(std::uint16_t virtualKey) {
    for (const auto& row : virtualKeySyms)
        if (row.virtualKey == virtualKey) return row.keysym;
    for (const auto& row : moreVirtualKeySyms)
        if (row.virtualKey == virtualKey) return row.keysym;
    return 0;
}

unsigned long XTestEventPoster::keysymForCodePoint(char32_t cp) {
    // Both line ends type Return.
    if (cp == U'\n' || cp == U'\r') return XK_Return;
    if (cp == U'\t') return XK_Tab;
    // Other C0 controls, DEL, C1 controls, surrogates and points above U+10FFFF have no keysym.
    // The 0 returned here makes typeText() refuse the text.
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return 0;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    // Latin-1 code points are their own keysyms; the rest use the Unicode keysym range, so U+20AC
    // becomes 0x010020AC.
    if (cp < 0x100) return cp;
    return 0x01000000UL | cp;
}

bool XTestEventPoster::isTerminalClass(const std::string& windowClass) {
    std::string c;
    // The comparison is lower-cased and whole, so "XTerm" matches but "xterm-256color" does not.
    for (char ch : windowClass) c += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    static const char* const terminals[] = {
        "xterm", "uxterm", "gnome-terminal", "gnome-terminal-server", "konsole", "xfce4-terminal", "mate-terminal",
        "lxterminal", "qterminal", "terminator", "tilix", "alacritty", "kitty", "urxvt", "rxvt", "st-256color",
        "st", "foot", "footclient", "wezterm", "wezterm-gui", "sakura", "guake", "tilda", "terminology", "eterm",
        "kgx", "org.gnome.console", "org.wezfurlong.wezterm", "com.mitchellh.ghostty", "ghostty", "yakuake",
        "deepin-terminal", "cool-retro-term", "x-terminal-emulator"};
    for (const char* t : terminals)
        if (c == t) return true;
    return false;
}

bool XTestEventPoster::post(const SyntheticKeyEvent& event) {
    if (!event.text.empty()) {
        // Text is typed whole with the key-down; the key-up has nothing left to do.
        return event.keyDown ? typeText(event.text) : true;
    }
    std::lock_guard lock(impl_->mutex);
    Impl& x = *impl_;
    // From here on, X errors are dropped; the previous handler is put back on every return path.
    auto* previous = XSetErrorHandler(ignoreErrors);
    bool posted = true;
    if (event.keyDown) {
        KeySym sym = keysymForVirtualKey(event.virtualKey);
        KeyCode code = sym ? x.keycodeOf(sym) : 0;
        if (!code) {
            // The keysym may be absent from the current keymap; evdev + 8 is the X keycode of that
            // position.
            if (auto evdev = evdevFromVirtualKey(event.virtualKey)) code = static_cast<KeyCode>(*evdev + 8);
        }
        if (!code) {
            XSetErrorHandler(previous);
            return false;
        }
        std::vector<KeySym> modifiers;
        const bool command = (event.flags & event_flags::command) != 0;
        if (command || (event.flags & event_flags::control)) modifiers.push_back(XK_Control_L);
        if (event.flags & event_flags::option) modifiers.push_back(XK_Alt_L);
        if (event.flags & event_flags::shift) modifiers.push_back(XK_Shift_L);
        // Command+V sent to a terminal also holds Shift, so the terminal receives Control+Shift+V
        // instead of Control+V.
        if (command && sym == XK_v && !(event.flags & event_flags::shift) && isTerminalClass(x.focusedWindowClass()))
            modifiers.push_back(XK_Shift_L);

        // The user's held modifiers are released so that only the event's flags reach the
        // application, and they are remembered for the key-up.
        x.releasedForKey = x.heldModifiers();
        for (KeyCode held : x.releasedForKey) x.key(held, false);
        x.pressedForKey.clear();
        for (KeySym m : modifiers) {
            const KeyCode mc = x.keycodeOf(m);
            if (!mc) continue;
            x.key(mc, true);
            x.pressedForKey.push_back(mc);
        }
        x.key(code, true);
        x.pressedKey = code;
    } else {
        // The keycode pressed on the key-down is reused, so a key reached through evdev + 8 is
        // released on that same keycode. Without a recorded key-down, only the keysym route is
        // tried.
        KeyCode code = x.pressedKey;
        if (!code) {
            const KeySym sym = keysymForVirtualKey(event.virtualKey);
            code = sym ? x.keycodeOf(sym) : 0;
        }
        if (code) x.key(code, false);
        // The release order mirrors the key-down: the key, then the event's modifiers in reverse,
        // then the user's modifiers pressed again.
        for (auto it = x.pressedForKey.rbegin(); it != x.pressedForKey.rend(); ++it) x.key(*it, false);
        for (KeyCode held : x.releasedForKey) x.key(held, true);
        x.pressedKey = 0;
        x.pressedForKey.clear();
        x.releasedForKey.clear();
        posted = code != 0;
    }
    // XSync flushes the fake events and collects their errors while ignoreErrors is still
    // installed.
    XSync(x.display, False);
    XSetErrorHandler(previous);
    return posted;
}

bool XTestEventPoster::typeText(const std::string& text) {
    bool valid = true;
    const auto codePoints = decodeUtf8(text, valid);
    // Any invalid byte sequence or untypeable code point refuses the whole text before the server
    // is touched.
    if (!valid) return false;
    std::vector<KeySym> syms;
    for (char32_t cp : codePoints) {
        const KeySym s = keysymForCodePoint(cp);
        if (!s) return false;
        syms.push_back(s);
    }
    if (syms.empty()) return true;

    std::lock_guard lock(impl_->mutex);
    Impl& x = *impl_;
    auto* previous = XSetErrorHandler(ignoreErrors);
    // The keymap is read again for each text, and its width is kept for assign().
    Impl::Keymap map = x.keymap();
    x.perKeycode = map.perKeycode;
    // Keycodes this text types through as they are may not be remapped for it.
    std::vector<KeyCode> spare = x.spareKeycodes(map);
    for (KeySym s : syms)
        if (auto found = x.find(map, s))
            spare.erase(std::remove(spare.begin(), spare.end(), found->first), spare.end());
    // Without a Shift_L keycode (0), level-1 characters cannot be typed as they are and go to
    // spare keycodes instead.
    const KeyCode shift = x.keycodeOf(XK_Shift_L);
    const bool caps = x.capsLockOn();

    // Where each character is typed: a keycode of the map and whether Shift is needed,
    // or a spare keycode remapped for a batch.
    struct Stroke {
        KeyCode code = 0;
        bool shifted = false;
        std::size_t spareSlot = SIZE_MAX;  // index into the batch's remapped keysyms
    };
    std::vector<std::vector<Stroke>> batches(1);
    std::vector<std::vector<KeySym>> batchSyms(1);
    for (KeySym s : syms) {
        Stroke st;
        auto found = x.find(map, s);
        if (found && (found->second == 0 || shift)) {
            st.code = found->first;
            st.shifted = found->second == 1;
            // Caps Lock turns the case of letters round.
            KeySym lower = 0, upper = 0;
            XConvertCase(s, &lower, &upper);
            // With Caps Lock on, 'a' found at level 0 is sent shifted and 'A' at level 1
            // unshifted, so the lock's case change is undone. Characters whose case does not
            // differ keep their level.
            if (caps && lower != upper) st.shifted = !st.shifted;
        } else {
            // A character the keymap lacks needs at least one spare keycode; otherwise the text is
            // refused with nothing typed yet.
            if (spare.empty()) {
                keyPostingLogger().error("no spare keycode to type a character that the keymap lacks");
                XSetErrorHandler(previous);
                return false;
            }
            auto& current = batchSyms.back();
            auto slot = std::find(current.begin(), current.end(), s);
            if (slot == current.end()) {
                // Slot i of a batch is typed on spare[i]. A repeated character reuses its slot,
                // and a new character arriving when every spare is taken opens the next batch.
                // Example: with 2 spares and missing α, β, γ, batch 0 maps α and β to spare[0] and
                // spare[1], and γ starts batch 1 on spare[0].
                if (current.size() == spare.size()) {
                    batches.emplace_back();
                    batchSyms.emplace_back();
                }
                batchSyms.back().push_back(s);
                slot = std::prev(batchSyms.back().end());
            }
            st.spareSlot = static_cast<std::size_t>(slot - batchSyms.back().begin());
            st.code = spare[st.spareSlot];
        }
        batches.back().push_back(st);
    }

    // The user's held modifiers are released around the whole text, so they do not alter the typed
    // characters, and they are pressed again at the end.
    const std::vector<KeyCode> held = x.heldModifiers();
    for (KeyCode h : held) x.key(h, false);
    for (std::size_t b = 0; b < batches.size(); ++b) {
        if (b > 0) {
            // A client reads the keymap again when it handles the first key after a
            // change, and then reads the server's map of that moment: give it time to
            // type the previous batch before its keycodes change meaning.
            XSync(x.display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        bool changed = false;
        // Only the spare keycodes this batch uses are remapped, and XSync makes the server hold
        // the new map before the batch's keys are sent.
        for (std::size_t i = 0; i < batchSyms[b].size(); ++i) changed = x.assign(spare[i], batchSyms[b][i]) || changed;
        if (changed) XSync(x.display, False);
        for (const Stroke& st : batches[b]) {
            // Each stroke is a full press and release, with Shift wrapped around it when needed.
            if (st.shifted) x.key(shift, true);
            x.key(st.code, true);
            x.key(st.code, false);
            if (st.shifted) x.key(shift, false);
        }
    }
    for (KeyCode h : held) x.key(h, true);
    XSync(x.display, False);
    XSetErrorHandler(previous);
    return true;
}

}  // namespace platform
