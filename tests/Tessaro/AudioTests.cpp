// Audio files as 16 kHz mono samples, channel modes, windows, energies, the PCM
// buffer's append, the waveform bytes and live capture over the substitute source.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Platform/Audio/AudioFile.h"
#include "Tessaro/Inference/AudioProcessing.h"
#include "Tessaro/Transcription/JsonCoding.h"
#include "Tessaro/Transcription/WhisperError.h"
#include "tests/Support/AllocationWatch.h"
#include "tests/Support/PromisingAudio.h"
#include "tests/Support/SampleRates.h"
#include "tests/Support/SubstituteAudioSource.h"
#include "tests/Support/TempHome.h"
#include "tests/Support/WavMaker.h"
#include "tests/Tessaro/Capture.h"
#include "tests/Tessaro/WhisperErrorCapture.h"

using namespace tessaro;
using tessarotest::CapturedLog;

namespace {

// Builds a mono float tone with phase 0, so s[0] is exactly 0. Each sample is amplitude * sin(2 pi
// hz i / rate), computed in double and cast to float. For example, 44100 frames at 44100 Hz make
// one second.
std::vector<float> sine(std::size_t frames, double rate, double hz, float amplitude) {
    std::vector<float> s(frames);
    for (std::size_t i = 0; i < frames; ++i) s[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * i / rate));
    return s;
}

// Builds stereo by taking one frame from left and one from right in turn. The output has twice
// left.size() samples, and right must hold at least as many samples as left.
std::vector<float> interleave(const std::vector<float>& left, const std::vector<float>& right) {
    std::vector<float> out;
    for (std::size_t i = 0; i < left.size(); ++i) {
        out.push_back(left[i]);
        out.push_back(right[i]);
    }
    return out;
}

// Returns the largest absolute sample, or 0 for an empty vector.
float peak(const std::vector<float>& s) {
    float p = 0;
    for (float v : s) p = std::max(p, std::fabs(v));
    return p;
}

// Each test gets its own TempHome. write() stores a file under that home through the platform
// writer, float32 unless a format is given, and returns the path so loaders can read it back.
class AudioTest : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& name, const std::vector<float>& samples, double rate, int channels,
                                platform::WavSampleFormat format = platform::WavSampleFormat::float32) {
        auto path = home.path() / name;
        platform::writeWav(path, samples, rate, channels, format);
        return path;
    }
    testsupport::TempHome home;
};

}  // namespace

// The file is 48000 frames at 16 kHz, which is 3 s. The ramp i % 1000 / 1000 gives neighbouring
// frames distinct values, so the first sample of each cut shows exactly where the cut began.
TEST_F(AudioTest, SixteenKilohertzMonoIsReadDirectlyAndCutByTimes) {
    std::vector<float> samples(48000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 1000) / 1000.0f;
    auto path = write("mono.wav", samples, 16000, 1);
    auto whole = AudioProcessor::loadAudio(path);
    EXPECT_EQ(whole.frameLength(), 48000u);
    EXPECT_EQ(whole.format(), (PcmFormat{16000, 1}));
    // Exact equality holds because a 16 kHz mono float file is read without conversion.
    EXPECT_EQ(whole.samples(0)[1234], samples[1234]);

    struct Case {
        std::optional<double> start, end;
        std::size_t frames;
        float first;
    };
    // Traced cases: 1.5 s to 2.5 s starts at frame 1.5 * 16000 = 24000 and keeps 16000 frames. An
    // end of 10 s lies past the 3 s file, so 2.0 s to 10.0 s stops at the end and gives
    // 32000..48000. No start with an end of 0.5 s gives frames 0..8000.
    const Case cases[] = {{1.5, 2.5, 16000, samples[24000]}, {2.0, 10.0, 16000, samples[32000]}, {std::nullopt, 0.5, 8000, samples[0]}};
    for (const auto& c : cases) {
        auto b = AudioProcessor::loadAudio(path, ChannelMode::sumChannels(), c.start, c.end);
        EXPECT_EQ(b.frameLength(), c.frames);
        EXPECT_EQ(b.samples(0)[0], c.first);
    }
    // A start later than the end is refused as a processing failure rather than returning an empty
    // buffer.
    EXPECT_EQ(whisperError([&] { AudioProcessor::loadAudio(path, ChannelMode::sumChannels(), 2.0, 1.0); }).message(),
              "Failed to process audio buffer");
}

