/*
 * Turns mono float audio into log-mel features. The constructor precomputes a Hann window, a
 * triangular mel filterbank (with a flat copy and each band's non-zero bin range) and FFTW
 * scratch. Every compute path then frames the signal, windows it, takes a real-DFT power spectrum
 * through powerSpectrum, sums it through the filterbank and applies a floored log through
 * compress. The two flat layouts share computeFlatImpl, which pre-emphasises into padded_ and
 * reuses frame_, spectrum_ and powerSpec_. compute() allocates its own transform scratch on each
 * call and sums whole filterbank rows.
 */
#include "Sonorin/Shared/AudioLogMel.h"
#include "Sonorin/Shared/FftPlans.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sonorin {

namespace {

constexpr float kMelBreak = 15.000001f;      // 1000 ÷ (200 / 3) in single precision
constexpr float kHzPerMel = 66.666664f;      // 200 / 3 in single precision
// Natural-log width of one mel above the break: 27 mels span a factor of 6.4, so hzToMel(6400) =
// 15 + 27 = 42.
const float kLogStep = static_cast<float>(std::log(6.4) / 27.0);

}  // namespace

float AudioMelSpectrogram::hzToMel(float hz) {
    // Linear part: below 1000 Hz each mel is 200/3 Hz, so 500 Hz gives 7.5 mel; 1000 Hz itself
    // takes the log branch and gives 15.
    if (hz < 1000.0f) return hz / kHzPerMel;
    return kMelBreak + std::log(hz / 1000.0f) / kLogStep;
}

float AudioMelSpectrogram::melToHz(float mel) {
    // Inverse of hzToMel with the same break, so melToHz(42) returns about 6400 Hz.
    if (mel < kMelBreak) return mel * kHzPerMel;
    return std::exp((mel - kMelBreak) * kLogStep) * 1000.0f;
}

std::vector<float> AudioMelSpectrogram::createHannWindow(int length, bool periodic) {
    std::vector<float> w(static_cast<std::size_t>(std::max(0, length)));
    // Periodic windows divide by length, symmetric ones by length − 1: length 4 gives 0, 0.5, 1,
    // 0.5 periodic and 0, 0.75, 0.75, 0 symmetric. A length of 0 or less yields an empty vector.
    const float d = static_cast<float>(periodic ? length : length - 1);
    for (int n = 0; n < length; ++n) {
        float x = static_cast<float>(n) * 6.283185f;
        x = x / d;
        w[static_cast<std::size_t>(n)] = 0.5f * (1.0f - std::cos(x));
    }
    return w;
}

