/*
 * Reads the window attributes of spatial ops and computes, per spatial dimension, the padding
 * before and after and the output length. padType, perDimension and padding each check one
 * attribute or supply its default. forwardWindows combines them into Windows, and asThree pads
 * that list to three at the front.
 */
#include "Platform/ML/MLProgram/Ops/Spatial.h"

#include <algorithm>

namespace platform::ml::mlprogram::ops {

PadType padType(const OpContext& c, const std::string& fallback) {
    const std::string t = c.text("pad_type", fallback);
    if (t == "valid") return PadType::valid;
    if (t == "same") return PadType::same;
    if (t == "custom") return PadType::custom;
    if (t == "same_lower") {
        if (c.opset() < 16) c.fail("pad_type 'same_lower' needs opset ios16 or later");
        return PadType::sameLower;
    }
    c.fail("pad_type '" + t + "' is not one of valid, same, same_lower, custom");
}

// A missing attribute gives count copies of fallback, unchecked. Given values must number count
// and each be at least 1.
std::vector<std::int64_t> perDimension(const OpContext& c, const char* name, std::size_t count, std::int64_t fallback) {
    if (!c.has(name)) return std::vector<std::int64_t>(count, fallback);
    auto values = c.integers(name);
    if (values.size() != count)
        c.fail(std::string(name) + " has " + std::to_string(values.size()) + " values, expected " + std::to_string(count));
    for (auto v : values)
        if (v < 1) c.fail(std::string(name) + " must be 1 or more, not " + std::to_string(v));
    return values;
}

// pad holds a before and an after value per dimension, each at least 0.
std::vector<std::int64_t> padding(const OpContext& c, std::size_t count) {
    if (!c.has("pad")) return std::vector<std::int64_t>(2 * count, 0);
    auto values = c.integers("pad");
    if (values.size() != 2 * count)
        c.fail("pad has " + std::to_string(values.size()) + " values, expected " + std::to_string(2 * count));
    for (auto v : values)
        if (v < 0) c.fail("pad must not be negative, not " + std::to_string(v));
    return values;
}

std::vector<Window> forwardWindows(const OpContext& c, const Shape& in, const std::vector<std::int64_t>& kernel,
                                   const std::vector<std::int64_t>& strides, const std::vector<std::int64_t>& dilations,
                                   PadType type, const std::vector<std::int64_t>& pads) {
    std::vector<Window> w(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        Window& d = w[i];
        d.in = static_cast<std::int64_t>(in[i]);
        d.kernel = kernel[i];
        d.stride = strides[i];
        d.dilation = dilations[i];
        const std::int64_t ke = d.effective();
        switch (type) {
            case PadType::valid: break;
            case PadType::custom:
                d.before = pads[2 * i];
                d.after = pads[2 * i + 1];
                break;
            case PadType::same:
            case PadType::sameLower: {
                // The output is ceil(in / stride), padded just enough for the last window. same
                // puts the smaller half before and same_lower the larger. Example: in 6, stride 2,
                // extent 3 give out 3 and total 1, so 0 and 1 for same and 1 and 0 for same_lower.
                d.out = (d.in + d.stride - 1) / d.stride;
                const std::int64_t total = std::max<std::int64_t>(0, (d.out - 1) * d.stride + ke - d.in);
                d.before = type == PadType::same ? total / 2 : (total + 1) / 2;
                d.after = total - d.before;
                break;
            }
        }
        if (type == PadType::valid || type == PadType::custom) {
            // Counts window positions in the padded input. Example: in 7, extent 3, stride 2 and
            // no pad give span 4 and out 3.
            const std::int64_t span = d.in + d.before + d.after - ke;
            if (span < 0)
                c.fail("kernel extent " + std::to_string(ke) + " exceeds the padded input extent " +
                       std::to_string(d.in + d.before + d.after) + " of spatial dimension " + std::to_string(i));
            d.out = span / d.stride + 1;
        }
        if (d.in == 0 || d.out < 1) c.fail("spatial dimension " + std::to_string(i) + " is empty");
    }
    return w;
}

// Windows are added at the front, so fewer dimensions line up with the last of three.
std::vector<Window> asThree(std::vector<Window> windows) {
    while (windows.size() < 3) windows.insert(windows.begin(), Window{});
    return windows;
}

}  // namespace platform::ml::mlprogram::ops
