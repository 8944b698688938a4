/*
 * Builds and moves model arrays whose innermost rows are padded to a multiple of the tile size and
 * whose storage is aligned, and wraps them for one owner with a named pool.
 * calculateOptimalStrides fixes the padded layout that createAlignedArray allocates, that span
 * measures, and that views and conversions reuse when no strides are given. forEachRow walks the
 * outer indices, so strideAwareCopy and convertToFloat16 can treat each innermost row as one
 * contiguous run. ANEMemoryOptimizer rethrows allocation failures as DiarizerError and guards its
 * pool with bufferLock_, so pool calls from several threads run one at a time, allocation
 * included.
 */
#include "Sonorin/Shared/ANEMemory.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>

#include "Sonorin/Shared/DiarizerError.h"

namespace sonorin {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;
using platform::ml::Strides;

namespace {

// Reached past the switch only for a value outside the three kinds, which gets the generic text.
const char* errorText(ANEMemoryUtils::ANEMemoryError::Kind kind) {
    switch (kind) {
        case ANEMemoryUtils::ANEMemoryError::Kind::allocationFailed: return "ANE memory error: allocationFailed";
        case ANEMemoryUtils::ANEMemoryError::Kind::invalidShape: return "ANE memory error: invalidShape";
        case ANEMemoryUtils::ANEMemoryError::Kind::unsupportedDataType: return "ANE memory error: unsupportedDataType";
    }
    return "ANE memory error";
}

std::size_t product(const Shape& shape) {
    // An empty shape counts as 0 elements here, not 1, so the optimizer's bounds check treats a
    // rank-0 view as holding nothing.
    if (shape.empty()) return 0;
    return std::accumulate(shape.begin(), shape.end(), std::size_t{1}, std::multiplies<>());
}

// Calls body(sourceRowOffset, destinationRowOffset) for every innermost row, in
// row-major order of the outer indices; offsets in elements.
void forEachRow(const Shape& shape, const Strides& a, const Strides& b,
                const std::function<void(std::size_t, std::size_t)>& body) {
    const std::size_t r = shape.size();
    if (r == 0) return;
    // A rank-1 shape is a single row starting at offset 0 in both arrays.
    if (r == 1) {
        body(0, 0);
        return;
    }
    // rows is the product of the outer extents, e.g. 6 for shape [2,3,20]; any zero outer extent
    // means no calls at all.
    std::size_t rows = 1;
    for (std::size_t k = 0; k + 1 < r; ++k) rows *= shape[k];
    if (rows == 0) return;
    std::vector<std::size_t> index(r - 1, 0);
    for (std::size_t row = 0; row < rows; ++row) {
        std::size_t oa = 0, ob = 0;
        for (std::size_t k = 0; k + 1 < r; ++k) {
            oa += index[k] * a[k];
            ob += index[k] * b[k];
        }
        body(oa, ob);
        // Odometer step: the last outer index advances first and carries leftward, e.g. [0,2]
        // under shape [2,3,…] becomes [1,0]; after the final row the carry runs off the front.
        for (std::size_t k = r - 1; k-- > 0;) {
            if (++index[k] < shape[k]) break;
            index[k] = 0;
        }
    }
}

}  // namespace

namespace ANEMemoryUtils {

ANEMemoryError::ANEMemoryError(Kind kind) : std::runtime_error(errorText(kind)), kind_(kind) {}

std::size_t getElementSize(MultiArrayDataType dataType) {
    switch (dataType) {
        case MultiArrayDataType::float16: return 2;
        case MultiArrayDataType::float64: return 8;
        // Every type other than float16 and float64, int32 included, is taken as four bytes wide.
        default: return 4;
    }
}

Strides calculateOptimalStrides(const Shape& shape) {
    if (shape.empty()) return {};
    if (shape.size() == 1) return {1};
    Strides strides(shape.size(), 1);
    const std::size_t inner = shape.back();
    // Shape [2,3,20] gives pitch (20+15)/16·16 = 32 and strides [96,32,1]; an inner extent of 32
    // keeps pitch 32.
    const std::size_t pitch = (inner + aneTileSize - 1) / aneTileSize * aneTileSize;
    std::size_t running = pitch;
    for (std::size_t k = shape.size() - 1; k-- > 0;) {
        strides[k] = running;
        running *= shape[k];
    }
    return strides;
}

std::size_t span(const Shape& shape, const Strides& strides) {
    if (shape.empty() || strides.empty()) return 0;
    // The first stride already holds all inner padding, so [2,3,20] with strides [96,32,1] spans
    // 192 elements, not 120.
    return strides[0] * shape[0];
}

MultiArray createAlignedArray(const Shape& shape, MultiArrayDataType dataType, bool zeroClear) {
    Strides strides = calculateOptimalStrides(shape);
    std::size_t bytes = span(shape, strides) * getElementSize(dataType);
    // aligned_alloc needs a size that is a multiple of the alignment: 192 float32 elements are 768
    // bytes and stay so, while a rank-1 [10] float16 array's 20 bytes become 64.
    bytes = (bytes + aneAlignment - 1) / aneAlignment * aneAlignment;
    // A zero-element shape still gets one alignment-sized block, so a zero-byte allocation is
    // never requested.
    if (bytes == 0) bytes = aneAlignment;
    void* block = std::aligned_alloc(aneAlignment, bytes);
    if (!block) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    if (zeroClear) std::memset(block, 0, bytes);
    // The deleter owns the block only once MultiArray is built; if construction throws, the block
    // is freed here and the exception continues.
    try {
        return MultiArray(block, shape, dataType, strides, [](void* p) { std::free(p); });
    } catch (...) {
        std::free(block);
        throw;
    }
}

MultiArray createZeroCopyView(const MultiArray& source, std::size_t offset, const Shape& shape,
                              const std::optional<Strides>& strides) {
    Strides s = strides ? *strides : calculateOptimalStrides(shape);
    const std::size_t es = getElementSize(source.dataType());
    const std::size_t viewSpan = span(shape, s);
    const std::size_t sourceSpan = span(source.shape(), source.strides());
    // Source [4,16] with strides [16,1] spans 64 elements: a [2,16] view at offset 32 reaches
    // exactly 64 and passes, at offset 33 it throws.
    if ((offset + viewSpan) * es > sourceSpan * es) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    return MultiArray::view(source, offset, shape, s);
}

void strideAwareCopy(const MultiArray& source, const MultiArray& destination) {
    const Shape& shape = source.shape();
    const std::size_t r = shape.size();
    if (r == 0) return;
    if (destination.shape() != shape) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    if (destination.dataType() != source.dataType()) throw ANEMemoryError(ANEMemoryError::Kind::unsupportedDataType);
    const Strides& ss = source.strides();
    const Strides& ds = destination.strides();
    // Both innermost strides must be 1 because each row is moved as one byte run.
    if (ss.size() < r || ds.size() < r || ss[r - 1] != 1 || ds[r - 1] != 1)
        throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    const std::size_t es = getElementSize(source.dataType());
    auto* src = static_cast<const unsigned char*>(source.dataPointer());
    auto* dst = static_cast<unsigned char*>(destination.dataPointer());
    // A missing data pointer on either side makes the call a silent no-op.
    if (!src || !dst) return;
    // Equal strides over equal shapes mean identical layouts, so padding is moved too; memmove
    // tolerates overlapping storage.
    if (ss == ds) {
        std::memmove(dst, src, span(shape, ss) * es);
        return;
    }
    const std::size_t rowBytes = shape[r - 1] * es;
    forEachRow(shape, ss, ds, [&](std::size_t so, std::size_t d) { std::memmove(dst + d * es, src + so * es, rowBytes); });
}

MultiArray convertToFloat16(const MultiArray& source) {
    if (source.dataType() != MultiArrayDataType::float32)
        throw ANEMemoryError(ANEMemoryError::Kind::unsupportedDataType);
    // Zero-cleared so the result's padding holds zeros; an empty shape or zero elements return it
    // unchanged.
    MultiArray result = createAlignedArray(source.shape(), MultiArrayDataType::float16, true);
    const Shape& shape = source.shape();
    if (shape.empty() || source.count() == 0) return result;
    const auto* src = static_cast<const float*>(source.dataPointer());
    auto* dst = static_cast<std::uint16_t*>(result.dataPointer());
    // With a unit innermost stride each source row converts straight into its padded result row;
    // any other layout goes through the result's copyFrom.
    if (source.strides().back() == 1) {
        const std::size_t inner = shape.back();
        forEachRow(shape, source.strides(), result.strides(), [&](std::size_t so, std::size_t d) {
            platform::ml::convertFloat32ToFloat16(src + so, dst + d, inner);
        });
    } else {
        result.copyFrom(source);
    }
    return result;
}

}  // namespace ANEMemoryUtils

// Any exception from the utility, its own ANEMemoryError included, becomes memoryAllocationFailed,
// so callers see only DiarizerError.
MultiArray ANEMemoryOptimizer::createAlignedArray(const Shape& shape, MultiArrayDataType dataType) const {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (...) {
        throw DiarizerError(DiarizerError::Kind::memoryAllocationFailed);
    }
}

MultiArray ANEMemoryOptimizer::createZeroCopyView(const MultiArray& source, const Shape& shape,
                                                  std::size_t offset) const {
    Strides strides = ANEMemoryUtils::calculateOptimalStrides(shape);
    // A [2,10] view at offset 0 of a 20-element source passes this count check, yet its padded
    // span is 32 elements (strides [16,1]).
    if (offset + product(shape) > product(source.shape()))
        throw DiarizerError(DiarizerError::Kind::invalidArrayBounds);
    // The view's padded rows must also stay inside the source's storage.
    if (offset + ANEMemoryUtils::span(shape, strides) > source.storageSpan())
        throw DiarizerError(DiarizerError::Kind::invalidArrayBounds);
    return MultiArray::view(source, offset, shape, strides);
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, const MultiArray& destination,
                                       std::size_t offset, bool pad) const {
    // Non-float32 destinations, offsets past the end and null storage all return without writing;
    // count 100, offset 90 and 20 samples copy 10 with nothing left to pad.
    if (destination.dataType() != MultiArrayDataType::float32) return;
    const std::size_t count = destination.count();
    if (offset > count) return;
    const std::size_t n = std::min(source.size(), count - offset);
    auto* dst = static_cast<float*>(destination.dataPointer());
    if (!dst) return;
    // Count 100, offset 40, 30 samples and pad: one memcpy fills 40…69 and one memset zeroes
    // 70…99.
    if (destination.isContiguous()) {
        if (n > 0) std::memcpy(dst + offset, source.data(), n * sizeof(float));
        if (pad && offset + n < count) std::memset(dst + offset + n, 0, (count - offset - n) * sizeof(float));
        return;
    }
    for (std::size_t i = 0; i < n; ++i) dst[destination.offsetOf(offset + i)] = source[i];
    if (pad)
        for (std::size_t i = offset + n; i < count; ++i) dst[destination.offsetOf(i)] = 0.0f;
}

MultiArray ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const Shape& shape,
                                               MultiArrayDataType dataType) {
    // The lock spans the allocation, so concurrent requests with one key, shape and type create a
    // single buffer; createAlignedArray throws before insert_or_assign, so a failed replacement
    // leaves the old entry.
    std::lock_guard lock(bufferLock_);
    auto it = bufferPool_.find(key);
    if (it != bufferPool_.end() && it->second.shape() == shape && it->second.dataType() == dataType)
        return it->second;
    MultiArray array = createAlignedArray(shape, dataType);
    bufferPool_.insert_or_assign(key, array);
    return array;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const Shape& shape,
                                                MultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    // Replaces the entry unconditionally, even when one of the same shape and type is already
    // there.
    bufferPool_.insert_or_assign(key, createAlignedArray(shape, dataType));
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    bufferPool_.clear();
}

void reset(const MultiArray& array, double value) {
    switch (array.dataType()) {
        // float32 gets the value rounded to float first, e.g. 0.1 becomes 0.100000001490116…;
        // int32 receives the double unchanged.
        case MultiArrayDataType::float32: array.fill(static_cast<double>(static_cast<float>(value))); break;
        case MultiArrayDataType::int32: array.fill(value); break;
        default: break;
    }
}

void prefetchToNeuralEngine(const MultiArray& array) {
    const std::size_t n = array.count();
    if (n == 0) return;
    // volatile keeps both reads from being optimised away although their values are discarded.
    volatile double first = array.value(0);
    volatile double last = array.value(n - 1);
    (void)first;
    (void)last;
}

platform::ml::DictionaryFeatureProvider compatPrediction(const platform::ml::Model& model,
                                                         const platform::ml::FeatureProvider& inputs,
                                                         const platform::ml::PredictionOptions& options) {
    return model.prediction(inputs, options);
}

}  // namespace sonorin
