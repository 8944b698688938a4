// linear and matmul. Products big enough to pay for it run as oneDNN matmuls (the
// weight read in place as the transposed operand, batches and transposes as strides);
// small ones, and int32 products, run as plain loops: linear as dot products of
// contiguous rows (eight lanes, see ops::dot), matmul as row updates over the inner
// dimension.
#include "Platform/ML/MLProgram/Kernels/Dnnl.h"
#include "Platform/ML/MLProgram/Kernels/Gemv.h"
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"
#include "Platform/ML/MLProgram/OpFamilies.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace platform::ml::mlprogram {

namespace {

// Below this many multiply-adds the loops beat setting up a library call.
constexpr std::size_t kLibraryWork = 1u << 14;

// An activation the executor fused into the product (applied to its float result).
kernels::Activation fused(const OpContext& c) { return kernels::activationNamed(c.text("fused_activation", "")); }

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
        Shape out = x.shape;
        out.back() = w.shape[0];
        c.setOutput(0, x.dtype, out);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& w = c.in("weight");
        const float* bias = c.has("bias") ? c.in("bias").f() : nullptr;
        const std::size_t din = w.shape[1], dout = w.shape[0];
        const std::size_t rows = din ? x.count() / din : 0;
        const float* a = x.f();
        float* o = c.out().f();
        if (w.halves) {
            // Weights kept as halves (see Tensor::halves): only few-row products read them.
            kernels::gemv(a, rows, w.halves, din, dout, bias, o);
            kernels::applyActivation(o, rows * dout, fused(c));
            return;
        }
        std::vector<float> unpacked;
        if (w.packed) {
            if (rows <= 4 && kernels::gemvPacked(*w.packed, static_cast<std::int64_t>(rows), a, bias, o)) {
                kernels::applyActivation(o, rows * dout, fused(c));
                return;
            }
            // (the product's threads round their parts of an fp16 result while they hold them)
            if (kernels::linearPacked(*w.packed, static_cast<std::int64_t>(rows), a, bias, fused(c), o, c.out().dtype == DType::fp16)) {
                if (c.out().dtype == DType::fp16) c.roundedToHalves();
                return;
            }
            // (the library cannot take this product: the loops below take the plain weight)
            unpacked.resize(din * dout);
            kernels::unpackWeights(*w.packed, unpacked.data());
        }
        const float* wt = w.packed ? unpacked.data() : w.f();
        if (rows <= 4 && din * dout >= kLibraryWork) {
            // A step of a decoder: bound by reading the weights.
            kernels::gemv(a, rows, wt, din, dout, bias, o);
            kernels::applyActivation(o, rows * dout, fused(c));
            return;
        }
        if (rows * din * dout >= kLibraryWork) {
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
            if (kernels::matmul(p, a, wt, bias, o)) return;
        }
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < dout; ++j)
                o[i * dout + j] = ops::dot(a + i * din, wt + j * din, din) + (bias ? bias[j] : 0.0f);
        kernels::applyActivation(o, rows * dout, fused(c));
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
const T* rowMajorMatrix(const T* at, std::size_t rows, std::size_t cols, std::size_t rs, std::size_t cs, std::vector<T>& scratch) {
    if ((cs == 1 || cols <= 1) && (rs == cols || rows <= 1)) return at;
    scratch.resize(rows * cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) scratch[i * cols + j] = at[i * rs + j * cs];
    return scratch.data();
}

void addMatmul(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& y = c.in("y");
        if (storageOf(x.dtype) != storageOf(y.dtype)) c.fail("x and y must both be floating or both int32");
        if (c.opset() < 17) ops::requireSameType(c, x, y);
        const auto s = matmulShape(c, operand(c, "x", "x_perm"), operand(c, "y", "y_perm"), c.flag("transpose_x", false),
                                   c.flag("transpose_y", false));
        // With mixed types the non-constant operand gives the type.
        const DType t = x.dtype == y.dtype ? x.dtype : (c.known("x") ? y.dtype : x.dtype);
        c.setOutput(0, t, s.out);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& y = c.in("y");
        const auto s = matmulShape(c, operand(c, "x", "x_perm"), operand(c, "y", "y_perm"), c.flag("transpose_x", false),
                                   c.flag("transpose_y", false));
        const std::size_t m = s.m, k = s.k, n = s.n;
        const std::size_t batches = elementCount(s.batch);
        const std::size_t rx = s.xs.size(), ry = s.ys.size();
        const std::size_t xr = s.xStrides[rx - 2], xc = s.xStrides[rx - 1], yr = s.yStrides[ry - 2], yc = s.yStrides[ry - 1];
        const auto xOff = batchOffsets(s.xs, s.xStrides, s.batch);
        const auto yOff = batchOffsets(s.ys, s.yStrides, s.batch);
        const bool isFloat32 = storageOf(x.dtype) == Storage::f32;
        // A row of one value per column the executor fused into the product.
        const float* bias = c.has("fused_bias") ? c.in("fused_bias").f() : nullptr;
        if (isFloat32 && batches && m * k * n * batches >= kLibraryWork) {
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
                done = kernels::matmul(p, x.f() + xOff[0], y.f() + yOff[0], bias, o);
            } else {
                for (std::size_t b = 0; b < batches && done; ++b)
                    done = kernels::matmul(p, x.f() + xOff[b], y.f() + yOff[b], bias, o + b * m * n);
            }
            if (done) return;
        }
        std::vector<float> xt, yt;  // operands as contiguous rows [m, k] and [k, n]
        for (std::size_t b = 0; b < batches; ++b) {
            if (isFloat32) {
                const float* xa = rowMajorMatrix(x.f() + xOff[b], m, k, xr, xc, xt);
                const float* ya = rowMajorMatrix(y.f() + yOff[b], k, n, yr, yc, yt);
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
