#include "Platform/ML/MLProgram/Kernels/HalfPanels.h"

#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/MLProgram/Kernels/Threads.h"
#include "Platform/ML/MLProgram/Kernels/CpuFeatures.h"

#include <immintrin.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace platform::ml::mlprogram::kernels {

namespace {
constexpr std::int64_t W = kHalfPanelWidth;
// A panel's weights are widened a chunk of k at a time into a buffer of the thread's own
// (256 KB: it stays in the core's second-level cache while every row reads it).
constexpr std::int64_t kChunk = 1024;
// Rows a pass: their inputs for a chunk (768 KB at most) stay in that cache too, from
// one panel to the next.
constexpr std::int64_t kRowBlock = 192;
// Rows a register tile: 6 rows × 64 outputs are 24 vector sums, and the four vectors of
// weights each step reads serve all six.
constexpr int kTileRows = 6;

struct AlignedFloats {
    void operator()(float* f) const { ::operator delete[](f, std::align_val_t(64)); }
};

// A buffer of the thread's own, `wanted` floats at least, aligned for whole vectors.
struct ThreadBuffer {
    std::unique_ptr<float[], AlignedFloats> floats;
    std::int64_t size = 0;
    float* atLeast(std::int64_t wanted) {
        if (size < wanted) {
            floats.reset(static_cast<float*>(::operator new[](static_cast<std::size_t>(wanted) * sizeof(float), std::align_val_t(64))));
            size = wanted;
        }
        return floats.get();
    }
};

// c [R rows, ldc apart][64] (+)= a [R rows, lda apart][kc] · b [kc][64] (a widened chunk:
// rows of 64, aligned), the sums started at zero when `first`. Meanwhile the `count`
// lines of memory at `ahead` are asked for, one every eight steps: the next weights
// arrive while these are computed. A `Masked` tile reads and writes only the first
// `width` (1 to 64) columns of c.
template <int R, bool Masked>
__attribute__((target("avx512f"))) void tile(const float* a, std::int64_t lda, const float* b, std::int64_t kc, float* c, std::int64_t ldc,
                                             bool first, const char* ahead, std::int64_t count, std::int64_t width) {
    __mmask16 mask[4];
    for (int j = 0; j < 4; ++j) {
        const std::int64_t left = std::clamp<std::int64_t>(width - 16 * j, 0, 16);
        mask[j] = Masked ? static_cast<__mmask16>((1u << left) - 1) : static_cast<__mmask16>(0xFFFF);
    }
    __m512 sum[R][4];
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < 4; ++j)
            sum[r][j] = first ? _mm512_setzero_ps() : Masked ? _mm512_maskz_loadu_ps(mask[j], c + r * ldc + 16 * j) : _mm512_loadu_ps(c + r * ldc + 16 * j);
// One step of the inner dimension: sum[r] += a[r][kk] · b[kk][0 … 63] for every row r.
#define MULTIPLY_ADD_PANEL_ROW(kk)                                                                                                 \
    {                                                                                                                              \
        const std::int64_t at = (kk);                                                                                              \
        const __m512 b0 = _mm512_load_ps(b + at * W), b1 = _mm512_load_ps(b + at * W + 16), b2 = _mm512_load_ps(b + at * W + 32), \
                     b3 = _mm512_load_ps(b + at * W + 48);                                                                         \
        _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) {                                                                      \
            const __m512 v = _mm512_set1_ps(a[r * lda + at]);                                                                      \
            sum[r][0] = _mm512_fmadd_ps(v, b0, sum[r][0]);                                                                         \
            sum[r][1] = _mm512_fmadd_ps(v, b1, sum[r][1]);                                                                         \
            sum[r][2] = _mm512_fmadd_ps(v, b2, sum[r][2]);                                                                         \
            sum[r][3] = _mm512_fmadd_ps(v, b3, sum[r][3]);                                                                         \
        }                                                                                                                          \
    }
    std::int64_t p = 0;
    for (; p + 8 <= kc; p += 8) {
        if (count > 0) {
            _mm_prefetch(ahead, _MM_HINT_T1);
            ahead += 64;
            --count;
        }
        MULTIPLY_ADD_PANEL_ROW(p)
        MULTIPLY_ADD_PANEL_ROW(p + 1)
        MULTIPLY_ADD_PANEL_ROW(p + 2)
        MULTIPLY_ADD_PANEL_ROW(p + 3)
        MULTIPLY_ADD_PANEL_ROW(p + 4)
        MULTIPLY_ADD_PANEL_ROW(p + 5)
        MULTIPLY_ADD_PANEL_ROW(p + 6)
        MULTIPLY_ADD_PANEL_ROW(p + 7)
    }
    for (; p < kc; ++p) MULTIPLY_ADD_PANEL_ROW(p)
