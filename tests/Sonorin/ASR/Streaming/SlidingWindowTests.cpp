// The sliding-window recogniser over the substitute Parakeet set: window arithmetic,
// confirmation, failures, update streams, cancellation and reset.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "Platform/Core/Clock.h"
#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Sonorin/ASR/Streaming/SlidingWindowAsrManager.h"
#include "tests/Support/Failure.h"
#include "tests/Support/ParakeetBlank.h"
#include "tests/Support/SubstituteParakeet.h"

namespace {

using namespace sonorin;
using testsupport::SubstituteParakeet;

// Tests the sliding-window recogniser over a substitute Parakeet set: configuration limits and
// error texts, how audio is cut into full and flush windows, when windows are confirmed, and how
// failures, update streams, cancellation, reset and foreign audio formats are handled. The fixture
// builds a fresh manager on a manual clock for each test, with words w1 to w60. An encoder hook
// counts each encoder call, and a test can set onEncode to throw on a given call or to block it.
// Drained updates and "SlidingWindowASR" log lines are what the tests assert on. 1280 samples is
// one 80 ms frame at 16 kHz, the 0.08 s frame used in timings below.
constexpr int frame = 1280;

// Words 1-39 are heard with confidence 0.9 (word 30 with exactly 0.85f), words from 40
// on with 0.5.
testsupport::JointRule confidenceJoint() {
    // Emits blank both on silence and when the frame repeats the last token, so a word spread over
    // consecutive frames is heard once. For example frames {9, 10, 11} all holding word 4 give a
    // single w4.
    return [](float value, int last) {
        const int word = testsupport::wordOfFrameValue(value);
        if (word == 0 || word == last) return testsupport::JointOutput{B, 0.9f, 1};
        return testsupport::JointOutput{word, word >= 40 ? 0.5f : word == 30 ? 0.85f : 0.9f, 1};
    };
}

// Shared by all tests in this file; see the overview for how the pieces fit together.
struct SlidingWindow : ::testing::Test {
    std::shared_ptr<platform::MemoryLogSink> log = std::make_shared<platform::MemoryLogSink>();
    platform::ManualClock clock;
    // Guards encodes and onEncode, because the encoder can run on a thread other than the test's.
    std::mutex mutex;
    int encodes = 0;
    std::function<void(int)> onEncode;  // called with the 1-based encoder call number
    std::unique_ptr<SubstituteParakeet> toy = [this] {
        SubstituteParakeet::Options options;
        options.joint = confidenceJoint();
        // The hook is copied under the lock and called outside it, so a hook that blocks (as in
        // ResetDropsTheWindowInFlight) never holds the mutex.
        options.onEncode = [this](const std::vector<float>&) {
            std::function<void(int)> hook;
            int call = 0;
            {
                std::lock_guard lock(mutex);
                call = ++encodes;
                hook = onEncode;
            }
            if (hook) hook(call);
        };
        return std::make_unique<SubstituteParakeet>("Sliding", options);
    }();

    void SetUp() override { platform::setLogSink(log); }
    void TearDown() override { platform::setLogSink(nullptr); }

