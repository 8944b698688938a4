// Ops that move elements without computing on them: reshape, transpose, slices,
// concat, split, stack, squeeze, expand_dims, shape.
#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/MLProgram/Kernels/Threads.h"
#include "Platform/ML/MLProgram/Kernels/Transpose.h"
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"
#include "Platform/ML/MLProgram/OpFamilies.h"

#include <algorithm>
#include <cstring>

namespace platform::ml::mlprogram {

namespace {

using ops::axis;

// Copies `x` through per-dimension begin/step onto the contiguous output `out`.
void stridedCopy(const Tensor& x, const Tensor& out, const std::vector<std::int64_t>& begin,
                 const std::vector<std::int64_t>& step, const Shape& extent) {
    // xs holds x's row-major strides. base sums begin[d] * xs[d], the offset of the first element
    // read, and strides[d] = step[d] * xs[d] is the input distance between neighbours along output
    // dimension d. Example: x [4,5], begin [1,2], step [1,2] gives base 7 and strides [5,2].
    const Shape xs = ops::rowMajor(x.shape);
    std::int64_t base = 0;
    std::vector<std::size_t> strides(extent.size());
    for (std::size_t d = 0; d < extent.size(); ++d) {
        base += begin[d] * static_cast<std::int64_t>(xs[d]);
        strides[d] = static_cast<std::size_t>(step[d] * static_cast<std::int64_t>(xs[d]));  // wraps for negative steps
    }
    const std::vector<std::size_t> zero(extent.size(), 0);
    const auto* src = static_cast<const std::int32_t*>(x.data) + base;  // 4-byte storage either way
    auto* dst = static_cast<std::int32_t*>(out.data);
    ops::walk2Parallel(extent, strides, zero, [&](std::size_t o, std::size_t a, std::size_t) { dst[o] = src[static_cast<std::ptrdiff_t>(a)]; });
}

std::vector<std::int64_t> shapeValues(const OpContext& c, std::string_view name) { return c.integers(name); }

// Resolves a reshape target: a positive entry is kept, a 0 copies a dimension of x, a single -1 is
// solved from the element count, and any other negative entry fails.
Shape reshaped(const OpContext& c, const Tensor& x, const std::vector<std::int64_t>& wanted) {
    Shape out(wanted.size());
    std::ptrdiff_t inferred = -1;
    std::size_t known = 1;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        std::int64_t v = wanted[i];
        if (v == 0) {
            // Before opset 17 a 0 takes the dimension at its own index, so shape and x need one
            // rank. From 17 on, x [2,3,4] with shape [0,-1] gives the 0 fromRight 1 and so
            // x.shape[1] = 3, and the -1 becomes 24 / 3 = 8, giving [3,8].
            if (c.opset() < 17) {
                if (wanted.size() != x.rank()) c.fail("a 0 in shape needs the rank of x");
                out[i] = x.shape[i];
            } else {
                // Matched from the right; a 0 with no counterpart is 1.
                const std::size_t fromRight = wanted.size() - 1 - i;
                out[i] = fromRight < x.rank() ? x.shape[x.rank() - 1 - fromRight] : 1;
            }
        } else if (v == -1) {
            if (inferred >= 0) c.fail("shape has more than one -1");
            // The -1 slot is kept out of known by the continue and filled after the loop.
            inferred = static_cast<std::ptrdiff_t>(i);
            continue;
        } else if (v < 0) {
            c.fail("shape has a negative size " + std::to_string(v));
        } else {
            out[i] = static_cast<std::size_t>(v);
        }
        known *= out[i];
    }
    if (inferred >= 0) {
        // known == 0 is rejected before the division, and a remainder means no whole size fits.
        // Example: 24 elements with [-1,5] fail since 24 % 5 is 4.
        if (known == 0 || x.count() % known) c.fail("cannot reshape " + describe(x.shape) + " with a -1");
        out[static_cast<std::size_t>(inferred)] = x.count() / known;
    }
    if (elementCount(out) != x.count()) c.fail("cannot reshape " + describe(x.shape) + " to " + describe(out));
    return out;
}

void addReshape(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        // The shape values decide the output shape, so dependsOnData is called when they are not
        // known at inference.
        if (!c.known("shape")) c.dependsOnData();
        c.setOutput(0, x.dtype, reshaped(c, x, shapeValues(c, "shape")));
    };
    d.run = [](OpContext& c) { ops::copyElements(c.in("x"), c.out()); };
    r.add("reshape", std::move(d));
}

