// batch_norm, instance_norm, l2_norm and local_response_norm against reference loops in
// double; fp16 cases compare within one half-ulp step of the reference rounded to a half.
#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/MLProgram/Program.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;

// This builds an inline rank-1 literal such as "tensor<fp32, [3]>([0.5, -0.25, 1])". %.9g prints
// enough digits for any float to parse back unchanged. For fp16 the decimal text is left to the
// program's parser to round.
std::string literal(DType type, const std::vector<float>& values) {
    std::string s = typeText(type, {values.size()}) + "([";
    char buf[40];
    for (std::size_t k = 0; k < values.size(); ++k) {
        std::snprintf(buf, sizeof buf, "%s%.9g", k ? ", " : "", static_cast<double>(values[k]));
        s += buf;
    }
    return s + "])";
}

// Returns the value as it is held once stored in type t: rounded to a half for fp16, and unchanged
// otherwise.
float asType(float v, DType t) { return t == DType::fp16 ? Float16(v).toFloat() : v; }

// Returns the product of the dims after batch and channel, which is the size of one (n, c) slice.
// {2, 3, 4} gives 4, {1, 3, 2, 1, 2} gives 4, and a rank-2 shape gives 1.
std::size_t spatialOf(const Shape& s) {
    std::size_t n = 1;
    for (std::size_t d = 2; d < s.size(); ++d) n *= s[d];
    return n;
}

// Describes one op under test. The reference is called with the input exactly as the program
// receives it.
struct Case {
    const char* name;
    const char* op;
    DType type;
    Shape shape;
    std::string params;  // extra arguments after x
    // Expected output from x (and the channel parameters the case declares).
    std::function<std::vector<double>(const Tensor& x)> reference;
    std::string opset = "ios18";
};

