// A small log-mel front end written with the ops converters emit for a short-time
// Fourier transform (reflect padding, convolutions with windowed cosine and sine bases at
// the hop's stride), a mel filter bank as a matmul, the log with its guard and
// per-feature normalisation, over a flexible number of samples; checked against a direct
// discrete Fourier transform in double precision.
#include "Platform/ML/Model.h"
#include "tests/Platform/ML/MLProgram/MilBuilder.h"

#include <gtest/gtest.h>

#include <cmath>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;

// A real transform of 16 points has 16 / 2 + 1 = 9 distinct frequency bins. Each frame advances by
// HOP = 8 samples.
constexpr std::size_t NFFT = 16, HOP = 8, BINS = NFFT / 2 + 1, MELS = 4;

// Builds the windowed transform bases and a triangular filter bank once. write bakes them into a
// program, and reference applies the same numbers in double precision.
struct FrontEnd {
    std::vector<float> cosBasis, sinBasis, filters;  // [BINS, 1, NFFT] twice, [MELS, BINS]
    FrontEnd() {
        for (std::size_t f = 0; f < BINS; ++f)
            for (std::size_t k = 0; k < NFFT; ++k) {
                // A Hann window over the 16-sample frame, zero at k = 0 and peaking at k = 8.
                const double window = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(k) / NFFT);
                const double angle = 2 * M_PI * static_cast<double>(f * k) / NFFT;
                cosBasis.push_back(static_cast<float>(window * std::cos(angle)));
                // The sine is negated so that re + i*im matches the forward transform's
                // e^(-i*angle).
                sinBasis.push_back(static_cast<float>(-window * std::sin(angle)));
            }
        // Triangles over the bins, peaks at 1, 3, 5, 7.
        for (std::size_t m = 0; m < MELS; ++m)
            for (std::size_t f = 0; f < BINS; ++f) {
                // Each triangle falls to zero two bins from its centre. For example, m = 0 and f =
                // 2 give 1 - |2 - 1| / 2 = 0.5.
                const double centre = 1.0 + 2.0 * static_cast<double>(m);
                filters.push_back(static_cast<float>(std::max(0.0, 1.0 - std::fabs(static_cast<double>(f) - centre) / 2.0)));
            }
    }

    std::filesystem::path write(const std::filesystem::path& root) const {
        MilBuilder b;
        const std::string S = tt("fp32", "[1, 1, ?]"), F = tt("fp32", "[1, 9, ?]"), M = tt("fp32", "[1, 4, ?]");
        // Adds a channel axis, [1, n] to [1, 1, n], which is the layout conv expects.
        const auto x = b.op(S, "expand_dims(axes = " + intsLiteral({1}) + ", x = audio_signal)");
        // Pads by NFFT / 2 = 8 on each side so frames are centred on hop positions. For example, n
        // = 64 pads to 80, and (80 - 16) / 8 + 1 = 9 frames, which is 64 / 8 + 1.
        const auto padded = b.op(S, "pad(mode = " + str("reflect") + ", pad = " + intsLiteral({8, 8}) + ", x = " + x + ")");
        auto stft = [&](const std::vector<float>& basis) {
            return b.op(F, "conv(dilations = " + intsLiteral({1}) + ", groups = int32(1), pad = " + intsLiteral({0, 0}) +
                               ", pad_type = " + str("valid") + ", strides = " + intsLiteral({static_cast<int>(HOP)}) +
                               ", weight = " + b.weight({BINS, 1, NFFT}, basis, DType::fp32) + ", x = " + padded + ")");
        };
        const auto re = stft(cosBasis), im = stft(sinBasis);
        // power = re² + im², the squared magnitude per bin and frame.
        const auto power = b.op(F, "add(x = " + b.op(F, "square(x = " + re + ")") + ", y = " + b.op(F, "square(x = " + im + ")") + ")");
        const auto mel = b.op(M, "matmul(transpose_x = bool(false), transpose_y = bool(false), x = " +
                                     b.weight({MELS, BINS}, filters, DType::fp32) + ", y = " + power + ")");
        // The guard of 2^-24 keeps log finite when a band has no energy.
        const auto logMel = b.op(M, "log(x = " + b.op(M, "add(x = " + mel + ", y = " + single(std::ldexp(1.0f, -24)) + ")") + ")");
        const auto mean = b.op(tt("fp32", "[1, 4, 1]"), "reduce_mean(axes = " + intsLiteral({2}) + ", keep_dims = bool(true), x = " + logMel + ")");
        const auto centred = b.op(M, "sub(x = " + logMel + ", y = " + mean + ")");
        const auto var = b.op(tt("fp32", "[1, 4, 1]"), "reduce_mean(axes = " + intsLiteral({2}) + ", keep_dims = bool(true), x = " +
                                                           b.op(M, "square(x = " + centred + ")") + ")");
        // The 1e-5 is added after sqrt, the same order the reference uses for sd.
        const auto std = b.op(tt("fp32", "[1, 4, 1]"), "add(x = " + b.op(tt("fp32", "[1, 4, 1]"), "sqrt(x = " + var + ")") + ", y = " + single(1e-5f) + ")");
        b.named("mel", M, "real_div(x = " + centred + ", y = " + std + ")");
        // The length output uses the same count as the padded conv: floor(length / 8) + 1.
        const auto frames = b.op(tt("int32", "[1]"), "floor_div(x = audio_length, y = int32(8))");
        b.named("mel_length", tt("int32", "[1]"), "add(x = " + frames + ", y = int32(1))");
        return b.write(root, "Preprocessor", "tensor<fp32, [1, ?]> audio_signal, tensor<int32, [1]> audio_length", {"mel", "mel_length"}, "ios17");
    }

    // [MELS, frames] row-major.
    std::vector<float> reference(const std::vector<float>& audio) const {
        const auto n = static_cast<std::ptrdiff_t>(audio.size());
        const std::size_t frames = audio.size() / HOP + 1;
        std::vector<double> logMel(MELS * frames);
        for (std::size_t t = 0; t < frames; ++t) {
            std::vector<double> power(BINS);
            for (std::size_t f = 0; f < BINS; ++f) {
                double re = 0, im = 0;
                for (std::size_t k = 0; k < NFFT; ++k) {
                    // Maps position k of frame t in the padded signal back to the original index
                    // by subtracting the 8-sample pad.
                    std::ptrdiff_t i = static_cast<std::ptrdiff_t>(t * HOP + k) - static_cast<std::ptrdiff_t>(NFFT / 2);
                    // Reflect padding mirrors without repeating the edge sample: index -3 maps to
                    // 3.
                    if (i < 0) i = -i;
                    // The end is mirrored about n - 1. For example, n = 17 and i = 18 give 2 * 16
                    // - 18 = 14.
                    if (i >= n) i = 2 * (n - 1) - i;
                    re += static_cast<double>(cosBasis[f * NFFT + k]) * audio[static_cast<std::size_t>(i)];
                    im += static_cast<double>(sinBasis[f * NFFT + k]) * audio[static_cast<std::size_t>(i)];
                }
                power[f] = re * re + im * im;
            }
            for (std::size_t m = 0; m < MELS; ++m) {
                double s = 0;
                for (std::size_t f = 0; f < BINS; ++f) s += filters[m * BINS + f] * power[f];
                logMel[m * frames + t] = std::log(s + std::ldexp(1.0, -24));
            }
        }
        std::vector<float> out(MELS * frames);
        for (std::size_t m = 0; m < MELS; ++m) {
            double mean = 0, var = 0;
            for (std::size_t t = 0; t < frames; ++t) mean += logMel[m * frames + t];
            mean /= static_cast<double>(frames);
            for (std::size_t t = 0; t < frames; ++t) var += (logMel[m * frames + t] - mean) * (logMel[m * frames + t] - mean);
            // The variance divides by frames, not frames - 1, to match reduce_mean in the program.
            const double sd = std::sqrt(var / static_cast<double>(frames)) + 1e-5;
            for (std::size_t t = 0; t < frames; ++t) out[m * frames + t] = static_cast<float>((logMel[m * frames + t] - mean) / sd);
        }
        return out;
    }
};

