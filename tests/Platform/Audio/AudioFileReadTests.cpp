/*
 * Tests the platform audio reading entry points against files built on disk: readAudioFile for
 * whole-file reads, audioFileInfo for header facts and AudioFileReader for block-wise reads.
 * Fixtures come from the project's WAV helpers or straight from libsndfile, each inside its own
 * TempHome directory. Round trips compare rate, channel count, frame count and samples within each
 * format's tolerance. Later groups cut, inflate or corrupt files and expect AudioFileError with a
 * given kind and a message of a fixed phrase, the path, and a detail in parentheses. Some cases
 * also watch allocations, so buffers must follow the bytes present rather than a header's claims.
 */
#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "Platform/Audio/AudioFile.h"
#include "tests/Support/AllocationWatch.h"
#include "tests/Support/PromisingAudio.h"
#include "tests/Support/TempHome.h"
#include "tests/Support/WavMaker.h"

using namespace platform;
using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// A distinct signal per channel (independent noise), so that a swapped, dropped or
// repeated channel shows.
std::vector<float> distinctChannels(std::int64_t frames, int channels, std::uint32_t seed = 7) {
    return whiteNoise(frames, 0.9, seed, channels);
}

// Writes a fixture in a format our writer does not produce (FLAC, Ogg, MP3, AIFF).
void writeWithSndfile(const fs::path& path, int format, std::span<const float> samples, int rate, int channels) {
    // Zero-initialised so the fields this helper leaves unset start at zero; in write mode sf_open
    // needs samplerate, channels and format filled in before the call.
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    // sf_open returns null for a format it cannot write; sf_strerror(nullptr) reports that last
    // error, which is not tied to a handle. The ASSERT leaves only this helper, not the calling
    // test.
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // libsndfile counts frames, not samples: 10000 interleaved values in 2 channels give 5000
    // frames.
    const auto frames = static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels));
    EXPECT_EQ(sf_writef_float(file, samples.data(), frames), frames);
    // The fixture is only complete once sf_close has flushed it, so the file is read only after
    // this helper returns.
    sf_close(file);
}

// Compares in double and reports just the largest difference with its index, so one bad region
// gives one failure line rather than thousands.
void expectWithin(std::span<const float> actual, std::span<const float> expected, double tolerance) {
    // Stopping here on a size mismatch keeps the loop's indexing inside both spans.
    ASSERT_EQ(actual.size(), expected.size());
    std::size_t worst = 0;
    double worstDiff = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double d = std::fabs(static_cast<double>(actual[i]) - expected[i]);
        // Strictly greater keeps the first index among equal worst differences.
        if (d > worstDiff) worstDiff = d, worst = i;
    }
    // gtest builds the streamed message only when the check fails, so with empty spans
    // actual[worst] is never touched.
    EXPECT_LE(worstDiff, tolerance) << "at sample " << worst << ": " << actual[worst] << " vs " << expected[worst];
}

}  // namespace

// libvorbis keeps the stream header that libsndfile 1.2.0 allocates when it gives up on a
// malformed Ogg file (a few kilobytes per failed open, inside the library); the damaged
// Ogg case below would otherwise fail the leak check for a fault that is not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:vorbis_info_init\n"; }

// ---- format x rate x channels round trips through files written by hand

using RoundTripParam = std::tuple<WavFormat, int, int>;

// Parameters are (format, sample rate, channels); the instantiation below combines 6 × 5 × 4 = 120
// cases.
class WavReadRoundTrip : public ::testing::TestWithParam<RoundTripParam> {};

// Each case checks both whole-file reading and the header-only info path against the same fixture,
// so the two must agree on rate, channels and frame count.
TEST_P(WavReadRoundTrip, ReadsBackWhatWasWrittenWithinQuantisation) {
    const auto [format, rate, channels] = GetParam();
    TempHome home;
    const std::int64_t frames = 1001;  // odd, so that 8-bit data needs a pad byte
    const auto samples = distinctChannels(frames, channels);
    const auto path = writeWavFile(home.path() / "in.wav", samples, rate, channels, format);

    const AudioData data = readAudioFile(path);
    EXPECT_EQ(data.sampleRate, rate);
    EXPECT_EQ(data.channels, channels);
    EXPECT_EQ(data.frames(), frames);
    // The tolerance comes from wavFormatTolerance for the format, so a single comparison covers u8
    // through f64.
    expectWithin(data.samples, samples, wavFormatTolerance(format));

    const AudioFileInfo info = audioFileInfo(path);
    EXPECT_EQ(info.sampleRate, rate);
    EXPECT_EQ(info.channels, channels);
    EXPECT_EQ(info.frames, frames);
    // Duration is frames over rate: 1001 frames at 8000 Hz give 0.125125 s; EXPECT_DOUBLE_EQ
    // allows only a few ULPs of difference.
    EXPECT_DOUBLE_EQ(info.durationSeconds(), static_cast<double>(frames) / rate);
}

