/*
 * Runs streaming recognition over overlapping windows of 16 kHz audio. A recognition thread
 * receives buffers from the input channel and resamples them into one sample buffer. Whenever a
 * window's centre plus right context has arrived, it cuts out left context, centre and right
 * context and decodes them with AsrManager, starting from the decoder state the previous window
 * left. Each window's tokens are deduplicated against the tokens so far, optionally rescored
 * against a custom vocabulary, folded into the confirmed and volatile transcripts and sent to the
 * current update stream. One mutex guards the transcripts, buffer and decoder state and is
 * released around inference; a generation counter bumped by reset makes windows begun before a
 * reset drop their results.
 */
#include "Sonorin/ASR/Streaming/SlidingWindowAsrManager.h"

#include <algorithm>

#include "Platform/Core/NumberFormat.h"
#include "Sonorin/ASR/Offline/CancellationError.h"
#include "Sonorin/ASR/Streaming/Tokenizer.h"
#include "Sonorin/Shared/StringUtils.h"

namespace sonorin {

namespace {

// 240000 samples is 15 s at 16 kHz. Shorter aligned windows are padded with zeros to this length
// before inference.
constexpr int windowInputSamples = 240000;
// Passed to removeDuplicateTokenSequence as the longest overlap it looks for between the tokens so
// far and a new window.
constexpr int maxOverlapTokens = 12;
// Turns sample counts of the received audio into seconds for the confirmation rule and the logs.
constexpr double sampleRate = 16000.0;
// Used when no size tuning is stored.
constexpr float defaultBoostWeight = 4.5f;
constexpr float defaultBoostMinSimilarity = 0.5f;
// Passed to the rescorer as its timing margin, in seconds.
constexpr double rescoringMarginSeconds = 0.5;
// Used only to label the vocabulary as large in the log line.
constexpr int largeVocabularyTerms = 10;

// The copy's hidden, cell and predictor arrays are cloned, so inference on the copy leaves the
// stored decoder state as it was until the window is committed.
TdtDecoderState deepCopy(const TdtDecoderState& state) {
    TdtDecoderState copy = state;
    copy.hiddenState = state.hiddenState.clone();
    copy.cellState = state.cellState.clone();
    if (state.predictorOutput) copy.predictorOutput = state.predictorOutput->clone();
    return copy;
}

// Rethrows the stored exception only to test its type.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string joinNonEmpty(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + " " + b;
}

// Only ASCII space, tab, newline and carriage return count, and empty text is blank.
bool isBlankText(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

// ---- update stream

SlidingWindowUpdateStream::SlidingWindowUpdateStream(std::shared_ptr<Channel> channel,
                                                     std::function<void()> onTermination)
    : channel_(std::move(channel)), onTermination_(std::move(onTermination)) {}

SlidingWindowUpdateStream::~SlidingWindowUpdateStream() { terminate(); }

// Blocks for the next update. When receive returns nothing, this also ends the stream and runs the
// termination handler.
std::optional<SlidingWindowTranscriptionUpdate> SlidingWindowUpdateStream::next() {
    auto update = channel_->receive();
    if (!update) terminate();
    return update;
}

// Unlike next(), an empty result here does not terminate the stream.
std::optional<SlidingWindowTranscriptionUpdate> SlidingWindowUpdateStream::tryNext() { return channel_->tryReceive(); }

void SlidingWindowUpdateStream::stop() {
    channel_->close();
    terminate();
}

bool SlidingWindowUpdateStream::isFinished() const { return channel_->isClosed(); }

// call_once makes the termination handler run at most once across next(), stop() and the
// destructor.
void SlidingWindowUpdateStream::terminate() {
    std::call_once(terminated_, [this] {
        if (onTermination_) onTermination_();
    });
}

// ---- manager

SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config, platform::Clock* clock)
    : logger_("SlidingWindowASR"),
      config_(std::move(config)),
      clock_(clock ? clock : &platform::Clock::system()),
      centre_(SlidingWindowAsrConfig::samplesOf(config_.chunkSeconds).value_or(0)),
      left_(SlidingWindowAsrConfig::samplesOf(config_.leftContextSeconds).value_or(0)),
      right_(SlidingWindowAsrConfig::samplesOf(config_.rightContextSeconds).value_or(0)),
      input_(std::make_shared<platform::Channel<AudioPCMBuffer>>()),
      updates_(std::make_shared<UpdateSlot>()) {
    // centre_, left_ and right_ hold the chunk and context lengths in samples; a length that
    // samplesOf cannot convert becomes 0.
    logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + platform::formatNumber(config_.chunkSeconds) +
                 "s left=" + platform::formatNumber(config_.leftContextSeconds) +
                 "s right=" + platform::formatNumber(config_.rightContextSeconds) + "s");
}