std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                          float fMin, float fMax) {
    const int bins = nFFT / 2 + 1;
    const float a = hzToMel(fMin), b = hzToMel(fMax);
    std::vector<float> hz(static_cast<std::size_t>(nMels + 2));
    for (int i = 0; i < nMels + 2; ++i) {
        // Spaces nMels + 2 edges evenly in mel between fMin and fMax; band i uses edges i, i+1 and
        // i+2 as its lower foot, peak and upper foot.
        float m = a + ((b - a) * static_cast<float>(i)) / static_cast<float>(nMels + 1);
        hz[static_cast<std::size_t>(i)] = melToHz(m);
    }
    std::vector<float> binHz(static_cast<std::size_t>(bins));
    // Centre frequency of bin j; with 16000 Hz and nFFT 512 the bins are 31.25 Hz apart.
    for (int j = 0; j < bins; ++j)
        binHz[static_cast<std::size_t>(j)] =
            (static_cast<float>(sampleRate) * static_cast<float>(j)) / static_cast<float>(nFFT);
    std::vector<std::vector<float>> bank(static_cast<std::size_t>(nMels), std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
    for (int i = 0; i < nMels; ++i) {
        const float lo = hz[static_cast<std::size_t>(i)], mid = hz[static_cast<std::size_t>(i) + 1],
                    hi = hz[static_cast<std::size_t>(i) + 2];
        // Area normalisation: with a peak of 2 / (hi − lo), each triangle encloses unit area, so
        // wider high bands get lower peaks.
        const float e = 2.0f / (hi - lo);
        auto& row = bank[static_cast<std::size_t>(i)];
        for (int j = 0; j < bins; ++j) {
            const float f = binHz[static_cast<std::size_t>(j)];
            // A bin exactly at the peak takes the falling branch with weight e; bins outside [lo,
            // hi] keep weight 0.
            if (lo <= f && f < mid)
                row[static_cast<std::size_t>(j)] = e * (f - lo) / (mid - lo);
            else if (mid <= f && f <= hi)
                row[static_cast<std::size_t>(j)] = e * (hi - f) / (hi - mid);
        }
    }
    return bank;
}

// A padTo below 2 is stored as 1, so the layout is never rounded up; fMax is fixed at half the
// sample rate and fMin at 0.
AudioMelSpectrogram::AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength, int winLength,
                                         float preemph, int padTo, float logFloor, LogFloorMode logFloorMode,
                                         bool windowPeriodic)
    : sampleRate_(sampleRate),
      nFFT_(nFFT),
      hopLength_(hopLength),
      winLength_(winLength),
      fMax_(static_cast<float>(sampleRate) * 0.5f),
      preemph_(preemph),
      logFloor_(logFloor),
      logFloorMode_(logFloorMode),
      nMels_(nMels),
      padTo_(padTo < 2 ? 1 : padTo),
      windowPeriodic_(windowPeriodic) {
    // Broken preconditions would divide by zero or write windowed samples outside the
    // transform frame; refuse them here instead.
    if (hopLength_ <= 0) throw std::invalid_argument("AudioMelSpectrogram: hopLength must be positive");
    if (nFFT_ < 0 || winLength_ < 0 || nMels_ < 0)
        throw std::invalid_argument("AudioMelSpectrogram: sizes must not be negative");
    if (winLength_ > nFFT_) throw std::invalid_argument("AudioMelSpectrogram: winLength must not exceed nFFT");
    hannWindow_ = createHannWindow(winLength_, windowPeriodic_);
    melFilterbank_ = createMelFilterbank(nFFT_, nMels_, sampleRate_, 0.0f, fMax_);
    const int bins = nFFT_ / 2 + 1;
    melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels_) * static_cast<std::size_t>(bins));
    for (auto& row : melFilterbank_) {
        melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
        // Trims zero weights from both ends. A band whose weights are all zero ends with first =
        // last = bins, so applyFilterbank sums nothing for it and stores the log of the floor.
        int first = 0;
        while (first < bins && row[static_cast<std::size_t>(first)] == 0.0f) ++first;
        int last = bins;
        while (last > first && row[static_cast<std::size_t>(last) - 1] == 0.0f) --last;
        bandRanges_.emplace_back(first, last);
    }
    // With nFFT 0 no plan or scratch exists; powerSpectrum then returns zero power and the frame
    // loops write nothing into the frame.
    if (nFFT_ > 0) {
        plan_ = cachedRealFftPlan(nFFT_);
        frame_ = fftwf_alloc_real(static_cast<std::size_t>(nFFT_));
        spectrum_ = fftwf_alloc_complex(static_cast<std::size_t>(bins));
        std::fill(frame_, frame_ + nFFT_, 0.0f);
    }
    powerSpec_.assign(static_cast<std::size_t>(std::max(bins, 0)), 0.0f);
}

AudioMelSpectrogram::~AudioMelSpectrogram() {
    if (frame_) fftwf_free(frame_);
    if (spectrum_) fftwf_free(spectrum_);
}

