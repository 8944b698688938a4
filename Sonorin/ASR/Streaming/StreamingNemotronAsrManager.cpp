/*
 * Manages the streaming Nemotron recogniser's lifecycle. Loading downloads the repository if any
 * required file is missing, then reads the metadata, models and tokenizer. Audio is resampled into
 * audioBuffer_; processing copies one chunk at a time to processChunk and removes it from the
 * buffer only after that returns. finish drains the whole chunks, zero-pads the remainder to one
 * chunk, decodes the accumulated tokens and clears them. operationMutex_ is the outer lock, and
 * bufferMutex_ or stateMutex_ are taken briefly inside it.
 */
#include "Sonorin/ASR/Streaming/StreamingNemotronAsrManager.h"

#include "Sonorin/ASR/Streaming/EncoderCacheManager.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"
#include "Sonorin/Shared/ModelFolderRefetch.h"
#include "Sonorin/Shared/ModelNames.h"

namespace sonorin {

namespace fs = std::filesystem;
namespace names = ModelNames::NemotronStreaming;

namespace {
// Applied only when the constructor receives no configuration.
platform::ml::ModelConfiguration defaultNemotronConfiguration() {
    platform::ml::ModelConfiguration c;
    c.allowLowPrecisionAccumulationOnGPU = true;
    c.computeUnits = platform::ml::ComputeUnits::cpuAndNeuralEngine;
    return c;
}
}  // namespace

StreamingNemotronAsrManager::StreamingNemotronAsrManager(std::optional<platform::ml::ModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : logger_("NemotronStreaming"),
      mlConfiguration_(configuration ? *configuration : defaultNemotronConfiguration()),
      requestedChunkSize_(requestedChunkSize) {}

StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

std::string StreamingNemotronAsrManager::displayName() const {
    std::lock_guard lock(stateMutex_);
    // Until metadata has been loaded, chunkMs comes from the default-constructed config_.
    return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    std::lock_guard lock(stateMutex_);
    return config_;
}

void StreamingNemotronAsrManager::setPartialCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(stateMutex_);
    partialCallback_ = std::move(callback);
}

std::string StreamingNemotronAsrManager::getPartialTranscript() const {
    std::lock_guard lock(stateMutex_);
    // Returns an empty string before a tokenizer has been loaded or after cleanup.
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
    std::lock_guard lock(stateMutex_);
    return accumulatedTokenTimings_;
}

int StreamingNemotronAsrManager::processedChunks() const {
    std::lock_guard lock(stateMutex_);
    return processedChunks_;
}

std::size_t StreamingNemotronAsrManager::bufferedSamples() const {
    std::lock_guard lock(bufferMutex_);
    return audioBuffer_.size();
}

bool StreamingNemotronAsrManager::hasFusedDecoderJoint() const {
    // Non-null only when the fused model file existed at the last load.
    std::lock_guard lock(operationMutex_);
    return decoderJoint_ != nullptr;
}

void StreamingNemotronAsrManager::loadModels(const std::optional<fs::path>& to,
                                             const std::optional<platform::ml::ModelConfiguration>& configuration,
                                             const DownloadUtils::ProgressHandler& progressHandler) {
    {
        std::lock_guard lock(operationMutex_);
        // Stored before the folder load below, which passes mlConfiguration_ to every model it
        // loads.
        if (configuration) mlConfiguration_ = *configuration;
    }
    const fs::path base = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
    // The repository follows the requested chunk size, or the 2240 ms repository when none was
    // requested.
    const Repo repository = repo(requestedChunkSize_.value_or(NemotronChunkSize::ms2240));
    const fs::path folder = base / std::string(folderName(repository));
    // The whole required set must be there: a download that was cut short is resumed.
    bool complete = true;
    // A single missing file, or an existence check that fails with an error code (which fs::exists
    // reports as false), marks the set incomplete and triggers a download of the whole repository.
    for (const auto& name : names::requiredModels()) {
        std::error_code ec;
        if (!fs::exists(folder / name, ec)) {
            complete = false;
            break;
        }
    }
    auto download = [&] {
        logger_.info("Downloading Nemotron models to " + base.string() + "...");
        DownloadUtils::downloadRepo(repository, base, std::nullopt, {}, progressHandler);
    };
    if (complete) {
        logger_.info("Using cached Nemotron models at " + folder.string());
    } else {
        download();
    }
    loadRefetchingOnce(logger_, [&] { loadModels(folder); }, download);
}

void StreamingNemotronAsrManager::loadModels(const fs::path& folder) {
    std::lock_guard lock(operationMutex_);
    logger_.info("Loading Nemotron CoreML models from " + folder.string() + "...");
    std::error_code ec;
    // The metadata file is optional; without it config_ keeps its previous or default values.
    if (fs::exists(folder / names::metadata, ec)) {
        auto config = NemotronStreamingConfig::fromFile(folder / names::metadata);
        {
            std::lock_guard state(stateMutex_);
            config_ = config;
        }
        logger_.info("Loaded config: " + std::to_string(config.chunkMs) + "ms chunks, " +
                     std::to_string(config.chunkMelFrames) + " mel frames");
    }
    preprocessor_ = platform::ml::Model::load(folder / names::preprocessorFile, mlConfiguration_);
    encoder_ = platform::ml::Model::load(folder / names::encoderInt8File, mlConfiguration_);
    decoder_ = platform::ml::Model::load(folder / names::decoderFile, mlConfiguration_);
    joint_ = platform::ml::Model::load(folder / names::jointFile, mlConfiguration_);
    // The fused decoder-joint model is optional. Without the file, decoderJoint_ keeps whatever
    // value it already had.
    if (fs::exists(folder / names::decoderJointFile, ec)) {
        decoderJoint_ = platform::ml::Model::load(folder / names::decoderJointFile, mlConfiguration_);
        logger_.info("Loaded fused decoder_joint (B1) \u2014 merged inner-loop path enabled");
    }
    auto tokenizer = std::make_shared<const Tokenizer>(folder / names::tokenizer);
    {
        std::lock_guard state(stateMutex_);
        tokenizer_ = tokenizer;
    }
    // Must follow the config_ update, because the cache shapes, decoder sizes and blank index are
    // all read from it.
    resetStates();
    logger_.info("Nemotron models loaded successfully (" + std::to_string(config().chunkMs) + "ms chunks).");
}

void StreamingNemotronAsrManager::resetStates() {
    const NemotronStreamingConfig c = config();
    // Shapes are stored as int64 in the config but passed as int to the cache helpers.
    auto toInts = [](const std::vector<std::int64_t>& v) { return std::vector<int>(v.begin(), v.end()); };
    auto caches = EncoderCacheManager::createInitialCaches({toInts(c.cacheChannelShape), toInts(c.cacheTimeShape), {1}});
    caches.len.data<std::int32_t>()[0] = 1;
    cacheChannel_ = caches.channel;
    cacheTime_ = caches.time;
    cacheLen_ = caches.len;
    melCache_.reset();
    const int layers = static_cast<int>(c.decoderLayers), hidden = static_cast<int>(c.decoderHidden);
    hState_ = EncoderCacheManager::createZeroArray({layers, 1, hidden}, platform::ml::MultiArrayDataType::float32);
    cState_ = EncoderCacheManager::createZeroArray({layers, 1, hidden}, platform::ml::MultiArrayDataType::float32);
    // lastToken_ restarts at the config's blank index, replacing the member default of 1024.
    lastToken_ = static_cast<std::int32_t>(c.blankIdx);
}

void StreamingNemotronAsrManager::appendAudio(const AudioPCMBuffer& buffer) {
    // Resampling happens before the buffer lock, so the lock covers only the append.
    std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(bufferMutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronAsrManager::process(const AudioPCMBuffer& buffer) {
    {
        std::lock_guard lock(operationMutex_);
        // The operation lock is released here because processBufferedAudio takes it again, and
        // std::mutex is not recursive.
        if (!preprocessor_ || !encoder_ || !decoder_ || !joint_) throw ASRError::notInitialized();
    }
    appendAudio(buffer);
    processBufferedAudio();
    // Always returns an empty string; text reaches callers through the partial callback or finish.
    return "";
}

void StreamingNemotronAsrManager::processBufferedAudio() {
    std::lock_guard lock(operationMutex_);
    if (!preprocessor_ || !encoder_ || !decoder_ || !joint_) throw ASRError::notInitialized();
    runChunkLoop();
}

void StreamingNemotronAsrManager::runChunkLoop() {
    // Read once per call. A chunk of 1000 samples with 2500 buffered processes two chunks and
    // leaves 500 for the next call.
    const auto chunk = static_cast<std::size_t>(config().chunkSamples());
    for (;;) {
        std::vector<float> samples;
        {
            std::lock_guard lock(bufferMutex_);
            if (audioBuffer_.size() < chunk) return;
            samples.assign(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunk));
        }
        // processChunk runs without bufferMutex_, so appendAudio can keep adding at the end
        // meanwhile. The front chunk is erased only after success, so a throw leaves it buffered
        // to be processed again.
        processChunk(samples);
        std::lock_guard lock(bufferMutex_);
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunk));
    }
}

