// The multilingual recogniser's streaming lifecycle: buffering, whole chunks with a
// look-ahead, finish with optional tidying, the partial transcript, reset and cleanup.
#include <cstdlib>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "Sonorin/ASR/Multilingual/StreamingNemotronMultilingualAsrManager.h"
#include "Platform/Text/Trimming.h"
#include "Sonorin/Shared/StringUtils.h"

namespace sonorin {

// Streams audio through the recogniser in fixed chunks and turns the accumulated tokens into text.
// appendAudio only buffers resampled samples. process buffers and then runs every whole chunk
// under the operation lock. finish does the same, pads the tail with zeros to one chunk, decodes
// all accumulated tokens and clears them. operationMutex_ serialises processing, bufferMutex_
// guards audioBuffer_ and its read offset, and stateMutex_ guards tokens, timings, statistics, the
// tokenizer and the first detected language. reset returns everything to an empty stream, and
// cleanup also drops the models.
bool StreamingNemotronMultilingualAsrManager::ready() const {
    if (!preprocessor_ || !encoder_) return false;
    // Any one of the three fused decoder models is enough; the separate path needs both decoder_
    // and joint_.
    return decoderJoint_ || decoderJointNoEncProj_ || decoderJointArgmax_ || (decoder_ && joint_);
}

// Only buffers, and no chunk runs until process or finish is called. Resampling happens before
// bufferMutex_ is taken, so the lock is held just for the append.
void StreamingNemotronMultilingualAsrManager::appendAudio(const AudioPCMBuffer& buffer) {
    std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(bufferMutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronMultilingualAsrManager::process(const AudioPCMBuffer& buffer) {
    std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return process(samples);
}

// Always returns an empty string; text comes from getPartialTranscript or finish. It throws before
// buffering when no decoding path is loaded, so those samples are not kept.
std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples) {
    std::lock_guard operation(operationMutex_);
    if (!ready()) throw ASRError::notInitialized();
    {
        std::lock_guard lock(bufferMutex_);
        audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    }
    runChunkLoop();
    return "";
}

// Under the operation lock.
void StreamingNemotronMultilingualAsrManager::runChunkLoop() {
    std::size_t c = 0;
    {
        std::lock_guard lock(stateMutex_);
        // The chunk size is read under the state lock because loadModels writes config_ under that
        // lock.
        c = static_cast<std::size_t>(config_.chunkSamples());
    }
    // The look-ahead is copied only when a preparation could use it.
    const bool lookAhead = !encoderState_ && std::getenv("SONORIN_DISABLE_TRIPLE_STAGE") == nullptr;
    for (;;) {
        std::vector<float> chunk;
        std::optional<std::vector<float>> next;
        {
            std::lock_guard lock(bufferMutex_);
            // With c = 100 and 250 unread samples, the first pass takes 0–99 with 100–199 as
            // look-ahead. The second takes 100–199 with no look-ahead, because only 150 remain.
            // The third returns and leaves 50 samples for the next call or for finish.
            if (audioBuffer_.size() - audioBufferOffset_ < c) return;
            const auto start = audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_);
            chunk.assign(start, start + static_cast<std::ptrdiff_t>(c));
            if (lookAhead && audioBuffer_.size() - audioBufferOffset_ >= 2 * c)
                next.emplace(start + static_cast<std::ptrdiff_t>(c), start + static_cast<std::ptrdiff_t>(2 * c));
        }
        // processChunk runs without bufferMutex_, so appendAudio can keep adding samples while a
        // chunk is decoded. The offset moves only after the chunk is done.
        processChunk(chunk, std::move(next));
        std::lock_guard lock(bufferMutex_);
        audioBufferOffset_ += c;
        // Consumed samples are erased only once more than 16 chunks have piled up, which keeps the
        // erase rare. With c = 100 the front is dropped when the offset reaches 1700.
        if (audioBufferOffset_ > 16 * c) {
            audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_));
            audioBufferOffset_ = 0;
        }
    }
}

std::string StreamingNemotronMultilingualAsrManager::finish() {
    std::lock_guard operation(operationMutex_);
    // Unlike process, finish also needs the tokenizer, because it decodes the text.
    if (!ready() || !tokenizer_) throw ASRError::notInitialized();
    // Every whole chunk first, then the rest filled up with zeros to one chunk.
    runChunkLoop();
    const auto c = static_cast<std::size_t>(config().chunkSamples());
    std::vector<float> rest;
    {
        std::lock_guard lock(bufferMutex_);
        // After runChunkLoop fewer than c samples remain: with c = 100 and 30 left, 70 zeros are
        // appended. When nothing is left, no extra chunk runs and the buffer is not cleared here.
        if (audioBuffer_.size() > audioBufferOffset_) {
            if (audioBuffer_.size() - audioBufferOffset_ < c) audioBuffer_.resize(audioBufferOffset_ + c, 0.0f);
            rest.assign(audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_),
                        audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_ + c));
        }
    }
    if (!rest.empty()) {
        processChunk(rest, std::nullopt);
        std::lock_guard lock(bufferMutex_);
        audioBuffer_.clear();
        audioBufferOffset_ = 0;
    }
    std::string text;
    std::optional<std::string> language;
    {
        std::lock_guard lock(stateMutex_);
        const auto decoded = tokenizer_->decode(accumulatedTokenIds_);
        // The first language found stays pinned until reset, so later decodes cannot change it; a
        // partial transcript may already have set it.
        if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
        language = firstDetectedLanguage_;
        // processedChunks is carried into lastStats_ but is not zeroed here; only reset zeroes it.
        lastStats_ = {static_cast<std::int64_t>(accumulatedTokenIds_.size()), language, stats_.processedChunks};
        // The timings are copied before clearing so that finishWithTokenTimings can still return
        // them.
        lastFinishTokenTimings_ = accumulatedTokenTimings_;
        accumulatedTokenIds_.clear();
        accumulatedTokenTimings_.clear();
        text = decoded.text;
        if (appendTerminalPunctuation_) text = tidyTerminalPunctuation(text, language);
    }
    return text;
}

