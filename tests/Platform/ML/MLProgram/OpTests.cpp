// The op families over small one-statement programs, against plain reference loops.
// fp16 cases expect the reference computed in float and rounded to a half, exactly.
#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/MLProgram/Program.h"
#include "tests/Platform/ML/MLProgram/MilBuilder.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"
#include "tests/Platform/ML/MLProgram/ProgramHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;


// Each case builds a two-input program for one op, derives the broadcast output shape itself, and
// checks every output element against the case's function applied to the matching input elements.
TEST(MLProgramOps, ElementwiseBinaryOpsBroadcast) {
    using F = std::function<float(float, float)>;
    using I = std::function<std::int64_t(std::int64_t, std::int64_t)>;
    // Each case sets exactly one of f (for fp32 and fp16) or i (for int32 and bool). boolean marks
    // ops whose result is bool.
    struct Case {
        const char* op;
        DType type;
        Shape x, y;
        F f;
        I i;
        bool boolean = false;
    };
    const F add = [](float a, float b) { return a + b; };
    // For a = -7 and b = 2, the integer references give real_div -3 (toward zero), mod ((-7 % 2) +
    // 2) % 2 = 1, and floor_div (-7 - 1) / 2 = -4. Shape {} is rank 0 and broadcasts against any
    // shape.
    const std::vector<Case> cases = {
        {"add", DType::fp32, {2, 3}, {3}, add, nullptr},
        {"add", DType::fp16, {2, 1, 3}, {4, 1}, add, nullptr},
        {"sub", DType::fp16, {}, {2, 2}, [](float a, float b) { return a - b; }, nullptr},
        {"mul", DType::fp32, {3, 1}, {1, 4}, [](float a, float b) { return a * b; }, nullptr},
        {"real_div", DType::fp32, {2, 3}, {2, 3}, [](float a, float b) { return a / b; }, nullptr},
        {"floor_div", DType::fp32, {6}, {1}, [](float a, float b) { return std::floor(a / b); }, nullptr},
        {"mod", DType::fp16, {2, 3}, {3}, [](float a, float b) { return a - std::floor(a / b) * b; }, nullptr},
        {"pow", DType::fp32, {4}, {4}, [](float a, float b) { return std::pow(std::fabs(a), b); }, nullptr},
        {"maximum", DType::fp32, {2, 2}, {2}, [](float a, float b) { return std::max(a, b); }, nullptr},
        {"minimum", DType::fp16, {2, 2}, {2, 1}, [](float a, float b) { return std::min(a, b); }, nullptr},
        {"less", DType::fp32, {2, 3}, {3}, [](float a, float b) { return a < b ? 1.0f : 0.0f; }, nullptr, true},
        {"greater_equal", DType::fp16, {3}, {}, [](float a, float b) { return a >= b ? 1.0f : 0.0f; }, nullptr, true},
        {"equal", DType::int32, {4}, {4}, nullptr, [](std::int64_t a, std::int64_t b) { return a == b; }, true},
        {"not_equal", DType::int32, {2, 2}, {2}, nullptr, [](std::int64_t a, std::int64_t b) { return a != b; }, true},
        {"add", DType::int32, {2, 3}, {3}, nullptr, [](std::int64_t a, std::int64_t b) { return a + b; }},
        // Integer division: real_div truncates, floor_div and mod follow Python.
        {"real_div", DType::int32, {6}, {6}, nullptr, [](std::int64_t a, std::int64_t b) { return a / b; }},
        {"floor_div", DType::int32, {6}, {6}, nullptr, [](std::int64_t a, std::int64_t b) { return (a - (((a % b) + b) % b)) / b; }},
        {"mod", DType::int32, {6}, {6}, nullptr, [](std::int64_t a, std::int64_t b) { return ((a % b) + b) % b; }},
        {"logical_xor", DType::boolean, {2, 2}, {2}, nullptr, [](std::int64_t a, std::int64_t b) { return (a != 0) != (b != 0); }},
    };
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::string(dtypeName(c.type)) + " " + dims(c.x) + " " + dims(c.y));
        // The extra argument to numbers is set only for y, the divisor, of the division ops and
        // mod.
        const bool divides = std::string_view(c.op).find("div") != std::string_view::npos || std::string_view(c.op) == "mod";
        Tensor x = numbers(c.type, c.x, seed++), y = numbers(c.type, c.y, seed++, divides);
        // pow's base is made non-negative, and the reference also takes fabs, so both sides raise
        // the same values.
        if (std::string_view(c.op) == "pow")
            for (std::size_t k = 0; k < x.count(); ++k) x.f()[k] = std::fabs(x.f()[k]);
        // Shapes are aligned from the right, a missing leading dim counts as 1, and each output
        // dim is the larger of the two. x {2, 1, 3} and y {4, 1} align as {2, 1, 3} and {1, 4, 1}
        // and give {2, 4, 3}. Sizes are not checked for compatibility, so every case must already
        // be a valid broadcast.
        Shape out(std::max(c.x.size(), c.y.size()), 1);
        for (std::size_t d = 0; d < out.size(); ++d) {
            auto at = [&](const Shape& s) { return d + s.size() >= out.size() ? s[d + s.size() - out.size()] : 1; };
            out[d] = std::max(at(c.x), at(c.y));
        }
        // Comparisons and logical ops produce bool whatever their input type, and the declared
        // result type follows that.
        const DType outType = c.boolean ? DType::boolean : c.type;
        const auto result = runProgram(typeText(c.type, c.x) + " x, " + typeText(c.type, c.y) + " y",
                                       "    " + typeText(outType, out) + " z = " + c.op + "(x = x, y = y)[name = string(\"z\")];", "z",
                                       {{"x", x}, {"y", y}});
        const Tensor& z = result.at("z");
        ASSERT_EQ(z.shape, out);
        ASSERT_EQ(z.dtype, outType);
        for (std::size_t k = 0; k < z.count(); ++k) {
            // broadcastIndex maps the flat output index to the flat index of the element each
            // input contributes.
            const std::size_t i = broadcastIndex(k, out, c.x), j = broadcastIndex(k, out, c.y);
            if (c.f) {
                // Arithmetic results are rounded to the case's type and compared exactly. Bool
                // results are read through i() as 0 or 1.
                const float expected = c.boolean ? c.f(x.f()[i], y.f()[j]) : rounded(c.f(x.f()[i], y.f()[j]), c.type);
                if (c.boolean) EXPECT_EQ(z.i()[k], static_cast<std::int32_t>(expected)) << k;
                else EXPECT_EQ(z.f()[k], expected) << k << ": " << x.f()[i] << ", " << y.f()[j];
            } else {
                // The int64 reference is compared with the int32 element, so these cases keep
                // their results within int32 range.
                EXPECT_EQ(z.i()[k], c.i(x.i()[i], y.i()[j])) << k << ": " << x.i()[i] << ", " << y.i()[j];
            }
        }
    }
}

// A NaN in either operand, at index 0 of x and index 1 of y, must give NaN from both maximum and
// minimum. Index 2, which has no NaN, checks the ordinary results.
TEST(MLProgramOps, MaximumAndMinimumPropagateNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto out = runProgram("tensor<fp32, [3]> x, tensor<fp32, [3]> y",
                                "    tensor<fp32, [3]> a = maximum(x = x, y = y)[name = string(\"a\")];\n"
                                "    tensor<fp32, [3]> b = minimum(x = x, y = y)[name = string(\"b\")];",
                                "a, b", {{"x", floats({3}, {nan, 1, 2})}, {"y", floats({3}, {0, nan, 3})}});
    for (const char* name : {"a", "b"}) {
        EXPECT_TRUE(std::isnan(out.at(name).f()[0]));
        EXPECT_TRUE(std::isnan(out.at(name).f()[1]));
    }
    EXPECT_EQ(out.at("a").f()[2], 3.0f);
    EXPECT_EQ(out.at("b").f()[2], 2.0f);
}

