// One multilingual model set loaded once and adopted by several recognisers.
#include "Sonorin/ASR/Multilingual/MultilingualArrays.h"
#include "Sonorin/ASR/Multilingual/StreamingNemotronMultilingualAsrManager.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/ModelFolderRefetch.h"

namespace sonorin {

namespace fs = std::filesystem;
using platform::ml::ModelConfiguration;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

using multilingual::present;

// Prefers the compiled folder when it exists, and otherwise compiles the package. Both branches
// load with the same configuration.
std::shared_ptr<platform::ml::Model> loadCompiledOrPackage(const fs::path& compiled, const fs::path& package,
                                                           const ModelConfiguration& configuration) {
    if (present(compiled)) return platform::ml::Model::load(compiled, configuration);
    // Compiled afresh at every preload, into a temporary folder that the loaded model may
    // keep reading from.
    return platform::ml::Model::load(platform::ml::compileModel(package), configuration);
}

// Tries "<stem>.mlmodelc" first and then "<stem>.mlpackage", and returns nullptr when neither
// exists. Callers pick a decode path by testing the pointer. For example, the stem "joint" checks
// "joint.mlmodelc" and then "joint.mlpackage".
std::shared_ptr<platform::ml::Model> loadOptional(const fs::path& directory, const std::string& stem,
                                                  const ModelConfiguration& configuration, const AppLogger& logger) {
    if (present(directory / (stem + ".mlmodelc"))) {
        auto model = platform::ml::Model::load(directory / (stem + ".mlmodelc"), configuration);
        logger.info("Loaded shared " + stem + ".mlmodelc");
        return model;
    }
    if (present(directory / (stem + ".mlpackage"))) {
        // The compiled path was just found absent, so loadCompiledOrPackage always compiles the
        // package here.
        auto model = loadCompiledOrPackage(directory / (stem + ".mlmodelc"), directory / (stem + ".mlpackage"), configuration);
        logger.info("Compiled + loaded shared " + stem + ".mlpackage");
        return model;
    }
    return nullptr;
}

// Unlike loadOptional, a missing model is an error: processingFailed names both file names and the
// folder.
std::shared_ptr<platform::ml::Model> loadRequired(const fs::path& directory, const std::string& compiled,
                                                  const std::string& package, const ModelConfiguration& configuration) {
    if (!present(directory / compiled) && !present(directory / package))
        throw ASRError::processingFailed("Neither " + compiled + " nor " + package + " found in " + directory.string());
    return loadCompiledOrPackage(directory / compiled, directory / package, configuration);
}

}  // namespace

// Builds the models and settings that loadFromShared copies into each consumer. Any throw along
// the way ends the preload, so nothing half-loaded is returned.
SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const fs::path& directory, const std::optional<ModelConfiguration>& configuration) {
    const AppLogger logger("NemotronMultilingualStreaming");
    SharedNemotronMultilingualModels shared;
    // A caller's configuration is used as given. The fallback matches defaultConfiguration in the
    // state file: CPU with Neural Engine, plus low-precision accumulation on the GPU.
    if (configuration) {
        shared.mlConfiguration = *configuration;
    } else {
        shared.mlConfiguration.computeUnits = platform::ml::ComputeUnits::cpuAndNeuralEngine;
        shared.mlConfiguration.allowLowPrecisionAccumulationOnGPU = true;
    }
    // This is a reference into the result, so every model is loaded with exactly the configuration
    // that consumers later copy.
    const ModelConfiguration& base = shared.mlConfiguration;
    logger.info("Preloading shared Nemotron multilingual models from " + directory.string() + "...");
    const fs::path metadata = directory / "metadata.json";
    // The metadata is checked before any model loads, so a wrong folder fails before any compile
    // work starts.
    if (!present(metadata)) throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
    shared.config = NemotronMultilingualStreamingConfig::fromFile(metadata);
    logger.info("Loaded multilingual config: " + std::to_string(shared.config.chunkMs) + "ms chunks, vocab=" +
                std::to_string(shared.config.vocabSize) + ", " + std::to_string(shared.config.numPrompts) + " prompts");
    shared.preprocessor = loadRequired(directory, "preprocessor.mlmodelc", "preprocessor.mlpackage", base);
    shared.encoder = loadRequired(directory, "encoder.mlmodelc", "encoder.mlpackage", base);
    // Only the flag is shared. Each consumer makes its own encoder state in loadFromShared.
    shared.encoderIsStateful = shared.encoder->description().isStateful();
    if (shared.encoderIsStateful)
        logger.info("Encoder has MLState \u2014 per-stream state will be allocated on consumer init");
    // The bare decoder and joint are looked up independently of the fused models below.
    shared.decoder = loadOptional(directory, "decoder", base, logger);
    shared.joint = loadOptional(directory, "joint", base, logger);
    // Fused models are tried in order of preference: argmax, then noencproj, then plain
    // decoder_joint. Each later one is loaded only when all earlier ones are absent, so at most
    // one of the three is set.
    shared.decoderJointArgmax = loadOptional(directory, "decoder_joint_argmax", base, logger);
    if (!shared.decoderJointArgmax) shared.decoderJointNoEncProj = loadOptional(directory, "decoder_joint_noencproj", base, logger);
    if (!shared.decoderJointArgmax && !shared.decoderJointNoEncProj)
        shared.decoderJoint = loadOptional(directory, "decoder_joint", base, logger);
    // The batched joint alone may run on different compute units, taken from computeUnitOverride.
    // Every other model uses base.
    const ModelConfiguration batchedConfiguration = computeUnitOverride("SONORIN_JOINT_BATCHED_CU", base, logger);
    shared.jointNoEncProjBatched = loadOptional(directory, "joint_noencproj_batched", batchedConfiguration, logger);
    const bool fused = shared.decoderJoint || shared.decoderJointArgmax || shared.decoderJointNoEncProj;
    const bool bare = shared.decoder && shared.joint;
    // A usable set needs either a fused model or both bare models. For example, decoder.mlmodelc
    // alone, with no joint and no fused model, throws here.
    if (!fused && !bare)
        throw ASRError::processingFailed("No decode path in " + directory.string() +
                                         ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + joint.mlmodelc.");
    // The batched joint is only accepted together with the bare decoder and joint.
    if (shared.jointNoEncProjBatched && !bare)
        throw ASRError::processingFailed(
            "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs both. Either add "
            "them or remove the smart-spec asset.");
    // This only logs; the set is still valid through the fused path checked above.
    if (!shared.jointNoEncProjBatched && !shared.decoder && !shared.joint)
        logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");
    // Receives the tag ids from metadata so that decode can strip them and report a language.
    shared.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(directory / "tokenizer.json",
                                                                             shared.config.langTagTokenIds);
    logger.info("Shared models preload complete \u2014 ready for N consumers");
    return shared;
}

// Downloads the variant folder, then hands loadRefetchingOnce a preload of that folder and a
// refetch of the same variant.
SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
    const std::string& languageCode, std::int64_t chunkMs, const std::optional<fs::path>& to,
    const std::optional<ModelConfiguration>& configuration, const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path folder = downloadVariant(languageCode, chunkMs, to, progressHandler);
    return loadRefetchingOnce(
        AppLogger("NemotronMultilingualStreaming"), [&] { return preloadShared(folder, configuration); },
        [&] { fetchVariant(languageCode, chunkMs, to, progressHandler); });
}

