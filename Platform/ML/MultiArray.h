#pragma once
// Multi-dimensional numeric arrays, the currency of model inputs and outputs.
//
// A MultiArray is a handle: copies refer to the same array (same shape, strides and
// storage), as the arrays passed between models and their callers are shared, not
// copied. clone() makes an independent copy. Shape and strides are fixed at creation;
// the elements are not synchronised (callers that share an array between threads
// coordinate its use themselves).
//
// Shapes and strides count elements. The default layout is row-major and contiguous;
// custom strides describe padded layouts (rows padded to a pitch) and views. Storage is
// either the array's own (64-byte aligned, zero-filled) or borrowed from the caller with
// an optional release callback run exactly once, when the last handle (or view) goes.
#include "Platform/ML/Float16/Float16.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform::ml {

// Element types, with the platform's raw codes.
enum class MultiArrayDataType {
    float16,
    float32,
    float64,
    int32,
    int8,
};

constexpr std::int64_t toRaw(MultiArrayDataType type) {
    switch (type) {
    case MultiArrayDataType::float16: return 0x10010;
    case MultiArrayDataType::float32: return 0x10020;
    case MultiArrayDataType::float64: return 0x10040;
    case MultiArrayDataType::int32: return 0x20020;
    case MultiArrayDataType::int8: return 0x20008;
    }
    return 0;
}

// None for a code that names no element type.
constexpr std::optional<MultiArrayDataType> multiArrayDataTypeFromRaw(std::int64_t raw) {
    switch (raw) {
    case 0x10010: return MultiArrayDataType::float16;
    case 0x10020: return MultiArrayDataType::float32;
    case 0x10040: return MultiArrayDataType::float64;
    case 0x20020: return MultiArrayDataType::int32;
    case 0x20008: return MultiArrayDataType::int8;
    default: return std::nullopt;
    }
}

// Bytes per element: 2, 4, 8, 4, 1.
constexpr std::size_t elementSize(MultiArrayDataType type) {
    switch (type) {
    case MultiArrayDataType::float16: return 2;
    case MultiArrayDataType::float32: return 4;
    case MultiArrayDataType::float64: return 8;
    case MultiArrayDataType::int32: return 4;
    case MultiArrayDataType::int8: return 1;
    }
    return 4;
}

// "float16", "float32", "float64", "int32", "int8".
std::string_view name(MultiArrayDataType type);

using Shape = std::vector<std::size_t>;
using Strides = std::vector<std::size_t>;

// "[1, 640, 1]"; "[]" for an empty list.
std::string describeShape(std::span<const std::size_t> values);

// Row-major contiguous strides of a shape ([2, 3, 4] -> [12, 4, 1]).
Strides rowMajorStrides(std::span<const std::size_t> shape);

// The C++ type of each element type, for typed pointers.
template <class T>
constexpr std::optional<MultiArrayDataType> dataTypeOf() {
    if constexpr (std::is_same_v<T, Float16>) return MultiArrayDataType::float16;
    else if constexpr (std::is_same_v<T, float>) return MultiArrayDataType::float32;
    else if constexpr (std::is_same_v<T, double>) return MultiArrayDataType::float64;
    else if constexpr (std::is_same_v<T, std::int32_t>) return MultiArrayDataType::int32;
    else if constexpr (std::is_same_v<T, std::int8_t>) return MultiArrayDataType::int8;
    else return std::nullopt;
}

class MultiArrayError : public std::runtime_error {
public:
    enum class Kind {
        invalidShape,      // "Invalid multi-array shape: " + shape
        invalidStrides,    // "Invalid multi-array strides: " + detail
        indexOutOfRange,   // "Multi-array index out of range: " + detail
        dataTypeMismatch,  // "Multi-array element type mismatch: " + detail
        shapeMismatch,     // "Multi-array shapes differ: " + detail
        viewOutOfBounds,   // "Multi-array view reaches past its source: " + detail
        allocationFailed,  // "Failed to allocate multi-array storage: " + byte count
        invalidStorage,    // "Invalid multi-array storage: " + detail (null or misaligned)
    };
    MultiArrayError(Kind kind, const std::string& detail);
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    static std::string_view sentence(Kind kind);

private:
    Kind kind_;
    std::string detail_;
};

class MultiArray {
public:
    // Called with the data pointer when borrowed storage is no longer used.
    using Deallocator = std::function<void(void* data)>;
    static constexpr std::size_t storageAlignment = 64;

    // An empty float32 array of shape [] with no elements and no storage.
    MultiArray();
    // Own storage, zero-filled, row-major.
    MultiArray(Shape shape, MultiArrayDataType dataType);
    // Own storage, zero-filled, with the given strides (one per dimension); the storage
    // covers every element the strides reach.
    MultiArray(Shape shape, MultiArrayDataType dataType, Strides strides);
    // Borrowed storage: `data`, aligned for the element type, must hold storageSpan()
    // elements and stay valid until `deallocator` runs. The deallocator runs exactly once:
    // when the last handle or view goes, or at once when the constructor throws. It may
    // be empty.
    MultiArray(void* data, Shape shape, MultiArrayDataType dataType, Strides strides, Deallocator deallocator);