// Closing the input ends the receive loops. Stop is requested on every task before any is joined;
// resetting recognizerTask_ and clearing retiredTasks_ then run the std::jthread destructors,
// which join them with taskMutex_ held.
SlidingWindowAsrManager::~SlidingWindowAsrManager() {
    input_->close();
    std::lock_guard lock(taskMutex_);
    if (recognizerTask_) recognizerTask_->request_stop();
    for (auto& task : retiredTasks_) task.request_stop();
    recognizerTask_.reset();
    retiredTasks_.clear();
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                         const DownloadUtils::ProgressHandler& progressHandler) {
    logger_.info("Loading ASR models...");
    // Always the v3 models with the int8 encoder.
    auto folder = AsrModels::download(to, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, progressHandler);
    auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                  std::nullopt, progressHandler);
    loadModels(models);
}

void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    // The manager is installed under the lock before its models load, and loading runs outside the
    // lock.
    auto manager = std::make_shared<AsrManager>(config_.asrConfig(), std::nullopt, clock_);
    {
        std::lock_guard lock(mutex_);
        asrManager_ = manager;
    }
    manager->loadModels(models);
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
    config_.validate();
    {
        std::lock_guard lock(mutex_);
        if (!asrManager_) throw ASRError::notInitialized();
        logger_.info("Starting sliding-window ASR engine for source: " + std::string(toRaw(source)) + "...");
        audioSource_ = source;
        // A new stream starts with a fresh decoder state and no tokens or failures. The
        // transcripts, sample buffer and processed-chunk count are kept; only reset() clears them.
        decoderState_ = TdtDecoderState::make(asrManager_->decoderLayerCount());
        accumulatedTokens_.clear();
        failedWindowCount_ = 0;
        lastWindowError_.reset();
    }
    {
        std::lock_guard lock(taskMutex_);
        // A running task is not stopped here. It is moved to retiredTasks_ so that finish, cancel
        // and the destructor can still stop or join it.
        if (recognizerTask_) retiredTasks_.push_back(std::move(*recognizerTask_));
        recognizerTask_.emplace([this](std::stop_token stop) { recognitionLoop(stop); });
    }
    logger_.info("Sliding-window ASR engine started successfully");
}

void SlidingWindowAsrManager::streamAudio(AudioPCMBuffer buffer) { input_->send(std::move(buffer)); }

std::shared_ptr<SlidingWindowUpdateStream> SlidingWindowAsrManager::transcriptionUpdates() {
    auto channel = std::make_shared<SlidingWindowUpdateStream::Channel>();
    {
        std::lock_guard lock(updates_->mutex);
        // Replaces any earlier stream's channel, so later updates go only to the newest stream;
        // the earlier channel is not closed here.
        updates_->channel = channel;
    }
    std::weak_ptr<UpdateSlot> slot = updates_;
    // The handler holds the slot weakly, so a stream that outlives the manager terminates without
    // touching it.
    return std::make_shared<SlidingWindowUpdateStream>(channel, [slot] {
        if (auto held = slot.lock()) {
            std::lock_guard lock(held->mutex);
            held->channel.reset();
        }
    });
}

