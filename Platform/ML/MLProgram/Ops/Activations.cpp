// Activations and softmax. Parameters are constants; they are read in float whatever
// their declared type (fp16 parameters are exact halves already).
#include "Platform/ML/MLProgram/Kernels/VectorMath.h"
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"
#include "Platform/ML/MLProgram/OpFamilies.h"

#include <cmath>

namespace platform::ml::mlprogram {

namespace {

// The two scalar parameters handed to each addActivation function; ops that ignore them still
// receive zeros.
struct Params {
    float alpha = 0, beta = 0;
};

template <class F>
void addActivation(OpRegistry& r, const char* name, F f, int since = 15) {
    OpDefinition d;
    d.sinceOpset = since;
    // alpha and beta are read here only so that a present but non-constant parameter fails at load
    // rather than at run; the values are discarded.
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        if (!isFloat(x.dtype)) c.fail("input must be fp16 or fp32, not " + std::string(dtypeName(x.dtype)));
        c.number("alpha", 0);
        c.number("beta", 0);
        c.setOutput(0, x.dtype, x.shape);
    };
    d.run = [f](OpContext& c) {
        const Tensor& x = c.in("x");
        // Read once per run and narrowed to float, so every element uses the same float
        // parameters.
        const Params p{static_cast<float>(c.number("alpha", 0)), static_cast<float>(c.number("beta", 0))};
        const float* a = x.f();
        float* o = c.out().f();
        // Elements split among threads by ops::forElements; fp16 rounding is left to the executor.
        ops::forElements(x.count(), [&](std::size_t first, std::size_t last) {
            for (std::size_t k = first; k < last; ++k) o[k] = f(a[k], p);
        });
    };
    r.add(name, std::move(d));
}

// Elements per thread for the vector kernels below: they take well under a nanosecond an
// element, but the runtime's workers are usually still awake from the op before, and
// the data an op reads often lies in the caches of the threads that wrote it. In the
// encoder on 4 threads, splitting [1, 1024, 125] in runs of 32,768 took sigmoid from
// 47 to 19 µs a call and silu from 38 to 20 µs.
constexpr std::size_t kVectorElementsPerThread = std::size_t{1} << 15;

// An activation computed by a vector kernel over each thread's range.
void addVectorActivation(OpRegistry& r, const char* name, void (*kernel)(const float*, float*, std::size_t)) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        if (!isFloat(x.dtype)) c.fail("input must be fp16 or fp32, not " + std::string(dtypeName(x.dtype)));
        c.setOutput(0, x.dtype, x.shape);
    };
    d.run = [kernel](OpContext& c) {
        const float* a = c.in("x").f();
        float* o = c.out().f();
        // When rounded is non-null, each range is rounded by the thread that computed it, and
        // roundedToHalves tells the executor not to round again.
        float* rounded = ops::resultToRound(c);
        // The kernel gets pointers offset to each range, whose length derives from
        // kVectorElementsPerThread.
        kernels::forRanges(c.in("x").count(), kVectorElementsPerThread, [&](std::size_t first, std::size_t last) {
            kernel(a + first, o + first, last - first);
            ops::roundPart(rounded, first, last);
        });
        if (rounded) c.roundedToHalves();
    };
    r.add(name, std::move(d));
}