// One second of a 440 Hz tone at 44.1 kHz, the same in both channels, should come out as 16000
// frames of 16 kHz mono.
TEST_F(AudioTest, StereoFortyFourKilohertzBecomesSixteenKilohertzMonoKeepingThePeak) {
    auto left = sine(44100, 44100, 440, 0.5f);
    auto path = write("stereo.wav", interleave(left, left), 44100, 2);
    auto buffer = AudioProcessor::loadAudio(path);
    EXPECT_EQ(buffer.format(), (PcmFormat{16000, 1}));
    EXPECT_EQ(buffer.frameLength(), 16000u);
    // The peak is taken over frames 1000..15000 only, away from both ends of the converted buffer.
    std::vector<float> middle(buffer.samples(0).begin() + 1000, buffer.samples(0).begin() + 15000);
    EXPECT_NEAR(peak(middle), 0.5f, 0.01f);  // not 1.0: the mix keeps the loudest channel's peak

    // Read in pieces of 10000 frames, each converted on its own: the same length.
    auto pieces = AudioProcessor::loadAudio(path, ChannelMode::sumChannels(), std::nullopt, std::nullopt, 10000u);
    EXPECT_EQ(pieces.frameLength(), 16000u);
}

TEST_F(AudioTest, ChannelModesPickOrSumChannels) {
    auto left = sine(1600, 16000, 200, 0.8f);
    std::vector<float> right(1600, 0.25f);
    // Samples are written through channel() and only then does setFrameLength mark 1600 frames as
    // held; the buffer was built with room for 1600 frames.
    PcmBuffer stereo(PcmFormat{16000, 2}, 1600);
    std::copy(left.begin(), left.end(), stereo.channel(0).begin());
    std::copy(right.begin(), right.end(), stereo.channel(1).begin());
    stereo.setFrameLength(1600);
    CapturedLog log;
    struct Case {
        ChannelMode mode;
        std::vector<float> expected;
        bool logsDefault;
    };
    // Expected results: channel 1 gives the constant right channel. Out-of-range index 3 falls
    // back to channel 0 without a log line. A sum list with no valid index (5, 7) falls back to
    // channel 0 and logs it. A duplicated index (1, 1) counts channel 1 once, so the result is
    // 0.25, not 0.5.
    const Case cases[] = {
        {ChannelMode::specificChannel(1), right, false},
        {ChannelMode::specificChannel(3), left, false},
        {ChannelMode::sumChannels(std::vector<int>{5, 7}), left, true},
        {ChannelMode::sumChannels(std::vector<int>{1, 1}), std::vector<float>(1600, 0.25f), false},
    };
    for (const auto& c : cases) {
        // The log is cleared per case so the logsDefault check sees only this conversion's output.
        log.clear();
        auto mono = AudioProcessor::convertToMono(stereo, c.mode);
        ASSERT_TRUE(mono);
        std::vector<float> got(mono->samples(0).begin(), mono->samples(0).end());
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], c.expected[i], 1e-6f);
        EXPECT_EQ(log.contains("No valid channel indices provided, defaulting to first channel"), c.logsDefault);
    }
}

// 8000 frames of 16-bit PCM at 8 kHz is one second. It should load as about 16000 frames at 16
// kHz; 3 frames of slack are allowed for the converter's length rounding.
TEST_F(AudioTest, FormatsAndBadFiles) {
    auto samples = sine(8000, 8000, 300, 0.3f);
    auto pcm16 = write("pcm.wav", samples, 8000, 1, platform::WavSampleFormat::pcm16);
    EXPECT_NEAR(static_cast<double>(AudioProcessor::loadAudio(pcm16).frameLength()), 16000, 3);

    // Three unreadable files: an empty file, plain text, and a real WAV cut to its first 30 bytes.
    // The cut lands inside the format chunk, short of a canonical 44-byte header. All three must
    // throw platform::AudioFileError.
    auto empty = home.path() / "empty.wav";
    std::ofstream(empty).close();
    auto text = home.path() / "notes.wav";
    std::ofstream(text) << "this is not audio at all, just some words in a file";
    auto truncated = home.path() / "cut.wav";
    {
        auto bytes = platform::wavBytes(samples, 8000, 1);
        std::ofstream out(truncated, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), 30);
    }
    for (const auto& bad : {empty, text, truncated})
        EXPECT_THROW(AudioProcessor::loadAudio(bad), platform::AudioFileError) << bad;
    // A path that does not exist is reported differently, as a WhisperError naming the path.
    auto missing = home.path() / "missing.wav";
    EXPECT_EQ(whisperError([&] { AudioProcessor::loadAudio(missing); }).message(),
              "Resource path does not exist " + missing.string());

    // The batch loader returns one result per path, in order. A failure is kept as an
    // exception_ptr in the result's error instead of being thrown, so the good file still gets
    // samples.
    auto results = AudioProcessor::loadAudio(std::vector<std::filesystem::path>{pcm16, missing});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].samples);
    ASSERT_TRUE(results[1].error);
    // The stored exception is rethrown only to read its message; rfind(prefix, 0) == 0 tests that
    // the message starts with the prefix.
    try {
        std::rethrow_exception(results[1].error);
    } catch (const WhisperError& e) {
        EXPECT_EQ(e.message().rfind("Resource path does not exist ", 0), 0u);
    }
    // An empty path list yields an empty result list, not an error.
    EXPECT_TRUE(AudioProcessor::loadAudio(std::vector<std::filesystem::path>{}).empty());
}