std::string SlidingWindowAsrManager::finish() {
    logger_.info("Finishing sliding-window ASR...");
    // Closing the input lets the recognition loop drain what was sent, flush the remaining samples
    // and end; the joins below wait for that.
    input_->close();
    std::optional<std::jthread> task;
    std::vector<std::jthread> retired;
    {
        std::lock_guard lock(taskMutex_);
        if (recognizerTask_) {
            task = std::move(recognizerTask_);
            recognizerTask_.reset();
        }
        retired.swap(retiredTasks_);
    }
    // The tasks were moved out under taskMutex_ and are joined after it is released.
    if (task && task->joinable()) task->join();
    for (auto& t : retired)
        if (t.joinable()) t.join();

    std::lock_guard lock(mutex_);
    // Example: three windows sent since the last reset, all of them failing, and none processed:
    // the third error is thrown instead of an empty string.
    if (processedChunks_ == 0 && lastWindowError_) {
        logger_.error("All " + std::to_string(failedWindowCount_) +
                      " window(s) failed to process; throwing last error instead of returning an empty transcript");
        throw *lastWindowError_;
    }
    if (failedWindowCount_ > 0) {
        logger_.warning(std::to_string(failedWindowCount_) +
                        " window(s) failed during streaming; transcript may be missing segments");
    }
    std::string text;
    // accumulatedTokens_ hold the recogniser's tokens without the vocabulary replacements.
    if (boosting_.vocabulary && boosting_.rescorer) {
        // The confirmed windows carry their replacements only in the two transcripts.
        text = joinNonEmpty(confirmedTranscript_, volatileTranscript_);
    } else if (!accumulatedTokens_.empty() && asrManager_) {
        text = asrManager_->convertTokensToText(accumulatedTokens_);
    } else {
        text = joinNonEmpty(confirmedTranscript_, volatileTranscript_);
    }
    logger_.info("Final transcription: " + std::to_string(StringUtils::graphemeClusters(text).size()) + " characters");
    return text;
}

// Clears the transcripts, counts, buffer and window position, and makes a fresh decoder state when
// a manager is loaded. Running tasks and the update stream are untouched.
void SlidingWindowAsrManager::reset() {
    std::lock_guard lock(mutex_);
    volatileTranscript_.clear();
    confirmedTranscript_.clear();
    processedChunks_ = 0;
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
    if (asrManager_) decoderState_ = TdtDecoderState::make(asrManager_->decoderLayerCount());
    accumulatedTokens_.clear();
    // Windows already being decoded see a changed generation and drop both their results and their
    // window advance.
    ++generation_;
    logger_.info("SlidingWindowAsrManager reset for source: " + std::string(toRaw(audioSource_)));
}

// Only requests stop; the tasks are not joined here.
void SlidingWindowAsrManager::cancel() {
    input_->close();
    {
        std::lock_guard lock(taskMutex_);
        if (recognizerTask_) recognizerTask_->request_stop();
        for (auto& task : retiredTasks_) task.request_stop();
    }
    std::shared_ptr<SlidingWindowUpdateStream::Channel> channel;
    {
        std::lock_guard lock(updates_->mutex);
        // The channel is taken out of the slot and closed outside the slot's lock, so the current
        // stream's isFinished() turns true.
        channel = std::move(updates_->channel);
        updates_->channel.reset();
    }
    if (channel) channel->close();
    logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
    // Cancels first so that no new window starts while the manager is torn down. The manager's
    // cleanup runs outside the lock.
    cancel();
    std::shared_ptr<AsrManager> manager;
    {
        std::lock_guard lock(mutex_);
        manager = std::move(asrManager_);
        asrManager_.reset();
    }
    if (manager) manager->cleanup();
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
    std::lock_guard lock(mutex_);
    return volatileTranscript_;
}
std::string SlidingWindowAsrManager::confirmedTranscript() const {
    std::lock_guard lock(mutex_);
    return confirmedTranscript_;
}
AudioSource SlidingWindowAsrManager::source() const {
    std::lock_guard lock(mutex_);
    return audioSource_;
}
int SlidingWindowAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}
int SlidingWindowAsrManager::failedWindowCount() const {
    std::lock_guard lock(mutex_);
    return failedWindowCount_;
}

std::vector<int> SlidingWindowAsrManager::applyGlobalFrameOffset(const std::vector<int>& frames,
                                                                 std::int64_t windowStartSample) {
    // Integer division: with S samples per encoder frame, a window starting at sample 3 × S + 5
    // shifts every frame by 3.
    const auto offset = static_cast<int>(windowStartSample / ASRConstants::samplesPerEncoderFrame);
    if (frames.empty() || offset == 0) return frames;
    std::vector<int> out;
    out.reserve(frames.size());
    for (int frame : frames) out.push_back(frame + offset);
    return out;
}

// ---- recognition task

