/*
 * Drives the Parakeet end-of-utterance recogniser. Loading downloads any missing files, loads the
 * encoder, decoder, joint and tokenizer, then zeroes the encoder caches. Audio is converted and
 * appended under the buffer lock. The chunk loop runs from processBufferedAudio and finish under
 * the operation lock: it copies one chunk, decodes it without the buffer lock, then drops one
 * shift of samples, so consecutive chunks overlap by chunk minus shift. The token lists the
 * getters read sit under the state lock; finish returns the text and clears them, reset also
 * clears audio and model state, and cleanup releases the models.
 */
#include "Sonorin/ASR/Streaming/StreamingEouAsrManager.h"

#include <cmath>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Sonorin/ASR/Streaming/EncoderCacheManager.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"
#include "Sonorin/Shared/ModelFolderRefetch.h"
#include "Sonorin/Shared/ModelNames.h"

namespace sonorin {

namespace fs = std::filesystem;

// Values follow the struct's order: chunk, shift, mel frames, duration, valid output length,
// pre-cache size. Chunks overlap by chunk minus shift samples: 1280 at 160 ms, 4960 at 320 ms, and
// none at 1280 ms.
const StreamingChunkGeometry& geometry(StreamingChunkSize size) {
    static const StreamingChunkGeometry ms160{2560, 1280, 17, 160, 2, 16, "160ms", Repo::parakeetEou160};
    static const StreamingChunkGeometry ms320{10080, 5120, 64, 630, 4, 9, "320ms", Repo::parakeetEou320};
    static const StreamingChunkGeometry ms1280{20480, 20480, 129, 1280, 16, 16, "1280ms", Repo::parakeetEou1280};
    switch (size) {
    case StreamingChunkSize::ms160: return ms160;
    case StreamingChunkSize::ms320: return ms320;
    case StreamingChunkSize::ms1280: return ms1280;
    }
    // Only reached for a value outside the three enumerators, which then gets the 160 ms geometry.
    return ms160;
}

StreamingEouAsrManager::StreamingEouAsrManager(platform::ml::ModelConfiguration configuration,
                                               StreamingChunkSize chunkSize, int eouDebounceMs, bool debugFeatures)
    : logger_("StreamingEOU"),
      chunkSize_(chunkSize),
      configuration_(std::move(configuration)),
      debugFeatures_(debugFeatures),
      melProcessor_(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f, AudioMelSpectrogram::LogFloorMode::additive,
                    false),
      eouDebounceMs_(eouDebounceMs) {
    logger_.info("Initialized with chunk size: " + std::to_string(geometry(chunkSize_).durationMs) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

std::string StreamingEouAsrManager::displayName() const {
    return "Parakeet EOU 120M (" + std::to_string(geometry(chunkSize_).durationMs) + "ms)";
}

fs::path StreamingEouAsrManager::defaultCacheDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory() / "parakeet-eou-streaming";
}

void StreamingEouAsrManager::setEouCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(stateMutex_);
    eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(stateMutex_);
    partialCallback_ = std::move(callback);
}

// Returns empty until a tokenizer is loaded, and again after cleanup; the ids are decoded under
// the state lock, so they are read as one consistent list.
std::string StreamingEouAsrManager::getPartialTranscript() const {
    std::lock_guard lock(stateMutex_);
    if (!tokenizer_) return "";
    return tokenizer_->decode(accumulatedTokenIds_);
}

std::vector<int> StreamingEouAsrManager::getTokenTimestampsMs() const {
    std::lock_guard lock(stateMutex_);
    return accumulatedTokenTimestampsMs_;
}
std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
    std::lock_guard lock(stateMutex_);
    return accumulatedRawTokenStrings_;
}
std::vector<int> StreamingEouAsrManager::getEouTimestampsMs() const {
    std::lock_guard lock(stateMutex_);
    return accumulatedEouTimestampsMs_;
}
bool StreamingEouAsrManager::eouDetected() const {
    std::lock_guard lock(stateMutex_);
    return eouDetected_;
}
int StreamingEouAsrManager::eouDebounceMs() const {
    std::lock_guard lock(stateMutex_);
    return eouDebounceMs_;
}
void StreamingEouAsrManager::setEouDebounceMs(int ms) {
    std::lock_guard lock(stateMutex_);
    eouDebounceMs_ = ms;
}
int StreamingEouAsrManager::processedChunks() const {
    std::lock_guard lock(stateMutex_);
    return processedChunks_;
}
std::size_t StreamingEouAsrManager::bufferedSamples() const {
    std::lock_guard lock(bufferMutex_);
    return audioBuffer_.size();
}
// Unlike the other getters, this takes the operation lock, so it waits for any chunk being decoded
// or any load in progress.
bool StreamingEouAsrManager::usesFusedDecoder() const {
    std::lock_guard lock(operationMutex_);
    return rnntDecoder_ && rnntDecoder_->fusedModel();
}

