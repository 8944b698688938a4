/*
 * Tests the dictation trigger logic at two levels. The TriggerDetector tables apply one event at a
 * time (press, release, cancel, recording cap or recovery) and check the command it yields and the
 * next state. The Patterns fixture drives TriggerSignalHandler with signals at chosen times on a
 * manual clock and drains a test main queue so the tap-window deadline fires when due. It records
 * each dispatched command with its mode and time. Its dispatch callback also plays the controller,
 * tracking a phase and reporting each return to idle.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Voxelle/Input/TriggerDetector.h"

using namespace voxelle;
using Out = TriggerDetector::Output;
using St = TriggerDetector::State;

// Every press yields a command. The time passed to triggerDown, 7, becomes the press time in
// held(7).
TEST(TriggerDetector, PressTable) {
    struct Case {
        St before;
        St after;
        Out output;
    } cases[] = {
        {St::idle(), St::held(7), Out::startRecording(RecordingMode::pushToTalk)},
        {St::awaitingReleaseUp(), St::held(7), Out::startRecording(RecordingMode::pushToTalk)},
        {St::held(1), St::awaitingReleaseUp(), Out::stopAndTranscribe()},
        {St::tapWindow(6.9), St::handsFree(), Out::confirmHandsFree()},
        {St::tapWindow(1), St::handsFree(), Out::confirmHandsFree()},  // the window's time is not compared
        {St::handsFree(), St::awaitingReleaseUp(), Out::stopAndTranscribe()},
    };
    for (auto& c : cases) {
        TriggerDetector d{c.before};
        auto out = d.triggerDown(7);
        ASSERT_TRUE(out) << c.before.description();
        EXPECT_EQ(*out, c.output) << c.before.description();
        EXPECT_EQ(d.state, c.after) << c.before.description();
    }
}

// The tap limit is 0.4 s: held from 10 and released at 10.39 opens a tap window silently, while a
// release at 10.4 stops. Cancel always answers cancelAndDiscard and returns to idle, except from
// awaitingReleaseUp, which keeps waiting for the release. The cap always ends idle, discarding in
// the tap window and stopping otherwise. Recovery answers as the cap does, except from idle, where
// it stops only when passed true.
TEST(TriggerDetector, ReleaseCancelCapAndRecoveryTables) {
    struct Case {
        St before;
        double at;
        St afterRelease;
        std::optional<Out> release;
        St afterCancel;
        St afterCap;
        Out cap;
        std::optional<Out> recovery;
        std::optional<Out> recoveryHoldRecording;
    } cases[] = {
        {St::held(10), 10.39, St::tapWindow(10.39), std::nullopt, St::idle(), St::idle(), Out::stopAndTranscribe(),
         Out::stopAndTranscribe(), Out::stopAndTranscribe()},
        {St::held(10), 10.4, St::idle(), Out::stopAndTranscribe(), St::idle(), St::idle(), Out::stopAndTranscribe(),
         Out::stopAndTranscribe(), Out::stopAndTranscribe()},
        {St::awaitingReleaseUp(), 3, St::idle(), std::nullopt, St::awaitingReleaseUp(), St::idle(),
         Out::stopAndTranscribe(), Out::stopAndTranscribe(), Out::stopAndTranscribe()},
        {St::tapWindow(2), 3, St::tapWindow(2), std::nullopt, St::idle(), St::idle(), Out::discardRecording(),
         Out::discardRecording(), Out::discardRecording()},
        {St::handsFree(), 3, St::handsFree(), std::nullopt, St::idle(), St::idle(), Out::stopAndTranscribe(),
         Out::stopAndTranscribe(), Out::stopAndTranscribe()},
        {St::idle(), 3, St::idle(), std::nullopt, St::idle(), St::idle(), Out::stopAndTranscribe(), std::nullopt,
         Out::stopAndTranscribe()},
    };
    for (auto& c : cases) {
        const auto name = c.before.description();
        TriggerDetector r{c.before};
        EXPECT_EQ(r.triggerUp(c.at), c.release) << name;
        EXPECT_EQ(r.state, c.afterRelease) << name;
        TriggerDetector x{c.before};
        EXPECT_EQ(x.cancel(), Out::cancelAndDiscard()) << name;
        EXPECT_EQ(x.state, c.afterCancel) << name;
        TriggerDetector cap{c.before};
        EXPECT_EQ(cap.recordingCapStop(), c.cap) << name;
        EXPECT_EQ(cap.state, c.afterCap) << name;
        TriggerDetector rec{c.before};
        EXPECT_EQ(rec.tapRecovered(false), c.recovery) << name;
        EXPECT_EQ(rec.state, St::idle()) << name;
        TriggerDetector hold{c.before};
        EXPECT_EQ(hold.tapRecovered(true), c.recoveryHoldRecording) << name;
    }
}

namespace {

// Signals fed at given times on a manual clock; every dispatched command recorded
// with the time it was sent.
class Patterns : public ::testing::Test {
protected:
    platform::ManualClock clock;
    platform::TestMainQueue queue;
    TriggerSignalHandler handler{queue, clock};
    std::vector<std::string> sent;
    // Stands in for the controller's phase, which the handler reads through the provider set in
    // SetUp.
    DictationPhase phase = DictationPhase::idle;
    // Declared after clock, so the clock exists when it is read. Test times and recorded times are
    // seconds after it.
    const double origin = triggerSeconds(clock);

    void SetUp() override {
        // Each command becomes a line such as "stopAndTranscribe standard @1.20": its description,
        // the raw dictation mode, and the time since origin to two decimals.
        handler.setDispatch([this](const Out& o, DictationMode m) {
            char at[32];
            std::snprintf(at, sizeof at, "%.2f", triggerSeconds(clock) - origin);
            sent.push_back(o.description() + " " + std::string(toRaw(m)) + " @" + at);
            // The controller's own state follows the commands.
            switch (o.kind) {
                case Out::Kind::startRecording: phase = DictationPhase::recording; break;
                case Out::Kind::stopAndTranscribe:
                case Out::Kind::cancelAndDiscard:
                case Out::Kind::discardRecording:
                    // Only a change out of a non-idle phase reports idle, so a stop or cancel sent
                    // while already idle does not report a second return.
                    if (phase != DictationPhase::idle) {
                        phase = DictationPhase::idle;
                        handler.dictationReturnedToIdle();
                    }
                    break;
                case Out::Kind::confirmHandsFree: break;
            }
        });
        handler.setDictationPhaseProvider([this] { return phase; });
    }

    // Moves the clock to `t` seconds after the origin and runs what fell due.
    void at(double t) {
        // Rounds seconds after origin to whole nanoseconds (0.4 s is 400000000 ns), so decimal
        // times land on the intended instant rather than being truncated.
        clock.advanceTo(platform::MonotonicTime(platform::Duration(std::llround((origin + t) * 1e9))));
        // Runs any deadline the new time has reached, such as an expiring tap window.
        queue.drain();
    }
    void signal(double t, TriggerSignal s) {
        at(t);
        handler.handle(s, triggerSeconds(clock));
        queue.drain();
    }
    void down(double t, TriggerMode m = TriggerMode::combined, DictationMode d = DictationMode::standard) {
        signal(t, TriggerSignal::dictationDown(m, d));
    }
    void up(double t, TriggerMode m = TriggerMode::combined, DictationMode d = DictationMode::standard) {
        signal(t, TriggerSignal::dictationUp(m, d));
    }
    void cancel(double t) { signal(t, TriggerSignal::cancelPressed()); }
    St::Kind state() const { return handler.detector().state.kind; }
};

}  // namespace

TEST_F(Patterns, LongPressIsPushToTalk) {
    down(0);
    up(1.2);
    EXPECT_EQ(sent, (std::vector<std::string>{"startRecording(pushToTalk) standard @0.00", "stopAndTranscribe standard @1.20"}));
    EXPECT_EQ(state(), St::Kind::idle);
    EXPECT_FALSE(handler.deadlineArmed());
}

// The limit counts as long: a press of exactly 0.4 s is push-to-talk and stops at release.
TEST_F(Patterns, PressOfExactlyTheTapLimitIsLong) {
    down(0);
    up(0.4);
    EXPECT_EQ(sent.back(), "stopAndTranscribe standard @0.40");
}

// The window lasts 0.4 s from the release, so released at 0.1 it discards at 0.5, not 0.49. After
// that nothing is armed, and later time sends nothing.
TEST_F(Patterns, SingleTapDiscardsWhenTheWindowExpires) {
    down(0);
    up(0.1);
    EXPECT_EQ(state(), St::Kind::tapWindow);
    EXPECT_TRUE(handler.deadlineArmed());
    at(0.49);
    EXPECT_EQ(sent.size(), 1u);
    at(0.5);
    EXPECT_EQ(sent, (std::vector<std::string>{"startRecording(pushToTalk) standard @0.00", "discardRecording standard @0.50"}));
    EXPECT_EQ(state(), St::Kind::idle);
    EXPECT_FALSE(handler.deadlineArmed());
    at(5);
    EXPECT_EQ(sent.size(), 2u);
}

// Released at 0.39, the window runs to 0.79 (0.39 + 0.4), so the recording started at 0 is still
// live at 0.78.
TEST_F(Patterns, ReleaseJustUnderTheLimitKeepsRecordingThroughTheWindow) {
    down(0);
    up(0.39);
    at(0.78);
    EXPECT_EQ(sent.size(), 1u);
    at(0.79);
    EXPECT_EQ(sent.back(), "discardRecording standard @0.79");
}

// The press at 0.3 falls inside the window and confirms hands-free. Its release is silent, and the
// next press stops.
TEST_F(Patterns, DoubleTapGoesHandsFreeAndTheNextPressStops) {
    down(0);
    up(0.1);
    down(0.3);
    EXPECT_EQ(state(), St::Kind::handsFree);
    up(0.4);
    at(3);  // no window is armed any more
    down(5.0);
    EXPECT_EQ(state(), St::Kind::awaitingReleaseUp);
    up(5.1);
    EXPECT_EQ(state(), St::Kind::idle);
    EXPECT_EQ(sent, (std::vector<std::string>{"startRecording(pushToTalk) standard @0.00", "confirmHandsFree standard @0.30",
                                              "stopAndTranscribe standard @5.00"}));
}

// A press while held stops at once. The detector then waits for that press's release, which
// returns it to idle silently.
TEST_F(Patterns, SecondPressWhileHeldStopsAndItsReleaseIsQuiet) {
    down(0);
    down(0.6);
    up(0.7);
    EXPECT_EQ(sent, (std::vector<std::string>{"startRecording(pushToTalk) standard @0.00", "stopAndTranscribe standard @0.60"}));
    EXPECT_EQ(state(), St::Kind::idle);
}

// The release at 0.3 finds the detector idle after the cancel and sends nothing, while the cancel
// at 1 is dispatched even with nothing recording.
TEST_F(Patterns, CancelWhileHeldAndWhileIdle) {
    down(0);
    cancel(0.2);
    EXPECT_EQ(state(), St::Kind::idle);
    up(0.3);
    cancel(1);
    EXPECT_EQ(sent, (std::vector<std::string>{"startRecording(pushToTalk) standard @0.00", "cancelAndDiscard standard @0.20",
                                              "cancelAndDiscard standard @1.00"}));
}

TEST_F(Patterns, CancelDuringTheWindowDisarmsIt) {
    down(0);
    up(0.1);
    cancel(0.2);
    EXPECT_FALSE(handler.deadlineArmed());
    at(1);
    EXPECT_EQ(sent.back(), "cancelAndDiscard standard @0.20");
    EXPECT_EQ(sent.size(), 2u);
}

// Hold mode starts on the press and stops on the release, passing the dictation mode through. The
// detector stays idle, with no tap window.
TEST_F(Patterns, HoldModeBypassesTheDetector) {
    down(0, TriggerMode::hold, DictationMode::livePreview);
    EXPECT_EQ(state(), St::Kind::idle);
    EXPECT_EQ(handler.lastStartedMode(), TriggerMode::hold);
    up(0.1, TriggerMode::hold, DictationMode::livePreview);
    EXPECT_EQ(sent, (std::vector<std::string>{"startRecording(pushToTalk) livePreview @0.00",
                                              "stopAndTranscribe livePreview @0.10"}));
    EXPECT_EQ(state(), St::Kind::idle);
}

// Toggle starts hands-free on a press and ignores the release. After the stop at 2.00 the fixture
// reports idle, and a press in the next 0.75 s is ignored: 2.74 is dropped and 2.75 starts.
// Presses while the phase is transcribing or inserting are ignored too.
TEST_F(Patterns, ToggleModeWithItsGuard) {
    down(0, TriggerMode::toggle);
    up(0.1, TriggerMode::toggle);
    down(2, TriggerMode::toggle);
    EXPECT_EQ(sent, (std::vector<std::string>{"startRecording(handsFree) standard @0.00", "stopAndTranscribe standard @2.00"}));
    down(2.74, TriggerMode::toggle);  // within 0.75 s of the return to idle
    EXPECT_EQ(sent.size(), 2u);
    down(2.75, TriggerMode::toggle);  // exactly 0.75 s later is no longer too soon
    EXPECT_EQ(sent.back(), "startRecording(handsFree) standard @2.75");
    phase = DictationPhase::transcribing;
    down(4, TriggerMode::toggle);
    phase = DictationPhase::inserting;
    down(5, TriggerMode::toggle);
    EXPECT_EQ(sent.size(), 3u);
}

// toggleDictation takes the dictation mode of the newest press: standard before any press, and
// liveType after the hold press at 1.
TEST_F(Patterns, ToggleButtonUsesTheNewestPressMode) {
    handler.toggleDictation();
    down(1, TriggerMode::hold, DictationMode::liveType);
    EXPECT_EQ(sent, (std::vector<std::string>{"startRecording(handsFree) standard @0.00",
                                              "startRecording(pushToTalk) liveType @1.00"}));
    up(1.5, TriggerMode::hold, DictationMode::liveType);
    at(3);
    handler.toggleDictation();
    EXPECT_EQ(sent.back(), "startRecording(handsFree) liveType @3.00");
}

// With no dispatch set, the detector still moves through the tap window and its expiry, and
// nothing is recorded.
TEST_F(Patterns, WithoutAControllerTransitionsStillHappen) {
    handler.setDispatch(nullptr);
    down(0);
    up(0.1);
    EXPECT_EQ(state(), St::Kind::tapWindow);
    at(0.5);
    EXPECT_EQ(state(), St::Kind::idle);
    handler.toggleDictation();
    EXPECT_TRUE(sent.empty());
}

// tapRecovered stops a hold recording whose release was lost and discards an open tap window. The
// window's pending expiry then finds the detector idle.
TEST_F(Patterns, RecoveryAfterALostRelease) {
    down(0, TriggerMode::hold);
    handler.tapRecovered();
    EXPECT_EQ(sent.back(), "stopAndTranscribe standard @0.00");

    down(1);
    up(1.1);  // tap window open
    handler.tapRecovered();
    EXPECT_EQ(sent.back(), "discardRecording standard @1.10");
    EXPECT_EQ(state(), St::Kind::idle);
    at(2);  // the stale expiry finds no window and sends nothing
    // Four lines: the start and stop of the hold at 0, then the start at 1 and the discard at
    // 1.10.
    EXPECT_EQ(sent.size(), 4u);

    handler.tapRecovered();  // idle, no hold recording
    EXPECT_EQ(sent.size(), 4u);
}

// A cap stop in the tap window discards and disarms the deadline. While held, it stops and returns
// to idle.
TEST_F(Patterns, RecordingCapStopDuringTheWindowDiscards) {
    down(0);
    up(0.1);
    handler.recordingCapStop();
    EXPECT_EQ(sent.back(), "discardRecording standard @0.10");
    EXPECT_FALSE(handler.deadlineArmed());
    down(1);
    handler.recordingCapStop();
    EXPECT_EQ(sent.back(), "stopAndTranscribe standard @1.00");
    EXPECT_EQ(state(), St::Kind::idle);
}