void SlidingWindowAsrManager::recognitionLoop(std::stop_token stop) {
    logger_.info("Recognition task started, waiting for audio...");
    // Ends when the input channel is closed and receive returns nothing.
    while (auto buffer = input_->receive()) {
        std::vector<float> samples;
        try {
            samples = audioConverter_.resampleBuffer(*buffer);
        } catch (...) {
            auto error = std::current_exception();
            // Stopping or cancelling ends the task here without flushing the remaining samples.
            if (stop.stop_requested() || isCancellation(error)) return;
            auto wrapped = SlidingWindowAsrError::audioBufferProcessingFailed(error);
            logger_.error(std::string("Audio buffer processing error: ") + wrapped.what());
            // Other resampling failures drop this buffer and only log, since the recovery for
            // audioBufferProcessingFailed does not reset the decoder.
            attemptErrorRecovery(std::make_exception_ptr(wrapped));
            continue;
        }
        appendSamplesAndProcess(std::move(samples), stop);
    }
    // Runs after the input closes and decodes the tail that never gained a full right context.
    flushRemaining(stop);
    logger_.info("Recognition task completed");
}

// Moves the centre on and drops the samples before the next window's left context. Example with
// centre_ 160000 and left_ 32000: after the first window the centre starts at 160000, d is 128000,
// and the buffer then starts at sample 128000.
void SlidingWindowAsrManager::advanceWindow(std::int64_t centreLength) {
    nextWindowCenterStart_ += centreLength;
    const std::int64_t d = std::max<std::int64_t>(0, nextWindowCenterStart_ - left_) - bufferStartIndex_;
    // Nothing is dropped when the buffer holds fewer than d samples. bufferStartIndex_ then stays
    // behind, and `from` in the callers skips the extra samples.
    if (d > 0 && static_cast<std::int64_t>(sampleBuffer_.size()) >= d) {
        sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + d);
        bufferStartIndex_ += d;
    }
}

void SlidingWindowAsrManager::appendSamplesAndProcess(std::vector<float> samples, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
    for (;;) {
        const std::int64_t c = nextWindowCenterStart_;
        const std::int64_t end = c + centre_ + right_;
        // A window waits for its whole centre and right context. Example with centre_ 160000,
        // left_ 32000 and right_ 32000: the first window needs 192000 samples and covers [0,
        // 192000); the second covers [128000, 352000).
        if (bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size()) < end) return;
        const std::int64_t s = std::max<std::int64_t>(0, c - left_);
        const std::int64_t from = std::max<std::int64_t>(0, s - bufferStartIndex_);
        std::vector<float> window(sampleBuffer_.begin() + from, sampleBuffer_.begin() + (end - bufferStartIndex_));
        const std::uint64_t generation = generation_;
        // The lock is released during inference so that readers, reset and configuration are not
        // blocked.
        lock.unlock();
        processWindow(std::move(window), s, false, stop);
        lock.lock();
        // A failed window advances too, so its audio is not decoded again. After a reset the
        // positions were already zeroed and are not moved.
        if (generation == generation_) advanceWindow(centre_);
    }
}

void SlidingWindowAsrManager::flushRemaining(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        const std::int64_t e = bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
        const std::int64_t c = nextWindowCenterStart_;
        if (c >= e) return;
        // Without right context the centre is cut at the received end. Example: with 400000
        // samples received, the centre at 320000, centre_ 160000 and left_ 32000, n is 80000, the
        // window is [288000, 400000), and it is the last chunk.
        const std::int64_t n = std::min(e - c, centre_);
        const std::int64_t s = std::max<std::int64_t>(0, c - left_);
        const std::int64_t from = std::max<std::int64_t>(0, s - bufferStartIndex_);
        std::vector<float> window(sampleBuffer_.begin() + from, sampleBuffer_.begin() + (c + n - bufferStartIndex_));
        const std::uint64_t generation = generation_;
        lock.unlock();
        processWindow(std::move(window), s, c + n >= e, stop);
        lock.lock();
        if (generation == generation_) advanceWindow(n);
    }
}