#undef MULTIPLY_ADD_PANEL_ROW
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < 4; ++j) {
            if (Masked) _mm512_mask_storeu_ps(c + r * ldc + 16 * j, mask[j], sum[r][j]);
            else _mm512_storeu_ps(c + r * ldc + 16 * j, sum[r][j]);
        }
}

using Tile = void (*)(const float*, std::int64_t, const float*, std::int64_t, float*, std::int64_t, bool, const char*, std::int64_t, std::int64_t);
template <bool Masked>
constexpr Tile kTiles[kTileRows + 1] = {nullptr, tile<1, Masked>, tile<2, Masked>, tile<3, Masked>, tile<4, Masked>, tile<5, Masked>, tile<6, Masked>};

__attribute__((target("avx512f"))) void widenHalves(const std::uint16_t* h, float* f, std::int64_t count) {
    std::int64_t i = 0;
    for (; i + 16 <= count; i += 16) _mm512_storeu_ps(f + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i))));
    for (; i < count; ++i) f[i] = halfBitsToFloat(h[i]);
}

// A product: the weight's n outputs over k inputs, and x's `count` rows (the panel route:
// x [count, k]) or columns (the rows route: x [k, count]).
struct Problem {
    const std::uint16_t* weight;
    std::int64_t n, k, count;
    const float* x;
    float* y;
    const HalfPanelFinish& finish;
};

// Rows [r0, r1) of panels [p0, p1): chunk by chunk of k, every panel of the run in turn,
// so the rows' inputs for a chunk are read from the cache by all of them.
void run(const Problem& q, std::int64_t r0, std::int64_t r1, std::int64_t p0, std::int64_t p1) {
    thread_local ThreadBuffer buffer;
    float* const chunk = buffer.atLeast(kChunk * W);
    // The last panel's outputs past n have no place in y: its sums go to a block of
    // their own, copied out at the end.
    thread_local std::vector<float> tail;
    const std::int64_t rows = r1 - r0, lastPanel = (q.n - 1) / W;
    const bool partial = q.n % W != 0 && p1 - 1 == lastPanel;
    if (partial) tail.resize(static_cast<std::size_t>(rows * W));
    for (std::int64_t k0 = 0; k0 < q.k; k0 += kChunk) {
        const std::int64_t kc = std::min(kChunk, q.k - k0);
        for (std::int64_t p = p0; p < p1; ++p) {
            widenHalves(q.weight + p * q.k * W + k0 * W, chunk, kc * W);
            // The chunk after this one, asked for over this one's tiles.
            const std::uint16_t* next = nullptr;
            std::int64_t nextLines = 0;
            if (p + 1 < p1) {
                next = q.weight + (p + 1) * q.k * W + k0 * W;
                nextLines = kc * W * 2 / 64;
            } else if (k0 + kChunk < q.k) {
                next = q.weight + p0 * q.k * W + (k0 + kChunk) * W;
                nextLines = std::min(kChunk, q.k - k0 - kChunk) * W * 2 / 64;
            }
            const std::int64_t tiles = (rows + kTileRows - 1) / kTileRows, perTile = (nextLines + tiles - 1) / tiles;
            float* c = partial && p == lastPanel ? tail.data() : q.y + r0 * q.n + p * W;
            const std::int64_t ldc = partial && p == lastPanel ? W : q.n;
            for (std::int64_t t = 0; t < tiles; ++t) {
                const std::int64_t r = t * kTileRows, count = std::min<std::int64_t>(kTileRows, rows - r);
                const std::int64_t lines = std::clamp<std::int64_t>(nextLines - t * perTile, 0, perTile);
                kTiles<false>[count](q.x + (r0 + r) * q.k + k0, q.k, chunk, kc, c + r * ldc, ldc, k0 == 0,
                                     reinterpret_cast<const char*>(next) + t * perTile * 64, lines, W);
            }
        }
    }
    if (partial)
        for (std::int64_t r = r0; r < r1; ++r) std::copy_n(tail.data() + (r - r0) * W, q.n - lastPanel * W, q.y + r * q.n + lastPanel * W);
    q.finish(r0, r1, p0 * W, std::min(q.n, p1 * W));
}
}  // namespace

