#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "Platform/Audio/ChannelMix.h"
#include "Platform/Audio/Resampler.h"
#include "Voxelle/Core/AudioResampler.h"
#include "tests/Support/SampleRates.h"
#include "tests/Voxelle/Core/CaptureTestSupport.h"

using namespace voxelle;
using platform::AudioBlock;
using platform::AudioFormat;

namespace {

std::vector<float> sineWave(std::size_t frames, double rate, double hz, int channels = 1) {
    std::vector<float> out(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out[i * channels + c] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / rate));
    return out;
}

// Feeds `samples` in blocks of `frames` frames; returns every output followed by the flush.
std::vector<float> stream(AudioResampler& r, const std::vector<float>& samples, AudioFormat format, std::size_t frames) {
    std::vector<float> out;
    const std::size_t step = frames * format.channels;
    for (std::size_t i = 0; i < samples.size(); i += step) {
        const std::size_t n = std::min(step, samples.size() - i);
        auto part = r.resample(AudioBlock{format, std::span<const float>(samples.data() + i, n)});
        out.insert(out.end(), part.begin(), part.end());
    }
    auto tail = r.flush();
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

}  // namespace

TEST(AudioResampler, TargetIsSixteenKilohertzMono) {
    EXPECT_EQ(AudioResampler::targetFormat(), (AudioFormat{16000, 1}));
}

TEST(AudioResampler, OutputCapacityIsTheRateRatioPlusSixtyFour) {
    EXPECT_EQ(AudioResampler::outputCapacity(48000, 4096), 1429u);
    EXPECT_EQ(AudioResampler::outputCapacity(44100, 4096), 1550u);
    EXPECT_EQ(AudioResampler::outputCapacity(16000, 4096), 4160u);
}

TEST(AudioResampler, NoConverterForAFormatWithoutRateOrChannels) {
    EXPECT_EQ(AudioResampler::make(AudioFormat{0, 1}), nullptr);
    EXPECT_EQ(AudioResampler::make(AudioFormat{48000, 0}), nullptr);
    EXPECT_EQ(AudioResampler::make(AudioFormat{NAN, 2}), nullptr);
    EXPECT_NE(AudioResampler::make(AudioFormat{44100, 2}), nullptr);
}

// A device's rate is the one rate the capture's converter takes: one the converter
// refuses (below 1 kHz, above 768 kHz, not a number) gives no converter rather than a
// crash or gigabytes at the first buffer.
TEST(AudioResampler, NoConverterForARateOutOfTheConvertersBounds) {
    for (const auto& c : testsupport::sampleRateCases()) {
        SCOPED_TRACE(c.name);
        const auto resampler = AudioResampler::make(AudioFormat{c.rate, 1});
        EXPECT_EQ(resampler != nullptr, c.rate == 16000);
    }
}

TEST(AudioResampler, StreamedBuffersMatchOneConversionOfTheWholeRecording) {
    // Any gap or repetition at the 4096-frame boundaries would show up against the
    // one-shot conversion, and a lost converter tail in the length.
    const AudioFormat format{44100, 1};
    const auto input = sineWave(44100, 44100, 440);
    auto r = AudioResampler::make(format);
    ASSERT_TRUE(r);
    const auto streamed = stream(*r, input, format, 4096);
    const auto whole = platform::resample(input, 1, 44100, 16000);
    ASSERT_EQ(streamed.size(), 16000u);
    ASSERT_EQ(streamed.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(streamed[i], whole[i], 1e-4) << "at " << i;
}

TEST(AudioResampler, StereoAtFortyEightKilohertzBecomesOneChannelAtAThirdOfTheFrames) {
    const AudioFormat format{48000, 2};
    // Left and right in opposite phase cancel in the mix; equal channels keep their value.
    std::vector<float> opposite(4096 * 2 * 3), equal(4096 * 2 * 3);
    for (std::size_t i = 0; i < opposite.size(); i += 2) {
        opposite[i] = 0.5f, opposite[i + 1] = -0.5f;
        equal[i] = 0.25f, equal[i + 1] = 0.25f;
    }
    auto a = AudioResampler::make(format);
    auto b = AudioResampler::make(format);
    const auto cancelled = stream(*a, opposite, format, 4096);
    const auto kept = stream(*b, equal, format, 4096);
    EXPECT_EQ(cancelled.size(), 4096u);  // 3 × 4096 frames at 48 kHz → 4096 at 16 kHz
    EXPECT_EQ(kept.size(), 4096u);
    for (float s : cancelled) ASSERT_NEAR(s, 0.0f, 1e-6);
    // Away from the edges the filter has settled on the constant.
    for (std::size_t i = 200; i < 3800; ++i) ASSERT_NEAR(kept[i], 0.25f, 1e-3) << "at " << i;
}

TEST(AudioResampler, AfterTheFlushBuffersAreDroppedWithAFaultAndASecondFlushIsSilent) {
    capturetest::LogCapture log;
    const AudioFormat format{48000, 1};
    auto r = AudioResampler::make(format);
    const auto input = sineWave(4096, 48000, 300);
    EXPECT_FALSE(r->resample(AudioBlock{format, input}).empty());
    r->flush();
    EXPECT_TRUE(r->isFinished());
    EXPECT_TRUE(r->resample(AudioBlock{format, input}).empty());
    EXPECT_TRUE(r->flush().empty());
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].category, "AudioResampler");
    EXPECT_EQ(entries[0].level, platform::LogLevel::fault);
    EXPECT_EQ(entries[0].message, "resample called after flush \u2014 dropping a late buffer");
}

TEST(AudioResampler, AnEmptyBufferReturnsAtOnceEvenAfterTheFlush) {
    // The empty-buffer shortcut comes before the lock and the finished test: no fault.
    capturetest::LogCapture log;
    const AudioFormat format{48000, 1};
    auto r = AudioResampler::make(format);
    EXPECT_TRUE(r->resample(AudioBlock{format, {}}).empty());
    r->flush();
    EXPECT_TRUE(r->resample(AudioBlock{format, {}}).empty());
    EXPECT_TRUE(log.messages("AudioResampler").empty());
}

TEST(AudioResampler, ABufferInAnotherFormatIsLoggedAndYieldsNothing) {
    capturetest::LogCapture log;
    auto r = AudioResampler::make(AudioFormat{48000, 1});
    const auto stereo = sineWave(1024, 48000, 300, 2);
    EXPECT_TRUE(r->resample(AudioBlock{AudioFormat{48000, 2}, stereo}).empty());
    auto messages = log.messages("AudioResampler");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Conversion failed: ", 0), 0u) << messages[0];
    // The stream carries on with the next good buffer.
    EXPECT_FALSE(r->resample(AudioBlock{AudioFormat{48000, 1}, sineWave(4096, 48000, 300)}).empty());
}
