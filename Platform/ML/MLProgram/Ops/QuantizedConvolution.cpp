// conv_quantized (opset 15 only): a convolution whose uint8 weight is dequantized once,
// then applied like conv (strides, dilations, pad_type, pad, groups, 1 to 3 spatial
// dimensions). quantization_type "linear": w = q·quant_scale + quant_bias, each a scalar
// or one value per output channel; "lut": w = quant_scale[q], quant_scale holding the
// 2^nbits entries of the table (the documentation does not spell this mode out). Direct
// loops in float: no converter emits this op any more, so it is kept simple.
#include "Platform/ML/MLProgram/OpFamilies.h"
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"
#include "Platform/ML/MLProgram/Ops/Spatial.h"

namespace platform::ml::mlprogram {

namespace {

// Shape facts that infer and run each rebuild through geometryOf from the same inputs, so the
// output run fills has the shape infer declared.
struct Geometry {
    std::vector<ops::Window> w;  // three windows, trivial ones first
    std::size_t groups = 1, cin = 0, cout = 0;
    Shape out;
};

// Checks x and weight, takes the channel counts from x's dimension 1 and weight's dimension 0 and
// the kernel from weight's trailing dimensions, then places windows through forwardWindows with
// strides, dilations, pad_type (default "valid") and pad; the output is [N, cout, one extent per
// window].
Geometry geometryOf(const OpContext& c) {
    const Tensor& x = c.in("x");
    const Tensor& weight = c.in("weight");
    if (x.rank() < 3 || x.rank() > 5) c.fail("x must be [N, C, *D] with 1 to 3 spatial dimensions");
    if (weight.rank() != x.rank()) c.fail("weight must have the rank of x");
    if (weight.dtype != DType::uint8) c.fail("weight must be uint8");
    const std::size_t spatial = x.rank() - 2;
    Geometry g;
    const std::int64_t groups = c.integer("groups", 1);
    if (groups < 1) c.fail("groups must be at least 1");
    g.groups = static_cast<std::size_t>(groups);
    g.cin = x.shape[1];
    g.cout = weight.shape[0];
    // Example: cin 6 in 3 groups needs weight.shape[1] == 2, and cout must divide by 3 as well
    // (cout 9 gives 3 output channels per group).
    if (g.cin % g.groups || g.cout % g.groups || weight.shape[1] != g.cin / g.groups)
        c.fail("weight " + describe(weight.shape) + " does not fit " + std::to_string(g.cin) + " channels in " + std::to_string(g.groups) + " groups");
    std::vector<std::int64_t> kernel;
    for (std::size_t d = 0; d < spatial; ++d) kernel.push_back(static_cast<std::int64_t>(weight.shape[2 + d]));
    auto windows = ops::forwardWindows(c, ops::spatialOf(x.shape), kernel, ops::perDimension(c, "strides", spatial, 1),
                                       ops::perDimension(c, "dilations", spatial, 1), ops::padType(c, "valid"), ops::padding(c, spatial));
    g.out = {x.shape[0], g.cout};
    for (const auto& w : windows) g.out.push_back(static_cast<std::size_t>(w.out));
    // asThree brings the windows to three, so run needs a single triple loop for 1, 2 or 3 spatial
    // dimensions.
    g.w = ops::asThree(std::move(windows));
    return g;
}

// The dequantized weight, in float.
std::vector<float> weightOf(const OpContext& c, std::size_t cout) {
    const Tensor& q = c.in("weight");
    const Tensor& scale = c.in("quant_scale");
    const std::string type = c.text("quantization_type", "linear");
    std::vector<float> w(q.count());
    // Elements per output channel: weight [4, 2, 3, 3] gives 72 / 4 = 18, so element k belongs to
    // channel k / 18.
    const std::size_t perChannel = cout ? q.count() / cout : 0;
    if (type == "linear") {
        const Tensor& bias = c.in("quant_bias");
        // Scale and bias are checked on their own, so a scalar scale may go with a per-channel
        // bias; a count of 1 always reads index 0.
        for (const Tensor* p : {&scale, &bias})
            if (p->count() != 1 && p->count() != cout) c.fail("quant_scale and quant_bias must be scalars or one value per output channel");
        for (std::size_t k = 0; k < w.size(); ++k) {
            const std::size_t ch = k / perChannel;
            // Example: q = 200, scale 0.02, bias −2 gives 200·0.02 − 2 = 2.0.
            w[k] = static_cast<float>(q.i()[k]) * static_cast<float>(scale.number(scale.count() == 1 ? 0 : ch)) +
                   static_cast<float>(bias.number(bias.count() == 1 ? 0 : ch));
        }
    } else if (type == "lut") {
        const std::int64_t bits = c.integer("nbits", 8);
        // Example: nbits 4 needs exactly 16 entries in quant_scale.
        if (bits < 1 || bits > 8 || scale.count() != (std::size_t{1} << bits)) c.fail("a lut needs 2^nbits entries in quant_scale");
        for (std::size_t k = 0; k < w.size(); ++k) {
            const auto at = static_cast<std::size_t>(q.i()[k]);
            // With nbits below 8 a uint8 value can lie past the table (20 with nbits 4), and this
            // fails rather than reading beyond quant_scale.
            if (at >= scale.count()) c.fail("weight index out of the lut");
            w[k] = static_cast<float>(scale.number(at));
        }
    } else {
        c.fail("unknown quantization_type '" + type + "'");
    }
    return w;
}

}  // namespace

void registerQuantizedConvolutionOps(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        if (c.opset() > 15) c.fail("exists in opset ios15 only");
        const Tensor& x = c.in("x");
        if (!isFloat(x.dtype)) c.fail("x must be fp16 or fp32");
        const Geometry g = geometryOf(c);
        if (c.has("bias") && c.in("bias").count() != g.cout) c.fail("bias must hold one value per output channel");
        c.setOutput(0, x.dtype, g.out);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Geometry g = geometryOf(c);
        // The weight is dequantized once per run, before the loops, not per output element.
        const std::vector<float> w = weightOf(c, g.cout);
        const Tensor* bias = c.has("bias") ? &c.in("bias") : nullptr;
        const ops::Window &a = g.w[0], &b = g.w[1], &e = g.w[2];
        // Output channel oc reads only its group's cg input channels: cin 6, cout 9, groups 3 give
        // cg 2 and og 3, so oc 4 is in group 1 and reads input channels 2 and 3.
        const std::size_t cg = g.cin / g.groups, og = g.cout / g.groups;
        const auto ka = static_cast<std::size_t>(a.kernel), kb = static_cast<std::size_t>(b.kernel), ke = static_cast<std::size_t>(e.kernel);
        float* out = c.out().f();
        // o advances in the loop nesting order, which is row-major [N, cout, a, b, e].
        std::size_t o = 0;
        for (std::size_t n = 0; n < x.shape[0]; ++n)
            for (std::size_t oc = 0; oc < g.cout; ++oc) {
                const std::size_t group = oc / og;
                for (std::int64_t pa = 0; pa < a.out; ++pa)
                    for (std::int64_t pb = 0; pb < b.out; ++pb)
                        for (std::int64_t pe = 0; pe < e.out; ++pe) {
                            float sum = bias ? static_cast<float>(bias->number(oc)) : 0.0f;
                            for (std::size_t ic = 0; ic < cg; ++ic) {
                                const std::size_t channel = n * g.cin + group * cg + ic;
                                for (std::size_t i = 0; i < ka; ++i) {
                                    // Input coordinate = output position·stride + tap·dilation −
                                    // before; taps falling in the padding are skipped, so padding
                                    // adds nothing, as zeros would. Example: stride 2, before 1,
                                    // pa 0, tap 0 gives −1 and is skipped.
                                    const std::int64_t ia = pa * a.stride + static_cast<std::int64_t>(i) * a.dilation - a.before;
                                    if (ia < 0 || ia >= a.in) continue;
                                    for (std::size_t j = 0; j < kb; ++j) {
                                        const std::int64_t ib = pb * b.stride + static_cast<std::int64_t>(j) * b.dilation - b.before;
                                        if (ib < 0 || ib >= b.in) continue;
                                        for (std::size_t k = 0; k < ke; ++k) {
                                            const std::int64_t ie = pe * e.stride + static_cast<std::int64_t>(k) * e.dilation - e.before;
                                            if (ie < 0 || ie >= e.in) continue;
                                            // Row-major offset into x seen as [N·cin, a.in, b.in,
                                            // e.in]; channel already includes the batch.
                                            const std::size_t at = ((channel * static_cast<std::size_t>(a.in) + static_cast<std::size_t>(ia)) *
                                                                         static_cast<std::size_t>(b.in) + static_cast<std::size_t>(ib)) *
                                                                        static_cast<std::size_t>(e.in) + static_cast<std::size_t>(ie);
                                            // The weight is indexed row-major as [cout, cg, ka,
                                            // kb, ke].
                                            sum += x.f()[at] * w[(((oc * cg + ic) * ka + i) * kb + j) * ke + k];
                                        }
                                    }
                                }
                            }
                            out[o++] = sum;
                        }
            }
    };
    r.add("conv_quantized", std::move(d));
}

}  // namespace platform::ml::mlprogram
