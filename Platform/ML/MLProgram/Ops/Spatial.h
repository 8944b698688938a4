#pragma once
// Window geometry shared by the convolution and pooling ops: per spatial dimension the
// input extent, kernel, stride, dilation, the padding before and after, and the output
// extent. Kernels see exactly three spatial dimensions: 1-D and 2-D shapes get leading
// trivial dimensions (extent 1, kernel 1, no padding).
#include "Platform/ML/MLProgram/OpRegistry.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform::ml::mlprogram::ops {

enum class PadType { valid, same, sameLower, custom };

struct Window {
    std::int64_t in = 1, kernel = 1, stride = 1, dilation = 1;
    std::int64_t before = 0, after = 0;
    std::int64_t out = 1;
    std::int64_t effective() const { return (kernel - 1) * dilation + 1; }
};

// "pad_type" (with `fallback` when absent); "same_lower" needs opset 16 or later.
PadType padType(const OpContext& c, const std::string& fallback);

// A per-dimension parameter ("strides", "dilations", "kernel_sizes") of `count` values,
// each at least 1; `fallback` for every dimension when absent.
std::vector<std::int64_t> perDimension(const OpContext& c, const char* name, std::size_t count, std::int64_t fallback);

// "pad": 2·count non-negative values (before, after per dimension), zeros when absent.
std::vector<std::int64_t> padding(const OpContext& c, std::size_t count);

// Windows of a convolution or pooling over `in` (the spatial extents) with `kernel`:
// output extents and the padding each pad_type gives. Fails when a window does not fit.
std::vector<Window> forwardWindows(const OpContext& c, const Shape& in, const std::vector<std::int64_t>& kernel,
                                   const std::vector<std::int64_t>& strides, const std::vector<std::int64_t>& dilations,
                                   PadType type, const std::vector<std::int64_t>& pads);

// Three windows, trivial ones first.
std::vector<Window> asThree(std::vector<Window> windows);

// The positions o in [0, count) with 0 <= o·stride + offset < limit, as [first, last).
inline std::pair<std::int64_t, std::int64_t> inside(std::int64_t count, std::int64_t stride, std::int64_t offset, std::int64_t limit) {
    std::int64_t first = 0;
    if (offset < 0) first = (-offset + stride - 1) / stride;
    std::int64_t last = 0;
    if (limit - 1 - offset >= 0) last = (limit - 1 - offset) / stride + 1;
    if (last > count) last = count;
    if (first > last) first = last;
    return {first, last};
}

// The spatial part of a shape [N, C, *D].
inline Shape spatialOf(const Shape& shape) { return Shape(shape.begin() + 2, shape.end()); }

}  // namespace platform::ml::mlprogram::ops
