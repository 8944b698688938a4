/*
 * Builds test audio as interleaved float samples (silence, sines, seeded white noise, linear
 * chirps), encodes it as WAV bytes with a 44-byte header in six sample formats, and measures
 * signals. The measures are RMS, peak, sample difference, tone amplitude by a Hann-windowed
 * Goertzel pass, dominant frequency by a bin scan plus ternary search, and zero-crossing
 * frequency. The tone generators compute one mono channel and copy it to every channel of each
 * frame. beyondAudio lists cases whose samples exceed a million times full scale, each naming the
 * first such sample.
 */
#include "tests/Support/WavMaker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Each mono sample is copied into all c slots of its frame; a channel count of 1 or less returns
// the mono signal unchanged.
std::vector<float> repeatChannels(const std::vector<float>& mono, int channels) {
    if (channels <= 1) return mono;
    const auto c = static_cast<std::size_t>(channels);
    std::vector<float> out(mono.size() * c);
    for (std::size_t i = 0; i < mono.size(); ++i)
        for (std::size_t k = 0; k < c; ++k) out[i * c + k] = mono[i];
    return out;
}

// Writes the lowest `bytes` bytes, least significant first; a negative value cast to uint64 thus
// emits its two's-complement low bytes, so -1 in 3 bytes gives FF FF FF.
void putLE(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// round(s * 2^(bits-1)) clamped to the signed range of `bits` bits.
std::int64_t quantise(float s, int bits) {
    // For 16 bits the scale is 32768, so 1.0 rounds to 32768 and is clamped to 32767, while -1.0
    // gives -32768.
    const double scale = std::ldexp(1.0, bits - 1);
    const double clamped = std::clamp(static_cast<double>(s), -1.0, 1.0);
    const auto v = static_cast<std::int64_t>(std::llround(clamped * scale));
    return std::clamp<std::int64_t>(v, -static_cast<std::int64_t>(scale), static_cast<std::int64_t>(scale) - 1);
}

double hann(std::size_t i, std::size_t n) {
    // The n-1 denominator makes the window symmetric, zero at both ends; n below 2 returns 1 to
    // avoid dividing by zero.
    return n < 2 ? 1.0 : 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i) / static_cast<double>(n - 1));
}

}  // namespace

const char* wavFormatName(WavFormat format) {
    switch (format) {
        case WavFormat::u8: return "u8";
        case WavFormat::s16: return "s16";
        case WavFormat::s24: return "s24";
        case WavFormat::s32: return "s32";
        case WavFormat::f32: return "f32";
        case WavFormat::f64: return "f64";
    }
    return "?";
}

int wavFormatBits(WavFormat format) {
    switch (format) {
        case WavFormat::u8: return 8;
        case WavFormat::s16: return 16;
        case WavFormat::s24: return 24;
        case WavFormat::s32: return 32;
        case WavFormat::f32: return 32;
        case WavFormat::f64: return 64;
    }
    // Reached only for a value outside the listed enumerators.
    return 0;
}

double wavFormatTolerance(WavFormat format) {
    // Float samples are stored exactly, so no tolerance is needed; for s16 the tolerance is
    // 0.5/32768 ≈ 1.53e-5 plus 1.2e-7.
    if (format == WavFormat::f32 || format == WavFormat::f64) return 0.0;
    // Half a step, plus the rounding of the reader's conversion to float.
    return 0.5 / std::ldexp(1.0, wavFormatBits(format) - 1) + 1.2e-7;
}

std::vector<float> silence(std::int64_t frames, int channels) {
    // Negative frame counts give an empty signal, and channel counts below 1 count as 1.
    return std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0) * std::max(channels, 1)),
                              0.0f);
}

std::vector<float> sine(std::int64_t frames, double sampleRate, double frequency, double amplitude, int channels,
                        double phase) {
    std::vector<float> mono(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)));
    for (std::size_t i = 0; i < mono.size(); ++i)
        mono[i] = static_cast<float>(
            amplitude * std::sin(kTwoPi * frequency * static_cast<double>(i) / sampleRate + phase));
    return repeatChannels(mono, channels);
}