void SlidingWindowAsrManager::processWindow(std::vector<float> window, std::int64_t windowStartSample,
                                            bool isLastChunk, std::stop_token stop) {
    const auto started = clock_->now();
    std::shared_ptr<AsrManager> asr;
    std::optional<TdtDecoderState> state;
    std::vector<int> previous;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        // Nothing is decoded before startStreaming has set a decoder state, or once the manager
        // has been released by cleanup.
        if (!decoderState_ || !asrManager_) return;
        asr = asrManager_;
        state = deepCopy(*decoderState_);
        previous = accumulatedTokens_;
        generation = generation_;
    }
    if (stop.stop_requested()) return;  // a cancelled stream drops its windows uncounted

    const std::size_t windowLength = window.size();
    AsrManager::InferenceResult inference;
    try {
        auto [aligned, length] = AsrManager::frameAlignedAudio(window, previous.empty());
        // `length` comes from frameAlignedAudio before this padding and goes to the request as
        // originalLength.
        if (aligned.size() < static_cast<std::size_t>(windowInputSamples)) aligned.resize(windowInputSamples, 0.0f);
        AsrManager::InferenceRequest request;
        request.originalLength = length;
        request.isLastChunk = isLastChunk;
        inference = asr->executeMLInferenceWithTimings(aligned, *state, request, stop);
    } catch (...) {
        auto error = std::current_exception();
        // A cancellation, or any failure once stop is requested, drops the window uncounted.
        if (isCancellation(error) || stop.stop_requested()) return;
        auto wrapped = SlidingWindowAsrError::modelProcessingFailed(error);
        {
            std::lock_guard lock(mutex_);
            if (generation != generation_) return;  // the stream was reset meanwhile
            ++failedWindowCount_;
            lastWindowError_ = wrapped;
            logger_.error("Model processing error (window failure #" + std::to_string(failedWindowCount_) +
                          "): " + wrapped.what());
        }
        // For modelProcessingFailed the recovery replaces the stored decoder state with a fresh
        // one.
        attemptErrorRecovery(std::make_exception_ptr(wrapped));
        return;
    }

    auto& hypothesis = inference.hypothesis;
    std::vector<int> tokens = hypothesis.ySequence;
    std::vector<int> frames = hypothesis.timestamps;
    std::vector<float> confidences = hypothesis.tokenConfidences;
    if (!previous.empty() && !tokens.empty()) {
        // The same number of leading entries is dropped from the frames and confidences, keeping
        // the three lists aligned; the count is capped at each list's length.
        auto [deduplicated, removed] = asr->removeDuplicateTokenSequence(previous, tokens, maxOverlapTokens);
        tokens = std::move(deduplicated);
        if (removed >= 1) {
            const auto drop = [count = removed](auto& list) {
                list.erase(list.begin(), list.begin() + std::min<std::ptrdiff_t>(count, std::ssize(list)));
            };
            drop(frames);
            drop(confidences);
        }
    }
    // Global frames go into the emitted timings; the window-relative frames are kept for rescoring
    // against this window's own samples.
    const std::vector<int> globalFrames = applyGlobalFrameOffset(frames, windowStartSample);
    const double processingTime = std::chrono::duration<double>(clock_->now() - started).count();

    ASRResult result;
    result.text = asr->convertTokensToText(tokens);
    result.tokenTimings = asr->createTokenTimings(tokens, globalFrames, confidences, {});
    result.confidence = asr->calculateConfidence(static_cast<int>(tokens.size()), isBlankText(result.text), confidences);
    // The duration is that of the unpadded window at the manager's sample rate.
    result.duration = static_cast<double>(windowLength) / asr->config().sampleRate;
    result.processingTime = processingTime;

    // Only this task adds samples, so the audio received is the same here and below
    // unless a reset intervenes (the generation check drops the window then).
    bool confirmed = false;
    Boosting boosting;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;  // the stream was reset meanwhile: drop the window
        const double received = static_cast<double>(bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size())) /
                                sampleRate;
        // Example: with a threshold of 0.8 and a minimum context of 5 s, a window of confidence
        // 0.9 is confirmed only once 80000 samples have been received in total.
        confirmed = static_cast<double>(result.confidence) >= config_.confirmationThreshold &&
                    config_.minContextForConfirmation <= received;
        // The boosting set is copied by its shared pointers, so the rescoring below uses one
        // consistent set even if the set is reconfigured meanwhile.
        boosting = boosting_;
    }

    // Confirmed windows are rescored against the custom vocabulary on their own samples,
    // with window-relative timings, outside the lock.
    ASRResult windowResult = result;
    if (confirmed && boosting.vocabulary && boosting.rescorer) {
        const auto relativeTimings = asr->createTokenTimings(tokens, frames, confidences, {});
        if (auto output = applyVocabularyRescoring(boosting, result.text, relativeTimings, window)) {
            std::vector<std::string> detected;
            std::vector<std::string> applied;
            // Every replacement with a word counts as detected; only those marked shouldReplace
            // count as applied.
            for (const auto& r : output->replacements) {
                if (!r.replacementWord) continue;
                detected.push_back(*r.replacementWord);
                if (r.shouldReplace) applied.push_back(*r.replacementWord);
            }
            windowResult = result.withRescoring(
                output->text, detected.empty() ? std::nullopt : std::optional(std::move(detected)),
                applied.empty() ? std::nullopt : std::optional(std::move(applied)));
        }
    }

    SlidingWindowTranscriptionUpdate update;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;  // the stream was reset meanwhile: drop the window
        // Adopts the state that this window's inference advanced, which the next window starts
        // from.
        decoderState_ = std::move(state);
        // After cleanup has released the manager the window is dropped, with its decoder state
        // already stored.
        if (!asrManager_) return;
        // Plain tokens are accumulated; the rescored text reaches only the transcripts.
        accumulatedTokens_.insert(accumulatedTokens_.end(), tokens.begin(), tokens.end());
        ++processedChunks_;
        logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + result.text +
                      "', time: " + platform::format("%.3f", processingTime) + "s)");
        updateTranscriptionState(windowResult, confirmed);
        update.text = windowResult.text;
        update.isConfirmed = confirmed;
        update.confidence = result.confidence;
        update.timestamp = clock_->wallNow();
        update.tokenIds = tokens;
        // The timings carry the global frames.
        update.tokenTimings = result.tokenTimings.value_or(std::vector<TokenTiming>{});
    }
    emit(update);
}