// Test names come from the generator below, for example the format name followed by _44100Hz_2ch.
INSTANTIATE_TEST_SUITE_P(
    FormatsRatesChannels, WavReadRoundTrip,
    ::testing::Combine(::testing::Values(WavFormat::u8, WavFormat::s16, WavFormat::s24, WavFormat::s32, WavFormat::f32,
                                         WavFormat::f64),
                       ::testing::Values(8000, 16000, 22050, 44100, 48000), ::testing::Values(1, 2, 3, 6)),
    [](const auto& info) {
        // Combining all three parameters keeps every generated name unique, as gtest requires.
        return std::string(wavFormatName(std::get<0>(info.param))) + "_" + std::to_string(std::get<1>(info.param)) +
               "Hz_" + std::to_string(std::get<2>(info.param)) + "ch";
    });

// A 16-bit sample of -1.0 is stored as -32768 and reads back exactly; +1.0 can only be stored as
// 32767, and reading divides by 32768, so it returns 32767/32768 rather than 1.
TEST(AudioFileRead, IntegerFullScaleMapsToMinusOneAndJustBelowOne) {
    TempHome home;
    const std::vector<float> samples{-1.0f, 0.0f, 1.0f};
    const auto path = writeWavFile(home.path() / "edges.wav", samples, 16000, 1, WavFormat::s16);
    const auto data = readAudioFile(path);
    ASSERT_EQ(data.samples.size(), 3u);
    EXPECT_EQ(data.samples[0], -1.0f);
    EXPECT_EQ(data.samples[1], 0.0f);
    // Exact equality holds because 32767/32768 needs only 15 significant bits and is exact in
    // float.
    EXPECT_EQ(data.samples[2], 32767.0f / 32768.0f);
}

// Float formats hold values outside [-1, 1] as they stand; 1.5 and -2.25 are exact in float, so
// the read must return the same values.
TEST(AudioFileRead, FloatSamplesBeyondFullScaleAreKept) {
    TempHome home;
    const std::vector<float> samples{1.5f, -2.25f};
    const auto path = writeWavFile(home.path() / "hot.wav", samples, 16000, 1, WavFormat::f32);
    EXPECT_EQ(readAudioFile(path).samples, samples);
}

// Descriptions join the container name and the encoding with ", ", as the expected strings show.
TEST(AudioFileRead, FormatDescriptionNamesContainerAndEncoding) {
    TempHome home;
    const struct {
        WavFormat format;
        const char* description;
    } cases[] = {
        {WavFormat::u8, "WAV (Microsoft), Unsigned 8 bit PCM"},
        {WavFormat::s16, "WAV (Microsoft), Signed 16 bit PCM"},
        {WavFormat::s24, "WAV (Microsoft), Signed 24 bit PCM"},
        {WavFormat::s32, "WAV (Microsoft), Signed 32 bit PCM"},
        {WavFormat::f32, "WAV (Microsoft), 32 bit float"},
        {WavFormat::f64, "WAV (Microsoft), 64 bit float"},
    };
    // Each format gets a file named after wavFormatName, so every case reads its own fixture.
    for (const auto& c : cases) {
        const auto path = writeWavFile(home.path() / (std::string(wavFormatName(c.format)) + ".wav"),
                                       sine(100, 16000, 440), 16000, 1, c.format);
        EXPECT_EQ(audioFileInfo(path).formatDescription, c.description);
    }
}

// A zero-byte file is an error (see zero.wav below), but a valid header with no frames is not: the
// read returns no samples yet keeps the header's rate and channel count.
TEST(AudioFileRead, ValidFileWithoutFramesGivesNoSamples) {
    TempHome home;
    const auto path = writeWavFile(home.path() / "none.wav", {}, 16000, 2, WavFormat::s16);
    const AudioData data = readAudioFile(path);
    EXPECT_TRUE(data.samples.empty());
    EXPECT_EQ(data.channels, 2);
    EXPECT_EQ(data.sampleRate, 16000);
    EXPECT_EQ(audioFileInfo(path).frames, 0);
}