// Holds the operation lock for the whole adoption. The state lock is taken only around the fields
// that the state-lock getters read. The models are shared_ptr copies, so consumers share the
// loaded model objects. The prompt is set back to the metadata default, replacing any earlier
// setLanguage choice.
void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& shared) {
    std::lock_guard operation(operationMutex_);
    {
        std::lock_guard lock(stateMutex_);
        mlConfiguration_ = shared.mlConfiguration;
        config_ = shared.config;
        currentPromptId_ = static_cast<std::int32_t>(shared.config.defaultPromptId);
        tokenizer_ = shared.tokenizer;
    }
    // Decoding restarts from the blank token of the new vocabulary.
    lastToken_ = static_cast<std::int32_t>(shared.config.blankIdx);
    preprocessor_ = shared.preprocessor;
    encoder_ = shared.encoder;
    decoder_ = shared.decoder;
    joint_ = shared.joint;
    decoderJoint_ = shared.decoderJoint;
    decoderJointArgmax_ = shared.decoderJointArgmax;
    decoderJointNoEncProj_ = shared.decoderJointNoEncProj;
    jointNoEncProjBatched_ = shared.jointNoEncProjBatched;
    // The width is kept from before when batchedJointWidth gives no value.
    if (const auto width = batchedJointWidth()) jointNoEncProjBatchedK_ = *width;
    // This is cleared first, so a state from an earlier stateful encoder does not survive adopting
    // a stateless one.
    encoderState_.reset();
    if (shared.encoderIsStateful) encoderState_ = encoder_->makeState();
    // resetStates reads config() under the state lock. Caches are therefore sized from the new
    // metadata only because config_ was assigned above.
    resetStates();
    makeAllPredictionOptions();
    // A failed allocation leaves the step buffer empty instead of failing the load;
    // hasReusableBuffers then reports false.
    try {
        encoderStepBuf_ = MultiArray({1, static_cast<std::size_t>(shared.config.encoderDim), 1}, MultiArrayDataType::float32);
    } catch (const std::exception&) {
        encoderStepBuf_.reset();
    }
    try {
        encoderProjStepBuf_ = MultiArray({1, 1, 640}, MultiArrayDataType::float32);
    } catch (const std::exception&) {
        encoderProjStepBuf_.reset();
    }
    tokenInputBuf_ = MultiArray({1, 1}, MultiArrayDataType::int32);
    // The token length is always one token, so the buffer is filled once here and reused.
    MultiArray length({1}, MultiArrayDataType::int32);
    length.data<std::int32_t>()[0] = 1;
    tokenLenBuf_ = length;
    logger_.info("Nemotron multilingual manager initialized from shared models (" + std::to_string(shared.config.chunkMs) +
                 "ms chunks).");
}

}  // namespace sonorin
