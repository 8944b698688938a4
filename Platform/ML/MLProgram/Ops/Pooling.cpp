// avg_pool, max_pool and l2_pool over one to three spatial dimensions (l2_pool: one or
// two). Windows are placed as a convolution's with dilation 1. max_pool takes the largest
// in-bounds element (padding never wins); avg_pool divides by the kernel volume
// (padding counts as zeros) or, with exclude_padding_from_average, by the in-bounds
// count; l2_pool is √(Σ x²) over the in-bounds elements.
//
// ceil_mode (1-D and 2-D, "valid" or "custom" with equal pads on both sides) rounds the
// output extent up: out = floor((in + P − k + s − 1)/s) + 1 with P the total padding,
// less one when P > 0 and the last window would start at or past in + before. A window
// that then runs past the padded extent counts only up to that extent in the full-volume
// divisor, as PyTorch does. A window with no in-bounds element (possible only with
// ceil_mode, no padding and a stride longer than the kernel) gives 0.
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"
#include "Platform/ML/MLProgram/Ops/Spatial.h"
#include "Platform/ML/MLProgram/OpFamilies.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace platform::ml::mlprogram {

namespace {

using ops::PadType;
using ops::Window;

enum class PoolKind { average, maximum, l2 };

std::vector<Window> poolWindows(const OpContext& c, PoolKind pool) {
    const Tensor& x = c.in("x");
    if (!isFloat(x.dtype)) c.fail("x must be fp16 or fp32");
    const std::size_t maxSpatial = pool == PoolKind::l2 ? 2 : 3;
    if (x.rank() < 3 || x.rank() > 2 + maxSpatial)
        c.fail("x must have rank 3 to " + std::to_string(2 + maxSpatial) + " ([N, C, 1 to " + std::to_string(maxSpatial) +
               " spatial dimensions]), not " + describe(x.shape));
    const Shape in = ops::spatialOf(x.shape);
    const std::size_t S = in.size();
    if (!c.has("kernel_sizes")) c.fail("missing input 'kernel_sizes'");
    const auto kernel = ops::perDimension(c, "kernel_sizes", S, 1);
    const auto strides = ops::perDimension(c, "strides", S, 1);
    const auto type = ops::padType(c, "valid");
    const auto pads = ops::padding(c, S);
    const bool ceil = c.flag("ceil_mode", false);
    if (!ceil) return ops::forwardWindows(c, in, kernel, strides, std::vector<std::int64_t>(S, 1), type, pads);

    if (S > 2) c.fail("ceil_mode needs 1 or 2 spatial dimensions");
    if (type != PadType::valid && type != PadType::custom) c.fail("ceil_mode needs pad_type 'valid' or 'custom'");
    std::vector<Window> w(S);
    for (std::size_t i = 0; i < S; ++i) {
        Window& d = w[i];
        d.in = static_cast<std::int64_t>(in[i]);
        d.kernel = kernel[i];
        d.stride = strides[i];
        if (type == PadType::custom) {
            d.before = pads[2 * i];
            d.after = pads[2 * i + 1];
            if (d.before != d.after) c.fail("ceil_mode needs equal pads before and after");
        }
        const std::int64_t total = d.before + d.after;
        const std::int64_t span = d.in + total - d.kernel;
        if (span < 0)
            c.fail("kernel extent " + std::to_string(d.kernel) + " exceeds the padded input extent " + std::to_string(d.in + total) +
                   " of spatial dimension " + std::to_string(i));
        d.out = (span + d.stride - 1) / d.stride + 1;
        if (total > 0 && (d.out - 1) * d.stride >= d.in + d.before) --d.out;
        if (d.in == 0) c.fail("spatial dimension " + std::to_string(i) + " is empty");
    }
    return w;
}

// Per output position of one dimension: the in-bounds range and the window's extent
// within the padded input.
struct Span {
    std::int64_t first, last, padded;
};

std::vector<Span> spans(const Window& d) {
    std::vector<Span> out;
    for (std::int64_t o = 0; o < d.out; ++o) {
        const std::int64_t start = o * d.stride - d.before;
        const std::int64_t end = start + d.kernel;
        const std::int64_t paddedEnd = std::min(end, d.in + d.after);
        out.push_back({std::max<std::int64_t>(start, 0), std::min(end, d.in), std::max<std::int64_t>(0, paddedEnd - start)});
    }
    return out;
}

void addPool(OpRegistry& r, const char* name, PoolKind pool) {
    OpDefinition d;
    d.infer = [pool](OpContext& c) {
        const Tensor& x = c.in("x");
        const auto w = poolWindows(c, pool);
        if (pool == PoolKind::average) c.flag("exclude_padding_from_average", false);
        Shape out{x.shape[0], x.shape[1]};
        for (const auto& dim : w) out.push_back(static_cast<std::size_t>(dim.out));
        c.setOutput(0, x.dtype, out);
    };
    d.run = [pool](OpContext& c) {
        const Tensor& x = c.in("x");
        const auto w3 = ops::asThree(poolWindows(c, pool));
        const bool exclude = pool == PoolKind::average && c.flag("exclude_padding_from_average", false);
        const Window &a = w3[0], &b = w3[1], &e = w3[2];
        const auto sa = spans(a), sb = spans(b), se = spans(e);
        const std::size_t planes = x.shape[0] * x.shape[1];
        const auto inPlane = static_cast<std::size_t>(a.in * b.in * e.in);
        const float* xs = x.f();
        float* y = c.out().f();
        for (std::size_t p = 0; p < planes; ++p) {
            const float* xp = xs + p * inPlane;
            for (const auto& ra : sa)
                for (const auto& rb : sb)
                    for (const auto& re : se) {
                        float acc = pool == PoolKind::maximum ? -std::numeric_limits<float>::infinity() : 0.0f;
                        for (std::int64_t ia = ra.first; ia < ra.last; ++ia)
                            for (std::int64_t ib = rb.first; ib < rb.last; ++ib) {
                                const float* row = xp + (ia * b.in + ib) * e.in;
                                for (std::int64_t ie = re.first; ie < re.last; ++ie) {
                                    const float v = row[ie];
                                    if (pool == PoolKind::maximum) acc = std::max(acc, v);
                                    else if (pool == PoolKind::average) acc += v;
                                    else acc += v * v;
                                }
                            }
                        const std::int64_t inside = std::max<std::int64_t>(0, ra.last - ra.first) *
                                                    std::max<std::int64_t>(0, rb.last - rb.first) *
                                                    std::max<std::int64_t>(0, re.last - re.first);
                        float v = 0.0f;
                        if (inside > 0) {
                            if (pool == PoolKind::maximum) v = acc;
                            else if (pool == PoolKind::l2) v = std::sqrt(acc);
                            else v = acc / static_cast<float>(exclude ? inside : ra.padded * rb.padded * re.padded);
                        }
                        *y++ = v;
                    }
        }
    };
    r.add(name, std::move(d));
}

}  // namespace

void registerPoolingOps(OpRegistry& r) {
    addPool(r, "avg_pool", PoolKind::average);
    addPool(r, "max_pool", PoolKind::maximum);
    addPool(r, "l2_pool", PoolKind::l2);
}

}  // namespace platform::ml::mlprogram