// A transpose that turns the input's last axis into another than the output's last (a
// conformer's [N, T, C] ↔ [N, C, T], attention's keys laid out [heads, dim, T]): a strided
// copy would read its input one element per line; here each plane of those two axes is
// turned in blocks (kernels::transposePlane), a few bands of rows a thread. False when
// the transpose keeps the last axis (its rows are copied whole) or nothing is read along
// it. The elements are moved as they are, whatever their four-byte type.
bool transposePlanes(const Shape& extent, const std::vector<std::size_t>& strides, const float* from, float* to) {
    const std::size_t rank = extent.size();
    // With rank under 2, or with the last output axis stepping 1 through the input, rows are
    // already contiguous and false leaves the copy to the caller's strided walk.
    if (rank < 2 || strides[rank - 1] == 1) return false;
    // q becomes the last axis before the final one that reads the input with stride 1 and has more
    // than one element. Example: x [2,3,4] with perm [0,2,1] gives extent [2,4,3] and strides
    // [12,1,4], so q = 1.
    std::size_t q = rank;
    for (std::size_t d = 0; d + 1 < rank; ++d)
        if (strides[d] == 1 && extent[d] > 1) q = d;
    if (q == rank) return false;
    const Shape out = ops::rowMajor(extent);
    // The other axes, each plane's offsets in the input and the output.
    std::vector<std::size_t> others;
    // planes multiplies the extents of the axes other than q and the last one. In the example
    // above, others is [0] and planes is 2.
    std::size_t planes = 1;
    for (std::size_t d = 0; d + 1 < rank; ++d)
        if (d != q) {
            others.push_back(d);
            planes *= extent[d];
        }
    const std::size_t rows = extent[rank - 1], cols = extent[q];
    // An empty tensor needs no copy, and true still keeps the caller from running its own walk.
    if (planes == 0 || rows == 0 || cols == 0) return true;
    // Bands of 64 rows (output positions along the last axis).
    constexpr std::size_t kBand = 64;
    // Each work item is one band of one plane. bands rounds up, so 100 rows make 2 bands of 64 and
    // 36 rows.
    const std::size_t bands = (rows + kBand - 1) / kBand;
    kernels::forRanges(planes * bands, std::max<std::size_t>(1, ops::kElementsPerThread / (kBand * cols)), [&](std::size_t first, std::size_t last) {
        for (std::size_t item = first; item < last; ++item) {
            std::size_t plane = item / bands, a = 0, o = 0;
            // Decodes the plane index as mixed-radix digits over others, last axis fastest, adding
            // each digit's input stride to a and its output stride to o.
            for (std::size_t k = others.size(); k-- > 0;) {
                const std::size_t d = others[k], i = plane % extent[d];
                plane /= extent[d];
                a += i * strides[d];
                o += i * out[d];
            }
            // r0 and r1 bound this band, cut at rows for the last one. The source moves r0 input
            // steps along the last axis and the destination r0 elements, since the last output
            // axis has stride 1.
            const std::size_t r0 = item % bands * kBand, r1 = std::min(rows, r0 + kBand);
            kernels::transposePlane(from + a + r0 * strides[rank - 1], strides[rank - 1], to + o + r0, out[q], r1 - r0, cols);
        }
    });
    return true;
}

