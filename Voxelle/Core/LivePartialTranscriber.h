#pragma once
// The partial transcripts of the live modes. ChunkedBatchTranscriber does not stream:
// it keeps every sample of the utterance in one growing buffer and, on a fixed cadence,
// runs an ordinary whole-buffer transcription with a batch engine whenever the buffer
// has grown by then, reporting the text when it differs from the last one reported. At
// the end of the utterance it transcribes the whole buffer once more for the final text.
//
// A serialized object: every operation and the pump run on the transcriber's executor
// (the main queue in the application); while the pump awaits the engine, appends keep
// growing the buffer and the engine works on the copy it was given.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/Task.h"
#include "Voxelle/Core/DictationTypes.h"
#include "Voxelle/Core/TranscriptionEngine.h"

namespace voxelle {

class ChunkedBatchTranscriber final : public LiveTranscribing {
public:
    // A transcription is attempted only once the buffer holds this many samples (0.3 s),
    // the shortest audio the engines accept.
    static constexpr std::size_t minimumSamples = kMinimumTranscriptionSamples;
    // The application's cadence between pump passes.
    static constexpr double defaultCadenceSeconds = 0.25;

    ChunkedBatchTranscriber(std::shared_ptr<TranscriptionEngine> engine, platform::Duration cadence,
                            platform::Executor& executor, platform::Clock& clock);
    // Ends the pump without reporting anything more.
    ~ChunkedBatchTranscriber() override;
    ChunkedBatchTranscriber(const ChunkedBatchTranscriber&) = delete;
    ChunkedBatchTranscriber& operator=(const ChunkedBatchTranscriber&) = delete;

    // Prepares the engine (its error propagates and nothing else changes), empties the
    // buffer and starts the pump. A pump left over from an earlier utterance is not
    // stopped.
    platform::Task<void> start(PartialHandler onPartial) override;
    platform::Task<void> append(Samples samples) override;
    // Empties the buffer; the pump and the receiver stay.
    platform::Task<void> reset() override;
    // Stops the pump (waiting for a pass still at the engine, so that its text is not
    // lost), then transcribes the buffer when it grew since the last pass. The text of
    // the last pass when nothing grew, when the buffer is shorter than the minimum, or
    // when that transcription fails. The buffer stays until the next start or cancel.
    platform::Task<std::string> finish() override;
    // Stops the pump and forgets the utterance; a pass still at the engine is cancelled
    // (the recogniser stops before its next model call) and reports nothing.
    platform::Task<void> cancel() override;

    const std::shared_ptr<TranscriptionEngine>& engine() const { return engine_; }
    platform::Duration cadence() const { return cadence_; }
    std::size_t bufferedSamples() const { return samples_.size(); }
    const std::string& latestPartial() const { return latestPartial_; }
    bool isPumping() const { return pump_ && !pump_.isDone(); }

private:
    platform::Task<void> runPump();
    // One pass over `samples` as a task of its own, so that stopping the pump lets it
    // finish while cancel() stops it.
    platform::Task<std::optional<std::string>> pass(Samples samples);
    platform::Task<std::string> transcribeCurrent();

    std::shared_ptr<TranscriptionEngine> engine_;
    platform::Duration cadence_;
    platform::Executor& executor_;
    platform::Clock& clock_;
    Samples samples_;
    PartialHandler onPartial_;
    platform::TaskHandle pump_;
    platform::TaskHandle pass_;
    std::string latestPartial_;
    std::size_t lastTranscribedCount_ = 0;
    // Last: the pump ends before the rest of the object goes.
    platform::TaskScope scope_;
};

}  // namespace voxelle
