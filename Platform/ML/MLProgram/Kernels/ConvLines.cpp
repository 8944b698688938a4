#include "Platform/ML/MLProgram/Kernels/ConvLines.h"
#include "Platform/ML/MLProgram/Kernels/Scratch.h"
#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/MLProgram/Kernels/HalfRounding.h"
#include "Platform/ML/MLProgram/Kernels/CpuFeatures.h"

#include "Platform/ML/MLProgram/Kernels/Gemv.h"
#include "Platform/ML/MLProgram/Kernels/Threads.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

namespace platform::ml::mlprogram::kernels {

namespace {

struct Lines {
    std::int64_t in, out, taps, stride, dilation, before;
    std::int64_t cg, og, row;  // channels per group in and out; row = cg·taps
};

// rows[t][ci·taps + k] = x[ci][t·stride + k·dilation − before], zero outside the line.
void gather(const Lines& l, const float* x, float* rows) {
    for (std::int64_t t = 0; t < l.out; ++t) {
        float* r = rows + t * l.row;
        const std::int64_t start = t * l.stride - l.before;
        if (l.taps == 1) {
            for (std::int64_t ci = 0; ci < l.cg; ++ci) *r++ = start >= 0 && start < l.in ? x[ci * l.in + start] : 0.0f;
            continue;
        }
        if (l.dilation == 1) {
            // The window is one run of the line: copied, with zeros for the taps outside.
            const std::int64_t from = std::clamp<std::int64_t>(-start, 0, l.taps), to = std::clamp<std::int64_t>(l.in - start, from, l.taps);
            for (std::int64_t ci = 0; ci < l.cg; ++ci) {
                const float* xc = x + ci * l.in + start;
                std::fill(r, r + from, 0.0f);
                std::copy(xc + from, xc + to, r + from);
                std::fill(r + to, r + l.taps, 0.0f);
                r += l.taps;
            }
            continue;
        }
        for (std::int64_t ci = 0; ci < l.cg; ++ci) {
            const float* xc = x + ci * l.in;
            for (std::int64_t k = 0; k < l.taps; ++k) {
                const std::int64_t at = t * l.stride + k * l.dilation - l.before;
                *r++ = at >= 0 && at < l.in ? xc[at] : 0.0f;
            }
        }
    }
}

// The input line of each channel with the padding written out as zeros (`before` zeros,
// then the line, then zeros up to `padded`), so that every window lies inside it.
struct Padded {
    const float* data;
    std::int64_t length;
};

Padded padLines(const Lines& l, const float* x, Scratch<float>& room) {
    const std::int64_t padded = std::max(l.in + l.before, (l.out - 1) * l.stride + (l.taps - 1) * l.dilation + 1);
    if (l.before == 0 && padded == l.in) return {x, l.in};
    room.assign(static_cast<std::size_t>(l.cg * padded), 0.0f);
    for (std::int64_t ci = 0; ci < l.cg; ++ci) std::copy(x + ci * l.in, x + (ci + 1) * l.in, room.data() + ci * padded + l.before);
    return {room.data(), padded};
}

// acc[t][o] = Σ_(ci,k) line[ci][t·stride + k·dilation]·wT[ci·taps + k][o] for o in a block
// of 8·R output channels starting at `o0` (wT padded to `width` channels), T output
// positions at a time, all in registers. (The loops over the sums are unrolled before
// anything else, or the compiler keeps the sums in memory and stores them at every tap.)
template <int R, int T>
__attribute__((target("avx2,fma"))) void block(const Lines& l, Padded line, const float* wT, std::int64_t width, std::int64_t o0,
                                              std::int64_t t0, float* acc) {
    const std::int64_t channels = l.cg, taps = l.taps, stride = l.stride, dilation = l.dilation, length = line.length;
    __m256 a[T][R];
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) a[t][r] = _mm256_setzero_ps();
    const float* wj = wT + o0;
    for (std::int64_t ci = 0; ci < channels; ++ci) {
        const float* xc = line.data + ci * length + t0 * stride;
        for (std::int64_t k = 0; k < taps; ++k, wj += width) {
            __m256 w[R];
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) w[r] = _mm256_loadu_ps(wj + 8 * r);
            const float* xk = xc + k * dilation;
#pragma GCC unroll 8
            for (int t = 0; t < T; ++t) {
                const __m256 b = _mm256_broadcast_ss(xk + t * stride);
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) a[t][r] = _mm256_fmadd_ps(b, w[r], a[t][r]);
            }
        }
    }
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) _mm256_storeu_ps(acc + (t0 + t) * width + o0 + 8 * r, a[t][r]);
}

// Positions T at a time such that the T·R sums, the R weight vectors and a broadcast
// input fit the 16 vector registers AVX2 has: a block of 32 channels takes two positions
// at a time (four would keep half its sums on the stack, stored and loaded again at every
// tap), a block of 8 takes four.
template <int R>
void blocks(const Lines& l, Padded line, const float* wT, std::int64_t width, std::int64_t o0, float* acc) {
    constexpr int T = R == 4 ? 2 : 4;
    static_assert(T * R + R + 1 <= 16);
    std::int64_t t = 0;
    for (; t + T <= l.out; t += T) block<R, T>(l, line, wT, width, o0, t, acc);
    for (; t < l.out; ++t) block<R, 1>(l, line, wT, width, o0, t, acc);
}

}  // namespace

std::size_t linesWeightsBytes(std::int64_t cout, std::int64_t row, std::int64_t groups) {
    if (!hasAvx2 || groups < 1 || cout % groups != 0 || cout / groups < 8 || row < 1) return 0;
    const std::int64_t width = (cout / groups + 7) / 8 * 8;
    return static_cast<std::size_t>(groups * row * width) * sizeof(float);
}

std::unique_ptr<LinesWeights> layOutLinesWeights(const float* weight, std::int64_t cout, std::int64_t row, std::int64_t groups) {
    if (!linesWeightsBytes(cout, row, groups)) return nullptr;
    auto laid = std::make_unique<LinesWeights>();
    laid->of = weight;
    laid->groups = groups;
    laid->og = cout / groups;
    laid->row = row;
    laid->width = (laid->og + 7) / 8 * 8;
    const std::int64_t og = laid->og, width = laid->width;
    laid->values.assign(static_cast<std::size_t>(groups * row * width), 0.0f);
    float* values = laid->values.data();
    // A group's rows are its weight [og][row] transposed: a block of 8 channels' rows is
    // read 8 taps at a time and written as 8 rows of those channels.
    for (std::int64_t g = 0; g < groups; ++g) {
        const float* wg = weight + g * og * row;
        float* vg = values + g * row * width;
        for (std::int64_t o0 = 0; o0 < og; o0 += 8)
            for (std::int64_t j0 = 0; j0 < row; j0 += 8)
                for (std::int64_t o = o0; o < std::min(og, o0 + 8); ++o)
                    for (std::int64_t j = j0; j < std::min(row, j0 + 8); ++j) vg[j * width + o] = wg[o * row + j];
    }
    return laid;
}

