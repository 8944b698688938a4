// The input road as the dictation coordinator wires it: the tap's thread and the HID++
// thread feed one matcher, signals reach the main queue in order and drive the press
// patterns, and shutdown gives the side buttons back.
#include <gtest/gtest.h>

#include <thread>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Input/EvdevTap.h"
#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Platform/Testing/ScriptedHid.h"
#include "Voxelle/Input/EventTapManager.h"
#include "Voxelle/Input/HIDPlusPlusMouseListener.h"
#include "Voxelle/Input/ShortcutStore.h"
#include "Voxelle/Input/TriggerDetector.h"
#include "tests/Platform/Input/PipeDevice.h"
#include "tests/Voxelle/Input/ScriptedMouse.h"
#include "tests/Voxelle/Input/WaitUntil.h"

using namespace voxelle;
using namespace std::chrono_literals;
using inputtest::describe;
using inputtest::PipeDevice;
using Mouse = inputtest::ScriptedMouse;

namespace {

// Each test gets a fresh road: a tap with no real devices, the tap manager and signal handler on
// one test main queue, and a scripted mouse behind the HID++ listener. Everything shares one
// manual clock.
class InputRoad : public ::testing::Test {
protected:
    // Installed as the process log sink in SetUp and removed in TearDown; tests read messages back
    // per category.
    std::shared_ptr<platform::MemoryLogSink> logs = std::make_shared<platform::MemoryLogSink>();
    // Moves only when a test calls advance, so every command timestamp is exact. For example, an
    // advance of 1200ms after a start at 0.0 gives "@1.2".
    platform::ManualClock clock;
    platform::TestMainQueue queue;
    platform::MemoryDefaults defaults;
    // Non-owning: the tap is moved into tapManager, so this pointer is valid only while tapManager
    // lives.
    platform::EvdevTap* tap = nullptr;
    std::unique_ptr<EventTapManager> tapManager;
    std::unique_ptr<TriggerSignalHandler> handler;
    Mouse mouse;
    // Non-owning: the manager is moved into the listener, so this pointer dies with `listener`.
    platform::ScriptedHidManager* hid = nullptr;
    std::unique_ptr<HIDPlusPlusMouseListener> listener;
    // Each dispatched output as "<description> <mode> @<seconds since origin>", with one decimal.
    std::vector<std::string> commands;
    // Stands in for the coordinator's dictation phase: the handler reads it through the provider,
    // and the dispatch callback updates it.
    DictationPhase phase = DictationPhase::idle;
    // Trigger-time reading at setup, subtracted from each dispatch time so a test's first command
    // lands at @0.0.
    double origin = 0;

