#pragma once
// Greedy RNNT decoding of the Parakeet end-of-utterance model, whose vocabulary holds a
// blank (1026) and an end-of-utterance token (1024): the reference path (prediction
// network, then joint: two model calls per step) or one fused model per step.
//
// The prediction network's states and last token carry over from call to call; they
// change only when a token other than the blank and the end of utterance is emitted.
// Used from one recogniser at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/Model.h"
#include "Platform/ML/MultiArray.h"

namespace sonorin {

class RnntDecoderError : public std::runtime_error {
public:
    enum class Kind { missingOutput };
    // "RNNT decoder missing expected output: " + name
    static RnntDecoderError missingOutput(std::string name);
    Kind kind() const { return Kind::missingOutput; }
    const std::string& name() const { return name_; }

private:
    explicit RnntDecoderError(std::string name);
    std::string name_;
};

class RnntDecoder {
public:
    using ModelPtr = std::shared_ptr<platform::ml::Model>;

    struct DecodeResult {
        std::vector<int> tokenIds;
        // Encoder frame of each token, from 0 at the start of the decoded output.
        std::vector<int> tokenFrames;
        bool eouDetected = false;
    };

    // What the decoder carries between calls, for a caller that must undo a failed chunk.
    struct Snapshot {
        platform::ml::MultiArray hState;
        platform::ml::MultiArray cState;
        std::int32_t lastToken = 1026;
    };

    static constexpr std::int32_t blankId = 1026;
    static constexpr std::int32_t eouId = 1024;
    static constexpr int maxSymbolsPerStep = 2;
    static constexpr int hiddenSize = 640;
    static constexpr int layers = 1;

    RnntDecoder(ModelPtr decoderModel, ModelPtr jointModel, ModelPtr fusedModel = nullptr);

    const ModelPtr& fusedModel() const { return fusedModel_; }
    std::int32_t lastToken() const { return lastToken_; }
    const platform::ml::MultiArray& hState() const { return hState_; }
    const platform::ml::MultiArray& cState() const { return cState_; }

    // Zero states, last token 1026.
    void resetState();
    Snapshot snapshot() const;
    void restore(const Snapshot& snapshot);

    // Decodes frames [skipFrames, min(T, validOutLen)) of `encoderOutput` [1, D, T], at
    // most two tokens per frame, stopping at the end-of-utterance token. Model errors and
    // missingOutput pass on; the states keep the tokens emitted before a failure.
    DecodeResult decodeWithEOU(const platform::ml::MultiArray& encoderOutput, int timeOffset, int skipFrames,
                               std::optional<int> validOutLen);

    // A new float32 [1, D, 1] of frame t of a [1, D, T] array, read through its strides.
    static platform::ml::MultiArray extractEncoderStep(const platform::ml::MultiArray& source, int timeIndex,
                                                       int hiddenDim);
    // The last step of a [1, H, U] output as a new float32 [1, H, 1].
    static platform::ml::MultiArray sliceDecoderStep(const platform::ml::MultiArray& output);

private:
    struct StepResult {
        std::int32_t tokenId;
        platform::ml::MultiArray hOut;
        platform::ml::MultiArray cOut;
    };
    StepResult runFusedStep(const platform::ml::Model& fused, const platform::ml::MultiArray& encoderStep);
    StepResult runReferenceStep(const platform::ml::MultiArray& encoderStep);

    ModelPtr decoderModel_;
    ModelPtr jointModel_;
    ModelPtr fusedModel_;
    platform::ml::MultiArray hState_;
    platform::ml::MultiArray cState_;
    std::int32_t lastToken_ = blankId;
};

}  // namespace sonorin
