// conv, conv_transpose and pad. Convolutions over one to three spatial dimensions with
// groups, strides, dilations and every pad_type; padded positions contribute nothing.
// Small convolutions along one axis run as products of gathered windows, vectorised
// across output channels (Kernels/ConvLines); larger ones run through oneDNN where it
// has a fast kernel for them; the rest accumulate each output plane in float, input
// channel by input channel and kernel tap by kernel tap, as row updates that the
// compiler vectorises; the bias comes last.
#include "Platform/ML/MLProgram/Kernels/ConvLines.h"
#include "Platform/ML/MLProgram/Kernels/Dnnl.h"
#include "Platform/ML/MLProgram/Kernels/HalfPanels.h"
#include "Platform/ML/MLProgram/Kernels/HalfRounding.h"
#include "Platform/ML/MLProgram/Kernels/Scratch.h"
#include "Platform/ML/MLProgram/Kernels/Threads.h"
#include "Platform/ML/MLProgram/Kernels/Transpose.h"
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"
#include "Platform/ML/MLProgram/Ops/Spatial.h"
#include "Platform/ML/MLProgram/OpFamilies.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace platform::ml::mlprogram {

namespace {

using ops::PadType;
using ops::Window;

// Checks shared by conv and conv_transpose: x [N, Cin, *D] with 1 to 3 spatial
// dimensions, weight of the same rank, float types, groups and bias.
struct ConvShape {
    std::size_t n = 0, cin = 0, cout = 0, groups = 1;
    std::vector<std::int64_t> kernel;
};

ConvShape convShape(const OpContext& c, bool transposed) {
    const Tensor& x = c.in("x");
    const Tensor& w = c.in("weight");
    if (!isFloat(x.dtype) || !isFloat(w.dtype)) c.fail("x and weight must be fp16 or fp32");
    if (c.opset() < 17) ops::requireSameType(c, x, w);
    if (x.rank() < 3 || x.rank() > 5) c.fail("x must have rank 3 to 5 ([N, C, 1 to 3 spatial dimensions]), not " + describe(x.shape));
    if (w.rank() != x.rank()) c.fail("weight " + describe(w.shape) + " must have the rank of x " + describe(x.shape));
    const std::int64_t groups = c.integer("groups", 1);
    if (groups < 1) c.fail("groups must be 1 or more, not " + std::to_string(groups));
    ConvShape s;
    s.groups = static_cast<std::size_t>(groups);
    s.n = x.shape[0];
    s.cin = x.shape[1];
    if (s.cin % s.groups != 0) c.fail("input channels " + std::to_string(s.cin) + " are not divisible by groups " + std::to_string(groups));
    if (!transposed) {
        // weight [Cout, Cin/groups, *K]
        if (w.shape[1] * s.groups != s.cin)
            c.fail("weight " + describe(w.shape) + " does not match x " + describe(x.shape) + " with groups " + std::to_string(groups));
        s.cout = w.shape[0];
        if (s.cout % s.groups != 0) c.fail("output channels " + std::to_string(s.cout) + " are not divisible by groups " + std::to_string(groups));
    } else {
        // weight [Cin, Cout/groups, *K]
        if (w.shape[0] != s.cin) c.fail("weight " + describe(w.shape) + " does not match x " + describe(x.shape));
        s.cout = w.shape[1] * s.groups;
    }
    for (std::size_t d = 2; d < w.rank(); ++d) {
        if (w.shape[d] == 0) c.fail("weight " + describe(w.shape) + " has an empty kernel");
        s.kernel.push_back(static_cast<std::int64_t>(w.shape[d]));
    }
    if (c.has("bias")) {
        const Tensor& b = c.in("bias");
        if (!isFloat(b.dtype)) c.fail("bias must be fp16 or fp32");
        if (b.count() != s.cout) c.fail("bias " + describe(b.shape) + " does not match " + std::to_string(s.cout) + " output channels");
    }
    return s;
}

std::vector<Window> convWindows(const OpContext& c, const ConvShape& s) {
    const Shape in = ops::spatialOf(c.in("x").shape);
    const std::size_t S = in.size();
    const auto type = ops::padType(c, "valid");
    return ops::forwardWindows(c, in, s.kernel, ops::perDimension(c, "strides", S, 1), ops::perDimension(c, "dilations", S, 1), type,
                               ops::padding(c, S));
}

Shape outputShape(const ConvShape& s, const std::vector<Window>& w) {
    Shape out{s.n, s.cout};
    for (const auto& d : w) out.push_back(static_cast<std::size_t>(d.out));
    return out;
}

// Below this many multiply-adds the loops beat setting up a library call.
constexpr std::size_t kConvLibraryWork = 1u << 15;
// Convolutions along one axis below kernels::kLinesWork multiply-adds run as products of
// gathered windows (Kernels/ConvLines).
using kernels::kLinesWork;
// Convolutions over two axes whose output channels each read one input channel run as
// row updates (Kernels/ConvLines) at any size: in the runtime's plain layout the library
// took them as im2col products. On one thread (platform_ml_conv_bench), a spectrogram
// front end's first layer (1 to 256 channels, 3×3, stride 2, 1,000 × 128) took 29 ms in
// the library against 2.0 ms as row updates, and its depthwise second (256 channels,
// 500 × 64) 25 ms against 2.5 ms.

void addBias(const OpContext& c, float* y, std::size_t n, std::size_t cout, std::size_t plane);

// A depthwise convolution along one axis (a conformer's convolution module): the
// library would take it as one small product per channel, so each channel's line is
// computed here, tap by tap over the whole line, the lines split among the threads.
bool depthwiseLines(const kernels::ConvProblem& p, const float* x, const float* w, const float* bias, float* y) {
    if (p.in.size() != 1 || p.groups != p.cin || p.cout != p.cin || p.strides[0] != 1) return false;
    const std::int64_t in = p.in[0], out = p.out[0], taps = p.kernel[0], dilation = p.dilations[0], before = p.padBefore[0];
    kernels::forRanges(static_cast<std::size_t>(p.n * p.cout), static_cast<std::size_t>(std::max<std::int64_t>(1, (1 << 16) / std::max<std::int64_t>(1, out * taps))),
                       [&](std::size_t first, std::size_t last) {
        for (std::size_t line = first; line < last; ++line) {
            const std::size_t channel = line % static_cast<std::size_t>(p.cout);
            const float* xl = x + line * static_cast<std::size_t>(in);
            const float* wl = w + channel * static_cast<std::size_t>(taps);
            float* yl = y + line * static_cast<std::size_t>(out);
            std::fill(yl, yl + out, 0.0f);
            for (std::int64_t k = 0; k < taps; ++k) {
                // Output t reads input t + shift; only the t whose input lies inside the line.
                const std::int64_t shift = k * dilation - before;
                const std::int64_t from = std::clamp<std::int64_t>(-shift, 0, out), to = std::clamp<std::int64_t>(in - shift, 0, out);
                const float wk = wl[k];
                for (std::int64_t t = from; t < to; ++t) yl[t] += wk * xl[t + shift];
            }
            if (bias) {
                const float b = bias[channel];
                for (std::int64_t t = 0; t < out; ++t) yl[t] += b;
            }
            kernels::applyActivation(yl, static_cast<std::size_t>(out), p.activation);
        }
    });
    return true;
}

// Bias, activation and an fp16 result's rounding over positions [from, to) of output
// channels [first, last), planes of `plane` positions from y on: a part of a 1×1
// convolution's result, finished by the thread that computed it while it is in cache.
void finishChannels(float* y, std::size_t plane, const float* bias, kernels::Activation activation, bool round, std::size_t first,
                    std::size_t last, std::size_t from, std::size_t to) {
    const std::size_t count = to - from;
    for (std::size_t oc = first; oc < last; ++oc) {
        float* run = y + oc * plane + from;
        if (bias) {
            const float v = bias[oc];
            for (std::size_t e = 0; e < count; ++e) run[e] += v;
        }
        kernels::applyActivation(run, count, activation);
        if (round) kernels::roundToHalvesHere(run, count);
    }
}

// The problem the kernels take, with the library's padding after each dimension that
// the output extent implies; none when padding before or after is negative.
std::optional<kernels::ConvProblem> problemOf(const OpContext& c, const ConvShape& s, const std::vector<Window>& windows, bool transposed) {
    kernels::ConvProblem p;
    p.n = static_cast<std::int64_t>(s.n);
    p.cin = static_cast<std::int64_t>(s.cin);
    p.cout = static_cast<std::int64_t>(s.cout);
    p.groups = static_cast<std::int64_t>(s.groups);
    for (const Window& w : windows) {
        p.in.push_back(w.in);
        p.kernel.push_back(w.kernel);
        p.out.push_back(w.out);
        p.strides.push_back(w.stride);
        p.dilations.push_back(w.dilation);
        p.padBefore.push_back(w.before);
        const std::int64_t after = transposed ? (w.in - 1) * w.stride + w.effective() - w.before - w.out
                                              : (w.out - 1) * w.stride + w.effective() - w.in - w.before;
        if (w.before < 0 || after < 0) return std::nullopt;
        p.padAfter.push_back(after);
    }
    p.bias = c.has("bias");
    p.transposed = transposed;
    p.activation = kernels::activationNamed(c.text("fused_activation", ""));
    return p;
}

// The convolution through the kernels or the library; false when none can take it.
// `weight` holds the weight's plain values (Tensor::lines may stand in for them: see
// plainWeight).
bool libraryConvolution(const OpContext& c, const ConvShape& s, const std::vector<Window>& windows, bool transposed, const float* weight) {
    const auto problem = problemOf(c, s, windows, transposed);
    if (!problem) return false;
    kernels::ConvProblem p = *problem;
    std::size_t work = s.n * s.cout * (s.cin / s.groups);
    for (const Window& w : windows) work *= static_cast<std::size_t>(w.kernel * (transposed ? w.in : w.out));
    const float* bias = p.bias ? c.in("bias").f() : nullptr;
    if (kernels::planesShaped(p)) {
        // (the kernel rounds an fp16 result band by band as it writes it)
        p.roundHalves = ops::resultToRound(c) != nullptr;
        if (!kernels::convolutionPlanes(p, c.in("x").f(), weight, bias, c.out().f())) return false;
        if (p.roundHalves) c.roundedToHalves();
        return true;
    }
    if (!transposed && windows.size() == 1 && work < kLinesWork)
        return depthwiseLines(p, c.in("x").f(), weight, bias, c.out().f()) ||
               kernels::convolutionLines(p, c.in("x").f(), weight, bias, c.out().f(), c.in("weight").lines);
    if (work < kConvLibraryWork) return false;
    bool pointwise = !transposed && p.groups == 1;
    for (const Window& w : windows) pointwise = pointwise && w.kernel == 1 && w.stride == 1 && w.before == 0 && w.out == w.in;
    if (pointwise) {
        // A 1×1 convolution is the product weight [Cout, Cin] · x[n] [Cin, plane]; its
        // bias runs along the product's rows, so it comes afterwards, with the activation.
        kernels::MatmulProblem m;
        std::int64_t plane = 1;
        for (const Window& w : windows) plane *= w.in;
        m.batch = p.n;
        m.m = p.cout;
        m.k = p.cin;
        m.n = plane;
        m.aStrides = {0, p.cin, 1};
        m.bStrides = {p.cin * plane, plane, 1};
        m.cStrides = {p.cout * plane, plane, 1};
        float* y = c.out().f();
        const auto length = static_cast<std::size_t>(plane);
        float* rounded = ops::resultToRound(c);
        if (plane > p.cout && kernels::threadBudget() > 1) {
            // A plane wider than the output channels (a spectrogram front end's 256
            // channels over thousands of positions) on several threads: split by runs of
            // positions, each run's bias, activation and rounding done while it is in
            // cache. (On one thread the library's product of the whole plane is faster
            // than its products of the runs: 9.2 against 10.4 ms a prediction for 256
            // channels over 8,000 positions, the pass below included.)
            const std::size_t channels = s.cout;
            const float* x = c.in("x").f();
            for (std::size_t item = 0; item < s.n; ++item) {
                float* yi = y + item * channels * length;
                m.batch = 1;
                const bool done = kernels::matmulColumns(m, weight, x + item * s.cin * length, yi, [&](std::int64_t first, std::int64_t last) {
                    finishChannels(yi, length, bias, p.activation, rounded != nullptr, 0, channels, static_cast<std::size_t>(first),
                                   static_cast<std::size_t>(last));
                });
                // (the library's kernels take every item alike: only the first can fail)
                if (!done) return false;
            }
            if (rounded) c.roundedToHalves();
            return true;
        }
        if (!kernels::matmul(m, weight, c.in("x").f(), nullptr, y)) return false;
        // Bias, activation and an fp16 result's rounding in one pass over each output
        // channel, by the prediction's threads.
        kernels::forRanges(s.n * s.cout, std::max<std::size_t>(1, ops::kElementsPerThread / std::max<std::size_t>(length, 1)),
                           [&](std::size_t first, std::size_t last) {
            for (std::size_t line = first; line < last; ++line) {
                float* yl = y + line * length;
                if (bias) {
                    const float v = bias[line % s.cout];
                    for (std::size_t e = 0; e < length; ++e) yl[e] += v;
                }
                kernels::applyActivation(yl, length, p.activation);
            }
            ops::roundPart(rounded, first * length, last * length);
        });
        if (rounded) c.roundedToHalves();
        return true;
    }
    if (!transposed && depthwiseLines(p, c.in("x").f(), weight, bias, c.out().f())) return true;
    return kernels::convolution(p, c.in("x").f(), weight, bias, c.out().f());
}

// A 1×1 convolution whose weight is kept as halves (only such convolutions get them, at
// load): the product weight [Cout, Cin] · x[n] [Cin, plane], each thread adding the
// bias, applying the activation and rounding an fp16 result on the part it computed.
void pointwiseHalves(const OpContext& c, const ConvShape& s, const std::vector<Window>& windows) {
    std::int64_t plane = 1;
    for (const Window& w : windows) {
        if (w.kernel != 1 || w.stride != 1 || w.before != 0 || w.out != w.in || s.groups != 1)
            c.fail("a weight kept as halves belongs to a 1x1 convolution of one group, stride 1 and no padding");
        plane *= w.in;
    }
    const float* bias = c.has("bias") ? c.in("bias").f() : nullptr;
    const auto activation = kernels::activationNamed(c.text("fused_activation", ""));
    float* rounded = ops::resultToRound(c);
    const auto cout = static_cast<std::int64_t>(s.cout), cin = static_cast<std::int64_t>(s.cin);
    for (std::size_t item = 0; item < s.n; ++item) {
        float* y = c.out().f() + static_cast<std::int64_t>(item) * cout * plane;
        kernels::productHalfRows(c.in("weight").halves, cout, cin, plane, c.in("x").f() + static_cast<std::int64_t>(item) * cin * plane, y,
                                 [&](std::int64_t r0, std::int64_t r1, std::int64_t t0, std::int64_t t1) {
                                     finishChannels(y, static_cast<std::size_t>(plane), bias, activation, rounded != nullptr, static_cast<std::size_t>(r0),
                                                    static_cast<std::size_t>(r1), static_cast<std::size_t>(t0), static_cast<std::size_t>(t1));
                                 });
    }
    if (rounded) c.roundedToHalves();
}

// A 1×1 convolution along one axis whose fp16 weight [Cout, Cin, 1] is kept as halves
// in panels of outputs (as a linear layer's): the product weight · x[n] [Cin, positions]
// as the linear layers compute it, over x's positions as rows, the result turned back
// into channels by the thread that computed each part, which also adds the bias, applies
// the activation and rounds an fp16 result there. Over a few positions (a streaming
// chunk's frames) the panels are read against x where it lies. Each output's sum runs
// over the input channels in the order the weight's rows would take them
// (pointwiseHalves): the values are the same.
void pointwisePanels(const OpContext& c, const ConvShape& s, const std::vector<Window>& windows) {
    const std::uint16_t* panels = kernels::halfPanelsOf(*c.in("weight").packed);
    if (windows.size() != 1 || !panels || s.groups != 1) c.fail("a weight kept in panels belongs to a 1x1 convolution along one axis");
    const Window& w = windows[0];
    if (w.kernel != 1 || w.stride != 1 || w.before != 0 || w.out != w.in)
        c.fail("a weight kept in panels belongs to a 1x1 convolution of stride 1 and no padding");
    const std::size_t plane = static_cast<std::size_t>(w.in);
    const float* bias = c.has("bias") ? c.in("bias").f() : nullptr;
    const auto activation = kernels::activationNamed(c.text("fused_activation", ""));
    float* rounded = ops::resultToRound(c);
    const auto cout = static_cast<std::int64_t>(s.cout), cin = static_cast<std::int64_t>(s.cin), positions = static_cast<std::int64_t>(plane);
    kernels::Scratch<float> rows, out;
    for (std::size_t item = 0; item < s.n; ++item) {
        const float* x = c.in("x").f() + item * s.cin * plane;
        float* y = c.out().f() + item * s.cout * plane;
        if (kernels::halfPanelColumns(positions)) {
            kernels::productHalfPanelColumns(panels, cout, cin, positions, x, y, [&](std::int64_t c0, std::int64_t c1, std::int64_t t0, std::int64_t t1) {
                finishChannels(y, plane, bias, activation, rounded != nullptr, static_cast<std::size_t>(c0), static_cast<std::size_t>(c1),
                               static_cast<std::size_t>(t0), static_cast<std::size_t>(t1));
            });
            continue;
        }
        rows.resize(plane * s.cin);
        out.resize(plane * s.cout);
        // (input channels by eights: whole blocks of the transpose)
        kernels::forRanges(s.cin / 8 + (s.cin % 8 != 0), std::max<std::size_t>(1, ops::kElementsPerThread / 8 / std::max<std::size_t>(plane, 1)),
                           [&](std::size_t first, std::size_t last) {
            const std::size_t from = first * 8, to = std::min(s.cin, last * 8);
            kernels::transposePlane(x + from * plane, plane, rows.data() + from, s.cin, to - from, plane);
        });
        kernels::productHalfPanels(panels, cout, cin, positions, rows.data(), out.data(),
                                   [&](std::int64_t t0, std::int64_t t1, std::int64_t c0, std::int64_t c1) {
            kernels::transposePlane(out.data() + t0 * cout + c0, s.cout, y + c0 * positions + t0, plane, static_cast<std::size_t>(t1 - t0),
                                    static_cast<std::size_t>(c1 - c0));
            finishChannels(y, plane, bias, activation, rounded != nullptr, static_cast<std::size_t>(c0), static_cast<std::size_t>(c1),
                           static_cast<std::size_t>(t0), static_cast<std::size_t>(t1));
        });
    }
    if (rounded) c.roundedToHalves();
}

// The plain values of conv's weight, for the routes that read them. A constant weight
// that only small convolutions along one axis read is kept in their kernel's layout
// alone (Tensor::lines, `data` null): such a convolution is computed here from it and
// the result is null; a convolution that takes another route (its input of a length
// past the kernel's reach) gets the plain values back in `unpacked`.
const float* plainWeight(const OpContext& c, const ConvShape& s, const std::vector<Window>& windows, kernels::Scratch<float>& unpacked) {
    const Tensor& w = c.in("weight");
    if (w.data || !w.lines) return w.f();
    if (const auto problem = problemOf(c, s, windows, false)) {
        std::size_t work = s.n * s.cout * (s.cin / s.groups);
        for (const Window& window : windows) work *= static_cast<std::size_t>(window.kernel * window.out);
        if (windows.size() == 1 && work < kernels::kLinesWork && !kernels::planesShaped(*problem) &&
            kernels::convolutionLines(*problem, c.in("x").f(), nullptr, problem->bias ? c.in("bias").f() : nullptr, c.out().f(), w.lines))
            return nullptr;
    }
    unpacked.resize(w.count());
    kernels::unpackLinesWeights(*w.lines, unpacked.data());
    return unpacked.data();
}

void addBias(const OpContext& c, float* y, std::size_t n, std::size_t cout, std::size_t plane) {
    if (!c.has("bias")) return;
    const float* b = c.in("bias").f();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t oc = 0; oc < cout; ++oc) {
            float* p = y + (i * cout + oc) * plane;
            const float v = b[oc];
            for (std::size_t e = 0; e < plane; ++e) p[e] += v;
        }
}

