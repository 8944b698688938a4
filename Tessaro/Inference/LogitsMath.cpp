#include "Tessaro/Inference/LogitsMath.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "Platform/ML/Float16/Float16.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define VX_X86 1
#if defined(__SANITIZE_THREAD__)
// The loader runs clone resolvers before ThreadSanitizer's runtime is up, and an
// instrumented resolver crashes there: that build keeps the base instruction set.
#define VX_CLONES
#else
// Each kernel is built for AVX2 and for the base instruction set; the loader picks one.
#define VX_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#else
#define VX_X86 0
#define VX_CLONES
#endif

namespace tessaro::logitsmath {

namespace ml = platform::ml;

namespace {

// Eight lanes: one AVX register, or two SSE ones in the clone for older CPUs. (GCC 12
// turns compares of 512-bit vector types into scalar code: the AVX-512 kernels below are
// written with intrinsics instead.)
typedef float Floats __attribute__((vector_size(32)));
typedef std::int32_t Ints __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 8;

// The exponential as 2^y with y = x log2 e: y = n + f with n the nearest integer and
// |f| <= 1/2, 2^f by a degree-5 polynomial fitted for relative error (1.8e-7 over the
// interval in float, exactly 1 at 0), 2^n put into the exponent bits. Rounding y to
// float adds a relative error of about |x| * 6e-8, small where the terms matter (x near
// 0). Below 2^-125 (x < -86.6) and for not-a-number the result is 0; above 2^127 it
// stays 2^127.
constexpr float kLog2e = 1.44269504088896341f;
constexpr float kLowest = -125.0f, kHighest = 127.0f;
constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
constexpr std::int32_t kRoundBits = 0x4B400000;
constexpr float kC0 = 1.0f, kC1 = 0.6931468844413757f, kC2 = 0.24022237956523895f, kC3 = 0.05550893023610115f,
                kC4 = 0.009671702980995178f, kC5 = 0.0013218674575909972f;

// Helpers take and give vectors by reference and are always inlined, so that each
// clone of a kernel keeps its own instruction set.
#define VX_LANES_INLINE inline __attribute__((always_inline))

VX_LANES_INLINE void load(const float* p, Floats& v) { std::memcpy(&v, p, sizeof v); }

// out = exp(x)
VX_LANES_INLINE void exp8(const Floats& x, Floats& out) {
    Floats y = x * kLog2e;
    const Floats highest = Floats{} + kHighest;
    y = y > highest ? highest : y;
    const Ints keep = y >= kLowest;  // false for not-a-number too
    const Floats t = y + kRound;
    const Floats f = y - (t - kRound);
    Floats p = Floats{} + kC5;
    p = p * f + kC4;
    p = p * f + kC3;
    p = p * f + kC2;
    p = p * f + kC1;
    p = p * f + kC0;
    const Ints bits = reinterpret_cast<Ints>(p) + ((reinterpret_cast<Ints>(t) - kRoundBits) << 23);
    out = reinterpret_cast<Floats>(bits & keep);
}

float exp1(float x) {
    float y = x * kLog2e;
    if (!(y >= kLowest)) return 0.0f;
    if (y > kHighest) y = kHighest;
    const float t = y + kRound;
    const float f = y - (t - kRound);
    float p = kC5;
    p = p * f + kC4;
    p = p * f + kC3;
    p = p * f + kC2;
    p = p * f + kC1;
    p = p * f + kC0;
    std::int32_t pBits, tBits;
    std::memcpy(&pBits, &p, sizeof p);
    std::memcpy(&tBits, &t, sizeof t);
    const std::int32_t bits = pBits + static_cast<std::int32_t>(static_cast<std::uint32_t>(tBits - kRoundBits) << 23);
    float result;
    std::memcpy(&result, &bits, sizeof result);
    return result;
}

// Runs of this many scores are summed in float lanes, the runs in double.
constexpr std::size_t kRun = 512;

VX_CLONES double sumExp(const float* x, std::size_t n, float shift) {
    double total = 0.0;
    std::size_t i = 0;
    Floats v, e;
    while (i + kLanes <= n) {
        const std::size_t end = std::min(n, i + kRun) / kLanes * kLanes;
        Floats a = Floats{}, b = Floats{};
        for (; i + 2 * kLanes <= end; i += 2 * kLanes) {
            load(x + i, v);
            exp8(v - shift, e);
            a += e;
            load(x + i + kLanes, v);
            exp8(v - shift, e);
            b += e;
        }
        for (; i + kLanes <= end; i += kLanes) {
            load(x + i, v);
            exp8(v - shift, e);
            a += e;
        }
        a += b;
        float run = 0.0f;
        for (std::size_t lane = 0; lane < kLanes; ++lane) run += a[lane];
        total += run;
    }
    float tail = 0.0f;
    for (; i < n; ++i) tail += exp1(x[i] - shift);
    return total + tail;
}

#if VX_X86
// The same exponential and sum sixteen lanes at a time on CPUs with AVX-512.
__attribute__((target("avx512f"), always_inline)) inline __m512 exp16(__m512 v) {
    __m512 y = _mm512_min_ps(_mm512_mul_ps(v, _mm512_set1_ps(kLog2e)), _mm512_set1_ps(kHighest));
    const __mmask16 keep = _mm512_cmp_ps_mask(y, _mm512_set1_ps(kLowest), _CMP_GE_OQ);
    const __m512 round = _mm512_set1_ps(kRound);
    const __m512 t = _mm512_add_ps(y, round);
    const __m512 f = _mm512_sub_ps(y, _mm512_sub_ps(t, round));
    __m512 p = _mm512_set1_ps(kC5);
    p = _mm512_add_ps(_mm512_mul_ps(p, f), _mm512_set1_ps(kC4));
    p = _mm512_add_ps(_mm512_mul_ps(p, f), _mm512_set1_ps(kC3));
    p = _mm512_add_ps(_mm512_mul_ps(p, f), _mm512_set1_ps(kC2));
    p = _mm512_add_ps(_mm512_mul_ps(p, f), _mm512_set1_ps(kC1));
    p = _mm512_add_ps(_mm512_mul_ps(p, f), _mm512_set1_ps(kC0));
    const __m512i exponent =
        _mm512_slli_epi32(_mm512_sub_epi32(_mm512_castps_si512(t), _mm512_set1_epi32(kRoundBits)), 23);
    return _mm512_maskz_mov_ps(keep, _mm512_castsi512_ps(_mm512_add_epi32(_mm512_castps_si512(p), exponent)));
}

__attribute__((target("avx512f"))) double sumExpAvx512(const float* x, std::size_t n, float shift) {
    const __m512 s = _mm512_set1_ps(shift);
    double total = 0.0;
    std::size_t i = 0;
    while (i + 16 <= n) {
        const std::size_t end = std::min(n, i + kRun) / 16 * 16;
        __m512 a = _mm512_setzero_ps(), b = _mm512_setzero_ps();
        for (; i + 32 <= end; i += 32) {
            a = _mm512_add_ps(a, exp16(_mm512_sub_ps(_mm512_loadu_ps(x + i), s)));
            b = _mm512_add_ps(b, exp16(_mm512_sub_ps(_mm512_loadu_ps(x + i + 16), s)));
        }
        for (; i + 16 <= end; i += 16) a = _mm512_add_ps(a, exp16(_mm512_sub_ps(_mm512_loadu_ps(x + i), s)));
        total += _mm512_reduce_add_ps(_mm512_add_ps(a, b));
    }
    float tail = 0.0f;
    for (; i < n; ++i) tail += exp1(x[i] - shift);
    return total + tail;
}

// Converts sixteen half floats at a time while it looks for the peak: one pass that both
// fills the float row and finds its largest score.
__attribute__((target("avx512f"))) Peak convertAndPeakAvx512(const std::uint16_t* h, float* out, std::size_t n) {
    const float lowest = -std::numeric_limits<float>::infinity();
    const auto none = static_cast<std::int32_t>(n);
    __m512 best0 = _mm512_set1_ps(lowest), best1 = best0;
    __m512i where0 = _mm512_set1_epi32(none), where1 = where0;
    __m512i position = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i sixteen = _mm512_set1_epi32(16), thirtyTwo = _mm512_set1_epi32(32);
    unsigned nan = 0;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512 v = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i)));
        const __m512 w = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + 16)));
        _mm512_storeu_ps(out + i, v);
        _mm512_storeu_ps(out + i + 16, w);
        // A lane keeps its first largest score.
        const __mmask16 aboveV = _mm512_cmp_ps_mask(v, best0, _CMP_GT_OQ);
        const __mmask16 aboveW = _mm512_cmp_ps_mask(w, best1, _CMP_GT_OQ);
        best0 = _mm512_mask_mov_ps(best0, aboveV, v);
        best1 = _mm512_mask_mov_ps(best1, aboveW, w);
        where0 = _mm512_mask_mov_epi32(where0, aboveV, position);
        where1 = _mm512_mask_mov_epi32(where1, aboveW, _mm512_add_epi32(position, sixteen));
        nan |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q) | _mm512_cmp_ps_mask(w, w, _CMP_UNORD_Q);
        position = _mm512_add_epi32(position, thirtyTwo);
    }
    alignas(64) float bests[32];
    alignas(64) std::int32_t wheres[32];
    _mm512_store_ps(bests, best0);
    _mm512_store_ps(bests + 16, best1);
    _mm512_store_si512(wheres, where0);
    _mm512_store_si512(wheres + 16, where1);
    Peak peak{lowest, n, nan != 0};
    for (std::size_t lane = 0; lane < 32; ++lane) {
        const auto at = static_cast<std::size_t>(wheres[lane]);
        if (at == n) continue;
        if (bests[lane] > peak.value || (bests[lane] == peak.value && at < peak.index)) {
            peak.value = bests[lane];
            peak.index = at;
        }
    }
    for (; i < n; ++i) {
        const float x = ml::halfBitsToFloat(h[i]);
        out[i] = x;
        if (x != x) peak.sawNaN = true;
        if (x > peak.value) {
            peak.value = x;
            peak.index = i;
        }
    }
    return peak;
}

