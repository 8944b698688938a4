#pragma once
// What the text decoder needs between two steps: the window's prompt, the fed token
// and its position, the key/value caches, the alignment weights and the two masks.
#include <cstdint>
#include <vector>

#include "Platform/ML/MultiArray.h"

namespace tessaro {

class DecodingInputs {
public:
    DecodingInputs(std::vector<int> initialPrompt, platform::ml::MultiArray inputIds,
                   platform::ml::MultiArray cacheLength, platform::ml::MultiArray keyCache,
                   platform::ml::MultiArray valueCache, platform::ml::MultiArray alignmentWeights,
                   platform::ml::MultiArray kvCacheUpdateMask, platform::ml::MultiArray decoderKeyPaddingMask);
    virtual ~DecodingInputs() = default;

    std::vector<int> initialPrompt;
    platform::ml::MultiArray inputIds;               // int32 [1]
    platform::ml::MultiArray cacheLength;            // int32 [1]
    platform::ml::MultiArray keyCache;               // float16 [1, E, 1, S]
    platform::ml::MultiArray valueCache;             // float16 [1, E, 1, S]
    platform::ml::MultiArray alignmentWeights;       // float16 [S, W]
    platform::ml::MultiArray kvCacheUpdateMask;      // int32 [1, S]
    platform::ml::MultiArray decoderKeyPaddingMask;  // float16 [1, S]

    // S: the cache positions the arrays hold.
    std::size_t maxSequenceLength() const { return kvCacheUpdateMask.shape().back(); }

    // Position 0 again: the masks as for a new window over the first
    // min(`maxTokenContext`, S) positions; caches and prompt are kept.
    virtual void reset(std::int64_t maxTokenContext);

    void setMask(std::size_t position, bool visible);
    void setUpdatePosition(std::size_t position, bool on);
};

// −10000 as a 16-bit float (0xF0E2): a position attention may not see.
inline constexpr float kHiddenPosition = -10000.0f;

// One step's key and value columns (and more, for a slice of several positions) into the
// caches at `insertAtIndex`, through every array's strides; positions at or past the
// caches' length are skipped.
void updateKVCache(const platform::ml::MultiArray& keyTensor, const platform::ml::MultiArray& keySlice,
                   const platform::ml::MultiArray& valueTensor, const platform::ml::MultiArray& valueSlice,
                   std::int64_t insertAtIndex);
// One step's alignment weights into row insertAtIndex + 1 (skipped past the last row).
void updateAlignmentWeights(const platform::ml::MultiArray& alignmentTensor,
                            const platform::ml::MultiArray& alignmentSlice, std::int64_t insertAtIndex);

}  // namespace tessaro
