/*
 * Turns synthetic key events into evdev key records written to a uinput device, and reads the
 * modifier state of the other input devices. open() creates and names the device, or
 * overDescriptor() wraps a given descriptor. post() asks plan() for the ordered presses and
 * releases, then writes them in one write, with a sync report after each. Text is typed through
 * the US-layout rows of usKey(), keys through the shared key-code table. Instances are held by a
 * shared_ptr, because the sources from createSource() keep the poster alive.
 */
#include "Platform/Input/Posting/UinputEventPoster.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "Platform/Core/AppIdentity.h"
#include "Platform/Input/KeyCodes.h"
#include "Platform/Input/OwnDevices.h"
#include "Platform/Input/Posting/PosterSource.h"
#include "Platform/Log/Log.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// One keystroke on the US layout: the evdev code, and whether Left Shift must be held around it.
struct Typed {
    std::uint16_t code;
    bool shift;
};

// Printable ASCII on the US layout.
std::optional<Typed> usKey(char c) {
    // Letters index a table in alphabet order, so 'c' - 'a' = 2 picks KEY_C.
    if (c >= 'a' && c <= 'z') {
        static const std::uint16_t letters[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                                KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                                KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
        return Typed{letters[c - 'a'], false};
    }
    if (c >= 'A' && c <= 'Z') {
        // Upper case reuses the lower-case row, which always exists for 'a'..'z', and adds Shift.
        auto t = usKey(static_cast<char>(c - 'A' + 'a'));
        return Typed{t->code, true};
    }
    static const std::uint16_t digits[] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
    if (c >= '0' && c <= '9') return Typed{digits[c - '0'], false};
    struct Row {
        char c;
        std::uint16_t code;
        bool shift;
    };
    // Shifted symbols sit on the key of their unshifted partner or digit. A character found in no
    // row (any byte of 0x80 and above, other control characters) gives nullopt, which makes plan()
    // refuse the whole text.
    static const Row rows[] = {
        {' ', KEY_SPACE, false},      {'\n', KEY_ENTER, false},     {'\t', KEY_TAB, false},
        {'-', KEY_MINUS, false},      {'_', KEY_MINUS, true},       {'=', KEY_EQUAL, false},
        {'+', KEY_EQUAL, true},       {'[', KEY_LEFTBRACE, false},  {'{', KEY_LEFTBRACE, true},
        {']', KEY_RIGHTBRACE, false}, {'}', KEY_RIGHTBRACE, true},  {';', KEY_SEMICOLON, false},
        {':', KEY_SEMICOLON, true},   {'\'', KEY_APOSTROPHE, false}, {'"', KEY_APOSTROPHE, true},
        {'`', KEY_GRAVE, false},      {'~', KEY_GRAVE, true},       {'\\', KEY_BACKSLASH, false},
        {'|', KEY_BACKSLASH, true},   {',', KEY_COMMA, false},      {'<', KEY_COMMA, true},
        {'.', KEY_DOT, false},        {'>', KEY_DOT, true},         {'/', KEY_SLASH, false},
        {'?', KEY_SLASH, true},       {'!', KEY_1, true},           {'@', KEY_2, true},
        {'#', KEY_3, true},           {'$', KEY_4, true},           {'%', KEY_5, true},
        {'^', KEY_6, true},           {'&', KEY_7, true},           {'*', KEY_8, true},
        {'(', KEY_9, true},           {')', KEY_0, true},
    };
    for (const auto& r : rows)
        if (r.c == c) return Typed{r.code, r.shift};
    return std::nullopt;
}

// Reads one bit of a kernel bitmap, eight per byte, least significant first: bit 42 is byte 5,
// mask 1 << 2.
bool testBit(const unsigned char* bits, unsigned bit) { return bits[bit / 8] & (1u << (bit % 8)); }

}  // namespace

std::string UinputEventPoster::deviceName() { return ownInputDevicePrefix() + " keyboard"; }

std::optional<std::vector<UinputEventPoster::KeyEvent>> UinputEventPoster::plan(const SyntheticKeyEvent& event) {
    std::vector<KeyEvent> out;
    // Text ignores the virtual key and the flags: each character becomes its own press and
    // release, wrapped in Shift where needed, and all of them go out on the key-down. Example: 'A'
    // gives LEFTSHIFT down, A down, A up, LEFTSHIFT up.
    if (!event.text.empty()) {
        if (!event.keyDown) return out;  // the text went with the key-down
        for (char c : event.text) {
            auto t = usKey(c);
            // One untypeable character refuses the whole text before anything is written.
            if (!t) return std::nullopt;
            if (t->shift) out.push_back({KEY_LEFTSHIFT, true});
            out.push_back({t->code, true});
            out.push_back({t->code, false});
            if (t->shift) out.push_back({KEY_LEFTSHIFT, false});
        }
        return out;
    }
    auto code = evdevFromVirtualKey(event.virtualKey);
    if (!code) return std::nullopt;
    std::vector<std::uint16_t> modifiers;
    // Command and Control both map to Left Control, which is added once. The order Control, Alt,
    // Shift is kept for presses and reversed for releases, so Command+Shift+S presses LEFTCTRL,
    // LEFTSHIFT, S on its key-down and releases S, LEFTSHIFT, LEFTCTRL on its key-up.
    if (event.flags & (event_flags::command | event_flags::control)) modifiers.push_back(KEY_LEFTCTRL);
    if (event.flags & event_flags::option) modifiers.push_back(KEY_LEFTALT);
    if (event.flags & event_flags::shift) modifiers.push_back(KEY_LEFTSHIFT);
    if (event.keyDown) {
        for (auto m : modifiers) out.push_back({m, true});
        out.push_back({*code, true});
    } else {
        out.push_back({*code, false});
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) out.push_back({*it, false});
    }
    return out;
}

