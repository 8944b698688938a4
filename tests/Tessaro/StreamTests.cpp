// The streaming transcriber over a scripted microphone and scripted stages on a manual
// clock: when passes run, segment confirmation, progress text, early stops, failures.
#include <atomic>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "Tessaro/Core/AudioStreamTranscriber.h"
#include "Tessaro/Inference/AudioProcessing.h"
#include "tests/Support/SubstituteAudioSource.h"
#include "tests/Tessaro/Capture.h"
#include "tests/Tessaro/DecoderRig.h"
#include "tests/Tessaro/ScriptedStages.h"

using namespace tessaro;
using namespace tessarotest;
using State = AudioStreamTranscriber::State;

namespace {


// A microphone whose recording the test sets; `onPoll` runs on every read of it.
class ScriptedMicrophone : public AudioProcessing {
public:
    // Returned whole on every poll; because purgeAudioSamples does nothing, each read sees the
    // same buffer until a test replaces it.
    std::vector<float> samples;
    // Handed back by relativeEnergy; twenty values fill the window of 20 reported below, so the
    // voice gate judges exactly what a test assigns.
    std::vector<float> energy;
    // Gets the poll count after it is raised, so the first read passes 1; tests use it to stop the
    // loop or to re-enter it from inside a poll.
    std::function<void(int)> onPoll;
    // Read by a test's stopping thread while the transcriber polls.
    std::atomic<int> polls = 0;
    // Count calls of startRecordingLive and stopRecording, so a test can tell whether a new run
    // opened the microphone again.
    int starts = 0, stops = 0;
    std::vector<float> audioSamples() const override {
        // The interface method is const but has to count reads, hence the cast; `polls` is atomic
        // because another thread may read it meanwhile.
        auto* self = const_cast<ScriptedMicrophone*>(this);
        // Pre-increment, so `n` counts from 1 and `runFor(t, 1)` stops on the very first read.
        const int n = ++self->polls;
        if (onPoll) onPoll(n);
        return samples;
    }
    // Nothing is purged, so the buffer size only grows when a test assigns a longer recording.
    void purgeAudioSamples(std::size_t) override {}
    std::vector<float> relativeEnergy() const override { return energy; }
    // Matches the twenty energy values the tests assign.
    int relativeEnergyWindow() const override { return 20; }
    void setRelativeEnergyWindow(int) override {}
    // When set, startRecordingLive throws before counting, so a refused start never adds to
    // `starts`.
    bool refuseStart = false;
    void startRecordingLive(std::optional<std::uint32_t>, std::function<void(const std::vector<float>&)>) override {
        if (refuseStart) throw WhisperError(WhisperError::Kind::microphoneUnavailable, "No microphone");
        ++starts;
    }
    AudioSampleStream startStreamingRecordingLive(std::optional<std::uint32_t>) override { return nullptr; }
    void pauseRecording() override {}
    void stopRecording() override { ++stops; }
    void resumeRecordingLive(std::optional<std::uint32_t>, std::function<void(const std::vector<float>&)>) override {}
    std::optional<platform::ml::MultiArray> padOrTrim(const std::vector<float>& s, std::int64_t start,
                                                      std::int64_t length) const override {
        // Delegates to the real processor's helper, so window extraction behaves as it does
        // outside the tests.
        return AudioProcessor::padOrTrimAudio(s, start, length);
    }
};

// Five segments of one second each from the window's start.
DecodingResult fiveSegments() {
    // Timestamp pairs T(0)…T(5) give five segments: [0,1], [1,2], [2,3], [3,4] and [4,5] seconds.
    // Each token gets one log probability of -0.1.
    DecodingResult r;
    r.tokens = {T(0), HELLO, T(1), T(1), WORLD, T(2), T(2), HELLO, T(3), T(3), WORLD, T(4), T(4), HELLO, T(5), EOT};
    for (int t : r.tokens) r.tokenLogProbs.push_back({{t, -0.1f}});
    return r;
}

// Two segments, [0,1] and [1,2] seconds, each with the same -0.1 log probability per token.
DecodingResult twoSegments() {
    DecodingResult r;
    r.tokens = {T(0), HELLO, T(1), T(1), WORLD, T(2), EOT};
    for (int t : r.tokens) r.tokenLogProbs.push_back({{t, -0.1f}});
    return r;
}

// Inherits the constructors and re-declares the protected progress callback in a struct's public
// section, so tests can feed it progress directly.
struct Exposed : AudioStreamTranscriber {
    using AudioStreamTranscriber::AudioStreamTranscriber;
    using AudioStreamTranscriber::onProgressCallback;
};

struct StreamFixture : ::testing::Test {
    testsupport::TempHome home;
    std::shared_ptr<WhisperTokenizerWrapper> tokenizer = testTokenizer(home.path() / "tok");
    std::shared_ptr<ScriptedDecoder> decoder = std::make_shared<ScriptedDecoder>();
    std::shared_ptr<ScriptedMicrophone> mic = std::make_shared<ScriptedMicrophone>();
    platform::ManualClock clock;
    // Each (old, new) state pair the transcriber reports through its state-change callback; it
    // accumulates across every transcriber the fixture builds.
    std::vector<std::pair<State, State>> changes;