// Each case runs one op on a [2, 5] input and expects the reference rounded to the case's type,
// exactly. params is appended after x, and positive moves the inputs above zero.
TEST(MLProgramOps, UnaryOpsAndActivationsMatchTheirFormulas) {
    struct Case {
        const char* op;
        DType type;
        std::function<float(float)> f;
        std::string params = "";
        bool positive = false;
    };
    // sig is shared by sigmoid, silu and gelu's sigmoid approximation.
    auto sig = [](float x) { return 1.0f / (1.0f + std::exp(-x)); };
    // Some references add the constant the op is expected to add by default: rsqrt adds 1e-12 in
    // fp32, and inverse adds 1e-4 as a half. softplus is written as log1p(exp(-|x|)) + max(x, 0),
    // which equals log(1 + exp(x)) without overflowing for large x.
    const std::vector<Case> cases = {
        {"abs", DType::fp16, [](float x) { return std::fabs(x); }},
        {"sign", DType::fp32, [](float x) { return x > 0 ? 1.0f : x < 0 ? -1.0f : 0.0f; }},
        {"square", DType::fp16, [](float x) { return x * x; }},
        {"exp", DType::fp16, [](float x) { return std::exp(x); }},
        {"exp2", DType::fp32, [](float x) { return std::exp2(x); }},
        {"sqrt", DType::fp32, [](float x) { return std::sqrt(x); }, "", true},
        {"rsqrt", DType::fp32, [](float x) { return 1.0f / std::sqrt(x + 1e-12f); }, "", true},
        {"rsqrt", DType::fp16, [](float x) { return 1.0f / std::sqrt(x); }, "", true},  // 1e-12 is 0 as a half
        {"rsqrt", DType::fp32, [](float x) { return 1.0f / std::sqrt(x + 0.5f); }, ", epsilon = fp32(0.5)", true},
        {"inverse", DType::fp16, [](float x) { return 1.0f / (x + toHalf(1e-4f)); }, "", true},
        {"log", DType::fp32, [](float x) { return std::log(x + 1e-45f); }, "", true},
        {"sin", DType::fp32, [](float x) { return std::sin(x); }},
        {"cos", DType::fp16, [](float x) { return std::cos(x); }},
        {"tanh", DType::fp16, [](float x) { return std::tanh(x); }},
        {"atan", DType::fp32, [](float x) { return std::atan(x); }},
        {"erf", DType::fp32, [](float x) { return std::erf(x); }},
        {"floor", DType::fp32, [](float x) { return std::floor(x); }},
        {"ceil", DType::fp16, [](float x) { return std::ceil(x); }},
        {"clip", DType::fp32, [](float x) { return std::min(std::max(x, -0.5f), 1.0f); }, ", alpha = fp32(-0.5), beta = fp32(1)"},
        {"relu", DType::fp16, [](float x) { return std::max(x, 0.0f); }},
        {"relu6", DType::fp32, [](float x) { return std::min(std::max(x * 4, 0.0f), 6.0f); }},
        {"leaky_relu", DType::fp16, [](float x) { return x >= 0 ? x : toHalf(0.01f) * x; }, ", alpha = fp16(0.01)"},
        {"elu", DType::fp32, [](float x) { return x > 0 ? x : 0.5f * (std::exp(x) - 1); }, ", alpha = fp32(0.5)"},
        {"sigmoid", DType::fp16, sig},
        {"sigmoid_hard", DType::fp32, [](float x) { return std::min(std::max(0.2f * x + 0.5f, 0.0f), 1.0f); }, ", alpha = fp32(0.2), beta = fp32(0.5)"},
        {"silu", DType::fp16, [&](float x) { return x * sig(x); }},
        {"softplus", DType::fp32, [](float x) { return std::log1p(std::exp(-std::fabs(x))) + std::max(x, 0.0f); }},
        {"softsign", DType::fp32, [](float x) { return x / (1 + std::fabs(x)); }},
        {"gelu", DType::fp32, [](float x) { return 0.5f * x * (1.0f + std::erf(x * static_cast<float>(1.0 / std::sqrt(2.0)))); }},
        {"gelu", DType::fp16, [](float x) { return 0.5f * x * (1.0f + std::tanh(static_cast<float>(std::sqrt(2.0 / M_PI)) * (x + 0.044715f * x * x * x))); }, ", mode = string(\"TANH_APPROXIMATION\")"},
        {"gelu", DType::fp32, [&](float x) { return x * sig(1.702f * x); }, ", mode = string(\"SIGMOID_APPROXIMATION\")"},
    };
    unsigned seed = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::string(dtypeName(c.type)) + c.params);
        Tensor x = numbers(c.type, {2, 5}, seed++);
        // relu6 inputs are multiplied by 4 and rounded so they reach past both ends of the clamp.
        // The reference gets x / 4 and multiplies by 4 again, both exact for powers of two, so it
        // clamps the stored value: 7.25 gives 6 and -1 gives 0.
        if (std::string_view(c.op) == "relu6")
            for (std::size_t k = 0; k < x.count(); ++k) x.f()[k] = rounded(x.f()[k] * 4, c.type);
        // Shifting to |x| + 0.01 and rounding to the type keeps sqrt, rsqrt, inverse and log on
        // values above zero.
        if (c.positive)
            for (std::size_t k = 0; k < x.count(); ++k) x.f()[k] = rounded(std::fabs(x.f()[k]) + 0.01f, c.type);
        const std::string t = typeText(c.type, {2, 5});
        const auto out = runProgram(t + " x", "    " + t + " y = " + c.op + "(x = x" + c.params + ")[name = string(\"y\")];", "y", {{"x", x}});
        for (std::size_t k = 0; k < x.count(); ++k) {
            const float arg = std::string_view(c.op) == "relu6" ? x.f()[k] / 4 : x.f()[k];
            EXPECT_EQ(out.at("y").f()[k], rounded(c.f(arg), c.type)) << "x = " << x.f()[k];
        }
    }
}

// For x of shape [2, 3, 4] the channel is axis 1, so flat index k belongs to channel (k / 4) % 3.
// k = 5 lies in channel 1, where prelu's slope is -1 and softplus_parametric uses alpha 2 and beta
// 0.5.
TEST(MLProgramOps, ChannelActivationsTakeOneParameterPerChannel) {
    const Tensor x = numbers(DType::fp16, {2, 3, 4}, 60);
    const auto out = runProgram("tensor<fp16, [2, 3, 4]> x",
                                "    tensor<fp16, [2, 3, 4]> p = prelu(alpha = tensor<fp16, [3]>([0.5, -1, 0.25]), x = x)[name = string(\"p\")];\n"
                                "    tensor<fp16, [2, 3, 4]> s = softplus_parametric(alpha = tensor<fp16, [3]>([1, 2, 0.5]), beta = tensor<fp16, [3]>([1, 0.5, 3]), x = x)[name = string(\"s\")];",
                                "p, s", {{"x", x}});
    const float alpha[3] = {0.5f, -1, 0.25f}, a2[3] = {1, 2, 0.5f}, b2[3] = {1, 0.5f, 3};
    for (std::size_t k = 0; k < 24; ++k) {
        const std::size_t ch = (k / 4) % 3;
        const float v = x.f()[k];
        EXPECT_EQ(out.at("p").f()[k], toHalf(v >= 0 ? v : alpha[ch] * v)) << k;
        EXPECT_EQ(out.at("s").f()[k], toHalf(a2[ch] * std::log1p(std::exp(b2[ch] * v)))) << k;
    }
}

