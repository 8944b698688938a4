#include "Platform/ML/MLProgram/Kernels/HalfPanels.h"

#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/MLProgram/Kernels/Threads.h"
#include "Platform/ML/MLProgram/Kernels/CpuFeatures.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>
#include <memory>
#include <new>
#include <vector>

namespace platform::ml::mlprogram::kernels {

namespace {
constexpr std::int64_t W = kHalfPanelWidth;
// A panel's weights are widened a chunk of k at a time into a buffer of the thread's own
// (128 KB: it stays in the core's second-level cache while every row reads it).
constexpr std::int64_t kChunk = 512;
// Rows a pass: their inputs for a chunk (768 KB at most) stay in that cache too, from
// one panel to the next. Each pass widens every panel again: a block as tall as Whisper's
// 375 frames widens them once (with 192 rows a pass and chunks of 1,024, twice).
constexpr std::int64_t kRowBlock = 384;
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
// `width` (1 to 64) columns of c. A `Widens` tile (the first of a chunk) reads the
// chunk's weights as halves at `halves`, widens them in its registers and leaves them
// at b for the tiles after it: the chunk takes no pass of its own before the products.
template <int R, bool Masked, bool Widens = false>
__attribute__((target("avx512f"))) void tile(const float* a, std::int64_t lda, const float* b, std::int64_t kc, float* c, std::int64_t ldc,
                                             bool first, const char* ahead, std::int64_t count, std::int64_t width, const std::uint16_t* halves) {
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
        __m512 b0, b1, b2, b3;                                                                                                     \
        if constexpr (Widens) {                                                                                                    \
            const auto* h = reinterpret_cast<const __m256i*>(halves + at * W);                                                     \
            b0 = _mm512_cvtph_ps(_mm256_loadu_si256(h));                                                                           \
            b1 = _mm512_cvtph_ps(_mm256_loadu_si256(h + 1));                                                                       \
            b2 = _mm512_cvtph_ps(_mm256_loadu_si256(h + 2));                                                                       \
            b3 = _mm512_cvtph_ps(_mm256_loadu_si256(h + 3));                                                                       \
            float* keep = const_cast<float*>(b) + at * W;                                                                          \
            _mm512_store_ps(keep, b0);                                                                                             \
            _mm512_store_ps(keep + 16, b1);                                                                                        \
            _mm512_store_ps(keep + 32, b2);                                                                                        \
            _mm512_store_ps(keep + 48, b3);                                                                                        \
        } else {                                                                                                                   \
            b0 = _mm512_load_ps(b + at * W);                                                                                       \
            b1 = _mm512_load_ps(b + at * W + 16);                                                                                  \
            b2 = _mm512_load_ps(b + at * W + 32);                                                                                  \
            b3 = _mm512_load_ps(b + at * W + 48);                                                                                  \
        }                                                                                                                          \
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

using Tile = void (*)(const float*, std::int64_t, const float*, std::int64_t, float*, std::int64_t, bool, const char*, std::int64_t, std::int64_t,
                     const std::uint16_t*);
template <bool Masked, bool Widens = false>
constexpr Tile kTiles[kTileRows + 1] = {nullptr,
                                        tile<1, Masked, Widens>,
                                        tile<2, Masked, Widens>,
                                        tile<3, Masked, Widens>,
                                        tile<4, Masked, Widens>,
                                        tile<5, Masked, Widens>,
                                        tile<6, Masked, Widens>};

// The same for the first `width` (1 to 16·V) columns of a panel only, over R rows: a
// 1×1 convolution over a few positions (a streaming chunk's frames) fills one or two
// vectors of a panel's four, and a tile of six rows over all four would spend most of
// its multiply-adds on the zeros past them. Each output's sum runs over the inputs in
// the same order as in tile().
template <int R, int V>
__attribute__((target("avx512f"))) void narrowTile(const float* a, std::int64_t lda, const float* b, std::int64_t kc, float* c, std::int64_t ldc,
                                                   bool first, std::int64_t width) {
    __mmask16 mask[V];
    for (int j = 0; j < V; ++j) mask[j] = static_cast<__mmask16>((1u << std::clamp<std::int64_t>(width - 16 * j, 0, 16)) - 1);
    __m512 sum[R][V];
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < V; ++j) sum[r][j] = first ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(mask[j], c + r * ldc + 16 * j);
    for (std::int64_t p = 0; p < kc; ++p) {
        __m512 row[V];
        for (int j = 0; j < V; ++j) row[j] = _mm512_load_ps(b + p * W + 16 * j);
#pragma GCC unroll 24
        for (int r = 0; r < R; ++r) {
            const __m512 v = _mm512_set1_ps(a[r * lda + p]);
            for (int j = 0; j < V; ++j) sum[r][j] = _mm512_fmadd_ps(v, row[j], sum[r][j]);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < V; ++j) _mm512_mask_storeu_ps(c + r * ldc + 16 * j, mask[j], sum[r][j]);
}

using NarrowTile = void (*)(const float*, std::int64_t, const float*, std::int64_t, float*, std::int64_t, bool, std::int64_t);
// Rows a narrow tile: with the sums of one vector a row, 24 rows; of two, 12.
constexpr int kNarrowRows = 24;
template <int V, int... R>
constexpr std::array<NarrowTile, sizeof...(R) + 1> narrowTiles(std::integer_sequence<int, R...>) {
    return {nullptr, &narrowTile<R + 1, V>...};
}
constexpr auto kNarrowTiles1 = narrowTiles<1>(std::make_integer_sequence<int, kNarrowRows>());
constexpr auto kNarrowTiles2 = narrowTiles<2>(std::make_integer_sequence<int, kNarrowRows / 2>());

__attribute__((target("avx512f"))) void widenHalves(const std::uint16_t* h, float* f, std::int64_t count) {
    std::int64_t i = 0;
    for (; i + 16 <= count; i += 16) _mm512_storeu_ps(f + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i))));
    for (; i < count; ++i) f[i] = halfBitsToFloat(h[i]);
}

