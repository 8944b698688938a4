#include "Platform/ML/MLProgram/Kernels/VectorMath.h"

#include <immintrin.h>

#include <cmath>

namespace platform::ml::mlprogram::kernels {

namespace {

const bool hasAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");

// e^x: x = n·ln 2 + r with |r| ≤ ln 2 / 2 (ln 2 in two parts, so r is exact), e^r from
// its polynomial, 2^n from the exponent bits in two halves (each a normal float, so the
// subnormal results below e^−87 come out right too). Arguments are clamped to where the
// result is finite or rounds to zero.
__attribute__((target("avx2,fma"))) inline __m256 exp8(__m256 x) {
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-104.0f)), _mm256_set1_ps(88.0f));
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
    const __m256i whole = _mm256_cvtps_epi32(n), half = _mm256_srai_epi32(whole, 1);
    const __m256i bias = _mm256_set1_epi32(127);
    const __m256 e1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(half, bias), 23));
    const __m256 e2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(whole, half), bias), 23));
    return _mm256_mul_ps(_mm256_mul_ps(p, e1), e2);
}

__attribute__((target("avx2,fma"))) std::size_t sigmoid8(float* v, std::size_t count) {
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
    std::size_t i = hasAvx2 ? sigmoid8(v, count) : 0;
    for (; i < count; ++i) v[i] = 1.0f / (1.0f + std::exp(-v[i]));
}

void tanhInPlace(float* v, std::size_t count) {
    std::size_t i = hasAvx2 ? tanh8(v, count) : 0;
    for (; i < count; ++i) v[i] = std::tanh(v[i]);
}

}  // namespace platform::ml::mlprogram::kernels
