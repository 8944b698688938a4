/*
 * Checks conversion between float and half-precision bit patterns through the scalar functions,
 * the bulk routines and a portable bulk path. A parameterised table pins down
 * round-to-nearest-even, overflow to infinity, subnormals and NaN handling. An exhaustive round
 * trip covers all 65536 halves. A sampled sweep compares against an independent nearest-half
 * reference, and a sweep over length and offset checks the bulk routines' tails and that they
 * write nothing past n.
 */
#include "Platform/ML/Float16/Float16.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace platform::ml {
namespace {

struct ToHalfCase {
    float value;
    std::uint16_t bits;
};

class FloatToHalf : public ::testing::TestWithParam<ToHalfCase> {};

TEST_P(FloatToHalf, RoundsToNearestEven) {
    const auto& c = GetParam();
    // hexfloat prints the failing input exactly.
    EXPECT_EQ(floatToHalfBits(c.value), c.bits) << std::hexfloat << c.value;
    std::uint16_t bulk = 0;
    // The same case also goes through the bulk path with n = 1, which must agree with the scalar
    // one.
    convertFloat32ToFloat16(&c.value, &bulk, 1);
    EXPECT_EQ(bulk, c.bits);
}

// 65504 is the largest finite half. 65520 is halfway to the next step, 65536, and there the tie
// goes to infinity because 65504's mantissa is odd.
INSTANTIATE_TEST_SUITE_P(
    Specials, FloatToHalf,
    ::testing::Values(ToHalfCase{0.0f, 0x0000}, ToHalfCase{-0.0f, 0x8000}, ToHalfCase{1.0f, 0x3C00},
                      ToHalfCase{-2.0f, 0xC000}, ToHalfCase{0.1f, 0x2E66}, ToHalfCase{65504.0f, 0x7BFF},
                      // Just below the midpoint to infinity stays finite; the midpoint rounds to even: infinity.
                      ToHalfCase{65519.99f, 0x7BFF}, ToHalfCase{65520.0f, 0x7C00}, ToHalfCase{1e10f, 0x7C00},
                      ToHalfCase{-1e10f, 0xFC00},
                      ToHalfCase{std::numeric_limits<float>::infinity(), 0x7C00},
                      ToHalfCase{-std::numeric_limits<float>::infinity(), 0xFC00},
                      // Ties between neighbours go to the even mantissa.
                      ToHalfCase{1.0f + 0x1p-11f, 0x3C00}, ToHalfCase{1.0f + 3 * 0x1p-11f, 0x3C02},
                      ToHalfCase{1.0f + 0x1p-11f + 0x1p-20f, 0x3C01},
                      // Carry from the mantissa into the exponent.
                      ToHalfCase{2.0f - 0x1p-12f, 0x4000},
                      // Subnormals: smallest, largest, the tie at half the smallest, and the
                      // largest subnormal rounding up into the smallest normal.
                      ToHalfCase{0x1p-24f, 0x0001}, ToHalfCase{-0x1p-24f, 0x8001}, ToHalfCase{0x1p-25f, 0x0000},
                      ToHalfCase{0x1.8p-25f, 0x0001}, ToHalfCase{3 * 0x1p-25f, 0x0002},
                      ToHalfCase{1023 * 0x1p-24f, 0x03FF}, ToHalfCase{0x1p-14f, 0x0400},
                      ToHalfCase{0x1p-14f - 0x1p-26f, 0x0400}, ToHalfCase{1e-30f, 0x0000},
                      ToHalfCase{std::numeric_limits<float>::denorm_min(), 0x0000},
                      ToHalfCase{std::bit_cast<float>(0x7FC00000u), 0x7E00},
                      ToHalfCase{std::bit_cast<float>(0xFFC00000u), 0xFE00},
                      // A signalling NaN stays a NaN (made quiet), keeping its top payload bits.
                      ToHalfCase{std::bit_cast<float>(0x7F802000u), 0x7E01}));

TEST(HalfToFloat, SpecialValues) {
    EXPECT_EQ(halfBitsToFloat(0x0000), 0.0f);
    // Negative zero compares equal to zero, so its sign is checked with signbit.
    EXPECT_TRUE(std::signbit(halfBitsToFloat(0x8000)));
    EXPECT_EQ(halfBitsToFloat(0x3C00), 1.0f);
    EXPECT_EQ(halfBitsToFloat(0x7BFF), 65504.0f);
    EXPECT_EQ(halfBitsToFloat(0x0001), 0x1p-24f);
    EXPECT_EQ(halfBitsToFloat(0x03FF), 1023 * 0x1p-24f);
    EXPECT_EQ(halfBitsToFloat(0x0400), 0x1p-14f);
    EXPECT_EQ(halfBitsToFloat(0x7C00), std::numeric_limits<float>::infinity());
    EXPECT_EQ(halfBitsToFloat(0xFC00), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(halfBitsToFloat(0x7E00)));
    // The exponent is all ones and the mantissa is nonzero, so this is a NaN even with the quiet
    // bit clear.
    EXPECT_TRUE(std::isnan(halfBitsToFloat(0x7C01)));
}

// Every half survives the trip to float and back, and the bulk path agrees bit for bit.
TEST(HalfToFloat, EveryHalfRoundTrips) {
    std::vector<std::uint16_t> all(65536);
    for (std::uint32_t i = 0; i < 65536; ++i) all[i] = static_cast<std::uint16_t>(i);
    std::vector<float> bulk(all.size());
    convertFloat16ToFloat32(all.data(), bulk.data(), all.size());
    std::vector<std::uint16_t> back(all.size());
    convertFloat32ToFloat16(bulk.data(), back.data(), bulk.size());
    for (std::uint32_t i = 0; i < 65536; ++i) {
        const float scalar = halfBitsToFloat(all[i]);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(bulk[i]), std::bit_cast<std::uint32_t>(scalar)) << std::hex << i;
        // An all-ones exponent with a nonzero mantissa is a NaN. The trip back sets the quiet bit
        // 0x0200, so a signalling half returns quiet, and every other half must return unchanged.
        const bool isNaN = (i & 0x7C00) == 0x7C00 && (i & 0x03FF) != 0;
        const std::uint16_t expected = isNaN ? static_cast<std::uint16_t>(i | 0x0200) : static_cast<std::uint16_t>(i);
        ASSERT_EQ(back[i], expected) << std::hex << i;
        ASSERT_EQ(floatToHalfBits(scalar), expected) << std::hex << i;
    }
}

