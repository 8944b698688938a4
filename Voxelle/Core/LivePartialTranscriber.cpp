/*
 * Produces live partial transcripts through repeated whole-buffer batch passes. start prepares the
 * engine and spawns the pump on the transcriber's own scope; append grows the shared sample
 * buffer. The pump sleeps one cadence, then transcribes a copy of the buffer when it has grown,
 * and reports the text when it changed. finish ends the pump, waits for it and does one last pass.
 * cancel ends the pump, also cancels a pass still in flight, and clears everything. Each operation
 * first resumes on the executor, so the buffer, the last transcribed count and the latest partial
 * are changed from that executor.
 */
#include "Voxelle/Core/LivePartialTranscriber.h"

#include <exception>
#include <utility>

namespace voxelle {

ChunkedBatchTranscriber::ChunkedBatchTranscriber(std::shared_ptr<TranscriptionEngine> engine,
                                                 platform::Duration cadence, platform::Executor& executor,
                                                 platform::Clock& clock)
    : engine_(std::move(engine)), cadence_(cadence), executor_(executor), clock_(clock), scope_(executor) {}

ChunkedBatchTranscriber::~ChunkedBatchTranscriber() = default;

platform::Task<void> ChunkedBatchTranscriber::start(PartialHandler onPartial) {
    co_await platform::resumeOn(executor_);
    // The progress of the model preparation is discarded.
    TranscriptionEngine::Progress ignoreProgress = [](double) {};
    co_await engine_->prepare(std::move(ignoreProgress));
    samples_.clear();
    latestPartial_.clear();
    lastTranscribedCount_ = 0;
    onPartial_ = std::move(onPartial);
    pump_ = scope_.spawn(runPump());
}

platform::Task<void> ChunkedBatchTranscriber::append(Samples samples) {
    co_await platform::resumeOn(executor_);
    samples_.insert(samples_.end(), samples.begin(), samples.end());
}

platform::Task<void> ChunkedBatchTranscriber::reset() {
    co_await platform::resumeOn(executor_);
    samples_.clear();
    latestPartial_.clear();
    lastTranscribedCount_ = 0;
}

platform::Task<std::string> ChunkedBatchTranscriber::finish() {
    co_await platform::resumeOn(executor_);
    // std::exchange empties pump_, so a later finish or cancel finds no pump to stop.
    if (auto pump = std::exchange(pump_, {})) {
        pump.cancel();
        // A pass at the engine finishes first: the buffer it saw may be the whole
        // utterance, and its text must not be replaced by an older one.
        co_await pump.join();
    }
    std::string text;
    bool failed = false;
    try {
        // When the buffer has not grown since the pump's last pass, this returns the latest
        // partial without calling the engine.
        text = co_await transcribeCurrent();
    } catch (...) {
        failed = true;
    }
    onPartial_ = nullptr;
    // A failed final pass falls back to the last reported partial rather than to empty text.
    co_return failed ? latestPartial_ : text;
}

platform::Task<void> ChunkedBatchTranscriber::cancel() {
    co_await platform::resumeOn(executor_);
    if (auto pump = std::exchange(pump_, {})) pump.cancel();
    // Cancelling the pump does not cancel its pass, which runs as a task of its own, so the pass
    // is cancelled through its own handle.
    if (auto running = std::exchange(pass_, {})) running.cancel();
    onPartial_ = nullptr;
    samples_.clear();
    latestPartial_.clear();
    lastTranscribedCount_ = 0;
}

platform::Task<void> ChunkedBatchTranscriber::runPump() {
    const platform::CancellationToken token = co_await platform::currentCancellation();
    for (;;) {
        if (token.isCancelled()) co_return;
        // The deadline is taken after the previous pass ended, so a long transcription
        // delays the next pass instead of overlapping it.
        co_await clock_.sleep(cadence_);
        if (token.isCancelled()) co_return;
        const std::size_t n = samples_.size();
        // Example: at 16 kHz, 0.3 s is 4800 samples, so no pass runs until that many have arrived.
        // A tick with no new samples since the last pass is skipped.
        if (n < minimumSamples || n == lastTranscribedCount_) continue;
        // Set before the attempt: a failed length is not tried again.
        lastTranscribedCount_ = n;
        // The buffer is passed by value, so the engine works on a snapshot while appends keep
        // growing samples_.
        const std::optional<std::string> text = co_await pass(samples_);
        if (!text || *text == latestPartial_) continue;
        latestPartial_ = *text;
        // Checked again after the await, because the pump may have been cancelled while the pass
        // was at the engine.
        if (!token.isCancelled() && onPartial_) onPartial_(*text);
    }
}

platform::Task<std::optional<std::string>> ChunkedBatchTranscriber::pass(Samples samples) {
    auto outcome = std::make_shared<std::optional<std::string>>();
    auto keep = [outcome](platform::Outcome<std::string> o) {
        // A failed or cancelled transcription leaves the result empty, so the pump skips that tick
        // instead of throwing.
        if (!o.error) *outcome = std::move(o.value);
    };
    const platform::TaskHandle running = scope_.spawn(engine_->transcribe(std::move(samples)), std::move(keep));
    pass_ = running;
    co_await running.join();
    co_return *outcome;
}

platform::Task<std::string> ChunkedBatchTranscriber::transcribeCurrent() {
    const std::size_t n = samples_.size();
    if (n < minimumSamples || n == lastTranscribedCount_) co_return latestPartial_;
    lastTranscribedCount_ = n;
    // Unlike a pump pass, an engine error here propagates to finish, which then uses the latest
    // partial.
    co_return co_await engine_->transcribe(samples_);
}

}  // namespace voxelle
