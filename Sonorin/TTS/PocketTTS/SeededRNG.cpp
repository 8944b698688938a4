/*
 * Gives PocketTTS reproducible Gaussian noise. A seed fills the four-word xoshiro256** state
 * through SplitMix64, and each next() call advances that state. Bounded, uniform and Gaussian
 * draws are each built on the one before, so the same seed and the same call order always give the
 * same values.
 */
#include "Sonorin/TTS/PocketTTS/SeededRNG.h"

#include <bit>
#include <cmath>
#include <random>

namespace sonorin {

SeededRNG::SeededRNG(std::uint64_t seed) {
    // Word k-1 is the kth SplitMix64 output for the seed.
    for (std::uint64_t k = 1; k <= 4; ++k) {
        std::uint64_t z = seed + k * 0x9E3779B97F4A7C15ULL;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        s_[k - 1] = z ^ (z >> 31);
    }
}

std::uint64_t SeededRNG::next() {
    // The result is computed from s_[1] before the state update below.
    const std::uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
}

std::uint32_t SeededRNG::nextBounded(std::uint32_t n) {
    auto x = static_cast<std::uint32_t>(next());
    std::uint64_t m = static_cast<std::uint64_t>(x) * n;
    // The draw is the high 32 bits of x × n. x is redrawn only when the low 32 bits fall below
    // (2^32 − n) mod n, which removes the bias; the cheaper test against n usually skips computing
    // that bound.
    if (static_cast<std::uint32_t>(m) < n) {
        const std::uint32_t t = static_cast<std::uint32_t>(0x100000000ULL - n) % n;
        while (static_cast<std::uint32_t>(m) < t) {
            x = static_cast<std::uint32_t>(next());
            m = static_cast<std::uint64_t>(x) * n;
        }
    }
    return static_cast<std::uint32_t>(m >> 32);
}

float SeededRNG::uniformClosed() {
    // There are 2^24 + 1 possible values, so both 0 and 1.0 (when k = 2^24) can occur.
    return static_cast<float>(nextBounded(16777217u)) * 0x1p-24f;
}

float SeededRNG::gaussian() {
    const float u1 = uniformClosed();
    const float u2 = uniformClosed();
    // The smallest positive float, added so that log never receives 0 when u1 is 0.
    const float tiny = std::bit_cast<float>(0x00000001u);
    const float twoPi = std::bit_cast<float>(0x40C90FDAu);
    const float r = std::sqrt(-2.0f * std::log(u1 + tiny));
    return r * std::cos(u2 * twoPi);
}

std::array<float, 32> SeededRNG::noise(float temperature) {
    std::array<float, 32> out{};
    // For example, a temperature of 0.7 scales each draw by about 0.837.
    const float scale = std::sqrt(temperature);
    for (auto& v : out) v = scale * gaussian();
    return out;
}

std::uint64_t systemRandomSeed() {
    std::random_device device;
    // Two 32-bit draws fill the high and low halves of the seed.
    return (static_cast<std::uint64_t>(device()) << 32) | device();
}

}  // namespace sonorin
