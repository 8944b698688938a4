/*
 * Checks the log-mel spectrogram class against a double-precision reference that windows each
 * frame, runs a direct DFT, applies a triangular mel filterbank and takes the log with the
 * configured floor. A parameterised suite runs three settings through the mel-major flat,
 * frame-major flat and nested layouts. For each layout it rebuilds the signal the class should see
 * (pre-emphasised or raw, centre-padded, pre-padded or unpadded) and the window start of every
 * frame. Plain tests pin frame counts and zero padding at tiny and empty inputs, refused settings,
 * and the window and filterbank shapes.
 */
#include "Sonorin/Shared/AudioLogMel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "tests/Support/WavMaker.h"

namespace {

using sonorin::AudioMelSpectrogram;
using Mode = AudioMelSpectrogram::PaddingMode;
using Floor = AudioMelSpectrogram::LogFloorMode;

// One configuration shared by the class under test and the reference; floorMode picks log(v +
// logFloor) or log(max(v, logFloor)), periodic picks the Hann denominator win over win - 1, and
// padTo is the multiple the mel-major frame count is rounded up to.
struct Params {
    const char* name;
    int sampleRate, nMels, nFFT, hop, win;
    float preemph;
    int padTo;
    float logFloor;
    Floor floorMode;
    bool periodic;
};

// Lets gtest show a parameter set by its name in failure messages.
void PrintTo(const Params& p, std::ostream* os) { *os << p.name; }

// With 1000 samples the second set gives 7 frames padded to 8 and the third 14 padded to 15, so
// the zero padding is exercised; the second also has nFFT equal to win.
const Params kParams[] = {
    {"Default", 16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f, Floor::additive, false},
    {"Whisperish", 16000, 80, 400, 160, 400, 0.0f, 4, 1e-10f, Floor::clamped, true},
    {"Narrowband", 8000, 40, 256, 80, 200, 0.5f, 3, 1e-5f, Floor::additive, true},
};

// An independent log-mel computation in double precision with a direct DFT.
class Reference {
public:
    explicit Reference(const Params& p) : p_(p) {
        // A periodic window divides by win, so its last sample stays just above zero; a symmetric
        // one divides by win - 1, making both ends zero.
        const double d = p.periodic ? p.win : p.win - 1;
        for (int n = 0; n < p.win; ++n) window_.push_back(0.5 * (1 - std::cos(2 * std::numbers::pi * n / d)));
        const int bins = p.nFFT / 2 + 1;
        // Mel scale linear below 1 kHz (1000 Hz maps to 15) and logarithmic above, 27 mel per
        // factor of 6.4 (6400 Hz maps to 42); hz is its inverse.
        auto mel = [](double f) { return f < 1000 ? f * 3 / 200 : 15 + std::log(f / 1000) / (std::log(6.4) / 27); };
        auto hz = [](double m) { return m < 15 ? m * 200 / 3 : 1000 * std::exp((m - 15) * std::log(6.4) / 27); };
        const double top = mel(p.sampleRate / 2.0);
        std::vector<double> edges;
        // nMels + 2 edges equally spaced in mel from 0 Hz to Nyquist; filter m rises from edge m
        // to a peak at m + 1 and falls to zero at m + 2.
        for (int i = 0; i < p.nMels + 2; ++i) edges.push_back(hz(top * i / (p.nMels + 1)));
        bank_.assign(static_cast<std::size_t>(p.nMels), std::vector<double>(static_cast<std::size_t>(bins), 0));
        for (int m = 0; m < p.nMels; ++m) {
            const double lo = edges[m], mid = edges[m + 1], hi = edges[m + 2];
            for (int k = 0; k < bins; ++k) {
                const double f = static_cast<double>(p.sampleRate) * k / p.nFFT;
                double w = 0;
                if (f >= lo && f < mid) w = (f - lo) / (mid - lo);
                else if (f >= mid && f <= hi) w = (hi - f) / (hi - mid);
                // Scaling by 2 / (hi - lo) gives each triangle unit area in Hz, so wide high bands
                // are not weighted more than narrow low ones.
                bank_[m][k] = w * 2 / (hi - lo);
            }
        }
    }

