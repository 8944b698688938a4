/*
 * Loads the Parakeet Unified preprocessor, encoder, decoder, joint-decision models and tokenizer
 * from a folder, first downloading the variant into the model cache when any required file is
 * missing, and turns an audio slice into encoder frames. Two locks split the shared state:
 * operationMutex_ guards the loaded models and the RNN-T decoder, and stateMutex_ guards the ML
 * configuration and the tokenizer. Loading takes the operation lock and then the state lock, in
 * that order. runFrontEnd and clearModels take no lock on the models themselves.
 */
#include "Sonorin/ASR/Streaming/UnifiedRecogniserBase.h"

#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"
#include "Sonorin/Shared/ModelFolderRefetch.h"
#include "Sonorin/Shared/ModelNames.h"

namespace sonorin {

namespace fs = std::filesystem;
namespace names = ModelNames::ParakeetUnified;
using platform::ml::ComputeUnits;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureMap;
using platform::ml::ModelConfiguration;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

UnifiedRecogniserBase::UnifiedRecogniserBase(std::string category, bool offline,
                                             std::optional<ModelConfiguration> configuration, UnifiedConfig config,
                                             UnifiedEncoderPrecision precision)
    : logger_(std::move(category)), offline_(offline), config_(config), encoderPrecision_(precision) {
    // A given configuration replaces the defaults wholesale. Without one, a default configuration
    // gets low-precision GPU accumulation and CPU plus Neural Engine compute units.
    if (configuration) {
        mlConfiguration_ = *configuration;
    } else {
        mlConfiguration_.allowLowPrecisionAccumulationOnGPU = true;
        mlConfiguration_.computeUnits = ComputeUnits::cpuAndNeuralEngine;
    }
}

ModelConfiguration UnifiedRecogniserBase::mlConfiguration() const {
    std::lock_guard lock(stateMutex_);
    return mlConfiguration_;
}
void UnifiedRecogniserBase::setMlConfiguration(ModelConfiguration configuration) {
    std::lock_guard lock(stateMutex_);
    mlConfiguration_ = std::move(configuration);
}
bool UnifiedRecogniserBase::hasPreprocessor() const {
    // The model pointers are replaced under the operation lock during loading, so they are read
    // under it here too.
    std::lock_guard lock(operationMutex_);
    return preprocessor_ != nullptr;
}
bool UnifiedRecogniserBase::hasEncoder() const {
    std::lock_guard lock(operationMutex_);
    return encoder_ != nullptr;
}
std::optional<ComputeUnits> UnifiedRecogniserBase::encoderComputeUnits() const {
    std::lock_guard lock(operationMutex_);
    if (!encoder_) return std::nullopt;
    return encoder_->configuration().computeUnits;
}

std::string UnifiedRecogniserBase::encoderFile() const {
    return std::string(offline_ ? names::offlineEncoderFile(encoderPrecision_) : names::streamingEncoderFile(encoderPrecision_));
}

// Offline int8 gives "offline" and offline fp16 gives "offline-fp16". Streaming fp16 gives "fp16",
// and any other streaming precision gives none.
std::optional<std::string> UnifiedRecogniserBase::downloadVariant() const {
    const bool fp16 = encoderPrecision_ == UnifiedEncoderPrecision::fp16;
    if (offline_) return std::string(fp16 ? "offline-fp16" : "offline");
    if (fp16) return std::string("fp16");
    return std::nullopt;
}

void UnifiedRecogniserBase::loadModels(const std::optional<fs::path>& to,
                                       const std::optional<ModelConfiguration>& configuration,
                                       const DownloadUtils::ProgressHandler& progressHandler) {
    // The configuration is stored before loading so that loadFolder's call to mlConfiguration()
    // sees it.
    if (configuration) setMlConfiguration(*configuration);
    const fs::path models = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
    const fs::path folder = models / std::string(folderName(Repo::parakeetUnified));
    const std::string what = offline_ ? "Parakeet Unified offline models" : "Parakeet Unified models";
    // The whole required set of the variant must be there: a download cut short resumes.
    bool complete = true;
    // One missing file is enough to download again. fs::exists with an error code reports false on
    // a filesystem error, so an unreadable file also triggers a download.
    for (const auto& name : names::requiredModels(downloadVariant())) {
        std::error_code ec;
        if (!fs::exists(folder / name, ec)) {
            complete = false;
            break;
        }
    }
    auto download = [&] {
        logger_.info("Downloading " + what + " to " + models.string() + "...");
        DownloadUtils::downloadRepo(Repo::parakeetUnified, models, downloadVariant(), {}, progressHandler);
    };
    if (complete) {
        logger_.info("Using cached " + what + " at " + folder.string());
    } else {
        download();
    }
    // The load and the download are passed as separate callables, so the download can be run again
    // independently of the cache check above.
    loadRefetchingOnce(logger_, [&] { loadModels(folder); }, download);
}

// Holding the operation lock for the whole load keeps any other holder of that lock from seeing a
// partly replaced model set.
void UnifiedRecogniserBase::loadModels(const fs::path& folder) {
    std::lock_guard lock(operationMutex_);
    loadFolder(folder);
}

void UnifiedRecogniserBase::loadFolder(const fs::path& folder) {
    logger_.info(std::string(offline_ ? "Loading Parakeet Unified offline CoreML models from "
                                      : "Loading Parakeet Unified CoreML models from ") +
                 folder.string() + "...");
    // The preprocessor, decoder and joint model always run on CPU only. Just the encoder uses the
    // configured compute units.
    ModelConfiguration cpu;
    cpu.computeUnits = ComputeUnits::cpuOnly;
    // Read once under stateMutex_ while operationMutex_ is held, which keeps the lock order
    // operation then state.
    const ModelConfiguration configured = mlConfiguration();
    preprocessor_ = platform::ml::Model::load(folder / names::preprocessorFile, cpu);
    ModelConfiguration encoderConfiguration = configured;
    // An int8 encoder asked for ComputeUnits::all gets a fresh default configuration limited to
    // CPU and Neural Engine. This drops every other configured setting, such as low-precision
    // accumulation.
    if (encoderPrecision_ == UnifiedEncoderPrecision::int8 && configured.computeUnits == ComputeUnits::all) {
        encoderConfiguration = ModelConfiguration{};
        encoderConfiguration.computeUnits = ComputeUnits::cpuAndNeuralEngine;
    }
    encoder_ = platform::ml::Model::load(folder / encoderFile(), encoderConfiguration);
    decoder_ = platform::ml::Model::load(folder / names::decoderFile, cpu);
    jointDecision_ = platform::ml::Model::load(folder / names::jointDecisionFile, cpu);
    // The tokenizer is built before stateMutex_ is taken, so that lock is held only for the
    // pointer swap.
    auto tokenizer = std::make_shared<const Tokenizer>(folder / names::vocab);
    {
        std::lock_guard state(stateMutex_);
        tokenizer_ = tokenizer;
    }
    // Built last because it takes the decoder and joint models just loaded.
    rnntDecoder_ = std::make_unique<UnifiedRnntDecoder>(decoder_, jointDecision_, config_);
    logger_.info(offline_ ? std::string("Parakeet Unified offline models loaded (15 s window, 2 s overlap).")
                          : "Parakeet Unified models loaded (latency " + std::to_string(config_.latencyMs()) + "ms).");
}

UnifiedRecogniserBase::FrontEndResult UnifiedRecogniserBase::runFrontEnd(std::span<const float> slice,
                                                                         std::size_t bufferLength) const {
    MultiArray audio({1, bufferLength}, MultiArrayDataType::float32);
    // At most bufferLength samples are copied, into the front of the buffer.
    std::copy(slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(std::min(slice.size(), bufferLength)),
              audio.data<float>());
    MultiArray length({1}, MultiArrayDataType::int32);
    // The length reported is the slice's own sample count, not bufferLength.
    length.data<std::int32_t>()[0] = static_cast<std::int32_t>(slice.size());
    auto pre = preprocessor_->prediction(DictionaryFeatureProvider(FeatureMap{{"audio_signal", audio}, {"audio_length", length}}));
    auto mel = pre.featureValue("mel"), melLength = pre.featureValue("mel_length");
    if (!mel || !mel->multiArrayValue() || !melLength || !melLength->multiArrayValue())
        throw ASRError::processingFailed("Unified preprocessor failed to produce mel output");
    auto enc = encoder_->prediction(
        DictionaryFeatureProvider(FeatureMap{{"mel", *mel->multiArrayValue()}, {"mel_length", *melLength->multiArrayValue()}}));
    auto encoded = enc.featureValue("encoder"), encodedLength = enc.featureValue("encoder_length");
    // A rank-3 output and a non-empty length are required before shape()[2] and value(0) are read
    // below.
    if (!encoded || !encoded->multiArrayValue() || !encodedLength || !encodedLength->multiArrayValue() ||
        encoded->multiArrayValue()->rank() != 3 || encodedLength->multiArrayValue()->count() == 0)
        throw ASRError::processingFailed("Unified encoder failed to produce output");
    const MultiArray& e = *encoded->multiArrayValue();
    const auto reported = static_cast<std::int64_t>(encodedLength->multiArrayValue()->value(std::size_t{0}));
    // The reported length is clamped to the frame axis. With a shape of [1, D, 188], a report of
    // 190 gives 188 frames and a report of -1 gives 0.
    return {e, std::max<std::int64_t>(0, std::min<std::int64_t>(static_cast<std::int64_t>(e.shape()[2]), reported))};
}

// Only the tokenizer reset takes a lock here. The model pointers are reset without the operation
// lock.
void UnifiedRecogniserBase::clearModels() {
    preprocessor_.reset();
    encoder_.reset();
    decoder_.reset();
    jointDecision_.reset();
    rnntDecoder_.reset();
    std::lock_guard state(stateMutex_);
    tokenizer_.reset();
}

}  // namespace sonorin
