/*
 * Builds the offline diarizer's settings: function-local statics hold each section's default, flat
 * and withSpeakers produce adjusted copies, sample counts derive from the segmentation fields, and
 * validate rejects out-of-range values by throwing OfflineDiarizationError. Nothing is checked on
 * construction or copy; only validate does so.
 */
#include "Sonorin/Diarization/Offline/OfflineDiarizerConfig.h"

#include "Platform/Core/NumberFormat.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizationError.h"

namespace sonorin {

using platform::formatNumber;

const OfflineDiarizerConfig::Segmentation& OfflineDiarizerConfig::Segmentation::community() {
    // Built once on first call, with initialisation that C++11 and later make thread-safe, then
    // shared by reference; it equals a default-constructed section, as do the other community()
    // and none() values.
    static const Segmentation value{};
    return value;
}
const OfflineDiarizerConfig::Embedding& OfflineDiarizerConfig::Embedding::community() {
    static const Embedding value{};
    return value;
}
const OfflineDiarizerConfig::Clustering& OfflineDiarizerConfig::Clustering::community() {
    static const Clustering value{};
    return value;
}
const OfflineDiarizerConfig::VBx& OfflineDiarizerConfig::VBx::community() {
    static const VBx value{};
    return value;
}
const OfflineDiarizerConfig::PostProcessing& OfflineDiarizerConfig::PostProcessing::community() {
    static const PostProcessing value{};
    return value;
}
const OfflineDiarizerConfig::Export& OfflineDiarizerConfig::Export::none() {
    static const Export value{};
    return value;
}

const OfflineDiarizerConfig& OfflineDiarizerConfig::default_() {
    // Every section comes from its default and exposeChunkEmbeddings is false, so this equals a
    // default-constructed config.
    static const OfflineDiarizerConfig value{Segmentation::community(), Embedding::community(),
                                             Clustering::community(),   VBx::community(),
                                             PostProcessing::community(), Export::none(),
                                             false};
    return value;
}

OfflineDiarizerConfig OfflineDiarizerConfig::flat(
    double clusteringThreshold, double Fa, double Fb, double windowDuration, std::int64_t sampleRate,
    double segmentationStepRatio, std::int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
    EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration, double minGapDuration,
    bool exclusiveSegments, float speechOnsetThreshold, float speechOffsetThreshold,
    double segmentationMinDurationOn, double segmentationMinDurationOff, std::int64_t maxVBxIterations,
    double convergenceTolerance, std::optional<std::string> embeddingExportPath) {
    OfflineDiarizerConfig config;
    // The braces follow the Segmentation field order, not the parameter order: window, rate,
    // minDurationOn, minDurationOff, stepRatio, onset, offset.
    config.segmentation = {windowDuration,          sampleRate,
                           segmentationMinDurationOn, segmentationMinDurationOff,
                           segmentationStepRatio,   speechOnsetThreshold,
                           speechOffsetThreshold};
    config.embedding = {embeddingBatchSize, embeddingExcludeOverlap, minSegmentDuration, embeddingSkipStrategy};
    // All three speaker counts start absent; withSpeakers sets them afterwards.
    config.clustering = {clusteringThreshold, Fa, Fb, std::nullopt, std::nullopt, std::nullopt};
    config.vbx = {maxVBxIterations, convergenceTolerance};
    config.postProcessing = {minGapDuration, exclusiveSegments};
    config.export_ = {std::move(embeddingExportPath)};
    config.exposeChunkEmbeddings = false;
    return config;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<std::int64_t> min,
                                                          std::optional<std::int64_t> max) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    // Clearing the exact count keeps only the bounds form set; min above max or two absent bounds
    // still pass, since nothing is checked here.
    copy.clustering.numSpeakers.reset();
    return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::int64_t exactly) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.numSpeakers = exactly;
    // Likewise only the exact form remains; a zero or negative count is not rejected here.
    copy.clustering.minSpeakers.reset();
    copy.clustering.maxSpeakers.reset();
    return copy;
}

std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
    // Example: 10.0 s × 16000 Hz gives 160000; a fractional product such as 0.0001 s × 16000 = 1.6
    // truncates to 1.
    return static_cast<std::int64_t>(segmentation.windowDurationSeconds *
                                     static_cast<double>(segmentation.sampleRate));
}

std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
    // With the defaults, 0.2 × 160000 = 32000; a tiny window or ratio can truncate to 0, and the
    // floor of 1 keeps the step positive.
    auto step = static_cast<std::int64_t>(segmentation.stepRatio * static_cast<double>(samplesPerWindow()));
    return step < 1 ? 1 : step;
}

void OfflineDiarizerConfig::validate() const {
    using Error = OfflineDiarizationError;
    // Every comparison is written so that NaN fails it.
    const double threshold = clustering.threshold;
    // The literal is sqrt(2) in double precision, matching the bound in the message.
    if (!(threshold > 0 && threshold <= 1.4142135623730951))
        throw Error::invalidConfiguration("clustering.threshold must be within (0, sqrt(2)], got " +
                                          formatNumber(threshold));
    if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0))
        throw Error::invalidConfiguration("clustering warm-start Fa/Fb must be positive (Fa=" +
                                          formatNumber(clustering.warmStartFa) +
                                          ", Fb=" + formatNumber(clustering.warmStartFb) + ")");
    if (!(segmentation.windowDurationSeconds > 0))
        throw Error::invalidConfiguration("segmentation.windowDurationSeconds must be positive, got " +
                                          formatNumber(segmentation.windowDurationSeconds));
    if (!(segmentation.sampleRate >= 1)) throw Error::invalidConfiguration("sampleRate must be positive");
    if (!(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1))
        throw Error::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " +
                                          formatNumber(segmentation.stepRatio));
    // Batch-size failures use invalidBatchSize rather than invalidConfiguration, so callers can
    // tell them apart through kind().
    if (!(embedding.batchSize >= 1)) throw Error::invalidBatchSize("embeddingBatchSize must be > 0");
    if (!(embedding.batchSize <= 32))
        throw Error::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    if (!(vbx.maxIterations >= 1))
        throw Error::invalidConfiguration("maxVBxIterations must be > 0, got " + formatNumber(vbx.maxIterations));
    // Zero fails as well as negatives and NaN.
    if (!(vbx.convergenceTolerance > 0)) throw Error::invalidConfiguration("convergenceTolerance must be positive");
    if (!(embedding.minSegmentDurationSeconds >= 0))
        throw Error::invalidConfiguration("embedding.minSegmentDuration must be >= 0");
    if (!(postProcessing.minGapDurationSeconds >= 0))
        throw Error::invalidConfiguration("minGapDuration must be >= 0");
    if (!(segmentation.minDurationOn >= 0))
        throw Error::invalidConfiguration("segmentation.minDurationOn must be >= 0");
    if (!(segmentation.minDurationOff >= 0))
        throw Error::invalidConfiguration("segmentation.minDurationOff must be >= 0");
    const float onset = segmentation.speechOnsetThreshold;
    const float offset = segmentation.speechOffsetThreshold;
    // Onset is checked first, so the offset's upper bound below is a valid onset; equal
    // thresholds, as in the defaults, pass.
    if (!(onset >= 0 && onset <= 1))
        throw Error::invalidConfiguration("speechOnsetThreshold must be within [0, 1], got " + formatNumber(onset));
    if (!(offset >= 0 && offset <= onset))
        throw Error::invalidConfiguration(
            "speechOffsetThreshold must be within [0, speechOnsetThreshold], got " + formatNumber(offset));
}

}  // namespace sonorin
