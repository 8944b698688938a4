#include "Sonorin/Shared/AudioConverter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/Capture.h"
#include "tests/Sonorin/Shared/SharedTestSupport.h"
#include "tests/Support/AllocationWatch.h"
#include "tests/Support/PromisingAudio.h"
#include "tests/Support/SampleRates.h"
#include "tests/Support/TempHome.h"
#include "tests/Support/WavMaker.h"

namespace {

namespace fs = std::filesystem;
using namespace sonorin;
using testsupport::WavFormat;

struct FileCase {
    WavFormat format;
    int rate;
    int channels;
};

std::string caseName(const FileCase& c) {
    return std::string(testsupport::wavFormatName(c.format)) + "_" + std::to_string(c.rate) + "Hz_" +
           std::to_string(c.channels) + "ch";
}

void PrintTo(const FileCase& c, std::ostream* os) { *os << caseName(c); }

class AudioFileConversionTest : public ::testing::TestWithParam<FileCase> {
protected:
    testsupport::TempHome home;
    AudioConverter converter;
};

// One second of a 440 Hz sine at half scale, the same in every channel.
TEST_P(AudioFileConversionTest, KeepsLengthFrequencyAndLevel) {
    const FileCase c = GetParam();
    const std::int64_t frames = c.rate;  // one second
    auto signal = testsupport::sine(frames, c.rate, 440.0, 0.5, c.channels);
    const fs::path file = testsupport::writeWavFile(home.path() / "tone.wav", signal, c.rate, c.channels, c.format);

    const std::vector<float> out = converter.resampleAudioFile(file);
    const double exact = static_cast<double>(frames) * 16000.0 / c.rate;
    EXPECT_LE(std::fabs(static_cast<double>(out.size()) - exact), 1.0) << out.size() << " vs " << exact;

    // Away from the edges, where the filter settles.
    std::span<const float> middle(out.data() + 1600, out.size() - 3200);
    EXPECT_NEAR(testsupport::dominantFrequency(middle, 16000), 440.0, 1.0);
    EXPECT_NEAR(testsupport::toneAmplitude(middle, 16000, 440.0), 0.5, 0.01);
}

TEST_P(AudioFileConversionTest, SilenceStaysSilence) {
    const FileCase c = GetParam();
    auto signal = testsupport::silence(c.rate / 2, c.channels);
    const fs::path file = testsupport::writeWavFile(home.path() / "quiet.wav", signal, c.rate, c.channels, c.format);
    const std::vector<float> out = converter.resampleAudioFile(file);
    EXPECT_LE(std::fabs(static_cast<double>(out.size()) - 8000.0), 1.0);
    EXPECT_EQ(testsupport::peak(out), 0.0);
}

std::vector<FileCase> fileCases() {
    std::vector<FileCase> cases;
    for (WavFormat f : {WavFormat::u8, WavFormat::s16, WavFormat::s24, WavFormat::f32})
        for (int rate : {8000, 22050, 44100, 48000})
            for (int channels : {1, 2, 6}) cases.push_back({f, rate, channels});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, AudioFileConversionTest, ::testing::ValuesIn(fileCases()),
                         [](const auto& info) { return caseName(info.param); });

TEST(AudioConverterTest, StereoIsAveraged) {
    testsupport::TempHome home;
    auto left = testsupport::sine(48000, 48000, 1000.0, 0.8);
    auto stereo = testsupport::interleaveChannels({left, std::vector<float>(left.size(), 0.0f)});
    const fs::path file = testsupport::writeWavFile(home.path() / "left.wav", stereo, 48000, 2, WavFormat::f32);
    const auto out = AudioConverter().resampleAudioFile(file);
    std::span<const float> middle(out.data() + 1600, out.size() - 3200);
    EXPECT_NEAR(testsupport::toneAmplitude(middle, 16000, 1000.0), 0.4, 0.005);

    // The same rule for buffers on the band-limited path.
    auto buffer = AudioPCMBuffer::fromInterleaved(stereo, 48000, 2);
    const auto fromBuffer = AudioConverter().resampleBuffer(buffer);
    ASSERT_EQ(fromBuffer.size(), out.size());
    EXPECT_LT(testsupport::maxAbsDifference(fromBuffer, out), 1e-6);
}

TEST(AudioConverterTest, AFileAtTheTargetRateIsOnlyReducedToMono) {
    testsupport::TempHome home;
    auto noise = testsupport::whiteNoise(20000, 0.5, 7);
    const fs::path file = testsupport::writeWavFile(home.path() / "n.wav", noise, 16000, 1, WavFormat::f32);
    EXPECT_EQ(AudioConverter().resampleAudioFile(file), noise);
    const fs::path empty = testsupport::writeWavFile(home.path() / "e.wav", {}, 44100, 2, WavFormat::s16);
    EXPECT_TRUE(AudioConverter().resampleAudioFile(empty).empty());
}

TEST(AudioConverterTest, UnreadableFilesKeepTheirOwnErrors) {
    testsupport::TempHome home;
    testsupport::writeFile(home.path() / "notes.wav", "this is not audio at all, just text");
    try {
        AudioConverter().resampleAudioFile(home.path() / "notes.wav");
        FAIL();
    } catch (const platform::AudioFileError& e) {
        EXPECT_EQ(e.kind(), platform::AudioFileError::Kind::unsupportedFormat);
    }
    try {
        AudioConverter().resampleAudioFile(home.path() / "missing.wav");
        FAIL();
    } catch (const platform::AudioFileError& e) {
        EXPECT_EQ(e.kind(), platform::AudioFileError::Kind::notFound);
    }
}

// A file's header names its rate, channel count and length, but only the data present
// sizes what is allocated: a file of a few hundred bytes is converted with small
// buffers, and a FLAC stream that ends before the frames it promises is the audio
// layer's damaged-or-truncated error, passed on unchanged. A file that would hold more
// than a whole read may (over an hour at 16 kHz), such as a sparse WAV of 8 GiB (once
// 2.1 G samples, 8.4 GB), or a FLAC stream that promises billions of frames, is refused
// as too long, naming it, before anything is read.
TEST(AudioConverterTest, FilesAreReadWithBuffersSizedByTheirDataNotTheirHeader) {
    testsupport::TempHome home;
    for (const auto& c : testsupport::promisingFiles(home.path() / "scratch.flac")) {
        SCOPED_TRACE(c.name);
        const fs::path path = testsupport::writePromisingFile(home.path(), c);
        const std::int64_t declared = platform::audioFileInfo(path).frames;
        testsupport::AllocationWatch watch;
        if (c.frames != SIZE_MAX) {
            const std::vector<float> out = AudioConverter().resampleAudioFile(path);
            EXPECT_EQ(out.size(), c.frames);
            EXPECT_LE(out.capacity(), std::size_t{1} << 16);
        } else {
            try {
                AudioConverter().resampleAudioFile(path);
                ADD_FAILURE() << "converted";
            } catch (const platform::AudioFileError& e) {
                if (static_cast<std::uint64_t>(declared) > platform::kMaxWholeFileSamples) {
                    EXPECT_EQ(e.kind(), platform::AudioFileError::Kind::tooLong);
                    EXPECT_EQ(std::string(e.what()), "Audio file is too long to read whole: " + path.string() + " (its header declares " +
                                                         std::to_string(declared) + " frames, more than the 67108864 read whole)");
                } else {
                    EXPECT_EQ(e.kind(), platform::AudioFileError::Kind::damaged);
                    EXPECT_NE(std::string(e.what()).find("the header promises"), std::string::npos) << e.what();
                }
            }
        }
        if (testsupport::AllocationWatch::available()) {
            EXPECT_LE(watch.largest(), std::size_t{1} << 20) << c.bytes.size() << " bytes";
        }
    }
}

// The refusal of a rate below 1 kHz, the lowest rate audio is converted from.
std::string belowLowestRate(const std::string& rate) {
    return "Audio conversion failed: Invalid resampling request: source sample rate " + rate +
           " is below 1000 Hz, the lowest rate audio is converted from";
}

// A header may claim any rate. Audio is converted from 1 kHz up, so that the output holds
// at most 16 samples of each sample a file holds at 16 kHz; from 1 Hz it held 16,000 and
// a file of 8 KB asked for half a gigabyte. A lower rate fails, naming it, before the
// samples are sized from it, also when the header claims far more data than it holds.
TEST(AudioConverterTest, FilesAreConvertedFromOneKilohertzUp) {
    testsupport::TempHome home;
    const auto noise = testsupport::whiteNoise(4096, 0.5, 11);
    const auto wav = [&](int rate) { return testsupport::wavBytes(noise, rate, 1, WavFormat::s16); };
    const struct {
        const char* name;
        std::string bytes;
        std::size_t frames;  // at 16 kHz; 0 where the rate is refused
        const char* refused;
    } cases[] = {
        {"1 Hz", wav(1), 0, "1 Hz"},
        {"999 Hz", wav(999), 0, "999 Hz"},
        {"1000 Hz", wav(1000), 16 * 4096, nullptr},
        {"8 kHz", wav(8000), 2 * 4096, nullptr},
        {"1 Hz promising 4 GiB", testsupport::wavPromising(1, 1, 0xFFFFFFF0u, 8192), 0, "1 Hz"},
        {"1000 Hz promising 4 GiB", testsupport::wavPromising(1000, 1, 0xFFFFFFF0u, 8192), 16 * 4096, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = home.path() / "slow.wav";
        testsupport::writeFile(path, c.bytes);
        testsupport::AllocationWatch watch;
        if (c.refused) {
            try {
                AudioConverter().resampleAudioFile(path);
                ADD_FAILURE() << "converted";
            } catch (const AudioConverterError& e) {
                EXPECT_EQ(e.kind(), AudioConverterError::Kind::conversionFailed);
                EXPECT_EQ(e.what(), belowLowestRate(c.refused));
            }
        } else {
            EXPECT_EQ(AudioConverter().resampleAudioFile(path).size(), c.frames);
        }
        if (testsupport::AllocationWatch::available()) {
            EXPECT_LE(watch.largest(), std::size_t{1} << 20) << c.bytes.size() << " bytes";
        }
    }
}

// Every road that takes a target rate (the converter's) refuses one above 768 kHz before
// anything is sized from it: 1e24 Hz crashed in the resampler, 9.2e18 and 1e23 Hz let a
// raw std::length_error out and 1e9 Hz cost gigabytes. Zero and non-numbers are refused
// too; a low target only shrinks the audio. A float file of samples that are not numbers
// is the audio layer's damaged file.
TEST(AudioConverterTest, TargetRatesAreBoundedOnEveryRoad) {
    testsupport::TempHome home;
    const std::vector<float> mono(4800, 0.25f);
    const std::vector<float> three(3 * 4800, 0.25f);
    const fs::path file = home.path() / "take.wav";
    platform::writeWav(file, mono, 48000, 1, platform::WavSampleFormat::float32);
    for (const auto& c : testsupport::sampleRateCases()) {
        const AudioConverter converter(c.rate);
        const std::vector<std::pair<const char*, std::function<std::vector<float>()>>> roads = {
            {"file", [&] { return converter.resampleAudioFile(file); }},
            {"array", [&] { return converter.resample(mono, 48000); }},
            {"mono buffer", [&] { return converter.resampleBuffer(AudioPCMBuffer::mono(mono, 48000)); }},
            {"three channels", [&] { return converter.resampleBuffer(AudioPCMBuffer::fromInterleaved(three, 48000, 3)); }},
            {"captured block", [&] { return converter.resampleSampleBuffer(platform::AudioBlock{{48000, 1}, mono}); }},
        };
        for (const auto& [road, convert] : roads) {
            SCOPED_TRACE(std::string(road) + " to " + c.name);
            testsupport::AllocationWatch watch;
            if (!c.tooHigh && !c.notARate) {
                EXPECT_NEAR(static_cast<double>(convert().size()), 4800 * c.rate / 48000, 1.0);
                continue;
            }
            try {
                convert();
                ADD_FAILURE() << "converted";
            } catch (const AudioConverterError& e) {
                if (c.tooHigh) {
                    EXPECT_EQ(e.kind(), AudioConverterError::Kind::conversionFailed);
                    EXPECT_EQ(std::string(e.what()),
                              "Audio conversion failed: Invalid resampling request: " + testsupport::rateTooHigh(c.rate));
                }
            }
            if (testsupport::AllocationWatch::available()) {
                EXPECT_LE(watch.largest(), std::size_t{1} << 20);
            }
        }
    }

    std::vector<float> notNumbers = mono;
    notNumbers[10] = std::numeric_limits<float>::infinity();
    platform::writeWav(file, notNumbers, 48000, 1, platform::WavSampleFormat::float32);
    try {
        AudioConverter().resampleAudioFile(file);
        ADD_FAILURE() << "converted";
    } catch (const platform::AudioFileError& e) {
        EXPECT_EQ(std::string(e.what()), "Audio file is damaged or truncated: " + file.string() +
                                             " (frame 10 holds a sample that is not a finite number)");
    }
}

// Finite values no recording holds (±3e38, ±FLT_MAX with mixed signs, in one channel only)
// passed the check for NaN and then overflowed the channel mix or the resampler's filter:
// every sample reached recognition as an infinity or NaN. A file of them is the audio
// layer's damaged file, naming it and the frame, in every layout (16 kHz mono, read as it
// is, included); buffers, arrays and captured blocks of them are refused before anything is
// mixed or filtered, naming the frame and the channel. Only a buffer already in the target
// format (or an array at the target rate) comes back as it was given; everything converted
// is finite.
TEST(AudioConverterTest, ValuesNoRecordingHoldsNeverReachRecognition) {
    testsupport::TempHome home;
    const AudioConverter converter;
    for (const auto& c : testsupport::beyondAudio()) {
        SCOPED_TRACE(c.name);
        const fs::path file =
            testsupport::writeWavFile(home.path() / "beyond.wav", c.samples, c.sampleRate, c.channels, c.format);
        try {
            converter.resampleAudioFile(file);
            ADD_FAILURE() << "converted the file";
        } catch (const platform::AudioFileError& e) {
            EXPECT_EQ(e.kind(), platform::AudioFileError::Kind::damaged);
            EXPECT_EQ(std::string(e.what()), "Audio file is damaged or truncated: " + file.string() + " (frame " +
                                                 std::to_string(c.frame) + " " + c.reason + ")");
        }

        const std::string frame = "frame " + std::to_string(c.frame);
        const std::string ofChannel = " of channel " + std::to_string(c.channel);
        const auto buffer = AudioPCMBuffer::fromInterleaved(c.samples, c.sampleRate, c.channels);
        // The same channels and silent ones up to three: the linear path.
        auto three = buffer;
        while (three.channelData.size() < 3) three.channelData.emplace_back(buffer.channelData.front().size(), 0.0f);
        three.format.channelCount = 3;
        const platform::AudioBlock block{{static_cast<double>(c.sampleRate), c.channels}, c.samples};
        struct Road {
            std::string name;
            std::function<std::vector<float>()> convert;
            std::string where;  // of the refusal; empty: handed back as given
        };
        const bool atTarget = c.sampleRate == 16000 && c.channels == 1;
        std::vector<Road> roads = {
            {"buffer", [&] { return converter.resampleBuffer(buffer); },
             atTarget ? "" : frame + (c.channels > 1 ? ofChannel : "")},
            {"linear path", [&] { return converter.resampleBuffer(three); }, frame + ofChannel},
            {"captured block", [&] { return converter.resampleSampleBuffer(block); },
             frame + (c.channels > 1 ? ofChannel : "")},
        };
        if (c.channels == 1)
            roads.push_back({"array", [&] { return converter.resample(c.samples, c.sampleRate); }, atTarget ? "" : frame});
        for (const auto& road : roads) {
            SCOPED_TRACE(road.name);
            if (road.where.empty()) {
                EXPECT_EQ(road.convert(), c.samples);
                continue;
            }
            try {
                const auto out = road.convert();
                ADD_FAILURE() << "converted " << out.size() << " samples";
            } catch (const AudioConverterError& e) {
                EXPECT_EQ(e.kind(), AudioConverterError::Kind::conversionFailed);
                EXPECT_EQ(std::string(e.what()), "Audio conversion failed: " + road.where + " " + c.reason);
            }
        }
    }
}

// The same bound on every road a buffer or an array takes: the band-limited path, the
// linear path of three or more channels and captured blocks. Equal rates pass the samples
// through at any rate, as nothing grows.
TEST(AudioConverterTest, BuffersAndArraysAreConvertedFromOneKilohertzUp) {
    const AudioConverter converter;
    const std::vector<float> mono(4096, 0.25f);
    const std::vector<float> three(3 * 4096, 0.25f);
    const std::vector<float> stereo(2 * 4096, 0.25f);
    const auto roads = [&](double rate) {
        return std::vector<std::pair<const char*, std::function<std::vector<float>()>>>{
            {"array", [&, rate] { return converter.resample(mono, rate); }},
            {"mono buffer", [&, rate] { return converter.resampleBuffer(AudioPCMBuffer::mono(mono, rate)); }},
            {"three channels",
             [&, rate] { return converter.resampleBuffer(AudioPCMBuffer::fromInterleaved(three, rate, 3)); }},
            {"captured block",
             [&, rate] { return converter.resampleSampleBuffer(platform::AudioBlock{{rate, 2}, stereo}); }},
            {"between two rates", [&, rate] { return converter.resampleWithAVAudio(mono, rate, 16000); }},
        };
    };
    for (double rate : {1.0, 999.0}) {
        for (const auto& [road, convert] : roads(rate)) {
            SCOPED_TRACE(std::string(road) + " at " + std::to_string(rate));
            testsupport::AllocationWatch watch;
            try {
                convert();
                ADD_FAILURE() << "converted";
            } catch (const AudioConverterError& e) {
                EXPECT_EQ(e.kind(), AudioConverterError::Kind::conversionFailed);
                EXPECT_EQ(e.what(), belowLowestRate(rate == 1.0 ? "1 Hz" : "999 Hz"));
            }
            if (testsupport::AllocationWatch::available()) {
                EXPECT_LE(watch.largest(), std::size_t{1} << 20);
            }
        }
    }
    for (const auto& [road, convert] : roads(1000.0)) {
        SCOPED_TRACE(road);
        EXPECT_EQ(convert().size(), 16u * 4096u);
    }
    const AudioConverter slow(100.0);
    EXPECT_EQ(slow.resample(mono, 100), mono);
    EXPECT_EQ(slow.resampleBuffer(AudioPCMBuffer::fromInterleaved(three, 100, 3)), mono);
}

TEST(AudioConverterTest, BuffersInTheTargetFormatAreCopied) {
    AudioConverter converter;
    EXPECT_TRUE(converter.resampleBuffer(AudioPCMBuffer::mono({}, 16000)).empty());
    AudioPCMBuffer noData;
    noData.format = AudioFormat::standard(16000, 1);
    EXPECT_TRUE(converter.resampleBuffer(noData).empty());
    std::vector<float> s = {0.1f, -0.2f, 0.3f};
    EXPECT_EQ(converter.resampleBuffer(AudioPCMBuffer::mono(s, 16000)), s);
    // Same samples flagged interleaved: not the target format, so converted (same rate).
    AudioPCMBuffer interleaved = AudioPCMBuffer::mono(s, 16000);
    interleaved.format.interleaved = true;
    EXPECT_EQ(converter.resampleBuffer(interleaved).size(), 3u);
}

TEST(AudioConverterTest, ThreeOrMoreChannelsTakeTheLinearPath) {
    AudioConverter converter;
    // Three channels of 4800 frames at 48 kHz: channel averages of frames 0, 3, 6, ...
    std::vector<float> interleaved;
    for (int i = 0; i < 4800; ++i)
        for (int c = 0; c < 3; ++c) interleaved.push_back(static_cast<float>(i) * 0.001f + static_cast<float>(c) * 0.01f);
    const auto out = converter.resampleBuffer(AudioPCMBuffer::fromInterleaved(interleaved, 48000, 3));
    ASSERT_EQ(out.size(), 1600u);
    for (std::size_t k = 0; k < out.size(); k += 97) {
        const std::size_t frame = 3 * k;
        float sum = 0;
        for (int c = 0; c < 3; ++c) sum += interleaved[frame * 3 + static_cast<std::size_t>(c)];
        EXPECT_FLOAT_EQ(out[k], sum * (1.0f / 3.0f)) << k;
    }

    // Six channels at the target rate: the plain average of every frame.
    std::vector<float> six;
    for (int i = 0; i < 10; ++i)
        for (int c = 0; c < 6; ++c) six.push_back(static_cast<float>(c));
    const auto avg = converter.resampleBuffer(AudioPCMBuffer::fromInterleaved(six, 16000, 6));
    ASSERT_EQ(avg.size(), 10u);
    for (float v : avg) EXPECT_FLOAT_EQ(v, 15.0f * (1.0f / 6.0f));
}

TEST(AudioConverterTest, LinearPathInterpolatesAndKeepsTheTail) {
    AudioConverter converter;
    // Upsampling 4 frames from 8 kHz: positions 0, 0.5, 1, ... 3.5; the last position
    // falls between the last frame and nothing, so it copies the last frame.
    std::vector<float> interleaved;
    for (float v : {0.0f, 1.0f, 2.0f, 3.0f})
        for (int c = 0; c < 3; ++c) interleaved.push_back(v);
    const auto out = converter.linearResample(AudioPCMBuffer::fromInterleaved(interleaved, 8000, 3),
                                              AudioFormat::standard(16000));
    EXPECT_THAT(out, ::testing::ElementsAre(0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.0f));
    AudioPCMBuffer empty;
    empty.format = AudioFormat::standard(48000, 4);
    EXPECT_THROW(converter.linearResample(empty, AudioFormat::standard(16000)), AudioConverterError);
}

// Channels of a buffer are read up to the first channel's length: a shorter one must
// be refused, not read past its end, on both mixing paths.
TEST(AudioConverterTest, ChannelsOfDifferentLengthsAreRefused) {
    AudioConverter converter;
    for (int channels : {2, 3}) {
        SCOPED_TRACE(channels);
        AudioPCMBuffer ragged;
        ragged.format = AudioFormat::standard(48000, channels);
        ragged.channelData.assign(static_cast<std::size_t>(channels), std::vector<float>(480, 0.25f));
        ragged.channelData.back().resize(10);
        try {
            converter.resampleBuffer(ragged);
            FAIL() << "a ragged buffer was converted";
        } catch (const AudioConverterError& e) {
            EXPECT_EQ(e.kind(), AudioConverterError::Kind::conversionFailed);
            EXPECT_STREQ(e.what(), "Audio conversion failed: Channel buffers differ in length");
        }
    }
}

TEST(AudioConverterTest, ArraysAtAnotherRate) {
    AudioConverter converter;
    EXPECT_TRUE(converter.resample({}, 44100).empty());
    std::vector<float> s = {0.25f, 0.5f};
    EXPECT_EQ(converter.resample(s, 16000), s);
    auto tone = testsupport::sine(22050, 22050, 300.0, 0.5);
    const auto out = converter.resample(tone, 22050);
    EXPECT_LE(std::fabs(static_cast<double>(out.size()) - 16000.0), 1.0);
    EXPECT_NEAR(testsupport::dominantFrequency(out, 16000), 300.0, 1.0);
    EXPECT_THROW(converter.resample(s, 0), AudioConverterError);

    AudioConverter to8k(8000.0);
    EXPECT_EQ(to8k.targetFormat(), AudioFormat::standard(8000, 1));
    EXPECT_LE(std::fabs(static_cast<double>(to8k.resample(tone, 22050).size()) - 8000.0), 1.0);
}

TEST(AudioConverterErrorTest, Sentences) {
    EXPECT_STREQ(AudioConverterError::conversionFailed(std::nullopt).what(), "Audio conversion failed: Unknown error");
    EXPECT_STREQ(AudioConverterError::conversionFailed("x").what(), "Audio conversion failed: x");
    EXPECT_STREQ(AudioConverterError::sampleBufferCopyFailed(-50).what(),
                 "Failed to copy samples from CMSampleBuffer (status: -50)");
    EXPECT_STREQ(AudioConverterError(AudioConverterError::Kind::failedToCreateConverter).what(),
                 "Failed to create audio converter");
    EXPECT_STREQ(AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer).what(),
                 "Failed to create conversion buffer");
    EXPECT_STREQ(AudioConverterError(AudioConverterError::Kind::sampleBufferFormatMissing).what(),
                 "Sample buffer is missing a valid audio format description.");
    EXPECT_STREQ(AudioConverterError(AudioConverterError::Kind::failedToCreateSourceFormat).what(),
                 "Failed to create a source audio format description for CMSampleBuffer.");
}

std::uint32_t u32At(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::int16_t sampleAt(const std::vector<std::uint8_t>& b, std::size_t index) {
    return static_cast<std::int16_t>(b[44 + 2 * index] | (b[45 + 2 * index] << 8));
}

TEST(AudioWavTest, HeaderLayout) {
    auto empty = AudioWAV::data({}, 16000, false);
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(std::string(empty.begin(), empty.begin() + 4), "RIFF");
    EXPECT_EQ(u32At(empty, 4), 36u);
    EXPECT_EQ(std::string(empty.begin() + 8, empty.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32At(empty, 16), 16u);
    EXPECT_EQ(empty[20], 1);  // PCM
    EXPECT_EQ(empty[22], 1);  // mono
    EXPECT_EQ(u32At(empty, 24), 16000u);
    EXPECT_EQ(u32At(empty, 28), 32000u);
    EXPECT_EQ(empty[32], 2);
    EXPECT_EQ(empty[34], 16);
    EXPECT_EQ(std::string(empty.begin() + 36, empty.begin() + 40), "data");
    EXPECT_EQ(u32At(empty, 40), 0u);

    auto three = AudioWAV::data({0, 0, 0}, 22050.7, false);
    EXPECT_EQ(three.size(), 50u);
    EXPECT_EQ(u32At(three, 4), 42u);
    EXPECT_EQ(u32At(three, 40), 6u);
    EXPECT_EQ(u32At(three, 24), 22050u);
    EXPECT_EQ(u32At(three, 28), 44101u);
    EXPECT_THROW(AudioWAV::data({}, 3e9, false), std::invalid_argument);
    EXPECT_THROW(AudioWAV::data({}, -1, false), std::invalid_argument);
}

TEST(AudioWavTest, SampleValues) {
    auto b = AudioWAV::data({1.5f, 1.0f, -1.0f, -2.0f, 0.5f, NAN}, 16000, false);
    const std::int16_t expected[] = {32767, 32767, -32767, -32767, 16383, 32767};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(sampleAt(b, i), expected[i]) << i;
    auto n = AudioWAV::data({0.5f, -0.25f}, 16000, true);
    EXPECT_EQ(sampleAt(n, 0), 32767);
    EXPECT_EQ(sampleAt(n, 1), -16383);
    auto z = AudioWAV::data({0.0f, 0.0f}, 16000, true);
    EXPECT_EQ(sampleAt(z, 0), 0);
    // The platform reader reads the bytes back.
    testsupport::TempHome home;
    auto bytes = AudioWAV::data({0.5f, -0.5f}, 16000, false);
    testsupport::writeFile(home.path() / "w.wav", std::string(bytes.begin(), bytes.end()));
    auto data = platform::readAudioFile(home.path() / "w.wav");
    EXPECT_EQ(data.channels, 1);
    EXPECT_EQ(data.sampleRate, 16000);
    ASSERT_EQ(data.samples.size(), 2u);
    EXPECT_NEAR(data.samples[0], 0.5, 1e-4);
}

// Captured blocks stand for media sample buffers: the block becomes a buffer in its own
// format, and every fault of the block is one of the converter's three sample-buffer errors.
TEST(AudioConverterSampleBuffers, BlocksBecomeBuffersOrFailWithTheirErrors) {
    const AudioConverter converter;
    const std::vector<float> stereo{0.5f, -0.5f, 0.25f, 0.75f, 1.0f, 0.0f};
    const AudioPCMBuffer buffer = converter.extractAVAudioPCMBuffer(platform::AudioBlock{{44100, 2}, stereo});
    EXPECT_EQ(buffer.format, AudioFormat::standard(44100, 2));
    EXPECT_EQ(buffer.channelData, (std::vector<std::vector<float>>{{0.5f, 0.25f, 1.0f}, {-0.5f, 0.75f, 0.0f}}));
    EXPECT_EQ(converter.extractAVAudioPCMBuffer(platform::AudioBlock{{8000, 1}, {}}).frameLength(), 0);

    struct Case {
        const char* label;
        platform::AudioFormat format;
        std::size_t samples;
        AudioConverterError::Kind kind;
        std::string what;
    };
    const Case cases[] = {
        {"no format", {0, 0}, 4, AudioConverterError::Kind::sampleBufferFormatMissing,
         "Sample buffer is missing a valid audio format description."},
        {"no rate", {0, 2}, 4, AudioConverterError::Kind::sampleBufferFormatMissing,
         "Sample buffer is missing a valid audio format description."},
        {"no channels", {16000, 0}, 4, AudioConverterError::Kind::sampleBufferFormatMissing,
         "Sample buffer is missing a valid audio format description."},
        {"negative rate", {-16000, 1}, 4, AudioConverterError::Kind::failedToCreateSourceFormat,
         "Failed to create a source audio format description for CMSampleBuffer."},
        {"endless rate", {INFINITY, 1}, 4, AudioConverterError::Kind::failedToCreateSourceFormat,
         "Failed to create a source audio format description for CMSampleBuffer."},
        {"negative channels", {16000, -2}, 4, AudioConverterError::Kind::failedToCreateSourceFormat,
         "Failed to create a source audio format description for CMSampleBuffer."},
        {"torn frame", {16000, 3}, 5, AudioConverterError::Kind::sampleBufferCopyFailed,
         "Failed to copy samples from CMSampleBuffer (status: 2)"},
    };
    const std::vector<float> samples(8, 0.1f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const platform::AudioBlock block{c.format, std::span<const float>(samples).first(c.samples)};
        for (int entry = 0; entry < 2; ++entry) {
            try {
                if (entry == 0) converter.extractAVAudioPCMBuffer(block);
                else converter.resampleSampleBuffer(block);
                ADD_FAILURE() << "no error";
            } catch (const AudioConverterError& e) {
                EXPECT_EQ(e.kind(), c.kind);
                EXPECT_EQ(e.what(), c.what);
            }
        }
    }
}

// resampleSampleBuffer converts every block, also one in the target format already.
TEST(AudioConverterSampleBuffers, ResamplingFollowsTheBuffersPath) {
    const AudioConverter converter;
    std::vector<float> stereo(2 * 4800);
    for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = std::sin(0.01f * static_cast<float>(i / 2));
    const platform::AudioBlock block{{48000, 2}, stereo};
    EXPECT_EQ(converter.resampleSampleBuffer(block),
              converter.convertBuffer(AudioPCMBuffer::fromInterleaved(stereo, 48000, 2), converter.targetFormat()));
    EXPECT_EQ(converter.resampleSampleBuffer(block).size(), 1600u);
    std::vector<float> mono(1600, 0.5f);
    EXPECT_EQ(converter.resampleSampleBuffer(platform::AudioBlock{{16000, 1}, mono}),
              converter.convertBuffer(AudioPCMBuffer::mono(mono, 16000), converter.targetFormat()));
}

}  // namespace
