// linear and matmul. Products big enough to pay for it run as oneDNN matmuls (the
// weight read in place as the transposed operand, batches and transposes as strides),
// batches of small float products in AVX-512 tiles of our own (see smallProduct),
// products of a few rows (a decoder step's attention) with their operands read where
// they lie (kernels::fewRowProducts, halves included); small ones, and int32 products,
// run as plain loops: linear as dot products of contiguous rows (eight lanes, see
// ops::dot), matmul as row updates over the inner dimension.
#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/MLProgram/Kernels/Dnnl.h"
#include "Platform/ML/MLProgram/Kernels/Gemv.h"
#include "Platform/ML/MLProgram/Kernels/Transpose.h"
#include "Platform/ML/MLProgram/Kernels/HalfRounding.h"
#include "Platform/ML/MLProgram/Kernels/Scratch.h"
#include "Platform/ML/MLProgram/Kernels/CpuFeatures.h"
#include "Platform/ML/MLProgram/Kernels/Threads.h"
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"
#include "Platform/ML/MLProgram/OpFamilies.h"

#include <algorithm>
#include <array>
#include <immintrin.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::ml::mlprogram {

namespace {

// Below this many multiply-adds the loops beat setting up a library call.
constexpr std::size_t kLinearLibraryWork = 1u << 14;

// An activation the executor fused into the product (applied to its float result).
kernels::Activation fused(const OpContext& c) { return kernels::activationNamed(c.text("fused_activation", "")); }

// The product of a linear layer into `o` (its result's shape): true when it left an fp16
// result rounded to halves, and with `after` finished (see fuseResiduals), else the caller
// does both.
bool linearProduct(const OpContext& c, float* o, const kernels::Residual* after) {
    const Tensor& x = c.in("x");
    const Tensor& w = c.in("weight");
    const float* bias = c.has("bias") ? c.in("bias").f() : nullptr;
    const std::size_t din = w.shape[1], dout = w.shape[0];
    const std::size_t rows = din ? x.count() / din : 0;
    const float* a = x.f();
    if (w.halves) {
        // Weights kept as halves (see Tensor::halves): only few-row products read them.
        kernels::gemv(a, rows, w.halves, din, dout, bias, o);
        kernels::applyActivation(o, rows * dout, fused(c));
        return false;
    }
    kernels::Scratch<float> unpacked;
    if (w.packed) {
        if (rows <= 4 && kernels::gemvPacked(*w.packed, static_cast<std::int64_t>(rows), a, bias, o)) {
            kernels::applyActivation(o, rows * dout, fused(c));
            return false;
        }
        // (the product's threads round their parts of an fp16 result while they hold them)
        if (kernels::linearPacked(*w.packed, static_cast<std::int64_t>(rows), a, bias, fused(c), o, c.out().dtype == DType::fp16, after))
            return true;
        // (the library cannot take this product: the loops below take the plain weight)
        unpacked.resize(din * dout);
        kernels::unpackWeights(*w.packed, unpacked.data());
    }
    const float* wt = w.packed ? unpacked.data() : w.f();
    if (rows <= 4 && din * dout >= kLinearLibraryWork) {
        // A step of a decoder: bound by reading the weights.
        kernels::gemv(a, rows, wt, din, dout, bias, o);
        kernels::applyActivation(o, rows * dout, fused(c));
        return false;
    }
    if (rows * din * dout >= kLinearLibraryWork) {
        // (falls through to the loops when the library cannot take it)
        kernels::MatmulProblem p;
        p.m = static_cast<std::int64_t>(rows);
        p.k = static_cast<std::int64_t>(din);
        p.n = static_cast<std::int64_t>(dout);
        p.aStrides = {p.m * p.k, p.k, 1};
        p.bStrides = {0, 1, p.k};
        p.cStrides = {p.m * p.n, p.n, 1};
        p.bias = bias != nullptr;
        p.activation = fused(c);
        if (kernels::matmul(p, a, wt, bias, o)) return false;
    }
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < dout; ++j)
            o[i * dout + j] = ops::dot(a + i * din, wt + j * din, din) + (bias ? bias[j] : 0.0f);
    kernels::applyActivation(o, rows * dout, fused(c));
    return false;
}

