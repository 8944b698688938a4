#pragma once
// Half-precision rounding for the interpreter, which keeps fp16 values in float storage:
// a value of an fp16 tensor is always a float that a half represents exactly, so every
// op that produces fp16 rounds its result to nearest half (ties to even) at its boundary.
#include <cstddef>
#include <cstdint>

#include "Platform/ML/Float16/Float16.h"

namespace platform::ml::mlprogram {

constexpr std::uint16_t toHalfBits(float value) noexcept { return floatToHalfBits(value); }
constexpr float fromHalfBits(std::uint16_t bits) noexcept { return halfBitsToFloat(bits); }

// The half nearest to `v`, as a float.
constexpr float roundToHalf(float v) noexcept { return fromHalfBits(toHalfBits(v)); }

inline void roundToHalf(float* data, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) data[i] = roundToHalf(data[i]);
}

}  // namespace platform::ml::mlprogram
