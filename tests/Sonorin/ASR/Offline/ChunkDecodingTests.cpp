#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Platform/Log/Log.h"
#include "Sonorin/ASR/Offline/AsrManager.h"
#include "Sonorin/ASR/Offline/CancellationError.h"
#include "ToyParakeet.h"

namespace {

using namespace sonorin;
using toyparakeet::ToyParakeet;

constexpr int B = 8192;

struct Recording {
    std::vector<int> frames;
    std::vector<int> tokens;
    std::vector<float> samples;
    std::string text;
};

// Words 1, 2, 3, ... in every third frame from frame 1, clear of the last frames.
Recording wordRecording(long long totalSamples, int firstToken = 1) {
    Recording r;
    const long long lastWordFrame = totalSamples / 1280 - 3;
    int token = firstToken;
    for (int f = 1; f <= lastWordFrame; f += 3) {
        r.frames.push_back(f);
        r.tokens.push_back(token);
        r.text += (r.text.empty() ? "w" : " w") + std::to_string(token);
        ++token;
    }
    r.samples = toyparakeet::wordRecording(totalSamples, r.frames, r.tokens);
    return r;
}

ASRConfig configWith(int workers, bool melChunkContext = true, bool dual = false) {
    ASRConfig c;
    c.parallelChunkConcurrency = workers;
    c.melChunkContext = melChunkContext;
    c.dualDecodeArbitration = dual;
    return c;
}

struct LongAudio : ::testing::Test {
    std::shared_ptr<platform::MemoryLogSink> log = std::make_shared<platform::MemoryLogSink>();
    toyparakeet::Options options = [] {
        toyparakeet::Options o;
        o.joint = toyparakeet::wordJoint(B);
        return o;
    }();
    std::unique_ptr<ToyParakeet> toy;

    void SetUp() override { platform::setLogSink(log); }
    void TearDown() override { platform::setLogSink(nullptr); }

    AsrModels models() {
        if (!toy) toy = std::make_unique<ToyParakeet>("Words", options);
        return toy->load(AsrModelVersion::v3, toyparakeet::wordVocabulary(1, 3000));
    }
    ASRResult transcribe(const std::vector<float>& samples, const ASRConfig& config, std::stop_token stop = {}) {
        AsrManager manager(config, models());
        TdtDecoderState state = TdtDecoderState::make(manager.decoderLayerCount());
        return manager.transcribe(samples, state, Language::english, stop);
    }
};

void expectWordsInOrder(const ASRResult& result, const Recording& recording) {
    EXPECT_EQ(result.text, recording.text);
    ASSERT_TRUE(result.tokenTimings);
    ASSERT_EQ(result.tokenTimings->size(), recording.tokens.size());
    for (std::size_t i = 0; i < recording.tokens.size(); ++i) {
        const TokenTiming& t = (*result.tokenTimings)[i];
        EXPECT_EQ(t.tokenId, recording.tokens[i]);
        // One frame of emission delay is taken off; chunks after the first stamp their
        // tokens one frame later (their offset is the chunk's own first frame).
        const double truth = (recording.frames[i] - 1) * 0.08;
        EXPECT_GE(t.startTime, truth - 1e-9) << "token " << t.tokenId;
        EXPECT_LE(t.startTime, truth + 0.08 + 1e-9) << "token " << t.tokenId;
        if (i > 0) {
            EXPECT_GT(t.startTime, (*result.tokenTimings)[i - 1].startTime);
        }
    }
}

TEST_F(LongAudio, WordsComeOutOnceAndInOrderAcrossEverySeam) {
    for (long long total : {240'001LL, 640'000LL, 2'880'000LL}) {
        SCOPED_TRACE(total);
        const Recording recording = wordRecording(total);
        std::optional<ASRResult> first;
        for (int workers : {1, 2, 4}) {
            SCOPED_TRACE(workers);
            const ASRResult result = transcribe(recording.samples, configWith(workers));
            expectWordsInOrder(result, recording);
            EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(total) / 16000.0);
            EXPECT_NEAR(result.confidence, 0.9f, 1e-5);
            if (!first) {
                first = result;
            } else {
                EXPECT_EQ(result.text, first->text);
                EXPECT_EQ(result.tokenTimings, first->tokenTimings) << "the worker count changes nothing";
            }
        }
    }
}

