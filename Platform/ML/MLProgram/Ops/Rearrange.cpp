// Ops that rearrange elements by a fixed index map: depth_to_space, space_to_depth,
// pixel_shuffle, pixel_unshuffle, space_to_batch, batch_to_space, flatten2d,
// reshape_like, reverse, reverse_sequence, sliding_windows, non_zero.
//
// Every element is four bytes of storage whatever its type, so the kernels move int32
// words and serve every element type.
#include "Platform/ML/MLProgram/OpFamilies.h"
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"

#include <algorithm>

namespace platform::ml::mlprogram {

namespace {

using ops::axis;

using ops::words;

// Reads integer attribute `name` and fails unless it lies in [1, 65536]. The upper bound keeps a
// product such as b·b at most 2^32.
std::size_t positive(const OpContext& c, const char* name) {
    const std::int64_t v = c.integer(name);
    if (v < 1 || v > 65536) c.fail(std::string(name) + " must be between 1 and 65536");
    return static_cast<std::size_t>(v);
}

// The block and batch kernels index x with fixed four-dimension formulas, so x must have exactly
// rank 4.
void requireRank4(const OpContext& c, const Tensor& x) {
    if (x.rank() != 4) c.fail("x must be [N, C, H, W], got " + describe(x.shape));
}

// ---- depth and space ------------------------------------------------------------------

// Block rearrangements between channels and space. `toSpace` maps out[n, c, h·b + i,
// w·b + j] from x[n, channel(c, i, j), h, w]; the inverse direction reads and writes the
// other way round.
enum class Order { dcr, pixel };  // channel (i·b + j)·C' + c, or c·b² + i·b + j

// Registers one of the four block ops. infer checks divisibility and derives the shape. run copies
// one word per element, walking the space-side layout. For example, depth_to_space with b = 2
// turns [1, 8, 3, 3] into [1, 2, 6, 6], because 8 divides by b² = 4. space_to_depth with b = 2
// turns [1, 2, 6, 6] back into [1, 8, 3, 3].
void addBlockOp(OpRegistry& r, const char* name, const char* factor, bool toSpace, Order order, int since) {
    OpDefinition d;
    d.sinceOpset = since;
    d.infer = [factor, toSpace](OpContext& c) {
        const Tensor& x = c.in("x");
        requireRank4(c, x);
        const std::size_t b = positive(c, factor);
        Shape s = x.shape;
        if (toSpace) {
            if (s[1] % (b * b)) c.fail("channels " + std::to_string(s[1]) + " do not divide by " + std::to_string(b * b));
            s = {s[0], s[1] / (b * b), s[2] * b, s[3] * b};
        } else {
            if (s[2] % b || s[3] % b) c.fail("height and width must divide by " + std::to_string(b));
            s = {s[0], s[1] * b * b, s[2] / b, s[3] / b};
        }
        c.setOutput(0, x.dtype, s);
    };
    d.run = [factor, toSpace, order](OpContext& c) {
        const Tensor& x = c.in("x");
        Tensor& out = c.out();
        const std::size_t b = static_cast<std::size_t>(c.integer(factor));
        // The space-side shape [N, C, H·b, W·b] and the depth-side [N, C·b², H, W].
        const Tensor& space = toSpace ? out : x;
        const std::size_t n = space.shape[0], ch = space.shape[1], hs = space.shape[2] / b, ws = space.shape[3] / b;
        const std::int32_t* src = words(x);
        std::int32_t* dst = words(out);
        // The loops follow the space side's row-major order (n, c, h, i, w, j), so spaceAt
        // advances by one per innermost step while depthAt jumps.
        for (std::size_t in = 0; in < n; ++in)
            for (std::size_t cc = 0; cc < ch; ++cc)
                for (std::size_t h = 0; h < hs; ++h)
                    for (std::size_t i = 0; i < b; ++i)
                        for (std::size_t w = 0; w < ws; ++w)
                            for (std::size_t j = 0; j < b; ++j) {
                                // Example with b = 2, ch = 3, i = 1, j = 0, cc = 2: dcr gives (1·2
                                // + 0)·3 + 2 = 8, while pixel gives 2·4 + 1·2 + 0 = 10.
                                const std::size_t depthChannel = order == Order::dcr ? (i * b + j) * ch + cc : cc * b * b + i * b + j;
                                const std::size_t spaceAt = ((in * ch + cc) * hs * b + h * b + i) * ws * b + w * b + j;
                                // The depth side has ch·b² channels, each a plane of hs·ws words.
                                const std::size_t depthAt = ((in * ch * b * b + depthChannel) * hs + h) * ws + w;
                                if (toSpace) dst[spaceAt] = src[depthAt];
                                else dst[depthAt] = src[spaceAt];
                            }
    };
    r.add(name, std::move(d));
}

// space_to_batch and batch_to_space: block_shape [bh, bw]; paddings (or crops) [[t, b], [l, r]].
struct BatchBlocks {
    // The defaults mean a 1×1 block and no padding or cropping.
    std::size_t bh = 1, bw = 1;
    std::size_t top = 0, bottom = 0, left = 0, right = 0;
};

// Reads the two block sizes and the four edge values, in the order top, bottom, left, right. It
// fails on a wrong count, a block outside [1, 65536] or an edge outside [0, 65536]. Both infer and
// run call it, so each re-reads and re-checks the attributes.
BatchBlocks batchBlocks(const OpContext& c, const char* edges) {
    const auto block = c.integers("block_shape");
    const auto e = c.integers(edges);
    if (block.size() != 2) c.fail("block_shape must hold two values");
    if (e.size() != 4) c.fail(std::string(edges) + " must be [2, 2]");
    for (auto v : block)
        if (v < 1 || v > 65536) c.fail("block_shape values must be between 1 and 65536");
    for (auto v : e)
        if (v < 0 || v > 65536) c.fail(std::string(edges) + " must be between 0 and 65536");
    return {static_cast<std::size_t>(block[0]), static_cast<std::size_t>(block[1]), static_cast<std::size_t>(e[0]),
            static_cast<std::size_t>(e[1]), static_cast<std::size_t>(e[2]), static_cast<std::size_t>(e[3])};
}

// Pads H and W, then moves each bh×bw block offset into its own group of batch entries. Example: x
// [1, 1, 4, 4] with block [2, 2] and no padding gives [4, 1, 2, 2]. With paddings [[1, 1], [0, 0]]
// and the same block, the padded height 6 divides by 2, giving [4, 1, 3, 2].
void addSpaceToBatch(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        requireRank4(c, x);
        const BatchBlocks k = batchBlocks(c, "paddings");
        const std::size_t h = x.shape[2] + k.top + k.bottom, w = x.shape[3] + k.left + k.right;
        if (h % k.bh || w % k.bw) c.fail("padded height and width must divide by block_shape");
        c.setOutput(0, x.dtype, {x.shape[0] * k.bh * k.bw, x.shape[1], h / k.bh, w / k.bw});
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        Tensor& out = c.out();
        const BatchBlocks k = batchBlocks(c, "paddings");
        const std::size_t n = x.shape[0], ch = x.shape[1], H = x.shape[2], W = x.shape[3];
        const std::size_t oh = out.shape[2], ow = out.shape[3];
        std::int32_t* dst = words(out);
        const std::int32_t* src = words(x);
        // The block offsets (i, j) are the outermost loops, matching the output batch layout in
        // which the offset varies slowest.
        for (std::size_t i = 0; i < k.bh; ++i)
            for (std::size_t j = 0; j < k.bw; ++j)
                for (std::size_t b = 0; b < n; ++b)
                    for (std::size_t cc = 0; cc < ch; ++cc)
                        for (std::size_t h = 0; h < oh; ++h)
                            for (std::size_t w = 0; w < ow; ++w) {
                                // The output batch is offset-major. For n = 2, bw = 2, i = 1, j =
                                // 0, b = 1, this gives ob = (2 + 0)·2 + 1 = 5.
                                const std::size_t ob = (i * k.bw + j) * n + b;
                                // ph and pw are coordinates in the padded image. Those falling in
                                // the padding write zero instead of reading x.
                                const std::size_t ph = h * k.bh + i, pw = w * k.bw + j;
                                const bool inside = ph >= k.top && ph < k.top + H && pw >= k.left && pw < k.left + W;
                                dst[((ob * ch + cc) * oh + h) * ow + w] =
                                    inside ? src[((b * ch + cc) * H + ph - k.top) * W + pw - k.left] : 0;
                            }
    };
    r.add("space_to_batch", std::move(d));
}

// The inverse of space_to_batch. The batch shrinks by bh·bw, each group of batch entries
// interleaves back into space, and the crops then trim the edges. Example: [4, 1, 2, 2] with block
// [2, 2] and no crops gives [1, 1, 4, 4].
void addBatchToSpace(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        requireRank4(c, x);
        const BatchBlocks k = batchBlocks(c, "crops");
        if (x.shape[0] % (k.bh * k.bw)) c.fail("batch must divide by the block size");
        const std::size_t h = x.shape[2] * k.bh, w = x.shape[3] * k.bw;
        // Rejecting crops wider than the uncropped result keeps the subtractions below from
        // wrapping around in unsigned arithmetic.
        if (k.top + k.bottom > h || k.left + k.right > w) c.fail("crops exceed the result");
        c.setOutput(0, x.dtype, {x.shape[0] / (k.bh * k.bw), x.shape[1], h - k.top - k.bottom, w - k.left - k.right});
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        Tensor& out = c.out();
        const BatchBlocks k = batchBlocks(c, "crops");
        const std::size_t n = out.shape[0], ch = x.shape[1], ih = x.shape[2], iw = x.shape[3];
        const std::size_t oh = out.shape[2], ow = out.shape[3];
        std::int32_t* dst = words(out);
        const std::int32_t* src = words(x);
        for (std::size_t b = 0; b < n; ++b)
            for (std::size_t cc = 0; cc < ch; ++cc)
                for (std::size_t h = 0; h < oh; ++h)
                    for (std::size_t w = 0; w < ow; ++w) {
                        // ph and pw locate the output element in the uncropped image. Their
                        // remainders pick the block offset and hence the source batch entry,
                        // through the same offset-major formula space_to_batch writes.
                        const std::size_t ph = h + k.top, pw = w + k.left;
                        const std::size_t i = ph % k.bh, j = pw % k.bw;
                        const std::size_t ib = (i * k.bw + j) * n + b;
                        dst[((b * ch + cc) * oh + h) * ow + w] = src[((ib * ch + cc) * ih + ph / k.bh) * iw + pw / k.bw];
                    }
    };
    r.add("batch_to_space", std::move(d));
}

