/*
 * Model wrapping and feature plumbing for the Whisper stages: the feature extractor, the audio
 * encoder and the text decoder. A mutex-guarded shared pointer holds the loaded model; each stage
 * reads it once per call and then runs a cancellable prediction. Input types expose their arrays
 * by feature name. Output types store their arrays in a dictionary feature provider, read them
 * back by name, and convert them to float16 on request. Declared feature dimensions come from the
 * model description and are empty while no model is loaded.
 */
#include "Tessaro/Inference/ModelStages.h"

#include <stdexcept>

#include "Keelward/Hub/CoreMLExtensions.h"
#include "Tessaro/Inference/CancellablePrediction.h"
#include "Tessaro/Transcription/WhisperError.h"

namespace tessaro {

namespace ml = platform::ml;

// Returns a copy of the shared pointer taken under the lock, so the caller keeps the model alive
// even if unloadModel runs meanwhile.
std::shared_ptr<ml::Model> WhisperMLModel::model() const {
    std::lock_guard lock(mutex_);
    return model_;
}

void WhisperMLModel::setModel(std::shared_ptr<ml::Model> model) {
    std::lock_guard lock(mutex_);
    model_ = std::move(model);
}

// For example, Foo.mlpackage/Data/com.apple.CoreML/model.mlmodel maps up three levels to
// Foo.mlpackage. Any other path, or a model.mlmodel whose third ancestor is not an .mlpackage, is
// returned unchanged.
std::filesystem::path modelFolderOfLocation(const std::filesystem::path& url) {
    // {name}.mlpackage/Data/com.apple.CoreML/model.mlmodel
    if (url.filename() == "model.mlmodel") {
        auto package = url.parent_path().parent_path().parent_path();
        if (package.extension() == ".mlpackage") return package;
    }
    return url;
}

// In prewarm mode the model is loaded and then dropped: the stored model becomes null and
// modelState reports unloaded.
void WhisperMLModel::loadModel(const std::filesystem::path& url, ml::ComputeUnits computeUnits, bool prewarmMode) {
    ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    ml::LoadOptions options;
    options.acceptPackages = true;
    auto loaded = ml::Model::load(modelFolderOfLocation(url), configuration, options);
    setModel(prewarmMode ? nullptr : std::move(loaded));
}

void WhisperMLModel::unloadModel() { setModel(nullptr); }

keelward::ModelState WhisperMLModel::modelState() const {
    return model() ? keelward::ModelState::loaded : keelward::ModelState::unloaded;
}

// Only the name audio is answered; every other name gives nullopt.
std::optional<ml::FeatureValue> MelSpectrogramInput::featureValue(std::string_view name) const {
    if (name == "audio") return ml::FeatureValue(audio);
    return std::nullopt;
}

std::optional<ml::FeatureValue> AudioEncoderInput::featureValue(std::string_view name) const {
    if (name == "melspectrogram_features") return ml::FeatureValue(melspectrogram_features);
    return std::nullopt;
}

TextDecoderInput::TextDecoderInput(ml::MultiArray inputIds, ml::MultiArray cacheLength, ml::MultiArray keyCache,
                                   ml::MultiArray valueCache, ml::MultiArray kvCacheUpdateMask,
                                   ml::MultiArray encoderOutputEmbeds, ml::MultiArray decoderKeyPaddingMask)
    : input_ids(std::move(inputIds)),
      cache_length(std::move(cacheLength)),
      key_cache(std::move(keyCache)),
      value_cache(std::move(valueCache)),
      kv_cache_update_mask(std::move(kvCacheUpdateMask)),
      encoder_output_embeds(std::move(encoderOutputEmbeds)),
      decoder_key_padding_mask(std::move(decoderKeyPaddingMask)) {}

// These seven names match, one for one, the branches of featureValue below.
std::set<std::string> TextDecoderInput::featureNames() const {
    return {"input_ids",          "cache_length",          "key_cache", "value_cache", "kv_cache_update_mask",
            "encoder_output_embeds", "decoder_key_padding_mask"};
}

std::optional<ml::FeatureValue> TextDecoderInput::featureValue(std::string_view name) const {
    if (name == "input_ids") return ml::FeatureValue(input_ids);
    if (name == "cache_length") return ml::FeatureValue(cache_length);
    if (name == "key_cache") return ml::FeatureValue(key_cache);
    if (name == "value_cache") return ml::FeatureValue(value_cache);
    if (name == "kv_cache_update_mask") return ml::FeatureValue(kv_cache_update_mask);
    if (name == "encoder_output_embeds") return ml::FeatureValue(encoder_output_embeds);
    if (name == "decoder_key_padding_mask") return ml::FeatureValue(decoder_key_padding_mask);
    return std::nullopt;
}

// Gives nullopt both when the feature is absent and when it is not a multi-array.
std::optional<ml::MultiArray> arrayFeature(const ml::FeatureProvider& provider, std::string_view name) {
    auto value = provider.featureValue(name);
    if (!value || !value->multiArrayValue()) return std::nullopt;
    return *value->multiArrayValue();
}

// The provider holds exactly these three keys under the names that the accessors below look up.
TextDecoderOutput::TextDecoderOutput(ml::MultiArray logits, ml::MultiArray keyCacheUpdates,
                                     ml::MultiArray valueCacheUpdates, ml::MultiArray)
    : provider_(std::make_shared<ml::DictionaryFeatureProvider>(ml::FeatureMap{
          {"logits", std::move(logits)},
          {"key_cache_updates", std::move(keyCacheUpdates)},
          {"value_cache_updates", std::move(valueCacheUpdates)}})) {}

namespace {
// Turns an absent or non-array output into std::out_of_range, with the feature name in the
// message.
ml::MultiArray required(const ml::FeatureProvider& p, std::string_view name) {
    auto a = arrayFeature(p, name);
    if (!a) throw std::out_of_range("Missing model output " + std::string(name));
    return *a;
}

// A declared dimension of a model feature, when it is a constrained multi-array.
std::optional<std::int64_t> declared(const std::shared_ptr<ml::Model>& model, bool input, const std::string& name,
                                     int position) {
    // Without a loaded model there is nothing to ask, so the result is nullopt. The flag chooses
    // between the input and output descriptions.
    if (!model) return std::nullopt;
    return input ? keelward::ModelUtilities::getModelInputDimension(model.get(), name, position)
                 : keelward::ModelUtilities::getModelOutputDimension(model.get(), name, position);
}

// Converts to float16 whatever the source type.
ml::MultiArray shaped(const ml::MultiArray& array) { return array.convertedTo(ml::MultiArrayDataType::float16); }
}  // namespace

MelSpectrogramOutput::MelSpectrogramOutput(ml::MultiArray melspectrogramFeatures)
    : provider_(std::make_shared<ml::DictionaryFeatureProvider>(
          ml::FeatureMap{{"melspectrogram_features", std::move(melspectrogramFeatures)}})) {}
ml::MultiArray MelSpectrogramOutput::melspectrogramFeatures() const {
    return required(*provider_, "melspectrogram_features");
}
ml::MultiArray MelSpectrogramOutput::melspectrogram_featuresShapedArray() const {
    return shaped(melspectrogramFeatures());
}

AudioEncoderOutput::AudioEncoderOutput(ml::MultiArray encoderOutputEmbeds)
    : provider_(std::make_shared<ml::DictionaryFeatureProvider>(
          ml::FeatureMap{{"encoder_output_embeds", std::move(encoderOutputEmbeds)}})) {}
ml::MultiArray AudioEncoderOutput::encoder_output_embeds() const { return required(*provider_, "encoder_output_embeds"); }
ml::MultiArray AudioEncoderOutput::encoder_output_embedsShapedArray() const { return shaped(encoder_output_embeds()); }

ml::MultiArray TextDecoderOutput::logitsShapedArray() const { return shaped(logits()); }
ml::MultiArray TextDecoderOutput::key_cache_updatesShapedArray() const { return shaped(key_cache_updates()); }
ml::MultiArray TextDecoderOutput::value_cache_updatesShapedArray() const { return shaped(value_cache_updates()); }
std::optional<ml::MultiArray> TextDecoderOutput::alignment_heads_weightsShapedArray() const {
    auto weights = alignment_heads_weights();
    if (!weights) return std::nullopt;
    return shaped(*weights);
}

ml::MultiArray TextDecoderOutput::logits() const { return required(*provider_, "logits"); }
ml::MultiArray TextDecoderOutput::key_cache_updates() const { return required(*provider_, "key_cache_updates"); }
ml::MultiArray TextDecoderOutput::value_cache_updates() const { return required(*provider_, "value_cache_updates"); }
std::optional<ml::MultiArray> TextDecoderOutput::alignment_heads_weights() const {
    return arrayFeature(*provider_, "alignment_heads_weights");
}

// Dimension 1 of the mel features output, while windowSamples is dimension 0 of the audio input.
std::optional<std::int64_t> FeatureExtractor::melCount() const {
    return declared(model(), false, "melspectrogram_features", 1);
}

std::optional<std::int64_t> FeatureExtractor::windowSamples() const { return declared(model(), true, "audio", 0); }

// Checks run in order: an empty array raises audioProcessingFailed, a missing model raises
// modelsUnavailable, and an already requested stop raises CancellationError. All of these happen
// before any prediction. The model is read once into m, so an unload during the prediction does
// not affect this call. A result without mel features gives nullopt.
std::optional<ml::MultiArray> FeatureExtractor::logMelSpectrogram(const ml::MultiArray& audio, std::stop_token stop) {
    if (audio.rank() == 0) throw WhisperError::audioProcessingFailed("FeatureExtractor input must be MLMultiArray");
    auto m = model();
    if (!m) throw WhisperError::modelsUnavailable("Models are unavailable");
    if (stop.stop_requested()) throw CancellationError();
    auto interval = Signposts::featureExtractor().beginInterval("ExtractAudioFeatures");
    auto output = cancellablePrediction(*m, MelSpectrogramInput(audio), stop);
    interval.end();
    return arrayFeature(output, "melspectrogram_features");
}

// Dimension 1 of encoder_output_embeds; sequenceLength reads dimension 3 of the same output.
std::optional<std::int64_t> AudioEncoder::embedSize() const {
    return declared(model(), false, "encoder_output_embeds", 1);
}

std::optional<std::int64_t> AudioEncoder::sequenceLength() const {
    return declared(model(), false, "encoder_output_embeds", 3);
}

// Same order of checks as logMelSpectrogram; the interval covers only the prediction.
std::optional<ml::MultiArray> AudioEncoder::encodeFeatures(const ml::MultiArray& features, std::stop_token stop) {
    if (features.rank() == 0) throw WhisperError::audioProcessingFailed("AudioEncoder input must be MLMultiArray");
    auto m = model();
    if (!m) throw WhisperError::modelsUnavailable("Models are unavailable");
    if (stop.stop_requested()) throw CancellationError();
    auto interval = Signposts::audioEncoding().beginInterval("EncodeAudio");
    auto output = cancellablePrediction(*m, AudioEncoderInput(features), stop);
    interval.end();
    return arrayFeature(output, "encoder_output_embeds");
}

}  // namespace tessaro
