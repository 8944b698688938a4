/*
 * Streaming speaker diarization built on a stepped neural model: LSEENDDiarizer holds a shared
 * LSEENDModel and an LSEENDFeatureProvider session, and passes each step's probabilities on to its
 * DiarizerTimeline. The provider buffers incoming audio and mel frames in two StreamingChunkQueue
 * instances and hands out its own LSEENDInput, which carries the LSEENDState from one step to the
 * next. LSEENDMetadata, read from the model, sets the sizes these pieces use, so the state, queues
 * and input are built from the model's own metadata. Snapshot and rollback let the diarizer return
 * a stream to an earlier point, as a refused enrolment does.
 */
#pragma once
// LS-EEND: the model stepped one chunk at a time with six caller-owned state tensors
// that each step overwrites in place, its configuration read from the model file, the
// streaming feature front end (base-10 log-mel with a cumulative mean, two chunk
// queues, snapshots) and the diarizer that feeds the speaker timeline.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/Model.h"
#include "Sonorin/Diarization/Streaming/Diarizer.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "Sonorin/Shared/ModelNames.h"

namespace sonorin {

// Only declared here; the provider holds these through unique_ptr, so their full definitions are
// needed only where the provider is defined and destroyed.
class AudioMelSpectrogram;
class AudioConverter;

// Carries a Kind so callers can tell setup failures from per-step failures without parsing text;
// the message is also kept apart from what() for direct access.
class LSEENDError : public std::runtime_error {
public:
    enum class Kind { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };
    LSEENDError(Kind kind, std::string message = {});
    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

private:
    Kind kind_;
    std::string message_;
};

// Model configuration that sizes the state tensors, the mel chunks and the decoder mask.
struct LSEENDMetadata {
    std::int64_t chunkSize = 0;
    float frameDurationSeconds = 0;
    std::int64_t maxSpeakers = 0;
    std::int64_t sampleRate = 0;
    std::int64_t maxNspks = 0;
    std::int64_t hopLength = 0;
    std::int64_t winLength = 0;
    std::int64_t nMels = 0;
    std::int64_t contextSize = 0;
    std::int64_t subsampling = 0;
    std::int64_t convDelay = 0;
    std::int64_t nUnits = 0;
    std::int64_t nHeads = 0;
    std::int64_t encNLayers = 0;
    std::int64_t decNLayers = 0;
    std::int64_t convKernelSize = 0;

    // Mel frames one step consumes: each output frame beyond the first adds subsampling input
    // frames, plus contextSize on each side and one. With chunkSize 10, subsampling 10 and
    // contextSize 7 this gives 9*10 + 14 + 1 = 105.
    std::int64_t melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
    std::int64_t nFFT() const;
    // Integer division, so nHeads must be nonzero; 256 units over 4 heads gives 64.
    std::int64_t headDim() const { return nUnits / nHeads; }

    // Keys in snake case ("chunk_size") or as the field names; all sixteen required.
    // Throws DiarizationDecodingError.
    static LSEENDMetadata decodeJson(std::string_view json);
    std::string encodeJson() const;
    // Defaulted, so two metadata values are equal only when all sixteen fields match.
    bool operator==(const LSEENDMetadata&) const = default;
};

// Six zero-filled float32 tensors; moved, never implicitly copied.
class LSEENDState {
public:
    explicit LSEENDState(const LSEENDMetadata& metadata);
    LSEENDState(platform::ml::MultiArray encRetKv, platform::ml::MultiArray encRetScale,
                platform::ml::MultiArray encConvCache, platform::ml::MultiArray cnnWindow,
                platform::ml::MultiArray decRetKv, platform::ml::MultiArray decRetScale);
    // Move-only because each member is a full tensor; duplicates are made explicitly through
    // copy().
    LSEENDState(LSEENDState&&) = default;
    LSEENDState& operator=(LSEENDState&&) = default;
    LSEENDState(const LSEENDState&) = delete;
    LSEENDState& operator=(const LSEENDState&) = delete;

    platform::ml::MultiArray encRetKv, encRetScale, encConvCache, cnnWindow, decRetKv, decRetScale;

