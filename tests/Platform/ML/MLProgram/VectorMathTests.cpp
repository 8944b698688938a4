// The kernels' logistic and tangent against std::exp and std::tanh in double, over
// arguments on both sides of each branch and range limit, in arrays long enough for the
// vector lanes and with a tail for the element-by-element loop.
#include "Platform/ML/MLProgram/Kernels/VectorMath.h"

#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
}  // namespace platform::ml::mlprogram::kernels
