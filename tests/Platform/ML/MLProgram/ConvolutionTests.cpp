// conv, conv_transpose and pad over one-statement programs, against plain reference
// loops written here. Each case states its output extents and the padding placed before
// the first element, so a wrong split of "same" padding shows as a shape or value fault.
#include "Platform/ML/MLProgram/Program.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"
#include "tests/Platform/ML/MLProgram/ProgramHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;

// Every element is checked against a tolerance relative to its expected magnitude: fp16 allows
// 2e-3 and fp32 1e-5, scaled by max(1, |want|). For example, an fp16 result expected near 4.0 may
// be off by up to 8e-3, while one near 0.2 keeps the floor of 2e-3. The count is asserted first,
// so a size mismatch stops the check before any element is indexed.
void expectClose(const Tensor& got, const std::vector<double>& want, DType type) {
    ASSERT_EQ(got.count(), want.size());
    for (std::size_t e = 0; e < want.size(); ++e) {
        const double tol = (type == DType::fp16 ? 2e-3 : 1e-5) * std::max(1.0, std::fabs(want[e]));
        EXPECT_NEAR(got.f()[e], want[e], tol) << "element " << e;
    }
}

// The message of the error that loading and running the program gives ("" when none).
std::string failure(const std::string& params, const std::string& body, const std::string& outputs, const TensorMap& inputs,
                    const std::string& opset = "ios18") {
    // Only ProgramError is caught; any other exception leaves this helper and fails the calling
    // test. A run that loads and completes returns the empty string, so callers compare against ""
    // to mean success.
    try {
        runProgram(params, body, outputs, inputs, opset);
    } catch (const ProgramError& e) {
        // Every expected failure here is a load-time rejection, so an error of any other kind is
        // reported even when its message matches.
        EXPECT_EQ(e.kind(), ProgramError::Kind::invalidProgram) << e.what();
        return e.what();
    }
    return "";
}

// One convolution case for both conv and conv_transpose. Spatial vectors hold one entry per axis,
// one to three. The out and before fields are the expectations the references are driven by, not
// values computed from the rest.
struct ConvCase {
    const char* name;
    DType type;
    std::size_t n, cin, cout;
    int groups;
    std::vector<int> in, kernel, strides, dilations;
    const char* padType;
    std::vector<int> pad;  // given only for "custom"
    bool bias;
    std::vector<int> out, before;  // expected extents and leading padding
    const char* opset = "ios18";
};