    // Each call returns a new manager with models loaded, so a test can build several independent
    // ones.
    std::unique_ptr<SlidingWindowAsrManager> manager(SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaults()) {
        auto m = std::make_unique<SlidingWindowAsrManager>(config, &clock);
        m->loadModels(toy->load(AsrModelVersion::v3, testsupport::wordVocabulary(1, 60)));
        return m;
    }
    // Cuts samples into buffers of bufferSize; the last buffer holds whatever remains, e.g. 30 s
    // in 40000-sample buffers ends with 0 of a full one skipped since 480000 divides evenly.
    static void stream(SlidingWindowAsrManager& m, const std::vector<float>& samples, std::size_t bufferSize) {
        for (std::size_t i = 0; i < samples.size(); i += bufferSize) {
            const std::size_t n = std::min(bufferSize, samples.size() - i);
            m.streamAudio(AudioPCMBuffer::mono(std::vector<float>(samples.begin() + i, samples.begin() + i + n), 16000));
        }
    }
    // Uses tryNext so it never blocks, collecting only the updates already queued.
    static std::vector<SlidingWindowTranscriptionUpdate> drain(SlidingWindowUpdateStream& updates) {
        std::vector<SlidingWindowTranscriptionUpdate> out;
        while (auto u = updates.tryNext()) out.push_back(*u);
        return out;
    }
    bool logged(const std::string& fragment) {
        for (const auto& m : log->messages("SlidingWindowASR"))
            if (m.find(fragment) != std::string::npos) return true;
        return false;
    }
};

TEST(SlidingWindowConfig, ConstantsWindowSizesAndValidation) {
    // 15 s × 16000 Hz = 240000 samples, the model's full input, for both presets.
    EXPECT_EQ(SlidingWindowAsrConfig::defaults().windowSamples(), 240000);
    EXPECT_EQ(SlidingWindowAsrConfig::streaming().windowSamples(), 240000);
    EXPECT_NO_THROW(SlidingWindowAsrConfig::defaults().validate());
    EXPECT_NO_THROW(SlidingWindowAsrConfig::streaming().validate());
    // The hypothesis chunk follows the requested chunk: 1.0 gives 0.5 and 4.0 gives 1.0. A NaN
    // chunk also gives 1.0.
    EXPECT_EQ(SlidingWindowAsrConfig::custom(1.0, 0.8).hypothesisChunkSeconds, 0.5);
    EXPECT_EQ(SlidingWindowAsrConfig::custom(4.0, 0.8).hypothesisChunkSeconds, 1.0);
    EXPECT_EQ(SlidingWindowAsrConfig::custom(NAN, 0.8).hypothesisChunkSeconds, 1.0);
    TdtConfig tdt;
    tdt.maxSymbolsPerStep = 3;
    EXPECT_EQ(SlidingWindowAsrConfig::defaults().applying(tdt).asrConfig().tdtConfig.maxSymbolsPerStep, 3);
    EXPECT_EQ(SlidingWindowAsrConfig::defaults().asrConfig(), ASRConfig::defaults());

    struct Case {
        double chunk, left, right;
        std::string message;
    };
    // Each row breaks one limit. 11.5 + 2 + 2 = 15.5 s is 248000 samples, over 240000. 0.00001 s
    // is under one sample (1/16000 s).
    const Case cases[] = {
        {11.5, 2, 2,
         "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 15.5s (248000 samples) "
         "exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)"},
        {NAN, 2, 2, "Invalid configuration: chunkSeconds = nans is not a finite duration of at least one sample"},
        {INFINITY, 2, 2, "Invalid configuration: chunkSeconds = infs is not a finite duration of at least one sample"},
        {0.00001, 2, 2,
         "Invalid configuration: chunkSeconds = 1e-05s is not a finite duration of at least one sample"},
        {5, -1, 2, "Invalid configuration: leftContextSeconds = -1.0s is not a finite, non-negative duration"},
        {5, 2, 1e300, "Invalid configuration: rightContextSeconds = 1e+300s is not a finite, non-negative duration"},
    };
    for (const auto& c : cases) {
        // Positional fields: chunk, then an unnamed 1, then left and right context, then 10, then
        // the 0.85 threshold, then no TDT override.
        SlidingWindowAsrConfig config{c.chunk, 1, c.left, c.right, 10, 0.85, std::nullopt};
        EXPECT_EQ(failure([&] { config.validate(); }), c.message);
    }
    // 11 + 2 + 2 = 15 s is exactly 240000 samples and is accepted, so the limit is inclusive.
    SlidingWindowAsrConfig exact{11.0, 1, 2.0, 2.0, 10, 0.85, std::nullopt};
    EXPECT_NO_THROW(exact.validate());
}

TEST(SlidingWindowConfig, ErrorsDescribeThemselves) {
    auto inner = std::make_exception_ptr(ASRError::processingFailed("boom"));
    EXPECT_STREQ(SlidingWindowAsrError::modelProcessingFailed(inner).what(),
                 "Model processing failed: ASR processing failed: boom");
    EXPECT_STREQ(SlidingWindowAsrError::streamAlreadyExists(AudioSource::system).what(),
                 "A stream already exists for source: system");
    EXPECT_STREQ(SlidingWindowAsrError::modelsNotLoaded().what(), "ASR models have not been loaded");
    EXPECT_STREQ(SlidingWindowAsrError::bufferOverflow().what(), "Audio buffer overflow occurred");
    EXPECT_STREQ(SlidingWindowAsrError::audioBufferProcessingFailed(inner).what(),
                 "Audio buffer processing failed: ASR processing failed: boom");
    // 144000 samples / 1280 = 112.5, truncated to 112, so {0, 5} becomes {112, 117}. 1279 samples
    // is under one frame, so the offset is 0.
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({0, 5}, 144000), (std::vector<int>{112, 117}));
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({0, 5}, 1279), (std::vector<int>{0, 5}));
}

