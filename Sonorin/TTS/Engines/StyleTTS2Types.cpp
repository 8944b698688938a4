/*
 * Holds the numeric glue around the StyleTTS2 models. It builds error values with their messages,
 * and it computes log-mel spectrograms: reflect-padded frames are windowed, transformed by cached
 * FFTW plans, pooled through HTK triangular filters and normalized. It also makes Karras noise
 * schedules and seeded Gaussian noise, and it has the tensor steps run between model stages:
 * durations rounded from logits, a one-hot alignment that stretches token features over frames,
 * transposes, a one-frame shift and the style blend. Array builders check that a shape's element
 * count matches the data before filling a platform MultiArray.
 */
#include "Sonorin/TTS/Engines/StyleTTS2Types.h"

#include <fftw3.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>


namespace sonorin {

namespace ml = platform::ml;

namespace {

// Double-precision real-input plans, one per length, made once under a lock (FFTW's
// planner is not thread-safe) and kept for the process; executing them is thread-safe.
fftw_plan doubleRealFftPlan(int n) {
    static std::mutex mutex;
    static auto& plans = *new std::map<int, fftw_plan>();  // kept for the process, never destroyed
    std::lock_guard lock(mutex);
    // A cached plan is returned as is, even a null one from a failed planning call.
    if (auto it = plans.find(n); it != plans.end()) return it->second;
    // These scratch arrays exist only so the planner has buffers. compute executes through the
    // new-array interface with its own fftw_alloc buffers, which have the alignment that interface
    // requires.
    double* in = fftw_alloc_real(static_cast<std::size_t>(n));
    fftw_complex* out = fftw_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
    const fftw_plan plan = fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
    fftw_free(in);
    fftw_free(out);
    plans[n] = plan;
    return plan;
}

}  // namespace

// Each factory pairs a Kind with a ready-made message; callers throw the returned value.
StyleTTS2Error StyleTTS2Error::modelFileNotFound(std::string name) {
    return {Kind::modelFileNotFound, "StyleTTS2 model file not found: " + name};
}
StyleTTS2Error StyleTTS2Error::corruptedModel(std::string name, std::string underlying) {
    return {Kind::corruptedModel, "StyleTTS2 model appears corrupted: " + name + " (" + underlying + ")"};
}
StyleTTS2Error StyleTTS2Error::downloadFailed(std::string text) {
    return {Kind::downloadFailed, "StyleTTS2 download failed: " + text};
}
StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(std::string text) {
    return {Kind::unsupportedReferenceAudio, "StyleTTS2 reference audio could not be loaded: " + text};
}
StyleTTS2Error StyleTTS2Error::textTooLong(int tokenCount, int maxLength) {
    return {Kind::textTooLong, "Text produced " + std::to_string(tokenCount) + " tokens; StyleTTS2 max bucket holds " +
                                   std::to_string(maxLength) + "."};
}
// The message reports the last entry of bucketTokenSizes as the largest bucket.
StyleTTS2Error StyleTTS2Error::noBucketAvailable(int tokenCount) {
    return {Kind::noBucketAvailable, "No StyleTTS2 token-axis bucket fits " + std::to_string(tokenCount) +
                                         " tokens (max bucket = " +
                                         std::to_string(StyleTTS2Constants::bucketTokenSizes.back()) + ")."};
}
StyleTTS2Error StyleTTS2Error::phonemizationFailed(std::string text) {
    return {Kind::phonemizationFailed, "StyleTTS2 phonemization failed: " + text};
}
StyleTTS2Error StyleTTS2Error::inferenceFailed(std::string stage, std::string underlying) {
    return {Kind::inferenceFailed, "StyleTTS2 " + stage + " inference failed: " + underlying};
}
StyleTTS2Error StyleTTS2Error::invalidTensorShape(std::string stage, std::string expected, std::string got) {
    return {Kind::invalidTensorShape, "StyleTTS2 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got};
}
StyleTTS2Error StyleTTS2Error::notInitialized() {
    return {Kind::notInitialized, "StyleTTS2 manager has not been initialized. Call initialize() first."};
}

// Inputs are clamped: nFFT at least 2, winLength between 0 and nFFT, hop at least 1, mel bands at
// least 0. The filterbank spans 0 Hz to half of filterSampleRate; with nFFT 2048 there are 1025
// frequency bins.
StyleTTS2MelExtractor::StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate,
                                             float mean, float std, float logEpsilon)
    : nFFT_(std::max(nFFT, 2)),
      winLength_(std::clamp(winLength, 0, std::max(nFFT, 2))),
      hopLength_(std::max(hopLength, 1)),
      nMels_(std::max(nMels, 0)),
      mean_(mean),
      std_(std),
      logEps_(logEpsilon),
      window_(hannWindowPadded(winLength_, nFFT_)),
      melFilterbankFlat_(htkMelFilterbank(nMels_, nFFT_, filterSampleRate, 0.0f,
                                          static_cast<float>(filterSampleRate) * 0.5f)),
      nFreqBins_(nFFT_ / 2 + 1) {
    // Records each band's first and one-past-last nonzero bin, so compute sums only inside the
    // triangle; an all-zero row gets (0, 0) and contributes nothing.
    for (int b = 0; b < nMels_; ++b) {
        const float* row = melFilterbankFlat_.data() + static_cast<std::size_t>(b) * static_cast<std::size_t>(nFreqBins_);
        int first = 0, end = 0;
        for (int k = 0; k < nFreqBins_; ++k)
            if (row[k] != 0.0f) {
                if (end == 0) first = k;
                end = k + 1;
            }
        bandSpans_.emplace_back(first, end);
    }
}

// A periodic Hann window (the angle divides by winLength, not winLength − 1) centred in an
// nFFT-long buffer with zeros at both ends; winLength 1200 in nFFT 2048 starts at offset 424.
std::vector<float> StyleTTS2MelExtractor::hannWindowPadded(int winLength, int nFFT) {
    std::vector<float> w(static_cast<std::size_t>(std::max(nFFT, 0)), 0.0f);
    const int offset = (nFFT - winLength) / 2;
    for (int i = 0; i < winLength; ++i) {
        const float angle = static_cast<float>(i) * 6.283185f / static_cast<float>(winLength);
        const int at = offset + i;
        if (at >= 0 && at < nFFT) w[static_cast<std::size_t>(at)] = 0.5f * (1.0f - std::cos(angle));
    }
    return w;
}

// Places nMels + 2 edges evenly on the HTK mel scale between fMin and fMax and builds unnormalized
// triangles peaking at 1, row-major as [band][bin]. At 24000 Hz and nFFT 2048 each bin is about
// 11.72 Hz. A triangle with zero width on one side gets weight 0 there.
std::vector<float> StyleTTS2MelExtractor::htkMelFilterbank(int nMels, int nFFT, int sampleRate, float fMin, float fMax) {
    const int bins = nFFT / 2 + 1;
    std::vector<float> freqs(static_cast<std::size_t>(bins));
    const float step = static_cast<float>(sampleRate) / static_cast<float>(nFFT);
    for (int j = 0; j < bins; ++j) freqs[static_cast<std::size_t>(j)] = static_cast<float>(j) * step;
    auto mel = [](float f) { return 2595.0f * std::log10(1.0f + f / 700.0f); };
    const float mMin = mel(fMin), mMax = mel(fMax);
    std::vector<float> hz(static_cast<std::size_t>(nMels + 2));
    for (int i = 0; i < nMels + 2; ++i) {
        const float m = mMin + (mMax - mMin) * static_cast<float>(i) / static_cast<float>(nMels + 1);
        hz[static_cast<std::size_t>(i)] = 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f);
    }
    std::vector<float> bank(static_cast<std::size_t>(nMels) * static_cast<std::size_t>(bins), 0.0f);
    for (int b = 0; b < nMels; ++b) {
        const float left = hz[static_cast<std::size_t>(b)], centre = hz[static_cast<std::size_t>(b + 1)],
                    right = hz[static_cast<std::size_t>(b + 2)];
        for (int j = 0; j < bins; ++j) {
            const float f = freqs[static_cast<std::size_t>(j)];
            float w = 0.0f;
            if (f < left || f > right) w = 0.0f;
            else if (f <= centre) w = centre - left > 0 ? (f - left) / (centre - left) : 0.0f;
            else w = right - centre > 0 ? (right - f) / (right - centre) : 0.0f;
            bank[static_cast<std::size_t>(b) * static_cast<std::size_t>(bins) + static_cast<std::size_t>(j)] =
                std::max(w, 0.0f);
        }
    }
    return bank;
}