// The layer's own result shape: x's with the last dimension the weight's outputs.
Shape productShape(const OpContext& c) {
    Shape out = c.in("x").shape;
    out.back() = c.in("weight").shape[0];
    return out;
}

void addLinear(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& w = c.in("weight");
        if (!isFloat(x.dtype) || !isFloat(w.dtype)) c.fail("x and weight must be fp16 or fp32");
        if (c.opset() < 17) ops::requireSameType(c, x, w);
        if (x.rank() < 1 || w.rank() != 2) c.fail("x must have rank 1 or more and weight rank 2");
        if (x.shape.back() != w.shape[1])
            c.fail("x " + describe(x.shape) + " does not match weight " + describe(w.shape));
        if (c.has("bias")) {
            const Tensor& b = c.in("bias");
            if (b.count() != w.shape[0]) c.fail("bias " + describe(b.shape) + " does not match weight " + describe(w.shape));
        }
        const Shape out = productShape(c);
        // A residual sum fused in (fuseResiduals) gives the sum's shape.
        if (c.has("fused_residual")) {
            const Shape& r = c.in("fused_residual").shape;
            c.setOutput(0, x.dtype, r == out ? out : ops::broadcast(c, {&out, &r}));
            return;
        }
        c.setOutput(0, x.dtype, out);
    };
    d.run = [](OpContext& c) {
        Tensor& out = c.out();
        const bool halves = out.dtype == DType::fp16;
        if (!c.has("fused_residual")) {
            if (linearProduct(c, out.f(), nullptr) && halves) c.roundedToHalves();
            return;
        }
        const Tensor& residual = c.in("fused_residual");
        kernels::Residual after;
        after.residual = residual.f();
        if (c.has("fused_scale")) {
            after.scale = c.in("fused_scale").f()[0];
            after.scaled = true;
        }
        const Shape shape = productShape(c);
        if (residual.shape == shape) {
            if (!linearProduct(c, out.f(), &after)) kernels::finishResiduals(after, out.f(), out.count(), halves);
            if (halves) c.roundedToHalves();
            return;
        }
        // A residual that broadcasts against the product: the product apart, then the sum.
        kernels::Scratch<float> product(elementCount(shape));
        if (!linearProduct(c, product.data(), nullptr) && halves) kernels::roundToHalves(product.data(), product.size());
        if (after.scaled) {
            for (float& v : product) v *= after.scale;
            if (halves) kernels::roundToHalves(product.data(), product.size());
        }
        const auto sp = ops::broadcastStrides(shape, out.shape), sr = ops::broadcastStrides(residual.shape, out.shape);
        const float* with = residual.f();
        float* o = out.f();
        ops::walk2Parallel(out.shape, sp, sr, [&](std::size_t k, std::size_t i, std::size_t j) { o[k] = product[i] + with[j]; }, ops::resultToRound(c));
        if (halves) c.roundedToHalves();
    };
    r.add("linear", std::move(d));
}

// An operand of matmul as the product reads it: its shape and element strides. The
// executor folds a transpose feeding a product into it ("x_perm", "y_perm" name the
// permutation of the stored tensor), so the product reads the stored tensor through
// permuted strides instead of a transposed copy.
struct Operand {
    Shape shape;
    std::vector<std::size_t> strides;
};

Operand operand(const OpContext& c, const char* name, const char* permName) {
    const Tensor& t = c.in(name);
    Operand o{t.shape, ops::rowMajor(t.shape)};
    if (!c.has(permName)) return o;
    const auto perm = c.integers(permName);
    if (perm.size() != t.rank()) c.fail(std::string(permName) + " must have one entry per dimension");
    const Shape stored = o.strides;
    std::vector<bool> seen(t.rank(), false);
    for (std::size_t i = 0; i < perm.size(); ++i) {
        const std::size_t a = ops::axis(c, perm[i], t.rank());
        if (seen[a]) c.fail(std::string(permName) + " repeats an axis");
        seen[a] = true;
        o.shape[i] = t.shape[a];
        o.strides[i] = stored[a];
    }
    return o;
}