// round sends halfway values to the even neighbour: 0.5 gives 0, while 1.5 and 2.5 both give 2,
// and 2.6 rounds normally to 3. -0.5 gives negative zero, which == cannot tell from 0, hence the
// signbit check.
TEST(MLProgramOps, RoundTiesToEvenAndCastConvertsByTheRules) {
    const auto r = runProgram("tensor<fp32, [6]> x", "    tensor<fp32, [6]> y = round(x = x)[name = string(\"y\")];", "y",
                              {{"x", floats({6}, {0.5f, 1.5f, -0.5f, 2.5f, -1.5f, 2.6f})}});
    EXPECT_EQ(valuesOf(r.at("y")), (std::vector<float>{0.0f, 2.0f, -0.0f, 2.0f, -2.0f, 3.0f}));
    EXPECT_TRUE(std::signbit(r.at("y").f()[2]));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        DType from;
        std::vector<float> in;
        const char* to;
        std::vector<double> expected;
    };
    // Float to int truncates toward zero, saturates (1e10 gives 2147483647) and sends NaN to 0.
    // Float to bool is true for any non-zero value, NaN included, and false for -0.0. To fp16,
    // 65519 rounds down to 65504 while 65520 overflows to infinity, and 1e-8 becomes 0. Int to a
    // narrower int keeps the low bits: 200 becomes 200 - 256 = -56, and 70000 to uint8 becomes
    // 70000 - 273·256 = 112.
    const std::vector<Case> cases = {
        // float -> int: toward zero, saturating, NaN 0
        {DType::fp32, {-1.7f, 2.9f, nan, 1e10f, -1e10f}, "int32", {-1, 2, 0, 2147483647.0, -2147483648.0}},
        {DType::fp32, {-1.7f, 300.0f, -300.0f, 0, 0}, "int8", {-1, 127, -128, 0, 0}},
        {DType::fp32, {0.0f, -0.0f, 0.1f, nan, -3}, "bool", {0, 0, 1, 1, 1}},
        {DType::fp32, {0.1f, 65519.0f, 65520.0f, 1e-8f, -2.5f}, "fp16", {toHalf(0.1f), 65504.0, INFINITY, 0.0, -2.5}},
        // int -> narrower int wraps
        {DType::int32, {200, -129, 65535, 7, 0}, "int8", {-56, 127, -1, 7, 0}},
        {DType::int32, {-1, 256, 3, 0, 70000}, "uint8", {255, 0, 3, 0, 112}},
        {DType::boolean, {1, 0, 1, 0, 1}, "fp16", {1, 0, 1, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(dtypeName(c.from)) + " to " + c.to);
        // Only fp32 inputs come from floats. int32 and bool inputs are made empty and then filled
        // through i() with the listed values converted to int32, so bool inputs are stored as 0
        // and 1.
        Tensor x = c.from == DType::fp32 ? floats({5}, c.in) : Tensor::make(c.from, {5});
        if (c.from != DType::fp32)
            for (std::size_t k = 0; k < 5; ++k) x.i()[k] = static_cast<std::int32_t>(c.in[k]);
        // The target name is looked up with dtypeFromName and the result dereferenced, so each
        // case's to must name a known type.
        const auto out = runProgram(typeText(c.from, {5}) + " x",
                                    std::string("    ") + typeText(*dtypeFromName(c.to), {5}) + " y = cast(dtype = string(\"" + c.to +
                                        "\"), x = x)[name = string(\"y\")];",
                                    "y", {{"x", x}});
        // number(k) reads an element as double whatever its dtype, so one expected list serves
        // every target type.
        for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(out.at("y").number(k), c.expected[k]) << k;
    }
}

// cond [2, 1] broadcasts across the columns and a [3] across the rows. Row 0 has cond 1 and takes
// a (1, 2, 3). Row 1 has cond 0 and takes b's second row (7, 8, 9).
TEST(MLProgramOps, SelectAndSoftmax) {
    const auto s = runProgram("tensor<bool, [2, 1]> c, tensor<fp32, [3]> a, tensor<fp32, [2, 3]> b",
                              "    tensor<fp32, [2, 3]> y = select(a = a, b = b, cond = c)[name = string(\"y\")];", "y",
                              {{"c", ints({2, 1}, {1, 0}, DType::boolean)}, {"a", floats({3}, {1, 2, 3})}, {"b", floats({2, 3}, {4, 5, 6, 7, 8, 9})}});
    EXPECT_EQ(valuesOf(s.at("y")), (std::vector<float>{1, 2, 3, 7, 8, 9}));

    for (int axis : {1, -1}) {
        const Tensor x = numbers(DType::fp16, {2, 3, 4}, 7);
        const auto out = runProgram("tensor<fp16, [2, 3, 4]> x",
                                    "    tensor<fp16, [2, 3, 4]> y = softmax(axis = int32(" + std::to_string(axis) + "), x = x)[name = string(\"y\")];",
                                    "y", {{"x", x}});
        // len is the size of the softmax axis and inner is the stride between its elements. The
        // outer loop runs 2 blocks for axis 1 and 6 rows for axis -1. For axis 1, p = 1 and q = 2
        // give base 1·12 + 2 = 14 and the group 14, 18, 22.
        const std::size_t len = axis == 1 ? 3 : 4, inner = axis == 1 ? 4 : 1;
        for (std::size_t p = 0; p < 2 * (axis == 1 ? 1 : 3); ++p)
            for (std::size_t q = 0; q < inner; ++q) {
                const std::size_t base = p * len * inner + q;
                // The row maximum is subtracted before exp, the sum runs in float, and each
                // quotient is rounded to a half for an exact comparison.
                float m = -INFINITY, sum = 0;
                for (std::size_t k = 0; k < len; ++k) m = std::max(m, x.f()[base + k * inner]);
                for (std::size_t k = 0; k < len; ++k) sum += std::exp(x.f()[base + k * inner] - m);
                for (std::size_t k = 0; k < len; ++k)
                    EXPECT_EQ(out.at("y").f()[base + k * inner], toHalf(std::exp(x.f()[base + k * inner] - m) / sum)) << axis;
            }
    }
}

