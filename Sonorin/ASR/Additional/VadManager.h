#pragma once
// The voice-activity detector: one speech probability per 4096-sample chunk (256 ms of
// 16 kHz mono audio) from a recurrent network whose state the caller carries from chunk
// to chunk; speech segments over a whole signal; speech start and end events for a
// stream fed chunk by chunk.
//
// A serialized object: every operation holds the detector's lock, so one detector can
// serve several streams, each passing its own state.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Sonorin/ASR/Additional/VadTypes.h"
#include "Sonorin/Shared/ANEMemory.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AudioConverter.h"
#include "Sonorin/Shared/DownloadUtils.h"

namespace platform::ml {
class Model;
class FeatureProvider;
class MultiArray;
}  // namespace platform::ml

namespace sonorin {

class VadManager {
public:
    static constexpr int sampleRate = 16000;
    static constexpr std::size_t chunkSize = 4096;
    // 64 context samples + one chunk.
    static constexpr std::size_t modelInputLength = VadState::contextLength + chunkSize;

    // Loads the model from the default base directory, downloading it when missing.
    explicit VadManager(VadConfig config = VadConfig::defaults(),
                        const DownloadUtils::ProgressHandler& progressHandler = {});
    // Loads the model from `modelDirectory` (the base directory holding "Models").
    VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
               const DownloadUtils::ProgressHandler& progressHandler = {});
    // Uses the given model; loads nothing.
    VadManager(VadConfig config, std::shared_ptr<platform::ml::Model> vadModel);
    // With `skipModelLoading` a detector without a model: the segmentation of given
    // results works, every inference throws notInitialized. Without it, as the first
    // constructor.
    VadManager(bool skipModelLoading, VadConfig config);

    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    bool isAvailable() const;
    const VadConfig& config() const { return config_; }
    const VadConfig& currentConfig() const { return config_; }

    // The base directory used when none is given: the data folder's "Sonorin".
    static std::filesystem::path getDefaultBaseDirectory();

    // One chunk: 4096 samples are used as they are, a longer chunk is cut to its first
    // 4096, a shorter one is extended with its last sample (zeros when empty). Without a
    // state the initial one is used.
    VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);
    // One result per 4096-sample chunk, in order, the state carried along.
    std::vector<VadResult> processAudioSamples(std::span<const float> samples);
    std::vector<VadResult> process(std::span<const float> samples);
    std::vector<VadResult> process(const std::filesystem::path& audioFile);
    std::vector<VadResult> process(const AudioPCMBuffer& buffer);

    // Speech segments of 16 kHz mono samples.
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaults());
    // Speech segments from per-chunk results of a signal of `totalSamples` samples.
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaults()) const;
    // The samples of each speech segment.
    std::vector<std::vector<float>> segmentSpeechAudio(
        std::span<const float> samples, const VadSegmentationConfig& config = VadSegmentationConfig::defaults());

    VadStreamState makeStreamState() const { return VadStreamState::initial(); }
    // One step of a stream. A chunk of more than 4096 samples is refused with
    // modelProcessingFailed (it could not be heard whole); a failed step leaves the
    // caller's state valid for a retry.
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaults(),
                                          bool returnSeconds = false, int timeResolution = 1);

    // The frame scan with its speech pad: padded speech ranges of a signal of
    // `audioLengthSamples` samples whose frame i (starting at sample i × 4096) has
    // probability `probabilities[i]`.
    static std::vector<SpeechRange> detectSpeechSampleRanges(std::span<const float> probabilities,
                                                             std::int64_t audioLengthSamples, float threshold,
                                                             const VadSegmentationConfig& config);
    // The frame scan alone, before the speech pad.
    static std::vector<SpeechRange> scanSpeechFrames(std::span<const float> probabilities,
                                                     std::int64_t audioLengthSamples, float threshold,
                                                     const VadSegmentationConfig& config);
    // The speech pad of `pad` samples over ranges in order, clamped to 0…length.
    static std::vector<SpeechRange> padSpeechRanges(std::vector<SpeechRange> ranges, std::int64_t pad,
                                                    std::int64_t audioLengthSamples);

    // The first output named exactly like a candidate, else the first whose lower-cased
    // name contains a lower-cased candidate (in the provider's name order); none.
    static std::optional<platform::ml::MultiArray> featureValue(const platform::ml::FeatureProvider& provider,
                                                                const std::vector<std::string>& matchingSubstrings);

private:
    void loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory,
                          const DownloadUtils::ProgressHandler& progressHandler);
    void loadTimed(const std::optional<std::filesystem::path>& baseDirectory,
                   const DownloadUtils::ProgressHandler& progressHandler);
    VadResult processChunkLocked(std::span<const float> chunk, const VadState& inputState);
    std::vector<VadResult> processAudioSamplesLocked(std::span<const float> samples);
    struct ModelOutputs;
    ModelOutputs processUnifiedModel(std::span<const float> chunk, const VadState& inputState,
                                     const platform::ml::Model& model);

    AppLogger logger_{"VadManager"};
    VadConfig config_;
    AudioConverter audioConverter_;
    ANEMemoryOptimizer memoryOptimizer_;
    std::shared_ptr<platform::ml::Model> vadModel_;
    mutable std::mutex lock_;
};

}  // namespace sonorin
