/*
 * Declares the Diarizer implementation for Sortformer with the private helpers and buffers of its
 * streaming path. Its data splits into three parts: the model's carried state (state_), the sample
 * and feature buffers with their chunk cursor, and the session counters used to cut results at the
 * real audio's end. reset replaces all three; enrollSpeaker clears the buffers and counters but
 * keeps state_.
 */
#pragma once
// The Sortformer streaming diarizer: audio in pieces (or a whole recording) becomes
// log-mel features, chunks with left and right context, model calls that carry a
// speaker cache and FIFO, and per-frame probabilities for its timeline. One lock guards
// every public operation, model inference included (order: diarizer, timeline, speaker).
#include <memory>
#include <mutex>

#include "Sonorin/Diarization/Streaming/Diarizer.h"
#include "Sonorin/Diarization/Streaming/SortformerCore.h"
#include "Sonorin/Shared/AudioLogMel.h"

namespace sonorin {

class SortformerDiarizer final : public Diarizer {
public:
    explicit SortformerDiarizer(SortformerConfig config = SortformerConfig::defaults(),
                                DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::sortformerDefault());

    void initialize(const std::filesystem::path& mainModelPath);
    void initialize(SortformerModels models);

    const SortformerConfig& config() const { return config_; }
    SortformerStreamingState state() const;

    bool isAvailable() const override;
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override { return config_.sampleRate; }
    // Model frames per second: sample rate divided by subsampling factor times mel stride. For
    // example, 16000 Hz with a factor of 8 and a stride of 160 gives 12.5, one frame per 80 ms.
    std::optional<double> modelFrameHz() const override {
        return static_cast<double>(config_.sampleRate) / (static_cast<double>(config_.subsamplingFactor) * config_.melStride);
    }
    std::optional<std::int64_t> numSpeakers() const override { return config_.numSpeakers; }
    std::shared_ptr<DiarizerTimeline> timeline() const override;

    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;
    // Runs every chunk the buffered features allow and adds its confirmed frames to the timeline;
    // returns nothing when no chunk produced confirmed frames.
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    // Every sample given is diarized: the end is flushed with silence and the result cut
    // at the last frame the audio reaches.
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate = std::nullopt,
                                                      std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                                      bool finalizeOnCompletion = true,
                                                      const DiarizerProgressCallback& progress = {}) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                      std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                                      bool finalizeOnCompletion = true,
                                                      const DiarizerProgressCallback& progress = {}) override;
    void reset() override;
    void cleanup() override;
    // Returns null, with a warning logged, when the clip is empty, too short for one chunk, has no
    // speech, or matches a named speaker without permission to overwrite it.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName = false) override;
    // Flushes the buffered end with silence, so that the last samples are diarized too.
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    std::vector<float> normalizeSamples(std::span<const float> samples, std::optional<double> rate) const;
    // Helpers ending in Locked read and change the buffers below and expect lock_ to be held
    // already; they never take it themselves.
    void appendAudioLocked(std::span<const float> samples);
    void resetBuffersLocked(bool keepingSpeakers);
    void preprocessAudioToFeatureTargetLocked(std::int64_t targetFeatureFrames);
    void startStreamLocked();
    std::int64_t streamingTargetLocked() const;
    std::optional<std::pair<std::vector<float>, std::int64_t>> getNextChunkFeaturesLocked();
    std::optional<DiarizerChunkResult> makeStreamingChunkLocked();
    std::optional<DiarizerTimelineUpdate> processLocked(bool updateTimeline);
    StreamingUpdateResult runChunkLocked(const std::vector<float>& features, std::int64_t length,
                                         std::int64_t leftContext, std::int64_t rightContext);
    // Real audio samples rounded up to whole model frames; used to cut flush output at the end of
    // the audio.
    std::int64_t realFrameCount(std::int64_t samples) const;

    // mutable so the const getters can take it too.
    mutable std::mutex lock_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    SortformerStreamingState state_;
    std::int64_t numFramesProcessed_ = 0;
    // Caller-supplied samples in the current session, excluding the 256-zero lead and any flush
    // silence.
    std::int64_t realSamplesReceived_ = 0;
    // Set once finalizeSession has run, blocking a second run until a reset.
    bool finalized_ = false;
    SortformerConfig config_;
    AppLogger logger_{"SortformerDiarizerPipeline"};
    SortformerStateUpdater stateUpdater_;
    std::optional<SortformerModels> models_;
    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    // Samples not yet consumed into mel frames; frame i of the session stays centred on sample 160
    // × i because only whole hops are ever dropped.
    std::vector<float> audioBuffer_;
    float lastAudioSample_ = 0;
    // Frame-major mel frames, 128 values each; the frames before startFeat_ are the left context
    // kept for the next chunk.
    std::vector<float> featureBuffer_;
    // Index in featureBuffer_ of the next chunk's first core frame; it moves back whenever old
    // frames are erased.
    std::int64_t startFeat_ = 0;
    // Chunks run this session; zero means the next streaming chunk gets no left context.
    std::int64_t diarizerChunkIndex_ = 0;
    // False until the first append of a session seeds the leading zeros.
    bool streamStarted_ = false;
};

}  // namespace sonorin
