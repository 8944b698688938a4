#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Input/EvdevTap.h"
#include "Platform/Input/OwnDevices.h"
#include "tests/Platform/Input/PipeDevice.h"
#include "tests/Support/TempHome.h"

using namespace platform;
using inputtest::describe;
using inputtest::event;
using inputtest::PipeDevice;

namespace {

// What the tap reported, from its thread.
class Recorder {
public:
    TapCallback callback() {
        return [this](const InputEvent& e) {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
            threads_.push_back(std::this_thread::get_id());
            cv_.notify_all();
            return swallowKey_ && e.type == InputEventType::keyDown && e.keyCode == *swallowKey_ ? TapVerdict::swallow
                   : swallowKey_ && e.type == InputEventType::keyUp && e.keyCode == *swallowKey_ ? TapVerdict::swallow
                                                                                                : TapVerdict::pass;
        };
    }
    // From now on, downs and ups of `virtualKey` are swallowed (none: nothing is).
    void swallow(std::optional<std::uint16_t> virtualKey) {
        std::lock_guard lock(mutex_);
        swallowKey_ = virtualKey;
    }
    bool waitFor(std::size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
    }
    std::vector<InputEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<InputEvent> events_;
    std::vector<std::thread::id> threads_;
    std::optional<std::uint16_t> swallowKey_;
};

EvdevTap::Options pipesOnly() {
    EvdevTap::Options o;
    o.useDevices = false;
    return o;
}

std::string kinds(const std::vector<InputEvent>& events) {
    std::string s;
    for (auto& e : events) {
        if (!s.empty()) s += ", ";
        switch (e.type) {
            case InputEventType::keyDown: s += (e.isAutorepeat ? "repeat " : "down ") + std::to_string(e.keyCode); break;
            case InputEventType::keyUp: s += "up " + std::to_string(e.keyCode); break;
            case InputEventType::flagsChanged: s += "flags " + std::to_string(e.keyCode); break;
            case InputEventType::otherMouseDown: s += "mouse down " + std::to_string(e.buttonNumber); break;
            case InputEventType::otherMouseUp: s += "mouse up " + std::to_string(e.buttonNumber); break;
            case InputEventType::tapInterrupted:
                s += e.interruption == TapInterruption::eventsDropped ? "interrupted (dropped)" : "interrupted (device lost)";
                break;
        }
    }
    return s;
}

}  // namespace

TEST(EvdevTap, StartFailsCleanlyWithoutInputDevices) {
    testsupport::TempHome home;
    std::filesystem::create_directories(home.tmp() / "input");
    testsupport::writeFile(home.tmp() / "uinput", "not a device");
    struct Case {
        const char* name;
        std::filesystem::path input;
        std::filesystem::path uinput;
    } cases[] = {
        {"no input folder", home.tmp() / "missing", "/dev/uinput"},
        {"no uinput", home.tmp() / "input", home.tmp() / "no-uinput"},
        {"uinput is no device", home.tmp() / "input", home.tmp() / "uinput"},
    };
    for (auto& c : cases) {
        Recorder r;
        EvdevTap tap(EvdevTap::Options{c.input, c.uinput, true, "test-tap"});
        EXPECT_FALSE(tap.start(r.callback())) << c.name;
        EXPECT_FALSE(tap.isRunning()) << c.name;
        EXPECT_FALSE(tap.start(r.callback())) << c.name;  // tried again, refused again
        tap.stop();
    }
}