bool halfPanelsAvailable() { return hasAvx512; }

std::size_t halfPanelElements(std::int64_t n, std::int64_t k) { return static_cast<std::size_t>((n + W - 1) / W * W * k); }

void packHalfPanels(const float* weight, std::int64_t n, std::int64_t k, std::uint16_t* panels) {
    std::fill_n(panels, halfPanelElements(n, k), std::uint16_t{0});
    for (std::int64_t j = 0; j < n; ++j) {
        std::uint16_t* at = panels + j / W * k * W + j % W;
        const float* row = weight + j * k;
        for (std::int64_t p = 0; p < k; ++p) at[p * W] = floatToHalfBits(row[p]);
    }
}

void unpackHalfPanels(const std::uint16_t* panels, std::int64_t n, std::int64_t k, float* weight) {
    for (std::int64_t j = 0; j < n; ++j) {
        const std::uint16_t* at = panels + j / W * k * W + j % W;
        float* row = weight + j * k;
        for (std::int64_t p = 0; p < k; ++p) row[p] = halfBitsToFloat(at[p * W]);
    }
}

void productHalfPanels(const std::uint16_t* panels, std::int64_t n, std::int64_t k, std::int64_t rows, const float* x, float* y,
                       const HalfPanelFinish& finish) {
    if (rows <= 0 || n <= 0) return;
    const Problem q{panels, n, k, rows, x, y, finish};
    const std::int64_t panelCount = (n + W - 1) / W, blocks = (rows + kRowBlock - 1) / kRowBlock;
    // (a thread for every 2^19 multiply-adds at least, as the library's products)
    const int threads = teamFor(rows * n * std::max<std::int64_t>(k, 1), std::int64_t{1} << 19);
    // Alone, a thread takes every panel of a block of rows in one run. A team splits the
    // panels into about four runs a member, taken as shares (forShares), so that a member
    // slowed by another program leaves its last runs to the others.
    const std::int64_t runs = threads == 1 ? 1 : std::min(panelCount, std::int64_t{4} * threads);
    forShares(static_cast<std::size_t>(blocks * runs), threads, [&](std::size_t part) {
        const auto b = static_cast<std::int64_t>(part) / runs, r = static_cast<std::int64_t>(part) % runs;
        run(q, b * kRowBlock, std::min(rows, (b + 1) * kRowBlock), panelCount * r / runs, panelCount * (r + 1) / runs);
    });
}