void unpackLinesWeights(const LinesWeights& laid, float* weight) {
    for (std::int64_t g = 0; g < laid.groups; ++g)
        for (std::int64_t o = 0; o < laid.og; ++o)
            for (std::int64_t j = 0; j < laid.row; ++j)
                weight[(g * laid.og + o) * laid.row + j] = laid.values[static_cast<std::size_t>((g * laid.row + j) * laid.width + o)];
}

bool convolutionLines(const ConvProblem& p, const float* x, const float* weight, const float* bias, float* y, const LinesWeights* laidOut) {
    if (p.transposed || p.in.size() != 1 || p.padBefore[0] < 0) return false;
    const Lines l{p.in[0], p.out[0], p.kernel[0], p.strides[0], p.dilations[0], p.padBefore[0],
                  p.cin / p.groups, p.cout / p.groups, (p.cin / p.groups) * p.kernel[0]};
    if (l.out <= 0 || l.row <= 0) return false;
    // Across output channels where there are eight or more (the weights laid out as
    // [row][channel], padded to whole vectors: once at load for a constant, else here);
    // dot products of weight rows otherwise.
    const bool across = linesWeightsBytes(p.cout, l.row, p.groups) != 0;
    const std::int64_t width = (l.og + 7) / 8 * 8;
    std::unique_ptr<const LinesWeights> own;
    const bool matches = laidOut && (!weight || laidOut->of == weight) && laidOut->groups == p.groups && laidOut->row == l.row && laidOut->og == l.og;
    if (!weight && !(across && matches)) return false;
    if (across && !matches) {
        own = layOutLinesWeights(weight, p.cout, l.row, p.groups);
        laidOut = own.get();
    }
    const float* wT = across ? laidOut->values.data() : nullptr;
    const std::int64_t items = p.n * p.groups;
    const std::int64_t work = std::max<std::int64_t>(1, l.og * l.row * l.out);
    forRanges(static_cast<std::size_t>(items), static_cast<std::size_t>(std::max<std::int64_t>(1, (std::int64_t{1} << 19) / work)),
              [&](std::size_t first, std::size_t last) {
        Scratch<float> rows, room, acc(static_cast<std::size_t>(l.out * width), 0.0f);
        for (auto item = static_cast<std::int64_t>(first); item < static_cast<std::int64_t>(last); ++item) {
            const std::int64_t n = item / p.groups, g = item % p.groups;
            const float* xg = x + (n * p.cin + g * l.cg) * l.in;
            if (across) {
                const Padded line = padLines(l, xg, room);
                const float* wg = wT + g * l.row * width;
                std::int64_t o = 0;
                for (; o + 32 <= width; o += 32) blocks<4>(l, line, wg, width, o, acc.data());
                for (; o < width; o += 8) blocks<1>(l, line, wg, width, o, acc.data());
            } else {
                rows.resize(static_cast<std::size_t>(l.out * l.row));
                gather(l, xg, rows.data());
                // acc[t][o]: each output position's window against each weight row.
                gemv(rows.data(), static_cast<std::size_t>(l.out), weight + g * l.og * l.row, static_cast<std::size_t>(l.row),
                     static_cast<std::size_t>(l.og), nullptr, acc.data());
                if (width != l.og)
                    for (std::int64_t t = l.out; t-- > 0;)
                        std::copy_backward(acc.data() + t * l.og, acc.data() + (t + 1) * l.og, acc.data() + t * width + l.og);
            }
            float* yg = y + (n * p.cout + g * l.og) * l.out;
            for (std::int64_t o = 0; o < l.og; ++o) {
                const float b = bias ? bias[g * l.og + o] : 0.0f;
                for (std::int64_t t = 0; t < l.out; ++t) yg[o * l.out + t] = acc[static_cast<std::size_t>(t * width + o)] + b;
            }
            // (the group's channels lie one after the other: one pass over all of them)
            applyActivation(yg, static_cast<std::size_t>(l.og * l.out), p.activation);
        }
    });
    return true;
}

namespace {

struct Planes {
    std::int64_t ih, iw, oh, ow, kh, kw, sh, sw, dh, dw, padH, padW;
    std::int64_t cols;            // samples per phase row: ow plus the furthest tap's shift
    const std::int64_t* columns;  // per column tap: where its samples start in a row's phases
    std::int64_t firstRow = 0;    // the input row whose phases come first (those before it not kept)

    const float* phasesOf(const float* phases, std::int64_t r) const { return phases + (r - firstRow) * sw * cols; }
};

inline __mmask16 firstLanes(std::int64_t n) {
    return static_cast<__mmask16>(n >= 16 ? 0xFFFF : n <= 0 ? 0 : (1u << n) - 1);
}

// Both phases of a stride-2 row at once, from pairs of loads along the row: its even
// samples (the first `evens`) go to `even` and its odd ones to `odd`, sixteen of each from
// a pair. Only the row's samples are written: the phase rows' padding stays as it is.
__attribute__((target("avx512f"))) void splitPair512(const float* row, std::int64_t iw, float* even, std::int64_t evens, float* odd,
                                                     std::int64_t odds) {
    const __m512i evenLanes = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i oddLanes = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    for (std::int64_t m = 0; m < evens || m < odds; m += 16) {
        const std::int64_t left = iw - 2 * m;
        const __m512 a = _mm512_maskz_loadu_ps(firstLanes(left), row + 2 * m), b = _mm512_maskz_loadu_ps(firstLanes(left - 16), row + 2 * m + 16);
        _mm512_mask_storeu_ps(even + m, firstLanes(evens - m), _mm512_permutex2var_ps(a, evenLanes, b));
        _mm512_mask_storeu_ps(odd + m, firstLanes(odds - m), _mm512_permutex2var_ps(a, oddLanes, b));
    }
}

// The same with AVX2, eight of each from a pair of loads: the even and odd lanes of each
// half ([0 2 | 0 2] and [1 3 | 1 3] of the two loads), then the halves' pairs put in order.
__attribute__((target("avx2"))) inline __m256i firstLanes8(std::int64_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::clamp<std::int64_t>(n, 0, 8))), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

__attribute__((target("avx2"))) inline __m256 pairsInOrder(__m256 v) {
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
}

