/*
 * Implements the shared, strided multi-array. Every handle points at a const Impl holding the
 * element type, shape, strides, derived element count and storage span, a data pointer, and a
 * shared Storage that releases owned or borrowed memory when the last handle or view drops it.
 * Each constructor runs computeLayout first, which rejects overflowing shapes and strides before
 * any storage is used. Element access turns a flat index or multi-index into a storage offset and
 * converts through double. Bulk operations walk the innermost rows with forEachRow and pass each
 * row to a converter chosen by source and destination element type.
 */
#include "Platform/ML/MultiArray.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace platform::ml {

// A value outside the enumerators falls out of the switch and gets "unknown".
std::string_view name(MultiArrayDataType type) {
    switch (type) {
    case MultiArrayDataType::float16: return "float16";
    case MultiArrayDataType::float32: return "float32";
    case MultiArrayDataType::float64: return "float64";
    case MultiArrayDataType::int32: return "int32";
    case MultiArrayDataType::int8: return "int8";
    }
    return "unknown";
}

std::string describeShape(std::span<const std::size_t> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(values[i]);
    }
    return out + "]";
}

// Walks from the last dimension inward, so each stride is the product of all later extents. A zero
// extent counts as 1, so outer strides stay nonzero: [2, 0, 4] gives [4, 4, 1].
Strides rowMajorStrides(std::span<const std::size_t> shape) {
    Strides strides(shape.size(), 1);
    std::size_t step = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = step;
        step *= std::max<std::size_t>(shape[i], 1);
    }
    return strides;
}

// ---------------------------------------------------------------------------------------
// Errors

std::string_view MultiArrayError::sentence(Kind kind) {
    switch (kind) {
    case Kind::invalidShape: return "Invalid multi-array shape";
    case Kind::invalidStrides: return "Invalid multi-array strides";
    case Kind::indexOutOfRange: return "Multi-array index out of range";
    case Kind::dataTypeMismatch: return "Multi-array element type mismatch";
    case Kind::shapeMismatch: return "Multi-array shapes differ";
    case Kind::viewOutOfBounds: return "Multi-array view reaches past its source";
    case Kind::allocationFailed: return "Failed to allocate multi-array storage";
    case Kind::invalidStorage: return "Invalid multi-array storage";
    }
    return "Multi-array error";
}

// Message built as in ModelError: the sentence, plus ": " and the detail only when the detail is
// non-empty.
MultiArrayError::MultiArrayError(Kind kind, const std::string& detail)
    : std::runtime_error(detail.empty() ? std::string(sentence(kind)) : std::string(sentence(kind)) + ": " + detail),
      kind_(kind),
      detail_(detail) {}

// ---------------------------------------------------------------------------------------
// Storage and layout

namespace {

// Releases one block by exactly one path: std::free for a block from aligned_alloc, otherwise the
// caller's deallocator if one was given. Copying is deleted, so only the shared_ptr's single
// object ever runs the release.
struct Storage {
    void* block = nullptr;
    MultiArray::Deallocator deallocator;
    bool ownsAlignedBlock = false;

