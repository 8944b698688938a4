// Image resizing and sampling on the last two dimensions (leading ones are batch):
// upsample_nearest_neighbor, upsample_bilinear, resize_nearest_neighbor,
// resize_bilinear, resize, crop, crop_resize, resample, affine.
//
// Choices where the op's documentation leaves a gap:
// - nearest neighbour from a scale or target size takes src = floor(dst·in/out);
//   resize's NEAREST_NEIGHBOR rounds the sampling grid's point half up;
// - crop_resize samples a box [a, b] of a dimension at a + t·(b − a) with t = i/(out − 1)
//   for the two ALIGN modes (0.5 when out = 1), t = i/out for DEFAULT and (i + 0.5)/out
//   for the others; points outside the image take pad_value;
// - resample's [0, 1] coordinates map to c·(n − 1) with align_corners, else c·n − 0.5.
#include "Platform/ML/MLProgram/OpFamilies.h"
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace platform::ml::mlprogram {

namespace {

// The five sampling_mode values, each a different mapping from output index to source coordinate.
enum class Grid { strictAlign, align, legacy, offset, unalign };

// Used both to validate sampling_mode during inference, where the result is discarded, and to
// choose the grid at run time.
Grid gridOf(const OpContext& c, const std::string& mode) {
    if (mode == "STRICT_ALIGN_CORNERS") return Grid::strictAlign;
    if (mode == "ALIGN_CORNERS") return Grid::align;
    if (mode == "DEFAULT") return Grid::legacy;
    if (mode == "OFFSET_CORNERS") return Grid::offset;
    if (mode == "UNALIGN_CORNERS") return Grid::unalign;
    c.fail("unknown sampling_mode '" + mode + "'");
}

// The source coordinate of output index i, clamped to [0, in − 1].
double gridPoint(Grid g, std::size_t i, std::size_t in, std::size_t out) {
    // For in = 4 and out = 8: strictAlign maps i = 7 to 7·3/7 = 3, and legacy maps i = 3 to 1.5.
    // Offset uses delta 3/8, giving 0.1875 + 0.375·i. Unalign maps i = 0 to −0.25, which the clamp
    // raises to 0. With out = 1, align samples the centre (n − 1)/2.
    const double n = static_cast<double>(in), o = static_cast<double>(out), x = static_cast<double>(i);
    double v = 0;
    switch (g) {
    case Grid::strictAlign: v = out == 1 ? 0 : x * (n - 1) / (o - 1); break;
    case Grid::align: v = out == 1 ? (n - 1) / 2 : x * (n - 1) / (o - 1); break;
    case Grid::legacy: v = out == 1 ? 0 : x * n / o; break;
    case Grid::offset: {
        const double delta = std::max(1.0, n - 1) / o;
        v = 0.5 * delta + x * delta;
        break;
    }
    case Grid::unalign: v = (x + 0.5) * n / o - 0.5; break;
    }
    // The clamp keeps linear taps inside the image. It needs in ≥ 1, which points() ensures by
    // returning zeros when in is 0.
    return std::clamp(v, 0.0, n - 1);
}

// Per output index along one dimension: the two source indices and the weight of the second.
struct ResizeTap {
    std::size_t i0 = 0, i1 = 0;
    float t = 0;
};

// i0 is the floor of each point, i1 the next index capped at in − 1, and t the fractional part.
// For in = 4, g = 2.25 gives (2, 3, 0.25), and g = 3 gives (3, 3, 0).
std::vector<ResizeTap> linearTaps(const std::vector<double>& points, std::size_t in) {
    std::vector<ResizeTap> taps;
    for (double g : points) {
        const auto i0 = static_cast<std::size_t>(std::floor(g));
        taps.push_back({i0, std::min(i0 + 1, in - 1), static_cast<float>(g - static_cast<double>(i0))});
    }
    return taps;
}

// Both taps name the same source with weight 0, so the bilinear blend in resample2d reduces to
// that one source value.
std::vector<ResizeTap> nearestTaps(const std::vector<std::size_t>& sources) {
    std::vector<ResizeTap> taps;
    for (std::size_t s : sources) taps.push_back({s, s, 0});
    return taps;
}

// out[b, h, w] over the last two dimensions, separable taps; integer tensors round the
// interpolated value to nearest.
void resample2d(const Tensor& x, Tensor& out, const std::vector<ResizeTap>& rows, const std::vector<ResizeTap>& cols) {
    // All dimensions before the last two are flattened into batch, and each H × W plane is
    // resampled on its own.
    const std::size_t r = x.rank(), H = x.shape[r - 2], W = x.shape[r - 1];
    const std::size_t oh = rows.size(), ow = cols.size();
    const std::size_t batch = H != 0 && W != 0 ? x.count() / (H * W) : 0;
    const bool real = storageOf(x.dtype) == Storage::f32;
    for (std::size_t b = 0; b < batch; ++b)
        for (std::size_t h = 0; h < oh; ++h)
            for (std::size_t w = 0; w < ow; ++w) {
                const ResizeTap& y = rows[h];
                const ResizeTap& z = cols[w];
                auto at = [&](std::size_t i, std::size_t j) { return static_cast<float>(x.number((b * H + i) * W + j)); };
                // Each tap row is blended horizontally by the column weight, then the two rows
                // vertically by the row weight.
                const float top = (1 - z.t) * at(y.i0, z.i0) + z.t * at(y.i0, z.i1);
                const float bottom = (1 - z.t) * at(y.i1, z.i0) + z.t * at(y.i1, z.i1);
                const float v = (1 - y.t) * top + y.t * bottom;
                const std::size_t o = (b * oh + h) * ow + w;
                if (real) out.f()[o] = v;
                else out.i()[o] = static_cast<std::int32_t>(std::nearbyint(v));
            }
}

// The two-dimensional ops need at least one leading dimension besides height and width.
void requireRank3(const OpContext& c, const Tensor& x) {
    if (x.rank() < 3) c.fail("x must have rank 3 or more, got " + describe(x.shape));
}

Shape withLastTwo(Shape s, std::size_t h, std::size_t w) {
    s[s.size() - 2] = h;
    s[s.size() - 1] = w;
    return s;
}

// Output size is floor(in·factor): in = 3 with factor 1.5 gives 4. The !(factor > 0) test also
// rejects NaN. Results above 2^24 are refused.
std::size_t scaled(const OpContext& c, std::size_t in, double factor) {
    if (!(factor > 0) || !std::isfinite(factor)) c.fail("scale factors must be positive");
    const double v = std::floor(static_cast<double>(in) * factor);
    if (v > 1 << 24) c.fail("the result would be too large");
    return static_cast<std::size_t>(v);
}

// Reads a target size attribute, default 1, and requires it in [1, 2^24].
std::size_t target(const OpContext& c, const char* name) {
    const std::int64_t v = c.integer(name, 1);
    if (v < 1 || v > 1 << 24) c.fail(std::string(name) + " must be between 1 and 16777216");
    return static_cast<std::size_t>(v);
}

// Integer floor mapping src = i·in/out. For in = 3 and out = 5 this gives 0, 0, 1, 1, 2.
std::vector<std::size_t> nearestFloor(std::size_t in, std::size_t out) {
    std::vector<std::size_t> s(out);
    for (std::size_t i = 0; i < out; ++i) s[i] = std::min(in - 1, i * in / out);
    return s;
}

// An empty input dimension gives all-zero points, since gridPoint's clamp needs in ≥ 1.
std::vector<double> points(Grid g, std::size_t in, std::size_t out) {
    if (in == 0) return std::vector<double>(out, 0.0);
    std::vector<double> p(out);
    for (std::size_t i = 0; i < out; ++i) p[i] = gridPoint(g, i, in, out);
    return p;
}

// Shared registration for ops that resample the last two dimensions. sizes turns attributes and
// the input height and width into the output height and width. taps builds the taps of one
// dimension from in and out sizes; its bool is true for rows.
template <class Sizes, class Taps>
void addTwoDim(OpRegistry& r, const char* name, Sizes sizes, Taps taps) {
    OpDefinition d;
    d.infer = [sizes](OpContext& c) {
        const Tensor& x = c.in("x");
        requireRank3(c, x);
        const auto [h, w] = sizes(c, x.shape[x.rank() - 2], x.shape[x.rank() - 1]);
        // A zero output height or width is accepted only when the input is itself empty.
        if ((h == 0 || w == 0) && x.count()) c.fail("the result would be empty");
        c.setOutput(0, x.dtype, withLastTwo(x.shape, h, w));
    };
    d.run = [taps](OpContext& c) {
        const Tensor& x = c.in("x");
        Tensor& out = c.out();
        // An empty input has nothing to sample, and the taps builders would index from in − 1.
        if (!x.count()) return;
        const std::size_t H = x.shape[x.rank() - 2], W = x.shape[x.rank() - 1];
        const std::size_t oh = out.shape[out.rank() - 2], ow = out.shape[out.rank() - 1];
        resample2d(x, out, taps(c, H, oh, true), taps(c, W, ow, false));
    };
    r.add(name, std::move(d));
}

// A bilinear grid for upsample_bilinear: align_corners, else half-pixel centres (the
// default from opset 16 follows align_corners), else the legacy grid.
Grid upsampleGrid(const OpContext& c) {
    const bool align = c.flag("align_corners", true);
    if (align) return Grid::strictAlign;
    // Before opset 16 half_pixel_centers is not read, and the unaligned half-pixel grid is always
    // used when align_corners is false.
    const bool halfPixel = c.opset() >= 16 ? c.flag("half_pixel_centers", true) : true;
    return halfPixel ? Grid::unalign : Grid::legacy;
}

void addResize(OpRegistry& r) {
    OpDefinition d;
    // resize is only offered from opset 17.
    d.sinceOpset = 17;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        // When the shape values are not known during inference, the op is marked as depending on
        // data before they are read.
        if (!c.known("shape")) c.dependsOnData();
        const auto shape = c.integers("shape");
        const std::int64_t k = c.integer("resized_dims");
        // The last k entries of shape apply to the last k dimensions of x, so k cannot exceed the
        // shape's length and the shape cannot be longer than x's rank.
        if (k < 0 || static_cast<std::size_t>(k) > shape.size() || shape.size() > x.rank())
            c.fail("resized_dims " + std::to_string(k) + " does not fit shape of " + std::to_string(shape.size()) + " entries and x of rank " + std::to_string(x.rank()));
        const std::string mode = c.text("interpolation_mode", "LINEAR");
        if (mode != "LINEAR" && mode != "NEAREST_NEIGHBOR") c.fail("unknown interpolation_mode '" + mode + "'");
        gridOf(c, c.text("sampling_mode", "DEFAULT"));
        Shape out = x.shape;
        // Entry j from the end sets dimension j from the end, and a zero keeps the input size. For
        // example, x [1, 3, 10, 20] with shape [0, 32, 40] and k = 2 gives [1, 3, 32, 40].
        for (std::size_t j = 0; j < static_cast<std::size_t>(k); ++j) {
            const std::int64_t v = shape[shape.size() - 1 - j];
            if (v < 0 || v > 1 << 24) c.fail("shape holds an invalid size " + std::to_string(v));
            if (v) out[out.size() - 1 - j] = static_cast<std::size_t>(v);
        }
        if (elementCount(out) && !x.count()) c.fail("cannot resize an empty tensor to a non-empty one");
        c.setOutput(0, x.dtype, out);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        Tensor& out = c.out();
        // An empty output needs no sampling; inference has already refused an empty input with a
        // non-empty output.
        if (!out.count()) return;
        const Grid g = gridOf(c, c.text("sampling_mode", "DEFAULT"));
        const bool nearest = c.text("interpolation_mode", "LINEAR") == "NEAREST_NEIGHBOR";
        // Separable: one pass per resized dimension, from the last one inwards.
        Tensor current = x;
        Tensor owned;
        // Dimensions are visited from last to first, and those already at their output size are
        // skipped. These include any dimension outside the resized set.
        for (std::size_t d = x.rank(); d-- > 0;) {
            if (current.shape[d] == out.shape[d]) continue;
            const std::size_t in = current.shape[d], o = out.shape[d];
            Shape next = current.shape;
            next[d] = o;
            Tensor step = Tensor::make(x.dtype, next);
            std::size_t outer = 1, inner = 1;
            // Dimensions before d are still at their input size, since only later ones have been
            // resized. So next and current agree on the outer product.
            for (std::size_t a = 0; a < d; ++a) outer *= next[a];
            for (std::size_t a = d + 1; a < next.size(); ++a) inner *= next[a];
            const auto p = points(g, in, o);
            for (std::size_t i = 0; i < o; ++i) {
                std::size_t i0 = 0, i1 = 0;
                float t = 0;
                if (nearest) {
                    // Nearest rounds the grid point half up and caps it at in − 1. A point of 1.5
                    // selects index 2.
                    i0 = i1 = std::min(in - 1, static_cast<std::size_t>(std::floor(p[i] + 0.5)));
                } else {
                    i0 = static_cast<std::size_t>(std::floor(p[i]));
                    i1 = std::min(i0 + 1, in - 1);
                    t = static_cast<float>(p[i] - static_cast<double>(i0));
                }
                for (std::size_t a = 0; a < outer; ++a)
                    for (std::size_t e = 0; e < inner; ++e) {
                        // For nearest, i0 equals i1 and t is 0, so this blend returns that source
                        // element; integer tensors are then rounded back by nearbyint.
                        const float v = (1 - t) * static_cast<float>(current.number((a * in + i0) * inner + e)) +
                                        t * static_cast<float>(current.number((a * in + i1) * inner + e));
                        const std::size_t at = (a * o + i) * inner + e;
                        if (storageOf(x.dtype) == Storage::f32) step.f()[at] = v;
                        else step.i()[at] = static_cast<std::int32_t>(std::nearbyint(v));
                    }
            }
            // The newest step is kept in owned and becomes the source of the next pass.
            owned = step;
            current = owned;
        }
        // If no dimension changed, current is still x and the input is copied as it is.
        ops::copyElements(current, out);
    };
    r.add("resize", std::move(d));
}

void addCrop(OpRegistry& r) {
    OpDefinition d;
    // Returns {top, height, left, width} of the kept window. For H = 10 and crop_height {2, 3}
    // that is top 2 and height 5.
    auto edges = [](const OpContext& c, const Tensor& x) {
        const auto h = c.integers("crop_height"), w = c.integers("crop_width");
        if (h.size() != 2 || w.size() != 2) c.fail("crop_height and crop_width must hold two values");
        for (auto v : {h[0], h[1], w[0], w[1]})
            if (v < 0) c.fail("crops must not be negative");
        const auto H = static_cast<std::int64_t>(x.shape[x.rank() - 2]), W = static_cast<std::int64_t>(x.shape[x.rank() - 1]);
        if (h[0] + h[1] > H || w[0] + w[1] > W) c.fail("crops exceed the image");
        return std::array<std::int64_t, 4>{h[0], H - h[0] - h[1], w[0], W - w[0] - w[1]};
    };
    d.infer = [edges](OpContext& c) {
        const Tensor& x = c.in("x");
        requireRank3(c, x);
        const auto e = edges(c, x);
        c.setOutput(0, x.dtype, withLastTwo(x.shape, static_cast<std::size_t>(e[1]), static_cast<std::size_t>(e[3])));
    };
    d.run = [edges](OpContext& c) {
        const Tensor& x = c.in("x");
        Tensor& out = c.out();
        const auto e = edges(c, x);
        const std::size_t H = x.shape[x.rank() - 2], W = x.shape[x.rank() - 1];
        const auto oh = static_cast<std::size_t>(e[1]), ow = static_cast<std::size_t>(e[3]);
        const std::size_t batch = H != 0 && W != 0 ? x.count() / (H * W) : 0;
        // Each output row is a contiguous run of ow elements, starting at column left of row top +
        // h in the same plane.
        const auto* src = static_cast<const std::int32_t*>(x.data);
        auto* dst = static_cast<std::int32_t*>(out.data);
        for (std::size_t b = 0; b < batch; ++b)
            for (std::size_t h = 0; h < oh; ++h)
                std::copy_n(src + (b * H + h + static_cast<std::size_t>(e[0])) * W + static_cast<std::size_t>(e[2]), ow,
                            dst + (b * oh + h) * ow);
    };
    r.add("crop", std::move(d));
}

// Bilinear sample of plane `p` (H × W floats at `x`) at (y, z); outside the image gives
// `outside`.
float sampleBilinear(const Tensor& x, std::size_t plane, std::size_t H, std::size_t W, double y, double z, float outside) {
    // The negated test also sends NaN coordinates to outside. Inside the image the upper taps are
    // capped at the last row or column, so the edges sample without reading past the plane.
    if (!(y >= 0 && z >= 0 && y <= static_cast<double>(H) - 1 && z <= static_cast<double>(W) - 1)) return outside;
    const auto y0 = static_cast<std::size_t>(std::floor(y)), z0 = static_cast<std::size_t>(std::floor(z));
    const std::size_t y1 = std::min(y0 + 1, H - 1), z1 = std::min(z0 + 1, W - 1);
    const auto ty = static_cast<float>(y - static_cast<double>(y0)), tz = static_cast<float>(z - static_cast<double>(z0));
    auto at = [&](std::size_t i, std::size_t j) { return static_cast<float>(x.number((plane * H + i) * W + j)); };
    return (1 - ty) * ((1 - tz) * at(y0, z0) + tz * at(y0, z1)) + ty * ((1 - tz) * at(y1, z0) + tz * at(y1, z1));
}

// For a box [2, 6] with out = 3: the align modes give 2, 4, 6; DEFAULT gives 2, 3.33, 4.67; and
// the offset and unalign modes give 2.67, 4, 5.33.
double boxPoint(Grid g, double a, double b, std::size_t i, std::size_t out) {
    const double x = static_cast<double>(i), o = static_cast<double>(out);
    double t = 0;
    switch (g) {
    case Grid::strictAlign:
    case Grid::align: t = out == 1 ? 0.5 : x / (o - 1); break;
    case Grid::legacy: t = x / o; break;
    case Grid::offset:
    case Grid::unalign: t = (x + 0.5) / o; break;
    }
    return a + t * (b - a);
}

void addCropResize(OpRegistry& r) {
    OpDefinition d;
    // Boxes as [N, 4 or 5] values, whatever the opset's layout.
    struct Boxes {
        std::size_t count = 0, width = 4;
        const Tensor* values = nullptr;
        const Tensor* indices = nullptr;  // opset 17: box_indices
    };
    // From opset 17 boxes are [N, 4], with an optional box_indices input giving one image per box.
    // Earlier, roi is [N, 1, 4 or 5, 1, 1], and width 5 puts the image index in the first column.
    auto boxesOf = [](const OpContext& c) {
        Boxes b;
        if (c.opset() >= 17) {
            b.values = &c.in("boxes");
            if (b.values->rank() != 2 || b.values->shape[1] != 4) c.fail("boxes must be [N, 4]");
            b.count = b.values->shape[0];
            if (c.has("box_indices")) {
                b.indices = &c.in("box_indices");
                if (b.indices->count() != b.count) c.fail("box_indices must hold one index per box");
            }
        } else {
            b.values = &c.in("roi");
            const Shape& s = b.values->shape;
            if (s.size() != 5 || s[1] != 1 || (s[2] != 4 && s[2] != 5) || s[3] != 1 || s[4] != 1) c.fail("roi must be [N, 1, 4 or 5, 1, 1]");
            b.count = s[0];
            b.width = s[2];
        }
        return b;
    };
    d.infer = [boxesOf](OpContext& c) {
        const Tensor& x = c.in("x");
        if (x.rank() != 4) c.fail("x must be [B, C, H, W]");
        const Boxes b = boxesOf(c);
        const std::size_t th = target(c, "target_height"), tw = target(c, "target_width");
        gridOf(c, c.text("sampling_mode", "DEFAULT"));
        const std::string mode = c.text("box_coordinate_mode", "CORNERS_HEIGHT_FIRST");
        if (mode != "CORNERS_HEIGHT_FIRST" && mode != "CORNERS_WIDTH_FIRST" && mode != "CENTER_SIZE_HEIGHT_FIRST" && mode != "CENTER_SIZE_WIDTH_FIRST")
            c.fail("unknown box_coordinate_mode '" + mode + "'");
        // From opset 17 each box samples one image, giving [N, C, th, tw]. Earlier the output is
        // [N, 1 or B, C, th, tw], where a 4-wide roi samples every image of the batch.
        if (c.opset() >= 17) c.setOutput(0, x.dtype, {b.count, x.shape[1], th, tw});
        else c.setOutput(0, x.dtype, {b.count, b.width == 5 ? 1 : x.shape[0], x.shape[1], th, tw});
    };
    d.run = [boxesOf](OpContext& c) {
        const Tensor& x = c.in("x");
        Tensor& out = c.out();
        const Boxes b = boxesOf(c);
        const std::size_t B = x.shape[0], C = x.shape[1], H = x.shape[2], W = x.shape[3];
        const std::size_t th = out.shape[out.rank() - 2], tw = out.shape[out.rank() - 1];
        const Grid g = gridOf(c, c.text("sampling_mode", "DEFAULT"));
        const std::string mode = c.text("box_coordinate_mode", "CORNERS_HEIGHT_FIRST");
        const bool normalized = c.flag("normalized_coordinates", false);
        const double scale = c.number("spatial_scale", 1.0);
        const float pad = static_cast<float>(c.number("pad_value", 0.0));
        // o walks the output in box, image, channel, row, column order, matching the layout set at
        // inference.
        std::size_t o = 0;
        for (std::size_t n = 0; n < b.count; ++n) {
            const std::size_t base = n * b.width;
            std::size_t first = 0, last = B;
            // An index from box_indices or the first roi column selects a single image. It must
            // lie in [0, B), and the cast drops any fraction, so 1.7 selects image 1.
            if (b.width == 5 || b.indices) {
                const double at = b.indices ? b.indices->number(n) : b.values->number(base);
                if (!(at >= 0 && at < static_cast<double>(B))) c.fail("box " + std::to_string(n) + " names no image of the batch");
                first = static_cast<std::size_t>(at);
                last = first + 1;
            }
            // v0 skips the index column of a 5-wide roi.
            const std::size_t v0 = base + (b.width == 5 ? 1 : 0);
            double v[4];
            for (int k = 0; k < 4; ++k) v[k] = b.values->number(v0 + static_cast<std::size_t>(k));
            double h1 = 0, w1 = 0, h2 = 0, w2 = 0;
            if (mode == "CORNERS_HEIGHT_FIRST") h1 = v[0], w1 = v[1], h2 = v[2], w2 = v[3];
            else if (mode == "CORNERS_WIDTH_FIRST") w1 = v[0], h1 = v[1], w2 = v[2], h2 = v[3];
            else {
                const bool heightFirst = mode == "CENTER_SIZE_HEIGHT_FIRST";
                const double hc = heightFirst ? v[0] : v[1], wc = heightFirst ? v[1] : v[0];
                const double hh = heightFirst ? v[2] : v[3], ww = heightFirst ? v[3] : v[2];
                // A centre and size become corners: centre 5 with size 4 spans 3 to 7.
                h1 = hc - hh / 2, h2 = hc + hh / 2, w1 = wc - ww / 2, w2 = wc + ww / 2;
            }
            // Normalized coordinates scale by H − 1 and W − 1, so 1 lands on the last pixel.
            // spatial_scale applies afterwards.
            if (normalized) {
                h1 *= static_cast<double>(H) - 1, h2 *= static_cast<double>(H) - 1;
                w1 *= static_cast<double>(W) - 1, w2 *= static_cast<double>(W) - 1;
            }
            h1 *= scale, h2 *= scale, w1 *= scale, w2 *= scale;
            for (std::size_t img = first; img < last; ++img)
                for (std::size_t ch = 0; ch < C; ++ch)
                    for (std::size_t i = 0; i < th; ++i)
                        for (std::size_t j = 0; j < tw; ++j)
                            out.f()[o++] = sampleBilinear(x, img * C + ch, H, W, boxPoint(g, h1, h2, i, th), boxPoint(g, w1, w2, j, tw), pad);
        }
    };
    r.add("crop_resize", std::move(d));
}

// A coordinate outside [0, n − 1] brought inside by a padding mode; NaN for "constant".
double padCoordinate(const std::string& mode, double v, std::size_t n) {
    const double last = static_cast<double>(n) - 1;
    if (v >= 0 && v <= last) return v;
    if (mode == "constant") return std::numeric_limits<double>::quiet_NaN();
    // A single-pixel dimension would give a zero reflection period, so it is clamped like border.
    if (mode == "border" || n == 1) return std::clamp(v, 0.0, last);
    // An infinite coordinate would make fmod return NaN, so it maps to 0 instead.
    if (!std::isfinite(v)) return 0;
    if (mode == "reflection") {  // ... 2 3 2 1 | 1 2 3 | 2 1 ... excluding the edge
        const double period = 2 * last;
        // For n = 4 the period is 6: −1 maps to 1, and 4 maps to 6 − 4 = 2.
        double m = std::fmod(std::fabs(v), period);
        return m > last ? period - m : m;
    }
    // symmetric: the edge repeats, ... 3 2 1 1 2 3 3 2 ...
    const double period = 2 * static_cast<double>(n);
    // For n = 4 the period is 8: −1 becomes 7.5, folded to 0.5, giving 0; 4 becomes 4.5, folded to
    // 3.5, giving 3.
    double m = std::fmod(v + 0.5, period);
    if (m < 0) m += period;
    m = m >= static_cast<double>(n) ? period - m : m;
    return std::clamp(m - 0.5, 0.0, last);
}

// Samples x at per-pixel coordinates. coordinates is [B, H2, W2, 2], holding the width coordinate
// first and then the height.
void addResample(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& co = c.in("coordinates");
        if (x.rank() != 4) c.fail("x must be [B, C, H, W]");
        if (co.rank() != 4 || co.shape[3] != 2 || co.shape[0] != x.shape[0]) c.fail("coordinates must be [B, H2, W2, 2]");
        const std::string s = c.text("sampling_mode", "bilinear"), p = c.text("padding_mode", "constant"),
                          m = c.text("coordinates_mode", "unnormalized");
        if (s != "bilinear" && s != "nearest") c.fail("unknown sampling_mode '" + s + "'");
        if (p != "constant" && p != "border" && p != "reflection" && p != "symmetric") c.fail("unknown padding_mode '" + p + "'");
        if (m != "unnormalized" && m != "normalized_minus_one_to_one" && m != "normalized_zero_to_one")
            c.fail("unknown coordinates_mode '" + m + "'");
        c.setOutput(0, x.dtype, {x.shape[0], x.shape[1], co.shape[1], co.shape[2]});
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& co = c.in("coordinates");
        Tensor& out = c.out();
        const bool nearest = c.text("sampling_mode", "bilinear") == "nearest";
        const std::string pad = c.text("padding_mode", "constant"), mode = c.text("coordinates_mode", "unnormalized");
        const float value = static_cast<float>(c.number("padding_value", 0.0));
        const bool align = c.flag("align_corners", false);
        const std::size_t B = x.shape[0], C = x.shape[1], H = x.shape[2], W = x.shape[3];
        const std::size_t oh = out.shape[2], ow = out.shape[3];
        // Maps a coordinate to pixel units. With W = 5, normalized_minus_one_to_one maps −1 and 1
        // to 0 and 4 with align_corners, or to −0.5 and 4.5 without.
        auto pixel = [&](double v, std::size_t n) {
            const double nn = static_cast<double>(n);
            if (mode == "normalized_minus_one_to_one") return align ? (v + 1) / 2 * (nn - 1) : ((v + 1) * nn - 1) / 2;
            if (mode == "normalized_zero_to_one") return align ? v * (nn - 1) : v * nn - 0.5;
            return v;
        };
        for (std::size_t b = 0; b < B; ++b)
            for (std::size_t i = 0; i < oh; ++i)
                for (std::size_t j = 0; j < ow; ++j) {
                    const std::size_t at = ((b * oh + i) * ow + j) * 2;
                    double zx = pixel(co.number(at), W), zy = pixel(co.number(at + 1), H);
                    // Nearest rounds the coordinate before padding, so padding sees whole pixel
                    // positions; nearbyint uses the current rounding mode.
                    if (nearest) zx = std::nearbyint(zx), zy = std::nearbyint(zy);
                    for (std::size_t ch = 0; ch < C; ++ch) {
                        float v = value;
                        // With an empty image plane every output takes padding_value.
                        if (H && W) {
                            if (nearest) {
                                const double py = padCoordinate(pad, zy, H), px = padCoordinate(pad, zx, W);
                                if (!std::isnan(py) && !std::isnan(px))
                                    v = static_cast<float>(x.number(((b * C + ch) * H + static_cast<std::size_t>(std::nearbyint(py))) * W +
                                                                    static_cast<std::size_t>(std::nearbyint(px))));
                            } else {
                                // Each of the four neighbours goes through the padding mode.
                                const double y0 = std::floor(zy), x0 = std::floor(zx);
                                const auto ty = static_cast<float>(zy - y0), tx = static_cast<float>(zx - x0);
                                auto tap = [&](double yy, double xx) {
                                    const double py = padCoordinate(pad, yy, H), px = padCoordinate(pad, xx, W);
                                    if (std::isnan(py) || std::isnan(px)) return value;
                                    return static_cast<float>(x.number(((b * C + ch) * H + static_cast<std::size_t>(py)) * W + static_cast<std::size_t>(px)));
                                };
                                v = (1 - ty) * ((1 - tx) * tap(y0, x0) + tx * tap(y0, x0 + 1)) + ty * ((1 - tx) * tap(y0 + 1, x0) + tx * tap(y0 + 1, x0 + 1));
                            }
                        }
                        out.f()[((b * C + ch) * oh + i) * ow + j] = v;
                    }
                }
    };
    r.add("resample", std::move(d));
}

