/*
 * Checks the event-tap manager over an EvdevTap that opens no real devices. Each PipeDevice writes
 * input into the tap, and `nextReport` reads back only what was let through, so swallowed events
 * simply never appear. SetUp binds a combined keyboard shortcut, a hold mouse button for live
 * typing and one cancel shortcut, then starts the manager. The tests record each signal with its
 * clock time and the thread it arrived on, and count recoveries, checking that callbacks come only
 * through the main queue.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Input/EvdevTap.h"
#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Voxelle/Input/EventTapManager.h"
#include "tests/Platform/Input/PipeDevice.h"
#include "tests/Voxelle/Input/ShortcutHelpers.h"

using namespace voxelle;
using namespace std::chrono_literals;
using inputtest::describe;
using inputtest::PipeDevice;

namespace {


class TapFixture : public ::testing::Test {
protected:
    std::shared_ptr<platform::MemoryLogSink> logs = std::make_shared<platform::MemoryLogSink>();
    platform::ManualClock clock;
    platform::TestMainQueue queue;
    // A raw pointer kept after ownership moves to the manager; it is valid only while `manager`
    // lives, which is why TearDown resets the manager first.
    platform::EvdevTap* tap = nullptr;
    std::unique_ptr<EventTapManager> manager;
    std::vector<std::pair<std::string, double>> signals;
    int recoveries = 0;
    std::vector<std::thread::id> callbackThreads;

    void SetUp() override {
        platform::setLogSink(logs);
        platform::EvdevTap::Options o;
        // No real input devices are opened, so the tests run wherever pipe devices can be
        // attached.
        o.useDevices = false;
        auto t = std::make_unique<platform::EvdevTap>(o);
        tap = t.get();
        manager = std::make_unique<EventTapManager>(queue, clock, std::move(t));
        manager->setOnSignal([this](const TriggerSignal& s, double time) {
            signals.emplace_back(s.description(), time);
            callbackThreads.push_back(std::this_thread::get_id());
        });
        manager->setOnTapRecovered([this] {
            ++recoveries;
            callbackThreads.push_back(std::this_thread::get_id());
        });
        // The first list holds the dictation bindings and the second the cancel shortcut.
        manager->updateBindings({{key(2, 49), TriggerMode::combined, DictationMode::standard},
                                 {button(0, 3), TriggerMode::hold, DictationMode::liveType}},
                                {key(0, 53)});
        ASSERT_TRUE(manager->start());
    }
    void TearDown() override {
        manager.reset();
        platform::setLogSink(nullptr);
    }
    bool waitSignals(std::size_t n) {
        // Runs the queue until at least `n` signals have been delivered.
        return queue.runUntil([&] { return signals.size() >= n; });
    }
    std::vector<std::string> signalNames() const {
        std::vector<std::string> out;
        for (auto& s : signals) out.push_back(s.first);
        return out;
    }
};

}  // namespace

TEST_F(TapFixture, ShortcutEventsAreSwallowedAndSignalsReachTheMainQueueInOrder) {
    PipeDevice kbd(*tap);
    const double t0 = triggerSeconds(clock);
    kbd.press(KEY_LEFTALT);
    // ⌥ alone matches nothing and passes; the Space press and its repeat are swallowed, while A
    // passes.
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 56 1, SYN");
    kbd.press(KEY_SPACE);
    kbd.repeat(KEY_SPACE);
    kbd.press(KEY_A);  // ⌥A is no shortcut
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 30 1, SYN");
    ASSERT_TRUE(waitSignals(1));
    clock.advance(1200ms);
    kbd.release(KEY_SPACE);
    kbd.release(KEY_A);
    // The swallowed Space release never appears; A's release and then ⌥'s do.
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 30 0, SYN");
    kbd.release(KEY_LEFTALT);
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 56 0, SYN");
    ASSERT_TRUE(waitSignals(2));
    queue.drain();
    EXPECT_EQ(signalNames(), (std::vector<std::string>{downCS.description(), upCS.description()}));
    // Both signals carry the manual clock time of their edge: t0 at the press and t0 + 1.2 after
    // the 1200 ms advance.
    EXPECT_DOUBLE_EQ(signals[0].second, t0);
    EXPECT_DOUBLE_EQ(signals[1].second, t0 + 1.2);
    for (auto id : callbackThreads) EXPECT_EQ(id, std::this_thread::get_id());  // delivered on the main queue
}

// A key that was already down when it became part of a shortcut: Space held alone
// (typed), then ⌥ joins and Space's auto-repeat now matches ⌥Space. The matcher
// swallows the release with the hold, but the applications saw Space go down and
// must see it go up, or Space stays stuck down for them. Likewise an Escape held
// down from before a dictation became active.
TEST_F(TapFixture, AKeyAlreadyDownWhenItsShortcutMatchesIsNotLeftStuck) {
    PipeDevice kbd(*tap);
    kbd.press(KEY_SPACE);
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 57 1, SYN");
    kbd.press(KEY_LEFTALT);
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 56 1, SYN");
    // Space went down before ⌥, so the applications saw it down; the hold begins on the repeat,
    // and its release must still pass.
    kbd.repeat(KEY_SPACE);  // ⌥Space: the hold begins, the repeat is swallowed
    kbd.release(KEY_SPACE);
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 57 0, SYN");
    kbd.release(KEY_LEFTALT);
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 56 0, SYN");

    kbd.press(KEY_ESC);  // no dictation yet: Escape belongs to the application
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 1 1, SYN");
    // Escape was already down before dictation became active; its repeat now cancels but its
    // release still passes.
    manager->setDictationActive(true);
    kbd.repeat(KEY_ESC);  // now it cancels, and the repeat is swallowed
    kbd.release(KEY_ESC);
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 1 0, SYN");
    ASSERT_TRUE(waitSignals(2));
    queue.drain();
    EXPECT_EQ(signalNames(), (std::vector<std::string>{downCS.description(), upCS.description()}));
}

TEST_F(TapFixture, SuspendedMatchingLetsEverythingPass) {
    PipeDevice kbd(*tap);
    manager->setDictationActive(true);
    // Suspensions are counted. The two resumes below leave the count at 0, not below it.
    manager->suspend();
    EXPECT_EQ(manager->suspendCount(), 1);
    kbd.press(KEY_LEFTALT);
    kbd.press(KEY_SPACE);
    kbd.release(KEY_SPACE);
    kbd.release(KEY_LEFTALT);
    kbd.tap(KEY_ESC);
    std::string passed;
    // All six reports pass unchanged while matching is suspended.
    for (int i = 0; i < 6; ++i) passed += describe(kbd.nextReport()) + "; ";
    EXPECT_EQ(passed, "KEY 56 1, SYN; KEY 57 1, SYN; KEY 57 0, SYN; KEY 56 0, SYN; KEY 1 1, SYN; KEY 1 0, SYN; ");
    manager->injectSyntheticMouseEvent(true, 3);  // matches nothing while suspended
    manager->resume();
    manager->resume();
    EXPECT_EQ(manager->suspendCount(), 0);
    // After resuming with dictation active, the Escape press and release are both swallowed, so B
    // is the next thing through.
    kbd.press(KEY_ESC);  // dictation active: cancels
    kbd.release(KEY_ESC);
    kbd.press(KEY_B);
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 48 1, SYN");
    ASSERT_TRUE(waitSignals(1));
    queue.drain();
    EXPECT_EQ(signalNames(), std::vector<std::string>{"cancelPressed"});
}

TEST_F(TapFixture, LostEventsWhileHoldingClearTheHoldAndRecoverOnce) {
    PipeDevice kbd(*tap);
    kbd.press(KEY_LEFTALT);
    kbd.press(KEY_SPACE);
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 56 1, SYN");
    ASSERT_TRUE(waitSignals(1));
    // A dropped-events marker simulates lost input while the hold is active.
    kbd.write({inputtest::event(EV_SYN, SYN_DROPPED, 0), inputtest::event(EV_SYN, SYN_REPORT, 0)});
    // Only what had reached the applications is released there: ⌥, not the swallowed Space.
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 56 0, SYN");
    // Recovery is reported once, and the hold is forgotten, so the later Space release passes.
    ASSERT_TRUE(queue.runUntil([&] { return recoveries == 1; }));
    kbd.release(KEY_SPACE);  // the hold was forgotten: the release passes
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 57 0, SYN");
    queue.drain();
    EXPECT_EQ(recoveries, 1);
    EXPECT_EQ(signalNames(), std::vector<std::string>{downCS.description()});
    auto messages = logs->messages("EventTap");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "event tap disabled by timeout \u2014 re-enabled: true");
}

TEST_F(TapFixture, ExtraButtonsAreLoggedAndInjectedEdgesMatch) {
    PipeDevice mouse(*tap, "mouse");
    mouse.press(BTN_MIDDLE);
    mouse.release(BTN_MIDDLE);
    mouse.press(BTN_SIDE);
    mouse.press(BTN_LEFT);
    // Middle and left pass, while the bound side button is swallowed; the raw log records only its
    // down and up.
    EXPECT_EQ(describe(mouse.nextReport()), "KEY 274 1, SYN");  // middle passes
    EXPECT_EQ(describe(mouse.nextReport()), "KEY 274 0, SYN");
    EXPECT_EQ(describe(mouse.nextReport()), "KEY 272 1, SYN");  // side swallowed, left passes
    mouse.release(BTN_SIDE);
    mouse.release(BTN_LEFT);
    EXPECT_EQ(describe(mouse.nextReport()), "KEY 272 0, SYN");
    ASSERT_TRUE(waitSignals(2));
    EXPECT_EQ(logs->messages("RawMouse"), (std::vector<std::string>{"raw tap: button 3 down", "raw tap: button 3 up"}));

    // Injection from another thread still delivers signals on the main queue; button 4 has no
    // binding and produces nothing.
    std::thread hidThread([&] {
        manager->injectSyntheticMouseEvent(true, 3);
        manager->injectSyntheticMouseEvent(false, 3);
        manager->injectSyntheticMouseEvent(true, 4);  // no binding
    });
    hidThread.join();
    ASSERT_TRUE(waitSignals(4));
    queue.drain();
    const auto holdDown = TriggerSignal::dictationDown(TriggerMode::hold, DictationMode::liveType).description();
    const auto holdUp = TriggerSignal::dictationUp(TriggerMode::hold, DictationMode::liveType).description();
    EXPECT_EQ(signalNames(), (std::vector<std::string>{holdDown, holdUp, holdDown, holdUp}));
    // Injected edges match bindings but are not logged as raw tapped buttons.
    EXPECT_EQ(logs->messages("RawMouse").size(), 2u);  // injected edges are not tapped events
}

TEST_F(TapFixture, OwnSyntheticEventsPassBeforeMatching) {
    platform::InputEvent paste;
    paste.type = platform::InputEventType::keyDown;
    paste.keyCode = 49;
    paste.flags = platform::EventFlags::option;
    paste.isOwnSynthetic = true;
    // The manager's own synthetic events pass before any matching; the same event without that
    // mark matches and is swallowed.
    EXPECT_EQ(manager->handleEvent(paste), platform::TapVerdict::pass);
    paste.isOwnSynthetic = false;
    EXPECT_EQ(manager->handleEvent(paste), platform::TapVerdict::swallow);
    queue.drain();
    EXPECT_EQ(signalNames(), std::vector<std::string>{downCS.description()});
}

TEST_F(TapFixture, StartIsIdempotentAndUpdatingBindingsClearsTheHold) {
    EXPECT_TRUE(manager->start());
    EXPECT_TRUE(manager->isRunning());
    PipeDevice kbd(*tap);
    kbd.press(KEY_LEFTALT);
    kbd.press(KEY_SPACE);
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 56 1, SYN");
    ASSERT_TRUE(waitSignals(1));
    // Changing the bindings mid-hold clears the hold, so the Space release passes instead of being
    // swallowed.
    manager->updateBindings({{key(2, 49), TriggerMode::toggle, DictationMode::standard}}, {});
    kbd.release(KEY_SPACE);
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 57 0, SYN");
    manager->stop();
    EXPECT_FALSE(manager->isRunning());
}

TEST(EventTapManager, RefusedWhereInputDevicesCannotBeUsed) {
    // Only runs where the input device nodes are missing, because the default constructor uses
    // real devices.
    if (std::filesystem::exists("/dev/input") && std::filesystem::exists("/dev/uinput"))
        GTEST_SKIP() << "input devices present";
    platform::ManualClock clock;
    platform::TestMainQueue queue;
    EventTapManager manager(queue, clock);
    EXPECT_FALSE(manager.start());
    EXPECT_FALSE(manager.isRunning());
    EXPECT_FALSE(manager.start());
    manager.injectSyntheticMouseEvent(true, 3);  // still usable: no bindings, no signal
    // No task was queued: no start, no bindings, so the injection signals nothing.
    EXPECT_EQ(queue.drain(), 0u);
}