TEST_F(SlidingWindow, StartNeedsModelsAndAValidConfiguration) {
    SlidingWindowAsrManager bare(SlidingWindowAsrConfig::defaults(), &clock);
    // Without loadModels the start fails with the offline recogniser's own message.
    EXPECT_EQ(failure([&] { bare.startStreaming(AudioSource::microphone); }),
              "AsrManager not initialized. Call initialize() first.");
    // The bad configuration is only rejected at startStreaming, not when the manager is built or
    // loaded.
    auto tooLong = manager(SlidingWindowAsrConfig{11.5, 1, 2, 2, 10, 0.85, std::nullopt});
    EXPECT_NE(failure([&] { tooLong->startStreaming(AudioSource::microphone); }).find("Invalid configuration: "),
              std::string::npos);
}

// 20 s: the first full window covers 0-13 s, the flush covers 9-20 s as the last window.
TEST_F(SlidingWindow, TwentySecondsMakeOneFullWindowAndOneFlushWindow) {
    // 20 s = 320000 samples in 1 s buffers. Words sit at frames 10, 150 and 200, i.e. 0.8 s, 12 s
    // and 16 s.
    auto m = manager();
    auto updates = m->transcriptionUpdates();
    m->startStreaming(AudioSource::system);
    EXPECT_EQ(m->source(), AudioSource::system);
    // Words at 0.8 s, 12 s and 16 s.
    stream(*m, testsupport::wordRecording(320000, {10, 150, 200}, {1, 2, 3}), 16000);
    EXPECT_EQ(m->finish(), "w1 w2 w3");
    auto all = drain(*updates);
    ASSERT_EQ(all.size(), 2u);
    // The 12 s word falls in the first window (0-13 s), so w2 is reported there and not again in
    // the flush window.
    EXPECT_EQ(all[0].tokenIds, (std::vector<int>{1, 2}));
    EXPECT_EQ(all[1].tokenIds, (std::vector<int>{3}));
    EXPECT_EQ(all[0].text, "w1 w2");
    EXPECT_EQ(all[1].text, "w3");
    ASSERT_EQ(all[0].tokenTimings.size(), 2u);
    ASSERT_EQ(all[1].tokenTimings.size(), 1u);
    // The flush window starts at 9 s, frame offset 112 (112.5 toward zero): word 3 lies
    // 190 frames after word 1 on the stream's time line.
    EXPECT_NEAR(all[1].tokenTimings[0].startTime - all[0].tokenTimings[0].startTime, 190 * 0.08, 1e-9);
    // tokens() gives each token with its word-start marker turned into a leading space.
    EXPECT_EQ(all[1].tokens(), std::vector<std::string>{" w3"});
    EXPECT_TRUE(all[0].isConfirmed);
    EXPECT_EQ(m->confirmedTranscript(), "w1 w2");
    EXPECT_EQ(m->volatileTranscript(), "w3");
    EXPECT_EQ(m->processedChunks(), 2);
    // finish is idempotent: a second call re-reads the same state instead of processing again.
    EXPECT_EQ(m->finish(), "w1 w2 w3") << "a second finish returns the same text";
}

