#include "Platform/ML/MLProgram/Kernels/Gemv.h"
#include "Platform/ML/MLProgram/Kernels/Transpose.h"

#include "Platform/ML/MLProgram/Kernels/Threads.h"
#include "Platform/ML/MLProgram/Kernels/CpuFeatures.h"

#include <immintrin.h>

#include "Platform/ML/Float16/Float16.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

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

// The vector routes read halves with F16C as well.
const bool hasAvx2AndF16c = hasAvx2 && hasF16c;

template <class W>
void product(const float* x, std::size_t rows, const W* w, std::size_t in, std::size_t out, const float* bias, float* y) {
    // A member for each 128 KB of weights: a job of the runtime's team starts in a few
    // microseconds, and a decoder step's 512 × 512 layers (0.5 MB of halves, about 40 µs
    // on one thread) are most of its layers.
    const int threads = membersFor(static_cast<long long>(in * out * sizeof(W)), 1ll << 17);
    for (std::size_t r = 0; r < rows;) {
        const float* xr = x + r * in;
        float* yr = y + r * out;
        // Rows go in pairs where there are two left (the weights read once for both).
        const bool pair = hasAvx2AndF16c && r + 1 < rows;
        auto part = [&](std::size_t first, std::size_t last) {
            if (pair) avxRowPair(xr, xr + in, w, in, first, last, bias, yr, yr + out);
            else if (hasAvx2AndF16c) avxRows(xr, w, in, first, last, bias, yr);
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

// ---- few-row products through strides
//
// Every sum is taken in the order of the inner dimension, one multiply-add at a time
// from zero, and the bias added last: the sums of the batched products of many rows
// (Linear.cpp's tiles), so a step's results do not depend on which product took it.

// out[r][j] = Σ_p x[r][p]·y[j·yc + p] (+ bias[j]) for r < R, j in [j0, j1): y's columns
// are contiguous (keys read transposed). Eight columns go in the eight lanes: blocks of
// 8 columns × 8 steps are loaded along the columns and turned in registers.
template <std::size_t R, class W>
__attribute__((target("avx2,fma,f16c"))) void dotColumns(const float* const* x, const W* y, std::size_t yc, std::size_t k, std::size_t j0,
                                                         std::size_t j1, const float* bias, float* out, std::size_t n) {
    std::size_t j = j0;
    for (; j + 8 <= j1; j += 8) {
        const W* col = y + j * yc;
        __m256 a[R];
        for (auto& v : a) v = _mm256_setzero_ps();
        std::size_t p = 0;
        for (; p + 8 <= k; p += 8) {
            __m256 v[8];
            for (std::size_t c = 0; c < 8; ++c) v[c] = load8(col + c * yc + p);
            transpose8(v);
            for (std::size_t q = 0; q < 8; ++q)
                for (std::size_t r = 0; r < R; ++r) a[r] = _mm256_fmadd_ps(_mm256_broadcast_ss(x[r] + p + q), v[q], a[r]);
        }
        for (; p < k; ++p) {
            alignas(32) float step[8];
            for (std::size_t c = 0; c < 8; ++c) step[c] = widen(col[c * yc + p]);
            const __m256 v = _mm256_load_ps(step);
            for (std::size_t r = 0; r < R; ++r) a[r] = _mm256_fmadd_ps(_mm256_broadcast_ss(x[r] + p), v, a[r]);
        }
        for (std::size_t r = 0; r < R; ++r)
            _mm256_storeu_ps(out + r * n + j, bias ? _mm256_add_ps(a[r], _mm256_loadu_ps(bias + j)) : a[r]);
    }
    for (; j < j1; ++j)
        for (std::size_t r = 0; r < R; ++r) {
            float sum = 0;
            for (std::size_t p = 0; p < k; ++p) sum = std::fma(x[r][p], widen(y[j * yc + p]), sum);
            out[r * n + j] = sum + (bias ? bias[j] : 0.0f);
        }
}

// out[r][j] = Σ_p x[r][p]·y[p·yr + j] (+ bias[j]) for r < R, j in [j0, j1): y's rows
// are contiguous (values), taken in blocks of 8·B columns.
template <std::size_t R, std::size_t B, class W>
__attribute__((target("avx2,fma,f16c"))) void sumRows(const float* const* x, const W* y, std::size_t yr, std::size_t k, std::size_t j0,
                                                      std::size_t j1, const float* bias, float* out, std::size_t n) {
    std::size_t j = j0;
    for (; j + 8 * B <= j1; j += 8 * B) {
        __m256 a[R][B];
        for (std::size_t r = 0; r < R; ++r)
            for (std::size_t b = 0; b < B; ++b) a[r][b] = _mm256_setzero_ps();
        for (std::size_t p = 0; p < k; ++p) {
            const W* row = y + p * yr + j;
            __m256 w[B];
            for (std::size_t b = 0; b < B; ++b) w[b] = load8(row + 8 * b);
            for (std::size_t r = 0; r < R; ++r) {
                const __m256 v = _mm256_broadcast_ss(x[r] + p);
                for (std::size_t b = 0; b < B; ++b) a[r][b] = _mm256_fmadd_ps(v, w[b], a[r][b]);
            }
        }
        for (std::size_t r = 0; r < R; ++r)
            for (std::size_t b = 0; b < B; ++b)
                _mm256_storeu_ps(out + r * n + j + 8 * b, bias ? _mm256_add_ps(a[r][b], _mm256_loadu_ps(bias + j + 8 * b)) : a[r][b]);
    }
    for (; j < j1; ++j)
        for (std::size_t r = 0; r < R; ++r) {
            float sum = 0;
            for (std::size_t p = 0; p < k; ++p) sum = std::fma(x[r][p], widen(y[p * yr + j]), sum);
            out[r * n + j] = sum + (bias ? bias[j] : 0.0f);
        }
}

// The columns [j0, j1) of one batch's rows (R of them, `x` its rows).
template <std::size_t R, class W>
void fewRowRun(const float* const* x, const W* y, const FewRowProducts& p, std::size_t j0, std::size_t j1, float* out) {
    if (hasAvx2AndF16c && p.yRowStride == 1) return dotColumns<R>(x, y, p.yColumnStride, p.k, j0, j1, p.bias, out, p.n);
    if (hasAvx2AndF16c && p.yColumnStride == 1) {
        // (as many columns at once as the registers hold: each row of y read once)
        if constexpr (R == 1) return sumRows<R, 8>(x, y, p.yRowStride, p.k, j0, j1, p.bias, out, p.n);
        else if constexpr (R == 2) return sumRows<R, 4>(x, y, p.yRowStride, p.k, j0, j1, p.bias, out, p.n);
        else return sumRows<R, 2>(x, y, p.yRowStride, p.k, j0, j1, p.bias, out, p.n);
    }
    for (std::size_t r = 0; r < R; ++r)
        for (std::size_t j = j0; j < j1; ++j) {
            float sum = 0;
            for (std::size_t q = 0; q < p.k; ++q) sum = std::fma(x[r][q], widen(y[q * p.yRowStride + j * p.yColumnStride]), sum);
            out[r * p.n + j] = sum + (p.bias ? p.bias[j] : 0.0f);
        }
}

// Columns [j0, j1) of batch b.
template <class W>
void fewRowBatch(const FewRowProducts& p, const W* y, std::size_t b, std::size_t j0, std::size_t j1, float* out) {
    // x's rows where they lie when contiguous, else copied.
    thread_local std::vector<float> copied;
    const float* rows[kFewRows];
    const float* x = p.x + p.xOffsets[b];
    if (p.xColumnStride != 1) copied.resize(p.rows * p.k);
    for (std::size_t r = 0; r < p.rows; ++r) {
        if (p.xColumnStride == 1) {
            rows[r] = x + r * p.xRowStride;
            continue;
        }
        for (std::size_t q = 0; q < p.k; ++q) copied[r * p.k + q] = x[r * p.xRowStride + q * p.xColumnStride];
        rows[r] = copied.data() + r * p.k;
    }
    y += p.yOffsets[b];
    out += b * p.rows * p.n;
    switch (p.rows) {
        case 1: return fewRowRun<1>(rows, y, p, j0, j1, out);
        case 2: return fewRowRun<2>(rows, y, p, j0, j1, out);
        case 3: return fewRowRun<3>(rows, y, p, j0, j1, out);
        default: return fewRowRun<4>(rows, y, p, j0, j1, out);
    }
}

template <class W>
void fewRowProductsOf(const FewRowProducts& p, const W* y, float* out) {
    // Runs of columns of about kRunWork multiply-adds; a thread is worth kThreadWork.
    constexpr std::size_t kRunWork = std::size_t{1} << 14, kThreadWork = std::size_t{1} << 16;
    const std::size_t perColumn = std::max<std::size_t>(1, p.rows * p.k);
    if (p.yRowStride == 1 && p.batches > 1 && p.yOffsets[1] > p.yOffsets[0] && p.yOffsets[1] - p.yOffsets[0] < p.yColumnStride) {
        // Batches side by side along y's columns (a step's heads, each a piece of every
        // key's row): a run of columns is taken eight at a time across every batch, so
        // that the keys' rows are read in one sweep rather than a head's piece at a time,
        // a row's length apart.
        const std::size_t width = (std::max<std::size_t>(8, kRunWork / (perColumn * p.batches)) + 7) / 8 * 8;
        const std::size_t runs = (p.n + width - 1) / width;
        forRanges(runs, std::max<std::size_t>(1, kThreadWork / (perColumn * p.batches * std::min(width, p.n))), [&](std::size_t first, std::size_t last) {
            for (std::size_t j = first * width; j < std::min(p.n, last * width); j += 8)
                for (std::size_t b = 0; b < p.batches; ++b) fewRowBatch(p, y, b, j, std::min(p.n, j + 8), out);
        });
        return;
    }
    // Each batch's runs apart; for sums of rows, whole blocks of as many columns as they
    // take at once, so that each row of y is read in one pass.
    std::size_t width = std::max<std::size_t>(8, kRunWork / perColumn);
    if (p.yRowStride != 1 && p.yColumnStride == 1) {
        const std::size_t block = p.rows == 1 ? 64 : p.rows == 2 ? 32 : 16;
        width = (width + block - 1) / block * block;
    }
    const std::size_t runs = (p.n + width - 1) / width;
    forRanges(p.batches * runs, std::max<std::size_t>(1, kThreadWork / (perColumn * std::min(width, p.n))), [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            const std::size_t b = i / runs, j0 = i % runs * width;
            fewRowBatch(p, y, b, j0, std::min(p.n, j0 + width), out);
        }
    });
}

}  // namespace

void fewRowProducts(const FewRowProducts& p, float* out) {
    if (p.batches == 0 || p.rows == 0 || p.n == 0) return;
    if (p.rows > kFewRows) throw std::invalid_argument("fewRowProducts takes at most kFewRows rows");
    if (p.yHalves) fewRowProductsOf(p, p.yHalves, out);
    else fewRowProductsOf(p, p.y, out);
}

void gemv(const float* x, std::size_t rows, const float* w, std::size_t in, std::size_t out, const float* bias, float* y) {
    product(x, rows, w, in, out, bias, y);
}

void gemv(const float* x, std::size_t rows, const std::uint16_t* w, std::size_t in, std::size_t out, const float* bias, float* y) {
    product(x, rows, w, in, out, bias, y);
}

}  // namespace platform::ml::mlprogram::kernels
