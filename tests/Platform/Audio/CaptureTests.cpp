/*
 * Exercises the PortAudio capture layer. It checks the synthesised cue tones, which are built from
 * a name and a sample rate without any device. It also checks how the layer reports a device index
 * that cannot exist and a device list the machine may not be able to give.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Platform/Audio/Capture.h"

using namespace platform;

TEST(CaptureCues, PopAndTinkAreShortDecayingTonesAndOtherNamesAreSilent) {
    const auto pop = PortAudioCaptureSystem::cueSamples("Pop", 48000);
    const auto tink = PortAudioCaptureSystem::cueSamples("Tink", 48000);
    ASSERT_FALSE(pop.empty());
    ASSERT_FALSE(tink.empty());
    // At 48000 Hz the bound is 9600 samples, so each cue lasts under a fifth of a second.
    EXPECT_LT(pop.size(), 48000u / 5);
    EXPECT_LT(tink.size(), 48000u / 5);
    auto peak = [](const std::vector<float>& s, std::size_t from, std::size_t to) {
        float m = 0;
        for (std::size_t i = from; i < to; ++i) m = std::max(m, std::abs(s[i]));
        return m;
    };
    EXPECT_LE(peak(pop, 0, pop.size()), 0.25f);
    // The decay check: the loudest sample in the first quarter must exceed four times the loudest
    // in the last quarter.
    EXPECT_GT(peak(pop, 0, pop.size() / 4), 4 * peak(pop, 3 * pop.size() / 4, pop.size()));
    EXPECT_NE(pop, PortAudioCaptureSystem::cueSamples("Tink", 48000));
    EXPECT_TRUE(PortAudioCaptureSystem::cueSamples("Glass", 48000).empty());
    // An unknown name and a zero sample rate both yield no samples rather than an error.
    EXPECT_TRUE(PortAudioCaptureSystem::cueSamples("Pop", 0).empty());
}

TEST(PortAudioCapture, ADeviceThatDoesNotExistCannotBeSelected) {
    // Whatever hardware the machine has (none in a build container), the layer answers
    // with errors rather than crashing.
    PortAudioCaptureSystem system;
    try {
        // A million is far past any device index, so selection must fail with a nonzero status.
        system.makeStream(1'000'000u);
        FAIL() << "no error";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), CaptureError::Kind::deviceSelectionFailed);
        EXPECT_NE(e.status(), 0);
    }
    std::vector<CaptureDevice> devices;
    try {
        // If listing fails, the error must be of the unavailable kind. A list that does come back
        // must have non-negative channel counts and a uid for every named device.
        devices = system.devices();
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), CaptureError::Kind::unavailable);
    }
    for (const auto& d : devices) {
        EXPECT_TRUE(d.inputChannels >= 0 && d.outputChannels >= 0);
        if (d.name) {
            EXPECT_TRUE(d.uid.has_value());
        }
    }
    system.playCue("Pop");  // returns at once, played or not
}