TEST(MLProgramOps, LinearAndMatmulForms) {
    // linear with and without bias, fp32 and fp16.
    for (DType t : {DType::fp32, DType::fp16}) {
        for (bool bias : {true, false}) {
            // x [2, 3, 5] is read as 6 rows of 5, and w [4, 5] holds one row per output, so
            // y[r][j] = b[j] + Σ x[r][k]·w[j][k]. b is fed to the program even when the call
            // leaves it out.
            const Tensor x = numbers(t, {2, 3, 5}, 11), w = numbers(t, {4, 5}, 12), b = numbers(t, {4}, 13);
            const auto out = runProgram(typeText(t, {2, 3, 5}) + " x, " + typeText(t, {4, 5}) + " w, " + typeText(t, {4}) + " b",
                                        "    " + typeText(t, {2, 3, 4}) + " y = linear(" + (bias ? "bias = b, " : "") + "weight = w, x = x)[name = string(\"y\")];",
                                        "y", {{"x", x}, {"w", w}, {"b", b}});
            for (std::size_t r = 0; r < 6; ++r)
                for (std::size_t j = 0; j < 4; ++j) {
                    double sum = bias ? b.f()[j] : 0;
                    for (std::size_t k = 0; k < 5; ++k) sum += static_cast<double>(x.f()[r * 5 + k]) * w.f()[j * 5 + k];
                    // The double sum is compared within 1e-5 for fp32. For fp16 the allowance is
                    // 4e-3 scaled by |sum| past 1, because the program's result is held as a half.
                    EXPECT_NEAR(out.at("y").f()[r * 4 + j], sum, t == DType::fp16 ? 4e-3 * std::max(1.0, std::fabs(sum)) : 1e-5) << r << "," << j;
                }
        }
    }
    struct Case {
        Shape x, y;
        bool tx, ty;
        Shape out;
    };
    // A rank-1 x gets a 1 prepended and a rank-1 y gets a 1 appended, and neither added dim
    // appears in the output. For {1, 3, 2} times {2, 4, 3} with both transposed, x's [3, 2] gives
    // m = 2 and k = 3, and y's [4, 3] gives n = 4. The batches {1} and {2} broadcast to {2}, so
    // the output is {2, 2, 4}.
    const std::vector<Case> cases = {
        {{3}, {3}, false, false, {}},
        {{2, 3}, {3}, false, false, {2}},
        {{3}, {3, 4}, false, false, {4}},
        {{2, 3}, {3, 4}, false, false, {2, 4}},
        {{3, 2}, {3, 4}, true, false, {2, 4}},
        {{2, 3}, {4, 3}, false, true, {2, 4}},
        {{2, 1, 2, 3}, {3, 3, 4}, false, false, {2, 3, 2, 4}},
        {{1, 3, 2}, {2, 4, 3}, true, true, {2, 2, 4}},
    };
    unsigned seed = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(dims(c.x) + " x " + dims(c.y) + (c.tx ? " tx" : "") + (c.ty ? " ty" : ""));
        const Tensor x = numbers(DType::fp32, c.x, seed++), y = numbers(DType::fp32, c.y, seed++);
        const auto out = runProgram(typeText(DType::fp32, c.x) + " x, " + typeText(DType::fp32, c.y) + " y",
                                    "    " + typeText(DType::fp32, c.out) + " z = matmul(transpose_x = bool(" + (c.tx ? "true" : "false") +
                                        "), transpose_y = bool(" + (c.ty ? "true" : "false") + "), x = x, y = y)[name = string(\"z\")];",
                                    "z", {{"x", x}, {"y", y}});
        // Reference: promote to rank >= 2, transpose, broadcast the batch, multiply.
        Shape xs = c.x, ys = c.y;
        if (xs.size() == 1) xs.insert(xs.begin(), 1);
        if (ys.size() == 1) ys.push_back(1);
        const std::size_t xr = xs.size(), yr = ys.size();
        const std::size_t m = c.tx ? xs[xr - 1] : xs[xr - 2], k = c.tx ? xs[xr - 2] : xs[xr - 1], n = c.ty ? ys[yr - 2] : ys[yr - 1];
        const Shape xb(xs.begin(), xs.end() - 2), yb(ys.begin(), ys.end() - 2);
        // The batch dims are broadcast with the same right alignment as the elementwise test.
        Shape batch(std::max(xb.size(), yb.size()), 1);
        for (std::size_t d = 0; d < batch.size(); ++d) {
            auto at = [&](const Shape& s) { return d + s.size() >= batch.size() ? s[d + s.size() - batch.size()] : 1; };
            batch[d] = std::max(at(xb), at(yb));
        }
        const std::size_t batches = elementCount(batch);
        ASSERT_EQ(out.at("z").count(), batches * m * n);
        for (std::size_t b = 0; b < batches; ++b)
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t j = 0; j < n; ++j) {
                    const std::size_t bx = broadcastIndex(b, batch, xb), by = broadcastIndex(b, batch, yb);
                    double sum = 0;
                    for (std::size_t p = 0; p < k; ++p) {
                        // With tx, each batch of x is stored as [k, m], so element (i, p) sits at
                        // p·m + i. With ty, y is stored as [n, k], so (p, j) sits at j·k + p.
                        const float a = c.tx ? x.f()[bx * m * k + p * m + i] : x.f()[bx * m * k + i * k + p];
                        const float bb = c.ty ? y.f()[by * k * n + j * k + p] : y.f()[by * k * n + p * n + j];
                        sum += static_cast<double>(a) * bb;
                    }
                    EXPECT_NEAR(out.at("z").f()[(b * m + i) * n + j], sum, 1e-5);
                }
    }
    const auto ints32 = runProgram("tensor<int32, [2, 2]> x, tensor<int32, [2, 2]> y", "    tensor<int32, [2, 2]> z = matmul(x = x, y = y)[name = string(\"z\")];",
                                   "z", {{"x", ints({2, 2}, {1, 2, 3, 4})}, {"y", ints({2, 2}, {5, -6, 7, 8})}});
    // [[1, 2], [3, 4]] times [[5, -6], [7, 8]] gives 5 + 14 = 19, -6 + 16 = 10, 15 + 28 = 43 and
    // -18 + 32 = 14, with an int32 result.
    EXPECT_EQ(intsOf(ints32.at("z")), (std::vector<std::int32_t>{19, 10, 43, 14}));
}

