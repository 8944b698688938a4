// The multilingual recogniser's state and settings: construction, language, prompt and
// forced language prefix, the detected language, and the reset of the model states.
#include "Sonorin/ASR/Multilingual/StreamingNemotronMultilingualAsrManager.h"
#include "Sonorin/ASR/Streaming/EncoderCacheManager.h"
#include "Sonorin/Shared/AsrTypes.h"

namespace sonorin {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureMap;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {
// Same settings as the fallback in preloadShared, for a manager built without a configuration.
platform::ml::ModelConfiguration defaultConfiguration() {
    platform::ml::ModelConfiguration c;
    c.allowLowPrecisionAccumulationOnGPU = true;
    c.computeUnits = platform::ml::ComputeUnits::cpuAndNeuralEngine;
    return c;
}
// Converts each element, since EncoderCacheManager takes int shapes while metadata stores int64.
std::vector<int> ints(const std::vector<std::int64_t>& v) { return std::vector<int>(v.begin(), v.end()); }
}  // namespace

// Before any models are loaded, the blank token and prompt come from a default-constructed config
// (13087 and 101). loadFromShared later replaces both with the metadata values.
StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::optional<platform::ml::ModelConfiguration> configuration)
    : logger_("NemotronMultilingualStreaming"),
      lastToken_(static_cast<std::int32_t>(NemotronMultilingualStreamingConfig{}.blankIdx)),
      mlConfiguration_(configuration ? *configuration : defaultConfiguration()),
      currentPromptId_(static_cast<std::int32_t>(NemotronMultilingualStreamingConfig{}.defaultPromptId)) {}

StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

// Takes only the state lock, so the callback can be swapped while an operation holds the operation
// lock.
void StreamingNemotronMultilingualAsrManager::setPartialCallback(std::function<void(const std::string&)> callback) {
    std::lock_guard lock(stateMutex_);
    partialCallback_ = std::move(callback);
}

// An empty optional or empty code maps to the default prompt through config_.promptId. A seeding
// failure is logged, not thrown, so the new prompt and code stay in effect either way.
void StreamingNemotronMultilingualAsrManager::setLanguage(const std::optional<std::string>& code) {
    std::lock_guard operation(operationMutex_);
    bool forced = false;
    std::int64_t id = 0;
    {
        std::lock_guard lock(stateMutex_);
        id = config_.promptId(code);
        currentPromptId_ = static_cast<std::int32_t>(id);
        currentLanguageCode_ = code;
        forced = useForcedPrefix_;
    }
    logger_.info("Prompt id set to " + std::to_string(id) + " for language " + code.value_or("auto"));
    // The flag is read from the snapshot taken under the state lock. Seeding runs outside that
    // lock, but still under the operation lock that applyForcedPrefixIfNeeded requires.
    if (!forced) return;
    try {
        applyForcedPrefixIfNeeded();
    } catch (const std::exception& e) {
        logger_.error(std::string("Forced prefix seeding failed: ") + e.what());
    }
}

// Enabling seeds at once if a language is already set. Disabling leaves any tag already fed into
// the decoder state in place.
void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
    std::lock_guard operation(operationMutex_);
    {
        std::lock_guard lock(stateMutex_);
        useForcedPrefix_ = enabled;
    }
    logger_.info(std::string("Forced prefix ") + (enabled ? "enabled" : "disabled"));
    if (!enabled) return;
    try {
        applyForcedPrefixIfNeeded();
    } catch (const std::exception& e) {
        logger_.error(std::string("Forced prefix seeding failed: ") + e.what());
    }
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
    std::lock_guard lock(stateMutex_);
    return useForcedPrefix_;
}

// Sets the prompt without changing currentLanguageCode_, and without taking the operation lock.
void StreamingNemotronMultilingualAsrManager::setPromptId(std::int32_t id) {
    std::lock_guard lock(stateMutex_);
    currentPromptId_ = id;
}

std::int64_t StreamingNemotronMultilingualAsrManager::promptId() const { return currentPromptIdValue(); }

