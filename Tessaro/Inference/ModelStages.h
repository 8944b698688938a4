#pragma once
// The stages that own one model each: the shared load, prewarm and unload behaviour,
// the model inputs and outputs by feature name, the log-mel feature extractor and the
// audio encoder.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "Keelward/Hub/ModelState.h"
#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/ModelConfiguration.h"
#include "Platform/ML/MultiArray.h"

namespace tessaro {

// A stage that owns one loaded model.
class WhisperMLModel {
public:
    virtual ~WhisperMLModel() = default;
    std::shared_ptr<platform::ml::Model> model() const;
    void setModel(std::shared_ptr<platform::ml::Model> model);
    // Loads the compiled model at `url` (a model file inside a ".mlpackage" loads that
    // package); keeps it, or drops it at once in prewarm mode. A failed load throws and
    // leaves the stage's model as it was.
    virtual void loadModel(const std::filesystem::path& url, platform::ml::ComputeUnits computeUnits,
                           bool prewarmMode);
    virtual void unloadModel();
    keelward::ModelState modelState() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<platform::ml::Model> model_;
};

// The folder a model location names: the package around a packaged model file,
// otherwise the location itself.
std::filesystem::path modelFolderOfLocation(const std::filesystem::path& url);

// Input providers: their arrays by feature name.
class MelSpectrogramInput final : public platform::ml::FeatureProvider {
public:
    explicit MelSpectrogramInput(platform::ml::MultiArray audio) : audio(std::move(audio)) {}
    std::set<std::string> featureNames() const override { return {"audio"}; }
    std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override;
    platform::ml::MultiArray audio;
};

class AudioEncoderInput final : public platform::ml::FeatureProvider {
public:
    explicit AudioEncoderInput(platform::ml::MultiArray features) : melspectrogram_features(std::move(features)) {}
    std::set<std::string> featureNames() const override { return {"melspectrogram_features"}; }
    std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override;
    platform::ml::MultiArray melspectrogram_features;
};

class TextDecoderInput final : public platform::ml::FeatureProvider {
public:
    TextDecoderInput(platform::ml::MultiArray inputIds, platform::ml::MultiArray cacheLength,
                     platform::ml::MultiArray keyCache, platform::ml::MultiArray valueCache,
                     platform::ml::MultiArray kvCacheUpdateMask, platform::ml::MultiArray encoderOutputEmbeds,
                     platform::ml::MultiArray decoderKeyPaddingMask);
    std::set<std::string> featureNames() const override;
    std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override;
    platform::ml::MultiArray input_ids, cache_length, key_cache, value_cache, kv_cache_update_mask,
        encoder_output_embeds, decoder_key_padding_mask;
};

// Output wrappers: typed reads of a prediction's provider (or of one built from the
// arrays given). The plain accessors return the feature's array and throw
// std::out_of_range when the provider lacks it; the shaped views are 16-bit float copies
// of the same feature.
class MelSpectrogramOutput {
public:
    explicit MelSpectrogramOutput(std::shared_ptr<const platform::ml::FeatureProvider> provider)
        : provider_(std::move(provider)) {}
    // A provider of exactly "melspectrogram_features".
    explicit MelSpectrogramOutput(platform::ml::MultiArray melspectrogramFeatures);
    std::set<std::string> featureNames() const { return provider_->featureNames(); }
    std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const {
        return provider_->featureValue(name);
    }
    platform::ml::MultiArray melspectrogramFeatures() const;
    platform::ml::MultiArray melspectrogram_featuresShapedArray() const;

private:
    std::shared_ptr<const platform::ml::FeatureProvider> provider_;
};

class AudioEncoderOutput {
public:
    explicit AudioEncoderOutput(std::shared_ptr<const platform::ml::FeatureProvider> provider)
        : provider_(std::move(provider)) {}
    // A provider of exactly "encoder_output_embeds".
    explicit AudioEncoderOutput(platform::ml::MultiArray encoderOutputEmbeds);
    std::set<std::string> featureNames() const { return provider_->featureNames(); }
    std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const {
        return provider_->featureValue(name);
    }
    platform::ml::MultiArray encoder_output_embeds() const;
    platform::ml::MultiArray encoder_output_embedsShapedArray() const;

private:
    std::shared_ptr<const platform::ml::FeatureProvider> provider_;
};

class TextDecoderOutput {
public:
    explicit TextDecoderOutput(std::shared_ptr<const platform::ml::FeatureProvider> provider)
        : provider_(std::move(provider)) {}
    // A provider of exactly "logits", "key_cache_updates" and "value_cache_updates".
    TextDecoderOutput(platform::ml::MultiArray logits, platform::ml::MultiArray keyCacheUpdates,
                      platform::ml::MultiArray valueCacheUpdates, platform::ml::MultiArray logitsArgmax);
    std::set<std::string> featureNames() const { return provider_->featureNames(); }
    std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const {
        return provider_->featureValue(name);
    }
    // Throws std::out_of_range when the feature is missing.
    platform::ml::MultiArray logits() const;
    platform::ml::MultiArray key_cache_updates() const;
    platform::ml::MultiArray value_cache_updates() const;
    std::optional<platform::ml::MultiArray> alignment_heads_weights() const;
    platform::ml::MultiArray logitsShapedArray() const;
    platform::ml::MultiArray key_cache_updatesShapedArray() const;
    platform::ml::MultiArray value_cache_updatesShapedArray() const;
    std::optional<platform::ml::MultiArray> alignment_heads_weightsShapedArray() const;

private:
    std::shared_ptr<const platform::ml::FeatureProvider> provider_;
};

// The array of a feature, none when it is missing or not an array.
std::optional<platform::ml::MultiArray> arrayFeature(const platform::ml::FeatureProvider& provider,
                                                     std::string_view name);

class FeatureExtracting {
public:
    virtual ~FeatureExtracting() = default;
    virtual std::optional<std::int64_t> melCount() const = 0;
    virtual std::optional<std::int64_t> windowSamples() const = 0;
    // An array with no elements stands for a value that is no array.
    virtual std::optional<platform::ml::MultiArray> logMelSpectrogram(const platform::ml::MultiArray& audio,
                                                                      std::stop_token stop = {}) = 0;
};

class FeatureExtractor : public FeatureExtracting, public WhisperMLModel {
public:
    std::optional<std::int64_t> melCount() const override;
    std::optional<std::int64_t> windowSamples() const override;
    // Throws WhisperError (audioProcessingFailed "FeatureExtractor input must be
    // MLMultiArray", modelsUnavailable "Models are unavailable"), CancellationError,
    // and the prediction's errors.
    std::optional<platform::ml::MultiArray> logMelSpectrogram(const platform::ml::MultiArray& audio,
                                                              std::stop_token stop = {}) override;
};

class AudioEncoding {
public:
    virtual ~AudioEncoding() = default;
    virtual std::optional<std::int64_t> embedSize() const = 0;
    virtual std::optional<platform::ml::MultiArray> encodeFeatures(const platform::ml::MultiArray& features,
                                                                   std::stop_token stop = {}) = 0;
};

class AudioEncoder : public AudioEncoding, public WhisperMLModel {
public:
    std::optional<std::int64_t> embedSize() const override;
    std::optional<std::int64_t> sequenceLength() const;
    // Throws WhisperError (audioProcessingFailed "AudioEncoder input must be
    // MLMultiArray", modelsUnavailable "Models are unavailable"), CancellationError,
    // and the prediction's errors.
    std::optional<platform::ml::MultiArray> encodeFeatures(const platform::ml::MultiArray& features,
                                                           std::stop_token stop = {}) override;
};

}  // namespace tessaro