TEST(MLProgramOps, ShapeOpsMoveElementsExactly) {
    // x24 holds 0..23, so every output value names the flat index it was copied from.
    std::vector<float> x24(24);
    for (std::size_t i = 0; i < 24; ++i) x24[i] = static_cast<float>(i);
    const TensorMap in{{"x", floats({2, 3, 4}, x24)}};
    const std::string p = "tensor<fp32, [2, 3, 4]> x";
    // run wraps one call in a program with input x and result y, loads and runs it, and returns y.
    auto run = [&](const std::string& resultType, const std::string& call, const std::string& opset = "ios18") {
        return runProgram(p, "    " + resultType + " y = " + call + "[name = string(\"y\")];", "y", in, opset).at("y");
    };
    auto iota = [](std::initializer_list<float> v) { return std::vector<float>(v); };
    struct Case {
        const char* name;
        std::string type, call, opset;
        Shape shape;
        std::vector<float> values;
    };
    std::vector<float> transposed;
    // With perm [2, 0, 1] the output is [4, 2, 3], and element (c, a, b) is x[a][b][c] = a·12 +
    // b·4 + c, which gives this loop order.
    for (std::size_t c = 0; c < 4; ++c)
        for (std::size_t a = 0; a < 2; ++a)
            for (std::size_t b = 0; b < 3; ++b) transposed.push_back(static_cast<float>(a * 12 + b * 4 + c));
    // A 0 in reshape's shape copies a dim of x. Under ios16 it copies from the same position, so
    // [0, 12, -1] gives 2, 12, 1. Under ios17 the two shapes are aligned from the right, so [1, 0,
    // 0, 0] takes 2, 3, 4 from x's three dims.
    const std::vector<Case> cases = {
        {"reshape -1", "tensor<fp32, [6, 4]>", "reshape(shape = tensor<int32, [2]>([-1, 4]), x = x)", "ios18", {6, 4}, x24},
        {"reshape 0 (ios16: same position)", "tensor<fp32, [2, 12, 1]>", "reshape(shape = tensor<int32, [3]>([0, 12, -1]), x = x)", "ios16", {2, 12, 1}, x24},
        {"reshape 0 (ios17: from the right)", "tensor<fp32, [1, 2, 3, 4]>", "reshape(shape = tensor<int32, [4]>([1, 0, 0, 0]), x = x)", "ios17", {1, 2, 3, 4}, x24},
        {"transpose", "tensor<fp32, [4, 2, 3]>", "transpose(perm = tensor<int32, [3]>([2, 0, 1]), x = x)", "ios18", {4, 2, 3}, transposed},
        {"slice_by_index masks and stride", "tensor<fp32, [2, 2, 2]>",
         "slice_by_index(begin = tensor<int32, [3]>([0, 1, 3]), begin_mask = tensor<bool, [3]>([true, false, false]), end = tensor<int32, [3]>([0, 3, 0]), end_mask = tensor<bool, [3]>([true, false, true]), stride = tensor<int32, [3]>([1, 1, -2]), x = x)",
         "ios18", {2, 2, 2}, iota({7, 5, 11, 9, 19, 17, 23, 21})},
        {"slice_by_index squeeze", "tensor<fp32, [3]>",
         "slice_by_index(begin = tensor<int32, [3]>([1, 0, -1]), end = tensor<int32, [3]>([2, 3, 0]), squeeze_mask = tensor<bool, [3]>([true, false, true]), x = x)",
         "ios18", {3}, iota({15, 19, 23})},
        {"slice_by_index clamps", "tensor<fp32, [1, 3, 2]>",
         "slice_by_index(begin = tensor<int32, [3]>([-1, -10, 2]), end = tensor<int32, [3]>([5, 10, 100]), x = x)", "ios18", {1, 3, 2},
         iota({14, 15, 18, 19, 22, 23})},
        {"slice_by_size", "tensor<fp32, [1, 2, 3]>", "slice_by_size(begin = tensor<int32, [3]>([1, -2, 1]), size = tensor<int32, [3]>([1, -1, 3]), x = x)", "ios18",
         {1, 2, 3}, iota({17, 18, 19, 21, 22, 23})},
        {"concat interleave", "tensor<fp32, [2, 6, 4]>", "concat(axis = int32(1), interleave = bool(true), values = (x, x))", "ios18", {2, 6, 4},
         [&] {
             // interleave alternates the inputs at each index of the concat axis, so each row of
             // four appears twice in a row for every (a, b).
             std::vector<float> v;
             for (std::size_t a = 0; a < 2; ++a)
                 for (std::size_t b = 0; b < 3; ++b)
                     for (int rep = 0; rep < 2; ++rep)
                         for (std::size_t c = 0; c < 4; ++c) v.push_back(x24[a * 12 + b * 4 + c]);
             return v;
         }()},
        {"squeeze keeps dims that are not 1", "tensor<fp32, [2, 3, 4]>", "squeeze(axes = tensor<int32, [1]>([1]), x = x)", "ios18", {2, 3, 4}, x24},
        {"expand_dims with negative axes", "tensor<fp32, [2, 1, 3, 4, 1]>", "expand_dims(axes = tensor<int32, [2]>([-1, 1]), x = x)", "ios18", {2, 1, 3, 4, 1}, x24},
        {"stack", "tensor<fp32, [2, 3, 2, 4]>", "stack(axis = int32(2), values = (x, x))", "ios18", {2, 3, 2, 4},
         [&] {
             // Stacking on axis 2 places the two copies next to each other inside each of the 6
             // rows of four.
             std::vector<float> v;
             for (std::size_t r = 0; r < 6; ++r)
                 for (int rep = 0; rep < 2; ++rep)
                     for (std::size_t c = 0; c < 4; ++c) v.push_back(x24[r * 4 + c]);
             return v;
         }()},
    };
    // The masks-and-stride slice takes all of axis 0 (begin and end masked) and indices 1 and 2 of
    // axis 1. On axis 2 it takes 3 and then 1 (stride -2, end masked), giving 4 + 3 = 7, 5, 11, 9
    // and then 19, 17, 23, 21.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The squeeze slice fixes a = 1 and c = 3 (from -1) and drops both axes, giving 15, 19,
        // 23. The clamp slice turns begin -1 into 1 on axis 0 and cuts each end down to its dim.
        // slice_by_size with size -1 runs to the end of the axis.
        const Tensor y = run(c.type, c.call, c.opset);
        EXPECT_EQ(y.shape, c.shape);
        EXPECT_EQ(valuesOf(y), c.values);
    }

    // Before ios17 a 0 needs a shape of the input's rank.
    try {
        // Under ios16, x has rank 3 but the shape has rank 2, so loading fails with exactly the
        // message checked below.
        run("tensor<fp32, [2, 12]>", "reshape(shape = tensor<int32, [2]>([0, -1]), x = x)", "ios16");
        ADD_FAILURE() << "reshaped";
    } catch (const ProgramError& e) {
        EXPECT_EQ(std::string(e.what()), "op 'reshape' in function 'main' at line 4: a 0 in shape needs the rank of x");
    }

    // concat along an axis of differing sizes, and split back: across the rows (copies)
    // and into runs of the input (r and s; lo and hi from a reshape of it, with axes of
    // one element before the split one), read by a later op and returned, the input kept.
    const auto pieces = runProgram(
        "tensor<fp32, [2, 3]> a, tensor<fp32, [2, 1]> b",
        "    tensor<fp32, [2, 4]> c = concat(axis = int32(-1), values = (a, b))[name = string(\"c\")];\n"
        "    tensor<fp32, [2, 1]> p, tensor<fp32, [2, 3]> q = split(axis = int32(1), split_sizes = tensor<int32, [2]>([1, 3]), x = c)[name = string(\"s\")];\n"
        "    tensor<fp32, [1, 4]> r, tensor<fp32, [1, 4]> s = split(axis = int32(0), num_splits = int32(2), x = c)[name = string(\"t\")];\n"
        "    tensor<fp32, [1, 1, 2, 4]> v = reshape(shape = tensor<int32, [4]>([1, 1, 2, 4]), x = c)[name = string(\"v\")];\n"
        "    tensor<fp32, [1, 1, 1, 4]> lo, tensor<fp32, [1, 1, 1, 4]> hi = split(axis = int32(-2), num_splits = int32(2), x = v)[name = string(\"u\")];\n"
        "    tensor<fp32, [1, 1, 1, 4]> sum = add(x = lo, y = hi)[name = string(\"sum\")];",
        "c, p, q, r, s, lo, hi, sum", {{"a", floats({2, 3}, {1, 2, 3, 4, 5, 6})}, {"b", floats({2, 1}, {7, 8})}});
    // c joins each row of a with its b value, giving [1, 2, 3, 7] and [4, 5, 6, 8]. split_sizes
    // [1, 3] on axis 1 makes p column 0 and q the remaining columns, and num_splits 2 on axis 0
    // makes r and s the two rows.
    EXPECT_EQ(valuesOf(pieces.at("c")), (std::vector<float>{1, 2, 3, 7, 4, 5, 6, 8}));
    EXPECT_EQ(valuesOf(pieces.at("p")), (std::vector<float>{1, 4}));
    EXPECT_EQ(valuesOf(pieces.at("q")), (std::vector<float>{2, 3, 7, 5, 6, 8}));
    EXPECT_EQ(valuesOf(pieces.at("r")), (std::vector<float>{1, 2, 3, 7}));
    EXPECT_EQ(valuesOf(pieces.at("s")), (std::vector<float>{4, 5, 6, 8}));
    // v holds c as [1, 1, 2, 4], so splitting axis -2 yields its rows as lo and hi. sum adds them:
    // 1 + 4 = 5, 2 + 5 = 7, 3 + 6 = 9, 7 + 8 = 15.
    EXPECT_EQ(valuesOf(pieces.at("lo")), (std::vector<float>{1, 2, 3, 7}));
    EXPECT_EQ(valuesOf(pieces.at("hi")), (std::vector<float>{4, 5, 6, 8}));
    EXPECT_EQ(pieces.at("hi").shape, (Shape{1, 1, 1, 4}));
    EXPECT_EQ(valuesOf(pieces.at("sum")), (std::vector<float>{5, 7, 9, 15}));
}

// table holds 0..11 laid out as [4, 3], so each value is row·3 + column.
TEST(MLProgramOps, GatherTakesRowsAndElementsByIndex) {
    std::vector<float> table(12);
    for (std::size_t i = 0; i < 12; ++i) table[i] = static_cast<float>(i);
    const auto out = runProgram(
        "tensor<fp16, [4, 3]> x, tensor<int32, [2, 2]> i, tensor<int32, [4, 2]> j",
        "    tensor<fp16, [2, 2, 3]> rows = gather(axis = int32(0), indices = i, x = x)[name = string(\"rows\")];\n"
        "    tensor<fp16, [4, 2]> cols = gather(axis = int32(-1), batch_dims = int32(1), indices = j, x = x)[name = string(\"cols\")];\n"
        "    tensor<fp16, [4, 2]> along = gather_along_axis(axis = int32(1), indices = j, x = x)[name = string(\"along\")];\n"
        "    tensor<fp16, [3]> one = gather(axis = int32(0), indices = int32(-1), x = x)[name = string(\"one\")];",
        "rows, cols, along, one",
        {{"x", floats({4, 3}, table, DType::fp16)}, {"i", ints({2, 2}, {3, 0, -1, 1})}, {"j", ints({4, 2}, {0, 2, 1, 1, 2, 0, -1, 7})}});
    // rows takes rows 3, 0, 3 and 1 for indices 3, 0, -1, 1, giving an output of [2, 2, 3]. For
    // cols, batch_dims 1 pairs row r of x with row r of j: row 1 picks columns 1 and 1, giving 4
    // and 4. Row 3 picks -1 and 7, and both resolve to the last column, 11.
    EXPECT_EQ(valuesOf(out.at("rows")), (std::vector<float>{9, 10, 11, 0, 1, 2, 9, 10, 11, 3, 4, 5})) << "-1 counts from the end";
    EXPECT_EQ(valuesOf(out.at("cols")), (std::vector<float>{0, 2, 4, 4, 8, 6, 11, 11})) << "7 is clamped to the last column";
    EXPECT_EQ(valuesOf(out.at("along")), valuesOf(out.at("cols")));
    // A scalar index drops the gathered axis, so one is row 3 with shape [3].
    EXPECT_EQ(out.at("one").shape, (Shape{3}));
    EXPECT_EQ(valuesOf(out.at("one")), (std::vector<float>{9, 10, 11}));
}

