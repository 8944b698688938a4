/*
 * Runs one joint-network decision per encoder frame and prepares the decoder projection that the
 * joint reads. runJointPrepared copies a frame into the joint input, points the model at
 * caller-owned output arrays, predicts, and reads the scalar token, probability and duration bin,
 * plus the top-K ids and logits when asked. normalizeDecoderProjection copies a [1, 640, 1] or [1,
 * 1, 640] float32 projection into a [1, 640, 1] array. The extract helpers turn optional model
 * outputs into vectors.
 */
#include "Sonorin/ASR/Offline/TdtModelInference.h"

#include <limits>
#include <string>
#include <utility>

#include "Sonorin/Shared/ANEMemory.h"
#include "Sonorin/Shared/AsrTypes.h"

namespace sonorin {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Formats a shape as "1x640x1" for error messages; an empty shape gives an empty string.
std::string joinedDimensions(const platform::ml::Shape& shape) {
    std::string out;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += "x";
        out += std::to_string(shape[i]);
    }
    return out;
}

// Reads element 0. int32 arrays are read through their raw pointer, and any other type goes
// through value(0) and a static_cast.
int readInt(const MultiArray& a) {
    if (a.dataType() == MultiArrayDataType::int32) return a.data<std::int32_t>()[0];
    return static_cast<int>(a.value(0));
}

float readFloat(const MultiArray& a) {
    if (a.dataType() == MultiArrayDataType::float32) return a.data<float>()[0];
    return static_cast<float>(a.value(0));
}

}  // namespace

// Brings the output-backing dictionary in line with the given name/array pairs.
void setOutputBackings(platform::ml::PredictionOptions& options,
                       std::initializer_list<std::pair<std::string_view, const MultiArray&>> backings) {
    auto& current = options.outputBackings;
    // The same names as the last call (a run of joint decisions): only the arrays change,
    // without rebuilding the dictionary.
    bool sameNames = current.size() == backings.size();
    // The names match only if the counts are equal and each given name is already stored. With
    // token_id, token_prob and duration stored, the same three names match, while one new name
    // forces a rebuild.
    for (auto it = backings.begin(); sameNames && it != backings.end(); ++it) sameNames = current.count(it->first) > 0;
    if (!sameNames) {
        // Drops every old entry so that no backing left over from another output set remains.
        current.clear();
        for (const auto& [name, array] : backings) current.emplace(std::string(name), array);
        return;
    }
    for (const auto& [name, array] : backings) {
        // find cannot miss here, because sameNames confirmed that every name is present.
        MultiArray& slot = current.find(name)->second;
        // Only a handle that points to a different array is reassigned.
        if (!slot.isSameArray(array)) slot = array;
    }
}

std::set<std::string> ReusableJointInputProvider::featureNames() const { return {"encoder_step", "decoder_step"}; }

// Any name other than the two joint inputs yields nullopt.
std::optional<platform::ml::FeatureValue> ReusableJointInputProvider::featureValue(std::string_view name) const {
    if (name == "encoder_step") return platform::ml::FeatureValue(encoderStep);
    if (name == "decoder_step") return platform::ml::FeatureValue(decoderStep);
    return std::nullopt;
}

