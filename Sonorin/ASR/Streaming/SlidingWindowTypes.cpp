/*
 * Implements the sliding-window configuration's presets and checks, the update's token list and
 * the error's factories. Durations become sample counts at 16 kHz through samplesOf, which both
 * windowSamples and validate build on. Each error factory fills the message text, a payload that
 * debugDescription later shows, and, for the wrapping kinds, the original exception.
 */
#include "Sonorin/ASR/Streaming/SlidingWindowTypes.h"

#include <cmath>

#include "Platform/Core/NumberFormat.h"

namespace sonorin {

// Function-local statics are built once, thread-safely, and returned by reference. Fields follow
// declaration order: centre, hypothesis, left, right, least context, threshold, no TDT override.
const SlidingWindowAsrConfig& SlidingWindowAsrConfig::defaults() {
    static const SlidingWindowAsrConfig value{11.0, 2.0, 2.0, 2.0, 10.0, 0.85, std::nullopt};
    return value;
}

// Differs from defaults only in a 1.0 s hypothesis chunk and a 0.8 confirmation threshold.
const SlidingWindowAsrConfig& SlidingWindowAsrConfig::streaming() {
    static const SlidingWindowAsrConfig value{11.0, 1.0, 2.0, 2.0, 10.0, 0.8, std::nullopt};
    return value;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    double half = chunkDuration * 0.5;
    // std::min(NaN, 1.0) would return NaN, hence the explicit test. For example, 1.5 s gives 0.75,
    // and 4.0 s gives min(2.0, 1.0) = 1.0.
    double hypothesis = std::isnan(half) ? 1.0 : std::min(half, 1.0);
    return SlidingWindowAsrConfig{chunkDuration, hypothesis, 2.0, 2.0, 10.0, confirmationThreshold, std::nullopt};
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(const TdtConfig& config) const {
    SlidingWindowAsrConfig copy = *this;
    copy.tdtConfig = config;
    return copy;
}

std::optional<std::int64_t> SlidingWindowAsrConfig::samplesOf(double seconds) {
    double samples = seconds * 16000.0;
    if (!std::isfinite(samples)) return std::nullopt;
    // Truncates toward zero: 0.0001 s is 1.6 samples and becomes 1, while -0.5 s becomes -8000,
    // which validate then rejects.
    samples = std::trunc(samples);
    // The bound sits just under the int64 maximum (about 9.22e18), so the cast below stays in
    // range; larger magnitudes count as not convertible.
    if (samples >= 9.2e18 || samples <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(samples);
}

std::int64_t SlidingWindowAsrConfig::windowSamples() const {
    auto l = samplesOf(leftContextSeconds), c = samplesOf(chunkSeconds), r = samplesOf(rightContextSeconds);
    // Returning 0 lets the size check in validate pass, but validate has already refused such
    // durations in its per-field loop.
    if (!l || !c || !r) return 0;
    return *l + *c + *r;
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
    ASRConfig config = ASRConfig::defaults();
    // A set TDT override replaces the default TDT settings; every other field keeps
    // ASRConfig::defaults().
    config.tdtConfig = tdtConfig.value_or(TdtConfig::defaults());
    return config;
}

void SlidingWindowAsrConfig::validate() const {
    struct Field {
        const char* name;
        double value;
        std::int64_t least;
    };
    // The centre needs at least one sample while the contexts may be zero, so a centre of 0.00001
    // s (0.16 samples, truncated to 0) is refused.
    const Field fields[] = {{"chunkSeconds", chunkSeconds, 1},
                            {"leftContextSeconds", leftContextSeconds, 0},
                            {"rightContextSeconds", rightContextSeconds, 0}};
    for (const auto& field : fields) {
        auto samples = samplesOf(field.value);
        if (!samples || *samples < field.least) {
            throw SlidingWindowAsrError::invalidConfiguration(
                std::string(field.name) + " = " + platform::formatNumber(field.value) + "s is not " +
                (field.least > 0 ? "a finite duration of at least one sample" : "a finite, non-negative duration"));
        }
    }
    // The defaults give 2 + 11 + 2 = 15 s, which is 240000 samples; the strict comparison admits a
    // window equal to the limit.
    const std::int64_t window = windowSamples();
    if (window > ASRConstants::maxModelSamples) {
        double sum = leftContextSeconds + chunkSeconds + rightContextSeconds;
        throw SlidingWindowAsrError::invalidConfiguration(
            "leftContextSeconds + chunkSeconds + rightContextSeconds = " + platform::formatNumber(sum) + "s (" +
            std::to_string(window) +
            " samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
    }
}

std::vector<std::string> SlidingWindowTranscriptionUpdate::tokens() const {
    std::vector<std::string> out;
    out.reserve(tokenTimings.size());
    for (const auto& timing : tokenTimings) out.push_back(timing.token);
    return out;
}

SlidingWindowAsrError::SlidingWindowAsrError(Kind kind, std::string what, std::string payload,
                                             std::exception_ptr underlying)
    : std::runtime_error(std::move(what)), kind_(kind), payload_(std::move(payload)), underlying_(std::move(underlying)) {}

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
    std::string name(toRaw(source));
    return {Kind::streamAlreadyExists, "A stream already exists for source: " + name, name};
}
SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(std::exception_ptr error) {
    std::string text = describe(error);
    return {Kind::audioBufferProcessingFailed, "Audio buffer processing failed: " + text, text, error};
}
SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(std::exception_ptr error) {
    std::string text = describe(error);
    return {Kind::audioConversionFailed, "Audio conversion failed: " + text, text, error};
}
SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(std::exception_ptr error) {
    std::string text = describe(error);
    return {Kind::modelProcessingFailed, "Model processing failed: " + text, text, error};
}
SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(std::string message) {
    return {Kind::invalidConfiguration, "Invalid configuration: " + message, message};
}
SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
    // These two kinds carry no payload, so debugDescription prints just the case name.
    return {Kind::modelsNotLoaded, "ASR models have not been loaded", {}};
}
SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
    return {Kind::bufferOverflow, "Audio buffer overflow occurred", {}};
}

std::string SlidingWindowAsrError::debugDescription() const {
    switch (kind_) {
    case Kind::streamAlreadyExists: return "streamAlreadyExists(" + payload_ + ")";
    case Kind::audioBufferProcessingFailed: return "audioBufferProcessingFailed(" + payload_ + ")";
    case Kind::audioConversionFailed: return "audioConversionFailed(" + payload_ + ")";
    case Kind::modelProcessingFailed: return "modelProcessingFailed(" + payload_ + ")";
    // Only the configuration message is quoted in the debug text.
    case Kind::invalidConfiguration: return "invalidConfiguration(\"" + payload_ + "\")";
    case Kind::modelsNotLoaded: return "modelsNotLoaded";
    case Kind::bufferOverflow: return "bufferOverflow";
    }
    // Reached only for a Kind value outside the enumerators, such as one made by a cast.
    return "unknown";
}

}  // namespace sonorin