std::vector<float> whiteNoise(std::int64_t frames, double amplitude, std::uint32_t seed, int channels) {
    std::mt19937 engine(seed);
    std::vector<float> out(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0) * std::max(channels, 1)));
    for (float& s : out) {
        // Each engine draw is 32 bits, so dividing by 2^32 maps it into [0, 1) and then into
        // [-amplitude, amplitude); a given seed always yields the same samples, drawn
        // independently for each channel.
        const double unit = static_cast<double>(engine()) / 4294967296.0;  // [0, 1)
        s = static_cast<float>(amplitude * (2.0 * unit - 1.0));
    }
    return out;
}

std::vector<float> chirp(std::int64_t frames, double sampleRate, double startFrequency, double endFrequency,
                         double amplitude, int channels) {
    std::vector<float> mono(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)));
    const double duration = static_cast<double>(mono.size()) / sampleRate;
    // The sweep is in Hz per second, and the phase is the integral of start + sweep·t; going from
    // 100 to 1100 Hz over one second gives a sweep of 1000. An empty signal has zero duration, so
    // the sweep stays 0.
    const double sweep = duration > 0 ? (endFrequency - startFrequency) / duration : 0;
    for (std::size_t i = 0; i < mono.size(); ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        mono[i] = static_cast<float>(amplitude * std::sin(kTwoPi * (startFrequency * t + 0.5 * sweep * t * t)));
    }
    return repeatChannels(mono, channels);
}

std::vector<float> interleaveChannels(const std::vector<std::vector<float>>& channels) {
    if (channels.empty()) return {};
    // Every channel must match the first one's length, otherwise the call throws invalid_argument.
    const std::size_t frames = channels.front().size();
    for (const auto& ch : channels)
        if (ch.size() != frames) throw std::invalid_argument("channels differ in length");
    const std::size_t c = channels.size();
    std::vector<float> out(frames * c);
    for (std::size_t k = 0; k < c; ++k)
        for (std::size_t i = 0; i < frames; ++i) out[i * c + k] = channels[k][i];
    return out;
}

std::vector<float> channelOf(std::span<const float> samples, int channels, int index) {
    const auto c = static_cast<std::size_t>(channels);
    // Integer division drops a trailing partial frame.
    std::vector<float> out(samples.size() / c);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = samples[i * c + static_cast<std::size_t>(index)];
    return out;
}

std::string wavBytes(std::span<const float> samples, int sampleRate, int channels, WavFormat format) {
    const bool isFloat = format == WavFormat::f32 || format == WavFormat::f64;
    const int bits = wavFormatBits(format);
    const std::uint64_t bytesPerSample = static_cast<std::uint64_t>(bits / 8);
    const std::uint64_t blockAlign = bytesPerSample * static_cast<std::uint64_t>(channels);
    const std::uint64_t dataSize = bytesPerSample * samples.size();
    // Only u8 data can have an odd length, when the sample count is odd.
    const std::uint64_t padding = dataSize % 2;  // chunks are padded to an even length

    std::string out;
    out.reserve(44 + dataSize + padding);
    out += "RIFF";
    // The RIFF size counts "WAVE" (4), the fmt chunk (8 + 16), the data chunk header (8), the data
    // and its pad byte.
    putLE(out, 4 + 24 + 8 + dataSize + padding, 4);
    out += "WAVE";
    out += "fmt ";
    putLE(out, 16, 4);
    // Tag 3 marks IEEE float and 1 marks PCM, always in a plain 16-byte fmt chunk, even for 24-
    // and 32-bit samples.
    putLE(out, isFloat ? 3 : 1, 2);
    putLE(out, static_cast<std::uint64_t>(channels), 2);
    putLE(out, static_cast<std::uint64_t>(sampleRate), 4);
    putLE(out, static_cast<std::uint64_t>(sampleRate) * blockAlign, 4);
    putLE(out, blockAlign, 2);
    putLE(out, static_cast<std::uint64_t>(bits), 2);
    out += "data";
    // The data size excludes the pad byte.
    putLE(out, dataSize, 4);
    for (float s : samples) {
        switch (format) {
            // 8-bit WAV is unsigned, so 0.0 becomes 128, -1.0 becomes 0 and 1.0 becomes 255.
            case WavFormat::u8: putLE(out, static_cast<std::uint64_t>(quantise(s, 8) + 128), 1); break;
            case WavFormat::s16: putLE(out, static_cast<std::uint64_t>(quantise(s, 16)), 2); break;
            case WavFormat::s24: putLE(out, static_cast<std::uint64_t>(quantise(s, 24)), 3); break;
            case WavFormat::s32: putLE(out, static_cast<std::uint64_t>(quantise(s, 32)), 4); break;
            case WavFormat::f32: {
                std::uint32_t raw;
                // memcpy takes the float's bit pattern; the f64 case widens first, which is exact.
                std::memcpy(&raw, &s, sizeof raw);
                putLE(out, raw, 4);
                break;
            }
            case WavFormat::f64: {
                const double d = s;
                std::uint64_t raw;
                std::memcpy(&raw, &d, sizeof raw);
                putLE(out, raw, 8);
                break;
            }
        }
    }
    if (padding) out.push_back('\0');
    return out;
}