void AudioMelSpectrogram::powerSpectrum(const float* frame, float* power, float* work, void* spectrum) const {
    const int bins = nFFT_ / 2 + 1;
    if (!plan_) {
        std::fill(power, power + bins, 0.0f);
        return;
    }
    // Both callers pass the frame as its own work buffer, so no copy happens there. Both also
    // allocate work and spectrum with fftwf_alloc_*, which keeps them FFTW-aligned for the
    // new-array execute call.
    if (work != frame) std::memcpy(work, frame, sizeof(float) * static_cast<std::size_t>(nFFT_));
    auto* out = static_cast<fftwf_complex*>(spectrum);
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), work, out);
    // Squared magnitude without any 1/nFFT scaling: a 512-point frame of ones would give 512² =
    // 262144 in bin 0.
    for (int k = 0; k < bins; ++k) {
        const float re = out[k][0], im = out[k][1];
        power[k] = re * re + im * im;
    }
}

float AudioMelSpectrogram::compress(float v) const {
    // Additive mode shifts every value by the floor, while clamped mode only lifts values below
    // it. With the default floor, zero power gives about −16.6 in either mode.
    if (logFloorMode_ == LogFloorMode::additive) return std::log(v + logFloor_);
    return std::log(std::max(v, logFloor_));
}

void AudioMelSpectrogram::applyFilterbank(const float* power, float* melOut, std::size_t outStride) const {
    const std::size_t bins = static_cast<std::size_t>(nFFT_ / 2 + 1);
    for (int j = 0; j < nMels_; ++j) {
        const float* row = melFilterbankFlat_.data() + static_cast<std::size_t>(j) * bins;
        float sum = 0.0f;
        // Sums only the band's non-zero range. An outStride of 1 writes a frame's bands next to
        // each other; an outStride of numFrames puts them one row apart.
        for (int k = bandRanges_[static_cast<std::size_t>(j)].first; k < bandRanges_[static_cast<std::size_t>(j)].second; ++k)
            sum += row[k] * power[k];
        melOut[static_cast<std::size_t>(j) * outStride] = compress(sum);
    }
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
    return computeFlatImpl(audio, lastAudioSample, PaddingMode::center, std::nullopt, false);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<int> expectedFrameCount) {
    return computeFlatImpl(audio, lastAudioSample, paddingMode, expectedFrameCount, true);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatImpl(std::span<const float> audio,
                                                                     float lastAudioSample, PaddingMode mode,
                                                                     std::optional<int> expected, bool transposed) {
    const long long c = static_cast<long long>(audio.size());
    // Centre padding adds nFFT/2 zeros on each side; prePadded adds none, so the first window
    // starts at the audio's start plus the centring offset.
    const long long p = mode == PaddingMode::center ? nFFT_ / 2 : 0;
    const long long l = c + 2 * p;
    // With the defaults and 16000 samples, l = 16512 and (16512 − 400) / 160 + 1 = 101 frames.
    long long computed = mode == PaddingMode::center ? (l - winLength_) / hopLength_ + 1
                                                     : std::max(0LL, (c - nFFT_) / hopLength_ + 1);
    long long count = expected ? static_cast<long long>(*expected) : computed;
    // Empty audio or no frames yields one all-zero layout frame with melLength 0, rather than
    // log-floor values.
    if (count < 1 || c == 0) return FlatResult{std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f), 0, 1};

    // Rounds up to a multiple of padTo, so 101 frames with padTo 8 gives 104; frames past
    // melLength stay 0.
    const long long numFrames = (count + padTo_ - 1) / padTo_ * padTo_;
    FlatResult result;
    result.mel.assign(static_cast<std::size_t>(nMels_) * static_cast<std::size_t>(numFrames), 0.0f);
    result.melLength = static_cast<int>(count);
    result.numFrames = static_cast<int>(numFrames);

    // The padded, pre-emphasised signal.
    padded_.assign(static_cast<std::size_t>(l), 0.0f);
    float* y = padded_.data() + p;
    // Pre-emphasis is skipped only on the frame-major path with preemph 0. Otherwise y[k] = x[k] −
    // preemph·x[k−1], with lastAudioSample standing in for x[−1] so that consecutive chunks join
    // without a step.
    const bool emphasise = !(transposed && preemph_ == 0.0f);
    if (emphasise) {
        const float minusP = -preemph_;
        y[0] = audio[0] - preemph_ * lastAudioSample;
        for (long long k = 1; k < c; ++k) {
            float t = audio[static_cast<std::size_t>(k - 1)] * minusP;
            y[k] = t + audio[static_cast<std::size_t>(k)];
        }
    } else {
        std::copy(audio.begin(), audio.end(), y);
    }

    // Places the winLength window in the middle of the nFFT frame. With the defaults the offset is
    // 56, and under centre padding frame t reads original samples t·160 − 200 through t·160 + 199,
    // centred on t·160.
    const long long offset = (nFFT_ - winLength_) / 2;
    for (long long t = 0; t < count; ++t) {
        // Cleared for every frame so that the bins outside the window, and any tail past the
        // signal, are zero whatever the previous transform left in this buffer.
        std::fill(frame_, frame_ + nFFT_, 0.0f);
        const long long start = t * hopLength_ + offset;
        // Clamps the window at the end of the padded signal. For frames beyond it, such as those
        // added by an expected count larger than the computed one, n is zero or negative and the
        // frame stays silent.
        const long long n = std::min<long long>(winLength_, l - start);
        for (long long j = 0; j < n; ++j)
            frame_[offset + j] = padded_[static_cast<std::size_t>(start + j)] * hannWindow_[static_cast<std::size_t>(j)];
        powerSpectrum(frame_, powerSpec_.data(), frame_, spectrum_);
        if (transposed) {
            applyFilterbank(powerSpec_.data(), result.mel.data() + t * nMels_, 1);
        } else {
            applyFilterbank(powerSpec_.data(), result.mel.data() + t, static_cast<std::size_t>(numFrames));
        }
    }
    return result;
}

