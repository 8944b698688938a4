/*
 * Runs the two Parakeet Unified recognisers on top of the shared base. The streaming one keeps a
 * sample buffer indexed by global sample numbers and asks the windower for each window that is
 * due. For each window it decodes only the frames not decoded yet, then appends their text and
 * timings. The offline one keeps every appended sample until finish(), cuts them into the batch
 * layout's windows, decodes each window with a freshly reset decoder and merges the token lists.
 * Model work runs under operationMutex_, the sample buffer under bufferMutex_ and transcript state
 * under stateMutex_, and the last two are never held together. appendAudio takes only
 * bufferMutex_, so audio can arrive while a window is being processed.
 */
#include "Sonorin/ASR/Streaming/UnifiedAsrManagers.h"

#include <algorithm>

#include "Sonorin/ASR/Offline/ChunkProcessor.h"
#include "Sonorin/Shared/AudioSampleSource.h"

namespace sonorin {

// ---- streaming

StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(std::optional<platform::ml::ModelConfiguration> configuration,
                                                       UnifiedConfig config, UnifiedEncoderPrecision precision)
    : UnifiedRecogniserBase("UnifiedStreaming", false, std::move(configuration), config, precision), windower_(config) {}

// With the standard config the latency is (13 + 13) * 1280 * 1000 / 16000 = 2080, giving "Parakeet
// Unified 0.6B (2080ms)".
std::string StreamingUnifiedAsrManager::displayName() const {
    return "Parakeet Unified 0.6B (" + std::to_string(config_.latencyMs()) + "ms)";
}

void StreamingUnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(stateMutex_);
    partialCallback_ = std::move(callback);
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() const {
    std::lock_guard lock(stateMutex_);
    // The cache keeps the space produced by the first word mark, so it is trimmed on every read
    // rather than when stored.
    return StreamingText::trimHorizontalWhitespace(transcriptCache_);
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
    std::lock_guard lock(stateMutex_);
    std::vector<TokenTiming> out;
    // Swapping under the lock hands out and empties the list in one step, so each timing is
    // returned by exactly one call.
    out.swap(pendingTokenTimings_);
    return out;
}

int StreamingUnifiedAsrManager::processedChunks() const {
    std::lock_guard lock(stateMutex_);
    return processedChunks_;
}

std::size_t StreamingUnifiedAsrManager::bufferedSamples() const {
    std::lock_guard lock(bufferMutex_);
    return samples_.size();
}

void StreamingUnifiedAsrManager::appendAudio(const AudioPCMBuffer& buffer) {
    // Resampling runs before the lock is taken, so a long conversion does not block a processing
    // thread that is slicing the buffer.
    std::vector<float> converted = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(bufferMutex_);
    samples_.insert(samples_.end(), converted.begin(), converted.end());
}

bool StreamingUnifiedAsrManager::modelsLoaded() const { return preprocessor_ && encoder_ && decoder_ && jointDecision_; }

void StreamingUnifiedAsrManager::processBufferedAudio() {
    std::lock_guard lock(operationMutex_);
    if (!modelsLoaded()) throw ASRError::notInitialized();
    // Keeps processing until the windower has no window due, that is, until fewer than a chunk of
    // new samples lie past consumedSamples (plus the right context for the first window).
    for (;;) {
        std::int64_t total = 0;
        {
            std::lock_guard buffer(bufferMutex_);
            // Samples already trimmed are counted through samplesGlobalStart_, so the total is the
            // global count received since reset.
            total = samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size());
        }
        auto plan = windower_.nextWindow(total, false);
        if (!plan) return;
        processWindow(*plan);
        trimSamples();
    }
}

std::string StreamingUnifiedAsrManager::finish() {
    std::lock_guard lock(operationMutex_);
    {
        std::lock_guard state(stateMutex_);
        // finish() needs the tokenizer, while processBufferedAudio can decode ids without one and
        // only records them.
        if (!tokenizer_ || !modelsLoaded()) throw ASRError::notInitialized();
    }
    for (;;) {
        std::int64_t total = 0;
        {
            std::lock_guard buffer(bufferMutex_);
            total = samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size());
        }
        // With isFinal the windower also plans a shorter last window over the remaining samples
        // and holds nothing back. It then sets finalFlushEmitted, so the next call returns none
        // and the loop ends.
        auto plan = windower_.nextWindow(total, true);
        if (!plan) break;
        processWindow(*plan);
        trimSamples();
    }
    return getPartialTranscript();
}

