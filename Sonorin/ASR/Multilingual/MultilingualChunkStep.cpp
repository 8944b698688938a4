// One chunk of the multilingual recogniser: the loudness gate, the prepared or fresh
// encoder output, the next chunk's preparation on its own thread, the decoder frame
// loop, and the chunk completion. Everything the chunk changes is gathered in locals and
// committed only when the whole chunk succeeded.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "Sonorin/ASR/Multilingual/LoudnessGateSettings.h"
#include "Sonorin/ASR/Multilingual/MultilingualArrays.h"
#include "Sonorin/ASR/Multilingual/MultilingualChunkPreparation.h"
#include "Sonorin/ASR/Multilingual/StreamingNemotronMultilingualAsrManager.h"
#include "Sonorin/ASR/Streaming/NemotronArrays.h"

namespace sonorin {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureMap;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
namespace prep = MultilingualChunkPreparation;

namespace {

// This caps how many symbols one encoder frame may emit, so a decoder that never predicts the
// blank cannot loop forever on a single frame.
constexpr int maxSymbolsPerFrame = 10;

// The steady clock is monotonic, so the differences used for the timing statistics are never
// negative.
std::uint64_t nowNanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

using multilingual::arrayOutput;
using multilingual::int32Scalar;

// The next chunk's preparation on its own thread; joined on every way out.
class PreparationThread {
public:
    // The worker starts inside the constructor and captures `this`, so the object must stay where
    // it was built; it is emplaced in an optional and never moved. Any exception is caught on the
    // worker and carried over to take().
    explicit PreparationThread(prep::PreparationInputs inputs)
        : thread_([this, inputs = std::move(inputs)] {
              try {
                  result_ = prep::prepareNextChunk(inputs);
              } catch (...) {
                  error_ = std::current_exception();
              }
          }) {}
    // This join covers a destruction without take(), for example when decoding throws, so the
    // worker never outlives the result_ and error_ it writes.
    ~PreparationThread() {
        if (thread_.joinable()) thread_.join();
    }
    // take() may be called only once, because a second join on a thread that is no longer joinable
    // throws std::system_error. A worker's exception is rethrown here, on the caller's thread.
    std::optional<prep::Preparation> take() {
        thread_.join();
        if (error_) std::rethrow_exception(error_);
        return std::move(result_);
    }

private:
    std::optional<prep::Preparation> result_;
    std::exception_ptr error_;
    // The thread is declared last, so result_ and error_ already exist when the worker starts and
    // are destroyed only after the jthread has joined.
    std::jthread thread_;
};

}  // namespace

// This is a per-chunk scratch copy of the decoder's state and the chunk's output. frameBase is the
// absolute frame of the chunk's first encoder frame, used for token times. The spec counters count
// windows of the speculative path.
struct StreamingNemotronMultilingualAsrManager::Working {
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    NemotronMultilingualStreamingConfig config;
    std::int64_t frameBase = 0;
    std::int32_t token = 0;
    MultiArray h, c;
    std::vector<int> newTokens;
    std::vector<TokenTiming> newTimings;
    std::optional<std::string> language;
    std::int64_t specTotal = 0, specAllBlank = 0, specHit = 0;
};

// The token id a decode step picked and the decoder states that come with it.
struct StreamingNemotronMultilingualAsrManager::StepResult {
    std::int64_t id = 0;
    MultiArray h, c;
};

// The order is: snapshot the settings, apply the loudness gate, obtain this chunk's encoder
// output, start the next chunk's preparation, decode, collect the preparation, then commit. A
// throw anywhere before the commit leaves every member except stats_ unchanged, and any encoder
// state is put back.
void StreamingNemotronMultilingualAsrManager::processChunk(std::span<const float> samples,
                                                           std::optional<std::vector<float>> nextChunkSamples) {
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    Working w;
    {
        // The tokenizer, config and frame base are read under the lock so that all three come from
        // the same moment.
        std::lock_guard lock(stateMutex_);
        tokenizer = tokenizer_;
        w.config = config_;
        w.frameBase = stats_.absoluteFrameBase;
    }
    if (!preprocessor_ || !encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_ || !tokenizer)
        throw ASRError::notInitialized();
    w.tokenizer = tokenizer;
    w.token = lastToken_;
    w.h = *hState_;
    w.c = *cState_;
    {
        std::lock_guard lock(stateMutex_);
        // chunkCount is counted before the gate, so it includes skipped and failed chunks;
        // processedChunks counts only those that commit.
        ++stats_.chunkCount;
    }

    // Loudness gate.
    const float threshold = LoudnessGateSettings::vadRmsThreshold();
    // The hangover lets quiet chunks through until the count reaches the setting. With the default
    // of 2, the first quiet chunk in a row is still decoded and the second and later ones are
    // skipped. A loud chunk resets the count. A skipped chunk still moves the frame base by
    // samples/1280 frames, so later token times stay aligned; for example, 17920 samples advance
    // it by 14.
    if (threshold > 0) {
        const float rms = prep::rootMeanSquare(samples);
        const bool low = samples.empty() || rms < threshold;
        std::lock_guard lock(stateMutex_);
        if (!low) {
            stats_.vadConsecutiveLowChunks = 0;
        } else if (++stats_.vadConsecutiveLowChunks >= LoudnessGateSettings::vadHangoverChunks()) {
            ++stats_.vadSkipCount;
            stats_.absoluteFrameBase += static_cast<std::int64_t>(samples.size()) / 1280;
            return;
        }
    }

    // This chunk's encoder output: prepared by the previous chunk, or computed now. The
    // caches and mel cache move on only at the completion.
    std::uint64_t t0 = nowNanos();
    std::uint64_t prepNanos = 0, encNanos = 0;
    MultiArray encoded;
    std::optional<MultiArray> encoderProj;
    // Each next value starts as the current one, so an output the encoder does not produce leaves
    // that cache where it was.
    std::optional<MultiArray> nextChannel = cacheChannel_, nextTime = cacheTime_, nextLen = cacheLen_, nextMelCache = melCache_;
    // A prefetched output was computed by the previous chunk's preparation from these very
    // samples. That commit already advanced the caches, so this path runs no model and the next
    // values stay as they are.
    const bool prefetched = prefetchedEncoded_.has_value();
    // A stateful encoder's state is changed by its prediction: keep a copy to put back
    // if the chunk fails.
    std::vector<std::pair<std::string, MultiArray>> stateBackup;
    if (prefetched) {
        encoded = *prefetchedEncoded_;
        encoderProj = prefetchedEncoderProj_;
        prepNanos = nowNanos() - t0;
    } else {
        auto mel = prep::runPreprocessorPure(samples, *preprocessor_, audioInputBuf_, audioLenBuf_);
        if (!mel) throw ASRError::processingFailed("Preprocessor failed to produce mel output");
        prepNanos = nowNanos() - t0;
        const std::uint64_t t1 = nowNanos();
        MultiArray window = NemotronArrays::prependMelCache(*mel, melCache_, w.config.melFeatures, w.config.preEncodeCache,
                                                            w.config.totalMelFrames);
        // Predictions made without stored options use default options.
        const platform::ml::PredictionOptions options = encoderPredictionOptions_.value_or(platform::ml::PredictionOptions{});
        FeatureMap inputs{{"mel", window},
                          {"mel_length", int32Scalar(w.config.totalMelFrames)},
                          {"cache_len", *cacheLen_},
                          {"prompt_id", int32Scalar(currentPromptIdValue())}};
        DictionaryFeatureProvider output;
        // A stateful encoder keeps its channel and time caches in its state, so those are not
        // passed. Each state buffer is cloned before the prediction changes it in place.
        if (encoderState_) {
            for (const auto& name : encoderState_->bufferNames())
                encoderState_->withMultiArray(name, [&](const MultiArray& a) { stateBackup.emplace_back(name, a.clone()); });
            output = encoder_->prediction(DictionaryFeatureProvider(inputs), *encoderState_, options);
        } else {
            inputs.emplace("cache_channel", *cacheChannel_);
            inputs.emplace("cache_time", *cacheTime_);
            output = encoder_->prediction(DictionaryFeatureProvider(inputs), options);
        }
        auto restoreState = [&] {
            for (const auto& [name, copy] : stateBackup)
                encoderState_->withMultiArray(name, [&saved = copy](const MultiArray& a) { a.copyFrom(saved); });
        };
        // Output extraction happens inside the try block, so a missing output or a failed clone
        // puts the encoder state back before the error propagates.
        try {
            if (!encoderState_) {
                if (auto v = arrayOutput(output, "cache_channel_out")) nextChannel = *v;
                if (auto v = arrayOutput(output, "cache_time_out")) nextTime = *v;
            }
            // A missing "cache_len_out" keeps the current length.
            if (auto v = arrayOutput(output, "cache_len_out")) nextLen = *v;
            auto e = arrayOutput(output, "encoded");
            if (!e) throw ASRError::processingFailed("Encoder failed to produce output");
            // Outputs may be backed by the options' arrays: keep copies that the next
            // prediction cannot overwrite.
            encoded = e->clone();
            if (auto p = arrayOutput(output, "encoder_proj")) encoderProj = p->clone();
            encNanos = nowNanos() - t1;
            nextMelCache = NemotronArrays::extractMelCache(*mel, w.config.melFeatures, w.config.preEncodeCache);
        } catch (...) {
            restoreState();
            throw;
        }
    }
    // frameLoop and the commit index dimension 2 of "encoded", so the rank is checked once here
    // for both the prefetched and the fresh path.
    if (encoded.rank() != 3) throw ASRError::processingFailed("Encoder output \"encoded\" must have rank 3");

    // The next chunk's preprocessor and encoder, beside the decoding.
    std::optional<PreparationThread> preparation;
    {
        // The preparation is handed the caches as they will be after this chunk, before they are
        // committed, because the next chunk's encoder must continue from them.
        prep::PreparationInputs in;
        in.nextSamples = std::move(nextChunkSamples);
        in.stateful = encoderState_.has_value();
        in.cacheChannel = nextChannel;
        in.cacheTime = nextTime;
        in.cacheLen = nextLen;
        in.melCache = nextMelCache;
        in.promptId = currentPromptIdValue();
        in.totalMelFrames = w.config.totalMelFrames;
        in.melFeatures = w.config.melFeatures;
        in.preEncodeCache = w.config.preEncodeCache;
        in.preprocessor = preprocessor_;
        in.encoder = encoder_;
        in.audioInputBuf = audioInputBuf_;
        in.audioLenBuf = audioLenBuf_;
        in.rmsThreshold = threshold;
        // A thread only when the preparation would run a model.
        if (prep::wouldPrepare(in)) preparation.emplace(std::move(in));
    }

    const std::uint64_t t2 = nowNanos();
    try {
        const char* smart = std::getenv("SONORIN_ENABLE_SMART_SPECULATIVE");
        std::string value = smart ? smart : "";
        for (char& ch : value) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Speculation is allowed when the variable is unset or has any value other than "0",
        // "false" or "no" in any case. It also needs the batched joint, the bare decoder and an
        // "encoder_proj" output; anything short of that falls back to the frame loop.
        const bool allowed = !smart || (value != "0" && value != "false" && value != "no");
        if (allowed && jointNoEncProjBatched_ && decoder_ && encoderProj)
            speculativeDecode(w, encoded, *encoderProj);
        else
            frameLoop(w, encoded, encoderProj);
    } catch (...) {
        // The encoder state is put back after the join, so a failed chunk leaves the encoder as it
        // was before this chunk.
        preparation.reset();  // joined; its result is dropped
        for (const auto& [name, copy] : stateBackup)
            encoderState_->withMultiArray(name, [&saved = copy](const MultiArray& a) { a.copyFrom(saved); });
        throw;
    }
    const std::uint64_t decNanos = nowNanos() - t2;
    std::optional<prep::Preparation> prepared;
    try {
        // A preparation error is rethrown by take() and fails the whole chunk, so nothing is
        // committed even though decoding succeeded.
        if (preparation) prepared = preparation->take();
    } catch (...) {
        for (const auto& [name, copy] : stateBackup)
            encoderState_->withMultiArray(name, [&saved = copy](const MultiArray& a) { a.copyFrom(saved); });
        throw;
    }

    // The chunk succeeded: commit.
    cacheChannel_ = nextChannel;
    cacheTime_ = nextTime;
    cacheLen_ = nextLen;
    melCache_ = nextMelCache;
    prefetchedEncoded_.reset();
    prefetchedEncoderProj_.reset();
    if (prepared) {
        // Clones keep the prefetched arrays apart from any buffers that a later prediction writes.
        prefetchedEncoded_ = prepared->encoded.clone();
        if (prepared->encoderProj) prefetchedEncoderProj_ = prepared->encoderProj->clone();
        cacheChannel_ = prepared->cacheChannel;
        cacheTime_ = prepared->cacheTime;
        cacheLen_ = prepared->cacheLen;
        melCache_ = prepared->newMelCache;
    }
    // The decoder state is committed only here, so a failed chunk resumes from the last good token
    // and states.
    lastToken_ = w.token;
    hState_ = w.h;
    cState_ = w.c;
    std::function<void(const std::string&)> callback;
    std::string text;
    {
        std::lock_guard lock(stateMutex_);
        // The accumulated tokens and stats are shared with other callers, so they are changed
        // under the lock.
        accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), w.newTokens.begin(), w.newTokens.end());
        accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), w.newTimings.begin(), w.newTimings.end());
        if (!firstDetectedLanguage_ && w.language) firstDetectedLanguage_ = w.language;
        stats_.prepNanos += prepNanos;
        stats_.encNanos += encNanos;
        stats_.decNanos += decNanos;
        if (prefetched) ++stats_.preparedChunks;
        stats_.specWindowsTotal += w.specTotal;
        stats_.specWindowsAllBlank += w.specAllBlank;
        stats_.specWindowsHitNonBlank += w.specHit;
        // The frame base moves by the encoder's frame count, not by samples/1280 as in the gate.
        stats_.absoluteFrameBase += static_cast<std::int64_t>(encoded.shape()[2]);
        ++stats_.processedChunks;
        if (!w.newTokens.empty() && partialCallback_) {
            callback = partialCallback_;
            // The text is decoded under the lock, but the callback runs after the lock is
            // released, so a callback that takes the same lock does not deadlock.
            text = tokenizer->decode(accumulatedTokenIds_).text;
        }
    }
    if (callback) callback(text);
}