// y[n, oc, o] = bias[oc] + Σ_c Σ_k x[n, g·Cg + c, o·s + k·d − before] · w[oc, c, k]
std::vector<double> referenceConv(const ConvCase& c, const Tensor& x, const Tensor& w, const Tensor* bias) {
    // The loops below always walk three spatial axes. The second argument to three is the value an
    // absent axis needs: 1 for extents, kernels, strides and dilations, and 0 for leading padding.
    // With those values the extra loops run once and contribute nothing to the indices.
    const auto in = three(c.in, 1), k = three(c.kernel, 1), s = three(c.strides, 1), d = three(c.dilations, 1);
    const auto b = three(c.before, 0), out = three(c.out, 1);
    // Example: cin 4, cout 6 and groups 2 give cg 2 and og 3. Output channel 4 is then in group 4
    // / 3 = 1 and reads input channels 2 and 3.
    const std::size_t cg = c.cin / static_cast<std::size_t>(c.groups), og = c.cout / static_cast<std::size_t>(c.groups);
    std::vector<double> y;
    for (std::size_t n = 0; n < c.n; ++n)
        for (std::size_t oc = 0; oc < c.cout; ++oc)
            for (int o0 = 0; o0 < out[0]; ++o0)
                for (int o1 = 0; o1 < out[1]; ++o1)
                    for (int o2 = 0; o2 < out[2]; ++o2) {
                        // Bias enters the sum before the taps. Passing nullptr makes the sum start
                        // at zero, which matches a call that omits bias.
                        double sum = bias ? bias->f()[oc] : 0.0;
                        for (std::size_t ci = 0; ci < cg; ++ci)
                            for (int k0 = 0; k0 < k[0]; ++k0)
                                for (int k1 = 0; k1 < k[1]; ++k1)
                                    for (int k2 = 0; k2 < k[2]; ++k2) {
                                        // Input position for output o and tap k. In "1-D custom,
                                        // stride 2, dilation 2" with before 2, output 0 at tap 0
                                        // reads position -2 and is skipped. Tap 1 reads position
                                        // 0.
                                        const int i0 = o0 * s[0] + k0 * d[0] - b[0], i1 = o1 * s[1] + k1 * d[1] - b[1],
                                                  i2 = o2 * s[2] + k2 * d[2] - b[2];
                                        if (i0 < 0 || i0 >= in[0] || i1 < 0 || i1 >= in[1] || i2 < 0 || i2 >= in[2]) continue;
                                        // The flat batch-and-channel row of x in NC... layout:
                                        // batch n, then the first channel of group oc / og offset
                                        // by ci.
                                        const std::size_t xc = n * c.cin + (oc / og) * cg + ci;
                                        const float xv = x.f()[((xc * in[0] + i0) * in[1] + i1) * in[2] + i2];
                                        // The weight layout is [cout, cin / groups, kernel...], so
                                        // a weight row is indexed by output channel and by the
                                        // channel within the group.
                                        const float wv = w.f()[(((oc * cg + ci) * k[0] + k0) * k[1] + k1) * k[2] + k2];
                                        sum += static_cast<double>(xv) * wv;
                                    }
                        // No activation is applied. Values are pushed in the same N, C, spatial
                        // order as the output tensor's flat storage, so expectClose can compare
                        // element by element.
                        y.push_back(sum);
                    }
    return y;
}

// Builds [a, b, rest...], the N-and-channel-first shape used for x, weight and y.
Shape shapeOf(std::size_t a, std::size_t b, const std::vector<int>& rest) {
    Shape s{a, b};
    for (int v : rest) s.push_back(static_cast<std::size_t>(v));
    return s;
}

// Assembles the op's argument text. The bias argument appears only when the case asks for it, and
// pad only when the case lists values (the "custom" cases). The extra text, such as output_shape,
// goes just before the closing parenthesis.
std::string convCall(const char* op, const ConvCase& c, const std::string& extra = "") {
    std::string call = std::string(op) + "(x = x, weight = weight" + (c.bias ? ", bias = bias" : "") + ", strides = " + intList(c.strides) +
                       ", dilations = " + intList(c.dilations) + ", pad_type = string(\"" + c.padType + "\")";
    if (!c.pad.empty()) call += ", pad = " + intList(c.pad);
    call += ", groups = int32(" + std::to_string(c.groups) + ")" + extra + ")";
    return call;
}

