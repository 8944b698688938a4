#include "Platform/ML/MLProgram/Kernels/VectorMath.h"
#include "Platform/ML/MLProgram/Kernels/CpuFeatures.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace platform::ml::mlprogram::kernels {

namespace {

// e^x: x = n·ln 2 + r with |r| ≤ ln 2 / 2 (ln 2 in two parts, so r is exact), e^r from
// its polynomial, 2^n from the exponent bits in two halves (each a normal float, so the
// subnormal results below e^−87 come out right too). Arguments are clamped to where the
// result is finite or rounds to zero.
// expScaled8(x, s) = e^x · 2^s, for x the caller has clamped so that n + s (n the nearest
// whole number to x / ln 2) lies in [−252, 254], where both halves of 2^(n + s) are normal.
__attribute__((target("avx2,fma"))) inline __m256 expScaled8(__m256 x, int scale) {
    const __m256 n = _mm256_floor_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f)));
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r);
    p = _mm256_add_ps(p, _mm256_set1_ps(1.0f));
    const __m256i whole = _mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(scale)), half = _mm256_srai_epi32(whole, 1);
    const __m256i bias = _mm256_set1_epi32(127);
    const __m256 e1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(half, bias), 23));
    const __m256 e2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(whole, half), bias), 23));
    return _mm256_mul_ps(_mm256_mul_ps(p, e1), e2);
}

__attribute__((target("avx2,fma"))) inline __m256 exp8(__m256 x) {
    return expScaled8(_mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-104.0f)), _mm256_set1_ps(88.0f)), 0);
}

// v·σ(t) = v / (1 + e^−t) for t ≥ 0 and v·e / (1 + e) below (e = e^−|t|, which never
// overflows). Below zero e goes in scaled by 2^64 and the result is scaled back last: e
// is subnormal from t < −87 on, and a product with it would keep only its few bits,
// while v·σ(t) itself stays normal down to about t = −80 and nonzero to about −104.
// From t < −120 on it is v·0 (−0 for finite v < 0, NaN for an infinite v, as the plain
// formula gives). NaN in v or t gives NaN.
__attribute__((target("avx2,fma"))) inline __m256 timesSigmoid8(__m256 v, __m256 t) {
    const __m256 one = _mm256_set1_ps(1.0f), sign = _mm256_set1_ps(-0.0f), floor = _mm256_set1_ps(-120.0f);
    const __m256 down = _mm256_set1_ps(0x1p-64f);
    const __m256 es = expScaled8(_mm256_max_ps(_mm256_or_ps(t, sign), floor), 64);  // e·2^64
    const __m256 d = _mm256_fmadd_ps(es, down, one);
    const __m256 numerator = _mm256_blendv_ps(v, _mm256_mul_ps(v, es), t);  // (the sign bit of t chooses)
    __m256 y = _mm256_mul_ps(_mm256_div_ps(numerator, d), _mm256_blendv_ps(one, down, t));
    y = _mm256_blendv_ps(y, _mm256_mul_ps(v, _mm256_setzero_ps()), _mm256_cmp_ps(t, floor, _CMP_LT_OQ));
    return _mm256_blendv_ps(y, t, _mm256_cmp_ps(t, t, _CMP_UNORD_Q));
}

// y = F::v(x)·σ(F::t(x)) over eight lanes at a time; the last few through a padded
// group of eight, so every element gets the same arithmetic wherever a range starts or
// ends.
#define VX_LANES8 __attribute__((target("avx2,fma")))
template <class F>
VX_LANES8 inline void timesSigmoidOver(const float* x, float* y, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 a = _mm256_loadu_ps(x + i);
        _mm256_storeu_ps(y + i, timesSigmoid8(F::v(a), F::t(a)));
    }
    if (i == count) return;
    alignas(32) float tail[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t k = i; k < count; ++k) tail[k - i] = x[k];
    const __m256 a = _mm256_load_ps(tail);
    _mm256_store_ps(tail, timesSigmoid8(F::v(a), F::t(a)));
    for (std::size_t k = i; k < count; ++k) y[k] = tail[k - i];
}

