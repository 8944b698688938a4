/*
 * Implements the multi-array helpers. Half-float arrays get explicit strides so that each row of
 * the last dimension starts on a 64-byte boundary, while other element types use the array's own
 * layout. Offsets and index writes multiply indexes by the strides instead of assuming packed
 * rows, and the readers check the element type before copying out. fillLastDimension and the
 * tensor readers print a message and abort on a wrong array rather than throw.
 */
#include "Keelward/Hub/CoreMLExtensions.h"

#include <cstdio>
#include <cstdlib>

namespace keelward {

using platform::ml::ComputeUnits;
using platform::ml::Float16;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

std::string description(ComputeUnits units) {
    switch (units) {
        case ComputeUnits::cpuOnly: return "cpuOnly";
        case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case ComputeUnits::all: return "all";
        case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}

std::string displayName(ComputeUnits units) {
    switch (units) {
        case ComputeUnits::cpuOnly: return "CPU";
        case ComputeUnits::cpuAndGPU: return "GPU";
        case ComputeUnits::all: return "All";
        case ComputeUnits::cpuAndNeuralEngine: return "Neural Engine";
    }
    return "Unknown";
}

// Two bytes per half float, rounded up to a multiple of 64: width 10 gives 20 bytes and then 64,
// and width 32 gives exactly 64.
std::size_t pixelBufferBytesPerRow(std::size_t width) { return (width * 2 + 63) / 64 * 64; }

MultiArray makeMultiArray(const std::vector<std::size_t>& shape, MultiArrayDataType dataType,
                          const InitialValue& initialValue) {
    if (dataType == MultiArrayDataType::float16) {
        if (shape.empty()) throw MLMultiArrayCreationError();
        for (std::size_t extent : shape)
            if (extent == 0) throw MLMultiArrayCreationError();
        // A pixel buffer `width` wide and `height` high, its rows padded to 64 bytes.
        const std::size_t width = shape.back();
        // Row pitch in elements, not bytes: width 10 gives 64 / 2 = 32.
        const std::size_t pitch = pixelBufferBytesPerRow(width) / 2;
        platform::ml::Strides strides(shape.size(), 1);
        if (shape.size() >= 2) {
            strides[shape.size() - 2] = pitch;
            // For shape [2, 3, 10] the strides start as [1, 1, 1], the second-last becomes 32, and
            // the loop sets strides[0] = 32 × 3 = 96, giving [96, 32, 1]. A one-dimensional shape
            // keeps stride 1.
            for (std::size_t i = shape.size() - 2; i-- > 0;) strides[i] = strides[i + 1] * shape[i + 1];
        }
        MultiArray array(shape, dataType, strides);
        if (const auto* value = std::get_if<Float16>(&initialValue)) {
            Float16* data = array.data<Float16>();
            const std::size_t count = array.count();
            // Each of the count() logical elements is written through offsetOf rather than at
            // data[i], because the padded layout is not contiguous.
            for (std::size_t i = 0; i < count; ++i) data[array.offsetOf(i)] = *value;
        }
        return array;
    }
    MultiArray array(shape, dataType);
    // Only a value whose alternative matches the element type is used, so an int64 value, or a
    // double for a float32 array, skips the fill.
    if (dataType == MultiArrayDataType::float32 && std::holds_alternative<float>(initialValue))
        array.fill(std::get<float>(initialValue));
    else if (dataType == MultiArrayDataType::float64 && std::holds_alternative<double>(initialValue))
        array.fill(std::get<double>(initialValue));
    else if (dataType == MultiArrayDataType::int32 && std::holds_alternative<std::int32_t>(initialValue))
        array.fill(std::get<std::int32_t>(initialValue));
    else if (dataType == MultiArrayDataType::int8 && std::holds_alternative<std::int8_t>(initialValue))
        array.fill(std::get<std::int8_t>(initialValue));
    return array;
}

MultiArray multiArrayFrom(const std::vector<int>& values, std::size_t dims) {
    platform::ml::Shape shape(dims, 1);
    // With dims 3 and five values the shape is [1, 1, 5]; the values are then written in order
    // from data[0].
    shape.back() = values.size();
    MultiArray array(shape, MultiArrayDataType::int32);
    std::int32_t* data = array.data<std::int32_t>();
    for (std::size_t i = 0; i < values.size(); ++i) data[i] = values[i];
    return array;
}

std::size_t linearOffset(const MultiArray& array, const std::vector<std::size_t>& index,
                         const std::vector<std::size_t>* strides) {
    const auto& s = strides ? *strides : array.strides();
    std::size_t offset = 0;
    // Positions past the shorter of index and strides are ignored. With strides [96, 32, 1], index
    // [1, 2] gives 96 + 64 = 160.
    for (std::size_t i = 0; i < index.size() && i < s.size(); ++i) offset += index[i] * s[i];
    return offset;
}

void fillLastDimension(const MultiArray& array, std::size_t begin, std::size_t end, Float16 value) {
    const auto& shape = array.shape();
    if (shape.size() != 3 || shape[0] != 1 || shape[1] != 1 || array.dataType() != MultiArrayDataType::float16) {
        std::fprintf(stderr, "fillLastDimension needs a 1 x 1 x N float16 array\n");
        std::abort();
    }
    Float16* data = array.data<Float16>();
    const std::size_t stride = array.strides()[2];
    // Steps by the last dimension's stride, so a strided array is written element by element.
    for (std::size_t i = begin; i < end; ++i) data[i * stride] = value;
}

std::vector<int> toIntArray(const MultiArray& tensor) {
    const auto values = tensor.toVector<std::int32_t>();
    return std::vector<int>(values.begin(), values.end());
}

namespace {

// Float32, float16 and int32 pass; any other element type stops the program.
void requireTensorScalar(const MultiArray& tensor) {
    switch (tensor.dataType()) {
        case MultiArrayDataType::float32:
        case MultiArrayDataType::float16:
        case MultiArrayDataType::int32: return;
        default: break;
    }
    std::fprintf(stderr, "Unsupported scalar type: %s\n", std::string(platform::ml::name(tensor.dataType())).c_str());
    std::abort();
}

}  // namespace

std::vector<float> toFloatArray(const MultiArray& tensor) {
    // The type check comes first, so an unsupported element type aborts before any conversion.
    requireTensorScalar(tensor);
    return tensor.toVector<float>();
}

MultiArray toMLMultiArray(const MultiArray& tensor) {
    requireTensorScalar(tensor);
    // The check also runs here, so an unsupported type aborts instead of being copied.
    return tensor.clone();
}

}  // namespace keelward