    // Log-mel of the transform frame whose window starts `windowStart` samples into
    // `y` (values outside y are zero) and sits `offset` samples into the frame.
    std::vector<double> frame(const std::vector<double>& y, long windowStart, int offset) const {
        // Window samples land at offset..offset + win - 1 of a zeroed nFFT buffer; positions
        // before 0 or past the end of y stay zero, which is how centre padding is modelled.
        std::vector<double> x(static_cast<std::size_t>(p_.nFFT), 0);
        for (int j = 0; j < p_.win; ++j) {
            const long at = windowStart + j;
            if (at >= 0 && at < static_cast<long>(y.size())) x[offset + j] = y[at] * window_[j];
        }
        const int bins = p_.nFFT / 2 + 1;
        std::vector<double> power(static_cast<std::size_t>(bins));
        // Only bins 0..nFFT/2 are needed for real input, e.g. 257 for nFFT 512, each the squared
        // magnitude of a direct sum over the whole buffer.
        for (int k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            for (int n = 0; n < p_.nFFT; ++n) {
                const double a = 2 * std::numbers::pi * k * n / p_.nFFT;
                re += x[n] * std::cos(a);
                im -= x[n] * std::sin(a);
            }
            power[k] = re * re + im * im;
        }
        std::vector<double> out;
        for (const auto& row : bank_) {
            double v = 0;
            for (int k = 0; k < bins; ++k) v += row[k] * power[k];
            // For a silent band (v = 0) both floor modes give log(logFloor); they differ once v is
            // above zero.
            out.push_back(p_.floorMode == Floor::additive ? std::log(v + p_.logFloor) : std::log(std::max<double>(v, p_.logFloor)));
        }
        return out;
    }

    // y[k] = audio[k] - preemph * audio[k-1], with last standing in for the sample before
    // audio[0].
    std::vector<double> emphasised(const std::vector<float>& audio, float last) const {
        std::vector<double> y(audio.size());
        for (std::size_t k = 0; k < audio.size(); ++k)
            y[k] = audio[k] - static_cast<double>(p_.preemph) * (k ? audio[k - 1] : last);
        return y;
    }

private:
    Params p_;
    std::vector<double> window_;
    std::vector<std::vector<double>> bank_;
};

// Every field but the name is passed by position, so Params must follow the constructor's argument
// order.
AudioMelSpectrogram make(const Params& p) {
    return AudioMelSpectrogram(p.sampleRate, p.nMels, p.nFFT, p.hop, p.win, p.preemph, p.padTo, p.logFloor, p.floorMode,
                               p.periodic);
}

std::vector<float> testSignal(int samples, int rate) {
    auto tone = testsupport::sine(samples, rate, 700.0, 0.4);
    auto low = testsupport::sine(samples, rate, 180.0, 0.2);
    auto noise = testsupport::whiteNoise(samples, 0.05, 11);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] += low[i] + noise[i];
    return tone;
}

// Log values agree to well within what single precision leaves of them.
void expectClose(float actual, double expected, const std::string& where) {
    // The tolerance grows with magnitude: an expected log value of -10 allows 2e-3 + 1e-3 = 3e-3.
    EXPECT_NEAR(actual, expected, 2e-3 + 1e-4 * std::fabs(expected)) << where;
}

class MelLayoutTest : public ::testing::TestWithParam<Params> {};