struct MatmulShape {
    Shape xs, ys, batch, out;
    std::vector<std::size_t> xStrides, yStrides;  // element strides of xs and ys
    std::size_t m = 1, k = 1, n = 1;
    bool xVector = false, yVector = false;
};

MatmulShape matmulShape(const OpContext& c, Operand x, Operand y, bool tx, bool ty) {
    MatmulShape s;
    const Shape xGiven = x.shape, yGiven = y.shape;
    if (x.shape.empty() || y.shape.empty()) c.fail("operands must have rank 1 or more");
    if (x.shape.size() == 1) {
        if (tx) c.fail("a rank-1 x cannot be transposed");
        x.shape.insert(x.shape.begin(), 1);
        x.strides.insert(x.strides.begin(), x.shape.back());
        s.xVector = true;
    }
    if (y.shape.size() == 1) {
        if (ty) c.fail("a rank-1 y cannot be transposed");
        y.shape.push_back(1);
        y.strides.push_back(1);
        s.yVector = true;
    }
    const std::size_t rx = x.shape.size(), ry = y.shape.size();
    if (tx) {
        std::swap(x.shape[rx - 1], x.shape[rx - 2]);
        std::swap(x.strides[rx - 1], x.strides[rx - 2]);
    }
    if (ty) {
        std::swap(y.shape[ry - 1], y.shape[ry - 2]);
        std::swap(y.strides[ry - 1], y.strides[ry - 2]);
    }
    s.xs = x.shape;
    s.ys = y.shape;
    s.xStrides = x.strides;
    s.yStrides = y.strides;
    s.m = s.xs[rx - 2];
    s.k = s.xs.back();
    s.n = s.ys.back();
    if (s.ys[ry - 2] != s.k) c.fail("x " + describe(xGiven) + " and y " + describe(yGiven) + " do not multiply");
    const Shape xb(s.xs.begin(), s.xs.end() - 2), yb(s.ys.begin(), s.ys.end() - 2);
    s.batch = ops::broadcast(c, {&xb, &yb});
    s.out = s.batch;
    if (!s.xVector) s.out.push_back(s.m);
    if (!s.yVector) s.out.push_back(s.n);
    return s;
}

// A product the executor gave the relative shift that follows it (input
// "relative_shift", see foldRelativeShifts): y has 2m − 1 columns and the result [..., m, m].
void shiftedShape(const OpContext& c, MatmulShape& s) {
    if (!c.has("relative_shift")) return;
    if (s.xVector || s.yVector || s.m == 0 || s.n != 2 * s.m - 1) c.fail("a relative shift needs y with 2m - 1 columns");
    s.out.back() = s.m;
}

// Element offsets of each batch's matrix in an operand of shape `shape` (strides
// `strides`), its batch dimensions broadcast to `batch`.
std::vector<std::size_t> batchOffsets(const Shape& shape, const std::vector<std::size_t>& strides, const Shape& batch) {
    std::vector<std::size_t> steps(batch.size(), 0);
    const std::size_t dims = shape.size() - 2, shift = batch.size() - dims;
    for (std::size_t d = 0; d < dims; ++d) steps[shift + d] = shape[d] == 1 ? 0 : strides[d];
    std::vector<std::size_t> offsets(elementCount(batch));
    ops::walk2(batch, steps, steps, [&](std::size_t b, std::size_t at, std::size_t) { offsets[b] = at; });
    return offsets;
}

// The common step of offsets in arithmetic progression (0 for one batch), or none.
std::optional<std::size_t> evenStep(const std::vector<std::size_t>& offsets) {
    if (offsets.size() < 2) return 0;
    if (offsets[1] < offsets[0]) return std::nullopt;
    const std::size_t step = offsets[1] - offsets[0];
    for (std::size_t b = 0; b < offsets.size(); ++b)
        if (offsets[b] != offsets[0] + b * step) return std::nullopt;
    return step;
}