    void reset();
    // Returns a new state holding the same tensor values, as a snapshot needs, since the type
    // cannot be copied implicitly.
    LSEENDState copy() const;
    // Writes this state's values into an existing state instead of building a new one.
    void copy(LSEENDState& to) const;
};

// The feature provider of one stream's steps; outputs are bound to the state tensors.
class LSEENDInput : public platform::ml::FeatureProvider {
public:
    // With no state given, the input starts from a state built from the metadata.
    LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

    const LSEENDState& state() const { return state_; }
    LSEENDState& state() { return state_; }
    void setState(LSEENDState state);
    const platform::ml::MultiArray& melFeatures() const { return melFeatures_; }
    const platform::ml::MultiArray& decoderMask() const { return decoderMask_; }
    const platform::ml::MultiArray& outputProbs() const { return outputProbs_; }
    const platform::ml::PredictionOptions& predictionOptions() const { return predictionOptions_; }
    // Public so the provider can set it; loadInputs overrides it only when its own warmupFrames
    // argument is given.
    std::int64_t warmupFrames = 0;

    std::set<std::string> featureNames() const override;
    std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override;

    void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                    std::optional<std::int64_t> warmupFrames = std::nullopt);
    void resetState() { state_.reset(); }

private:
    void bindOutputs();
    LSEENDState state_;
    platform::ml::MultiArray melFeatures_, decoderMask_, outputProbs_;
    platform::ml::PredictionOptions predictionOptions_;
};

// One loaded step model plus its metadata; predict is const yet locks the mutable lock_, so
// concurrent calls on one shared model run one at a time.
class LSEENDModel {
public:
    // Reads "config" from the model's creator-defined metadata.
    LSEENDModel(const std::filesystem::path& modelURL, platform::ml::ComputeUnits computeUnits);
    // Returns a shared pointer, so one loaded model can be handed to several diarizers.
    static std::shared_ptr<LSEENDModel> loadFromHuggingFace(
        ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
        const std::optional<std::filesystem::path>& cacheDirectory, platform::ml::ComputeUnits computeUnits,
        const DownloadUtils::ProgressHandler& progressHandler = {});

    const LSEENDMetadata& metadata() const { return metadata_; }
    // The probabilities of the step's counted frames, frame-major.
    std::vector<float> predict(LSEENDInput& input) const;

private:
    LSEENDMetadata metadata_;
    std::shared_ptr<platform::ml::Model> model_;
    mutable std::mutex lock_;
    AppLogger logger_{"LS-EEND Model"};
};

// A growing float buffer read from head onward; unreadFloats is buffer.size() - head, so a buffer
// of 500 floats with head at 200 has 300 unread. A chunk is ready once at least paddedChunkFloats
// are unread.
struct StreamingChunkQueue {
    StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength, std::int64_t rightContextLength,
                        std::int64_t stride);

    std::int64_t stride;
    std::int64_t contextFloats;
    std::int64_t chunkFloats;
    std::int64_t paddedChunkFloats;
    std::int64_t leftContextFloats;
    std::int64_t head = 0;
    std::vector<float> buffer;

    void append(std::span<const float> values);
    void appendZeros(std::int64_t count);
    std::int64_t readyChunks() const;
    bool hasChunk() const { return unreadFloats() >= paddedChunkFloats; }
    // Tests the buffer itself, not the unread part, so a queue whose floats have all been read can
    // still report false here while unreadFloats() is 0.
    bool isEmpty() const { return buffer.empty(); }
    std::int64_t unreadFloats() const { return static_cast<std::int64_t>(buffer.size()) - head; }
    // The spans view buffer, so appending to the queue can reallocate it and leave an earlier span
    // dangling; consume a chunk before the next append.
    std::optional<std::span<const float>> popNextChunk();
    std::optional<std::span<const float>> popAllChunks();
    void reset();
};

