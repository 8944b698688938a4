/*
 * Declares the fixed settings and helpers that sit between StyleTTS2's models. Reference audio
 * becomes mel frames through StyleTTS2MelExtractor, and diffusion draws on StyleTTS2NoiseSource
 * and the karrasSigmas schedule. The glue ops turn one model's flat output into the next model's
 * input. The mel extractor's parameters default to the StyleTTS2Constants values, which keeps its
 * frame hop equal to hopSamples. Shape problems in the glue and multi-array helpers are reported
 * as StyleTTS2Error.
 */
#pragma once
// StyleTTS2's constants, its error, and the arithmetic between its models: the reference
// log-mel spectrogram, the Karras noise schedule, the seeded noise, the duration and
// alignment glue, and the multi-array builders.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/MultiArray.h"

namespace sonorin {

namespace StyleTTS2Constants {
// With hopSamples at 300, one frame spans 300 / 24000 = 12.5 ms, so one second of audio is 80
// frames.
inline constexpr int sampleRate = 24000;
inline constexpr int hopSamples = 300;
inline constexpr int tailTrimSamples = 50;
inline constexpr int defaultBertTokens = 57;
inline constexpr std::array<int, 3> bucketTokenSizes = {64, 128, 256};
// The mel filterbank is laid out for this rate rather than sampleRate, and the extractor's
// filterSampleRate parameter defaults to it; changing either value moves the frequencies each band
// covers.
inline constexpr int melFilterSampleRate = 16000;
inline constexpr int melNFFT = 2048;
// hannWindowPadded takes both winLength and nFFT, placing the 1200-sample window within a
// 2048-sample frame.
inline constexpr int melWinLength = 1200;
// Equal to hopSamples, so a mel frame and a hopSamples frame cover the same 300 samples.
inline constexpr int melHopLength = 300;
inline constexpr int melNMels = 80;
inline constexpr float melLogEpsilon = 0.00001f;
inline constexpr float melLogMean = -4.0f;
inline constexpr float melLogStd = 4.0f;
inline constexpr int diffusionSteps = 5;
inline constexpr double sigmaMin = 0.0001;
inline constexpr double sigmaMax = 3.0;
// rho bends the Karras schedule: larger values crowd more of the steps toward sigmaMin.
inline constexpr double rhoSchedule = 9.0;
inline constexpr float defaultAlpha = 0.3f;
inline constexpr float defaultBeta = 0.7f;
inline constexpr bool applyHifiganAsrShift = true;
inline constexpr int styleDim = 256;
// Half of styleDim: 128 of the 256 values.
inline constexpr int refSplit = 128;
}  // namespace StyleTTS2Constants

// Each failure carries a Kind so callers can branch without parsing what(); the constructor is
// private, so instances are made through the static factories below.
class StyleTTS2Error : public std::runtime_error {
public:
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedReferenceAudio,
        textTooLong,
        noBucketAvailable,
        phonemizationFailed,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
    };
    static StyleTTS2Error modelFileNotFound(std::string name);
    static StyleTTS2Error corruptedModel(std::string name, std::string underlying);
    static StyleTTS2Error downloadFailed(std::string text);
    static StyleTTS2Error unsupportedReferenceAudio(std::string text);
    static StyleTTS2Error textTooLong(int tokenCount, int maxLength);
    static StyleTTS2Error noBucketAvailable(int tokenCount);
    static StyleTTS2Error phonemizationFailed(std::string text);
    static StyleTTS2Error inferenceFailed(std::string stage, std::string underlying);
    static StyleTTS2Error invalidTensorShape(std::string stage, std::string expected, std::string got);
    static StyleTTS2Error notInitialized();