void addGelu(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        if (!isFloat(x.dtype)) c.fail("input must be fp16 or fp32");
        // The mode is validated at inference, so run sees one of the three accepted names; absent
        // means EXACT.
        const std::string mode = c.text("mode", "EXACT");
        if (mode != "EXACT" && mode != "TANH_APPROXIMATION" && mode != "SIGMOID_APPROXIMATION")
            c.fail("unknown mode '" + mode + "'");
        c.setOutput(0, x.dtype, x.shape);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const std::string mode = c.text("mode", "EXACT");
        const float* a = x.f();
        float* o = c.out().f();
        const std::size_t n = x.count();
        // EXACT: 0.5·x·(1 + erf(x/√2)).
        if (mode == "EXACT") {
            const float invSqrt2 = static_cast<float>(1.0 / std::sqrt(2.0));
            ops::forElements(n, [&](std::size_t first, std::size_t last) {
                for (std::size_t k = first; k < last; ++k) o[k] = 0.5f * a[k] * (1.0f + std::erf(a[k] * invSqrt2));
            });
        } else if (mode == "TANH_APPROXIMATION") {
            // The vector path here does not round its own ranges, so the executor still rounds
            // fp16 results.
            kernels::forRanges(n, kVectorElementsPerThread,
                               [&](std::size_t first, std::size_t last) { kernels::geluTanh(a + first, o + first, last - first); });
        } else {
            // SIGMOID_APPROXIMATION: x·σ(1.702·x).
            ops::forElements(n, [&](std::size_t first, std::size_t last) {
                for (std::size_t k = first; k < last; ++k) o[k] = a[k] * (1.0f / (1.0f + std::exp(-1.702f * a[k])));
            });
        }
    };
    r.add("gelu", std::move(d));
}

void addSoftmax(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        if (!isFloat(x.dtype)) c.fail("input must be fp16 or fp32");
        // Called only to validate the axis at inference; −1 selects the last axis.
        ops::axis(c, c.integer("axis", -1), x.rank());
        c.setOutput(0, x.dtype, x.shape);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const std::size_t ax = ops::axis(c, c.integer("axis", -1), x.rank());
        // The shape is viewed as [outer, len, inner] around the axis: shape [2, 3, 4] with axis 1
        // gives outer 2, len 3, inner 4, that is 8 lines of 3 elements at stride 4. A rank-0 input
        // is one line of length 1.
        std::size_t outer = 1, inner = 1;
        const std::size_t len = x.rank() ? x.shape[ax] : 1;
        for (std::size_t i = 0; i < ax; ++i) outer *= x.shape[i];
        for (std::size_t i = ax + 1; i < x.rank(); ++i) inner *= x.shape[i];
        const float* a = x.f();
        float* o = c.out().f();
        // Each of the outer × inner lines on its own: the lines split among the threads
        // (contiguous ones through the vector kernel).
        const std::size_t perThread = inner == 1 ? kVectorElementsPerThread : ops::kElementsPerThread;
        // Lines per range are elements per thread over the line length, at least 1: contiguous
        // lines of 1024 give 32768 / 1024 = 32 lines per range.
        kernels::forRanges(outer * inner, std::max<std::size_t>(1, perThread / std::max<std::size_t>(len, 1)),
                           [&](std::size_t first, std::size_t last) {
            if (inner == 1) {
                // With inner 1 each line is contiguous, so the vector softmax takes it whole.
                for (std::size_t line = first; line < last; ++line) kernels::softmax(a + line * len, o + line * len, len);
                return;
            }
            for (std::size_t line = first; line < last; ++line) {
                const std::size_t p = line / inner, q = line % inner;
                const std::size_t base = p * len * inner + q;
                // Subtracting the maximum keeps exp from overflowing; the largest term becomes e⁰
                // = 1, so for finite inputs the sum is at least 1.
                float m = -INFINITY;
                for (std::size_t k = 0; k < len; ++k) m = std::max(m, a[base + k * inner]);
                float sum = 0;
                for (std::size_t k = 0; k < len; ++k) {
                    const float e = std::exp(a[base + k * inner] - m);
                    o[base + k * inner] = e;
                    sum += e;
                }
                // A second pass, since the sum is known only after every exponential.
                for (std::size_t k = 0; k < len; ++k) o[base + k * inner] /= sum;
            }
        });
    };
    r.add("softmax", std::move(d));
}