// Where the keyboards may not be read (no access to /dev/input), the tap must not
// report itself running just because some other device could be opened.
TEST(EvdevTap, StartFailsWhenTheKeyboardsMayNotBeRead) {
    testsupport::TempHome home;
    const auto input = home.tmp() / "input";
    testsupport::writeFile(input / "event0", "");  // a keyboard we may not open
    testsupport::writeFile(input / "event1", "");  // readable, but no input device
    std::filesystem::permissions(input / "event0", std::filesystem::perms::none);
    for (auto p = input; p != p.root_path(); p = p.parent_path())
        if (p.string().rfind(home.path().string(), 0) == 0)
            std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                std::filesystem::perms::others_exec);
    // /dev/null stands in for a uinput device that may be opened.
    auto attempt = [&] {
        Recorder r;
        EvdevTap tap(EvdevTap::Options{input, "/dev/null", true, "test-tap"});
        const bool started = tap.start(r.callback());
        const bool running = tap.isRunning();
        tap.stop();
        return started || running;
    };
    if (geteuid() != 0) {
        EXPECT_FALSE(attempt());
        return;
    }
    // Root may open anything: try as an ordinary user in a child process.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        _exit(attempt() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the tap reported running; 3: could not drop privileges";
}

// "Can the tap run?" has one answer: what canStart() says before start() is what start()
// then does, over every kind of input folder a machine can have.
TEST(EvdevTap, CanStartAgreesWithStart) {
    testsupport::TempHome home;
    const auto empty = home.tmp() / "empty";
    const auto unread = home.tmp() / "unread";
    const auto other = home.tmp() / "other";
    std::filesystem::create_directories(empty);
    testsupport::writeFile(home.tmp() / "uinput", "not a device");
    testsupport::writeFile(unread / "event0", "");  // a keyboard we may not open
    testsupport::writeFile(unread / "event1", "");  // readable, but no input device
    testsupport::writeFile(other / "event1", "");   // only a readable non-input device
    std::filesystem::permissions(unread / "event0", std::filesystem::perms::none);
    for (auto p = unread; p != p.root_path(); p = p.parent_path())
        if (p.string().rfind(home.path().string(), 0) == 0)
            std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                std::filesystem::perms::others_exec);
    struct Case {
        const char* name;
        std::filesystem::path input;
        std::filesystem::path uinput;
        bool runs;
    } cases[] = {
        {"no input folder", home.tmp() / "missing", "/dev/null", false},
        {"no uinput", empty, home.tmp() / "no-uinput", false},
        {"uinput is no device", empty, home.tmp() / "uinput", false},
        // /dev/null stands in for a uinput device that may be opened.
        {"no devices yet: the tap waits for them", empty, "/dev/null", true},
        {"nothing that is a keyboard or mouse", other, "/dev/null", true},
        {"keyboards that may not be read", unread, "/dev/null", false},
    };
    // 0: as predicted; 1: canStart() and start() disagree; 2: the prediction was wrong.
    auto attempt = [](const Case& c) {
        Recorder r;
        EvdevTap tap(EvdevTap::Options{c.input, c.uinput, true, "test-tap"});
        const bool predicted = tap.canStart();
        const bool started = tap.start(r.callback());
        const bool whileRunning = tap.canStart();
        tap.stop();
        if (predicted != started || (started && !whileRunning)) return 1;
        return started == c.runs ? 0 : 2;
    };
    for (const auto& c : cases) {
        if (geteuid() != 0) {
            EXPECT_EQ(attempt(c), 0) << c.name;
            continue;
        }
        // Root may open anything: try as an ordinary user in a child process.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
            _exit(attempt(c));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << " (1: disagree, 2: wrong, 3: could not drop privileges)";
    }
    EvdevTap pipes(pipesOnly());
    EXPECT_TRUE(pipes.canStart());
}

