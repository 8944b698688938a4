/*
 * Exercises OfflineDiarizerConfig: its defaults and community presets, the positional flat
 * constructor, the reference accessors over nested fields, the derived window and step sample
 * counts, and withSpeakers. It also covers validate(), whose first failing check throws an
 * OfflineDiarizationError of a given kind with an exact message. validationError turns that throw
 * into an optional so table cases can compare kind and text. A final test pins the message prefix
 * of each error factory.
 */
#include "Sonorin/Diarization/Offline/OfflineDiarizationError.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizerConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace sonorin {
namespace {

using Config = OfflineDiarizerConfig;
using Kind = OfflineDiarizationError::Kind;

// Returns the error validate() throws, or nullopt when it returns normally. Exceptions of any
// other type still escape and fail the calling test.
std::optional<OfflineDiarizationError> validationError(const Config& config) {
    try {
        config.validate();
    } catch (const OfflineDiarizationError& error) {
        return error;
    }
    return std::nullopt;
}

// The default configuration is valid and matches the community presets group by group. Its
// 32000-sample step is a fifth of its 160000-sample window, no export path is set and chunk
// embeddings are not exposed.
TEST(OfflineDiarizerConfig, DefaultsPresetsAndSampleCounts) {
    const Config& config = Config::default_();
    EXPECT_NO_THROW(config.validate());
    EXPECT_EQ(config.samplesPerWindow(), 160000);
    EXPECT_EQ(config.samplesPerStep(), 32000);
    EXPECT_EQ(config.segmentation, Config::Segmentation::community());
    EXPECT_EQ(config.embedding, Config::Embedding::community());
    EXPECT_EQ(config.clustering, Config::Clustering::community());
    EXPECT_EQ(config.vbx, Config::VBx::community());
    EXPECT_EQ(config.postProcessing, Config::PostProcessing::community());
    EXPECT_FALSE(config.export_.embeddingsPath);
    EXPECT_FALSE(config.exposeChunkEmbeddings);
    EXPECT_EQ(config.clustering.threshold, 0.6);
    EXPECT_EQ(config.clustering.warmStartFa, 0.07);
    EXPECT_EQ(config.clustering.warmStartFb, 0.8);
    EXPECT_EQ(config.vbx.convergenceTolerance, 1e-4);
    EXPECT_EQ(config.embedding.skipStrategy, Config::EmbeddingSkipStrategy::none());
    // The flat form with its defaults is the default configuration.
    EXPECT_EQ(Config::flat(), config);
}

// The arguments in order are: clustering threshold, Fa, Fb, window seconds, sample rate, step
// ratio, batch size, excludeOverlap, skip strategy, minimum segment seconds, minimum gap seconds,
// exclusiveSegments, onset and offset thresholds, minimum on and off durations, VBx iteration cap,
// tolerance and export path. Each is checked against the nested field it lands in.
TEST(OfflineDiarizerConfig, FlatFormAndAccessorsReachTheNestedFields) {
    Config config = Config::flat(0.7, 0.1, 0.9, 5.0, 8000, 0.5, 16, false,
                                 Config::EmbeddingSkipStrategy::maskSimilarity(0.95f), 0.5, 0.2, false, 0.6f,
                                 0.4f, 0.1, 0.2, 10, 1e-3, std::string("/tmp/e.json"));
    EXPECT_EQ(config.clustering.threshold, 0.7);
    EXPECT_EQ(config.clustering.warmStartFa, 0.1);
    EXPECT_EQ(config.clustering.warmStartFb, 0.9);
    EXPECT_EQ(config.segmentation.windowDurationSeconds, 5.0);
    EXPECT_EQ(config.segmentation.sampleRate, 8000);
    EXPECT_EQ(config.segmentation.stepRatio, 0.5);
    EXPECT_EQ(config.embedding.batchSize, 16);
    EXPECT_FALSE(config.embedding.excludeOverlap);
    EXPECT_EQ(config.embedding.skipStrategy.kind, Config::EmbeddingSkipStrategy::Kind::maskSimilarity);
    EXPECT_EQ(config.embedding.skipStrategy.threshold, 0.95f);
    EXPECT_EQ(config.embedding.minSegmentDurationSeconds, 0.5);
    EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.2);
    EXPECT_FALSE(config.postProcessing.exclusiveSegments);
    EXPECT_EQ(config.segmentation.speechOnsetThreshold, 0.6f);
    EXPECT_EQ(config.segmentation.speechOffsetThreshold, 0.4f);
    EXPECT_EQ(config.segmentation.minDurationOn, 0.1);
    EXPECT_EQ(config.segmentation.minDurationOff, 0.2);
    EXPECT_EQ(config.vbx.maxIterations, 10);
    EXPECT_EQ(config.vbx.convergenceTolerance, 1e-3);
    EXPECT_EQ(config.export_.embeddingsPath, "/tmp/e.json");
    // 5.0 s at 8000 Hz is 40000 samples, and a step ratio of 0.5 gives 20000.
    EXPECT_EQ(config.samplesPerWindow(), 40000);
    EXPECT_EQ(config.samplesPerStep(), 20000);