// ---- flatten2d, reshape_like ------------------------------------------------------------

void addFlatten2d(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        // axis defaults to 1 and may range over [-rank, rank]. For [2, 3, 4], axis 1 gives [2,
        // 12], axis 0 gives [1, 24], and axis 3 (or 0 after -3 is normalized) gives [24, 1] or [1,
        // 24] respectively.
        const std::int64_t a = c.integer("axis", 1);
        const auto rank = static_cast<std::int64_t>(x.rank());
        if (a < -rank || a > rank) c.fail("axis " + std::to_string(a) + " is out of range for rank " + std::to_string(rank));
        const std::size_t at = static_cast<std::size_t>(a < 0 ? a + rank : a);
        std::size_t lead = 1, rest = 1;
        // Dimensions before `at` multiply into the leading size and the rest into the trailing
        // one, so an empty side stays 1.
        for (std::size_t i = 0; i < x.rank(); ++i) (i < at ? lead : rest) *= x.shape[i];
        c.setOutput(0, x.dtype, {lead, rest});
    };
    // The row-major element order is unchanged by flattening, so run is a plain copy.
    d.run = [](OpContext& c) { ops::copyElements(c.in("x"), c.out()); };
    r.add("flatten2d", std::move(d));
}

// Builds the output shape by concatenating, for each entry k, the dimensions [begin, end) of
// ref_tensors[k]'s shape. It then requires that shape to hold exactly x's element count.
void addReshapeLike(OpRegistry& r) {
    OpDefinition d;
    d.sinceOpset = 16;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const auto refs = c.list("ref_tensors");
        const auto begins = c.list("begins"), ends = c.list("ends"), masks = c.list("end_masks");
        if (begins.size() != refs.size() || ends.size() != refs.size() || masks.size() != refs.size())
            c.fail("ref_tensors, begins, ends and end_masks must have one entry each");
        Shape out;
        for (std::size_t k = 0; k < refs.size(); ++k) {
            for (const Tensor* t : {begins[k], ends[k], masks[k]})
                if (t->count() != 1 || (!t->data && !t->text)) c.fail("begins, ends and end_masks must be constant scalars");
            const auto rank = static_cast<std::int64_t>(refs[k]->rank());
            // A negative index counts from the end, and the result is clamped to [0, rank]. With
            // rank 4, -1 becomes 3, 7 becomes 4 and -9 becomes 0.
            auto clampTo = [&](double v) {
                auto i = static_cast<std::int64_t>(v);
                if (i < 0) i += rank;
                return std::clamp<std::int64_t>(i, 0, rank);
            };
            const std::int64_t b = clampTo(begins[k]->number(0));
            // A nonzero end mask takes every dimension up to the rank and ignores ends. If begin
            // is not below end, this entry adds no dimensions.
            const std::int64_t e = masks[k]->number(0) != 0 ? rank : clampTo(ends[k]->number(0));
            for (std::int64_t i = b; i < e; ++i) out.push_back(refs[k]->shape[static_cast<std::size_t>(i)]);
        }
        if (elementCount(out) != x.count())
            c.fail("shape " + describe(out) + " does not hold the " + std::to_string(x.count()) + " elements of x");
        c.setOutput(0, x.dtype, out);
    };
    d.run = [](OpContext& c) { ops::copyElements(c.in("x"), c.out()); };
    r.add("reshape_like", std::move(d));
}

