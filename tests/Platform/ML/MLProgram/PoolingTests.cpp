// avg_pool, max_pool and l2_pool over one-statement programs, against plain reference
// loops written here. Inputs are shifted below zero so that a padded zero winning a
// max or entering an average shows. Each case states its output extents and leading
// padding.
#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/MLProgram/Program.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"
#include "tests/Platform/ML/MLProgram/ProgramHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;

// One pooling case. `in`, `kernel`, `strides`, `out`, `before` and `after` list spatial dimensions
// only. `pad` follows the pad_type "custom" layout, as in {before0, after0, before1, after1}. The
// expected `out`, `before` and `after` are not derived here: the reference loop takes them as
// given, so a wrong expectation shows up as a mismatch with the op.
struct PoolCase {
    const char* name;
    const char* op;
    DType type;
    std::vector<int> in, kernel, strides;
    const char* padType;
    std::vector<int> pad;  // given only for "custom"
    bool ceil, exclude;
    std::vector<int> out, before, after;  // expected extents, padding before and after
};

// Per window: the in-bounds elements; the divisor of an average counts the window up to
// the end of the padded input (in + after) unless padding is excluded.
std::vector<double> referencePool(const PoolCase& c, const Tensor& x, std::size_t planes) {
    // three() puts trivial dimensions in front, so 1-D and 2-D cases share the 3-D loops. For
    // example, in {7} becomes {1, 1, 7} and before {0} becomes {0, 0, 0}.
    const auto in = three(c.in, 1), k = three(c.kernel, 1), s = three(c.strides, 1);
    const auto b = three(c.before, 0), a = three(c.after, 0), out = three(c.out, 1);
    const std::string op = c.op;
    std::vector<double> y;
    // `planes` counts N × C slices. Each is pooled on its own, in row-major order, so `y` lines up
    // element by element with the op's output.
    for (std::size_t p = 0; p < planes; ++p)
        for (int o0 = 0; o0 < out[0]; ++o0)
            for (int o1 = 0; o1 < out[1]; ++o1)
                for (int o2 = 0; o2 < out[2]; ++o2) {
                    const int o[3] = {o0, o1, o2};
                    double sum = 0, best = -std::numeric_limits<double>::infinity();
                    int count = 0, volume = 1;
                    for (int d = 0; d < 3; ++d) {
                        // A window may start in the leading padding (negative `start`) and is
                        // clipped at the end of the padded input. Take the 1-D ceil case (in 6, k
                        // 3, s 2, before 1, after 1): window 3 starts at 5 and ends at min(8, 7) =
                        // 7, so its volume is 2. Window 0 starts at -1 and keeps its full volume
                        // of 3.
                        const int start = o[d] * s[d] - b[d];
                        volume *= std::min(start + k[d], in[d] + a[d]) - start;
                    }
                    for (int k0 = 0; k0 < k[0]; ++k0)
                        for (int k1 = 0; k1 < k[1]; ++k1)
                            for (int k2 = 0; k2 < k[2]; ++k2) {
                                const int i0 = o0 * s[0] + k0 - b[0], i1 = o1 * s[1] + k1 - b[1], i2 = o2 * s[2] + k2 - b[2];
                                // Positions outside the input are padding. They add nothing to the
                                // sum and are left out of the max and of `count`.
                                if (i0 < 0 || i0 >= in[0] || i1 < 0 || i1 >= in[1] || i2 < 0 || i2 >= in[2]) continue;
                                // x is [2, 3, in...], so plane p begins at p × in0 × in1 × in2.
                                const double v = x.f()[((p * in[0] + i0) * in[1] + i1) * in[2] + i2];
                                sum += op == "l2_pool" ? v * v : v;
                                best = std::max(best, v);
                                ++count;
                            }
                    if (op == "max_pool") y.push_back(best);
                    else if (op == "l2_pool") y.push_back(std::sqrt(sum));
                    else y.push_back(sum / (c.exclude ? count : volume));
                }
    return y;
}

