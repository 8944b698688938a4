#pragma once
// Parametrised log-mel spectrogram: optional pre-emphasis, centre padding, a Hann
// window centred in the transform frame, the power spectrum of an unscaled forward
// DFT, a Slaney mel filterbank with area normalisation and a floored natural log.
// Three layouts: mel-major flat, frame-major flat ("transposed") and nested.
//
// The flat operations reuse the object's scratch buffers: one caller at a time per
// instance. compute() only reads the tables.
#include <cmath>
#include <optional>
#include <span>
#include <vector>

namespace sonorin {

class AudioMelSpectrogram {
public:
    enum class PaddingMode { center, prePadded };
    enum class LogFloorMode { additive, clamped };

    struct FlatResult {
        std::vector<float> mel;
        int melLength = 0;  // frames computed
        int numFrames = 0;  // frames of the layout: melLength rounded up to a multiple of padTo
    };
    struct NestedResult {
        // One outer element holding nMels rows, row j being band j over the frames.
        std::vector<std::vector<std::vector<float>>> mel;
        int melLength = 0;
    };

    // hopLength > 0, winLength <= nFFT and no negative size, else std::invalid_argument.
    explicit AudioMelSpectrogram(int sampleRate = 16000, int nMels = 128, int nFFT = 512, int hopLength = 160,
                                 int winLength = 400, float preemph = 0.97f, int padTo = 1,
                                 float logFloor = 5.9604645e-8f, LogFloorMode logFloorMode = LogFloorMode::additive,
                                 bool windowPeriodic = false);
    ~AudioMelSpectrogram();
    AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
    AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

    // Mel-major (band j of frame t at j × numFrames + t), centre padding.
    // `lastAudioSample` is the sample before `audio` in the stream (0 at its start).
    FlatResult computeFlat(std::span<const float> audio, float lastAudioSample = 0);
    // Frame-major (band j of frame t at t × nMels + j). An expected frame count
    // overrides the computed one (extra frames are computed from silence).
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                                     std::optional<int> expectedFrameCount = std::nullopt);
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample = 0) {
        return computeFlatTransposed(audio, lastAudioSample, PaddingMode::center, std::nullopt);
    }
    // Nested layout, without pre-emphasis and without padding.
    NestedResult compute(std::span<const float> audio) const;

    static std::vector<float> createHannWindow(int length, bool periodic);
    static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                               float fMax);
    static float hzToMel(float hz);
    static float melToHz(float mel);

    int sampleRate() const { return sampleRate_; }
    int nFFT() const { return nFFT_; }
    int hopLength() const { return hopLength_; }
    int winLength() const { return winLength_; }
    float fMin() const { return 0.0f; }
    float fMax() const { return fMax_; }
    float preemph() const { return preemph_; }
    float logFloor() const { return logFloor_; }
    LogFloorMode logFloorMode() const { return logFloorMode_; }
    float padValue() const { return 0.0f; }
    int nMels() const { return nMels_; }
    int padTo() const { return padTo_; }
    bool windowPeriodic() const { return windowPeriodic_; }
    const std::vector<float>& hannWindow() const { return hannWindow_; }
    const std::vector<std::vector<float>>& melFilterbank() const { return melFilterbank_; }
    const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

private:
    FlatResult computeFlatImpl(std::span<const float> audio, float lastAudioSample, PaddingMode mode,
                               std::optional<int> expected, bool transposed);
    // Power spectrum of `frame` (nFFT values) into `power` (nFFT / 2 + 1 values).
    void powerSpectrum(const float* frame, float* power, float* work, void* spectrum) const;
    void applyFilterbank(const float* power, float* melOut, std::size_t outStride) const;
    float compress(float v) const;

    int sampleRate_;
    int nFFT_;
    int hopLength_;
    int winLength_;
    float fMax_;
    float preemph_;
    float logFloor_;
    LogFloorMode logFloorMode_;
    int nMels_;
    int padTo_;
    bool windowPeriodic_;
    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    std::vector<float> melFilterbankFlat_;
    // Per band, the first and one-past-last bins with a non-zero weight.
    std::vector<std::pair<int, int>> bandRanges_;
    void* plan_ = nullptr;      // cached FFTW plan for nFFT (shared, not owned)
    float* frame_ = nullptr;    // nFFT, FFTW-aligned scratch
    void* spectrum_ = nullptr;  // nFFT / 2 + 1 complex values, FFTW-aligned scratch
    std::vector<float> powerSpec_;
    std::vector<float> padded_;
};

}  // namespace sonorin
