/*
 * Tests the model warmer, which runs an engine's warm-up when started and on chosen workspace
 * notifications, but only while dictation is idle and no warm-up is running. Each test engine's
 * warm-up sleeps on a manual clock, so the fixture's advance decides when it ends. The engine is
 * picked from the defaults at each request. Checks cover the warming flag, the generation counter,
 * the request lines logged under "Transcription", cancellation and destruction during a warm-up.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/Task.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/Core/ModelWarmer.h"
#include "tests/Voxelle/Core/CaptureTestSupport.h"

using namespace voxelle;
using namespace std::chrono_literals;

namespace {

// An engine whose warm-up takes `warmTime` on the manual clock and, like an engine busy
// with an inference, finishes it even when its caller is cancelled.
class WarmingEngine final : public TranscriptionEngine {
public:
    // scope_ runs the engine's own work on the test queue, apart from the task that awaits warmUp.
    WarmingEngine(std::string name, platform::Executor& queue, platform::ManualClock& clock)
        : name_(std::move(name)), clock_(clock), scope_(queue) {}

    std::string_view displayName() const override { return name_; }
    platform::Task<bool> isReady() override { co_return true; }
    platform::Task<void> prepare(Progress) override { co_return; }
    platform::Task<std::string> transcribe(std::vector<float>) override { co_return std::string(); }
    // started counts calls and finished counts returns; the sleep runs in the engine's scope, and
    // the cancel test shows a cancelled call still returning and counting as finished.
    platform::Task<void> warmUp() override {
        ++started;
        auto work = scope_.spawn(busy(&clock_, warmTime));
        co_await work.join();
        ++finished;
    }

    int started = 0;
    int finished = 0;
    // Each warm-up lasts one second of manual clock unless a test changes it.
    platform::Duration warmTime = 1s;

private:
    static platform::Task<void> busy(platform::ManualClock* clock, platform::Duration d) { co_await clock->sleep(d); }

    std::string name_;
    platform::ManualClock& clock_;
    platform::TaskScope scope_;
};

class ModelWarmerTest : public ::testing::Test {
protected:
    void SetUp() override {
        parakeet = std::make_shared<WarmingEngine>("Parakeet", queue, clock);
        whisper = std::make_shared<WarmingEngine>("Whisper", queue, clock);
        // The provider reads the engine setting from defaults at each call, giving Parakeet for
        // anything but whisper, and the idle predicate reads `idle` live.
        warmer = std::make_unique<ModelWarmer>(
            queue,
            [this]() -> std::shared_ptr<TranscriptionEngine> {
                if (currentTranscriptionEngineKind(defaults) == TranscriptionEngineKind::whisper) return whisper;
                return parakeet;
            },
            [this] { return idle; }, workspace);
    }
    // The warmer goes first, while the engines, defaults and signal it was handed still exist.
    void TearDown() override { warmer.reset(); }

    void advance(platform::Duration d) {
        clock.advance(d);
        queue.drain();
    }

    std::vector<std::string> lines() const { return log.messages("Transcription"); }

    capturetest::LogCapture log;
    platform::ManualClock clock;
    platform::TestMainQueue queue;
    platform::MemoryDefaults defaults;
    platform::Signal<std::string> workspace;
    bool idle = true;
    std::shared_ptr<WarmingEngine> parakeet;
    std::shared_ptr<WarmingEngine> whisper;
    std::unique_ptr<ModelWarmer> warmer;
};

}  // namespace

TEST_F(ModelWarmerTest, LaunchWhileIdleWarmsOnceAndThenIsIdleAgain) {
    warmer->start();
    // start sets the warming flag at once; the warm-up itself begins only when the queue is
    // drained.
    EXPECT_TRUE(warmer->isWarming());
    queue.drain();
    EXPECT_EQ(parakeet->started, 1);
    advance(1s);
    EXPECT_EQ(parakeet->finished, 1);
    EXPECT_FALSE(warmer->isWarming());
    EXPECT_EQ(lines(), std::vector<std::string>{"warm requested (launch)"});
    // One completed warm-up leaves the generation at 1.
    EXPECT_EQ(warmer->warmGeneration(), 1);
}

TEST_F(ModelWarmerTest, AWakeDuringAWarmUpStartsNoSecondOne) {
    warmer->start();
    queue.drain();
    // A wake while the launch warm-up runs is dropped, with no second start and no log line.
    workspace.emit(WorkspaceNotifications::didWake);
    queue.drain();
    EXPECT_EQ(parakeet->started, 1);
    advance(1s);
    // Once the first has finished, the same notification starts a new warm-up and is logged by its
    // name.
    workspace.emit(WorkspaceNotifications::didWake);
    queue.drain();
    EXPECT_EQ(parakeet->started, 2);
    advance(1s);
    EXPECT_EQ(lines(), (std::vector<std::string>{"warm requested (launch)",
                                                 "warm requested (NSWorkspaceDidWakeNotification)"}));
}

TEST_F(ModelWarmerTest, ACancelledWarmUpThatFinishesLateLeavesTheNewerOneInPlace) {
    warmer->start();
    queue.drain();  // the launch warm-up runs until t = 1 s
    // Timeline: the launch warm-up, due at 1 s, is cancelled at 0; a new one runs from 0.5 s to
    // 1.5 s.
    idle = false;
    warmer->cancel();  // a dictation starts
    EXPECT_FALSE(warmer->isWarming());
    advance(500ms);
    idle = true;
    workspace.emit(WorkspaceNotifications::sessionDidBecomeActive);  // runs until t = 1.5 s
    queue.drain();
    EXPECT_EQ(parakeet->started, 2);
    advance(500ms);  // the cancelled one ends now
    EXPECT_EQ(parakeet->finished, 1);
    // The cancelled warm-up finishing at 1 s leaves the flag of the newer, still running one set.
    EXPECT_TRUE(warmer->isWarming());
    // Cancelling is only a request: the engine's warm-up returned, so its line is written.
    EXPECT_EQ(lines(), std::vector<std::string>{"warm requested (launch)"});
    advance(500ms);
    EXPECT_EQ(parakeet->finished, 2);
    EXPECT_FALSE(warmer->isWarming());
    // Two warm-ups and one cancel end at generation 3, so cancelling moves the generation on as
    // well.
    EXPECT_EQ(warmer->warmGeneration(), 3);
}

TEST_F(ModelWarmerTest, NothingStartsWhileDictationIsNotIdle) {
    // With dictation busy, start and both notifications are dropped and the generation stays 0.
    idle = false;
    warmer->start();
    workspace.emit(WorkspaceNotifications::sessionDidBecomeActive);
    workspace.emit(WorkspaceNotifications::didWake);
    queue.drain();
    EXPECT_FALSE(warmer->isWarming());
    EXPECT_EQ(parakeet->started, 0);
    EXPECT_EQ(warmer->warmGeneration(), 0);
    // Ignored, not queued: becoming idle starts nothing by itself.
    idle = true;
    advance(5s);
    EXPECT_EQ(parakeet->started, 0);
}

TEST_F(ModelWarmerTest, EachWarmUpUsesTheEngineChosenAtThatMoment) {
    warmer->start();
    queue.drain();
    advance(1s);
    // The setting changes between warm-ups, so the next wake warms Whisper while Parakeet keeps
    // its single start.
    defaults.setString("transcriptionEngine", "whisper");
    workspace.emit(WorkspaceNotifications::didWake);
    advance(1s);
    EXPECT_EQ(parakeet->started, 1);
    EXPECT_EQ(whisper->started, 1);
}

TEST_F(ModelWarmerTest, OtherNotificationsAndNotificationsBeforeStartAreIgnored) {
    // Before start, a wake is ignored.
    workspace.emit(WorkspaceNotifications::didWake);
    queue.drain();
    EXPECT_EQ(parakeet->started, 0);
    warmer->start();
    queue.drain();
    advance(1s);
    // A notification outside the handled ones starts nothing, even after start.
    workspace.emit("NSWorkspaceWillSleepNotification");
    queue.drain();
    EXPECT_EQ(parakeet->started, 1);
}

TEST_F(ModelWarmerTest, DestroyingTheWarmerDuringAWarmUpEndsIt) {
    warmer->start();
    queue.drain();
    // Destroyed while the launch warm-up still sleeps; the clock then passes its end with the
    // warmer gone.
    warmer.reset();
    advance(2s);
    EXPECT_TRUE(lines().empty());
}
