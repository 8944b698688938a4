/*
 * Turns audio samples into normalised log-mel frames. The constructor derives everything fixed
 * from the config once: the FFT size, the Hann window padded to that size, the mel filter bank
 * with each filter's non-zero bin span, and a cached FFT plan. compute therefore only frames,
 * transforms, sums and normalises. padOrTruncate then fits the rows to a fixed width for a model
 * input.
 */
#include "Sonorin/ASR/Additional/CohereLogMel.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "Sonorin/Shared/FftPlans.h"

namespace sonorin {

namespace {

constexpr float kTwoPi = 6.283185f;
// The mel scale is linear below 1000 Hz and logarithmic above it. Both branches give 15 mel at
// 1000 Hz, and melToHz inverts hzToMel.
constexpr float kHzPerMel = 66.666664f;
constexpr float kLogStep = 0.068751775f;

float hzToMel(float hz) { return hz < 1000.0f ? hz / kHzPerMel : 15.0f + std::log(hz / 1000.0f) / kLogStep; }
float melToHz(float mel) { return mel < 15.0f ? kHzPerMel * mel : 1000.0f * std::exp((mel - 15.0f) * kLogStep); }

// Buffers from fftwf_alloc_* must be released with fftwf_free, the matching deallocator.
struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};

}  // namespace

CohereMelSpectrogram::CohereMelSpectrogram(Config config) : config_(config) {
    if (config.winLength < 2) throw std::invalid_argument("CohereMelSpectrogram: winLength must be at least 2");
    if (config.hopLength < 1) throw std::invalid_argument("CohereMelSpectrogram: hopLength must be positive");
    if (config.nMels < 1) throw std::invalid_argument("CohereMelSpectrogram: nMels must be positive");
    if (config.sampleRate < 1) throw std::invalid_argument("CohereMelSpectrogram: sampleRate must be positive");
    // The bound keeps the doubling loop from overflowing int, since nFFT_ then stops at 2^24 at
    // most.
    if (config.winLength > (1 << 24)) throw std::invalid_argument("CohereMelSpectrogram: winLength is too large");
    // nFFT_ becomes the smallest power of two not below winLength: 400 gives 512, and 512 stays
    // 512.
    nFFT_ = 1;
    while (nFFT_ < config.winLength) nFFT_ *= 2;

    const int w = config.winLength;
    paddedWindow_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
    // The window is centred in the FFT frame. With w = 400 and nFFT 512, the offset is 56, leaving
    // 56 zeros on each side.
    const int offset = (nFFT_ - w) / 2;
    // The Hann window is symmetric because it divides by w − 1, so both ends are zero. Requiring
    // winLength ≥ 2 keeps that divisor non-zero.
    for (int n = 0; n < w; ++n)
        paddedWindow_[static_cast<std::size_t>(offset + n)] =
            0.5f * (1.0f - std::cos(kTwoPi * static_cast<float>(n) / static_cast<float>(w - 1)));

    melFilter_ = slaneyMelFilter(config.sampleRate, nFFT_, config.nMels, config.fMin, config.fMax);
    // Each row's non-zero span is stored so compute sums only those bins. An all-zero row gets the
    // empty span (size, size).
    for (const auto& row : melFilter_) {
        int first = 0, last = static_cast<int>(row.size());
        while (first < last && row[static_cast<std::size_t>(first)] == 0.0f) ++first;
        while (last > first && row[static_cast<std::size_t>(last - 1)] == 0.0f) --last;
        filterSpans_.emplace_back(first, last);
    }
    // compute runs this plan on its own fftwf_alloc buffers, which carry FFTW's alignment, so
    // new-array execution fits the plan.
    plan_ = cachedRealFftPlan(nFFT_);
    if (!plan_) throw std::runtime_error("FFT setup failed for n=" + std::to_string(nFFT_));
}

CohereMelSpectrogram::~CohereMelSpectrogram() = default;

