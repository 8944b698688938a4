/*
 * Tests WAV encoding: wavBytes builds a whole file in memory, and writeWav puts those same bytes
 * on disk. Small helpers decode little-endian fields at fixed offsets, so each header field can be
 * checked. The byte tests cover the 44-byte PCM header, the 58-byte float header with its fact
 * chunk, 16-bit quantisation, rate rounding and each refused parameter. The file tests cover
 * read-back round trips across formats, rates and channel counts, replacing a file, the longest
 * name, permissions, and failures that leave the folder as it was.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>

#include "Platform/Audio/AudioFile.h"
#include "tests/Support/TempHome.h"
#include "tests/Support/WavMaker.h"

using namespace platform;
using namespace testsupport;
namespace fs = std::filesystem;

namespace {

std::uint32_t u32At(const std::vector<std::uint8_t>& b, std::size_t at) {
    // Little-endian: the byte at the lowest offset is the least significant.
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16At(const std::vector<std::uint8_t>& b, std::size_t at) {
    // Both bytes are promoted to int before the shift, so the high byte's bits are not lost before
    // the cast to 16 bits.
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::string tagAt(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}
// Reinterprets the unsigned field as two's complement, so 0x8001 reads as -32767.
std::int16_t s16At(const std::vector<std::uint8_t>& b, std::size_t at) { return static_cast<std::int16_t>(u16At(b, at)); }

std::vector<std::string> entriesOf(const fs::path& dir) {
    std::vector<std::string> names;
    // The names are sorted so the comparison does not depend on directory iteration order.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(WavBytes, Pcm16HeaderLayout) {
    const std::vector<float> samples{0.0f, 0.5f, -0.5f, 1.0f, 0.25f, -1.0f};  // 3 stereo frames
    // Three stereo 16-bit frames are 12 data bytes after a 44-byte header. The RIFF size leaves
    // out its own first 8 bytes, giving 36 + 12.
    const auto b = wavBytes(samples, 22050, 2, WavSampleFormat::pcm16);
    ASSERT_EQ(b.size(), 44u + 12u);
    EXPECT_EQ(tagAt(b, 0), "RIFF");
    EXPECT_EQ(u32At(b, 4), 36u + 12u);
    EXPECT_EQ(tagAt(b, 8), "WAVE");
    EXPECT_EQ(tagAt(b, 12), "fmt ");
    EXPECT_EQ(u32At(b, 16), 16u);
    EXPECT_EQ(u16At(b, 20), 1u);  // PCM
    EXPECT_EQ(u16At(b, 22), 2u);
    EXPECT_EQ(u32At(b, 24), 22050u);
    // Byte rate is the sample rate times the block align: 22050 × (2 channels × 2 bytes) = 88200.
    EXPECT_EQ(u32At(b, 28), 22050u * 4);
    EXPECT_EQ(u16At(b, 32), 4u);
    EXPECT_EQ(u16At(b, 34), 16u);
    EXPECT_EQ(tagAt(b, 36), "data");
    EXPECT_EQ(u32At(b, 40), 12u);
    EXPECT_EQ(s16At(b, 44), 0);
    // Samples are scaled by 32767, so 0.5 gives 16383.5, which rounds to 16384. -1.0 gives -32767,
    // not -32768.
    EXPECT_EQ(s16At(b, 46), 16384);
    EXPECT_EQ(s16At(b, 48), -16384);
    EXPECT_EQ(s16At(b, 50), 32767);
    EXPECT_EQ(s16At(b, 52), 8192);
    EXPECT_EQ(s16At(b, 54), -32767);
}

TEST(WavBytes, Float32HeaderLayoutWithFactChunk) {
    const std::vector<float> samples{0.5f, -1.5f, 0.125f};
    const auto b = wavBytes(samples, 16000, 1, WavSampleFormat::float32);
    // The header is 12 bytes of RIFF, 26 of fmt (an 18-byte body), 12 of fact and 8 of data
    // header, 58 bytes in all, followed by 3 × 4 sample bytes.
    ASSERT_EQ(b.size(), 58u + 12u);
    EXPECT_EQ(tagAt(b, 0), "RIFF");
    EXPECT_EQ(u32At(b, 4), b.size() - 8);
    EXPECT_EQ(tagAt(b, 12), "fmt ");
    EXPECT_EQ(u32At(b, 16), 18u);
    EXPECT_EQ(u16At(b, 20), 3u);  // IEEE float
    EXPECT_EQ(u16At(b, 22), 1u);
    EXPECT_EQ(u32At(b, 24), 16000u);
    EXPECT_EQ(u32At(b, 28), 64000u);
    EXPECT_EQ(u16At(b, 32), 4u);
    EXPECT_EQ(u16At(b, 34), 32u);
    // This two-byte extension size, which is zero, is what makes the fmt body 18 bytes instead of
    // 16.
    EXPECT_EQ(u16At(b, 36), 0u);
    EXPECT_EQ(tagAt(b, 38), "fact");
    EXPECT_EQ(u32At(b, 42), 4u);
    // The fact chunk holds the frame count, here 3 mono frames.
    EXPECT_EQ(u32At(b, 46), 3u);
    EXPECT_EQ(tagAt(b, 50), "data");
    EXPECT_EQ(u32At(b, 54), 12u);
    float second;
    // Data starts at 58, so the second sample sits at 62. memcpy avoids reading a float from an
    // unaligned address.
    std::memcpy(&second, b.data() + 62, 4);
    EXPECT_EQ(second, -1.5f);  // floats are written as given, not clamped
}

TEST(WavBytes, Pcm16Quantisation) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float in;
        std::int16_t out;
    } cases[] = {
        {0.0f, 0},       {1.0f, 32767},  {1.5f, 32767},   {-1.0f, -32767}, {-2.0f, -32767}, {0.5f, 16384},
        {-0.5f, -16384}, {inf, 32767},   {-inf, -32767},  {nan, 0},        {1e-5f, 0},      {3.0f / 32767, 3},
    };
    // With no format given, the layout is the 44-byte PCM one. Values round to nearest after
    // scaling by 32767 (1e-5 gives 0.33, so 0). Anything at or past ±1, infinities included,
    // clamps to ±32767, and NaN writes 0.
    for (const auto& c : cases) {
        const auto b = wavBytes(std::vector<float>{c.in}, 16000, 1);
        EXPECT_EQ(s16At(b, 44), c.out) << "sample " << c.in;
    }
}

TEST(WavBytes, RateIsRoundedToWholeHertz) {
    // 44099.6 rounds to 44100 and 7999.4 to 7999. An empty sample list still yields a full header.
    EXPECT_EQ(u32At(wavBytes({}, 44099.6, 1), 24), 44100u);
    EXPECT_EQ(u32At(wavBytes({}, 7999.4, 1), 24), 7999u);
}

TEST(WavBytes, ImpossibleParametersAreRefused) {
    const std::vector<float> three(3, 0.0f);
    const struct {
        const char* name;
        double rate;
        int channels;
        std::size_t samples;
        WavSampleFormat format;
    } cases[] = {
        {"no channels", 16000, 0, 0, WavSampleFormat::pcm16},
        {"negative channels", 16000, -2, 0, WavSampleFormat::pcm16},
        {"65536 channels", 16000, 65536, 0, WavSampleFormat::pcm16},
        {"block align over 16 bits", 16000, 20000, 0, WavSampleFormat::float32},
        {"zero rate", 0, 1, 0, WavSampleFormat::pcm16},
        {"rate rounding to zero", 0.4, 1, 0, WavSampleFormat::pcm16},
        {"negative rate", -16000, 1, 0, WavSampleFormat::pcm16},
        {"rate NaN", std::nan(""), 1, 0, WavSampleFormat::pcm16},
        {"rate over 32 bits", 5e9, 1, 0, WavSampleFormat::pcm16},
        {"byte rate over 32 bits", 2e9, 2, 0, WavSampleFormat::pcm16},
        {"partial frame", 16000, 2, 3, WavSampleFormat::pcm16},
    };
    // Each field must fit its width in the header. Channels fit 16 bits (65536 does not), and so
    // must the block align: 20000 float channels × 4 bytes = 80000 does not. The rate must round
    // to a positive whole hertz within 32 bits, and so must the byte rate: 2e9 × 2 channels × 2
    // bytes = 8e9 does not.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            wavBytes(std::span<const float>(three).first(c.samples), c.rate, c.channels, c.format);
            ADD_FAILURE() << "accepted";
        } catch (const AudioFileError& e) {
            EXPECT_EQ(e.kind(), AudioFileError::Kind::invalidArguments);
            EXPECT_TRUE(std::string(e.what()).starts_with("Invalid audio for a WAV file (")) << e.what();
        }
    }
}

// ---- files

using WriteParam = std::tuple<WavSampleFormat, int, int>;

class WavWriteRoundTrip : public ::testing::TestWithParam<WriteParam> {};

TEST_P(WavWriteRoundTrip, ReadBackMatchesWithinQuantisation) {
    const auto [format, rate, channels] = GetParam();
    TempHome home;
    const auto samples = whiteNoise(777, 0.95, 11, channels);
    const auto path = home.path() / "out.wav";
    writeWav(path, samples, rate, channels, format);

    const AudioData data = readAudioFile(path);
    EXPECT_EQ(data.sampleRate, rate);
    EXPECT_EQ(data.channels, channels);
    ASSERT_EQ(data.samples.size(), samples.size());
    // pcm16 scales by 32767 and the reader divides by 32768: at most half a step of
    // rounding plus one step of scale difference at full scale.
    const double tolerance = format == WavSampleFormat::pcm16 ? 1.5 / 32768 : 0.0;
    EXPECT_LE(maxAbsDifference(data.samples, samples), tolerance);
    const auto bytes = wavBytes(samples, rate, channels, format);
    // The file on disk must match, byte for byte, what wavBytes produces for the same input.
    EXPECT_EQ(readFile(path), std::string(bytes.begin(), bytes.end()));
}

// Thirty cases, two formats × five rates × three channel counts, each named like
// pcm16_44100Hz_2ch.
INSTANTIATE_TEST_SUITE_P(FormatsRatesChannels, WavWriteRoundTrip,
                         ::testing::Combine(::testing::Values(WavSampleFormat::pcm16, WavSampleFormat::float32),
                                            ::testing::Values(8000, 16000, 44100, 48000, 96000),
                                            ::testing::Values(1, 2, 5)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == WavSampleFormat::pcm16 ? "pcm16" : "float32") +
                                    "_" + std::to_string(std::get<1>(info.param)) + "Hz_" +
                                    std::to_string(std::get<2>(info.param)) + "ch";
                         });

TEST(WavWrite, ReplacesAnExistingFileAndLeavesNoTemporaryBehind) {
    TempHome home;
    const auto path = home.path() / "takes/take.wav";
    writeFile(path, "old content");
    writeWav(path, std::vector<float>{0.5f, -0.5f}, 16000, 1);
    EXPECT_EQ(readAudioFile(path).frames(), 2);
    // The old content is replaced, and the folder then holds only take.wav, so no other file is
    // left beside it.
    EXPECT_EQ(entriesOf(path.parent_path()), (std::vector<std::string>{"take.wav"}));
}

TEST(WavWrite, NameOfTheLongestAllowedLength) {
    TempHome home;
    // 251 characters plus ".wav" make 255 bytes, the usual per-name limit on POSIX file systems.
    const auto path = home.path() / (std::string(251, 'n') + ".wav");  // 255 bytes
    writeWav(path, std::vector<float>{0.25f}, 16000, 1);
    EXPECT_EQ(readAudioFile(path).samples.size(), 1u);
}

TEST(WavWrite, NewFileGetsTheUsualPermissions) {
    TempHome home;
    const auto path = home.path() / "perm.wav";
    // With umask 022 the expected mode is 0666 & ~022 = 0644. The old mask is restored right after
    // the write so other tests keep it.
    const mode_t mask = ::umask(022);
    writeWav(path, std::vector<float>{0.0f}, 16000, 1);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WavWrite, FailuresAreReportedAndLeaveNothingBehind) {
    TempHome home;
    const auto dir = home.path() / "w";
    // A directory named taken.wav blocks the write there, and keep.wav must come through a refused
    // write untouched.
    fs::create_directories(dir / "taken.wav");
    writeFile(dir / "keep.wav", "previous");

    const struct {
        const char* name;
        fs::path path;
        AudioFileError::Kind kind;
        std::string message;
    } cases[] = {
        {"missing folder", dir / "nowhere/x.wav", AudioFileError::Kind::writeFailed,
         "Cannot write audio file: " + (dir / "nowhere/x.wav").string() + " (No such file or directory)"},
        {"a directory is in the way", dir / "taken.wav", AudioFileError::Kind::writeFailed,
         "Cannot write audio file: " + (dir / "taken.wav").string() + " (Is a directory)"},
        {"bad parameters keep the old file", dir / "keep.wav", AudioFileError::Kind::invalidArguments,
         "Invalid audio for a WAV file: " + (dir / "keep.wav").string() + " (channel count 0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The invalid-arguments case passes zero channels, and the others pass one channel and
            // fail only on the path. Unlike wavBytes, writeWav puts the path before the
            // parenthesised reason.
            writeWav(c.path, std::vector<float>{0.1f, 0.2f}, 16000, c.kind == AudioFileError::Kind::invalidArguments ? 0 : 1);
            ADD_FAILURE() << "reported success";
        } catch (const AudioFileError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.path(), c.path);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // After all three failures the folder holds only what it held before.
    EXPECT_EQ(entriesOf(dir), (std::vector<std::string>{"keep.wav", "taken.wav"}));
    EXPECT_EQ(readFile(dir / "keep.wav"), "previous");
    EXPECT_TRUE(fs::is_directory(dir / "taken.wav"));
}
