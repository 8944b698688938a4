/*
 * Runs greedy RNNT decoding over the frames of one encoder output, keeping the prediction
 * network's h and c states and its last token as members between calls. For each frame,
 * decodeWithEOU takes a strided [1, D, 1] slice and calls either the fused model or the decoder
 * followed by the joint, up to two times. A blank moves on to the next frame and the
 * end-of-utterance token ends the call. Any other token is recorded, and its states and token are
 * adopted. Snapshot and restore copy the three carried members so a caller can roll a chunk back.
 */
#include "Sonorin/ASR/Streaming/RnntDecoder.h"

#include <algorithm>

namespace sonorin {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureMap;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

RnntDecoderError::RnntDecoderError(std::string name)
    : std::runtime_error("RNNT decoder missing expected output: " + name), name_(std::move(name)) {}

RnntDecoderError RnntDecoderError::missingOutput(std::string name) { return RnntDecoderError(std::move(name)); }

namespace {

// Shape [layers, 1, hiddenSize], here [1, 1, 640], the layout the models take as h_in and c_in.
MultiArray zeroState() { return MultiArray({RnntDecoder::layers, 1, RnntDecoder::hiddenSize}, MultiArrayDataType::float32); }

MultiArray tokenArray(std::int32_t token) {
    MultiArray array({1, 1}, MultiArrayDataType::int32);
    array.data<std::int32_t>()[0] = token;
    return array;
}

MultiArray requireArray(const DictionaryFeatureProvider& output, const std::string& name) {
    auto value = output.featureValue(name);
    // An absent output and one that is not a multi-array both throw missingOutput with the key
    // that was asked for.
    if (!value || !value->multiArrayValue()) throw RnntDecoderError::missingOutput(name);
    return *value->multiArrayValue();
}

std::int32_t firstAsInt(const MultiArray& array) {
    // An empty token output is reported as a missing token_id.
    if (array.count() == 0) throw RnntDecoderError::missingOutput("token_id");
    return static_cast<std::int32_t>(array.value(std::size_t{0}));
}

}  // namespace

RnntDecoder::RnntDecoder(ModelPtr decoderModel, ModelPtr jointModel, ModelPtr fusedModel)
    : decoderModel_(std::move(decoderModel)),
      jointModel_(std::move(jointModel)),
      fusedModel_(std::move(fusedModel)),
      hState_(zeroState()),
      cState_(zeroState()) {}

void RnntDecoder::resetState() {
    hState_ = zeroState();
    cState_ = zeroState();
    // 1026 is the blank, so the next step feeds the prediction network as at the start of a
    // stream.
    lastToken_ = blankId;
}

RnntDecoder::Snapshot RnntDecoder::snapshot() const { return {hState_, cState_, lastToken_}; }

void RnntDecoder::restore(const Snapshot& snapshot) {
    hState_ = snapshot.hState;
    cState_ = snapshot.cState;
    lastToken_ = snapshot.lastToken;
}

MultiArray RnntDecoder::extractEncoderStep(const MultiArray& source, int timeIndex, int hiddenDim) {
    MultiArray step({1, static_cast<std::size_t>(hiddenDim), 1}, MultiArrayDataType::float32);
    float* out = step.data<float>();
    const auto& strides = source.strides();
    // Example: a contiguous [1, 1024, 50] array has strides [51200, 50, 1], so element i of frame
    // 3 is read at 3 + i × 50. The batch index is taken as 0.
    const std::size_t base = static_cast<std::size_t>(timeIndex) * strides[2];
    if (source.dataType() == MultiArrayDataType::float32) {
        const float* in = source.data<float>();
        for (int i = 0; i < hiddenDim; ++i) out[i] = in[base + static_cast<std::size_t>(i) * strides[1]];
    } else {
        for (int i = 0; i < hiddenDim; ++i)
            out[i] = static_cast<float>(
                source.value({0, static_cast<std::size_t>(i), static_cast<std::size_t>(timeIndex)}));
    }
    return step;
}

MultiArray RnntDecoder::sliceDecoderStep(const MultiArray& output) {
    const std::size_t h = output.shape()[1], u = output.shape()[2];
    MultiArray step({1, h, 1}, MultiArrayDataType::float32);
    float* out = step.data<float>();
    // Reads position U − 1: for a [1, 640, 2] output, element i comes from [0, i, 1].
    for (std::size_t i = 0; i < h; ++i) out[i] = static_cast<float>(output.value({0, i, u - 1}));
    return step;
}

RnntDecoder::StepResult RnntDecoder::runReferenceStep(const MultiArray& encoderStep) {
    // One target token per call: the last token emitted, or the blank at the start.
    MultiArray length({1}, MultiArrayDataType::int32);
    length.data<std::int32_t>()[0] = 1;
    DictionaryFeatureProvider decoderInput(
        FeatureMap{{"targets", tokenArray(lastToken_)}, {"target_length", length}, {"h_in", hState_}, {"c_in", cState_}});
    auto decoderOutput = decoderModel_->prediction(decoderInput);
    MultiArray decoded = requireArray(decoderOutput, "decoder");
    // Only a rank-3 output with two or more steps is sliced to its last step; any other shape goes
    // to the joint as the decoder gave it.
    MultiArray decoderStep =
        decoded.rank() == 3 && decoded.shape()[2] >= 2 ? sliceDecoderStep(decoded) : decoded;
    DictionaryFeatureProvider jointInput(FeatureMap{{"encoder_step", encoderStep}, {"decoder_step", decoderStep}});
    auto jointOutput = jointModel_->prediction(jointInput);
    MultiArray token = requireArray(jointOutput, "token_id");
    // The new states are returned, not stored. decodeWithEOU adopts them only for a token that is
    // neither the blank nor the end of utterance.
    MultiArray h = requireArray(decoderOutput, "h_out");
    MultiArray c = requireArray(decoderOutput, "c_out");
    return {firstAsInt(token), h, c};
}

RnntDecoder::StepResult RnntDecoder::runFusedStep(const platform::ml::Model& fused, const MultiArray& encoderStep) {
    DictionaryFeatureProvider input(FeatureMap{
        {"targets", tokenArray(lastToken_)}, {"h_in", hState_}, {"c_in", cState_}, {"encoder_step", encoderStep}});
    auto output = fused.prediction(input);
    MultiArray token = requireArray(output, "token_id");
    MultiArray h = requireArray(output, "h_out");
    MultiArray c = requireArray(output, "c_out");
    return {firstAsInt(token), h, c};
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const MultiArray& encoderOutput, int /*timeOffset*/,
                                                     int skipFrames, std::optional<int> validOutLen) {
    DecodeResult result;
    // The encoder output must be [1, D, T]; any other rank is reported as a missing
    // encoded_output.
    if (encoderOutput.rank() != 3) throw RnntDecoderError::missingOutput("encoded_output");
    const int t = static_cast<int>(encoderOutput.shape()[2]);
    const int d = static_cast<int>(encoderOutput.shape()[1]);
    // Example: T = 10, validOutLen = 8 and skipFrames = 3 decode frames 3 to 7. A skipFrames at or
    // above the limit returns an empty result, and a negative skipFrames starts at frame 0.
    const int limit = validOutLen ? std::min(t, *validOutLen) : t;
    if (limit <= skipFrames) return result;
    for (int frame = std::max(0, skipFrames); frame < limit; ++frame) {
        MultiArray encoderStep = extractEncoderStep(encoderOutput, frame, d);
        for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
            StepResult step = fusedModel_ ? runFusedStep(*fusedModel_, encoderStep) : runReferenceStep(encoderStep);
            // The end of utterance returns at once with the tokens found so far. Later frames are
            // not decoded, and the states from this step are not adopted.
            if (step.tokenId == eouId) {
                result.eouDetected = true;
                return result;
            }
            // A blank ends this frame without touching the states, so the next frame's first step
            // repeats the prediction with the same token and states.
            if (step.tokenId == blankId) break;
            result.tokenIds.push_back(step.tokenId);
            // Frames count from the start of encoderOutput, with skipped frames included;
            // timeOffset is not added.
            result.tokenFrames.push_back(frame);
            lastToken_ = step.tokenId;
            hState_ = step.hOut;
            cState_ = step.cOut;
        }
    }
    return result;
}

}  // namespace sonorin
