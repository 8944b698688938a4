// The kernels' logistic and tangent against std::exp and std::tanh in double, over
// arguments on both sides of each branch and range limit, in arrays long enough for the
// vector lanes and with a tail for the element-by-element loop; the activations made of
// a product with the logistic function the same way, and the same bits for an array
// however it is split.
#include "Platform/ML/MLProgram/Kernels/VectorMath.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace platform::ml::mlprogram::kernels {
namespace {

std::vector<float> arguments() {
    std::vector<float> v = {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-7f, -3e-5f, 0.01f, 0.3f, -0.6249f, 0.6251f, -0.625f, 1.0f, -2.5f, 4.0f,
                            8.99f, -9.01f, 15.0f, -20.0f, 40.0f, -86.9f, 87.5f, -88.5f, 100.0f, -1e4f,
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 3e-39f};
    for (int i = -400; i <= 400; i += 7) v.push_back(static_cast<float>(i) * 0.0371f);
    v.push_back(0.5f);  // a tail past the last whole group of eight
    return v;
}

TEST(KernelVectorMath, SigmoidAndTanhWithinTwoUnitsInTheLastPlace) {
    struct Case {
        const char* name;
        void (*kernel)(float*, std::size_t);
        double (*reference)(double);
    };
    const Case cases[] = {
        {"sigmoid", sigmoidInPlace, [](double x) { return 1.0 / (1.0 + std::exp(-x)); }},
        {"tanh", tanhInPlace, [](double x) { return std::tanh(x); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> x = arguments();
        std::vector<float> y = x;
        c.kernel(y.data(), y.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double want = c.reference(x[i]);
            // Two units in the last place of the result (the subnormals' spacing below them).
            const double ulp = std::max(std::fabs(want) * 1.1920929e-7, 1.4012985e-45);
            EXPECT_NEAR(y[i], want, 2.0 * ulp) << "x = " << x[i];
            if (want == 0.0) {
                EXPECT_EQ(std::signbit(y[i]), std::signbit(want)) << "x = " << x[i];
            }
        }
        std::vector<float> nan(9, std::numeric_limits<float>::quiet_NaN());
        c.kernel(nan.data(), nan.size());
        for (float v : nan) EXPECT_TRUE(std::isnan(v));
    }
}

double logistic(double t) { return 1.0 / (1.0 + std::exp(-t)); }
// The gelu's argument of σ as the kernels round them in float (a rounding of t moves
// σ(t) by |t| times as much, relatively, far out on the negative side, whatever the
// formula), the product with σ exact.
double geluTanhRef(double x) {
    const float a = static_cast<float>(x), s = 0.7978845608028654f;
    const float t = a * std::fma(a * a, 2.0f * s * 0.044715f, 2.0f * s);
    return x * logistic(t);
}

TEST(KernelVectorMath, ProductsWithTheLogisticWithinThreeUnitsInTheLastPlace) {
    struct Case {
        const char* name;
        void (*kernel)(const float*, float*, std::size_t);
        double (*reference)(double);
    };
    const Case cases[] = {
        {"sigmoid", sigmoid, [](double x) { return logistic(x); }},
        {"silu", silu, [](double x) { return x * logistic(x); }},
        {"gelu tanh", geluTanh, geluTanhRef},
    };
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> x = arguments();
    // Where x·σ(x) is subnormal or just normal while σ(x) is subnormal, and past where it rounds to zero.
    for (float v : {-60.0f, -80.5f, -87.0f, -87.5f, -90.0f, -95.3f, -99.0f, -103.0f, -104.5f, -106.0f, -110.0f, -119.0f, -121.0f, -500.0f,
                    -1e30f, 1e30f, 3e38f, -3e38f, 1e-40f, -1e-40f, -5.5f, -12.0f, -30.0f, -45.0f})
        x.push_back(v);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> y(x.size());
        c.kernel(x.data(), y.data(), x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double want = c.reference(x[i]);
            if (!std::isfinite(want)) {
                EXPECT_EQ(std::isnan(y[i]), std::isnan(want)) << "x = " << x[i];
                if (!std::isnan(want)) {
                    EXPECT_EQ(y[i], want) << "x = " << x[i];
                }
                continue;
            }
            const double ulp = std::max(std::fabs(want) * 1.1920929e-7, 1.4012985e-45);
            EXPECT_NEAR(y[i], want, 3.0 * ulp) << "x = " << x[i];
            if (want == 0.0) {
                EXPECT_EQ(std::signbit(y[i]), std::signbit(want)) << "x = " << x[i];
            }
        }
        // NaN stays NaN; the infinities give what the formula gives (x·σ(x) at −∞ is −∞·0).
        const std::vector<float> special = {nan, -nan, inf, -inf, nan, 0.0f, nan, nan, -inf};
        std::vector<float> out(special.size());
        c.kernel(special.data(), out.data(), special.size());
        for (std::size_t i = 0; i < special.size(); ++i) {
            const double want = c.reference(special[i]);
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(out[i])) << "x = " << special[i];
            } else {
                EXPECT_EQ(out[i], static_cast<float>(want)) << "x = " << special[i];
            }
        }
        // In place, and in pieces of any length: the same bits as the whole array at once.
        std::vector<float> inPlace = x;
        for (std::size_t at = 0, piece = 1; at < inPlace.size(); at += piece, piece = piece % 11 + 2)
            c.kernel(inPlace.data() + at, inPlace.data() + at, std::min(piece, inPlace.size() - at));
        for (std::size_t i = 0; i < x.size(); ++i)
            EXPECT_EQ(std::bit_cast<std::uint32_t>(inPlace[i]), std::bit_cast<std::uint32_t>(y[i])) << "x = " << x[i];
    }
}