    // The accessors return references into the nested groups, so assigning through them changes
    // the config itself. reset() on the path reference clears the export path.
    config.clusteringThreshold() = 0.3;
    config.Fb() = 0.5;
    config.minGapDuration() = 0.4;
    config.embeddingExportPath().reset();
    EXPECT_EQ(config.clustering.threshold, 0.3);
    EXPECT_EQ(config.clustering.warmStartFb, 0.5);
    EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.4);
    EXPECT_FALSE(config.export_.embeddingsPath);
}

// Sample counts are truncated toward zero: 0.0010001 s at 16000 Hz is 16.0016, which gives 16. A
// step ratio of 0.01 gives 0.16 samples, which is raised to 1 instead of falling to 0. A ratio of
// 1.0 makes the step equal to the window.
TEST(OfflineDiarizerConfig, StepIsTruncatedAndAtLeastOneSample) {
    Config config;
    config.segmentation.windowDurationSeconds = 0.0010001;
    config.segmentation.sampleRate = 16000;  // 16.0016 samples
    EXPECT_EQ(config.samplesPerWindow(), 16);
    config.segmentation.stepRatio = 0.01;  // 0.16 samples
    EXPECT_NO_THROW(config.validate());
    EXPECT_EQ(config.samplesPerStep(), 1);
    config.segmentation.stepRatio = 1.0;
    EXPECT_NO_THROW(config.validate());
    EXPECT_EQ(config.samplesPerStep(), 16);
}

// The two-bound form sets minSpeakers and maxSpeakers and clears numSpeakers. The exact form sets
// numSpeakers and clears both bounds. Each returns a new config, and later calls start from
// whatever the earlier one set.
TEST(OfflineDiarizerConfig, WithSpeakers) {
    Config bounded = Config::default_().withSpeakers(std::optional<std::int64_t>(2), std::optional<std::int64_t>(5));
    EXPECT_EQ(bounded.clustering.minSpeakers, 2);
    EXPECT_EQ(bounded.clustering.maxSpeakers, 5);
    EXPECT_FALSE(bounded.clustering.numSpeakers);

    Config exact = bounded.withSpeakers(3);
    EXPECT_EQ(exact.clustering.numSpeakers, 3);
    EXPECT_FALSE(exact.clustering.minSpeakers);
    EXPECT_FALSE(exact.clustering.maxSpeakers);

    Config again = exact.withSpeakers(std::optional<std::int64_t>(2), std::nullopt);
    EXPECT_EQ(again.clustering.minSpeakers, 2);
    EXPECT_FALSE(again.clustering.maxSpeakers);
    EXPECT_FALSE(again.clustering.numSpeakers);
    // Nothing else changes and nothing is validated.
    Config inverted = Config::default_().withSpeakers(std::optional<std::int64_t>(6), std::optional<std::int64_t>(2));
    // validate() does not compare the bounds, so a minimum of 6 above a maximum of 2 still passes.
    EXPECT_NO_THROW(inverted.validate());
    // Restoring the clustering group makes the config equal to the default again, which shows
    // withSpeakers changed no other group.
    inverted.clustering = Config::Clustering::community();
    EXPECT_EQ(inverted, Config::default_());
}