std::vector<std::vector<float>> CohereMelSpectrogram::slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin,
                                                                      float fMax) {
    // nMels + 2 edges are spaced evenly in mel between fMin and fMax. Filter i rises from edge i
    // to its peak at edge i+1 and falls to edge i+2.
    const int bins = nFFT / 2 + 1;
    const float melMin = hzToMel(fMin), melMax = hzToMel(fMax);
    std::vector<float> hz(static_cast<std::size_t>(nMels + 2));
    for (int j = 0; j < nMels + 2; ++j)
        hz[static_cast<std::size_t>(j)] =
            melToHz(melMin + static_cast<float>(j) * (melMax - melMin) / static_cast<float>(nMels + 1));
    std::vector<std::vector<float>> filter(static_cast<std::size_t>(nMels), std::vector<float>(bins, 0.0f));
    for (int i = 0; i < nMels; ++i) {
        const float left = hz[static_cast<std::size_t>(i)], centre = hz[static_cast<std::size_t>(i + 1)],
                    right = hz[static_cast<std::size_t>(i + 2)];
        float d1 = centre - left, d2 = right - centre;
        // These floors prevent division by zero when adjacent edges coincide.
        if (d1 <= 1e-10f) d1 = 1e-10f;
        if (d2 <= 1e-10f) d2 = 1e-10f;
        const float width = right - left;
        // Scaling by 2/(right − left) gives each triangle unit area, with peak height 2/width.
        const float norm = width <= 1e-10f ? 2e10f : 2.0f / width;
        auto& row = filter[static_cast<std::size_t>(i)];
        for (int k = 0; k < bins; ++k) {
            // This is the frequency of bin k. At 16000 Hz with nFFT 512, bin 32 is 1000 Hz.
            const float f = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
            float weight = 0.0f;
            if (!(f < left || f > right)) weight = f <= centre ? (f - left) / d1 : (right - f) / d2;
            row[static_cast<std::size_t>(k)] = weight * norm;
        }
    }
    return filter;
}

