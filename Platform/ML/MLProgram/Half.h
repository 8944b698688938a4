#pragma once
// Half-precision rounding for the interpreter, which keeps fp16 values in float storage:
// a value of an fp16 tensor is always a float that a half represents exactly, so every
// op that produces fp16 rounds its result to nearest half (ties to even) at its boundary.
#include <bit>
#include <cstddef>
#include <cstdint>

namespace platform::ml::mlprogram {

namespace half_detail {
constexpr std::uint32_t pick(bool c, std::uint32_t a, std::uint32_t b) noexcept {
    const std::uint32_t m = 0u - static_cast<std::uint32_t>(c);
    return (a & m) | (b & ~m);
}
}  // namespace half_detail

constexpr std::uint16_t toHalfBits(float value) noexcept {
    using half_detail::pick;
    const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const std::uint32_t mag = x & 0x7FFFFFFFu;
    const std::uint32_t normal = (mag + 0x0FFFu + ((mag >> 13) & 1u) - 0x38000000u) >> 13;
    const std::uint32_t sub = std::bit_cast<std::uint32_t>(std::bit_cast<float>(mag) + 0.5f) - 0x3F000000u;
    const std::uint32_t nan = 0x7E00u | ((mag >> 13) & 0x03FFu);
    std::uint32_t r = pick(mag < 0x38800000u, sub, normal);
    r = pick(mag >= 0x477FF000u, 0x7C00u, r);
    r = pick(mag > 0x7F800000u, nan, r);
    return static_cast<std::uint16_t>(sign | r);
}

constexpr float fromHalfBits(std::uint16_t bits) noexcept {
    using half_detail::pick;
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
    const std::uint32_t e = (bits >> 10) & 0x1Fu;
    const std::uint32_t m = bits & 0x03FFu;
    const std::uint32_t normal = ((e + 112u) << 23) | (m << 13);
    const std::uint32_t sub = std::bit_cast<std::uint32_t>(std::bit_cast<float>(0x3F000000u | m) - 0.5f);
    const std::uint32_t special = 0x7F800000u | (m << 13) | pick(m != 0, 0x00400000u, 0u);
    return std::bit_cast<float>(sign | pick(e == 0, sub, pick(e == 31, special, normal)));
}

// The half nearest to `v`, as a float.
constexpr float roundToHalf(float v) noexcept { return fromHalfBits(toHalfBits(v)); }

inline void roundToHalf(float* data, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) data[i] = roundToHalf(data[i]);
}

}  // namespace platform::ml::mlprogram