// Each case changes a default config and expects either a pass or the first fault's kind and exact
// text. The table pins the ranges: threshold in (0, sqrt(2)], Fa and Fb positive, window and
// sample rate positive, step ratio in (0, 1], batch size from 1 to 32, iterations and tolerance
// positive, durations non-negative, onset in [0, 1] and offset in [0, onset]. NaN fails every
// range it meets. Messages print zero as 0.0 and NaN as nan.
TEST(OfflineDiarizerConfig, ValidateReportsTheFirstFault) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        std::optional<Kind> kind;  // absent: passes
        std::string description;
    } cases[] = {
        {"threshold sqrt 2", [](Config& c) { c.clustering.threshold = 1.4142135623730951; }, {}, ""},
        {"threshold 1.2 passes and acts as 1", [](Config& c) { c.clustering.threshold = 1.2; }, {}, ""},
        {"threshold 0", [](Config& c) { c.clustering.threshold = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0"},
        {"threshold negative", [](Config& c) { c.clustering.threshold = -0.5; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got -0.5"},
        {"threshold 1.5", [](Config& c) { c.clustering.threshold = 1.5; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 1.5"},
        {"threshold NaN", [nan](Config& c) { c.clustering.threshold = nan; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got nan"},
        {"Fa 0", [](Config& c) { c.clustering.warmStartFa = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
        {"Fb NaN", [nan](Config& c) { c.clustering.warmStartFb = nan; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=nan)"},
        {"window 0 before sample rate 0",
         [](Config& c) {
             // With both faults present the window fault is reported, so the window check runs
             // before the sample rate check.
             c.segmentation.windowDurationSeconds = 0;
             c.segmentation.sampleRate = 0;
         },
         Kind::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds must be positive, got 0.0"},
        {"sample rate 0", [](Config& c) { c.segmentation.sampleRate = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: sampleRate must be positive"},
        {"step ratio 0", [](Config& c) { c.segmentation.stepRatio = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 0.0"},
        {"step ratio tiny", [](Config& c) { c.segmentation.stepRatio = 1e-5; }, {}, ""},
        {"step ratio 1.5", [](Config& c) { c.segmentation.stepRatio = 1.5; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.5"},
        {"batch 0", [](Config& c) { c.embedding.batchSize = 0; }, Kind::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be > 0"},
        {"batch 33", [](Config& c) { c.embedding.batchSize = 33; }, Kind::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {"batch 1", [](Config& c) { c.embedding.batchSize = 1; }, {}, ""},
        {"iterations 0", [](Config& c) { c.vbx.maxIterations = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: maxVBxIterations must be > 0, got 0"},
        {"tolerance 0", [](Config& c) { c.vbx.convergenceTolerance = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: convergenceTolerance must be positive"},
        {"min segment negative", [](Config& c) { c.embedding.minSegmentDurationSeconds = -1; },
         Kind::invalidConfiguration, "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
        {"min gap NaN", [nan](Config& c) { c.postProcessing.minGapDurationSeconds = nan; },
         Kind::invalidConfiguration, "Invalid configuration: minGapDuration must be >= 0"},
        {"min duration on negative", [](Config& c) { c.segmentation.minDurationOn = -0.1; },
         Kind::invalidConfiguration, "Invalid configuration: segmentation.minDurationOn must be >= 0"},
        {"min duration off negative", [](Config& c) { c.segmentation.minDurationOff = -0.1; },
         Kind::invalidConfiguration, "Invalid configuration: segmentation.minDurationOff must be >= 0"},
        {"onset 1.5", [](Config& c) { c.segmentation.speechOnsetThreshold = 1.5f; }, Kind::invalidConfiguration,
         "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
        {"onset tiny", [](Config& c) { c.segmentation.speechOnsetThreshold = -1e-5f; }, Kind::invalidConfiguration,
         "Invalid configuration: speechOnsetThreshold must be within [0, 1], got -1e-05"},
        {"offset above onset", [](Config& c) { c.segmentation.speechOffsetThreshold = 0.6f; },
         Kind::invalidConfiguration,
         "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
        {"offset NaN", [nanf](Config& c) { c.segmentation.speechOffsetThreshold = nanf; },
         Kind::invalidConfiguration,
         "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got nan"},
        {"offset equal to onset", [](Config& c) { c.segmentation.speechOffsetThreshold = 0.5f; }, {}, ""},
        {"counts and export unchecked",
         [](Config& c) {
             // Speaker counts and the export path lie outside validate(): a negative count and an
             // empty path both pass.
             c.clustering.numSpeakers = -3;
             c.export_.embeddingsPath = "";
         },
         {}, ""},
    };
    for (const Case& c : cases) {
        // A fresh default config per case means only the case's own change can cause a failure.
        Config config;
        c.change(config);
        auto error = validationError(config);
        if (!c.kind) {
            // On an unexpected failure, the message is printed to show which check fired.
            EXPECT_FALSE(error) << c.name << ": " << (error ? error->what() : "");
            continue;
        }
        ASSERT_TRUE(error) << c.name;
        // Batch size faults have their own kind; every other fault in the table is
        // invalidConfiguration.
        EXPECT_EQ(error->kind(), *c.kind) << c.name;
        // what() is the kind's prefix followed by the detail, as the Descriptions test pins.
        EXPECT_EQ(std::string(error->what()), c.description) << c.name;
    }
}

// Each factory's what() is a fixed prefix for its kind plus the given detail, and noSpeechDetected
// takes no detail. For exportFailed, errorDescription() returns the prefixed text while detail()
// returns the bare detail.
TEST(OfflineDiarizationError, Descriptions) {
    EXPECT_STREQ(OfflineDiarizationError::modelNotLoaded("x").what(), "Model not loaded: x");
    EXPECT_STREQ(OfflineDiarizationError::invalidConfiguration("x").what(), "Invalid configuration: x");
    EXPECT_STREQ(OfflineDiarizationError::invalidBatchSize("x").what(), "Invalid batch size: x");
    EXPECT_STREQ(OfflineDiarizationError::processingFailed("x").what(), "Processing failed: x");
    EXPECT_STREQ(OfflineDiarizationError::exportFailed("x").errorDescription(), "Failed to export data: x");
    EXPECT_STREQ(OfflineDiarizationError::noSpeechDetected().what(), "No speech detected in audio");
    EXPECT_EQ(OfflineDiarizationError::exportFailed("x").detail(), "x");
}

}  // namespace
}  // namespace sonorin
