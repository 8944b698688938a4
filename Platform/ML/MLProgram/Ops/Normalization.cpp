// layer_norm: biased variance, epsilon inside the square root, gamma and beta shaped as
// the normalised dimensions in axis order.
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"
#include "Platform/ML/MLProgram/OpFamilies.h"

#include <algorithm>
#include <cmath>

namespace platform::ml::mlprogram {

namespace {

std::vector<std::size_t> normAxes(const OpContext& c, const Tensor& x) {
    std::vector<std::size_t> axes;
    if (c.has("axes")) {
        for (auto a : c.integers("axes")) axes.push_back(ops::axis(c, a, x.rank()));
    } else {
        for (std::size_t d = 0; d < x.rank(); ++d) axes.push_back(d);
    }
    std::vector<std::size_t> sorted = axes;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) c.fail("axes repeat");
    return axes;
}

// Σ term(k) for k < n in sixteen interleaved lanes, added pairwise at the end, then the
// tail: a fixed order the compiler turns into vector additions (a single running sum
// cannot be, and waits on each addition).
template <class Term>
float laneSum(std::size_t n, Term term) {
    constexpr std::size_t kLanes = 16;
    float lane[kLanes] = {};
    std::size_t k = 0;
    for (; k + kLanes <= n; k += kLanes)
        for (std::size_t j = 0; j < kLanes; ++j) lane[j] += term(k + j);
    for (std::size_t width = kLanes / 2; width > 0; width /= 2)
        for (std::size_t j = 0; j < width; ++j) lane[j] += lane[j + width];
    float sum = lane[0];
    for (; k < n; ++k) sum += term(k);
    return sum;
}

void addLayerNorm(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        if (!isFloat(x.dtype)) c.fail("input must be fp16 or fp32");
        const auto axes = normAxes(c, x);
        std::size_t n = 1;
        for (auto a : axes) n *= x.shape[a];
        for (const char* p : {"gamma", "beta"})
            if (c.has(p) && c.in(p).count() != n) c.fail(std::string(p) + " has " + std::to_string(c.in(p).count()) + " elements, expected " + std::to_string(n));
        c.number("epsilon", 1e-5);
        c.setOutput(0, x.dtype, x.shape);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const auto axes = normAxes(c, x);
        const float eps = static_cast<float>(c.number("epsilon", 1e-5));
        const float* gamma = c.has("gamma") ? c.in("gamma").f() : nullptr;
        const float* beta = c.has("beta") ? c.in("beta").f() : nullptr;
        if (axes.size() == 1 && axes[0] + 1 == x.rank()) {
            // The common case: each contiguous row of the last axis, its sums in sixteen
            // interleaved lanes (see laneSum).
            const std::size_t n = x.shape.back(), groups = n ? x.count() / n : 0;
            const float* in = x.f();
            float* result = c.out().f();
            float* rounded = ops::resultToRound(c);
            // (rows worth 32,768 elements a thread: the encoder's [1, 125, 1024] on one
            // thread of 4 took 79 µs, reading what the threads before it wrote in their
            // own caches, and 39 µs split)
            constexpr std::size_t kRowElementsPerThread = std::size_t{1} << 15;
            kernels::forRanges(groups, std::max<std::size_t>(1, kRowElementsPerThread / std::max<std::size_t>(n, 1)),
                               [&](std::size_t firstGroup, std::size_t lastGroup) {
                for (std::size_t g = firstGroup; g < lastGroup; ++g) {
                    const float* a = in + g * n;
                    float* o = result + g * n;
                    const float mean = laneSum(n, [a](std::size_t k) { return a[k]; }) / static_cast<float>(n);
                    const float var = laneSum(n, [a, mean](std::size_t k) { return (a[k] - mean) * (a[k] - mean); }) / static_cast<float>(n);
                    const float inv = 1.0f / std::sqrt(var + eps);
                    for (std::size_t k = 0; k < n; ++k) {
                        float v = (a[k] - mean) * inv;
                        if (gamma) v *= gamma[k];
                        if (beta) v += beta[k];
                        o[k] = v;
                    }
                    ops::roundPart(rounded, g * n, (g + 1) * n);
                }
            });
            if (rounded) c.roundedToHalves();
            return;
        }
        const Shape strides = ops::rowMajor(x.shape);
        std::vector<bool> isNorm(x.rank(), false);
        for (auto a : axes) isNorm[a] = true;
        // Offsets of the normalised elements (in axis order) and of each group's start.
        Shape normShape, normStrides, outerShape, outerStrides;
        for (auto a : axes) {
            normShape.push_back(x.shape[a]);
            normStrides.push_back(strides[a]);
        }
        for (std::size_t dd = 0; dd < x.rank(); ++dd)
            if (!isNorm[dd]) {
                outerShape.push_back(x.shape[dd]);
                outerStrides.push_back(strides[dd]);
            }
        const std::size_t n = elementCount(normShape), groups = elementCount(outerShape);
        std::vector<std::size_t> inner(n), starts(groups);
        const std::vector<std::size_t> zn(normShape.size(), 0), zo(outerShape.size(), 0);
        ops::walk2(normShape, normStrides, zn, [&](std::size_t k, std::size_t off, std::size_t) { inner[k] = off; });
        ops::walk2(outerShape, outerStrides, zo, [&](std::size_t k, std::size_t off, std::size_t) { starts[k] = off; });
        const float* a = x.f();
        float* o = c.out().f();
        for (std::size_t g = 0; g < groups; ++g) {
            const std::size_t base = starts[g];
            float sum = 0;
            for (std::size_t k = 0; k < n; ++k) sum += a[base + inner[k]];
            const float mean = sum / static_cast<float>(n);
            float var = 0;
            for (std::size_t k = 0; k < n; ++k) {
                const float dv = a[base + inner[k]] - mean;
                var += dv * dv;
            }
            var /= static_cast<float>(n);
            const float inv = 1.0f / std::sqrt(var + eps);
            for (std::size_t k = 0; k < n; ++k) {
                float v = (a[base + inner[k]] - mean) * inv;
                if (gamma) v *= gamma[k];
                if (beta) v += beta[k];
                o[base + inner[k]] = v;
            }
        }
    };
    r.add("layer_norm", std::move(d));
}

}  // namespace

void registerNormalizationOps(OpRegistry& r) { addLayerNorm(r); }

}  // namespace platform::ml::mlprogram