void addTranspose(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const auto perm = c.integers("perm");
        // perm must have one entry per dimension with no axis repeated, so it is a permutation.
        // Output dimension i takes the size of input axis perm[i].
        if (perm.size() != x.rank()) c.fail("perm must have one entry per dimension");
        Shape out(x.rank());
        std::vector<bool> seen(x.rank(), false);
        for (std::size_t i = 0; i < perm.size(); ++i) {
            const std::size_t a = axis(c, perm[i], x.rank());
            if (seen[a]) c.fail("perm repeats an axis");
            seen[a] = true;
            out[i] = x.shape[a];
        }
        c.setOutput(0, x.dtype, out);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const auto perm = c.integers("perm");
        const Shape xs = ops::rowMajor(x.shape);
        const Shape& extent = c.out().shape;
        // A transpose is a strided copy whose steps are the permuted strides.
        const std::vector<std::size_t> zero(x.rank(), 0);
        std::vector<std::size_t> strides(x.rank());
        // strides[i] is the input stride of the axis that becomes output axis i, so walking the
        // output in order reads x transposed. Example: x [2,3] with perm [1,0] gives strides
        // [1,3].
        for (std::size_t i = 0; i < perm.size(); ++i) strides[i] = xs[axis(c, perm[i], x.rank())];
        const auto* src = static_cast<const std::int32_t*>(x.data);
        auto* dst = static_cast<std::int32_t*>(c.out().data);
        // The blocked plane path is tried first. When it returns false, the element walk below
        // does the copy.
        if (transposePlanes(extent, strides, static_cast<const float*>(x.data), static_cast<float*>(c.out().data))) return;
        ops::walk2Parallel(extent, strides, zero, [&](std::size_t o, std::size_t a, std::size_t) { dst[o] = src[a]; });
    };
    r.add("transpose", std::move(d));
}

// begin and step feed stridedCopy and extent is the copied box. out is the result shape, which
// leaves out squeezed dimensions.
struct Slice {
    std::vector<std::int64_t> begin, step;
    Shape extent, out;
};

// Missing stride and masks default to 1 and false. begin_mask and end_mask replace a bound by the
// full range for the stride's direction.
Slice sliceByIndex(const OpContext& c, const Tensor& x) {
    const std::size_t rank = x.rank();
    const auto b = c.integers("begin");
    const auto e = c.integers("end");
    if (b.size() != rank || e.size() != rank) c.fail("begin and end need one entry per dimension");
    std::vector<std::int64_t> stride = c.has("stride") ? c.integers("stride") : std::vector<std::int64_t>(rank, 1);
    auto mask = [&](const char* name) { return c.has(name) ? c.flags(name) : std::vector<bool>(rank, false); };
    const auto bm = mask("begin_mask"), em = mask("end_mask"), sm = mask("squeeze_mask");
    if (stride.size() != rank || bm.size() != rank || em.size() != rank || sm.size() != rank)
        c.fail("stride and masks need one entry per dimension");
    Slice s;
    for (std::size_t d = 0; d < rank; ++d) {
        const auto n = static_cast<std::int64_t>(x.shape[d]);
        const std::int64_t st = stride[d];
        if (st == 0) c.fail("stride 0");
        // A negative index counts from the end once. A positive stride then clamps to [0, n] and a
        // negative one to [-1, n - 1], where -1 lets a backward slice include index 0.
        auto clampIndex = [&](std::int64_t v, bool forEnd) {
            if (v < 0) v += n;
            if (st > 0) return std::clamp<std::int64_t>(v, 0, n);
            return std::clamp<std::int64_t>(v, -1, n - 1) + (forEnd ? 0 : 0);
        };
        std::int64_t lo = bm[d] ? (st > 0 ? 0 : n - 1) : clampIndex(b[d], false);
        std::int64_t hi = em[d] ? (st > 0 ? n : -1) : clampIndex(e[d], true);
        // A squeezed dimension reads the single index begin, which must lie inside it. Its extent
        // is 1 but nothing is pushed to out, so the result loses the dimension.
        if (sm[d]) {
            lo = b[d] < 0 ? b[d] + n : b[d];
            if (lo < 0 || lo >= n) c.fail("squeezed index out of range");
            hi = lo + 1;
            s.begin.push_back(lo);
            s.step.push_back(1);
            s.extent.push_back(1);
            continue;
        }
        // This is a ceiling division of the distance by the step size. Example: n 10, begin 2, end
        // 9, stride 3 gives (7 + 2) / 3 = 3 elements (2, 5, 8). Stride -2 with both masks gives lo
        // 9, hi -1 and 11 / 2 = 5 elements. A range running against the step gives 0 or less,
        // clamped to 0.
        std::int64_t count = st > 0 ? (hi - lo + st - 1) / st : (lo - hi + (-st) - 1) / (-st);
        count = std::max<std::int64_t>(count, 0);
        // An empty dimension starts at 0, so the base offset never uses a bound clamped to -1 or
        // n.
        s.begin.push_back(count ? lo : 0);
        s.step.push_back(st);
        s.extent.push_back(static_cast<std::size_t>(count));
        s.out.push_back(static_cast<std::size_t>(count));
    }
    return s;
}