TEST_F(SlidingWindow, ShortStreamIsOneUnconfirmedFlushWindow) {
    auto m = manager();
    auto updates = m->transcriptionUpdates();
    m->startStreaming(AudioSource::microphone);
    // A zero-length buffer must neither start a window nor throw.
    m->streamAudio(AudioPCMBuffer::mono({}, 16000));  // no frames: nothing happens
    stream(*m, testsupport::wordRecording(80000, {3}, {5}), 80000);
    EXPECT_EQ(m->finish(), "w5");
    auto all = drain(*updates);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].isConfirmed);
    // 80000 samples is 5 s, short of a full window, so it is decoded only at finish and logged as
    // too little context.
    EXPECT_TRUE(logged("insufficient context (5.0s)"));
    EXPECT_EQ(m->volatileTranscript(), "w5");
    // An unconfirmed flush window leaves everything in the volatile text.
    EXPECT_EQ(m->confirmedTranscript(), "");
}

// The final line counts characters as a reader sees them, not bytes: "Zoë 日本 né" with
// a decomposed é is 9 characters in 16 bytes.
TEST_F(SlidingWindow, TheFinalLineCountsCharacters) {
    auto words = testsupport::wordVocabulary(1, 60);
    words[5] = "\u2581Zo\u00eb";
    words[6] = "\u2581\u65e5\u672c";
    words[7] = "\u2581ne\u0301";
    auto m = std::make_unique<SlidingWindowAsrManager>(SlidingWindowAsrConfig::defaults(), &clock);
    m->loadModels(toy->load(AsrModelVersion::v3, words));
    m->startStreaming(AudioSource::microphone);
    stream(*m, testsupport::wordRecording(80000, {3, 20, 40}, {5, 6, 7}), 80000);
    EXPECT_EQ(m->finish(), "Zo\u00eb \u65e5\u672c ne\u0301");
    EXPECT_TRUE(logged("Final transcription: 9 characters"));
}

// Windows A (confirmed), B (confirmed), C (unconfirmed: word 45 is heard with 0.5), then
// D (confirmed). C's window follows B: B's text must survive in the volatile text.
TEST_F(SlidingWindow, ConfirmationPromotesEarlierTextAndKeepsUnconfirmedText) {
    auto m = manager();
    auto updates = m->transcriptionUpdates();
    m->startStreaming(AudioSource::microphone);
    // Centres: A 0-11 s (window 0-13), B 11-22 s (9-24), C 22-33 s (20-35), D 33-44 s (31-46).
    const auto audio = testsupport::wordRecording(46 * 16000, {50, 200, 300, 450}, {1, 2, 45, 3});
    // Feeding 1 s at a time lets each window be decoded as soon as its audio has arrived.
    for (std::size_t i = 0; i < audio.size(); i += 16000) {
        stream(*m, std::vector<float>(audio.begin() + i, audio.begin() + i + 16000), 16000);
    }
    m->finish();
    auto all = drain(*updates);
    ASSERT_GE(all.size(), 4u);
    EXPECT_TRUE(all[0].isConfirmed);
    EXPECT_TRUE(all[1].isConfirmed);
    EXPECT_FALSE(all[2].isConfirmed);
    EXPECT_EQ(all[2].text, "w45");
    EXPECT_TRUE(all[3].isConfirmed);
    // Confirming D promotes the earlier volatile text, including C's unconfirmed w45, while D's
    // own w3 stays volatile.
    EXPECT_EQ(m->confirmedTranscript(), "w1 w2 w45");
    EXPECT_EQ(m->volatileTranscript(), "w3");
    EXPECT_TRUE(logged("low confidence"));
}

