/*
 * Tests the interleaved-audio helpers: splitting frames into per-channel vectors and back, picking
 * one channel, averaging to mono and mixing through a gain matrix. It also pins down the
 * exceptions each helper throws when a buffer does not divide into whole frames or a channel index
 * is out of range.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Platform/Audio/ChannelMix.h"

using namespace platform;

TEST(ChannelMix, DeinterleaveAndInterleaveAreInverse) {
    const std::vector<float> interleaved{1, 2, 3, 4, 5, 6};
    // Six interleaved samples read as three channels give two frames, so channel 0 takes samples 0
    // and 3, the values 1 and 4.
    const auto planar = deinterleave(interleaved, 3);
    ASSERT_EQ(planar.size(), 3u);
    EXPECT_EQ(planar[0], (std::vector<float>{1, 4}));
    EXPECT_EQ(planar[1], (std::vector<float>{2, 5}));
    EXPECT_EQ(planar[2], (std::vector<float>{3, 6}));
    EXPECT_EQ(interleave(planar), interleaved);
    // The same buffer read as two channels gives three frames, so channel 1 is 2, 4, 6, the same
    // as extractChannel returns.
    EXPECT_EQ(deinterleave(interleaved, 2)[1], (std::vector<float>{2, 4, 6}));
    EXPECT_EQ(extractChannel(interleaved, 2, 1), (std::vector<float>{2, 4, 6}));
}

TEST(ChannelMix, DownmixAveragesInSinglePrecisionInChannelOrder) {
    // (a + b + c) * (1/3f): the order of the sum and the reciprocal decide the last bit.
    const std::vector<float> frames{1e8f, 1.0f, -1e8f, 0.1f, 0.2f, 0.3f, 3.0f, 3.0f, 3.0f};
    const auto mono = downmixToMono(frames, 3);
    ASSERT_EQ(mono.size(), 3u);
    const float third = 1.0f / 3.0f;
    EXPECT_EQ(mono[0], ((1e8f + 1.0f) + -1e8f) * third);  // 0: the 1 is lost in float
    EXPECT_EQ(mono[1], ((0.1f + 0.2f) + 0.3f) * third);
    EXPECT_EQ(mono[2], 9.0f * third);
    // Two stereo frames average to (0.5 + -0.5) / 2 = 0 and (1 + 0) / 2 = 0.5.
    EXPECT_EQ(downmixToMono(std::vector<float>{0.5f, -0.5f, 1.0f, 0.0f}, 2), (std::vector<float>{0.0f, 0.5f}));
}

TEST(ChannelMix, MonoDownmixIsTheInput) {
    const std::vector<float> mono{0.1f, -0.7f, 0.3f};
    // With one channel there is nothing to average, so the samples come back exactly.
    EXPECT_EQ(downmixToMono(mono, 1), mono);
}

TEST(ChannelMix, MatrixMixing) {
    const std::vector<float> stereo{0.5f, -0.25f, 1.0f, 0.0f};
    const struct {
        const char* name;
        int outputs;
        std::vector<float> gains;
        std::vector<float> expected;
    } cases[] = {
        {"left only", 1, {1, 0}, {0.5f, 1.0f}},
        {"right only", 1, {0, 1}, {-0.25f, 0.0f}},
        {"swap", 2, {0, 1, 1, 0}, {-0.25f, 0.5f, 0.0f, 1.0f}},
        {"to three", 3, {1, 0, 0, 1, 0.5f, 0.5f}, {0.5f, -0.25f, 0.125f, 1.0f, 0.0f, 0.5f}},
    };
    // Gains are grouped by output, one per input channel. In the three-output case the third
    // output is 0.5·L + 0.5·R, so the frame (0.5, -0.25) gives 0.125, and the swap case maps
    // output 0 to R and output 1 to L.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mixChannels(stereo, 2, c.outputs, c.gains), c.expected);
    }
}

TEST(ChannelMix, MalformedLayoutsAreRefused) {
    const std::vector<float> five(5, 0.0f);
    // Five samples split into neither two channels nor zero channels. A channel index outside the
    // layout is reported as out_of_range instead.
    EXPECT_THROW(deinterleave(five, 2), std::invalid_argument);
    EXPECT_THROW(deinterleave(five, 0), std::invalid_argument);
    EXPECT_THROW(downmixToMono(five, 2), std::invalid_argument);
    EXPECT_THROW(downmixToMono(five, -1), std::invalid_argument);
    EXPECT_THROW(interleave({{1, 2}, {3}}), std::invalid_argument);
    EXPECT_THROW(interleave({}), std::invalid_argument);
    EXPECT_THROW(extractChannel(five, 5, 5), std::out_of_range);
    EXPECT_THROW(extractChannel(five, 5, -1), std::out_of_range);
    // Five inputs to one output need five gains, so four are refused, as is a request for zero
    // outputs.
    EXPECT_THROW(mixChannels(five, 5, 1, std::vector<float>(4, 1.0f)), std::invalid_argument);
    EXPECT_THROW(mixChannels(five, 5, 0, {}), std::invalid_argument);
}
