#pragma once
// The decoder and joint decision model calls of greedy TDT decoding, on buffers
// allocated once per decoding call.
//
// Decoder model: inputs "targets" [1, 1] int32, "target_length" [1] int32, "h_in" and
// "c_in" [layers, 1, 640] float32; outputs "decoder" ([1, 640, 1] or [1, 1, 640]),
// "h_out", "c_out". Joint model: inputs "encoder_step" [1, hidden, 1] and "decoder_step"
// [1, 640, 1] float32; outputs "token_id", "token_prob", "duration" (one element each)
// and optionally "top_k_ids" (int32) with "top_k_logits" (float32).
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/MultiArray.h"
#include "Sonorin/ASR/Offline/EncoderFrameView.h"

namespace sonorin {

struct TdtJointDecision {
    int token = 0;
    float probability = 0;
    int durationBin = 0;
    std::optional<std::vector<int>> topKIds;
    std::optional<std::vector<float>> topKLogits;
};

// A feature provider over the joint's two fixed input arrays; the caller rewrites their
// contents between predictions.
class ReusableJointInputProvider final : public platform::ml::FeatureProvider {
public:
    ReusableJointInputProvider(platform::ml::MultiArray encoderStep, platform::ml::MultiArray decoderStep)
        : encoderStep(std::move(encoderStep)), decoderStep(std::move(decoderStep)) {}

    std::set<std::string> featureNames() const override;
    std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override;

    const platform::ml::MultiArray encoderStep;
    const platform::ml::MultiArray decoderStep;
};

// Sets the options' output backings to exactly `backings` (name -> caller's array).
void setOutputBackings(platform::ml::PredictionOptions& options,
                       std::initializer_list<std::pair<std::string_view, const platform::ml::MultiArray&>> backings);

class TdtModelInference {
public:
    static constexpr int decoderHiddenSize = 640;

    // Created with empty output backings; every call sets the backings it needs.
    platform::ml::PredictionOptions predictionOptions;

    // Copies frame `timeIndex` into the encoder step, predicts with the joint model and
    // reads token, probability and duration bin (and, with `needsTopK`, the top-K pair).
    TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, int timeIndex,
                                      const platform::ml::MultiArray& preparedDecoderStep,
                                      const platform::ml::Model& model, const platform::ml::MultiArray& encoderStep,
                                      float* encoderDestPtr, std::int64_t encoderDestStride,
                                      const ReusableJointInputProvider& inputProvider,
                                      const platform::ml::MultiArray& tokenIdBacking,
                                      const platform::ml::MultiArray& tokenProbBacking,
                                      const platform::ml::MultiArray& durationBacking, bool needsTopK);

    // The decoder's "decoder" output as the [1, 640, 1] decoder step, written into
    // `destination` (or a new aligned array when absent), which is returned.
    platform::ml::MultiArray normalizeDecoderProjection(const platform::ml::MultiArray& projection,
                                                        const std::optional<platform::ml::MultiArray>& destination);

    // Typed reads of a named output: none when it is missing or not a multi-array;
    // "Expected Int32 for <key>, got <raw code>" (or Float32) for another element type.
    static std::optional<std::vector<int>> extractInt32Array(const platform::ml::FeatureProvider& output,
                                                             std::string_view key);
    static std::optional<std::vector<float>> extractFloat32Array(const platform::ml::FeatureProvider& output,
                                                                 std::string_view key);
};

}  // namespace sonorin