// 0.85f widened to a double lies just above 0.85: the default threshold passes it.
TEST_F(SlidingWindow, AFloatConfidenceOfThresholdValueConfirms) {
    auto m = manager();
    auto updates = m->transcriptionUpdates();
    m->startStreaming(AudioSource::microphone);
    stream(*m, testsupport::wordRecording(13 * 16000, {20}, {30}), 13 * 16000);
    m->finish();
    auto all = drain(*updates);
    ASSERT_FALSE(all.empty());
    // The update keeps the float confidence exactly, while the comparison with the 0.85 threshold
    // is done in double.
    EXPECT_EQ(all[0].confidence, 0.85f);
    EXPECT_TRUE(all[0].isConfirmed);
}

TEST_F(SlidingWindow, EveryBufferSizeGivesTheSameTranscript) {
    const auto audio = testsupport::wordRecording(30 * 16000, {10, 120, 170, 260, 330}, {1, 2, 3, 4, 5});
    // 17920 samples is 14 frames of 1280. The sizes cover tiny buffers, a frame-aligned size, a
    // mid size and one buffer for all the audio.
    for (std::size_t size : {std::size_t{1000}, std::size_t{17920}, std::size_t{40000}, audio.size()}) {
        auto m = manager();
        m->startStreaming(AudioSource::microphone);
        stream(*m, audio, size);
        EXPECT_EQ(m->finish(), "w1 w2 w3 w4 w5") << size;
    }
}

TEST_F(SlidingWindow, AFailedWindowCostsOnlyItself) {
    // Call 2 is the second window, 9-24 s. Word 2 at frame 200 (16 s) lies only in that window, so
    // w2 is lost while w1 and w3 survive.
    onEncode = [](int call) {
        if (call == 2) throw ASRError::processingFailed("encoder broke");
    };
    auto m = manager();
    auto updates = m->transcriptionUpdates();
    m->startStreaming(AudioSource::microphone);
    // Three windows: 0-13, 9-24 (fails), flush 20-30.
    stream(*m, testsupport::wordRecording(30 * 16000, {10, 200, 300}, {1, 2, 3}), 16000);
    const std::string text = m->finish();
    EXPECT_EQ(text, "w1 w3");
    EXPECT_EQ(m->failedWindowCount(), 1);
    // The failed window sends no update, leaving two of the three.
    EXPECT_EQ(drain(*updates).size(), 2u);
    EXPECT_TRUE(logged("Model processing error (window failure #1): Model processing failed: ASR processing failed: "
                       "encoder broke"));
    EXPECT_TRUE(logged("Recovering from model processing error - resetting decoder state"));
    EXPECT_TRUE(logged("Successfully reset decoder state during error recovery"));
    EXPECT_TRUE(logged("1 window(s) failed during streaming; transcript may be missing segments"));
}

TEST_F(SlidingWindow, AllWindowsFailingThrowsTheLastError) {
    // 20 s makes two windows, and both throw. finish reports the error from call 2, the last one.
    onEncode = [](int call) { throw ASRError::processingFailed("broken " + std::to_string(call)); };
    auto m = manager();
    m->startStreaming(AudioSource::microphone);
    stream(*m, std::vector<float>(20 * 16000, 0.0f), 16000);
    EXPECT_EQ(failure([&] { m->finish(); }), "Model processing failed: ASR processing failed: broken 2");
    EXPECT_TRUE(logged("All 2 window(s) failed to process; throwing last error instead of returning an empty transcript"));
}