class LSEENDFeatureProvider {
public:
    // Everything needed to resume a stream from a point; it holds a move-only state, so a snapshot
    // is moved, and taking one has to copy the state.
    struct Snapshot {
        LSEENDState state;
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        std::int64_t cmnCount;
        std::int64_t decoderMaskEnd;
    };

    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom = std::nullopt);
    // Declared here and defined elsewhere so that the unique_ptr members of forward-declared types
    // are destroyed where those types are complete.
    ~LSEENDFeatureProvider();

    std::int64_t readyChunks() const;
    // With no sample rate given the samples are taken as already at the model rate; otherwise they
    // pass through the converter first.
    void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate, bool eagerPreprocessing);
    std::int64_t enqueueAudioFile(const std::filesystem::path& path);
    void drainRightContextWithSilence(bool flush);
    // Returns the provider's own input object, not a copy, so it stays owned by the provider and
    // its contents change with the next emitted chunk.
    LSEENDInput* emitNextChunk();
    Snapshot takeSnapshot() const;
    // Takes the snapshot by value, so the caller moves it in; keepingState chooses whether the
    // current state tensors survive the rollback.
    void rollback(Snapshot snapshot, bool keepingState);
    void reset();

    // For inspection.
    std::int64_t flushSampleCount() const { return flushSampleCount_; }
    std::int64_t audioUnreadFloats() const;
    std::int64_t melUnreadFloats() const;
    std::int64_t audioContextFloats() const { return audioQueue_.contextFloats; }
    LSEENDInput& input() { return *input_; }

private:
    void processAudioQueueLocked();

    LSEENDMetadata metadata_;
    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    std::unique_ptr<AudioConverter> converter_;
    std::unique_ptr<LSEENDInput> input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    // cmnMean_ and cmnCount_ together hold the cumulative mean: cmnCount_ counts the frames
    // already folded into cmnMean_.
    std::vector<float> cmnMean_;
    std::int64_t cmnCount_ = 0;
    std::int64_t decoderMaskEnd_ = 0;
    // Mutable so the const readers such as readyChunks and takeSnapshot can lock it.
    mutable std::mutex lock_;
    std::vector<float> decoderMaskTemplate_;
    std::int64_t flushSampleCount_;
};

// Connects the feature provider, the model and the timeline behind the generic Diarizer interface.
class LSEENDDiarizer final : public Diarizer {
public:
    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // Loads the variant's step model from the default model cache (downloading it when
    // missing) on the CPU, then attaches it.
    LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                   std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // Attaches an already loaded model, possibly shared with other diarizers.
    void initialize(std::shared_ptr<LSEENDModel> model);
    // Loads the variant's step model with these arguments, then attaches it.
    void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                    const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                    platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::cpuOnly,
                    const DownloadUtils::ProgressHandler& progressHandler = {});

    bool isAvailable() const override { return isAvailable_; }
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override { return targetSampleRate_; }
    std::optional<double> modelFrameHz() const override { return modelFrameHz_; }
    std::optional<std::int64_t> numSpeakers() const override { return numSpeakers_; }
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }
    void setTimeline(std::shared_ptr<DiarizerTimeline> timeline) { timeline_ = std::move(timeline); }
    // Counts the frames given to the model, which a rollback restores along with the rest of the
    // stream.
    std::int64_t framesFedToModel() const { return framesFedToModel_; }

    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate = std::nullopt,
                                                      std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                                      bool finalizeOnCompletion = true,
                                                      const DiarizerProgressCallback& progress = {}) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                      std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                                      bool finalizeOnCompletion = true,
                                                      const DiarizerProgressCallback& progress = {}) override;
    // reset and cleanup are separate overrides of the Diarizer interface.
    void reset() override;
    void cleanup() override;
    // A refused enrolment rolls the stream back whole, the count of frames fed to the
    // model included, so that the warm-up frames are dropped where they belong.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName = false) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    // Runs the steps the provider has ready; recordFrames chooses whether their frames are
    // recorded, and progress is reported through the callback.
    std::optional<DiarizerTimelineUpdate> runReadySteps(bool recordFrames, const DiarizerProgressCallback& progress);
    // Prepares the session for a whole-input run; keeping mirrors the keepingEnrolledSpeakers
    // argument of processComplete.
    void prepareCompleteLocked(std::optional<bool> keeping);

    // Shared, so the model may outlive this diarizer when other holders keep it.
    std::shared_ptr<LSEENDModel> model_;
    std::unique_ptr<LSEENDFeatureProvider> session_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    bool isAvailable_ = false;
    std::optional<std::int64_t> targetSampleRate_;
    std::optional<double> modelFrameHz_;
    std::optional<std::int64_t> numSpeakers_;
    std::int64_t framesFedToModel_ = 0;
    DiarizerTimelineConfig timelineConfig_;
    // Set once finalizeSession has run on the current stream.
    bool finalized_ = false;
    AppLogger logger_{"LSEENDDiarizer"};
};

}  // namespace sonorin