// What both convolutions read before their loops: the windows of the three spatial
// axes, plane and kernel sizes, channels per group, the data, and the output zeroed.
struct ConvRun {
    ConvRun(OpContext& c, const ConvShape& s, std::vector<Window> windows, const float* weight)
        : three(ops::asThree(std::move(windows))), a(three[0]), b(three[1]), e(three[2]),
          inPlane(static_cast<std::size_t>(a.in * b.in * e.in)),
          outPlane(static_cast<std::size_t>(a.out * b.out * e.out)),
          taps(static_cast<std::size_t>(a.kernel * b.kernel * e.kernel)),
          cg(s.cin / s.groups), og(s.cout / s.groups),
          x(c.in("x").f()), wt(weight), y(c.out().f()) {
        std::fill(y, y + s.n * s.cout * outPlane, 0.0f);
    }

    std::vector<Window> three;
    const Window &a, &b, &e;
    std::size_t inPlane, outPlane, taps, cg, og;
    const float* x;
    const float* wt;
    float* y;
};

void addConv(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const auto s = convShape(c, false);
        c.setOutput(0, c.in("x").dtype, outputShape(s, convWindows(c, s)));
    };
    d.run = [](OpContext& c) {
        const auto s = convShape(c, false);
        auto windows = convWindows(c, s);
        if (c.in("weight").halves) return pointwiseHalves(c, s, windows);
        if (c.in("weight").packed) return pointwisePanels(c, s, windows);
        kernels::Scratch<float> unpacked;
        const float* weight = plainWeight(c, s, windows, unpacked);
        if (!weight) return;
        if (libraryConvolution(c, s, windows, false, weight)) return;
        const ConvRun run(c, s, std::move(windows), weight);
        const Window &a = run.a, &b = run.b, &e = run.e;
        const std::size_t inPlane = run.inPlane, outPlane = run.outPlane, taps = run.taps;
        const std::size_t cg = run.cg, og = run.og;
        const float *x = run.x, *wt = run.wt;
        float* y = run.y;
        for (std::size_t n = 0; n < s.n; ++n)
            for (std::size_t oc = 0; oc < s.cout; ++oc) {
                const std::size_t g = oc / og;
                float* yp = y + (n * s.cout + oc) * outPlane;
                for (std::size_t ci = 0; ci < cg; ++ci) {
                    const float* xp = x + (n * s.cin + g * cg + ci) * inPlane;
                    const float* wk = wt + (oc * cg + ci) * taps;
                    for (std::int64_t ka = 0; ka < a.kernel; ++ka)
                        for (std::int64_t kb = 0; kb < b.kernel; ++kb)
                            for (std::int64_t ke = 0; ke < e.kernel; ++ke) {
                                const float wv = *wk++;
                                const std::int64_t offE = ke * e.dilation - e.before;
                                const auto [first, last] = ops::inside(e.out, e.stride, offE, e.in);
                                if (first >= last) continue;
                                for (std::int64_t oa = 0; oa < a.out; ++oa) {
                                    const std::int64_t ia = oa * a.stride + ka * a.dilation - a.before;
                                    if (ia < 0 || ia >= a.in) continue;
                                    for (std::int64_t ob = 0; ob < b.out; ++ob) {
                                        const std::int64_t ib = ob * b.stride + kb * b.dilation - b.before;
                                        if (ib < 0 || ib >= b.in) continue;
                                        const float* xr = xp + (ia * b.in + ib) * e.in;
                                        float* yr = yp + (oa * b.out + ob) * e.out;
                                        const std::int64_t st = e.stride;
                                        if (st == 1)
                                            for (std::int64_t oe = first; oe < last; ++oe) yr[oe] += wv * xr[oe + offE];
                                        else
                                            for (std::int64_t oe = first; oe < last; ++oe) yr[oe] += wv * xr[oe * st + offE];
                                    }
                                }
                            }
                }
            }
        addBias(c, y, s.n, s.cout, outPlane);
        kernels::applyActivation(y, s.n * s.cout * outPlane, kernels::activationNamed(c.text("fused_activation", "")));
    };
    r.add("conv", std::move(d));
}