// A keyboard that may be read but that another program holds (EVIOCGRAB) cannot be
// taken: the probe says so as the tap does; once it is let go, both succeed.
TEST(EvdevTap, AKeyboardHeldByAnotherProgramFailsCanStartAndStartAlike) {
    const int ufd = ::open("/dev/uinput", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (ufd < 0) GTEST_SKIP() << "no /dev/uinput to create a keyboard with";
    struct Keyboard {
        int fd;
        ~Keyboard() {
            ioctl(fd, UI_DEV_DESTROY);
            ::close(fd);
        }
    } keyboard{ufd};
    ASSERT_EQ(ioctl(ufd, UI_SET_EVBIT, EV_KEY), 0);
    for (int code : {KEY_A, KEY_Z, KEY_SPACE, KEY_LEFTCTRL}) ASSERT_EQ(ioctl(ufd, UI_SET_KEYBIT, code), 0);
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    std::snprintf(setup.name, sizeof setup.name, "held test keyboard");
    ASSERT_EQ(ioctl(ufd, UI_DEV_SETUP, &setup), 0);
    ASSERT_EQ(ioctl(ufd, UI_DEV_CREATE), 0);
    char sysname[64] = {};
    ASSERT_GE(ioctl(ufd, UI_GET_SYSNAME(sizeof sysname), sysname), 0);
    std::filesystem::path node;
    // The event node appears once udev has made it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (node.empty() && std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator("/sys/devices/virtual/input/" + std::string(sysname), ec))
            if (e.path().filename().string().rfind("event", 0) == 0 &&
                std::filesystem::exists("/dev/input" / e.path().filename()))
                node = "/dev/input" / e.path().filename();
        if (node.empty()) std::this_thread::yield();
    }
    if (node.empty()) GTEST_SKIP() << "no event node appeared for the test keyboard";
    testsupport::TempHome home;
    const auto input = home.tmp() / "input";
    std::filesystem::create_directories(input);
    std::filesystem::create_symlink(node, input / "event0");

    const int held = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(ioctl(held, EVIOCGRAB, 1), 0);
    Recorder r;
    EvdevTap tap(EvdevTap::Options{input, "/dev/uinput", true, "test-tap"});
    EXPECT_FALSE(tap.canStart());
    EXPECT_FALSE(tap.start(r.callback()));
    ASSERT_EQ(ioctl(held, EVIOCGRAB, 0), 0);
    ::close(held);
    EXPECT_TRUE(tap.canStart());
    EXPECT_TRUE(tap.start(r.callback()));
    EXPECT_TRUE(tap.canStart());
    tap.stop();
}

TEST(EvdevTap, DefaultDevicesRefusedInThisSandbox) {
    if (std::filesystem::exists("/dev/input") && std::filesystem::exists("/dev/uinput"))
        GTEST_SKIP() << "input devices present";
    Recorder r;
    EvdevTap tap;
    EXPECT_FALSE(tap.start(r.callback()));
    EXPECT_FALSE(tap.isRunning());
}

TEST(EvdevTap, DecodesKeysModifiersAndButtonsOnItsOwnThread) {
    Recorder r;  // outlives the tap, which may still report while the pipes close
    EvdevTap tap(pipesOnly());
    ASSERT_TRUE(tap.start(r.callback()));
    ASSERT_TRUE(tap.start(r.callback()));  // already running
    PipeDevice kbd(tap, "keyboard");
    PipeDevice mouse(tap, "mouse");

    kbd.press(KEY_LEFTALT);
    kbd.press(KEY_SPACE);
    kbd.repeat(KEY_SPACE);
    kbd.repeat(KEY_LEFTALT);  // modifiers do not repeat
    mouse.press(BTN_SIDE);
    mouse.press(BTN_LEFT);    // never tapped
    mouse.release(BTN_LEFT);
    mouse.release(BTN_SIDE);
    ASSERT_TRUE(r.waitFor(5));
    kbd.release(KEY_SPACE);
    kbd.release(KEY_LEFTALT);
    kbd.press(KEY_POWER);  // no virtual key: passes unseen
    kbd.press(KEY_A);
    ASSERT_TRUE(r.waitFor(8));

    auto events = r.events();
    EXPECT_EQ(kinds(events), "flags 58, down 49, repeat 49, mouse down 3, mouse up 3, up 49, flags 58, down 0");
    EXPECT_EQ(events[0].flags, EventFlags::option | EventFlags::leftOption);
    EXPECT_EQ(events[1].flags, EventFlags::option | EventFlags::leftOption);
    EXPECT_EQ(events[3].flags, EventFlags::option | EventFlags::leftOption);  // modifiers of every keyboard
    EXPECT_EQ(events[6].flags, 0u);
    for (auto id : r.threads()) EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(tap.sourceCount(), 2u);
}

