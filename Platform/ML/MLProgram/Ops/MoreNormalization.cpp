// batch_norm, instance_norm, l2_norm and local_response_norm: biased variance and
// epsilon inside the square root, as layer_norm. Parameters may be fp16 on fp32 data
// (or the reverse) from ios17 on; they are read as floats either way.
//
// Choices where the format leaves things open: local_response_norm's size must be at
// least 1; l2_norm of rank 3 data treats the whole tensor as one group.
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"
#include "Platform/ML/MLProgram/OpFamilies.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace platform::ml::mlprogram {

namespace {

// Checks that x is fp16 or fp32 and that its rank lies in [minRank, maxRank]; a maxRank above 16
// is treated as "no upper limit", so the message reads "or more" (l2_norm passes 1000).
const Tensor& floatInput(const OpContext& c, std::size_t minRank, std::size_t maxRank) {
    const Tensor& x = c.in("x");
    if (!isFloat(x.dtype)) c.fail("x must be fp16 or fp32");
    if (x.rank() < minRank || x.rank() > maxRank)
        c.fail("x " + describe(x.shape) + " must have rank " + std::to_string(minRank) +
               (maxRank > 16 ? " or more" : " to " + std::to_string(maxRank)));
    return x;
}

// A constant per-channel parameter of `count` elements, checked when present.
void channelParameter(const OpContext& c, const char* name, const Tensor& x, std::size_t count, bool required) {
    // An absent optional parameter is accepted without further checks, and run falls back to 1 for
    // gamma and 0 for beta; an absent required one fails here.
    if (!c.has(name)) {
        if (required) c.fail(std::string("missing input '") + name + "'");
        return;
    }
    const Tensor& t = c.in(name);
    if (!c.known(name)) c.fail(std::string(name) + " must be a constant");
    if (!isFloat(t.dtype)) c.fail(std::string(name) + " must be fp16 or fp32");
    // Before opset 17 the parameter must match x's dtype; from 17 on fp16 parameters on fp32 data,
    // or the reverse, pass, since run reads both through f().
    if (c.opset() < 17) ops::requireSameType(c, x, t);
    // Only the element count is compared, not the shape, so a parameter of shape [1, C, 1, 1] with
    // C elements is accepted for C channels.
    if (t.count() != count)
        c.fail(std::string(name) + " " + describe(t.shape) + " has " + std::to_string(t.count()) + " elements, expected " + std::to_string(count));
}

float epsilon(const OpContext& c, double fallback) {
    const double e = c.number("epsilon", fallback);
    // Written as !(e >= 0) so that a NaN epsilon is rejected as well as a negative one.
    if (!(e >= 0)) c.fail("epsilon must not be negative");
    return static_cast<float>(e);
}

// Product of every dimension after N and C: [N, C, W] gives W, [N, C, H, W] gives H*W, and any
// zero-sized spatial dimension gives 0.
std::size_t spatial(const Tensor& x) {
    std::size_t n = 1;
    for (std::size_t d = 2; d < x.rank(); ++d) n *= x.shape[d];
    return n;
}

void addBatchNorm(OpRegistry& r) {
    OpDefinition def;
    def.infer = [](OpContext& c) {
        // x is laid out as [N, C, spatial...], so shape[1] is the channel count every parameter
        // must match.
        const Tensor& x = floatInput(c, 3, 5);
        const std::size_t C = x.shape[1];
        channelParameter(c, "mean", x, C, true);
        channelParameter(c, "variance", x, C, true);
        channelParameter(c, "gamma", x, C, false);
        channelParameter(c, "beta", x, C, false);
        epsilon(c, 1e-5);
        c.setOutput(0, x.dtype, x.shape);
    };
    def.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const std::size_t N = x.shape[0], C = x.shape[1], S = spatial(x);
        const float eps = epsilon(c, 1e-5);
        const float* mean = c.in("mean").f();
        const float* var = c.in("variance").f();
        const float* gamma = c.has("gamma") ? c.in("gamma").f() : nullptr;
        const float* beta = c.has("beta") ? c.in("beta").f() : nullptr;
        const float* a = x.f();
        float* o = c.out().f();
        for (std::size_t n = 0; n < N; ++n)
            for (std::size_t ch = 0; ch < C; ++ch) {
                // Folds gamma and the inverse standard deviation into one multiplier: var 4, eps
                // 0, gamma 2 gives scale 1, so x 5 with mean 1 and beta 0.5 becomes (5 - 1) * 1 +
                // 0.5 = 4.5.
                const float scale = (gamma ? gamma[ch] : 1.0f) / std::sqrt(var[ch] + eps);
                const float shift = beta ? beta[ch] : 0.0f;
                const float m = mean[ch];
                // Each (n, ch) pair owns a contiguous run of S values in the row-major data,
                // starting at this offset.
                const std::size_t base = (n * C + ch) * S;
                for (std::size_t k = 0; k < S; ++k) o[base + k] = (a[base + k] - m) * scale + shift;
            }
    };
    r.add("batch_norm", std::move(def));
}