// c [R rows, ldc apart][64] = a [R rows, lda apart][k] · panel [k][64], the panel's
// halves widened in registers as the sums go: for a few rows (a streaming chunk's
// frames) widening a chunk of a panel into the cache first and reading it back costs
// as much as the product. The `count` lines of memory at `ahead` are asked for along the
// way, evenly. Each output's sum runs over the inputs in the same order as in tile().
// a's element (r, p) lies at a[r·lda + p·step].
template <int R>
__attribute__((target("avx512f"))) void halfTile(const float* a, std::int64_t lda, std::int64_t step, const std::uint16_t* panel, std::int64_t k, float* c,
                                                 std::int64_t ldc, const char* ahead, std::int64_t count) {
    __m512 sum[R][4];
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < 4; ++j) sum[r][j] = _mm512_setzero_ps();
    // (lines asked for every eight steps)
    const std::int64_t rate = count > 0 ? (count * 8 + k - 1) / k : 0;
    for (std::int64_t p = 0; p < k; ++p) {
        if ((p & 7) == 0)
            for (std::int64_t i = 0; i < rate && count > 0; ++i, --count, ahead += 64) _mm_prefetch(ahead, _MM_HINT_T0);
        const auto* row = reinterpret_cast<const __m256i*>(panel + p * W);
        __m512 b[4];
        for (int j = 0; j < 4; ++j) b[j] = _mm512_cvtph_ps(_mm256_loadu_si256(row + j));
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m512 v = _mm512_set1_ps(a[r * lda + p * step]);
            for (int j = 0; j < 4; ++j) sum[r][j] = _mm512_fmadd_ps(v, b[j], sum[r][j]);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < 4; ++j) _mm512_storeu_ps(c + r * ldc + 16 * j, sum[r][j]);
}