TEST(EvdevTap, FlagsFollowBothSidesAndCapsLock) {
    Recorder r;  // outlives the tap, which may still report while the pipes close
    EvdevTap tap(pipesOnly());
    ASSERT_TRUE(tap.start(r.callback()));
    PipeDevice kbd(tap);
    kbd.press(KEY_LEFTMETA);
    kbd.press(KEY_RIGHTMETA);
    kbd.release(KEY_LEFTMETA);
    kbd.press(KEY_CAPSLOCK);
    kbd.release(KEY_CAPSLOCK);
    kbd.release(KEY_RIGHTMETA);
    kbd.tap(KEY_CAPSLOCK);
    ASSERT_TRUE(r.waitFor(8));
    auto e = r.events();
    using namespace EventFlags;
    std::vector<std::uint64_t> flags;
    for (auto& x : e) flags.push_back(x.flags);
    EXPECT_EQ(flags, (std::vector<std::uint64_t>{command | leftCommand, command | leftCommand | rightCommand,
                                                 command | rightCommand, command | rightCommand | alphaShift,
                                                 command | rightCommand | alphaShift, alphaShift, 0, 0}));
}

TEST(EvdevTap, PassesWhatIsNotSwallowedReportByReport) {
    Recorder r;  // outlives the tap, which may still report while the pipes close
    EvdevTap tap(pipesOnly());
    r.swallow(49);  // Space
    ASSERT_TRUE(tap.start(r.callback()));
    PipeDevice kbd(tap);

    kbd.write({event(EV_MSC, MSC_SCAN, 0x7002c), event(EV_KEY, KEY_SPACE, 1), event(EV_KEY, KEY_A, 1),
               event(EV_SYN, SYN_REPORT, 0)});
    EXPECT_EQ(describe(kbd.nextReport()), "EV4 4 458796, KEY 30 1, SYN");
    kbd.press(KEY_SPACE);  // a report of swallowed keys only leaves nothing behind
    kbd.write({event(EV_REL, REL_X, 5), event(EV_REL, REL_Y, -3), event(EV_SYN, SYN_REPORT, 0)});
    EXPECT_EQ(describe(kbd.nextReport()), "EV2 0 5, EV2 1 -3, SYN");
    kbd.release(KEY_SPACE);
    kbd.release(KEY_A);
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 30 0, SYN");

    // Records split across writes are put together again.
    std::vector<input_event> split{event(EV_KEY, KEY_B, 1), event(EV_SYN, SYN_REPORT, 0)};
    const char* raw = reinterpret_cast<const char*>(split.data());
    kbd.writeRaw(raw, 5);
    kbd.writeRaw(raw + 5, sizeof(input_event) + 3);
    kbd.writeRaw(raw + 5 + sizeof(input_event) + 3, sizeof(input_event) - 8);
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 48 1, SYN");
    ASSERT_TRUE(r.waitFor(6));
    EXPECT_EQ(kinds(r.events()), "down 49, down 0, down 49, up 49, up 0, down 11");
}

TEST(EvdevTap, AReleaseIsNeverSwallowedOnceItsPressWentThrough) {
    Recorder r;  // outlives the tap, which may still report while the pipes close
    EvdevTap tap(pipesOnly());
    ASSERT_TRUE(tap.start(r.callback()));
    PipeDevice kbd(tap);
    kbd.press(KEY_SPACE);  // passes: the applications now hold Space down
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 57 1, SYN");
    r.swallow(49);         // then Space becomes a shortcut (a modifier joined it, say)
    kbd.repeat(KEY_SPACE); // swallowed
    kbd.release(KEY_SPACE);
    // The release is what the decision swallowed, yet the applications must see it.
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 57 0, SYN");
    kbd.press(KEY_SPACE);   // swallowed press ...
    kbd.release(KEY_SPACE); // ... and its release stays swallowed
    kbd.press(KEY_A);
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 30 1, SYN");
    ASSERT_TRUE(r.waitFor(6));
    EXPECT_EQ(kinds(r.events()), "down 49, repeat 49, up 49, down 49, up 49, down 0");
}