// A header's rate, channel count and length size nothing by themselves: a file of a few
// hundred bytes loads with small buffers whatever it promises, and a FLAC stream that
// ends before the frames it promises fails to load. A stretch that would hold more than a
// whole read may (over an hour at 16 kHz), such as all of a sparse WAV of 8 GiB (once
// 2.1 G samples), is refused, naming the file, before anything is read; a stretch of it
// loads.
TEST_F(AudioTest, BuffersFollowTheDataPresentNotTheHeader) {
    // Each promising file has a header that claims more than it holds. c.frames == SIZE_MAX marks
    // the cases expected to fail. `declared` is read from the header before the watch starts, so
    // only the load's allocations are measured.
    for (const auto& c : testsupport::promisingFiles(home.path() / "scratch.flac")) {
        SCOPED_TRACE(c.name);
        const auto path = testsupport::writePromisingFile(home.path(), c);
        const std::int64_t declared = platform::audioFileInfo(path).frames;
        testsupport::AllocationWatch watch;
        if (c.frames != SIZE_MAX) {
            EXPECT_EQ(AudioProcessor::loadAudio(path).frameLength(), c.frames);
        } else {
            const std::string message = whisperError([&] { AudioProcessor::loadAudio(path); }).message();
            EXPECT_EQ(message.rfind("Failed to", 0), 0u) << message;
            // The exact refusal text is checked only when the declared count lies above the
            // whole-read limit and below 2^32. Other failures need only the "Failed to" prefix.
            // The text hard-codes 67108864 (2^26), which is about 4194 s, or 70 minutes, at 16
            // kHz.
            if (static_cast<std::uint64_t>(declared) > platform::kMaxWholeFileSamples && declared < (std::int64_t{1} << 32)) {
                const std::string tooLong = "Failed to process audio buffer: " + path.string() + ": its header declares " +
                                            std::to_string(declared) + " frames, more than the 67108864 read whole";
                EXPECT_EQ(message, tooLong);
                EXPECT_EQ(whisperError([&] { AudioProcessor::loadAudioAsFloatArray(path); }).message(), tooLong);
            }
        }
        if (c.sparseBytes) {
            // For a sparse file, a one-second stretch from 60 s to 61 s still loads 16000 samples
            // even though the whole file is refused.
            EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::sumChannels(), 60.0, 61.0).size(), 16000u);
        }
        // The largest single allocation must stay within 1 MiB, whatever the header promised. The
        // check is skipped where allocation hooks are not available.
        if (testsupport::AllocationWatch::available()) {
            EXPECT_LE(watch.largest(), std::size_t{1} << 20) << c.bytes.size() << " bytes";
        }
    }
}

// A header may claim any rate, and from 1 Hz every sample would become 16,000 at 16 kHz.
// Files and buffers below 1 kHz fail before anything is sized from their rate, naming the
// file and the rate, also when the header claims far more data than the file holds; from
// 1 kHz up a file loads at 16 samples of each.
TEST_F(AudioTest, FilesAndBuffersLoadFromOneKilohertzUp) {
    // One sample set serves every case: 4096 samples of a 100 Hz tone. The buffer refusal text
    // names 1 Hz because the buffer below is built at 1 Hz.
    const auto samples = sine(4096, 1000, 100, 0.5f);
    const std::string refusal = "Invalid resampling request: source sample rate 1 Hz is below 1000 Hz, the lowest "
                                "rate audio is converted from";
    const auto lying = home.path() / "lying.wav";
    std::ofstream(lying, std::ios::binary) << testsupport::wavPromising(1, 1, 0xFFFFFFF0u, 8192);
    const std::pair<std::filesystem::path, const char*> files[] = {
        {write("slow.wav", samples, 1, 1), "1 Hz"}, {write("slower.wav", samples, 999, 2), "999 Hz"}, {lying, "1 Hz"}};
    for (const auto& file : files) {
        const std::filesystem::path& path = file.first;
        const std::string rate = file.second;
        SCOPED_TRACE(path.filename().string());
        testsupport::AllocationWatch watch;
        // Both file loaders must give the same message and the loadAudioFailed kind, without
        // allocating more than 1 MiB.
        const auto loaded = whisperError([&] { AudioProcessor::loadAudio(path); });
        EXPECT_EQ(loaded.kind(), WhisperError::Kind::loadAudioFailed);
        const std::string message = "Failed to process audio buffer: " + path.string() + ": source sample rate " +
                                    rate + " is below 1000 Hz, the lowest rate audio is converted from";
        EXPECT_EQ(loaded.message(), message);
        EXPECT_EQ(whisperError([&] { AudioProcessor::loadAudioAsFloatArray(path); }).message(), message);
        if (testsupport::AllocationWatch::available()) {
            EXPECT_LE(watch.largest(), std::size_t{1} << 20);
        }
    }

    PcmBuffer buffer(PcmFormat{1, 1}, samples.size());
    std::copy(samples.begin(), samples.end(), buffer.channel(0).begin());
    buffer.setFrameLength(samples.size());
    testsupport::AllocationWatch watch;
    // For buffers, resampleBuffer throws with the audioProcessingFailed kind and an "Error
    // converting audio: " prefix, while resampleAudio only returns an empty optional.
    const auto converted = whisperError([&] { AudioProcessor::resampleBuffer(buffer, PcmFormat{16000, 1}); });
    EXPECT_EQ(converted.kind(), WhisperError::Kind::audioProcessingFailed);
    EXPECT_EQ(converted.message(), "Error converting audio: " + refusal);
    EXPECT_FALSE(AudioProcessor::resampleAudio(buffer, 16000, 1));
    if (testsupport::AllocationWatch::available()) {
        EXPECT_LE(watch.largest(), std::size_t{1} << 20);
    }

    // 1000 Hz is accepted: each of the 4096 frames becomes 16, giving 65536 frames.
    EXPECT_EQ(AudioProcessor::loadAudio(write("kilohertz.wav", samples, 1000, 1)).frameLength(), 16u * 4096u);
}

