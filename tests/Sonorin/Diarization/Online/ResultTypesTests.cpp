/*
 * Tests the diarization result types and helpers: PipelineTimings totals, stage percentages,
 * bottleneck and JSON; the ChunkEmbedding JSON round trip and required keys; fresh ids on
 * TimedSpeakerSegment; DiarizerConfig defaults and DiarizerError text; and the AudioValidation and
 * VDSPOperations helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Sonorin/Diarization/Online/AudioValidation.h"
#include "Sonorin/Diarization/Online/DiarizationTypes.h"

using namespace sonorin;

TEST(PipelineTimings, TotalsPercentagesAndBottleneck) {
    // Arguments follow the JSON key order: compilation, loading, segmentation, embedding,
    // clustering and post-processing. The inference total adds segmentation, embedding and
    // clustering (3 + 4 + 5 = 12), and the processing total adds all six (21). Post-processing,
    // the largest stage at 6, is the bottleneck.
    PipelineTimings t(1, 2, 3, 4, 5, 6);
    EXPECT_EQ(t.totalInferenceSeconds, 12);
    EXPECT_EQ(t.totalProcessingSeconds, 21);
    EXPECT_EQ(t.bottleneckStage(), "Post Processing");
    auto p = t.stagePercentages();
    ASSERT_EQ(p.size(), 6u);
    // Each percentage is that stage's share of the processing total.
    EXPECT_DOUBLE_EQ(p.at("Segmentation"), 3.0 / 21.0 * 100.0);
    EXPECT_DOUBLE_EQ(p.at("Model Compilation"), 1.0 / 21.0 * 100.0);

    // With a zero total, the percentages are empty instead of dividing by zero, and the bottleneck
    // falls back to the first stage. A tie between the first two stages also picks the first.
    PipelineTimings zero(0, 0, 0, 0, 0, 0);
    EXPECT_TRUE(zero.stagePercentages().empty());
    EXPECT_EQ(zero.bottleneckStage(), "Model Compilation");
    EXPECT_EQ(PipelineTimings(5, 5, 1, 1, 1, 1).bottleneckStage(), "Model Compilation");
    // A NaN stage makes the summed total NaN, and the percentages come back empty as well.
    EXPECT_TRUE(PipelineTimings(std::nan(""), 0, 0, 0, 0, 0).stagePercentages().empty());
}

TEST(PipelineTimings, JsonKeysInFieldOrderAndTotalsKeptAsRead) {
    // Whole numbers are written with a trailing .0, and the two totals follow the six stages.
    PipelineTimings t(1, 2, 3, 4, 5, 6.5);
    EXPECT_EQ(t.encodeJson(),
              "{\"modelCompilationSeconds\":1.0,\"audioLoadingSeconds\":2.0,\"segmentationSeconds\":3.0,"
              "\"embeddingExtractionSeconds\":4.0,\"speakerClusteringSeconds\":5.0,\"postProcessingSeconds\":6.5,"
              "\"totalInferenceSeconds\":12.0,\"totalProcessingSeconds\":21.5}");
    // Decoding keeps the totals as written, 99 here instead of 21, and ignores unknown keys.
    auto d = PipelineTimings::decodeJson(
        "{\"modelCompilationSeconds\":1,\"audioLoadingSeconds\":2,\"segmentationSeconds\":3,"
        "\"embeddingExtractionSeconds\":4,\"speakerClusteringSeconds\":5,\"postProcessingSeconds\":6,"
        "\"totalInferenceSeconds\":12,\"totalProcessingSeconds\":99,\"extra\":true}");
    EXPECT_EQ(d.totalProcessingSeconds, 99);
    EXPECT_EQ(d.postProcessingSeconds, 6);
    // Missing keys and text that is not JSON both throw DiarizationDecodingError.
    EXPECT_THROW(PipelineTimings::decodeJson("{\"modelCompilationSeconds\":1}"), DiarizationDecodingError);
    EXPECT_THROW(PipelineTimings::decodeJson("not json"), DiarizationDecodingError);
}

TEST(ChunkEmbedding, RoundTripAndRequiredKeys) {
    // The fields in order are speaker id, chunk index, speaker index, start and end seconds, the
    // embedding256 floats and the rho128 doubles.
    ChunkEmbedding c{"S1", 3, 1, 0.5, 2.25, {0.5f, -1.0f}, {0.25, 2.0}};
    std::string json = c.encodeJson();
    EXPECT_EQ(json,
              "{\"speakerId\":\"S1\",\"chunkIndex\":3,\"speakerIndex\":1,\"startTimeSeconds\":0.5,"
              "\"endTimeSeconds\":2.25,\"embedding256\":[0.5,-1.0],\"rho128\":[0.25,2.0]}");
    auto back = ChunkEmbedding::decodeJson(json);
    EXPECT_EQ(back.speakerId, "S1");
    EXPECT_EQ(back.chunkIndex, 3);
    EXPECT_EQ(back.embedding256, c.embedding256);
    EXPECT_EQ(back.rho128, c.rho128);
    // This JSON lacks rho128, so decoding throws.
    EXPECT_THROW(ChunkEmbedding::decodeJson("{\"speakerId\":\"S1\",\"chunkIndex\":3,\"speakerIndex\":1,"
                                            "\"startTimeSeconds\":0.5,\"endTimeSeconds\":2.25,\"embedding256\":[]}"),
                 DiarizationDecodingError);
    // A numeric speakerId is refused as well.
    EXPECT_THROW(ChunkEmbedding::decodeJson("{\"speakerId\":5,\"chunkIndex\":3,\"speakerIndex\":1,"
                                            "\"startTimeSeconds\":0.5,\"endTimeSeconds\":2.25,\"embedding256\":[],"
                                            "\"rho128\":[]}"),
                 DiarizationDecodingError);
}

TEST(TimedSpeakerSegment, DurationAndFreshIds) {
    // Identical arguments still get distinct ids. The id's upper-case text is 36 characters long
    // with no lower-case letters.
    TimedSpeakerSegment a("A", {1}, 2.5f, 4.0f, 1);
    TimedSpeakerSegment b("A", {1}, 2.5f, 4.0f, 1);
    EXPECT_FLOAT_EQ(a.durationSeconds(), 1.5f);
    EXPECT_NE(a.id, b.id);
    std::string text = a.id.upperString();
    EXPECT_EQ(text.size(), 36u);
    for (char ch : text) EXPECT_FALSE(ch >= 'a' && ch <= 'z');
}

TEST(DiarizerConfigAndError, DefaultsAndSentences) {
    // The default constructor and defaults() agree; the defaults include numClusters −1 and a 10 s
    // chunk.
    EXPECT_EQ(DiarizerConfig(), DiarizerConfig::defaults());
    DiarizerConfig c;
    EXPECT_FLOAT_EQ(c.clusteringThreshold, 0.7f);
    EXPECT_EQ(c.numClusters, -1);
    EXPECT_FLOAT_EQ(c.chunkDuration, 10.0f);
    // The processing-failed message is a fixed prefix plus the detail, even when the detail is
    // empty.
    EXPECT_STREQ(DiarizerError::processingFailed("").what(), "Processing failed: ");
    EXPECT_STREQ(DiarizerError::processingFailed("x").what(), "Processing failed: x");
}

TEST(AudioValidation, Cases) {
    AudioValidation v;
    struct Case {
        std::vector<float> samples;
        bool valid;
        float duration;
        std::vector<std::string> issues;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> withNan(32000, 0.5f);
    withNan[100] = nan;
    // Empty input collects all three issues, in this order. 16000 samples give exactly 1 s and
    // pass, while 15999 fall short. A constant 0.005 and silence are both too quiet, and a single
    // NaN among 0.5 samples is also reported as too quiet.
    std::vector<Case> cases{
        {{}, false, 0, {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"}},
        {std::vector<float>(16000, 0.5f), true, 1.0f, {}},
        {std::vector<float>(15999, 0.5f), false, 15999.0f / 16000.0f, {"Audio too short (minimum 1 second)"}},
        {std::vector<float>(32000, 0.005f), false, 2.0f, {"Audio too quiet or silent"}},
        {std::vector<float>(32000, 0.0f), false, 2.0f, {"Audio too quiet or silent"}},
        {withNan, false, 2.0f, {"Audio too quiet or silent"}},
    };
    for (const auto& c : cases) {
        auto r = v.validateAudio(c.samples);
        EXPECT_EQ(r.isValid, c.valid) << c.samples.size();
        EXPECT_FLOAT_EQ(r.durationSeconds, c.duration);
        EXPECT_EQ(r.issues, c.issues);
    }
}

TEST(AudioValidation, Embeddings) {
    AudioValidation v;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // A magnitude floor lies between these two vectors. NaN, infinite and empty embeddings are all
    // rejected.
    EXPECT_FALSE(v.validateEmbedding(std::vector<float>{0.05f, 0.05f}));
    EXPECT_TRUE(v.validateEmbedding(std::vector<float>{0.1f, 0.1f}));
    EXPECT_FALSE(v.validateEmbedding(std::vector<float>{1, nan}));
    EXPECT_FALSE(v.validateEmbedding(std::vector<float>{1, inf}));
    EXPECT_FALSE(v.validateEmbedding(std::vector<float>{}));
}

TEST(VDSPOperations, NormalizeAndLogSumExp) {
    auto n = VDSPOperations::l2Normalize(std::vector<float>{3, 4});
    ASSERT_EQ(n.size(), 2u);
    EXPECT_FLOAT_EQ(n[0], 0.6f);
    EXPECT_FLOAT_EQ(n[1], 0.8f);
    // A zero vector is returned unchanged rather than divided by its zero norm, and an empty one
    // stays empty.
    EXPECT_EQ(VDSPOperations::l2Normalize(std::vector<float>{0, 0}), (std::vector<float>{0, 0}));
    EXPECT_TRUE(VDSPOperations::l2Normalize(std::vector<float>{}).empty());
    // logSumExp of nothing is negative infinity. {1000, 1000} must give 1000 + ln 2, which a
    // direct sum cannot produce because exp(1000) overflows float. {−1000, 0} gives 0 because
    // e^−1000 is negligible.
    EXPECT_EQ(VDSPOperations::logSumExp(std::vector<float>{}), -std::numeric_limits<float>::infinity());
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{0, 0}), std::log(2.0f));
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{1000, 1000}), 1000.0f + std::log(2.0f));
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{-1000, 0}), 0.0f);
}