    StreamFixture() {
        decoder->setTokenizer(tokenizer);
        // By default every pass decodes five one-second segments.
        decoder->script = [](float, float) { return fiveSegments(); };
    }
    std::shared_ptr<Exposed> transcriber(std::int64_t required = 2, bool useVAD = false) {
        // `required` is the number of trailing segments held back as unconfirmed. Passing the
        // manual clock makes the loop's pauses recorded steps rather than real sleeps.
        return std::make_shared<Exposed>(std::make_shared<PassingEncoder>(), std::make_shared<PassingFeatures>(),
                                         std::make_shared<SegmentSeeker>(), decoder, tokenizer, mic, DecodingOptions{},
                                         required, 0.3f, 10, useVAD,
                                         [this](const State& a, const State& b) { changes.emplace_back(a, b); },
                                         &clock);
    }
    // Runs the loop until `polls` reads of the microphone, then stops it from inside.
    void runFor(const std::shared_ptr<Exposed>& t, int polls) {
        // `polls` is captured by value; the stop is requested from inside the poll, so the
        // blocking start below returns once that poll's iteration ends.
        mic->onPoll = [&, polls](int n) {
            if (n >= polls) t->stopStreamTranscription();
        };
        // Runs the whole loop on the calling thread and returns only after the stop.
        t->startStreamTranscription();
    }
};

}  // namespace

TEST_F(StreamFixture, MoreThanASecondOfNewAudioStartsAPass) {
    // 16000 samples at 16 kHz is exactly one second, and a pass needs more than that.
    mic->samples.assign(16000, 0.1f);
    auto t = transcriber();
    runFor(t, 3);
    EXPECT_TRUE(decoder->calls().empty());
    EXPECT_EQ(t->state().currentText, "Waiting for speech...");
    EXPECT_EQ(clock.sleeps().size(), 2u);  // the third pause was cut short by the stop
    EXPECT_EQ(mic->starts, 1);
    EXPECT_FALSE(t->state().isRecording);

    // One sample over a second is enough for one pass; the later polls bring no new audio, so
    // there is no second one.
    mic->samples.assign(16001, 0.1f);
    auto u = transcriber();
    runFor(u, 3);
    EXPECT_EQ(decoder->calls().size(), 1u);
    EXPECT_EQ(u->state().lastBufferSize, 16001);
    ASSERT_FALSE(changes.empty());
    // The first recorded change is the switch from not recording to recording.
    EXPECT_FALSE(changes.front().first.isRecording);
    EXPECT_TRUE(changes.front().second.isRecording);
}

TEST_F(StreamFixture, TheEnergyGateSkipsSilence) {
    // Two seconds of audio, with all twenty energy values at 0.1, which the gate treats as silence
    // under the fixture's settings.
    mic->samples.assign(32000, 0.1f);
    mic->energy.assign(20, 0.1f);
    CapturedLog log;
    auto t = transcriber(2, true);
    runFor(t, 2);
    EXPECT_TRUE(decoder->calls().empty());
    EXPECT_TRUE(log.contains("No voice detected, skipping transcribe"));
    // At 0.5 the gate lets a pass run. `polls` was not reset and stands at 2, so stopping at 4
    // gives this second run two polls.
    mic->energy.assign(20, 0.5f);
    runFor(t, 4);
    EXPECT_EQ(decoder->calls().size(), 1u);
}

