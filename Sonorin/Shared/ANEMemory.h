#pragma once
// Model-array helpers: 64-byte aligned arrays whose innermost rows are padded to a
// multiple of 16 elements, views into another array's storage, copies between arrays
// of different strides, float32 → float16 conversion, and a pool of named buffers.
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "Platform/ML/Model.h"
#include "Platform/ML/MultiArray.h"

namespace sonorin {

namespace ANEMemoryUtils {

inline constexpr std::size_t aneAlignment = 64;
inline constexpr std::size_t aneTileSize = 16;

class ANEMemoryError : public std::runtime_error {
public:
    enum class Kind { allocationFailed, invalidShape, unsupportedDataType };
    explicit ANEMemoryError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// A padded, aligned array; its storage is freed when the last handle goes.
platform::ml::MultiArray createAlignedArray(const platform::ml::Shape& shape, platform::ml::MultiArrayDataType dataType,
                                            bool zeroClear);
// Last stride 1; the innermost extent rounded up to a multiple of 16 (the pitch);
// stride of dimension k = pitch × the extents between it and the innermost one. A
// one-dimensional shape gets [1]; an empty shape [].
platform::ml::Strides calculateOptimalStrides(const platform::ml::Shape& shape);
// 2 for float16, 8 for float64, 4 otherwise.
std::size_t getElementSize(platform::ml::MultiArrayDataType dataType);
// first stride × first extent (0 for rank 0).
std::size_t span(const platform::ml::Shape& shape, const platform::ml::Strides& strides);
// A view sharing `source`'s storage from `offset` elements in, with `strides` or the
// padded layout of `shape`. Throws invalidShape when it would reach past the source.
platform::ml::MultiArray createZeroCopyView(const platform::ml::MultiArray& source, std::size_t offset,
                                            const platform::ml::Shape& shape,
                                            const std::optional<platform::ml::Strides>& strides = std::nullopt);
// Copies every element between arrays of equal shape and element type whose innermost
// strides are 1: one block copy when the strides agree, one per row otherwise. Throws
// invalidShape (shapes or innermost strides) or unsupportedDataType (element types)
// when these conditions do not hold.
void strideAwareCopy(const platform::ml::MultiArray& source, const platform::ml::MultiArray& destination);
// A new padded float16 array with the values of a float32 array, element for element
// whatever the two layouts. Throws unsupportedDataType for another source type.
platform::ml::MultiArray convertToFloat16(const platform::ml::MultiArray& source);

}  // namespace ANEMemoryUtils

namespace internal {
struct ANEMemoryOptimizerInspector;
}

// Aligned arrays, checked views, sample copies and named buffers for one owner.
class ANEMemoryOptimizer {
public:
    static constexpr std::size_t aneAlignment = ANEMemoryUtils::aneAlignment;
    static constexpr std::size_t aneTileSize = ANEMemoryUtils::aneTileSize;

    ANEMemoryOptimizer() = default;

    // Zero-cleared; any failure becomes DiarizerError memoryAllocationFailed.
    platform::ml::MultiArray createAlignedArray(const platform::ml::Shape& shape,
                                                platform::ml::MultiArrayDataType dataType) const;
    // A view with the padded layout of `shape`; throws DiarizerError invalidArrayBounds
    // when offset + the view's elements exceed the source's elements, or when the view's
    // padded rows would reach past the source's storage.
    platform::ml::MultiArray createZeroCopyView(const platform::ml::MultiArray& source,
                                                const platform::ml::Shape& shape, std::size_t offset) const;
    // Copies min(samples, count − offset) floats into elements offset… of a float32
    // array (by element index), zeroing the elements after them up to the end with
    // `pad`. Any other destination type is left alone.
    void optimizedCopy(std::span<const float> source, const platform::ml::MultiArray& destination,
                       std::size_t offset, bool pad) const;
    // The buffer under `key` when its shape and type match; otherwise a new zeroed one
    // stored under the key.
    platform::ml::MultiArray getPooledBuffer(const std::string& key, const platform::ml::Shape& shape,
                                             platform::ml::MultiArrayDataType dataType);
    void initializePooledBuffer(const std::string& key, const platform::ml::Shape& shape,
                                platform::ml::MultiArrayDataType dataType);
    void clearBufferPool();

private:
    friend struct internal::ANEMemoryOptimizerInspector;
    mutable std::mutex bufferLock_;
    std::map<std::string, platform::ml::MultiArray> bufferPool_;
};

// Every element of a float32 or int32 array set to `value` (padding left alone);
// other element types are unchanged.
void reset(const platform::ml::MultiArray& array, double value);
// Touches the first and last element; changes nothing.
void prefetchToNeuralEngine(const platform::ml::MultiArray& array);
// The model's prediction for the inputs and options; errors pass through.
platform::ml::DictionaryFeatureProvider compatPrediction(const platform::ml::Model& model,
                                                         const platform::ml::FeatureProvider& inputs,
                                                         const platform::ml::PredictionOptions& options = {});

}  // namespace sonorin