// An independent reference: the nearest of all finite halves, ties to the even one.
std::uint16_t referenceToHalf(float f, const std::vector<double>& positives) {
    // The caller checks NaN inputs separately.
    if (std::isnan(f)) return 0;  // not compared here
    const std::uint16_t sign = std::signbit(f) ? 0x8000 : 0;
    const double a = std::fabs(static_cast<double>(f));
    // This is the midpoint past 65504 that rounds to infinity, as in the table above.
    if (a >= 65520.0) return sign | 0x7C00;
    // positives[b] is the value of half bits b and rises with b, so the index found is also the
    // half's bit pattern.
    auto it = std::lower_bound(positives.begin(), positives.end(), a);
    const std::size_t hi = static_cast<std::size_t>(it - positives.begin());
    // positives[0] is zero, so hi == 0 only when a is zero, and the result is a zero with the
    // input's sign.
    if (hi == 0) return sign;
    const std::size_t lo = hi - 1;
    // Above the largest finite half but below 65520, the result is the largest finite half.
    if (hi == positives.size()) return static_cast<std::uint16_t>(sign | lo);
    const double dLo = a - positives[lo];
    const double dHi = positives[hi] - a;
    // A tie picks the even bit pattern. For example, 1 + 2^-11 lies midway between 0x3C00 and
    // 0x3C01 and picks 0x3C00.
    std::size_t pick = dLo < dHi ? lo : (dHi < dLo ? hi : ((lo & 1) == 0 ? lo : hi));
    return static_cast<std::uint16_t>(sign | pick);
}

TEST(FloatToHalfReference, SampledFloatsMatchNearestHalf) {
    std::vector<double> positives(0x7C00);
    // There are 0x7C00 entries: every finite non-negative half, in increasing order.
    for (std::uint32_t b = 0; b < 0x7C00; ++b) positives[b] = halfBitsToFloat(static_cast<std::uint16_t>(b));
    std::vector<float> samples;
    // A spread over all bit patterns, plus every float near the half range's edges.
    for (std::uint64_t b = 0; b <= 0xFFFFFFFFull; b += 4093) samples.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(b)));
    for (std::uint32_t b = 0x33000000u - 64; b < 0x33000000u + 64; ++b) samples.push_back(std::bit_cast<float>(b));
    for (std::uint32_t b = 0x38800000u - 4096; b < 0x38800000u + 4096; ++b) samples.push_back(std::bit_cast<float>(b));
    for (std::uint32_t b = 0x477FE000u; b < 0x47800100u; ++b) samples.push_back(std::bit_cast<float>(b));
    std::vector<std::uint16_t> bulk(samples.size());
    std::vector<std::uint16_t> portable(samples.size());
    convertFloat32ToFloat16(samples.data(), bulk.data(), samples.size());
    convertFloat32ToFloat16Portable(samples.data(), portable.data(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float f = samples[i];
        // The bulk path must match the portable one bit for bit before either is compared with the
        // reference.
        ASSERT_EQ(bulk[i], portable[i]) << std::hexfloat << f;
        if (std::isnan(f)) {
            // For NaN, only the all-ones exponent and the quiet bit are required; the payload is
            // free.
            ASSERT_EQ(bulk[i] & 0x7E00, 0x7E00);
            continue;
        }
        ASSERT_EQ(bulk[i], referenceToHalf(f, positives)) << std::hexfloat << f;
    }
}

// The bulk routines process blocks and a tail; every length and alignment must agree.
TEST(BulkConversion, TailsAndOffsetsAgreeWithScalar) {
    std::vector<float> source(80);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<float>(i) * 0.37f - 9.0f;
    // Offsets 0 to 2 move the source start off its alignment, and n runs from 0 up to 40 - offset.
    for (std::size_t offset = 0; offset < 3; ++offset) {
        for (std::size_t n = 0; n + offset <= 40; ++n) {
            // Each buffer is one element longer than n and prefilled with a sentinel, so a write
            // past the end shows.
            std::vector<Float16> half(n + 1, Float16::fromBits(0xABCD));
            convertFloat32ToFloat16(source.data() + offset, half.data(), n);
            std::vector<float> back(n + 1, -1.0f);
            convertFloat16ToFloat32(half.data(), back.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(half[i].bits, floatToHalfBits(source[offset + i]));
                // The bulk half-to-float result must equal the scalar round trip of the same
                // source value.
                ASSERT_EQ(back[i], Float16(source[offset + i]).toFloat());
            }
            ASSERT_EQ(half[n].bits, 0xABCD) << "wrote past the end, n=" << n;
            ASSERT_EQ(back[n], -1.0f) << "wrote past the end, n=" << n;
        }
    }
}

}  // namespace
}  // namespace platform::ml