// A matrix of `rows` × `cols` at `at` with element strides (rs, cs), as contiguous rows:
// the matrix itself when it is stored so, else a copy in `scratch`.
template <class T>
const T* rowMajorMatrix(const T* at, std::size_t rows, std::size_t cols, std::size_t rs, std::size_t cs, kernels::Scratch<T>& scratch) {
    if ((cs == 1 || cols <= 1) && (rs == cols || rows <= 1)) return at;
    scratch.resize(rows * cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) scratch[i * cols + j] = at[i * rs + j * cs];
    return scratch.data();
}

// ---- batches of small products (attention's heads) in AVX-512 lanes
//
// The library's fast batched kernels take only operands whose batches lie one after
// another; attention reads its heads through folded transposes (batches 128 apart, rows
// 1,024 apart), for which it falls back to a general product at half the speed, and
// copying the operands into dense batches first costs as much as it saves (the copies
// go through the last-level cache). Here each batch copies y into panels of 32 columns
// that stay in the core's own caches (row p of a panel holds y[p][j0 … j0 + 31], zero
// past n), and tiles of 12 rows × 32 columns accumulate in registers over the whole
// inner dimension, broadcasting x's values. One team of threads for the whole op, each
// member taking whole batches. On the encoder's heads (8 × 125 × 128 × 125/249 and
// 8 × 125 × 125 × 128), 1 thread, inside a prediction: 6.8 → 5.2 ms for its 12 products.
// Over Whisper's window of 375 frames (8 × 375 × 128 × 375/749 and 8 × 375 × 375 × 128)
// the same, one op on 1 / 2 / 4 threads (platform_ml_ops_bench): the scores 1.84 / 1.03 /
// 0.63 ms in the library against 1.78 / 0.89 / 0.57 here, the values 1.77 / 1.16 / 1.02
// against 1.47 / 0.79 / 0.44; and inside a prediction on 4 threads the library's teams
// met the runtime's own workers on the cores and took longer than on one.

#define VX_AVX512 __attribute__((target("avx512f")))

constexpr std::size_t kSmallTileRows = 12, kPanel = 32;
// Largest product per batch (a head over 375 frames, 375 × 128 × 749, is under 2^26),
// and largest operands, that take this route: a panel of y and the rows of x it goes
// through (m · k) stay in the core's second-level cache.
constexpr std::size_t kSmallProductWork = std::size_t{1} << 26, kSmallPanelElements = std::size_t{1} << 18;

using TileKernel = void (*)(const float*, std::size_t, const float*, std::size_t, float*, std::size_t, __mmask16, __mmask16, const float*);

