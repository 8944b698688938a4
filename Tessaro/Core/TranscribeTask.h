#pragma once
// One transcription of a sample array: windows of at most 30 s through the features,
// the encoder and the decoder with temperature fallback, segments and the next seek
// from the segment seeker, optional word timings, and the result.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "Tessaro/Inference/AudioProcessing.h"
#include "Tessaro/Inference/ModelStages.h"
#include "Tessaro/Inference/SegmentSeeker.h"
#include "Tessaro/Inference/TextDecoder.h"
#include "Tessaro/Inference/WhisperTokenizer.h"
#include "Tessaro/Transcription/DecodingOptions.h"
#include "Tessaro/Transcription/TranscriptionResult.h"

namespace tessaro {

// Unit counts of a piece of work and of the children it waits for: a child attached
// with a pending count adds that count to its parent's completed units once it
// finishes. Thread-safe.
class TaskProgress : public std::enable_shared_from_this<TaskProgress> {
public:
    explicit TaskProgress(std::int64_t totalUnitCount = 0) : total_(totalUnitCount) {}
    std::int64_t totalUnitCount() const;
    void setTotalUnitCount(std::int64_t units);
    std::int64_t completedUnitCount() const;
    void setCompletedUnitCount(std::int64_t units);
    void addChild(const std::shared_ptr<TaskProgress>& child, std::int64_t pendingUnitCount);
    // Some units to do, and all of them done.
    bool isFinished() const;
    double fractionCompleted() const;

private:
    void credit(std::int64_t units);
    void checkFinished();
    mutable std::mutex mutex_;
    std::int64_t total_ = 0;
    std::int64_t completed_ = 0;
    std::weak_ptr<TaskProgress> parent_;
    std::int64_t pendingInParent_ = 0;
    bool credited_ = false;
};

using SegmentCallback = std::function<void(const std::vector<TranscriptionSegment>&)>;

class TranscribeTask {
public:
    // A null progress gets a new one, a null audio processor a new AudioProcessor.
    TranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<TaskProgress> progress,
                   std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
                   std::shared_ptr<FeatureExtracting> featureExtractor,
                   std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
                   std::shared_ptr<const WhisperTokenizer> tokenizer);
    virtual ~TranscribeTask() = default;

    virtual std::shared_ptr<const WhisperTokenizer> tokenizer() const { return tokenizer_; }
    virtual void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) { tokenizer_ = std::move(tokenizer); }
    virtual SegmentCallback segmentDiscoveryCallback() const { return segmentDiscoveryCallback_; }
    virtual void setSegmentDiscoveryCallback(SegmentCallback callback) {
        segmentDiscoveryCallback_ = std::move(callback);
    }
    const std::shared_ptr<TaskProgress>& progress() const { return progress_; }
    // The timings so far (they keep what a failed run added).
    TranscriptionTimings timings() const { return timings_; }

    // Hooks: the padded window before its features, and the window's segments before
    // they are reported and kept.
    virtual void windowPreprocess(const platform::ml::MultiArray& window, std::int64_t seek, std::int64_t segmentSize);
    virtual std::vector<TranscriptionSegment> windowPostProcess(std::int64_t seek, std::int64_t segmentSize,
                                                                std::vector<TranscriptionSegment> originalSegments);

    // Throws the stages' errors, WhisperError transcriptionFailed for a stage without
    // output, and CancellationError when `stop` is requested at one of a window's
    // three checks.
    virtual std::shared_ptr<TranscriptionResult> run(const std::vector<float>& audioArray,
                                                     const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                                                     const ProgressCallback& callback = {},
                                                     std::stop_token stop = {});
    virtual std::shared_ptr<TranscriptionResult> finalizeTranscriptionResult(
        const std::vector<int>& tokens, const std::vector<TranscriptionSegment>& segments,
        const std::optional<std::string>& language, const TranscriptionTimings& timings);

    // The half-precision temperatures of the tries: T + i × D for i = 0…fallback count.
    static std::vector<float> fallbackTemperatures(const DecodingOptions& options);

protected:
    // One window's decoding, tried again at rising temperatures while its result asks
    // for a fallback.
    virtual DecodingResult decodeWithFallback(const platform::ml::MultiArray& encoderSegment,
                                              const DecodingOptions& decodingOptions,
                                              std::shared_ptr<DecodingInputs>& decoderInputs,
                                              std::optional<std::string>& detectedLanguage,
                                              const ProgressCallback& callback, std::stop_token stop);

private:
    TranscriptionTimings timings_;
    std::shared_ptr<TaskProgress> progress_;
    std::shared_ptr<AudioEncoding> audioEncoder_;
    std::shared_ptr<FeatureExtracting> featureExtractor_;
    std::shared_ptr<SegmentSeeking> segmentSeeker_;
    std::shared_ptr<TextDecoding> textDecoder_;
    std::shared_ptr<AudioProcessing> audioProcessor_;
    std::shared_ptr<const WhisperTokenizer> tokenizer_;
    SegmentCallback segmentDiscoveryCallback_;
};

}  // namespace tessaro