__attribute__((target("avx2"))) void splitPair256(const float* row, std::int64_t iw, float* even, std::int64_t evens, float* odd,
                                                  std::int64_t odds) {
    for (std::int64_t m = 0; m < evens || m < odds; m += 8) {
        const std::int64_t left = iw - 2 * m;
        const bool whole = left >= 16;
        const __m256 a = whole ? _mm256_loadu_ps(row + 2 * m) : _mm256_maskload_ps(row + 2 * m, firstLanes8(left));
        const __m256 b = whole ? _mm256_loadu_ps(row + 2 * m + 8) : _mm256_maskload_ps(row + 2 * m + 8, firstLanes8(left - 8));
        const __m256 e = pairsInOrder(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m256 o = pairsInOrder(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        if (m + 8 <= evens) _mm256_storeu_ps(even + m, e);
        else _mm256_maskstore_ps(even + m, firstLanes8(evens - m), e);
        if (m + 8 <= odds) _mm256_storeu_ps(odd + m, o);
        else _mm256_maskstore_ps(odd + m, firstLanes8(odds - m), o);
    }
}

constexpr std::int64_t kAhead = 8;

// Where a stride-2 row's samples go in its two phase rows (2·cols floats, the phase 0
// row first): the row's sample c lies in phase (c + padW) mod 2 at (c + padW) div 2, so
// its even samples from the phase padW mod 2's sample padW div 2 on, its odd ones from
// the other's sample (padW + 1) div 2 on, as many as fit.
struct PhaseSpots {
    std::int64_t even, evens, odd, odds;
};

PhaseSpots phaseSpots(const Planes& q) {
    const std::int64_t evenPhase = q.padW % 2, evenAt = q.padW / 2, oddAt = (q.padW + 1) / 2;
    return {evenPhase * q.cols + evenAt, std::max<std::int64_t>(0, std::min((q.iw + 1) / 2, q.cols - evenAt)), (1 - evenPhase) * q.cols + oddAt,
            std::max<std::int64_t>(0, std::min(q.iw / 2, q.cols - oddAt))};
}

// phases[r][p][j] = the row r's sample j·sw + p − padW (zero outside the row), for the
// rows [first, last). A stride-2 row with vectors writes only its samples: `phases` must
// hold zeros where the padding falls (it does once zeroed, since every row puts its
// samples in the same places).
void splitPhases(const Planes& q, const float* plane, float* phases, Vectors widest, std::int64_t first, std::int64_t last) {
    const PhaseSpots spots = phaseSpots(q);
    for (std::int64_t r = first; r < last; ++r) {
        const float* row = plane + r * q.iw;
        if (q.sw == 2 && widest != Vectors::none) {
            // The row a few ahead (the next channel's, past the last: a prefetch never faults).
            for (std::int64_t e = 0; e < q.iw; e += 16) _mm_prefetch(reinterpret_cast<const char*>(row + kAhead * q.iw + e), _MM_HINT_T0);
            float* even = phases + 2 * r * q.cols + spots.even;
            float* odd = phases + 2 * r * q.cols + spots.odd;
            if (widest == Vectors::avx512) splitPair512(row, q.iw, even, spots.evens, odd, spots.odds);
            else splitPair256(row, q.iw, even, spots.evens, odd, spots.odds);
            continue;
        }
        for (std::int64_t p = 0; p < q.sw; ++p) {
            float* out = phases + (r * q.sw + p) * q.cols;
            // j·sw + p − padW inside [0, iw) for j in [from, to).
            const std::int64_t from = std::min(q.cols, std::max<std::int64_t>(0, (q.padW - p + q.sw - 1) / q.sw));
            const std::int64_t to = std::max(from, std::min(q.cols, (q.iw + q.padW - p + q.sw - 1) / q.sw));
            std::fill(out, out + from, 0.0f);
            const float* in = row + p - q.padW;
            if (q.sw == 1) std::copy(in + from, in + to, out + from);
            else
                for (std::int64_t j = from; j < to; ++j) out[j] = in[j * q.sw];
            std::fill(out + to, out + q.cols, 0.0f);
        }
    }
}

// A tap that reaches an output row: where its samples start in the phase rows, and which
// of the kernel's taps it is.
struct Tap {
    const float* x;
    std::int64_t k;
};

std::size_t tapsOfRow(const Planes& q, const float* phases, std::int64_t o, Tap* taps) {
    std::size_t n = 0;
    for (std::int64_t a = 0; a < q.kh; ++a) {
        const std::int64_t r = o * q.sh + a * q.dh - q.padH;
        if (r < 0 || r >= q.ih) continue;
        const float* row = q.phasesOf(phases, r);
        for (std::int64_t b = 0; b < q.kw; ++b) taps[n++] = {row + q.columns[b], a * q.kw + b};
    }
    return n;
}

// Where rows of output go: row o of channel c at y + c·planeSize + (o − from)·rowSize,
// either whole (its samples in order) or, for the stride-2 convolution that reads it next,
// split into that convolution's phases as splitPhases puts them: the row's even samples
// from `even` on (the first `evens` of them), its odd ones from `odd` on (`odds`); the
// padding between them is left as it is (zeros, in a room zeroed once). With `halves`,
// the vector kernels round each sum to halves in registers, after a relu, as they store
// it (the bits roundToHalvesHere gives; only where no other activation follows the store).
struct RowsOut {
    float* y;
    std::int64_t planeSize, from, rowSize;
    bool split = false;
    std::int64_t even = 0, evens = 0, odd = 0, odds = 0;
    bool halves = false;

    float* row(std::int64_t o) const { return y + (o - from) * rowSize; }
};

// Whole rows of `ow` samples, as a plane of `planeSize` holds them.
RowsOut wholeRows(float* y, std::int64_t planeSize, std::int64_t ow) { return {y, planeSize, 0, ow}; }

// The activation (other than relu, applied before the store) over a row's samples.
void activateRow(const RowsOut& out, float* yr, std::int64_t channels, std::int64_t ow, Activation act) {
    if (act == Activation::relu || act == Activation::none) return;
    for (std::int64_t c = 0; c < channels; ++c) {
        float* yc = yr + c * out.planeSize;
        if (!out.split) {
            applyActivation(yc, static_cast<std::size_t>(ow), act);
            continue;
        }
        applyActivation(yc + out.even, static_cast<std::size_t>(out.evens), act);
        applyActivation(yc + out.odd, static_cast<std::size_t>(out.odds), act);
    }
}

// A sum as stored: relu applied, then rounded to halves when asked.
__attribute__((target("avx512f"), always_inline)) inline __m512 finished(__m512 v, bool relu, bool halves) {
    if (relu) v = _mm512_max_ps(v, _mm512_setzero_ps());
    return halves ? _mm512_cvtph_ps(_mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)) : v;
}

// Stores the C·V sums of a run of a row's outputs from j on, each channel's plane
// `planeSize` after the one before; split, each pair of vectors goes out as sixteen even
// samples and sixteen odd ones.
template <int C, int V>
__attribute__((target("avx512f"), always_inline)) inline void storeSums(const __m512 (&s)[C][V], const __mmask16 (&m)[V], bool relu,
                                                                       const RowsOut& out, float* yr, std::int64_t j) {
    if (!out.split) {
        for (int c = 0; c < C; ++c)
            for (int v = 0; v < V; ++v) _mm512_mask_storeu_ps(yr + c * out.planeSize + j + 16 * v, m[v], finished(s[c][v], relu, out.halves));
        return;
    }
    const __m512i evenLanes = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i oddLanes = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    for (int c = 0; c < C; ++c)
        for (int v = 0; v < V; v += 2) {
            const __m512 a = finished(s[c][v], relu, out.halves);
            const __m512 b = v + 1 < V ? finished(s[c][std::min(v + 1, V - 1)], relu, out.halves) : _mm512_setzero_ps();
            // Samples j + 16·v on: the phases' samples from (j + 16·v) / 2 on.
            const std::int64_t at = j / 2 + 8 * v;
            float* yc = yr + c * out.planeSize;
            _mm512_mask_storeu_ps(yc + out.even + at, firstLanes(out.evens - at), _mm512_permutex2var_ps(a, evenLanes, b));
            _mm512_mask_storeu_ps(yc + out.odd + at, firstLanes(out.odds - at), _mm512_permutex2var_ps(a, oddLanes, b));
        }
}

// y[c][oh][ow] = act(bias[c] + Σ_(kh,kw) w[kh·kw][c]·x[oh·sh + kh·dh − padH][ow·sw + kw·dw − padW])
// for C output channels that read the same input channel (planes `planeSize` apart),
// 16·V outputs of a row at a time: each tap's V vectors of samples are loaded once for
// all C channels, and the C·V sums stay in registers over every tap, the activation
// applied (relu) before the one store.
template <int C, int V>
__attribute__((target("avx512f"))) void planeRows512(const Planes& q, const float* phases, const float* w, const float* bias, Activation act,
                                                     const RowsOut& out, Tap* taps, std::int64_t o0, std::int64_t o1) {
    const bool relu = act == Activation::relu;
    __m512 start[C];
    for (int c = 0; c < C; ++c) start[c] = _mm512_set1_ps(bias[c]);
    for (std::int64_t o = o0; o < o1; ++o) {
        const std::size_t n = tapsOfRow(q, phases, o, taps);
        float* yr = out.row(o);
        for (std::int64_t j = 0; j < q.ow; j += 16 * V) {
            __mmask16 m[V];
            for (int v = 0; v < V; ++v) m[v] = firstLanes(q.ow - j - 16 * v);
            __m512 s[C][V];
            for (int c = 0; c < C; ++c)
                for (int v = 0; v < V; ++v) s[c][v] = start[c];
            for (std::size_t t = 0; t < n; ++t) {
                const float* xr = taps[t].x + j;
                const float* wk = w + taps[t].k * C;
                __m512 xv[V];
                for (int v = 0; v < V; ++v) xv[v] = _mm512_maskz_loadu_ps(m[v], xr + 16 * v);
                for (int c = 0; c < C; ++c) {
                    const __m512 wc = _mm512_set1_ps(wk[c]);
                    for (int v = 0; v < V; ++v) s[c][v] = _mm512_fmadd_ps(wc, xv[v], s[c][v]);
                }
            }
            storeSums<C, V>(s, m, relu, out, yr, j);
        }
        activateRow(out, yr, C, q.ow, act);
    }
}

// The masks of a run of 16·V outputs with `left` to go (whole vectors when Whole) and
// its R rows' sums, each channel's starting at its bias.
template <int C, int V, int R, bool Whole>
__attribute__((target("avx512f"), always_inline)) inline void startRun(const __m512 (&start)[C], std::int64_t left, __mmask16 (&m)[V],
                                                                      __m512 (&s)[R][C][V]) {
    for (int v = 0; v < V; ++v) m[v] = Whole ? __mmask16(0xFFFF) : firstLanes(left - 16 * v);
    for (int i = 0; i < R; ++i)
        for (int c = 0; c < C; ++c)
            for (int v = 0; v < V; ++v) s[i][c][v] = start[c];
}

// A run of 16·V outputs from j on of R rows of a 3×3 kernel (each row's three input rows
// in `rows`), for C channels: loaded and stored under masks unless Whole.
template <int C, int V, int R, bool Whole>
__attribute__((target("avx512f"), always_inline)) inline void run512Of3x3(const float* const (&rows)[R][3], const std::int64_t (&columns)[3],
                                                                         const float* w, const __m512 (&start)[C], bool relu, const RowsOut& out,
                                                                         float* const (&yr)[R], std::int64_t j, std::int64_t left) {
    __mmask16 m[V];
    __m512 s[R][C][V];
    startRun<C, V, R, Whole>(start, left, m, s);
#pragma GCC unroll 9
    for (int t = 0; t < 9; ++t) {
        __m512 wc[C];
        for (int c = 0; c < C; ++c) wc[c] = _mm512_set1_ps(w[t * C + c]);
        for (int i = 0; i < R; ++i) {
            const float* xr = rows[i][t / 3] + columns[t % 3] + j;
            for (int v = 0; v < V; ++v) {
                const __m512 xv = Whole ? _mm512_loadu_ps(xr + 16 * v) : _mm512_maskz_loadu_ps(m[v], xr + 16 * v);
                for (int c = 0; c < C; ++c) s[i][c][v] = _mm512_fmadd_ps(wc[c], xv, s[i][c][v]);
            }
        }
    }
    for (int i = 0; i < R; ++i) storeSums<C, V>(s[i], m, relu, out, yr[i], j);
}

// The same for R rows of stride 2, where output row i reads input rows 2·i, 2·i + 1 and
// 2·i + 2 of the 2·R + 1 in `rows` (one shared with the row before): each input row's
// samples at each column tap are loaded once for the one or two output rows that read
// them. Each sum still adds its taps in the kernel's order: an output row's input rows
// come in order, and each one's column taps too.
template <int C, int V, int R, bool Whole>
__attribute__((target("avx512f"), always_inline)) inline void run512Of3x3Stride2(const float* const (&rows)[2 * R + 1], const std::int64_t (&columns)[3],
                                                                                const float* w, const __m512 (&start)[C], bool relu, const RowsOut& out,
                                                                                float* const (&yr)[R], std::int64_t j, std::int64_t left) {
    __mmask16 m[V];
    __m512 s[R][C][V];
    startRun<C, V, R, Whole>(start, left, m, s);
#pragma GCC unroll 9
    for (int k = 0; k < 2 * R + 1; ++k)
#pragma GCC unroll 3
        for (int b = 0; b < 3; ++b) {
            const float* xr = rows[k] + columns[b] + j;
            __m512 xv[V];
            for (int v = 0; v < V; ++v) xv[v] = Whole ? _mm512_loadu_ps(xr + 16 * v) : _mm512_maskz_loadu_ps(m[v], xr + 16 * v);
            for (int i = 0; i < R; ++i) {
                const int a = k - 2 * i;
                if (a < 0 || a > 2) continue;
                for (int c = 0; c < C; ++c) {
                    const __m512 wc = _mm512_set1_ps(w[(a * 3 + b) * C + c]);
                    for (int v = 0; v < V; ++v) s[i][c][v] = _mm512_fmadd_ps(wc, xv[v], s[i][c][v]);
                }
            }
        }
    for (int i = 0; i < R; ++i) storeSums<C, V>(s[i], m, relu, out, yr[i], j);
}

// The same for a 3×3 kernel, its taps unrolled (their weights held in registers where they
// fit) and the rows outside the input read from a row of zeros: each row costs its nine
// taps' work and nothing to find them, which is most of the time on narrow rows. R rows at
// a time, so that narrow rows of a channel or two still keep sums enough in flight (each
// sum still adds its taps in the kernel's order).
template <int C, int V, int R>
__attribute__((target("avx512f"))) void planeRows512Of3x3(const Planes& q, const float* phases, const float* zeros, const float* w,
                                                          const float* bias, Activation act, const RowsOut& out, std::int64_t o0, std::int64_t o1) {
    const bool relu = act == Activation::relu;
    const std::int64_t columns[3] = {q.columns[0], q.columns[1], q.columns[2]};
    __m512 start[C];
    for (int c = 0; c < C; ++c) start[c] = _mm512_set1_ps(bias[c]);
    std::int64_t o = o0;
    if (R > 1 && q.sh == 2 && q.dh == 1)
        for (; o + R <= o1; o += R) {
            const float* rows[2 * R + 1];
            float* yr[R];
            for (int k = 0; k < 2 * R + 1; ++k) {
                const std::int64_t r = o * 2 + k - q.padH;
                rows[k] = r >= 0 && r < q.ih ? q.phasesOf(phases, r) : zeros;
            }
            for (int i = 0; i < R; ++i) yr[i] = out.row(o + i);
            std::int64_t j = 0;
            for (; j + 16 * V <= q.ow; j += 16 * V) run512Of3x3Stride2<C, V, R, true>(rows, columns, w, start, relu, out, yr, j, 16 * V);
            if (j < q.ow) run512Of3x3Stride2<C, V, R, false>(rows, columns, w, start, relu, out, yr, j, q.ow - j);
            for (int i = 0; i < R; ++i) activateRow(out, yr[i], C, q.ow, act);
        }
    for (; o + R <= o1; o += R) {
        const float* rows[R][3];
        float* yr[R];
        for (int i = 0; i < R; ++i) {
            for (int a = 0; a < 3; ++a) {
                const std::int64_t r = (o + i) * q.sh + a * q.dh - q.padH;
                rows[i][a] = r >= 0 && r < q.ih ? q.phasesOf(phases, r) : zeros;
            }
            yr[i] = out.row(o + i);
        }
        std::int64_t j = 0;
        for (; j + 16 * V <= q.ow; j += 16 * V) run512Of3x3<C, V, R, true>(rows, columns, w, start, relu, out, yr, j, 16 * V);
        if (j < q.ow) run512Of3x3<C, V, R, false>(rows, columns, w, start, relu, out, yr, j, q.ow - j);
        for (int i = 0; i < R; ++i) activateRow(out, yr[i], C, q.ow, act);
    }
    if (R > 1 && o < o1) planeRows512Of3x3<C, V, 1>(q, phases, zeros, w, bias, act, out, o, o1);
}

// Rows at a time for C channels of V vectors: sixteen sums or fewer in registers, eight
// or more in flight where the rows allow.
constexpr int rowsAtOnce(int C, int V) { return C * V <= 2 ? 4 : C * V <= 4 ? 2 : 1; }

// As many vectors a row as it fills, up to four.
template <int C>
void planeRows512(const Planes& q, const float* phases, const float* zeros, const float* w, const float* bias, Activation act, const RowsOut& out,
                  Tap* taps, std::int64_t o0, std::int64_t o1) {
    const bool square = q.kh == 3 && q.kw == 3;
    switch (std::min<std::int64_t>(4, (q.ow + 15) / 16)) {
    case 1:
        return square ? planeRows512Of3x3<C, 1, rowsAtOnce(C, 1)>(q, phases, zeros, w, bias, act, out, o0, o1)
                      : planeRows512<C, 1>(q, phases, w, bias, act, out, taps, o0, o1);
    case 2:
        return square ? planeRows512Of3x3<C, 2, rowsAtOnce(C, 2)>(q, phases, zeros, w, bias, act, out, o0, o1)
                      : planeRows512<C, 2>(q, phases, w, bias, act, out, taps, o0, o1);
    case 3:
        return square ? planeRows512Of3x3<C, 3, rowsAtOnce(C, 3)>(q, phases, zeros, w, bias, act, out, o0, o1)
                      : planeRows512<C, 3>(q, phases, w, bias, act, out, taps, o0, o1);
    default:
        return square ? planeRows512Of3x3<C, 4, rowsAtOnce(C, 4)>(q, phases, zeros, w, bias, act, out, o0, o1)
                      : planeRows512<C, 4>(q, phases, w, bias, act, out, taps, o0, o1);
    }
}

// The same with AVX2: 8·V outputs of a row at a time, the last run of a row loaded and
// stored under a mask. N taps (unrolled: a 3×3 kernel's, rows outside the input read from
// a row of zeros, in the kernel's order), or n of them when N is 0.
template <int C, int V, bool Whole, int N>
__attribute__((target("avx2,fma,f16c"))) inline void run256(const float* w, const __m256* start, bool relu, const RowsOut& out, float* yr,
                                                      const Tap* taps, std::size_t n, std::int64_t j, std::int64_t left) {
    if (N > 0) n = N;
    __m256i m[V];
    if (!Whole)
        for (int v = 0; v < V; ++v) m[v] = firstLanes8(left - 8 * v);
    __m256 s[C][V];
    for (int c = 0; c < C; ++c)
        for (int v = 0; v < V; ++v) s[c][v] = start[c];
#pragma GCC unroll 9
    for (std::size_t t = 0; t < n; ++t) {
        const float* xr = taps[t].x + j;
        const float* wk = w + (N > 0 ? static_cast<std::int64_t>(t) : taps[t].k) * C;
        __m256 xv[V];
        for (int v = 0; v < V; ++v) xv[v] = Whole ? _mm256_loadu_ps(xr + 8 * v) : _mm256_maskload_ps(xr + 8 * v, m[v]);
        for (int c = 0; c < C; ++c) {
            const __m256 wc = _mm256_broadcast_ss(wk + c);
            for (int v = 0; v < V; ++v) s[c][v] = _mm256_fmadd_ps(wc, xv[v], s[c][v]);
        }
    }
    for (int c = 0; c < C; ++c)
        for (int v = 0; v < V; ++v) {
            if (relu) s[c][v] = _mm256_max_ps(s[c][v], _mm256_setzero_ps());
            if (out.halves) s[c][v] = _mm256_cvtph_ps(_mm256_cvtps_ph(s[c][v], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        }
    if (!out.split) {
        for (int c = 0; c < C; ++c)
            for (int v = 0; v < V; ++v) {
                if (Whole) _mm256_storeu_ps(yr + c * out.planeSize + j + 8 * v, s[c][v]);
                else _mm256_maskstore_ps(yr + c * out.planeSize + j + 8 * v, m[v], s[c][v]);
            }
        return;
    }
    // Split: each pair of vectors as eight even samples and eight odd ones.
    for (int c = 0; c < C; ++c)
        for (int v = 0; v < V; v += 2) {
            const __m256 a = s[c][v], b = v + 1 < V ? s[c][std::min(v + 1, V - 1)] : _mm256_setzero_ps();
            const std::int64_t at = j / 2 + 4 * v;
            float* yc = yr + c * out.planeSize;
            const __m256 e = pairsInOrder(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
            const __m256 o = pairsInOrder(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
            if (at + 8 <= out.evens) _mm256_storeu_ps(yc + out.even + at, e);
            else _mm256_maskstore_ps(yc + out.even + at, firstLanes8(out.evens - at), e);
            if (at + 8 <= out.odds) _mm256_storeu_ps(yc + out.odd + at, o);
            else _mm256_maskstore_ps(yc + out.odd + at, firstLanes8(out.odds - at), o);
        }
}

template <int C, int V>
__attribute__((target("avx2,fma,f16c"))) void planeRows256(const Planes& q, const float* phases, const float* zeros, const float* w, const float* bias,
                                                      Activation act, const RowsOut& out, Tap* taps, std::int64_t o0, std::int64_t o1) {
    const bool relu = act == Activation::relu, square = q.kh == 3 && q.kw == 3;
    __m256 start[C];
    for (int c = 0; c < C; ++c) start[c] = _mm256_set1_ps(bias[c]);
    for (std::int64_t o = o0; o < o1; ++o) {
        std::size_t n = 0;
        if (square)
            for (std::int64_t a = 0; a < 3; ++a) {
                const std::int64_t r = o * q.sh + a * q.dh - q.padH;
                const float* row = r >= 0 && r < q.ih ? q.phasesOf(phases, r) : zeros;
                for (std::int64_t b = 0; b < 3; ++b) taps[n++] = {row + q.columns[b], a * 3 + b};
            }
        else n = tapsOfRow(q, phases, o, taps);
        float* yr = out.row(o);
        std::int64_t j = 0;
        if (square) {
            for (; j + 8 * V <= q.ow; j += 8 * V) run256<C, V, true, 9>(w, start, relu, out, yr, taps, n, j, 8 * V);
            if (j < q.ow) run256<C, V, false, 9>(w, start, relu, out, yr, taps, n, j, q.ow - j);
        } else {
            for (; j + 8 * V <= q.ow; j += 8 * V) run256<C, V, true, 0>(w, start, relu, out, yr, taps, n, j, 8 * V);
            if (j < q.ow) run256<C, V, false, 0>(w, start, relu, out, yr, taps, n, j, q.ow - j);
        }
        activateRow(out, yr, C, q.ow, act);
    }
}

void planeRowsPlain(const Planes& q, const float* phases, const float* w, float bias, Activation act, const RowsOut& out, Tap* taps, std::int64_t o0,
                    std::int64_t o1) {
    for (std::int64_t o = o0; o < o1; ++o) {
        const std::size_t n = tapsOfRow(q, phases, o, taps);
        float* yr = out.row(o);
        std::fill(yr, yr + q.ow, bias);
        for (std::size_t t = 0; t < n; ++t) {
            const float v = w[taps[t].k];
            const float* xr = taps[t].x;
            for (std::int64_t j = 0; j < q.ow; ++j) yr[j] += v * xr[j];
        }
        applyActivation(yr, static_cast<std::size_t>(q.ow), act);
    }
}

// Multiply-adds worth a thread of a team: a depthwise channel goes at the pace of its
// reads, some 6 per ns (a million in 170 µs), against some 100 µs to wake a team.
constexpr std::int64_t kThreadWork = std::int64_t{1} << 20;

// The output rows of one pass: a depthwise channel's rows are split in bands just ahead
// of the rows that read them, so that they are still in the nearest cache when read.
constexpr std::int64_t kBandRows = 4;

// What the loops need of a problem: its rows' geometry, sizes, the vectors used, how
// many output channels go together, and a phase row of zeros for the rows outside.
struct PlaneConv {
    PlaneConv(const ConvProblem& p, Vectors wanted)
        : q{p.in[0], p.in[1], p.out[0], p.out[1], p.kernel[0], p.kernel[1], p.strides[0], p.strides[1],
            p.dilations[0], p.dilations[1], p.padBefore[0], p.padBefore[1], 0, nullptr} {
        q.cols = q.ow + ((q.kw - 1) * q.dw) / q.sw + 1;
        // Column tap b reads the phase (b·dw) mod sw from its sample (b·dw) div sw on.
        columns.resize(static_cast<std::size_t>(q.kw));
        for (std::int64_t b = 0; b < q.kw; ++b) columns[static_cast<std::size_t>(b)] = (b * q.dw % q.sw) * q.cols + b * q.dw / q.sw;
        q.columns = columns.data();
        const Vectors machine = hasAvx512 ? Vectors::avx512 : hasAvx2 ? Vectors::avx2 : Vectors::none;
        widest = std::min(wanted, machine);
        og = p.cout / p.groups;
        plane = q.ih * q.sw * q.cols;
        inPlane = q.ih * q.iw;
        outPlane = q.oh * q.ow;
        taps = q.kh * q.kw;
        // Output channels that read the same input channel go four at a time where the
        // registers hold four channels' sums.
        together = widest != Vectors::none && og >= 4 ? 4 : 1;
        blocks = (og + together - 1) / together;
        zeros.assign(static_cast<std::size_t>(q.sw * q.cols), 0.0f);
    }
    PlaneConv(const PlaneConv&) = delete;
    PlaneConv& operator=(const PlaneConv&) = delete;

    Planes q;
    std::vector<std::int64_t> columns;
    Vectors widest;
    std::int64_t og, plane, inPlane, outPlane, taps, together, blocks;
    std::vector<float> zeros;
};

// A thread's room for the channels it computes: the phases of a channel split by the
// thread itself (zeroed once: every row puts its samples in the same places), a block's
// weights side by side, its biases and the taps of a row.
struct PlaneRoom {
    PlaneRoom(const PlaneConv& g, bool ownPhases)
        : own(ownPhases ? static_cast<std::size_t>(g.plane) : 0, 0.0f), block(static_cast<std::size_t>(g.taps * g.together)),
          biases(static_cast<std::size_t>(g.together)), rowTaps(static_cast<std::size_t>(g.taps)) {}
    Scratch<float> own;
    std::vector<float> block, biases;
    std::vector<Tap> rowTaps;
};

// A block of output channels [oc0, oc0 + count) of a batch item, which read the input
// plane `x` (its phases `shared` when split up front, else split here just ahead of the
// rows that read them), a run of rows at a time: each run's activation applied and, when
// the problem asks, rounded to halves while in cache.
class PlaneBlock {
public:
    PlaneBlock(const PlaneConv& g, const ConvProblem& p, const float* x, const float* shared, const float* weight, const float* bias, std::int64_t oc0,
               std::int64_t count, PlaneRoom& room)
        : g_(g), p_(p), x_(x), shared_(shared), weight_(weight), oc0_(oc0), count_(count), room_(room) {
        for (std::int64_t c = 0; c < count; ++c) room.biases[static_cast<std::size_t>(c)] = bias ? bias[oc0 + c] : 0.0f;
        if (count == 4)
            // The block's weights tap by tap, its four channels side by side.
            for (std::int64_t c = 0; c < 4; ++c)
                for (std::int64_t k = 0; k < g.taps; ++k) room.block[static_cast<std::size_t>(k * 4 + c)] = weight[(oc0 + c) * g.taps + k];
    }

    // Output rows [o0, o1) of every channel of the block, into `out` (rounded as stored
    // when it asks and the kernels can). Phases split up front may start at the input row
    // `firstRow`, the rows before it no longer kept.
    void rows(std::int64_t o0, std::int64_t o1, RowsOut out, std::int64_t firstRow = 0) {
        Planes q = g_.q;
        q.firstRow = shared_ ? firstRow : 0;
        PlaneRoom& room = room_;
        out.halves = out.halves && p_.roundHalves && (p_.activation == Activation::none || p_.activation == Activation::relu) &&
                     g_.widest != Vectors::none && hasF16c;
        if (!shared_) {
            const std::int64_t needed = std::clamp<std::int64_t>((o1 - 1) * q.sh + (q.kh - 1) * q.dh - q.padH + 1, split_, q.ih);
            splitPhases(q, x_, room.own.data(), g_.widest, split_, needed);
            split_ = needed;
        }
        const float* phases = shared_ ? shared_ : room.own.data();
        const Activation act = p_.activation;
        if (count_ == 4) {
            const float* w = room.block.data();
            if (g_.widest == Vectors::avx512) planeRows512<4>(q, phases, g_.zeros.data(), w, room.biases.data(), act, out, room.rowTaps.data(), o0, o1);
            else planeRows256<4, 2>(q, phases, g_.zeros.data(), w, room.biases.data(), act, out, room.rowTaps.data(), o0, o1);
        } else
            for (std::int64_t c = 0; c < count_; ++c) {
                const float* w = weight_ + (oc0_ + c) * g_.taps;
                const float* b = room.biases.data() + c;
                RowsOut channel = out;
                channel.y += c * out.planeSize;
                if (g_.widest == Vectors::avx512) planeRows512<1>(q, phases, g_.zeros.data(), w, b, act, channel, room.rowTaps.data(), o0, o1);
                else if (g_.widest == Vectors::avx2) planeRows256<1, 4>(q, phases, g_.zeros.data(), w, b, act, channel, room.rowTaps.data(), o0, o1);
                else planeRowsPlain(q, phases, w, *b, act, channel, room.rowTaps.data(), o0, o1);
            }
        if (p_.roundHalves && !out.halves)
            for (std::int64_t c = 0; c < count_; ++c) roundToHalvesHere(out.row(o0) + c * out.planeSize, static_cast<std::size_t>((o1 - o0) * out.rowSize));
    }

private:
    const PlaneConv& g_;
    const ConvProblem& p_;
    const float* x_;
    const float* shared_;
    const float* weight_;
    std::int64_t oc0_, count_;
    PlaneRoom& room_;
    std::int64_t split_ = 0;  // the input rows split so far
};

// Output channels [oc0, oc0 + count) of a batch item into `y` (planes outPlane apart),
// band by band.
void planeChannels(const PlaneConv& g, const ConvProblem& p, const float* x, const float* shared, const float* weight, const float* bias,
                   std::int64_t oc0, std::int64_t count, float* y, PlaneRoom& room) {
    PlaneBlock block(g, p, x, shared, weight, bias, oc0, count, room);
    for (std::int64_t o0 = 0; o0 < g.q.oh; o0 += kBandRows) block.rows(o0, std::min(g.q.oh, o0 + kBandRows), wholeRows(y, g.outPlane, g.q.ow));
}

// Channels read by several outputs are split once, up front, by the prediction's threads;
// empty when each channel has one output (its phases are split by the thread that
// computes it, into that thread's room).
Scratch<float> sharedPhases(const PlaneConv& g, const ConvProblem& p, const float* x) {
    Scratch<float> shared;
    if (g.og == 1) return shared;
    const std::int64_t channels = p.n * p.cin;
    // (zeros where the rows put no samples)
    shared.assign(static_cast<std::size_t>(channels * g.plane), 0.0f);
    forRanges(static_cast<std::size_t>(channels), static_cast<std::size_t>(std::max<std::int64_t>(1, (std::int64_t{1} << 19) / g.inPlane)),
              [&](std::size_t first, std::size_t last) {
        for (auto c = static_cast<std::int64_t>(first); c < static_cast<std::int64_t>(last); ++c)
            splitPhases(g.q, x + c * g.inPlane, shared.data() + c * g.plane, g.widest, 0, g.q.ih);
    });
    return shared;
}

}  // namespace

bool planesShaped(const ConvProblem& p) {
    return !p.transposed && p.in.size() == 2 && p.cin == p.groups && p.padBefore[0] >= 0 && p.padBefore[1] >= 0;
}

bool convolutionPlanes(const ConvProblem& p, const float* x, const float* weight, const float* bias, float* y, Vectors widest) {
    if (!planesShaped(p)) return false;
    const PlaneConv g(p, widest);
    const std::int64_t channels = p.n * p.cin;
    const std::int64_t work = std::max<std::int64_t>(1, g.outPlane * g.taps);
    const Scratch<float> shared = sharedPhases(g, p, x);
    forRanges(static_cast<std::size_t>(channels * g.blocks), static_cast<std::size_t>(std::max<std::int64_t>(1, kThreadWork / (work * g.together))),
              [&](std::size_t first, std::size_t last) {
        PlaneRoom room(g, g.og == 1);
        for (auto item = static_cast<std::int64_t>(first); item < static_cast<std::int64_t>(last); ++item) {
            const std::int64_t channel = item / g.blocks, n = channel / p.cin, oc0 = channel % p.cin * g.og + item % g.blocks * g.together;
            const std::int64_t count = std::min(g.together, (channel % p.cin + 1) * g.og - oc0);
            planeChannels(g, p, x + channel * g.inPlane, g.og > 1 ? shared.data() + channel * g.plane : nullptr, weight, bias, oc0, count,
                          y + (n * p.cout + oc0) * g.outPlane, room);
        }
    });
    return true;
}

bool convolutionPlaneChain(const ConvProblem& p, const float* x, const float* weight, const float* bias, const ConvProblem& d,
                           const float* depthwiseWeight, const float* depthwiseBias, float* y, Vectors widest) {
    if (!planesShaped(p) || !planesShaped(d) || d.n != p.n || d.cin != p.cout || d.cout != d.cin || d.in != p.out) return false;
    const PlaneConv g(p, widest), h(d, widest);
    const Planes& dq = h.q;
    const std::int64_t channels = p.n * p.cin;
    const std::int64_t work = std::max<std::int64_t>(1, g.outPlane * g.taps + h.outPlane * h.taps);
    const Scratch<float> shared = sharedPhases(g, p, x);
    // Stride-2 rows with vectors: the first's rows are stored straight into the phases the
    // depthwise convolution reads; otherwise a band of them is computed whole and split.
    const bool direct = dq.sw == 2 && h.widest != Vectors::none;
    // The first's rows a band of depthwise rows reads, at most, and the floats of a row's phases.
    const std::int64_t window = std::min(dq.ih, kBandRows * dq.sh + (dq.kh - 1) * dq.dh + 1), rowFloats = dq.sw * dq.cols;
    forRanges(static_cast<std::size_t>(channels * g.blocks), static_cast<std::size_t>(std::max<std::int64_t>(1, kThreadWork / (work * g.together))),
              [&](std::size_t first, std::size_t last) {
        PlaneRoom room(g, g.og == 1), depthwiseRoom(h, false);
        // Each channel of the block keeps the phases of the first's rows one band of depthwise
        // rows reads (zeroed once: every row puts its samples in the same places), computed
        // just before the depthwise rows that read them, a few kilobytes that never leave the
        // nearest cache; the rows the next band reads again move to the front.
        Scratch<float> between(static_cast<std::size_t>(g.together * window * rowFloats), 0.0f);
        Scratch<float> band(direct ? 0 : static_cast<std::size_t>(g.together * window * dq.iw), 0.0f);
        RowsOut phases{between.data(), window * rowFloats, 0, rowFloats};
        phases.halves = true;
        if (direct) {
            const PhaseSpots spots = phaseSpots(dq);
            phases.split = true;
            phases.even = spots.even;
            phases.evens = spots.evens;
            phases.odd = spots.odd;
            phases.odds = spots.odds;
        }
        for (auto item = static_cast<std::int64_t>(first); item < static_cast<std::int64_t>(last); ++item) {
            const std::int64_t channel = item / g.blocks, n = channel / p.cin, oc0 = channel % p.cin * g.og + item % g.blocks * g.together;
            const std::int64_t count = std::min(g.together, (channel % p.cin + 1) * g.og - oc0);
            PlaneBlock block(g, p, x + channel * g.inPlane, g.og > 1 ? shared.data() + channel * g.plane : nullptr, weight, bias, oc0, count, room);
            std::int64_t made = 0, kept = 0;  // the first's rows computed so far; the first of them kept
            for (std::int64_t d0 = 0; d0 < dq.oh; d0 += kBandRows) {
                const std::int64_t d1 = std::min(dq.oh, d0 + kBandRows);
                const std::int64_t needed = std::clamp<std::int64_t>((d1 - 1) * dq.sh + (dq.kh - 1) * dq.dh - dq.padH + 1, made, dq.ih);
                // The rows this band reads again move to the front.
                const std::int64_t lowest = std::clamp<std::int64_t>(d0 * dq.sh - dq.padH, kept, made);
                if (lowest > kept)
                    for (std::int64_t c = 0; c < count; ++c) {
                        float* w = between.data() + c * phases.planeSize;
                        std::copy(w + (lowest - kept) * rowFloats, w + (made - kept) * rowFloats, w);
                    }
                kept = lowest;
                phases.from = kept;
                if (needed > made && direct) block.rows(made, needed, phases);
                else if (needed > made) {
                    block.rows(made, needed, RowsOut{band.data(), window * dq.iw, made, dq.iw});
                    for (std::int64_t c = 0; c < count; ++c)
                        for (std::int64_t r = made; r < needed; ++r)
                            splitPhases(dq, band.data() + (c * window + r - made) * dq.iw, phases.row(r) + c * phases.planeSize, h.widest, 0, 1);
                }
                made = needed;
                for (std::int64_t c = 0; c < count; ++c) {
                    PlaneBlock depthwise(h, d, nullptr, between.data() + c * phases.planeSize, depthwiseWeight, depthwiseBias, oc0 + c, 1, depthwiseRoom);
                    RowsOut result = wholeRows(y + (n * d.cout + oc0 + c) * h.outPlane, h.outPlane, dq.ow);
                    result.halves = true;
                    depthwise.rows(d0, d1, result, kept);
                }
            }
        }
    });
    return true;
}

}  // namespace platform::ml::mlprogram::kernels
