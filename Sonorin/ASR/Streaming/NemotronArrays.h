#pragma once
// Array helpers of the Nemotron recognisers (English and multilingual). Every source
// array is read through its own strides; every array made is new, contiguous float32.
#include <cstdint>
#include <optional>
#include <span>

#include "Platform/ML/MultiArray.h"

namespace sonorin::NemotronArrays {

// [1, N] holding the samples.
platform::ml::MultiArray createAudioArray(std::span<const float> samples);
// Frame t of a [1, D, T] output as [1, D, 1].
platform::ml::MultiArray extractEncoderStep(const platform::ml::MultiArray& encoded, std::size_t timeIndex);
// Step 0 of a [1, H, U] decoder output as [1, H, 1].
platform::ml::MultiArray sliceDecoderOutput(const platform::ml::MultiArray& decoderOutput);

// The encoder's mel window [1, melFeatures, totalMelFrames]: the cache from column 0,
// the first min(totalMelFrames − preEncodeCache, M) mel frames from column
// preEncodeCache, zeros elsewhere.
platform::ml::MultiArray prependMelCache(const platform::ml::MultiArray& mel,
                                         const std::optional<platform::ml::MultiArray>& melCache,
                                         std::int64_t melFeatures, std::int64_t preEncodeCache,
                                         std::int64_t totalMelFrames);
// The last min(M, preEncodeCache) mel frames, [1, melFeatures, K].
platform::ml::MultiArray extractMelCache(const platform::ml::MultiArray& mel, std::int64_t melFeatures,
                                         std::int64_t preEncodeCache);

// The row-major index of the largest element (the lowest among equal ones), read through
// the array's strides; float16, float32 and float64 arrays. None for an empty array.
std::optional<std::size_t> findMaxIndex(const platform::ml::MultiArray& values);

}  // namespace sonorin::NemotronArrays