// Called with mutex_ held, since it reads the sample buffer and writes the transcripts.
void SlidingWindowAsrManager::updateTranscriptionState(const ASRResult& result, bool shouldConfirm) {
    const double context =
        static_cast<double>(bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size())) / sampleRate;
    // A confirmed window promotes the previous volatile text and becomes the volatile text itself.
    // Example: with confirmed "a" and volatile "b c", a confirmed window "d" leaves confirmed "a b
    // c" and volatile "d".
    if (shouldConfirm) {
        if (!volatileTranscript_.empty()) confirmedTranscript_ = joinNonEmpty(confirmedTranscript_, volatileTranscript_);
        volatileTranscript_ = result.text;
        logger_.debug("CONFIRMED (" + platform::formatNumber(result.confidence) + ", " +
                      platform::format("%.1f", context) + "s context): promoted to confirmed; new volatile '" +
                      result.text + "'");
    } else {
        // An unconfirmed window adds to the volatile text, so the window before it keeps
        // its text until a confirmed window promotes both.
        volatileTranscript_ = joinNonEmpty(volatileTranscript_, result.text);
        // With enough context, the window can only have failed on confidence.
        const std::string reason = context >= config_.minContextForConfirmation
                                       ? std::string("low confidence")
                                       : "insufficient context (" + platform::format("%.1f", context) + "s)";
        logger_.debug("VOLATILE (" + platform::formatNumber(result.confidence) + "): " + reason +
                      " - updated volatile '" + result.text + "'");
    }
}

// ---- vocabulary boosting

void SlidingWindowAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                         const CtcModels& ctcModels,
                                                         const std::optional<VocabularyRescorer::Config>& config) {
    // Everything is built first and installed together, so a failure leaves the boosting
    // in force as it was.
    Boosting boosting;
    boosting.vocabulary = std::make_shared<const CustomVocabularyContext>(vocabulary);
    // The spotter is sized to the CTC models' vocabulary.
    boosting.spotter =
        std::make_shared<const CtcKeywordSpotter>(ctcModels, static_cast<int>(ctcModels.vocabulary.size()));
    const int termCount = static_cast<int>(vocabulary.terms.size());
    // Weights and a similarity floor that depend on size, chosen by the number of terms.
    boosting.sizeConfig = ContextBiasingConstants::rescorerConfig(termCount);
    boosting.rescorer = std::make_shared<const VocabularyRescorer>(
        VocabularyRescorer::create(*boosting.spotter, vocabulary, config.value_or(VocabularyRescorer::Config::defaults()),
                                   CtcModels::defaultCacheDirectory(ctcModels.variant)));
    {
        std::lock_guard lock(mutex_);
        boosting_ = std::move(boosting);
    }
    logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) +
                 " terms (isLargeVocab: " + (termCount > largeVocabularyTerms ? "true" : "false") + ")");
}

bool SlidingWindowAsrManager::isVocabularyBoostingEnabled() const {
    std::lock_guard lock(mutex_);
    return boosting_.vocabulary && boosting_.rescorer;
}

