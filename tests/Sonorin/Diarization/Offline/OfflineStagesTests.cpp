// Segmentation processor, PLDA transform and the embedding extraction loop over small
// scripted models: windows of 100 samples at 100 Hz, ten frames per window.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <stop_token>

#include "Sonorin/ASR/Offline/CancellationError.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizationError.h"
#include "Sonorin/Diarization/Offline/OfflineEmbeddingExtractor.h"
#include "Sonorin/Diarization/Offline/OfflineSegmentationProcessor.h"
#include "Sonorin/Diarization/Offline/PLDATransform.h"
#include "tests/Sonorin/Diarization/Offline/OfflineTestModels.h"
#include "tests/Support/LogCapture.h"

namespace sonorin {
namespace {

using offlinetest::Calls;
using offlinetest::ModelShelf;
using offlinetest::SegmentationScript;
using offlinetest::smallConfig;
using Kind = OfflineDiarizationError::Kind;

// Runs f and hands back the OfflineDiarizationError it throws, by value, so a test can compare
// what() or kind(); any other exception type passes through to the test unchanged.
template <class F>
OfflineDiarizationError offlineError(F&& f) {
    try {
        f();
    } catch (const OfflineDiarizationError& e) {
        return e;
    }
    // Reached only when f returned normally, so the test fails loudly instead of checking a
    // default-built error.
    throw std::runtime_error("no OfflineDiarizationError thrown");
}


// A class per frame written as a high score: window's first sample selects the pattern.
void oneHot(float* scores, std::size_t classes, std::size_t frame, std::size_t cls, float value = 5.0f) {
    // Scores are row-major, frames × classes: with 7 classes, frame 4 class 3 lands at index 4 × 7
    // + 3 = 31. Only that one entry is written.
    scores[frame * classes + cls] = value;
}

// Fixture for the segmentation processor: every model is a scripted one that records its inputs
// and batch sizes into calls.
class Segmentation : public ::testing::Test {
protected:
    ModelShelf shelf;
    // model() hands the scripted model the pointer held at that moment, so a case that needs a
    // clean record must replace calls before building its model.
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    OfflineDiarizerConfig config = smallConfig();
    testsupport::LogCapture log;