    // A zero-copy view into `source`'s storage starting `offset` elements after its data
    // pointer, with `strides` (row-major when absent). The view keeps the storage alive.
    // Throws viewOutOfBounds when the view would reach past the source's storage.
    static MultiArray view(const MultiArray& source, std::size_t offset, Shape shape,
                           std::optional<Strides> strides = std::nullopt);

    MultiArrayDataType dataType() const;
    const Shape& shape() const;
    const Strides& strides() const;
    std::size_t rank() const { return shape().size(); }
    // Number of elements: the product of the extents (0 for the empty shape).
    std::size_t count() const;
    // Elements of storage the array covers from its data pointer: through the farthest
    // element the strides reach, and at least the outermost stride times the outermost
    // extent (a padded layout's last row runs to its pitch). 0 without elements.
    std::size_t storageSpan() const;
    // True when the strides are the row-major ones of the shape.
    bool isContiguous() const;

    // The first element's storage; null for an empty array.
    void* dataPointer() const;
    // Typed storage; throws dataTypeMismatch when T is not the element type.
    template <class T>
    T* data() const {
        constexpr auto type = dataTypeOf<T>();
        static_assert(type.has_value(), "not a multi-array element type");
        requireType(*type);
        return static_cast<T*>(dataPointer());
    }

    // Storage offset (in elements) of a logical element: `flatIndex` counts row-major
    // over the shape; a multi-index has one entry per dimension. Throws indexOutOfRange.
    std::size_t offsetOf(std::size_t flatIndex) const;
    std::size_t offsetOf(std::span<const std::size_t> index) const;
    std::size_t offsetOf(std::initializer_list<std::size_t> index) const {
        return offsetOf(std::span<const std::size_t>(index.begin(), index.size()));
    }

    // Element values as double (float16 widened exactly), by flat or multi-index.
    double value(std::size_t flatIndex) const;
    double value(std::span<const std::size_t> index) const;
    double value(std::initializer_list<std::size_t> index) const {
        return value(std::span<const std::size_t>(index.begin(), index.size()));
    }
    // Stores a value converted to the element type: floats round to nearest, int32 and
    // int8 truncate toward zero and saturate (NaN stores 0).
    void setValue(std::size_t flatIndex, double v) const;
    void setValue(std::span<const std::size_t> index, double v) const;
    void setValue(std::initializer_list<std::size_t> index, double v) const {
        setValue(std::span<const std::size_t>(index.begin(), index.size()), v);
    }

    // Every logical element set to `v` (padding between rows is left alone).
    void fill(double v) const;
    // Every storage byte the array spans set to zero, padding included.
    void zeroStorage() const;

    // Copies every element of `source` (same shape, any element type, any strides) into
    // this array, converting the values. Overlapping storage is handled. Throws
    // shapeMismatch.
    void copyFrom(const MultiArray& source) const;
    // A new row-major array of `type` holding this array's values.
    MultiArray convertedTo(MultiArrayDataType type) const;
    // A new row-major array of the same type and values.
    MultiArray clone() const;

    // The logical elements in row-major order, converted to T (float, double, int32_t,
    // int8_t or Float16); and the reverse (`values.size()` must equal count(), else shapeMismatch).
    template <class T>
    std::vector<T> toVector() const;
    template <class T>
    void assign(std::span<const T> values) const;
    template <class T>
    void assign(std::initializer_list<T> values) const {
        assign(std::span<const T>(values.begin(), values.size()));
    }

    // True when both handles refer to the same array object.
    bool isSameArray(const MultiArray& other) const { return impl_ == other.impl_; }
    // True when the storage both arrays reach overlaps.
    bool overlaps(const MultiArray& other) const;

    struct Impl;

private:
    void requireType(MultiArrayDataType type) const;
    std::shared_ptr<const Impl> impl_;
};

extern template std::vector<float> MultiArray::toVector<float>() const;
extern template std::vector<double> MultiArray::toVector<double>() const;
extern template std::vector<std::int32_t> MultiArray::toVector<std::int32_t>() const;
extern template std::vector<Float16> MultiArray::toVector<Float16>() const;
extern template std::vector<std::int8_t> MultiArray::toVector<std::int8_t>() const;
extern template void MultiArray::assign<float>(std::span<const float>) const;
extern template void MultiArray::assign<double>(std::span<const double>) const;
extern template void MultiArray::assign<std::int32_t>(std::span<const std::int32_t>) const;
extern template void MultiArray::assign<Float16>(std::span<const Float16>) const;
extern template void MultiArray::assign<std::int8_t>(std::span<const std::int8_t>) const;

}  // namespace platform::ml