// Every entry that takes a target rate refuses one out of the converter's bounds before
// anything is sized from it (1e24 Hz once crashed in the resampler, 9.2e18 and 1e23 Hz let
// a raw std::length_error out, 1e9 Hz cost gigabytes); a low target only shrinks.
TEST_F(AudioTest, TargetRatesAreBoundedAtEveryEntry) {
    // A 0.1 s tone at 44.1 kHz is used both as a file and as a buffer, so the file and buffer
    // entries are checked against the same target rates.
    const auto samples = sine(4410, 44100, 440, 0.5f);
    const auto path = write("tone.wav", samples, 44100, 1);
    PcmBuffer buffer(PcmFormat{44100, 1}, samples.size());
    std::copy(samples.begin(), samples.end(), buffer.channel(0).begin());
    buffer.setFrameLength(samples.size());
    for (const auto& c : testsupport::sampleRateCases()) {
        SCOPED_TRACE(c.name);
        // Both rates that are too high and values that are not a rate must yield no result. Only
        // too-high rates are also checked for their log line and thrown message.
        const bool refused = c.tooHigh || c.notARate;
        testsupport::AllocationWatch watch;
        platform::AudioFileReader file(path);
        CapturedLog log;
        const auto fromFile = AudioProcessor::resampleAudio(file, c.rate, 1, ChannelMode::sumChannels(), std::nullopt,
                                                            4096);
        const auto fromBuffer = AudioProcessor::resampleAudio(buffer, c.rate, 1);
        EXPECT_EQ(fromFile.has_value(), !refused);
        EXPECT_EQ(fromBuffer.has_value(), !refused);
        if (c.tooHigh) {
            EXPECT_TRUE(log.contains("Failed to create output audio format: " + testsupport::rateTooHigh(c.rate)));
            EXPECT_EQ(whisperError([&] { AudioProcessor::resampleBuffer(buffer, PcmFormat{c.rate, 1}); }).message(),
                      "Error converting audio: Invalid resampling request: " + testsupport::rateTooHigh(c.rate));
        }
        if (!refused) {
            // Accepted rates scale the length. For example, at 8000 Hz, 4410 * 8000 / 44100 = 800
            // frames, within one frame.
            const double frames = 4410 * c.rate / 44100;
            EXPECT_NEAR(static_cast<double>(fromFile->frameLength()), frames, 1.0);
            EXPECT_NEAR(static_cast<double>(fromBuffer->frameLength()), frames, 1.0);
        } else if (testsupport::AllocationWatch::available()) {
            EXPECT_LE(watch.largest(), std::size_t{1} << 20);
        }
    }
}