TEST(MLProgramOps, ShapesComputedFromInputsFoldIntoThePlan) {
    // reshape(x, concat(shape(x)[0:1], [-1])) on a flexible input: the shape chain is
    // known once the input shape is, so the plan holds a constant and only one copy runs.
    const std::string body =
        "    tensor<int32, [2]> s = shape(x = x)[name = string(\"s\")];\n"
        "    tensor<int32, [1]> lead = slice_by_size(begin = tensor<int32, [1]>([0]), size = tensor<int32, [1]>([1]), x = s)[name = string(\"lead\")];\n"
        "    tensor<int32, [2]> target = concat(axis = int32(0), values = (lead, tensor<int32, [1]>([-1])))[name = string(\"target\")];\n"
        "    tensor<int32, [2]> two = mul(x = target, y = int32(1))[name = string(\"two\")];\n"
        "    tensor<fp32, [?, ?]> y = reshape(shape = two, x = x)[name = string(\"y\")];";
    TempFolder root;
    // The program is loaded once with both dims of x flexible and then run at two row counts. Each
    // result takes shape {n, 3}, with its leading dim taken from x at run time.
    auto program = Program::fromText(testing::program("tensor<fp32, [?, ?]> x", body, "y"), root.path());
    for (std::size_t n : {2u, 5u}) {
        const auto out = program->run({{"x", floats({n, 3}, sequence(n * 3, 1))}});
        EXPECT_EQ(out.at("y").shape, (Shape{n, 3}));
    }
}

// Each case normalises [2, 3, 4] over the listed axes. gamma and beta have the sizes of those axes
// in the listed order. Each element's reference is built from all elements that agree with it on
// the other axes.
TEST(MLProgramOps, LayerNormOverTrailingAndInnerAxes) {
    struct Case {
        std::vector<int> axes;
        bool affine;
        DType type;
    };
    for (const auto& c : std::vector<Case>{{{-1}, true, DType::fp32}, {{-1}, false, DType::fp16}, {{1, 2}, true, DType::fp32}, {{0, 2}, true, DType::fp16}}) {
        const Shape shape{2, 3, 4};
        const Tensor x = numbers(c.type, shape, 31);
        std::vector<bool> norm(3, false);
        Shape normShape;
        // A negative axis counts from the end, so -1 marks dim 2. normShape collects the sizes of
        // the marked dims in the order the axes are listed.
        for (int a : c.axes) {
            norm[static_cast<std::size_t>(a < 0 ? a + 3 : a)] = true;
            normShape.push_back(shape[static_cast<std::size_t>(a < 0 ? a + 3 : a)]);
        }
        const std::size_t n = elementCount(normShape);
        const Tensor gamma = numbers(c.type, normShape, 32), beta = numbers(c.type, normShape, 33);
        std::string axes = "tensor<int32, [" + std::to_string(c.axes.size()) + "]>([";
        for (std::size_t i = 0; i < c.axes.size(); ++i) axes += (i ? ", " : "") + std::to_string(c.axes[i]);
        axes += "])";
        const std::string t = typeText(c.type, shape), g = typeText(c.type, normShape);
        // 0x1.5p-17 is 168·2^-24, exact both as a float and as a half, so the reference's constant
        // matches either literal.
        const auto out = runProgram(t + " x, " + g + " gamma, " + g + " beta",
                                    "    " + t + " y = layer_norm(axes = " + axes + (c.affine ? ", beta = beta, gamma = gamma" : "") +
                                        ", epsilon = " + (c.type == DType::fp16 ? "fp16" : "fp32") + "(0x1.5p-17), x = x)[name = string(\"y\")];",
                                    "y", {{"x", x}, {"gamma", gamma}, {"beta", beta}});
        // Reference: group by the kept coordinates, normalised index in axis order.
        for (std::size_t e = 0; e < 24; ++e) {
            // idx holds e's coordinates in [2, 3, 4]. The inner loop gathers every f whose
            // coordinates match on the axes that are kept.
            const std::size_t idx[3] = {e / 12, (e / 4) % 3, e % 4};
            std::vector<float> group;
            for (std::size_t f = 0; f < 24; ++f) {
                const std::size_t jdx[3] = {f / 12, (f / 4) % 3, f % 4};
                bool same = true;
                for (std::size_t d = 0; d < 3; ++d)
                    if (!norm[d] && jdx[d] != idx[d]) same = false;
                if (same) group.push_back(x.f()[f]);
            }
            double mean = 0, var = 0;
            for (float v : group) mean += v;
            mean /= static_cast<double>(n);
            for (float v : group) var += (v - mean) * (v - mean);
            var /= static_cast<double>(n);
            std::size_t k = 0;
            // k is the position in gamma and beta, built from the normalised coordinates in listed
            // order. With axes {0, 2} and e = 17, idx is {1, 1, 1} and k = 1·4 + 1 = 5.
            for (int a : c.axes) {
                const auto d = static_cast<std::size_t>(a < 0 ? a + 3 : a);
                k = k * shape[d] + idx[d];
            }
            double expected = (x.f()[e] - mean) / std::sqrt(var + 0x1.5p-17);
            if (c.affine) expected = expected * gamma.f()[k] + beta.f()[k];
            EXPECT_NEAR(out.at("y").f()[e], expected, c.type == DType::fp16 ? 4e-3 * std::max(1.0, std::fabs(expected)) : 1e-5) << e;
        }
    }
}

// Rows of the last axis around the sums' groups of sixteen lanes (none, one exactly, a
// tail, several), values far from zero, against the formula in double.
TEST(MLProgramOps, LayerNormOfLongRowsMatchesTheFormula) {
    for (std::size_t n : {15u, 16u, 17u, 37u, 1024u}) {
        const Shape shape{3, n};
        Tensor x = numbers(DType::fp32, shape, 51);
        // Row r is shifted by 100·r, so rows 1 and 2 have means near 100 and 200 while the spread
        // within each row stays about three times the drawn values.
        for (std::size_t e = 0; e < x.count(); ++e) x.f()[e] = x.f()[e] * 3.0f + 100.0f * static_cast<float>(e / n);
        const Tensor gamma = numbers(DType::fp32, {n}, 52), beta = numbers(DType::fp32, {n}, 53);
        const std::string t = typeText(DType::fp32, shape), g = typeText(DType::fp32, {n});
        const auto out = runProgram(t + " x, " + g + " gamma, " + g + " beta",
                                    "    " + t + " y = layer_norm(axes = tensor<int32, [1]>([-1]), beta = beta, epsilon = fp32(0x1.5p-17), gamma = gamma, x = x)[name = string(\"y\")];",
                                    "y", {{"x", x}, {"gamma", gamma}, {"beta", beta}});
        for (std::size_t row = 0; row < 3; ++row) {
            const float* a = x.f() + row * n;
            double mean = 0, var = 0;
            for (std::size_t k = 0; k < n; ++k) mean += a[k];
            mean /= static_cast<double>(n);
            for (std::size_t k = 0; k < n; ++k) var += (a[k] - mean) * (a[k] - mean);
            var /= static_cast<double>(n);
            for (std::size_t k = 0; k < n; ++k) {
                const double want = (a[k] - mean) / std::sqrt(var + 0x1.5p-17) * gamma.f()[k] + beta.f()[k];
                EXPECT_NEAR(out.at("y").f()[row * n + k], want, 2e-5 * std::max(1.0, std::fabs(want))) << n << " values, row " << row << ", at " << k;
            }
        }
    }
}

