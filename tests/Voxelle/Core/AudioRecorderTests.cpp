/*
 * Drives AudioRecorder through a substitute audio source, a manual clock and a test main queue, so
 * capture buffers, timers and queued tasks act only when a test delivers, advances or drains.
 * Results are checked against platform::resample at 16 kHz mono, and log lines, cues, signals and
 * stream counts show what the recorder did. The tests cover a whole recording, start failures, the
 * no-audio watchdog and wake rebuilds sharing a budget of two, the engine prepared after a stop
 * for the next start, and the elapsed heartbeat with its warning and stop caps. They also cover
 * teardown while preparation runs on its own thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

#include "Platform/Audio/Resampler.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/Core/AudioRecorder.h"
#include "tests/Support/SubstituteAudioSource.h"
#include "tests/Voxelle/Core/CaptureTestSupport.h"

using namespace voxelle;
using platform::AudioFormat;
using RecorderError = AudioRecorder::RecorderError;

namespace {

constexpr const char* kCategory = "AudioRecorder";

// Values climb by step and wrap every 20000 samples, so ramp(3, 0.1f) is 0.1, 0.10001, 0.10002.
// Different starting values make the buffers tell apart by content.
std::vector<float> ramp(std::size_t count, float from = 0.0f, float step = 1e-5f) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = from + step * static_cast<float>(i % 20000);
    return out;
}

// A 220 Hz sine at amplitude 0.3 sampled at rate gives the resampler real content whose output can
// be compared sample by sample.
std::vector<float> recordedTone(std::size_t count, double rate) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * static_cast<double>(i) / rate));
    return out;
}

// A missing uid or name becomes an empty string, so the value can be compared with
// currentDevice().
AudioInputDevice deviceOf(const testsupport::SubstituteAudioSource::Device& d) {
    return AudioInputDevice{d.id, d.uid.value_or(""), d.name.value_or("")};
}

class AudioRecorderTest : public ::testing::Test {
protected:
    // This is the source's default format. The 16 kHz subclass passes it in so that conversion
    // becomes a pass-through.
    explicit AudioRecorderTest(AudioFormat format = {48000, 1}) : source(format) {}

    void SetUp() override { makeRecorder(); }

    void makeRecorder() {
        AudioRecorder::Environment env;
        env.mainQueue = &queue;
        env.clock = &clock;
        env.capture = &source;
        env.prepareQueue = &queue;  // the next engine is built when the test drains
        env.workspaceNotifications = &workspace;
        env.defaults = &defaults;
        recorder = std::make_unique<AudioRecorder>(env);
        // Cap events are collected in order, so heartbeat tests can check that each one fires
        // once.
        recorder->setOnCapEvent([this](CapEvent e) { capEvents.push_back(e); });
    }

    // Plays samples through the running stream and lets their level tasks run.
    void deliver(std::vector<float> samples) {
        source.play(std::move(samples));
        // An ASSERT inside a helper returns only from the helper; the calling test goes on after a
        // failure.
        ASSERT_TRUE(source.waitUntilDelivered());
        queue.drain();
    }

    // Moves the manual clock so that due timers fire, then drains the tasks they posted. The
    // watchdog and the heartbeat act only through this.
    void advance(double seconds) {
        clock.advance(platform::fromSeconds(seconds));
        queue.drain();
    }

    capturetest::LogCapture log;
    testsupport::SubstituteAudioSource source;
    platform::ManualClock clock;
    platform::TestMainQueue queue;
    platform::MemoryDefaults defaults;
    platform::Signal<std::string> workspace;
    std::vector<CapEvent> capEvents;
    std::unique_ptr<AudioRecorder> recorder;  // last: goes first
};

class AudioRecorderAt16k : public AudioRecorderTest {
protected:
    AudioRecorderAt16k() : AudioRecorderTest(AudioFormat{16000, 1}) {}
};

}  // namespace

TEST_F(AudioRecorderTest, ARecordingReturnsTheWholeConvertedStreamWithCuesAndLogLines) {
    std::vector<bool> recordingChanges;
    auto sub = recorder->recordingChanged().connect([&](bool v) { recordingChanges.push_back(v); });

    recorder->start(std::nullopt);
    EXPECT_TRUE(recorder->isRecording());
    // 4096 * 3 + 1000 = 13288 frames: three full buffers and then a partial one, so stop must
    // flush a tail shorter than a buffer.
    const auto input = recordedTone(4096 * 3 + 1000, 48000);
    deliver(std::vector<float>(input.begin(), input.begin() + 4096 * 3));
    // The level is already nonzero here because deliver's drain ran the level tasks for these
    // buffers.
    EXPECT_GT(recorder->currentLevel(), 0.0f);
    deliver(std::vector<float>(input.begin() + 4096 * 3, input.end()));

    const Samples samples = recorder->stop();
    // Every frame arrived and the converter's tail was flushed into the result.
    const auto expected = platform::resample(input, 1, 48000, 16000);
    ASSERT_EQ(samples.size(), expected.size());
    // A tolerance is used instead of exact equality because the recorder converts in pieces while
    // expected comes from a single call.
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(samples[i], expected[i], 1e-4) << "at " << i;

    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(recorder->currentLevel(), 0.0f);
    // Pop marks the start and Tink the stop.
    EXPECT_EQ(source.cues(), (std::vector<std::string>{"Pop", "Tink"}));
    EXPECT_EQ(recordingChanges, (std::vector<bool>{true, false}));
    // The stop line reports the number of samples returned.
    EXPECT_EQ(log.messages(kCategory),
              (std::vector<std::string>{"recording started",
                                        "recording stopped \u2014 " + std::to_string(expected.size()) + " samples"}));
}

TEST_F(AudioRecorderTest, StopWithoutARecordingReturnsNothingPlaysNothingAndPreparesNothing) {
    EXPECT_TRUE(recorder->stop().empty());
    queue.drain();
    EXPECT_TRUE(source.cues().empty());
    EXPECT_EQ(source.streamsMade(), 0);
    EXPECT_FALSE(recorder->hasPreparedCapture());
}

TEST_F(AudioRecorderTest, StartingWhileRecordingThrowsAndLeavesTheRecordingRunning) {
    recorder->start(std::nullopt);
    deliver(ramp(4096));
    try {
        // The second start throws before touching the running stream, which is checked by the
        // stream count and the later stop.
        recorder->start(std::nullopt);
        FAIL() << "no error";
    } catch (const RecorderError& e) {
        EXPECT_EQ(e.kind(), RecorderError::Kind::alreadyRecording);
        EXPECT_STREQ(e.what(), "A recording is already running.");
    }
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_EQ(source.streamsRunning(), 1);
    // Both buffers reach the result: 8192 frames at a third of the rate is 2730.67, which rounds
    // up to 2731 with the flushed tail.
    deliver(ramp(4096));
    EXPECT_EQ(recorder->stop().size(), 2731u);  // 8192 frames at 48 kHz
}

TEST_F(AudioRecorderTest, CuesFollowTheStoredSwitch) {
    // A stored false silences both cues. Removing the key brings back the default, which plays
    // them.
    defaults.setBool("sounds.recordingCues", false);
    recorder->start(std::nullopt);
    recorder->stop();
    EXPECT_TRUE(source.cues().empty());
    defaults.remove("sounds.recordingCues");
    recorder->start(std::nullopt);
    recorder->stop();
    EXPECT_EQ(source.cues(), (std::vector<std::string>{"Pop", "Tink"}));
}

// level maps 20·log10(rms) from −60 dB to 0 dB onto 0..1 and clamps outside that range. rms
// 10^-1.5 is −30 dB, giving 0.5; rms 0.1 is −20 dB, giving 2/3; rms 0.001 is −60 dB, giving 0; rms
// 2 is clamped to 1.
TEST(LevelMeter, LevelIsLinearInDecibelsFromMinusSixtyToZero) {
    struct Case {
        float rms;
        float level;
    };
    const Case cases[] = {{0.0f, 0.0f},     {1.0f, 1.0f},    {2.0f, 1.0f},     {std::pow(10.0f, -1.5f), 0.5f},
                          {0.001f, 0.0f},   {0.0001f, 0.0f}, {0.1f, 2.0f / 3}, {std::pow(10.0f, -0.75f), 0.75f}};
    for (const auto& c : cases) {
        const std::vector<float> constant(1000, c.rms);
        EXPECT_NEAR(LevelMeter::level(constant), c.level, 1e-5) << "rms " << c.rms;
    }
    EXPECT_EQ(LevelMeter::rms(std::vector<float>{}), 0.0f);
    // The rms of {3, −4} is sqrt((9 + 16) / 2), which is sqrt(12.5).
    EXPECT_FLOAT_EQ(LevelMeter::rms(std::vector<float>{3.0f, -4.0f}), std::sqrt(12.5f));
    EXPECT_EQ(LevelMeter::level(std::vector<float>{}), 0.0f);
}

TEST_F(AudioRecorderAt16k, EachBufferReplacesTheLevelAndSilenceReadsZero) {
    // At 16 kHz mono the conversion passes samples through, so the level is exact.
    std::vector<float> levels;
    auto sub = recorder->levelChanged().connect([&](float v) { levels.push_back(v); });
    recorder->start(std::nullopt);
    deliver(std::vector<float>(4096, std::pow(10.0f, -1.5f)));  // −30 dBFS
    EXPECT_NEAR(recorder->currentLevel(), 0.5f, 1e-4);
    deliver(std::vector<float>(4096, 0.0f));
    EXPECT_EQ(recorder->currentLevel(), 0.0f);
    deliver(std::vector<float>(4096, 1.0f));
    EXPECT_EQ(recorder->currentLevel(), 1.0f);
    // The level signal fires once per buffer, the silent one included.
    ASSERT_EQ(levels.size(), 3u);
}

TEST_F(AudioRecorderAt16k, TheLiveHandlerSeesTheSameListsInOrderUntilItIsCleared) {
    std::mutex m;
    std::vector<Samples> seen;
    // seen is guarded by a mutex because the handler receives samples that arrive through the
    // source's stream rather than from the test's own calls.
    recorder->setSampleHandler([&](const Samples& s) {
        std::lock_guard lock(m);
        seen.push_back(s);
    });
    recorder->start(std::nullopt);
    const auto first = ramp(4096, 0.1f), second = ramp(4096, 0.2f), third = ramp(4096, 0.3f);
    deliver(first);
    deliver(second);
    // An empty function stops further calls to the handler, but the third buffer still goes into
    // the recording.
    recorder->setSampleHandler({});
    deliver(third);
    const Samples all = recorder->stop();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], first);
    EXPECT_EQ(seen[1], second);
    Samples expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), third.begin(), third.end());
    // At 16 kHz the buffers pass through unchanged, so the whole recording equals the three
    // buffers joined in order.
    EXPECT_EQ(all, expected);
}

// ---- no-audio watchdog and rebuilds

TEST_F(AudioRecorderTest, NoAudioRebuildsTheEngineAtMostTwice) {
    recorder->start(std::nullopt);
    EXPECT_EQ(source.streamsMade(), 1);
    // The watchdog fires after 500 ms without a buffer: 0.49 s falls short, and the next 0.01 s
    // reaches it.
    advance(0.49);
    EXPECT_EQ(recorder->rebuildCount(), 0);
    advance(0.01);
    EXPECT_EQ(recorder->rebuildCount(), 1);
    EXPECT_EQ(source.streamsMade(), 2);
    // Each rebuild arms the watchdog again, so another 0.5 s of silence takes the second rebuild.
    advance(0.5);
    EXPECT_EQ(recorder->rebuildCount(), 2);
    advance(0.5);  // armed once more after the second rebuild: this stall is only logged
    // Once a rebuild has been skipped, nothing more is armed, so five more seconds add no log
    // lines.
    advance(5);
    EXPECT_EQ(recorder->rebuildCount(), 2);
    // Three streams in all: one for the start and two for the rebuilds. Only the latest one runs.
    EXPECT_EQ(source.streamsMade(), 3);
    EXPECT_EQ(source.streamsRunning(), 1);
    const std::string fired = "no-audio watchdog fired \u2014 rebuilding capture";
    EXPECT_EQ(log.messages(kCategory),
              (std::vector<std::string>{"recording started", fired, "audio engine rebuilt (no audio within 500 ms)", fired,
                                        "audio engine rebuilt (no audio within 500 ms)", fired,
                                        "audio engine rebuild skipped \u2014 cap reached (no audio within 500 ms)"}));
    // The recording still works on the last engine.
    deliver(ramp(4096 * 3));
    // 12288 frames at 48 kHz convert to 4096 samples at 16 kHz.
    EXPECT_EQ(recorder->stop().size(), 4096u);
}

TEST_F(AudioRecorderTest, AnyArrivingBufferDisarmsTheWatchdog) {
    recorder->start(std::nullopt);
    deliver(std::vector<float>(4096, 0.0f));  // silence still counts as audio
    // Three seconds with no more buffers still trigger nothing, because the watchdog only covers
    // the time before the first buffer.
    advance(3);
    EXPECT_EQ(recorder->rebuildCount(), 0);
    EXPECT_EQ(source.streamsMade(), 1);
}

TEST_F(AudioRecorderTest, StoppingDisarmsTheWatchdogAndTheHeartbeat) {
    recorder->start(std::nullopt);
    recorder->stop();
    // 2000 s passes both cap thresholds, yet no cap event fires and no timer is left pending.
    advance(2000);
    EXPECT_EQ(recorder->rebuildCount(), 0);
    EXPECT_TRUE(capEvents.empty());
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(AudioRecorderTest, WakeAndSessionNotificationsRebuildOnlyDuringARecordingAndShareTheBudget) {
    // Before any recording, a wake does nothing, not even build a stream.
    workspace.emit("NSWorkspaceDidWakeNotification");
    queue.drain();
    EXPECT_EQ(source.streamsMade(), 0);

    recorder->start(std::nullopt);
    deliver(ramp(4096));
    workspace.emit("NSWorkspaceWillSleepNotification");  // other workspace news leaves the capture alone
    EXPECT_EQ(recorder->rebuildCount(), 0);
    EXPECT_EQ(source.streamsMade(), 1);
    // A wake rebuilds at once when it is emitted, without any drain.
    workspace.emit("NSWorkspaceDidWakeNotification");
    EXPECT_EQ(recorder->rebuildCount(), 1);
    EXPECT_TRUE(log.contains(kCategory, "audio engine rebuilt (NSWorkspaceDidWakeNotification)"));
    advance(0.5);  // no audio on the new engine: the watchdog takes the second rebuild
    EXPECT_EQ(recorder->rebuildCount(), 2);
    // The session notification also asks for a rebuild, but the wake and the watchdog have already
    // used the budget of two, so this one is skipped.
    workspace.emit("NSWorkspaceSessionDidBecomeActiveNotification");
    EXPECT_TRUE(log.contains(
        kCategory, "audio engine rebuild skipped \u2014 cap reached (NSWorkspaceSessionDidBecomeActiveNotification)"));
    EXPECT_EQ(source.streamsMade(), 3);
}

TEST_F(AudioRecorderTest, SamplesInsideTheConverterAreLostAtARebuildButFlushedAtStop) {
    recorder->start(std::nullopt);
    deliver(recordedTone(4096, 48000));
    workspace.emit("NSWorkspaceDidWakeNotification");  // the old converter is dropped unflushed
    deliver(recordedTone(4096, 48000));
    const Samples samples = recorder->stop();
    // One buffer converted on its own and flushed gives all its 1365 samples; the first
    // buffer lost whatever its converter still held.
    const auto oneBuffer = platform::resample(recordedTone(4096, 48000), 1, 48000, 16000);
    EXPECT_GT(samples.size(), oneBuffer.size());
    EXPECT_LT(samples.size(), 2 * oneBuffer.size());
}

TEST_F(AudioRecorderTest, AFailedRebuildIsLoggedAndTheRecordingKeepsWhatItHad) {
    recorder->start(std::nullopt);
    deliver(ramp(4096 * 3));
    // The queued start failures leave the rebuilt engine not running, yet the recording stays
    // active.
    source.failStarts(2, "input gone");
    workspace.emit("NSWorkspaceDidWakeNotification");
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_TRUE(log.contains(kCategory, "audio engine rebuild failed (NSWorkspaceDidWakeNotification): input gone"));
    EXPECT_EQ(source.streamsRunning(), 0);
    const Samples samples = recorder->stop();
    // 4096 * 3 frames at 48 kHz give about 4096 samples. The dropped converter tail keeps the
    // count at or below that, while more than 3000 remain.
    EXPECT_GT(samples.size(), 3000u);  // the first engine's samples (its converter tail was dropped)
    EXPECT_LE(samples.size(), 4096u);
}

// ---- starting

TEST_F(AudioRecorderTest, AnEngineThatWillNotStartIsBuiltOnceMore) {
    // One failed start is absorbed by building a second engine, which is why two streams are made.
    source.failStarts(1, "busy");
    recorder->start(std::nullopt);
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_EQ(source.streamsMade(), 2);
    auto entries = log.entries();
    ASSERT_FALSE(entries.empty());
    // The failure is the first entry logged, at error level.
    EXPECT_EQ(entries[0].level, platform::LogLevel::error);
    EXPECT_EQ(entries[0].message, "prepared engine failed to start (busy) \u2014 rebuilding");
}

TEST_F(AudioRecorderTest, ASecondStartFailureIsThrownAndLeavesTheRecorderIdle) {
    // Two failures use up the single retry, so the CaptureError from the audio layer reaches the
    // caller with its own message.
    source.failStarts(2, "busy");
    try {
        recorder->start(std::nullopt);
        FAIL() << "no error";
    } catch (const platform::CaptureError& e) {
        EXPECT_STREQ(e.what(), "busy");
    }
    queue.drain();
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(source.streamsMade(), 2);  // no third attempt
    EXPECT_FALSE(recorder->hasPreparedCapture());
    // No cues play for a start that failed.
    EXPECT_TRUE(source.cues().empty());
    // A later start works.
    recorder->start(std::nullopt);
    EXPECT_TRUE(recorder->isRecording());
}

TEST_F(AudioRecorderTest, DeviceSelectionAndConversionFailuresAreRecorderErrors) {
    testsupport::SubstituteAudioSource::Device usb{7, "usb-7", "USB Mic", 1, 0, {44100, 1}};
    source.setDevices({usb});
    // Selecting device 7 is made to fail with this status, which the error both carries and quotes
    // in its message.
    source.failSelection(7, -10867);
    try {
        recorder->start(deviceOf(usb));
        FAIL() << "no error";
    } catch (const RecorderError& e) {
        EXPECT_EQ(e.kind(), RecorderError::Kind::deviceSelectionFailed);
        EXPECT_EQ(e.status(), -10867);
        EXPECT_STREQ(e.what(), "The microphone could not be selected (status -10867).");
    }
    // The requested device stays current even though selecting it failed.
    EXPECT_EQ(recorder->currentDevice(), deviceOf(usb));

    // A zero rate and a zero channel count give a format the converter cannot take.
    source.setDefaultFormat(AudioFormat{0, 0});
    try {
        recorder->start(std::nullopt);
        FAIL() << "no error";
    } catch (const RecorderError& e) {
        EXPECT_EQ(e.kind(), RecorderError::Kind::converterUnavailable);
        EXPECT_STREQ(e.what(), "The microphone's audio format cannot be converted to 16 kHz mono.");
    }
    EXPECT_FALSE(recorder->isRecording());
}

TEST_F(AudioRecorderTest, WithoutAnyInputTheAudioLayersErrorReachesTheCaller) {
    // With no input at all, the audio layer's CaptureError is passed on instead of being wrapped
    // in a RecorderError.
    source.setUnavailable(true);
    EXPECT_THROW(recorder->start(std::nullopt), platform::CaptureError);
    EXPECT_FALSE(recorder->isRecording());
}

// ---- the engine prepared for the next recording

TEST_F(AudioRecorderTest, TheNextEngineIsPreparedAfterAStopAndReusedForTheSameDevice) {
    recorder->start(std::nullopt);
    EXPECT_FALSE(recorder->hasPreparedCapture());  // the first recording builds its own
    recorder->stop();
    EXPECT_FALSE(recorder->hasPreparedCapture());
    // Preparation runs on prepareQueue, which here is the test queue, so it happens only at this
    // drain. The log says 0 ms because the manual clock never moved.
    queue.drain();
    EXPECT_TRUE(recorder->hasPreparedCapture());
    EXPECT_TRUE(log.contains(kCategory, "next capture engine prepared off-thread in 0 ms"));
    // Two streams: the first recording's and the prepared one.
    EXPECT_EQ(source.streamsMade(), 2);

    recorder->start(std::nullopt);
    EXPECT_EQ(source.streamsMade(), 2);  // started the prepared one
    EXPECT_FALSE(recorder->hasPreparedCapture());
    deliver(ramp(4096 * 3));
    // The prepared engine records normally: 12288 frames convert to 4096 samples.
    EXPECT_EQ(recorder->stop().size(), 4096u);
}

TEST_F(AudioRecorderTest, APreparedEngineForAnotherDeviceIsDiscarded) {
    testsupport::SubstituteAudioSource::Device usb{3, "usb-3", "USB Mic", 1, 0, {16000, 1}};
    source.setDevices({usb});
    recorder->start(std::nullopt);
    recorder->stop();
    queue.drain();
    ASSERT_TRUE(recorder->hasPreparedCapture());
    recorder->start(deviceOf(usb));
    // The third request, for device 3, shows that the engine prepared for the default device was
    // not used.
    EXPECT_EQ(source.requestedDevices(),
              (std::vector<std::optional<std::uint32_t>>{std::nullopt, std::nullopt, 3u}));
    deliver(ramp(4096));
    EXPECT_EQ(recorder->stop().size(), 4096u);  // recorded in the USB device's own format
    queue.drain();
    // The preparation after this stop targets the USB device, so this start reuses it. That makes
    // four streams in all: the first, the prepared default, the USB one, and the prepared USB one.
    recorder->start(deviceOf(usb));  // prepared for the USB device this time
    EXPECT_EQ(source.streamsMade(), 4);
    recorder->stop();
}

TEST_F(AudioRecorderTest, APreparationThatCompletesDuringARecordingIsDropped) {
    recorder->start(std::nullopt);
    recorder->stop();  // the preparation is queued, not run yet
    recorder->start(std::nullopt);
    queue.drain();  // it runs now, while recording
    // The engine prepared while a recording runs is thrown away instead of kept.
    EXPECT_FALSE(recorder->hasPreparedCapture());
    recorder->stop();
}

// ---- heartbeat and caps

TEST_F(AudioRecorderTest, TheHeartbeatReportsTheWarningAndTheStopOnceEach) {
    recorder->start(std::nullopt);
    // A buffer arrives first so the watchdog does not rebuild during the long advance.
    deliver(ramp(4096));
    std::vector<double> elapsed;
    auto sub = recorder->elapsedChanged().connect([&](double v) { elapsed.push_back(v); });
    // 1139 one-second steps stay below the 1140 s warning threshold.
    for (int i = 0; i < 1139; ++i) advance(1);
    EXPECT_TRUE(capEvents.empty());
    EXPECT_DOUBLE_EQ(recorder->elapsed(), 1139);
    // Reaching 1140 s fires the warning once; the stop follows at 1200 s.
    advance(1);
    EXPECT_EQ(capEvents, (std::vector<CapEvent>{CapEvent::warning}));
    for (int i = 0; i < 59; ++i) advance(1);
    EXPECT_EQ(capEvents.size(), 1u);
    advance(1);
    EXPECT_EQ(capEvents, (std::vector<CapEvent>{CapEvent::warning, CapEvent::stop}));
    // After the stop event no more cap events fire, but elapsed keeps ticking, one signal per
    // second up to 1300.
    advance(100);
    EXPECT_EQ(capEvents.size(), 2u);
    EXPECT_EQ(elapsed.size(), 1300u);

    recorder->stop();
    EXPECT_DOUBLE_EQ(recorder->elapsed(), 1300);  // kept by stop
    // The drain lets the next engine be prepared before the next start.
    queue.drain();
    recorder->start(std::nullopt);
    EXPECT_EQ(recorder->elapsed(), 0);  // reset by the next start
    recorder->stop();
}

TEST(RecordingCapTimer, AStopSeenFirstSuppressesTheWarning) {
    // event takes elapsed seconds and returns each cap at most once. The thresholds used here are
    // 1140 s for the warning and 1200 s for the stop.
    RecordingCapTimer t;
    EXPECT_EQ(t.event(1139.9), std::nullopt);
    // Jumping straight past both thresholds returns stop and marks the warning as fired, so the
    // warning never comes afterwards.
    EXPECT_EQ(t.event(1300), CapEvent::stop);
    EXPECT_EQ(t.event(1300), std::nullopt);
    EXPECT_TRUE(t.warningFired);

    RecordingCapTimer u;
    EXPECT_EQ(u.event(1140), CapEvent::warning);
    // Between the two thresholds nothing new is reported.
    EXPECT_EQ(u.event(1150), std::nullopt);
    EXPECT_EQ(u.event(1200), CapEvent::stop);
    EXPECT_EQ(u.event(1201), std::nullopt);
}

TEST_F(AudioRecorderTest, ALevelStillInFlightAtTheStopDoesNotLeaveALevelStanding) {
    recorder->start(std::nullopt);
    source.play(recordedTone(4096, 48000));
    ASSERT_TRUE(source.waitUntilDelivered());  // its level task waits on the queue
    // stop runs before the buffer's level task. When the drain runs that task afterwards, it must
    // not raise the level again.
    recorder->stop();
    queue.drain();
    EXPECT_EQ(recorder->currentLevel(), 0.0f);
}

// A recorder that prepares its next capture engine on `prepare`, as the program does.
std::unique_ptr<AudioRecorder> recorderWithPreparation(platform::TestMainQueue& queue, platform::ManualClock& clock,
                                                       testsupport::SubstituteAudioSource& source,
                                                       platform::SerialExecutor& prepare,
                                                       platform::MemoryDefaults& defaults) {
    // There are no workspace notifications here, and prepareQueue is a real serial executor, so
    // preparation runs on its own thread.
    AudioRecorder::Environment env;
    env.mainQueue = &queue;
    env.clock = &clock;
    env.capture = &source;
    env.prepareQueue = &prepare;
    env.defaults = &defaults;
    return std::make_unique<AudioRecorder>(env);
}

TEST(AudioRecorderLifetime, TheRecorderCanGoWhileTheNextEngineIsBeingPrepared) {
    // Each round: the preparation starts on its own thread at the stop, and the recorder,
    // then its main queue, go at once. Nothing may reach the queue after it is gone.
    testsupport::SubstituteAudioSource source;
    platform::ManualClock clock;
    platform::MemoryDefaults defaults;
    // One executor serves all rounds, so a preparation from an earlier round can still be running
    // when a later recorder goes.
    platform::SerialExecutor prepare("com.voxelle.audio.prepare.test");
    for (int round = 0; round < 20; ++round) {
        platform::TestMainQueue queue;
        auto recorder = recorderWithPreparation(queue, clock, source, prepare, defaults);
        recorder->start(std::nullopt);
        recorder->stop();
        // The recorder goes right after stop while its preparation may still be running; the queue
        // goes at the end of the round.
        recorder.reset();
    }
    // The test passes by finishing all twenty rounds.
    SUCCEED();
}

TEST(AudioRecorderLifetime, AnEnginePreparedOnItsOwnThreadReachesTheMainQueue) {
    testsupport::SubstituteAudioSource source;
    platform::ManualClock clock;
    platform::MemoryDefaults defaults;
    platform::SerialExecutor prepare("com.voxelle.audio.prepare.test");
    platform::TestMainQueue queue;
    auto recorder = recorderWithPreparation(queue, clock, source, prepare, defaults);
    recorder->start(std::nullopt);
    recorder->stop();
    // runUntil keeps running the main queue until the engine prepared on the executor's thread has
    // been handed over.
    ASSERT_TRUE(queue.runUntil([&] { return recorder->hasPreparedCapture(); }));
    recorder->start(std::nullopt);
    // Still two streams, because this start used the engine prepared off-thread.
    EXPECT_EQ(source.streamsMade(), 2);
    recorder->stop();
    recorder.reset();
}