void StreamingUnifiedAsrManager::processWindow(const UnifiedStreamingWindower::WindowPlan& plan) {
    if (!preprocessor_ || !encoder_) throw ASRError::notInitialized();
    std::vector<float> slice;
    {
        std::lock_guard buffer(bufferMutex_);
        // Plan bounds are global sample numbers; subtracting samplesGlobalStart_ turns them into
        // indices into the trimmed buffer.
        const std::int64_t a = plan.startSample - samplesGlobalStart_, b = plan.endSample - samplesGlobalStart_;
        if (a < 0 || b > static_cast<std::int64_t>(samples_.size()))
            throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
        slice.assign(samples_.begin() + a, samples_.begin() + b);
    }
    // The full window length is passed even when the slice is shorter, as in the first windows and
    // the final one.
    const auto front = runFrontEnd(slice, static_cast<std::size_t>(config_.windowSamples()));
    // from is the local index of the first frame not decoded yet, and to excludes the held-back
    // right context. For example, with decodedFrames 13, startFrame 0 and 39 valid frames, local
    // frames 13 to 26 are decoded.
    const std::int64_t from = windower_.decodedFrames - plan.startFrame;
    const std::int64_t to = front.validFrames - plan.heldBackFrames;
    // When there is no decoder, a non-empty range is still marked as decoded, so those frames are
    // not retried later. Every path counts the window.
    if (from < 0 || from >= to || !rnntDecoder_) {
        if (from >= 0 && from < to) windower_.decodedFrames = plan.startFrame + to;
        std::lock_guard state(stateMutex_);
        ++processedChunks_;
        return;
    }
    windower_.decodedFrames = plan.startFrame + to;
    const auto emissions = rnntDecoder_->decode(front.encoded, from, to, plan.startFrame);

    PartialTranscriptCallback callback;
    std::string text;
    {
        std::lock_guard state(stateMutex_);
        // Frame duration in seconds: 1280 / 16000 = 0.08.
        const double d = static_cast<double>(config_.frameSamples) / static_cast<double>(config_.sampleRate);
        for (const auto& emission : emissions) {
            accumulatedTokenIds_.push_back(static_cast<int>(emission.token));
            if (!tokenizer_) continue;
            auto piece = tokenizer_->piece(emission.token);
            if (!piece) continue;
            std::string tokenText;
            // Replaces each three-byte UTF-8 "▁" with one space and copies the other bytes
            // unchanged. Pieces are not trimmed, so the cache keeps the spaces between words.
            for (std::size_t pos = 0; pos < piece->size();) {
                if (piece->compare(pos, 3, "\u2581") == 0) {
                    tokenText += ' ';
                    pos += 3;
                } else {
                    tokenText += (*piece)[pos++];
                }
            }
            transcriptCache_ += tokenText;
            const double start = d * static_cast<double>(emission.frame);
            // A token at frame 10 spans 0.8 to 0.88 s. A second token on the same frame starts at
            // 0.8 < 0.88, so the earlier timing's end is pulled back to max(0.8, 0.8) = 0.8.
            if (!pendingTokenTimings_.empty() && start < pendingTokenTimings_.back().endTime)
                pendingTokenTimings_.back().endTime = std::max(pendingTokenTimings_.back().startTime, start);
            pendingTokenTimings_.push_back(TokenTiming{tokenText, emission.token, start, start + d, emission.prob});
        }
        ++processedChunks_;
        // The callback and its text are copied inside the lock and the callback runs after the
        // lock is released, so it may call getPartialTranscript without blocking on stateMutex_.
        // It fires only for windows that emitted tokens.
        if (!emissions.empty() && partialCallback_) {
            callback = partialCallback_;
            text = StreamingText::trimHorizontalWhitespace(transcriptCache_);
        }
    }
    if (callback) callback(text);
}

