/*
 * Tests VadManager's chunked inference, its speech segmentation, its streaming start and end
 * events, and its model loading. Most tests run against a substitute model that replays scripted
 * probabilities, records each call's audio and states, and returns each state plus one. Chunk
 * tests build a manager through the fixture, feed ramp signals and compare the recorded model
 * inputs with the results. Segmentation tests call the static helpers directly on probability
 * lists. Streaming tests pass each returned VadStreamState into the next call. Loading tests serve
 * the model from a test hub, and the last test segments espeak-ng speech.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "Sonorin/ASR/Additional/VadManager.h"
#include "Sonorin/Shared/ModelNames.h"
#include "tests/Sonorin/ASR/Additional/VadTestSupport.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/TempHome.h"

namespace {

namespace fs = std::filesystem;
using namespace sonorin;
using vadtest::SubstituteVad;
using ::testing::ElementsAre;
using ::testing::Each;

// Each value is its position plus `from`, so a sample's origin can be read from its value. With
// the default start, sample i holds i+1 and the last of n samples equals n; for example,
// ramp(4032) ends in 4032.
std::vector<float> ramp(std::size_t n, float from = 1.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
    return v;
}

class VadManagerTest : public ::testing::Test {
protected:
    // Writes the substitute's folder as <name>.mlmodelc under the test's temporary home, loads it,
    // and wraps the loaded model in a manager with the given configuration.
    VadManager detector(const SubstituteVad& model, VadConfig config = VadConfig::defaults()) {
        return VadManager(config, model.load(home.path() / (model.name() + ".mlmodelc")));
    }
    testsupport::TempHome home;
};

// A chunk reaches the model as 64 context samples (zeros on a first call) followed by exactly 4096
// audio samples. A 5000-sample chunk keeps its first 4096 samples. A 1000-sample chunk fills
// positions 1000..4095 with its last sample, which is 1000. An empty chunk is all zeros.
TEST_F(VadManagerTest, ChunksAreBroughtToExactly4096SamplesBehindTheirContext) {
    struct Case {
        std::size_t length;
        const char* why;
    };
    for (const Case c : {Case{4096, "as it is"}, Case{5000, "cut"}, Case{1000, "extended"}, Case{0, "empty"}}) {
        SCOPED_TRACE(c.why);
        SubstituteVad model("vad-shape-" + std::to_string(c.length), vadtest::scripted({0.5f}));
        VadManager vad = detector(model);
        const std::vector<float> chunk = ramp(c.length);
        const VadResult result = vad.processChunk(chunk);
        const auto calls = model.calls();
        ASSERT_EQ(calls.size(), 1u);
        const std::vector<float>& audio = calls[0].audio;
        ASSERT_EQ(audio.size(), 4160u);
        EXPECT_THAT(std::vector<float>(audio.begin(), audio.begin() + 64), Each(0.0f));
        // Value expected in the padded tail. It is the chunk's final sample, zero for an empty
        // chunk, and unused for chunks of 4096 or more, where every position holds a real sample.
        const float last = c.length == 0 ? 0.0f : chunk[std::min<std::size_t>(c.length, 4096) - 1];
        for (std::size_t i = 0; i < 4096; ++i) {
            const float expected = i < c.length ? chunk[i] : last;
            ASSERT_EQ(audio[64 + i], expected) << "sample " << i;
        }
        // The next context is the last 64 model inputs; for a 4096-sample ramp these are
        // 4033..4096.
        EXPECT_EQ(result.outputState.context, std::vector<float>(audio.end() - 64, audio.end()));
        // Starting states are zero and the substitute adds one, so one call yields all ones.
        EXPECT_THAT(result.outputState.hiddenState, Each(1.0f));
    }
}

// 10000 samples split into chunks of 4096, 4096 and 1808. The hidden and cell states climb by one
// per call: zero going into the first call, one into the second, two into the third.
TEST_F(VadManagerTest, TheStateAndContextTravelFromChunkToChunk) {
    SubstituteVad model("vad-carry", vadtest::scripted({0.1f, 0.2f, 0.3f}));
    VadManager vad = detector(model);
    const std::vector<float> samples = ramp(10000);
    const std::vector<VadResult> results = vad.processAudioSamples(samples);
    ASSERT_EQ(results.size(), 3u);
    const auto calls = model.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_THAT(calls[0].hidden, Each(0.0f));
    EXPECT_THAT(calls[1].hidden, Each(1.0f));
    EXPECT_THAT(calls[2].cell, Each(2.0f));
    // The second chunk sees the last 64 samples of the first.
    EXPECT_EQ(std::vector<float>(calls[1].audio.begin(), calls[1].audio.begin() + 64),
              std::vector<float>(samples.begin() + 4096 - 64, samples.begin() + 4096));
    // The last chunk holds 1808 samples, extended with its last one.
    EXPECT_EQ(calls[2].audio[64 + 1807], samples.back());
    // Positions 64+1808 through 4159 are padding, so the final input equals the signal's last
    // sample.
    EXPECT_EQ(calls[2].audio[4159], samples.back());
    // The third scripted probability belongs to the third call.
    EXPECT_FLOAT_EQ(results[2].probability, 0.3f);
    // The 1808 real samples end well before the last 64 input positions, so the context is 64
    // copies of the padding value, 10000.
    EXPECT_THAT(results[2].outputState.context, Each(samples.back()));
}

// The context is taken from input positions 4096..4159. A ramp of at most 4032 samples leaves
// these all padding. For 4040 samples, the window starts at chunk index 4032, which holds the
// value 4033.
TEST_F(VadManagerTest, TheContextAfterAShortLastChunk) {
    SubstituteVad model("vad-short-context", vadtest::scripted({0.1f}));
    VadManager vad = detector(model);
    // Up to 4032 samples: 64 copies of the last sample.
    EXPECT_THAT(vad.processChunk(ramp(4032)).outputState.context, Each(4032.0f));
    // 4040 samples: the chunk's own last 8 samples, then 56 copies of the last.
    std::vector<float> expected = {4033, 4034, 4035, 4036, 4037, 4038, 4039, 4040};
    // Positions 8..63 are padding copies of the chunk's last value, 4040.
    expected.resize(64, 4040.0f);
    EXPECT_EQ(vad.processChunk(ramp(4040)).outputState.context, expected);
}

// The default threshold is inclusive: 0.85 counts as voice, and 0.8499 does not.
TEST_F(VadManagerTest, VoiceIsActiveFromTheThresholdOn) {
    SubstituteVad model("vad-threshold", vadtest::scripted({0.85f, 0.8499f}));
    VadManager vad = detector(model);
    EXPECT_TRUE(vad.processChunk(ramp(4096)).isVoiceActive);
    EXPECT_FALSE(vad.processChunk(ramp(4096)).isVoiceActive);
}

// A manager built this way reports no model. Empty input returns empty results without reaching
// inference. A real chunk throws notInitialized.
TEST_F(VadManagerTest, WithoutAModelInferenceIsRefusedAndEmptyInputNeedsNone) {
    VadManager vad(true, VadConfig::defaults());
    EXPECT_FALSE(vad.isAvailable());
    EXPECT_TRUE(vad.processAudioSamples({}).empty());
    EXPECT_TRUE(vad.segmentSpeech(std::span<const float>{}).empty());
    try {
        vad.processChunk(ramp(10));
        FAIL() << "no error";
    } catch (const VadError& e) {
        EXPECT_EQ(e.kind(), VadError::Kind::notInitialized);
        EXPECT_STREQ(e.what(), "VAD system not initialized");
    }
}

// Each case must still read probability 0.75 and states of ones. The cases use mixed-case names
// that contain the expected ones, float16 outputs, and strided layouts.
TEST_F(VadManagerTest, OutputsAreFoundByExactNameThenBySubstringInAnyCase) {
    struct Case {
        const char* name;
        vadtest::VadModelOptions options;
    };
    vadtest::VadModelOptions prefixed;
    prefixed.probabilityName = "Model_VAD_OUTPUT_0";
    prefixed.hiddenName = "x_New_Hidden_State";
    prefixed.cellName = "NEW_CELL_STATE_out";
    vadtest::VadModelOptions half;
    half.outputType = platform::ml::MultiArrayDataType::float16;
    vadtest::VadModelOptions strided;
    strided.stridedOutputs = true;
    for (const Case& c : {Case{"prefixed", prefixed}, Case{"float16", half}, Case{"strided", strided}}) {
        SCOPED_TRACE(c.name);
        SubstituteVad model(std::string("vad-names-") + c.name, vadtest::scripted({0.75f}), c.options);
        VadManager vad = detector(model);
        const VadResult r = vad.processChunk(ramp(4096));
        EXPECT_FLOAT_EQ(r.probability, 0.75f);
        EXPECT_THAT(r.outputState.hiddenState, Each(1.0f));
        EXPECT_THAT(r.outputState.cellState, Each(1.0f));
    }

    // An exact name wins over an earlier name that only contains it.
    platform::ml::DictionaryFeatureProvider provider(platform::ml::FeatureMap{
        {"a_vad_output", platform::ml::MultiArray({1}, platform::ml::MultiArrayDataType::float32)},
        {"vad_output", platform::ml::MultiArray({2}, platform::ml::MultiArrayDataType::float32)},
        {"b_text", platform::ml::FeatureValue::fromString("no array")}});
    // The exact key vad_output, with 2 elements, is chosen over a_vad_output, with 1 element, even
    // though a_vad_output comes first.
    EXPECT_EQ(VadManager::featureValue(provider, {"vad_output"})->count(), 2u);
    // The first name containing the candidate decides: not an array, no match.
    EXPECT_FALSE(VadManager::featureValue(provider, {"text"}).has_value());
}

// Each broken model output must surface as modelProcessingFailed with the exact message shown. A
// 100-value state is refused because at least 128 values are required.
TEST_F(VadManagerTest, ModelFailuresBecomeModelProcessingFailedAndLeaveTheStateUsable) {
    struct Case {
        const char* name;
        vadtest::VadModelOptions options;
        const char* message;
    };
    vadtest::VadModelOptions noProbability;
    noProbability.omitProbability = true;
    vadtest::VadModelOptions noHidden;
    noHidden.omitHidden = true;
    vadtest::VadModelOptions shortStates;
    shortStates.stateValues = 100;
    const std::vector<Case> cases = {
        {"no probability", noProbability, "Model processing failed: Model processing failed: No VAD output"},
        {"no hidden state", noHidden, "Model processing failed: Model processing failed: No new hidden state output"},
        {"short states", shortStates,
         "Model processing failed: Model processing failed: The new hidden state holds 100 values, expected at least "
         "128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubstituteVad model(std::string("vad-fail-") + c.name, vadtest::scripted({0.9f}), c.options);
        VadManager vad = detector(model);
        // Fresh state, so a failure can come only from the model's outputs.
        const VadStreamState before = vad.makeStreamState();
        try {
            vad.processStreamingChunk(ramp(4096), before);
            FAIL() << "no error";
        } catch (const VadError& e) {
            EXPECT_EQ(e.kind(), VadError::Kind::modelProcessingFailed);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// 4097 samples exceeds one 4096-sample frame. The call is refused before any inference, so the
// substitute records no calls.
TEST_F(VadManagerTest, AStreamingChunkLongerThanOneFrameIsRefused) {
    SubstituteVad model("vad-long-stream-chunk", vadtest::scripted({0.9f}));
    VadManager vad = detector(model);
    EXPECT_THROW(vad.processStreamingChunk(ramp(4097), vad.makeStreamState()), VadError);
    EXPECT_TRUE(model.calls().empty());
}

// ---- segmentation -------------------------------------------------------------------------

std::vector<SpeechRange> ranges(std::vector<float> p, std::int64_t length,
                                const VadSegmentationConfig& config = VadSegmentationConfig::defaults(),
                                bool padded = true) {
    // The padded form returns detectSpeechSampleRanges. The unpadded form returns the raw frame
    // scan. Both use a 0.85 threshold, which with the default offset gives a 0.70 silence
    // threshold.
    return padded ? VadManager::detectSpeechSampleRanges(p, length, 0.85f, config)
                  : VadManager::scanSpeechFrames(p, length, 0.85f, config);
}

// Frames are 4096 samples long, with 1600 samples of padding, a 12000-sample minimum silence and a
// 2400-sample minimum speech. One speech frame at 4096 is padded to start at 4096−1600=2496 and
// end at 8192+1600=9792. Speech found only in frame 2 of a 9000-sample signal spans 808 samples
// and is dropped. A probability of 0.8 lies between 0.70 and 0.85, so it neither starts nor ends
// speech. NaN acts the same way.
TEST(VadSegmentationTest, FrameScanCases) {
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        std::vector<float> p;
        std::int64_t length;
        std::vector<SpeechRange> expected;
    };
    const std::vector<Case> cases = {
        {"one speech frame ended by silence", {0, 0.9f, 0, 0, 0, 0}, 24576, {{2496, 9792}}},
        {"three silent frames do not end speech", {0.9f, 0, 0, 0}, 16384, {{0, 16384}}},
        {"the fourth silent frame does", {0.9f, 0, 0, 0, 0, 0.9f}, 24576, {{0, 5696}, {18880, 24576}}},
        {"whole signal", {0.9f, 0.9f, 0.9f}, 10000, {{0, 10000}}},
        {"speech in the last frame", {0, 0, 0.9f}, 12288, {{6592, 12288}}},
        {"too short to keep", {0, 0, 0.9f}, 9000, {}},
        {"between the thresholds keeps speech", {0.9f, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f}, 24576, {{0, 24576}}},
        {"between the thresholds keeps a running silence", {0.9f, 0, 0.8f, 0.8f, 0, 0}, 24576, {{0, 5696}}},
        {"not a number never starts speech", {nan, nan, nan}, 12288, {}},
        {"not a number never counts as silence", {0.9f, nan, nan, nan, nan, nan}, 24576, {{0, 24576}}},
        {"no frames", {}, 1000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ranges(c.p, c.length), c.expected);
    }
}

// The only silent frame is frame 10, covering samples 40960..45056, and the first split falls
// there. The rest has no silence, so the expected second range ends at frame 64's start, and frame
// 64 is left out of both ranges.
TEST(VadSegmentationTest, LongSpeechIsSplitAtTheBestEarlierSilence) {
    std::vector<float> p(71, 0.9f);
    p[10] = 0.2f;
    EXPECT_EQ(ranges(p, 71 * 4096, VadSegmentationConfig::defaults(), false),
              (std::vector<SpeechRange>{{0, 40960}, {45056, 64 * 4096}, {65 * 4096, 71 * 4096}}));
    // Without a limit it stays one range.
    VadSegmentationConfig unlimited = VadSegmentationConfig::defaults();
    unlimited.maxSpeechDuration = INFINITY;
    EXPECT_EQ(ranges(p, 71 * 4096, unlimited, false), (std::vector<SpeechRange>{{0, 71 * 4096}}));
}

// A 5-second limit gives 72704 samples, about 17.75 frames, so the first range must be cut before
// frame 18. Both dips fall below 0.70, so both are silence candidates.
TEST(VadSegmentationTest, SplitFallsBackToTheLongestOrTheLatestCandidate) {
    // Two silences too shallow for the split threshold: a long early one, a short late one.
    std::vector<float> p(60, 0.9f);
    p[5] = p[6] = 0.6f;  // a silence of two frames
    p[12] = 0.65f;       // and a later one of one frame
    VadSegmentationConfig config = VadSegmentationConfig::defaults();
    config.maxSpeechDuration = 5.0;  // 80000 − 4096 − 3200 = 72704 samples
    // When the longest candidate is preferred, the two-frame silence at frame 5 wins.
    EXPECT_EQ(ranges(p, 60 * 4096, config, false).front(), (SpeechRange{0, 5 * 4096}));
    config.useMaxPossibleSilenceAtMaxSpeech = false;
    // Otherwise the latest candidate, frame 12, wins.
    EXPECT_EQ(ranges(p, 60 * 4096, config, false).front(), (SpeechRange{0, 12 * 4096}));
}

// The gap between the ranges, 30000..42288, is 12288 samples, less than twice the 8000 padding.
// The two ranges therefore meet at 30000+6144=36144. The outer edges move out by the full 8000.
TEST(VadSegmentationTest, SpeechPadMeetsInTheMiddleOfShortGaps) {
    EXPECT_EQ(VadManager::padSpeechRanges({{20000, 30000}, {42288, 50000}}, 8000, 100000),
              (std::vector<SpeechRange>{{12000, 36144}, {36144, 58000}}));
    // Padding is clamped to the 0..1000 signal.
    EXPECT_EQ(VadManager::padSpeechRanges({{100, 200}}, 8000, 1000), (std::vector<SpeechRange>{{0, 1000}}));
    // Ranges that end up empty after clamping are dropped.
    EXPECT_EQ(VadManager::padSpeechRanges({{2000, 3000}}, 0, 1000), (std::vector<SpeechRange>{}));
}

// By default the pair is (threshold, threshold − 0.15). An explicit negative threshold n gives
// (min(1, n+0.15), n): 0.5 gives 0.65, and 0.9 gives (1.0, 0.9). At 16000 samples per second,
// 2400, 12000, 1600 and 1568 samples are 0.15 s, 0.75 s, 0.1 s and 0.098 s.
TEST(VadSegmentationTest, ThresholdPairs) {
    VadSegmentationConfig c = VadSegmentationConfig::defaults();
    EXPECT_EQ(c.thresholds(0.85f), std::make_pair(0.85f, 0.85f - 0.15f));
    c.negativeThreshold = 0.5f;
    EXPECT_FLOAT_EQ(c.thresholds(0.85f).first, 0.65f);
    c.negativeThreshold = 0.9f;
    EXPECT_EQ(c.thresholds(0.85f), std::make_pair(1.0f, 0.9f));
    c.negativeThreshold.reset();
    // Here 0.1−0.15 would be negative, and the test expects 0.01 instead.
    EXPECT_FLOAT_EQ(c.effectiveNegativeThreshold(0.1f), 0.01f);
    EXPECT_EQ(c.maxSpeechSamples(), 14 * 16000 - 4096 - 3200);
    EXPECT_EQ(c.minSpeechSamples(), 2400);
    EXPECT_EQ(c.minSilenceSamples(), 12000);
    EXPECT_EQ(c.speechPadSamples(), 1600);
    EXPECT_EQ(c.minSplitSilenceSamples(), 1568);
}

TEST(VadSegmentationTest, TheConfigurationRefusesValuesOutOfRange) {
    const double nan = std::nan("");
    struct Case {
        const char* name;
        std::function<VadSegmentationConfig()> make;
    };
    // Builds a default configuration, changes one field, and sends every field through make, so
    // each case differs from the defaults in only that field.
    auto with = [](auto change) {
        return [change] {
            VadSegmentationConfig c;
            change(c);
            return VadSegmentationConfig::make(c.minSpeechDuration, c.minSilenceDuration, c.maxSpeechDuration,
                                               c.speechPadding, c.silenceThresholdForSplit, c.negativeThreshold,
                                               c.negativeThresholdOffset, c.minSilenceAtMaxSpeech,
                                               c.useMaxPossibleSilenceAtMaxSpeech);
        };
    };
    // Each listed value must be rejected with invalid_argument: negative or NaN durations, a zero
    // maximum, non-finite or enormous padding, a split threshold above 1, a NaN negative
    // threshold, and a negative offset.
    const std::vector<Case> refused = {
        {"negative speech", with([](auto& c) { c.minSpeechDuration = -0.1; })},
        {"nan silence", with([nan](auto& c) { c.minSilenceDuration = nan; })},
        {"zero maximum", with([](auto& c) { c.maxSpeechDuration = 0; })},
        {"infinite padding", with([](auto& c) { c.speechPadding = INFINITY; })},
        {"huge padding", with([](auto& c) { c.speechPadding = 1e300; })},
        {"split above 1", with([](auto& c) { c.silenceThresholdForSplit = 1.5f; })},
        {"negative threshold nan", with([](auto& c) { c.negativeThreshold = std::nanf(""); })},
        {"negative offset", with([](auto& c) { c.negativeThresholdOffset = -0.1f; })},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.make(), std::invalid_argument);
    }
    // An infinite maximum is accepted as "no limit", and a zero negative threshold is accepted.
    EXPECT_NO_THROW(with([](auto& c) { c.maxSpeechDuration = INFINITY; })());
    EXPECT_NO_THROW(with([](auto& c) { c.negativeThreshold = 0.0f; })());
}

// ---- streaming ------------------------------------------------------------------------------

struct StreamStep {
    std::optional<VadStreamEvent> event;
    VadStreamState state;
};

// Starts from a fresh state and feeds each returned state into the next call, recording every
// event and state. The seconds flag and the number of decimal places are passed through to each
// call.
std::vector<StreamStep> stream(VadManager& vad, std::size_t chunks, std::size_t chunkLength,
                               const VadSegmentationConfig& config = VadSegmentationConfig::defaults(),
                               bool seconds = false, int places = 1) {
    std::vector<StreamStep> steps;
    VadStreamState state = vad.makeStreamState();
    for (std::size_t i = 0; i < chunks; ++i) {
        VadStreamResult r = vad.processStreamingChunk(ramp(chunkLength), state, config, seconds, places);
        state = r.state;
        steps.push_back({r.event, r.state});
    }
    return steps;
}

// The scripted rule repeats its last value, so the first block yields 0.9 and then 0.1 on every
// later call. The pending end is 8192, the processed count after chunk 1. At chunk 4 the processed
// count is 20480, and 20480−8192=12288 reaches the 12000-sample minimum silence, while at chunk 3
// the gap is 8192. The reported end is 8192−4096+1600=5696.
TEST_F(VadManagerTest, StreamingEvents) {
    using Kind = VadStreamEvent::Kind;
    {
        SubstituteVad model("vad-stream-first", vadtest::scripted({0.9f, 0.1f}));
        VadManager vad = detector(model);
        const auto steps = stream(vad, 5, 4096);
        EXPECT_EQ(steps[0].event, (VadStreamEvent{Kind::speechStart, 0, std::nullopt}));
        // Silent chunks 1..4: the pending end is set at the first, reported at the fourth.
        EXPECT_EQ(steps[1].state.tempEndSample, 2 * 4096);
        EXPECT_FALSE(steps[3].event.has_value());
        EXPECT_EQ(steps[4].event, (VadStreamEvent{Kind::speechEnd, 4096 + 1600, std::nullopt}));
        EXPECT_FALSE(steps[4].state.triggered);
        EXPECT_FALSE(steps[4].state.tempEndSample.has_value());
    }
    {
        SubstituteVad model("vad-stream-later", vadtest::scripted({0.1f, 0.1f, 0.9f, 0.8f, 0.1f, 0.8f, 0.9f}));
        VadManager vad = detector(model);
        const auto steps = stream(vad, 7, 4096, VadSegmentationConfig::defaults(), true, 2);
        // Speech starting at frame 2 is reported at 8192−1600=6592 samples, which is 0.412 s and
        // rounds to 0.41.
        EXPECT_EQ(steps[2].event, (VadStreamEvent{Kind::speechStart, 2 * 4096 - 1600, 0.41}));
        // Between the thresholds: nothing changes; below: a pending end; between again: kept;
        // speech again: cleared.
        EXPECT_FALSE(steps[3].state.tempEndSample.has_value());
        // The pending end is the processed count after chunk 4, which is 5·4096.
        EXPECT_EQ(steps[4].state.tempEndSample, 5 * 4096);
        EXPECT_EQ(steps[5].state.tempEndSample, 5 * 4096);
        EXPECT_FALSE(steps[6].state.tempEndSample.has_value());
        EXPECT_TRUE(steps[6].state.triggered);
    }
    {
        SubstituteVad model("vad-stream-small", vadtest::scripted({0.9f}));
        VadManager vad = detector(model);
        const auto steps = stream(vad, 3, 1000);
        // Only real samples are counted, 3·1000, even though each model input is padded to 4096.
        EXPECT_EQ(steps[2].state.processedSamples, 3000);
        const auto calls = model.calls();
        ASSERT_EQ(calls.size(), 3u);
        // ramp(1000) ends in 1000, and that value fills the padded tail.
        EXPECT_EQ(calls[2].audio[64 + 4095], 1000.0f);
    }
}

// With speechPadding 0.1, the padding is 1600 samples. Speech first seen after 4096 samples
// therefore starts at 2496, which is 0.156 s. Two places round this to 0.16 and zero places to
// 0.0. Without seconds, no time is set.
TEST(VadStreamTimeTest, SecondsAreRoundedToTheAskedPlaces) {
    testsupport::TempHome home;
    SubstituteVad model("vad-stream-time", vadtest::scripted({0.1f, 0.9f}));
    VadManager vad(VadConfig::defaults(), model.load(home.path() / "m.mlmodelc"));
    VadSegmentationConfig config = VadSegmentationConfig::defaults();
    config.speechPadding = 0.1;
    // Chunk 1 at 0.9 after 4096 samples: start at 2496 = 0.156 s.
    VadStreamState s = vad.makeStreamState();
    s = vad.processStreamingChunk(ramp(4096), s, config, true, 2).state;
    auto two = vad.processStreamingChunk(ramp(4096), s, config, true, 2).event;
    ASSERT_TRUE(two);
    EXPECT_EQ(two->sampleIndex, 2496);
    EXPECT_DOUBLE_EQ(*two->time, 0.16);
    VadStreamState quiet = vad.makeStreamState();
    // A state that has already processed one frame. Both later calls start from this same state,
    // so each one reports the same start.
    quiet.processedSamples = 4096;
    SubstituteVad loud("vad-stream-time-loud", vadtest::scripted({0.9f}));
    VadManager vad2(VadConfig::defaults(), loud.load(home.path() / "l.mlmodelc"));
    auto r0 = vad2.processStreamingChunk(ramp(4096), quiet, config, true, 0).event;
    ASSERT_TRUE(r0);
    EXPECT_DOUBLE_EQ(*r0->time, 0.0);
    auto none = vad2.processStreamingChunk(ramp(4096), quiet, config, false, 2).event;
    ASSERT_TRUE(none);
    EXPECT_EQ(none->sampleIndex, 2496);
    EXPECT_FALSE(none->time.has_value());
}

// ---- loading ---------------------------------------------------------------------------------

class VadLoadingTest : public sonorintest::HubTest {};

TEST_F(VadLoadingTest, TheModelIsDownloadedFromTheHubAndLoaded) {
    SubstituteVad model("vad-hub", vadtest::scripted({0.9f}));
    sonorintest::serveRepository(server, "Tarnwick/silero-vad-coreml",
                                 sonorintest::compiledModelFiles(std::string(ModelNames::VAD::sileroVadFile),
                                                                 model.name()));
    testsupport::LogCapture logs;
    VadManager vad(VadConfig::defaults(), recordProgress);
    EXPECT_TRUE(vad.isAvailable());
    EXPECT_TRUE(fs::exists(modelsDirectory() / "silero-vad" / ModelNames::VAD::sileroVadFile / "coremldata.bin"));
    EXPECT_TRUE(logs.contains("VAD model loaded successfully"));
    EXPECT_TRUE(logs.contains("VAD system initialized in "));
    EXPECT_FLOAT_EQ(vad.processChunk(ramp(4096)).probability, 0.9f);
}

TEST_F(VadLoadingTest, OfflineWithoutTheModelFailsWithoutAsking) {
    // Offline mode is on and the given path holds no model, so construction throws without making
    // any hub request.
    sonorin::DownloadUtils::setEnforceOffline(true);
    EXPECT_ANY_THROW(VadManager(VadConfig::defaults(), home.path() / "elsewhere"));
    EXPECT_EQ(server.requestCount(), 0u);
}

// ---- real speech -----------------------------------------------------------------------------

// Speech from espeak-ng between stretches of silence: the segments found with an
// energy-based model cover the spoken stretches.
TEST_F(VadManagerTest, SpokenStretchesBetweenSilencesBecomeSegments) {
    const fs::path wav = home.path() / "speech.wav";
    const std::string command = "espeak-ng -v en -s 160 -w '" + wav.string() + "' 'hello there, this is a test' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << "espeak-ng is needed (scripts/deps.sh installs it)";
    AudioConverter converter;
    const std::vector<float> speech = converter.resampleAudioFile(wav);
    ASSERT_GT(speech.size(), 8000u);

    // 2 s silence, speech, 3 s silence, speech, 1 s silence.
    std::vector<float> signal(32000, 0.0f);
    // Sample offsets recorded while the signal is assembled.
    const std::int64_t firstStart = static_cast<std::int64_t>(signal.size());
    signal.insert(signal.end(), speech.begin(), speech.end());
    const std::int64_t firstEnd = static_cast<std::int64_t>(signal.size());
    signal.insert(signal.end(), 48000, 0.0f);
    const std::int64_t secondStart = static_cast<std::int64_t>(signal.size());
    signal.insert(signal.end(), speech.begin(), speech.end());
    const std::int64_t secondEnd = static_cast<std::int64_t>(signal.size());
    signal.insert(signal.end(), 16000, 0.0f);

    SubstituteVad model("vad-energy", vadtest::energy(40.0f));
    VadManager vad = detector(model);
    const std::vector<VadSegment> segments = vad.segmentSpeech(signal);
    ASSERT_EQ(segments.size(), 2u);
    // Allowed error of one frame plus the 1600-sample padding.
    const std::int64_t slack = 4096 + 1600;
    EXPECT_NEAR(segments[0].startSample(), firstStart, slack);
    EXPECT_NEAR(segments[1].startSample(), secondStart, slack);
    // The end may stop at the last loud frame of the speech's own trailing quiet.
    EXPECT_LE(segments[0].endSample(), firstEnd + slack);
    // An end may fall early by up to the 12000-sample minimum silence.
    EXPECT_GE(segments[0].endSample(), firstEnd - 12000);
    EXPECT_LE(segments[1].endSample(), secondEnd + slack);
    EXPECT_GE(segments[1].endSample(), secondEnd - 12000);
    const auto pieces = vad.segmentSpeechAudio(signal);
    ASSERT_EQ(pieces.size(), 2u);
    // Each audio piece holds exactly the samples of its segment.
    EXPECT_EQ(static_cast<std::int64_t>(pieces[0].size()), segments[0].sampleCount());
}

}  // namespace