// Every id is appended, but language-tag ids get no timing. A timed token spans 0.08 s from
// (frameBase + frame) * 0.08; for example, base 100 and frame 3 give 8.24 to 8.32, with confidence
// fixed at 1.
void StreamingNemotronMultilingualAsrManager::emit(Working& w, std::int64_t id, std::size_t frame, const MultiArray& h,
                                                   const MultiArray& c) {
    w.newTokens.push_back(static_cast<int>(id));
    const bool tag = w.config.langTagTokenIds.count(id) > 0;
    if (!tag) {
        const double start = static_cast<double>(w.frameBase + static_cast<std::int64_t>(frame)) * 0.08;
        w.newTimings.push_back(TokenTiming{w.tokenizer->rawToken(id).value_or(""), id, start, start + 0.08, 1.0f});
    }
    w.token = static_cast<std::int32_t>(id);
    // Outputs may live in preallocated option arrays that the next step overwrites.
    w.h = h.clone();
    w.c = c.clone();
    // Only the first tag sets the language. The tokenizer's detected language is preferred over
    // the tag's decoded text, and a tag that yields neither leaves the language unset.
    if (tag && !w.language) {
        const int ids[] = {static_cast<int>(id)};
        auto decoded = w.tokenizer->decode(ids);
        if (decoded.detectedLanguage)
            w.language = decoded.detectedLanguage;
        else if (!decoded.text.empty())
            w.language = decoded.text;
    }
}