TEST(MLProgramMoreNormalization, NormalisationsMatchTheirFormulas) {
    // Channel parameters for C = 3 (also usable as halves).
    const std::vector<float> mean = {0.5f, -0.25f, 1.0f}, var = {0.25f, 2.0f, 0.0f}, gamma = {1.5f, -0.5f, 2.0f}, beta = {0.125f, 1.0f, -0.75f};
    // The reference rounds mean and variance with asType to the type the case declares them in,
    // while gamma and beta are used as they are. The channel of flat index k is (k / S) % C: in
    // {2, 3, 4}, k = 13 gives 13 / 4 = 3, which is channel 0. The third variance is 0, so that
    // channel divides by sqrt(eps) alone.
    auto batchNorm = [&](bool affine, DType t, double eps) {
        return [=](const Tensor& x) {
            const std::size_t C = x.shape[1], S = spatialOf(x.shape);
            std::vector<double> y(x.count());
            for (std::size_t k = 0; k < x.count(); ++k) {
                const std::size_t ch = (k / S) % C;
                const double g = affine ? gamma[ch] : 1.0, b = affine ? beta[ch] : 0.0;
                y[k] = g * (x.f()[k] - static_cast<double>(asType(mean[ch], t))) / std::sqrt(asType(var[ch], t) + eps) + b;
            }
            return y;
        };
    };
    // Each group g is one (n, c) slice of S contiguous elements with its own mean and population
    // variance. Its channel, g % C, picks gamma and beta when the case is affine.
    auto instanceNorm = [&](bool affine, double eps) {
        return [=](const Tensor& x) {
            const std::size_t C = x.shape[1], S = spatialOf(x.shape);
            std::vector<double> y(x.count());
            for (std::size_t g = 0; g < x.count() / S; ++g) {
                double m = 0, v = 0;
                for (std::size_t k = 0; k < S; ++k) m += x.f()[g * S + k];
                m /= static_cast<double>(S);
                for (std::size_t k = 0; k < S; ++k) v += (x.f()[g * S + k] - m) * (x.f()[g * S + k] - m);
                v /= static_cast<double>(S);
                const std::size_t ch = g % C;
                for (std::size_t k = 0; k < S; ++k)
                    y[g * S + k] = (affine ? gamma[ch] : 1.0) * (x.f()[g * S + k] - m) / std::sqrt(v + eps) + (affine ? beta[ch] : 0.0);
            }
            return y;
        };
    };
    // A group is the product of the last three dims, so any leading dims act as batch. {2, 2, 2,
    // 1, 3} gives 4 groups of 6, while at rank 3 the whole tensor is one group. eps is added to
    // the sum of squares under the root.
    auto l2 = [](double eps) {
        return [=](const Tensor& x) {
            const std::size_t r = x.rank(), group = x.shape[r - 1] * x.shape[r - 2] * x.shape[r - 3];
            std::vector<double> y(x.count());
            for (std::size_t g = 0; g < x.count() / group; ++g) {
                double s = 0;
                for (std::size_t k = 0; k < group; ++k) s += static_cast<double>(x.f()[g * group + k]) * x.f()[g * group + k];
                for (std::size_t k = 0; k < group; ++k) y[g * group + k] = x.f()[g * group + k] / std::sqrt(s + eps);
            }
            return y;
        };
    };
    // The window runs from ch - size/2 to ch + (size - 1)/2 and skips channels outside [0, C).
    // Size 3 covers ch-1..ch+1, size 4 covers ch-2..ch+1, and size 7 with C = 3 reaches every
    // channel. alpha is divided by size before it scales the sum.
    auto lrn = [](long size, double alpha, double beta, double kk) {
        return [=](const Tensor& x) {
            const long C = static_cast<long>(x.shape[1]);
            const std::size_t S = spatialOf(x.shape);
            std::vector<double> y(x.count());
            for (std::size_t k = 0; k < x.count(); ++k) {
                const long ch = static_cast<long>((k / S) % x.shape[1]);
                const std::size_t base = k - static_cast<std::size_t>(ch) * S;  // channel 0, same n and position
                double sum = 0;
                for (long j = ch - size / 2; j <= ch + (size - 1) / 2; ++j)
                    if (j >= 0 && j < C) {
                        const double v = x.f()[base + static_cast<std::size_t>(j) * S];
                        sum += v * v;
                    }
                y[k] = x.f()[k] / std::pow(kk + alpha / static_cast<double>(size) * sum, beta);
            }
            return y;
        };
    };
    // The parameter texts are built once and appended to the op calls. The fp16 spellings carry
    // the same decimal values, which the parser then rounds to halves.
    const std::string affine32 = ", gamma = " + literal(DType::fp32, gamma) + ", beta = " + literal(DType::fp32, beta);
    const std::string affine16 = ", gamma = " + literal(DType::fp16, gamma) + ", beta = " + literal(DType::fp16, beta);
    const std::string stats32 = ", mean = " + literal(DType::fp32, mean) + ", variance = " + literal(DType::fp32, var);
    const std::string stats16 = ", mean = " + literal(DType::fp16, mean) + ", variance = " + literal(DType::fp16, var);
    // The fp16 cases spell epsilon as fp16(0.00001), so their reference uses 1e-5 rounded to a
    // half instead of 1e-5 itself.
    const double halfEps = Float16(1e-5f).toFloat();
    // Where a case leaves out a parameter, its reference uses the value the op is expected to
    // default to. That is epsilon 1e-5 for batch_norm and instance_norm, 1e-6 for l2_norm, and
    // alpha 1e-4, beta 0.75, k 1 for local_response_norm. The case with fp32 parameters on fp16
    // data runs under ios17, and its reference keeps those parameters at fp32.
    const std::vector<Case> cases = {
        {"batch_norm rank 3 with gamma and beta", "batch_norm", DType::fp32, {2, 3, 4}, stats32 + affine32, batchNorm(true, DType::fp32, 1e-5f)},
        {"batch_norm rank 4 without gamma and beta", "batch_norm", DType::fp32, {1, 3, 2, 3}, stats32, batchNorm(false, DType::fp32, 1e-5f)},
        {"batch_norm rank 5 epsilon", "batch_norm", DType::fp32, {1, 3, 2, 1, 2}, stats32 + ", epsilon = fp32(0.5)", batchNorm(false, DType::fp32, 0.5)},
        {"batch_norm fp16", "batch_norm", DType::fp16, {2, 3, 3}, stats16 + affine16 + ", epsilon = fp16(0.00001)", batchNorm(true, DType::fp16, halfEps)},
        {"batch_norm fp32 parameters on fp16 data", "batch_norm", DType::fp16, {1, 3, 4}, stats32 + affine32, batchNorm(true, DType::fp32, 1e-5f), "ios17"},
        {"instance_norm rank 3", "instance_norm", DType::fp32, {2, 3, 5}, affine32, instanceNorm(true, 1e-5f)},
        {"instance_norm rank 4 no affine, epsilon", "instance_norm", DType::fp32, {2, 3, 2, 2}, ", epsilon = fp32(0.25)", instanceNorm(false, 0.25)},
        {"instance_norm fp16", "instance_norm", DType::fp16, {1, 3, 6}, affine16 + ", epsilon = fp16(0.00001)", instanceNorm(true, halfEps)},
        {"l2_norm rank 3 is one group", "l2_norm", DType::fp32, {2, 3, 2}, "", l2(1e-6f)},
        {"l2_norm rank 5 leading dims are batch", "l2_norm", DType::fp32, {2, 2, 2, 1, 3}, ", epsilon = fp32(0.5)", l2(0.5)},
        {"l2_norm fp16 rank 4", "l2_norm", DType::fp16, {2, 3, 2, 2}, "", l2(1e-6f)},
        {"local_response_norm odd size", "local_response_norm", DType::fp32, {2, 5, 3}, ", size = int32(3)", lrn(3, 1e-4f, 0.75f, 1.0f)},
        {"local_response_norm even size window is asymmetric", "local_response_norm", DType::fp32, {1, 6, 2, 2},
         ", size = int32(4), alpha = fp32(0.5), beta = fp32(0.5), k = fp32(2)", lrn(4, 0.5, 0.5, 2)},
        {"local_response_norm window wider than the channels", "local_response_norm", DType::fp32, {1, 3, 2},
         ", size = int32(7), alpha = fp32(1), beta = fp32(1), k = fp32(0.5)", lrn(7, 1, 1, 0.5)},
        {"local_response_norm size 1 fp16", "local_response_norm", DType::fp16, {1, 4, 3}, ", size = int32(1), alpha = fp16(2)",
         lrn(1, 2, Float16(0.75f).toFloat(), 1)},
    };
    // The seed advances per case, so each case draws different input.
    unsigned seed = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tensor x = numbers(c.type, c.shape, seed++);
        const std::string t = typeText(c.type, c.shape);
        // The op is wrapped in a one-statement program whose input x and output y share one type
        // and shape.
        const auto out = runProgram(t + " x", "    " + t + " y = " + c.op + "(x = x" + c.params + ")[name = string(\"y\")];", "y", {{"x", x}}, c.opset);
        const Tensor& y = out.at("y");
        ASSERT_EQ(y.shape, c.shape);
        // Because the reference reads the tensor the program received, fp16 cases start from
        // half-rounded inputs.
        const auto expected = c.reference(x);
        for (std::size_t k = 0; k < expected.size(); ++k) {
            // fp16 expectations are rounded to a half first. The allowance is 1e-3 for fp16 or
            // 2e-6 for fp32, scaled by |e| once |e| passes 1, so an fp16 result with e = 4 may be
            // off by 0.004.
            const double e = c.type == DType::fp16 ? Float16(static_cast<float>(expected[k])).toFloat() : expected[k];
            EXPECT_NEAR(y.f()[k], e, (c.type == DType::fp16 ? 1e-3 : 2e-6) * std::max(1.0, std::fabs(e))) << k;
        }
    }
}