// c[r][0 … 31] = Σ_p a[r·lda + p]·panel[p][0 … 31] (+ bias) for r < R, columns as the masks allow.
template <std::size_t R>
VX_AVX512 void smallTile(const float* a, std::size_t lda, const float* panel, std::size_t k, float* c, std::size_t ldc, __mmask16 m0, __mmask16 m1,
                    const float* bias) {
    __m512 acc[R][2];
#pragma GCC unroll 12
    for (std::size_t r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();
    for (std::size_t p = 0; p < k; ++p) {
        const __m512 b0 = _mm512_loadu_ps(panel + p * kPanel), b1 = _mm512_loadu_ps(panel + p * kPanel + 16);
#pragma GCC unroll 12
        for (std::size_t r = 0; r < R; ++r) {
            const __m512 v = _mm512_set1_ps(a[r * lda + p]);
            acc[r][0] = _mm512_fmadd_ps(v, b0, acc[r][0]);
            acc[r][1] = _mm512_fmadd_ps(v, b1, acc[r][1]);
        }
    }
    const __m512 bias0 = bias ? _mm512_maskz_loadu_ps(m0, bias) : _mm512_setzero_ps();
    const __m512 bias1 = bias ? _mm512_maskz_loadu_ps(m1, bias + 16) : _mm512_setzero_ps();
#pragma GCC unroll 12
    for (std::size_t r = 0; r < R; ++r) {
        _mm512_mask_storeu_ps(c + r * ldc, m0, _mm512_add_ps(acc[r][0], bias0));
        _mm512_mask_storeu_ps(c + r * ldc + 16, m1, _mm512_add_ps(acc[r][1], bias1));
    }
}

template <std::size_t... R>
constexpr std::array<TileKernel, sizeof...(R)> tileKernels(std::index_sequence<R...>) {
    return {&smallTile<R + 1>...};
}
constexpr auto kSmallTiles = tileKernels(std::make_index_sequence<kSmallTileRows>());

// y's columns [j0, j0 + 32) as a panel (zero past n).
VX_AVX512 void packPanel(const float* y, std::size_t k, std::size_t n, std::size_t j0, std::size_t yr, std::size_t yc, float* panel) {
    const std::size_t w = std::min(kPanel, n - j0);
    if (yc == 1) {
        for (std::size_t p = 0; p < k; ++p) {
            float* to = panel + p * kPanel;
            std::copy_n(y + p * yr + j0, w, to);
            std::fill(to + w, to + kPanel, 0.0f);
        }
        return;
    }
    if (w < kPanel)
        for (std::size_t p = 0; p < k; ++p) std::fill(panel + p * kPanel + w, panel + (p + 1) * kPanel, 0.0f);
    std::size_t p0 = 0;
    if (yr == 1) {
        // Columns contiguous (y read transposed): blocks of 8 columns × 8 rows turned in
        // registers.
        // (eight columns at a time down their length: eight sequential streams)
        const std::size_t whole = k / 8 * 8;
        for (std::size_t j = 0; j < w; j += 8)
            for (std::size_t p = 0; p < whole; p += 8) {
                __m256 r[8];
                for (std::size_t q = 0; q < 8; ++q)
                    r[q] = j + q < w ? _mm256_loadu_ps(y + (j0 + j + q) * yc + p) : _mm256_setzero_ps();
                kernels::transpose8(r);
                for (std::size_t q = 0; q < 8; ++q) _mm256_storeu_ps(panel + (p + q) * kPanel + j, r[q]);
            }
        p0 = whole;
    }
    for (std::size_t j = 0; j < w; ++j) {
        const float* from = y + (j0 + j) * yc;
        for (std::size_t p = p0; p < k; ++p) panel[p * kPanel + j] = from[p * yr];
    }
}

// x [m, k] as rows `lda` apart: where it lies when its rows are contiguous, else copied
// as rows into `rows`.
const float* rowsOf(const float* x, std::size_t xr, std::size_t xc, std::size_t m, std::size_t k, kernels::Scratch<float>& rows, std::size_t& lda) {
    lda = xr;
    if (xc == 1) return x;
    rows.resize(m * k);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t p = 0; p < k; ++p) rows[i * k + p] = x[i * xr + p * xc];
    lda = k;
    return rows.data();
}

// One batch: out [m, n] (dense) = x [m, k] · y [k, n] (+ bias), the operands read
// through their strides. `rows` and `panels` are the caller's scratch.
VX_AVX512 void smallProduct(const float* x, std::size_t xr, std::size_t xc, const float* y, std::size_t yr, std::size_t yc, std::size_t m, std::size_t k,
                            std::size_t n, const float* bias, float* out, kernels::Scratch<float>& rows, kernels::Scratch<float>& panels, bool packY) {
    std::size_t lda = 0;
    const float* a = rowsOf(x, xr, xc, m, k, rows, lda);
    const std::size_t panelCount = (n + kPanel - 1) / kPanel;
    panels.resize(panelCount * k * kPanel);
    for (std::size_t jp = 0; jp < panelCount; ++jp) {
        const std::size_t j0 = jp * kPanel, w = std::min(kPanel, n - j0);
        const float* panel = panels.data() + jp * k * kPanel;
        if (packY) packPanel(y, k, n, j0, yr, yc, panels.data() + jp * k * kPanel);
        const auto m0 = static_cast<__mmask16>(w >= 16 ? 0xFFFF : (1u << w) - 1);
        const auto m1 = static_cast<__mmask16>(w >= 32 ? 0xFFFF : w > 16 ? (1u << (w - 16)) - 1 : 0);
        for (std::size_t i0 = 0; i0 < m; i0 += kSmallTileRows) {
            const std::size_t h = std::min(kSmallTileRows, m - i0);
            kSmallTiles[h - 1](a + i0 * lda, lda, panel, k, out + i0 * n + j0, n, m0, m1, bias ? bias + j0 : nullptr);
        }
    }
}