AudioMelSpectrogram::NestedResult AudioMelSpectrogram::compute(std::span<const float> audio) const {
    NestedResult result;
    const long long c = static_cast<long long>(audio.size());
    // No padding here; the division truncates, so 300 samples with the defaults still give one
    // frame, and the idx < c check reads its missing samples as zero.
    const long long frames = (c - winLength_) / hopLength_ + 1;
    if (frames <= 0) return result;
    const int bins = nFFT_ / 2 + 1;
    float* work = fftwf_alloc_real(static_cast<std::size_t>(std::max(nFFT_, 1)));
    fftwf_complex* spectrum = fftwf_alloc_complex(static_cast<std::size_t>(std::max(bins, 1)));
    std::vector<float> power(static_cast<std::size_t>(bins));
    std::vector<std::vector<float>> rows(static_cast<std::size_t>(nMels_), std::vector<float>(static_cast<std::size_t>(frames)));
    for (long long t = 0; t < frames; ++t) {
        std::fill(work, work + nFFT_, 0.0f);
        // Unlike the flat path, the window starts at index 0 of the transform frame rather than at
        // the centring offset.
        for (int j = 0; j < winLength_; ++j) {
            long long idx = t * hopLength_ + j;
            if (idx < c) work[j] = audio[static_cast<std::size_t>(idx)] * hannWindow_[static_cast<std::size_t>(j)];
        }
        powerSpectrum(work, power.data(), work, spectrum);
        for (int m = 0; m < nMels_; ++m) {
            const auto& row = melFilterbank_[static_cast<std::size_t>(m)];
            // Sums whole rows of melFilterbank_ rather than the band ranges over the flat copy.
            const std::size_t len = std::min(row.size(), power.size());
            float sum = 0.0f;
            for (std::size_t k = 0; k < len; ++k) sum += row[k] * power[k];
            rows[static_cast<std::size_t>(m)][static_cast<std::size_t>(t)] = compress(sum);
        }
    }
    fftwf_free(work);
    fftwf_free(spectrum);
    // The nested result has one outer element, so callers index mel[0][band][frame].
    result.mel.push_back(std::move(rows));
    result.melLength = static_cast<int>(frames);
    return result;
}

}  // namespace sonorin