fs::path writeWavFile(const fs::path& path, std::span<const float> samples, int sampleRate, int channels,
                      WavFormat format) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    const std::string bytes = wavBytes(samples, sampleRate, channels, format);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write test WAV file " + path.string());
    return path;
}

double rms(std::span<const float> samples) {
    // An empty span returns 0 rather than dividing zero by zero.
    if (samples.empty()) return 0;
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

double peak(std::span<const float> samples) {
    double p = 0;
    for (float s : samples) p = std::max(p, std::fabs(static_cast<double>(s)));
    return p;
}

double maxAbsDifference(std::span<const float> a, std::span<const float> b) {
    // A size mismatch returns infinity, so any tolerance comparison fails.
    if (a.size() != b.size()) return std::numeric_limits<double>::infinity();
    double d = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        d = std::max(d, std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i])));
    return d;
}

namespace {

// A signal through the Hann window, with the window's sum: computed once, it leaves each
// Goertzel pass one multiply and two additions per sample (a scan over every DFT bin of
// 8192 samples makes 4000 passes; a cosine per sample and pass made it take seconds).
struct WindowedSignal {
    std::vector<double> samples;
    // The window's sum is its gain on a sine, used to scale the Goertzel result back to the sine's
    // amplitude.
    double windowSum = 0;
};

WindowedSignal windowed(std::span<const float> samples) {
    const std::size_t n = samples.size();
    WindowedSignal w;
    w.samples.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double h = hann(i, n);
        w.windowSum += h;
        w.samples[i] = h * samples[i];
    }
    return w;
}

// Goertzel at one frequency over a windowed signal, scaled to a sine's amplitude.
double goertzelAmplitude(const WindowedSignal& x, double sampleRate, double frequency) {
    if (x.samples.empty()) return 0;
    const double w = kTwoPi * frequency / sampleRate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (const double v : x.samples) {
        const double s0 = v + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Rounding can make this expression slightly negative, so it is floored at 0 before the square
    // root.
    const double power = std::max(0.0, s1 * s1 + s2 * s2 - coefficient * s1 * s2);
    // A windowed sine of amplitude A has a magnitude of about A·windowSum/2 at its own frequency,
    // so this returns about A.
    return 2.0 * std::sqrt(power) / x.windowSum;
}

}  // namespace

double toneAmplitude(std::span<const float> samples, double sampleRate, double frequency) {
    return goertzelAmplitude(windowed(samples), sampleRate, frequency);
}

double dominantFrequency(std::span<const float> samples, double sampleRate, double minHz, double maxHz) {
    constexpr std::size_t kWindow = 8192;
    // Only the middle 8192 samples are analysed, which bounds the cost of the scan.
    if (samples.size() > kWindow) samples = samples.subspan((samples.size() - kWindow) / 2, kWindow);
    if (samples.empty()) return 0;
    const WindowedSignal x = windowed(samples);
    const double nyquist = sampleRate / 2;
    if (maxHz <= 0 || maxHz > nyquist) maxHz = nyquist;
    // The coarse step is one DFT bin; at 48000 Hz over 8192 samples that is about 5.86 Hz.
    const double bin = sampleRate / static_cast<double>(samples.size());
    double best = minHz;
    double bestAmplitude = -1;
    for (double f = minHz; f <= maxHz; f += bin) {
        const double a = goertzelAmplitude(x, sampleRate, f);
        if (a > bestAmplitude) {
            bestAmplitude = a;
            best = f;
        }
    }
    // The Hann main lobe is unimodal over +-2 bins: a ternary search finds its top.
    double lo = std::max(minHz, best - bin);
    double hi = std::min(maxHz, best + bin);
    // Each pass keeps two thirds of the interval, so 40 passes shrink the ±1-bin interval by
    // (2/3)^40, about 9e-8.
    for (int i = 0; i < 40; ++i) {
        const double m1 = lo + (hi - lo) / 3;
        const double m2 = hi - (hi - lo) / 3;
        if (goertzelAmplitude(x, sampleRate, m1) < goertzelAmplitude(x, sampleRate, m2))
            lo = m1;
        else
            hi = m2;
    }
    return (lo + hi) / 2;
}