// One batch of attention's relative-position product with its relative shift (see
// foldRelativeShifts in Program.cpp): out [m, m] (dense), out[i][j] = Σ_p x[i][p]·y[p][m − 1 − i + j],
// y [k, 2m − 1]. Row i reads m of y's 2m − 1 columns, so a panel of y goes only through
// the rows that read some of it: about half the tiles of the whole product, and the
// shifted result is written once instead of the product, its padded copy and two slices.
// Each tile is computed into the thread's own block and its rows copied where they go.
VX_AVX512 void shiftedProduct(const float* x, std::size_t xr, std::size_t xc, const float* y, std::size_t yr, std::size_t yc, std::size_t m,
                              std::size_t k, float* out, kernels::Scratch<float>& rows, kernels::Scratch<float>& panels, bool packY) {
    std::size_t lda = 0;
    const float* a = rowsOf(x, xr, xc, m, k, rows, lda);
    const std::size_t n = 2 * m - 1, panelCount = (n + kPanel - 1) / kPanel;
    panels.resize(panelCount * k * kPanel);
    alignas(64) float tile[kSmallTileRows * kPanel];
    for (std::size_t jp = 0; jp < panelCount; ++jp) {
        const std::size_t j0 = jp * kPanel, w = std::min(kPanel, n - j0);
        float* panel = panels.data() + jp * k * kPanel;
        if (packY) packPanel(y, k, n, j0, yr, yc, panel);
        // Rows whose columns [m − 1 − i, 2m − 1 − i) meet [j0, j0 + w).
        const std::size_t first = m - 1 >= j0 + w ? m - j0 - w : 0, last = std::min(m, 2 * m - 1 - j0);
        for (std::size_t i0 = first; i0 < last; i0 += kSmallTileRows) {
            const std::size_t h = std::min(kSmallTileRows, last - i0);
            kSmallTiles[h - 1](a + i0 * lda, lda, panel, k, tile, kPanel, 0xFFFF, 0xFFFF, nullptr);
            for (std::size_t r = 0; r < h; ++r) {
                const std::size_t i = i0 + r, lo = std::max(j0, m - 1 - i), hi = std::min(j0 + w, 2 * m - 1 - i);
                if (lo < hi) std::copy(tile + r * kPanel + (lo - j0), tile + r * kPanel + (hi - j0), out + i * m + (lo - (m - 1 - i)));
            }
        }
    }
}

// The elements of a tensor given as halves, widened into `scratch`.
const float* widened(const Tensor& t, kernels::Scratch<float>& scratch) {
    scratch.resize(t.count());
    const std::uint16_t* from = t.halves;
    float* to = scratch.data();
    ops::forElements(t.count(), [from, to](std::size_t first, std::size_t last) { convertFloat16ToFloat32(from + first, to + first, last - first); });
    return scratch.data();
}