// prelu and softplus_parametric: parameters per channel (axis 1).
template <class F>
void addChannelActivation(OpRegistry& r, const char* name, bool withBeta, std::size_t minRank, F f) {
    OpDefinition d;
    d.infer = [withBeta, minRank](OpContext& c) {
        const Tensor& x = c.in("x");
        if (!isFloat(x.dtype)) c.fail("input must be fp16 or fp32");
        if (x.rank() < minRank) c.fail("input must have rank " + std::to_string(minRank) + " or more");
        // beta is checked only when withBeta is set; each parameter must be a constant with one
        // element per channel on axis 1.
        for (const char* p : {"alpha", "beta"}) {
            if (!withBeta && std::string_view(p) == "beta") continue;
            if (!c.known(p)) c.fail(std::string(p) + " must be a constant");
            // x.shape[1] exists because the rank was checked against minRank, 3 for both ops here.
            if (c.in(p).count() != x.shape[1]) c.fail(std::string(p) + " must have one value per channel");
        }
        c.setOutput(0, x.dtype, x.shape);
    };
    d.run = [withBeta, f](OpContext& c) {
        const Tensor& x = c.in("x");
        const float* alpha = c.in("alpha").f();
        const float* beta = withBeta ? c.in("beta").f() : nullptr;
        std::size_t inner = 1;
        for (std::size_t i = 2; i < x.rank(); ++i) inner *= x.shape[i];
        const std::size_t channels = x.shape[1];
        // Runs on one thread, unlike the other activations in this file.
        for (std::size_t k = 0, n = x.count(); k < n; ++k) {
            // Layout [N, C, rest]: inner is the product of the axes from 2 on, so element k is in
            // channel (k / inner) % C; with shape [2, 3, 4] and k = 17, 17 / 4 = 4 and 4 % 3 = 1.
            const std::size_t ch = (k / inner) % channels;
            c.out().f()[k] = f(x.f()[k], alpha[ch], beta ? beta[ch] : 0.0f);
        }
    };
    r.add(name, std::move(d));
}

}  // namespace

void registerActivationOps(OpRegistry& r) {
    // prelu scales negative inputs by their channel's alpha.
    addChannelActivation(r, "prelu", false, 3, [](float x, float a, float) { return x >= 0 ? x : a * x; });
    addChannelActivation(r, "softplus_parametric", true, 3, [](float x, float a, float b) { return a * std::log1p(std::exp(b * x)); });
    // x == x is false only for NaN, so NaN passes through instead of becoming 0.
    addActivation(r, "relu", [](float x, Params) { return x > 0 ? x : (x == x ? 0.0f : x); });
    // std::max(NaN, 0) and then std::min(NaN, 6) both return their first argument, so NaN also
    // passes through here.
    addActivation(r, "relu6", [](float x, Params) { return std::min(std::max(x, 0.0f), 6.0f); });
    addActivation(r, "leaky_relu", [](float x, Params p) { return x >= 0 ? x : p.alpha * x; });
    addActivation(r, "elu", [](float x, Params p) { return x > 0 ? x : p.alpha * (std::exp(x) - 1.0f); });
    // sigmoid and silu take no alpha or beta, and their fp16 results are rounded within each
    // thread's range.
    addVectorActivation(r, "sigmoid", kernels::sigmoid);
    addActivation(r, "sigmoid_hard", [](float x, Params p) { return std::min(std::max(p.alpha * x + p.beta, 0.0f), 1.0f); });
    addVectorActivation(r, "silu", kernels::silu);
    // The exponent −|x| is never positive, so exp cannot overflow: x = 100 gives log1p(e^−100) +
    // 100, about 100.
    addActivation(r, "softplus", [](float x, Params) { return std::log1p(std::exp(-std::fabs(x))) + std::max(x, 0.0f); });
    addActivation(r, "softsign", [](float x, Params) { return x / (1.0f + std::fabs(x)); });
    addActivation(r, "scaled_tanh", [](float x, Params p) { return p.alpha * std::tanh(p.beta * x); });
    // beta caps both branches; negative inputs are scaled by alpha before the cap.
    addActivation(r, "clamped_relu", [](float x, Params p) { return x >= 0 ? std::min(p.beta, x) : std::min(p.beta, p.alpha * x); });
    addActivation(r, "thresholded_relu", [](float x, Params p) { return x >= p.alpha ? x : 0.0f; });
    addActivation(r, "linear_activation", [](float x, Params p) { return p.alpha * x + p.beta; });
    addGelu(r);
    addSoftmax(r);
}

}  // namespace platform::ml::mlprogram
