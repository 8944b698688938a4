/*
 * Tests long-audio transcription through AsrManager, which splits a recording into overlapping
 * chunks that a pool of workers decodes. Each test builds synthetic audio with
 * testsupport::wordRecording, planting word tokens on chosen encoder frames of 1280 samples. It
 * decodes that audio with a SubstituteParakeet that the LongAudio fixture builds lazily. The
 * checks compare the text and each word's start time against the planted frames and require
 * identical results for 1, 2 and 4 workers. They also cover progress reporting, a failing worker,
 * caller cancellation and the dual-decode probe log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Sonorin/ASR/Offline/AsrManager.h"
#include "Sonorin/ASR/Offline/CancellationError.h"
#include "tests/Support/ParakeetBlank.h"
#include "tests/Support/SubstituteParakeet.h"

namespace {

using namespace sonorin;
using testsupport::SubstituteParakeet;

// A planted recording: frames[i] carries tokens[i], text is the transcript expected for it, and
// samples is the audio that testsupport builds from both lists.
struct Recording {
    std::vector<int> frames;
    std::vector<int> tokens;
    std::vector<float> samples;
    std::string text;
};

// Words 1, 2, 3, ... in every third frame from frame 1, clear of the last frames.
Recording wordRecording(long long totalSamples, int firstToken = 1) {
    Recording r;
    // Three frames stay free at the end; for 200000 samples, 200000 / 1280 = 156, so the last word
    // frame is 153.
    const long long lastWordFrame = totalSamples / 1280 - 3;
    int token = firstToken;
    for (int f = 1; f <= lastWordFrame; f += 3) {
        r.frames.push_back(f);
        r.tokens.push_back(token);
        // Words are spelled w<token> and joined by single spaces, so tokens 1 and 2 give w1 w2.
        r.text += (r.text.empty() ? "w" : " w") + std::to_string(token);
        ++token;
    }
    r.samples = testsupport::wordRecording(totalSamples, r.frames, r.tokens);
    return r;
}

// Words 1, 2, 3, ... on the given frames (sorted, each once).
Recording recordingWithWordsAt(long long totalSamples, std::vector<int> frames) {
    // Sorting and deduplicating lets callers add seam frames that also lie on the every-third
    // grid, such as 160 = 1 + 3 × 53, without planting a word twice.
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    Recording r;
    int token = 1;
    for (int f : frames) {
        r.frames.push_back(f);
        r.tokens.push_back(token);
        r.text += (r.text.empty() ? "w" : " w") + std::to_string(token);
        ++token;
    }
    r.samples = testsupport::wordRecording(totalSamples, r.frames, r.tokens);
    return r;
}

// The frame that holds the recording's last sample.
int lastFrameOf(long long totalSamples) { return static_cast<int>((totalSamples - 1) / 1280); }

// Every third frame from frame 1, and the frames at each seam of the default layout
// (chunks of 186 frames every 161 frames, each after the first read from one frame of
// context before its start): the context frame and the first frame of every chunk
// after the first, the last frame of every chunk before the last and the frame after
// it. All clear of the recording's last three frames.
std::vector<int> wordAndSeamFrames(long long totalSamples) {
    constexpr int kStrideFrames = 161;
    constexpr int kChunkFrames = 186;
    // For 640000 samples this is 500 - 3 = 497.
    const int lastWordFrame = static_cast<int>(totalSamples / 1280) - 3;
    std::vector<int> frames;
    for (int f = 1; f <= lastWordFrame; f += 3) frames.push_back(f);
    for (int start = kStrideFrames; start <= lastWordFrame; start += kStrideFrames) {
        // End of the chunk before the one starting at start. For 640000 samples the seams add 160,
        // 161, 185, 186, then 321, 322, 346, 347, then 482 and 483; 507 and 508 lie past frame 497
        // and are dropped.
        const int previousEnd = start - kStrideFrames + kChunkFrames;
        for (int f : {start - 1, start, previousEnd - 1, previousEnd})
            if (f <= lastWordFrame) frames.push_back(f);
    }
    return frames;
}

// Mel chunk context stays on and arbitration off unless a test asks otherwise.
ASRConfig configWith(int workers, bool melChunkContext = true, bool dual = false) {
    ASRConfig c;
    c.parallelChunkConcurrency = workers;
    c.melChunkContext = melChunkContext;
    c.dualDecodeArbitration = dual;
    return c;
}

struct LongAudio : ::testing::Test {
    std::shared_ptr<platform::MemoryLogSink> log = std::make_shared<platform::MemoryLogSink>();
    // Every substitute in this fixture uses the word joint. Tests add hooks such as onEncode to
    // these options before models() first runs, because that call builds the substitute from them.
    testsupport::SubstituteParakeet::Options options = [] {
        testsupport::SubstituteParakeet::Options o;
        o.joint = testsupport::wordJoint(B);
        return o;
    }();
    // Built on the first models() call and reused afterwards, so its encoder and joint call counts
    // add up across all transcriptions in one test.
    std::unique_ptr<SubstituteParakeet> toy;

    // The sink is installed per test and cleared in TearDown, so each test's log->messages() only
    // holds lines from its own run.
    void SetUp() override { platform::setLogSink(log); }
    void TearDown() override { platform::setLogSink(nullptr); }

    AsrModels models() {
        if (!toy) toy = std::make_unique<SubstituteParakeet>("Words", options);
        return toy->load(AsrModelVersion::v3, testsupport::wordVocabulary(1, 3000));
    }
    ASRResult transcribe(const std::vector<float>& samples, const ASRConfig& config, std::stop_token stop = {}) {
        AsrManager manager(config, models());
        // A fresh decoder state sized by the manager's layer count for every call.
        TdtDecoderState state = TdtDecoderState::make(manager.decoderLayerCount());
        return manager.transcribe(samples, state, Language::english, stop);
    }
};

// Every word once, in order, stamped on its own frame of the recording (one frame of
// emission delay is taken off the start time). The first difference is reported.
void expectWordsOnTheirFrames(const ASRResult& result, const Recording& recording) {
    EXPECT_EQ(result.text, recording.text);
    ASSERT_TRUE(result.tokenTimings);
    const std::vector<TokenTiming>& timings = *result.tokenTimings;
    // Walking to the longer list reports a count mismatch once, at the first index one list lacks,
    // instead of stopping quietly at the shorter one.
    const std::size_t n = std::max(timings.size(), recording.tokens.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i >= timings.size() || i >= recording.tokens.size()) {
            ADD_FAILURE() << timings.size() << " words for " << recording.tokens.size() << " in the recording";
            return;
        }
        const TokenTiming& t = timings[i];
        // Frame f starts at (f - 1) × 0.08 s because of the one-frame emission delay: frame 1
        // gives 0 s and frame 161 gives 12.8 s.
        const double expectedStart = (recording.frames[i] - 1) * 0.08;
        if (t.tokenId != recording.tokens[i] || std::fabs(t.startTime - expectedStart) > 1e-9) {
            ADD_FAILURE() << "word " << i << ": w" << t.tokenId << " at " << t.startTime << " s, expected w"
                          << recording.tokens[i] << " of frame " << recording.frames[i] << " at " << expectedStart
                          << " s";
            return;
        }
    }
}

// Transcribes `recording` with 1, 2 and 4 workers: the same exact result every time.
void expectSameWordsForEveryWorkerCount(LongAudio& test, const Recording& recording, long long total) {
    std::optional<ASRResult> first;
    for (int workers : {1, 2, 4}) {
        SCOPED_TRACE(workers);
        const ASRResult result = test.transcribe(recording.samples, configWith(workers));
        expectWordsOnTheirFrames(result, recording);
        // Duration is the sample count over 16000 per second; 240001 samples give 15.0000625 s.
        EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(total) / 16000.0);
        EXPECT_NEAR(result.confidence, 0.9f, 1e-5);
        if (!first) {
            // The 1-worker result is the reference that the 2- and 4-worker runs must match
            // exactly, timings included.
            first = result;
        } else {
            EXPECT_EQ(result.text, first->text);
            EXPECT_EQ(result.tokenTimings, first->tokenTimings) << "the worker count changes nothing";
        }
    }
}

TEST_F(LongAudio, WordsLandOnTheirOwnFramesAcrossEverySeam) {
    // 240001 samples give two chunks, as the progress test below shows, while 640000 and 2880000
    // cross several seams.
    for (long long total : {240'001LL, 640'000LL, 2'880'000LL}) {
        SCOPED_TRACE(total);
        expectSameWordsForEveryWorkerCount(*this, recordingWithWordsAt(total, wordAndSeamFrames(total)), total);
    }
}

TEST_F(LongAudio, AWordInTheLastFrameIsKeptOnItsFrame) {
    // 240001 samples end with a frame holding a single sample; the others with a whole one.
    for (long long total : {200'000LL, 240'001LL, 640'000LL, 2'880'000LL}) {
        SCOPED_TRACE(total);
        std::vector<int> frames = wordAndSeamFrames(total);
        // The last frame lies inside the three end frames that wordAndSeamFrames keeps free, so
        // this reaches the recording's very end; for 200000 samples that is frame 199999 / 1280 =
        // 156.
        frames.push_back(lastFrameOf(total));
        expectSameWordsForEveryWorkerCount(*this, recordingWithWordsAt(total, frames), total);
    }
}

TEST_F(LongAudio, WordsOfTheLastFramesComeOutOnce) {
    for (long long total : {200'000LL, 240'001LL, 640'000LL, 2'880'000LL}) {
        SCOPED_TRACE(total);
        for (int fromEnd : {2, 3}) {
            SCOPED_TRACE(fromEnd);
            std::vector<int> frames = wordAndSeamFrames(total);
            // Adds the last fromEnd frames; for 200000 samples and fromEnd 3 these are 156, 155
            // and 154.
            for (int k = 0; k < fromEnd; ++k) frames.push_back(lastFrameOf(total) - k);
            expectSameWordsForEveryWorkerCount(*this, recordingWithWordsAt(total, frames), total);
        }
    }
}

TEST_F(LongAudio, SilenceAlignedChunksGiveTheSameWords) {
    // Chunks without mel context, words up to the recording's last frame.
    std::vector<int> frames;
    // For 2880000 samples the last frame is 2249, so this grid stops at 2245 and the next loop
    // adds 2249, 2248 and 2247.
    for (int f = 1; f <= lastFrameOf(2'880'000) - 3; f += 3) frames.push_back(f);
    for (int k = 0; k < 3; ++k) frames.push_back(lastFrameOf(2'880'000) - k);
    const Recording recording = recordingWithWordsAt(2'880'000, frames);
    expectWordsOnTheirFrames(transcribe(recording.samples, configWith(4, false)), recording);
}

TEST_F(LongAudio, JustOverOneWindowDecodesTwoChunksAndReportsProgressOnce) {
    std::mutex mutex;
    std::vector<std::pair<int, std::size_t>> preprocessed;
    // Workers call this hook concurrently, hence the lock. The first chunk is 186 × 1280 = 238080
    // samples long; the second starts at its context frame 160 and holds 240001 - 160 × 1280 =
    // 35201.
    options.onPreprocess = [&](int length, std::size_t n) {
        std::lock_guard lock(mutex);
        preprocessed.emplace_back(length, n);
    };
    const Recording recording = wordRecording(240'001);
    AsrManager manager(configWith(4), models());
    ProgressStream progress = manager.transcriptionProgressStream();
    TdtDecoderState state = TdtDecoderState::make(2);
    // A marker in the caller's state: the assertions below check that a chunked transcription
    // leaves it at 42 and sets no last token.
    state.hiddenState.setValue(0, 42);
    const ASRResult result = manager.transcribe(recording.samples, state);
    expectWordsOnTheirFrames(result, recording);

    // Sorting removes the dependence on which worker finished first.
    std::sort(preprocessed.begin(), preprocessed.end());
    EXPECT_EQ(preprocessed, (std::vector<std::pair<int, std::size_t>>{{35201, 240000}, {238080, 240000}}));
    std::vector<double> values;
    while (auto v = progress.tryNext()) values.push_back(*v);
    // Progress counts the samples handed out, first chunk 0's 238080, then all 240001, framed by 0
    // and 1.
    EXPECT_EQ(values, (std::vector<double>{0.0, 238080.0 / 240001.0, 1.0}));
    EXPECT_TRUE(progress.ended());
    EXPECT_EQ(state.hiddenState.value(0), 42) << "the caller's state is not used on the long path";
    EXPECT_FALSE(state.lastToken);
}

TEST_F(LongAudio, ProgressCountsAudioHandedToWorkers) {
    AsrManager manager(configWith(4), models());
    ProgressStream progress = manager.transcriptionProgressStream();
    TdtDecoderState state = TdtDecoderState::make(2);
    manager.transcribe(std::vector<float>(1'000'000, 0.0f), state);
    std::vector<double> values;
    while (auto v = progress.tryNext()) values.push_back(*v);
    ASSERT_EQ(values.size(), 6u);
    // Each chunk after the first adds 161 × 1280 = 206080 samples, so 1000000 samples give 238080,
    // 444160, 650240 and 856320 before the final 1.
    const std::vector<double> expected{0.0, 0.23808, 0.44416, 0.65024, 0.85632, 1.0};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(values[i], expected[i], 1e-12);
    const auto messages = log->messages("ChunkProcessor");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "ChunkProcessor using worker pool of size 4"), messages.end());
}

TEST_F(LongAudio, AFailingWorkerCancelsTheOthersAndItsErrorSurfaces) {
    std::mutex mutex;
    std::condition_variable cv;
    bool failed = false;
    options.onEncode = [&](const std::vector<float>& frames) {
        // Only the chunk whose frames contain word 7777 throws. Every other encode waits until
        // that failure or 20 seconds, so those workers are still busy when it happens.
        const bool marked = std::any_of(frames.begin(), frames.end(),
                                        [](float v) { return testsupport::wordOfFrameValue(v) == 7777; });
        std::unique_lock lock(mutex);
        if (marked) {
            failed = true;
            cv.notify_all();
            throw std::runtime_error("encoder exploded");
        }
        // The other chunks are still decoding when the failure happens.
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return failed; });
    };
    Recording recording = wordRecording(2'880'000);
    // Word 7777 sits in chunk 1 only (global frames 186...).
    recording.samples = testsupport::wordRecording(2'880'000, {200}, {7777});
    AsrManager manager(configWith(4), models());
    ProgressStream progress = manager.transcriptionProgressStream();
    TdtDecoderState state = TdtDecoderState::make(2);
    try {
        manager.transcribe(recording.samples, state);
        ADD_FAILURE() << "the failure was not reported";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "encoder exploded");
        // The worker's own exception must come out as it is, not turned into a CancellationError.
        EXPECT_EQ(dynamic_cast<const CancellationError*>(&e), nullptr);
    }
    // With four workers, no more than four chunks are encoded before the failure halts scheduling.
    EXPECT_LE(toy->encoderCalls(), 4) << "no chunk was started after the failure";
    // The progress stream ends with the error.
    try {
        // Draining the stream must end by rethrowing the worker's error rather than finishing
        // normally.
        while (progress.next()) {
        }
        ADD_FAILURE() << "the progress stream ended without the error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "encoder exploded");
    }
}

TEST_F(LongAudio, CancellingTheCallerStopsEveryChunkBeforeItsNextPrediction) {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable cv;
    int encodes = 0;
    options.onEncode = [&](const std::vector<float>&) {
        std::unique_lock lock(mutex);
        // The second encode requests the stop and returns. The first waits for it, so both workers
        // are inside a chunk when the stop arrives.
        if (++encodes == 2) {
            stop.request_stop();
            cv.notify_all();
            return;
        }
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return stop.stop_requested(); });
    };
    const Recording recording = wordRecording(2'880'000);
    EXPECT_THROW(transcribe(recording.samples, configWith(2), stop.get_token()), CancellationError);
    EXPECT_EQ(toy->encoderCalls(), 2) << "no chunk was started after the cancellation";
    // Zero joint calls show that each running chunk checks the token before its first prediction.
    EXPECT_EQ(toy->jointCalls(), 0) << "both running chunks stopped before their first joint decision";

    // A token that is already stopped makes transcribe throw before any encode, so the reused
    // substitute's count stays at 2.
    std::stop_source already;
    already.request_stop();
    EXPECT_THROW(transcribe(recording.samples, configWith(2), already.get_token()), CancellationError);
    EXPECT_EQ(toy->encoderCalls(), 2);
}

TEST_F(LongAudio, DualDecodeArbitrationWritesItsProbeLine) {
    // 240001 samples of silence, no mel context, arbitration on: each decoding plan returns no
    // words.
    const ASRResult silent = transcribe(std::vector<float>(240'001, 0.0f), configWith(4, false, true));
    EXPECT_EQ(silent.text, "");
    // An empty transcript is reported with confidence 0.1.
    EXPECT_FLOAT_EQ(silent.confidence, 0.1f);
    std::vector<std::string> lines;
    for (const auto& m : log->messages("ChunkProcessor"))
        if (m.rfind("[dual-decode probe]", 0) == 0) lines.push_back(m);
    EXPECT_EQ(lines, (std::vector<std::string>{"[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) "
                                               "C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 C-agree=1.0 -> A"}));

    log->clear();
    // 1600000 samples of planted words, so every plan decodes words and confidences come out as
    // finite fractions.
    const Recording recording = wordRecording(1'600'000);
    const ASRResult spoken = transcribe(recording.samples, configWith(4, false, true));
    EXPECT_EQ(spoken.text, recording.text);
    lines.clear();
    for (const auto& m : log->messages("ChunkProcessor"))
        if (m.rfind("[dual-decode probe]", 0) == 0) lines.push_back(m);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_EQ(line.rfind("[dual-decode probe] A=(n=", 0), 0u) << line;
    EXPECT_EQ(line.find("n=0"), std::string::npos) << "every plan decoded words: " << line;
    EXPECT_NE(line.find(", conf=0."), std::string::npos) << line;
    EXPECT_NE(line.find(") B/A="), std::string::npos) << line;
    // The last five characters hold the chosen plan, one of A, B or C.
    const std::string choice = line.substr(line.size() - 5);
    EXPECT_TRUE(choice == " -> A" || choice == " -> B" || choice == " -> C") << line;
}

TEST_F(LongAudio, DualDecodeArbitrationDecodesUpToTheLastSample) {
    // Silence between the words pulls every silence-aligned start in front of its
    // target, so the start lists alone end one window short of the recording's end.
    for (long long total : {400'000LL, 1'000'000LL}) {
        SCOPED_TRACE(total);
        std::vector<int> frames;
        for (int f = 1; f <= lastFrameOf(total) - 3; f += 3) frames.push_back(f);
        // Planting on the second-to-last frame, 311 for 400000 samples and 780 for 1000000, checks
        // that decoding reaches the end of the recording.
        frames.push_back(lastFrameOf(total) - 1);
        const Recording recording = recordingWithWordsAt(total, frames);
        AsrManager manager(configWith(4, false, true), models());
        TdtDecoderState state = TdtDecoderState::make(manager.decoderLayerCount());
        const ASRResult result = manager.transcribe(recording.samples, state, Language::english, {});
        EXPECT_EQ(result.text, recording.text);
    }
}

}  // namespace