// Mirrors without repeating the edge sample: [a,b,c,d] with pad 2 gives [c,b,a,b,c,d,c,b]. When
// pad reaches the signal length, indices clamp to the ends instead of reflecting again, and empty
// input gives 2·pad zeros.
std::vector<float> StyleTTS2MelExtractor::reflectPad(const std::vector<float>& x, int pad) {
    if (pad <= 0) return x;
    const int n = static_cast<int>(x.size());
    if (n == 0) return std::vector<float>(static_cast<std::size_t>(2 * pad), 0.0f);
    std::vector<float> out(static_cast<std::size_t>(n + 2 * pad));
    for (int k = 1; k <= pad; ++k) out[static_cast<std::size_t>(pad - k)] = x[static_cast<std::size_t>(std::min(k, n - 1))];
    std::copy(x.begin(), x.end(), out.begin() + pad);
    for (int k = 0; k < pad; ++k)
        out[static_cast<std::size_t>(pad + n + k)] = x[static_cast<std::size_t>(std::max(n - 2 - k, 0))];
    return out;
}

// Centred framing: padding by nFFT/2 on each side gives (length + 2·(nFFT/2) − nFFT) / hop + 1
// frames, so 24000 samples with nFFT 2048 and hop 300 give 81. Output is band-major (mel[b·frames
// + t]), and input too short for one frame returns a default Mel.
StyleTTS2MelExtractor::Mel StyleTTS2MelExtractor::compute(const std::vector<float>& audio) const {
    const std::vector<float> padded = reflectPad(audio, nFFT_ / 2);
    Mel out;
    if (static_cast<int>(padded.size()) < nFFT_) return out;
    const int frames = (static_cast<int>(padded.size()) - nFFT_) / hopLength_ + 1;
    out.frames = frames;
    out.mel.assign(static_cast<std::size_t>(nMels_) * static_cast<std::size_t>(frames), 0.0f);
    // The transform runs in double precision: the quiet bands of a frame sit near the
    // log floor, where single-precision round-off of the loud bins would show.
    const fftw_plan plan = doubleRealFftPlan(nFFT_);
    // A deleter for unique_ptr, so the FFTW buffers are freed on every exit, exceptions included.
    struct FftwFree {
        void operator()(void* p) const { fftw_free(p); }
    };
    std::unique_ptr<double, FftwFree> frame(fftw_alloc_real(static_cast<std::size_t>(nFFT_)));
    std::unique_ptr<fftw_complex, FftwFree> spectrum(fftw_alloc_complex(static_cast<std::size_t>(nFreqBins_)));
    std::vector<double> power(static_cast<std::size_t>(nFreqBins_), 0.0);
    const float* window = window_.data();
    for (int t = 0; t < frames; ++t) {
        const float* src = padded.data() + static_cast<std::size_t>(t) * static_cast<std::size_t>(hopLength_);
        double* f = frame.get();
        for (int i = 0; i < nFFT_; ++i) f[i] = static_cast<double>(src[i]) * window[i];
        // If planning failed, power stays zero and every value becomes (log(logEps) − mean) / std.
        if (plan) {
            fftw_execute_dft_r2c(plan, f, spectrum.get());
            const fftw_complex* s = spectrum.get();
            for (int k = 0; k < nFreqBins_; ++k) power[static_cast<std::size_t>(k)] = s[k][0] * s[k][0] + s[k][1] * s[k][1];
        }
        for (int b = 0; b < nMels_; ++b) {
            const float* row = melFilterbankFlat_.data() + static_cast<std::size_t>(b) * static_cast<std::size_t>(nFreqBins_);
            double e = 0.0;
            const auto [first, end] = bandSpans_[static_cast<std::size_t>(b)];
            for (int k = first; k < end; ++k) e += static_cast<double>(row[k]) * power[static_cast<std::size_t>(k)];
            // Power spectrum pooled by the filter, then log with an epsilon floor and normalized
            // as (log − mean) / std.
            out.mel[static_cast<std::size_t>(b) * static_cast<std::size_t>(frames) + static_cast<std::size_t>(t)] =
                static_cast<float>((std::log(static_cast<double>(logEps_) + e) - mean_) / std_);
        }
    }
    return out;
}

