/*
 * Groups the offline diarizer's settings into per-stage sections, each a plain aggregate with
 * defaulted equality and a shared default instance. The top-level config owns one of each, offers
 * flat accessors that alias nested fields by reference, makes copies with speaker counts through
 * withSpeakers, and derives window and step sample counts. Default member initialisers carry the
 * default values, so default_(), the section defaults and a default-constructed config agree.
 * Values are only checked when validate() is called.
 */
#pragma once
// Settings of the offline diarizer (segmentation windows, embeddings, clustering, VBx,
// post-processing, export) with their validation and derived sample counts.
#include <cstdint>
#include <optional>
#include <string>

namespace sonorin {

struct OfflineDiarizerConfig {
    // Whether an embedding may be reused for the same local speaker slot of an earlier
    // window of the same batch when the two masks are similar enough.
    struct EmbeddingSkipStrategy {
        enum class Kind { maskSimilarity, none };
        Kind kind = Kind::none;
        // Still compared by operator== when the kind is none, so two none strategies with
        // different thresholds are unequal.
        float threshold = 0;  // maskSimilarity only

        static EmbeddingSkipStrategy maskSimilarity(float threshold) {
            return {Kind::maskSimilarity, threshold};
        }
        // Value-initialised: kind none, threshold 0.
        static EmbeddingSkipStrategy none() { return {}; }
        friend bool operator==(const EmbeddingSkipStrategy&, const EmbeddingSkipStrategy&) = default;
    };

    struct Segmentation {
        // With these defaults a window is 160000 samples and a step 32000.
        double windowDurationSeconds = 10.0;
        std::int64_t sampleRate = 16000;
        double minDurationOn = 0.0;
        double minDurationOff = 0.0;
        double stepRatio = 0.2;
        // Both 0.5 by default; validate accepts this because it only requires offset ≤ onset.
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;

        static const Segmentation& community();
        friend bool operator==(const Segmentation&, const Segmentation&) = default;
    };

    struct Embedding {
        // validate accepts 1 .. 32; the default sits at the upper limit.
        std::int64_t batchSize = 32;
        bool excludeOverlap = true;
        double minSegmentDurationSeconds = 1.0;
        EmbeddingSkipStrategy skipStrategy = EmbeddingSkipStrategy::none();

        static const Embedding& community();
        friend bool operator==(const Embedding&, const Embedding&) = default;
    };

    struct Clustering {
        // validate requires (0, sqrt(2)]; warmStartFa and warmStartFb below must both be positive.
        double threshold = 0.6;
        double warmStartFa = 0.07;
        double warmStartFb = 0.8;
        // withSpeakers leaves either the bounds or numSpeakers set, never both, but the fields are
        // public and direct assignment can set all three.
        std::optional<std::int64_t> minSpeakers;
        std::optional<std::int64_t> maxSpeakers;
        std::optional<std::int64_t> numSpeakers;

        static const Clustering& community();
        friend bool operator==(const Clustering&, const Clustering&) = default;
    };

    struct VBx {
        // validate requires at least one iteration and a positive tolerance.
        std::int64_t maxIterations = 20;
        double convergenceTolerance = 1e-4;

        static const VBx& community();
        friend bool operator==(const VBx&, const VBx&) = default;
    };

    struct PostProcessing {
        // Must be ≥ 0, in seconds.
        double minGapDurationSeconds = 0.1;
        bool exclusiveSegments = true;

        static const PostProcessing& community();
        friend bool operator==(const PostProcessing&, const PostProcessing&) = default;
    };

    struct Export {
        std::optional<std::string> embeddingsPath;

        static const Export& none();
        friend bool operator==(const Export&, const Export&) = default;
    };

    Segmentation segmentation;
    Embedding embedding;
    Clustering clustering;
    VBx vbx;
    PostProcessing postProcessing;
    Export export_;  // `export` is a keyword
    // Both default_() and flat() leave this false; only direct assignment sets it.
    bool exposeChunkEmbeddings = false;

    static const OfflineDiarizerConfig& default_();