std::int32_t StreamingNemotronMultilingualAsrManager::currentPromptIdValue() const {
    std::lock_guard lock(stateMutex_);
    return currentPromptId_;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
    std::lock_guard lock(stateMutex_);
    return firstDetectedLanguage_;
}

// The first code recorded wins, and later detections are ignored.
void StreamingNemotronMultilingualAsrManager::recordDetectedLanguage(const std::string& code) {
    std::lock_guard lock(stateMutex_);
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = code;
}

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
    std::lock_guard lock(stateMutex_);
    return appendTerminalPunctuation_;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool on) {
    std::lock_guard lock(stateMutex_);
    appendTerminalPunctuation_ = on;
}

// Under the operation lock.
void StreamingNemotronMultilingualAsrManager::applyForcedPrefixIfNeeded() {
    // The code is copied under the state lock, so the decoder step below runs without holding it.
    std::optional<std::string> code;
    {
        std::lock_guard lock(stateMutex_);
        // With no language (auto), there is nothing to seed.
        if (!useForcedPrefix_ || !currentLanguageCode_) return;
        code = currentLanguageCode_;
    }
    // Needs the bare decoder and LSTM states. With a fused-only model set, decoder_ is null and
    // seeding is skipped without a log.
    if (!tokenizer_ || !decoder_ || !hState_ || !cState_) return;
    // The lookup is by piece text: the code "de" needs a tag id whose piece is "<de>".
    auto tag = tokenizer_->langTagTokenId(*code);
    if (!tag) {
        logger_.info("Forced prefix: no lang-tag token for " + *code + "; skipping seed");
        return;
    }
    MultiArray token({1, 1}, MultiArrayDataType::int32);
    token.data<std::int32_t>()[0] = static_cast<std::int32_t>(*tag);
    MultiArray length({1}, MultiArrayDataType::int32);
    length.data<std::int32_t>()[0] = 1;
    // Runs one decoder step on the tag token with the current LSTM states. Its outputs become the
    // new states, so the next decode continues as if the tag had been emitted.
    auto output = decoder_->prediction(
        DictionaryFeatureProvider(FeatureMap{{"token", token}, {"token_length", length}, {"h_in", *hState_}, {"c_in", *cState_}}));
    auto h = output.featureValue("h_out"), c = output.featureValue("c_out");
    // If either output is missing, the states and lastToken_ are left unchanged.
    if (!h || !h->multiArrayValue() || !c || !c->multiArrayValue()) {
        logger_.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
        return;
    }
    hState_ = *h->multiArrayValue();
    cState_ = *c->multiArrayValue();
    lastToken_ = static_cast<std::int32_t>(*tag);
    {
        std::lock_guard lock(stateMutex_);
        // Seeding also counts as a detection, but only when none has been recorded yet.
        if (!firstDetectedLanguage_) firstDetectedLanguage_ = code;
    }
    logger_.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(*tag) + " for " + *code);
}

// Must run under the operation lock. It rebuilds the encoder caches from the metadata shapes,
// clears the mel cache and prefetched encoder outputs, zeroes both LSTM states, and restarts from
// blank. Any forced prefix is not re-applied here.
void StreamingNemotronMultilingualAsrManager::resetStates() {
    const NemotronMultilingualStreamingConfig c = config();
    auto caches = EncoderCacheManager::createInitialCaches({ints(c.cacheChannelShape), ints(c.cacheTimeShape), {1}});
    cacheChannel_ = caches.channel;
    cacheTime_ = caches.time;
    cacheLen_ = caches.len;
    if (encoder_ && encoder_->description().isStateful()) encoderState_ = encoder_->makeState();
    // The cache length is set to 1 after creation, whatever createInitialCaches put there.
    cacheLen_->data<std::int32_t>()[0] = 1;
    melCache_.reset();
    prefetchedEncoded_.reset();
    prefetchedEncoderProj_.reset();
    const int layers = static_cast<int>(c.decoderLayers), hidden = static_cast<int>(c.decoderHidden);
    // With the default config, the shape is {2, 1, 640}: layers, batch, hidden.
    hState_ = EncoderCacheManager::createZeroArray({layers, 1, hidden}, MultiArrayDataType::float32);
    cState_ = EncoderCacheManager::createZeroArray({layers, 1, hidden}, MultiArrayDataType::float32);
    lastToken_ = static_cast<std::int32_t>(c.blankIdx);
}

