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
        const float* wt = w.f();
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

struct MatmulShape {
    Shape xs, ys, batch, out;
    std::size_t m = 1, k = 1, n = 1;
    bool xVector = false, yVector = false;
};

MatmulShape matmulShape(const OpContext& c, const Tensor& x, const Tensor& y, bool tx, bool ty) {
    MatmulShape s;
    s.xs = x.shape;
    s.ys = y.shape;
    if (s.xs.empty() || s.ys.empty()) c.fail("operands must have rank 1 or more");
    if (s.xs.size() == 1) {
        if (tx) c.fail("a rank-1 x cannot be transposed");
        s.xs.insert(s.xs.begin(), 1);
        s.xVector = true;
    }
    if (s.ys.size() == 1) {
        if (ty) c.fail("a rank-1 y cannot be transposed");
        s.ys.push_back(1);
        s.yVector = true;
    }
    if (tx) std::swap(s.xs[s.xs.size() - 1], s.xs[s.xs.size() - 2]);
    if (ty) std::swap(s.ys[s.ys.size() - 1], s.ys[s.ys.size() - 2]);
    s.m = s.xs[s.xs.size() - 2];
    s.k = s.xs.back();
    s.n = s.ys.back();
    if (s.ys[s.ys.size() - 2] != s.k) c.fail("x " + describe(x.shape) + " and y " + describe(y.shape) + " do not multiply");
    const Shape xb(s.xs.begin(), s.xs.end() - 2), yb(s.ys.begin(), s.ys.end() - 2);
    s.batch = ops::broadcast(c, {&xb, &yb});
    s.out = s.batch;
    if (!s.xVector) s.out.push_back(s.m);
    if (!s.yVector) s.out.push_back(s.n);
    return s;
}

void addMatmul(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& y = c.in("y");
        if (storageOf(x.dtype) != storageOf(y.dtype)) c.fail("x and y must both be floating or both int32");
        if (c.opset() < 17) ops::requireSameType(c, x, y);
        const auto s = matmulShape(c, x, y, c.flag("transpose_x", false), c.flag("transpose_y", false));
        // With mixed types the non-constant operand gives the type.
        const DType t = x.dtype == y.dtype ? x.dtype : (c.known("x") ? y.dtype : x.dtype);
        c.setOutput(0, t, s.out);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& y = c.in("y");
        const bool tx = c.flag("transpose_x", false), ty = c.flag("transpose_y", false);
        const auto s = matmulShape(c, x, y, tx, ty);
        const std::size_t m = s.m, k = s.k, n = s.n;
        const std::size_t batches = elementCount(s.batch);
        const Shape xb(s.xs.begin(), s.xs.end() - 2), yb(s.ys.begin(), s.ys.end() - 2);
        const auto bx = ops::broadcastStrides(xb, s.batch);
        const auto by = ops::broadcastStrides(yb, s.batch);
        std::vector<std::size_t> xOff(batches), yOff(batches);
        ops::walk2(s.batch, bx, by, [&](std::size_t b, std::size_t i, std::size_t j) {
            xOff[b] = i;
            yOff[b] = j;
        });
        const bool isFloat32 = storageOf(x.dtype) == Storage::f32;
        if (isFloat32 && batches && m * k * n * batches >= kLibraryWork) {
            // One batched call when each operand's batches are either all its own, in
            // order, or one shared by all; else one call per batch.
            bool xOwn = true, yOwn = true, xShared = true, yShared = true;
            for (std::size_t b = 0; b < batches; ++b) {
                xOwn = xOwn && xOff[b] == b;
                yOwn = yOwn && yOff[b] == b;
                xShared = xShared && xOff[b] == 0;
                yShared = yShared && yOff[b] == 0;
            }
            const bool together = (xOwn || xShared) && (yOwn || yShared);
            kernels::MatmulProblem p;
            p.m = static_cast<std::int64_t>(m);
            p.k = static_cast<std::int64_t>(k);
            p.n = static_cast<std::int64_t>(n);
            p.batch = together ? static_cast<std::int64_t>(batches) : 1;
            p.aStrides = {together && xOwn && batches > 1 ? p.m * p.k : 0, tx ? 1 : p.k, tx ? p.m : 1};
            p.bStrides = {together && yOwn && batches > 1 ? p.k * p.n : 0, ty ? 1 : p.n, ty ? p.k : 1};
            p.cStrides = {p.m * p.n, p.n, 1};
            p.activation = fused(c);
            float* o = c.out().f();
            bool done = true;
            if (together) {
                done = kernels::matmul(p, x.f(), y.f(), nullptr, o);
            } else {
                for (std::size_t b = 0; b < batches && done; ++b)
                    done = kernels::matmul(p, x.f() + xOff[b] * m * k, y.f() + yOff[b] * k * n, nullptr, o + b * m * n);
            }
            if (done) return;
        }
        std::vector<float> xt, yt;  // transposed operands, row-major [m, k] and [k, n]
        std::vector<float> row(n);
        for (std::size_t b = 0; b < batches; ++b) {
            if (isFloat32) {
                const float* xa = x.f() + xOff[b] * m * k;
                const float* ya = y.f() + yOff[b] * k * n;
                if (tx) {
                    xt.resize(m * k);
                    for (std::size_t i = 0; i < m; ++i)
                        for (std::size_t p = 0; p < k; ++p) xt[i * k + p] = xa[p * m + i];
                    xa = xt.data();
                }
                if (ty) {
                    yt.resize(k * n);
                    for (std::size_t p = 0; p < k; ++p)
                        for (std::size_t j = 0; j < n; ++j) yt[p * n + j] = ya[j * k + p];
                    ya = yt.data();
                }
                float* o = c.out().f() + b * m * n;
                for (std::size_t i = 0; i < m; ++i) {
                    float* out = o + i * n;
                    for (std::size_t j = 0; j < n; ++j) out[j] = 0;
                    for (std::size_t p = 0; p < k; ++p) {
                        const float v = xa[i * k + p];
                        const float* yr = ya + p * n;
                        for (std::size_t j = 0; j < n; ++j) out[j] += v * yr[j];
                    }
                }
            } else {
                const std::int32_t* xa = x.i() + xOff[b] * m * k;
                const std::int32_t* ya = y.i() + yOff[b] * k * n;
                std::int32_t* o = c.out().i() + b * m * n;
                for (std::size_t i = 0; i < m; ++i)
                    for (std::size_t j = 0; j < n; ++j) {
                        std::uint32_t acc = 0;
                        for (std::size_t p = 0; p < k; ++p) {
                            const std::int32_t a = tx ? xa[p * m + i] : xa[i * k + p];
                            const std::int32_t bb = ty ? ya[j * k + p] : ya[p * n + j];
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
