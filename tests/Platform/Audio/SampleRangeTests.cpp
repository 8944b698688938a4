// What counts as audio: the check every reader, resampler and capture stream applies.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Platform/Audio/SampleRange.h"

using namespace platform;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The first value beyond audio is found wherever it sits: inside the runs the scan checks
// at once, at their edges and in the tail after the last whole run.
TEST(SampleRange, TheFirstValueBeyondAudioIsFoundWhereverItSits) {
    const struct {
        const char* name;
        float value;
    } values[] = {{"NaN", kNaN},
                  {"infinity", kInf},
                  {"minus infinity", -kInf},
                  {"3e38", 3e38f},
                  {"-FLT_MAX", -std::numeric_limits<float>::max()},
                  {"just past a million", 1000001.0f},
                  {"minus just past a million", -1000001.0f}};
    for (const std::size_t size : {1u, 63u, 64u, 65u, 130u, 1000u}) {
        EXPECT_EQ(firstSampleBeyondAudio(std::vector<float>(size, 1.0e6f)), size);
        EXPECT_EQ(firstSampleBeyondAudio(std::vector<float>(size, -1.0e6f)), size);
        for (const auto& v : values)
            for (const std::size_t at : {std::size_t{0}, std::size_t{62}, std::size_t{63}, std::size_t{64},
                                         std::size_t{128}, size - 1}) {
                if (at >= size) continue;
                SCOPED_TRACE(std::string(v.name) + " at " + std::to_string(at) + " of " + std::to_string(size));
                std::vector<float> samples(size, 0.5f);
                samples[at] = v.value;
                if (at + 1 < size) samples[size - 1] = v.value;  // a later one does not hide it
                EXPECT_EQ(firstSampleBeyondAudio(samples), at);
                EXPECT_FALSE(isAudioSample(v.value));
            }
    }
    EXPECT_EQ(firstSampleBeyondAudio({}), 0u);
}

TEST(SampleRange, ValuesBeyondAudioAreSilencedAndDescribed) {
    std::vector<float> samples(200, 0.25f);
    samples[0] = kNaN;
    samples[1] = 4.0f;  // an over, which is audio
    samples[70] = 3e38f;
    samples[71] = -kInf;
    samples[199] = -2e6f;
    EXPECT_EQ(silenceSamplesBeyondAudio(samples), 4u);
    std::vector<float> expected(200, 0.25f);
    expected[0] = expected[70] = expected[71] = expected[199] = 0.0f;
    expected[1] = 4.0f;
    EXPECT_EQ(samples, expected);
    EXPECT_EQ(silenceSamplesBeyondAudio(samples), 0u);

    EXPECT_EQ(sampleBeyondAudioReason(kNaN), "holds a sample that is not a finite number");
    EXPECT_EQ(sampleBeyondAudioReason(-kInf), "holds a sample that is not a finite number");
    EXPECT_EQ(sampleBeyondAudioReason(3e38f), "holds the sample 3e+38, more than a million times full scale");
    EXPECT_EQ(sampleBeyondAudioReason(-std::numeric_limits<float>::max()),
              "holds the sample -3.4028235e+38, more than a million times full scale");
    EXPECT_EQ(sampleBeyondAudioReason(1000001.0f), "holds the sample 1000001, more than a million times full scale");
}

}  // namespace