TEST_F(SlidingWindow, OnlyTheNewestUpdateStreamReceivesAndEndingOneStopsUpdates) {
    auto m = manager();
    auto first = m->transcriptionUpdates();
    auto second = m->transcriptionUpdates();
    m->startStreaming(AudioSource::microphone);
    stream(*m, testsupport::wordRecording(14 * 16000, {10}, {1}), 14 * 16000);
    m->finish();
    // Only the newest update stream receives; the earlier stream gets nothing.
    EXPECT_TRUE(drain(*first).empty());
    // 14 s gives one full window (0-13 s) and a flush window, hence two updates.
    EXPECT_EQ(drain(*second).size(), 2u);

    auto m2 = manager();
    auto a = m2->transcriptionUpdates();
    auto b = m2->transcriptionUpdates();
    a->stop();  // ending either stream stops all further updates
    m2->startStreaming(AudioSource::microphone);
    stream(*m2, testsupport::wordRecording(5 * 16000, {10}, {1}), 16000);
    EXPECT_EQ(m2->finish(), "w1");
    EXPECT_TRUE(drain(*b).empty());
}

TEST_F(SlidingWindow, CancelEndsTheUpdatesAndLaterAudioIsDropped) {
    auto m = manager();
    auto updates = m->transcriptionUpdates();
    m->startStreaming(AudioSource::microphone);
    // Cancelled right after start, so no window has been decoded yet.
    m->cancel();
    EXPECT_EQ(updates->next(), std::nullopt) << "the reader's iteration ends";
    stream(*m, testsupport::wordRecording(14 * 16000, {10}, {1}), 16000);
    EXPECT_EQ(m->finish(), "");
    EXPECT_EQ(m->processedChunks(), 0);
    EXPECT_EQ(m->failedWindowCount(), 0);
    // cleanup unloads the models, so starting again fails as a never-loaded manager does.
    m->cleanup();
    EXPECT_EQ(failure([&] { m->startStreaming(AudioSource::microphone); }),
              "AsrManager not initialized. Call initialize() first.");
}

// reset() while the offline recogniser decodes a window: the window's result is dropped
// and the next window starts again at sample 0.
TEST_F(SlidingWindow, ResetDropsTheWindowInFlight) {
    // entered tells the test that window 1 is in the encoder, and release lets that encoder call
    // return.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    onEncode = [&](int call) {
        if (call == 1) {
            entered.set_value();
            released.wait();
        }
    };
    auto m = manager();
    auto updates = m->transcriptionUpdates();
    m->startStreaming(AudioSource::microphone);
    // 13 s fills exactly one window, which starts decoding on another thread.
    stream(*m, testsupport::wordRecording(13 * 16000, {10}, {1}), 13 * 16000);
    entered.get_future().wait();
    m->reset();  // does not wait for the window
    EXPECT_EQ(m->volatileTranscript(), "");
    release.set_value();
    // After reset this 3 s is the whole stream: one flush window starting at sample 0. The dropped
    // window neither reports nor counts toward processedChunks.
    stream(*m, testsupport::wordRecording(3 * 16000, {5}, {7}), 3 * 16000);
    EXPECT_EQ(m->finish(), "w7");
    auto all = drain(*updates);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].text, "w7");
    EXPECT_EQ(m->processedChunks(), 1);
}

TEST_F(SlidingWindow, ForeignFormatsAreConvertedFirst) {
    auto m = manager();
    m->startStreaming(AudioSource::microphone);
    // 48 kHz stereo silence then the word: the converted stream still holds the word.
    // The word spans three frames: the resampler softens its edges, not its middle.
    const auto mono = testsupport::wordRecording(3 * 16000, {9, 10, 11}, {4, 4, 4});
    std::vector<float> stereo48;
    for (float v : mono)
        for (int k = 0; k < 6; ++k) stereo48.push_back(v);  // 3 × upsampled, 2 channels
    // Interleaved 48 kHz stereo is converted to 16 kHz mono before windowing.
    m->streamAudio(AudioPCMBuffer::fromInterleaved(stereo48, 48000, 2));
    EXPECT_NE(m->finish().find("w4"), std::string::npos);
}

}  // namespace