TEST(MLProgramConvolution, ConvOverEveryPadTypeWithGroupsStridesAndDilations) {
    // Worked "same" split for the third and fourth cases: extent 7, kernel 4 and stride 2 give out
    // = ceil(7/2) = 4. The total pad is (4 - 1)·2 + 4 - 7 = 3, so "same" puts 1 before and
    // "same_lower" puts 2 before. For the stride-3, kernel-2 case, out is 3 and the total pad is
    // 2·3 + 2 - 7 = 1, which "same" places entirely after.
    const std::vector<ConvCase> cases = {
        {"1-D valid", DType::fp32, 1, 2, 3, 1, {7}, {3}, {1}, {1}, "valid", {}, false, {5}, {0}},
        {"1-D custom, stride 2, dilation 2, 2 groups", DType::fp32, 2, 4, 6, 2, {9}, {3}, {2}, {2}, "custom", {2, 1}, true, {4}, {2}},
        {"1-D same puts the odd pad at the end", DType::fp32, 1, 2, 2, 1, {7}, {4}, {2}, {1}, "same", {}, true, {4}, {1}},
        {"1-D same_lower puts it at the start", DType::fp32, 1, 2, 2, 1, {7}, {4}, {2}, {1}, "same_lower", {}, true, {4}, {2}},
        {"1-D same with a stride longer than the kernel", DType::fp32, 1, 1, 2, 1, {7}, {2}, {3}, {1}, "same", {}, false, {3}, {0}},
        {"2-D same fp16, dilation and stride per axis", DType::fp16, 1, 3, 4, 1, {5, 6}, {3, 2}, {1, 2}, {2, 1}, "same", {}, true, {5, 3}, {2, 0}},
        {"2-D depthwise, asymmetric custom pads", DType::fp32, 2, 3, 3, 3, {4, 5}, {3, 3}, {1, 1}, {1, 1}, "custom", {1, 0, 0, 2}, true, {3, 5}, {1, 0}},
        {"2-D same_lower fp16, stride 2", DType::fp16, 1, 2, 4, 2, {5, 5}, {2, 3}, {2, 2}, {1, 1}, "same_lower", {}, false, {3, 3}, {1, 1}},
        {"3-D valid", DType::fp32, 1, 2, 2, 1, {3, 4, 3}, {2, 2, 2}, {1, 2, 1}, {1, 1, 1}, "valid", {}, true, {2, 2, 2}, {0, 0, 0}},
        {"1-D conv in an ios15 function", DType::fp16, 1, 2, 3, 1, {6}, {2}, {1}, {1}, "custom", {1, 1}, true, {7}, {1}, "ios15"},
        // Small convolutions along one axis run as products across output channels in
        // blocks of 32 and 8, four positions at a time and the rest one by one; below
        // eight output channels per group as dot products.
        {"1-D 40 channels, frames with context, stride 32", DType::fp32, 3, 1, 40, 1, {200}, {64}, {32}, {1}, "valid", {}, true, {5}, {0}},
        {"1-D 2 groups of 12, pads on both sides, stride 2", DType::fp32, 2, 16, 24, 2, {9}, {3}, {2}, {1}, "custom", {1, 2}, true, {5}, {1}},
        {"1-D 16 channels, dilation 3 past the end", DType::fp32, 1, 5, 16, 1, {11}, {3}, {1}, {3}, "custom", {2, 3}, false, {10}, {2}},
        {"1-D pointwise to one channel", DType::fp32, 8, 33, 1, 1, {1}, {1}, {1}, {1}, "valid", {}, true, {1}, {0}},
        {"1-D 3 channels from 7, stride 3 kernel 5", DType::fp32, 2, 7, 3, 1, {20}, {5}, {3}, {1}, "same", {}, true, {7}, {1}},
        {"1-D fp16 with 8 channels", DType::fp16, 1, 4, 8, 1, {13}, {3}, {1}, {1}, "same", {}, true, {13}, {1}},
        // Over two axes with one input channel per output channel: row updates over the
        // rows split into their stride's phases, 32, 8 and single outputs at a time.
        {"2-D one input channel, stride 2 (a front end)", DType::fp32, 1, 1, 12, 1, {21, 83}, {3, 3}, {2, 2}, {1, 1}, "custom", {1, 1, 1, 1}, true, {11, 42}, {1, 1}},
        {"2-D depthwise, stride 3 and 2, dilation 2, uneven pads", DType::fp32, 2, 4, 8, 4, {13, 40}, {3, 2}, {3, 2}, {2, 2}, "custom", {2, 0, 3, 1}, true, {4, 21}, {2, 3}},
        {"1-D above the small size (the library)", DType::fp32, 8, 8, 64, 1, {300}, {3}, {1}, {1}, "same", {}, true, {300}, {1}},
    };
    // The seed advances with every tensor, so each tensor gets different values while every run is
    // reproducible.
    unsigned seed = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A conv weight is [cout, cin / groups, kernel...]. The transposed test below swaps its
        // first two axes.
        const Shape xs = shapeOf(c.n, c.cin, c.in), ws = shapeOf(c.cout, c.cin / static_cast<std::size_t>(c.groups), c.kernel);
        const Shape ys = shapeOf(c.n, c.cout, c.out);
        // A bias tensor is always made and always fed as an input. Only cases with bias name it in
        // the call, and the reference gets nullptr otherwise.
        const Tensor x = numbers(c.type, xs, seed++), w = numbers(c.type, ws, seed++), b = numbers(c.type, {c.cout}, seed++);
        const auto out = runProgram(typeText(c.type, xs) + " x, " + typeText(c.type, ws) + " weight, " + typeText(c.type, {c.cout}) + " bias",
                                    "    " + typeText(c.type, ys) + " y = " + convCall("conv", c) + "[name = string(\"y\")];", "y",
                                    {{"x", x}, {"weight", w}, {"bias", b}}, c.opset);
        // Asserting the shape first stops the whole test on a mismatch, before the element
        // comparison reads the values.
        ASSERT_EQ(out.at("y").shape, ys);
        EXPECT_EQ(out.at("y").dtype, c.type);
        expectClose(out.at("y"), referenceConv(c, x, w, c.bias ? &b : nullptr), c.type);
    }
}