// Each case must make Program::fromText throw a ProgramError of kind invalidProgram whose message
// contains the listed text. No case gets as far as running.
TEST(MLProgramMoreNormalization, BadParametersFailTheLoadWithAClearError) {
    // shape defaults to [2, 3, 4], which gives C = 3, so three-element parameters fit unless a
    // case changes the shape.
    struct Bad {
        std::string call;
        std::string message;
        std::string shape = "[2, 3, 4]";
        std::string opset = "ios18";
    };
    // Three elements, matching the three channels of the default shape.
    const std::string three = literal(DType::fp32, {1, 1, 1});
    const std::vector<Bad> cases = {
        {"batch_norm(x = x, mean = " + three + ")", "missing input 'variance'"},
        {"batch_norm(x = x, mean = " + literal(DType::fp32, {1, 1}) + ", variance = " + three + ")", "mean [2] has 2 elements, expected 3"},
        {"batch_norm(x = x, mean = " + three + ", variance = " + three + ", gamma = " + literal(DType::fp32, {1, 1, 1, 1}) + ")",
         "gamma [4] has 4 elements, expected 3"},
        {"batch_norm(x = x, mean = " + three + ", variance = " + three + ")", "x [6] must have rank 3 to 5", "[6]"},
        {"batch_norm(x = x, mean = " + three + ", variance = " + three + ")", "x [1, 3, 1, 1, 1, 1] must have rank 3 to 5", "[1, 3, 1, 1, 1, 1]"},
        {"batch_norm(x = x, mean = " + three + ", variance = " + literal(DType::fp16, {1, 1, 1}) + ")", "must have one element type", "[2, 3, 4]", "ios16"},
        {"batch_norm(x = x, mean = x, variance = " + three + ")", "mean must be a constant"},
        {"batch_norm(x = x, mean = " + three + ", variance = " + three + ", epsilon = fp32(-1))", "epsilon must not be negative"},
        {"instance_norm(x = x, beta = " + literal(DType::fp32, {1, 1}) + ")", "beta [2] has 2 elements, expected 3"},
        {"instance_norm(x = x)", "x [1, 3, 1, 1, 1] must have rank 3 to 4", "[1, 3, 1, 1, 1]"},
        {"l2_norm(x = x)", "x [3, 4] must have rank 3 or more", "[3, 4]"},
        {"local_response_norm(x = x, size = int32(0))", "size must be 1 or more"},
        {"local_response_norm(x = x)", "missing input 'size'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh folder for each case keeps each load separate from the others.
        TempFolder root;
        const std::string t = "tensor<fp32, " + c.shape + ">";
        try {
            // If fromText returns normally, the bad parameter was accepted, and ADD_FAILURE
            // records that.
            Program::fromText(program(t + " x", "    " + t + " y = " + c.call + "[name = string(\"y\")];", "y", c.opset), root.path());
            ADD_FAILURE() << "loaded";
        } catch (const ProgramError& e) {
            EXPECT_EQ(e.kind(), ProgramError::Kind::invalidProgram);
            // Only a substring is checked, so any surrounding text in the message, such as the op
            // or line, may vary.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace platform::ml::mlprogram