void addSlices(OpRegistry& r) {
    OpDefinition byIndex;
    byIndex.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        // begin and end decide the output shape, so dependsOnData is called when either is not
        // known.
        if (!c.known("begin") || !c.known("end")) c.dependsOnData();
        c.setOutput(0, x.dtype, sliceByIndex(c, x).out);
    };
    byIndex.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Slice s = sliceByIndex(c, x);
        stridedCopy(x, c.out(), s.begin, s.step, s.extent);
    };
    r.add("slice_by_index", std::move(byIndex));

    // A negative begin counts from the end, a size of -1 runs to the end, and the box must fit
    // inside x. Example: dimension 5, begin -2, size -1 gives lo 3 and len 2.
    auto bySize = [](const OpContext& c, const Tensor& x) {
        const auto b = c.integers("begin");
        const auto n = c.integers("size");
        if (b.size() != x.rank() || n.size() != x.rank()) c.fail("begin and size need one entry per dimension");
        Slice s;
        for (std::size_t d = 0; d < x.rank(); ++d) {
            const auto dim = static_cast<std::int64_t>(x.shape[d]);
            const std::int64_t lo = b[d] < 0 ? b[d] + dim : b[d];
            const std::int64_t len = n[d] == -1 ? dim - lo : n[d];
            if (lo < 0 || len < 0 || lo + len > dim) c.fail("slice lies outside " + describe(x.shape));
            s.begin.push_back(lo);
            s.step.push_back(1);
            s.extent.push_back(static_cast<std::size_t>(len));
        }
        s.out = s.extent;
        return s;
    };
    OpDefinition size;
    size.infer = [bySize](OpContext& c) {
        if (!c.known("begin") || !c.known("size")) c.dependsOnData();
        c.setOutput(0, c.in("x").dtype, bySize(c, c.in("x")).out);
    };
    size.run = [bySize](OpContext& c) {
        const Slice s = bySize(c, c.in("x"));
        stridedCopy(c.in("x"), c.out(), s.begin, s.step, s.extent);
    };
    r.add("slice_by_size", std::move(size));
}

void addConcat(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const auto values = c.list("values");
        if (values.empty()) c.fail("values is empty");
        const Tensor& first = *values[0];
        // The axis is resolved against the first value's rank. Every value must match its type,
        // rank and each dimension off the axis, and the output's axis length is their sum.
        const std::size_t ax = axis(c, c.integer("axis"), first.rank());
        const bool interleave = c.flag("interleave", false);
        Shape out = first.shape;
        out[ax] = 0;
        for (const Tensor* v : values) {
            if (v->dtype != first.dtype || v->rank() != first.rank()) c.fail("values differ in type or rank");
            for (std::size_t d = 0; d < first.rank(); ++d)
                if (d != ax && v->shape[d] != first.shape[d]) c.fail("values differ outside the axis");
            // The run takes the axis length from the first value, so interleaving needs one shape.
            if (interleave && v->shape != first.shape) c.fail("interleaved values must have one shape");
            out[ax] += v->shape[ax];
        }
        c.setOutput(0, first.dtype, out);
    };
    d.run = [](OpContext& c) {
        const auto values = c.list("values");
        const std::size_t ax = axis(c, c.integer("axis"), values[0]->rank());
        const bool interleave = c.flag("interleave", false);
        const Shape& out = c.out().shape;
        // outer multiplies the dimensions before the axis and inner those after it. One output row
        // of rowOut elements holds every value's part along the axis.
        std::size_t outer = 1, inner = 1;
        for (std::size_t d = 0; d < ax; ++d) outer *= out[d];
        for (std::size_t d = ax + 1; d < out.size(); ++d) inner *= out[d];
        auto* dst = static_cast<std::int32_t*>(c.out().data);
        const std::size_t rowOut = out[ax] * inner;
        // `count` elements of `v` from element `from` to `to` (4-byte storage either way;
        // an input read as halves is widened).
        auto copy = [](const Tensor& v, std::size_t from, std::int32_t* to, std::size_t count) {
            if (!v.data && v.halves) convertFloat16ToFloat32(v.halves + from, reinterpret_cast<float*>(to), count);
            else std::memcpy(to, static_cast<const std::int32_t*>(v.data) + from, count * 4);
        };
        if (interleave) {
            // For each position j along the axis, one inner block is taken from each value in
            // turn. With two values of length 3, the axis reads v0[0], v1[0], v0[1], v1[1], v0[2],
            // v1[2].
            const std::size_t k = values.size(), len = values[0]->shape[ax];
            for (std::size_t p = 0; p < outer; ++p)
                for (std::size_t j = 0; j < len; ++j)
                    for (std::size_t i = 0; i < k; ++i) copy(*values[i], (p * len + j) * inner, dst + p * rowOut + (j * k + i) * inner, inner);
            return;
        }
        // Where each value's part of an output row starts; the output is written in runs
        // split among the prediction's threads (a decoder step's cache of earlier keys
        // and the new one: a few hundred thousand elements).
        std::vector<std::size_t> starts{0};
        // starts is a running sum of row widths. Example: axis lengths 2 and 3 with inner 4 give
        // starts {0, 8, 20} and rowOut 20.
        for (const Tensor* v : values) starts.push_back(starts.back() + v->shape[ax] * inner);
        ops::forElements(outer * rowOut, [&](std::size_t first, std::size_t last) {
            for (std::size_t d = first; d < last;) {
                const std::size_t p = d / rowOut, r = d % rowOut;
                // upper_bound finds the value whose part holds r. n stops at that part's end or
                // the range's end. With starts {0, 8, 20}, r = 10 picks value 1 and reads from
                // offset p * 12 + 2.
                const std::size_t i = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), r) - starts.begin()) - 1;
                const std::size_t n = std::min(last - d, starts[i + 1] - r);
                copy(*values[i], p * (starts[i + 1] - starts[i]) + (r - starts[i]), dst + d, n);
                d += n;
            }
        });
    };
    r.add("concat", std::move(d));
}