    void SetUp() override {
        platform::setLogSink(logs);
        origin = triggerSeconds(clock);
        platform::EvdevTap::Options o;
        // No device scanning: keyboards exist only as PipeDevices the tests attach to this tap.
        o.useDevices = false;
        auto t = std::make_unique<platform::EvdevTap>(o);
        tap = t.get();
        tapManager = std::make_unique<EventTapManager>(queue, clock, std::move(t));
        handler = std::make_unique<TriggerSignalHandler>(queue, clock);
        handler->setDictationPhaseProvider([this] { return phase; });
        handler->setDispatch([this](const TriggerDetector::Output& out, DictationMode mode) {
            char at[16];
            std::snprintf(at, sizeof at, "%.1f", triggerSeconds(clock) - origin);
            commands.push_back(out.description() + " " + std::string(toRaw(mode)) + " @" + at);
            // The phase was active before this output, so a move to idle below must be reported
            // back to the handler.
            const bool wasActive = phase != DictationPhase::idle;
            // startRecording enters recording, confirmHandsFree keeps the current phase, and any
            // other output (stop, cancel) returns to idle.
            phase = out.kind == TriggerDetector::Output::Kind::startRecording      ? DictationPhase::recording
                    : out.kind == TriggerDetector::Output::Kind::confirmHandsFree ? phase
                                                                                   : DictationPhase::idle;
            // The matcher swallows the cancel key only while this is true, so Escape acts only
            // during a recording.
            tapManager->setDictationActive(phase == DictationPhase::recording);
            if (wasActive && phase == DictationPhase::idle) handler->dictationReturnedToIdle();
        });
        // The handler gets each signal with the time the tap manager attached to it, not the
        // current clock.
        tapManager->setOnSignal([this](const TriggerSignal& s, double time) { handler->handle(s, time); });
        tapManager->setOnTapRecovered([this] { handler->tapRecovered(); });

        // Bindings from the store: ⌥Space combined, side button 4 (0x56) in hold mode
        // for live typing, Escape cancels.
        ShortcutStore store(defaults);
        store.set({Shortcut{{}, Shortcut::Trigger::mouseButton(4)}}, ShortcutAction::dictationHold);
        std::vector<DictationBinding> bindings;
        // The dictation list is walked first, so its bindings stand ahead of the hold bindings
        // when the matcher picks the first match in list order.
        for (auto& s : store.shortcuts(ShortcutAction::dictation)) bindings.push_back({s, TriggerMode::combined, DictationMode::standard});
        for (auto& s : store.shortcuts(ShortcutAction::dictationHold)) bindings.push_back({s, TriggerMode::hold, DictationMode::liveType});
        tapManager->updateBindings(bindings, store.shortcuts(ShortcutAction::cancel));
        // A failed ASSERT here ends SetUp, and the test body does not run.
        ASSERT_TRUE(tapManager->start());

        auto manager = std::make_unique<platform::ScriptedHidManager>(clock);
        hid = manager.get();
        // Connected before the listener exists, so the listener finds the mouse as soon as it
        // starts.
        hid->connect(mouse.device);
        listener = std::make_unique<HIDPlusPlusMouseListener>(std::make_shared<DiversionLedger>(defaults), clock,
                                                              std::move(manager));
        // CIDs with no bound button are dropped. Mapped ones enter the tap manager as synthetic
        // mouse events, so HID++ presses meet keyboard events in the same matcher.
        listener->setOnButtonEvent([this](std::uint16_t cid, ButtonPhase p) {
            if (auto button = BoundMouseButtons::buttonForCID(cid))
                tapManager->injectSyntheticMouseEvent(p == ButtonPhase::pressed, *button);
        });
        listener->setAgentRunning(true);
        // Only the side button (CID 0x56, 86 decimal) is bound, so the ledger should end up
        // recording just {86}.
        listener->setDivertibleCIDs(BoundMouseButtons::divertibleCIDs(store.all()));
        listener->start();
        // Diversion completes on the listener's own thread, so the test polls the recorded ledger
        // instead of checking once.
        ASSERT_TRUE(waitUntil([&] { return defaults.integerList("hidpp.divertedCIDs") == std::vector<std::int64_t>{86}; }));
    }
    void TearDown() override {
        // The listener goes first, because its button callback calls into tapManager.
        listener.reset();
        tapManager.reset();
        platform::setLogSink(nullptr);
    }
    // Runs queued main-queue work until `n` commands have been dispatched; callers assert the
    // result.
    bool waitCommands(std::size_t n) { return queue.runUntil([&] { return commands.size() >= n; }); }
};

}  // namespace

// ⌥Space hold and release, then two side-button holds. The second is cancelled by Escape and then
// released, and the times come out as 0.0, 1.2, 2.2, 2.7 and 3.7.
TEST_F(InputRoad, KeyboardAndSideButtonSignalsArriveInOrder) {
    PipeDevice kbd(*tap);
    kbd.press(KEY_LEFTALT);
    kbd.press(KEY_SPACE);
    ASSERT_TRUE(waitCommands(1));
    clock.advance(1200ms);
    kbd.release(KEY_SPACE);
    ASSERT_TRUE(waitCommands(2));
    kbd.release(KEY_LEFTALT);
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 56 1, SYN");  // only ⌥ reached the system
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 56 0, SYN");

    clock.advance(1s);
    // Diverted-buttons report listing 0x56 as held: the side-button press, 1s after the keyboard
    // release, so @2.2.
    mouse.device->sendInputReport(Mouse::divertedButtons(9, {0x56}));
    ASSERT_TRUE(waitCommands(3));
    clock.advance(500ms);
    mouse.device->sendInputReport(Mouse::analyticsKey(9, 0x56, false));  // the release, by the other report kind
    ASSERT_TRUE(waitCommands(4));

    // While the side button holds a recording, Escape cancels it and is swallowed.
    clock.advance(1s);
    // A fresh hold at 3.7 puts the phase back in recording, which makes Escape a cancel for the
    // matcher.
    mouse.device->sendInputReport(Mouse::divertedButtons(9, {0x56}));
    ASSERT_TRUE(waitCommands(5));
    kbd.tap(KEY_ESC);
    // Escape was swallowed, so the next report the system sees is this A press, key code 30.
    kbd.press(KEY_A);
    EXPECT_EQ(describe(kbd.nextReport()), "KEY 30 1, SYN");
    ASSERT_TRUE(waitCommands(6));
    // An empty held list is the release. It still produces a stop after the cancel, with no time
    // passing: "@3.7" twice.
    mouse.device->sendInputReport(Mouse::divertedButtons(9, {}));
    ASSERT_TRUE(waitCommands(7));
    // Runs any queued work left so the final list is complete.
    queue.drain();

    EXPECT_EQ(commands, (std::vector<std::string>{
                            "startRecording(pushToTalk) standard @0.0", "stopAndTranscribe standard @1.2",
                            "startRecording(pushToTalk) liveType @2.2", "stopAndTranscribe liveType @2.7",
                            "startRecording(pushToTalk) liveType @3.7", "cancelAndDiscard liveType @3.7",
                            "stopAndTranscribe liveType @3.7"}));
}

