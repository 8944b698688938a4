/*
 * Validates a rank-3 float32 encoder output with batch 1 and works out which of its last two axes
 * holds the hidden features, by comparing them with the expected hidden size. It then records the
 * element strides of both axes and how many frames may be read. copyFrame reads one time step at a
 * time through the held array's data pointer. It writes the frame with one memmove when both sides
 * are contiguous, or otherwise element by element through the two strides.
 */
#include "Sonorin/ASR/Offline/EncoderFrameView.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "Sonorin/Shared/AsrTypes.h"

namespace sonorin {

EncoderFrameView::EncoderFrameView(const platform::ml::MultiArray& encoderOutput, int validLength,
                                   int expectedHiddenSize) {
    const auto& shape = encoderOutput.shape();
    if (shape.size() != 3)
        throw ASRError::processingFailed("Invalid encoder output shape: " + platform::ml::describeShape(shape));
    if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    // A negative expected size becomes 0 here only so that the cast cannot wrap; the
    // expectedHiddenSize >= 0 guards below still send it to the mismatch error. Dimension 1 is
    // tried first, so a square [1, 1024, 1024] output is read as [1, hidden, time].
    const auto expected = static_cast<std::size_t>(std::max(expectedHiddenSize, 0));
    if (expectedHiddenSize >= 0 && shape[1] == expected) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else if (expectedHiddenSize >= 0 && shape[2] == expected) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + platform::ml::describeShape(shape) +
                                         ", expected " + std::to_string(expectedHiddenSize));
    }
    const auto& strides = encoderOutput.strides();
    timeStride = static_cast<std::int64_t>(strides[static_cast<std::size_t>(timeAxis)]);
    hiddenStride = static_cast<std::int64_t>(strides[static_cast<std::size_t>(hiddenAxis)]);
    const auto timeDimension = static_cast<std::int64_t>(shape[static_cast<std::size_t>(timeAxis)]);
    // For example, a time dimension of 188 and a valid length of 150 give 150 frames; a valid
    // length of 0 or less gives a count below 1 and the error below.
    count = static_cast<int>(std::min<std::int64_t>(timeDimension, validLength));
    if (count < 1) throw ASRError::processingFailed("Encoder output has no frames");
    if (encoderOutput.dataType() != platform::ml::MultiArrayDataType::float32)
        throw ASRError::processingFailed("Unsupported encoder output type: " +
                                         std::string(platform::ml::name(encoderOutput.dataType())));
    hiddenSize = expectedHiddenSize;
    array = encoderOutput;
    timeBaseOffset = 0;
    basePointer = static_cast<const float*>(array.dataPointer());
}

void EncoderFrameView::copyFrame(int index, float* destination, std::int64_t destinationStride) const {
    if (index < 0 || index >= count)
        throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
    if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    if (!std::in_range<std::int32_t>(hiddenSize)) throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (!std::in_range<std::int32_t>(hiddenStride)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
    if (!std::in_range<std::int32_t>(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
    // Strides are in elements: frame index starts index × timeStride past the base, and its values
    // lie hiddenStride apart.
    const float* source = basePointer + static_cast<std::int64_t>(index) * timeStride + timeBaseOffset;
    const auto n = static_cast<std::size_t>(hiddenSize);
    if (hiddenStride == 1 && destinationStride == 1) {
        // memmove rather than memcpy because the two ranges may overlap; when they start at the
        // same address nothing needs moving.
        if (destination != source) std::memmove(destination, source, n * sizeof(float));
        return;
    }
    for (std::size_t h = 0; h < n; ++h)
        destination[static_cast<std::int64_t>(h) * destinationStride] = source[static_cast<std::int64_t>(h) * hiddenStride];
}

}  // namespace sonorin