std::optional<ContextBiasingConstants::VocabSizeConfig> SlidingWindowAsrManager::vocabSizeConfig() const {
    std::lock_guard lock(mutex_);
    return boosting_.sizeConfig;
}

std::optional<VocabularyRescorer::RescoreOutput> SlidingWindowAsrManager::applyVocabularyRescoring(
    const Boosting& boosting, const std::string& text, const std::vector<TokenTiming>& tokenTimings,
    const std::vector<float>& windowSamples) {
    // No rescoring without a complete boosting set or without token timings.
    if (!boosting.spotter || !boosting.rescorer || !boosting.vocabulary || tokenTimings.empty()) return std::nullopt;
    try {
        const auto spotted = boosting.spotter->spotKeywordsWithLogProbs(windowSamples, *boosting.vocabulary);
        if (spotted.logProbs.empty()) {
            logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
            return std::nullopt;
        }
        // Without a size configuration the defaults 4.5 and 0.5 apply. The similarity floor is the
        // higher of the vocabulary's own floor and this one.
        const float cbw = boosting.sizeConfig ? boosting.sizeConfig->cbw : defaultBoostWeight;
        const float minSimilarity =
            std::max(boosting.vocabulary->minSimilarity,
                     boosting.sizeConfig ? boosting.sizeConfig->minSimilarity : defaultBoostMinSimilarity);
        auto output = boosting.rescorer->ctcTokenRescore(text, tokenTimings, spotted.logProbs, spotted.frameDuration,
                                                         cbw, rescoringMarginSeconds, minSimilarity);
        // An unmodified text returns nothing, so the window keeps its plain result.
        if (!output.wasModified) return std::nullopt;
        logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
                     " replacement(s) in streaming chunk");
        for (const auto& r : output.replacements) {
            if (!r.shouldReplace) continue;
            logger_.debug("  '" + r.originalWord + "' \u2192 '" + r.replacementWord.value_or("") + "'");
        }
        return output;
    } catch (const std::exception& e) {
        logger_.warning(std::string("Vocabulary rescoring failed: ") + e.what());
    } catch (...) {
        logger_.warning("Vocabulary rescoring failed: unknown error");
    }
    return std::nullopt;
}

// With no stream attached, the update is dropped.
void SlidingWindowAsrManager::emit(const SlidingWindowTranscriptionUpdate& update) {
    std::shared_ptr<SlidingWindowUpdateStream::Channel> channel;
    {
        std::lock_guard lock(updates_->mutex);
        channel = updates_->channel;
    }
    if (channel) channel->send(update);
}

void SlidingWindowAsrManager::attemptErrorRecovery(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SlidingWindowAsrError& e) {
        logger_.warning("Attempting error recovery for: " + e.debugDescription());
        using Kind = SlidingWindowAsrError::Kind;
        // Among these kinds only modelProcessingFailed resets the decoder; the others only log.
        switch (e.kind()) {
        case Kind::streamAlreadyExists: logger_.error("Stream already exists - cannot recover automatically"); break;
        case Kind::audioBufferProcessingFailed: logger_.info("Recovering from audio buffer error"); break;
        case Kind::audioConversionFailed: logger_.info("Recovering from audio conversion error"); break;
        case Kind::modelProcessingFailed:
            logger_.info("Recovering from model processing error - resetting decoder state");
            resetDecoderForRecovery();
            break;
        case Kind::invalidConfiguration: logger_.error("Configuration error cannot be recovered automatically"); break;
        case Kind::modelsNotLoaded: logger_.error("Models not loaded - cannot recover automatically"); break;
        case Kind::bufferOverflow: logger_.info("Buffer overflow handled automatically"); break;
        }
    } catch (const std::exception& e) {
        // Any other exception resets the decoder state.
        logger_.warning(std::string("Attempting error recovery for: ") + e.what());
        resetDecoderForRecovery();
    } catch (...) {
        logger_.warning("Attempting error recovery for: unknown error");
        resetDecoderForRecovery();
    }
}

void SlidingWindowAsrManager::resetDecoderForRecovery() {
    std::lock_guard lock(mutex_);
    if (!asrManager_) return;
    // Only the decoder state is replaced; the accumulated tokens stay for deduplication against
    // the next window.
    decoderState_ = TdtDecoderState::make(asrManager_->decoderLayerCount());
    logger_.info("Successfully reset decoder state during error recovery");
}

}  // namespace sonorin