namespace {
// Inputs of a 1×1 convolution a chunk at a time: a widened tile of weight rows takes
// 96 KB at most.
constexpr std::int64_t kRowChunk = 4096;
// The inputs of the columns a part reads, as panels: 1 MB a part at most.
constexpr std::int64_t kColumnFloats = std::int64_t{1} << 18;

// x's columns [t0, t1) as panels of 64 (rows of k inputs, aligned, zero past t1), as the
// panel route reads a linear layer's widened weights: panel i at i · k · 64.
void columnPanels(const Problem& q, std::int64_t t0, std::int64_t t1, float* panels) {
    for (std::int64_t t = t0; t < t1; t += W) {
        const std::int64_t width = std::min(W, t1 - t);
        float* panel = panels + (t - t0) / W * q.k * W;
        for (std::int64_t p = 0; p < q.k; ++p) {
            std::copy_n(q.x + p * q.count + t, width, panel + p * W);
            std::fill(panel + p * W + width, panel + (p + 1) * W, 0.0f);
        }
    }
}

// Output rows [r0, r1) over columns [t0, t1), whose panels (columnPanels) are at
// `panels`: a tile of six weight rows is widened once for all the panels, and the next
// six are asked for meanwhile.
void runRows(const Problem& q, std::int64_t r0, std::int64_t r1, std::int64_t t0, std::int64_t t1, const float* panels) {
    thread_local ThreadBuffer buffer;
    float* const rows = buffer.atLeast(kTileRows * kRowChunk);
    const std::int64_t colTiles = (t1 - t0 + W - 1) / W;
    for (std::int64_t k0 = 0; k0 < q.k; k0 += kRowChunk) {
        const std::int64_t kc = std::min(kRowChunk, q.k - k0);
        for (std::int64_t r = r0; r < r1; r += kTileRows) {
            const std::int64_t count = std::min<std::int64_t>(kTileRows, r1 - r);
            for (std::int64_t i = 0; i < count; ++i) widenHalves(q.weight + (r + i) * q.k + k0, rows + i * kc, kc);
            // (whole rows lie one after the other: the next tile's are one stretch)
            const std::int64_t nextRows = kc == q.k ? std::clamp<std::int64_t>(r1 - r - kTileRows, 0, kTileRows) : 0;
            const char* next = nextRows ? reinterpret_cast<const char*>(q.weight + (r + kTileRows) * q.k) : nullptr;
            const std::int64_t nextLines = (nextRows * q.k * 2 + 63) / 64, perTile = (nextLines + colTiles - 1) / colTiles;
            for (std::int64_t ct = 0; ct < colTiles; ++ct) {
                const std::int64_t t = t0 + ct * W;
                kTiles<true>[count](rows, kc, panels + ct * q.k * W + k0 * W, kc, q.y + r * q.count + t, q.count, k0 == 0,
                                    next ? next + ct * perTile * 64 : nullptr, std::clamp<std::int64_t>(nextLines - ct * perTile, 0, perTile),
                                    std::min(W, t1 - t));
            }
        }
    }
    q.finish(r0, r1, t0, t1);
}

}  // namespace

void productHalfRows(const std::uint16_t* weight, std::int64_t m, std::int64_t k, std::int64_t cols, const float* x, float* y,
                     const HalfPanelFinish& finish) {
    if (m <= 0 || cols <= 0 || k <= 0) return;
    const Problem q{weight, m, k, cols, x, y, finish};
    const std::int64_t colTiles = (cols + W - 1) / W, tiles = (m + kTileRows - 1) / kTileRows;
    const int threads = teamFor(m * cols * k, std::int64_t{1} << 19);
    // Tiles of columns a part: their panels fit in 1 MB, and a team has about four parts
    // a member.
    const std::int64_t fit = std::max<std::int64_t>(1, kColumnFloats / (k * W));
    std::int64_t span = threads == 1 ? fit : std::min(fit, colTiles / (std::int64_t{4} * threads));
    // (shared panels of 4 MB at most: past that, a part for each tile of columns)
    if (span < 1 && colTiles * k * W > std::int64_t{4} * kColumnFloats) span = 1;
    if (span >= 1) {
        // Parts by columns, each laying out its own panels.
        const std::int64_t parts = (colTiles + span - 1) / span;
        forShares(static_cast<std::size_t>(parts), threads, [&](std::size_t part) {
            thread_local ThreadBuffer panels;
            const std::int64_t t0 = static_cast<std::int64_t>(part) * span * W, t1 = std::min(cols, t0 + span * W);
            float* at = panels.atLeast(span * k * W);
            columnPanels(q, t0, t1, at);
            runRows(q, 0, m, t0, t1, at);
        });
        return;
    }
    // Fewer tiles of columns than parts (a conformer's 1×1 convolutions over a few
    // hundred frames): the panels of every column are laid out once, and the parts
    // split the output rows.
    thread_local ThreadBuffer shared;
    float* panels = shared.atLeast(colTiles * k * W);
    forRanges(static_cast<std::size_t>(colTiles), 1, [&](std::size_t first, std::size_t last) {
        columnPanels(q, static_cast<std::int64_t>(first) * W, std::min(cols, static_cast<std::int64_t>(last) * W),
                     panels + static_cast<std::int64_t>(first) * k * W);
    });
    const std::int64_t runs = std::min(tiles, std::int64_t{4} * threads);
    forShares(static_cast<std::size_t>(runs), threads, [&](std::size_t part) {
        const auto r = static_cast<std::int64_t>(part);
        runRows(q, tiles * r / runs * kTileRows, std::min(m, tiles * (r + 1) / runs * kTileRows), 0, cols, panels);
    });
}

}  // namespace platform::ml::mlprogram::kernels
