// Convolutions over two axes whose output channels each read one input channel (a single
// input channel to many, depthwise ones, depthwise with several outputs per channel),
// through the row kernels with each width of vectors and on one and several threads,
// against a plain loop in double: strides 1 to 3, padding 0 to 2 on either side,
// dilations, rows narrower and wider than the vectors, odd widths, bias and activations.
#include "Platform/ML/MLProgram/Half.h"
#include "Platform/ML/MLProgram/Kernels/ConvLines.h"
#include "Platform/ML/MLProgram/Kernels/Threads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::ml::mlprogram {
namespace {

struct PlanesCase {
    const char* name;
    std::int64_t n, cin, cout;
    std::int64_t h, w, kh, kw, sh, sw, dh, dw;
    std::int64_t top, left, bottom, right;
    bool bias;
    kernels::Activation activation;
};

kernels::ConvProblem planesProblem(const PlanesCase& c) {
    kernels::ConvProblem p;
    p.n = c.n;
    p.cin = c.cin;
    p.cout = c.cout;
    p.groups = c.cin;
    p.in = {c.h, c.w};
    p.kernel = {c.kh, c.kw};
    p.strides = {c.sh, c.sw};
    p.dilations = {c.dh, c.dw};
    p.padBefore = {c.top, c.left};
    p.padAfter = {c.bottom, c.right};
    p.out = {(c.h + c.top + c.bottom - (c.kh - 1) * c.dh - 1) / c.sh + 1, (c.w + c.left + c.right - (c.kw - 1) * c.dw - 1) / c.sw + 1};
    p.bias = c.bias;
    p.activation = c.activation;
    return p;
}

std::vector<float> planesNumbers(std::size_t count, std::uint32_t seed) {
    std::vector<float> v(count);
    for (auto& e : v) {
        seed = seed * 1664525u + 1013904223u;
        e = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    }
    return v;
}

double activated(double v, kernels::Activation a) {
    switch (a) {
    case kernels::Activation::relu: return v > 0 ? v : 0.0;
    case kernels::Activation::tanh: return std::tanh(v);
    default: return v;
    }
}

std::vector<double> planesReference(const kernels::ConvProblem& p, const std::vector<float>& x, const std::vector<float>& w, const float* bias) {
    const std::int64_t og = p.cout / p.groups;
    std::vector<double> y;
    for (std::int64_t n = 0; n < p.n; ++n)
        for (std::int64_t oc = 0; oc < p.cout; ++oc)
            for (std::int64_t i = 0; i < p.out[0]; ++i)
                for (std::int64_t j = 0; j < p.out[1]; ++j) {
                    double s = bias ? bias[oc] : 0.0;
                    for (std::int64_t a = 0; a < p.kernel[0]; ++a)
                        for (std::int64_t b = 0; b < p.kernel[1]; ++b) {
                            const std::int64_t r = i * p.strides[0] + a * p.dilations[0] - p.padBefore[0];
                            const std::int64_t col = j * p.strides[1] + b * p.dilations[1] - p.padBefore[1];
                            if (r < 0 || r >= p.in[0] || col < 0 || col >= p.in[1]) continue;
                            s += static_cast<double>(x[static_cast<std::size_t>(((n * p.cin + oc / og) * p.in[0] + r) * p.in[1] + col)]) *
                                 w[static_cast<std::size_t>((oc * p.kernel[0] + a) * p.kernel[1] + b)];
                        }
                    y.push_back(activated(s, p.activation));
                }
    return y;
}

TEST(MLProgramConvPlanes, EveryRouteMatchesThePlainLoop) {
    using A = kernels::Activation;
    const std::vector<PlanesCase> cases = {
        {"one channel to 12, stride 2, pad 1 (a front end)", 1, 1, 12, 21, 83, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, true, A::relu},
        {"one channel to 6 (a block of four and two alone), stride 1, no pad", 1, 1, 6, 9, 40, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, false, A::none},
        {"depthwise, strides 3 and 2, dilation 2, uneven pads", 2, 5, 5, 13, 40, 3, 2, 3, 2, 2, 2, 2, 0, 3, 1, true, A::tanh},
        {"depthwise 64 wide to 32, stride 2, pad 1 (an encoder's)", 1, 3, 3, 20, 64, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, true, A::relu},
        {"seven wide, stride 2, pad 2, dilation 2", 1, 1, 4, 8, 7, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, true, A::relu},
        {"37 wide, stride 3, pad 1", 1, 1, 8, 11, 37, 3, 3, 3, 3, 1, 1, 1, 1, 1, 1, true, A::none},
        {"100 wide, stride 1, dilation 2, pad 2", 1, 2, 2, 6, 100, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2, false, A::relu},
        {"two channels to five each, stride 2, pad 1", 2, 2, 10, 9, 50, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, false, A::relu},
        {"33 wide, 5 high, stride 2, no pad", 1, 4, 4, 5, 33, 3, 3, 2, 2, 1, 1, 0, 0, 0, 0, true, A::none},
        {"5×5, stride 2, pads 2 before and 1 after", 1, 1, 5, 12, 18, 5, 5, 2, 2, 1, 1, 2, 2, 1, 1, true, A::tanh},
        {"17 wide, stride 2, pad 2 left and 0 right", 1, 3, 3, 7, 17, 2, 3, 2, 2, 1, 1, 0, 2, 1, 0, true, A::none},
        {"40 wide, the output ending before the row does", 1, 2, 2, 9, 40, 3, 3, 2, 2, 1, 1, 1, 1, 0, -10, true, A::none},
        {"one row and column, kernel beyond the input", 1, 1, 4, 1, 1, 3, 3, 1, 2, 1, 1, 1, 1, 1, 1, true, A::relu},
        // Enough work for a team of four: the blocks of four channels, and depthwise channels.
        {"one channel to 16, 120 × 128", 1, 1, 16, 120, 128, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, A::relu},
        {"depthwise, 4 channels of 256 × 256", 1, 4, 4, 256, 256, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, A::none},
    };
    std::uint32_t seed = 7;
    for (const PlanesCase& c : cases) {
        const auto p = planesProblem(c);
        const auto x = planesNumbers(static_cast<std::size_t>(c.n * c.cin * c.h * c.w), seed++);
        const auto w = planesNumbers(static_cast<std::size_t>(c.cout * c.kh * c.kw), seed++);
        const auto b = planesNumbers(static_cast<std::size_t>(c.cout), seed++);
        const auto want = planesReference(p, x, w, c.bias ? b.data() : nullptr);
        for (const auto widest : {kernels::Vectors::none, kernels::Vectors::avx2, kernels::Vectors::avx512})
            for (const int threads : {1, 4}) {
                SCOPED_TRACE(std::string(c.name) + ", vectors " + std::to_string(static_cast<int>(widest)) + ", threads " + std::to_string(threads));
                const kernels::ThreadScope scope(threads);
                std::vector<float> y(want.size(), std::nanf(""));
                ASSERT_TRUE(kernels::convolutionPlanes(p, x.data(), w.data(), c.bias ? b.data() : nullptr, y.data(), widest));
                for (std::size_t e = 0; e < want.size(); ++e)
                    ASSERT_NEAR(y[e], want[e], 1e-5 * std::max(1.0, std::fabs(want[e]))) << "element " << e;
                // Asked to, the kernel rounds the result to halves as it writes it: the same
                // values, each the half nearest to what it computed.
                auto rounding = p;
                rounding.roundHalves = true;
                std::vector<float> r(want.size(), std::nanf(""));
                ASSERT_TRUE(kernels::convolutionPlanes(rounding, x.data(), w.data(), c.bias ? b.data() : nullptr, r.data(), widest));
                for (std::size_t e = 0; e < want.size(); ++e) ASSERT_EQ(r[e], roundToHalf(y[e])) << "element " << e;
            }
    }
}

// Problems that are not over two axes, or whose output channels read several input
// channels, are left to the other routes, with nothing written.
TEST(MLProgramConvPlanes, OtherProblemsAreDeclined) {
    auto p = planesProblem({"", 1, 2, 4, 5, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, kernels::Activation::none});
    const std::vector<float> x(50, 1.0f), w(36, 1.0f);
    std::vector<float> y(100, -3.0f);
    p.groups = 1;  // two input channels per output channel
    EXPECT_FALSE(kernels::convolutionPlanes(p, x.data(), w.data(), nullptr, y.data()));
    p.groups = 2;
    p.transposed = true;
    EXPECT_FALSE(kernels::convolutionPlanes(p, x.data(), w.data(), nullptr, y.data()));
    EXPECT_EQ(y, std::vector<float>(100, -3.0f));
}

}  // namespace
}  // namespace platform::ml::mlprogram
