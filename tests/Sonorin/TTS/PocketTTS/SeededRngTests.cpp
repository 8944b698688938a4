/*
 * Pins SeededRNG to the tables of the included reference file: raw next() values for two seeds,
 * bounded draws, closed-interval uniforms and Gaussians. It also checks that noise() is
 * deterministic and how much of the generator it consumes. The include sits in an anonymous
 * namespace so its tables stay local to this file.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Sonorin/TTS/PocketTTS/SeededRNG.h"

namespace {
#include "tests/Sonorin/TTS/PocketTTS/SeededRngReference.inc"
}

using sonorin::SeededRNG;

TEST(SeededRNG, SequencesMatchTheReferencePort) {
    SeededRNG zero(0), beef(0xDEADBEEF);
    for (auto expected : kNextSeed0) EXPECT_EQ(zero.next(), expected);
    for (auto expected : kNextSeedDeadBeef) EXPECT_EQ(beef.next(), expected);
}

TEST(SeededRNG, BoundedDrawsMatchTheReferencePortAndStayBelowTheBound) {
    SeededRNG rng(42);
    const unsigned bounds[] = {1, 2, 3, 7, 1000, 16777217u, 0x80000001u, 0xFFFFFFFFu};
    // k walks the table across all bounds, four draws per bound; a bound of 1 leaves 0 as the only
    // legal value.
    std::size_t k = 0;
    for (unsigned n : bounds)
        for (int i = 0; i < 4; ++i, ++k) {
            const auto v = rng.nextBounded(n);
            EXPECT_EQ(v, kBoundedSeed42[k]) << "bound " << n;
            EXPECT_LT(v, n);
        }
}

TEST(SeededRNG, UniformAndGaussianDrawsMatchTheReferencePort) {
    SeededRNG u(7);
    for (float expected : kUniformSeed7) {
        const float v = u.uniformClosed();
        EXPECT_EQ(v, expected);
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
    }
    SeededRNG g(2024);
    // Gaussians are compared with a tolerance that grows with the expected magnitude, not exactly.
    for (float expected : kGaussianSeed2024) EXPECT_NEAR(g.gaussian(), expected, 2e-6f * (1 + std::fabs(expected)));
}

TEST(SeededRNG, SameSeedSameNoiseAndZeroTemperatureGivesZeros) {
    SeededRNG a(99), b(99);
    EXPECT_EQ(a.noise(0.7f), b.noise(0.7f));
    EXPECT_EQ(a.state(), b.state());
    SeededRNG c(5);
    for (float v : c.noise(0.0f)) EXPECT_EQ(v, 0.0f);
    // Each noise vector takes 64 uniform draws.
    SeededRNG d(5), e(5);
    d.noise(0.5f);
    for (int i = 0; i < 64; ++i) e.uniformClosed();
    EXPECT_EQ(d.state(), e.state());
}