double zeroCrossingFrequency(std::span<const float> samples, double sampleRate) {
    double first = -1, last = -1;
    std::size_t count = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const double a = samples[i - 1];
        const double b = samples[i];
        if (a < 0 && b >= 0) {
            // Linear interpolation places the crossing between the two samples; for a = -1 and b =
            // 3 it lies a quarter of the way past sample i-1.
            const double position = static_cast<double>(i - 1) + a / (a - b);
            if (count == 0) first = position;
            last = position;
            ++count;
        }
    }
    if (count < 2) return 0;
    // There are count-1 cycles between the first and last upward crossing; a 100 Hz tone at 16000
    // Hz crosses every 160 samples, so 10 crossings give 9·16000/1440 = 100.
    return static_cast<double>(count - 1) * sampleRate / (last - first);
}

// Each case records the frame and channel of its first sample beyond a million times full scale,
// plus a reason that ends with the shared phrase.
std::vector<BeyondAudio> beyondAudio() {
    constexpr float kHuge = 3e38f;
    constexpr float kMax = std::numeric_limits<float>::max();
    const std::string beyond = ", more than a million times full scale";
    std::vector<BeyondAudio> cases;
    auto add = [&](std::string name, int rate, int channels, std::vector<float> samples, std::int64_t frame,
                   int channel, std::string reason, WavFormat format = WavFormat::f32) {
        BeyondAudio c;
        c.name = std::move(name);
        c.sampleRate = rate;
        c.channels = channels;
        c.format = format;
        c.samples = std::move(samples);
        c.frame = frame;
        c.channel = channel;
        c.reason = std::move(reason) + beyond;
        cases.push_back(std::move(c));
    };
    for (const int rate : {16000, 48000}) {
        for (const int channels : {1, 2}) {
            const std::string layout =
                std::string(channels == 1 ? "mono " : "stereo ") + std::to_string(rate / 1000) + " kHz";
            // A quarter of a second at each rate.
            const auto frames = static_cast<std::size_t>(rate / 4);
            const auto c = static_cast<std::size_t>(channels);
            add("3e38 in every sample, " + layout, rate, channels, std::vector<float>(frames * c, kHuge), 0, 0,
                "holds the sample 3e+38");

            std::vector<float> mixed(frames * c);
            // Signs alternate by sample index, so each stereo frame holds +max and -max, and the
            // first beyond sample is frame 0, channel 0.
            for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = i % 2 == 0 ? kMax : -kMax;
            add("FLT_MAX with mixed signs, " + layout, rate, channels, std::move(mixed), 0, 0,
                "holds the sample 3.4028235e+38");

            std::vector<float> one = sine(static_cast<std::int64_t>(frames), rate, 440, 0.5, channels);
            // c - 1 is the last channel, which is channel 0 for mono.
            for (std::size_t i = 1000; i < frames; ++i) one[i * c + c - 1] = -kHuge;
            add("-3e38 in the last channel from frame 1000 of a tone, " + layout, rate, channels, std::move(one), 1000,
                channels - 1, "holds the sample -3e+38");
        }
    }
    std::vector<float> wide = sine(12000, 48000, 440, 0.5, 2);
    // In interleaved stereo, index 2·5 + 1 is frame 5, channel 1.
    wide[2 * 5 + 1] = 1e30f;
    add("1e30 in the second channel of a double-precision file", 48000, 2, std::move(wide), 5, 1,
        "holds the sample 1e+30", WavFormat::f64);

    std::vector<float> past = sine(4000, 16000, 440, 0.5);
    // One above a million, and exactly representable as a float.
    past[7] = 1000001.0f;
    add("just past a million in a tone", 16000, 1, std::move(past), 7, 0, "holds the sample 1000001");
    return cases;
}

}  // namespace testsupport