// Gather form of the scatter definition: y[n, g·Og + oc, o] sums every input position i
// and tap k with i·s + k·d − before = o.
std::vector<double> referenceTransposed(const ConvCase& c, const Tensor& x, const Tensor& w, const Tensor* bias) {
    // Transposed reference in gather form. It visits every input position and tap for each output,
    // which is quadratic but small enough for these cases.
    const auto in = three(c.in, 1), k = three(c.kernel, 1), s = three(c.strides, 1), d = three(c.dilations, 1);
    const auto b = three(c.before, 0), out = three(c.out, 1);
    // Here cg counts input channels per group and og counts output channels per group, the same
    // ratios as for conv but read from the other side of the weight.
    const std::size_t cg = c.cin / static_cast<std::size_t>(c.groups), og = c.cout / static_cast<std::size_t>(c.groups);
    std::vector<double> y;
    for (std::size_t n = 0; n < c.n; ++n)
        for (std::size_t oc = 0; oc < c.cout; ++oc)
            for (int o0 = 0; o0 < out[0]; ++o0)
                for (int o1 = 0; o1 < out[1]; ++o1)
                    for (int o2 = 0; o2 < out[2]; ++o2) {
                        double sum = bias ? bias->f()[oc] : 0.0;
                        // g is the output channel's group and ocl its position within that group.
                        // These locate the weight entry, because the transposed weight is stored
                        // per input channel.
                        const std::size_t g = oc / og, ocl = oc % og;
                        for (std::size_t ci = 0; ci < cg; ++ci)
                            for (int i0 = 0; i0 < in[0]; ++i0)
                                for (int i1 = 0; i1 < in[1]; ++i1)
                                    for (int i2 = 0; i2 < in[2]; ++i2)
                                        for (int k0 = 0; k0 < k[0]; ++k0)
                                            for (int k1 = 0; k1 < k[1]; ++k1)
                                                for (int k2 = 0; k2 < k[2]; ++k2) {
                                                    // Only taps that land exactly on this output
                                                    // contribute. In "1-D valid, stride 2" with input 4
                                                    // and kernel 3, the output has (4 - 1)·2 + 3 = 9
                                                    // positions, and output 4 collects input 2 at tap 0
                                                    // and input 1 at tap 2.
                                                    if (i0 * s[0] + k0 * d[0] - b[0] != o0 || i1 * s[1] + k1 * d[1] - b[1] != o1 ||
                                                        i2 * s[2] + k2 * d[2] - b[2] != o2)
                                                        continue;
                                                    const std::size_t ic = g * cg + ci;
                                                    const float xv = x.f()[(((n * c.cin + ic) * in[0] + i0) * in[1] + i1) * in[2] + i2];
                                                    // The transposed weight layout is [cin, cout /
                                                    // groups, kernel...], indexed by the input channel
                                                    // ic and then the local output channel.
                                                    const float wv = w.f()[(((ic * og + ocl) * k[0] + k0) * k[1] + k1) * k[2] + k2];
                                                    sum += static_cast<double>(xv) * wv;
                                                }
                        y.push_back(sum);
                    }
    return y;
}