// Lines of every length around the lanes' group of eight, against the formula in double;
// entries of −∞ (masked scores) give 0, NaN or +∞ anywhere make the line NaN.
TEST(KernelVectorMath, SoftmaxOfALineMatchesTheFormula) {
    const float inf = std::numeric_limits<float>::infinity();
    for (std::size_t n : {1u, 3u, 7u, 8u, 9u, 16u, 125u, 250u}) {
        for (int variant = 0; variant < 4; ++variant) {
            std::vector<float> x(n);
            for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(std::sin(1.7 * static_cast<double>(i) + n)) * (variant == 1 ? 60.0f : 4.0f);
            if (variant == 2 && n > 1) x[n / 2] = -inf;
            if (variant == 3 && n > 2) x[n - 1] = -inf, x[0] = -inf;
            std::vector<float> y(n);
            softmax(x.data(), y.data(), n);
            // (the differences from the largest value rounded as in float, as any float
            // formula rounds them: far below the largest, that rounding moves e^d by more
            // than the exponential's own error)
            float m = -inf;
            double sum = 0;
            for (float v : x) m = std::max(m, v);
            for (float v : x) sum += std::exp(static_cast<double>(v - m));
            for (std::size_t i = 0; i < n; ++i) {
                const double want = std::exp(static_cast<double>(x[i] - m)) / sum;
                EXPECT_NEAR(y[i], want, want * 1e-6 + 1e-44) << n << " values, variant " << variant << ", at " << i;
            }
            std::vector<float> inPlace = x;
            softmax(inPlace.data(), inPlace.data(), n);
            EXPECT_EQ(inPlace, y);
        }
        for (float bad : {std::numeric_limits<float>::quiet_NaN(), inf}) {
            std::vector<float> x(n, 1.0f), y(n);
            x[n / 3] = bad;
            softmax(x.data(), y.data(), n);
            for (float v : y) EXPECT_TRUE(std::isnan(v)) << n << " values with " << bad;
        }
    }
}

}  // namespace
}  // namespace platform::ml::mlprogram::kernels