void StreamingUnifiedAsrManager::trimSamples() {
    // The next window starts at consumedSamples + chunkSamples - windowSamples, which is past
    // keepFrom, so the samples kept always cover it. Early in the stream keepFrom is negative and
    // nothing is dropped.
    const std::int64_t keepFrom = windower_.consumedSamples - config_.windowSamples();
    std::lock_guard buffer(bufferMutex_);
    if (samplesGlobalStart_ >= keepFrom) return;
    const std::int64_t drop = keepFrom - samplesGlobalStart_;
    // If the buffer does not reach keepFrom, nothing is dropped, which keeps samplesGlobalStart_
    // consistent with samples_.
    if (drop > static_cast<std::int64_t>(samples_.size())) return;
    samples_.erase(samples_.begin(), samples_.begin() + drop);
    samplesGlobalStart_ = keepFrom;
}

void StreamingUnifiedAsrManager::reset() {
    std::lock_guard lock(operationMutex_);
    {
        std::lock_guard buffer(bufferMutex_);
        samples_.clear();
        samplesGlobalStart_ = 0;
    }
    // The windower fields are reset under operationMutex_, the lock that guards them.
    windower_.consumedSamples = 0;
    windower_.decodedFrames = 0;
    windower_.finalFlushEmitted = false;
    {
        std::lock_guard state(stateMutex_);
        accumulatedTokenIds_.clear();
        transcriptCache_.clear();
        pendingTokenTimings_.clear();
        processedChunks_ = 0;
    }
    // The decoder goes back to the blank token and fresh states, so the next utterance does not
    // continue from the old context.
    if (rnntDecoder_) rnntDecoder_->reset();
}

void StreamingUnifiedAsrManager::cleanup() noexcept {
    try {
        // Errors from reset are ignored so that the models are still released. reset() takes
        // operationMutex_ and releases it before it is taken again below.
        reset();
    } catch (...) {
    }
    std::lock_guard lock(operationMutex_);
    clearModels();
    logger_.info("StreamingUnifiedAsrManager resources cleaned up");
}

// ---- offline

std::int64_t UnifiedBatchLayout::windowSamples() const {
    // Rounds 15 s down to whole frames: 240000 / 1280 = 187 frames, so 239360 samples.
    return config.frameSamples * (15 * config.sampleRate / config.frameSamples);
}

std::int64_t UnifiedBatchLayout::overlapSamples() const {
    const std::int64_t w = windowSamples();
    // Overlap is the smaller of half a window and 2 s, in whole frames: min(119680, 32000) = 32000
    // samples, exactly 25 frames.
    return config.frameSamples * (std::min(w / 2, 2 * config.sampleRate) / config.frameSamples);
}

std::vector<std::int64_t> UnifiedBatchLayout::chunkStarts(std::int64_t totalSamples) const {
    if (totalSamples < 1) return {};
    std::vector<std::int64_t> starts{0};
    const std::int64_t stride = strideSamples();
    // A single window already covers audio no longer than one stride.
    if (stride <= 0 || stride >= totalSamples) return starts;
    for (std::int64_t k = 1;; ++k) {
        const std::int64_t s = k * stride;
        if (s >= totalSamples) break;
        // A start is skipped when its window would not extend beyond the overlap. With 230000
        // samples, 207360 + 32000 = 239360 is not below 230000, so only start 0 is used, and its
        // window is cut to 230000.
        if (s + overlapSamples() < totalSamples) starts.push_back(s);
    }
    return starts;
}

UnifiedAsrManager::UnifiedAsrManager(std::optional<platform::ml::ModelConfiguration> configuration, UnifiedConfig config,
                                     UnifiedEncoderPrecision precision)
    : UnifiedRecogniserBase("UnifiedOffline", true, std::move(configuration), config, precision), layout_{config} {}

void UnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(stateMutex_);
    partialCallback_ = std::move(callback);
}

std::string UnifiedAsrManager::getPartialTranscript() const {
    std::lock_guard lock(stateMutex_);
    return lastTranscript_;
}

void UnifiedAsrManager::appendAudio(const AudioPCMBuffer& buffer) {
    std::vector<float> converted = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(bufferMutex_);
    bufferedSamples_.insert(bufferedSamples_.end(), converted.begin(), converted.end());
}

std::string UnifiedAsrManager::transcribe(const std::vector<float>& samples) {
    std::lock_guard lock(operationMutex_);
    return transcribeLocked(samples);
}

std::string UnifiedAsrManager::transcribe(const AudioPCMBuffer& buffer) {
    return transcribe(audioConverter_.resampleBuffer(buffer));
}