TEST_F(StreamFixture, SegmentsAreConfirmedOnceNewerOnesFollow) {
    // Six seconds in one poll give one pass of five segments. With two required, the last two stay
    // unconfirmed and the first three confirm, ending at 3.0 s.
    mic->samples = timeRamp(16000 * 6);
    auto t = transcriber(2);
    runFor(t, 1);
    auto s = t->state();
    ASSERT_EQ(s.confirmedSegments.size(), 3u);
    ASSERT_EQ(s.unconfirmedSegments.size(), 2u);
    EXPECT_FLOAT_EQ(s.lastConfirmedSegmentEndSeconds, 3.0f);
    EXPECT_FLOAT_EQ(s.unconfirmedSegments[0].start, 3.0f);

    // The next pass starts at the confirmed end; segments ending there confirm nothing.
    decoder->script = [](float, float) {
        DecodingResult r;
        // Every timestamp is T(0), so all four segments have zero length at the window's start.
        r.tokens = {T(0), HELLO, T(0), T(0), WORLD, T(0), T(0), HELLO, T(0), T(0), WORLD, T(0), EOT};
        for (int tok : r.tokens) r.tokenLogProbs.push_back({{tok, -0.1f}});
        return r;
    };
    // Eight seconds, so there is new audio. `polls` is reset so that `runFor(t, 1)` again stops on
    // the first read.
    mic->samples = timeRamp(16000 * 8);
    mic->polls = 0;
    runFor(t, 1);
    EXPECT_FLOAT_EQ(decoder->calls().back().windowStart, 3.0f);
    s = t->state();
    EXPECT_EQ(s.confirmedSegments.size(), 3u);
    EXPECT_EQ(s.unconfirmedSegments.size(), 2u);
    EXPECT_FLOAT_EQ(s.unconfirmedSegments[0].start, 3.0f);

    // Two segments with two required: nothing confirmed.
    decoder->script = [](float, float) { return twoSegments(); };
    // A fresh transcriber, so none of the confirmed state above carries over.
    auto u = transcriber(2);
    mic->samples = timeRamp(16000 * 3);
    mic->polls = 0;
    runFor(u, 1);
    EXPECT_TRUE(u->state().confirmedSegments.empty());
    EXPECT_EQ(u->state().unconfirmedSegments.size(), 2u);
}

TEST_F(StreamFixture, AShorterProgressTextKeepsTheLongerOne) {
    // Drives the progress callback directly; no loop or microphone is involved.
    auto t = transcriber();
    TranscriptionProgress p;
    p.text = "hello world";
    t->onProgressCallback(p);
    p.text = "hello";
    t->onProgressCallback(p);
    // The shorter text replaces the current text but not the longer unconfirmed entry.
    EXPECT_EQ(t->state().unconfirmedText, (std::vector<std::string>{"hello world"}));
    EXPECT_EQ(t->state().currentText, "hello");
    // The fallback notice is logged at info level, and the check matches its spelling as logged.
    CapturedLog log(keelward::Logging::LogLevel::info);
    p.text = "he";
    p.timings.totalDecodingFallbacks = 2;
    t->onProgressCallback(p);
    EXPECT_TRUE(log.contains("Fallback occured: 2"));
    // "he" is shorter again, so no second entry is added, while the fallback count is copied into
    // the state.
    EXPECT_EQ(t->state().unconfirmedText.size(), 1u);
    EXPECT_EQ(t->state().currentFallbacks, 2);
}

TEST_F(StreamFixture, EarlyStops) {
    DecodingOptions o;
    TranscriptionProgress p;
    p.tokens.assign(10, HELLO);
    // The third argument is passed as it stands. Ten and then eleven copies of one token both
    // return false with the default options.
    EXPECT_FALSE(AudioStreamTranscriber::shouldStopEarly(p, o, 10));
    p.tokens.assign(11, HELLO);
    EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(p, o, 10), false);
    // Without a threshold the repetition test is off.
    o.compressionRatioThreshold.reset();
    EXPECT_FALSE(AudioStreamTranscriber::shouldStopEarly(p, o, 10));
    // An average of -2.0 lies below the default log-probability threshold of -1.0, yet the result
    // is still false.
    p.avgLogprob = -2.0f;
    EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(p, o, 10), false);
    o.logProbThreshold.reset();
    EXPECT_FALSE(AudioStreamTranscriber::shouldStopEarly(p, o, 10));
}

TEST_F(StreamFixture, AFailedPassStopsTheRecording) {
    // Every pass throws. The loop logs the error, stops the microphone and returns, so this start
    // needs no `runFor`.
    decoder->script = [](float, float) -> DecodingResult { throw WhisperError::decodingFailed("broken"); };
    mic->samples.assign(32000, 0.1f);
    CapturedLog log(keelward::Logging::LogLevel::error);
    auto t = transcriber();
    t->startStreamTranscription();
    EXPECT_TRUE(log.contains("Error: broken"));
    EXPECT_FALSE(t->state().isRecording);
    EXPECT_EQ(mic->stops, 1);
    // A new start records again instead of returning at once.
    decoder->script = [](float, float) { return twoSegments(); };
    // `polls` is 1 after the failed run, so stopping at 2 ends the new run on its first read.
    runFor(t, 2);
    EXPECT_EQ(mic->starts, 2);
}

