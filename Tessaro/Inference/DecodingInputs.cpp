/*
 * Implements the decoder's between-step state: the masks edited one position at a time, a reset
 * for a new window, and free functions that copy one step's key/value columns and alignment row
 * into preallocated float16 caches. All writes go through the arrays' own strides, and the copies
 * move raw 16-bit patterns with no conversion. Any position, rank, pointer or type that does not
 * fit makes a call do nothing instead of failing.
 */
#include "Tessaro/Inference/DecodingInputs.h"

#include <algorithm>
#include <cstring>

#include "Tessaro/Transcription/DecodingResult.h"

namespace tessaro {

namespace ml = platform::ml;

// A function-local static, built once on first use; every call returns that same object.
const DecodingResult& DecodingResult::emptyResults() {
    static const DecodingResult empty{};
    return empty;
}

DecodingInputs::DecodingInputs(std::vector<int> prompt, ml::MultiArray ids, ml::MultiArray length,
                               ml::MultiArray keys, ml::MultiArray values, ml::MultiArray alignment,
                               ml::MultiArray updateMask, ml::MultiArray paddingMask)
    : initialPrompt(std::move(prompt)),
      inputIds(std::move(ids)),
      cacheLength(std::move(length)),
      keyCache(std::move(keys)),
      valueCache(std::move(values)),
      alignmentWeights(std::move(alignment)),
      kvCacheUpdateMask(std::move(updateMask)),
      decoderKeyPaddingMask(std::move(paddingMask)) {}

// Positions past the mask's element count are ignored. Visible writes 0 and hidden writes
// kHiddenPosition.
void DecodingInputs::setMask(std::size_t position, bool visible) {
    if (position >= decoderKeyPaddingMask.count()) return;
    decoderKeyPaddingMask.setValue(position, visible ? 0.0 : kHiddenPosition);
}

void DecodingInputs::setUpdatePosition(std::size_t position, bool on) {
    if (position >= kvCacheUpdateMask.count()) return;
    kvCacheUpdateMask.setValue(position, on ? 1.0 : 0.0);
}

// Position 0 becomes visible and updatable. Positions 1 to limit−1 are hidden and frozen, and
// positions from limit on keep their values. With maxTokenContext 224 and S 448, positions 1–223
// are cleared and 224–447 are left alone. A negative context gives limit 0, so only position 0 is
// set.
void DecodingInputs::reset(std::int64_t maxTokenContext) {
    cacheLength.setValue(std::size_t{0}, 0.0);
    setMask(0, true);
    setUpdatePosition(0, true);
    auto limit = static_cast<std::size_t>(std::clamp<std::int64_t>(maxTokenContext, 0,
                                                                    static_cast<std::int64_t>(maxSequenceLength())));
    for (std::size_t i = 1; i < limit; ++i) {
        setMask(i, false);
        setUpdatePosition(i, false);
    }
}

// Returns without writing unless all four arrays have rank ≥ 4, data and float16 elements. Offsets
// use only dimensions 1 and 3, so dimensions 0 and 2 are read at index 0. The channel count is the
// smallest of the four arrays' dimension 1.
void updateKVCache(const ml::MultiArray& keyTensor, const ml::MultiArray& keySlice, const ml::MultiArray& valueTensor,
                   const ml::MultiArray& valueSlice, std::int64_t insertAtIndex) {
    if (keyTensor.rank() < 4 || keySlice.rank() < 4 || valueTensor.rank() < 4 || valueSlice.rank() < 4) return;
    if (!keyTensor.dataPointer() || !valueTensor.dataPointer() || !keySlice.dataPointer() ||
        !valueSlice.dataPointer())
        return;
    for (const auto* a : {&keyTensor, &valueTensor, &keySlice, &valueSlice})
        if (a->dataType() != ml::MultiArrayDataType::float16) return;
    auto* key = static_cast<std::uint16_t*>(keyTensor.dataPointer());
    auto* value = static_cast<std::uint16_t*>(valueTensor.dataPointer());
    const auto* keyIn = static_cast<const std::uint16_t*>(keySlice.dataPointer());
    const auto* valueIn = static_cast<const std::uint16_t*>(valueSlice.dataPointer());
    const auto& ks = keyTensor.strides();
    const auto& vs = valueTensor.strides();
    const auto& ss = keySlice.strides();
    std::size_t channels = std::min({keyTensor.shape()[1], keySlice.shape()[1], valueSlice.shape()[1],
                                     valueTensor.shape()[1]});
    std::size_t positions = keySlice.shape()[3];
    std::size_t length = std::min(keyTensor.shape()[3], valueTensor.shape()[3]);
    for (std::size_t j = 0; j < positions; ++j) {
        // Computed signed, so a negative insert index skips the column instead of wrapping to a
        // huge offset.
        std::int64_t p = insertAtIndex + static_cast<std::int64_t>(j);
        if (p < 0 || static_cast<std::size_t>(p) >= length) continue;
        auto up = static_cast<std::size_t>(p);
        for (std::size_t c = 0; c < channels; ++c) {
            std::size_t from = c * ss[1] + j * ss[3];
            key[c * ks[1] + up * ks[3]] = keyIn[from];
            value[c * vs[1] + up * vs[3]] = valueIn[from];
        }
    }
}

// Step insertAtIndex fills row insertAtIndex + 1, so insertAtIndex 0 writes row 1. Only as many
// columns as both arrays hold are copied.
void updateAlignmentWeights(const ml::MultiArray& alignmentTensor, const ml::MultiArray& alignmentSlice,
                            std::int64_t insertAtIndex) {
    if (alignmentTensor.rank() < 2 || alignmentSlice.rank() < 2) return;
    std::int64_t row = insertAtIndex + 1;
    if (row < 0 || static_cast<std::size_t>(row) >= alignmentTensor.shape()[0]) return;
    auto* out = static_cast<std::uint16_t*>(alignmentTensor.dataPointer());
    const auto* in = static_cast<const std::uint16_t*>(alignmentSlice.dataPointer());
    if (!out || !in) return;
    if (alignmentTensor.dataType() != ml::MultiArrayDataType::float16 ||
        alignmentSlice.dataType() != ml::MultiArrayDataType::float16)
        return;
    std::size_t columns = std::min(alignmentTensor.shape()[1], alignmentSlice.shape()[1]);
    const auto& ts = alignmentTensor.strides();
    const auto& ss = alignmentSlice.strides();
    for (std::size_t i = 0; i < columns; ++i)
        out[static_cast<std::size_t>(row) * ts[0] + i * ts[1]] = in[i * ss[1]];
}

}  // namespace tessaro