// ---- reverse, reverse_sequence ----------------------------------------------------------

void addReverse(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        // infer only validates each listed axis through axis(). Without axes, every dimension is
        // reversed.
        if (c.has("axes"))
            for (auto a : c.integers("axes")) axis(c, a, x.rank());
        c.setOutput(0, x.dtype, x.shape);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        Tensor& out = c.out();
        // Without axes every dimension flips. Listed axes are set to true, so a repeated axis
        // flips only once.
        std::vector<bool> flip(x.rank(), !c.has("axes"));
        if (c.has("axes"))
            for (auto a : c.integers("axes")) flip[axis(c, a, x.rank())] = true;
        const Shape strides = ops::rowMajor(x.shape);
        std::vector<std::size_t> idx(x.rank(), 0);
        const std::int32_t* src = words(x);
        std::int32_t* dst = words(out);
        // k walks the output in row-major order, while idx holds k's coordinates. from mirrors
        // each flipped coordinate, so in a dimension of 5, index 1 reads index 3.
        for (std::size_t k = 0; k < x.count(); ++k) {
            std::size_t from = 0;
            for (std::size_t dd = 0; dd < x.rank(); ++dd) from += (flip[dd] ? x.shape[dd] - 1 - idx[dd] : idx[dd]) * strides[dd];
            dst[k] = src[from];
            // This advances idx like an odometer: the last dimension moves fastest and carries
            // into earlier ones. After the final element, idx wraps back to all zeros.
            for (std::size_t dd = x.rank(); dd-- > 0;) {
                if (++idx[dd] < x.shape[dd]) break;
                idx[dd] = 0;
            }
        }
    };
    r.add("reverse", std::move(d));
}