TEST_F(StreamFixture, StartWhileRecordingReturnsAndStopWorksFromAnotherThread) {
    // Under a second of audio, so no pass runs and the loop only polls.
    mic->samples.assign(100, 0.1f);
    auto t = transcriber();
    std::atomic<bool> nestedReturned{false};
    // On the first read a second start is attempted; with recording already on it must return at
    // once rather than run a nested loop.
    mic->onPoll = [&](int n) {
        if (n == 1) {
            t->startStreamTranscription();
            nestedReturned = true;
        }
    };
    // Stops from another thread once five reads have happened; spinning on the atomic counter
    // keeps the loop running until then.
    std::thread stopper([&] {
        while (mic->polls < 5) std::this_thread::yield();
        t->stopStreamTranscription();
    });
    t->startStreamTranscription();
    stopper.join();
    EXPECT_TRUE(nestedReturned);
    // The nested start did not open the microphone a second time.
    EXPECT_EQ(mic->starts, 1);
    EXPECT_FALSE(t->state().isRecording);
}

TEST_F(StreamFixture, RecordsThroughTheAudioProcessorFromTheSubstituteSource) {
    // A 16 kHz mono source with a single input device, id 1, which is also the default.
    testsupport::SubstituteAudioSource source(platform::AudioFormat{16000, 1});
    source.setDevices({testsupport::SubstituteAudioSource::Device{1, "mic", "Microphone", 1, 0, {16000, 1}}});
    source.setDefaultInput(1);
    auto processor = std::make_shared<AudioProcessor>(&source);
    decoder->script = [](float, float) { return twoSegments(); };
    // The real AudioProcessor stands in for the scripted microphone, and no state-change callback
    // is passed.
    auto t = std::make_shared<AudioStreamTranscriber>(
        std::make_shared<PassingEncoder>(), std::make_shared<PassingFeatures>(), std::make_shared<SegmentSeeker>(),
        decoder, tokenizer, processor, DecodingOptions{}, 2, 0.3f, 10, false, nullptr, &clock);
    // The loop blocks, so it runs on its own thread while this one feeds audio and waits.
    std::thread loop([&] { t->startStreamTranscription(); });
    // Waits up to 20 s of wall time, then reports the condition's final value.
    auto until = [](const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return done();
    };
    // The processor has an engine only once recording has actually started.
    bool recording = until([&] { return processor->hasEngine(); });
    if (recording) {
        // Two seconds at 0.2, which is more than the one second a pass needs.
        source.play(std::vector<float>(16000 * 2, 0.2f));
        EXPECT_TRUE(source.waitUntilDelivered());
        EXPECT_TRUE(until([&] { return !decoder->calls().empty(); }));
    }
    // Stopped whether or not recording began, so the join cannot hang.
    t->stopStreamTranscription();
    loop.join();
    // Asserted only after the join, so a failure never leaves the loop thread running.
    ASSERT_TRUE(recording);
    EXPECT_FALSE(t->state().isRecording);
    EXPECT_FALSE(t->state().bufferEnergy.empty());
    EXPECT_EQ(t->state().unconfirmedSegments.size(), 2u);
    EXPECT_FALSE(processor->hasEngine());
}

TEST_F(StreamFixture, WithoutAnInputDeviceNothingRecords) {
    testsupport::SubstituteAudioSource source(platform::AudioFormat{16000, 1});
    // No devices and no default input: the start logs an error and returns instead of throwing.
    source.setDevices({});
    source.setDefaultInput(std::nullopt);
    auto processor = std::make_shared<AudioProcessor>(&source);
    auto t = std::make_shared<AudioStreamTranscriber>(
        std::make_shared<PassingEncoder>(), std::make_shared<PassingFeatures>(), std::make_shared<SegmentSeeker>(),
        decoder, tokenizer, processor, DecodingOptions{}, 2, 0.3f, 10, false, nullptr, &clock);
    CapturedLog log(keelward::Logging::LogLevel::error);
    t->startStreamTranscription();
    EXPECT_TRUE(log.contains("Microphone access was not granted."));
    EXPECT_FALSE(t->state().isRecording);
    EXPECT_FALSE(processor->hasEngine());
}

TEST_F(StreamFixture, ARefusedStartLeavesTheTranscriberIdle) {
    // The scripted start throws, and the error leaves startStreamTranscription.
    mic->refuseStart = true;
    auto t = transcriber();
    EXPECT_THROW(t->startStreamTranscription(), WhisperError);
    EXPECT_FALSE(t->state().isRecording);
    mic->refuseStart = false;
    mic->samples.assign(100, 0.0f);
    // The refused start was never counted, so the one start after clearing the flag makes `starts`
    // equal 1.
    runFor(t, 2);
    EXPECT_EQ(mic->starts, 1);
}