// Interpolates linearly in sigma^(1/rho) from sigmaMax down to sigmaMin, raises back to the power
// rho, and appends a final 0. numSteps 2 gives [sigmaMax, sigmaMin, 0], and fewer than 2 gives
// [sigmaMax, 0].
std::vector<double> StyleTTS2DiffusionSchedule::karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho) {
    std::vector<double> out;
    if (numSteps < 2) return {sigmaMax, 0.0};
    const double maxInv = std::pow(sigmaMax, 1.0 / rho), minInv = std::pow(sigmaMin, 1.0 / rho);
    for (int i = 0; i < numSteps; ++i)
        out.push_back(std::pow(maxInv + static_cast<double>(i) / (numSteps - 1) * (minInv - maxInv), rho));
    out.push_back(0.0);
    return out;
}

// Advances the state by a fixed increment and mixes it; the top 53 bits scaled by 2^-53 give a
// value in [0, 1), so the same seed always replays the same sequence. Zero is a possible result.
double StyleTTS2NoiseSource::nextUniform() {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

// Box–Muller using only the cosine output, so each sample consumes two uniforms. A zero uniform is
// replaced by a tiny positive value so the log stays finite.
float StyleTTS2NoiseSource::nextGaussian() {
    double u1 = nextUniform();
    double u2 = nextUniform();
    if (u1 == 0.0) u1 = 2.2250738585072014e-308;
    if (u2 == 0.0) u2 = 2.2250738585072014e-308;
    return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2));
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(int count) {
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) out.push_back(nextGaussian());
    return out;
}

