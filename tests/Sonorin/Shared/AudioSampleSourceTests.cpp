/*
 * Checks the two sample sources: an in-memory array, and a disk-backed source that the factory
 * builds by converting an audio file to mono at a target rate in a temporary raw file. Both must
 * keep the same copy rules, applied through one shared helper. The disk-backed tests also cover
 * the converted content and the temporary file's name and place, the log lines, a copy that
 * outlives clean-up, and failures that must throw AudioSourceError and leave the temporary folder
 * empty.
 */
#include "Sonorin/Shared/AudioSampleSource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "Sonorin/Shared/AudioConverter.h"
#include "tests/Sonorin/Shared/SharedTestSupport.h"
#include "tests/Support/PromisingAudio.h"
#include "tests/Support/TempHome.h"
#include "tests/Support/WavMaker.h"

namespace {

namespace fs = std::filesystem;
using namespace sonorin;

// Used to assert that a failed conversion left no temporary file behind.
std::vector<std::string> temporaryFiles(const fs::path& folder) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    return out;
}

// Expects a 100-sample ramp 0..99, so each copied value names its own index.
void checkCopyRules(const AudioSampleSource& source) {
    ASSERT_EQ(source.sampleCount(), 100);
    std::vector<float> dest(10, -1.0f);
    // A negative start is treated as 0 and the full count still copied: dest gets 0..9, not 5..9.
    source.copySamples(dest, -5, 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(dest[i], static_cast<float>(i));
    std::fill(dest.begin(), dest.end(), -1.0f);
    // Only the 5 samples before the end are copied; the rest of dest keeps its old values.
    source.copySamples(dest, 95, 10);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(dest[i], static_cast<float>(95 + i));
    for (int i = 5; i < 10; ++i) EXPECT_EQ(dest[i], -1.0f);
    std::fill(dest.begin(), dest.end(), -1.0f);
    // A start at the end, a zero count and a negative count each copy nothing.
    source.copySamples(dest, 100, 10);
    source.copySamples(dest, 3, 0);
    source.copySamples(dest, 3, -4);
    EXPECT_EQ(dest, std::vector<float>(10, -1.0f));
    // Never more than the destination holds.
    std::vector<float> small(4, -1.0f);
    source.copySamples(small, 10, 50);
    EXPECT_THAT(small, ::testing::ElementsAre(10.0f, 11.0f, 12.0f, 13.0f));
}

TEST(ArraySampleSourceTest, CopyRules) {
    std::vector<float> samples(100);
    for (int i = 0; i < 100; ++i) samples[i] = static_cast<float>(i);
    checkCopyRules(ArrayAudioSampleSource(samples));
    std::vector<float> dest(3, 7.0f);
    // An empty source leaves the destination untouched even when asked for three samples.
    ArrayAudioSampleSource({}).copySamples(dest, 0, 3);
    EXPECT_EQ(dest, std::vector<float>(3, 7.0f));
}

class DiskBackedSourceTest : public ::testing::Test {
protected:
    // Each test gets its own home folder; its tmp() is where the temporary raw files must appear.
    testsupport::TempHome home;
    AudioSourceFactory factory;
};

TEST_F(DiskBackedSourceTest, CopyRulesOverTheMapping) {
    std::vector<float> samples(100);
    for (int i = 0; i < 100; ++i) samples[i] = static_cast<float>(i);
    auto file = testsupport::writeWavFile(home.path() / "ramp.wav", samples, 16000, 1, testsupport::WavFormat::f32);
    // Same rate in and out, so the ramp must come back exactly.
    auto result = factory.makeDiskBackedSource(file, 16000);
    checkCopyRules(result.source);
    result.source.cleanup();
}

TEST_F(DiskBackedSourceTest, ConvertsAFileIntoAMappedTemporaryFile) {
    auto log = sonorintest::freshLog();
    // Three seconds of stereo at 44.1 kHz: several input blocks of 16384 frames.
    auto tone = testsupport::sine(3 * 44100, 44100, 440.0, 0.5, 2);
    auto file = testsupport::writeWavFile(home.path() / "tone.wav", tone, 44100, 2, testsupport::WavFormat::s16);
    auto result = factory.makeDiskBackedSource(file, 16000);
    const DiskBackedAudioSampleSource& source = result.source;

    const auto expected = AudioConverter().resampleAudioFile(file);
    ASSERT_EQ(source.sampleCount(), static_cast<int>(expected.size()));
    // 3 s at 16 kHz is 48000 samples; at 4 bytes each the raw file is 192000 bytes.
    EXPECT_EQ(source.sampleCount(), 48000);
    EXPECT_EQ(fs::file_size(source.fileURL()), 4u * 48000u);
    std::vector<float> all(48000);
    source.copySamples(all, 0, 48000);
    // The streamed, block-wise conversion must match the converter's whole-file result within 1e-4
    // per sample.
    EXPECT_LT(testsupport::maxAbsDifference(all, expected), 1e-4);
    EXPECT_GE(result.loadDuration, 0.0);

    const std::string name = source.fileURL().filename().string();
    EXPECT_EQ(source.fileURL().parent_path(), home.tmp());
    // The name is the 18-character prefix, a 36-character UUID and .raw, 58 characters in all.
    ASSERT_EQ(name.size(), std::string("sonorin-streaming-").size() + 36 + 4);
    EXPECT_EQ(name.rfind("sonorin-streaming-", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 4), ".raw");
    const std::string uuid = name.substr(18, 36);
    EXPECT_EQ(uuid[8], '-');
    // Position 14 of the UUID is its version digit, 4; hex digits must be upper case.
    EXPECT_EQ(uuid[14], '4');
    for (char c : uuid) EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << uuid;

    EXPECT_THAT(log->messages("AudioSourceFactory"),
                ::testing::Contains("Streaming conversion 44100.0Hz\u00d72ch \u2192 16000.0Hz\u00d71ch"));

    // A copy keeps reading after the file is gone; a second clean-up is harmless.
    DiskBackedAudioSampleSource copy = source;
    source.cleanup();
    EXPECT_FALSE(fs::exists(source.fileURL()));
    source.cleanup();
    std::vector<float> some(4);
    copy.copySamples(some, 1000, 4);
    EXPECT_EQ(some[0], all[1000]);
}

TEST_F(DiskBackedSourceTest, AFileThatIsNotAudioFailsAndLeavesNoTemporaryFile) {
    auto log = sonorintest::freshLog();
    testsupport::writeFile(home.path() / "notes.wav", "plain text, not audio");
    try {
        factory.makeDiskBackedSource(home.path() / "notes.wav", 16000);
        FAIL();
    } catch (const AudioSourceError& e) {
        // The message has a fixed prefix, and what() prepends Processing failed: to it.
        EXPECT_EQ(e.message().rfind("Streaming audio source creation failed: ", 0), 0u) << e.message();
        EXPECT_EQ(std::string(e.what()), "Processing failed: " + e.message());
        // The failure is logged at error level with the exact text of the exception.
        EXPECT_EQ(log->entries().back().level, platform::LogLevel::error);
        EXPECT_EQ(log->messages("AudioSourceFactory").back(), e.message());
    }
    EXPECT_TRUE(temporaryFiles(home.tmp()).empty());
}

// A target rate of 0, and files whose header claims a rate below 1 kHz (no recording's,
// and from 1 Hz every sample would become 16,000 on disk), also when it claims gigabytes
// of data it does not hold.
TEST_F(DiskBackedSourceTest, AFormatTheConverterCannotTakeIsReportedAndCleanedUp) {
    const auto tone = testsupport::sine(1000, 16000, 100);
    const auto lying = home.path() / "lying.wav";
    testsupport::writeFile(lying, testsupport::wavPromising(1, 1, 0xFFFFFFF0u, 8192));
    const struct {
        std::filesystem::path file;
        int target;
        const char* rate;
    } cases[] = {
        {testsupport::writeWavFile(home.path() / "t.wav", tone, 16000, 1, testsupport::WavFormat::s16), 0,
         ", 16000.0 Hz, 1 ch"},
        {testsupport::writeWavFile(home.path() / "slow.wav", tone, 1, 1, testsupport::WavFormat::s16), 16000,
         ", 1.0 Hz, 1 ch"},
        {testsupport::writeWavFile(home.path() / "slower.wav", tone, 999, 1, testsupport::WavFormat::s16), 16000,
         ", 999.0 Hz, 1 ch"},
        {lying, 16000, ", 1.0 Hz, 1 ch"},
    };
    // Each case must fail at converter creation, naming the file's rate and channels, and leave
    // tmp empty before the next case runs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        try {
            factory.makeDiskBackedSource(c.file, c.target);
            ADD_FAILURE() << "made a source";
        } catch (const AudioSourceError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Processing failed: Unsupported audio format ", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(std::string(c.rate) + "; failed to create converter"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(temporaryFiles(home.tmp()).empty());
    }
}

TEST_F(DiskBackedSourceTest, AnEmptyFileGivesAnEmptySource) {
    auto file = testsupport::writeWavFile(home.path() / "e.wav", {}, 48000, 1, testsupport::WavFormat::s16);
    // A WAV with no frames converts without error to a zero-length source.
    auto result = factory.makeDiskBackedSource(file, 16000);
    EXPECT_EQ(result.source.sampleCount(), 0);
    std::vector<float> dest(2, 1.0f);
    result.source.copySamples(dest, 0, 2);
    EXPECT_EQ(dest, std::vector<float>(2, 1.0f));
    result.source.cleanup();
}

TEST(AudioSourceTest, MessagesAndNames) {
    // The buffer name is lower-cased inside the message and the frame count appended.
    EXPECT_STREQ(AudioSourceFactory::failedToAllocateBuffer("Output", 5880).what(),
                 "Processing failed: Failed to allocate output buffer (5880 frames)");
    EXPECT_EQ(toRaw(AudioSource::microphone), "microphone");
    EXPECT_EQ(audioSourceFromRaw("system"), AudioSource::system);
    // Parsing is case-sensitive, so System is not a source name.
    EXPECT_EQ(audioSourceFromRaw("System"), std::nullopt);
}

}  // namespace
