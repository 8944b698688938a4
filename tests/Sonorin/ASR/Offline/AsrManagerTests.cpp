/*
 * Exercises the offline recogniser against a substitute Parakeet model set whose hooks record
 * preprocessor calls, count encoder and joint calls and can request a stop at a chosen point. Most
 * tests build an AsrManager from the fixture's models(), pass it a fresh or carried
 * TdtDecoderState, and check the text, timings, confidence and log lines it returns. The token
 * helpers for timings, text, confidence, seam deduplication and frame alignment are also called
 * directly with hand-built inputs. Options must be set before models() first builds the
 * substitute, so tests that change them reset it first.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "Platform/Audio/AudioFile.h"
#include "Platform/Core/Clock.h"
#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Sonorin/ASR/Offline/AsrManager.h"
#include "Sonorin/ASR/Offline/CancellationError.h"
#include "Sonorin/Shared/MLArrayCache.h"
#include "Sonorin/Shared/MLArrayCacheInternal.h"
#include "tests/Support/Failure.h"
#include "tests/Support/ParakeetBlank.h"
#include "tests/Support/RunawayModel.h"
#include "tests/Support/SubstituteParakeet.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
using testsupport::SubstituteParakeet;
namespace fs = std::filesystem;

// Fixture that routes the platform log into a memory sink for each test and lazily owns one
// substitute model set built from its options.
struct Manager : ::testing::Test {
    testsupport::TempHome home;
    std::shared_ptr<platform::MemoryLogSink> log = std::make_shared<platform::MemoryLogSink>();
    // Guards preprocessed, because the preprocess hook may run on chunk worker threads as well as
    // on the caller's thread.
    std::mutex mutex;
    // One entry per preprocessor call, in call order: the audio length it was given and the
    // element count of the array passed with it.
    std::vector<std::pair<int, std::size_t>> preprocessed;
    // Built by an immediately invoked lambda so the hook can capture this; tests may overwrite
    // single hooks before the substitute is created.
    testsupport::SubstituteParakeet::Options options = [this] {
        testsupport::SubstituteParakeet::Options o;
        o.joint = testsupport::wordJoint(B);
        o.onPreprocess = [this](int length, std::size_t n) {
            std::lock_guard lock(mutex);
            preprocessed.emplace_back(length, n);
        };
        return o;
    }();
    // Created on the first call to models() and reused after that. Reset it after editing options,
    // or the old hooks and joint stay in effect.
    std::unique_ptr<SubstituteParakeet> toy;

    void SetUp() override { platform::setLogSink(log); }
    void TearDown() override { platform::setLogSink(nullptr); }

    // Loads the requested version from the substitute with a default vocabulary of 100 word
    // tokens; the substitute keeps the options it was built with.
    AsrModels models(AsrModelVersion version = AsrModelVersion::v3, Vocabulary vocabulary = testsupport::wordVocabulary(1, 100)) {
        if (!toy) toy = std::make_unique<SubstituteParakeet>("Manager", options);
        return toy->load(version, std::move(vocabulary));
    }
    std::vector<std::string> messages(const std::string& category) { return log->messages(category); }
};

// Builds a recording of the given sample count in which each listed frame carries the matching
// token, for the word joint to decode.
std::vector<float> words(long long samples, std::vector<int> frames, std::vector<int> tokens) {
    return testsupport::wordRecording(samples, frames, tokens);
}

TEST_F(Manager, TranscribesOneWindowIntoTextTimingsAndConfidence) {
    platform::ManualClock clock;
    // The manual clock is never advanced, so the processing time measured on it is zero.
    AsrManager manager(ASRConfig::defaults(), models(), &clock);
    TdtDecoderState state = TdtDecoderState::make(manager.decoderLayerCount());
    const ASRResult result = manager.transcribe(words(16000, {1, 4, 7}, {1, 2, 3}), state, Language::english);
    EXPECT_EQ(result.text, "w1 w2 w3");
    EXPECT_NEAR(result.confidence, 0.9f, 1e-6);
    EXPECT_DOUBLE_EQ(result.duration, 1.0);
    EXPECT_EQ(result.processingTime, 0.0) << "measured on the manager's clock";
    ASSERT_TRUE(result.tokenTimings);
    ASSERT_EQ(result.tokenTimings->size(), 3u);
    const TokenTiming& first = (*result.tokenTimings)[0];
    EXPECT_EQ(first.token, " w1");
    EXPECT_EQ(first.tokenId, 1);
    // Frames are 0.08 s apart and a token starts one frame before its frame: the token at frame 1
    // starts at 0.0 and ends at 0.08, and the one at frame 7 starts at 6 × 0.08.
    EXPECT_DOUBLE_EQ(first.startTime, 0.0);
    EXPECT_DOUBLE_EQ(first.endTime, 0.08);
    EXPECT_DOUBLE_EQ((*result.tokenTimings)[2].startTime, 6 * 0.08);
    EXPECT_FALSE(result.performanceMetrics);
    EXPECT_FALSE(result.ctcDetectedTerms);
    EXPECT_EQ(state.lastToken, 3) << "the caller's state carries the decoder's end state";
    EXPECT_FALSE(state.timeJump);
}

TEST_F(Manager, TheStopReachesAPredictionThatWouldRunForEver) {
    // The encoder asks for the stop and then runs a model whose loop never ends by
    // itself: only the recogniser's stop reaching the predictions of its thread (the
    // caller's, or a chunk worker's for long audio) ends it.
    const auto runaway = testsupport::loadRunawayModel(home.path());
    // The encode hook reads this pointer when it is called, so each iteration points it at that
    // iteration's source before transcribing.
    std::stop_source* stop = nullptr;
    options.onEncode = [&](const std::vector<float>&) {
        stop->request_stop();
        testsupport::runRunaway(*runaway);
    };
    // 16 000 samples fit in one window on the caller's thread; 2 880 000 samples are more than one
    // 240 000-sample window and go through chunking.
    for (const long long samples : {16'000LL, 2'880'000LL}) {
        SCOPED_TRACE(samples);
        std::stop_source source;
        stop = &source;
        AsrManager manager(ASRConfig::defaults(), models());
        TdtDecoderState state = TdtDecoderState::make(2);
        EXPECT_THROW(manager.transcribe(words(samples, {1}, {1}), state, Language::english, source.get_token()),
                     CancellationError);
    }
}

TEST_F(Manager, PadsToWholeFramesAndToOneModelWindow) {
    AsrManager manager(ASRConfig::defaults(), models());
    struct Case {
        int samples;
        int audioLength;
        double duration;
    };
    // Short audio is padded with zeros to whole 1280-sample frames when the result still fits the
    // 240 000-sample window. So 4800 becomes 5120 (4 frames) and 16 000 becomes 16 640 (13
    // frames). 239 500 would round up to 240 640, past the window, so it stays 239 500. Duration
    // always follows the unpadded count at 16 kHz.
    for (const Case& c : std::vector<Case>{{4800, 5120, 0.3}, {16000, 16640, 1.0}, {239500, 239500, 239500 / 16000.0},
                                           {240000, 240000, 15.0}}) {
        SCOPED_TRACE(c.samples);
        preprocessed.clear();
        TdtDecoderState state = TdtDecoderState::make(2);
        const ASRResult result = manager.transcribe(std::vector<float>(static_cast<std::size_t>(c.samples)), state);
        // The preprocessor is called once per window, with the aligned length and a full 240
        // 000-element array.
        EXPECT_EQ(preprocessed, (std::vector<std::pair<int, std::size_t>>{{c.audioLength, 240000}}));
        EXPECT_DOUBLE_EQ(result.duration, c.duration);
    }
    // 4799 samples are one sample short of the 300 ms minimum, so the call is rejected.
    TdtDecoderState state = TdtDecoderState::make(2);
    EXPECT_EQ(failure([&] { manager.transcribe(std::vector<float>(4799), state); }),
              "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
}

TEST_F(Manager, AWordInTheLastFrameIsRecoveredByTheFinalPhase) {
    // 16000 samples are 13 frames after padding; the word in frame 12 reaches the end of
    // the audio in the main loop and is decoded by the final phase.
    AsrManager manager(ASRConfig::defaults(), models());
    TdtDecoderState state = TdtDecoderState::make(2);
    const ASRResult result = manager.transcribe(words(16000, {2, 12}, {1, 3}), state);
    EXPECT_EQ(result.text, "w1 w3");
    // The word in frame 12 starts one frame earlier, at 11 × 0.08.
    EXPECT_DOUBLE_EQ(result.tokenTimings->back().startTime, 11 * 0.08);
}

TEST_F(Manager, ACarriedStateContinuesTheUtterance) {
    AsrManager manager(ASRConfig::defaults(), models());
    TdtDecoderState state = TdtDecoderState::make(2);
    EXPECT_EQ(manager.transcribe(words(8000, {1}, {7}), state).text, "w7");
    // The word joint repeats no token that the decoder saw last.
    EXPECT_EQ(manager.transcribe(words(8000, {1, 3}, {7, 8}), state).text, "w8");
    // A fresh state has no last token, so the same audio yields both words, while the carried
    // state above suppressed the repeated 7.
    TdtDecoderState fresh = TdtDecoderState::make(2);
    EXPECT_EQ(manager.transcribe(words(8000, {1, 3}, {7, 8}), fresh).text, "w7 w8");
}

TEST_F(Manager, LifecycleAndAvailability) {
    // A default-constructed manager has no models. It reports two decoder layers, is unavailable,
    // makes no worker clone and refuses to transcribe.
    AsrManager manager;
    EXPECT_EQ(manager.decoderLayerCount(), 2);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(manager.makeWorkerClone());
    TdtDecoderState state = TdtDecoderState::make(2);
    const std::vector<float> second(16000, 0.0f);
    EXPECT_EQ(failure([&] { manager.transcribe(second, state); }), "AsrManager not initialized. Call initialize() first.");

    manager.loadModels(models());
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(manager.modelVersion(), AsrModelVersion::v3);
    EXPECT_EQ(manager.transcribe(words(16000, {1}, {5}), state).text, "w5");
    // The clone shares the manager's loaded decoder and vocabulary rather than loading its own.
    const auto clone = manager.makeWorkerClone();
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->decoderModel(), manager.decoderModel()) << "worker copies share the loaded models";
    EXPECT_EQ(clone->vocabularySnapshot(), manager.vocabularySnapshot());

    // cleanup drops the models but keeps the vocabulary. Each of the three lifecycle messages is
    // expected exactly once across the load and the cleanup.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(manager.asrModels());
    EXPECT_EQ(manager.vocabulary().size(), 100u) << "cleanup keeps the vocabulary";
    EXPECT_EQ(failure([&] { manager.transcribe(second, state); }), "AsrManager not initialized. Call initialize() first.");
    const auto m = messages("ASR");
    EXPECT_EQ(std::count(m.begin(), m.end(), "AsrManager resources cleaned up"), 1);
    EXPECT_EQ(std::count(m.begin(), m.end(), "Loading AsrManager with provided models"), 1);
    EXPECT_EQ(std::count(m.begin(), m.end(), "AsrManager loaded successfully with provided models"), 1);

    // Reloading with a different vocabulary replaces the old one; the leading word marker becomes
    // a space that is trimmed from the text.
    Vocabulary other{{5, "\u2581five"}};
    manager.loadModels(models(AsrModelVersion::v3, other));
    TdtDecoderState fresh = TdtDecoderState::make(2);
    EXPECT_EQ(manager.transcribe(words(16000, {1}, {5}), fresh).text, "five");

    // A split front end needs its own encoder, so clearing the encoder leaves the manager
    // unavailable.
    AsrModels split = models();
    split.encoder = nullptr;
    manager.loadModels(split);
    EXPECT_FALSE(manager.isAvailable()) << "a split set needs its encoder";
}

TEST_F(Manager, DecoderLayersFollowTheVersion) {
    // The fused 110m set has no separate encoder and only one decoder layer, so the substitute is
    // built with a fused preprocessor and hidden size 512 to match.
    options.fusedPreprocessor = true;
    options.hiddenSize = 512;
    options.joint = testsupport::wordJoint(1024);
    AsrManager manager(ASRConfig::defaults(), models(AsrModelVersion::tdtCtc110m));
    EXPECT_EQ(manager.decoderLayerCount(), 1);
    EXPECT_TRUE(manager.isAvailable()) << "the fused set has no encoder";
    TdtDecoderState state = TdtDecoderState::make(1);
    // Blank 1024 and 512 values per frame, from the version.
    EXPECT_EQ(manager.transcribe(words(16000, {1, 5}, {3, 4}), state).text, "w3 w4");
}

TEST_F(Manager, LanguageHintsNeedTheV3Set) {
    // The v2 joint ignores the Russian hint, so hinted and unhinted transcriptions give the same
    // text, and the reason is logged once.
    options.joint = testsupport::wordJoint(1024);
    AsrManager manager(ASRConfig::defaults(), models(AsrModelVersion::v2));
    EXPECT_EQ(manager.decoderLayerCount(), 2);
    TdtDecoderState a = TdtDecoderState::make(2), b = TdtDecoderState::make(2);
    const auto audio = words(16000, {1, 4}, {1, 2});
    EXPECT_EQ(manager.transcribe(audio, a, Language::russian).text, manager.transcribe(audio, b).text);
    const auto m = messages("ASR");
    EXPECT_EQ(std::count(m.begin(), m.end(),
                         "Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is v2."),
              1);

    options.joint = testsupport::wordJoint(3072);
    // Reset so the next models() call builds a substitute with the new joint.
    toy.reset();
    AsrManager japanese(ASRConfig::defaults(), models(AsrModelVersion::tdtJa));
    TdtDecoderState c = TdtDecoderState::make(2);
    // The Japanese set ignores the hint as well and keeps both words.
    EXPECT_EQ(japanese.transcribe(audio, c, Language::russian).text, "w1 w2");
    const auto n = messages("ASR");
    EXPECT_EQ(std::count(n.begin(), n.end(),
                         "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic "
                         "only; Japanese output is always kept."),
              1);
}

TEST_F(Manager, TheSampleArrayGoesBackToThePool) {
    AsrManager manager(ASRConfig::defaults(), models());
    // Counts idle cached float32 arrays of one window's shape in the shared pool; a transcription
    // must leave this count unchanged.
    const auto idleWindows = [] {
        return internal::MLArrayCacheInspector::idleCount(sharedMLArrayCache(), {1, 240000},
                                                          platform::ml::MultiArrayDataType::float32);
    };
    const std::size_t idle = idleWindows();
    TdtDecoderState state = TdtDecoderState::make(2);
    manager.transcribe(std::vector<float>(16000), state);
    EXPECT_EQ(idleWindows(), idle);
    // An encoder that demands an input the manager does not supply makes the step fail, and the
    // message lists the inputs that were available.
    options.encoderExtraInput = "extra";
    toy.reset();
    AsrManager broken(ASRConfig::defaults(), models());
    EXPECT_EQ(failure([&] { broken.transcribe(std::vector<float>(16000), state); }),
              "ASR processing failed: Missing required encoder input: extra. Available inputs: mel, mel_length, "
              "fallback inputs: audio_length, audio_signal");
    EXPECT_EQ(idleWindows(), idle) << "also when the step fails";
}

TEST_F(Manager, AStopRequestEndsAWindowBeforeItsNextModelCall) {
    // Each stop point is one step later than the one before. The expected encoder and joint call
    // counts show which model calls still ran before the cancellation was thrown.
    enum class At { beforeTheCall, inThePreprocessor, inTheEncoder, inTheFirstJointDecision };
    struct Case {
        std::string name;
        At at;
        int encoderCalls;
        int jointCalls;
    };
    const std::vector<Case> cases{
        {"requested before the call: no model runs", At::beforeTheCall, 0, 0},
        {"requested while preprocessing: the encoder does not run", At::inThePreprocessor, 0, 0},
        {"requested while encoding: no joint decision", At::inTheEncoder, 1, 0},
        {"requested in a joint decision: no further decision", At::inTheFirstJointDecision, 1, 1},
    };
    // Copied before the loop because the wrapper below replaces options.joint and delegates to
    // this copy; calling options.joint inside the wrapper would make it call itself.
    const auto wordRule = options.joint;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::stop_source stop;
        if (c.at == At::beforeTheCall) stop.request_stop();
        options.onPreprocess = [&](int, std::size_t) {
            if (c.at == At::inThePreprocessor) stop.request_stop();
        };
        options.onEncode = [&](const std::vector<float>&) {
            if (c.at == At::inTheEncoder) stop.request_stop();
        };
        options.joint = [&](float frame, int last) {
            if (c.at == At::inTheFirstJointDecision) stop.request_stop();
            return wordRule(frame, last);
        };
        // Rebuilt in every iteration so the substitute takes this case's hooks and its call counts
        // cover this case only.
        toy.reset();
        AsrManager manager(ASRConfig::defaults(), models());
        TdtDecoderState state = TdtDecoderState::make(2);
        EXPECT_THROW(manager.transcribe(words(16000, {1, 4, 7}, {1, 2, 3}), state, Language::english, stop.get_token()),
                     CancellationError);
        EXPECT_EQ(toy->encoderCalls(), c.encoderCalls);
        EXPECT_EQ(toy->jointCalls(), c.jointCalls);
    }
}

TEST_F(Manager, FilesAreConvertedInMemoryOrThroughATemporaryFile) {
    std::vector<std::string> temporaries;
    // Records the names of temporary streaming files that exist in the temp directory while the
    // encoder runs, which shows whether the file went through disk.
    options.onEncode = [&](const std::vector<float>&) {
        std::lock_guard lock(mutex);
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
            if (entry.path().filename().string().rfind("sonorin-streaming-", 0) == 0)
                temporaries.push_back(entry.path().filename().string());
    };
    // Reset so that every manager in this test uses a substitute that includes the encode hook
    // above.
    toy.reset();
    AsrManager streaming(ASRConfig::defaults(), models());
    struct Case {
        double seconds;
        bool streamingEnabled;
        bool diskBacked;
    };
    // With streaming enabled, a 40 s file goes through a temporary file while 20 s and 2 s files
    // are converted in memory. With streaming disabled, 40 s also stays in memory. Every case
    // checks afterwards that no temporary file is left.
    for (const Case& c : std::vector<Case>{{20, true, false}, {40, true, true}, {40, false, false}, {2, true, false}}) {
        SCOPED_TRACE(std::to_string(c.seconds) + (c.streamingEnabled ? " streaming" : ""));
        const auto total = static_cast<long long>(c.seconds * 16000);
        const auto samples = words(total, {1, 10}, {3, 4});
        const fs::path file = home.path() / "take.wav";
        platform::writeWav(file, samples, 16000, 1, platform::WavSampleFormat::float32);
        ASRConfig config;
        config.streamingEnabled = c.streamingEnabled;
        AsrManager m(config, models());
        temporaries.clear();
        TdtDecoderState state = TdtDecoderState::make(2);
        const ASRResult result = m.transcribe(file, state);
        EXPECT_EQ(result.text, "w3 w4");
        EXPECT_DOUBLE_EQ(result.duration, c.seconds);
        EXPECT_EQ(!temporaries.empty(), c.diskBacked);
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
            EXPECT_NE(entry.path().filename().string().rfind("sonorin-streaming-", 0), 0u) << "temporary file left";
    }
    // A short file through the disk-backed entry: rejected, and no temporary file stays.
    const fs::path shortFile = home.path() / "short.wav";
    // 4000 samples at 16 kHz are 250 ms, under the 300 ms minimum.
    platform::writeWav(shortFile, std::vector<float>(4000), 16000, 1);
    TdtDecoderState state = TdtDecoderState::make(2);
    EXPECT_EQ(failure([&] { streaming.transcribeDiskBacked(shortFile, state); }),
              "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_NE(entry.path().filename().string().rfind("sonorin-streaming-", 0), 0u);
    // A missing file comes out as the platform's audio file error, not as a recogniser error.
    EXPECT_THROW(streaming.transcribe(home.path() / "missing.wav", state), platform::AudioFileError);
}

TEST_F(Manager, BuffersAreConvertedFirst) {
    AsrManager manager(ASRConfig::defaults(), models());
    TdtDecoderState state = TdtDecoderState::make(2);
    // The buffer holds token 9 in frame 2 and must decode the same way as the sample path.
    const AudioPCMBuffer buffer = AudioPCMBuffer::mono(words(16000, {2}, {9}), 16000);
    EXPECT_EQ(manager.transcribe(buffer, state).text, "w9");
}

// ---- token operations

TEST_F(Manager, ConfidenceIsTheClampedMean) {
    // No models are needed, because the confidence helper is called directly.
    AsrManager manager;
    struct Case {
        int count;
        bool empty;
        std::vector<float> confidences;
        float expected;
    };
    // The cases are: the mean of 0.9, 1 and 1; a mean above 1 clamped to 1; a mean of 0.02 raised
    // to the floor of 0.1; empty text forced to 0.1; and a count that does not match the
    // confidences and a zero count, both giving 0.5. Together these six cases are expected to log
    // the warning twice.
    for (const Case& c : std::vector<Case>{{3, false, {0.9f, 1.0f, 1.0f}, (0.9f + 1.0f + 1.0f) / 3.0f},
                                           {2, false, {1.0f, 1.5f}, 1.0f},
                                           {2, false, {0.02f, 0.02f}, 0.1f},
                                           {3, true, {0.9f, 0.9f, 0.9f}, 0.1f},
                                           {3, false, {0.9f, 0.9f}, 0.5f},
                                           {0, false, {}, 0.5f}})
        EXPECT_EQ(manager.calculateConfidence(c.count, c.empty, c.confidences), c.expected);
    const auto m = messages("ASR");
    EXPECT_EQ(std::count(m.begin(), m.end(), "Expected token confidences but got none - this should not happen"), 2);
}

TEST_F(Manager, TokenTimingsApplyTheEmissionDelayReadOnEveryCall) {
    AsrManager manager;
    // "▁a" appears as " a" and "b" is unchanged; id 99 is not in the vocabulary and is named
    // token_99.
    manager.setVocabulary({{1, "\u2581a"}, {2, "b"}});
    // With the variable unset, the default delay of one frame applies.
    home.setEnv("TDT_EMISSION_DELAY_FRAMES", std::nullopt);
    // Timestamps 0, 10, 11 and 20 with durations 1, 2, 0 and 0. Frame 0 minus one frame is clamped
    // to 0. Frame 10 starts at 9 × 0.08 = 0.72 and lasts two frames. The zero-duration token at
    // frame 11 ends where the next one starts (19 × 0.08). The last zero-duration token lasts one
    // frame.
    auto timings = manager.createTokenTimings({1, 2, 1, 99}, {0, 10, 11, 20}, {0.5f, 0.6f, 0.7f, 0.8f}, {1, 2, 0, 0});
    ASSERT_EQ(timings.size(), 4u);
    EXPECT_DOUBLE_EQ(timings[0].startTime, 0.0) << "not −0.08";
    EXPECT_DOUBLE_EQ(timings[1].startTime, 0.72);
    EXPECT_DOUBLE_EQ(timings[1].endTime, 0.72 + 0.16);
    EXPECT_DOUBLE_EQ(timings[2].endTime, 19 * 0.08) << "duration 0 with a next token: up to its start";
    EXPECT_DOUBLE_EQ(timings[3].endTime, timings[3].startTime + 0.08);
    EXPECT_EQ(timings[0].token, " a");
    EXPECT_EQ(timings[1].token, "b");
    EXPECT_EQ(timings[3].token, "token_99");
    EXPECT_EQ(timings[2].confidence, 0.7f);

    // Without durations the next token's start ends a token.
    timings = manager.createTokenTimings({1, 2}, {10, 11}, {1, 1}, {});
    // Frame 10 starts at 0.72, and the next token at frame 11 starts at 0.80, which ends the
    // first.
    EXPECT_DOUBLE_EQ(timings[0].endTime, std::max(0.8, 0.72 + 0.08));
    // Sorted by timestamp, equal timestamps keep their order.
    timings = manager.createTokenTimings({2, 1, 99}, {5, 3, 3}, {1, 1, 1}, {});
    EXPECT_EQ(timings[0].tokenId, 1);
    EXPECT_EQ(timings[1].tokenId, 99);
    // Token and timestamp lists of different lengths give no timings.
    EXPECT_TRUE(manager.createTokenTimings({1, 2}, {1}, {1, 1}, {}).empty());

    struct Case {
        std::optional<std::string> value;
        double start;  // of a token at frame 10
    };
    // The variable is read again on every call. -2 moves the start two frames later (12), +3 moves
    // it three frames earlier (7) and 0 leaves it at frame 10. Values that do not parse fully as a
    // number, or that overflow, fall back to one frame (9). A delay of 1000 frames is clamped to a
    // start of 0.
    for (const Case& c : std::vector<Case>{{"-2", 12 * 0.08}, {"+3", 7 * 0.08}, {"0", 10 * 0.08}, {"word", 9 * 0.08},
                                           {"", 9 * 0.08}, {"99999999999999999999", 9 * 0.08}, {"12x", 9 * 0.08},
                                           {"-", 9 * 0.08}, {"1000", 0.0}}) {
        home.setEnv("TDT_EMISSION_DELAY_FRAMES", c.value);
        EXPECT_DOUBLE_EQ(manager.createTokenTimings({1}, {10}, {1}, {})[0].startTime, c.start) << *c.value;
    }
}

TEST_F(Manager, TextJoinsPiecesAndSkipsUnknownIds) {
    AsrManager manager;
    manager.setVocabulary({{1, "\u2581Hel"}, {2, "lo"}, {3, "\u2581world"}, {4, "\u2581"}, {5, "\t"}, {6, "\n"}});
    // Pieces are joined with the word marker turned into a space and the leading space trimmed.
    // Unknown id 77 is skipped. Tabs and marker-only pieces at either end are trimmed.
    EXPECT_EQ(manager.convertTokensToText({1, 2, 3}), "Hello world");
    EXPECT_EQ(manager.convertTokensToText({1, 77, 2}), "Hello");
    EXPECT_EQ(manager.convertTokensToText({}), "");
    EXPECT_EQ(manager.convertTokensToText({5, 4, 1, 2, 4, 5}), "Hello");
    EXPECT_EQ(manager.convertTokensToText({6, 1, 2, 6}), "\n Hello\n") << "line breaks are not trimmed";
}

TEST_F(Manager, WhiteSpaceOnlyTextHasTheLowestConfidence) {
    // The only token is a bare word marker, so the text is empty and the confidence falls to 0.1,
    // while the token still gets a timing.
    AsrManager manager(ASRConfig::defaults(), models(AsrModelVersion::v3, {{5, "\u2581"}}));
    TdtDecoderState state = TdtDecoderState::make(2);
    const ASRResult result = manager.transcribe(words(16000, {1}, {5}), state);
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.confidence, 0.1f);
    EXPECT_EQ(result.tokenTimings->size(), 1u);
}

TEST_F(Manager, DuplicateRemovalAtChunkSeams) {
    AsrManager manager;
    using V = std::vector<int>;
    // Returns the new chunk's tokens with the overlap removed, plus how many leading tokens were
    // dropped. An exact two-token suffix-prefix overlap drops both. A one-token overlap on 7 is
    // kept, but one on 7883 is dropped. In the last case, the pair 3, 4 found at index 1 of the
    // new chunk removes everything up to and including it.
    EXPECT_EQ(manager.removeDuplicateTokenSequence({5, 6, 7}, {6, 7, 8}, 10), (std::pair<V, int>{{8}, 2}));
    EXPECT_EQ(manager.removeDuplicateTokenSequence({5, 6, 7}, {7, 8}, 10), (std::pair<V, int>{{7, 8}, 0}));
    EXPECT_EQ(manager.removeDuplicateTokenSequence({5, 7883}, {7883, 8}, 10), (std::pair<V, int>{{8}, 1}));
    EXPECT_EQ(manager.removeDuplicateTokenSequence({1, 2, 3, 4, 5}, {9, 3, 4, 7}, 10), (std::pair<V, int>{{7}, 3}));
    const auto m = messages("ASR");
    EXPECT_NE(std::find(m.begin(), m.end(), "Found exact suffix-prefix overlap of length 2"), m.end());
    EXPECT_NE(std::find(m.begin(), m.end(), "Found duplicate sequence length=2 at currStart=1 (boundarySearch=20)"), m.end());
}

TEST(FrameAlignedAudio, PadsOnlyWithinOneWindow) {
    // 1000 samples are padded with zeros to one 1280-sample frame. 239 500 stays as it is because
    // padding would go past the window. Without the flag nothing is padded, and 2560 is already
    // exactly two frames.
    auto [a, n] = AsrManager::frameAlignedAudio(std::vector<float>(1000, 1.0f), true);
    EXPECT_EQ(n, 1280);
    EXPECT_EQ(a.size(), 1280u);
    EXPECT_EQ(a[1279], 0.0f);
    EXPECT_EQ(AsrManager::frameAlignedAudio(std::vector<float>(239500), true).second, 239500);
    EXPECT_EQ(AsrManager::frameAlignedAudio(std::vector<float>(1000), false).first.size(), 1000u);
    EXPECT_EQ(AsrManager::frameAlignedAudio(std::vector<float>(2560), true).second, 2560);
}

}  // namespace