void addSplit(OpRegistry& r) {
    // split_sizes must be non-negative and sum to the axis length. num_splits must divide it, so a
    // length of 10 with 5 gives five pieces of 2. The piece count must equal the op's declared
    // outputs.
    auto sizes = [](const OpContext& c, const Tensor& x) {
        const std::size_t ax = axis(c, c.integer("axis"), x.rank());
        std::vector<std::size_t> out;
        if (c.has("split_sizes")) {
            std::size_t sum = 0;
            for (auto v : c.integers("split_sizes")) {
                if (v < 0) c.fail("negative split size");
                out.push_back(static_cast<std::size_t>(v));
                sum += out.back();
            }
            if (sum != x.shape[ax]) c.fail("split sizes do not add up to " + std::to_string(x.shape[ax]));
        } else {
            const auto n = c.integer("num_splits");
            if (n <= 0 || x.shape[ax] % static_cast<std::size_t>(n)) c.fail("cannot split evenly");
            out.assign(static_cast<std::size_t>(n), x.shape[ax] / static_cast<std::size_t>(n));
        }
        if (out.size() != c.outputCount()) c.fail("declares " + std::to_string(c.outputCount()) + " results for " + std::to_string(out.size()) + " pieces");
        return std::pair{ax, out};
    };
    OpDefinition d;
    d.infer = [sizes](OpContext& c) {
        const Tensor& x = c.in("x");
        const auto [ax, pieces] = sizes(c, x);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            Shape s = x.shape;
            s[ax] = pieces[i];
            c.setOutput(i, x.dtype, s);
        }
    };
    d.run = [sizes](OpContext& c) {
        const Tensor& x = c.in("x");
        const auto [ax, pieces] = sizes(c, x);
        // at is each piece's start along the axis. Each piece is a step-1 box copied with its
        // output's shape as the extent.
        std::int64_t at = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            std::vector<std::int64_t> begin(x.rank(), 0), step(x.rank(), 1);
            begin[ax] = at;
            stridedCopy(x, c.out(i), begin, step, c.out(i).shape);
            at += static_cast<std::int64_t>(pieces[i]);
        }
    };
    r.add("split", std::move(d));
}

