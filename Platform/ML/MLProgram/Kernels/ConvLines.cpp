#include "Platform/ML/MLProgram/Kernels/ConvLines.h"

#include "Platform/ML/MLProgram/Kernels/Gemv.h"
#include "Platform/ML/MLProgram/Kernels/Threads.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

namespace platform::ml::mlprogram::kernels {

namespace {

const bool hasAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");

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

Padded padLines(const Lines& l, const float* x, std::vector<float>& room) {
    const std::int64_t padded = std::max(l.in + l.before, (l.out - 1) * l.stride + (l.taps - 1) * l.dilation + 1);
    if (l.before == 0 && padded == l.in) return {x, l.in};
    room.assign(static_cast<std::size_t>(l.cg * padded), 0.0f);
    for (std::int64_t ci = 0; ci < l.cg; ++ci) std::copy(x + ci * l.in, x + (ci + 1) * l.in, room.data() + ci * padded + l.before);
    return {room.data(), padded};
}

// acc[t][o] = Σ_(ci,k) line[ci][t·stride + k·dilation]·wT[ci·taps + k][o] for o in a block
// of 8·R output channels starting at `o0` (wT padded to `width` channels), T output
// positions at a time, all in registers.
template <int R, int T>
__attribute__((target("avx2,fma"))) void block(const Lines& l, Padded line, const float* wT, std::int64_t width, std::int64_t o0,
                                              std::int64_t t0, float* acc) {
    __m256 a[T][R];
    for (int t = 0; t < T; ++t)
        for (int r = 0; r < R; ++r) a[t][r] = _mm256_setzero_ps();
    const float* wj = wT + o0;
    for (std::int64_t ci = 0; ci < l.cg; ++ci) {
        const float* xc = line.data + ci * line.length + t0 * l.stride;
        for (std::int64_t k = 0; k < l.taps; ++k, wj += width) {
            __m256 w[R];
            for (int r = 0; r < R; ++r) w[r] = _mm256_loadu_ps(wj + 8 * r);
            const float* xk = xc + k * l.dilation;
            for (int t = 0; t < T; ++t) {
                const __m256 b = _mm256_broadcast_ss(xk + t * l.stride);
                for (int r = 0; r < R; ++r) a[t][r] = _mm256_fmadd_ps(b, w[r], a[t][r]);
            }
        }
    }
    for (int t = 0; t < T; ++t)
        for (int r = 0; r < R; ++r) _mm256_storeu_ps(acc + (t0 + t) * width + o0 + 8 * r, a[t][r]);
}

template <int R>
void blocks(const Lines& l, Padded line, const float* wT, std::int64_t width, std::int64_t o0, float* acc) {
    std::int64_t t = 0;
    for (; t + 4 <= l.out; t += 4) block<R, 4>(l, line, wT, width, o0, t, acc);
    for (; t < l.out; ++t) block<R, 1>(l, line, wT, width, o0, t, acc);
}

}  // namespace

bool convolutionLines(const ConvProblem& p, const float* x, const float* weight, const float* bias, float* y) {
    if (p.transposed || p.in.size() != 1 || p.padBefore[0] < 0) return false;
    const Lines l{p.in[0], p.out[0], p.kernel[0], p.strides[0], p.dilations[0], p.padBefore[0],
                  p.cin / p.groups, p.cout / p.groups, (p.cin / p.groups) * p.kernel[0]};
    if (l.out <= 0 || l.row <= 0) return false;
    // Across output channels where there are eight or more (the weights transposed to
    // [row][channel], padded to whole vectors); dot products of weight rows otherwise.
    const bool across = hasAvx2 && l.og >= 8;
    const std::int64_t width = (l.og + 7) / 8 * 8;
    std::vector<float> wT;
    if (across) {
        wT.assign(static_cast<std::size_t>(p.groups * l.row * width), 0.0f);
        for (std::int64_t g = 0; g < p.groups; ++g)
            for (std::int64_t o = 0; o < l.og; ++o)
                for (std::int64_t j = 0; j < l.row; ++j)
                    wT[static_cast<std::size_t>((g * l.row + j) * width + o)] = weight[(g * l.og + o) * l.row + j];
    }
    const std::int64_t items = p.n * p.groups;
    const std::int64_t work = std::max<std::int64_t>(1, l.og * l.row * l.out);
    forRanges(static_cast<std::size_t>(items), static_cast<std::size_t>(std::max<std::int64_t>(1, (std::int64_t{1} << 19) / work)),
              [&](std::size_t first, std::size_t last) {
        std::vector<float> rows, room, acc(static_cast<std::size_t>(l.out * width));
        for (auto item = static_cast<std::int64_t>(first); item < static_cast<std::int64_t>(last); ++item) {
            const std::int64_t n = item / p.groups, g = item % p.groups;
            const float* xg = x + (n * p.cin + g * l.cg) * l.in;
            if (across) {
                const Padded line = padLines(l, xg, room);
                const float* wg = wT.data() + g * l.row * width;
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
            for (std::int64_t o = 0; o < l.og; ++o) {
                const std::int64_t channel = g * l.og + o;
                float* yc = y + (n * p.cout + channel) * l.out;
                const float b = bias ? bias[channel] : 0.0f;
                for (std::int64_t t = 0; t < l.out; ++t) yc[t] = acc[static_cast<std::size_t>(t * width + o)] + b;
                applyActivation(yc, static_cast<std::size_t>(l.out), p.activation);
            }
        }
    });
    return true;
}

namespace {

struct Planes {
    std::int64_t ih, iw, oh, ow, kh, kw, sh, sw, dh, dw, padH, padW;
    std::int64_t cols;  // samples per phase row: ow plus the furthest tap's shift
};

// phases[r][p][j] = the row r's sample j·sw + p − padW (zero outside the row).
void splitPhases(const Planes& q, const float* plane, float* phases) {
    for (std::int64_t r = 0; r < q.ih; ++r) {
        const float* row = plane + r * q.iw;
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

// The taps that reach row o: (input phase row, shift within it, weight) for each.
struct Tap {
    const float* x;
    float w;
};

// y[oh][ow] = Σ_(kh,kw) w[kh][kw]·x[oh·sh + kh·dh − padH][ow·sw + kw·dw − padW] + bias, each
// run of 32 outputs summed in registers over every tap.
__attribute__((target("avx2,fma"))) void planeRowsAvx(const Planes& q, const float* phases, const float* w, float bias, float* y, Tap* taps) {
    for (std::int64_t o = 0; o < q.oh; ++o) {
        std::size_t n = 0;
        for (std::int64_t a = 0; a < q.kh; ++a) {
            const std::int64_t r = o * q.sh + a * q.dh - q.padH;
            if (r < 0 || r >= q.ih) continue;
            for (std::int64_t b = 0; b < q.kw; ++b) {
                const std::int64_t shift = b * q.dw;
                taps[n++] = {phases + (r * q.sw + shift % q.sw) * q.cols + shift / q.sw, w[a * q.kw + b]};
            }
        }
        float* yr = y + o * q.ow;
        const __m256 b8 = _mm256_set1_ps(bias);
        std::int64_t j = 0;
        for (; j + 32 <= q.ow; j += 32) {
            __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
            for (std::size_t t = 0; t < n; ++t) {
                const __m256 v = _mm256_set1_ps(taps[t].w);
                const float* xr = taps[t].x + j;
                s0 = _mm256_fmadd_ps(v, _mm256_loadu_ps(xr), s0);
                s1 = _mm256_fmadd_ps(v, _mm256_loadu_ps(xr + 8), s1);
                s2 = _mm256_fmadd_ps(v, _mm256_loadu_ps(xr + 16), s2);
                s3 = _mm256_fmadd_ps(v, _mm256_loadu_ps(xr + 24), s3);
            }
            _mm256_storeu_ps(yr + j, _mm256_add_ps(s0, b8));
            _mm256_storeu_ps(yr + j + 8, _mm256_add_ps(s1, b8));
            _mm256_storeu_ps(yr + j + 16, _mm256_add_ps(s2, b8));
            _mm256_storeu_ps(yr + j + 24, _mm256_add_ps(s3, b8));
        }
        for (; j + 8 <= q.ow; j += 8) {
            __m256 s0 = _mm256_setzero_ps();
            for (std::size_t t = 0; t < n; ++t) s0 = _mm256_fmadd_ps(_mm256_set1_ps(taps[t].w), _mm256_loadu_ps(taps[t].x + j), s0);
            _mm256_storeu_ps(yr + j, _mm256_add_ps(s0, b8));
        }
        for (; j < q.ow; ++j) {
            float s = 0.0f;
            for (std::size_t t = 0; t < n; ++t) s += taps[t].w * taps[t].x[j];
            yr[j] = s + bias;
        }
    }
}

void planeRowsPlain(const Planes& q, const float* phases, const float* w, float bias, float* y) {
    for (std::int64_t o = 0; o < q.oh; ++o) {
        float* yr = y + o * q.ow;
        std::fill(yr, yr + q.ow, 0.0f);
        for (std::int64_t a = 0; a < q.kh; ++a) {
            const std::int64_t r = o * q.sh + a * q.dh - q.padH;
            if (r < 0 || r >= q.ih) continue;
            for (std::int64_t b = 0; b < q.kw; ++b) {
                const std::int64_t shift = b * q.dw;
                const float* xr = phases + (r * q.sw + shift % q.sw) * q.cols + shift / q.sw;
                const float v = w[a * q.kw + b];
                for (std::int64_t j = 0; j < q.ow; ++j) yr[j] += v * xr[j];
            }
        }
        for (std::int64_t j = 0; j < q.ow; ++j) yr[j] += bias;
    }
}

}  // namespace

bool convolutionPlanes(const ConvProblem& p, const float* x, const float* weight, const float* bias, float* y) {
    if (p.transposed || p.in.size() != 2 || p.cin != p.groups || p.padBefore[0] < 0 || p.padBefore[1] < 0) return false;
    Planes q{p.in[0], p.in[1], p.out[0], p.out[1], p.kernel[0], p.kernel[1], p.strides[0], p.strides[1],
             p.dilations[0], p.dilations[1], p.padBefore[0], p.padBefore[1], 0};
    q.cols = q.ow + ((q.kw - 1) * q.dw) / q.sw + 1;
    const std::int64_t og = p.cout / p.groups, plane = q.ih * q.sw * q.cols;
    // Channels read by several outputs are split once, up front; a depthwise channel is
    // split by the thread that computes its one output, into that thread's scratch.
    std::vector<float> shared;
    if (og > 1) {
        shared.resize(static_cast<std::size_t>(p.n * p.cin * plane));
        for (std::int64_t c = 0; c < p.n * p.cin; ++c) splitPhases(q, x + c * q.ih * q.iw, shared.data() + c * plane);
    }
    const std::int64_t work = std::max<std::int64_t>(1, q.oh * q.ow * q.kh * q.kw);
    forRanges(static_cast<std::size_t>(p.n * p.cout), static_cast<std::size_t>(std::max<std::int64_t>(1, (std::int64_t{1} << 17) / work)),
              [&](std::size_t first, std::size_t last) {
        std::vector<float> own(og > 1 ? 0 : static_cast<std::size_t>(plane));
        std::vector<Tap> taps(static_cast<std::size_t>(q.kh * q.kw));
        for (auto item = static_cast<std::int64_t>(first); item < static_cast<std::int64_t>(last); ++item) {
            const std::int64_t n = item / p.cout, oc = item % p.cout, channel = n * p.cin + oc / og;
            const float* phases = shared.data() + channel * plane;
            if (og == 1) {
                splitPhases(q, x + channel * q.ih * q.iw, own.data());
                phases = own.data();
            }
            float* yc = y + item * q.oh * q.ow;
            const float* w = weight + oc * q.kh * q.kw;
            const float b = bias ? bias[oc] : 0.0f;
            if (hasAvx2) planeRowsAvx(q, phases, w, b, yc, taps.data());
            else planeRowsPlain(q, phases, w, b, yc);
            applyActivation(yc, static_cast<std::size_t>(q.oh * q.ow), p.activation);
        }
    });
    return true;
}

}  // namespace platform::ml::mlprogram::kernels
