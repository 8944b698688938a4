// One chunk of the multilingual recogniser: the loudness gate, the prepared or fresh
// encoder output, the next chunk's preparation on its own thread, the decoder frame
// loop, and the chunk completion. Everything the chunk changes is gathered in locals and
// committed only when the whole chunk succeeded.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "Sonorin/ASR/Multilingual/LoudnessGateSettings.h"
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

constexpr int maxSymbolsPerFrame = 10;

std::uint64_t nowNanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

MultiArray int32Scalar(std::int64_t v, platform::ml::Shape shape = {1}) {
    MultiArray a(std::move(shape), MultiArrayDataType::int32);
    a.data<std::int32_t>()[0] = static_cast<std::int32_t>(v);
    return a;
}

std::optional<MultiArray> arrayOutput(const DictionaryFeatureProvider& output, const char* name) {
    auto value = output.featureValue(name);
    if (value && value->multiArrayValue()) return *value->multiArrayValue();
    return std::nullopt;
}

// The next chunk's preparation on its own thread; joined on every way out.
class PreparationThread {
public:
    explicit PreparationThread(prep::PreparationInputs inputs)
        : thread_([this, inputs = std::move(inputs)] {
              try {
                  result_ = prep::prepareNextChunk(inputs);
              } catch (...) {
                  error_ = std::current_exception();
              }
          }) {}
    ~PreparationThread() {
        if (thread_.joinable()) thread_.join();
    }
    std::optional<prep::Preparation> take() {
        thread_.join();
        if (error_) std::rethrow_exception(error_);
        return std::move(result_);
    }

private:
    std::optional<prep::Preparation> result_;
    std::exception_ptr error_;
    std::jthread thread_;
};

}  // namespace

struct StreamingNemotronMultilingualAsrManager::Working {
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    NemotronMultilingualStreamingConfig config;
    std::int64_t frameBase = 0;
    std::int32_t token = 0;
    MultiArray h, c;
    std::vector<int> newTokens;
    std::vector<TokenTiming> newTimings;
    std::optional<std::string> language;
};

void StreamingNemotronMultilingualAsrManager::processChunk(std::span<const float> samples,
                                                           std::optional<std::vector<float>> nextChunkSamples) {
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    Working w;
    {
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
        ++stats_.chunkCount;
    }

    // Loudness gate.
    const float threshold = LoudnessGateSettings::vadRmsThreshold();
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
    std::optional<MultiArray> nextChannel = cacheChannel_, nextTime = cacheTime_, nextLen = cacheLen_, nextMelCache = melCache_;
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
        const platform::ml::PredictionOptions options = encoderPredictionOptions_.value_or(platform::ml::PredictionOptions{});
        FeatureMap inputs{{"mel", window},
                          {"mel_length", int32Scalar(w.config.totalMelFrames)},
                          {"cache_len", *cacheLen_},
                          {"prompt_id", int32Scalar(currentPromptIdValue())}};
        DictionaryFeatureProvider output;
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
                encoderState_->withMultiArray(name, [&](const MultiArray& a) { a.copyFrom(copy); });
        };
        try {
            if (!encoderState_) {
                if (auto v = arrayOutput(output, "cache_channel_out")) nextChannel = *v;
                if (auto v = arrayOutput(output, "cache_time_out")) nextTime = *v;
            }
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
    if (encoded.rank() != 3) throw ASRError::processingFailed("Encoder output \"encoded\" must have rank 3");

    // The next chunk's preprocessor and encoder, beside the decoding.
    std::optional<PreparationThread> preparation;
    {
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
        preparation.emplace(std::move(in));
    }

    const std::uint64_t t2 = nowNanos();
    try {
        frameLoop(w, encoded, encoderProj);
    } catch (...) {
        preparation.reset();  // joined; its result is dropped
        for (const auto& [name, copy] : stateBackup)
            encoderState_->withMultiArray(name, [&](const MultiArray& a) { a.copyFrom(copy); });
        throw;
    }
    const std::uint64_t decNanos = nowNanos() - t2;
    std::optional<prep::Preparation> prepared;
    try {
        prepared = preparation->take();
    } catch (...) {
        for (const auto& [name, copy] : stateBackup)
            encoderState_->withMultiArray(name, [&](const MultiArray& a) { a.copyFrom(copy); });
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
        prefetchedEncoded_ = prepared->encoded.clone();
        if (prepared->encoderProj) prefetchedEncoderProj_ = prepared->encoderProj->clone();
        cacheChannel_ = prepared->cacheChannel;
        cacheTime_ = prepared->cacheTime;
        cacheLen_ = prepared->cacheLen;
        melCache_ = prepared->newMelCache;
    }
    lastToken_ = w.token;
    hState_ = w.h;
    cState_ = w.c;
    std::function<void(const std::string&)> callback;
    std::string text;
    {
        std::lock_guard lock(stateMutex_);
        accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), w.newTokens.begin(), w.newTokens.end());
        accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), w.newTimings.begin(), w.newTimings.end());
        if (!firstDetectedLanguage_ && w.language) firstDetectedLanguage_ = w.language;
        stats_.prepNanos += prepNanos;
        stats_.encNanos += encNanos;
        stats_.decNanos += decNanos;
        if (prefetched) ++stats_.preparedChunks;
        stats_.absoluteFrameBase += static_cast<std::int64_t>(encoded.shape()[2]);
        ++stats_.processedChunks;
        if (!w.newTokens.empty() && partialCallback_) {
            callback = partialCallback_;
            text = tokenizer->decode(accumulatedTokenIds_).text;
        }
    }
    if (callback) callback(text);
}