// "same" crops the full transposed length down to input·stride. Input 4, kernel 4 and stride 2
// give a full length of (4 - 1)·2 + 4 = 10, cropped to 8 by 1 at each end. Kernel 3 gives 9, and
// the single odd crop goes at the end for "same" and at the start for "same_lower".
TEST(MLProgramConvolution, ConvTransposeOverEveryPadTypeAndOutputShape) {
    struct Case {
        ConvCase conv;
        std::vector<int> outputShape;  // full shape, when given
    };
    const std::vector<Case> cases = {
        {{"1-D valid, stride 2", DType::fp32, 1, 2, 3, 1, {4}, {3}, {2}, {1}, "valid", {}, true, {9}, {0}}, {}},
        {{"1-D custom crops both ends, dilation 2, 2 groups", DType::fp32, 2, 4, 6, 2, {5}, {3}, {2}, {2}, "custom", {1, 2}, false, {10}, {1}}, {}},
        {{"1-D same: crop 2 split evenly", DType::fp32, 1, 2, 2, 1, {4}, {4}, {2}, {1}, "same", {}, true, {8}, {1}}, {}},
        {{"1-D same: odd crop 1 taken at the end", DType::fp32, 1, 1, 2, 1, {4}, {3}, {2}, {1}, "same", {}, false, {8}, {0}}, {}},
        {{"1-D same_lower: odd crop 1 taken at the start", DType::fp32, 1, 1, 2, 1, {4}, {3}, {2}, {1}, "same_lower", {}, false, {8}, {1}}, {}},
        {{"1-D same with a kernel shorter than the stride", DType::fp32, 1, 1, 1, 1, {3}, {2}, {3}, {1}, "same", {}, true, {9}, {0}}, {}},
        {{"2-D same fp16 with stride per axis", DType::fp16, 1, 3, 2, 1, {3, 4}, {3, 2}, {2, 1}, {1, 1}, "same", {}, true, {6, 4}, {0, 0}}, {}},
        {{"2-D custom, depthwise", DType::fp32, 1, 3, 3, 3, {3, 3}, {3, 3}, {2, 2}, {1, 1}, "custom", {1, 1, 0, 1}, true, {5, 6}, {1, 0}}, {}},
        {{"2-D output_shape adds a row and a column", DType::fp32, 1, 2, 2, 1, {3, 3}, {3, 3}, {2, 2}, {1, 1}, "valid", {}, false, {6, 6}, {0, 0}},
         {1, 2, 6, 6}},
        {{"3-D valid", DType::fp32, 1, 2, 2, 2, {2, 2, 3}, {2, 1, 2}, {1, 2, 1}, {1, 1, 1}, "valid", {}, true, {3, 3, 4}, {0, 0, 0}}, {}},
    };
    unsigned seed = 200;
    for (const auto& cc : cases) {
        const ConvCase& c = cc.conv;
        SCOPED_TRACE(c.name);
        // The transposed weight puts input channels first and output channels per group second.
        const Shape xs = shapeOf(c.n, c.cin, c.in), ws = shapeOf(c.cin, c.cout / static_cast<std::size_t>(c.groups), c.kernel);
        const Shape ys = shapeOf(c.n, c.cout, c.out);
        const Tensor x = numbers(c.type, xs, seed++), w = numbers(c.type, ws, seed++), b = numbers(c.type, {c.cout}, seed++);
        // output_shape is passed only when a case gives it. It is the full [N, C, spatial...]
        // shape.
        const std::string extra = cc.outputShape.empty() ? "" : ", output_shape = " + intList(cc.outputShape);
        const auto out = runProgram(typeText(c.type, xs) + " x, " + typeText(c.type, ws) + " weight, " + typeText(c.type, {c.cout}) + " bias",
                                    "    " + typeText(c.type, ys) + " y = " + convCall("conv_transpose", c, extra) + "[name = string(\"y\")];",
                                    "y", {{"x", x}, {"weight", w}, {"bias", b}}, c.opset);
        // The bias-less reference is chosen by c.bias, matching whether convCall named the bias
        // argument.
        ASSERT_EQ(out.at("y").shape, ys);
        expectClose(out.at("y"), referenceTransposed(c, x, w, c.bias ? &b : nullptr), c.type);
    }
}

