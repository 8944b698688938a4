#pragma once
// An 8×8 block of floats transposed in registers, for the kernels that read a matrix
// across its rows eight at a time (AVX only, so that kernels of any wider target inline it),
// and whole planes transposed with it.
#include <immintrin.h>

#include <cstddef>

namespace platform::ml::mlprogram::kernels {

// r[q][i] ← r[i][q].
__attribute__((target("avx"))) inline void transpose8(__m256 r[8]) {
    __m256 t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
        u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
        u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
        u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
        r[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
    }
}

// to [cols, rows] ← from [rows, cols]: to[j · ldTo + i] = from[i · ldFrom + j], eight by
// eight in registers where the processor has AVX, in blocks that stay in the cache.
void transposePlane(const float* from, std::size_t ldFrom, float* to, std::size_t ldTo, std::size_t rows, std::size_t cols);

}  // namespace platform::ml::mlprogram::kernels