void addReverseSequence(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& lengths = c.in("lengths");
        // Both axes default to 0, so an op that sets neither fails the check below.
        const std::size_t seq = axis(c, c.integer("seq_axis", 0), x.rank());
        const std::size_t batch = axis(c, c.integer("batch_axis", 0), x.rank());
        if (seq == batch) c.fail("seq_axis and batch_axis must differ");
        // lengths needs one entry per index of the batch axis, and each element reads the entry at
        // its own batch coordinate.
        if (lengths.rank() != 1 || lengths.shape[0] != x.shape[batch]) c.fail("lengths must hold one value per batch entry");
        if (!isInteger(lengths.dtype)) c.fail("lengths must be integers");
        c.setOutput(0, x.dtype, x.shape);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        Tensor& out = c.out();
        const std::size_t seq = axis(c, c.integer("seq_axis", 0), x.rank());
        const std::size_t batch = axis(c, c.integer("batch_axis", 0), x.rank());
        const Tensor& lengths = c.in("lengths");
        const Shape strides = ops::rowMajor(x.shape);
        std::vector<std::size_t> idx(x.rank(), 0);
        const std::int32_t* src = words(x);
        std::int32_t* dst = words(out);
        for (std::size_t k = 0; k < x.count(); ++k) {
            // A length past the sequence reverses all of it; a negative one nothing.
            const std::int64_t n = std::clamp<std::int64_t>(lengths.i()[idx[batch]], 0, static_cast<std::int64_t>(x.shape[seq]));
            const std::size_t t = idx[seq];
            // Only the first n steps along the sequence are mirrored. With n = 3, t = 0, 1, 2 read
            // 2, 1, 0, and t = 3 and beyond read themselves.
            const std::size_t from = static_cast<std::int64_t>(t) < n ? static_cast<std::size_t>(n - 1) - t : t;
            // Subtracting t·stride and adding from·stride replaces only the sequence coordinate of
            // k's offset.
            dst[k] = src[k - t * strides[seq] + from * strides[seq]];
            for (std::size_t dd = x.rank(); dd-- > 0;) {
                if (++idx[dd] < x.shape[dd]) break;
                idx[dd] = 0;
            }
        }
    };
    r.add("reverse_sequence", std::move(d));
}