using HalfTile = void (*)(const float*, std::int64_t, std::int64_t, const std::uint16_t*, std::int64_t, float*, std::int64_t, const char*, std::int64_t);
constexpr HalfTile kHalfTiles[kTileRows + 1] = {nullptr, halfTile<1>, halfTile<2>, halfTile<3>, halfTile<4>, halfTile<5>, halfTile<6>};
// Columns of a 1×1 convolution up to which its panels are read as halves by halfTile.
constexpr std::int64_t kHalfTileRows = 12;
// Rows of a run up to which a linear layer's panels are read as halves by halfTile, each
// tile of six rows widening the panel again in its registers, rather than widened a chunk
// at a time into the cache and read back from there by every tile. Over a few dozen rows
// (a streaming chunk's frames) the chunks cost more than the tiles' widening: on one
// thread, weights out of the cache, 4096 outputs over 1,024 inputs took 10.3 against
// 8.1 ms for 16 rows × 8 weights, 14.8 against 12.4 for 30 rows; the 16-frame encoder
// 34–40 against 25–28 ms a prediction. From 48 rows on the two are even.
constexpr std::int64_t kPanelHalfTileRows = 48;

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
    if (rows <= kPanelHalfTileRows) {
        // Panel by panel over the whole of k, the next panel asked for by the first tile.
        for (std::int64_t p = p0; p < p1; ++p) {
            const std::uint16_t* panel = q.weight + p * q.k * W;
            float* c = partial && p == lastPanel ? tail.data() : q.y + r0 * q.n + p * W;
            const std::int64_t ldc = partial && p == lastPanel ? W : q.n;
            for (std::int64_t r = 0; r < rows; r += kTileRows) {
                const std::int64_t count = std::min<std::int64_t>(kTileRows, rows - r);
                const bool ask = r == 0 && p + 1 < p1;
                kHalfTiles[count](q.x + (r0 + r) * q.k, q.k, 1, panel, q.k, c + r * ldc, ldc, ask ? reinterpret_cast<const char*>(panel + q.k * W) : nullptr,
                                  ask ? q.k * W * 2 / 64 : 0);
            }
        }
    }
    for (std::int64_t k0 = 0; k0 < q.k && rows > kPanelHalfTileRows; k0 += kChunk) {
        const std::int64_t kc = std::min(kChunk, q.k - k0);
        for (std::int64_t p = p0; p < p1; ++p) {
            // (the first tile widens the chunk as it goes)
            const std::uint16_t* halves = q.weight + p * q.k * W + k0 * W;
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
            // (tiles of even height, five or six rows rather than sixes and a last of one
            // or two, whose few sums would each wait on a read of the chunk)
            const std::int64_t tiles = (rows + kTileRows - 1) / kTileRows, perTile = (nextLines + tiles - 1) / tiles;
            float* c = partial && p == lastPanel ? tail.data() : q.y + r0 * q.n + p * W;
            const std::int64_t ldc = partial && p == lastPanel ? W : q.n;
            for (std::int64_t t = 0; t < tiles; ++t) {
                const std::int64_t r = rows * t / tiles, count = rows * (t + 1) / tiles - r;
                const std::int64_t lines = std::clamp<std::int64_t>(nextLines - t * perTile, 0, perTile);
                (t == 0 ? kTiles<false, true> : kTiles<false>)[count](q.x + (r0 + r) * q.k + k0, q.k, chunk, kc, c + r * ldc, ldc, k0 == 0,
                                                                      reinterpret_cast<const char*>(next) + t * perTile * 64, lines, W, halves);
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
        // (blocks of even height: 400 rows are two of 200, not 384 and a last of 16 that
        // widens every panel again for little)
        run(q, rows * b / blocks, rows * (b + 1) / blocks, panelCount * r / runs, panelCount * (r + 1) / runs);
    });
}

bool halfPanelColumns(std::int64_t cols) { return cols <= kHalfTileRows; }

void productHalfPanelColumns(const std::uint16_t* panels, std::int64_t n, std::int64_t k, std::int64_t cols, const float* x, float* y,
                             const HalfPanelFinish& finish) {
    if (cols <= 0 || n <= 0) return;
    const std::int64_t panelCount = (n + W - 1) / W;
    const int threads = teamFor(cols * n * std::max<std::int64_t>(k, 1), std::int64_t{1} << 19);
    const std::int64_t runs = threads == 1 ? 1 : std::min(panelCount, std::int64_t{4} * threads);
    forShares(static_cast<std::size_t>(runs), threads, [&](std::size_t part) {
        const std::int64_t p0 = panelCount * static_cast<std::int64_t>(part) / runs, p1 = panelCount * (static_cast<std::int64_t>(part) + 1) / runs;
        // A panel's sums, [column][64 outputs], turned into y's rows of columns.
        alignas(64) float sums[kHalfTileRows * W];
        for (std::int64_t p = p0; p < p1; ++p) {
            const std::uint16_t* panel = panels + p * k * W;
            for (std::int64_t t = 0; t < cols; t += kTileRows) {
                const std::int64_t count = std::min<std::int64_t>(kTileRows, cols - t);
                const bool ask = t == 0 && p + 1 < p1;
                kHalfTiles[count](x + t, 1, cols, panel, k, sums + t * W, W, ask ? reinterpret_cast<const char*>(panel + k * W) : nullptr,
                                  ask ? k * W * 2 / 64 : 0);
            }
            const std::int64_t j0 = p * W, j1 = std::min(n, j0 + W);
            for (std::int64_t j = j0; j < j1; ++j)
                for (std::int64_t t = 0; t < cols; ++t) y[j * cols + t] = sums[t * W + (j - j0)];
        }
        finish(p0 * W, std::min(n, p1 * W), 0, cols);
    });
}