#else
// Never called: hasAvx512() is false.
double sumExpAvx512(const float*, std::size_t, float) { return 0.0; }
Peak convertAndPeakAvx512(const std::uint16_t*, float*, std::size_t n) { return {0, n, false}; }
#endif

bool hasAvx512() {
#if VX_X86
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
#else
    return false;
#endif
}

VX_CLONES Peak peakOf(const float* x, std::size_t n) {
    const float lowest = -std::numeric_limits<float>::infinity();
    // Two independent sets of lanes, so that one compare does not wait for the other.
    Floats best[2] = {Floats{} + lowest, Floats{} + lowest};
    Ints where[2] = {Ints{} + static_cast<std::int32_t>(n), Ints{} + static_cast<std::int32_t>(n)};
    Ints nan = Ints{};
    Ints position = Ints{0, 1, 2, 3, 4, 5, 6, 7};
    Floats v, w;
    std::size_t i = 0;
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
        load(x + i, v);
        load(x + i + kLanes, w);
        const Ints aboveV = v > best[0];  // a lane keeps its first largest score
        const Ints aboveW = w > best[1];
        best[0] = aboveV ? v : best[0];
        best[1] = aboveW ? w : best[1];
        where[0] = aboveV ? position : where[0];
        where[1] = aboveW ? position + static_cast<std::int32_t>(kLanes) : where[1];
        nan |= (v != v) | (w != w);
        position += static_cast<std::int32_t>(2 * kLanes);
    }
    Peak peak{lowest, n, false};
    for (int set = 0; set < 2; ++set)
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            if (nan[lane]) peak.sawNaN = true;
            const auto at = static_cast<std::size_t>(where[set][lane]);
            if (at == n) continue;
            if (best[set][lane] > peak.value || (best[set][lane] == peak.value && at < peak.index)) {
                peak.value = best[set][lane];
                peak.index = at;
            }
        }
    for (; i < n; ++i) {
        if (x[i] != x[i]) peak.sawNaN = true;
        if (x[i] > peak.value) {
            peak.value = x[i];
            peak.index = i;
        }
    }
    return peak;
}

}  // namespace