    Storage() = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage() {
        if (ownsAlignedBlock) {
            std::free(block);
        } else if (deallocator) {
            // The destructor is implicitly noexcept, so an exception escaping here would call
            // std::terminate. It is swallowed instead.
            try {
                deallocator(block);
            } catch (...) {
                // A release callback has nowhere to report to.
            }
        }
    }
};

// Both helpers return true when the result fits in size_t; on overflow they return false and out
// holds the wrapped value.
bool multiplyChecked(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool addChecked(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace

// count is the product of the extents, and span is the number of elements from data through the
// last one the strides reach. For a view, data points inside storage rather than at its start.
// Handles share the Impl as const, so these fields never change after construction.
struct MultiArray::Impl {
    std::shared_ptr<Storage> storage;
    std::byte* data = nullptr;
    MultiArrayDataType type = MultiArrayDataType::float32;
    Shape shape;
    Strides strides;
    std::size_t count = 0;
    std::size_t span = 0;
};

namespace {

using Impl = MultiArray::Impl;

// Fills count and span, validating the layout (sizes must not overflow).
void computeLayout(Impl& impl) {
    if (impl.strides.size() != impl.shape.size())
        throw MultiArrayError(MultiArrayError::Kind::invalidStrides,
                              describeShape(impl.strides) + " for shape " + describeShape(impl.shape));
    // The empty shape [] has no elements, not one, so the product starts at 0 there.
    std::size_t count = impl.shape.empty() ? 0 : 1;
    for (std::size_t extent : impl.shape)
        if (!multiplyChecked(count, extent, count))
            throw MultiArrayError(MultiArrayError::Kind::invalidShape, describeShape(impl.shape));
    impl.count = count;
    impl.span = 0;
    // A zero count (shape [] or any zero extent) keeps span at 0 and skips the loop below, where
    // shape[i] - 1 would wrap for a zero extent.
    if (count == 0) return;

    std::size_t farthest = 0;
    for (std::size_t i = 0; i < impl.shape.size(); ++i) {
        std::size_t reach = 0;
        // farthest is the sum of (extent - 1) * stride. Example: shape [2, 3] with strides [4, 1]
        // gives 1*4 + 2*1 = 6, so span is 7 before the padding rule.
        if (!multiplyChecked(impl.shape[i] - 1, impl.strides[i], reach) || !addChecked(farthest, reach, farthest))
            throw MultiArrayError(MultiArrayError::Kind::invalidStrides,
                                  describeShape(impl.strides) + " for shape " + describeShape(impl.shape));
    }
    std::size_t span = farthest + 1;
    // A padded layout's storage runs to the end of its last padded row.
    std::size_t outer = 0;
    // Continuing the example, 2 * 4 = 8 raises span to 8, so the last padded row is covered. If
    // this product overflows, the rule is skipped and span stays farthest + 1.
    if (multiplyChecked(impl.shape[0], impl.strides[0], outer)) span = std::max(span, outer);
    std::size_t bytes = 0;
    // Checking that the byte count fits here lets allocate and zeroStorage multiply span by the
    // element size without overflow.
    if (!multiplyChecked(span, elementSize(impl.type), bytes))
        throw MultiArrayError(MultiArrayError::Kind::invalidStrides,
                              describeShape(impl.strides) + " for shape " + describeShape(impl.shape));
    impl.span = span;
}

std::shared_ptr<const Impl> emptyImpl() {
    // One static empty Impl is shared by every default-constructed array, so default construction
    // allocates nothing.
    static const std::shared_ptr<const Impl> empty = std::make_shared<Impl>();
    return empty;
}

std::shared_ptr<Impl> allocate(Shape shape, MultiArrayDataType type, Strides strides) {
    auto impl = std::make_shared<Impl>();
    impl->type = type;
    impl->shape = std::move(shape);
    impl->strides = std::move(strides);
    computeLayout(*impl);

    const std::size_t bytes = impl->span * elementSize(type);
    std::size_t rounded = 0;
    if (!addChecked(bytes, MultiArray::storageAlignment - 1, rounded))
        throw MultiArrayError(MultiArrayError::Kind::allocationFailed, std::to_string(bytes) + " bytes");
    // Rounds the byte count up to a multiple of 64, with a minimum of 64, because aligned_alloc
    // needs a size that is a multiple of the alignment. Examples: 28 bytes becomes 64, 100 bytes
    // becomes 128, and 0 bytes (no elements) becomes 64.
    rounded = std::max(rounded / MultiArray::storageAlignment * MultiArray::storageAlignment,
                       MultiArray::storageAlignment);
    void* block = std::aligned_alloc(MultiArray::storageAlignment, rounded);
    if (!block) throw MultiArrayError(MultiArrayError::Kind::allocationFailed, std::to_string(rounded) + " bytes");
    // Zeroes the whole rounded block, padding included, which gives owned arrays their zero-filled
    // start.
    std::memset(block, 0, rounded);
    auto storage = std::make_shared<Storage>();
    storage->block = block;
    storage->ownsAlignedBlock = true;
    impl->storage = std::move(storage);
    impl->data = static_cast<std::byte*>(block);
    return impl;
}

// ---------------------------------------------------------------------------------------
// Element conversion

// Round a double to the nearest half, ties to even. Going through float first can round
// twice; the float's half is off by at most one step, so its neighbours settle it.
std::uint16_t doubleToHalfBits(double v) {
    const float f = static_cast<float>(v);
    const std::uint16_t h = floatToHalfBits(f);
    // When v is NaN or exactly a float, rounding through float happened only once, so its result
    // stands.
    if (std::isnan(v) || static_cast<double>(f) == v) return h;
    const std::uint16_t sign = h & 0x8000u;
    const std::uint16_t magnitude = h & 0x7FFFu;
    const double target = std::fabs(v);
    // Infinity stands at 65536 for rounding: values from 65520 up round to it.
    auto valueOf = [](std::uint16_t m) {
        return m == 0x7C00u ? 65536.0 : static_cast<double>(halfBitsToFloat(m));
    };
    std::uint16_t best = magnitude;
    double bestDistance = std::fabs(valueOf(magnitude) - target);
    // Tries the bit patterns one step below and one step above. Positive half magnitudes order the
    // same way as their bit patterns, so these are the adjacent values.
    for (int delta : {-1, 1}) {
        const int candidate = static_cast<int>(magnitude) + delta;
        // Skips anything below zero or above the infinity pattern 0x7C00, so a NaN pattern is
        // never chosen.
        if (candidate < 0 || candidate > 0x7C00) continue;
        const double distance = std::fabs(valueOf(static_cast<std::uint16_t>(candidate)) - target);
        // On an exact tie, the even bit pattern wins; that is the one with the even mantissa,
        // which gives ties-to-even.
        if (distance < bestDistance || (distance == bestDistance && (candidate & 1) == 0)) {
            best = static_cast<std::uint16_t>(candidate);
            bestDistance = distance;
        }
    }
    return static_cast<std::uint16_t>(sign | best);
}

// The range is checked before casting because converting an out-of-range double to an integer is
// undefined behaviour in C++. The cast truncates toward zero: 3.9 gives 3, -3.9 gives -3, and 1e10
// saturates to INT32_MAX.
std::int32_t doubleToInt32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// Same rules at int8 width: 200.0 gives 127, -1.5 gives -1, and NaN gives 0.
std::int8_t doubleToInt8(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 127.0) return std::numeric_limits<std::int8_t>::max();
    if (v <= -128.0) return std::numeric_limits<std::int8_t>::min();
    return static_cast<std::int8_t>(v);
}

// memcpy reads elements from any address, aligned or not. Every element type widens to double
// exactly. A value outside the enumerators reads as 0.
double readElement(MultiArrayDataType type, const std::byte* p) {
    switch (type) {
    case MultiArrayDataType::float16: {
        std::uint16_t bits;
        std::memcpy(&bits, p, 2);
        return halfBitsToFloat(bits);
    }
    case MultiArrayDataType::float32: {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    case MultiArrayDataType::float64: {
        double v;
        std::memcpy(&v, p, 8);
        return v;
    }
    case MultiArrayDataType::int32: {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    case MultiArrayDataType::int8: {
        std::int8_t v;
        std::memcpy(&v, p, 1);
        return v;
    }
    }
    return 0;
}

// p must have room for elementSize(type) bytes. Float16 rounds through doubleToHalfBits, and the
// integer types saturate.
void writeElement(MultiArrayDataType type, std::byte* p, double v) {
    switch (type) {
    case MultiArrayDataType::float16: {
        const std::uint16_t bits = doubleToHalfBits(v);
        std::memcpy(p, &bits, 2);
        return;
    }
    case MultiArrayDataType::float32: {
        const float f = static_cast<float>(v);
        std::memcpy(p, &f, 4);
        return;
    }
    case MultiArrayDataType::float64: std::memcpy(p, &v, 8); return;
    case MultiArrayDataType::int32: {
        const std::int32_t i = doubleToInt32(v);
        std::memcpy(p, &i, 4);
        return;
    }
    case MultiArrayDataType::int8: {
        const std::int8_t i = doubleToInt8(v);
        std::memcpy(p, &i, 1);
        return;
    }
    }
}

// Calls rowFn(firstOffset, otherFirstOffset) for every innermost row, in row-major order;
// offsets are in elements, for the layout `strides` and a second layout `otherStrides`
// of the same shape.
template <class Fn>
void forEachRow(const Shape& shape, const Strides& strides, const Strides& otherStrides, Fn&& rowFn) {
    const std::size_t rank = shape.size();
    if (rank == 0) return;
    for (std::size_t extent : shape)
        if (extent == 0) return;
    if (rank == 1) {
        rowFn(std::size_t{0}, std::size_t{0});
        return;
    }
    // Indexes only the outer rank - 1 dimensions; the innermost dimension is the row that rowFn
    // covers.
    std::vector<std::size_t> index(rank - 1, 0);
    std::size_t offset = 0;
    std::size_t otherOffset = 0;
    while (true) {
        rowFn(offset, otherOffset);
        // Advance the outer index like an odometer; a carry out of dimension 0 ends it.
        std::size_t d = rank - 1;
        while (true) {
            if (d == 0) return;
            --d;
            if (++index[d] < shape[d]) {
                offset += strides[d];
                otherOffset += otherStrides[d];
                break;
            }
            index[d] = 0;
            offset -= (shape[d] - 1) * strides[d];
            otherOffset -= (shape[d] - 1) * otherStrides[d];
        }
    }
}

// Storage types per element type; float16 is handled through its bits.
template <MultiArrayDataType T>
struct StorageOf;
template <>
struct StorageOf<MultiArrayDataType::float16> {
    using type = std::uint16_t;
};
template <>
struct StorageOf<MultiArrayDataType::float32> {
    using type = float;
};
template <>
struct StorageOf<MultiArrayDataType::float64> {
    using type = double;
};
template <>
struct StorageOf<MultiArrayDataType::int32> {
    using type = std::int32_t;
};
template <>
struct StorageOf<MultiArrayDataType::int8> {
    using type = std::int8_t;
};

// Strides are in elements and n is the row length. When both rows are contiguous: a same-type copy
// uses memmove, which allows overlapping rows, and float32/float16 go through the bulk converters.
// All other cases convert one element at a time.
template <MultiArrayDataType S, MultiArrayDataType D>
void convertRow(const std::byte* src, std::size_t srcStride, std::byte* dst, std::size_t dstStride, std::size_t n) {
    using SourceT = typename StorageOf<S>::type;
    using DestT = typename StorageOf<D>::type;
    if (srcStride == 1 && dstStride == 1) {
        if constexpr (S == D) {
            std::memmove(dst, src, n * sizeof(SourceT));
            return;
        } else if constexpr (S == MultiArrayDataType::float32 && D == MultiArrayDataType::float16) {
            // The arrays' storage is suitably aligned for their element types.
            convertFloat32ToFloat16(reinterpret_cast<const float*>(src), reinterpret_cast<std::uint16_t*>(dst), n);
            return;
        } else if constexpr (S == MultiArrayDataType::float16 && D == MultiArrayDataType::float32) {
            convertFloat16ToFloat32(reinterpret_cast<const std::uint16_t*>(src), reinterpret_cast<float*>(dst), n);
            return;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        SourceT s;
        std::memcpy(&s, src + i * srcStride * sizeof(SourceT), sizeof(SourceT));
        DestT d;
        if constexpr (S == D) {
            d = s;
        } else if constexpr (S == MultiArrayDataType::float32 && D == MultiArrayDataType::float16) {
            // Converts float32 to half bits directly, in a single rounding step.
            d = floatToHalfBits(s);
        } else if constexpr (S == MultiArrayDataType::float16 && D == MultiArrayDataType::float32) {
            d = halfBitsToFloat(s);
        } else {
            // Every other pair goes through double, so the target type's rules apply. Example:
            // float64 1e10 to int32 stores INT32_MAX.
            std::byte tmp[sizeof(DestT)];
            writeElement(D, tmp, readElement(S, reinterpret_cast<const std::byte*>(&s)));
            std::memcpy(&d, tmp, sizeof(DestT));
        }
        std::memcpy(dst + i * dstStride * sizeof(DestT), &d, sizeof(DestT));
    }
}

using RowConverter = void (*)(const std::byte*, std::size_t, std::byte*, std::size_t, std::size_t);

template <MultiArrayDataType S>
RowConverter converterTo(MultiArrayDataType d) {
    switch (d) {
    case MultiArrayDataType::float16: return &convertRow<S, MultiArrayDataType::float16>;
    case MultiArrayDataType::float32: return &convertRow<S, MultiArrayDataType::float32>;
    case MultiArrayDataType::float64: return &convertRow<S, MultiArrayDataType::float64>;
    case MultiArrayDataType::int32: return &convertRow<S, MultiArrayDataType::int32>;
    case MultiArrayDataType::int8: return &convertRow<S, MultiArrayDataType::int8>;
    }
    return nullptr;
}

// Picks one of the 25 convertRow instantiations by source type, then destination type. nullptr
// comes back only for values outside the enumerators.
RowConverter converter(MultiArrayDataType s, MultiArrayDataType d) {
    switch (s) {
    case MultiArrayDataType::float16: return converterTo<MultiArrayDataType::float16>(d);
    case MultiArrayDataType::float32: return converterTo<MultiArrayDataType::float32>(d);
    case MultiArrayDataType::float64: return converterTo<MultiArrayDataType::float64>(d);
    case MultiArrayDataType::int32: return converterTo<MultiArrayDataType::int32>(d);
    case MultiArrayDataType::int8: return converterTo<MultiArrayDataType::int8>(d);
    }
    return nullptr;
}

// Copies all elements between two layouts of one shape, converting element types.
void copyElements(const std::byte* src, MultiArrayDataType srcType, const Strides& srcStrides, std::byte* dst,
                  MultiArrayDataType dstType, const Strides& dstStrides, const Shape& shape) {
    if (shape.empty()) return;
    const RowConverter convert = converter(srcType, dstType);
    const std::size_t n = shape.back();
    const std::size_t srcInner = srcStrides.back();
    const std::size_t dstInner = dstStrides.back();
    const std::size_t srcSize = elementSize(srcType);
    const std::size_t dstSize = elementSize(dstType);
    forEachRow(shape, srcStrides, dstStrides, [&](std::size_t srcOffset, std::size_t dstOffset) {
        convert(src + srcOffset * srcSize, srcInner, dst + dstOffset * dstSize, dstInner, n);
    });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// MultiArray

MultiArray::MultiArray() : impl_(emptyImpl()) {}

MultiArray::MultiArray(Shape shape, MultiArrayDataType dataType) {
    // The strides are computed before shape is moved into allocate, because the move leaves shape
    // empty.
    Strides strides = rowMajorStrides(shape);
    impl_ = allocate(std::move(shape), dataType, std::move(strides));
}

MultiArray::MultiArray(Shape shape, MultiArrayDataType dataType, Strides strides)
    : impl_(allocate(std::move(shape), dataType, std::move(strides))) {}

MultiArray::MultiArray(void* data, Shape shape, MultiArrayDataType dataType, Strides strides, Deallocator deallocator) {
    // Own the release callback first, so that it runs even when the layout is rejected.
    auto storage = std::make_shared<Storage>();
    storage->block = data;
    storage->deallocator = std::move(deallocator);
    auto impl = std::make_shared<Impl>();
    impl->type = dataType;
    impl->shape = std::move(shape);
    impl->strides = std::move(strides);
    impl->storage = std::move(storage);
    computeLayout(*impl);
    // Null data is accepted only when there are no elements to store.
    if (impl->count > 0 && data == nullptr)
        throw MultiArrayError(MultiArrayError::Kind::invalidStorage, "no storage for " + describeShape(impl->shape));
    // A null pointer passes the alignment check. A misaligned one throws after storage exists, so
    // the deallocator still runs when the Storage is freed.
    if (reinterpret_cast<std::uintptr_t>(data) % elementSize(dataType) != 0)
        throw MultiArrayError(MultiArrayError::Kind::invalidStorage,
                              "not aligned for " + std::string(name(dataType)) + " elements");
    impl->data = static_cast<std::byte*>(data);
    impl_ = std::move(impl);
}

MultiArray MultiArray::view(const MultiArray& source, std::size_t offset, Shape shape, std::optional<Strides> strides) {
    auto impl = std::make_shared<Impl>();
    impl->type = source.impl_->type;
    // The strides must be derived from shape before the next line moves it. The view keeps its
    // source's element type, so offset counts elements of that type.
    impl->strides = strides ? std::move(*strides) : rowMajorStrides(shape);
    impl->shape = std::move(shape);
    computeLayout(*impl);
    std::size_t end = 0;
    // The view must end within the source's span. Example: a source span of 8 and a view of shape
    // [4] allow offsets 0 through 4; offset 5 throws.
    if (!addChecked(offset, impl->span, end) || end > source.impl_->span ||
        (impl->count > 0 && source.impl_->data == nullptr))
        throw MultiArrayError(MultiArrayError::Kind::viewOutOfBounds,
                              "offset " + std::to_string(offset) + " + " + std::to_string(impl->span) +
                                  " elements > " + std::to_string(source.impl_->span));
    // Sharing the Storage keeps borrowed or owned memory alive for as long as the view exists,
    // even after every handle to the source is gone.
    impl->storage = source.impl_->storage;
    impl->data = source.impl_->data ? source.impl_->data + offset * elementSize(impl->type) : nullptr;
    MultiArray result;
    result.impl_ = std::move(impl);
    return result;
}

MultiArrayDataType MultiArray::dataType() const { return impl_->type; }
const Shape& MultiArray::shape() const { return impl_->shape; }
const Strides& MultiArray::strides() const { return impl_->strides; }
std::size_t MultiArray::count() const { return impl_->count; }
std::size_t MultiArray::storageSpan() const { return impl_->span; }
void* MultiArray::dataPointer() const { return impl_->data; }

// Compares strides only. A padded layout, for example shape [2, 3] with strides [4, 1], is not
// contiguous.
bool MultiArray::isContiguous() const { return impl_->strides == rowMajorStrides(impl_->shape); }

void MultiArray::requireType(MultiArrayDataType type) const {
    if (type != impl_->type)
        throw MultiArrayError(MultiArrayError::Kind::dataTypeMismatch,
                              "expected " + std::string(name(type)) + ", got " + std::string(name(impl_->type)));
}

std::size_t MultiArray::offsetOf(std::size_t flatIndex) const {
    if (flatIndex >= impl_->count)
        throw MultiArrayError(MultiArrayError::Kind::indexOutOfRange,
                              std::to_string(flatIndex) + " of " + std::to_string(impl_->count) + " elements");
    std::size_t offset = 0;
    // Peels off the last dimension first. Example: shape [2, 3], strides [4, 1], flat index 4: 4 %
    // 3 = 1 gives 1, then 1 % 2 = 1 gives 4, so the offset is 5.
    for (std::size_t d = impl_->shape.size(); d-- > 0;) {
        offset += (flatIndex % impl_->shape[d]) * impl_->strides[d];
        flatIndex /= impl_->shape[d];
    }
    return offset;
}

std::size_t MultiArray::offsetOf(std::span<const std::size_t> index) const {
    // Requiring count > 0 makes every index fail on an array with a zero extent or shape [].
    bool valid = index.size() == impl_->shape.size() && impl_->count > 0;
    std::size_t offset = 0;
    for (std::size_t d = 0; valid && d < index.size(); ++d) {
        valid = index[d] < impl_->shape[d];
        offset += index[d] * impl_->strides[d];
    }
    if (!valid)
        throw MultiArrayError(MultiArrayError::Kind::indexOutOfRange,
                              describeShape(index) + " in shape " + describeShape(impl_->shape));
    return offset;
}

double MultiArray::value(std::size_t flatIndex) const {
    // The offset is counted in elements and scaled to bytes by the element size. offsetOf throws
    // before any read on a bad index.
    return readElement(impl_->type, impl_->data + offsetOf(flatIndex) * elementSize(impl_->type));
}

double MultiArray::value(std::span<const std::size_t> index) const {
    return readElement(impl_->type, impl_->data + offsetOf(index) * elementSize(impl_->type));
}

void MultiArray::setValue(std::size_t flatIndex, double v) const {
    writeElement(impl_->type, impl_->data + offsetOf(flatIndex) * elementSize(impl_->type), v);
}

void MultiArray::setValue(std::span<const std::size_t> index, double v) const {
    writeElement(impl_->type, impl_->data + offsetOf(index) * elementSize(impl_->type), v);
}

void MultiArray::fill(double v) const {
    if (impl_->count == 0) return;
    const std::size_t size = elementSize(impl_->type);
    // Eight bytes hold the widest element. The value is encoded once and copied to each element,
    // so padding between rows is not written.
    std::byte pattern[8];
    writeElement(impl_->type, pattern, v);
    const std::size_t n = impl_->shape.back();
    const std::size_t inner = impl_->strides.back();
    forEachRow(impl_->shape, impl_->strides, impl_->strides, [&](std::size_t offset, std::size_t) {
        std::byte* row = impl_->data + offset * size;
        for (std::size_t i = 0; i < n; ++i) std::memcpy(row + i * inner * size, pattern, size);
    });
}

void MultiArray::zeroStorage() const {
    // Covers only this array's span from its data pointer. For a view, that is its own window, not
    // the whole source storage.
    if (impl_->data) std::memset(impl_->data, 0, impl_->span * elementSize(impl_->type));
}

bool MultiArray::overlaps(const MultiArray& other) const {
    // Compares half-open byte ranges. Interleaved strided arrays can report overlap even when they
    // share no element, and an array without storage never overlaps.
    if (!impl_->data || !other.impl_->data || impl_->span == 0 || other.impl_->span == 0) return false;
    const auto a = reinterpret_cast<std::uintptr_t>(impl_->data);
    const auto aEnd = a + impl_->span * elementSize(impl_->type);
    const auto b = reinterpret_cast<std::uintptr_t>(other.impl_->data);
    const auto bEnd = b + other.impl_->span * elementSize(other.impl_->type);
    return a < bEnd && b < aEnd;
}

void MultiArray::copyFrom(const MultiArray& source) const {
    if (source.impl_->shape != impl_->shape)
        throw MultiArrayError(MultiArrayError::Kind::shapeMismatch,
                              describeShape(source.impl_->shape) + " and " + describeShape(impl_->shape));
    if (impl_->count == 0) return;
    const bool sameLayout = source.impl_->data == impl_->data && source.impl_->type == impl_->type &&
                            source.impl_->strides == impl_->strides;
    // Same pointer, type and strides means that in-place conversion would change nothing.
    if (sameLayout) return;  // every element already is its own source
    if (overlaps(source)) {
        // Read everything before writing anything.
        const MultiArray staged = source.clone();
        copyElements(staged.impl_->data, staged.impl_->type, staged.impl_->strides, impl_->data, impl_->type,
                     impl_->strides, impl_->shape);
        return;
    }
    copyElements(source.impl_->data, source.impl_->type, source.impl_->strides, impl_->data, impl_->type,
                 impl_->strides, impl_->shape);
}

MultiArray MultiArray::convertedTo(MultiArrayDataType type) const {
    // Shape [] returns a storage-less array of the requested type. Shapes with a zero extent go
    // through the constructor, and copyElements finds no rows.
    if (impl_->shape.empty()) {
        MultiArray empty;
        auto impl = std::make_shared<Impl>();
        impl->type = type;
        empty.impl_ = std::move(impl);
        return empty;
    }
    MultiArray result(impl_->shape, type);
    copyElements(impl_->data, impl_->type, impl_->strides, result.impl_->data, type, result.impl_->strides,
                 impl_->shape);
    return result;
}

// Converting to its own type always yields new row-major storage, independent of this array.
MultiArray MultiArray::clone() const { return convertedTo(impl_->type); }

template <class T>
std::vector<T> MultiArray::toVector() const {
    // Dereferencing an empty optional is not a constant expression, so an unsupported T fails at
    // compile time.
    constexpr MultiArrayDataType type = *dataTypeOf<T>();
    std::vector<T> out(impl_->count);
    if (impl_->count == 0) return out;
    // The vector is filled as a row-major layout, whatever this array's strides are.
    copyElements(impl_->data, impl_->type, impl_->strides, reinterpret_cast<std::byte*>(out.data()), type,
                 rowMajorStrides(impl_->shape), impl_->shape);
    return out;
}

template <class T>
void MultiArray::assign(std::span<const T> values) const {
    constexpr MultiArrayDataType type = *dataTypeOf<T>();
    if (values.size() != impl_->count)
        throw MultiArrayError(MultiArrayError::Kind::shapeMismatch,
                              std::to_string(values.size()) + " values for shape " + describeShape(impl_->shape));
    if (impl_->count == 0) return;
    // The values are read as a row-major layout and written through this array's strides,
    // converting to its element type.
    copyElements(reinterpret_cast<const std::byte*>(values.data()), type, rowMajorStrides(impl_->shape), impl_->data,
                 impl_->type, impl_->strides, impl_->shape);
}

// These explicit instantiations match the extern declarations in the header, so other translation
// units link against these definitions.
template std::vector<float> MultiArray::toVector<float>() const;
template std::vector<double> MultiArray::toVector<double>() const;
template std::vector<std::int32_t> MultiArray::toVector<std::int32_t>() const;
template std::vector<Float16> MultiArray::toVector<Float16>() const;
template std::vector<std::int8_t> MultiArray::toVector<std::int8_t>() const;
template void MultiArray::assign<float>(std::span<const float>) const;
template void MultiArray::assign<double>(std::span<const double>) const;
template void MultiArray::assign<std::int32_t>(std::span<const std::int32_t>) const;
template void MultiArray::assign<Float16>(std::span<const Float16>) const;
template void MultiArray::assign<std::int8_t>(std::span<const std::int8_t>) const;

}  // namespace platform::ml