TEST_P(MelLayoutTest, MelMajorFlatMatchesADirectDft) {
    const Params p = GetParam();
    auto mel = make(p);
    const auto audio = testSignal(1000, p.sampleRate);
    const float last = 0.3f;
    // A nonzero last sample checks that the first sample's pre-emphasis uses the caller's previous
    // sample.
    const auto r = mel.computeFlat(audio, last);
    // Default: (1000 + 112) / 160 + 1 = 7 frames.
    const int frames = (1000 + p.nFFT - p.win) / p.hop + 1;
    ASSERT_EQ(r.melLength, frames);
    ASSERT_EQ(r.numFrames % p.padTo, 0);
    // Mel-major layout: each band's frames are contiguous, at j * numFrames + t.
    ASSERT_EQ(r.mel.size(), static_cast<std::size_t>(p.nMels * r.numFrames));
    Reference ref(p);
    // The centre-padded signal: nFFT / 2 zeros before the first sample.
    const auto y = ref.emphasised(audio, last);
    for (int t = 0; t < frames; ++t) {
        // Transform frame t starts at t * hop - nFFT / 2 and the window is centred in it; Default
        // frame 0 windows y[-200..199] at offset 56, the negative part reading as zeros.
        const auto expected = ref.frame(y, t * p.hop + (p.nFFT - p.win) / 2 - p.nFFT / 2, (p.nFFT - p.win) / 2);
        for (int j = 0; j < p.nMels; ++j)
            expectClose(r.mel[static_cast<std::size_t>(j * r.numFrames + t)], expected[j],
                        "frame " + std::to_string(t) + " band " + std::to_string(j));
    }
    // Frames added to reach a multiple of padTo hold 0, not the log floor.
    for (int t = frames; t < r.numFrames; ++t)
        for (int j = 0; j < p.nMels; ++j) EXPECT_EQ(r.mel[static_cast<std::size_t>(j * r.numFrames + t)], 0.0f);
}

TEST_P(MelLayoutTest, FrameMajorFlatMatchesADirectDftInBothPaddingModes) {
    const Params p = GetParam();
    auto mel = make(p);
    const auto audio = testSignal(900, p.sampleRate);
    Reference ref(p);
    const auto y = ref.emphasised(audio, 0.0f);

    const auto centre = mel.computeFlatTransposed(audio);
    const int frames = (900 + p.nFFT - p.win) / p.hop + 1;
    ASSERT_EQ(centre.melLength, frames);
    for (int t = 0; t < frames; ++t) {
        const auto expected = ref.frame(y, t * p.hop + (p.nFFT - p.win) / 2 - p.nFFT / 2, (p.nFFT - p.win) / 2);
        for (int j = 0; j < p.nMels; ++j)
            expectClose(centre.mel[static_cast<std::size_t>(t * p.nMels + j)], expected[j], "centre " + std::to_string(t));
    }

    // Pre-padded mode adds no zeros, so transform frame t starts at t * hop; Default: (900 - 512)
    // / 160 + 1 = 3 frames.
    const auto pre = mel.computeFlatTransposed(audio, 0.0f, Mode::prePadded, std::nullopt);
    // The division truncates toward zero, so input up to hop - 1 samples short of nFFT still
    // counts as one frame; std::max keeps larger shortfalls at 0.
    const int preFrames = std::max(0, (900 - p.nFFT) / p.hop + 1);
    ASSERT_EQ(pre.melLength, preFrames);
    for (int t = 0; t < preFrames; ++t) {
        const auto expected = ref.frame(y, t * p.hop + (p.nFFT - p.win) / 2, (p.nFFT - p.win) / 2);
        for (int j = 0; j < p.nMels; ++j)
            expectClose(pre.mel[static_cast<std::size_t>(t * p.nMels + j)], expected[j], "pre " + std::to_string(t));
    }

    // Two more frames than computed: frames of silence, the log of the floor.
    const auto extended = mel.computeFlatTransposed(audio, 0.0f, Mode::center, frames + 2);
    EXPECT_EQ(extended.melLength, frames + 2);
    for (int j = 0; j < p.nMels; ++j)
        EXPECT_FLOAT_EQ(extended.mel[static_cast<std::size_t>((frames + 1) * p.nMels + j)], std::log(p.logFloor));
    // Asking for fewer frames cuts the output without changing the frames kept.
    const auto truncated = mel.computeFlatTransposed(audio, 0.0f, Mode::center, 2);
    EXPECT_EQ(truncated.melLength, 2);
    for (int j = 0; j < p.nMels; ++j)
        EXPECT_EQ(truncated.mel[static_cast<std::size_t>(p.nMels + j)], centre.mel[static_cast<std::size_t>(p.nMels + j)]);
}