// A float file holding NaN or an infinity fails to load, naming the file and the frame,
// whether it is read directly (16 kHz mono) or converted: nothing of it reaches
// recognition.
TEST_F(AudioTest, AFileOfSamplesThatAreNotNumbersFailsToLoad) {
    // 16 kHz is read directly and 44.1 kHz goes through conversion, and the expected message
    // prefix differs between the two roads.
    for (const double rate : {16000.0, 44100.0}) {
        SCOPED_TRACE(rate);
        auto samples = sine(16000, rate, 440, 0.5f);
        // Starting at index 1 leaves frame 0 (sin 0 = 0) finite, so the first damaged frame
        // reported is 1.
        for (std::size_t i = 1; i < samples.size(); i += 2) samples[i] = std::numeric_limits<float>::quiet_NaN();
        const auto path = write("nan.wav", samples, rate, 1);
        const std::string damaged = "Audio file is damaged or truncated: " + path.string() +
                                    " (frame 1 holds a sample that is not a finite number)";
        const auto loaded = whisperError([&] { AudioProcessor::loadAudio(path); });
        EXPECT_EQ(loaded.kind(), WhisperError::Kind::loadAudioFailed);
        EXPECT_EQ(loaded.message(), rate == 16000 ? "Failed to read audio file: " + damaged
                                                  : "Failed to process audio buffer: Error reading audio file: " + damaged);
    }
}

// Finite values no recording holds (±3e38, ±FLT_MAX with mixed signs, in one channel only)
// passed the check for NaN and then overflowed the channel sum or the resampler's filter:
// all 16,000 samples of a second reached the model as infinities or NaN. Such a file fails
// to load in every layout, naming the file and the frame, by every loading entry; a buffer
// of them is refused by the converter (at equal rates too); a mix of such channels to mono
// is finite, with the loudest channel's peak.
TEST_F(AudioTest, ValuesNoRecordingHoldsNeverReachTheModel) {
    // The file is written by the test writer, not the platform one. The reader is therefore
    // checked on bytes it did not produce.
    for (const auto& c : testsupport::beyondAudio()) {
        SCOPED_TRACE(c.name);
        const auto path =
            testsupport::writeWavFile(home.path() / "beyond.wav", c.samples, c.sampleRate, c.channels, c.format);
        const std::string damaged = "Audio file is damaged or truncated: " + path.string() + " (frame " +
                                    std::to_string(c.frame) + " " + c.reason + ")";
        // Only 16 kHz mono is read directly. Every other layout carries the conversion prefix
        // before the same damage text.
        const std::string message = c.sampleRate == 16000 && c.channels == 1
                                        ? "Failed to read audio file: " + damaged
                                        : "Failed to process audio buffer: Error reading audio file: " + damaged;
        // specificChannel(0) is refused too, even though such a file holds its extreme values in
        // one channel only. The check does not depend on the channel chosen.
        for (const auto& mode : {ChannelMode::sumChannels(), ChannelMode::specificChannel(0)}) {
            const auto loaded = whisperError([&] { AudioProcessor::loadAudio(path, mode); });
            EXPECT_EQ(loaded.kind(), WhisperError::Kind::loadAudioFailed);
            EXPECT_EQ(loaded.message(), message);
        }
        EXPECT_EQ(whisperError([&] { AudioProcessor::loadAudioAsFloatArray(path); }).message(), message);
        const auto batch = AudioProcessor::loadAudio(std::vector<std::filesystem::path>{path});
        ASSERT_EQ(batch.size(), 1u);
        EXPECT_FALSE(batch[0].samples);
        EXPECT_EQ(whisperError([&] { std::rethrow_exception(batch[0].error); }).message(), message);

        // The samples are de-interleaved into a PcmBuffer: frame f of channel ch is sample f *
        // channels + ch, and frames = samples / channels.
        const std::size_t frames = c.samples.size() / static_cast<std::size_t>(c.channels);
        PcmBuffer buffer(PcmFormat{static_cast<double>(c.sampleRate), c.channels}, frames);
        for (int ch = 0; ch < c.channels; ++ch)
            for (std::size_t f = 0; f < frames; ++f)
                buffer.channel(ch)[f] = c.samples[f * static_cast<std::size_t>(c.channels) + static_cast<std::size_t>(ch)];
        buffer.setFrameLength(frames);
        // The target keeps the source's channel count and is 16 kHz. For 16 kHz cases this is an
        // equal-rate request, and it is still refused.
        const auto refused = whisperError([&] { AudioProcessor::resampleBuffer(buffer, PcmFormat{16000, c.channels}); });
        EXPECT_EQ(refused.kind(), WhisperError::Kind::audioProcessingFailed);
        EXPECT_EQ(refused.message(), "Error converting audio: Invalid resampling request: frame " +
                                         std::to_string(c.frame) + " " + c.reason);
        // Mixing such channels to mono must stay finite. The mix's peak must equal the loudest
        // input's peak, or be 0 where the channels cancel.
        if (c.channels > 1) {
            const auto mono = AudioProcessor::convertToMono(buffer, ChannelMode::sumChannels());
            ASSERT_TRUE(mono);
            std::vector<float> mixed(mono->samples(0).begin(), mono->samples(0).end());
            for (const float v : mixed) ASSERT_TRUE(std::isfinite(v));
            const float loudest = peak(c.samples);
            EXPECT_TRUE(peak(mixed) == loudest || peak(mixed) == 0.0f) << peak(mixed);  // 0: channels that cancel
        }
    }
}

