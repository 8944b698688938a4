#include "Platform/ML/MLProgram/Kernels/HalfPanels.h"

#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/MLProgram/Kernels/Threads.h"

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

const bool hasAvx512 = __builtin_cpu_supports("avx512f");

struct AlignedFloats {
    void operator()(float* f) const { ::operator delete[](f, std::align_val_t(64)); }
};

// c [R rows, ldc apart][64] (+)= a [R rows, lda apart][kc] · b [kc][64], the sums started
// at zero when `first`. Meanwhile the `count` lines of memory at `ahead` are asked for,
// one every eight steps: the next chunk of halves arrives while this one is computed.
template <int R>
__attribute__((target("avx512f"))) void tile(const float* a, std::int64_t lda, const float* b, std::int64_t kc, float* c, std::int64_t ldc,
                                             bool first, const char* ahead, std::int64_t count) {
    __m512 sum[R][4];
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < 4; ++j) sum[r][j] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(c + r * ldc + 16 * j);
#define VOXELLE_HALF_PANEL_STEP(kk)                                                                                                \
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
        VOXELLE_HALF_PANEL_STEP(p)
        VOXELLE_HALF_PANEL_STEP(p + 1)
        VOXELLE_HALF_PANEL_STEP(p + 2)
        VOXELLE_HALF_PANEL_STEP(p + 3)
        VOXELLE_HALF_PANEL_STEP(p + 4)
        VOXELLE_HALF_PANEL_STEP(p + 5)
        VOXELLE_HALF_PANEL_STEP(p + 6)
        VOXELLE_HALF_PANEL_STEP(p + 7)
    }
    for (; p < kc; ++p) VOXELLE_HALF_PANEL_STEP(p)
#undef VOXELLE_HALF_PANEL_STEP
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < 4; ++j) _mm512_storeu_ps(c + r * ldc + 16 * j, sum[r][j]);
}

using Tile = void (*)(const float*, std::int64_t, const float*, std::int64_t, float*, std::int64_t, bool, const char*, std::int64_t);
constexpr Tile kTiles[kTileRows + 1] = {nullptr, tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};

__attribute__((target("avx512f"))) void widen(const std::uint16_t* h, float* f, std::int64_t count) {
    // (count is a whole number of 64-output rows: 16 halves at a time, aligned)
    for (std::int64_t i = 0; i < count; i += 16)
        _mm512_store_ps(f + i, _mm512_cvtph_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(h + i))));
}

struct Problem {
    const std::uint16_t* panels;
    std::int64_t n, k, rows;
    const float* x;
    float* y;
    const HalfPanelFinish& finish;
};

// Rows [r0, r1) of panels [p0, p1): chunk by chunk of k, every panel of the run in turn,
// so the rows' inputs for a chunk are read from the cache by all of them.
void run(const Problem& q, std::int64_t r0, std::int64_t r1, std::int64_t p0, std::int64_t p1) {
    thread_local std::unique_ptr<float[], AlignedFloats> chunk;
    if (!chunk) chunk.reset(static_cast<float*>(::operator new[](kChunk * W * sizeof(float), std::align_val_t(64))));
    // The last panel's outputs past n have no place in y: its sums go to a block of
    // their own, copied out at the end.
    thread_local std::vector<float> tail;
    const std::int64_t rows = r1 - r0, lastPanel = (q.n - 1) / W;
    const bool partial = q.n % W != 0 && p1 - 1 == lastPanel;
    if (partial) tail.resize(static_cast<std::size_t>(rows * W));
    for (std::int64_t k0 = 0; k0 < q.k; k0 += kChunk) {
        const std::int64_t kc = std::min(kChunk, q.k - k0);
        for (std::int64_t p = p0; p < p1; ++p) {
            widen(q.panels + p * q.k * W + k0 * W, chunk.get(), kc * W);
            // The chunk after this one, asked for over this one's tiles.
            const std::uint16_t* next = nullptr;
            std::int64_t nextLines = 0;
            if (p + 1 < p1) {
                next = q.panels + (p + 1) * q.k * W + k0 * W;
                nextLines = kc * W * 2 / 64;
            } else if (k0 + kChunk < q.k) {
                next = q.panels + p0 * q.k * W + (k0 + kChunk) * W;
                nextLines = std::min(kChunk, q.k - k0 - kChunk) * W * 2 / 64;
            }
            const std::int64_t tiles = (rows + kTileRows - 1) / kTileRows, perTile = (nextLines + tiles - 1) / tiles;
            float* c = partial && p == lastPanel ? tail.data() : q.y + r0 * q.n + p * W;
            const std::int64_t ldc = partial && p == lastPanel ? W : q.n;
            for (std::int64_t t = 0; t < tiles; ++t) {
                const std::int64_t r = t * kTileRows, count = std::min<std::int64_t>(kTileRows, rows - r);
                const std::int64_t lines = std::clamp<std::int64_t>(nextLines - t * perTile, 0, perTile);
                kTiles[count](q.x + (r0 + r) * q.k + k0, q.k, chunk.get(), kc, c + r * ldc, ldc, k0 == 0,
                              reinterpret_cast<const char*>(next) + t * perTile * 64, lines);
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

}  // namespace platform::ml::mlprogram::kernels