// Values are exact in f32, so the split back into channels is compared exactly; interleaveChannels
// lays them out as left[0], right[0], third[0], left[1], and so on.
TEST(AudioFileRead, PlanarAndSingleChannelViewsKeepChannelOrder) {
    TempHome home;
    const std::vector<float> left{0.25f, 0.5f, -0.5f};
    const std::vector<float> right{-0.125f, 0.75f, 0.0f};
    const std::vector<float> third{0.0625f, -0.75f, 0.5f};
    const auto path =
        writeWavFile(home.path() / "three.wav", interleaveChannels({left, right, third}), 8000, 3, WavFormat::f32);
    const AudioData data = readAudioFile(path);
    const auto planar = data.planar();
    ASSERT_EQ(planar.size(), 3u);
    EXPECT_EQ(planar[0], left);
    EXPECT_EQ(planar[1], right);
    EXPECT_EQ(planar[2], third);
    EXPECT_EQ(data.channel(1), right);
    // Valid channel indices run from 0 to channels - 1; 3 is one past the end for three channels
    // and -1 is below it, and both throw std::out_of_range.
    EXPECT_THROW(data.channel(3), std::out_of_range);
    EXPECT_THROW(data.channel(-1), std::out_of_range);
}

// ---- other containers, written with libsndfile

