#pragma once
// Helpers over the model layer's multi-arrays: arrays made with an initial value (half
// floats laid out as a pixel buffer's rows are, padded to 64 bytes, so that callers
// must follow the strides), scattered writes by index, offsets, readers that turn
// arrays into plain lists, and the compute units' names.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "Platform/ML/Model.h"
#include "Platform/ML/ModelConfiguration.h"
#include "Platform/ML/MultiArray.h"

namespace keelward {

class MLMultiArrayCreationError : public std::runtime_error {
public:
    enum class Kind { pixelBufferFailed };
    MLMultiArrayCreationError() : std::runtime_error("Failed to create IOSurface-backed pixel buffer for MLMultiArray") {}
    Kind kind() const { return Kind::pixelBufferFailed; }
};

// What a model stage that loads its model offers. Loading into prewarm mode compiles and
// specialises the model and lets it go again. A type that overrides loadModel brings the
// two-argument form back with `using MLModelLoading::loadModel;`.
class MLModelLoading {
public:
    virtual ~MLModelLoading() = default;
    virtual void loadModel(const std::filesystem::path& url, platform::ml::ComputeUnits computeUnits,
                           bool prewarmMode) = 0;
    virtual void unloadModel() = 0;
    // loadModel without prewarm mode.
    void loadModel(const std::filesystem::path& url, platform::ml::ComputeUnits computeUnits) {
        loadModel(url, computeUnits, false);
    }
};

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine"; "unknown" otherwise.
std::string description(platform::ml::ComputeUnits units);
// "CPU", "GPU", "All", "Neural Engine"; "Unknown" otherwise.
std::string displayName(platform::ml::ComputeUnits units);

// The value an array is filled with when its type matches the element type.
using InitialValue = std::variant<std::monostate, platform::ml::Float16, float, double, std::int32_t, std::int8_t,
                                  std::int64_t>;

// Bytes of one row of a half-float pixel buffer `width` wide (rows padded to 64 bytes).
std::size_t pixelBufferBytesPerRow(std::size_t width);

// An array of `shape`. float16: rows of the last dimension padded like a pixel
// buffer's (an empty or zero-sized shape throws MLMultiArrayCreationError), filled with
// a Float16 initial value. Other types: row-major, filled when the value has the
// element's type (float32-float, float64-double, int32-int32_t, int8-int8_t); any other
// value, however small, leaves the array zero-filled.
platform::ml::MultiArray makeMultiArray(const std::vector<std::size_t>& shape, platform::ml::MultiArrayDataType dataType,
                                        const InitialValue& initialValue);

// An int32 array of shape [1, ..., 1, values.size()] with `dims` dimensions (at least 1).
platform::ml::MultiArray multiArrayFrom(const std::vector<int>& values, std::size_t dims);

// Σ index[i] × strides[i] over the positions both have (the array's own strides
// when none are given).
std::size_t linearOffset(const platform::ml::MultiArray& array, const std::vector<std::size_t>& index,
                         const std::vector<std::size_t>* strides = nullptr);

// Stores `value` at each index (the value's type must be the element type).
template <class T>
void fill(const platform::ml::MultiArray& array, const std::vector<std::vector<std::size_t>>& indexes, T value) {
    T* data = array.data<T>();
    for (const auto& index : indexes) data[linearOffset(array, index)] = value;
}

// Sets elements [begin, end) of the last dimension of a 1 × 1 × N float16 array.
// Any other array is a programming error and stops the program.
void fillLastDimension(const platform::ml::MultiArray& array, std::size_t begin, std::size_t end,
                       platform::ml::Float16 value);

// The elements in row-major order. toFloatArray accepts float32, float16 and int32;
// another element type is a programming error ("Unsupported scalar type: ...").
std::vector<int> toIntArray(const platform::ml::MultiArray& tensor);
std::vector<float> toFloatArray(const platform::ml::MultiArray& tensor);
// A new row-major array of the same shape, element type and values, sharing no storage
// with `tensor`. Accepts float32, float16 and int32 as toFloatArray does.
platform::ml::MultiArray toMLMultiArray(const platform::ml::MultiArray& tensor);

// A prediction; synchronous here, the caller chooses the thread.
inline platform::ml::DictionaryFeatureProvider asyncPrediction(const platform::ml::Model& model,
                                                               const platform::ml::FeatureProvider& inputs,
                                                               const platform::ml::PredictionOptions& options = {}) {
    return model.prediction(inputs, options);
}
// A prediction of a stateful model that reads and updates `state`.
inline platform::ml::DictionaryFeatureProvider asyncPrediction(const platform::ml::Model& model,
                                                               const platform::ml::FeatureProvider& inputs,
                                                               const platform::ml::State& state,
                                                               const platform::ml::PredictionOptions& options = {}) {
    return model.prediction(inputs, state, options);
}

}  // namespace keelward
