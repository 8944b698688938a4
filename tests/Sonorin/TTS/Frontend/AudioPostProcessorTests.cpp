// The post-processing filters against scipy's outputs for the same coefficients, and their
// steady-state gains measured by feeding sines.
#include <cmath>
#include <numbers>

#include "Sonorin/TTS/Frontend/AudioPostProcessor.h"
#include "tests/Support/WavMaker.h"

namespace {

#include "AudioFilterResponses.inc"

using sonorin::AudioPostProcessor;

// Maps a filter index to a call: 0 removes rumble, 1 smooths high frequencies, 2 de-esses, and any
// other index runs the whole chain with smoothing on. The chain gets no cutoff, so `fc` has no
// effect there, and `gainDb` only reaches de-essing and the chain.
void runFilter(int filter, std::vector<float>& x, float fs, float fc, float gainDb) {
    switch (filter) {
        case 0: AudioPostProcessor::removeRumble(x, fs, fc); break;
        case 1: AudioPostProcessor::smoothHighFrequencies(x, fs, fc); break;
        case 2: AudioPostProcessor::deEss(x, fs, fc, gainDb); break;
        default: AudioPostProcessor::applyTtsPostProcessing(x, fs, gainDb, true); break;
    }
}

// Each sample is computed from its index in double precision. The amplitude of 0.5 is divided back
// out when gains are measured.
std::vector<float> sine(double hz, double fs, std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / fs));
    }
    return x;
}

}  // namespace

TEST(AudioPostProcessor, OutputsMatchScipyForTheSameCoefficients) {
    for (const auto& c : kFilterOutputs) {
        SCOPED_TRACE(testing::Message() << "filter " << c.filter << " fs " << c.fs << " fc " << c.fc);
        std::vector<float> x = kFilterInput;
        runFilter(c.filter, x, c.fs, c.fc, c.gainDb);
        ASSERT_EQ(x.size(), c.expected.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            // The tolerance is relative, with a floor. An expected 3.0 allows 6e-5, and anything
            // with magnitude below 1 allows 2e-5.
            EXPECT_NEAR(x[i], c.expected[i], 2e-5f * std::max(1.0f, std::fabs(c.expected[i]))) << "sample " << i;
        }
    }
}

TEST(AudioPostProcessor, SteadyStateGainsOfSines) {
    for (const auto& c : kFilterGains) {
        SCOPED_TRACE(testing::Message() << "filter " << c.filter << " fs " << c.fs << " fc " << c.fc << " gain "
                                        << c.gainDb << " at " << c.hz << " Hz");
        // The signal is one second long: at 24000 Hz it has 24000 samples, so the measured tail is
        // half a second.
        const auto n = static_cast<std::size_t>(c.fs);
        std::vector<float> x = sine(c.hz, c.fs, n);
        runFilter(c.filter, x, c.fs, c.fc, c.gainDb);
        // The second half, after the filters have settled.
        const std::span<const float> tail(x.data() + n / 2, n / 2);
        const double measured = testsupport::toneAmplitude(tail, c.fs, c.hz) / 0.5;
        // The tolerance is 1.5% of the expected gain plus 1e-3, so gains near zero in a stopband
        // still have a margin.
        EXPECT_NEAR(measured, c.gain, 0.015 * c.gain + 1e-3);
    }
}

TEST(AudioPostProcessor, ShortArraysAndConstantSignals) {
    for (int filter = 0; filter < 4; ++filter) {
        SCOPED_TRACE(filter);
        std::vector<float> empty;
        // Every filter, and the chain, must leave empty and one-sample inputs exactly as they
        // were.
        runFilter(filter, empty, 24000, 1000, -6);
        EXPECT_TRUE(empty.empty());
        std::vector<float> one = {0.7f};
        runFilter(filter, one, 24000, 1000, -6);
        EXPECT_EQ(one, std::vector<float>{0.7f});
    }
    std::vector<float> two = {0.5f, 0.25f};
    // With two samples, de-essing changes nothing. Rumble removal and smoothing keep the first
    // sample but change the second: smoothing pulls 0.25 up toward 0.5.
    AudioPostProcessor::deEss(two, 24000, 6000, -6);
    EXPECT_EQ(two, (std::vector<float>{0.5f, 0.25f}));
    AudioPostProcessor::removeRumble(two, 24000, 80);
    EXPECT_EQ(two[0], 0.5f);
    EXPECT_NE(two[1], 0.25f);
    two = {0.5f, 0.25f};
    AudioPostProcessor::smoothHighFrequencies(two, 24000, 1000);
    EXPECT_EQ(two[0], 0.5f);
    EXPECT_GT(two[1], 0.25f);

    std::vector<float> constant(3, 0.4f);
    AudioPostProcessor::removeRumble(constant, 24000, 80);
    // A constant 0.4 through rumble removal keeps the first sample and gives exact zeros after it.
    EXPECT_EQ(constant, (std::vector<float>{0.4f, 0.0f, 0.0f}));
    constant.assign(100, 0.4f);
    AudioPostProcessor::smoothHighFrequencies(constant, 24000, 1000);
    // Smoothing has unity gain at DC, so a constant passes through within float tolerance.
    for (float v : constant) EXPECT_FLOAT_EQ(v, 0.4f);
}

TEST(AudioPostProcessor, TheChainDeEssesOnlyForNegativeAmounts) {
    const std::vector<float> input = sine(9000, 24000, 2048);
    std::vector<float> rumbleOnly = input;
    AudioPostProcessor::removeRumble(rumbleOnly, 24000, 80);
    // De-essing amounts of zero, positive or NaN must leave the chain output bit for bit equal to
    // rumble removal alone.
    for (float amount : {0.0f, 3.0f, std::nanf("")}) {
        SCOPED_TRACE(amount);
        std::vector<float> x = input;
        AudioPostProcessor::applyTtsPostProcessing(x, 24000, amount, false);
        EXPECT_EQ(x, rumbleOnly);
    }
    std::vector<float> deEssed = input;
    AudioPostProcessor::applyTtsPostProcessing(deEssed, 24000, -6, false);
    std::vector<float> byHand = rumbleOnly;
    // A negative amount de-esses at 6000 Hz after rumble removal, so applying the two steps by
    // hand must agree within 1e-6.
    AudioPostProcessor::deEss(byHand, 24000, 6000, -6);
    for (std::size_t i = 0; i < byHand.size(); ++i) EXPECT_NEAR(deEssed[i], byHand[i], 1e-6f);

    std::vector<float> smoothed = input;
    AudioPostProcessor::applyTtsPostProcessing(smoothed, 24000, 0, true);
    // With smoothing on and amount 0, the chain is rumble removal followed by smoothing at 10000
    // Hz, with identical results.
    AudioPostProcessor::smoothHighFrequencies(rumbleOnly, 24000, 10000);
    EXPECT_EQ(smoothed, rumbleOnly);
}