TEST(AudioFileRead, FlacAndAiffAreLossless) {
    TempHome home;
    const int rate = 44100;
    const auto samples = distinctChannels(5000, 2);
    // Each case pairs a libsndfile format code with a tolerance of one and a half steps at its
    // depth (1.5/32768 for 16 bit, 1.5/8388608 for 24 bit) and the expected description.
    const struct {
        const char* name;
        int format;
        double tolerance;
        const char* description;
    } cases[] = {
        {"a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1.5 / 32768, "FLAC (Free Lossless Audio Codec), Signed 16 bit PCM"},
        {"a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 1.5 / 8388608, "AIFF (Apple/SGI), Signed 24 bit PCM"},
    };
    for (const auto& c : cases) {
        // Adds the file name to any failure in this iteration, since both cases share the checks
        // below.
        SCOPED_TRACE(c.name);
        const auto path = home.path() / c.name;
        writeWithSndfile(path, c.format, samples, rate, 2);
        const AudioData data = readAudioFile(path);
        EXPECT_EQ(data.sampleRate, rate);
        EXPECT_EQ(data.channels, 2);
        // libsndfile writes with a scale of 2^(bits-1) - 1 and reads with 2^(bits-1): up to
        // half a step of rounding plus one step of scale difference at full scale.
        expectWithin(data.samples, samples, c.tolerance);
        // Containers other than WAV keep the same "container, encoding" form of description.
        EXPECT_EQ(audioFileInfo(path).formatDescription, c.description);
    }
}

// Lossy encoders do not give back the samples, so this checks length roughly and each channel's
// pitch and level instead.
TEST(AudioFileRead, LossyOggAndMp3KeepToneAndLength) {
    TempHome home;
    const int rate = 44100;
    const std::int64_t frames = rate;  // one second
    // Different tones per channel (1000 and 3000 Hz), so swapped channels show as the wrong
    // dominant frequency.
    const auto left = sine(frames, rate, 1000, 0.5);
    const auto right = sine(frames, rate, 3000, 0.5);
    const auto samples = interleaveChannels({left, right});
    const struct {
        const char* name;
        int format;
    } cases[] = {
        {"a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"a.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = home.path() / c.name;
        writeWithSndfile(path, c.format, samples, rate, 2);
        const AudioData data = readAudioFile(path);
        EXPECT_EQ(data.sampleRate, rate);
        ASSERT_EQ(data.channels, 2);
        // Encoders add a little delay and padding.
        EXPECT_NEAR(static_cast<double>(data.frames()), static_cast<double>(frames), 3000);
        const auto planar = data.planar();
        EXPECT_NEAR(dominantFrequency(planar[0], rate), 1000, 3);
        EXPECT_NEAR(dominantFrequency(planar[1], rate), 3000, 3);
        // Only the left channel's level is checked, within 10 % of 0.5.
        EXPECT_NEAR(toneAmplitude(planar[0], rate, 1000), 0.5, 0.05);
    }
}

// ---- block-wise reading

TEST(AudioFileReader, BlocksOfAnySizeConcatenateToTheWholeFile) {
    TempHome home;
    // 10007 is prime, so block sizes 7, 1000 and 4096 all end on a short final block: 7 leaves 4
    // frames, 1000 leaves 7, 4096 leaves 1815.
    const std::int64_t frames = 10007;
    const auto samples = distinctChannels(frames, 2);
    const auto path = writeWavFile(home.path() / "long.wav", samples, 48000, 2, WavFormat::f32);

    // Block 1 reads frame by frame, 10007 reads the file in one call, and 20000 asks for more than
    // exists, so its first read returns all 10007 frames and the second returns none.
    for (std::int64_t block : {1, 7, 1000, 4096, 10007, 20000}) {
        SCOPED_TRACE(block);
        // A fresh reader per block size starts each pass at position 0.
        AudioFileReader reader(path);
        EXPECT_EQ(reader.info().frames, frames);
        std::vector<float> all;
        while (true) {
            const auto before = reader.position();
            auto part = reader.read(block);
            // A read returns whole frames only: an even sample count for two channels, and never
            // more frames than asked for.
            ASSERT_EQ(part.size() % 2, 0u);
            ASSERT_LE(static_cast<std::int64_t>(part.size() / 2), block);
            // Position advances by the frames returned, so the empty read that ends the loop
            // leaves it unchanged.
            EXPECT_EQ(reader.position(), before + static_cast<std::int64_t>(part.size() / 2));
            // The loop ends on an empty read rather than on atEnd, so both end signals are checked
            // to agree.
            if (part.empty()) break;
            all.insert(all.end(), part.begin(), part.end());
        }
        EXPECT_TRUE(reader.atEnd());
        EXPECT_EQ(all, samples);
        // Reading past the end returns empty rather than throwing.
        EXPECT_TRUE(reader.read(block).empty());
    }
}

// read(span) fills only whole frames and returns their count: 5 floats for 2 channels hold 2
// frames, and the fifth slot keeps its 9.0.
TEST(AudioFileReader, ReadIntoCallerMemoryFillsWholeFramesOnly) {
    TempHome home;
    const std::vector<float> samples{0.5f, -0.5f, 0.25f, -0.25f, 0.125f, -0.125f};
    const auto path = writeWavFile(home.path() / "s.wav", samples, 16000, 2, WavFormat::f32);
    AudioFileReader reader(path);
    std::vector<float> buffer(5, 9.0f);  // room for two frames and a half
    EXPECT_EQ(reader.read(std::span<float>(buffer)), 2);
    EXPECT_EQ(buffer, (std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f, 9.0f}));
    // Only one of the three frames is left, so the second call returns 1 and overwrites just the
    // first two slots.
    EXPECT_EQ(reader.read(std::span<float>(buffer)), 1);
    EXPECT_EQ(buffer[0], 0.125f);
    EXPECT_EQ(buffer[1], -0.125f);
    EXPECT_TRUE(reader.atEnd());
    // Once at the end, the span form returns 0 frames.
    EXPECT_EQ(reader.read(std::span<float>(buffer)), 0);
}

// Moving a reader carries its open file and position; only the new reader is used afterwards.
TEST(AudioFileReader, MovedReaderKeepsReading) {
    TempHome home;
    const auto samples = sine(100, 16000, 440);
    const auto path = writeWavFile(home.path() / "m.wav", samples, 16000, 1, WavFormat::f32);
    AudioFileReader first(path);
    // The returned samples are dropped; this only moves the position to frame 40 of 100.
    first.read(40);
    AudioFileReader second(std::move(first));
    EXPECT_EQ(second.position(), 40);
    const auto rest = second.read(1000);
    // The remaining 60 frames match exactly because the fixture is f32.
    EXPECT_EQ(rest, std::vector<float>(samples.begin() + 40, samples.end()));
}

// ---- damaged and unusable files

TEST(AudioFileRead, WavWithDataCutShortReadsTheFramesPresent) {
    TempHome home;
    const auto samples = distinctChannels(1000, 2);
    // wavBytes gives the whole file in memory, so the test can cut it at exact byte offsets.
    const std::string bytes = wavBytes(samples, 16000, 2, WavFormat::s16);
    const auto path = home.path() / "cut.wav";
    // Header plus 100 whole frames and half of the next one.
    writeFile(path, bytes.substr(0, 44 + 100 * 4 + 2));
    // Of the 446 bytes, 400 data bytes hold 100 stereo 16-bit frames of 4 bytes; the 2 trailing
    // bytes are half a frame and are dropped without an error.
    const AudioData data = readAudioFile(path);
    EXPECT_EQ(data.frames(), 100);
    // 100 frames of 2 channels are the first 200 interleaved samples.
    expectWithin(data.samples, std::span<const float>(samples).first(200), wavFormatTolerance(WavFormat::s16));
}

// Files ending inside the header or before one whole frame must throw damaged from every entry
// point, while one whole frame or more reads what is present.
TEST(AudioFileRead, WavCutBeforeItsFirstFrameIsTruncatedNotEmpty) {
    TempHome home;
    const auto samples = distinctChannels(1000, 2);
    const std::string s16 = wavBytes(samples, 16000, 2, WavFormat::s16);          // 44-byte header
    const std::string f32 = wavBytes(samples, 16000, 2, WavFormat::f32);          // with a "fact" chunk
    // The float header length is the total size minus 2000 samples × 4 bytes, since its extra
    // chunk makes it longer than the 44 bytes of the s16 header.
    const std::size_t f32Header = f32.size() - samples.size() * 4;
    // The data tag sits 8 bytes before the samples (a 4-byte tag, then a 4-byte size), which
    // confirms the header length worked out above.
    ASSERT_EQ(f32.substr(f32Header - 8, 4), "data");
    const std::string damaged = "Audio file is damaged or truncated: ";
    // Promised sizes follow from the fixture: 1000 frames × 2 channels × 2 bytes give 4000 for
    // s16, and × 4 bytes give 8000 for f32.
    const struct {
        const char* name;
        std::string bytes;
        std::string detail;  // exact; empty: libsndfile's own words
        std::int64_t frames; // for the files that read
    } cases[] = {
        {"inside the fmt chunk", s16.substr(0, 30), "", 0},
        {"no data chunk", s16.substr(0, 36), "", 0},
        {"data tag only", s16.substr(0, 40), "", 0},
        {"inside the data chunk size", s16.substr(0, 43), "the data chunk header is cut short", 0},
        {"header promising data, none present", s16.substr(0, 44), "the data chunk promises 4000 bytes but holds 0", 0},
        {"less than one frame of data", s16.substr(0, 47), "the data chunk promises 4000 bytes but holds 3", 0},
        {"float file cut inside its data chunk header", f32.substr(0, f32Header - 1),
         "the data chunk header is cut short", 0},
        {"float file promising data, none present", f32.substr(0, f32Header),
         "the data chunk promises 8000 bytes but holds 0", 0},
        // A data chunk merely shorter than its size field reads the whole frames present.
        {"one whole frame", s16.substr(0, 48), "", 1},
        {"data shorter than declared", s16.substr(0, 44 + 10 * 4 + 3), "", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = home.path() / "cut.wav";
        writeFile(path, c.bytes);
        // A positive frame count marks a file that must read; 0 marks one that must fail.
        if (c.frames > 0) {
            const AudioData data = readAudioFile(path);
            EXPECT_EQ(data.frames(), c.frames);
            expectWithin(data.samples, std::span<const float>(samples).first(static_cast<std::size_t>(c.frames) * 2),
                         wavFormatTolerance(WavFormat::s16));
            continue;
        }
        // Each entry point is tried in turn; the reader is only constructed, so opening alone must
        // detect the damage.
        for (int entry = 0; entry < 3; ++entry) {
            try {
                if (entry == 0) readAudioFile(path);
                if (entry == 1) audioFileInfo(path);
                if (entry == 2) AudioFileReader reader(path);
                ADD_FAILURE() << "no error for entry " << entry;
            } catch (const AudioFileError& e) {
                EXPECT_EQ(e.kind(), AudioFileError::Kind::damaged);
                const std::string what = e.what();
                // Where libsndfile supplies the wording, only the fixed prefix up to the
                // parenthesis is checked.
                if (c.detail.empty())
                    EXPECT_TRUE(what.starts_with(damaged + path.string() + " (")) << what;
                else
                    EXPECT_EQ(what, damaged + path.string() + " (" + c.detail + ")");
            }
        }
    }
}

// Unlike a WAV data chunk that is merely short, a FLAC stream ending early must fail rather than
// return fewer frames.
TEST(AudioFileRead, FlacThatStopsMidStreamIsReportedNotShortened) {
    TempHome home;
    const auto full = home.path() / "full.flac";
    writeWithSndfile(full, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, distinctChannels(44100, 2), 44100, 2);
    const std::string bytes = readFile(full);
    const auto cut = home.path() / "cut.flac";
    // Keeps the first third of the encoded bytes, cutting the stream well before its last frame.
    writeFile(cut, bytes.substr(0, bytes.size() / 3));
    try {
        readAudioFile(cut);
        FAIL() << "a FLAC stream cut short must not read as a shorter file";
    } catch (const AudioFileError& e) {
        EXPECT_EQ(e.kind(), AudioFileError::Kind::damaged);
        EXPECT_EQ(e.path(), cut);
        // rfind with a start of 0 returning 0 is a prefix test.
        EXPECT_EQ(std::string(e.what()).rfind("Audio file is damaged or truncated: " + cut.string() + " (", 0), 0u)
            << e.what();
    }
}

// Buffers follow the data a file holds, never a length, rate or channel count its header
// only claims: a file of a few hundred bytes is read with small buffers whatever it
// promises, and a FLAC stream that ends before the frames its header promises is the
// damaged-or-truncated error (or, read whole, refused at once for promising more than
// a whole-file read holds).
TEST(AudioFileRead, BuffersFollowTheDataPresentNotTheHeader) {
    TempHome home;
    const std::string damaged = "Audio file is damaged or truncated: ";
    const struct {
        const char* name;
        std::string bytes;
        std::int64_t frames;  // -1: damaged
    } cases[] = {
        {"WAV at 123456789 Hz promising 4 GiB", wavPromising(123'456'789, 2, 0xFFFFFFF0u, 673), 168},
        {"WAV of 1024 channels", wavPromising(16000, 1024, 0xFFFFFFF0u, 4096), 2},
        {"FLAC promising 2^36 - 1 frames", flacPromising(home.path() / "a.flac", 20, 16000, 1, 0xFFFFFFFFFull), -1},
        {"FLAC promising 2.6 billion frames",
         flacPromising(home.path() / "b.flac", 20, 655350, 8, 2'620'000'000ull), -1},
    };
    // No single allocation may exceed 1 MiB, whatever the header promises.
    const std::size_t limit = std::size_t{1} << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Case names start with "WAV" or "FLAC", so the first letter picks the extension.
        const auto path = home.path() / (c.name[0] == 'W' ? "promise.wav" : "promise.flac");
        writeFile(path, c.bytes);
        // The watch's largest allocation is compared with the limit only where
        // AllocationWatch::available() reports support.
        testsupport::AllocationWatch watch;
        // Expected WAV frames follow from the bytes present at two bytes per sample: 673 / (2 × 2)
        // gives 168 whole frames, and 4096 / (1024 × 2) gives 2.
        if (c.frames >= 0) {
            const AudioData data = readAudioFile(path);
            EXPECT_EQ(data.frames(), c.frames);
            // Capacity rather than size is checked, so reserving for the header's claim would fail
            // even if the size were right.
            EXPECT_LE(data.samples.capacity() * sizeof(float), limit);
            AudioFileReader reader(path);
            // Asking the reader for 2^40 frames must return only what the file holds, without
            // sizing a buffer from the request.
            EXPECT_EQ(reader.read(std::int64_t{1} << 40).size(), data.samples.size());
        } else {
            // Past the whole-file bound the header's promise is refused before reading;
            // without a bound the stream is read and found short.
            for (const std::uint64_t bound : {kMaxWholeFileSamples, UINT64_MAX}) {
                // UINT64_MAX stands for no bound: then the stream is read and found short, giving
                // damaged rather than tooLong.
                const bool unbounded = bound == UINT64_MAX;
                try {
                    readAudioFile(path, bound);
                    ADD_FAILURE() << "read";
                } catch (const AudioFileError& e) {
                    EXPECT_EQ(e.kind(), unbounded ? AudioFileError::Kind::damaged : AudioFileError::Kind::tooLong);
                    EXPECT_TRUE(std::string(e.what()).starts_with(
                        (unbounded ? damaged : "Audio file is too long to read whole: ") + path.string() + " ("))
                        << e.what();
                }
            }
        }
        if (AllocationWatch::available()) {
            EXPECT_LE(watch.largest(), limit) << c.bytes.size() << " bytes";
        }
    }
}

// A whole-file read holds at most its bound (the default or the caller's), checked
// against what the header declares before anything is allocated: an 8 GiB sparse WAV
// once read 2.1 G samples (8.4 GB, 58 s).
TEST(AudioFileRead, AWholeFileReadIsBoundedBeforeAnythingIsRead) {
    TempHome home;
    const fs::path sparse = home.path() / "sparse.wav";
    writeFile(sparse, wavPromising(16000, 1, 0xFFFFFFF0u, 0));
    // Extends the file to 8 GiB as a sparse file, so its size is real without writing the bytes.
    ASSERT_EQ(::truncate(sparse.c_str(), off_t{8} << 30), 0);
    const fs::path take = home.path() / "take.wav";
    // A mono take of 2000 samples tests the caller's bound from both sides.
    writeFile(take, wavBytes(sine(2000, 16000, 440), 16000, 1, WavFormat::s16));
    const std::string tooLong = "Audio file is too long to read whole: ";
    const struct {
        const char* name;
        fs::path path;
        std::uint64_t bound;
        std::string message;  // empty: read whole
    } cases[] = {
        {"sparse 8 GiB WAV", sparse, kMaxWholeFileSamples,
         tooLong + sparse.string() + " (its header declares 2147483640 samples, more than the 67108864 read whole)"},
        {"a take past the caller's bound", take, 1999,
         tooLong + take.string() + " (its header declares 2000 samples, more than the 1999 read whole)"},
        {"a take at the caller's bound", take, 2000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AllocationWatch watch;
        if (c.message.empty()) {
            // The bound is inclusive: 2000 declared samples read whole under a bound of 2000.
            EXPECT_EQ(readAudioFile(c.path, c.bound).samples.size(), c.bound);
            continue;
        }
        try {
            readAudioFile(c.path, c.bound);
            ADD_FAILURE() << "read";
        } catch (const AudioFileError& e) {
            EXPECT_EQ(e.kind(), AudioFileError::Kind::tooLong);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        if (AllocationWatch::available()) {
            // Refusal must come from the header's declared count, so even the 8 GiB case allocates
            // no more than 1 MiB at once.
            EXPECT_LE(watch.largest(), std::size_t{1} << 20);
        }
    }
}

// A float file holding NaN or an infinity is damaged, whichever way it is read, and the
// error names the file and the frame: such samples would pass into recognition as
// nonsense (once 8,000 of 16,000 samples of a take did).
TEST(AudioFileRead, SamplesThatAreNotNumbersAreDamagedData) {
    TempHome home;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        int channels;
        std::int64_t frames;
        // The reported frame is the sample index divided by the channel count: index 1 in stereo
        // is frame 0, and 69999 in mono is frame 69999.
        std::size_t at;  // sample index
        float value;
        std::int64_t frame;
    } cases[] = {
        {"NaN", 1, 16000, 3, nan, 3},
        {"infinity in the second channel", 2, 100, 1, inf, 0},
        {"minus infinity in the last frame, past a block", 1, 70000, 69999, -inf, 69999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every other sample is a plain 0.25, so the one planted value is the only cause of an
        // error.
        std::vector<float> samples(static_cast<std::size_t>(c.frames * c.channels), 0.25f);
        samples[c.at] = c.value;
        const fs::path path = home.path() / "float.wav";
        writeWav(path, samples, 16000, c.channels, WavSampleFormat::float32);
        const std::string message = "Audio file is damaged or truncated: " + path.string() + " (frame " +
                                    std::to_string(c.frame) + " holds a sample that is not a finite number)";
        for (int entry = 0; entry < 2; ++entry) {
            try {
                if (entry == 0) readAudioFile(path);
                // The reader reads every frame in one call, so it must check the same values that
                // the whole-file read checks.
                if (entry == 1) AudioFileReader(path).read(c.frames);
                ADD_FAILURE() << "read by entry " << entry;
            } catch (const AudioFileError& e) {
                EXPECT_EQ(e.kind(), AudioFileError::Kind::damaged);
                EXPECT_EQ(std::string(e.what()), message);
            }
        }
    }
}

// Finite values no recording holds (±3e38, ±FLT_MAX, in one channel only, in a double
// file, just past a million) are damaged data as NaN is: once read, they overflowed the
// first mix or filter into infinities and NaN. Values up to a million times full scale,
// float files written from 16-bit integers without scaling (±32768) among them, are read
// as they stand.
TEST(AudioFileRead, ValuesNoRecordingHoldsAreDamagedData) {
    TempHome home;
    // beyondAudio supplies each case's samples, format, rate, channels and the expected frame and
    // reason.
    for (const auto& c : beyondAudio()) {
        SCOPED_TRACE(c.name);
        const fs::path path = writeWavFile(home.path() / "beyond.wav", c.samples, c.sampleRate, c.channels, c.format);
        const std::string message = "Audio file is damaged or truncated: " + path.string() + " (frame " +
                                    std::to_string(c.frame) + " " + c.reason + ")";
        const auto frames = static_cast<std::int64_t>(c.samples.size()) / c.channels;
        for (int entry = 0; entry < 3; ++entry) {
            SCOPED_TRACE(entry);
            try {
                if (entry == 0) readAudioFile(path);
                if (entry == 1) AudioFileReader(path).read(frames);
                if (entry == 2) {
                    // Block by block: the frame is counted from the start of the file.
                    AudioFileReader reader(path);
                    // Blocks of 7 frames mean the bad frame usually lands in a later block, yet
                    // the error must give its position from the start of the file.
                    std::vector<float> block(static_cast<std::size_t>(7 * c.channels));
                    // Reads until a call returns 0 frames; the damaged frame should throw before
                    // then.
                    while (reader.read(std::span<float>(block)) > 0) {
                    }
                }
                ADD_FAILURE() << "read";
            } catch (const AudioFileError& e) {
                EXPECT_EQ(e.kind(), AudioFileError::Kind::damaged);
                EXPECT_EQ(std::string(e.what()), message);
            }
        }
    }

    // Finite values up to a million in magnitude stay accepted, including unscaled 16-bit full
    // scale.
    const struct {
        const char* name;
        float value;
    } kept[] = {{"a million", 1.0e6f}, {"minus a million", -1.0e6f}, {"16-bit full scale unscaled", -32768.0f},
                {"an over of four units", 4.0f}};
    for (const auto& k : kept) {
        SCOPED_TRACE(k.name);
        std::vector<float> samples = sine(3000, 48000, 440, 0.5, 2);
        // Index 2 × 2000 + 1 is the second channel of frame 2000 in the interleaved stereo data.
        samples[2 * 2000 + 1] = k.value;
        const fs::path path = writeWavFile(home.path() / "kept.wav", samples, 48000, 2, WavFormat::f32);
        // f32 stores these values exactly, so the read must return them unchanged.
        EXPECT_EQ(readAudioFile(path).samples, samples);
    }
}

TEST(AudioFileRead, ErrorsNameTheFileAndTheReason) {
    TempHome home;
    const fs::path dir = home.path();
    const std::string wav = wavBytes(sine(1000, 16000, 440), 16000, 1, WavFormat::s16);

    // Text bytes with a .wav name must be refused as an unsupported format, not as damage.
    writeFile(dir / "notes.wav", "hello, this is text and not audio at all\n");
    writeFile(dir / "zero.wav", "");
    // The first 20 bytes of a real WAV look like a WAV, so this one counts as damaged rather than
    // unsupported.
    writeFile(dir / "header.wav", wav.substr(0, 20));
    // 200 identical bytes carry no known header, so this is expected as unsupportedFormat with a
    // detail from libsndfile.
    writeFile(dir / "noise.wav", std::string(200, '\x5a'));
    // A directory named like a WAV file must be refused as notAFile.
    fs::create_directories(dir / "folder.wav");
    writeFile(dir / "plain.txt", "x");
    // A FIFO is not a regular file either and must give the same notAFile error.
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    {
        const auto ogg = dir / "full.ogg";
        writeWithSndfile(ogg, SF_FORMAT_OGG | SF_FORMAT_VORBIS, sine(44100, 44100, 440), 44100, 1);
        // The first 3000 bytes of an Ogg file keep its opening but lose the stream after it.
        writeFile(dir / "cut.ogg", readFile(ogg).substr(0, 3000));
    }

    using Kind = AudioFileError::Kind;
    const struct {
        const char* name;
        Kind kind;
        std::string message;  // exact, or a prefix when it ends with " ("
    } cases[] = {
        {"missing.wav", Kind::notFound, "Audio file not found: " + (dir / "missing.wav").string()},
        {"plain.txt/inside.wav", Kind::notFound, "Audio file not found: " + (dir / "plain.txt/inside.wav").string()},
        {"zero.wav", Kind::empty, "Audio file is empty: " + (dir / "zero.wav").string()},
        {"folder.wav", Kind::notAFile, "Audio path is not a regular file: " + (dir / "folder.wav").string()},
        {"pipe.wav", Kind::notAFile, "Audio path is not a regular file: " + (dir / "pipe.wav").string()},
        {"notes.wav", Kind::unsupportedFormat,
         "Unsupported audio file format: " + (dir / "notes.wav").string() + " (Format not recognised)"},
        {"noise.wav", Kind::unsupportedFormat, "Unsupported audio file format: " + (dir / "noise.wav").string() + " ("},
        {"header.wav", Kind::damaged, "Audio file is damaged or truncated: " + (dir / "header.wav").string() + " ("},
        {"cut.ogg", Kind::damaged, "Audio file is damaged or truncated: " + (dir / "cut.ogg").string() + " ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name;
        for (int entry = 0; entry < 3; ++entry) {
            try {
                if (entry == 0) readAudioFile(path);
                if (entry == 1) audioFileInfo(path);
                if (entry == 2) AudioFileReader reader(path);
                ADD_FAILURE() << "no error for entry " << entry;
            } catch (const AudioFileError& e) {
                EXPECT_EQ(e.kind(), c.kind);
                EXPECT_EQ(e.path(), path);
                const std::string what = e.what();
                // A message ending in " (" is a prefix: the real message must add a non-empty
                // detail and close the parenthesis.
                if (c.message.ends_with(" ("))
                    EXPECT_TRUE(what.starts_with(c.message) && what.ends_with(")") && what.size() > c.message.size() + 1)
                        << what;
                else
                    EXPECT_EQ(what, c.message);
            }
        }
    }
}

TEST(AudioFileRead, FileWithoutReadPermissionIsUnreadable) {
    // Root ignores file permissions, so the read would succeed and the test would prove nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not apply to root";
    TempHome home;
    const auto path = writeWavFile(home.path() / "locked.wav", sine(100, 16000, 440), 16000, 1, WavFormat::s16);
    // Removing every permission makes opening fail while the file still exists, which gives
    // unreadable rather than notFound.
    fs::permissions(path, fs::perms::none);
    try {
        readAudioFile(path);
        FAIL();
    } catch (const AudioFileError& e) {
        EXPECT_EQ(e.kind(), AudioFileError::Kind::unreadable);
        // The detail is the system's error text for the failed open.
        EXPECT_EQ(std::string(e.what()), "Cannot read audio file: " + path.string() + " (Permission denied)");
    }
}
