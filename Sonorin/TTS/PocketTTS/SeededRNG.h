#pragma once
// The one deterministic noise source of PocketTTS: xoshiro256** seeded through
// SplitMix64, with the standard library's bounded draw, a closed-interval uniform float
// and the single-precision Box-Muller Gaussian.
#include <array>
#include <cstdint>

namespace sonorin {

class SeededRNG {
public:
    explicit SeededRNG(std::uint64_t seed);

    std::uint64_t next();
    // Uniform below n (n > 0): multiply-and-reject over the low 32 bits of next().
    std::uint32_t nextBounded(std::uint32_t n);
    // k × 2^-24 for k uniform in 0 … 2^24.
    float uniformClosed();
    // sqrt(-2 ln(u1 + 2^-149)) × cos(2π u2), in single precision.
    float gaussian();
    // 32 Gaussian draws each scaled by sqrt(temperature), in index order.
    std::array<float, 32> noise(float temperature);

    const std::array<std::uint64_t, 4>& state() const { return s_; }

private:
    std::array<std::uint64_t, 4> s_{};
};

// A seed from 8 bytes of the system's random source.
std::uint64_t systemRandomSeed();

}  // namespace sonorin