// conv_transpose windows. The output extent is (in − 1)·s + ke − before − after for
// "valid" (no padding) and "custom"; in·s for "same" and "same_lower"; or the extents of
// `output_shape` when given. Where the output is given by "same" or by output_shape, the
// crop P = (in − 1)·s + ke − out is split with floor(P/2) at the start ("same_lower":
// ceil(P/2)) and the rest at the end; "custom" pads keep their own start. A negative P
// (outputs past every tap) starts at 0 and leaves the extra positions to the bias.
std::vector<Window> transposedWindows(const OpContext& c, const ConvShape& s) {
    const Shape in = ops::spatialOf(c.in("x").shape);
    const std::size_t S = in.size();
    const auto type = ops::padType(c, "valid");
    const auto strides = ops::perDimension(c, "strides", S, 1);
    const auto dilations = ops::perDimension(c, "dilations", S, 1);
    const auto pads = ops::padding(c, S);
    std::vector<std::int64_t> given;
    if (c.has("output_shape")) {
        given = c.integers("output_shape");
        if (given.size() != S + 2 && given.size() != S)
            c.fail("output_shape has " + std::to_string(given.size()) + " values, expected " + std::to_string(S + 2));
        if (given.size() == S + 2) {
            if (given[0] != static_cast<std::int64_t>(s.n) || given[1] != static_cast<std::int64_t>(s.cout))
                c.fail("output_shape does not match batch " + std::to_string(s.n) + " and " + std::to_string(s.cout) + " output channels");
            given.erase(given.begin(), given.begin() + 2);
        }
    }
    std::vector<Window> w(S);
    for (std::size_t i = 0; i < S; ++i) {
        Window& d = w[i];
        d.in = static_cast<std::int64_t>(in[i]);
        d.kernel = s.kernel[i];
        d.stride = strides[i];
        d.dilation = dilations[i];
        const std::int64_t full = (d.in - 1) * d.stride + d.effective();
        if (type == PadType::custom) {
            d.before = pads[2 * i];
            d.after = pads[2 * i + 1];
        }
        if (!given.empty()) d.out = given[i];
        else if (type == PadType::same || type == PadType::sameLower) d.out = d.in * d.stride;
        else d.out = full - d.before - d.after;
        if (type != PadType::custom) {
            const std::int64_t crop = std::max<std::int64_t>(0, full - d.out);
            d.before = type == PadType::sameLower ? (crop + 1) / 2 : crop / 2;
            d.after = crop - d.before;
        }
        if (d.in == 0 || d.out < 1) c.fail("output extent " + std::to_string(d.out) + " of spatial dimension " + std::to_string(i) + " is empty");
    }
    return w;
}

