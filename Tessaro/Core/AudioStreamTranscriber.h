#pragma once
// Live transcription from the microphone: the growing recording is transcribed again
// every time more than a second of new audio has come in (and, with the energy gate,
// someone spoke), from the end of the last confirmed segment on. Older segments become
// confirmed once enough newer ones follow them. Every state change is reported.
//
// A serialized object: its state changes under one lock. `startStreamTranscription`
// runs the recording loop on the calling thread until `stopStreamTranscription` (from
// any other thread) or a failed pass ends it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Tessaro/Core/TranscribeTask.h"

namespace tessaro {

class AudioStreamTranscriber : public std::enable_shared_from_this<AudioStreamTranscriber> {
public:
    struct State {
        bool isRecording = false;
        std::int64_t currentFallbacks = 0;
        std::int64_t lastBufferSize = 0;
        float lastConfirmedSegmentEndSeconds = 0;
        std::vector<float> bufferEnergy;
        std::string currentText;
        std::vector<TranscriptionSegment> confirmedSegments;
        std::vector<TranscriptionSegment> unconfirmedSegments;
        std::vector<std::string> unconfirmedText;
        bool operator==(const State&) const = default;
    };
    using StateChangeCallback = std::function<void(const State& oldState, const State& newState)>;

    // `clock` paces the 100 ms polls; the system clock when null. It must outlive the
    // transcriber.
    AudioStreamTranscriber(std::shared_ptr<AudioEncoding> audioEncoder,
                           std::shared_ptr<FeatureExtracting> featureExtractor,
                           std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
                           std::shared_ptr<const WhisperTokenizer> tokenizer,
                           std::shared_ptr<AudioProcessing> audioProcessor, DecodingOptions decodingOptions,
                           std::int64_t requiredSegmentsForConfirmation = 2, float silenceThreshold = 0.3f,
                           std::int64_t compressionCheckWindow = 60, bool useVAD = true,
                           StateChangeCallback stateChangeCallback = {}, platform::Clock* clock = nullptr);
    virtual ~AudioStreamTranscriber() = default;

    State state() const;

    // Returns at once while recording. Without microphone permission logs "Microphone
    // access was not granted." and returns. A failure to start recording is thrown. A
    // failed pass stops recording and is logged ("Error: ...").
    virtual void startStreamTranscription();
    virtual void stopStreamTranscription();

    // The early-stop rule of a pass: false once the newest tokens repeat or the average
    // log-probability falls below the threshold; none otherwise.
    static std::optional<bool> shouldStopEarly(const TranscriptionProgress& progress, const DecodingOptions& options,
                                               std::int64_t compressionCheckWindow);

protected:
    virtual void onProgressCallback(const TranscriptionProgress& progress);
    virtual void transcribeCurrentBuffer();
    virtual std::shared_ptr<TranscriptionResult> transcribeAudioSamples(const std::vector<float>& samples);

private:
    void modify(const std::function<void(State&)>& change);
    void pause();

    mutable std::mutex mutex_;
    State state_;
    StateChangeCallback stateChangeCallback_;
    const std::int64_t requiredSegmentsForConfirmation_;
    const bool useVAD_;
    const float silenceThreshold_;
    const std::int64_t compressionCheckWindow_;
    std::unique_ptr<TranscribeTask> transcribeTask_;
    std::shared_ptr<AudioProcessing> audioProcessor_;
    const DecodingOptions decodingOptions_;
    platform::Clock* clock_;
    std::stop_source stopPass_;
};

}  // namespace tessaro