TEST_F(LongAudio, SilenceAlignedChunksGiveTheSameWords) {
    const Recording recording = wordRecording(2'880'000);
    const ASRResult result = transcribe(recording.samples, configWith(4, false));
    EXPECT_EQ(result.text, recording.text);
    ASSERT_EQ(result.tokenTimings->size(), recording.tokens.size());
    for (std::size_t i = 0; i < recording.tokens.size(); ++i)
        EXPECT_NEAR((*result.tokenTimings)[i].startTime, (recording.frames[i] - 1) * 0.08, 1e-9)
            << "without mel context every chunk stamps its own frames";
}

TEST_F(LongAudio, JustOverOneWindowDecodesTwoChunksAndReportsProgressOnce) {
    std::mutex mutex;
    std::vector<std::pair<int, std::size_t>> preprocessed;
    options.onPreprocess = [&](int length, std::size_t n) {
        std::lock_guard lock(mutex);
        preprocessed.emplace_back(length, n);
    };
    const Recording recording = wordRecording(240'001);
    AsrManager manager(configWith(4), models());
    ProgressStream progress = manager.transcriptionProgressStream();
    TdtDecoderState state = TdtDecoderState::make(2);
    state.hiddenState.setValue(0, 42);
    const ASRResult result = manager.transcribe(recording.samples, state);
    expectWordsInOrder(result, recording);

    std::sort(preprocessed.begin(), preprocessed.end());
    EXPECT_EQ(preprocessed, (std::vector<std::pair<int, std::size_t>>{{35201, 240000}, {238080, 240000}}));
    std::vector<double> values;
    while (auto v = progress.tryNext()) values.push_back(*v);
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
        const bool marked = std::any_of(frames.begin(), frames.end(),
                                        [](float v) { return toyparakeet::wordOfFrameValue(v) == 7777; });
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
    recording.samples = toyparakeet::wordRecording(2'880'000, {200}, {7777});
    AsrManager manager(configWith(4), models());
    ProgressStream progress = manager.transcriptionProgressStream();
    TdtDecoderState state = TdtDecoderState::make(2);
    try {
        manager.transcribe(recording.samples, state);
        ADD_FAILURE() << "the failure was not reported";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "encoder exploded");
        EXPECT_EQ(dynamic_cast<const CancellationError*>(&e), nullptr);
    }
    EXPECT_LE(toy->encoderCalls(), 4) << "no chunk was started after the failure";
    // The progress stream ends with the error.
    try {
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
    EXPECT_EQ(toy->jointCalls(), 0) << "both running chunks stopped before their first joint decision";

    std::stop_source already;
    already.request_stop();
    EXPECT_THROW(transcribe(recording.samples, configWith(2), already.get_token()), CancellationError);
    EXPECT_EQ(toy->encoderCalls(), 2);
}

TEST_F(LongAudio, DualDecodeArbitrationWritesItsProbeLine) {
    const ASRResult silent = transcribe(std::vector<float>(240'001, 0.0f), configWith(4, false, true));
    EXPECT_EQ(silent.text, "");
    EXPECT_FLOAT_EQ(silent.confidence, 0.1f);
    std::vector<std::string> lines;
    for (const auto& m : log->messages("ChunkProcessor"))
        if (m.rfind("[dual-decode probe]", 0) == 0) lines.push_back(m);
    EXPECT_EQ(lines, (std::vector<std::string>{"[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) "
                                               "C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 C-agree=1.0 -> A"}));

    log->clear();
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
    const std::string choice = line.substr(line.size() - 5);
    EXPECT_TRUE(choice == " -> A" || choice == " -> B" || choice == " -> C") << line;
}

}  // namespace