void addConvTranspose(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const auto s = convShape(c, true);
        c.setOutput(0, c.in("x").dtype, outputShape(s, transposedWindows(c, s)));
    };
    d.run = [](OpContext& c) {
        const auto s = convShape(c, true);
        auto windows = transposedWindows(c, s);
        if (libraryConvolution(c, s, windows, true, c.in("weight").f())) return;
        const ConvRun run(c, s, std::move(windows), c.in("weight").f());
        const Window &a = run.a, &b = run.b, &e = run.e;
        const std::size_t inPlane = run.inPlane, outPlane = run.outPlane, taps = run.taps;
        const std::size_t cg = run.cg, og = run.og;
        const float *x = run.x, *wt = run.wt;
        float* y = run.y;
        // Scatter form: input position i and tap k add to output i·s + k·d − before.
        for (std::size_t n = 0; n < s.n; ++n)
            for (std::size_t oc = 0; oc < s.cout; ++oc) {
                const std::size_t g = oc / og, ocl = oc % og;
                float* yp = y + (n * s.cout + oc) * outPlane;
                for (std::size_t ci = 0; ci < cg; ++ci) {
                    const std::size_t ic = g * cg + ci;
                    const float* xp = x + (n * s.cin + ic) * inPlane;
                    const float* wk = wt + (ic * og + ocl) * taps;
                    for (std::int64_t ka = 0; ka < a.kernel; ++ka)
                        for (std::int64_t kb = 0; kb < b.kernel; ++kb)
                            for (std::int64_t ke = 0; ke < e.kernel; ++ke) {
                                const float wv = *wk++;
                                const std::int64_t offE = ke * e.dilation - e.before;
                                const auto [first, last] = ops::inside(e.in, e.stride, offE, e.out);
                                if (first >= last) continue;
                                for (std::int64_t ia = 0; ia < a.in; ++ia) {
                                    const std::int64_t oa = ia * a.stride + ka * a.dilation - a.before;
                                    if (oa < 0 || oa >= a.out) continue;
                                    for (std::int64_t ib = 0; ib < b.in; ++ib) {
                                        const std::int64_t ob = ib * b.stride + kb * b.dilation - b.before;
                                        if (ob < 0 || ob >= b.out) continue;
                                        const float* xr = xp + (ia * b.in + ib) * e.in;
                                        float* yr = yp + (oa * b.out + ob) * e.out;
                                        const std::int64_t st = e.stride;
                                        for (std::int64_t ie = first; ie < last; ++ie) yr[ie * st + offE] += wv * xr[ie];
                                    }
                                }
                            }
                }
            }
        addBias(c, y, s.n, s.cout, outPlane);
        kernels::applyActivation(y, s.n * s.cout * outPlane, kernels::activationNamed(c.text("fused_activation", "")));
    };
    r.add("conv_transpose", std::move(d));
}

