#pragma once
// IEEE 754 half-precision numbers: a storage type, exact scalar conversions and fast
// bulk conversions for whole buffers.
//
// Conversions to half round to nearest, ties to even; values past the largest half
// (65504) become infinity, values below half the smallest subnormal become zero, and a
// NaN stays a NaN (made quiet, its top payload bits kept). Conversions to float are
// exact.
#include <bit>
#include <cstddef>
#include <cstdint>

namespace platform::ml {

namespace float16_detail {
constexpr std::uint32_t select(bool condition, std::uint32_t whenTrue, std::uint32_t whenFalse) noexcept {
    const std::uint32_t mask = 0u - static_cast<std::uint32_t>(condition);
    return (whenTrue & mask) | (whenFalse & ~mask);
}
}  // namespace float16_detail

// Bits of the half nearest to `value`.
constexpr std::uint16_t floatToHalfBits(float value) noexcept {
    using float16_detail::select;
    const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const std::uint32_t magnitude = x & 0x7FFFFFFFu;

    // Normal halves: rebias the exponent (127 -> 15) and round the 13 dropped mantissa
    // bits to nearest even; a carry rolls over into the exponent as it should.
    const std::uint32_t normal = (magnitude + 0x0FFFu + ((magnitude >> 13) & 1u) - 0x38000000u) >> 13;
    // Subnormal halves: in [0.5, 1) a float's last place is worth 2^-24, the half's
    // smallest step, so adding 0.5 lets the FPU do the rounding to nearest even.
    const std::uint32_t subnormal =
        std::bit_cast<std::uint32_t>(std::bit_cast<float>(magnitude) + 0.5f) - 0x3F000000u;
    const std::uint32_t quietNaN = 0x7E00u | ((magnitude >> 13) & 0x03FFu);

    // Selections by mask rather than by branch, so that loops of this vectorise.
    std::uint32_t result = select(magnitude < 0x38800000u, subnormal, normal);
    result = select(magnitude >= 0x477FF000u, 0x7C00u, result);  // rounds past 65504, or infinity
    result = select(magnitude > 0x7F800000u, quietNaN, result);
    return static_cast<std::uint16_t>(sign | result);
}

// The float equal to the half with these bits (a NaN comes back quiet).
constexpr float halfBitsToFloat(std::uint16_t bits) noexcept {
    using float16_detail::select;
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
    const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
    const std::uint32_t mantissa = bits & 0x03FFu;

    const std::uint32_t normal = ((exponent + 112u) << 23) | (mantissa << 13);
    // mantissa * 2^-24, exactly: 0.5 + mantissa * 2^-24 is representable, minus 0.5.
    const std::uint32_t subnormal =
        std::bit_cast<std::uint32_t>(std::bit_cast<float>(0x3F000000u | mantissa) - 0.5f);
    const std::uint32_t special = 0x7F800000u | (mantissa << 13) | select(mantissa != 0, 0x00400000u, 0u);

    const std::uint32_t result = select(exponent == 0, subnormal, select(exponent == 31, special, normal));
    return std::bit_cast<float>(sign | result);
}

// A half-precision number as stored in float16 multi-arrays (two bytes, no padding).
struct Float16 {
    std::uint16_t bits = 0;

    constexpr Float16() = default;
    constexpr explicit Float16(float value) noexcept : bits(floatToHalfBits(value)) {}
    static constexpr Float16 fromBits(std::uint16_t b) noexcept {
        Float16 h;
        h.bits = b;
        return h;
    }
    constexpr float toFloat() const noexcept { return halfBitsToFloat(bits); }
    constexpr explicit operator float() const noexcept { return toFloat(); }

    friend constexpr bool operator==(Float16 a, Float16 b) noexcept { return a.bits == b.bits; }
};
static_assert(sizeof(Float16) == 2);

// Bulk conversions of `count` values between contiguous buffers. They use the CPU's
// half-precision conversion instructions when it has them and give results identical
// to the scalar functions above. The buffers must not overlap.
void convertFloat32ToFloat16(const float* source, std::uint16_t* destination, std::size_t count) noexcept;
void convertFloat16ToFloat32(const std::uint16_t* source, float* destination, std::size_t count) noexcept;
void convertFloat32ToFloat16(const float* source, Float16* destination, std::size_t count) noexcept;
void convertFloat16ToFloat32(const Float16* source, float* destination, std::size_t count) noexcept;

// The same conversions as plain loops of the scalar functions, whatever the CPU (the
// compiler may still vectorise them).
void convertFloat32ToFloat16Portable(const float* source, std::uint16_t* destination, std::size_t count) noexcept;
void convertFloat16ToFloat32Portable(const std::uint16_t* source, float* destination, std::size_t count) noexcept;

// True when the bulk conversions run on the CPU's conversion instructions.
bool hasHardwareFloat16Conversion() noexcept;

}  // namespace platform::ml