    // Loads a scripted segmentation model under one shelf name; the script decides output name,
    // rank, class count and scores.
    std::shared_ptr<platform::ml::Model> model(SegmentationScript script) {
        return shelf.load("Segmentation", offlinetest::scriptedSegmentation(std::move(script), calls));
    }
};

// Windows are 100 samples long and step 20 samples (0.2 s), so the count is the number of starts
// below the sample count: 100 samples give starts 0, 20, 40, 60, 80 (five windows), and 660 give
// starts 0 … 640 (33).
TEST_F(Segmentation, WindowsStepThroughTheRecordingInBatchesOf32WithTheOverlapKept) {
    struct Case {
        int samples;
        std::vector<double> offsets;  // first few expected
        // Number of windows expected for this sample count.
        std::size_t windows;
        // Batch sizes sent to the model after the one-window warm-up.
        std::vector<std::size_t> batches;  // after the warm-up's 1
    };
    // 33 windows exceed one batch of 32, so a second batch of 1 follows.
    const Case cases[] = {
        {1, {0.0}, 1, {1}},
        {100, {0.0, 0.2, 0.4, 0.6, 0.8}, 5, {5}},
        {660, {0.0, 0.2}, 33, {32, 1}},
    };
    for (const auto& k : cases) {
        // A fresh record per case, taken before model() so the new model writes into it.
        calls = std::make_shared<Calls>();
        SegmentationScript script;
        auto m = model(script);
        std::vector<float> audio(static_cast<std::size_t>(k.samples));
        // Sample i holds i + 1, so a value read back from a model input tells which sample it was.
        std::iota(audio.begin(), audio.end(), 1.0f);
        OfflineSegmentationProcessor processor;
        auto out = processor.process(ArrayAudioSampleSource(audio), *m, config);
        EXPECT_EQ(out.numChunks, static_cast<std::int64_t>(k.windows)) << k.samples;
        ASSERT_EQ(out.chunkOffsets.size(), k.windows);
        for (std::size_t i = 0; i < k.offsets.size(); ++i) EXPECT_DOUBLE_EQ(out.chunkOffsets[i], k.offsets[i]);
        // Entry 0 is the warm-up prediction; only the real batches are compared.
        std::vector<std::size_t> batches(calls->batchSizes.begin() + 1, calls->batchSizes.end());
        EXPECT_EQ(batches, k.batches) << k.samples;
        EXPECT_EQ(out.numFrames, 10);
        EXPECT_EQ(out.numSpeakers, 3);
        // One-second windows over ten frames give 0.1 s per frame.
        EXPECT_DOUBLE_EQ(out.frameDuration, 0.1);
    }
    // The 1-sample window is the sample followed by zeros; the 33rd window of the long
    // recording (start 640) holds samples 641..660 then zeros: the shifted buffer.
    calls = std::make_shared<Calls>();
    std::vector<float> audio(660);
    std::iota(audio.begin(), audio.end(), 1.0f);
    SegmentationScript script;
    auto m = model(script);
    // The 660-sample run again, this time to look at what the model was fed.
    OfflineSegmentationProcessor().process(ArrayAudioSampleSource(audio), *m, config);
    // The last input is the 33rd window, starting at sample index 640: positions 0–19 carry
    // 641–660 and the rest of the 100 slots must be zero-filled.
    const auto& last = calls->inputs.back();
    EXPECT_EQ(last[0], 641.0f);
    EXPECT_EQ(last[19], 660.0f);
    EXPECT_EQ(last[20], 0.0f);
    EXPECT_EQ(last[99], 0.0f);
    // inputs[0] is the warm-up, so inputs[1] is window 0 of the first real batch and must hold 1 …
    // 100.
    const auto& firstOfSecondBatch = calls->inputs[1];
    EXPECT_EQ(firstOfSecondBatch[0], 1.0f);
    EXPECT_EQ(firstOfSecondBatch[99], 100.0f);
}

TEST_F(Segmentation, FramesDecodeToTheWinningClassesSpeakersWithLogSoftmaxRows) {
    SegmentationScript script;
    // Seven classes; the expected weights show class 0 → no speaker, 1 → {0}, 2 → {1}, 4 → {0, 1},
    // 6 → {1, 2}.
    script.classes = 7;
    // The same pattern is written into every window, so every window decodes alike.
    script.write = [](const float*, std::size_t, float* s) {
        oneHot(s, 7, 0, 0);
        oneHot(s, 7, 1, 1);
        oneHot(s, 7, 2, 4);
        oneHot(s, 7, 3, 6);
        // frame 4: a tie between classes 2 and 3 picks 2
        oneHot(s, 7, 4, 2);
        oneHot(s, 7, 4, 3);
    };
    auto m = model(script);
    testing::internal::CaptureStderr();
    // 50 samples give window starts 0, 20, 40: three windows.
    auto out = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(std::vector<float>(50, 0.1f)), *m, config);
    const std::string stderrText = testing::internal::GetCapturedStderr();
    // The profiling summary goes to stderr, not to the captured log.
    EXPECT_NE(stderrText.find("[Profiling] Segmentation timings: windows=3 prepareTotal="), std::string::npos);
    ASSERT_EQ(out.numChunks, 3);
    const auto& w = out.speakerWeights[0];
    // Frame 0 won class 0, which maps to no speaker.
    EXPECT_EQ(w[0], (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(w[1], (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(w[2], (std::vector<float>{1, 1, 0}));
    EXPECT_EQ(w[3], (std::vector<float>{0, 1, 1}));
    EXPECT_EQ(w[4], (std::vector<float>{0, 1, 0}));
    // Each row summing to 1 after exp() shows the stored rows are log-softmax of the raw scores.
    for (const auto& row : out.logProbs[0]) {
        ASSERT_EQ(row.size(), 7u);
        double total = 0;
        for (float v : row) total += std::exp(v);
        EXPECT_NEAR(total, 1.0, 1e-5);
    }
    // Speaker 0 is active in frames 1–2 (2), speaker 1 in frames 2–4 (3), speaker 2 only in frame
    // 3 (1).
    EXPECT_TRUE(log.contains("Chunk 0 speaker frame counts: [2, 3, 1]"));
    // Per window: six frames of class 0 (five of them all-zero scores), four speech frames,
    // three clear winners (p = e^5 / (e^5 + 6)) and one tie (p below a half).
    EXPECT_TRUE(log.contains("Segmentation histogram: speechFrames=12 totalFrames=30 speechRatio=0.400 avgNonSpeechProb="));
    // The mask count is checked separately from the histogram's 12 speech frames.
    EXPECT_TRUE(log.contains("Segmentation mask speech frames = 27 / 30 (ratio=0.900, speechSeconds≈2.7s)"));
    EXPECT_TRUE(log.contains("Winning speaker probability stats: count=12, avg="));
    // The three clear winners per window, p = e^5 / (e^5 + 6) ≈ 148.4 / 154.4 ≈ 0.961, land in
    // every bucket up to ≥0.950 and none from ≥0.980: 9 over three windows; the tie stays below
    // 0.5.
    EXPECT_TRUE(log.contains("Winning probability distribution ≥0.500:9, ≥0.700:9, ≥0.800:9, ≥0.900:9, ≥0.950:9, "
                             "≥0.980:0, ≥0.990:0, ≥0.995:0, ≥0.999:0"));
}

TEST_F(Segmentation, OutputFormsAndFaults) {
    // A rank-2 output is one window per prediction; "log_probs" and any other multi-array
    // name are found; nine classes log an error and go on; rank 4 and a missing output fail.
    struct Case {
        std::string name;
        int rank;
        std::size_t classes;
        // Expected what() text, compared in full.
        std::string error;  // empty: success
    };
    // Rank 2 and rank 3 outputs, the "log_probs" name, an arbitrary name and nine classes all
    // succeed; rank 4 and zero classes must throw.
    const Case cases[] = {
        {"segments", 2, 7, ""},
        {"log_probs", 3, 7, ""},
        {"scores", 3, 7, ""},
        {"segments", 3, 9, ""},
        {"segments", 4, 7, "Processing failed: Unexpected segmentation output shape [1, 1, 10, 7]"},
        {"segments", 3, 0, "Processing failed: Segmentation model returned no classes"},
    };
    for (const auto& k : cases) {
        calls = std::make_shared<Calls>();
        log.clear();
        SegmentationScript script;
        script.outputName = k.name;
        script.rank = k.rank;
        script.classes = k.classes;
        // Every frame's top score goes to the last class; the classes > 0 guard keeps the
        // zero-class case from computing an index from classes - 1.
        script.write = [classes = k.classes](const float*, std::size_t, float* s) {
            for (std::size_t f = 0; f < 10 && classes > 0; ++f) oneHot(s, classes, f, classes - 1);
        };
        // Built after calls is replaced, so each case records into its own Calls.
        auto m = model(script);
        OfflineSegmentationProcessor processor;
        // Ten samples fit inside one window, so each success yields exactly one chunk.
        ArrayAudioSampleSource source(std::vector<float>(10, 0.5f));
        if (!k.error.empty()) {
            // The error case stops here; no output is inspected.
            EXPECT_EQ(offlineError([&] { processor.process(source, *m, config); }).what(), k.error);
            continue;
        }
        auto out = processor.process(source, *m, config);
        ASSERT_EQ(out.numChunks, 1) << k.name;
        // The last class of a 9-class model is beyond the table: clamped to class 7.
        const std::vector<float> expected = k.classes == 9 ? std::vector<float>{1, 1, 1} : std::vector<float>{0, 1, 1};
        EXPECT_EQ(out.speakerWeights[0][0], expected) << k.name;
        // The warning about the powerset table appears only in the nine-class case.
        EXPECT_EQ(log.contains("Segmentation model returned 9 classes but only 8 powerset entries available"),
                  k.classes == 9);
    }
}

TEST_F(Segmentation, HandlerStopsDeliveryButEveryWindowIsKeptAndFailuresReachTheCaller) {
    SegmentationScript script;
    auto m = model(script);
    int delivered = 0;
    auto out = OfflineSegmentationProcessor().process(
        ArrayAudioSampleSource(std::vector<float>(100, 0.1f)), *m, config, [&](const SegmentationChunk& c) {
            EXPECT_EQ(c.chunkIndex, delivered);
            ++delivered;
            return SegmentationChunkContinuation::stop;
        });
    EXPECT_EQ(delivered, 1);
    // Stopping only ends delivery: all five windows of 100 samples still appear in the output.
    EXPECT_EQ(out.numChunks, 5);

    // An empty source yields no windows and is reported as noSpeechDetected.
    EXPECT_EQ(offlineError([&] {
                  OfflineSegmentationProcessor().process(ArrayAudioSampleSource({}), *m, config);
              }).kind(),
              Kind::noSpeechDetected);

    // Every prediction of this model fails: the warm-up failure is logged and skipped, and the
    // real batch's failure reaches the caller as std::runtime_error.
    SegmentationScript failing;
    failing.failPredictions = true;
    auto broken = shelf.load("Broken", offlinetest::scriptedSegmentation(failing, calls));
    EXPECT_THROW(OfflineSegmentationProcessor().process(ArrayAudioSampleSource(std::vector<float>(10)), *broken, config),
                 std::runtime_error);
    EXPECT_TRUE(log.contains("Segmentation warmup skipped due to error: "));

    // Stop is requested before the call begins, so processing ends with CancellationError.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(OfflineSegmentationProcessor().process(ArrayAudioSampleSource(std::vector<float>(10)), *m, config, {},
                                                        stop.get_token()),
                 CancellationError);

    // Only the warm-up fails: segmentation goes on.
    auto coldStart = offlinetest::scriptedSegmentation(SegmentationScript{}, calls);
    auto inner = coldStart.predict;
    // The flag lives behind a shared_ptr so every copy of the lambda sees the same state, and
    // exchange(false) lets exactly one call see true.
    auto first = std::make_shared<std::atomic<bool>>(true);
    coldStart.predict = [inner, first](const platform::ml::FeatureProvider& in, const platform::ml::StateBuffers* s) {
        if (first->exchange(false)) throw std::runtime_error("cold");
        return inner(in, s);
    };
    auto cold = shelf.load("ColdStart", coldStart);
    log.clear();
    // The failed warm-up is logged and the single window still comes back.
    EXPECT_EQ(OfflineSegmentationProcessor().process(ArrayAudioSampleSource(std::vector<float>(10)), *cold, config)
                  .numChunks,
              1);
    EXPECT_TRUE(log.contains("Segmentation warmup skipped due to error: cold"));
}

// PLDA --------------------------------------------------------------------------------

class Plda : public ::testing::Test {
protected:
    // Each test loads its own pass-through PLDA model into this shelf.
    ModelShelf shelf;
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
};

TEST_F(Plda, ProjectsInSlicesOf32AfterOneWarmUpAndChecksLengthsFirst) {
    // A pass-through model with a 128-entry vector of 2.0; embeddings are 256-dim and the
    // projection comes back 128-dim.
    PLDATransform t(shelf.load("PldaRho", offlinetest::passThroughPlda(calls)), std::vector<double>(128, 2.0));
    std::vector<std::vector<float>> embeddings(33, std::vector<float>(256, 0.0f));
    // Marks each embedding's first value with its index so results can be matched to inputs after
    // batching.
    for (std::size_t i = 0; i < 33; ++i) embeddings[i][0] = static_cast<float>(i);
    auto rho = t.transform(embeddings);
    ASSERT_EQ(rho.size(), 33u);
    for (std::size_t i = 0; i < 33; ++i) EXPECT_EQ(rho[i][0], static_cast<double>(i));
    EXPECT_EQ(rho[5].size(), 128u);
    // One warm-up call, then 33 embeddings projected in slices of 32 and 1.
    EXPECT_EQ(calls->batchSizes, (std::vector<std::size_t>{1, 32, 1}));

    // One embedding now has 255 values.
    embeddings[20].resize(255);
    const std::size_t before = calls->count();
    EXPECT_STREQ(offlineError([&] { t.transform(embeddings); }).what(),
                 "Invalid configuration: Expected 256-dim embeddings, got 255");
    // The length check covers every embedding before any prediction, so the call count stays
    // unchanged.
    EXPECT_EQ(calls->count(), before);
    // An empty list yields an empty result.
    EXPECT_TRUE(t.transform(std::vector<std::vector<float>>{}).empty());
    // transformBatch refuses a batch of 33, while transform splits the same count into slices.
    EXPECT_EQ(offlineError([&] { t.transformBatch(std::vector<std::vector<float>>(33, std::vector<float>(256))); })
                  .kind(),
              Kind::invalidBatchSize);

    // Identical 0.5 vectors score 1.0, a zero vector scores 0.0, and 127-long vectors (not 128)
    // also score 0.0.
    EXPECT_DOUBLE_EQ(t.score(std::vector<double>(128, 0.5), std::vector<double>(128, 0.5)), 1.0);
    EXPECT_EQ(t.score(std::vector<double>(128, 0.0), std::vector<double>(128, 1.0)), 0.0);
    EXPECT_EQ(t.score(std::vector<double>(127, 1.0), std::vector<double>(127, 1.0)), 0.0);
}

TEST_F(Plda, AShortOrMissingRhoOutputIsRefusedWithoutReadingPastIt) {
    // Loaded under the name "Short"; the test name says its rho output is too short, and the
    // transform must refuse it as processingFailed.
    PLDATransform shortRho(shelf.load("Short", offlinetest::passThroughPlda(calls, 1)), {});
    EXPECT_EQ(offlineError([&] { shortRho.transform(std::vector<std::vector<float>>(2, std::vector<float>(256))); })
                  .kind(),
              Kind::processingFailed);
    // Renames the output to "other" in both the description and the prediction result, so no "rho"
    // feature exists at all.
    auto noRho = offlinetest::passThroughPlda(calls);
    noRho.description.outputs = {platform::ml::multiArrayFeature("other", {-1})};
    auto inner = noRho.predict;
    noRho.predict = [inner](const platform::ml::FeatureProvider& in, const platform::ml::StateBuffers* s) {
        auto out = inner(in, s);
        return platform::ml::FeatureMap{{"other", out.at("rho")}};
    };
    PLDATransform missing(shelf.load("Missing", noRho), {});
    // The single-embedding overload reports the missing output under the model name "PldaRho".
    EXPECT_STREQ(offlineError([&] { missing.transform(std::vector<float>(256)); }).what(),
                 "Processing failed: PldaRho model did not produce rho output");
}

// Embedding extraction loop -------------------------------------------------------------

class Embeddings : public ::testing::Test {
protected:
    ModelShelf shelf;
    // Separate call records for front end, embedding model and PLDA let each test count one
    // model's runs alone.
    std::shared_ptr<Calls> fbankCalls = std::make_shared<Calls>();
    std::shared_ptr<Calls> embeddingCalls = std::make_shared<Calls>();
    std::shared_ptr<Calls> pldaCalls = std::make_shared<Calls>();
    // Changes to config must happen before extractor(), which receives the config when the
    // extractor is built.
    OfflineDiarizerConfig config = smallConfig();
    testsupport::LogCapture log;

    // weightFrames sets how many mask weights the embedding model takes; the PLDA gets a 128-entry
    // vector of ones.
    OfflineEmbeddingExtractor extractor(std::int64_t weightFrames = 10) {
        return OfflineEmbeddingExtractor(shelf.load("FBank", offlinetest::passThroughFbank(100, fbankCalls)),
                                         shelf.load("Embedding", offlinetest::passThroughEmbedding(weightFrames,
                                                                                                   embeddingCalls)),
                                         PLDATransform(shelf.load("PldaRho", offlinetest::passThroughPlda(pldaCalls)),
                                                       std::vector<double>(128, 1.0)),
                                         config);
    }
    // Audio whose sample at each window start is the window's index + 1.
    static std::vector<float> markedAudio(std::size_t samples) {
        std::vector<float> audio(samples, 0.0f);
        // Integer division gives each 20-sample step its own mark: samples 0–19 read 1, and the
        // window starting at sample 100 reads 100 / 20 + 1 = 6.
        for (std::size_t i = 0; i < samples; ++i) audio[i] = static_cast<float>(i / 20 + 1);
        return audio;
    }
    static SegmentationChunk chunk(std::int64_t index, std::vector<std::vector<float>> weights,
                                   double offset = std::numeric_limits<double>::quiet_NaN(), double frame = 0.1) {
        SegmentationChunk c;
        c.chunkIndex = index;
        // NaN stands for an unset offset, giving 0.2 s × index; any other offset, infinity
        // included, is kept as passed.
        c.chunkOffsetSeconds = std::isnan(offset) ? 0.2 * static_cast<double>(index) : offset;
        c.frameDuration = frame;
        c.speakerWeights = std::move(weights);
        return c;
    }
    static std::vector<std::vector<float>> speakers(std::vector<std::vector<float>> columns) {
        // Turns per-speaker columns into the frame-major rows [frame][speaker] that chunks carry;
        // it reads columns.front(), so at least one column is required.
        std::vector<std::vector<float>> rows(columns.front().size(), std::vector<float>(columns.size()));
        for (std::size_t s = 0; s < columns.size(); ++s)
            for (std::size_t f = 0; f < rows.size(); ++f) rows[f][s] = columns[s][f];
        return rows;
    }
    std::vector<TimedEmbedding> run(const OfflineEmbeddingExtractor& x, std::vector<SegmentationChunk> chunks,
                                    std::size_t samples = 400) {
        std::size_t next = 0;
        // Chunks are pulled one at a time until nullopt; the default 400 samples make 4 s of
        // marked audio.
        return x.extractEmbeddings(ArrayAudioSampleSource(markedAudio(samples)),
                                   [&]() -> std::optional<SegmentationChunk> {
                                       if (next >= chunks.size()) return std::nullopt;
                                       return chunks[next++];
                                   });
    }
    // Predictions beyond the warm-up's one.
    std::size_t runs(const std::shared_ptr<Calls>& c) const { return c->count() - 1; }
};

// A speaker active in all ten frames of a window.
const std::vector<float> allOn(10, 1.0f);
// A speaker silent in all ten frames of a window.
const std::vector<float> allOff(10, 0.0f);

TEST_F(Embeddings, MasksDecideWhichSpeakersGetEmbeddings) {
    // Speaker columns of one window (ten frames, minimum 3 clean frames).
    struct Case {
        const char* what;
        std::vector<std::vector<float>> columns;
        bool excludeOverlap;
        std::vector<std::int64_t> speakersWithEmbeddings;
        std::vector<float> firstMask;  // of the first embedded speaker
        // Expected count of masks that fell back to the full mask.
        int fallbacks;
    };
    const std::vector<float> oneFrame{1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<float> firstFive{1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
    const std::vector<float> lastFive{0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
    const std::vector<float> firstFour{1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
    const std::vector<float> twoToFive{0, 0, 1, 1, 1, 0, 0, 0, 0, 0};
    // In the last case speaker 0's clean frames are 0–1 (two, under three) so its full mask is
    // used, while speaker 1's clean frame 4 alone is one frame, below a fifth of ten, so it gets
    // nothing.
    const Case cases[] = {
        {"silent speakers get nothing", {allOn, allOff, allOff}, true, {0}, allOn, 0},
        {"clean weight below a fifth of the frames", {oneFrame, allOff}, true, {}, {}, 0},
        {"overlap removed: the clean part, nothing for a speaker only in overlap", {allOn, lastFive}, true, {0},
         firstFive, 0},
        {"overlap kept", {allOn, lastFive}, false, {0, 1}, allOn, 0},
        {"clean part of 2 frames under 3 falls back to the full mask", {firstFour, twoToFive}, true, {0}, firstFour, 1},
    };
    for (const auto& k : cases) {
        // Set before extractor() so the new extractor is built with it.
        config.embedding.excludeOverlap = k.excludeOverlap;
        log.clear();
        auto x = extractor();
        // One window at offset 0 carrying this case's speakers.
        auto out = run(x, {chunk(0, speakers(k.columns))});
        std::vector<std::int64_t> got;
        for (const auto& e : out) got.push_back(e.speakerIndex);
        EXPECT_EQ(got, k.speakersWithEmbeddings) << k.what;
        // Mask and vector sizes are checked only when some speaker got an embedding.
        if (!out.empty()) {
            EXPECT_EQ(out[0].frameWeights, k.firstMask) << k.what;
            EXPECT_EQ(out[0].rho128.size(), 128u);
            EXPECT_EQ(out[0].embedding256.size(), 256u);
        }
        if (k.fallbacks) {
            EXPECT_TRUE(log.contains("fallbackMasks=" + std::to_string(k.fallbacks))) << k.what;
        }
        if (out.empty()) {
            // With no embeddings the extractor logs that it produced no valid masks.
            EXPECT_TRUE(log.contains("Embedding extractor produced no valid speaker masks")) << k.what;
        }
    }
}

TEST_F(Embeddings, TimesFramesAndWindowsFollowTheChunks) {
    auto x = extractor();
    // Frames 2–5 active: start frame 2, end frame 5.
    const std::vector<float> middle{0, 0, 1, 1, 1, 1, 0, 0, 0, 0};
    testing::internal::CaptureStderr();
    // Chunk 2 has no frames and chunk 3 starts at 5 s, past the 4 s of audio; neither may yield an
    // embedding.
    auto out = run(x, {
                          chunk(0, speakers({middle})),
                          chunk(1, speakers({middle}), std::numeric_limits<double>::infinity(), 0.0),
                          chunk(2, {}),                      // no frames: ignored
                          chunk(3, speakers({middle}), 5.0),  // past the 4-second audio: ignored
                      });
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_NE(stderrText.find("[Profiling] Embedding timings: fbankTotal="), std::string::npos);
    // Two windows fit one front-end batch and one PLDA batch.
    EXPECT_NE(stderrText.find("batches(fbank=1, plda=1)\n"), std::string::npos);
    EXPECT_TRUE(log.contains("Embedding masks generated: 2 (meanActiveFrames=4.00, fallbackMasks=0, emptyMasks=0)"));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].startFrame, 2);
    EXPECT_EQ(out[0].endFrame, 5);
    EXPECT_DOUBLE_EQ(out[0].startTime, 0.2);
    // End time is (5 + 1) × 0.1 s: the end frame is inclusive.
    EXPECT_DOUBLE_EQ(out[0].endTime, 0.6);
    // Offset infinite: chunk index × window (1 s); frame duration 0: window / frames.
    EXPECT_DOUBLE_EQ(out[1].startTime, 1.2);
    EXPECT_DOUBLE_EQ(out[1].endTime, 1.6);
    // The front end saw the window starting at sample 100 (marked 6), and the embedding
    // model the front end's features of that window.
    EXPECT_EQ(out[1].embedding256[0], 6.0f);
    // Two front-end runs after warm-up: the two used windows, nothing for the skipped ones.
    EXPECT_EQ(runs(fbankCalls), 2u);
    // F equals the model's weight length: the mask passes unchanged.
    EXPECT_EQ(embeddingCalls->weights.back(), middle);
}

TEST_F(Embeddings, MasksAreResampledToTheModelsWeightLength) {
    // The embedding model asks for 20 weights against ten segmentation frames.
    auto x = extractor(20);
    auto out = run(x, {chunk(0, speakers({allOn}))});
    ASSERT_EQ(out.size(), 1u);
    // An all-on mask stays all-on when stretched to 20 weights.
    EXPECT_EQ(embeddingCalls->weights.back(), std::vector<float>(20, 1.0f));
    // The returned mask keeps the segmentation's ten frames.
    EXPECT_EQ(out[0].frameWeights.size(), 10u);
}

TEST_F(Embeddings, FrontEndAndPldaBatchesFlushAtTheirSizes) {
    // Set before extractor() so batches hold two windows.
    config.embedding.batchSize = 2;
    auto x = extractor();
    // Three usable windows of one speaker each: front-end batches of 2 and 1; PLDA flushes
    // inside the second window (2 pending) and once more at the end (1 pending).
    auto out = run(x, {chunk(0, speakers({allOn})), chunk(1, speakers({allOn})), chunk(2, speakers({allOn}))});
    ASSERT_EQ(out.size(), 3u);
    // Results come back in window order despite the split batches.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(out[i].chunkIndex, static_cast<std::int64_t>(i));
    std::vector<std::size_t> pldaRuns;
    // Only PLDA calls whose third input value is 1.0 are counted, leaving exactly the two flushes
    // to compare.
    for (std::size_t i = 0; i < pldaCalls->count(); ++i)
        if (pldaCalls->inputs[i][2] == 1.0f) pldaRuns.push_back(pldaCalls->batchSizes[i]);
    EXPECT_EQ(pldaRuns, (std::vector<std::size_t>{2, 1}));
    EXPECT_TRUE(log.contains("batches(fbank=2, plda=2)"));

    // Exactly B embeddings: one flush inside the window, none at the end.
    pldaCalls = std::make_shared<Calls>();
    log.clear();
    // With overlap kept, the two active speakers of one window both get embeddings.
    config.embedding.excludeOverlap = false;
    auto y = extractor();
    // Speakers 0 and 2 are on and speaker 1 is silent: two embeddings, exactly the batch size of
    // 2.
    auto two = run(y, {chunk(0, speakers({allOn, allOff, allOn}))});
    EXPECT_EQ(two.size(), 2u);
    EXPECT_TRUE(log.contains("batches(fbank=1, plda=1)"));
}

TEST_F(Embeddings, MaskSimilarityReusesWithinOneFrontEndBatchOnly) {
    struct Case {
        float threshold;
        std::size_t batchSize;
        std::size_t modelRuns;
    };
    // Threshold 0 with batch 32 reuses one result for all three identical masks (1 run); 1.01
    // reuses none (3 runs); batch 2 puts window 2 in a second front-end batch, so it runs again (2
    // runs).
    const Case cases[] = {{0.0f, 32, 1}, {1.01f, 32, 3}, {0.0f, 2, 2}};
    for (const auto& k : cases) {
        config.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(k.threshold);
        config.embedding.batchSize = static_cast<std::int64_t>(k.batchSize);
        // Replaced before extractor() so the model records into the fresh Calls.
        embeddingCalls = std::make_shared<Calls>();
        log.clear();
        auto x = extractor();
        auto out = run(x, {chunk(0, speakers({allOn})), chunk(1, speakers({allOn})), chunk(2, speakers({allOn}))});
        EXPECT_EQ(out.size(), 3u);
        EXPECT_EQ(runs(embeddingCalls), k.modelRuns) << k.threshold << " " << k.batchSize;
        const std::size_t skipped = 3 - k.modelRuns;
        // The skipped count is logged only when some embedding was reused.
        EXPECT_EQ(log.contains(", skipped=" + std::to_string(skipped) + "/3"), skipped > 0);
    }
}

TEST_F(Embeddings, BadInputsAndStreamEnds) {
    auto x = extractor();
    // Ragged rows are refused before any row is read past its end.
    std::vector<std::vector<float>> ragged = speakers({allOn, allOn});
    // Frame 4 now has one entry instead of two.
    ragged[4].resize(1);
    EXPECT_EQ(offlineError([&] { run(x, {chunk(0, ragged)}); }).kind(), Kind::processingFailed);

    // An empty stream: nothing, no timing line.
    log.clear();
    // With no windows there are no masks, and no timing line is logged.
    EXPECT_TRUE(run(x, {}).empty());
    EXPECT_TRUE(log.contains("Embedding extractor produced no valid speaker masks"));
    EXPECT_FALSE(log.contains("Embedding timings:"));

    // A stream that ends with an error ends the call with it.
    int served = 0;
    // The second pull throws; that exception ends extractEmbeddings with its own type.
    EXPECT_THROW(x.extractEmbeddings(ArrayAudioSampleSource(markedAudio(400)),
                                     [&]() -> std::optional<SegmentationChunk> {
                                         if (served++ == 0) return chunk(0, speakers({allOn}));
                                         throw std::logic_error("segmentation failed");
                                     }),
                 std::logic_error);

    // Cancellation is seen as a window arrives.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(x.extractEmbeddings(ArrayAudioSampleSource(markedAudio(400)),
                                     [&]() -> std::optional<SegmentationChunk> { return chunk(0, speakers({allOn})); },
                                     stop.get_token()),
                 CancellationError);
}

TEST_F(Embeddings, AFinishedSegmentationIsStreamedWindowByWindow) {
    auto x = extractor();
    SegmentationOutput seg;
    // Three windows but only one offset; the empty middle window is skipped.
    seg.numChunks = 3;
    seg.numFrames = 10;
    seg.numSpeakers = 1;
    seg.frameDuration = 0.1;
    seg.chunkOffsets = {0.0};  // window 2 falls back to 2 × 1 s
    seg.speakerWeights = {speakers({allOn}), {}, speakers({allOn})};
    // The overload takes the finished segmentation and walks its windows in order.
    auto out = x.extractEmbeddings(markedAudio(400), seg);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].chunkIndex, 2);
    // With no stored offset for window 2 its start is 2 × 1 s = 2.0 s.
    EXPECT_DOUBLE_EQ(out[1].startTime, 2.0);
}

TEST_F(Embeddings, ShapeRoutinesReadConstraints) {
    using platform::ml::MultiArrayConstraint;
    MultiArrayConstraint ranges;
    // Three size ranges; the last has lower bound 16000 and upper bound -1.
    ranges.sizeRanges = {{1, 32}, {1, 1}, {16000, -1}};
    EXPECT_EQ(OfflineEmbeddingExtractor::dimensionHint(ranges), 3);
    // The third size, 160000, comes back as 16000 under the range {16000, -1}.
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(ranges, {1, 1, 160000}), (platform::ml::Shape{1, 1, 16000}));
    MultiArrayConstraint open;
    open.shape = {-1, 0, 589};
    // Non-positive sizes are passed over here: -1 and 0 are skipped and 589 is used.
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(open, 7), 589);
    // A two-entry shape is widened to the constraint's rank of three, giving {1, 589, 589}.
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(open, {1, 589}), (platform::ml::Shape{1, 589, 589}));
    MultiArrayConstraint lastOpen;
    lastOpen.shape = {1, 400, -1};
    // The first positive size after the leading 1, 400, is used over the open last dimension.
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(lastOpen, 7), 400);
    // With no constraint the fallback count, 7, is returned.
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(std::nullopt, 7), 7);
    MultiArrayConstraint enumerated;
    enumerated.shape = {1, 10};
    enumerated.enumeratedShapes = {{2, 1, 5}};
    // The rank comes from the enumerated shape, three, not from the two-entry base shape.
    EXPECT_EQ(OfflineEmbeddingExtractor::dimensionHint(enumerated), 3);
    // Without a constraint a zero size becomes 1.
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(std::nullopt, {0, 4}), (platform::ml::Shape{1, 4}));

    // A front end without "fbank_features" cannot serve.
    auto fbank = offlinetest::passThroughFbank(100, fbankCalls);
    // The front end's only output is named "features", so the constructor must reject it before
    // any extraction.
    fbank.description.outputs = {platform::ml::multiArrayFeature("features", {1, 1, 4})};
    EXPECT_STREQ(offlineError([&] {
                     OfflineEmbeddingExtractor(shelf.load("BadFBank", fbank),
                                               shelf.load("E", offlinetest::passThroughEmbedding(10, embeddingCalls)),
                                               PLDATransform(shelf.load("P", offlinetest::passThroughPlda(pldaCalls)), {}),
                                               config);
                 }).what(),
                 "Model not loaded: FBANK model missing `fbank_features` multiarray output");
}

}  // namespace
}  // namespace sonorin