// The paths are tried in a fixed order: the decoder_joint_noencproj model (only when a projection
// step is given), the arg-max fused model, the fused decoder_joint, and then the bare decoder and
// joint. The first one present is used. `drain` changes only the error messages and, on the bare
// pair, forces default options.
StreamingNemotronMultilingualAsrManager::StepResult StreamingNemotronMultilingualAsrManager::decodeStep(
    Working& w, const MultiArray& step, const std::optional<MultiArray>& projStep, bool reuseTokenInputs, bool drain) {
    MultiArray token, tokenLength;
    // When reuse is allowed, the preallocated token input has the current token written into its
    // first element instead of a new [1, 1] array being made.
    if (reuseTokenInputs && tokenInputBuf_) {
        tokenInputBuf_->data<std::int32_t>()[0] = w.token;
        token = *tokenInputBuf_;
    } else {
        token = int32Scalar(w.token, {1, 1});
    }
    tokenLength = (reuseTokenInputs && tokenLenBuf_) ? *tokenLenBuf_ : int32Scalar(1);
    auto options = [](const std::optional<platform::ml::PredictionOptions>& o) {
        return o.value_or(platform::ml::PredictionOptions{});
    };
    auto fail = [drain](const char* plain, const char* drained) -> ASRError {
        return ASRError::processingFailed(drain ? drained : plain);
    };
    FeatureMap stateInputs{{"token", token}, {"token_length", tokenLength}, {"h_in", w.h}, {"c_in", w.c}};
    if (decoderJointNoEncProj_ && projStep) {
        FeatureMap inputs = stateInputs;
        inputs.emplace("encoder_proj", *projStep);
        auto out = decoderJointNoEncProj_->prediction(DictionaryFeatureProvider(inputs), options(decoderJointNoEncProjPredictionOptions_));
        auto logits = arrayOutput(out, "logits"), h = arrayOutput(out, "h_out"), c = arrayOutput(out, "c_out");
        if (!logits || !h || !c) throw fail("B3+B1 fused decoder_joint_noencproj failed", "Drain B3+B1 failed");
        return {static_cast<std::int64_t>(prep::findMaxIndex(*logits)), *h, *c};
    }
    if (decoderJointArgmax_) {
        FeatureMap inputs = stateInputs;
        inputs.emplace("encoder", step);
        auto out = decoderJointArgmax_->prediction(DictionaryFeatureProvider(inputs), options(decoderJointArgmaxPredictionOptions_));
        auto id = arrayOutput(out, "token_id"), h = arrayOutput(out, "h_out"), c = arrayOutput(out, "c_out");
        if (!id || !h || !c || id->count() == 0) throw fail("Triple-fused decoder_joint_argmax failed", "Drain B2 failed");
        // This model returns the id itself, so no arg-max is needed; only its first element is
        // read.
        return {static_cast<std::int32_t>(id->value(std::size_t{0})), *h, *c};
    }
    if (decoderJoint_) {
        FeatureMap inputs = stateInputs;
        inputs.emplace("encoder", step);
        auto out = decoderJoint_->prediction(DictionaryFeatureProvider(inputs), options(decoderJointPredictionOptions_));
        auto logits = arrayOutput(out, "logits"), h = arrayOutput(out, "h_out"), c = arrayOutput(out, "c_out");
        if (!logits || !h || !c) throw fail("Fused decoder_joint failed", "Drain B1 failed");
        return {static_cast<std::int64_t>(prep::findMaxIndex(*logits)), *h, *c};
    }
    if (decoder_ && joint_) {
        // A drain runs the bare pair with default options.
        auto out = decoder_->prediction(DictionaryFeatureProvider(stateInputs),
                                        drain ? platform::ml::PredictionOptions{} : options(decoderPredictionOptions_));
        auto decoded = arrayOutput(out, "decoder_out"), h = arrayOutput(out, "h_out"), c = arrayOutput(out, "c_out");
        if (!decoded || !h || !c) throw fail("Decoder failed", "Drain decoder failed");
        auto jointOut = joint_->prediction(
            DictionaryFeatureProvider(FeatureMap{{"encoder", step}, {"decoder", NemotronArrays::sliceDecoderOutput(*decoded)}}),
            drain ? platform::ml::PredictionOptions{} : options(jointPredictionOptions_));
        auto logits = arrayOutput(jointOut, "logits");
        if (!logits) throw fail("Joint failed", "Drain joint failed");
        return {static_cast<std::int64_t>(prep::findMaxIndex(*logits)), *h, *c};
    }
    throw ASRError::processingFailed("No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
}

// For each encoder frame, the inner loop calls decodeStep until it returns the blank or
// maxSymbolsPerFrame symbols have been emitted. The token-buffer variable is read again on every
// frame.
void StreamingNemotronMultilingualAsrManager::frameLoop(Working& w, const MultiArray& encoded,
                                                        const std::optional<MultiArray>& encoderProj) {
    const std::size_t frames = encoded.shape()[2];
    for (std::size_t t = 0; t < frames; ++t) {
        MultiArray step;
        // Reusing the step buffer avoids one allocation per frame. The fill checks the encoder's
        // width against the buffer and throws on a mismatch.
        if (encoderStepBuf_) {
            prep::fillEncoderStep(*encoderStepBuf_, encoded, t);
            step = *encoderStepBuf_;
        } else {
            step = NemotronArrays::extractEncoderStep(encoded, t);
        }
        std::optional<MultiArray> projStep;
        if (encoderProj && decoderJointNoEncProj_) {
            if (encoderProjStepBuf_) {
                prep::fillEncoderProjStep(*encoderProjStepBuf_, *encoderProj, t);
                projStep = *encoderProjStepBuf_;
            } else {
                projStep = prep::extractEncoderProjStep(*encoderProj, t);
            }
        }
        const bool reuse = std::getenv("SONORIN_DISABLE_TOKEN_PREALLOC") == nullptr;
        for (int symbols = 0; symbols < maxSymbolsPerFrame; ++symbols) {
            const StepResult r = decodeStep(w, step, projStep, reuse, false);
            // The blank ends the frame, and its h and c are dropped, so the decoder state advances
            // only on emitted tokens.
            if (r.id == w.config.blankIdx) break;
            emit(w, r.id, t, r.h, r.c);
        }
    }
}

namespace {
// The index of the largest value of one logits row (the blank when none is larger than
// the most negative float), widening float16.
std::int64_t rowArgmax(const MultiArray& logits, std::size_t row, std::int64_t blank) {
    // The row runs along dimension 1 and the vocabulary along dimension 3 of the rank-4 logits.
    // Any type other than float16 is read as float32. The strict > keeps the lowest index among
    // equal maxima.
    const auto& s = logits.strides();
    const std::size_t v = logits.shape()[3];
    float best = -3.4028235e38f;
    std::int64_t index = blank;
    for (std::size_t k = 0; k < v; ++k) {
        const std::size_t offset = row * s[1] + k * s[3];
        const float value = logits.dataType() == MultiArrayDataType::float16
                                ? static_cast<float>(static_cast<const platform::ml::Float16*>(logits.dataPointer())[offset])
                                : static_cast<const float*>(logits.dataPointer())[offset];
        if (value > best) {
            best = value;
            index = static_cast<std::int64_t>(k);
        }
    }
    return index;
}
}  // namespace

// The frames are decoded in windows of k. The decoder runs once per window on the current token,
// and the batched joint scores all k frames at once. The first non-blank row is accepted and then
// drained with the per-frame models, and the next window starts after it. With k = 4 and 10 frames
// and no hits, the windows start at 0, 4 and 8, and the last one holds only 2 real rows.
void StreamingNemotronMultilingualAsrManager::speculativeDecode(Working& w, const MultiArray& encoded,
                                                                const MultiArray& encoderProj) {
    const auto k = static_cast<std::size_t>(jointNoEncProjBatchedK_);
    // The batch buffer is rebuilt only when k changes. Its fixed width of 640 is why a projection
    // of any other width is rejected below.
    if (!encProjBatchReusable_ || encProjBatchReusable_->shape()[1] != k)
        encProjBatchReusable_ = MultiArray({1, k, 640}, MultiArrayDataType::float32);
    if (encoderProj.rank() != 3 || encoderProj.shape()[2] != 640)
        throw ASRError::processingFailed("Encoder output \"encoder_proj\" must be [1, T, 640]");
    const std::size_t frames = encoded.shape()[2];
    if (frames < 1) return;
    // Rows t+i up to t+l-1 are read below, so the projection must hold at least as many frames as
    // "encoded".
    if (encoderProj.shape()[1] < frames)
        throw ASRError::processingFailed("Encoder output \"encoder_proj\" holds fewer frames than \"encoded\"");
    const auto& ps = encoderProj.strides();
    float* window = encProjBatchReusable_->data<float>();
    const auto options = [](const std::optional<platform::ml::PredictionOptions>& o) {
        return o.value_or(platform::ml::PredictionOptions{});
    };
    std::size_t t = 0;
    while (t < frames) {
        const std::size_t l = std::min(frames - t, k);
        MultiArray token, tokenLength;
        if (tokenInputBuf_) {
            tokenInputBuf_->data<std::int32_t>()[0] = w.token;
            token = *tokenInputBuf_;
        } else {
            token = int32Scalar(w.token, {1, 1});
        }
        tokenLength = tokenLenBuf_ ? *tokenLenBuf_ : int32Scalar(1);
        auto out = decoder_->prediction(
            DictionaryFeatureProvider(FeatureMap{{"token", token}, {"token_length", tokenLength}, {"h_in", w.h}, {"c_in", w.c}}),
            options(decoderPredictionOptions_));
        auto decoded = arrayOutput(out, "decoder_out"), hOut = arrayOutput(out, "h_out"), cOut = arrayOutput(out, "c_out");
        if (!decoded || !hOut || !cOut) throw ASRError::processingFailed("Speculative decoder failed");
        const MultiArray dec = NemotronArrays::sliceDecoderOutput(*decoded);
        // Rows past l are zero-filled so that a short last window never reads past the projection.
        // Their logits are not inspected.
        for (std::size_t i = 0; i < k; ++i) {
            for (std::size_t j = 0; j < 640; ++j) {
                float value = 0;
                if (i < l) {
                    const std::size_t offset = (t + i) * ps[1] + j * ps[2];
                    value = encoderProj.dataType() == MultiArrayDataType::float16
                                ? static_cast<float>(static_cast<const platform::ml::Float16*>(encoderProj.dataPointer())[offset])
                                : static_cast<const float*>(encoderProj.dataPointer())[offset];
                }
                window[i * 640 + j] = value;
            }
        }
        auto jointOut = jointNoEncProjBatched_->prediction(
            DictionaryFeatureProvider(FeatureMap{{"encoder_proj", *encProjBatchReusable_}, {"decoder", dec}}),
            options(jointNoEncProjBatchedPredictionOptions_));
        auto logits = arrayOutput(jointOut, "logits");
        if (!logits || logits->rank() != 4) throw ASRError::processingFailed("Speculative joint_noencproj_batched failed");
        std::optional<std::size_t> hit;
        std::int64_t id = 0;
        for (std::size_t i = 0; i < l; ++i) {
            id = rowArgmax(*logits, i, w.config.blankIdx);
            if (id != w.config.blankIdx) {
                hit = i;
                break;
            }
        }
        ++w.specTotal;
        if (!hit) {
            ++w.specAllBlank;
            // An all-blank window consumes its l frames with no decoder state change, because the
            // same token and states go into the next window.
            t += l;
            continue;
        }
        ++w.specHit;
        const std::size_t f = t + *hit;
        // hOut and cOut come from the decoder run on the previous token, which matches the states
        // frameLoop would have emitted for this symbol.
        emit(w, id, f, *hOut, *cOut);
        // Drain frame f with the per-frame models.
        MultiArray step;
        if (encoderStepBuf_) {
            prep::fillEncoderStep(*encoderStepBuf_, encoded, f);
            step = *encoderStepBuf_;
        } else {
            step = NemotronArrays::extractEncoderStep(encoded, f);
        }
        std::optional<MultiArray> projStep;
        if (decoderJointNoEncProj_) {
            if (encoderProjStepBuf_) {
                prep::fillEncoderProjStep(*encoderProjStepBuf_, encoderProj, f);
                projStep = *encoderProjStepBuf_;
            } else {
                projStep = prep::extractEncoderProjStep(encoderProj, f);
            }
        }
        // One symbol has already been emitted at frame f, so the drain may add at most
        // maxSymbolsPerFrame - 1 more. The drain always allows token-buffer reuse.
        for (int n = 0; n < maxSymbolsPerFrame - 1; ++n) {
            const StepResult r = decodeStep(w, step, projStep, true, true);
            if (r.id == w.config.blankIdx) break;
            emit(w, r.id, f, r.h, r.c);
        }
        // The frames after the hit that shared its window are scored again in the next window, now
        // against the new token.
        t = f + 1;
    }
}

}  // namespace sonorin
