#include "Platform/ML/MLProgram/Kernels/Transpose.h"

#include "Platform/ML/MLProgram/Kernels/CpuFeatures.h"

#include <algorithm>

namespace platform::ml::mlprogram::kernels {

namespace {

// Blocks of 32 × 32 (4 KB each way): a block's eight-float stretches of both sides stay in
// the first-level cache while it is turned, whatever the strides (rows thousands of
// floats apart map to a few of the cache's sets).
constexpr std::size_t kBlock = 32;

__attribute__((target("avx"))) void transposeVectors(const float* from, std::size_t ldFrom, float* to, std::size_t ldTo, std::size_t rows,
                                                     std::size_t cols) {
    const std::size_t wholeRows = rows / 8 * 8, wholeCols = cols / 8 * 8;
    for (std::size_t i0 = 0; i0 < rows; i0 += kBlock)
        for (std::size_t j0 = 0; j0 < cols; j0 += kBlock) {
            const std::size_t i1 = std::min(rows, i0 + kBlock), j1 = std::min(cols, j0 + kBlock);
            for (std::size_t i = i0; i < std::min(i1, wholeRows); i += 8)
                for (std::size_t j = j0; j < std::min(j1, wholeCols); j += 8) {
                    __m256 r[8];
                    for (std::size_t q = 0; q < 8; ++q) r[q] = _mm256_loadu_ps(from + (i + q) * ldFrom + j);
                    transpose8(r);
                    for (std::size_t q = 0; q < 8; ++q) _mm256_storeu_ps(to + (j + q) * ldTo + i, r[q]);
                }
            // The edges past the whole eights, one by one.
            for (std::size_t i = i0; i < i1; ++i)
                for (std::size_t j = std::max(j0, i < wholeRows ? wholeCols : j0); j < j1; ++j) to[j * ldTo + i] = from[i * ldFrom + j];
        }
}

}  // namespace

void transposePlane(const float* from, std::size_t ldFrom, float* to, std::size_t ldTo, std::size_t rows, std::size_t cols) {
    if (hasAvx2) return transposeVectors(from, ldFrom, to, ldTo, rows, cols);
    for (std::size_t i0 = 0; i0 < rows; i0 += kBlock)
        for (std::size_t j0 = 0; j0 < cols; j0 += kBlock)
            for (std::size_t i = i0; i < std::min(rows, i0 + kBlock); ++i)
                for (std::size_t j = j0; j < std::min(cols, j0 + kBlock); ++j) to[j * ldTo + i] = from[i * ldFrom + j];
}

}  // namespace platform::ml::mlprogram::kernels