    Kind kind() const { return kind_; }

private:
    StyleTTS2Error(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind_;
};

// The normalised log-mel spectrogram of 24 kHz reference audio. Immutable; compute()
// may run on several threads at once.
class StyleTTS2MelExtractor {
public:
    StyleTTS2MelExtractor(int nFFT = StyleTTS2Constants::melNFFT, int winLength = StyleTTS2Constants::melWinLength,
                          int hopLength = StyleTTS2Constants::melHopLength, int nMels = StyleTTS2Constants::melNMels,
                          int filterSampleRate = StyleTTS2Constants::melFilterSampleRate,
                          float mean = StyleTTS2Constants::melLogMean, float std = StyleTTS2Constants::melLogStd,
                          float logEpsilon = StyleTTS2Constants::melLogEpsilon);

    // Band-major means band b, frame f sits at index b * frames + f, so mel.size() is nMels ×
    // frames.
    struct Mel {
        std::vector<float> mel;  // [nMels × frames], band-major
        int frames = 0;
    };
    Mel compute(const std::vector<float>& audio) const;

    const std::vector<float>& window() const { return window_; }
    const std::vector<float>& filterbank() const { return melFilterbankFlat_; }
    static std::vector<float> hannWindowPadded(int winLength, int nFFT);
    static std::vector<float> htkMelFilterbank(int nMels, int nFFT, int sampleRate, float fMin, float fMax);
    static std::vector<float> reflectPad(const std::vector<float>& x, int pad);

private:
    int nFFT_;
    int winLength_;
    int hopLength_;
    int nMels_;
    float mean_;
    float std_;
    float logEps_;
    std::vector<float> window_;
    std::vector<float> melFilterbankFlat_;
    int nFreqBins_;
    // Each band's first and one-past-last bin of non-zero weight (the sums skip zeros).
    std::vector<std::pair<int, int>> bandSpans_;
};

namespace StyleTTS2DiffusionSchedule {
std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho);
}

// SplitMix64 with Box–Muller; a seed of 0 acts as 0xDEADBEEFCAFEBABE.
struct StyleTTS2NoiseSource {
    // The whole generator state; the draw methods are non-const and nothing else is stored, so a
    // copy of a source repeats the same draws as the original from that point.
    std::uint64_t state;
    explicit StyleTTS2NoiseSource(std::uint64_t seed) : state(seed == 0 ? 0xDEADBEEFCAFEBABEull : seed) {}
    double nextUniform();
    float nextGaussian();
    std::vector<float> nextGaussianArray(int count);
};

namespace StyleTTS2GlueOps {
// Throws StyleTTS2Error invalidTensorShape for logits that are not [1, T, C].
std::vector<int> roundDurations(const platform::ml::MultiArray& logits);
struct Alignment {
    std::vector<float> matrix;  // [count × totalFrames]
    int totalFrames = 0;
};
Alignment buildAlignmentMatrix(const std::vector<int>& durations);
std::vector<float> matmulAligned(const std::vector<float>& features, int channels, int realN,
                                 const std::vector<float>& alignment, int totalFrames);
std::vector<float> transposeLast2D(const std::vector<float>& x, int rows, int cols);
std::vector<float> hifiganShift(const std::vector<float>& x, int channels, int frames);
struct BlendedStyle {
    std::vector<float> ref128;
    std::vector<float> s128;
};
BlendedStyle blendStyle(const std::vector<float>& sPred256, const std::vector<float>& refS256, float alpha, float beta);
}  // namespace StyleTTS2GlueOps

namespace StyleTTS2MultiArray {
// Throw StyleTTS2Error invalidTensorShape when the shape does not hold the values.
platform::ml::MultiArray makeFloat32(const std::vector<float>& values, const std::vector<std::int64_t>& shape);
platform::ml::MultiArray makeInt32(const std::vector<std::int32_t>& values, const std::vector<std::int64_t>& shape);
// Dimensions of the array as int64 values, the same type the builders take for a shape.
std::vector<std::int64_t> shape(const platform::ml::MultiArray& array);
std::vector<float> extractFloats(const platform::ml::MultiArray& array);
}  // namespace StyleTTS2MultiArray

}  // namespace sonorin