TEST(MLProgramPooling, PoolsOverEveryPadTypeAndCeilMode) {
    // Expected extents follow from the padded input. For "max 1-D ceil": 5 + 1 + 1 = 7, and
    // ceil((7 − 2) / 2) + 1 = 4 windows, but the fourth would start at 3 × 2 − 1 = 5, past the
    // input, so 3 is expected.
    const std::vector<PoolCase> cases = {
        {"max 1-D valid", "max_pool", DType::fp32, {7}, {3}, {2}, "valid", {}, false, false, {3}, {0}, {0}},
        {"max 2-D same: padding never wins", "max_pool", DType::fp16, {5, 6}, {3, 3}, {2, 2}, "same", {}, false, false, {3, 3}, {1, 0}, {1, 1}},
        {"max 2-D same_lower", "max_pool", DType::fp32, {5, 6}, {2, 3}, {2, 2}, "same_lower", {}, false, false, {3, 3}, {1, 1}, {0, 0}},
        {"max 3-D custom", "max_pool", DType::fp32, {3, 4, 5}, {2, 2, 3}, {1, 2, 2}, "custom", {1, 0, 0, 1, 1, 1}, false, false, {3, 2, 3},
         {1, 0, 1}, {0, 1, 1}},
        {"max 1-D ceil drops a window starting past the input", "max_pool", DType::fp32, {5}, {2}, {2}, "custom", {1, 1}, true, false, {3}, {1}, {1}},
        {"avg 2-D custom, padding counted", "avg_pool", DType::fp32, {5, 6}, {3, 3}, {2, 2}, "custom", {1, 1, 2, 2}, false, false, {3, 4}, {1, 2},
         {1, 2}},
        {"avg 2-D custom, padding excluded", "avg_pool", DType::fp16, {5, 6}, {3, 3}, {2, 2}, "custom", {1, 1, 2, 2}, false, true, {3, 4}, {1, 2},
         {1, 2}},
        {"avg 2-D same, padding counted", "avg_pool", DType::fp32, {4, 5}, {3, 2}, {1, 2}, "same", {}, false, false, {4, 3}, {1, 0}, {1, 1}},
        {"avg 1-D same_lower, padding excluded", "avg_pool", DType::fp32, {6}, {4}, {3}, "same_lower", {}, false, true, {2}, {1}, {0}},
        {"avg 1-D ceil: last window clipped to the padded extent", "avg_pool", DType::fp32, {6}, {3}, {2}, "custom", {1, 1}, true, false, {4}, {1},
         {1}},
        {"avg 2-D ceil without padding", "avg_pool", DType::fp32, {5, 5}, {2, 2}, {2, 2}, "valid", {}, true, false, {3, 3}, {0, 0}, {0, 0}},
        {"avg 2-D ceil, padding excluded", "avg_pool", DType::fp16, {6, 5}, {3, 3}, {2, 2}, "custom", {1, 1, 1, 1}, true, true, {4, 3}, {1, 1}, {1, 1}},
        {"avg 3-D valid", "avg_pool", DType::fp32, {3, 4, 4}, {2, 2, 2}, {1, 2, 1}, "valid", {}, false, false, {2, 2, 3}, {0, 0, 0}, {0, 0, 0}},
        {"l2 1-D custom", "l2_pool", DType::fp32, {6}, {3}, {1}, "custom", {2, 1}, false, false, {7}, {2}, {1}},
        {"l2 2-D same", "l2_pool", DType::fp16, {5, 4}, {2, 3}, {2, 1}, "same", {}, false, false, {3, 4}, {0, 1}, {1, 1}},
        {"l2 2-D ceil", "l2_pool", DType::fp32, {5, 5}, {3, 2}, {2, 2}, "valid", {}, true, false, {2, 3}, {0, 0}, {0, 0}},
    };
    // The seed rises per case, so each case pools different but repeatable inputs.
    unsigned seed = 400;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // N = 2, C = 3 precede the spatial extents. This gives the 6 planes passed to
        // referencePool.
        Shape xs{2, 3}, ys{2, 3};
        for (int v : c.in) xs.push_back(static_cast<std::size_t>(v));
        for (int v : c.out) ys.push_back(static_cast<std::size_t>(v));
        Tensor x = numbers(c.type, xs, seed++);
        // numbers() yields values in [-2, 2), so the shift moves them to about [-5, 1). The values
        // are rounded again for fp16, so the reference reads exactly the values the op stores.
        for (std::size_t e = 0; e < x.count(); ++e) x.f()[e] = rounded(x.f()[e] - 3.0f, c.type);
        // For "max 1-D valid" this builds: max_pool(x = x, kernel_sizes = tensor<int32, [1]>([3]),
        // strides = tensor<int32, [1]>([2]), pad_type = string("valid"), ceil_mode = bool(false)).
        std::string call = std::string(c.op) + "(x = x, kernel_sizes = " + intList(c.kernel) + ", strides = " + intList(c.strides) +
                           ", pad_type = string(\"" + c.padType + "\")";
        if (!c.pad.empty()) call += ", pad = " + intList(c.pad);
        call += std::string(", ceil_mode = bool(") + (c.ceil ? "true" : "false") + ")";
        // Only avg_pool receives exclude_padding_from_average.
        if (std::string(c.op) == "avg_pool") call += std::string(", exclude_padding_from_average = bool(") + (c.exclude ? "true" : "false") + ")";
        call += ")";
        // The statement declares y with the expected extents `ys`. The program text itself
        // therefore carries the shape the case claims.
        const auto out =
            runProgram(typeText(c.type, xs) + " x", "    " + typeText(c.type, ys) + " y = " + call + "[name = string(\"y\")];", "y", {{"x", x}});
        // ASSERT ends the test here, so the element loop never compares outputs of the wrong
        // shape.
        ASSERT_EQ(out.at("y").shape, ys);
        const auto want = referencePool(c, x, 6);
        for (std::size_t e = 0; e < want.size(); ++e) {
            // The tolerance is relative, with a floor of 1. An fp16 result of 4.0 allows 8e-3,
            // while one of 0.1 allows 2e-3.
            const double tol = (c.type == DType::fp16 ? 2e-3 : 1e-5) * std::max(1.0, std::fabs(want[e]));
            EXPECT_NEAR(out.at("y").f()[e], want[e], tol) << "element " << e;
        }
    }
}

