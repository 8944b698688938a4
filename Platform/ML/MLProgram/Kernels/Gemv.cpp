#include "Platform/ML/MLProgram/Kernels/Gemv.h"

#include "Platform/ML/MLProgram/Kernels/Threads.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>

namespace platform::ml::mlprogram::kernels {

namespace {

void plainRows(const float* x, const float* w, std::size_t in, std::size_t first, std::size_t last, const float* bias, float* y) {
    for (std::size_t j = first; j < last; ++j) {
        float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        const float* row = w + j * in;
        std::size_t k = 0;
        for (; k + 8 <= in; k += 8)
            for (std::size_t l = 0; l < 8; ++l) lane[l] += x[k + l] * row[k + l];
        float s = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
        for (; k < in; ++k) s += x[k] * row[k];
        y[j] = s + (bias ? bias[j] : 0.0f);
    }
}

__attribute__((target("avx2,fma"))) float sum8(__m256 v) {
    const __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
    __m128 s = _mm_add_ps(lo, hi);
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
}

__attribute__((target("avx2,fma"))) void avxRows(const float* x, const float* w, std::size_t in, std::size_t first, std::size_t last,
                                                 const float* bias, float* y) {
    std::size_t j = first;
    for (; j + 4 <= last; j += 4) {
        const float* r0 = w + j * in;
        const float* r1 = r0 + in;
        const float* r2 = r1 + in;
        const float* r3 = r2 + in;
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        std::size_t k = 0;
        for (; k + 8 <= in; k += 8) {
            const __m256 v = _mm256_loadu_ps(x + k);
            a0 = _mm256_fmadd_ps(v, _mm256_loadu_ps(r0 + k), a0);
            a1 = _mm256_fmadd_ps(v, _mm256_loadu_ps(r1 + k), a1);
            a2 = _mm256_fmadd_ps(v, _mm256_loadu_ps(r2 + k), a2);
            a3 = _mm256_fmadd_ps(v, _mm256_loadu_ps(r3 + k), a3);
        }
        float s0 = sum8(a0), s1 = sum8(a1), s2 = sum8(a2), s3 = sum8(a3);
        for (; k < in; ++k) {
            s0 += x[k] * r0[k];
            s1 += x[k] * r1[k];
            s2 += x[k] * r2[k];
            s3 += x[k] * r3[k];
        }
        y[j] = s0 + (bias ? bias[j] : 0.0f);
        y[j + 1] = s1 + (bias ? bias[j + 1] : 0.0f);
        y[j + 2] = s2 + (bias ? bias[j + 2] : 0.0f);
        y[j + 3] = s3 + (bias ? bias[j + 3] : 0.0f);
    }
    plainRows(x, w, in, j, last, bias, y);
}

const bool hasAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");

}  // namespace

void gemv(const float* x, std::size_t rows, const float* w, std::size_t in, std::size_t out, const float* bias, float* y) {
    // A team of threads costs more than it saves below a few megabytes of weights.
    const int threads = std::max(1, std::min(threadBudget(), static_cast<int>(in * out / (1u << 20))));
    for (std::size_t r = 0; r < rows; ++r) {
        const float* xr = x + r * in;
        float* yr = y + r * out;
        auto part = [&](std::size_t first, std::size_t last) {
            if (hasAvx2) avxRows(xr, w, in, first, last, bias, yr);
            else plainRows(xr, w, in, first, last, bias, yr);
        };
        if (threads == 1) {
            part(0, out);
            continue;
        }
        // Each thread takes a run of whole blocks of four outputs.
        const std::size_t blocks = (out + 3) / 4;
#pragma omp parallel num_threads(threads)
        {
            const auto t = static_cast<std::size_t>(omp_get_thread_num()), n = static_cast<std::size_t>(omp_get_num_threads());
            const std::size_t first = std::min(out, blocks * t / n * 4), last = std::min(out, blocks * (t + 1) / n * 4);
            part(first, last);
        }
    }
}

}  // namespace platform::ml::mlprogram::kernels