// Three seconds of 16 kHz float mono come back sample for sample. A one-second range gives 16000
// samples. A start at 5 s, past the end, gives an empty array rather than an error.
TEST_F(AudioTest, FloatArrayLoadingInPieces) {
    auto samples = sine(16000 * 3, 16000, 100, 0.2f);
    auto path = write("three.wav", samples, 16000, 1);
    auto all = AudioProcessor::loadAudioAsFloatArray(path);
    EXPECT_EQ(all, samples);
    EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::sumChannels(), 1.0, 2.0).size(), 16000u);
    EXPECT_TRUE(AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::sumChannels(), 5.0).empty());
}

TEST(AudioValuesTest, PadOrTrimWindows) {
    std::vector<float> samples(100, 0.5f);
    // 100 samples padded to 480000 (30 s at 16 kHz): index 99 keeps its value and index 100 onward
    // is zero.
    auto padded = AudioProcessor::padOrTrimAudio(samples, 0, 480000);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->shape(), (platform::ml::Shape{480000}));
    EXPECT_EQ(padded->value(std::size_t{99}), 0.5);
    EXPECT_EQ(padded->value(std::size_t{100}), 0.0);
    CapturedLog log;
    // A start equal to the sample count (100) is refused, as is a negative start. A start is
    // accepted only inside the buffer.
    EXPECT_FALSE(AudioProcessor::padOrTrimAudio(samples, 100, 480000));
    EXPECT_FALSE(AudioProcessor::padOrTrimAudio(samples, -1, 10));
    EXPECT_TRUE(log.contains("startIndex is outside the buffer size"));
    // The instance form starting at 90 with a length of 5 yields exactly 5 values.
    auto trimmed = AudioProcessor().padOrTrim(samples, 90, 5);
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(trimmed->count(), 5u);
}

TEST(AudioValuesTest, EnergyMeasures) {
    std::vector<float> zeros(160, 0.0f), ones(160, 1.0f), tenth(160, 0.1f);
    EXPECT_EQ(AudioProcessor::calculateRelativeEnergy(zeros, std::nullopt), 0.0f);
    EXPECT_EQ(AudioProcessor::calculateRelativeEnergy(ones, std::nullopt), 1.0f);
    EXPECT_NEAR(AudioProcessor::calculateRelativeEnergy(tenth, 0.01f), 0.5f, 1e-5f);
    // Energy over absolute values: max is |-1| = 1 and min is 0.25. avg is the RMS, sqrt((0.25 + 1
    // + 0.0625) / 3) = sqrt(0.4375), which is about 0.661.
    auto e = AudioProcessor::calculateEnergy({0.5f, -1.0f, 0.25f});
    EXPECT_EQ(e.max, 1.0f);
    EXPECT_EQ(e.min, 0.25f);
    EXPECT_NEAR(e.avg, std::sqrt((0.25f + 1.0f + 0.0625f) / 3.0f), 1e-6f);

    // With 30 entries, index 19 lies in the inspected span and index 25 falls among the newest 10,
    // which are skipped.
    std::vector<float> energy(30, 0.0f);
    energy[19] = 1.0f;  // the 20th of the last 30: looked at
    EXPECT_TRUE(AudioProcessor::isVoiceDetected(energy, 3.0f, 0.5f));
    energy[19] = 0.0f;
    energy[25] = 1.0f;  // among the newest 10: ignored
    EXPECT_FALSE(AudioProcessor::isVoiceDetected(energy, 3.0f, 0.5f));
    // With only five entries, the newest one is still inspected and detects voice.
    std::vector<float> five = {0, 0, 0, 0, 1};
    EXPECT_TRUE(AudioProcessor::isVoiceDetected(five, 3.0f, 0.5f));
}

TEST(AudioValuesTest, ChannelModeJson) {
    // Encoding uses the case name as the key, with its payload under "_0". A sum with no list
    // encodes as an empty object.
    EXPECT_EQ(ChannelMode::specificChannel(2).toJson().dump(), R"({"specificChannel":{"_0":2}})");
    EXPECT_EQ(ChannelMode::sumChannels(std::vector<int>{0, 1}).toJson().dump(), R"({"sumChannels":{"_0":[0,1]}})");
    EXPECT_EQ(ChannelMode::sumChannels().toJson().dump(), R"({"sumChannels":{}})");
    EXPECT_EQ(ChannelMode::fromJson(nlohmann::json::parse(R"({"sumChannels":{}})")), ChannelMode::sumChannels());
    // The unknown key "other" is ignored. Two known case keys, or none, fail with the one-key
    // error.
    EXPECT_EQ(ChannelMode::fromJson(nlohmann::json::parse(R"({"specificChannel":{"_0":3},"other":1})")),
              ChannelMode::specificChannel(3));
    for (const char* bad : {R"({"specificChannel":{"_0":1},"sumChannels":{}})", R"({})"}) {
        try {
            ChannelMode::fromJson(nlohmann::json::parse(bad));
            ADD_FAILURE() << bad;
        } catch (const JsonDecodingError& e) {
            EXPECT_EQ(e.detail(), "Invalid number of keys found, expected one.");
        }
    }
}