// Each token's duration is the rounded sum of sigmoids over its C channels, and only batch index 0
// is read. A sum of 3.4 gives 3, and any rounded value below 2 becomes 1, so every token gets at
// least one frame.
std::vector<int> StyleTTS2GlueOps::roundDurations(const ml::MultiArray& logits) {
    const auto& shape = logits.shape();
    if (shape.size() != 3)
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", ml::describeShape(shape));
    const std::size_t T = shape[1], C = shape[2];
    std::vector<int> out;
    out.reserve(T);
    for (std::size_t t = 0; t < T; ++t) {
        float s = 0.0f;
        for (std::size_t c = 0; c < C; ++c) {
            const float x = static_cast<float>(logits.value({0, t, c}));
            s += 1.0f / (1.0f + std::exp(-x));
        }
        const float d = std::round(s);
        out.push_back(d >= 2.0f ? static_cast<int>(d) : 1);
    }
    return out;
}

// Builds a row-major [token][frame] one-hot matrix in which each token covers a consecutive run;
// durations [2,1,3] give 6 frames, with token 0 on frames 0–1, token 1 on frame 2 and token 2 on
// frames 3–5. Negative durations count as 0.
StyleTTS2GlueOps::Alignment StyleTTS2GlueOps::buildAlignmentMatrix(const std::vector<int>& durations) {
    Alignment a;
    for (int d : durations) a.totalFrames += std::max(d, 0);
    a.matrix.assign(durations.size() * static_cast<std::size_t>(a.totalFrames), 0.0f);
    int start = 0;
    for (std::size_t i = 0; i < durations.size(); ++i) {
        for (int f = start; f < start + std::max(durations[i], 0); ++f)
            a.matrix[i * static_cast<std::size_t>(a.totalFrames) + static_cast<std::size_t>(f)] = 1.0f;
        start += std::max(durations[i], 0);
    }
    return a;
}

// Multiplies [channels × realN] features by the [realN × totalFrames] alignment, which repeats
// each token's feature column over its frames. The inputs only need at least the required counts,
// so trailing extra data is ignored.
std::vector<float> StyleTTS2GlueOps::matmulAligned(const std::vector<float>& features, int channels, int realN,
                                                   const std::vector<float>& alignment, int totalFrames) {
    using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    std::vector<float> out(static_cast<std::size_t>(channels) * static_cast<std::size_t>(totalFrames), 0.0f);
    // Non-positive sizes return the zero-filled buffer without touching the inputs.
    if (channels <= 0 || realN <= 0 || totalFrames <= 0) return out;
    if (features.size() < static_cast<std::size_t>(channels) * static_cast<std::size_t>(realN) ||
        alignment.size() < static_cast<std::size_t>(realN) * static_cast<std::size_t>(totalFrames))
        throw StyleTTS2Error::invalidTensorShape("alignment", std::to_string(channels) + "x" + std::to_string(realN),
                                                 "count=" + std::to_string(features.size()));
    Eigen::Map<const RowMajor> f(features.data(), channels, realN);
    Eigen::Map<const RowMajor> a(alignment.data(), realN, totalFrames);
    Eigen::Map<RowMajor> r(out.data(), channels, totalFrames);
    r.noalias() = f * a;
    return out;
}

