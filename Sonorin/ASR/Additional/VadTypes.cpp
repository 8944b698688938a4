/*
 * Backs the detector's value types. It provides shared default configurations, zeroed initial
 * model state, and errors whose full text carries a prefix while message() keeps only the caller's
 * part. make() assigns the segmentation fields and then calls validate(), which refuses
 * out-of-range values. The sample-count accessors turn durations into the 16 kHz counts used by
 * the frame scan and the streaming step, and thresholds() derives the speech and negative
 * thresholds.
 */
#include "Sonorin/ASR/Additional/VadTypes.h"

#include <cmath>
#include <limits>

namespace sonorin {

namespace {

constexpr double kSampleRate = 16000.0;

// seconds × 16000 truncated toward zero; values the configuration refuses (negative, not
// a number, too large) are kept inside the integer range so that a hand-edited field
// can never reach an undefined conversion.
std::int64_t samplesOf(double seconds) {
    const double v = seconds * kSampleRate;
    // Zero, negative and NaN durations all give 0.
    if (!(v > 0)) return 0;
    if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max() / 4;
    return static_cast<std::int64_t>(v);
}

// Unlike samplesOf, negatives are kept and saturate at the integer limits, and NaN gives 0.
// Truncation is toward zero, so 1.99999 s × 16000 = 31999.84 gives 31999.
std::int64_t truncatedProduct(double seconds, int rate) {
    const double v = seconds * rate;
    if (std::isnan(v)) return 0;
    if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

void requireDuration(const char* field, double value, bool allowInfinity, bool strictlyPositive) {
    const bool finite = std::isfinite(value);
    bool ok = !std::isnan(value) && (strictlyPositive ? value > 0 : value >= 0);
    if (ok && !finite && !allowInfinity) ok = false;
    if (ok && finite && value * kSampleRate >= 9.2e18) ok = false;
    if (!ok)
        throw std::invalid_argument(std::string("VadSegmentationConfig.") + field + " is out of range: " +
                                    std::to_string(value));
}

void requireProbability(const char* field, float value) {
    // The negated form also refuses NaN.
    if (!(value >= 0.0f && value <= 1.0f))
        throw std::invalid_argument(std::string("VadSegmentationConfig.") + field + " must lie in 0...1: " +
                                    std::to_string(value));
}

}  // namespace

const VadConfig& VadConfig::defaults() {
    // Function-local static: built once on first use and shared by every caller.
    static const VadConfig config{};
    return config;
}

VadState VadState::initial() {
    // All zeros: 128 hidden values, 128 cell values, 64 context samples.
    return VadState{std::vector<float>(stateWidth, 0.0f), std::vector<float>(stateWidth, 0.0f),
                    std::vector<float>(contextLength, 0.0f)};
}

VadError::VadError(Kind kind, std::string what, std::string message)
    : std::runtime_error(std::move(what)), kind_(kind), message_(std::move(message)) {}

VadError VadError::modelProcessingFailed(std::string message) {
    return VadError(Kind::modelProcessingFailed, "Model processing failed: " + message, message);
}
VadError VadError::notInitialized() { return VadError(Kind::notInitialized, "VAD system not initialized", ""); }
VadError VadError::modelLoadingFailed() { return VadError(Kind::modelLoadingFailed, "Failed to load VAD model", ""); }

const VadSegmentationConfig& VadSegmentationConfig::defaults() {
    static const VadSegmentationConfig config{};
    return config;
}

// validate() throws std::invalid_argument before anything is returned, so a returned configuration
// has passed every check.
VadSegmentationConfig VadSegmentationConfig::make(double minSpeechDuration, double minSilenceDuration,
                                                  double maxSpeechDuration, double speechPadding,
                                                  float silenceThresholdForSplit,
                                                  std::optional<float> negativeThreshold,
                                                  float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                                  bool useMaxPossibleSilenceAtMaxSpeech) {
    VadSegmentationConfig c;
    c.minSpeechDuration = minSpeechDuration;
    c.minSilenceDuration = minSilenceDuration;
    c.maxSpeechDuration = maxSpeechDuration;
    c.speechPadding = speechPadding;
    c.silenceThresholdForSplit = silenceThresholdForSplit;
    c.negativeThreshold = negativeThreshold;
    c.negativeThresholdOffset = negativeThresholdOffset;
    c.minSilenceAtMaxSpeech = minSilenceAtMaxSpeech;
    c.useMaxPossibleSilenceAtMaxSpeech = useMaxPossibleSilenceAtMaxSpeech;
    c.validate();
    return c;
}

void VadSegmentationConfig::validate() const {
    requireDuration("minSpeechDuration", minSpeechDuration, false, false);
    requireDuration("minSilenceDuration", minSilenceDuration, false, false);
    // The only duration that must be above zero and may be infinite; all others must be finite and
    // at least zero.
    requireDuration("maxSpeechDuration", maxSpeechDuration, true, true);
    requireDuration("speechPadding", speechPadding, false, false);
    requireProbability("silenceThresholdForSplit", silenceThresholdForSplit);
    if (negativeThreshold) requireProbability("negativeThreshold", *negativeThreshold);
    // The negated test catches NaN; infinity is refused separately.
    if (!(negativeThresholdOffset >= 0.0f) || std::isinf(negativeThresholdOffset))
        throw std::invalid_argument("VadSegmentationConfig.negativeThresholdOffset is out of range: " +
                                    std::to_string(negativeThresholdOffset));
    requireDuration("minSilenceAtMaxSpeech", minSilenceAtMaxSpeech, false, false);
}

// Example: base 0.85 with offset 0.15 gives 0.7. Base 0.1 gives −0.05, raised to 0.01.
float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
    if (negativeThreshold) return *negativeThreshold;
    const float difference = baseThreshold - negativeThresholdOffset;
    return difference <= 0.01f ? 0.01f : difference;
}

std::pair<float, float> VadSegmentationConfig::thresholds(float defaultThreshold) const {
    // An explicit negative threshold also moves the speech threshold. Example: 0.5 + 0.15 = 0.65,
    // capped at 1. Otherwise the defaults give 0.85 and 0.7.
    if (negativeThreshold) {
        const float speech = std::min(*negativeThreshold + negativeThresholdOffset, 1.0f);
        return {speech, *negativeThreshold};
    }
    return {defaultThreshold, effectiveNegativeThreshold(defaultThreshold)};
}

std::int64_t VadSegmentationConfig::minSpeechSamples() const { return samplesOf(minSpeechDuration); }
std::int64_t VadSegmentationConfig::minSilenceSamples() const { return samplesOf(minSilenceDuration); }
std::int64_t VadSegmentationConfig::speechPadSamples() const { return samplesOf(speechPadding); }
std::int64_t VadSegmentationConfig::minSplitSilenceSamples() const { return samplesOf(minSilenceAtMaxSpeech); }

std::optional<std::int64_t> VadSegmentationConfig::maxSpeechSamples() const {
    // Only +infinity means no limit. Anything else is its sample count minus one frame (4096) and
    // both paddings, floored at 0.
    if (std::isinf(maxSpeechDuration) && maxSpeechDuration > 0) return std::nullopt;
    const std::int64_t samples = samplesOf(maxSpeechDuration) - 4096 - 2 * speechPadSamples();
    return samples < 0 ? 0 : samples;
}

std::int64_t VadSegment::startSample(int sampleRate) const { return truncatedProduct(startTime, sampleRate); }
std::int64_t VadSegment::endSample(int sampleRate) const { return truncatedProduct(endTime, sampleRate); }
std::int64_t VadSegment::sampleCount(int sampleRate) const { return endSample(sampleRate) - startSample(sampleRate); }

// Model state all zeros, not triggered, no pending end, nothing processed.
VadStreamState VadStreamState::initial() { return VadStreamState{}; }

}  // namespace sonorin
