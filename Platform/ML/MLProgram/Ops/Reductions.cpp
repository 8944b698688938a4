// reduce_* over a set of axes (sums run over the reduced elements in row-major order),
// and reduce_argmax / reduce_argmin along one axis (ties: the lowest index).
#include "Platform/ML/MLProgram/Kernels/Scratch.h"
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"
#include "Platform/ML/MLProgram/OpFamilies.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::ml::mlprogram {

namespace {

// Which input dimensions are reduced, one flag per dimension of x, and the output shape that
// results.
struct Reduction {
    std::vector<bool> reduced;
    Shape out;
};

// Builds the reduced-dimension flags and the output shape shared by infer and run. For example, x
// [2, 3, 4] with axes {1} gives out [2, 4], or [2, 1, 4] with keep_dims. Naming an axis twice only
// sets its flag again.
Reduction reduction(const OpContext& c, const Tensor& x) {
    Reduction r;
    // With no "axes" attribute every flag starts true, so the whole tensor reduces to one value.
    // With axes, all flags start false and only the named ones are set.
    r.reduced.assign(x.rank(), !c.has("axes"));
    if (c.has("axes"))
        for (auto a : c.integers("axes")) r.reduced[ops::axis(c, a, x.rank())] = true;
    const bool keep = c.flag("keep_dims", false);
    for (std::size_t d = 0; d < x.rank(); ++d) {
        if (!r.reduced[d]) r.out.push_back(x.shape[d]);
        else if (keep) r.out.push_back(1);
    }
    return r;
}

// Output index of every input element (row-major over the kept dimensions), in the
// run's working memory.
kernels::Scratch<std::size_t> targets(const Tensor& x, const std::vector<bool>& reduced) {
    // Reduced dimensions collapse to 1 in kept. Its broadcast strides along x.shape are then zero
    // on reduced dimensions, so the offset walk2 yields is the flat output index. For example, x
    // [2, 3] reducing dimension 1 maps k = 0..5 to 0, 0, 0, 1, 1, 1.
    Shape kept;
    for (std::size_t d = 0; d < x.rank(); ++d) kept.push_back(reduced[d] ? 1 : x.shape[d]);
    const auto strides = ops::broadcastStrides(kept, x.shape);
    kernels::Scratch<std::size_t> t(x.count());
    ops::walk2(x.shape, strides, strides, [&](std::size_t k, std::size_t o, std::size_t) { t[k] = o; });
    return t;
}

// The reduction applied by one registered op: how each element folds into its accumulator and what
// final step follows.
enum class Kind { sum, mean, max, min, prod, sumSquare, l1, l2, logSum, logSumExp };

// Registers one reduce_* op. Infer checks the dtype and sets the output shape; run accumulates
// every input element into its output slot via the targets map, then finishes each slot.
void addReduce(OpRegistry& r, const char* name, Kind kind) {
    OpDefinition d;
    d.infer = [kind](OpContext& c) {
        const Tensor& x = c.in("x");
        // Only sum, mean, max, min and prod accept int32. The other kinds need fp16 or fp32, so
        // they never reach the integer path in run.
        const bool intOk = kind == Kind::sum || kind == Kind::max || kind == Kind::min || kind == Kind::prod || kind == Kind::mean;
        if (!isFloat(x.dtype) && !(intOk && x.dtype == DType::int32)) c.fail("input must be fp16 or fp32");
        c.setOutput(0, x.dtype, reduction(c, x).out);
    };
    d.run = [kind](OpContext& c) {
        const Tensor& x = c.in("x");
        const Reduction red = reduction(c, x);
        const auto t = targets(x, red.reduced);
        const std::size_t outCount = elementCount(red.out);
        // n is how many input elements fold into each output. It is zero when the output is empty,
        // so the mean divisions below are skipped rather than dividing by zero.
        const std::size_t n = outCount ? x.count() / outCount : 0;
        if (storageOf(x.dtype) == Storage::i32) {
            // The integer path accumulates in int64 so sums of int32 values do not overflow
            // mid-way. Seeds are 1 for prod, INT32_MIN for max, INT32_MAX for min and 0 otherwise.
            std::vector<std::int64_t> acc(outCount, kind == Kind::prod ? 1 : kind == Kind::max ? std::numeric_limits<std::int32_t>::min() : kind == Kind::min ? std::numeric_limits<std::int32_t>::max() : 0);
            for (std::size_t k = 0; k < x.count(); ++k) {
                const std::int64_t v = x.i()[k];
                auto& a = acc[t[k]];
                // Prod is narrowed to int32 after every multiply, so the accumulator keeps the
                // value a 32-bit product chain would hold.
                a = kind == Kind::max ? std::max(a, v) : kind == Kind::min ? std::min(a, v) : kind == Kind::prod ? static_cast<std::int64_t>(static_cast<std::int32_t>(a * v)) : a + v;
            }
            for (std::size_t o = 0; o < outCount; ++o)
                c.out().i()[o] = static_cast<std::int32_t>(kind == Kind::mean && n ? acc[o] / static_cast<std::int64_t>(n) : acc[o]);
            return;
        }
        const float* a = x.f();
        float* o = c.out().f();
        // m holds the per-output maximum, used only by logSumExp. Subtracting it keeps every exp
        // term at most 1, so large inputs do not overflow. For example, 1000 and 1000 give sum 2
        // and result 1000 + log 2.
        std::vector<float> m(outCount, -INFINITY);
        if (kind == Kind::logSumExp)
            for (std::size_t k = 0; k < x.count(); ++k) m[t[k]] = std::max(m[t[k]], a[k]);
        // The output buffer itself is the accumulator, seeded with the identity of each kind.
        const float init = kind == Kind::prod ? 1.0f : kind == Kind::max ? -INFINITY : kind == Kind::min ? INFINITY : 0.0f;
        std::fill(o, o + outCount, init);
        for (std::size_t k = 0; k < x.count(); ++k) {
            float& acc = o[t[k]];
            const float v = a[k];
            switch (kind) {
            case Kind::sum:
            case Kind::mean:
            case Kind::logSum: acc += v; break;
            // A NaN on either side forces NaN and keeps it from then on. std::max alone would keep
            // or drop a NaN depending on argument order. Min works the same way.
            case Kind::max: acc = std::isnan(v) || std::isnan(acc) ? NAN : std::max(acc, v); break;
            case Kind::min: acc = std::isnan(v) || std::isnan(acc) ? NAN : std::min(acc, v); break;
            case Kind::prod: acc *= v; break;
            case Kind::sumSquare:
            case Kind::l2: acc += v * v; break;
            case Kind::l1: acc += std::fabs(v); break;
            case Kind::logSumExp: acc += std::exp(v - m[t[k]]); break;
            }
        }
        // Final pass per output. Mean divides by n, l2 takes the square root and logSum the log of
        // the plain sum. LogSumExp adds the maximum back after the log.
        for (std::size_t q = 0; q < outCount; ++q) {
            switch (kind) {
            case Kind::mean: o[q] /= static_cast<float>(n); break;
            case Kind::l2: o[q] = std::sqrt(o[q]); break;
            case Kind::logSum: o[q] = std::log(o[q]); break;
            case Kind::logSumExp: o[q] = m[q] + std::log(o[q]); break;
            default: break;
            }
        }
    };
    r.add(name, std::move(d));
}

// Registers reduce_argmax or reduce_argmin along one axis, "axis" defaulting to −1. shapeOf gives
// both the resolved axis and the output shape: that axis is dropped, or kept as 1 with keep_dims.
void addArg(OpRegistry& r, const char* name, bool isMax) {
    auto shapeOf = [](const OpContext& c, const Tensor& x) {
        const std::size_t ax = ops::axis(c, c.integer("axis", -1), x.rank());
        Shape out;
        for (std::size_t d = 0; d < x.rank(); ++d) {
            if (d != ax) out.push_back(x.shape[d]);
            else if (c.flag("keep_dims", false)) out.push_back(1);
        }
        return std::pair{ax, out};
    };
    OpDefinition d;
    d.infer = [shapeOf](OpContext& c) {
        const Tensor& x = c.in("x");
        const std::string type = c.text("output_dtype", "int32");
        if (type != "int32" && type != "uint16") c.fail("unknown output_dtype '" + type + "'");
        c.setOutput(0, type == "int32" ? DType::int32 : DType::uint16, shapeOf(c, x).second);
    };
    d.run = [shapeOf, isMax](OpContext& c) {
        const Tensor& x = c.in("x");
        const std::size_t ax = shapeOf(c, x).first;
        // x is viewed as [outer, len, inner]. For shape [2, 3, 4] and axis 1 that is outer 2, len
        // 3, inner 4, and element (p, k, q) sits at (p·3 + k)·4 + q.
        std::size_t outer = 1, inner = 1;
        const std::size_t len = x.shape[ax];
        for (std::size_t dd = 0; dd < ax; ++dd) outer *= x.shape[dd];
        for (std::size_t dd = ax + 1; dd < x.rank(); ++dd) inner *= x.shape[dd];
        for (std::size_t p = 0; p < outer; ++p)
            for (std::size_t q = 0; q < inner; ++q) {
                // The search starts at k = 0 and replaces the best only on a strict improvement,
                // so ties keep the lowest index. A NaN never wins a comparison, so a later NaN is
                // never chosen.
                std::size_t best = 0;
                double bestValue = x.number(p * len * inner + q);
                for (std::size_t k = 1; k < len; ++k) {
                    const double v = x.number((p * len + k) * inner + q);
                    if (isMax ? v > bestValue : v < bestValue) {
                        best = k;
                        bestValue = v;
                    }
                }
                // Slot p·inner + q is the row-major index in the output shape, whether the axis
                // was dropped or kept as 1.
                c.out().i()[p * inner + q] = static_cast<std::int32_t>(best);
            }
    };
    r.add(name, std::move(d));
}

}  // namespace

void registerReductionOps(OpRegistry& r) {
    addReduce(r, "reduce_sum", Kind::sum);
    addReduce(r, "reduce_mean", Kind::mean);
    addReduce(r, "reduce_max", Kind::max);
    addReduce(r, "reduce_min", Kind::min);
    addReduce(r, "reduce_prod", Kind::prod);
    addReduce(r, "reduce_sum_square", Kind::sumSquare);
    addReduce(r, "reduce_l1_norm", Kind::l1);
    addReduce(r, "reduce_l2_norm", Kind::l2);
    addReduce(r, "reduce_log_sum", Kind::logSum);
    addReduce(r, "reduce_log_sum_exp", Kind::logSumExp);
    addArg(r, "reduce_argmax", true);
    addArg(r, "reduce_argmin", false);
}

}  // namespace platform::ml::mlprogram