// pad: the last len(pad)/2 dimensions, (before, after) per dimension in order.
// "reflect" mirrors without repeating the edge (each pad at most extent − 1),
// "replicate" repeats the edge, "constant" fills constant_val.
enum class PadMode { constant, reflect, replicate };

struct PadPlan {
    PadMode mode = PadMode::constant;
    std::vector<std::int64_t> before, after;  // per dimension of x (zeros for unpadded ones)
    Shape out;
};

PadPlan padPlan(const OpContext& c) {
    const Tensor& x = c.in("x");
    if (!isFloat(x.dtype)) c.fail("x must be fp16 or fp32");
    PadPlan p;
    const std::string mode = c.text("mode", "constant");
    if (mode == "constant") p.mode = PadMode::constant;
    else if (mode == "reflect") p.mode = PadMode::reflect;
    else if (mode == "replicate") p.mode = PadMode::replicate;
    else c.fail("mode '" + mode + "' is not one of constant, reflect, replicate");
    const auto pads = c.integers("pad");
    if (pads.size() % 2 != 0 || pads.size() > 2 * x.rank())
        c.fail("pad has " + std::to_string(pads.size()) + " values, expected an even count up to " + std::to_string(2 * x.rank()));
    const std::size_t padded = pads.size() / 2, first = x.rank() - padded;
    p.before.assign(x.rank(), 0);
    p.after.assign(x.rank(), 0);
    p.out = x.shape;
    for (std::size_t j = 0; j < padded; ++j) {
        const std::size_t dim = first + j;
        const std::int64_t b = pads[2 * j], a = pads[2 * j + 1];
        const auto extent = static_cast<std::int64_t>(x.shape[dim]);
        if (b < 0 || a < 0) c.fail("pad must not be negative, not " + std::to_string(b < 0 ? b : a));
        if (p.mode == PadMode::reflect && (b > extent - 1 || a > extent - 1))
            c.fail("reflect pad of dimension " + std::to_string(dim) + " must be at most " + std::to_string(extent - 1) + " (its extent less one)");
        if (p.mode == PadMode::replicate && extent == 0 && (a > 0 || b > 0))
            c.fail("replicate cannot pad the empty dimension " + std::to_string(dim));
        p.before[dim] = b;
        p.after[dim] = a;
        p.out[dim] = static_cast<std::size_t>(extent + b + a);
    }
    return p;
}