// Registers affine, whose inference accepts only one setup: bilinear sampling, constant zero
// padding, and normalized [−1, 1] coordinates with aligned corners.
void addResizeAffine(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& m = c.in("transform_matrix");
        if (x.rank() != 4) c.fail("x must be [B, C, H, W]");
        if (m.rank() != 2 || m.shape[1] != 6 || (m.shape[0] != 1 && m.shape[0] != x.shape[0])) c.fail("transform_matrix must be [B or 1, 6]");
        if (c.text("sampling_mode", "bilinear") != "bilinear" || c.text("padding_mode", "constant") != "constant" ||
            c.number("padding_value", 0.0) != 0 || c.text("coordinates_mode", "normalized_minus_one_to_one") != "normalized_minus_one_to_one" ||
            !c.flag("align_corners", true))
            c.fail("supports bilinear sampling of normalized coordinates with aligned corners and zero padding only");
        c.setOutput(0, x.dtype, {x.shape[0], x.shape[1], target(c, "output_height"), target(c, "output_width")});
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& m = c.in("transform_matrix");
        Tensor& out = c.out();
        const std::size_t B = x.shape[0], C = x.shape[1], H = x.shape[2], W = x.shape[3];
        const std::size_t oh = out.shape[2], ow = out.shape[3];
        // Maps an output index to [−1, 1] with aligned corners; a single-pixel dimension maps to
        // 0.
        auto normal = [](std::size_t i, std::size_t n) { return n == 1 ? 0.0 : -1.0 + 2.0 * static_cast<double>(i) / (static_cast<double>(n) - 1); };
        for (std::size_t b = 0; b < B; ++b) {
            // A single matrix row is shared by every batch entry; otherwise each batch entry has
            // its own.
            const std::size_t row = (m.shape[0] == 1 ? 0 : b) * 6;
            double a[6];
            for (int k = 0; k < 6; ++k) a[k] = m.number(row + static_cast<std::size_t>(k));
            for (std::size_t i = 0; i < oh; ++i)
                for (std::size_t j = 0; j < ow; ++j) {
                    const double nx = normal(j, ow), ny = normal(i, oh);
                    // The affine map (a0·nx + a1·ny + a2, a3·nx + a4·ny + a5) is taken from [−1,
                    // 1] to pixels as (u + 1)/2·(n − 1). The identity {1, 0, 0, 0, 1, 0} with ow =
                    // W gives sx = j.
                    const double sx = (a[0] * nx + a[1] * ny + a[2] + 1) / 2 * (static_cast<double>(W) - 1);
                    const double sy = (a[3] * nx + a[4] * ny + a[5] + 1) / 2 * (static_cast<double>(H) - 1);
                    for (std::size_t ch = 0; ch < C; ++ch)
                        out.f()[((b * C + ch) * oh + i) * ow + j] = H && W ? sampleBilinear(x, b * C + ch, H, W, sy, sx, 0.0f) : 0.0f;
                }
        }
    };
    r.add("affine", std::move(d));
}

}  // namespace

