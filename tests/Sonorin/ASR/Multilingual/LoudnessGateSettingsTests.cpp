// The loudness gate's settings from the environment.
#include <gtest/gtest.h>

#include "Sonorin/ASR/Multilingual/LoudnessGateSettings.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;

// Each case pins what parseRmsThreshold returns for one raw value. Unset, empty, padded with
// spaces, trailing letters, nan, inf, negative, 0 and anything from 1 upward all give 0. A plain
// number between 0 and 1 parses, and so do a plus sign, an exponent or a hexadecimal float, e.g.
// "0x1p-2" gives 0.25.
TEST(LoudnessGate, RmsThresholdValues) {
    struct Case {
        std::optional<std::string_view> value;
        float threshold;
    };
    const Case cases[] = {
        {std::nullopt, 0}, {"", 0},      {"0", 0},       {"1", 0},       {"1.5", 0},     {"-0.2", 0},
        {" 0.02", 0},      {"0.02 ", 0}, {"0.02x", 0},   {"nan", 0},     {"inf", 0},     {"0.02", 0.02f},
        {"+0.02", 0.02f},  {"2e-2", 0.02f}, {"0.999", 0.999f}, {"0x1p-2", 0.25f},
    };
    // The streamed text names the failing case, with "(unset)" standing for nullopt.
    for (const auto& c : cases) EXPECT_EQ(LoudnessGateSettings::parseRmsThreshold(c.value), c.threshold) << c.value.value_or("(unset)");
}

// Only a whole positive decimal, with an optional plus, is taken as the count. Everything else
// falls back to 2, including 0, negatives, "3.0", a leading space, a bare sign and a number too
// long for 64 bits.
TEST(LoudnessGate, HangoverValues) {
    struct Case {
        std::optional<std::string_view> value;
        std::int64_t chunks;
    };
    const Case cases[] = {{"3", 3}, {"+3", 3}, {"1", 1}, {std::nullopt, 2}, {"", 2}, {"0", 2}, {"-4", 2},
                          {"3.0", 2}, {" 3", 2}, {"+", 2}, {"1234567890123456789012345", 2}};
    for (const auto& c : cases) EXPECT_EQ(LoudnessGateSettings::parseHangoverChunks(c.value), c.chunks) << c.value.value_or("(unset)");
}

TEST(LoudnessGate, ReadOncePerProcess) {
    testsupport::TempHome home;
    home.setEnv("SONORIN_VAD_RMS_THRESHOLD", std::string("0.5"));
    home.setEnv("SONORIN_VAD_HANGOVER_CHUNKS", std::string("4"));
    // The getters cache their first reading, and resetForTesting drops that cache so the next call
    // reads the environment again.
    LoudnessGateSettings::resetForTesting();
    EXPECT_EQ(LoudnessGateSettings::vadRmsThreshold(), 0.5f);
    EXPECT_EQ(LoudnessGateSettings::vadHangoverChunks(), 4);
    home.setEnv("SONORIN_VAD_RMS_THRESHOLD", std::string("0.1"));
    EXPECT_EQ(LoudnessGateSettings::vadRmsThreshold(), 0.5f) << "the first reading holds";
    LoudnessGateSettings::resetForTesting();
    EXPECT_EQ(LoudnessGateSettings::vadRmsThreshold(), 0.1f);
    // Unsetting both variables and resetting once more lets later tests start from defaults
    // instead of this test's cached 0.5 and 4.
    home.setEnv("SONORIN_VAD_RMS_THRESHOLD", std::nullopt);
    home.setEnv("SONORIN_VAD_HANGOVER_CHUNKS", std::nullopt);
    LoudnessGateSettings::resetForTesting();
}

}  // namespace
