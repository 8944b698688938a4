#pragma once
// The Parakeet Unified model geometry, the streaming window planner and the greedy RNNT
// decoder with the single-step joint decision, shared by the unified recognisers.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/Model.h"
#include "Platform/ML/MultiArray.h"
#include "Sonorin/Shared/ModelNames.h"

namespace sonorin {

struct UnifiedConfig {
    std::int64_t leftFrames = 70;
    std::int64_t chunkFrames = 13;
    std::int64_t rightFrames = 13;
    std::int64_t sampleRate = 16000;
    std::int64_t frameSamples = 1280;
    std::int64_t melFeatures = 128;
    std::int64_t decoderLayers = 2;
    std::int64_t decoderHidden = 640;
    std::int64_t blankIdx = 1024;
    std::int64_t maxSymbolsPerFrame = 10;

    // The configuration both unified variants use (70/13/13 frames of 80 ms).
    static const UnifiedConfig& standard();

    std::int64_t latencyMs() const { return (chunkFrames + rightFrames) * frameSamples * 1000 / sampleRate; }
    std::int64_t windowSamples() const { return (leftFrames + chunkFrames + rightFrames) * frameSamples; }
    std::int64_t chunkSamples() const { return chunkFrames * frameSamples; }
    std::int64_t rightSamples() const { return rightFrames * frameSamples; }
    // "70_13_13".
    std::string contextSuffix() const;
    bool operator==(const UnifiedConfig&) const = default;
};

// "int8", "fp16".
std::string_view toRaw(UnifiedEncoderPrecision precision);
std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecisionFromRaw(std::string_view raw);
const std::array<UnifiedEncoderPrecision, 2>& allUnifiedEncoderPrecisions();

// Plans the overlapping windows of the streaming recogniser.
struct UnifiedStreamingWindower {
    struct WindowPlan {
        std::int64_t startSample = 0;
        std::int64_t endSample = 0;
        std::int64_t startFrame = 0;
        std::int64_t heldBackFrames = 0;
        bool operator==(const WindowPlan&) const = default;
    };

    UnifiedConfig config;
    std::int64_t consumedSamples = 0;
    std::int64_t decodedFrames = 0;
    bool finalFlushEmitted = false;

    explicit UnifiedStreamingWindower(UnifiedConfig config) : config(config) {}
    // The next window once `totalSamples` have been received; none when none is due.
    std::optional<WindowPlan> nextWindow(std::int64_t totalSamples, bool isFinal);
};

class UnifiedRnntDecoder {
public:
    struct Emission {
        std::int64_t token = 0;
        std::int64_t frame = 0;  // global encoder frame
        float prob = 0;
        bool operator==(const Emission&) const = default;
    };

    UnifiedRnntDecoder(std::shared_ptr<platform::ml::Model> decoderModel,
                       std::shared_ptr<platform::ml::Model> jointDecisionModel, UnifiedConfig config);

    // Blank token, zero states.
    void reset();
    // Greedy decoding of local frames [begin, end) of `encoded` [1, D, T]. The state
    // carries over to the next call; an error leaves it as it was.
    std::vector<Emission> decode(const platform::ml::MultiArray& encoded, std::int64_t begin, std::int64_t end,
                                 std::int64_t globalFrameOffset);

    std::int32_t lastToken() const { return lastToken_; }
    const platform::ml::MultiArray& hState() const { return hState_; }
    const platform::ml::MultiArray& cState() const { return cState_; }

private:
    struct DecoderStep {
        platform::ml::MultiArray decoderOutput, hOut, cOut;
    };
    DecoderStep runDecoder(std::int32_t token, const platform::ml::MultiArray& h, const platform::ml::MultiArray& c) const;
    platform::ml::MultiArray zeroState() const;

    std::shared_ptr<platform::ml::Model> decoderModel_;
    std::shared_ptr<platform::ml::Model> jointDecisionModel_;
    UnifiedConfig config_;
    platform::ml::MultiArray hState_;
    platform::ml::MultiArray cState_;
    std::int32_t lastToken_;
};

}  // namespace sonorin