Scores readScores(const ml::MultiArray& logits, std::size_t split) {
    thread_local std::vector<float> scores;
    const std::size_t count = logits.shape()[2];
    const std::size_t stride = logits.strides()[2];
    const auto* data = reinterpret_cast<const std::uint16_t*>(logits.data<ml::Float16>());
    scores.resize(count);
    split = std::min(split, count);
    Scores read{scores, {}, {}};
    if (stride == 1 && hasAvx512()) {
        read.head = convertAndPeakAvx512(data, scores.data(), split);
        read.tail = convertAndPeakAvx512(data + split, scores.data() + split, count - split);
    } else {
        if (stride == 1) {
            ml::convertFloat16ToFloat32(data, scores.data(), count);
        } else {
            for (std::size_t i = 0; i < count; ++i) scores[i] = ml::halfBitsToFloat(data[i * stride]);
        }
        read.head = peakOf(scores.data(), split);
        read.tail = peakOf(scores.data() + split, count - split);
    }
    if (read.tail.index == count - split) read.tail.index = count;
    else read.tail.index += split;
    return read;
}

Peak peak(std::span<const float> scores) { return peakOf(scores.data(), scores.size()); }

double sumOfExponentials(std::span<const float> scores, float shift) {
    return hasAvx512() ? sumExpAvx512(scores.data(), scores.size(), shift) : sumExp(scores.data(), scores.size(), shift);
}

double sumOfExponentialsOnEightLanes(std::span<const float> scores, float shift) {
    return sumExp(scores.data(), scores.size(), shift);
}

float exponential(float x) { return exp1(x); }

}  // namespace tessaro::logitsmath