TEST(MLProgramPooling, BadPoolingParametersFailTheLoad) {
    struct Case {
        const char* name;
        std::string x, call, message;
    };
    // A rank-4 input with two spatial dimensions of 4, shared by the 2-D cases.
    const std::string x2 = "tensor<fp32, [1, 2, 4, 4]> x";
    const std::vector<Case> cases = {
        {"kernel_sizes absent", x2, "max_pool(x = x, pad_type = string(\"valid\"))", "missing input 'kernel_sizes'"},
        {"kernel_sizes of the wrong length", x2, "max_pool(x = x, kernel_sizes = tensor<int32, [1]>([2]))", "kernel_sizes has 1 values, expected 2"},
        {"zero kernel", x2, "avg_pool(x = x, kernel_sizes = tensor<int32, [2]>([0, 2]))", "kernel_sizes must be 1 or more, not 0"},
        {"kernel larger than the input", x2, "avg_pool(x = x, kernel_sizes = tensor<int32, [2]>([5, 2]), pad_type = string(\"valid\"))",
         "kernel extent 5 exceeds the padded input extent 4 of spatial dimension 0"},
        {"unknown pad_type", x2, "avg_pool(x = x, kernel_sizes = tensor<int32, [2]>([2, 2]), pad_type = string(\"full\"))",
         "pad_type 'full' is not one of valid, same, same_lower, custom"},
        {"ceil_mode with same", x2, "avg_pool(x = x, kernel_sizes = tensor<int32, [2]>([2, 2]), pad_type = string(\"same\"), ceil_mode = bool(true))",
         "ceil_mode needs pad_type 'valid' or 'custom'"},
        {"ceil_mode with unequal pads", x2,
         "max_pool(x = x, kernel_sizes = tensor<int32, [2]>([2, 2]), pad_type = string(\"custom\"), pad = tensor<int32, [4]>([1, 0, 1, 1]), "
         "ceil_mode = bool(true))",
         "ceil_mode needs equal pads before and after"},
        {"ceil_mode in three dimensions", "tensor<fp32, [1, 1, 3, 3, 3]> x",
         "max_pool(x = x, kernel_sizes = tensor<int32, [3]>([2, 2, 2]), ceil_mode = bool(true))", "ceil_mode needs 1 or 2 spatial dimensions"},
        {"l2_pool in three dimensions", "tensor<fp32, [1, 1, 3, 3, 3]> x", "l2_pool(x = x, kernel_sizes = tensor<int32, [3]>([2, 2, 2]))",
         "x must have rank 3 to 4 ([N, C, 1 to 2 spatial dimensions]), not [1, 1, 3, 3, 3]"},
        {"integer input", "tensor<int32, [1, 1, 4]> x", "max_pool(x = x, kernel_sizes = tensor<int32, [1]>([2]))", "x must be fp16 or fp32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This is the op name before '(', for example "max_pool", as it appears in the error
        // prefix.
        const std::string op = c.call.substr(0, c.call.find('('));
        // The message stays empty if the load does not throw, so the check below then fails
        // instead of passing.
        std::string message;
        try {
            runProgram(c.x, "    tensor<fp32, [1, 2, 2, 2]> y = " + c.call + "[name = string(\"y\")];", "y", {});
        } catch (const ProgramError& e) {
            EXPECT_EQ(e.kind(), ProgramError::Kind::invalidProgram);
            message = e.what();
        }
        EXPECT_EQ(message, "op '" + op + "' in function 'main' at line 4: " + c.message);
    }
}

}  // namespace
}  // namespace platform::ml::mlprogram