// ---- sliding_windows --------------------------------------------------------------------

void addSlidingWindows(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        // axis has no default here, and stride falls back to 1.
        const std::size_t a = axis(c, c.integer("axis"), x.rank());
        const std::size_t size = positive(c, "size");
        const std::size_t stride = c.has("stride") ? positive(c, "stride") : 1;
        if (size > x.shape[a]) c.fail("size " + std::to_string(size) + " exceeds the axis of " + std::to_string(x.shape[a]));
        Shape s = x.shape;
        // With an axis of length 10, size 3 and stride 2, there are (10 − 3)/2 + 1 = 4 windows,
        // starting at 0, 2, 4 and 6. The size is inserted as a new dimension after the axis, so
        // [10] becomes [4, 3].
        s[a] = (x.shape[a] - size) / stride + 1;
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(a) + 1, size);
        c.setOutput(0, x.dtype, s);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        Tensor& out = c.out();
        const std::size_t a = axis(c, c.integer("axis"), x.rank());
        const std::size_t stride = c.has("stride") ? static_cast<std::size_t>(c.integer("stride")) : 1;
        // Dimensions before the axis collapse into `outer` and those after it into `inner`. Each
        // window position therefore copies one contiguous run of inner words.
        std::size_t outer = 1, inner = 1;
        for (std::size_t dd = 0; dd < a; ++dd) outer *= x.shape[dd];
        for (std::size_t dd = a + 1; dd < x.rank(); ++dd) inner *= x.shape[dd];
        const std::size_t windows = out.shape[a], size = out.shape[a + 1], len = x.shape[a];
        const std::int32_t* src = words(x);
        std::int32_t* dst = words(out);
        for (std::size_t o = 0; o < outer; ++o)
            for (std::size_t w = 0; w < windows; ++w)
                for (std::size_t s = 0; s < size; ++s)
                    std::copy_n(src + (o * len + w * stride + s) * inner, inner, dst + ((o * windows + w) * size + s) * inner);
    };
    r.add("sliding_windows", std::move(d));
}

// ---- non_zero -------------------------------------------------------------------------

// The coordinates of the nonzero elements, row-major: its result's length depends on x's
// values, so a function holding it runs op by op unless x is a constant.
void addNonZero(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        // When x is not a known value, the op is marked data-dependent. Its shape is still counted
        // from x's present values.
        if (!c.known("x")) c.dependsOnData();
        std::size_t n = 0;
        // Each element of x whose numeric value is not zero counts toward the first dimension of
        // the result.
        for (std::size_t k = 0; k < x.count(); ++k) n += x.number(k) != 0;
        // The result is [count, rank] in int32. One row of coordinates is written per nonzero
        // element, in row-major order.
        c.setOutput(0, DType::int32, {n, x.rank()});
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        std::int32_t* out = c.out().i();
        std::vector<std::size_t> idx(x.rank(), 0);
        for (std::size_t k = 0; k < x.count(); ++k) {
            if (x.number(k) != 0)
                for (std::size_t dd = 0; dd < x.rank(); ++dd) *out++ = static_cast<std::int32_t>(idx[dd]);
            // This is the same odometer as in reverse. It advances the coordinates even for zero
            // elements, so idx always matches k.
            for (std::size_t dd = x.rank(); dd-- > 0;) {
                if (++idx[dd] < x.shape[dd]) break;
                idx[dd] = 0;
            }
        }
    };
    r.add("non_zero", std::move(d));
}

}  // namespace

// depth_to_space and space_to_depth use the dcr channel order and read block_size. pixel_shuffle
// and pixel_unshuffle use the pixel channel order with their own factor names, and pixel_unshuffle
// starts at opset 16 rather than 15.
void registerRearrangeOps(OpRegistry& r) {
    addNonZero(r);
    addBlockOp(r, "depth_to_space", "block_size", true, Order::dcr, 15);
    addBlockOp(r, "space_to_depth", "block_size", false, Order::dcr, 15);
    addBlockOp(r, "pixel_shuffle", "upscale_factor", true, Order::pixel, 15);
    addBlockOp(r, "pixel_unshuffle", "downscale_factor", false, Order::pixel, 16);
    addSpaceToBatch(r);
    addBatchToSpace(r);
    addFlatten2d(r);
    addReshapeLike(r);
    addReverse(r);
    addReverseSequence(r);
    addSlidingWindows(r);
}

}  // namespace platform::ml::mlprogram