// A layer normalisation written out in fp32 ops runs as one kernel (its intermediate
// results then take no arena space), whichever of the converters' spellings it has; a
// chain whose difference is also read elsewhere stays op by op. Either way the values
// are the normalisation's.
TEST(MLProgramOps, ALayerNormWrittenOutInOpsRunsAsOne) {
    // Each chain subtracts the mean, squares with squared, averages, adds 2^-10, takes root and
    // combines d with r through normalised. differenceIsResult also returns d.
    struct Case {
        std::string squared, normalised;  // ops on d; "{r}" is the root of e
        std::string root;
        std::vector<int> axes;
        bool differenceIsResult;
    };
    const std::vector<Case> cases = {
        {"mul(x = d, y = d)", "real_div(x = d, y = r)", "sqrt(x = e)", {-1}, false},
        {"square(x = d)", "mul(x = r, y = d)", "rsqrt(x = e)", {-1}, false},
        {"square(x = d)", "mul(x = d, y = r)", "rsqrt(epsilon = fp32(0), x = e)", {1, 2}, false},
        {"mul(x = d, y = d)", "real_div(x = d, y = r)", "sqrt(x = e)", {-1}, true},
    };
    const Shape shape{4, 8, 256};
    // bytes is one fp32 tensor of the shape: 4·8·256 = 8192 elements, or 32768 bytes.
    const std::size_t bytes = elementCount(shape) * 4;
    for (const Case& c : cases) {
        const std::string T = typeText(DType::fp32, shape);
        Shape reduced = shape;
        // reduced sets each normalised dim to 1 to match keep_dims: {-1} gives [4, 8, 1] and {1,
        // 2} gives [4, 1, 1].
        for (int a : c.axes) reduced[static_cast<std::size_t>(a < 0 ? a + 3 : a)] = 1;
        const std::string R = typeText(DType::fp32, reduced), axes = intsLiteral(c.axes);
        const std::string body =
            "    " + R + " m = reduce_mean(axes = " + axes + ", keep_dims = bool(true), x = x)[name = string(\"m\")];\n"
            "    " + T + " d = sub(x = x, y = m)[name = string(\"d\")];\n"
            "    " + T + " q = " + c.squared + "[name = string(\"q\")];\n"
            "    " + R + " v = reduce_mean(axes = " + axes + ", keep_dims = bool(true), x = q)[name = string(\"v\")];\n"
            "    " + R + " e = add(x = v, y = fp32(0x1p-10))[name = string(\"e\")];\n"
            "    " + R + " r = " + c.root + "[name = string(\"r\")];\n"
            "    " + T + " y = " + c.normalised + "[name = string(\"y\")];";
        TempFolder root;
        auto program = Program::fromText(testing::program(T + " x", body, c.differenceIsResult ? "y, d" : "y"), root.path());
        if (c.differenceIsResult) {
            EXPECT_GT(program->arenaBytes({shape}), 2 * bytes) << "op by op";
        } else {
            EXPECT_LT(program->arenaBytes({shape}), 2 * bytes) << c.squared << " " << c.normalised << ": one kernel";
        }
        const Tensor x = numbers(DType::fp32, shape, 5);
        const auto xs = valuesOf(x);
        const auto y = valuesOf(program->run({{"x", x}}).at("y"));
        // Reference in double over the normalised axes.
        const bool last = c.axes.size() == 1;
        // Every single-axis case uses -1, giving 4·8 = 32 groups of 256 contiguous values. The {1,
        // 2} case gives 4 groups of 8·256 = 2048.
        const std::size_t groups = last ? 32 : 4, n = last ? 256 : 2048;
        // Every chain adds 2^-10. rsqrt with no epsilon also adds the 1e-12 the unary test expects
        // as its default, while the fp32(0) spelling and sqrt add nothing.
        const double eps = 0x1p-10 + (c.root == "rsqrt(x = e)" ? 1e-12 : 0.0);
        std::vector<float> want(xs.size());
        for (std::size_t g = 0; g < groups; ++g) {
            double mean = 0, var = 0;
            for (std::size_t k = 0; k < n; ++k) mean += xs[g * n + k];
            mean /= static_cast<double>(n);
            for (std::size_t k = 0; k < n; ++k) var += (xs[g * n + k] - mean) * (xs[g * n + k] - mean);
            var /= static_cast<double>(n);
            for (std::size_t k = 0; k < n; ++k) want[g * n + k] = static_cast<float>((xs[g * n + k] - mean) / std::sqrt(var + eps));
        }
        // Each element may miss by 1e-5 + 1e-4·|want|, and the worst ratio must stay at or below
        // 1.
        EXPECT_LE(worstError(y, want, 1e-5, 1e-4), 1.0) << c.squared << " " << c.normalised;
    }
}

// Each case reduces the same [2, 3, 4] input and checks every output against its function applied
// to that output's group of elements.
TEST(MLProgramOps, ReductionsWithAndWithoutKeptDimensions) {
    struct Case {
        const char* op;
        std::string axes;  // "" when absent
        bool keep;
        Shape out;
        std::function<double(const std::vector<float>&)> f;
    };
    auto sum = [](const std::vector<float>& v) { double s = 0; for (float x : v) s += x; return s; };
    const std::vector<Case> cases = {
        {"reduce_sum", "[1]", false, {2, 4}, sum},
        {"reduce_mean", "[0, 2]", true, {1, 3, 1}, [&](const std::vector<float>& v) { return sum(v) / static_cast<double>(v.size()); }},
        {"reduce_max", "", false, {}, [](const std::vector<float>& v) { return *std::max_element(v.begin(), v.end()); }},
        {"reduce_min", "[-1]", true, {2, 3, 1}, [](const std::vector<float>& v) { return *std::min_element(v.begin(), v.end()); }},
        {"reduce_prod", "[2]", false, {2, 3}, [](const std::vector<float>& v) { double p = 1; for (float x : v) p *= x; return p; }},
        {"reduce_sum_square", "[1, 2]", false, {2}, [](const std::vector<float>& v) { double s = 0; for (float x : v) s += x * x; return s; }},
        {"reduce_l1_norm", "[0]", false, {3, 4}, [](const std::vector<float>& v) { double s = 0; for (float x : v) s += std::fabs(x); return s; }},
        {"reduce_l2_norm", "[2]", true, {2, 3, 1}, [](const std::vector<float>& v) { double s = 0; for (float x : v) s += x * x; return std::sqrt(s); }},
        {"reduce_log_sum_exp", "[1]", false, {2, 4}, [](const std::vector<float>& v) { double s = 0; for (float x : v) s += std::exp(x); return std::log(s); }},
    };
    const Shape shape{2, 3, 4};
    const Tensor x = numbers(DType::fp32, shape, 50);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.axes);
        // With no axes, reduced starts all true, meaning every dim is reduced. Otherwise each
        // digit in the text marks its axis, which reads only single-digit non-negative axes
        // correctly. "[-1]" would mark axis 1 that way, so it is replaced afterwards.
        std::vector<bool> reduced(3, c.axes.empty());
        if (!c.axes.empty())
            for (char ch : c.axes)
                if (std::isdigit(static_cast<unsigned char>(ch))) reduced[static_cast<std::size_t>(ch - '0')] = true;
        if (c.axes == "[-1]") reduced = {false, false, true};
        // The literal's length is the comma count plus one, so "[0, 2]" becomes tensor<int32,
        // [2]>([0, 2]).
        const std::string axesArg = c.axes.empty() ? "" : "axes = tensor<int32, [" + std::to_string(std::count(c.axes.begin(), c.axes.end(), ',') + 1) + "]>(" + c.axes + "), ";
        const auto out = runProgram("tensor<fp32, [2, 3, 4]> x",
                                    "    " + typeText(DType::fp32, c.out) + " y = " + c.op + "(" + axesArg + "keep_dims = bool(" + (c.keep ? "true" : "false") +
                                        "), x = x)[name = string(\"y\")];",
                                    "y", {{"x", x}});
        const Tensor& y = out.at("y");
        ASSERT_EQ(y.shape, c.out);
        std::size_t k = 0;
        // A reduced dim collapses to one iteration, so outputs are visited in row-major order of
        // the kept coordinates. That order is y's flat order whether or not the dims are kept. For
        // reduce_mean over [0, 2], each of the 3 values of b gathers 8 elements.
        for (std::size_t a = 0; a < (reduced[0] ? 1 : 2); ++a)
            for (std::size_t b = 0; b < (reduced[1] ? 1 : 3); ++b)
                for (std::size_t d = 0; d < (reduced[2] ? 1 : 4); ++d) {
                    std::vector<float> group;
                    for (std::size_t e = 0; e < 24; ++e) {
                        const std::size_t i0 = e / 12, i1 = (e / 4) % 3, i2 = e % 4;
                        if ((reduced[0] || i0 == a) && (reduced[1] || i1 == b) && (reduced[2] || i2 == d)) group.push_back(x.f()[e]);
                    }
                    const double expected = c.f(group);
                    EXPECT_NEAR(y.f()[k++], expected, 1e-5 * std::max(1.0, std::fabs(expected)));
                }
    }
    // argmax and argmin: ties give the lowest index.
    const auto arg = runProgram("tensor<fp32, [2, 4]> x",
                                "    tensor<int32, [2]> a = reduce_argmax(axis = int32(-1), x = x)[name = string(\"a\")];\n"
                                "    tensor<int32, [1, 4]> b = reduce_argmin(axis = int32(0), keep_dims = bool(true), x = x)[name = string(\"b\")];",
                                "a, b", {{"x", floats({2, 4}, {1, 5, 5, 2, 7, 7, 0, 7})}});
    // Ties resolve to the lowest index. Row 0 [1, 5, 5, 2] gives 1 and row 1 [7, 7, 0, 7] gives 0.
    // Down the columns, argmin gives 0, 0, 1, 0 because only column 2 (5, 0) has its minimum in
    // row 1.
    EXPECT_EQ(intsOf(arg.at("a")), (std::vector<std::int32_t>{1, 0}));
    EXPECT_EQ(intsOf(arg.at("b")), (std::vector<std::int32_t>{0, 0, 1, 0}));
}