TEST(MLProgramModels, MelFrontEndOverAnyLengthMatchesADirectTransform) {
    TempFolder root;
    const FrontEnd frontEnd;
    auto model = Model::load(frontEnd.write(root.path()));
    // The flexible sample count is reported as 0 in the declared shape.
    EXPECT_EQ(model->description().inputs[0].multiArrayConstraint->shape, (std::vector<std::int64_t>{1, 0}));
    // 17 is not a multiple of HOP: (17 + 16 - 16) / 8 rounds down to 2, so there are 3 frames, and
    // the last one reads mostly reflected samples.
    for (std::size_t n : {64u, 100u, 17u}) {
        std::vector<float> audio(n);
        for (std::size_t i = 0; i < n; ++i)
            audio[i] = static_cast<float>(0.5 * std::sin(0.7 * static_cast<double>(i)) + 0.25 * std::sin(2.3 * static_cast<double>(i) + 1));
        MultiArray signal({1, n}, MultiArrayDataType::float32);
        signal.assign(std::span<const float>(audio));
        MultiArray length({1}, MultiArrayDataType::int32);
        length.setValue(0, static_cast<double>(n));
        const auto out = model->prediction(DictionaryFeatureProvider({{"audio_signal", FeatureValue(signal)}, {"audio_length", FeatureValue(length)}}));
        const MultiArray mel = *out.featureValue("mel")->multiArrayValue();
        const std::size_t frames = n / HOP + 1;
        // frames = n / HOP + 1 must match the conv's output length for every n tried.
        ASSERT_EQ(mel.shape(), (Shape{1, MELS, frames})) << n;
        EXPECT_EQ(out.featureValue("mel_length")->multiArrayValue()->value(0), static_cast<double>(frames));
        EXPECT_LE(worstError(mel.toVector<float>(), frontEnd.reference(audio), 1e-3, 1e-3), 1.0) << n;
    }
}

}  // namespace
}  // namespace platform::ml::mlprogram
