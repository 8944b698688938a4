// Loading a multilingual model folder (configuration, tokenizer, required and optional
// models with their compute units, the fused decoder model taken, the speculative batch
// width), prediction options and reusable arrays, and the warm-up.
#include <cstdlib>

#include "Sonorin/ASR/Multilingual/MultilingualArrays.h"
#include "Sonorin/ASR/Multilingual/StreamingNemotronMultilingualAsrManager.h"
#include "Sonorin/Shared/ANEMemory.h"
#include "Sonorin/Shared/AsrTypes.h"

namespace sonorin {

namespace fs = std::filesystem;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureMap;
using platform::ml::ModelConfiguration;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

using multilingual::present;

// Loads one model folder into the recogniser and prepares it for streaming. loadModels reads
// metadata.json and clears every model and option left from an earlier load. It then loads the
// required preprocessor and encoder, whichever decoder models the folder holds, and the tokenizer.
// After that it resets states, builds per-model prediction options and reusable input arrays, and
// warms the models up. Config, prompt id and tokenizer are written under stateMutex_, because
// readers elsewhere take only that lock. tryArray and warmupModels turn failures into empty values
// or silence, so an array that cannot be allocated or a model that cannot be warmed does not stop
// the load.
std::optional<MultiArray> tryArray(platform::ml::Shape shape, MultiArrayDataType type) {
    try {
        return MultiArray(std::move(shape), type);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

using multilingual::int32Scalar;

}  // namespace

void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& directory) {
    std::lock_guard operation(operationMutex_);
    logger_.info("Loading Nemotron multilingual CoreML models from " + directory.string() + "...");
    const fs::path metadata = directory / "metadata.json";
    // Nothing is cleared before the metadata check or before parsing, so a missing file, or a
    // parse that throws, leaves any earlier load in place.
    if (!present(metadata))
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                         ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids.");
    const auto config = NemotronMultilingualStreamingConfig::fromFile(metadata);
    // A reload starts clean: nothing of an earlier folder (a fused model this folder
    // lacks, its batch width, its encoder state, its options) stays behind.
    preprocessor_ = encoder_ = decoder_ = joint_ = decoderJoint_ = decoderJointArgmax_ = decoderJointNoEncProj_ =
        jointNoEncProjBatched_ = nullptr;
    // Dropping the encoder state also matters for streaming: runChunkLoop copies look-ahead audio
    // only while encoderState_ is empty.
    encoderState_.reset();
    jointNoEncProjBatchedK_ = 8;
    encoderPredictionOptions_ = decoderPredictionOptions_ = jointPredictionOptions_ = decoderJointPredictionOptions_ =
        decoderJointArgmaxPredictionOptions_ = decoderJointNoEncProjPredictionOptions_ =
            jointNoEncProjBatchedPredictionOptions_ = std::nullopt;
    ModelConfiguration base;
    {
        std::lock_guard lock(stateMutex_);
        config_ = config;
        currentPromptId_ = static_cast<std::int32_t>(config.defaultPromptId);
        // base is a copy of the shared model configuration, read under the lock that guards it.
        // Every model below starts from it.
        base = mlConfiguration_;
    }
    // Decoding starts from the blank token.
    lastToken_ = static_cast<std::int32_t>(config.blankIdx);
    logger_.info("Loaded multilingual config: " + std::to_string(config.chunkMs) + "ms chunks, vocab=" +
                 std::to_string(config.vocabSize) + ", " + std::to_string(config.numPrompts) +
                 " prompts, default=" + std::to_string(config.defaultPromptId));

    // A null variable name gives the model base unchanged, with no environment override.
    // locateModelBundle prefers a compiled .mlmodelc to an .mlpackage.
    auto load = [&](const std::string& stem, const char* variable) {
        const fs::path bundle = locateModelBundle(directory, stem + ".mlmodelc", stem + ".mlpackage", logger_);
        const ModelConfiguration configuration = variable ? computeUnitOverride(variable, base, logger_) : base;
        return platform::ml::Model::load(bundle, configuration);
    };
    auto isPresent = [&](const std::string& stem) {
        return present(directory / (stem + ".mlmodelc")) || present(directory / (stem + ".mlpackage"));
    };

    // The preprocessor and encoder are required: locateModelBundle throws when neither form
    // exists, which aborts the load.
    preprocessor_ = load("preprocessor", "SONORIN_PREPROCESSOR_CU");
    encoder_ = load("encoder", "SONORIN_ENCODER_CU");
    // A stateful encoder keeps its cache in encoderState_, which also turns off look-ahead copying
    // in runChunkLoop.
    if (encoder_->description().isStateful()) {
        encoderState_ = encoder_->makeState();
        logger_.info("Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path");
    }
    if (isPresent("decoder")) decoder_ = load("decoder", "SONORIN_DECODER_CU");
    if (isPresent("joint")) joint_ = load("joint", "SONORIN_JOINT_CU");
    // At most one fused decoder is loaded, in order of preference: decoder_joint_argmax, then
    // decoder_joint_noencproj, then decoder_joint. decoder and joint load whenever they are
    // present, alongside any fused model.
    if (isPresent("decoder_joint_argmax")) {
        decoderJointArgmax_ = load("decoder_joint_argmax", "SONORIN_DECODERJOINT_CU");
        logger_.info("Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path");
    }
    if (!decoderJointArgmax_ && isPresent("decoder_joint_noencproj")) {
        decoderJointNoEncProj_ = load("decoder_joint_noencproj", nullptr);
        logger_.info("Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path");
    }
    if (!decoderJointArgmax_ && !decoderJointNoEncProj_ && isPresent("decoder_joint")) {
        decoderJoint_ = load("decoder_joint", nullptr);
        logger_.info("Loaded decoder_joint \u2014 using merged inner-loop path");
    }
    if (isPresent("joint_noencproj_batched")) {
        jointNoEncProjBatched_ = load("joint_noencproj_batched", "SONORIN_JOINT_BATCHED_CU");
        logger_.info("Loaded joint_noencproj_batched \u2014 smart speculative-blank path available");
    }
    // K is the second dimension of the batched model's encoder_proj input: a shape [1, 4, 640]
    // gives K = 4. Without that model or a usable shape, K stays 8.
    if (const auto width = batchedJointWidth()) {
        jointNoEncProjBatchedK_ = *width;
        logger_.info("Smart-spec K = " + std::to_string(jointNoEncProjBatchedK_) +
                     " (from joint_noencproj_batched encoder_proj input shape)");
    }
    {
        const char* raw = std::getenv("SONORIN_ENABLE_SMART_SPECULATIVE");
        std::string lower = raw ? raw : "";
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Only '0', 'false' or 'no', in any case, count as disabling. This block only logs and
        // changes no member. Missing assets are logged as a warning only when the variable was set
        // explicitly.
        if (raw && (lower == "0" || lower == "false" || lower == "no")) {
            logger_.info(std::string("Smart-spec: explicitly disabled via SONORIN_ENABLE_SMART_SPECULATIVE=") + raw);
        } else if (!jointNoEncProjBatched_) {
            const std::string line = "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
            if (raw)
                logger_.warning(line);
            else
                logger_.info(line);
        } else {
            logger_.info("Smart-spec: enabled (default-on; assets present; K=" + std::to_string(jointNoEncProjBatchedK_) + ")");
        }
    }
    // The tokenizer is built outside the lock and installed under stateMutex_, since
    // getPartialTranscript reads tokenizer_ under that lock alone.
    auto tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(directory / "tokenizer.json", config.langTagTokenIds);
    {
        std::lock_guard lock(stateMutex_);
        tokenizer_ = std::move(tokenizer);
    }
    resetStates();

    // Options come after every model is loaded, because each set is derived from its model's
    // output description; an absent model gets none.
    makeAllPredictionOptions();

    // The step arrays are [1, encoderDim, 1] and [1, 1, 640]. The length arrays are filled in
    // here, so each call only has to write the data inputs.
    encoderStepBuf_ = tryArray({1, static_cast<std::size_t>(config.encoderDim), 1}, MultiArrayDataType::float32);
    encoderProjStepBuf_ = tryArray({1, 1, 640}, MultiArrayDataType::float32);
    if (auto a = tryArray({1, 1}, MultiArrayDataType::int32)) tokenInputBuf_ = a;
    if (auto a = tryArray({1}, MultiArrayDataType::int32)) {
        // Token length is fixed at 1, one token per decoder step.
        a->data<std::int32_t>()[0] = 1;
        tokenLenBuf_ = a;
    }
    const auto samples = static_cast<std::size_t>(config.chunkSamples());
    if (auto a = tryArray({1, samples}, MultiArrayDataType::float32)) audioInputBuf_ = a;
    if (auto a = tryArray({1}, MultiArrayDataType::int32)) {
        // Audio length equals the chunk size, matching the [1, samples] audio array.
        a->data<std::int32_t>()[0] = static_cast<std::int32_t>(samples);
        audioLenBuf_ = a;
    }
    // Warm-up runs last, once the states, options and arrays exist.
    warmupModels();
    logger_.info("Nemotron multilingual models loaded successfully (" + std::to_string(config.chunkMs) + "ms chunks).");
}

// Under the operation lock. Best effort: every failure is dropped.
void StreamingNemotronMultilingualAsrManager::warmupModels() {
    // Skipped entirely unless both models and every cache and recurrent state array exist.
    if (!preprocessor_ || !encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_) return;
    const auto preprocessor = preprocessor_;
    const auto encoder = encoder_;
    const MultiArray channel = *cacheChannel_, time = *cacheTime_, len = *cacheLen_, h = *hState_, c = *cState_;
    const NemotronMultilingualStreamingConfig config = this->config();
    // Each prediction is tried on its own, so one failing model does not stop the others from
    // warming.
    auto attempt = [](const std::function<void()>& body) {
        try {
            body();
        } catch (...) {
        }
    };
    attempt([&] {
        MultiArray audio({1, 16000}, MultiArrayDataType::float32);
        preprocessor->prediction(DictionaryFeatureProvider(FeatureMap{{"audio", audio}, {"audio_length", int32Scalar(16000)}}));
    });
    attempt([&] {
        // The mel input is shaped from the config's melFeatures and totalMelFrames, and mel_length
        // equals that frame count.
        MultiArray mel({1, static_cast<std::size_t>(config.melFeatures), static_cast<std::size_t>(config.totalMelFrames)},
                       MultiArrayDataType::float32);
        encoder->prediction(DictionaryFeatureProvider(FeatureMap{{"mel", mel},
                                                                 {"mel_length", int32Scalar(config.totalMelFrames)},
                                                                 {"cache_channel", channel},
                                                                 {"cache_time", time},
                                                                 {"cache_len", len},
                                                                 {"prompt_id", int32Scalar(currentPromptIdValue())}}));
    });
    // If any step array cannot be built, the decoder warm-up is skipped and the completion message
    // is not logged.
    std::optional<MultiArray> token, tokenLength, encoderStep;
    try {
        token = MultiArray({1, 1}, MultiArrayDataType::int32);
        token->data<std::int32_t>()[0] = static_cast<std::int32_t>(config.blankIdx);
        tokenLength = int32Scalar(1);
        encoderStep = MultiArray({1, static_cast<std::size_t>(config.encoderDim), 1}, MultiArrayDataType::float32);
    } catch (...) {
        return;
    }
    const FeatureMap step{{"token", *token}, {"token_length", *tokenLength}, {"h_in", h}, {"c_in", c}, {"encoder", *encoderStep}};
    // Only one inner-loop path is warmed: argmax first, then decoder_joint, then decoder and joint
    // separately. Each is fed the blank token and the current h and c states.
    if (decoderJointArgmax_) {
        attempt([&] { decoderJointArgmax_->prediction(DictionaryFeatureProvider(step)); });
    } else if (decoderJoint_) {
        attempt([&] { decoderJoint_->prediction(DictionaryFeatureProvider(step)); });
    } else if (decoder_ && joint_) {
        attempt([&] {
            decoder_->prediction(DictionaryFeatureProvider(
                FeatureMap{{"token", *token}, {"token_length", *tokenLength}, {"h_in", h}, {"c_in", c}}));
        });
        attempt([&] {
            joint_->prediction(DictionaryFeatureProvider(
                FeatureMap{{"encoder", *encoderStep}, {"decoder", MultiArray({1, 640, 1}, MultiArrayDataType::float32)}}));
        });
    }
    if (jointNoEncProjBatched_) {
        attempt([&] {
            // The batched joint gets an encoder_proj of width K, matching the shape K was read
            // from, plus its own prediction options when they exist.
            FeatureMap inputs{{"encoder_proj", MultiArray({1, static_cast<std::size_t>(jointNoEncProjBatchedK_), 640},
                                                          MultiArrayDataType::float32)},
                              {"decoder", MultiArray({1, 640, 1}, MultiArrayDataType::float32)}};
            jointNoEncProjBatched_->prediction(DictionaryFeatureProvider(inputs),
                                               jointNoEncProjBatchedPredictionOptions_.value_or(platform::ml::PredictionOptions{}));
        });
    }
    logger_.info("Model warm-up complete");
}

}  // namespace sonorin
