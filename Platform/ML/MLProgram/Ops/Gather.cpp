// gather and gather_along_axis. Indices are read memory-safely whatever their values: a
// negative index counts from the end, and what still lies outside is clamped to the
// nearest element.
#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/MLProgram/OpFamilies.h"
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"

#include <algorithm>
#include <cstring>

namespace platform::ml::mlprogram {

namespace {

using ops::safeIndex;

// The gather as flat loops: x is batches × outer × dim × inner around the axis, and the indices
// are batches × count. out is x.shape[:axis], then indices.shape[batchDims:], then
// x.shape[axis+1:].
struct GatherShape {
    std::size_t axis = 0, batchDims = 0;
    std::size_t batches = 1, outer = 1, count = 1, inner = 1, dim = 0;
    Shape out;
};

// For x [2, 3, 4], indices [5], axis 1 and no batch_dims this gives batches 1, outer 2, count 5,
// inner 4, dim 3 and out [2, 5, 4]. Infer and run both call it, so they agree on the layout.
GatherShape gatherShape(const OpContext& c, const Tensor& x, const Tensor& indices) {
    GatherShape g;
    if (!isInteger(indices.dtype)) c.fail("indices must be integers");
    g.axis = ops::axis(c, c.integer("axis", 0), x.rank());
    const auto bd = c.integer("batch_dims", 0);
    // Batch dimensions lead both x and the indices, so there can be no more of them than there are
    // dimensions before the axis or dimensions of the indices.
    if (bd < 0 || static_cast<std::size_t>(bd) > g.axis || static_cast<std::size_t>(bd) > indices.rank())
        c.fail("batch_dims " + std::to_string(bd) + " is out of range");
    g.batchDims = static_cast<std::size_t>(bd);
    for (std::size_t d = 0; d < g.batchDims; ++d) {
        if (x.shape[d] != indices.shape[d]) c.fail("batch dimensions of x and indices differ");
        g.batches *= x.shape[d];
    }
    for (std::size_t d = g.batchDims; d < g.axis; ++d) g.outer *= x.shape[d];
    for (std::size_t d = g.batchDims; d < indices.rank(); ++d) g.count *= indices.shape[d];
    for (std::size_t d = g.axis + 1; d < x.rank(); ++d) g.inner *= x.shape[d];
    g.dim = x.shape[g.axis];
    g.out.assign(x.shape.begin(), x.shape.begin() + static_cast<std::ptrdiff_t>(g.axis));
    g.out.insert(g.out.end(), indices.shape.begin() + static_cast<std::ptrdiff_t>(g.batchDims), indices.shape.end());
    g.out.insert(g.out.end(), x.shape.begin() + static_cast<std::ptrdiff_t>(g.axis) + 1, x.shape.end());
    return g;
}

void addGather(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        if (c.has("batch_dims") && c.opset() < 16) c.fail("batch_dims needs opset ios16");
        const auto g = gatherShape(c, x, c.in("indices"));
        // With no indices the output is empty and an empty axis is accepted; with any index there
        // would be no element to clamp to.
        if (g.dim == 0 && g.count) c.fail("gathers from an empty axis");
        c.setOutput(0, x.dtype, g.out);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& idx = c.in("indices");
        const auto g = gatherShape(c, x, idx);
        const auto* src = static_cast<const std::int32_t*>(x.data);  // 4-byte storage either way
        auto* dst = static_cast<std::int32_t*>(c.out().data);
        for (std::size_t b = 0; b < g.batches; ++b)
            for (std::size_t p = 0; p < g.outer; ++p)
                for (std::size_t i = 0; i < g.count; ++i) {
                    // The indices are flat as batches × count, so index i of batch b sits at b *
                    // count + i; safeIndex turns its value into a position inside the axis.
                    const std::size_t at = safeIndex(idx.i()[b * g.count + i], g.dim);
                    // Start of the source row: for x [2, 3, 4] with b 0, p 1 and at 2 it is ((0 *
                    // 2 + 1) * 3 + 2) * 4 = 20.
                    const std::size_t from = ((b * g.outer + p) * g.dim + at) * g.inner;
                    // The output is laid out as batches × outer × count × inner, so each index
                    // fills one run of inner words.
                    auto* to = dst + ((b * g.outer + p) * g.count + i) * g.inner;
                    // An fp16 source is widened to fp32 as it is copied; any other source copies
                    // inner 4-byte words unchanged.
                    if (x.halves) convertFloat16ToFloat32(x.halves + from, reinterpret_cast<float*>(to), g.inner);
                    else std::memcpy(to, src + from, g.inner * 4);
                }
    };
    r.add("gather", std::move(d));
}

void addGatherAlongAxis(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& idx = c.in("indices");
        if (!isInteger(idx.dtype)) c.fail("indices must be integers");
        if (idx.rank() != x.rank()) c.fail("indices must have the rank of x");
        const std::size_t ax = ops::axis(c, c.integer("axis", 0), x.rank());
        // Every dimension but the axis must match, so the output takes the shape of the indices.
        for (std::size_t k = 0; k < x.rank(); ++k)
            if (k != ax && idx.shape[k] != x.shape[k]) c.fail("indices " + describe(idx.shape) + " do not fit x " + describe(x.shape));
        if (x.shape[ax] == 0 && idx.count()) c.fail("gathers from an empty axis");
        c.setOutput(0, x.dtype, idx.shape);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& idx = c.in("indices");
        const std::size_t ax = ops::axis(c, c.integer("axis", 0), x.rank());
        std::size_t outer = 1, inner = 1;
        for (std::size_t k = 0; k < ax; ++k) outer *= x.shape[k];
        for (std::size_t k = ax + 1; k < x.rank(); ++k) inner *= x.shape[k];
        // len is how many values each output line along the axis takes, and dim is how many each
        // line of x offers.
        const std::size_t len = idx.shape[ax], dim = x.shape[ax];
        const auto* src = static_cast<const std::int32_t*>(x.data);
        auto* dst = static_cast<std::int32_t*>(c.out().data);
        for (std::size_t p = 0; p < outer; ++p)
            for (std::size_t i = 0; i < len; ++i)
                for (std::size_t q = 0; q < inner; ++q) {
                    // The indices and the output share one shape, so o addresses both. For x [2,
                    // 3], indices [2, 2] and axis 1, o 3 is p 1, i 1, q 0, and it reads x at 1 * 3
                    // + the clamped idx[3].
                    const std::size_t o = (p * len + i) * inner + q;
                    dst[o] = src[(p * dim + safeIndex(idx.i()[o], dim)) * inner + q];
                }
    };
    r.add("gather_along_axis", std::move(d));
}

}  // namespace

void registerGatherOps(OpRegistry& r) {
    addGather(r);
    addGatherAlongAxis(r);
}

}  // namespace platform::ml::mlprogram
