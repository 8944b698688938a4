#pragma once
// Values of the voice-activity detector: its configuration, the state carried from one
// 4096-sample chunk to the next, per-chunk results, the segmentation settings and the
// streaming events.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/ModelConfiguration.h"

namespace sonorin {

struct VadConfig {
    // A chunk is voice when its probability is at least this value.
    float defaultThreshold = 0.85f;
    // Carried with the configuration; nothing depends on it.
    bool debugMode = false;
    platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::cpuAndNeuralEngine;

    static const VadConfig& defaults();
};

struct VadState {
    static constexpr std::size_t contextLength = 64;
    static constexpr std::size_t stateWidth = 128;

    std::vector<float> hiddenState;  // 128 values
    std::vector<float> cellState;    // 128 values
    std::vector<float> context;      // the last 64 samples of the previous chunk

    static VadState initial();
    bool operator==(const VadState&) const = default;
};

struct VadResult {
    float probability = 0;
    bool isVoiceActive = false;
    // Seconds from the start of the chunk's preparation to the end of reading the outputs.
    double processingTime = 0;
    VadState outputState;
};

class VadError : public std::runtime_error {
public:
    enum class Kind { modelProcessingFailed, notInitialized, modelLoadingFailed };

    // "Model processing failed: " + message
    static VadError modelProcessingFailed(std::string message);
    // "VAD system not initialized"
    static VadError notInitialized();
    // "Failed to load VAD model"
    static VadError modelLoadingFailed();

    Kind kind() const { return kind_; }
    // The message carried by modelProcessingFailed; empty for the others.
    const std::string& message() const { return message_; }

private:
    VadError(Kind kind, std::string what, std::string message);
    Kind kind_;
    std::string message_;
};

// Settings of the speech segmentation and of the streaming events. Made only through
// make() (or defaults()), which refuses values outside their ranges.
struct VadSegmentationConfig {
    double minSpeechDuration = 0.15;
    double minSilenceDuration = 0.75;
    // Infinity: no limit.
    double maxSpeechDuration = 14.0;
    double speechPadding = 0.1;
    float silenceThresholdForSplit = 0.3f;
    std::optional<float> negativeThreshold;
    float negativeThresholdOffset = 0.15f;
    double minSilenceAtMaxSpeech = 0.098;
    bool useMaxPossibleSilenceAtMaxSpeech = true;

    static const VadSegmentationConfig& defaults();
    // Throws std::invalid_argument naming the field for a value out of its range or not a
    // number, or a duration whose sample count does not fit an integer.
    static VadSegmentationConfig make(double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration,
                                      double speechPadding, float silenceThresholdForSplit,
                                      std::optional<float> negativeThreshold, float negativeThresholdOffset,
                                      double minSilenceAtMaxSpeech, bool useMaxPossibleSilenceAtMaxSpeech);
    // Checks this configuration as make() does.
    void validate() const;

    // `negativeThreshold` when set, else baseThreshold − offset, raised to 0.01 when the
    // difference is 0.01 or less.
    float effectiveNegativeThreshold(float baseThreshold) const;
    // The speech and negative thresholds for a detector whose threshold is `defaultThreshold`.
    std::pair<float, float> thresholds(float defaultThreshold) const;

    // Durations as 16 kHz sample counts, truncated.
    std::int64_t minSpeechSamples() const;
    std::int64_t minSilenceSamples() const;
    std::int64_t speechPadSamples() const;
    std::int64_t minSplitSilenceSamples() const;
    // None when the maximum is infinite.
    std::optional<std::int64_t> maxSpeechSamples() const;
};

struct VadSegment {
    double startTime = 0;
    double endTime = 0;

    double duration() const { return endTime - startTime; }
    std::int64_t startSample(int sampleRate = 16000) const;
    std::int64_t endSample(int sampleRate = 16000) const;
    std::int64_t sampleCount(int sampleRate = 16000) const;
    bool operator==(const VadSegment&) const = default;
};

// A speech range in samples: start inclusive, end exclusive.
struct SpeechRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const SpeechRange&) const = default;
};

struct VadStreamState {
    VadState modelState = VadState::initial();
    bool triggered = false;
    std::optional<std::int64_t> tempEndSample;
    std::int64_t processedSamples = 0;

    static VadStreamState initial();
    bool operator==(const VadStreamState&) const = default;
};

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };
    Kind kind = Kind::speechStart;
    std::int64_t sampleIndex = 0;
    // Present only when seconds were asked for.
    std::optional<double> time;

    bool isStart() const { return kind == Kind::speechStart; }
    bool isEnd() const { return kind == Kind::speechEnd; }
    bool operator==(const VadStreamEvent&) const = default;
};

struct VadStreamResult {
    VadStreamState state;
    std::optional<VadStreamEvent> event;
    float probability = 0;
};

}  // namespace sonorin
