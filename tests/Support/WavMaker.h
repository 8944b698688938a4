#pragma once
// Test signals, WAV files and simple measurements for audio tests.
//
// Signals are float samples, interleaved when they have several channels (frame after
// frame). The WAV writer here is independent of the code under test: it builds the
// RIFF bytes by hand, so that a reader is checked against files it did not write.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

// Sample encodings of test WAV files.
enum class WavFormat {
    u8,   // 8-bit unsigned PCM (offset 128)
    s16,  // 16-bit signed PCM
    s24,  // 24-bit signed PCM (packed, 3 bytes)
    s32,  // 32-bit signed PCM
    f32,  // 32-bit IEEE float
    f64,  // 64-bit IEEE float
};

// "u8", "s16", "s24", "s32", "f32", "f64": for test names.
const char* wavFormatName(WavFormat format);
// Bits per sample of a format.
int wavFormatBits(WavFormat format);
// The largest error a write-then-read round trip may add to a sample in [-1, 1]:
// half a quantisation step for integer formats (plus float rounding), 0 for floats.
double wavFormatTolerance(WavFormat format);

// ---- signals (mono unless `channels` is given; every channel then holds the same signal)

std::vector<float> silence(std::int64_t frames, int channels = 1);

// amplitude * sin(2 pi frequency t + phase), t = frame / sampleRate.
std::vector<float> sine(std::int64_t frames, double sampleRate, double frequency, double amplitude = 0.5,
                        int channels = 1, double phase = 0);

// Uniform white noise in [-amplitude, amplitude), reproducible for a given seed.
// Channels hold different (independent) noise.
std::vector<float> whiteNoise(std::int64_t frames, double amplitude, std::uint32_t seed, int channels = 1);

// A linear sweep from `startFrequency` to `endFrequency` over the signal's length.
std::vector<float> chirp(std::int64_t frames, double sampleRate, double startFrequency, double endFrequency,
                         double amplitude = 0.5, int channels = 1);

// Per-channel signals (all the same length) -> interleaved.
std::vector<float> interleaveChannels(const std::vector<std::vector<float>>& channels);
// One channel (0-based) of interleaved samples.
std::vector<float> channelOf(std::span<const float> samples, int channels, int index);

// ---- files

// The bytes of a canonical WAV file (RIFF, "fmt " with format tag 1 for PCM or 3 for
// float, "data"). Samples are clamped to [-1, 1] and scaled by 2^(bits-1), rounded to
// nearest, so that a reader dividing by 2^(bits-1) gets them back within half a step.
std::string wavBytes(std::span<const float> samples, int sampleRate, int channels, WavFormat format);

// Writes wavBytes(...) to `path` (creating its folders) and returns `path`.
std::filesystem::path writeWavFile(const std::filesystem::path& path, std::span<const float> samples,
                                   int sampleRate, int channels, WavFormat format);

// ---- measurements

double rms(std::span<const float> samples);
double peak(std::span<const float> samples);  // largest absolute value
// Largest absolute difference of two equally long signals (infinity when lengths differ).
double maxAbsDifference(std::span<const float> a, std::span<const float> b);

// Amplitude of the `frequency` component of a mono signal: Goertzel over a Hann window,
// scaled so that a sine of that frequency reads its amplitude (to within about 1% for
// signals of more than a few dozen periods).
double toneAmplitude(std::span<const float> samples, double sampleRate, double frequency);

// The frequency with the largest toneAmplitude within minHz...maxHz (maxHz 0: up to the
// Nyquist frequency), found on a grid of one DFT bin and refined to a small fraction of a
// bin. Long signals are analysed over their middle 8192 samples.
double dominantFrequency(std::span<const float> samples, double sampleRate, double minHz = 20, double maxHz = 0);

// Frequency estimated from upward zero crossings of a mono signal (a clean tone only).
double zeroCrossingFrequency(std::span<const float> samples, double sampleRate);

// ---- files of values no recording holds

// Float WAV contents beyond anything audio holds: finite values near the float range
// (±3e38, ±FLT_MAX with mixed signs, in one channel only), in the four layouts readers take
// different roads for (16 kHz mono is read as it is; 48 kHz is filtered and stereo mixed,
// where single-precision sums of such values turned every sample into an infinity or NaN),
// plus a double-precision file and a value just past the bound. Every reader refuses them,
// naming the file, `frame` and `reason`.
struct BeyondAudio {
    std::string name;
    int sampleRate = 16000;
    int channels = 1;
    WavFormat format = WavFormat::f32;
    std::vector<float> samples;  // interleaved, a quarter of a second
    std::int64_t frame = 0;      // the first frame holding a value beyond audio
    int channel = 0;             // the first channel of that frame holding one
    std::string reason;          // what a refusal says of it after "frame N "
};
std::vector<BeyondAudio> beyondAudio();

}  // namespace testsupport