std::string StreamingNemotronAsrManager::finish() {
    std::lock_guard lock(operationMutex_);
    {
        std::lock_guard state(stateMutex_);
        if (!tokenizer_ || !preprocessor_ || !encoder_ || !decoder_ || !joint_) throw ASRError::notInitialized();
    }
    // Every whole chunk first, then the rest filled up with zeros to one chunk.
    runChunkLoop();
    const auto chunk = static_cast<std::size_t>(config().chunkSamples());
    std::vector<float> rest;
    {
        std::lock_guard buffer(bufferMutex_);
        // Padding applies only to a non-empty remainder shorter than a chunk. With a 1000-sample
        // chunk and 300 samples left, 700 zeros are appended.
        if (!audioBuffer_.empty() && audioBuffer_.size() < chunk) audioBuffer_.resize(chunk, 0.0f);
        rest = audioBuffer_;
    }
    if (!rest.empty()) {
        processChunk(rest);
        std::lock_guard buffer(bufferMutex_);
        audioBuffer_.clear();
    }
    std::lock_guard state(stateMutex_);
    // tokenizer_ cannot have been cleared since the check above: cleanup resets it only under
    // operationMutex_, which finish holds throughout.
    std::string text = tokenizer_->decode(accumulatedTokenIds_);
    // The timings are kept for finishWithTokenTimings before being cleared. Caches, decoder state
    // and processedChunks_ are not reset here.
    lastFinishTokenTimings_ = accumulatedTokenTimings_;
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    return text;
}