constexpr float kGeluTanhScale = 0.7978845608028654f;  // √(2/π)

struct Itself {
    VX_LANES8 static __m256 v(__m256 a) { return a; }
    VX_LANES8 static __m256 t(__m256 a) { return a; }
};
struct Logistic : Itself {
    VX_LANES8 static __m256 v(__m256) { return _mm256_set1_ps(1.0f); }
};
// 0.5·(1 + tanh u) = σ(2u): t = 2√(2/π)·(x + 0.044715·x³) = x·(2√(2/π) + 2√(2/π)·0.044715·x²).
struct GeluTanh : Itself {
    VX_LANES8 static __m256 t(__m256 a) {
        return _mm256_mul_ps(a, _mm256_fmadd_ps(_mm256_mul_ps(a, a), _mm256_set1_ps(2.0f * kGeluTanhScale * 0.044715f),
                                                _mm256_set1_ps(2.0f * kGeluTanhScale)));
    }
};

VX_LANES8 void sigmoid8(const float* x, float* y, std::size_t count) { timesSigmoidOver<Logistic>(x, y, count); }
VX_LANES8 void silu8(const float* x, float* y, std::size_t count) { timesSigmoidOver<Itself>(x, y, count); }
VX_LANES8 void geluTanh8(const float* x, float* y, std::size_t count) { timesSigmoidOver<GeluTanh>(x, y, count); }

// e^(x − shift) with NaN kept (e^NaN is NaN, which the clamps in exp8 would lose), and 0
// below −104 without working it out: there exp8's last product would underflow, and a
// subnormal or underflowing result costs the processor a slow assist (masked scores at
// −∞ or −10⁴ are common in attention).
VX_LANES8 inline __m256 expShifted8(__m256 x, __m256 shift) {
    const __m256 d = _mm256_sub_ps(x, shift);
    const __m256 zero = _mm256_cmp_ps(d, _mm256_set1_ps(-104.0f), _CMP_LT_OQ);
    const __m256 e = _mm256_andnot_ps(zero, exp8(_mm256_andnot_ps(zero, d)));
    return _mm256_blendv_ps(e, d, _mm256_cmp_ps(d, d, _CMP_UNORD_Q));
}

VX_LANES8 float softmax8(const float* x, float* y, std::size_t count) {
    // The largest value (NaN ignored, as std::max ignores it) …
    __m256 top = _mm256_set1_ps(-INFINITY);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) top = _mm256_max_ps(_mm256_loadu_ps(x + i), top);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, top);
    float m = lanes[0];
    for (int l = 1; l < 8; ++l) m = std::max(m, lanes[l]);
    for (std::size_t k = i; k < count; ++k) m = std::max(m, x[k]);
    // … the exponentials and their sum (eight partial sums, then the tail's group) …
    const __m256 shift = _mm256_set1_ps(m);
    __m256 sum = _mm256_setzero_ps();
    for (i = 0; i + 8 <= count; i += 8) {
        const __m256 e = expShifted8(_mm256_loadu_ps(x + i), shift);
        _mm256_storeu_ps(y + i, e);
        sum = _mm256_add_ps(sum, e);
    }
    if (i < count) {
        // (masked loads and stores: the lanes past the end read −∞, giving 0)
        const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count - i)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const __m256 v = _mm256_blendv_ps(_mm256_set1_ps(-INFINITY), _mm256_maskload_ps(x + i, live), _mm256_castsi256_ps(live));
        const __m256 e = expShifted8(v, shift);
        _mm256_maskstore_ps(y + i, live, e);
        sum = _mm256_add_ps(sum, e);
    }
    _mm256_store_ps(lanes, sum);
    const float total = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    // … and each over the sum.
    const __m256 t = _mm256_set1_ps(total);
    for (i = 0; i + 8 <= count; i += 8) _mm256_storeu_ps(y + i, _mm256_div_ps(_mm256_loadu_ps(y + i), t));
    for (; i < count; ++i) y[i] /= total;
    return total;
}