void StreamingEouAsrManager::loadModels(const std::optional<fs::path>& to,
                                        const std::optional<platform::ml::ModelConfiguration>& configuration,
                                        const DownloadUtils::ProgressHandler& progressHandler) {
    {
        // The lock is released before the nested loadModels(folder), which takes the same
        // non-recursive mutex itself; holding it across that call would deadlock.
        std::lock_guard lock(operationMutex_);
        if (configuration) configuration_ = *configuration;
    }
    const fs::path base = to ? *to : defaultCacheDirectory();
    const Repo repo = geometry(chunkSize_).repo;
    const fs::path modelFolder = base / std::string(folderName(repo));
    bool present = true;
    // Any missing required file triggers a download of the whole repo. The error_code overload
    // makes an unreadable path count as missing instead of throwing.
    for (const auto& name : ModelNames::ParakeetEOU::requiredModels()) {
        std::error_code ec;
        if (!fs::exists(modelFolder / name, ec)) {
            present = false;
            break;
        }
    }
    auto download = [&] {
        logger_.info("Downloading Parakeet EOU models to " + base.string() + "...");
        DownloadUtils::downloadRepo(repo, base, std::nullopt, {}, progressHandler);
    };
    if (present) {
        logger_.info("Using cached Parakeet EOU models at " + modelFolder.string());
    } else {
        download();
    }
    // The folder load runs through loadRefetchingOnce, with the same download step handed to it as
    // the second action.
    loadRefetchingOnce(logger_, [&] { loadModels(modelFolder); }, download);
}