void addInstanceNorm(OpRegistry& r) {
    OpDefinition def;
    def.infer = [](OpContext& c) {
        const Tensor& x = floatInput(c, 3, 4);
        channelParameter(c, "gamma", x, x.shape[1], false);
        channelParameter(c, "beta", x, x.shape[1], false);
        epsilon(c, 1e-5);
        c.setOutput(0, x.dtype, x.shape);
    };
    def.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const std::size_t N = x.shape[0], C = x.shape[1], S = spatial(x);
        const float eps = epsilon(c, 1e-5);
        const float* gamma = c.has("gamma") ? c.in("gamma").f() : nullptr;
        const float* beta = c.has("beta") ? c.in("beta").f() : nullptr;
        const float* a = x.f();
        float* o = c.out().f();
        for (std::size_t n = 0; n < N; ++n)
            for (std::size_t ch = 0; ch < C; ++ch) {
                const std::size_t base = (n * C + ch) * S;
                // An empty plane has nothing to write, and skipping it avoids dividing by S = 0
                // for the mean.
                if (S == 0) continue;
                float sum = 0;
                for (std::size_t k = 0; k < S; ++k) sum += a[base + k];
                const float mean = sum / static_cast<float>(S);
                float var = 0;
                for (std::size_t k = 0; k < S; ++k) var += (a[base + k] - mean) * (a[base + k] - mean);
                // Biased variance, divided by S rather than S - 1: values 1 and 3 give mean 2 and
                // variance (1 + 1) / 2 = 1.
                var /= static_cast<float>(S);
                const float scale = (gamma ? gamma[ch] : 1.0f) / std::sqrt(var + eps);
                const float shift = beta ? beta[ch] : 0.0f;
                for (std::size_t k = 0; k < S; ++k) o[base + k] = (a[base + k] - mean) * scale + shift;
            }
    };
    r.add("instance_norm", std::move(def));
}

void addL2Norm(OpRegistry& r) {
    OpDefinition def;
    def.infer = [](OpContext& c) {
        // Any rank from 3 up; the last three dimensions are normalized together.
        const Tensor& x = floatInput(c, 3, 1000);
        epsilon(c, 1e-6);
        c.setOutput(0, x.dtype, x.shape);
    };
    def.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const std::size_t r3 = x.rank() - 3;
        const std::size_t group = x.shape[r3] * x.shape[r3 + 1] * x.shape[r3 + 2];
        // Every leading index forms one group of the last three dimensions: [2, 3, 4, 5] gives
        // group 60 and groups 2. A zero-sized group yields no groups, so nothing is written.
        const std::size_t groups = group ? x.count() / group : 0;
        const float eps = epsilon(c, 1e-6);
        const float* a = x.f();
        float* o = c.out().f();
        for (std::size_t g = 0; g < groups; ++g) {
            const float* in = a + g * group;
            const float sq = ops::dot(in, in, group);
            // Epsilon sits inside the square root, so an all-zero group yields zeros instead of
            // dividing by zero.
            const float inv = 1.0f / std::sqrt(sq + eps);
            for (std::size_t k = 0; k < group; ++k) o[g * group + k] = in[k] * inv;
        }
    };
    r.add("l2_norm", std::move(def));
}

void addLocalResponseNorm(OpRegistry& r) {
    OpDefinition def;
    def.infer = [](OpContext& c) {
        const Tensor& x = floatInput(c, 3, 4);
        if (!c.has("size")) c.fail("missing input 'size'");
        // A size below 1 would make the window arithmetic below wrap around, since size is cast to
        // size_t.
        if (c.integer("size") < 1) c.fail("size must be 1 or more");
        c.number("alpha", 1e-4);
        c.number("beta", 0.75);
        c.number("k", 1.0);
        c.setOutput(0, x.dtype, x.shape);
    };
    def.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const std::size_t N = x.shape[0], C = x.shape[1], S = spatial(x);
        const auto size = static_cast<std::size_t>(c.integer("size"));
        // Alpha is scaled by 1/size, so the sum of squares acts as a mean over the window.
        const float alpha = static_cast<float>(c.number("alpha", 1e-4)) / static_cast<float>(size);
        const float beta = static_cast<float>(c.number("beta", 0.75));
        const float k = static_cast<float>(c.number("k", 1.0));
        // The window spans size channels around ch, with the extra one before it when size is
        // even: size 5 gives 2 before and 2 after, size 4 gives 2 before and 1 after.
        const std::size_t before = size / 2, after = (size - 1) / 2;
        const float* a = x.f();
        float* o = c.out().f();
        for (std::size_t n = 0; n < N; ++n)
            for (std::size_t ch = 0; ch < C; ++ch) {
                // The window is clipped at channel 0 and C - 1, so edge channels sum over fewer
                // neighbours.
                const std::size_t lo = ch >= before ? ch - before : 0, hi = std::min(C - 1, ch + after);
                for (std::size_t p = 0; p < S; ++p) {
                    float sum = 0;
                    for (std::size_t j = lo; j <= hi; ++j) {
                        const float v = a[(n * C + j) * S + p];
                        sum += v * v;
                    }
                    const std::size_t at = (n * C + ch) * S + p;
                    // Each output is x / (k + alpha / size * sum of squares in the window) ^ beta.
                    o[at] = a[at] / std::pow(k + alpha * sum, beta);
                }
            }
    };
    r.add("local_response_norm", std::move(def));
}

}  // namespace

// Adds the four normalization ops to the registry.
void registerMoreNormalizationOps(OpRegistry& r) {
    addBatchNorm(r);
    addInstanceNorm(r);
    addL2Norm(r);
    addLocalResponseNorm(r);
}

}  // namespace platform::ml::mlprogram
