/*
 * Drives one dictation from key press to delivered text. beginRecording checks the transcription
 * engine, reads the caret context, optionally starts a live transcriber, and starts the recorder.
 * endRecordingAndInsert waits a grace period and stops the recorder, then either finishes the live
 * stream or transcribes the samples in a spawned task, cleans the text, and hands it to the sink.
 * State and events change on the controller's executor, while every recorder and field-guard call
 * hops to the main queue. A generation counter, bumped by each end and cancel, lets a suspended
 * step see that its dictation was superseded and return quietly.
 */
#include "Voxelle/Core/DictationController.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include "Platform/Defaults/Defaults.h"
#include "Voxelle/Core/LiveTypingText.h"
#include "Voxelle/Text/CaretContextReader.h"
#include "Voxelle/Text/TextUnits.h"

namespace voxelle {

namespace {

// Rethrows the stored exception to read its message; anything not derived from std::exception gets
// a fixed sentence.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

std::string whitespaceTrimmed(const std::string& text) {
    return std::string(textunits::trim(text, textunits::isWhitespaceOrNewline));
}

// Wraps the clock's sleep as a Task so it can serve as the default post-release grace.
platform::Task<void> sleepOn(platform::Clock* clock, platform::Duration duration) {
    co_await clock->sleep(duration);
}

platform::Task<CaretContext> defaultCaretContext() { co_return CaretContext{}; }

// Summed in single precision in sample order; for {0.3, -0.4} the sum is 0.25, the mean is 0.125,
// and the result is about 0.354. The live sample consumer uses it to judge silence.
float rootMeanSquare(const Samples& samples) {
    if (samples.empty()) return 0;
    float sum = 0;
    for (float s : samples) sum += s * s;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

}  // namespace

// ---------------------------------------------------------------------------------
// DictationEvent

bool DictationEvent::operator==(const DictationEvent& o) const {
    // Compares only the fields that matter for each kind: two stateChanged events that differ only
    // in leftover text are equal.
    if (kind != o.kind) return false;
    switch (kind) {
        case Kind::stateChanged: return state == o.state;
        case Kind::partialTranscript:
        case Kind::failed: return text == o.text;
        case Kind::transcript: return text == o.text && result == o.result && raw == o.raw && typed == o.typed;
    }
    return false;
}

std::string DictationEvent::description() const {
    switch (kind) {
        case Kind::stateChanged: return "stateChanged(" + state.description() + ")";
        case Kind::partialTranscript: return "partialTranscript(" + text + ")";
        case Kind::transcript:
            return "transcript(" + text + ", " + std::string(caseName(result)) + (typed ? " by typing" : "") +
                   ", raw: " + (raw ? *raw : "none") + ")";
        case Kind::failed: return "failed(" + text + ")";
    }
    return {};
}

// ---------------------------------------------------------------------------------
// Construction

namespace {
platform::Executor& requireMainQueue(const DictationController::Environment& environment) {
    if (!environment.mainQueue) throw std::invalid_argument("the dictation controller needs the main queue");
    return *environment.mainQueue;
}
platform::Executor& controllerExecutor(const DictationController::Environment& environment) {
    // Without an executor of its own, the controller runs on the main queue.
    return environment.executor ? *environment.executor : requireMainQueue(environment);
}
platform::Clock& requireClock(const DictationController::Environment& environment) {
    // The settings are required here even though only the clock is returned; the constructor keeps
    // the settings as a raw pointer.
    if (!environment.clock || !environment.defaults)
        throw std::invalid_argument("the dictation controller needs a clock and the settings");
    return *environment.clock;
}
}  // namespace

DictationController::DictationController(Collaborators collaborators, Environment environment)
    : c_(std::move(collaborators)),
      executor_(controllerExecutor(environment)),
      mainQueue_(requireMainQueue(environment)),
      clock_(requireClock(environment)),
      defaults_(environment.defaults),
      scope_(controllerExecutor(environment)) {
    // The remaining collaborators are optional: each missing one gets a neutral default below, so
    // later code calls them without null checks.
    if (!c_.recorder || !c_.sink || !c_.engineProvider)
        throw std::invalid_argument("the dictation controller needs a recorder, a sink and an engine provider");
    if (!c_.modelsOnDisk) c_.modelsOnDisk = [] { return false; };
    if (!c_.cleanup) c_.cleanup = [](const std::string& text, bool) { return text; };
    if (!c_.vocabularyCleanup) c_.vocabularyCleanup = [](const std::string& text) { return text; };
    if (!c_.applyLiveEdit) c_.applyLiveEdit = [](const TextEdit&) { return false; };
    if (!c_.caretContextProvider) c_.caretContextProvider = defaultCaretContext;
    if (!c_.leadingSpaceEnabled) {
        platform::Defaults* defaults = defaults_;
        // The leading-space setting is read from the settings each time a recording begins, not
        // once at construction.
        c_.leadingSpaceEnabled = [defaults] { return LeadingSpace::stored(*defaults); };
    }
    if (!c_.pauseCommitConfig) c_.pauseCommitConfig = [] { return PauseCommitConfig{}; };
    if (!c_.liveStyleProvider) c_.liveStyleProvider = [] { return LiveTranscriptionStyle::polished; };
    if (!c_.postReleaseGrace) {
        platform::Clock* clock = &clock_;
        c_.postReleaseGrace = [clock] { return sleepOn(clock, platform::fromSeconds(defaultPostReleaseGraceSeconds)); };
    }
}

DictationController::~DictationController() = default;

// ---------------------------------------------------------------------------------
// Events and state

void DictationController::emit(DictationEvent event) {
    // Counts every emitted event, even when no onEvent handler is set.
    ++eventSeq_;
    if (c_.onEvent) c_.onEvent(event, eventSeq_);
}

void DictationController::setState(DictationState next) {
    // A repeated state emits nothing. Entering idle drops the active engine; in a live mode it
    // also clears any shown partial with an empty partialTranscript.
    if (next == state_) return;
    state_ = next;
    if (next.isIdle()) activeEngine_.reset();
    emit(DictationEvent::stateChanged(next));
    if (next.isIdle() && activeDictationMode_ != DictationMode::standard)
        emit(DictationEvent::partialTranscript(""));
}

// ---------------------------------------------------------------------------------
// Standard dictation

platform::Task<void> DictationController::beginRecording(RecordingMode mode, DictationMode dictationMode) {
    co_await platform::resumeOn(executor_);
    // Only an idle controller begins, so a second press while recording or transcribing returns at
    // once.
    if (!state_.isIdle()) co_return;

    // A live mode needs a live transcriber; without one the dictation runs as standard.
    activeDictationMode_ = c_.liveTranscriber ? dictationMode : DictationMode::standard;
    liveStyle_ = c_.liveStyleProvider();
    frozenPrefix_ = 0;
    liveEmittedText_.clear();
    lastCleanedPartial_.clear();
    liveTypingAbandoned_ = false;
    trailingSilentSamples_ = 0;

    const PauseCommitConfig pause = c_.pauseCommitConfig();
    pauseSamples_ = 0;
    // Pause commits apply only to live preview. The threshold is the seconds times sampleRate,
    // truncated; 0, a disabled setting, or a non-finite or non-positive value turns them off.
    if (pause.enabled && activeDictationMode_ == DictationMode::livePreview && std::isfinite(pause.seconds) &&
        pause.seconds > 0)
        pauseSamples_ = static_cast<std::size_t>(pause.seconds * sampleRate);

    std::shared_ptr<TranscriptionEngine> engine = c_.engineProvider();
    const bool ready = co_await engine->isReady();
    if (!ready) {
        // Each await lets other calls run on the executor, so the state is checked again after it.
        if (!state_.isIdle()) co_return;
        if (!c_.modelsOnDisk()) {
            emit(DictationEvent::failed(modelMissingMessage));
            co_return;
        }
        // The models are on disk: load them while the recording starts.
        scope_.spawn(prepareInBackground(engine));
    }
    if (!state_.isIdle()) co_return;

    state_ = DictationState::recording(mode);
    emit(DictationEvent::stateChanged(state_));
    activeEngine_ = engine;
    // Warm-up runs only in standard mode; the handle is kept so that ending or cancelling can stop
    // it.
    if (activeDictationMode_ == DictationMode::standard) warmUpTask_ = scope_.spawn(warmUpEngine(engine));

    const CaretContext caret = co_await c_.caretContextProvider();
    capitaliseFirstWord_ = caret.capitalisesSentenceStart;
    const bool leadingSpaceOn = c_.leadingSpaceEnabled();
    leadingSpace_ = caret.needsLeadingSpace && leadingSpaceOn ? " " : "";
    // An end or a cancel may have run while the caret context was read.
    if (!state_.isRecording()) co_return;

    if (activeDictationMode_ == DictationMode::liveType && c_.liveFieldGuard) {
        const bool mayType = co_await guardBeginOnMain();
        if (!state_.isRecording()) co_return;
        // A refused field keeps the recording going as standard dictation, reported with a failed
        // event.
        if (!mayType) {
            activeDictationMode_ = DictationMode::standard;
            emit(DictationEvent::failed(liveTypingBlockedMessage));
        }
    }

    if (activeDictationMode_ != DictationMode::standard) {
        // co_await is not allowed inside a catch handler, so the error is captured and handled
        // after the try.
        std::exception_ptr liveError;
        try {
            co_await startLiveStream();
        } catch (...) {
            liveError = std::current_exception();
        }
        if (liveError) {
            emit(DictationEvent::failed(liveUnavailablePrefix + describe(liveError)));
            activeDictationMode_ = DictationMode::standard;
        }
    }

    const std::exception_ptr startError = co_await startRecorderOnMain();
    // A recorder that fails to start undoes the live setup: it clears the handler, closes and
    // joins the feeds, and cancels the transcriber before returning to idle.
    if (startError) {
        emit(DictationEvent::failed(recorderFailedPrefix + describe(startError)));
        co_await setSampleHandlerOnMain({});
        co_await drainLiveFeeds();
        // The live transcriber started above must not keep its pump running.
        if (activeDictationMode_ != DictationMode::standard && c_.liveTranscriber) co_await c_.liveTranscriber->cancel();
        setState(DictationState::idle());
        co_return;
    }
    // Still recording means the start is complete; otherwise the samples from the recorder just
    // started are discarded.
    if (state_.isRecording()) co_return;
    // An end or a cancel ran while the recorder was starting.
    co_await stopRecorderOnMain();
}

platform::Task<void> DictationController::endRecordingAndInsert() {
    co_await platform::resumeOn(executor_);
    if (!state_.isRecording()) co_return;
    warmUpTask_.cancel();
    warmUpTask_ = {};
    if (state_ != DictationState::transcribing()) {
        state_ = DictationState::transcribing();
        emit(DictationEvent::stateChanged(state_));
    }
    // Bumping the generation also makes the live consumers, which captured the earlier value,
    // ignore any further partials and pause steps.
    const std::int64_t g = ++generation_;

    // A cancel, or a new end, during the grace period changes the generation or the state, and
    // this call then returns.
    co_await c_.postReleaseGrace();
    if (generation_ != g || state_ != DictationState::transcribing()) co_return;

    // The handler is cleared before the stop so no more samples reach the live feed; the drain
    // then joins both consumers.
    co_await setSampleHandlerOnMain({});
    Samples samples = co_await stopRecorderOnMain();
    co_await drainLiveFeeds();
    if (generation_ != g || state_ != DictationState::transcribing()) co_return;
    if (activeDictationMode_ != DictationMode::standard && c_.liveTranscriber) {
        co_await finishLive(g);
        co_return;
    }

    // The active engine is used when one is set; otherwise the provider supplies one.
    std::shared_ptr<TranscriptionEngine> engine = activeEngine_ ? activeEngine_ : c_.engineProvider();
    // The engine's work runs as a task of its own: a cancel of this dictation, or of the
    // task running this operation, stops the recogniser before its next model call.
    auto outcome = std::make_shared<platform::Outcome<std::string>>();
    // Shared so the completion callback can fill the outcome while this frame waits on join().
    auto keep = [outcome](platform::Outcome<std::string> o) { *outcome = std::move(o); };
    const platform::TaskHandle transcription = scope_.spawn(transcribeWith(engine, std::move(samples)), std::move(keep));
    transcription_ = transcription;
    {
        const platform::CancellationToken token = co_await platform::currentCancellation();
        auto stopTranscription = [transcription] { transcription.cancel(); };
        // Links this coroutine's cancellation to the transcription task; the block ends the link
        // before the outcome is read.
        const std::stop_callback<decltype(stopTranscription)> follow(token.stopToken(), std::move(stopTranscription));
        co_await transcription.join();
    }
    std::string raw;
    std::exception_ptr error = outcome->error;
    if (!error && outcome->value) raw = std::move(*outcome->value);
    if (error) {
        // An error is reported only while this dictation is still current; a cancel has already
        // moved to idle.
        if (generation_ == g && state_ == DictationState::transcribing()) {
            emit(DictationEvent::failed(describe(error)));
            setState(DictationState::idle());
        }
        co_return;
    }

    std::string text = c_.cleanup(whitespaceTrimmed(raw), capitaliseFirstWord_);
    // For example, raw "  hello " becomes cleanup("hello"); with a pending leading space the
    // result is " hello". An empty result gets no space.
    if (!text.empty()) text = leadingSpace_ + text;
    if (generation_ != g || state_ != DictationState::transcribing()) co_return;

    // Nothing to deliver: the sink is not asked (an empty paste would report success and
    // an empty copy would replace the user's clipboard), and no transcript is reported.
    if (text.empty()) {
        setState(DictationState::idle());
        co_return;
    }

    state_ = DictationState::inserting();
    emit(DictationEvent::stateChanged(state_));
    // The transcript event follows the sink and carries its result.
    const InsertionResult result = co_await c_.sink->insert(text);
    emit(DictationEvent::transcript(text, result, raw));
    setState(DictationState::idle());
}

platform::Task<void> DictationController::cancel() {
    co_await platform::resumeOn(executor_);
    // The generation bump makes a waiting endRecordingAndInsert return at its next check, and the
    // transcription task is cancelled.
    if (state_ == DictationState::transcribing()) {
        ++generation_;
        std::exchange(transcription_, {}).cancel();
        setState(DictationState::idle());
        co_await undoLiveTyping();
        co_await drainLiveFeeds();
        if (c_.liveTranscriber) co_await c_.liveTranscriber->cancel();
    } else if (state_.isRecording()) {
        co_await cancelRecordingBranch();
    }
}

platform::Task<void> DictationController::cancelRecording() {
    co_await platform::resumeOn(executor_);
    if (state_.isRecording()) co_await cancelRecordingBranch();
}

platform::Task<void> DictationController::cancelRecordingBranch() {
    // The state turns idle first, so pending begin or partial steps see the recording has ended.
    // The handler is cleared before the stop, and live typing is undone before the feeds drain.
    warmUpTask_.cancel();
    warmUpTask_ = {};
    ++generation_;
    setState(DictationState::idle());
    co_await setSampleHandlerOnMain({});
    co_await stopRecorderOnMain();
    co_await undoLiveTyping();
    co_await drainLiveFeeds();
    if (c_.liveTranscriber) co_await c_.liveTranscriber->cancel();
}

platform::Task<void> DictationController::confirmHandsFree() {
    co_await platform::resumeOn(executor_);
    // Only push-to-talk turns into hands-free; every other state is left as it is.
    if (state_ != DictationState::recording(RecordingMode::pushToTalk)) co_return;
    state_ = DictationState::recording(RecordingMode::handsFree);
    emit(DictationEvent::stateChanged(state_));
}

platform::Task<void> DictationController::prepareInBackground(std::shared_ptr<TranscriptionEngine> engine) {
    try {
        TranscriptionEngine::Progress ignoreProgress = [](double) {};
        co_await engine->prepare(std::move(ignoreProgress));
    } catch (...) {
        // The end of the recording prepares again and reports what fails then.
    }
}

platform::Task<std::string> DictationController::transcribeWith(std::shared_ptr<TranscriptionEngine> engine,
                                                                Samples samples) {
    // The engine is prepared here if the background preparation has not finished or has failed.
    const bool ready = co_await engine->isReady();
    if (!ready) {
        TranscriptionEngine::Progress ignoreProgress = [](double) {};
        co_await engine->prepare(std::move(ignoreProgress));
    }
    co_return co_await engine->transcribe(std::move(samples));
}

platform::Task<void> DictationController::warmUpEngine(std::shared_ptr<TranscriptionEngine> engine) {
    co_await engine->warmUp();
}

// ---------------------------------------------------------------------------------
// Live stream

platform::Task<void> DictationController::startLiveStream() {
    if (!c_.liveTranscriber) co_return;
    // Captured so the consumers ignore partials and samples after this dictation ends or is
    // cancelled.
    const std::int64_t g = generation_;

    auto partialFeed = std::make_shared<platform::Channel<std::string>>();
    livePartialFeed_ = partialFeed;
    LiveTranscribing::PartialHandler onPartial = [partialFeed](const std::string& text) {
        partialFeed->trySend(text);
    };
    co_await c_.liveTranscriber->start(std::move(onPartial));
    livePartialTask_ = scope_.spawn(consumePartials(partialFeed, g));

    auto sampleFeed = std::make_shared<platform::Channel<Samples>>();
    liveSampleFeed_ = sampleFeed;
    liveSampleTask_ = scope_.spawn(consumeSamples(sampleFeed, c_.liveTranscriber, g));

    // The handler only forwards into the channel; the transcriber's append and the pause step run
    // in the consumer task.
    AudioCapturing::SampleHandler handler = [sampleFeed](const Samples& samples) { sampleFeed->trySend(samples); };
    co_await setSampleHandlerOnMain(std::move(handler));
}

platform::Task<void> DictationController::drainLiveFeeds() {
    // Closing ends both consumer loops; joining them ensures no consumer still runs once this
    // returns.
    if (auto feed = std::exchange(livePartialFeed_, nullptr)) feed->close();
    if (auto feed = std::exchange(liveSampleFeed_, nullptr)) feed->close();
    const platform::TaskHandle sampleTask = liveSampleTask_;
    const platform::TaskHandle partialTask = livePartialTask_;
    if (sampleTask) co_await sampleTask.join();
    if (partialTask) co_await partialTask.join();
    liveSampleTask_ = {};
    livePartialTask_ = {};
}

platform::Task<void> DictationController::consumePartials(std::shared_ptr<platform::Channel<std::string>> feed,
                                                          std::int64_t generation) {
    for (;;) {
        std::optional<std::string> text = co_await feed->next();
        if (!text) co_return;
        co_await handlePartial(std::move(*text), generation);
    }
}

platform::Task<void> DictationController::consumeSamples(std::shared_ptr<platform::Channel<Samples>> feed,
                                                         std::shared_ptr<LiveTranscribing> transcriber,
                                                         std::int64_t generation) {
    for (;;) {
        std::optional<Samples> samples = co_await feed->next();
        if (!samples) co_return;
        const std::size_t count = samples->size();
        const float rms = rootMeanSquare(*samples);
        co_await transcriber->append(std::move(*samples));
        co_await pauseStep(count, rms, generation);
    }
}

platform::Task<void> DictationController::pauseStep(std::size_t count, float rms, std::int64_t generation) {
    // Pause steps run only when pause commits are enabled, the generation is current, and the
    // recording continues.
    if (pauseSamples_ < 1 || generation_ != generation || !state_.isRecording()) co_return;
    // An empty batch, or one quieter than pauseSilenceRms, lengthens the silent run; any louder
    // batch resets it. A threshold of 24000 is reached, for example, after fifteen silent batches
    // of 1600 samples.
    if (count == 0 || rms < pauseSilenceRms)
        trailingSilentSamples_ += count;
    else
        trailingSilentSamples_ = 0;
    if (trailingSilentSamples_ >= pauseSamples_ && !lastCleanedPartial_.empty()) co_await commitParagraph();
}

platform::Task<void> DictationController::commitParagraph() {
    // The text is reset before any await, so the next partial starts a new paragraph from empty;
    // the transcriber is also reset so its text restarts.
    std::string paragraph = lastCleanedPartial_ + "\n";
    trailingSilentSamples_ = 0;
    lastCleanedPartial_.clear();
    liveEmittedText_.clear();
    frozenPrefix_ = 0;
    emit(DictationEvent::partialTranscript(""));
    if (c_.liveTranscriber) co_await c_.liveTranscriber->reset();
    co_await c_.sink->insert(std::move(paragraph));
}

std::string DictationController::styledPartial(const std::string& text) const {
    const std::string t = whitespaceTrimmed(text);
    std::string r;
    // The steady style applies only vocabulary cleanup and light capitalisation; other styles get
    // the full cleanup.
    if (liveStyle_ == LiveTranscriptionStyle::steady) {
        r = c_.vocabularyCleanup(t);
        if (capitaliseFirstWord_) r = SteadyWindow::lightlyCapitalised(r);
    } else {
        r = c_.cleanup(t, capitaliseFirstWord_);
    }
    return r.empty() ? std::string() : leadingSpace_ + r;
}

void DictationController::advanceFreeze() {
    if (liveStyle_ != LiveTranscriptionStyle::steady) return;
    // The frozen prefix only grows within a dictation.
    frozenPrefix_ = std::max(frozenPrefix_, SteadyWindow::freezeBoundary(liveEmittedText_, steadyOpenWords));
}

platform::Task<void> DictationController::handlePartial(std::string text, std::int64_t generation) {
    if (generation != generation_ || !state_.isRecording()) co_return;
    const std::string styled = styledPartial(text);
    // The frozen length is passed to the edit only in the steady style; other styles pass 0.
    const std::size_t frozen = liveStyle_ == LiveTranscriptionStyle::steady ? frozenPrefix_ : 0;
    const TextEdit edit = IncrementalTextEmitter::edit(liveEmittedText_, styled, frozen);
    std::string next = edit.appliedTo(liveEmittedText_);
    // Updated in every mode, before the field guard, because the pause commit inserts it.
    lastCleanedPartial_ = next;

    switch (activeDictationMode_) {
        case DictationMode::livePreview:
            liveEmittedText_ = next;
            advanceFreeze();
            emit(DictationEvent::partialTranscript(std::move(next)));
            break;
        case DictationMode::liveType: {
            // Once typing is abandoned, no more partials are typed in this dictation; a refused
            // guard or a failed edit abandons it.
            if (liveTypingAbandoned_) co_return;
            if (c_.liveFieldGuard) {
                const bool allowed = co_await guardAllowsOnMain();
                if (generation != generation_ || !state_.isRecording() || liveTypingAbandoned_) co_return;
                if (!allowed) {
                    liveTypingAbandoned_ = true;
                    co_return;
                }
            }
            if (c_.applyLiveEdit(edit)) {
                liveEmittedText_ = std::move(next);
                advanceFreeze();
            } else {
                liveTypingAbandoned_ = true;
            }
            break;
        }
        case DictationMode::standard: break;
    }
}

platform::Task<void> DictationController::undoLiveTyping() {
    // Nothing to take back unless live typing ran, was not abandoned, and typed something.
    if (activeDictationMode_ != DictationMode::liveType || liveTypingAbandoned_ || liveEmittedText_.empty())
        co_return;
    const TextEdit erase = IncrementalTextEmitter::edit(liveEmittedText_, "", 0);
    // Cleared before the guard, so a refused guard leaves nothing to undo later.
    liveEmittedText_.clear();
    // The backspaces go wherever the focus is now: only into the field they were typed in.
    if (c_.liveFieldGuard) {
        const bool allowed = co_await guardAllowsOnMain();
        if (!allowed) co_return;
    }
    c_.applyLiveEdit(erase);
}

platform::Task<void> DictationController::finishLive(std::int64_t generation) {
    std::string finalText;
    std::exception_ptr error;
    try {
        finalText = co_await c_.liveTranscriber->finish();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (generation_ == generation && state_ == DictationState::transcribing()) {
            emit(DictationEvent::failed(describe(error)));
            setState(DictationState::idle());
        }
        co_return;
    }

    const std::string styled = styledPartial(finalText);
    // Checked after the transcriber finishes, because a cancel may have run during finish().
    if (generation != generation_ || state_ != DictationState::transcribing()) co_return;

    const std::size_t frozen = liveStyle_ == LiveTranscriptionStyle::steady ? frozenPrefix_ : 0;
    const TextEdit edit = IncrementalTextEmitter::edit(liveEmittedText_, styled, frozen);
    std::string next = edit.appliedTo(liveEmittedText_);
    const bool typing = activeDictationMode_ == DictationMode::liveType && !liveTypingAbandoned_;

    // Nothing to deliver and nothing typed to take back.
    if (next.empty() && (!typing || edit.isEmpty())) {
        setState(DictationState::idle());
        co_return;
    }

    state_ = DictationState::inserting();
    emit(DictationEvent::stateChanged(state_));

    if (typing) {
        // The final edit may delete characters: only into the field typed into so far.
        bool allowed = true;
        // A refused guard abandons typing and falls through to delivering the full text through
        // the sink.
        if (c_.liveFieldGuard) allowed = co_await guardAllowsOnMain();
        if (allowed) {
            c_.applyLiveEdit(edit);
            liveEmittedText_ = next;
            // An empty final text still applies its deleting edit, but emits no transcript.
            if (!next.empty()) emit(DictationEvent::typedTranscript(next, finalText));
            setState(DictationState::idle());
            co_return;
        }
        liveTypingAbandoned_ = true;
        if (next.empty()) {
            setState(DictationState::idle());
            co_return;
        }
    }

    const InsertionResult result = co_await c_.sink->insert(next);
    emit(DictationEvent::transcript(next, result, finalText));
    setState(DictationState::idle());
}

// ---------------------------------------------------------------------------------
// Main-queue hops

platform::Task<std::exception_ptr> DictationController::startRecorderOnMain() {
    co_await platform::resumeOn(mainQueue_);
    std::exception_ptr error;
    try {
        // The recorder always starts with no specific device. Errors are returned as a value so
        // the caller can run its awaited cleanup outside a catch handler.
        c_.recorder->start(std::nullopt);
    } catch (...) {
        error = std::current_exception();
    }
    co_return error;
}

platform::Task<Samples> DictationController::stopRecorderOnMain() {
    co_await platform::resumeOn(mainQueue_);
    co_return c_.recorder->stop();
}

platform::Task<void> DictationController::setSampleHandlerOnMain(AudioCapturing::SampleHandler handler) {
    co_await platform::resumeOn(mainQueue_);
    c_.recorder->setSampleHandler(std::move(handler));
}

platform::Task<bool> DictationController::guardBeginOnMain() {
    co_await platform::resumeOn(mainQueue_);
    co_return co_await c_.liveFieldGuard->beginUtterance();
}

platform::Task<bool> DictationController::guardAllowsOnMain() {
    co_await platform::resumeOn(mainQueue_);
    co_return co_await c_.liveFieldGuard->allowsTyping();
}

}  // namespace voxelle