// Losing the keyboard that holds ⌥Space must end the recording at the moment of loss (2.0) and
// return the detector to idle, while a second keyboard keeps working.
TEST_F(InputRoad, AKeyboardLostMidHoldEndsTheRecording) {
    auto kbd = std::make_unique<PipeDevice>(*tap, "keyboard");
    PipeDevice other(*tap, "other keyboard");
    kbd->press(KEY_LEFTALT);
    kbd->press(KEY_SPACE);
    ASSERT_TRUE(waitCommands(1));
    clock.advance(2s);
    kbd->unplug();  // the release never comes
    ASSERT_TRUE(waitCommands(2));
    EXPECT_EQ(commands.back(), "stopAndTranscribe standard @2.0");
    EXPECT_EQ(handler->detector().state, TriggerDetector::State::idle());
    // The log shows the tap manager handled the lost device as a disabled tap and re-enabled it
    // successfully.
    EXPECT_EQ(logs->messages("EventTap"), std::vector<std::string>{"event tap disabled by user input \u2014 re-enabled: true"});
    // The road still works with the other keyboard.
    clock.advance(1s);
    other.press(KEY_LEFTALT);
    other.press(KEY_SPACE);
    ASSERT_TRUE(waitCommands(3));
    EXPECT_EQ(commands.back(), "startRecording(pushToTalk) standard @3.0");
}

TEST_F(InputRoad, AMouseLostWhileItsSideButtonHoldsARecordingEndsIt) {
    // Side button 4 is bound in hold mode for live typing, so the press starts a liveType
    // recording at 0.0.
    mouse.device->sendInputReport(Mouse::divertedButtons(9, {0x56}));
    ASSERT_TRUE(waitCommands(1));
    clock.advance(3s);
    hid->disconnect(mouse.device);  // Bluetooth drop mid-hold: the release never comes
    // Dropping the device makes the road end the hold on its own: stop arrives at 3.0 although no
    // release report was sent.
    ASSERT_TRUE(waitCommands(2));
    queue.drain();
    EXPECT_EQ(commands, (std::vector<std::string>{"startRecording(pushToTalk) liveType @0.0",
                                                  "stopAndTranscribe liveType @3.0"}));
    // The binding is free again: the keyboard shortcut still starts a dictation.
    PipeDevice kbd(*tap);
    kbd.press(KEY_LEFTALT);
    kbd.press(KEY_SPACE);
    ASSERT_TRUE(waitCommands(3));
    // Still 3.0 because the clock was not advanced after the disconnect.
    EXPECT_EQ(commands.back(), "startRecording(pushToTalk) standard @3.0");
}

// With two controls diverted, stop must reset both on the mouse and clear the ledger without the
// clock moving, and later reports must not reach the matcher.
TEST_F(InputRoad, ShutdownReleasesEveryDivertedControlWithinItsBudget) {
    // Capturing for the recorder adds CID 0x53 (83) to the diverted set, and scheduleAssert
    // applies it, so the ledger reads {83, 86}.
    listener->setCapturingForRecorder(true);  // the recorder wants 0x53 too
    listener->scheduleAssert();
    ASSERT_TRUE(waitUntil([&] { return defaults.integerList("hidpp.divertedCIDs") == std::vector<std::int64_t>{83, 86}; }));
    // Compared after stop: an unchanged clock means stop never waited on a timeout.
    const auto before = clock.now();
    listener->stop();
    EXPECT_EQ(defaults.integerList("hidpp.divertedCIDs"), std::vector<std::int64_t>{});
    // 0x00 is the mouse's reporting flag byte with diversion off for that control.
    EXPECT_EQ(mouse.flags(0x53), 0x00);
    EXPECT_EQ(mouse.flags(0x56), 0x00);
    EXPECT_EQ(clock.now(), before);  // no time had to pass
    auto messages = logs->messages("HIDPlusPlusMouseListener");
    // The budget-spent warning must not appear, since every release succeeded in time.
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "shutdown budget spent before the diversion was released \u2014 the ledger will undo it next launch"),
              0);
    // After stop the side button no longer reaches the matcher.
    mouse.device->sendInputReport(Mouse::divertedButtons(9, {0x56}));
    queue.drain();
    EXPECT_TRUE(commands.empty());
}