namespace {
// Inputs of a 1×1 convolution a chunk at a time: a widened tile of six weight rows takes
// 96 KB at most.
constexpr std::int64_t kRowChunk = 4096;
// The inputs of the columns a part reads, as panels: 1 MB a part at most.
constexpr std::int64_t kColumnFloats = std::int64_t{1} << 18;
// Widened weight rows a block (runRows): 192 KB.
constexpr std::int64_t kRowBlockFloats = std::int64_t{48} << 10;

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
// `panels`: the weight rows a block at a time, widened once into a buffer that stays in
// the core's second-level cache (kRowBlockFloats) while every panel of columns goes
// through it, one panel at a time. A panel (64 columns of k inputs, 64 KB for 256
// inputs) is then read from the cache by every row of the block before the next one
// comes; widened six rows at a time with every panel gone through for each six, the
// panels of a part (1 MB) were read again for every six rows, from further out:
// a spectrogram front end's 1×1 convolution of 256 channels over 24,000 positions took
// about twice the time of a linear layer of the same work. Each output's sum runs over
// the inputs in the same order either way.
void runRows(const Problem& q, std::int64_t r0, std::int64_t r1, std::int64_t t0, std::int64_t t1, const float* panels) {
    thread_local ThreadBuffer buffer;
    const std::int64_t kChunkMax = std::min(kRowChunk, q.k);
    // (a multiple of every tile's rows: 6, 12 and 24)
    const std::int64_t blockRows = std::max<std::int64_t>(kNarrowRows, kRowBlockFloats / kChunkMax / kNarrowRows * kNarrowRows);
    float* const rows = buffer.atLeast(blockRows * kChunkMax);
    const std::int64_t colTiles = (t1 - t0 + W - 1) / W;
    for (std::int64_t k0 = 0; k0 < q.k; k0 += kRowChunk) {
        const std::int64_t kc = std::min(kRowChunk, q.k - k0);
        for (std::int64_t b0 = r0; b0 < r1; b0 += blockRows) {
            const std::int64_t b1 = std::min(r1, b0 + blockRows);
            for (std::int64_t r = b0; r < b1; ++r) widenHalves(q.weight + r * q.k + k0, rows + (r - b0) * kc, kc);
            // (whole rows lie one after the other: the next block's are one stretch, asked
            // for a share with each panel)
            const std::int64_t nextRows = kc == q.k ? std::min(r1, b1 + blockRows) - b1 : 0;
            const char* next = reinterpret_cast<const char*>(q.weight + b1 * q.k);
            const std::int64_t nextLines = (nextRows * q.k * 2 + 63) / 64;
            for (std::int64_t ct = 0; ct < colTiles; ++ct) {
                const std::int64_t t = t0 + ct * W, width = std::min(W, t1 - t);
                const float* panel = panels + ct * q.k * W + k0 * W;
                for (std::int64_t l = ct * nextLines / colTiles; l < (ct + 1) * nextLines / colTiles; ++l) _mm_prefetch(next + l * 64, _MM_HINT_T1);
                if (width <= 32) {
                    // (a panel of one or two vectors' columns: the narrow tiles)
                    const std::int64_t step = width <= 16 ? kNarrowRows : kNarrowRows / 2;
                    for (std::int64_t r = b0; r < b1; r += step) {
                        const std::int64_t count = std::min(step, b1 - r);
                        const auto c = static_cast<std::size_t>(count);
                        (width <= 16 ? kNarrowTiles1[c] : kNarrowTiles2[c])(rows + (r - b0) * kc, kc, panel, kc, q.y + r * q.count + t, q.count,
                                                                           k0 == 0, width);
                    }
                    continue;
                }
                for (std::int64_t r = b0; r < b1; r += kTileRows) {
                    const std::int64_t count = std::min<std::int64_t>(kTileRows, b1 - r);
                    kTiles<true>[count](rows + (r - b0) * kc, kc, panel, kc, q.y + r * q.count + t, q.count, k0 == 0, nullptr, 0, width, nullptr);
                }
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