TEST(EvdevTap, DroppedEventsAreReportedAndHeldKeysReleased) {
    Recorder r;  // outlives the tap, which may still report while the pipes close
    EvdevTap tap(pipesOnly());
    ASSERT_TRUE(tap.start(r.callback()));
    PipeDevice kbd(tap);
    kbd.press(KEY_LEFTCTRL);
    kbd.press(KEY_A);
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 29 1, SYN");
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 30 1, SYN");
    // The kernel dropped events: everything up to the next report is stale.
    kbd.write({event(EV_SYN, SYN_DROPPED, 0), event(EV_KEY, KEY_B, 1), event(EV_SYN, SYN_REPORT, 0)});
    // A pipe cannot tell the key state, so nothing counts as down any more.
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 29 0, KEY 30 0, SYN");
    kbd.press(KEY_C);
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 46 1, SYN");
    ASSERT_TRUE(r.waitFor(4));
    auto e = r.events();
    EXPECT_EQ(kinds(e), "flags 59, down 0, interrupted (dropped), down 8");
    EXPECT_TRUE(e[2].resumed);
    EXPECT_EQ(e[2].flags, 0u);
    EXPECT_EQ(e[3].flags, 0u);
}

TEST(EvdevTap, ADeviceLostWhileHoldingIsReported) {
    Recorder r;  // outlives the tap, which may still report while the pipes close
    EvdevTap tap(pipesOnly());
    ASSERT_TRUE(tap.start(r.callback()));
    auto idle = std::make_unique<PipeDevice>(tap, "idle mouse");
    auto kbd = std::make_unique<PipeDevice>(tap, "keyboard");
    auto other = std::make_unique<PipeDevice>(tap, "other keyboard");
    idle->write({event(EV_REL, REL_X, 1), event(EV_SYN, SYN_REPORT, 0)});
    EXPECT_EQ(describe(idle->nextReport()), "EV2 0 1, SYN");
    idle->unplug();  // nothing held: gone quietly
    kbd->press(KEY_RIGHTALT);
    kbd->press(KEY_SPACE);
    ASSERT_TRUE(r.waitFor(2));
    kbd->unplug();
    ASSERT_TRUE(r.waitFor(3));
    other->press(KEY_A);
    ASSERT_TRUE(r.waitFor(4));
    auto e = r.events();
    EXPECT_EQ(kinds(e), "flags 61, down 49, interrupted (device lost), down 0");
    EXPECT_EQ(e[2].flags, 0u);  // the lost keyboard's Alt no longer counts
    EXPECT_EQ(e[3].flags, 0u);
    EXPECT_EQ(tap.sourceCount(), 1u);

    other->press(KEY_B);
    ASSERT_TRUE(r.waitFor(5));
    tap.removeSource(other->id());  // removed by its owner while B is down
    ASSERT_TRUE(r.waitFor(6));
    EXPECT_EQ(kinds(r.events()), "flags 61, down 49, interrupted (device lost), down 0, down 11, interrupted (device lost)");
    tap.stop();
    EXPECT_FALSE(tap.isRunning());
    EXPECT_EQ(tap.sourceCount(), 0u);
}

TEST(EvdevTap, OwnDevicesAreRecognisedByName) {
    // Named after the test identity's display name, "Testbed".
    EXPECT_TRUE(isOwnInputDevice("Testbed virtual keyboard"));
    EXPECT_TRUE(isOwnInputDevice("Testbed pass-through: AT Translated Set 2 keyboard"));
    EXPECT_FALSE(isOwnInputDevice("Logitech MX Master 3S"));
    EXPECT_FALSE(isOwnInputDevice("Testbe"));
}
