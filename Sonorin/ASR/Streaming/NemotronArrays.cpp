/*
 * Copies between model arrays of any listed element type and new contiguous float32 arrays.
 * Reader3 reads element [0, i, j] of a rank-3 source as a float through its strides, so the
 * extraction and mel functions accept non-contiguous and non-float32 outputs; each of them checks
 * rank 3 first. The two mel functions build the encoder's window: extractMelCache keeps the tail
 * of one chunk's mel, and prependMelCache places it before the next chunk's mel.
 */
#include "Sonorin/ASR/Streaming/NemotronArrays.h"

#include <algorithm>
#include <stdexcept>

#include "Sonorin/Shared/AsrTypes.h"

namespace sonorin::NemotronArrays {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Reads element [0, i, j] of a rank-3 array through its strides as float.
struct Reader3 {
    const MultiArray& array;
    std::size_t s1, s2;
    // Strides are counted in elements; dimension 0 is only ever read at index 0.
    explicit Reader3(const MultiArray& a) : array(a), s1(a.strides()[1]), s2(a.strides()[2]) {}
    float operator()(std::size_t i, std::size_t j) const {
        const std::size_t offset = i * s1 + j * s2;
        switch (array.dataType()) {
        case MultiArrayDataType::float32: return static_cast<const float*>(array.dataPointer())[offset];
        case MultiArrayDataType::float16:
            return static_cast<float>(static_cast<const platform::ml::Float16*>(array.dataPointer())[offset]);
        case MultiArrayDataType::float64: return static_cast<float>(static_cast<const double*>(array.dataPointer())[offset]);
        case MultiArrayDataType::int32:
            return static_cast<float>(static_cast<const std::int32_t*>(array.dataPointer())[offset]);
        case MultiArrayDataType::int8:
            return static_cast<float>(static_cast<const std::int8_t*>(array.dataPointer())[offset]);
        }
        // Reached only for a data type the switch does not list; such an element reads as 0.
        return 0;
    }
};

void requireRank3(const MultiArray& a, const char* what) {
    if (a.rank() != 3) throw ASRError::processingFailed(std::string(what) + " must have rank 3");
}

}  // namespace

MultiArray createAudioArray(std::span<const float> samples) {
    MultiArray array({1, samples.size()}, MultiArrayDataType::float32);
    // An empty span gives a [1, 0] array.
    std::copy(samples.begin(), samples.end(), array.data<float>());
    return array;
}

MultiArray extractEncoderStep(const MultiArray& encoded, std::size_t timeIndex) {
    requireRank3(encoded, "Encoder output");
    const std::size_t d = encoded.shape()[1];
    MultiArray step({1, d, 1}, MultiArrayDataType::float32);
    float* out = step.data<float>();
    const Reader3 read(encoded);
    // timeIndex must be below the encoder's time extent, shape[2]; it is not checked here.
    for (std::size_t i = 0; i < d; ++i) out[i] = read(i, timeIndex);
    return step;
}

MultiArray sliceDecoderOutput(const MultiArray& decoderOutput) {
    requireRank3(decoderOutput, "Decoder output");
    const std::size_t h = decoderOutput.shape()[1];
    MultiArray step({1, h, 1}, MultiArrayDataType::float32);
    float* out = step.data<float>();
    const Reader3 read(decoderOutput);
    for (std::size_t i = 0; i < h; ++i) out[i] = read(i, 0);
    return step;
}

MultiArray prependMelCache(const MultiArray& mel, const std::optional<MultiArray>& melCache, std::int64_t melFeatures,
                           std::int64_t preEncodeCache, std::int64_t totalMelFrames) {
    requireRank3(mel, "Mel");
    const auto bins = static_cast<std::size_t>(melFeatures);
    const auto total = static_cast<std::size_t>(totalMelFrames);
    const auto pre = static_cast<std::size_t>(preEncodeCache);
    MultiArray window({1, bins, total}, MultiArrayDataType::float32);
    float* w = window.data<float>();
    // Each copy covers only the bins present in both the window and its source.
    const std::size_t melBins = std::min(bins, mel.shape()[1]);
    if (melCache) {
        requireRank3(*melCache, "Mel cache");
        const Reader3 cache(*melCache);
        // Cache columns past the window's width are dropped.
        const std::size_t c = std::min(melCache->shape()[2], total);
        const std::size_t cacheBins = std::min(bins, melCache->shape()[1]);
        for (std::size_t b = 0; b < cacheBins; ++b)
            for (std::size_t j = 0; j < c; ++j) w[b * total + j] = cache(b, j);
    }
    const Reader3 source(mel);
    // Mel is written after the cache, so where a cache wider than preEncodeCache overlaps, mel
    // wins. With total 121, pre 9 and 112 mel frames, k = min(112, 112) = 112: the cache fills
    // columns 0–8 and mel fills 9–120. A 120-frame mel still gives k = 112.
    const std::size_t k = std::min(total - std::min(pre, total), mel.shape()[2]);
    for (std::size_t b = 0; b < melBins; ++b)
        for (std::size_t j = 0; j < k; ++j) w[b * total + pre + j] = source(b, j);
    return window;
}

MultiArray extractMelCache(const MultiArray& mel, std::int64_t melFeatures, std::int64_t preEncodeCache) {
    requireRank3(mel, "Mel");
    const auto bins = static_cast<std::size_t>(melFeatures);
    const std::size_t m = mel.shape()[2];
    // A negative preEncodeCache gives an empty cache. With 112 mel frames and pre 9, k = 9 and
    // source columns 103–111 are kept; a 5-frame mel keeps all 5.
    const std::size_t k = std::min(m, static_cast<std::size_t>(std::max<std::int64_t>(0, preEncodeCache)));
    MultiArray cache({1, bins, k}, MultiArrayDataType::float32);
    float* out = cache.data<float>();
    const Reader3 source(mel);
    const std::size_t melBins = std::min(bins, mel.shape()[1]);
    for (std::size_t b = 0; b < melBins; ++b)
        for (std::size_t j = 0; j < k; ++j) out[b * k + j] = source(b, m - k + j);
    return cache;
}

std::optional<std::size_t> findMaxIndex(const MultiArray& values) {
    const std::size_t n = values.count();
    if (n == 0) return std::nullopt;
    const bool contiguousFloat = values.isContiguous() && values.dataType() == MultiArrayDataType::float32;
    if (contiguousFloat) {
        const float* p = values.data<float>();
        // std::max_element returns the first of equal maxima, which matches the strict > of the
        // general path below.
        return static_cast<std::size_t>(std::max_element(p, p + n) - p);
    }
    std::size_t best = 0;
    // value(i) reads by row-major index whatever the layout and element type.
    double bestValue = values.value(std::size_t{0});
    for (std::size_t i = 1; i < n; ++i) {
        const double v = values.value(i);
        if (v > bestValue) {
            bestValue = v;
            best = i;
        }
    }
    return best;
}

}  // namespace sonorin::NemotronArrays