// The source holds 16000 frames whose values equal their index, so a copied sample shows which
// source frame it came from.
TEST(AudioValuesTest, PcmBufferAppend) {
    PcmBuffer source(PcmFormat{16000, 1}, 16000);
    source.setFrameLength(16000);
    for (std::size_t i = 0; i < 16000; ++i) source.channel(0)[i] = static_cast<float>(i);
    PcmBuffer target(PcmFormat{16000, 1}, 1000);
    CapturedLog log;
    // Appending 1600 frames into room for 1000 is trimmed to fit and logged, yet still reports
    // success. A later append into the full buffer also succeeds and adds nothing.
    EXPECT_TRUE(target.appendContents(source, 0, 1600));
    EXPECT_TRUE(log.contains("Insufficient space in buffer, reducing frame count to fit"));
    EXPECT_EQ(target.frameLength(), 1000u);
    EXPECT_EQ(target.samples(0)[999], 999.0f);
    EXPECT_TRUE(target.appendContents(source, 0, 10));
    EXPECT_EQ(target.frameLength(), 1000u);

    PcmBuffer other(PcmFormat{16000, 1}, 100);
    // Refusals: 15000 + 1600 runs past the source's 16000 frames, a negative start is refused, and
    // a different rate is a format mismatch. After these, `other` still holds no frames.
    EXPECT_FALSE(other.appendContents(source, 15000, 1600));
    EXPECT_TRUE(log.contains("Insufficient audio in buffer"));
    EXPECT_FALSE(other.appendContents(source, -1, 10));
    PcmBuffer differentRate(PcmFormat{8000, 1}, 100);
    EXPECT_FALSE(differentRate.appendContents(source, 0, 10));
    EXPECT_TRUE(log.contains("Format mismatch"));
    EXPECT_EQ(other.frameLength(), 0u);
}

TEST(AudioValuesTest, WaveformBytesAndRefusals) {
    std::vector<float> samples(8, 1.0f);
    // 4 * 2 matches the eight samples, so the image holds 8 floats of 4 bytes each, 32 bytes. 5 *
    // 2, a zero count and an empty input are refused.
    auto image = AudioProcessor::createWaveformImage(samples, 4, 2);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bytes.size(), 32u);
    EXPECT_EQ(image->bytes[3], 0x3F);  // 1.0f little-endian: 00 00 80 3F
    EXPECT_FALSE(AudioProcessor::createWaveformImage(samples, 5, 2));
    EXPECT_FALSE(AudioProcessor::createWaveformImage(samples, 0, 2));
    EXPECT_FALSE(AudioProcessor::createWaveformImage({}, 1, 1));
}

TEST(LiveCaptureTest, BlocksEnergiesSuppressionAndPurge) {
    testsupport::SubstituteAudioSource source(platform::AudioFormat{16000, 1});
    AudioProcessor processor(&source);
    std::vector<std::size_t> blocks;
    std::mutex m;
    // The block callback is guarded by a mutex because the test thread reads `blocks` while blocks
    // are delivered.
    processor.startRecordingLive(std::nullopt, [&](const std::vector<float>& s) {
        std::lock_guard lock(m);
        blocks.push_back(s.size());
    });
    source.play(std::vector<float>(1600, 0.001f));
    source.play(std::vector<float>(1600, 0.01f));
    ASSERT_TRUE(source.waitUntilDelivered());
    auto energy = processor.audioEnergy();
    ASSERT_EQ(energy.size(), 2u);
    EXPECT_EQ(energy[0].rel, 0.0f);
    EXPECT_NEAR(energy[1].rel, 20.0f / 60.0f, 1e-3f);
    // While input is suppressed, the block still reaches the callback (three 1600-sample blocks in
    // all). It is stored as zeros with an empty energy entry, bringing the total to 4800 samples.
    processor.setInputSuppressed(true);
    source.play(std::vector<float>(1600, 0.5f));
    ASSERT_TRUE(source.waitUntilDelivered());
    auto samples = processor.audioSamples();
    ASSERT_EQ(samples.size(), 4800u);
    EXPECT_EQ(samples.back(), 0.0f);
    EXPECT_EQ(processor.audioEnergy().back(), AudioEnergy{});
    // After purging to 5, five samples remain. Purging with 50 while only 5 are held changes
    // nothing.
    processor.purgeAudioSamples(5);
    EXPECT_EQ(processor.audioSamples().size(), 5u);
    processor.purgeAudioSamples(50);
    EXPECT_EQ(processor.audioSamples().size(), 5u);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(blocks, (std::vector<std::size_t>{1600, 1600, 1600}));
    }
    // A second stopRecording is harmless, and the stored samples outlive the engine.
    processor.stopRecording();
    processor.stopRecording();
    EXPECT_FALSE(processor.hasEngine());
    EXPECT_EQ(processor.audioSamples().size(), 5u);
}