std::shared_ptr<UinputEventPoster> UinputEventPoster::open(const fs::path& uinputPath, const fs::path& inputFolder) {
    const int fd = ::open(uinputPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // Only key and sync events are enabled, and only for the codes of the key-code table. Failures
    // of these ioctls are not checked; the device creation below is.
    ioctl(fd, UI_SET_EVBIT, EV_KEY);
    ioctl(fd, UI_SET_EVBIT, EV_SYN);
    for (const auto& row : keyCodeTable()) ioctl(fd, UI_SET_KEYBIT, row.evdev);
    uinput_setup setup;
    std::memset(&setup, 0, sizeof setup);
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x5658;  // "VX"
    setup.id.product = 0x0001;
    // strncpy to size - 1 over the zeroed struct keeps a long name terminated.
    std::strncpy(setup.name, deviceName().c_str(), UINPUT_MAX_NAME_SIZE - 1);
    if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0) {
        keyPostingLogger().error("cannot create the uinput keyboard: " + std::string(std::strerror(errno)));
        ::close(fd);
        return nullptr;
    }
    // created_ true makes the destructor destroy the device before closing the descriptor.
    return std::shared_ptr<UinputEventPoster>(new UinputEventPoster(fd, true, inputFolder));
}

std::shared_ptr<UinputEventPoster> UinputEventPoster::overDescriptor(int fd, const fs::path& inputFolder) {
    // With created_ false, the destructor only closes `fd` and never issues UI_DEV_DESTROY on it.
    return std::shared_ptr<UinputEventPoster>(new UinputEventPoster(fd, false, inputFolder));
}

UinputEventPoster::UinputEventPoster(int fd, bool created, fs::path inputFolder)
    : fd_(fd), created_(created), inputFolder_(std::move(inputFolder)) {}

UinputEventPoster::~UinputEventPoster() {
    if (created_) ioctl(fd_, UI_DEV_DESTROY);
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<EventSource> UinputEventPoster::createSource(std::int64_t userData) {
    // shared_from_this() works because every instance is made into a shared_ptr by open() or
    // overDescriptor(). The captureless lambda converts to the function pointer that PosterSource
    // takes, and it accepts exactly the virtual keys that plan() can place.
    return std::make_shared<PosterSource<UinputEventPoster>>(
        shared_from_this(), userData, [](std::uint16_t key) { return evdevFromVirtualKey(key).has_value(); });
}

bool UinputEventPoster::post(const SyntheticKeyEvent& event) {
    auto planned = plan(event);
    if (!planned) {
        keyPostingLogger().error(event.text.empty() ? "a key without a position cannot be posted"
                                          : "text the keyboard cannot type was refused");
        return false;
    }
    // Each key record is followed by its own SYN_REPORT, so a reader sees every press or release
    // as a separate report, in the planned order.
    std::vector<input_event> records;
    for (const auto& k : *planned) {
        input_event e;
        std::memset(&e, 0, sizeof e);
        e.type = EV_KEY;
        e.code = k.code;
        e.value = k.down ? 1 : 0;
        records.push_back(e);
        input_event syn;
        std::memset(&syn, 0, sizeof syn);
        syn.type = EV_SYN;
        syn.code = SYN_REPORT;
        records.push_back(syn);
    }
    // An empty plan (the key-up of a text event) succeeds without writing.
    if (records.empty()) return true;
    const auto bytes = records.size() * sizeof(input_event);
    // All records go out in one write; a short or failed write reports false.
    return ::write(fd_, records.data(), bytes) == static_cast<ssize_t>(bytes);
}

std::uint64_t UinputEventPoster::hardwareModifierFlags() {
    std::uint64_t flags = 0;
    std::error_code ec;
    // A missing or unreadable folder leaves the iteration empty and the result 0. Only the eventN
    // nodes are looked at, and nodes that cannot be opened are skipped.
    for (const auto& entry : fs::directory_iterator(inputFolder_, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("event", 0) != 0) continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        char deviceName[256] = {};
        // Our own devices are skipped, so keys this poster holds down are not read back as
        // hardware state.
        if (ioctl(fd, EVIOCGNAME(sizeof deviceName - 1), deviceName) >= 0 && isOwnInputDevice(deviceName)) {
            ::close(fd);
            continue;
        }
        unsigned char keys[KEY_MAX / 8 + 1] = {};
        if (ioctl(fd, EVIOCGKEY(sizeof keys), keys) >= 0) {
            // Caps Lock's row is left out here because a held key is not the lock state; the lock
            // comes from the LED bitmap below instead.
            for (const auto& row : keyCodeTable())
                if (row.modifierFlag && row.modifierFlag != event_flags::capsLock && testBit(keys, row.evdev))
                    flags |= row.modifierFlag;
        }
        unsigned char leds[LED_MAX / 8 + 1] = {};
        if (ioctl(fd, EVIOCGLED(sizeof leds), leds) >= 0 && testBit(leds, LED_CAPSL)) flags |= event_flags::capsLock;
        ::close(fd);
    }
    return flags;
}

}  // namespace platform