void addPad(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const auto p = padPlan(c);
        if (c.has("constant_val")) c.number("constant_val", 0.0);
        c.setOutput(0, c.in("x").dtype, p.out);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const auto p = padPlan(c);
        const float fill = static_cast<float>(c.number("constant_val", 0.0));
        const std::size_t rank = x.rank(), total = elementCount(p.out);
        float* y = c.out().f();
        if (total == 0) return;
        if (rank == 0) {
            y[0] = x.f()[0];
            return;
        }
        // Per dimension, the source coordinate of each output coordinate (−1: fill).
        std::vector<std::vector<std::int64_t>> source(rank);
        for (std::size_t dim = 0; dim < rank; ++dim) {
            const auto extent = static_cast<std::int64_t>(x.shape[dim]);
            for (std::size_t o = 0; o < p.out[dim]; ++o) {
                std::int64_t i = static_cast<std::int64_t>(o) - p.before[dim];
                if (i < 0 || i >= extent) {
                    if (p.mode == PadMode::constant) i = -1;
                    else if (p.mode == PadMode::replicate) i = std::clamp<std::int64_t>(i, 0, extent - 1);
                    else i = i < 0 ? -i : 2 * (extent - 1) - i;
                }
                source[dim].push_back(i);
            }
        }
        const Shape strides = ops::rowMajor(x.shape);
        const float* xs = x.f();
        const std::size_t inner = p.out[rank - 1];
        const auto& lastMap = source[rank - 1];
        // A row's middle [middle, end) is a run of the source row, copied as one.
        const auto middle = static_cast<std::size_t>(std::min<std::int64_t>(p.before[rank - 1], static_cast<std::int64_t>(inner)));
        const std::size_t end = middle + std::min(x.shape[rank - 1], inner - middle);
        // Rows of the result, split among the prediction's threads.
        kernels::forRanges(total / inner, std::max<std::size_t>(1, ops::kElementsPerThread / inner), [&](std::size_t first, std::size_t last) {
            std::vector<std::size_t> idx(rank, 0);
            for (std::size_t dim = rank - 1, row = first; dim-- > 0;) {
                idx[dim] = row % p.out[dim];
                row /= p.out[dim];
            }
            for (std::size_t o = first * inner; o < last * inner; o += inner) {
                bool outside = false;
                std::size_t base = 0;
                for (std::size_t dim = 0; dim + 1 < rank; ++dim) {
                    const std::int64_t i = source[dim][idx[dim]];
                    if (i < 0) outside = true;
                    else base += static_cast<std::size_t>(i) * strides[dim];
                }
                if (outside) {
                    std::fill_n(y + o, inner, fill);
                } else {
                    auto edge = [&](std::size_t from, std::size_t to) {
                        for (std::size_t j = from; j < to; ++j) {
                            const std::int64_t i = lastMap[j];
                            y[o + j] = i < 0 ? fill : xs[base + static_cast<std::size_t>(i)];
                        }
                    };
                    edge(0, middle);
                    std::copy_n(xs + base, end - middle, y + o + middle);
                    edge(end, inner);
                }
                for (std::size_t dim = rank - 1; dim-- > 0;) {
                    if (++idx[dim] < p.out[dim]) break;
                    idx[dim] = 0;
                }
            }
        });
    };
    r.add("pad", std::move(d));
}

}  // namespace

namespace ops {

bool convolutionChain(const OpContext& first, const OpContext& depthwise) {
    const auto s = convShape(first, false), t = convShape(depthwise, false);
    const auto p = problemOf(first, s, convWindows(first, s), false), d = problemOf(depthwise, t, convWindows(depthwise, t), false);
    if (!p || !d) return false;
    kernels::ConvProblem between = *p, last = *d;
    // Each op's result as the op alone would leave it: rounded to halves when fp16.
    between.roundHalves = first.out().dtype == DType::fp16;
    last.roundHalves = ops::resultToRound(depthwise) != nullptr;
    if (!kernels::convolutionPlaneChain(between, first.in("x").f(), first.in("weight").f(), p->bias ? first.in("bias").f() : nullptr, last,
                                        depthwise.in("weight").f(), d->bias ? depthwise.in("bias").f() : nullptr, depthwise.out().f()))
        return false;
    if (last.roundHalves) depthwise.roundedToHalves();
    return true;
}

}  // namespace ops

void registerConvolutionOps(OpRegistry& r) {
    addConv(r);
    addConvTranspose(r);
    addPad(r);
}

}  // namespace platform::ml::mlprogram
