#include "Platform/ML/MLProgram/Kernels/Gemv.h"

#include "Platform/ML/MLProgram/Kernels/Threads.h"

#include <immintrin.h>

#include "Platform/ML/Float16/Float16.h"

#include <algorithm>

namespace platform::ml::mlprogram::kernels {

namespace {

inline float widen(float v) { return v; }
inline float widen(std::uint16_t bits) { return halfBitsToFloat(bits); }

template <class W>
void plainRows(const float* x, const W* w, std::size_t in, std::size_t first, std::size_t last, const float* bias, float* y) {
    for (std::size_t j = first; j < last; ++j) {
        float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        const W* row = w + j * in;
        std::size_t k = 0;
        for (; k + 8 <= in; k += 8)
            for (std::size_t l = 0; l < 8; ++l) lane[l] += x[k + l] * widen(row[k + l]);
        float s = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
        for (; k < in; ++k) s += x[k] * widen(row[k]);
        y[j] = s + (bias ? bias[j] : 0.0f);
    }
}

__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const std::uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2,fma,f16c"))) float sum8(__m256 v) {
    const __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
    __m128 s = _mm_add_ps(lo, hi);
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
}

// One weight row at a time, in four accumulators: the weights are read in the order they
// lie in memory, a single stream the prefetcher keeps ahead of (rows taken side by side
// are several streams, which ran at a third of the speed).
template <class W>
__attribute__((target("avx2,fma,f16c"))) void avxRows(const float* x, const W* w, std::size_t in, std::size_t first, std::size_t last,
                                                      const float* bias, float* y) {
    for (std::size_t j = first; j < last; ++j) {
        const W* row = w + j * in;
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        std::size_t k = 0;
        for (; k + 32 <= in; k += 32) {
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k), load8(row + k), a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 8), load8(row + k + 8), a1);
            a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 16), load8(row + k + 16), a2);
            a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 24), load8(row + k + 24), a3);
        }
        for (; k + 8 <= in; k += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k), load8(row + k), a0);
        float sum = sum8(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
        for (; k < in; ++k) sum += x[k] * widen(row[k]);
        y[j] = sum + (bias ? bias[j] : 0.0f);
    }
}

// Two rows of x against the same weight rows, each weight vector loaded once for both:
// the same accumulators and the same order of sums per row as avxRows, so a row's result
// does not depend on whether it came with a partner.
template <class W>
__attribute__((target("avx2,fma,f16c"))) void avxRowPair(const float* x0, const float* x1, const W* w, std::size_t in, std::size_t first,
                                                         std::size_t last, const float* bias, float* y0, float* y1) {
    for (std::size_t j = first; j < last; ++j) {
        const W* row = w + j * in;
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps(), b2 = _mm256_setzero_ps(), b3 = _mm256_setzero_ps();
        std::size_t k = 0;
        for (; k + 32 <= in; k += 32) {
            const __m256 w0 = load8(row + k), w1 = load8(row + k + 8), w2 = load8(row + k + 16), w3 = load8(row + k + 24);
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + k), w0, a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + k + 8), w1, a1);
            a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + k + 16), w2, a2);
            a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + k + 24), w3, a3);
            b0 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + k), w0, b0);
            b1 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + k + 8), w1, b1);
            b2 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + k + 16), w2, b2);
            b3 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + k + 24), w3, b3);
        }
        for (; k + 8 <= in; k += 8) {
            const __m256 w0 = load8(row + k);
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + k), w0, a0);
            b0 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + k), w0, b0);
        }
        float s0 = sum8(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
        float s1 = sum8(_mm256_add_ps(_mm256_add_ps(b0, b1), _mm256_add_ps(b2, b3)));
        for (; k < in; ++k) {
            s0 += x0[k] * widen(row[k]);
            s1 += x1[k] * widen(row[k]);
        }
        y0[j] = s0 + (bias ? bias[j] : 0.0f);
        y1[j] = s1 + (bias ? bias[j] : 0.0f);
    }
}

const bool hasAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && hasHardwareFloat16Conversion();

template <class W>
void product(const float* x, std::size_t rows, const W* w, std::size_t in, std::size_t out, const float* bias, float* y) {
    // A member for each megabyte of weights: a team costs more than it saves below that.
    const int threads = membersFor(static_cast<long long>(in * out * sizeof(W)), 1ll << 20);
    for (std::size_t r = 0; r < rows;) {
        const float* xr = x + r * in;
        float* yr = y + r * out;
        // Rows go in pairs where there are two left (the weights read once for both).
        const bool pair = hasAvx2 && r + 1 < rows;
        auto part = [&](std::size_t first, std::size_t last) {
            if (pair) avxRowPair(xr, xr + in, w, in, first, last, bias, yr, yr + out);
            else if (hasAvx2) avxRows(xr, w, in, first, last, bias, yr);
            else plainRows(xr, w, in, first, last, bias, yr);
        };
        r += pair ? 2 : 1;
        if (threads == 1) {
            part(0, out);
            continue;
        }
        // Each thread takes runs of whole blocks of four outputs.
        const std::size_t blocks = (out + 3) / 4;
        forRanges(blocks, blocks / static_cast<std::size_t>(threads), [&](std::size_t first, std::size_t last) {
            part(std::min(out, first * 4), std::min(out, last * 4));
        });
    }
}

}  // namespace

void gemv(const float* x, std::size_t rows, const float* w, std::size_t in, std::size_t out, const float* bias, float* y) {
    product(x, rows, w, in, out, bias, y);
}

void gemv(const float* x, std::size_t rows, const std::uint16_t* w, std::size_t in, std::size_t out, const float* bias, float* y) {
    product(x, rows, w, in, out, bias, y);
}

}  // namespace platform::ml::mlprogram::kernels
