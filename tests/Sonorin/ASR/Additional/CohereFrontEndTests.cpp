/*
 * Checks the Cohere speech-recognition front end: the fixed language table and prompt layout, and
 * the log-mel feature extractor built from a Config. The `cohere` helper makes the standard
 * config, varying only window length and pre-emphasis, and each test builds its own extractor from
 * it. The main check recomputes the features in double precision with a slow direct DFT and
 * compares them frame by frame. For the two to agree, the frame count, padding, pre-emphasis,
 * filter bank, log guard and per-row normalisation must all match.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Sonorin/ASR/Additional/CohereAsrConfig.h"
#include "Sonorin/ASR/Additional/CohereLogMel.h"

namespace {

using namespace sonorin;
namespace C = sonorin::CohereAsrConfig;

// Positional aggregate initialisation: the values follow Config's field order, so inserting a
// field there shifts the meaning of every later value here.
CohereMelSpectrogram::Config cohere(int winLength = 400, float preemph = 0.97f) {
    return {16000, winLength, 160, 128, 0.0f, 8000.0f, preemph, 2.0f, 5.960464477539063e-08f, 1e-5f};
}

TEST(CohereConfigTest, LanguagesAndPrompts) {
    ASSERT_EQ(C::allLanguages().size(), 14u);
    EXPECT_EQ(C::rawValue(C::allLanguages().front()), "en");
    EXPECT_EQ(C::rawValue(C::allLanguages().back()), "ko");
    // Each language must round-trip through its raw code, and its token id fills slots 4 and 5 of
    // the ten-token prompt.
    for (C::Language language : C::allLanguages()) {
        EXPECT_EQ(C::languageFromRawValue(C::rawValue(language)), language);
        const std::vector<int> prompt = C::promptSequence(language);
        ASSERT_EQ(prompt.size(), 10u);
        EXPECT_EQ(prompt[4], C::tokenId(language));
        EXPECT_EQ(prompt[5], C::tokenId(language));
    }
    EXPECT_EQ(C::promptSequence(C::Language::chinese), (std::vector<int>{13764, 7, 4, 16, 50, 50, 5, 9, 11, 13}));
    // Parsing is exact: upper case, surrounding spaces, full names and the empty string all give
    // no language.
    for (const char* text : {"EN", "en ", " en", "English", ""}) EXPECT_EQ(C::languageFromRawValue(text), std::nullopt) << text;
    EXPECT_EQ(C::englishName(C::Language::greek), "Greek");
    EXPECT_EQ(C::maxSamples, static_cast<int>(C::sampleRate * C::maxAudioSeconds));
    EXPECT_EQ(static_cast<int>(C::chunkHopSeconds * C::sampleRate), 480000);
}

TEST(CohereMelTest, FftSizeAndWindow) {
    // The FFT size is the smallest power of two that is at least the window length: 400 → 512, 513
    // → 1024, while exact powers such as 256 and 2 stay as they are.
    const std::vector<std::pair<int, int>> sizes = {{256, 256}, {400, 512}, {512, 512}, {513, 1024}, {2, 2}};
    for (auto [win, fft] : sizes) EXPECT_EQ(CohereMelSpectrogram(cohere(win)).nFFT(), fft) << win;

    CohereMelSpectrogram mel(cohere(400));
    const auto& w = mel.paddedWindow();
    // The 400-point window is centred in 512 entries: (512 − 400) / 2 = 56 zeros at each end.
    // Indices 56 to 455 hold it, near zero at its edges and close to 1 in the middle.
    ASSERT_EQ(w.size(), 512u);
    for (int i = 0; i < 56; ++i) {
        EXPECT_EQ(w[static_cast<std::size_t>(i)], 0.0f);
        EXPECT_EQ(w[static_cast<std::size_t>(511 - i)], 0.0f);
    }
    EXPECT_NEAR(w[56], 0.0f, 1e-6f);
    EXPECT_NEAR(w[455], 0.0f, 1e-6f);
    EXPECT_GT(w[255], 0.99f);
    // A one-sample window is refused when the extractor is constructed.
    EXPECT_THROW(CohereMelSpectrogram(cohere(1)), std::invalid_argument);
}

TEST(CohereMelTest, FilterTrianglesHaveUnitArea) {
    const auto filter = CohereMelSpectrogram::slaneyMelFilter(16000, 512, 128, 0.0f, 8000.0f);
    ASSERT_EQ(filter.size(), 128u);
    // The high filters span many bins: their weights times the bin spacing sum to about 1.
    for (std::size_t m = 100; m < 128; ++m) {
        float sum = 0;
        for (float v : filter[m]) sum += v;
        // 16000 / 512 = 31.25 Hz is the bin spacing, so for a triangle of unit area, sum × 31.25 ≈
        // 1.
        EXPECT_NEAR(sum * 16000.0f / 512.0f, 1.0f, 0.05f) << m;
    }
}

// The features computed directly in double precision with a plain DFT.
std::vector<std::vector<double>> referenceLogMel(const std::vector<float>& x, const CohereMelSpectrogram& mel) {
    const auto& c = mel.config();
    // Centre padding of nfft / 2 zeros on each side, which the frame-count formula below assumes.
    const int nfft = mel.nFFT(), bins = nfft / 2 + 1, pad = nfft / 2;
    const std::size_t n = x.size();
    std::vector<double> y(n + 2 * static_cast<std::size_t>(pad), 0.0);
    // Pre-emphasis y[i] = x[i] − preemph·x[i−1], with the first sample passed through unchanged;
    // it is written after the left padding, so the padding stays zero.
    for (std::size_t i = 0; i < n; ++i)
        y[static_cast<std::size_t>(pad) + i] = (i > 0 && n >= 2) ? double(x[i]) - double(c.preemph) * x[i - 1] : x[i];
    // For 1600 samples and nfft 512: (1600 + 512 − 512) / 160 + 1 = 11 frames.
    const std::size_t frames = (n + 2 * pad - nfft) / c.hopLength + 1;
    std::vector<std::vector<double>> out(static_cast<std::size_t>(c.nMels), std::vector<double>(frames));
    for (std::size_t t = 0; t < frames; ++t) {
        std::vector<double> power(static_cast<std::size_t>(bins));
        for (int k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            // Direct DFT of the windowed frame; for real input only bins 0 to nfft / 2 are needed.
            for (int i = 0; i < nfft; ++i) {
                const double v = y[t * c.hopLength + i] * mel.paddedWindow()[static_cast<std::size_t>(i)];
                re += v * std::cos(2 * M_PI * k * i / nfft);
                im -= v * std::sin(2 * M_PI * k * i / nfft);
            }
            power[static_cast<std::size_t>(k)] = re * re + im * im;
        }
        for (int m = 0; m < c.nMels; ++m) {
            double s = 0;
            for (int k = 0; k < bins; ++k) s += mel.melFilter()[static_cast<std::size_t>(m)][static_cast<std::size_t>(k)] * power[static_cast<std::size_t>(k)];
            // The guard keeps the logarithm finite when a band has no energy at all.
            out[static_cast<std::size_t>(m)][t] = std::log(s + c.logZeroGuard);
        }
    }
    // Only whole hops count as valid: 1600 / 160 = 10 of the 11 frames.
    const std::size_t valid = n / c.hopLength;
    for (auto& row : out) {
        // With fewer than two valid frames the sample deviation (dividing by valid − 1) is
        // undefined, so the row keeps its raw logarithms.
        if (valid >= 2) {
            double mean = 0;
            for (std::size_t t = 0; t < valid; ++t) mean += row[t];
            mean /= double(valid);
            double var = 0;
            for (std::size_t t = 0; t < valid; ++t) var += (row[t] - mean) * (row[t] - mean);
            const double sd = std::sqrt(var / double(valid - 1));
            // Epsilon is added to the deviation itself, which is what lets the constant-row test
            // divide by exactly 0.5.
            for (std::size_t t = 0; t < valid; ++t) row[t] = (row[t] - mean) / (c.cmvnEpsilon + sd);
        }
        // Frames past the valid ones are zeroed whether or not the row was normalised.
        for (std::size_t t = valid; t < frames; ++t) row[t] = 0;
    }
    return out;
}

TEST(CohereMelTest, FeaturesMatchADirectComputation) {
    // A fixed seed makes the noise, and so the comparison, the same on every run; the signal is
    // 1600 samples of a 440 Hz tone plus noise.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> x(1600);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = 0.4f * std::sin(2.0f * float(M_PI) * 440.0f * float(i) / 16000.0f) + noise(random);
    CohereMelSpectrogram::Config small = cohere(400);
    // Sixteen bands keep the direct-DFT reference quick while still exercising the filter bank.
    small.nMels = 16;
    CohereMelSpectrogram mel(small);
    const auto out = mel.compute(x);
    EXPECT_EQ(out.validFrames, 10);
    ASSERT_EQ(out.mel.size(), 16u);
    // Eleven frames, ten of them valid, as worked out in the reference.
    ASSERT_EQ(out.mel[0].size(), 11u);
    const auto expected = referenceLogMel(x, mel);
    for (std::size_t m = 0; m < 16; ++m)
        for (std::size_t t = 0; t < 11; ++t) EXPECT_NEAR(out.mel[m][t], expected[m][t], 2e-3) << m << "," << t;
}

TEST(CohereMelTest, ShortAndEmptyAudio) {
    CohereMelSpectrogram mel(cohere(400));
    // Empty audio still yields one all-zero frame, with no valid frames.
    const auto empty = mel.compute(std::vector<float>{});
    EXPECT_EQ(empty.validFrames, 0);
    ASSERT_EQ(empty.mel[0].size(), 1u);
    for (const auto& row : empty.mel) EXPECT_EQ(row[0], 0.0f);

    // 160 samples: two frames, one valid, not normalised (a logarithm stays), the other zero.
    std::vector<float> x(160, 0.3f);
    const auto one = mel.compute(x);
    EXPECT_EQ(one.validFrames, 1);
    ASSERT_EQ(one.mel[64].size(), 2u);
    EXPECT_NE(one.mel[64][0], 0.0f);
    EXPECT_EQ(one.mel[64][1], 0.0f);

    // No pre-emphasis: a constant signal keeps its low-frequency energy.
    const auto flat = CohereMelSpectrogram(cohere(400, 0.0f)).compute(x);
    // With 0.97, each sample after the first becomes 0.3 − 0.97·0.3 = 0.009, so the emphasised run
    // keeps far less energy in the lowest band.
    EXPECT_GT(flat.mel[0][0], one.mel[0][0]);

    // Negative sample counts give no frames; 560000 / 160 = 3500, the full encoder width used in
    // the pipeline tests.
    EXPECT_EQ(mel.validFrameCount(-5), 0);
    EXPECT_EQ(mel.validFrameCount(560000), 3500);
}

TEST(CohereMelTest, PadOrTruncate) {
    using Rows = std::vector<std::vector<float>>;
    // Rows are cut or zero-padded to the width given by the third argument. The returned length is
    // the second argument limited to that width, and 0 when there are no rows.
    auto [cut, cutLength] = CohereMelSpectrogram::padOrTruncate(Rows(2, std::vector<float>(3501, 1.0f)), 3500, 3500);
    EXPECT_EQ(cut[1].size(), 3500u);
    EXPECT_EQ(cutLength, 3500);
    auto [padded, paddedLength] = CohereMelSpectrogram::padOrTruncate(Rows(2, std::vector<float>(101, 1.0f)), 100, 3500);
    EXPECT_EQ(padded[0].size(), 3500u);
    // Padding only appends: column 100 came from the 101-column input and keeps its 1.0, even
    // though the valid length is 100.
    EXPECT_EQ(padded[0][100], 1.0f);
    EXPECT_EQ(padded[0][101], 0.0f);
    EXPECT_EQ(paddedLength, 100);
    EXPECT_EQ(CohereMelSpectrogram::padOrTruncate(Rows(1, std::vector<float>(10)), 50, 20).second, 20);
    EXPECT_EQ(CohereMelSpectrogram::padOrTruncate(Rows{}, 5, 10).second, 0);
    // A zero width empties each row.
    EXPECT_TRUE(CohereMelSpectrogram::padOrTruncate(Rows(1, std::vector<float>(10)), 5, 0).first[0].empty());
}

TEST(CohereMelTest, ConstantRowsNormaliseByEpsilon) {
    // Pre-emphasis is off and the input is silent, so only the log guard reaches the logarithm.
    // Epsilon is raised to 0.5 so the division is by a clearly non-zero value.
    CohereMelSpectrogram::Config c = cohere(400, 0.0f);
    c.cmvnEpsilon = 0.5f;
    CohereMelSpectrogram mel(c);
    const auto out = mel.compute(std::vector<float>(1600, 0.0f));
    // Silence: every valid value is ln(guard); (v − mean) / (0.5 + 0) = 0.
    for (const auto& row : out.mel)
        for (int t = 0; t < out.validFrames; ++t) EXPECT_NEAR(row[static_cast<std::size_t>(t)], 0.0f, 1e-4f);
}

}  // namespace