void StreamingEouAsrManager::loadModels(const fs::path& folder) {
    std::lock_guard lock(operationMutex_);
    logger_.info("Loading CoreML models from " + folder.string() + "...");
    streamingEncoder_ = platform::ml::Model::load(folder / std::string(ModelNames::ParakeetEOU::encoderFile), configuration_);
    decoder_ = platform::ml::Model::load(folder / std::string(ModelNames::ParakeetEOU::decoderFile), configuration_);
    joint_ = platform::ml::Model::load(folder / std::string(ModelNames::ParakeetEOU::jointFile), configuration_);
    // The tokenizer is built before the state lock is taken and published under it, so getters
    // block only for the pointer swap.
    auto tokenizer = std::make_shared<const Tokenizer>(folder / std::string(ModelNames::ParakeetEOU::vocab));
    {
        std::lock_guard state(stateMutex_);
        tokenizer_ = tokenizer;
    }
    std::shared_ptr<platform::ml::Model> fused;
    // The fused model is used only when the variable is exactly "1" and the file exists; otherwise
    // fused stays null and the decoder gets the separate decoder and joint.
    const char* flag = std::getenv("SONORIN_EOU_FUSED");
    if (flag && std::string_view(flag) == "1") {
        std::error_code ec;
        if (fs::exists(folder / fusedModelFile, ec)) {
            fused = platform::ml::Model::load(folder / fusedModelFile, configuration_);
            logger_.info("SONORIN_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
        } else {
            logger_.warning(std::string("SONORIN_EOU_FUSED=1 set but ") + fusedModelFile + " not found in " +
                            folder.string() + "; using reference decoder+joint path");
        }
    }
    rnntDecoder_ = std::make_unique<RnntDecoder>(decoder_, joint_, fused);
    // A new model set starts with zeroed caches and an empty buffer, so no audio or encoder state
    // from an earlier set reaches it.
    resetStates();
    {
        std::lock_guard buffer(bufferMutex_);
        audioBuffer_.clear();
    }
    logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::resetStates() {
    // Shapes are fixed apart from the pre-cache width, which follows the chunk size. Both callers
    // hold the operation lock.
    preCache_ = EncoderCacheManager::createZeroArray({1, 128, geometry(chunkSize_).preCacheSize},
                                                     platform::ml::MultiArrayDataType::float32);
    auto caches = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
    cacheLastChannel_ = caches.channel;
    cacheLastTime_ = caches.time;
    cacheLastChannelLen_ = caches.len;
}

void StreamingEouAsrManager::appendAudio(const AudioPCMBuffer& buffer) {
    // Conversion runs before the buffer lock is taken, so a slow conversion does not hold up the
    // chunk loop, and a throwing one appends nothing.
    std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(bufferMutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

void StreamingEouAsrManager::injectSilence(double seconds) {
    // For example, 0.5 s gives 8000 zeros; NaN, infinities, zero and negative values return
    // without locking.
    const double samples = std::trunc(seconds * 16000.0);
    if (!std::isfinite(samples) || samples <= 0) return;
    std::lock_guard lock(bufferMutex_);
    audioBuffer_.insert(audioBuffer_.end(), static_cast<std::size_t>(samples), 0.0f);
}

std::string StreamingEouAsrManager::process(const AudioPCMBuffer& buffer) {
    appendAudio(buffer);
    processBufferedAudio();
    // Text reaches the caller through the callbacks and getters, not through this return value.
    return "";
}

void StreamingEouAsrManager::processBufferedAudio() {
    std::lock_guard lock(operationMutex_);
    runChunkLoop();
}

void StreamingEouAsrManager::runChunkLoop() {
    const auto& g = geometry(chunkSize_);
    for (;;) {
        std::vector<float> chunk;
        {
            std::lock_guard lock(bufferMutex_);
            // A buffer shorter than one chunk ends the loop; the remainder waits for more audio or
            // for finish.
            if (audioBuffer_.size() < static_cast<std::size_t>(g.chunkSamples)) return;
            // The chunk is copied so decoding runs without the buffer lock, and appendAudio can
            // keep adding samples meanwhile.
            chunk.assign(audioBuffer_.begin(), audioBuffer_.begin() + g.chunkSamples);
        }
        processChunkAndDecode(chunk);
        std::lock_guard lock(bufferMutex_);
        // Only the shift is dropped, and only after a successful decode, so a throwing decode
        // leaves the chunk buffered. At 160 ms, a 3000-sample buffer decodes samples 0–2559, drops
        // 1280, and stops with 1720 left.
        audioBuffer_.erase(audioBuffer_.begin(),
                           audioBuffer_.begin() + std::min<std::ptrdiff_t>(std::ssize(audioBuffer_), g.shiftSamples));
    }
}

std::string StreamingEouAsrManager::finish() {
    std::lock_guard lock(operationMutex_);
    const auto& g = geometry(chunkSize_);
    // Every whole chunk first, then the rest filled up with zeros until every real sample
    // has been decoded.
    runChunkLoop();
    // real counts the genuine samples at this point; padding added below is not counted, and the
    // loop ends once every real sample has been shifted past.
    std::size_t real = bufferedSamples();
    while (real > 0) {
        std::vector<float> chunk;
        {
            std::lock_guard buffer(bufferMutex_);
            // Trace at 160 ms with 1720 real samples: pad to 2560, decode, drop 1280 (440 real
            // samples left in 1280 buffered); pad again, decode, drop 1280, real becomes 0 and the
            // padding is cleared.
            if (audioBuffer_.size() < static_cast<std::size_t>(g.chunkSamples)) audioBuffer_.resize(g.chunkSamples, 0.0f);
            chunk.assign(audioBuffer_.begin(), audioBuffer_.begin() + g.chunkSamples);
        }
        processChunkAndDecode(chunk);
        std::lock_guard buffer(bufferMutex_);
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + g.shiftSamples);
        real = real > static_cast<std::size_t>(g.shiftSamples) ? real - g.shiftSamples : 0;
        if (real == 0) audioBuffer_.clear();
    }
    // Only the four token lists are cleared; the chunk count, the end-of-utterance flag, the
    // encoder caches and the decoder state carry on until reset.
    std::lock_guard state(stateMutex_);
    if (!tokenizer_) return "";
    std::string text = tokenizer_->decode(accumulatedTokenIds_);
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    return text;
}

void StreamingEouAsrManager::reset() {
    std::lock_guard lock(operationMutex_);
    {
        std::lock_guard buffer(bufferMutex_);
        audioBuffer_.clear();
    }
    {
        std::lock_guard state(stateMutex_);
        accumulatedTokenIds_.clear();
        accumulatedTokenTimestampsMs_.clear();
        accumulatedRawTokenStrings_.clear();
        accumulatedEouTimestampsMs_.clear();
        debugFeatureBuffer_.clear();
        processedChunks_ = 0;
        eouDetected_ = false;
    }
    totalSamplesProcessed_ = 0;
    eouFirstDetectedAt_.reset();
    // A cache allocation failure is logged, not thrown, so the clearing above still stands and the
    // decoder state below is still reset.
    try {
        resetStates();
    } catch (const std::exception& e) {
        logger_.warning(std::string("Failed to reset encoder caches: ") + e.what());
    }
    if (rnntDecoder_) rnntDecoder_->resetState();
}

void StreamingEouAsrManager::cleanup() noexcept {
    // Any error from reset is swallowed to keep the noexcept promise, and the models are released
    // regardless.
    try {
        reset();
    } catch (...) {
    }
    std::lock_guard lock(operationMutex_);
    streamingEncoder_.reset();
    decoder_.reset();
    joint_.reset();
    rnntDecoder_.reset();
    preCache_.reset();
    cacheLastChannel_.reset();
    cacheLastTime_.reset();
    cacheLastChannelLen_.reset();
    {
        std::lock_guard state(stateMutex_);
        // Dropping the tokenizer makes getPartialTranscript and finish return empty text until
        // models are loaded again.
        tokenizer_.reset();
    }
    logger_.info("StreamingEouAsrManager resources cleaned up");
}

std::vector<int> StreamingEouAsrManager::computeTokenTimestampsMs(int baseFrame, const std::vector<int>& tokenFrames,
                                                                 int frameDurationMs) {
    std::vector<int> out;
    out.reserve(tokenFrames.size());
    // Example: baseFrame 10, frames {0, 3} and 80 ms per frame give {800, 1040}.
    for (int frame : tokenFrames) out.push_back((baseFrame + frame) * frameDurationMs);
    return out;
}

void StreamingEouAsrManager::saveDebugFeatures(const fs::path& url) const {
    std::vector<float> features;
    {
        std::lock_guard lock(stateMutex_);
        // Features are copied under the state lock and written without it, so slow file writing
        // blocks no getter.
        features = debugFeatureBuffer_;
    }
    nlohmann::ordered_json json;
    json["mel_features"] = features;
    json["count"] = features.size();
    // trunc overwrites an existing file; a failure to open or to write throws fileAccessFailed
    // with the path.
    std::ofstream out(url, std::ios::binary | std::ios::trunc);
    if (!out) throw ASRError::fileAccessFailed(url, "cannot open for writing");
    out << json.dump(2);
    if (!out) throw ASRError::fileAccessFailed(url, "write failed");
    logger_.info("Dumped " + std::to_string(features.size()) + " features to " + url.string());
}

}  // namespace sonorin
