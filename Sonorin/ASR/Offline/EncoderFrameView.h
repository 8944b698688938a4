#pragma once
// A checked view of the encoder output ([1, hidden, time] or [1, time, hidden], float32)
// that copies one frame into a model input buffer with one vector copy, without
// converting the whole array.
#include <cstdint>

#include "Platform/ML/MultiArray.h"

namespace sonorin {

class EncoderFrameView {
public:
    // Checks, in order: rank 3 ("Invalid encoder output shape: [..]"), batch 1
    // ("Unsupported batch dimension: N"), the layout (dimension 1 equal to the expected
    // hidden size is read as [1, hidden, time], else dimension 2 as [1, time, hidden],
    // else "Encoder hidden size mismatch: [..], expected N"), at least one usable frame
    // ("Encoder output has no frames"), float32 ("Unsupported encoder output type: T").
    // Every failure is ASRError::processingFailed.
    EncoderFrameView(const platform::ml::MultiArray& encoderOutput, int validLength, int expectedHiddenSize);

    // Copies the hiddenSize values of frame `index` to `destination`, whose consecutive
    // values lie `destinationStride` elements apart. Fails (processingFailed) with
    // "Encoder frame index out of range: N", "Invalid hidden stride: 0", or "Hidden
    // size", "Hidden stride", "Destination stride" + " exceeds supported range".
    void copyFrame(int index, float* destination, std::int64_t destinationStride) const;

    int hiddenSize = 0;
    // min(time dimension, valid length).
    int count = 0;
    platform::ml::MultiArray array;
    int timeAxis = 0;
    int hiddenAxis = 0;
    std::int64_t timeStride = 0;
    std::int64_t hiddenStride = 0;
    std::int64_t timeBaseOffset = 0;
    const float* basePointer = nullptr;
};

}  // namespace sonorin