std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronAsrManager::finishWithTokenTimings() {
    // Reads the copy that finish saved in lastFinishTokenTimings_.
    std::string text = finish();
    std::lock_guard state(stateMutex_);
    return {std::move(text), lastFinishTokenTimings_};
}

void StreamingNemotronAsrManager::reset() {
    std::lock_guard lock(operationMutex_);
    {
        std::lock_guard buffer(bufferMutex_);
        audioBuffer_.clear();
    }
    {
        std::lock_guard state(stateMutex_);
        accumulatedTokenIds_.clear();
        accumulatedTokenTimings_.clear();
        lastFinishTokenTimings_.clear();
        processedChunks_ = 0;
    }
    absoluteFrameBase_ = 0;
    // A failure to rebuild states is logged rather than thrown, so reset does not throw on that
    // path.
    try {
        resetStates();
    } catch (const std::exception& e) {
        logger_.error(std::string("Failed to reset states: ") + e.what());
    }
}

void StreamingNemotronAsrManager::cleanup() noexcept {
    // reset takes operationMutex_ itself, so it has to run before this function locks that mutex.
    // Its exceptions are swallowed to honour noexcept.
    try {
        reset();
    } catch (...) {
    }
    std::lock_guard lock(operationMutex_);
    // After this, process and finish throw notInitialized until loadModels runs again.
    preprocessor_.reset();
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    decoderJoint_.reset();
    cacheChannel_.reset();
    cacheTime_.reset();
    cacheLen_.reset();
    melCache_.reset();
    hState_.reset();
    cState_.reset();
    {
        std::lock_guard state(stateMutex_);
        tokenizer_.reset();
    }
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

}  // namespace sonorin