void addStack(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const auto values = c.list("values");
        if (values.empty()) c.fail("values is empty");
        // All values must share one shape and type, since the run copies equal blocks from each.
        for (const Tensor* v : values)
            if (v->shape != values[0]->shape || v->dtype != values[0]->dtype) c.fail("values differ in shape or type");
        Shape out = values[0]->shape;
        // The new axis is resolved against rank + 1, so it may also follow the last dimension.
        const std::size_t ax = axis(c, c.integer("axis"), out.size() + 1);
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(ax), values.size());
        c.setOutput(0, values[0]->dtype, out);
    };
    d.run = [](OpContext& c) {
        const auto values = c.list("values");
        const Shape& in = values[0]->shape;
        const std::size_t ax = axis(c, c.integer("axis"), in.size() + 1);
        // outer multiplies the dimensions before the new axis and inner those from it on. Each
        // outer step holds one inner block per value, in order. Example: two [2,3] values on axis
        // 1 give [2,2,3], outer 2 and inner 3.
        std::size_t outer = 1, inner = 1;
        for (std::size_t d = 0; d < ax; ++d) outer *= in[d];
        for (std::size_t d = ax; d < in.size(); ++d) inner *= in[d];
        auto* dst = static_cast<std::int32_t*>(c.out().data);
        for (std::size_t p = 0; p < outer; ++p)
            for (std::size_t i = 0; i < values.size(); ++i)
                if (inner) std::memcpy(dst + (p * values.size() + i) * inner, static_cast<const std::int32_t*>(values[i]->data) + p * inner, inner * 4);
    };
    r.add("stack", std::move(d));
}

// Without axes every size-1 dimension is dropped, so [1,1] becomes rank 0.
Shape squeezed(const OpContext& c, const Tensor& x) {
    std::vector<bool> drop(x.rank(), false);
    if (c.has("axes")) {
        // Listed dimensions of another size than 1 stay.
        for (auto a : c.integers("axes")) {
            const std::size_t d = axis(c, a, x.rank());
            drop[d] = x.shape[d] == 1;
        }
    } else {
        for (std::size_t d = 0; d < x.rank(); ++d) drop[d] = x.shape[d] == 1;
    }
    Shape out;
    for (std::size_t d = 0; d < x.rank(); ++d)
        if (!drop[d]) out.push_back(x.shape[d]);
    return out;
}

// Axes are resolved against the output rank and sorted, so each 1 lands at its final index.
// Example: x [3,4] with axes [3,0] gives [1,3,4], then [1,3,4,1].
Shape expanded(const OpContext& c, const Tensor& x) {
    const auto axes = c.integers("axes");
    const std::size_t rank = x.rank() + axes.size();
    std::vector<std::size_t> at;
    for (auto a : axes) at.push_back(axis(c, a, rank));
    std::sort(at.begin(), at.end());
    if (std::adjacent_find(at.begin(), at.end()) != at.end()) c.fail("axes repeat");
    Shape out = x.shape;
    for (std::size_t a : at) out.insert(out.begin() + static_cast<std::ptrdiff_t>(a), 1);
    return out;
}

template <class F>
void addView(OpRegistry& r, const char* name, F shapeOf) {
    OpDefinition d;
    d.infer = [shapeOf](OpContext& c) { c.setOutput(0, c.in("x").dtype, shapeOf(c, c.in("x"))); };
    d.run = [](OpContext& c) { ops::copyElements(c.in("x"), c.out()); };
    r.add(name, std::move(d));
}

void addShapeOf(OpRegistry& r) {
    OpDefinition d;
    // Only x's rank and dimensions are read. The output is an int32 vector with one entry per
    // dimension.
    d.needsInputData = false;
    d.infer = [](OpContext& c) { c.setOutput(0, DType::int32, {c.in("x").rank()}); };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        for (std::size_t i = 0; i < x.rank(); ++i) c.out().i()[i] = static_cast<std::int32_t>(x.shape[i]);
    };
    r.add("shape", std::move(d));
}

}  // namespace

void registerShapeOps(OpRegistry& r) {
    addReshape(r);
    addTranspose(r);
    addSlices(r);
    addConcat(r);
    addSplit(r);
    addStack(r);
    addView(r, "squeeze", squeezed);
    addView(r, "expand_dims", expanded);
    addShapeOf(r);
}

}  // namespace platform::ml::mlprogram
