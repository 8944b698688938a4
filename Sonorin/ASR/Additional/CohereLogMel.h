#pragma once
// The Cohere encoder's log-mel features: pre-emphasis, half an FFT of zeros on both
// sides, a symmetric Hann window centred in the FFT frame, the magnitude spectrum raised
// to a power, a Slaney mel bank with unit-area triangles, the natural logarithm with a
// guard, and per-bin mean and variance normalisation over the frames of real audio; the
// frames after them are zero.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace sonorin {

class CohereMelSpectrogram {
public:
    // Every value comes from the caller; there are no defaults.
    struct Config {
        int sampleRate;
        int winLength;  // at least 2; decides the FFT size
        int hopLength;  // positive
        int nMels;
        float fMin;
        float fMax;
        float preemph;  // 0: none
        float magPower;
        float logZeroGuard;
        float cmvnEpsilon;
    };

    struct Output {
        // nMels rows of F frames.
        std::vector<std::vector<float>> mel;
        int validFrames = 0;
    };

    // Throws std::invalid_argument for a window below 2 samples, a hop or mel count below
    // 1, or a sample rate below 1; std::runtime_error "FFT setup failed for n=…"
    // when the transform cannot be set up.
    explicit CohereMelSpectrogram(Config config);
    ~CohereMelSpectrogram();
    CohereMelSpectrogram(const CohereMelSpectrogram&) = delete;
    CohereMelSpectrogram& operator=(const CohereMelSpectrogram&) = delete;

    const Config& config() const { return config_; }
    int nFFT() const { return nFFT_; }
    const std::vector<float>& paddedWindow() const { return paddedWindow_; }
    const std::vector<std::vector<float>>& melFilter() const { return melFilter_; }

    // max(0, samples) / hop.
    std::int64_t validFrameCount(std::int64_t samples) const;
    Output compute(std::span<const float> audio) const;

    // Every row fitted to `fixedFrames` columns (cut, or zeros appended) and the number of
    // real frames among them.
    static std::pair<std::vector<std::vector<float>>, int> padOrTruncate(std::vector<std::vector<float>> mel,
                                                                         int validFrames, int fixedFrames);

    static std::vector<std::vector<float>> slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin, float fMax);

private:
    Config config_;
    int nFFT_ = 0;
    std::vector<float> paddedWindow_;
    std::vector<std::vector<float>> melFilter_;
    // Per mel row, the first and one past the last bin with a non-zero weight.
    std::vector<std::pair<int, int>> filterSpans_;
    void* plan_ = nullptr;
};

}  // namespace sonorin
