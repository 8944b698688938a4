/*
 * Rounds float arrays in place to the nearest half-precision values by converting each to half
 * bits and back. When hasF16c is set, eight floats at a time go through the processor's conversion
 * with round-to-nearest; roundToHalves splits the array into ranges of about 16,384 values, each
 * rounded by roundToHalvesHere on its own thread.
 */
#include "Platform/ML/MLProgram/Kernels/HalfRounding.h"

#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/MLProgram/Kernels/Threads.h"
#include "Platform/ML/MLProgram/Kernels/CpuFeatures.h"

#include <immintrin.h>

namespace platform::ml::mlprogram::kernels {

namespace {

__attribute__((target("avx,f16c"))) void roundWithF16c(float* data, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(data + i);
        const __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm256_storeu_ps(data + i, _mm256_cvtph_ps(h));
    }
    // The vector loop leaves count mod 8 values for the scalar conversion: of 19 values, the last
    // 3.
    for (; i < count; ++i) data[i] = halfBitsToFloat(floatToHalfBits(data[i]));
}

}  // namespace

void roundToHalvesHere(float* data, std::size_t count) {
    if (hasF16c) {
        roundWithF16c(data, count);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) data[i] = halfBitsToFloat(floatToHalfBits(data[i]));
}

void roundToHalves(float* data, std::size_t count) {
    forRanges(count, std::size_t{1} << 14, [data](std::size_t first, std::size_t last) { roundToHalvesHere(data + first, last - first); });
}

}  // namespace platform::ml::mlprogram::kernels