__attribute__((target("avx2,fma"))) std::size_t sigmoidInPlace8(float* v, std::size_t count) {
    std::size_t i = 0;
    const __m256 one = _mm256_set1_ps(1.0f), sign = _mm256_set1_ps(-0.0f);
    for (; i + 8 <= count; i += 8) {
        const __m256 x = _mm256_loadu_ps(v + i);
        // e = e^−|x| never overflows: 1 / (1 + e) for x ≥ 0, e / (1 + e) below.
        const __m256 e = exp8(_mm256_or_ps(x, sign));
        const __m256 y = _mm256_div_ps(_mm256_blendv_ps(one, e, x), _mm256_add_ps(one, e));
        _mm256_storeu_ps(v + i, _mm256_blendv_ps(y, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q)));  // NaN stays NaN
    }
    return i;
}

// tanh |x| = 1 − 2 / (e^(2|x|) + 1) from 0.625 up, x + x³·P(x²) below; the sign put back.
__attribute__((target("avx2,fma"))) std::size_t tanh8(float* v, std::size_t count) {
    std::size_t i = 0;
    const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f), sign = _mm256_set1_ps(-0.0f);
    for (; i + 8 <= count; i += 8) {
        const __m256 x = _mm256_loadu_ps(v + i);
        const __m256 a = _mm256_andnot_ps(sign, x);
        const __m256 large = _mm256_sub_ps(one, _mm256_div_ps(two, _mm256_add_ps(exp8(_mm256_add_ps(a, a)), one)));
        const __m256 z = _mm256_mul_ps(a, a);
        __m256 p = _mm256_set1_ps(-5.70498872745e-3f);
        p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(2.06390887954e-2f));
        p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-5.37397155531e-2f));
        p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(1.33314422036e-1f));
        p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-3.33332819422e-1f));
        const __m256 small = _mm256_fmadd_ps(_mm256_mul_ps(p, z), a, a);
        const __m256 t = _mm256_blendv_ps(large, small, _mm256_cmp_ps(a, _mm256_set1_ps(0.625f), _CMP_LT_OQ));
        // The sign of x goes back on; NaN stays NaN.
        const __m256 y = _mm256_or_ps(t, _mm256_and_ps(x, sign));
        _mm256_storeu_ps(v + i, _mm256_blendv_ps(y, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q)));
    }
    return i;
}

}  // namespace

void sigmoidInPlace(float* v, std::size_t count) {
    std::size_t i = hasAvx2 ? sigmoidInPlace8(v, count) : 0;
    for (; i < count; ++i) v[i] = 1.0f / (1.0f + std::exp(-v[i]));
}

void tanhInPlace(float* v, std::size_t count) {
    std::size_t i = hasAvx2 ? tanh8(v, count) : 0;
    for (; i < count; ++i) v[i] = std::tanh(v[i]);
}

void sigmoid(const float* x, float* y, std::size_t count) {
    if (hasAvx2) return sigmoid8(x, y, count);
    for (std::size_t i = 0; i < count; ++i) y[i] = 1.0f / (1.0f + std::exp(-x[i]));
}

void silu(const float* x, float* y, std::size_t count) {
    if (hasAvx2) return silu8(x, y, count);
    for (std::size_t i = 0; i < count; ++i) y[i] = x[i] / (1.0f + std::exp(-x[i]));
}

void geluTanh(const float* x, float* y, std::size_t count) {
    if (hasAvx2) return geluTanh8(x, y, count);
    for (std::size_t i = 0; i < count; ++i) {
        const float v = x[i];
        y[i] = 0.5f * v * (1.0f + std::tanh(kGeluTanhScale * (v + 0.044715f * v * v * v)));
    }
}

void softmax(const float* x, float* y, std::size_t count) {
    if (count == 0) return;
    if (hasAvx2) {
        softmax8(x, y, count);
        return;
    }
    float m = -INFINITY, sum = 0;
    for (std::size_t k = 0; k < count; ++k) m = std::max(m, x[k]);
    for (std::size_t k = 0; k < count; ++k) sum += y[k] = std::exp(x[k] - m);
    for (std::size_t k = 0; k < count; ++k) y[k] /= sum;
}

}  // namespace platform::ml::mlprogram::kernels