    // The flat form: fills the nested fields named by the accessors below, leaves the
    // speaker counts absent and exposeChunkEmbeddings false.
    static OfflineDiarizerConfig flat(double clusteringThreshold = 0.6, double Fa = 0.07, double Fb = 0.8,
                                      double windowDuration = 10.0, std::int64_t sampleRate = 16000,
                                      double segmentationStepRatio = 0.2, std::int64_t embeddingBatchSize = 32,
                                      bool embeddingExcludeOverlap = true,
                                      EmbeddingSkipStrategy embeddingSkipStrategy = EmbeddingSkipStrategy::none(),
                                      double minSegmentDuration = 1.0, double minGapDuration = 0.1,
                                      bool exclusiveSegments = true, float speechOnsetThreshold = 0.5f,
                                      float speechOffsetThreshold = 0.5f, double segmentationMinDurationOn = 0.0,
                                      double segmentationMinDurationOff = 0.0, std::int64_t maxVBxIterations = 20,
                                      double convergenceTolerance = 1e-4,
                                      std::optional<std::string> embeddingExportPath = std::nullopt);

    // Flat accessors: each reads and writes one nested field.
    double& clusteringThreshold() { return clustering.threshold; }
    double clusteringThreshold() const { return clustering.threshold; }
    // The non-const overloads return references, so config.Fa() = 0.1 writes
    // clustering.warmStartFa; the const overloads return copies of plain values.
    double& Fa() { return clustering.warmStartFa; }
    double Fa() const { return clustering.warmStartFa; }
    double& Fb() { return clustering.warmStartFb; }
    double Fb() const { return clustering.warmStartFb; }
    double& windowDuration() { return segmentation.windowDurationSeconds; }
    double windowDuration() const { return segmentation.windowDurationSeconds; }
    std::int64_t& sampleRate() { return segmentation.sampleRate; }
    std::int64_t sampleRate() const { return segmentation.sampleRate; }
    double& segmentationStepRatio() { return segmentation.stepRatio; }
    double segmentationStepRatio() const { return segmentation.stepRatio; }
    double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
    double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
    double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
    double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
    float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
    float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
    float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
    float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
    std::int64_t& embeddingBatchSize() { return embedding.batchSize; }
    std::int64_t embeddingBatchSize() const { return embedding.batchSize; }
    bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
    bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
    EmbeddingSkipStrategy& embeddingSkipStrategy() { return embedding.skipStrategy; }
    const EmbeddingSkipStrategy& embeddingSkipStrategy() const { return embedding.skipStrategy; }
    double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
    double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
    std::int64_t& maxVBxIterations() { return vbx.maxIterations; }
    std::int64_t maxVBxIterations() const { return vbx.maxIterations; }
    double& convergenceTolerance() { return vbx.convergenceTolerance; }
    double convergenceTolerance() const { return vbx.convergenceTolerance; }
    double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
    double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
    bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
    bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
    std::optional<std::string>& embeddingExportPath() { return export_.embeddingsPath; }
    const std::optional<std::string>& embeddingExportPath() const { return export_.embeddingsPath; }

    // A copy with the bounds set and no exact count; nothing is validated.
    OfflineDiarizerConfig withSpeakers(std::optional<std::int64_t> min, std::optional<std::int64_t> max) const;
    // A copy with the exact count set and both bounds absent.
    OfflineDiarizerConfig withSpeakers(std::int64_t exactly) const;

    // windowDurationSeconds × sampleRate, truncated toward zero.
    std::int64_t samplesPerWindow() const;
    // stepRatio × samplesPerWindow, truncated toward zero, at least 1.
    std::int64_t samplesPerStep() const;

    // Throws OfflineDiarizationError (invalidConfiguration or invalidBatchSize) at the
    // first failing check.
    void validate() const;

    // Compares every section field by field, including the skip-strategy threshold and the export
    // path.
    friend bool operator==(const OfflineDiarizerConfig&, const OfflineDiarizerConfig&) = default;
};

}  // namespace sonorin