std::string UnifiedAsrManager::transcribeLocked(const std::vector<float>& samples) {
    std::shared_ptr<const Tokenizer> tokenizer;
    {
        std::lock_guard state(stateMutex_);
        tokenizer = tokenizer_;
    }
    if (!tokenizer) throw ASRError::notInitialized();
    // The processor is used only for mergeChunks, so it gets an empty sample source and a total of
    // zero.
    ChunkProcessor processor{.sampleSource = std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}),
                             .totalSamples = 0,
                             .logger = AppLogger("ChunkProcessor"),
                             .overlapSeconds = 2.0,
                             .melContextSamples = 1280,
                             .noMelWarmupPrefixFrames = 0};
    Vocabulary vocabulary;
    for (const auto& [id, piece] : tokenizer->idToToken())
        if (id >= INT32_MIN && id <= INT32_MAX) vocabulary.emplace(static_cast<int>(id), piece);
    const auto spliceSafe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    std::vector<TimedToken> merged;
    const auto total = static_cast<std::int64_t>(samples.size());
    // 15 * 16000 = 240000 samples, slightly more than the frame-rounded window of 239360.
    const std::size_t bufferLength = static_cast<std::size_t>(15 * config_.sampleRate);
    for (std::int64_t start : layout_.chunkStarts(total)) {
        const std::int64_t end = std::min(total, start + layout_.windowSamples());
        if (!preprocessor_ || !encoder_ || !rnntDecoder_) throw ASRError::notInitialized();
        const auto front = runFrontEnd(std::span<const float>(samples.data() + start, static_cast<std::size_t>(end - start)),
                                       bufferLength);
        // Each window is decoded from the blank token and fresh states, independently of the
        // windows before it.
        rnntDecoder_->reset();
        // Starts are multiples of the stride (207360 = 162 frames), so start / frameSamples is
        // exact and frames are global across windows, which lets mergeChunks match the overlaps.
        const auto emissions = rnntDecoder_->decode(front.encoded, 0, front.validFrames, start / config_.frameSamples);
        std::vector<TimedToken> list;
        list.reserve(emissions.size());
        for (const auto& e : emissions)
            list.push_back(TimedToken{static_cast<int>(e.token), static_cast<int>(e.frame), e.prob, 0});
        // The first window's list is taken whole; each later window is merged into what came
        // before.
        merged = merged.empty() ? std::move(list) : processor.mergeChunks(merged, list, spliceSafe);
    }
    // The sort is stable, so tokens on the same frame keep their decoder order.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const TimedToken& a, const TimedToken& b) { return a.timestamp < b.timestamp; });
    std::vector<int> ids;
    ids.reserve(merged.size());
    for (const auto& token : merged) ids.push_back(token.token);
    return tokenizer->decode(ids);
}

std::string UnifiedAsrManager::finish() {
    std::lock_guard lock(operationMutex_);
    std::vector<float> samples;
    {
        std::lock_guard buffer(bufferMutex_);
        // Working on a copy lets appendAudio keep adding samples during the long transcription.
        samples = bufferedSamples_;
    }
    std::string text = transcribeLocked(samples);
    {
        // What was appended while transcribing stays for the next finish().
        std::lock_guard buffer(bufferMutex_);
        bufferedSamples_.erase(bufferedSamples_.begin(), bufferedSamples_.begin() + static_cast<std::ptrdiff_t>(samples.size()));
    }
    PartialTranscriptCallback callback;
    {
        std::lock_guard state(stateMutex_);
        lastTranscript_ = text;
        callback = partialCallback_;
    }
    if (callback) callback(text);
    return text;
}

void UnifiedAsrManager::reset() {
    std::lock_guard lock(operationMutex_);
    {
        std::lock_guard buffer(bufferMutex_);
        bufferedSamples_.clear();
    }
    {
        std::lock_guard state(stateMutex_);
        lastTranscript_.clear();
    }
    // The decoder is reset here as well, although transcribeLocked resets it before every window
    // anyway.
    if (rnntDecoder_) rnntDecoder_->reset();
}

void UnifiedAsrManager::cleanup() noexcept {
    try {
        reset();
    } catch (...) {
    }
    std::lock_guard lock(operationMutex_);
    // Runs under operationMutex_, so the models are not released while a transcription is in
    // progress.
    clearModels();
    logger_.info("UnifiedAsrManager resources cleaned up");
}

}  // namespace sonorin