std::int64_t CohereMelSpectrogram::validFrameCount(std::int64_t samples) const {
    // Negative sample counts give 0. For example, 16000 samples at hop 160 give 100 frames.
    return std::max<std::int64_t>(0, samples) / config_.hopLength;
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
    const std::int64_t n = static_cast<std::int64_t>(audio.size());
    const std::int64_t hop = config_.hopLength;
    // Padding half an FFT of zeros on each side centres frame t on sample t·hop.
    const std::int64_t pad = nFFT_ / 2;

    // Pre-emphasis into the zero-padded signal.
    std::vector<float> padded(static_cast<std::size_t>(n + 2 * pad), 0.0f);
    float* y = padded.data() + pad;
    // Pre-emphasis computes y[i] = x[i] − a·x[i−1]. The first sample is copied unchanged, and a
    // single sample is never emphasised.
    const bool emphasise = config_.preemph != 0.0f && n >= 2;
    for (std::int64_t i = 0; i < n; ++i)
        y[i] = emphasise && i > 0 ? audio[static_cast<std::size_t>(i)] - config_.preemph * audio[static_cast<std::size_t>(i - 1)]
                                  : audio[static_cast<std::size_t>(i)];

    // With 16000 samples, nFFT 512 and hop 160, (16000 + 512 − 512)/160 + 1 = 101 frames, of which
    // 100 are valid. Empty audio gives one frame with validFrames 0.
    const std::int64_t frames = (n + 2 * pad - nFFT_) / hop + 1;
    const int valid = static_cast<int>(std::min<std::int64_t>(n / hop, frames));
    const int bins = nFFT_ / 2 + 1;

    Output out;
    out.validFrames = valid;
    out.mel.assign(static_cast<std::size_t>(config_.nMels), std::vector<float>(static_cast<std::size_t>(frames), 0.0f));

    std::unique_ptr<float, FftwFree> frame(fftwf_alloc_real(static_cast<std::size_t>(nFFT_)));
    std::unique_ptr<fftwf_complex, FftwFree> spectrum(fftwf_alloc_complex(static_cast<std::size_t>(bins)));
    std::vector<float> power(static_cast<std::size_t>(bins));
    // When the power is exactly 2, the code sums squares directly and skips sqrt and pow.
    const bool squared = config_.magPower == 2.0f;
    for (std::int64_t t = 0; t < frames; ++t) {
        const float* src = padded.data() + t * hop;
        for (int i = 0; i < nFFT_; ++i) frame.get()[i] = src[i] * paddedWindow_[static_cast<std::size_t>(i)];
        fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), frame.get(), spectrum.get());
        for (int k = 0; k < bins; ++k) {
            const float re = spectrum.get()[k][0], im = spectrum.get()[k][1];
            float magnitude;
            // The DC and Nyquist bins of a real transform have no imaginary part, so their
            // magnitude is |re|.
            if (k == 0 || k == nFFT_ / 2) {
                magnitude = std::fabs(re);
                power[static_cast<std::size_t>(k)] = squared ? magnitude * magnitude : std::pow(magnitude, config_.magPower);
            } else if (squared) {
                power[static_cast<std::size_t>(k)] = re * re + im * im;
            } else {
                magnitude = std::sqrt(re * re + im * im);
                power[static_cast<std::size_t>(k)] = std::pow(magnitude, config_.magPower);
            }
        }
        for (int m = 0; m < config_.nMels; ++m) {
            const auto& weights = melFilter_[static_cast<std::size_t>(m)];
            const auto [first, last] = filterSpans_[static_cast<std::size_t>(m)];
            float sum = 0.0f;
            for (int k = first; k < last; ++k) sum += weights[static_cast<std::size_t>(k)] * power[static_cast<std::size_t>(k)];
            // The guard keeps the log finite when a filter collects no energy, for example in a
            // silent frame.
            out.mel[static_cast<std::size_t>(m)][static_cast<std::size_t>(t)] = std::log(sum + config_.logZeroGuard);
        }
    }

    for (auto& row : out.mel) {
        // Normalisation runs per mel bin over the valid frames only, using the sample standard
        // deviation (divisor valid − 1). With one valid frame, that frame keeps its raw log value.
        if (valid >= 2) {
            float sum = 0.0f;
            for (int t = 0; t < valid; ++t) sum += row[static_cast<std::size_t>(t)];
            const float mean = sum / static_cast<float>(valid);
            float squares = 0.0f;
            for (int t = 0; t < valid; ++t) {
                const float d = row[static_cast<std::size_t>(t)] - mean;
                squares += d * d;
            }
            float s = std::sqrt(squares / static_cast<float>(valid - 1));
            // A non-finite deviation becomes 0, which leaves cmvnEpsilon alone as the divisor.
            if (!std::isfinite(s)) s = 0.0f;
            const float scale = config_.cmvnEpsilon + s;
            for (int t = 0; t < valid; ++t) row[static_cast<std::size_t>(t)] = (row[static_cast<std::size_t>(t)] - mean) / scale;
        }
        // Every frame past the real audio is zeroed. With valid 0, this zeroes the whole row.
        std::fill(row.begin() + valid, row.end(), 0.0f);
    }
    return out;
}

// The width is read from the first row, and every row is cut or extended to fixed. The returned
// length is validFrames clamped to [0, fixed]: 4000 columns with 3800 valid and fixed 3500 give
// 3500 columns and length 3500. An empty mel returns length 0.
std::pair<std::vector<std::vector<float>>, int> CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>> mel,
                                                                                    int validFrames, int fixedFrames) {
    if (mel.empty()) return {std::move(mel), 0};
    const int fixed = std::max(fixedFrames, 0);
    const int length = std::max(std::min(fixed, validFrames), 0);
    const std::size_t columns = mel.front().size();
    if (columns == static_cast<std::size_t>(fixed)) return {std::move(mel), length};
    if (columns > static_cast<std::size_t>(fixed)) {
        for (auto& row : mel) row.resize(std::min(row.size(), static_cast<std::size_t>(fixed)));
    } else {
        const std::size_t extra = static_cast<std::size_t>(fixed) - columns;
        for (auto& row : mel) row.insert(row.end(), extra, 0.0f);
    }
    return {std::move(mel), length};
}

}  // namespace sonorin