TEST_P(MelLayoutTest, NestedLayoutHasNoEmphasisAndNoPadding) {
    const Params p = GetParam();
    auto mel = make(p);
    const auto audio = testSignal(1000, p.sampleRate);
    const auto r = mel.compute(audio);
    // Only whole windows count: Default gives (1000 - 400) / 160 + 1 = 4 frames.
    const int frames = (1000 - p.win) / p.hop + 1;
    ASSERT_EQ(r.melLength, frames);
    // One outer entry, indexed as mel[0][band][frame].
    ASSERT_EQ(r.mel.size(), 1u);
    ASSERT_EQ(r.mel[0].size(), static_cast<std::size_t>(p.nMels));
    Reference ref(p);
    const std::vector<double> y(audio.begin(), audio.end());
    for (int t = 0; t < frames; ++t) {
        const auto expected = ref.frame(y, t * p.hop, 0);
        for (int j = 0; j < p.nMels; ++j) expectClose(r.mel[0][j][t], expected[j], "nested " + std::to_string(t));
    }
}

INSTANTIATE_TEST_SUITE_P(ParameterSets, MelLayoutTest, ::testing::ValuesIn(kParams),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MelSpectrogramTest, FrameCounts) {
    AudioMelSpectrogram mel;
    std::vector<float> audio(800, 0.1f);
    auto r = mel.computeFlat(audio);
    EXPECT_EQ(r.melLength, 6);
    EXPECT_EQ(r.numFrames, 6);
    EXPECT_EQ(r.mel.size(), 768u);

    // padTo 4 rounds 6 frames up to 8; in mel-major order frames 6 and 7 of every band are zero.
    AudioMelSpectrogram padded(16000, 128, 512, 160, 400, 0.97f, 4);
    auto p = padded.computeFlat(audio);
    EXPECT_EQ(p.melLength, 6);
    EXPECT_EQ(p.numFrames, 8);
    for (int band : {0, 64, 127}) {
        EXPECT_EQ(p.mel[static_cast<std::size_t>(band * 8 + 6)], 0.0f);
        EXPECT_EQ(p.mel[static_cast<std::size_t>(band * 8 + 7)], 0.0f);
    }

    EXPECT_EQ(mel.computeFlat(std::vector<float>(1, 0.5f)).melLength, 1);
    auto pre = [&](int n) {
        return mel.computeFlatTransposed(std::vector<float>(static_cast<std::size_t>(n), 0.1f), 0, Mode::prePadded)
            .melLength;
    };
    // (353 - 512) / 160 truncates to 0, giving one frame; (352 - 512) / 160 is -1, giving none.
    EXPECT_EQ(pre(512), 1);
    EXPECT_EQ(pre(353), 1);
    EXPECT_EQ(pre(352), 0);

    // With no frame computed the flat result still holds one all-zero frame of 128 values, and
    // melLength 0 marks it as not real.
    auto none = mel.computeFlatTransposed(std::vector<float>(352, 0.1f), 0, Mode::prePadded);
    EXPECT_EQ(none.numFrames, 1);
    EXPECT_EQ(none.mel, std::vector<float>(128, 0.0f));
    // Empty input gets the same zero frame, although the centre formula (0 + 112) / 160 + 1 would
    // give 1.
    auto empty = mel.computeFlat({});
    EXPECT_EQ(empty.melLength, 0);
    EXPECT_EQ(empty.numFrames, 1);
    EXPECT_EQ(empty.mel.size(), 128u);

    EXPECT_EQ(mel.compute(std::vector<float>(800, 0.1f)).melLength, 3);
    // (241 - 400) / 160 truncates to 0, one frame; 240 samples give -1, none, and the nested
    // result then holds no rows at all.
    EXPECT_EQ(mel.compute(std::vector<float>(241, 0.1f)).melLength, 1);
    auto nothing = mel.compute(std::vector<float>(240, 0.1f));
    EXPECT_EQ(nothing.melLength, 0);
    EXPECT_TRUE(nothing.mel.empty());
}