// From ios17 the weight may have its own type; the output keeps x's.
TEST(MLProgramConvolution, HalfWeightsOnSingleInputFromIos17) {
    // With two channels in and out, groups 1 and one step of padding on each side, the same [2, 2,
    // 3] weight fits both ops. Both keep length 5: conv gives 5 + 2 - 3 + 1 = 5, and the
    // transposed op gives 4 + 3 - 2 = 5.
    const ConvCase c{"fp16 weight", DType::fp32, 1, 2, 2, 1, {5}, {3}, {1}, {1}, "custom", {1, 1}, false, {5}, {1}};
    const Tensor x = numbers(DType::fp32, {1, 2, 5}, 500), w = numbers(DType::fp16, {2, 2, 3}, 501);
    const std::string params = "tensor<fp32, [1, 2, 5]> x, tensor<fp16, [2, 2, 3]> weight";
    for (const char* op : {"conv", "conv_transpose"}) {
        SCOPED_TRACE(op);
        const std::string b = "    tensor<fp32, [1, 2, 5]> y = " + convCall(op, c) + "[name = string(\"y\")];";
        const auto out = runProgram(params, b, "y", {{"x", x}, {"weight", w}}, "ios17");
        // The output element type follows x, not the fp16 weight.
        EXPECT_EQ(out.at("y").dtype, DType::fp32);
        expectClose(out.at("y"), std::string(op) == "conv" ? referenceConv(c, x, w, nullptr) : referenceTransposed(c, x, w, nullptr), DType::fp32);
        // The same program under ios16 must be rejected at load for the mixed element types. No
        // inputs are needed because the failure comes before running.
        EXPECT_EQ(failure(params, b, "y", {}, "ios16"),
                  "op '" + std::string(op) + "' in function 'main' at line 4: inputs are fp32 and fp16, they must have one element type");
    }
}