void StreamingNemotronMultilingualAsrManager::frameLoop(Working& w, const MultiArray& encoded,
                                                        const std::optional<MultiArray>& encoderProj) {
    const std::size_t frames = encoded.shape()[2];
    for (std::size_t t = 0; t < frames; ++t) {
        MultiArray step;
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
        const bool noReuse = std::getenv("SONORIN_DISABLE_TOKEN_PREALLOC") != nullptr;
        for (int symbols = 0; symbols < maxSymbolsPerFrame;) {
            MultiArray token, tokenLength;
            if (!noReuse && tokenInputBuf_) {
                tokenInputBuf_->data<std::int32_t>()[0] = w.token;
                token = *tokenInputBuf_;
            } else {
                token = int32Scalar(w.token, {1, 1});
            }
            tokenLength = (!noReuse && tokenLenBuf_) ? *tokenLenBuf_ : int32Scalar(1);
            auto options = [](const std::optional<platform::ml::PredictionOptions>& o) {
                return o.value_or(platform::ml::PredictionOptions{});
            };
            std::int64_t id = 0;
            std::optional<MultiArray> hOut, cOut;
            if (decoderJointNoEncProj_ && projStep) {
                auto out = decoderJointNoEncProj_->prediction(
                    DictionaryFeatureProvider(FeatureMap{{"token", token}, {"token_length", tokenLength}, {"h_in", w.h},
                                                         {"c_in", w.c}, {"encoder_proj", *projStep}}),
                    options(decoderJointNoEncProjPredictionOptions_));
                auto logits = arrayOutput(out, "logits");
                hOut = arrayOutput(out, "h_out");
                cOut = arrayOutput(out, "c_out");
                if (!logits || !hOut || !cOut) throw ASRError::processingFailed("B3+B1 fused decoder_joint_noencproj failed");
                id = static_cast<std::int64_t>(prep::findMaxIndex(*logits));
            } else if (decoderJointArgmax_) {
                auto out = decoderJointArgmax_->prediction(
                    DictionaryFeatureProvider(FeatureMap{{"token", token}, {"token_length", tokenLength}, {"h_in", w.h},
                                                         {"c_in", w.c}, {"encoder", step}}),
                    options(decoderJointArgmaxPredictionOptions_));
                auto tokenId = arrayOutput(out, "token_id");
                hOut = arrayOutput(out, "h_out");
                cOut = arrayOutput(out, "c_out");
                if (!tokenId || !hOut || !cOut || tokenId->count() == 0)
                    throw ASRError::processingFailed("Triple-fused decoder_joint_argmax failed");
                id = static_cast<std::int32_t>(tokenId->value(std::size_t{0}));
            } else if (decoderJoint_) {
                auto out = decoderJoint_->prediction(
                    DictionaryFeatureProvider(FeatureMap{{"token", token}, {"token_length", tokenLength}, {"h_in", w.h},
                                                         {"c_in", w.c}, {"encoder", step}}),
                    options(decoderJointPredictionOptions_));
                auto logits = arrayOutput(out, "logits");
                hOut = arrayOutput(out, "h_out");
                cOut = arrayOutput(out, "c_out");
                if (!logits || !hOut || !cOut) throw ASRError::processingFailed("Fused decoder_joint failed");
                id = static_cast<std::int64_t>(prep::findMaxIndex(*logits));
            } else if (decoder_ && joint_) {
                auto out = decoder_->prediction(
                    DictionaryFeatureProvider(FeatureMap{{"token", token}, {"token_length", tokenLength}, {"h_in", w.h}, {"c_in", w.c}}),
                    options(decoderPredictionOptions_));
                auto decoded = arrayOutput(out, "decoder_out");
                hOut = arrayOutput(out, "h_out");
                cOut = arrayOutput(out, "c_out");
                if (!decoded || !hOut || !cOut) throw ASRError::processingFailed("Decoder failed");
                auto jointOut = joint_->prediction(
                    DictionaryFeatureProvider(FeatureMap{{"encoder", step}, {"decoder", NemotronArrays::sliceDecoderOutput(*decoded)}}),
                    options(jointPredictionOptions_));
                auto logits = arrayOutput(jointOut, "logits");
                if (!logits) throw ASRError::processingFailed("Joint failed");
                id = static_cast<std::int64_t>(prep::findMaxIndex(*logits));
            } else {
                throw ASRError::processingFailed("No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
            }
            if (id == w.config.blankIdx) break;
            w.newTokens.push_back(static_cast<int>(id));
            const bool tag = w.config.langTagTokenIds.count(id) > 0;
            if (!tag) {
                const double start = static_cast<double>(w.frameBase + static_cast<std::int64_t>(t)) * 0.08;
                w.newTimings.push_back(TokenTiming{w.tokenizer->rawToken(id).value_or(""), id, start, start + 0.08, 1.0f});
            }
            w.token = static_cast<std::int32_t>(id);
            // Outputs may live in preallocated option arrays that the next step overwrites.
            w.h = hOut->clone();
            w.c = cOut->clone();
            if (tag && !w.language) {
                const int ids[] = {static_cast<int>(id)};
                auto decoded = w.tokenizer->decode(ids);
                if (decoded.detectedLanguage)
                    w.language = decoded.detectedLanguage;
                else if (!decoded.text.empty())
                    w.language = decoded.text;
            }
            ++symbols;
        }
    }
}

}  // namespace sonorin