TEST(LiveCaptureTest, PauseResumeAndTheRememberedDevice) {
    testsupport::SubstituteAudioSource source(platform::AudioFormat{48000, 1});
    AudioProcessor processor(&source);
    // Pausing before any start must do nothing, and a later start must still record.
    processor.pauseRecording();  // no engine: nothing
    processor.startRecordingLive(std::nullopt, {});
    source.play(std::vector<float>(4800, 0.1f));
    ASSERT_TRUE(source.waitUntilDelivered());
    auto before = processor.audioSamples().size();
    EXPECT_GT(before, 0u);
    processor.pauseRecording();
    processor.resumeRecordingLive(std::nullopt, {});
    source.play(std::vector<float>(4800, 0.1f));
    ASSERT_TRUE(source.waitUntilDelivered());
    EXPECT_GT(processor.audioSamples().size(), before);

    // The remembered device with no engine left builds one instead of reporting a resume
    // that records nothing.
    processor.stopRecording();
    ASSERT_FALSE(processor.hasEngine());
    processor.resumeRecordingLive(std::nullopt, {});
    EXPECT_TRUE(processor.hasEngine());
    processor.stopRecording();
}

// With a minimum buffer length of 0, processBuffer writes no size line. With 5 and a window of 2
// it writes exactly one.
TEST(LiveCaptureTest, ZeroLogWindowSkipsTheSizeLine) {
    AudioProcessor processor;
    processor.setMinBufferLength(0);
    CapturedLog log;
    processor.processBuffer(std::vector<float>(10, 0.1f));
    processor.setMinBufferLength(5);
    processor.setRelativeEnergyWindow(2);
    processor.processBuffer(std::vector<float>(10, 0.1f));
    EXPECT_EQ(log.count("Current audio size: "), 1u);
}

TEST(LiveCaptureTest, StreamCancellationStopsRecordingAndFailedStartsFinishTheStream) {
    testsupport::SubstituteAudioSource source(platform::AudioFormat{16000, 1});
    AudioProcessor processor(&source);
    // A stream's blocks arrive on its channel. Cancelling the stream stops the engine but keeps
    // the 1600 recorded samples.
    auto stream = processor.startStreamingRecordingLive(std::nullopt);
    source.play(std::vector<float>(1600, 0.2f));
    ASSERT_TRUE(source.waitUntilDelivered());
    auto block = stream->channel().receive();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->size(), 1600u);
    stream->cancel();
    EXPECT_FALSE(processor.hasEngine());
    EXPECT_EQ(processor.audioSamples().size(), 1600u);

    // One failed start makes the next stream come back already closed, carrying the start error.
    source.failStarts(1);
    auto failed = processor.startStreamingRecordingLive(std::nullopt);
    EXPECT_TRUE(failed->channel().isClosed());
    EXPECT_TRUE(failed->error());
}

TEST(LiveCaptureTest, CancellingAStreamAfterTheProcessorIsGoneDoesNothing) {
    testsupport::SubstituteAudioSource source(platform::AudioFormat{16000, 1});
    auto processor = std::make_shared<AudioProcessor>(&source);
    auto stream = processor->startStreamingRecordingLive(std::nullopt);
    ASSERT_TRUE(processor->hasEngine());
    // The processor is destroyed before the cancel. The cancel must then neither fail nor report
    // an error, and the channel ends closed.
    processor.reset();
    stream->cancel();
    EXPECT_TRUE(stream->channel().isClosed());
    EXPECT_FALSE(stream->error());
}

TEST(LiveCaptureTest, DevicesAndPermission) {
    testsupport::SubstituteAudioSource source;
    // Only devices 1 and 3 are expected in the list, not device 2. Device 3 has no name and is
    // listed with "". Permission is granted while devices exist and refused once the list is
    // empty.
    source.setDevices({{1, "uid-a", "Microphone", 1, 0, {48000, 1}}, {2, "uid-b", "Speakers", 0, 2, {48000, 2}},
                       {3, "uid-c", std::nullopt, 2, 0, {48000, 2}}});
    AudioProcessor processor(&source);
    EXPECT_EQ(processor.getAudioDevices(), (std::vector<AudioDevice>{{1, "Microphone"}, {3, ""}}));
    EXPECT_TRUE(processor.requestRecordPermission());
    source.setDevices({});
    CapturedLog log;
    EXPECT_FALSE(processor.requestRecordPermission());
}
