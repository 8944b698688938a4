#pragma once
// The sliding-window recogniser's configuration, its per-window update and its error.
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/AudioSampleSource.h"

namespace sonorin {

// Durations in seconds. A window is a centre of chunkSeconds with left and right context;
// consecutive windows advance by the centre.
struct SlidingWindowAsrConfig {
    double chunkSeconds = 11.0;
    double hypothesisChunkSeconds = 2.0;  // carried for callers
    double leftContextSeconds = 2.0;
    double rightContextSeconds = 2.0;
    double minContextForConfirmation = 10.0;
    double confirmationThreshold = 0.85;
    std::optional<TdtConfig> tdtConfig;

    static const SlidingWindowAsrConfig& defaults();
    static const SlidingWindowAsrConfig& streaming();
    // Centre chunkDuration, hypothesis chunk min(chunkDuration × 0.5, 1.0) (1.0 for NaN),
    // 2 s of context each side, 10 s least context.
    static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);
    SlidingWindowAsrConfig applying(const TdtConfig& config) const;

    // A duration in samples at 16 kHz, toward zero; none when it is not finite or does
    // not fit.
    static std::optional<std::int64_t> samplesOf(double seconds);
    // Left + centre + right, each converted on its own; 0 when one does not convert.
    std::int64_t windowSamples() const;
    // ASRConfig::defaults() with this configuration's TDT settings.
    ASRConfig asrConfig() const;
    // Throws SlidingWindowAsrError invalidConfiguration for a window over 240000 samples,
    // a duration that is not finite or negative, or a centre under one sample.
    void validate() const;

    bool operator==(const SlidingWindowAsrConfig&) const = default;
};

struct SlidingWindowTranscriptionUpdate {
    std::string text;
    bool isConfirmed = false;
    float confidence = 0;
    platform::WallTime timestamp{};
    std::vector<int> tokenIds;
    std::vector<TokenTiming> tokenTimings;

    // The token texts of tokenTimings, in order.
    std::vector<std::string> tokens() const;
};

class SlidingWindowAsrError : public std::runtime_error {
public:
    enum class Kind {
        streamAlreadyExists,          // "A stream already exists for source: " + source
        audioBufferProcessingFailed,  // "Audio buffer processing failed: " + error
        audioConversionFailed,        // "Audio conversion failed: " + error
        modelProcessingFailed,        // "Model processing failed: " + error
        invalidConfiguration,         // "Invalid configuration: " + message
        modelsNotLoaded,              // "ASR models have not been loaded"
        bufferOverflow,               // "Audio buffer overflow occurred"
    };

    static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
    static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr error);
    static SlidingWindowAsrError audioConversionFailed(std::exception_ptr error);
    static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr error);
    static SlidingWindowAsrError invalidConfiguration(std::string message);
    static SlidingWindowAsrError modelsNotLoaded();
    static SlidingWindowAsrError bufferOverflow();

    Kind kind() const { return kind_; }
    // The wrapped error (for the three wrapping kinds).
    const std::exception_ptr& underlying() const { return underlying_; }
    // The case name with its payload, e.g. "modelProcessingFailed(Model failed)".
    std::string debugDescription() const;

private:
    SlidingWindowAsrError(Kind kind, std::string what, std::string payload, std::exception_ptr underlying = {});
    Kind kind_;
    std::string payload_;
    std::exception_ptr underlying_;
};

}  // namespace sonorin