// Settings that would divide by zero or window outside the transform frame are
// refused when the object is built.
TEST(MelSpectrogramTest, ImpossibleSettingsAreRefused) {
    EXPECT_THROW(AudioMelSpectrogram(16000, 128, 512, 0, 400), std::invalid_argument);
    EXPECT_THROW(AudioMelSpectrogram(16000, 128, 512, -160, 400), std::invalid_argument);
    EXPECT_THROW(AudioMelSpectrogram(16000, 128, 256, 160, 400), std::invalid_argument);
    EXPECT_THROW(AudioMelSpectrogram(16000, -1, 512, 160, 400), std::invalid_argument);
    EXPECT_THROW(AudioMelSpectrogram(16000, 128, 512, 160, -1), std::invalid_argument);
    // A window exactly as long as the transform frame fits.
    EXPECT_NO_THROW(AudioMelSpectrogram(16000, 128, 512, 160, 512));
}

TEST(MelSpectrogramTest, WindowsAndFilterbank) {
    const auto symmetric = AudioMelSpectrogram::createHannWindow(400, false);
    EXPECT_NEAR(symmetric.front(), 0.0f, 1e-7);
    EXPECT_NEAR(symmetric.back(), 0.0f, 1e-6);
    // The periodic window's last value is 0.5 * (1 - cos(2π · 399 / 400)), about 6.2e-5.
    const auto periodic = AudioMelSpectrogram::createHannWindow(400, true);
    EXPECT_EQ(periodic.front(), 0.0f);
    EXPECT_GT(periodic.back(), 0.0f);
    EXPECT_LT(periodic.back(), 1e-4f);

    AudioMelSpectrogram mel;
    EXPECT_EQ(mel.fMax(), 8000.0f);
    EXPECT_EQ(mel.padValue(), 0.0f);
    const auto& bank = mel.melFilterbank();
    ASSERT_EQ(bank.size(), 128u);
    ASSERT_EQ(bank[0].size(), 257u);
    // The flat filterbank holds all 128 × 257 weights in one vector.
    EXPECT_EQ(mel.melFilterbankFlat().size(), 32896u);
    for (std::size_t m = 0; m < bank.size(); ++m) {
        // Filter m may be nonzero only between edges m and m + 2 of 130 mel-spaced edges, with
        // 0.1% slack for float rounding, and no weight may exceed the unit-area peak 2 / (hi -
        // lo).
        const float lo = AudioMelSpectrogram::melToHz(AudioMelSpectrogram::hzToMel(8000.0f) * m / 129.0f);
        const float hi = AudioMelSpectrogram::melToHz(AudioMelSpectrogram::hzToMel(8000.0f) * (m + 2) / 129.0f);
        for (std::size_t k = 0; k < 257; ++k) {
            const float f = 16000.0f * k / 512.0f;
            if (bank[m][k] != 0.0f) {
                EXPECT_GE(f, lo * 0.999f) << m << "/" << k;
                EXPECT_LE(f, hi * 1.001f) << m << "/" << k;
            }
            EXPECT_LE(bank[m][k], 2.0f / (hi - lo) * 1.001f);
        }
    }
    EXPECT_EQ(mel.padTo(), 1);
    // A padTo of 0 reads back as 1, the same as no padding.
    EXPECT_EQ(AudioMelSpectrogram(16000, 128, 512, 160, 400, 0.97f, 0).padTo(), 1);
}

}  // namespace
