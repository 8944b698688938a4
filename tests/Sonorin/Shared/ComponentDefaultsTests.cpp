/*
 * Checks that ComponentDefaults builds mel spectrogram processors and an audio converter with
 * fixed settings, and that its shared constants match the values the shared types use.
 */
#include "Sonorin/Shared/ComponentDefaults.h"

#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/ModelNames.h"

#include <gtest/gtest.h>

#include <bit>

namespace {

using namespace sonorin;
namespace CD = sonorin::ComponentDefaults;

TEST(ComponentDefaultsTest, MelProcessorsAreSeparateWithTheSameParameters) {
    auto a = CD::makeMelSpectrogram();
    auto b = CD::makeMelSpectrogram();
    // Each factory call must return its own object, so a caller that changes one processor cannot
    // affect another built from the same defaults.
    ASSERT_NE(a.get(), b.get());
    for (const auto* m : {a.get(), b.get()}) {
        EXPECT_EQ(m->sampleRate(), 16000);
        EXPECT_EQ(m->nFFT(), 512);
        EXPECT_EQ(m->hopLength(), 160);
        EXPECT_EQ(m->winLength(), 400);
        EXPECT_EQ(m->fMin(), 0.0f);
        EXPECT_EQ(m->fMax(), 8000.0f);
        EXPECT_EQ(m->preemph(), 0.97f);
        EXPECT_EQ(m->logFloor(), std::ldexp(1.0f, -24));
        EXPECT_EQ(m->logFloorMode(), AudioMelSpectrogram::LogFloorMode::additive);
        EXPECT_EQ(m->nMels(), 128);
        EXPECT_EQ(m->padTo(), 1);
        EXPECT_FALSE(m->windowPeriodic());
        // 32896 is 128 × 257: nMels times nFFT / 2 + 1 (512 / 2 + 1).
        EXPECT_EQ(m->melFilterbankFlat().size(), 32896u);
    }
    EXPECT_EQ(a->melFilterbankFlat(), b->melFilterbankFlat());
    EXPECT_EQ(CD::makeAudioConverter().targetFormat(), AudioFormat::standard(16000, 1));
    EXPECT_FALSE(CD::makeAudioConverter().debug());
}

TEST(ComponentDefaultsTest, SharedValues) {
    // Comparing the bit pattern makes the check exact, with no rounding tolerance.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(CD::LSEENDFeatureProvider::log10Scale), 0x3EDE5BD8u);
    EXPECT_EQ(CD::DiarizerConfig::numClusters, -1);
    EXPECT_EQ(CD::DiarizerConfig::clusteringThreshold, 0.7f);
    // These tie the defaults to a default-constructed SortformerConfig rather than to literals, so
    // the two cannot drift apart unnoticed.
    EXPECT_EQ(CD::SortformerConfig::spkcacheUpdatePeriod, SortformerConfig{}.spkcacheUpdatePeriod);
    EXPECT_EQ(CD::SortformerConfig::fifoLen, SortformerConfig{}.fifoLen);
    EXPECT_EQ(CD::CtcKeywordSpotter::maxModelSamples, ASRConstants::maxModelSamples);
    EXPECT_EQ(CD::RnntDecoder::blankId, 1026);
    EXPECT_EQ(CD::PocketTtsVoiceCloner::encoderInputSamples, 240000);
}

}  // namespace
