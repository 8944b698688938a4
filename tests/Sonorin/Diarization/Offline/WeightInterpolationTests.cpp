/*
 * Tests InterpolationCoefficients, which resample a sequence from one length to another, and
 * checks that input shorter than the construction length throws instead of being read past its
 * end.
 */
#include "Sonorin/Diarization/Offline/WeightInterpolation.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace sonorin {
namespace {

using WeightInterpolation::InterpolationCoefficients;

TEST(WeightInterpolation, Resampling) {
    std::vector<float> mask(589);
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<float>(i % 7) / 7.0f;
    EXPECT_EQ(InterpolationCoefficients(589, 589).interpolate(mask), mask);
    // The expected values fit sampling output j at input position (j + 0.5) × n / m − 0.5, clamped
    // to the ends. For 2 → 4 the positions are −0.25, 0.25, 0.75 and 1.25. For 4 → 2 they are 0.5
    // and 2.5, giving 0.5 and 6.
    EXPECT_EQ(InterpolationCoefficients(2, 4).interpolate({0, 1}), (std::vector<float>{0, 0.25f, 0.75f, 1}));
    EXPECT_EQ(InterpolationCoefficients(4, 2).interpolate({0, 1, 4, 8}), (std::vector<float>{0.5f, 6}));
    EXPECT_TRUE(InterpolationCoefficients(3, 5).interpolate({}).empty());
    EXPECT_EQ(InterpolationCoefficients(1, 3).interpolate({0.5f}), (std::vector<float>(3, 0.5f)));
}

TEST(WeightInterpolation, ShortInputIsRefusedNotOverread) {
    InterpolationCoefficients c(10, 20);
    // maxIndex 9 is the last valid index for length 10, so a 9-value input throws.
    EXPECT_EQ(c.maxIndex, 9);
    EXPECT_THROW(c.interpolate(std::vector<float>(9, 1.0f)), std::invalid_argument);
}

}  // namespace
}  // namespace sonorin