// Every tensor is a constant decoded at load. The int8 and packed int4 data come from the weight
// file and the rest is inline, so the program has no inputs.
TEST(MLProgramOps, ConstexprDecompressionInBothForms) {
    // Affine (attribute form, per channel) inside an ios18 function.
    TempFolder root;
    BlobWriter w;
    std::vector<unsigned char> q8 = {0, 10, 250, 128, 5, 6};  // int8: 0, 10, -6, -128, 5, 6
    // The offset returned is where the bytes landed, and the BLOBFILE reference below points
    // there.
    const auto qOffset = w.add(4, q8);
    // int4 data for blockwise (4 x 4), two row blocks with offsets.
    const std::vector<int> q4 = {-8, -1, 0, 7, 1, 2, 3, 4, -3, -2, 5, 6, 7, 0, -1, -8};
    const auto q4Offset = w.addPacked(8, 4, q4);
    // The weight file is written before fromText, under the folder passed to it, so the BLOBFILE
    // references can be read at load.
    w.write(root.path() / "weights" / "weight.bin");
    const std::string blob = "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(";
    const std::string body =
        "    tensor<fp16, [2, 3]> a = constexpr_affine_dequantize()[axis = int32(0), name = string(\"a\"), quantized_data = tensor<int8, [2, 3]>(" + blob +
        std::to_string(qOffset) + "))), scale = tensor<fp16, [2]>([0.5, 0.25]), zero_point = tensor<int8, [2]>([0, 2])];\n"
        "    tensor<fp16, [4, 4]> b = constexpr_blockwise_shift_scale(data = tensor<int4, [4, 4]>(" + blob + std::to_string(q4Offset) +
        "))), offset = tensor<int4, [2, 1]>([1, -2]), scale = tensor<fp16, [2, 1]>([0.5, 0.125]))[name = string(\"b\")];\n"
        // iOS18 look-up table: two groups of rows, 2-bit indices, scalar entries.
        "    tensor<fp32, [6, 2]> c = constexpr_lut_to_dense(indices = tensor<uint2, [6, 2]>([0, 1, 2, 3, 1, 1, 3, 2, 0, 0, 1, 2]), lut = tensor<fp32, [2, 1, 4, 1]>([1, 2, 3, 4, 10, 20, 30, 40]))[name = string(\"c\")];\n"
        // Vector entries along axis 1 (V = 2), one group.
        "    tensor<fp32, [2, 4]> d = constexpr_lut_to_dense(indices = tensor<uint1, [2, 2]>([1, 0, 0, 1]), lut = tensor<fp32, [1, 1, 2, 2]>([5, 6, 7, 8]), vector_axis = int32(1))[name = string(\"d\")];\n"
        // Sparse, the older form (packed mask bytes and a shape) and the newer (uint1 mask).
        "    tensor<fp32, [2, 5]> e = constexpr_sparse_to_dense()[mask = tensor<uint8, [2]>([0x5, 0x3]), name = string(\"e\"), nonzero_data = tensor<fp32, [4]>([1, 2, 3, 4]), shape = tensor<uint32, [2]>([2, 5])];\n"
        "    tensor<fp16, [3]> f = constexpr_sparse_to_dense(mask = tensor<uint1, [3]>([0, 1, 1]), nonzero_data = tensor<fp16, [2]>([0.5, -1]))[name = string(\"f\")];\n"
        // Chained: a LUT whose entries come from a shift-scale, and a constant cast.
        "    tensor<fp16, [1, 4, 1]> l = constexpr_blockwise_shift_scale(data = tensor<int8, [1, 4, 1]>([1, 2, 3, 4]), scale = tensor<fp16, [1, 1, 1]>([0.5]))[name = string(\"l\")];\n"
        "    tensor<fp16, [3]> g = constexpr_lut_to_dense(indices = tensor<uint2, [3]>([3, 0, 2]), lut = l)[name = string(\"g\")];\n"
        "    tensor<fp32, [3]> h = constexpr_cast(output_dtype = string(\"fp32\"), source_val = g)[name = string(\"h\")];";
    auto program = Program::fromText(testing::program("", body, "a, b, c, d, e, f, h"), root.path());
    const auto out = program->run({});
    // a dequantizes per row (axis 0) as (q - zero_point)·scale. Row 0, with scale 0.5 and zero
    // point 0, gives 0, 5, -3. Row 1, with 0.25 and 2, gives (-128 - 2)·0.25 = -32.5, then 0.75
    // and 1.
    EXPECT_EQ(valuesOf(out.at("a")), (std::vector<float>{0, 5, -3, -32.5f, 0.75f, 1}));
    std::vector<float> b;
    // Rows 0 and 1 form the first block, with offset 1 and scale 0.5. Rows 2 and 3 form the
    // second, with offset -2 and scale 0.125. So flat index i < 8 uses the first block, and each
    // value is (q - offset)·scale.
    for (std::size_t i = 0; i < 16; ++i) b.push_back(i < 8 ? 0.5f * static_cast<float>(q4[i] - 1) : 0.125f * static_cast<float>(q4[i] + 2));
    EXPECT_EQ(valuesOf(out.at("b")), b);
    // c's table holds two groups of three rows. Rows 0 to 2 map 0, 1, 2, 3, 1, 1 through 1..4, and
    // rows 3 to 5 map 3, 2, 0, 0, 1, 2 through 10..40.
    EXPECT_EQ(valuesOf(out.at("c")), (std::vector<float>{1, 2, 3, 4, 2, 2, 40, 30, 10, 10, 20, 30}));
    // With vector_axis 1, each index selects a pair along axis 1: index 0 gives 5, 6 and index 1
    // gives 7, 8. The [2, 2] indices therefore grow to [2, 4].
    EXPECT_EQ(valuesOf(out.at("d")), (std::vector<float>{7, 8, 5, 6, 5, 6, 7, 8}));
    // e's mask bits are read lowest first. 0x5 sets positions 0 and 2, and 0x3 sets positions 8
    // and 9 in the second byte, and the four values fill those positions in order.
    EXPECT_EQ(valuesOf(out.at("e")), (std::vector<float>{1, 0, 2, 0, 0, 0, 0, 0, 3, 4}));
    EXPECT_EQ(valuesOf(out.at("f")), (std::vector<float>{0, 0.5f, -1}));
    // l decodes to 0.5, 1, 1.5, 2, so g looks up indices 3, 0, 2 as 2, 0.5, 1.5, and h carries
    // these values into fp32.
    EXPECT_EQ(valuesOf(out.at("h")), (std::vector<float>{2, 0.5f, 1.5f}));
    EXPECT_EQ(out.at("h").dtype, DType::fp32);
}

}  // namespace
}  // namespace platform::ml::mlprogram