void addMatmul(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& y = c.in("y");
        if (storageOf(x.dtype) != storageOf(y.dtype)) c.fail("x and y must both be floating or both int32");
        if (c.opset() < 17) ops::requireSameType(c, x, y);
        auto s = matmulShape(c, operand(c, "x", "x_perm"), operand(c, "y", "y_perm"), c.flag("transpose_x", false),
                             c.flag("transpose_y", false));
        shiftedShape(c, s);
        // With mixed types the non-constant operand gives the type.
        const DType t = x.dtype == y.dtype ? x.dtype : (c.known("x") ? y.dtype : x.dtype);
        c.setOutput(0, t, s.out);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& y = c.in("y");
        auto s = matmulShape(c, operand(c, "x", "x_perm"), operand(c, "y", "y_perm"), c.flag("transpose_x", false),
                             c.flag("transpose_y", false));
        shiftedShape(c, s);
        const std::size_t m = s.m, k = s.k, n = s.n;
        const std::size_t batches = elementCount(s.batch);
        const std::size_t rx = s.xs.size(), ry = s.ys.size();
        const std::size_t xr = s.xStrides[rx - 2], xc = s.xStrides[rx - 1], yr = s.yStrides[ry - 2], yc = s.yStrides[ry - 1];
        const auto xOff = batchOffsets(s.xs, s.xStrides, s.batch);
        const auto yOff = batchOffsets(s.ys, s.yStrides, s.batch);
        const bool isFloat32 = storageOf(x.dtype) == Storage::f32;
        // A row of one value per column the executor fused into the product.
        const float* bias = c.has("fused_bias") ? c.in("fused_bias").f() : nullptr;
        // An operand may be an input read as halves where it lies (Program::readsAsHalves).
        const bool yHalves = !y.data && y.halves;
        kernels::Scratch<float> xWide, yWide;
        const float* xf = !x.data && x.halves ? widened(x, xWide) : x.f();
        if (c.has("relative_shift")) {
            if (!isFloat32) c.fail("a relative shift needs float operands");
            const float* yf = yHalves ? widened(y, yWide) : y.f();
            float* o = c.out().f();
            if (kernels::hasAvx512) {
                constexpr std::size_t kWorkPerThread = std::size_t{1} << 19;
                kernels::forRanges(batches, std::max<std::size_t>(1, kWorkPerThread / std::max<std::size_t>(1, m * k * m)), [&](std::size_t first, std::size_t last) {
                    kernels::Scratch<float> rows, panels;
                    for (std::size_t b = first; b < last; ++b)
                        shiftedProduct(xf + xOff[b], xr, xc, yf + yOff[b], yr, yc, m, k, o + b * m * m, rows, panels, b == first || yOff[b] != yOff[b - 1]);
                });
            } else {
                for (std::size_t b = 0; b < batches; ++b)
                    for (std::size_t i = 0; i < m; ++i)
                        for (std::size_t j = 0; j < m; ++j) {
                            const float* xa = xf + xOff[b] + i * xr;
                            const float* ya = yf + yOff[b] + (m - 1 - i + j) * yc;
                            float acc = 0;
                            for (std::size_t p = 0; p < k; ++p) acc += xa[p * xc] * ya[p * yr];
                            o[(b * m + i) * m + j] = acc;
                        }
            }
            kernels::applyActivation(o, c.out().count(), fused(c));
            return;
        }
        if (isFloat32 && m <= kernels::kFewRows && (yHalves || m * k * n * batches >= kLinearLibraryWork)) {
            // A step's attention: every element of y is read once, where it lies.
            kernels::FewRowProducts p;
            p.batches = batches;
            p.rows = m;
            p.k = k;
            p.n = n;
            p.x = xf;
            p.xRowStride = xr;
            p.xColumnStride = xc;
            p.xOffsets = xOff.data();
            p.y = y.f();
            p.yHalves = yHalves ? y.halves : nullptr;
            p.yRowStride = yr;
            p.yColumnStride = yc;
            p.yOffsets = yOff.data();
            p.bias = bias;
            kernels::fewRowProducts(p, c.out().f());
            kernels::applyActivation(c.out().f(), c.out().count(), fused(c));
            return;
        }
        // Elsewhere y is widened first too.
        const float* yf = yHalves ? widened(y, yWide) : y.f();
        if (isFloat32 && kernels::hasAvx512 && batches > 1 && m * k * n * batches >= kLinearLibraryWork && m * k * n <= kSmallProductWork &&
            k * n <= kSmallPanelElements && m * k <= kSmallPanelElements) {
            // Batches of small products (a team when each member gets kWorkPerThread).
            float* o = c.out().f();
            const auto act = fused(c);
            constexpr std::size_t kWorkPerThread = std::size_t{1} << 19;
            kernels::forRanges(batches, std::max<std::size_t>(1, kWorkPerThread / (m * k * n)), [&](std::size_t first, std::size_t last) {
                kernels::Scratch<float> rows, panels;
                for (std::size_t b = first; b < last; ++b) {
                    // (a y shared by consecutive batches is packed once)
                    const bool packY = b == first || yOff[b] != yOff[b - 1];
                    smallProduct(xf + xOff[b], xr, xc, yf + yOff[b], yr, yc, m, k, n, bias, o + b * m * n, rows, panels, packY);
                    kernels::applyActivation(o + b * m * n, m * n, act);
                }
            });
            return;
        }
        if (isFloat32 && batches && m * k * n * batches >= kLinearLibraryWork) {
            // One batched call when each operand's batches lie at even steps (0: one
            // matrix shared by all); else one call per batch. The library wants no
            // stride of a dimension of one to overlap the others: such a dimension gets
            // the dense one.
            const auto xStep = evenStep(xOff), yStep = evenStep(yOff);
            const bool together = xStep && yStep;
            kernels::MatmulProblem p;
            p.m = static_cast<std::int64_t>(m);
            p.k = static_cast<std::int64_t>(k);
            p.n = static_cast<std::int64_t>(n);
            p.batch = together ? static_cast<std::int64_t>(batches) : 1;
            auto strides = [&](std::optional<std::size_t> step, std::size_t rows, std::size_t cols, std::size_t rs, std::size_t cs) {
                const auto R = static_cast<std::int64_t>(rows), C = static_cast<std::int64_t>(cols);
                std::int64_t sr = static_cast<std::int64_t>(rs), sc = static_cast<std::int64_t>(cs);
                if (C == 1) sc = 1;
                if (R == 1) sr = C == 1 ? 1 : sc * C;
                return std::array<std::int64_t, 3>{together && p.batch > 1 ? static_cast<std::int64_t>(*step) : 0, sr, sc};
            };
            p.aStrides = strides(xStep, m, k, xr, xc);
            p.bStrides = strides(yStep, k, n, yr, yc);
            p.cStrides = {p.m * p.n, p.n, 1};
            p.bias = bias != nullptr;
            p.activation = fused(c);
            float* o = c.out().f();
            bool done = true;
            if (together) {
                done = kernels::matmul(p, xf + xOff[0], yf + yOff[0], bias, o);
            } else {
                for (std::size_t b = 0; b < batches && done; ++b)
                    done = kernels::matmul(p, xf + xOff[b], yf + yOff[b], bias, o + b * m * n);
            }
            if (done) return;
        }
        kernels::Scratch<float> xt, yt;  // operands as contiguous rows [m, k] and [k, n]
        for (std::size_t b = 0; b < batches; ++b) {
            if (isFloat32) {
                const float* xa = rowMajorMatrix(xf + xOff[b], m, k, xr, xc, xt);
                const float* ya = rowMajorMatrix(yf + yOff[b], k, n, yr, yc, yt);
                float* o = c.out().f() + b * m * n;
                for (std::size_t i = 0; i < m; ++i) {
                    float* out = o + i * n;
                    for (std::size_t j = 0; j < n; ++j) out[j] = 0;
                    for (std::size_t p = 0; p < k; ++p) {
                        const float v = xa[i * k + p];
                        const float* yrow = ya + p * n;
                        for (std::size_t j = 0; j < n; ++j) out[j] += v * yrow[j];
                    }
                    if (bias)
                        for (std::size_t j = 0; j < n; ++j) out[j] += bias[j];
                }
            } else {
                const std::int32_t* xa = x.i() + xOff[b];
                const std::int32_t* ya = y.i() + yOff[b];
                std::int32_t* o = c.out().i() + b * m * n;
                for (std::size_t i = 0; i < m; ++i)
                    for (std::size_t j = 0; j < n; ++j) {
                        std::uint32_t acc = 0;
                        for (std::size_t p = 0; p < k; ++p) {
                            const std::int32_t a = xa[i * xr + p * xc];
                            const std::int32_t bb = ya[p * yr + j * yc];
                            acc += static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(bb);
                        }
                        o[i * n + j] = static_cast<std::int32_t>(acc);
                    }
            }
        }
        if (isFloat32) kernels::applyActivation(c.out().f(), c.out().count(), fused(c));
    };
    r.add("matmul", std::move(d));
}

}  // namespace

void registerLinearOps(OpRegistry& r) {
    addLinear(r);
    addMatmul(r);
}

}  // namespace platform::ml::mlprogram