TdtJointDecision TdtModelInference::runJointPrepared(const EncoderFrameView& encoderFrames, int timeIndex,
                                                     const MultiArray& /*preparedDecoderStep*/,
                                                     const platform::ml::Model& model,
                                                     const MultiArray& /*encoderStep*/, float* encoderDestPtr,
                                                     std::int64_t encoderDestStride,
                                                     const ReusableJointInputProvider& inputProvider,
                                                     const MultiArray& tokenIdBacking,
                                                     const MultiArray& tokenProbBacking,
                                                     const MultiArray& durationBacking, bool needsTopK) {
    // The copy reaches the model only if inputProvider's encoder_step array is the one that
    // encoderDestPtr writes into.
    encoderFrames.copyFrame(timeIndex, encoderDestPtr, encoderDestStride);
    // The model writes its three outputs into the caller's arrays. Across a run of decisions only
    // the changed handles are replaced.
    setOutputBackings(predictionOptions, {{"token_id", tokenIdBacking},
                                          {"token_prob", tokenProbBacking},
                                          {"duration", durationBacking}});
    const platform::ml::DictionaryFeatureProvider output = model.prediction(inputProvider, predictionOptions);

    const auto& features = output.features();
    auto arrayOf = [&](const char* name) -> const MultiArray* {
        auto it = features.find(name);
        return it == features.end() ? nullptr : it->second.multiArrayValue();
    };
    const MultiArray* token = arrayOf("token_id");
    if (!token) throw ASRError::processingFailed("Joint decision output missing token_id");
    const MultiArray* probability = arrayOf("token_prob");
    if (!probability) throw ASRError::processingFailed("Joint decision output missing token_prob");
    const MultiArray* duration = arrayOf("duration");
    if (!duration) throw ASRError::processingFailed("Joint decision output missing duration");
    // Each output must hold exactly one element, so a two-element result is rejected rather than
    // read at index 0.
    if (token->count() != 1 || probability->count() != 1 || duration->count() != 1)
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");

    TdtJointDecision decision;
    decision.token = readInt(*token);
    decision.probability = readFloat(*probability);
    decision.durationBin = readInt(*duration);
    // When neither top-K output is present, both optionals stay empty, which is allowed; one
    // without the other is an error.
    if (needsTopK) {
        auto ids = extractInt32Array(output, "top_k_ids");
        auto logits = extractFloat32Array(output, "top_k_logits");
        if (ids.has_value() != logits.has_value())
            throw ASRError::processingFailed(
                "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
        // Ids and logits pair up index by index. For example, 5 ids against 4 logits fails with "5
        // vs 4".
        if (ids && ids->size() != logits->size())
            throw ASRError::processingFailed("Joint decision top-K length mismatch: " + std::to_string(ids->size()) +
                                             " vs " + std::to_string(logits->size()));
        decision.topKIds = std::move(ids);
        decision.topKLogits = std::move(logits);
    }
    return decision;
}

// Copies the projection's 640 values into a [1, 640, 1] float32 array. When a destination is given
// it is filled in place and returned, so the caller's handle sees the new values.
MultiArray TdtModelInference::normalizeDecoderProjection(const MultiArray& projection,
                                                         const std::optional<MultiArray>& destination) {
    const auto& shape = projection.shape();
    if (shape.size() != 3)
        throw ASRError::processingFailed("Invalid decoder projection rank: " + platform::ml::describeShape(shape));
    if (shape[0] != 1)
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    if (projection.dataType() != MultiArrayDataType::float32)
        throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                         std::string(platform::ml::name(projection.dataType())));
    const std::size_t hidden = decoderHiddenSize;
    std::size_t hiddenAxis = 0, timeAxis = 0;
    // The hidden axis is chosen by size, and axis 2 is tested first. [1, 1, 640] gives hiddenAxis
    // 2 and [1, 640, 1] gives hiddenAxis 1, while [1, 640, 640] picks axis 2 and then fails the
    // time-axis check.
    if (shape[2] == hidden) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == hidden) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " +
                                         platform::ml::describeShape(shape));
    }
    if (shape[timeAxis] != 1)
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " +
                                         platform::ml::describeShape(shape));

    MultiArray target;
    if (destination) {
        const platform::ml::Shape wanted{1, hidden, 1};
        if (destination->dataType() != MultiArrayDataType::float32 || destination->shape() != wanted)
            throw ASRError::processingFailed("Prepared decoder step shape mismatch: " +
                                             joinedDimensions(destination->shape()));
        target = *destination;
    } else {
        target = ANEMemoryUtils::createAlignedArray({1, hidden, 1}, MultiArrayDataType::float32, true);
    }
    // Strides are used as element counts. Element h is read at h * sourceStride and written at h *
    // destinationStride, so neither array has to be contiguous.
    const auto sourceStride = static_cast<std::int64_t>(projection.strides()[hiddenAxis]);
    const auto destinationStride = static_cast<std::int64_t>(target.strides()[1]);
    // The offsets are computed in 64-bit arithmetic, and both strides must still fit in int32.
    if (!std::in_range<std::int32_t>(destinationStride)) throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    if (!std::in_range<std::int32_t>(sourceStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    const float* source = projection.data<float>();
    float* out = target.data<float>();
    for (std::size_t h = 0; h < hidden; ++h)
        out[static_cast<std::int64_t>(h) * destinationStride] = source[static_cast<std::int64_t>(h) * sourceStride];
    return target;
}

namespace {

// A missing feature, or one that is not a multi-array, gives nullopt. A multi-array of the wrong
// element type throws and reports the raw type code.
template <class T>
std::optional<std::vector<T>> extractTyped(const platform::ml::FeatureProvider& output, std::string_view key,
                                           MultiArrayDataType expected, const char* typeName) {
    auto value = output.featureValue(key);
    if (!value) return std::nullopt;
    const MultiArray* array = value->multiArrayValue();
    if (!array) return std::nullopt;
    if (array->dataType() != expected)
        throw ASRError::processingFailed(std::string("Expected ") + typeName + " for " + std::string(key) + ", got " +
                                         std::to_string(platform::ml::toRaw(array->dataType())));
    return array->toVector<T>();
}

}  // namespace

std::optional<std::vector<int>> TdtModelInference::extractInt32Array(const platform::ml::FeatureProvider& output,
                                                                     std::string_view key) {
    auto values = extractTyped<std::int32_t>(output, key, MultiArrayDataType::int32, "Int32");
    if (!values) return std::nullopt;
    // Widens each int32 value to int.
    return std::vector<int>(values->begin(), values->end());
}

std::optional<std::vector<float>> TdtModelInference::extractFloat32Array(const platform::ml::FeatureProvider& output,
                                                                         std::string_view key) {
    return extractTyped<float>(output, key, MultiArrayDataType::float32, "Float32");
}

}  // namespace sonorin