TEST(MLProgramConvolution, BadConvolutionParametersFailTheLoad) {
    struct Case {
        const char* name;
        std::string op, params, opset, message;
    };
    // Shared parameters for most cases: x is [1, 4, 6] and the weight is [2, 4, 3], so 2 output
    // channels, 4 input channels per group and kernel 3.
    const std::string x = "tensor<fp32, [1, 4, 6]> x, tensor<fp32, [2, 4, 3]> weight";
    // Worked numbers: dilation 4 stretches kernel 3 to (3 - 1)·4 + 1 = 9, which exceeds extent 6.
    // In the crop case, input 1 and kernel 3 give a full length of 3, and cropping 4 + 4 leaves 3
    // - 8 = -5.
    const std::vector<Case> cases = {
        {"unknown pad_type", "conv(x = x, weight = weight, pad_type = string(\"full\"))", x, "ios18",
         "pad_type 'full' is not one of valid, same, same_lower, custom"},
        {"same_lower before ios16", "conv(x = x, weight = weight, pad_type = string(\"same_lower\"))", x, "ios15",
         "pad_type 'same_lower' needs opset ios16 or later"},
        {"kernel wider than the input", "conv(x = x, weight = weight, pad_type = string(\"valid\"), dilations = tensor<int32, [1]>([4]))", x,
         "ios18", "kernel extent 9 exceeds the padded input extent 6 of spatial dimension 0"},
        {"zero stride", "conv(x = x, weight = weight, strides = tensor<int32, [1]>([0]))", x, "ios18", "strides must be 1 or more, not 0"},
        {"strides of the wrong length", "conv(x = x, weight = weight, strides = tensor<int32, [2]>([1, 1]))", x, "ios18",
         "strides has 2 values, expected 1"},
        {"negative pad", "conv(x = x, weight = weight, pad_type = string(\"custom\"), pad = tensor<int32, [2]>([-1, 0]))", x, "ios18",
         "pad must not be negative, not -1"},
        {"groups not dividing the channels", "conv(x = x, weight = weight, groups = int32(3))", x, "ios18",
         "input channels 4 are not divisible by groups 3"},
        {"weight channels disagree", "conv(x = x, weight = weight, groups = int32(2))", x, "ios18",
         "weight [2, 4, 3] does not match x [1, 4, 6] with groups 2"},
        {"bias of the wrong size", "conv(x = x, weight = weight, bias = weight)", x, "ios18", "bias [2, 4, 3] does not match 2 output channels"},
        {"x without spatial dimensions", "conv(x = weight, weight = weight)", "tensor<fp32, [2, 4]> weight", "ios18",
         "x must have rank 3 to 5 ([N, C, 1 to 3 spatial dimensions]), not [2, 4]"},
        {"transposed weight of the wrong input channels", "conv_transpose(x = x, weight = weight)", x, "ios18",
         "weight [2, 4, 3] does not match x [1, 4, 6]"},
        {"output_shape of the wrong channels", "conv_transpose(x = x, weight = weight, output_shape = tensor<int32, [3]>([1, 5, 8]))",
         "tensor<fp32, [1, 2, 6]> x, tensor<fp32, [2, 4, 3]> weight", "ios18", "output_shape does not match batch 1 and 4 output channels"},
        {"transposed crop larger than the output", "conv_transpose(x = x, weight = weight, pad_type = string(\"custom\"), pad = tensor<int32, [2]>([4, 4]))",
         "tensor<fp32, [1, 2, 1]> x, tensor<fp32, [2, 4, 3]> weight", "ios18", "output extent -5 of spatial dimension 0 is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The op name is the text before the first parenthesis. The expected message is prefixed
        // with it.
        const std::string op = c.op.substr(0, c.op.find('('));
        const std::string message = failure(c.params, "    tensor<fp32, [1, 2, 4]> y = " + c.op + "[name = string(\"y\")];", "y", {}, c.opset);
        EXPECT_EQ(message, "op '" + op + "' in function 'main' at line 4: " + c.message);
    }
}

TEST(MLProgramConvolution, PadModesOverTheTrailingDimensions) {
    struct Case {
        const char* mode;
        DType type;
        Shape in;
        std::vector<int> pad;
        Shape out;
    };
    // Pad values are (before, after) pairs for the trailing dimensions, the first pair for the
    // first padded one. For example, {0, 1, 2, 0} on [2, 3, 4] grows dimension 1 to 3 + 1 = 4 and
    // dimension 2 to 2 + 4 = 6.
    const std::vector<Case> cases = {
        {"constant", DType::fp32, {2, 3, 4}, {1, 2}, {2, 3, 7}},
        {"constant", DType::fp16, {2, 3, 4}, {0, 1, 2, 0}, {2, 4, 6}},
        {"constant", DType::fp32, {2, 3}, {1, 0, 0, 2}, {3, 5}},
        {"reflect", DType::fp32, {2, 3, 4}, {3, 3}, {2, 3, 10}},
        {"reflect", DType::fp16, {1, 3, 4}, {2, 1, 1, 3}, {1, 6, 8}},
        {"replicate", DType::fp32, {2, 3, 4}, {2, 5}, {2, 3, 11}},
        {"replicate", DType::fp32, {2, 3, 2}, {1, 1, 0, 3, 2, 0}, {4, 6, 4}},
    };
    unsigned seed = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + dims(c.in) + " " + intList(c.pad));
        const Tensor x = numbers(c.type, c.in, seed++);
        const auto out = runProgram(typeText(c.type, c.in) + " x",
                                    "    " + typeText(c.type, c.out) + " y = pad(x = x, pad = " + intList(c.pad) + ", mode = string(\"" + c.mode +
                                        "\"), constant_val = " + std::string(dtypeName(c.type)) + "(0x1.8p+1))[name = string(\"y\")];",
                                    "y", {{"x", x}}, "ios18");
        ASSERT_EQ(out.at("y").shape, c.out);
        // Reference: map every output coordinate back to x, dimension by dimension.
        const std::size_t rank = c.in.size(), padded = c.pad.size() / 2;
        std::vector<float> want;
        for (std::size_t e = 0; e < elementCount(c.out); ++e) {
            // The output index is split into coordinates from the last dimension backwards, while
            // offset builds x's flat index using strides over x's extents.
            std::size_t rest = e, offset = 0, stride = 1;
            bool fill = false;
            for (std::size_t d = rank; d-- > 0;) {
                const long o = static_cast<long>(rest % c.out[d]);
                rest /= c.out[d];
                const long n = static_cast<long>(c.in[d]);
                long i = o;
                // This maps a padded dimension's coordinate back into x by subtracting its leading
                // pad, then applies the mode.
                if (d >= rank - padded) {
                    i = o - c.pad[2 * (d - (rank - padded))];
                    if (std::string(c.mode) == "constant" && (i < 0 || i >= n)) fill = true;
                    // Reflect mirrors about the edge without repeating it. With n = 4, position -2
                    // maps to 2 and position 5 maps to 2·3 - 5 = 1.
                    if (std::string(c.mode) == "reflect") i = i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i);
                    // Replicate repeats the nearest edge element.
                    if (std::string(c.mode) == "replicate") i = std::clamp(i, 0L, n - 1);
                }
                // Once a coordinate falls outside in constant mode, the offset is no longer used,
                // so it stops accumulating.
                if (!fill) offset += static_cast<std::size_t>(i) * stride;
                stride *= c.in[d];
            }
            want.push_back(fill ? 3.0f : x.f()[offset]);
        }
        // Padding only copies or fills values, so exact equality is expected even for fp16.
        EXPECT_EQ(valuesOf(out.at("y")), want);
    }

    // Bad parameters fail the load with the reason.
    struct Bad {
        std::string call, message;
    };
    // The rejections are checked on x [2, 4]. A pad list may hold at most 2·rank = 4 values and
    // must have an even count. Reflect on the last dimension (extent 4) allows at most 3 per side.
    const std::vector<Bad> bad = {
        {"pad(x = x, pad = tensor<int32, [2]>([4, 0]), mode = string(\"reflect\"))",
         "reflect pad of dimension 1 must be at most 3 (its extent less one)"},
        {"pad(x = x, pad = tensor<int32, [3]>([1, 1, 1]))", "pad has 3 values, expected an even count up to 4"},
        {"pad(x = x, pad = tensor<int32, [6]>([1, 1, 1, 1, 1, 1]))", "pad has 6 values, expected an even count up to 4"},
        {"pad(x = x, pad = tensor<int32, [2]>([0, -1]))", "pad must not be negative, not -1"},
        {"pad(x = x, pad = tensor<int32, [2]>([1, 1]), mode = string(\"circular\"))", "mode 'circular' is not one of constant, reflect, replicate"},
    };
    // Each bad call must fail at load with the op and line prefix followed by its reason.
    for (const auto& b : bad)
        EXPECT_EQ(failure("tensor<fp32, [2, 4]> x", "    tensor<fp32, [2, 4]> y = " + b.call + "[name = string(\"y\")];", "y", {}),
                  "op 'pad' in function 'main' at line 4: " + b.message)
            << b.call;
}

}  // namespace
}  // namespace platform::ml::mlprogram