std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronMultilingualAsrManager::finishWithTokenTimings() {
    std::string text = finish();
    // Reads the copy that finish saved, after finish has released every lock.
    std::lock_guard lock(stateMutex_);
    return {std::move(text), lastFinishTokenTimings_};
}

std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
    // Only the state lock: the partial callback may call this while a chunk is decoded.
    std::lock_guard lock(stateMutex_);
    // Returns empty before a load or after cleanup, since both leave no tokenizer.
    if (!tokenizer_) return "";
    const auto decoded = tokenizer_->decode(accumulatedTokenIds_);
    // Decoding a partial can pin the stream language before finish does.
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
    return decoded.text;
}

std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
    std::lock_guard lock(stateMutex_);
    return accumulatedTokenTimings_;
}

StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
    std::lock_guard lock(stateMutex_);
    return lastStats_;
}

StreamingNemotronMultilingualAsrManager::Statistics StreamingNemotronMultilingualAsrManager::statistics() const {
    std::lock_guard lock(stateMutex_);
    return stats_;
}

void StreamingNemotronMultilingualAsrManager::reset() {
    std::lock_guard operation(operationMutex_);
    {
        std::lock_guard lock(bufferMutex_);
        audioBuffer_.clear();
        audioBufferOffset_ = 0;
    }
    {
        std::lock_guard lock(stateMutex_);
        accumulatedTokenIds_.clear();
        accumulatedTokenTimings_.clear();
        lastFinishTokenTimings_.clear();
        // Zeroing these counters restarts chunk and frame counting for the next stream.
        stats_.processedChunks = 0;
        stats_.absoluteFrameBase = 0;
        firstDetectedLanguage_.reset();
    }
    // Buffers and token state are cleared before the model-side steps. A failure in either of the
    // two steps is only logged, so reset does not throw from them.
    try {
        resetStates();
    } catch (const std::exception& e) {
        logger_.error(std::string("Failed to reset states: ") + e.what());
    }
    try {
        applyForcedPrefixIfNeeded();
    } catch (const std::exception& e) {
        logger_.error(std::string("Forced prefix seeding failed: ") + e.what());
    }
}

void StreamingNemotronMultilingualAsrManager::cleanup() {
    // reset takes the operation lock on its own, so it is called before that lock is taken here.
    reset();
    std::lock_guard operation(operationMutex_);
    // Every model, option and state goes, so that nothing of this folder survives into
    // the next load.
    preprocessor_ = encoder_ = decoder_ = joint_ = decoderJoint_ = decoderJointArgmax_ = decoderJointNoEncProj_ =
        jointNoEncProjBatched_ = nullptr;
    {
        std::lock_guard lock(stateMutex_);
        // The tokenizer is cleared under the state lock, since getPartialTranscript reads it under
        // that lock alone.
        tokenizer_.reset();
    }
    cacheChannel_.reset();
    cacheTime_.reset();
    cacheLen_.reset();
    melCache_.reset();
    hState_.reset();
    cState_.reset();
    encoderState_.reset();
    prefetchedEncoded_.reset();
    prefetchedEncoderProj_.reset();
    encoderPredictionOptions_ = decoderPredictionOptions_ = jointPredictionOptions_ = decoderJointPredictionOptions_ =
        decoderJointArgmaxPredictionOptions_ = decoderJointNoEncProjPredictionOptions_ =
            jointNoEncProjBatchedPredictionOptions_ = std::nullopt;
    encoderStepBuf_ = encoderProjStepBuf_ = tokenInputBuf_ = tokenLenBuf_ = audioInputBuf_ = audioLenBuf_ = std::nullopt;
    // 8 is the same default batch width that loadModels starts from.
    jointNoEncProjBatchedK_ = 8;
    logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

std::string StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(const std::string& text,
                                                                             const std::optional<std::string>& language) {
    // White space and line breaks are Unicode's (U+3000, U+00A0, U+2028, U+0085, ...).
    const std::string trimmed(platform::text::trimmed(text, [](UChar32 c) { return u_isUWhiteSpace(c) != 0; }));
    // Text that is only white space is returned unchanged, untrimmed.
    if (trimmed.empty()) return text;
    const auto clusters = StringUtils::graphemeClusters(trimmed);
    icu::UnicodeString first = icu::UnicodeString::fromUTF8(
        icu::StringPiece(clusters.front().data(), static_cast<int32_t>(clusters.front().size())));
    std::string upper;
    first.toUpper(icu::Locale::getRoot()).toUTF8String(upper);
    // The rest is cut using the original cluster's byte length, because upper-casing can change
    // the length: 'ß' becomes 'SS'.
    std::string result = upper + trimmed.substr(clusters.front().size());
    static const char* const marks[] = {".", "!", "?", "\u3002", "\uFF01", "\uFF1F", "\u2026"};
    const std::string_view last = clusters.back();
    // A last cluster equal to one of these marks keeps the text as is, apart from trimming and the
    // capital: '  hello world! ' gives 'Hello world!'.
    for (const char* mark : marks)
        if (last == mark) return result;
    // The test is a case-sensitive prefix match. With 'zh-Hant' or 'ja-JP', '你好' becomes '你好。',
    // while 'hello' with 'en' or no language becomes 'Hello.'.
    const bool cjk = language && (language->rfind("zh", 0) == 0 || language->rfind("ja", 0) == 0);
    return result + (cjk ? "\u3002" : ".");
}

}  // namespace sonorin