// These two getters use the state lock. The stream getters below use the operation lock, so those
// wait while an operation runs.
NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
    std::lock_guard lock(stateMutex_);
    return config_;
}
platform::ml::ModelConfiguration StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
    std::lock_guard lock(stateMutex_);
    return mlConfiguration_;
}
std::int64_t StreamingNemotronMultilingualAsrManager::jointNoEncProjBatchedK() const {
    std::lock_guard lock(operationMutex_);
    return jointNoEncProjBatchedK_;
}
std::int32_t StreamingNemotronMultilingualAsrManager::lastToken() const {
    std::lock_guard lock(operationMutex_);
    return lastToken_;
}
std::optional<MultiArray> StreamingNemotronMultilingualAsrManager::hState() const {
    std::lock_guard lock(operationMutex_);
    return hState_;
}
std::optional<MultiArray> StreamingNemotronMultilingualAsrManager::cState() const {
    std::lock_guard lock(operationMutex_);
    return cState_;
}
std::optional<MultiArray> StreamingNemotronMultilingualAsrManager::cacheChannel() const {
    std::lock_guard lock(operationMutex_);
    return cacheChannel_;
}
std::optional<MultiArray> StreamingNemotronMultilingualAsrManager::cacheTime() const {
    std::lock_guard lock(operationMutex_);
    return cacheTime_;
}
std::optional<MultiArray> StreamingNemotronMultilingualAsrManager::cacheLen() const {
    std::lock_guard lock(operationMutex_);
    return cacheLen_;
}
bool StreamingNemotronMultilingualAsrManager::hasEncoderState() const {
    std::lock_guard lock(operationMutex_);
    return encoderState_.has_value();
}
bool StreamingNemotronMultilingualAsrManager::hasMelCache() const {
    std::lock_guard lock(operationMutex_);
    return melCache_.has_value();
}
StreamingNemotronMultilingualAsrManager::LoadedModels StreamingNemotronMultilingualAsrManager::loadedModels() const {
    std::lock_guard lock(operationMutex_);
    return {preprocessor_ != nullptr, encoder_ != nullptr, decoder_ != nullptr, joint_ != nullptr,
            decoderJoint_ != nullptr, decoderJointArgmax_ != nullptr, decoderJointNoEncProj_ != nullptr,
            jointNoEncProjBatched_ != nullptr};
}
// Keys match the asset stems. Any other name, "preprocessor" included, gives false.
bool StreamingNemotronMultilingualAsrManager::hasPredictionOptions(const std::string& model) const {
    std::lock_guard lock(operationMutex_);
    if (model == "encoder") return encoderPredictionOptions_.has_value();
    if (model == "decoder") return decoderPredictionOptions_.has_value();
    if (model == "joint") return jointPredictionOptions_.has_value();
    if (model == "decoder_joint") return decoderJointPredictionOptions_.has_value();
    if (model == "decoder_joint_argmax") return decoderJointArgmaxPredictionOptions_.has_value();
    if (model == "decoder_joint_noencproj") return decoderJointNoEncProjPredictionOptions_.has_value();
    if (model == "joint_noencproj_batched") return jointNoEncProjBatchedPredictionOptions_.has_value();
    return false;
}
// True only when all six reusable buffers exist.
bool StreamingNemotronMultilingualAsrManager::hasReusableBuffers() const {
    std::lock_guard lock(operationMutex_);
    return encoderStepBuf_ && encoderProjStepBuf_ && tokenInputBuf_ && tokenLenBuf_ && audioInputBuf_ && audioLenBuf_;
}

}  // namespace sonorin