void registerResizingOps(OpRegistry& r) {
    // Both nearest-neighbour ops use the floor mapping and ignore the grid, and none of the taps
    // builders reads the row/column flag.
    addTwoDim(
        r, "upsample_nearest_neighbor",
        [](const OpContext& c, std::size_t h, std::size_t w) {
            return std::pair{scaled(c, h, c.number("scale_factor_height", 1)), scaled(c, w, c.number("scale_factor_width", 1))};
        },
        [](const OpContext&, std::size_t in, std::size_t out, bool) { return nearestTaps(nearestFloor(in, out)); });
    addTwoDim(
        r, "resize_nearest_neighbor",
        [](const OpContext& c, std::size_t, std::size_t) { return std::pair{target(c, "target_size_height"), target(c, "target_size_width")}; },
        [](const OpContext&, std::size_t in, std::size_t out, bool) { return nearestTaps(nearestFloor(in, out)); });
    addTwoDim(
        r, "upsample_bilinear",
        [](const OpContext& c, std::size_t h, std::size_t w) {
            upsampleGrid(c);
            return std::pair{scaled(c, h, c.number("scale_factor_height", 1)), scaled(c, w, c.number("scale_factor_width", 1))};
        },
        [](const OpContext& c, std::size_t in, std::size_t out, bool) { return linearTaps(points(upsampleGrid(c), in, out), in); });
    addTwoDim(
        r, "resize_bilinear",
        [](const OpContext& c, std::size_t, std::size_t) {
            // sampling_mode is checked during inference so an unknown value fails before run.
            gridOf(c, c.text("sampling_mode", "DEFAULT"));
            return std::pair{target(c, "target_size_height"), target(c, "target_size_width")};
        },
        [](const OpContext& c, std::size_t in, std::size_t out, bool) {
            return linearTaps(points(gridOf(c, c.text("sampling_mode", "DEFAULT")), in, out), in);
        });
    addResize(r);
    addCrop(r);
    addCropResize(r);
    addResample(r);
    addResizeAffine(r);
}

}  // namespace platform::ml::mlprogram