// Row-major rows×cols in, row-major cols×rows out.
std::vector<float> StyleTTS2GlueOps::transposeLast2D(const std::vector<float>& x, int rows, int cols) {
    std::vector<float> out(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            out[static_cast<std::size_t>(c) * static_cast<std::size_t>(rows) + static_cast<std::size_t>(r)] =
                x[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c)];
    return out;
}

// Shifts each channel right by one frame and repeats the first, so [a,b,c] becomes [a,a,b]. x is
// taken as channels·frames values laid out channel-major.
std::vector<float> StyleTTS2GlueOps::hifiganShift(const std::vector<float>& x, int channels, int frames) {
    std::vector<float> out(x.size());
    if (frames <= 0) return out;
    for (int c = 0; c < channels; ++c) {
        const float* src = x.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(frames);
        float* dst = out.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(frames);
        dst[0] = src[0];
        std::copy(src, src + frames - 1, dst + 1);
    }
    return out;
}

// The first 128 values blend with alpha into ref128 and the next 128 with beta into s128; 1 takes
// the predicted style only and 0 the reference only, so alpha 0.3 gives 0.3·pred + 0.7·ref.
// Missing entries read as 0.
StyleTTS2GlueOps::BlendedStyle StyleTTS2GlueOps::blendStyle(const std::vector<float>& sPred256,
                                                            const std::vector<float>& refS256, float alpha, float beta) {
    BlendedStyle b;
    b.ref128.resize(128);
    b.s128.resize(128);
    auto at = [](const std::vector<float>& v, std::size_t i) { return i < v.size() ? v[i] : 0.0f; };
    for (std::size_t i = 0; i < 128; ++i) {
        b.ref128[i] = alpha * at(sPred256, i) + (1 - alpha) * at(refS256, i);
        b.s128[i] = beta * at(sPred256, 128 + i) + (1 - beta) * at(refS256, 128 + i);
    }
    return b;
}

namespace {
// The product of the raw dims must equal the value count, so shape [1, 3, 4] needs 12 values.
// Negative dims become 0 in the stored shape, and an empty shape needs one value and is stored as
// [1].
template <class T>
ml::MultiArray makeStyleTts2Array(const std::vector<T>& values, const std::vector<std::int64_t>& shape, ml::MultiArrayDataType type) {
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    ml::Shape s;
    for (auto d : shape) s.push_back(static_cast<std::size_t>(std::max<std::int64_t>(d, 0)));
    if (count != static_cast<std::int64_t>(values.size()))
        throw StyleTTS2Error::invalidTensorShape("tensor", ml::describeShape(s), "len=" + std::to_string(values.size()));
    if (s.empty()) s.push_back(1);
    ml::MultiArray a(s, type);
    a.assign(std::span<const T>(values.data(), values.size()));
    return a;
}
}  // namespace

ml::MultiArray StyleTTS2MultiArray::makeFloat32(const std::vector<float>& values, const std::vector<std::int64_t>& shape) {
    return makeStyleTts2Array(values, shape, ml::MultiArrayDataType::float32);
}

ml::MultiArray StyleTTS2MultiArray::makeInt32(const std::vector<std::int32_t>& values,
                                              const std::vector<std::int64_t>& shape) {
    return makeStyleTts2Array(values, shape, ml::MultiArrayDataType::int32);
}

// Copies the dims into int64 values for callers that work with the signed shape type.
std::vector<std::int64_t> StyleTTS2MultiArray::shape(const ml::MultiArray& array) {
    return {array.shape().begin(), array.shape().end()};
}

std::vector<float> StyleTTS2MultiArray::extractFloats(const ml::MultiArray& array) { return array.toVector<float>(); }

}  // namespace sonorin
