// One chunk of the end-of-utterance recogniser: features, the cache-aware encoder, RNNT
// decoding, token bookkeeping and the end-of-utterance debounce. A chunk that fails
// leaves caches, decoder state, tokens and counters as they were, so that retrying it
// equals an uninterrupted run.
#include <cmath>

#include "Sonorin/ASR/Streaming/StreamingEouAsrManager.h"
#include "Sonorin/Shared/AsrTypes.h"

namespace sonorin {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureMap;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// Runs one chunk from features to callbacks, in this order: encode, decode, commit the new caches,
// record tokens and timestamps, run the end-of-utterance debounce, then fire callbacks. Every
// model and cache must be loaded first; otherwise it throws notInitialized before touching any
// state.
void StreamingEouAsrManager::processChunkAndDecode(std::span<const float> chunk) {
    if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ || !cacheLastChannelLen_ ||
        !rnntDecoder_)
        throw ASRError::notInitialized();
    // The geometry for the configured chunk size supplies validOutputLen (the encoder frames
    // decoded per chunk) and shiftSamples (how far the stream advances per chunk).
    const auto& g = geometry(chunkSize_);

    auto features = melProcessor_.computeFlat(chunk, 0.0f);
    MultiArray audioSignal({1, 128, static_cast<std::size_t>(features.numFrames)}, MultiArrayDataType::float32);
    // Only count() = 128 × numFrames floats are copied, so features.mel must hold at least that
    // many values.
    std::copy(features.mel.begin(), features.mel.begin() + static_cast<std::ptrdiff_t>(audioSignal.count()),
              audioSignal.data<float>());
    MultiArray audioLength({1}, MultiArrayDataType::int32);
    audioLength.data<std::int32_t>()[0] = features.melLength;
    // The debug buffer takes the whole mel vector under stateMutex_, since getters read that
    // lock's fields from other threads.
    if (debugFeatures_) {
        std::lock_guard state(stateMutex_);
        debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), features.mel.begin(), features.mel.end());
    }

    DictionaryFeatureProvider input(FeatureMap{{"audio_signal", audioSignal},
                                               {"audio_length", audioLength},
                                               {"pre_cache", *preCache_},
                                               {"cache_last_channel", *cacheLastChannel_},
                                               {"cache_last_time", *cacheLastTime_},
                                               {"cache_last_channel_len", *cacheLastChannelLen_}});
    auto output = streamingEncoder_->prediction(input);
    auto read = [&](const char* name) -> std::optional<MultiArray> {
        auto value = output.featureValue(name);
        if (value && value->multiArrayValue()) return *value->multiArrayValue();
        return std::nullopt;
    };
    auto encoded = read("encoded_output");
    if (!encoded) throw ASRError::processingFailed("Missing encoder output");
    if (encoded->rank() != 3) throw ASRError::processingFailed("Encoder output must be [1, D, T]");

    // Nothing stored has changed yet, because the caches are replaced only below. So an encoder
    // failure above leaves everything as it was, and this snapshot covers the one remaining
    // mutable step, the decoder.
    const auto decoderBefore = rnntDecoder_->snapshot();
    RnntDecoder::DecodeResult result;
    try {
        result = rnntDecoder_->decodeWithEOU(*encoded, 0, 0, g.validOutputLen);
    } catch (...) {
        rnntDecoder_->restore(decoderBefore);
        throw;
    }

    // The chunk succeeded: the encoder's new caches replace the stored ones.
    if (auto v = read("new_pre_cache")) preCache_ = *v;
    // Each cache is replaced only when the encoder produced that output. A missing output keeps
    // the previous cache instead of failing the chunk.
    if (auto v = read("new_cache_last_channel")) cacheLastChannel_ = *v;
    if (auto v = read("new_cache_last_time")) cacheLastTime_ = *v;
    if (auto v = read("new_cache_last_channel_len")) cacheLastChannelLen_ = *v;

    // Milliseconds per encoder frame at 16 kHz. For example, shiftSamples 2560 and validOutputLen
    // 2 give 2560000 / 32000 = 80 ms.
    const float perFrame = static_cast<float>(g.shiftSamples * 1000) / static_cast<float>(g.validOutputLen * 16000);
    const int frameDurationMs = static_cast<int>(std::round(perFrame));

    // Callbacks and their text are copied while stateMutex_ is held and called only after it is
    // released. A callback that calls a getter taking stateMutex_ would otherwise block on a lock
    // already held.
    PartialTranscriptCallback partial, eou;
    std::string partialText, eouText;
    {
        std::lock_guard state(stateMutex_);
        accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), result.tokenIds.begin(), result.tokenIds.end());
        if (tokenizer_ && !result.tokenIds.empty()) {
            for (int id : result.tokenIds) {
                auto piece = tokenizer_->piece(id);
                // Ids the tokenizer lacks are stored as "<id:N>", so the raw strings stay one per
                // token id.
                accumulatedRawTokenStrings_.push_back(piece ? *piece : "<id:" + std::to_string(id) + ">");
            }
        }
        if (!result.tokenFrames.empty()) {
            // Token frames are offset by processedChunks_ × validOutputLen, so timestamps count
            // from the stream start. With validOutputLen 2, chunk 5 starts at frame 10.
            auto times = computeTokenTimestampsMs(processedChunks_ * g.validOutputLen, result.tokenFrames, frameDurationMs);
            accumulatedTokenTimestampsMs_.insert(accumulatedTokenTimestampsMs_.end(), times.begin(), times.end());
        }
        if (partialCallback_ && tokenizer_ && !result.tokenIds.empty()) {
            partial = partialCallback_;
            partialText = tokenizer_->decode(accumulatedTokenIds_);
        }
    }
    if (partial) partial(partialText);

    // The sample counter advances by the shift, not by the chunk length, because consecutive
    // chunks overlap by the difference.
    totalSamplesProcessed_ += g.shiftSamples;
    {
        std::lock_guard state(stateMutex_);
        // Debounce rule: a chunk without an end-of-utterance flag, or one that emitted tokens,
        // cancels any pending candidate. Only a flagged chunk with no tokens starts the timer, and
        // only if one isn't already running.
        if (!result.eouDetected) {
            eouFirstDetectedAt_.reset();
        } else if (!result.tokenIds.empty()) {
            eouFirstDetectedAt_.reset();
        } else if (!eouFirstDetectedAt_) {
            eouFirstDetectedAt_ = static_cast<int>(totalSamplesProcessed_);
            logger_.debug("EOU candidate at chunk " + std::to_string(processedChunks_) + ", starting debounce timer");
        }
        if (result.eouDetected && eouFirstDetectedAt_) {
            // The start is set to the current sample total, so the first flagged chunk measures 0
            // ms. A start at 32000 with a current total of 48000 gives 16000 × 1000 / 16000 = 1000
            // ms.
            const std::int64_t elapsedMs = (totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000 / 16000;
            // Once eouDetected_ is true, this method never confirms or calls back again, however
            // long the silence lasts.
            if (elapsedMs >= eouDebounceMs_ && !eouDetected_) {
                eouDetected_ = true;
                logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " after " +
                             std::to_string(elapsedMs) + "ms silence");
                accumulatedEouTimestampsMs_.push_back(static_cast<int>(totalSamplesProcessed_ * 1000 / 16000));
                if (eouCallback_ && tokenizer_) {
                    eou = eouCallback_;
                    eouText = tokenizer_->decode(accumulatedTokenIds_);
                }
            }
        }
        // This is incremented last, so this chunk's timestamps and log lines used the count from
        // before this chunk.
        ++processedChunks_;
    }
    if (eou) eou(eouText);
}

}  // namespace sonorin
