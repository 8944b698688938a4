/*
 * Finds or downloads Supertonic-3's model files in a cache folder and keeps the loaded models in
 * one store guarded by a single mutex. loadIfNeeded must run first: it resolves the repository
 * folder, reads tts.json when present and loads the text encoder, duration predictor and vocoder.
 * Unless the estimator is bucketed, it also loads one vector estimator. The accessors then hand
 * out shared pointers, throwing notInitialized while a model is absent. Bucketed vector estimators
 * are loaded on first request and cached by bucket size. unload drops every model but keeps the
 * folder and config.
 */
#include "Sonorin/TTS/Engines/Supertonic3ModelStore.h"

#include "Sonorin/Shared/FileBounds.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "Sonorin/Shared/ModelNames.h"
#include "Sonorin/Shared/Repo.h"
#include "Sonorin/TTS/Engines/EngineFiles.h"

namespace sonorin {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

const AppLogger& supertonic3DownloaderLogger() {
    static const AppLogger logger("Supertonic3ResourceDownloader");
    return logger;
}

// An explicit directory wins; otherwise the shared default models root is used.
fs::path cacheRoot(const std::optional<fs::path>& directory) { return directory ? *directory : defaultModelsRoot(); }

fs::path repoFolder(const fs::path& root) { return root / std::string(folderName(Repo::supertonic3)); }

}  // namespace

fs::path Supertonic3ResourceDownloader::ensureModels(const std::optional<fs::path>& directory,
                                                     const std::optional<std::string>& veVariant,
                                                     const ProgressHandler& progressHandler) {
    const fs::path root = cacheRoot(directory);
    const fs::path repo = repoFolder(root);
    bool complete = true;
    // Any one missing file of the variant is enough to trigger a download, so the scan stops at
    // the first gap.
    for (const std::string& name : ModelNames::Supertonic3::requiredFiles(veVariant))
        if (!pathExists(repo / name)) {
            complete = false;
            break;
        }
    if (complete) {
        supertonic3DownloaderLogger().info("Supertonic-3 assets found in cache at " + repo.string());
        return repo;
    }
    supertonic3DownloaderLogger().info("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026");
    try {
        // Fetches the repository into root rather than repo; the folder is then returned without
        // re-checking the required files.
        DownloadUtils::downloadRepo(Repo::supertonic3, root, veVariant, {}, progressHandler);
    } catch (const std::exception& e) {
        // Standard exceptions from the download are rethrown as Supertonic3Error, keeping the
        // underlying message.
        throw Supertonic3Error::downloadFailed(e.what());
    }
    return repo;
}

fs::path Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice voice,
                                                           const std::optional<fs::path>& directory,
                                                           const ProgressHandler& progressHandler) {
    const fs::path repo = repoFolder(cacheRoot(directory));
    const std::string raw(toRaw(voice));
    const std::string relative = fileName(voice);
    const fs::path file = repo / relative;
    if (pathExists(file)) {
        supertonic3DownloaderLogger().info("Supertonic-3 voice " + raw + " found in cache");
        return file;
    }
    supertonic3DownloaderLogger().info("Downloading Supertonic-3 voice " + raw + " from HuggingFace\u2026");
    try {
        // The filter is true for every path other than relative, which narrows the fetch of
        // voice_styles to this one voice's file.
        DownloadUtils::downloadSubdirectory(Repo::supertonic3, "voice_styles", repo, progressHandler,
                                            [relative](const std::string& path) { return path != relative; });
    } catch (const std::exception& e) {
        throw Supertonic3Error::downloadFailed("voice " + raw + ": " + e.what());
    }
    // Checked again because the filtered download can finish without producing the file, which is
    // reported as its own failure.
    if (pathExists(file)) return file;
    throw Supertonic3Error::downloadFailed("voice " + raw + " missing after download");
}

Supertonic3VoiceStyle Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice voice,
                                                                    const std::optional<fs::path>& directory,
                                                                    const ProgressHandler& progressHandler) {
    return Supertonic3VoiceStyle::load(downloadVoiceStyle(voice, directory, progressHandler));
}

Supertonic3ModelStore::Supertonic3ModelStore(std::optional<fs::path> directory, ml::ComputeUnits computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator)
    : directory_(std::move(directory)), computeUnits_(computeUnits), veOption_(vectorEstimator) {}

Supertonic3ModelStore::ModelPtr Supertonic3ModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                                                 ml::ComputeUnits units) const {
    return loadEngineModel<Supertonic3Error>(repoDir, fileName, units, logger_);
}

void Supertonic3ModelStore::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    // The mutex stays held through the download and every model load, so accessors and other
    // callers wait for this call to finish.
    if (textEncoderModel_) return;
    const fs::path repo = Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.downloadVariant());
    // Stored before any model loads, so a failed load still leaves repoDir() usable; the bucketed
    // vectorEstimator path relies on it.
    repoDirectory_ = repo;
    const fs::path configFile = repo / std::string(ModelNames::Supertonic3::configFile);
    // A missing or unreadable config is not fatal: config_ then keeps its earlier value, the
    // default-constructed one on first load.
    if (pathExists(configFile)) {
        try {
            config_ = Supertonic3Config::fromJson(platform::readRegularFile(configFile, filebounds::modelDescription));
        } catch (const std::exception& e) {
            logger_.warning(std::string("Failed to decode tts.json (") + e.what() + "); using compile-time defaults");
        }
    }
    logger_.info("Loading Supertonic-3 CoreML models from " + repo.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    try {
        textEncoderModel_ = loadModel(repo, std::string(ModelNames::Supertonic3::textEncoderFile), computeUnits_);
        durationPredictorModel_ =
            loadModel(repo, std::string(ModelNames::Supertonic3::durationPredictorFile), computeUnits_);
        vocoderModel_ = loadModel(repo, std::string(ModelNames::Supertonic3::vocoderFile), computeUnits_);
        switch (veOption_.kind) {
        case Supertonic3VectorEstimator::Kind::dynamic:
            // The dynamic estimator file is picked by quantization; a cpuOnly store keeps it on
            // the CPU, and any other compute setting becomes cpuAndGPU.
            vectorEstimatorModel_ = loadModel(
                repo, ModelNames::Supertonic3::vectorEstimatorFile(std::string(toRaw(veOption_.quantization))),
                computeUnits_ == ml::ComputeUnits::cpuOnly ? ml::ComputeUnits::cpuOnly : ml::ComputeUnits::cpuAndGPU);
            break;
        case Supertonic3VectorEstimator::Kind::fp16Dynamic:
            vectorEstimatorModel_ = loadModel(repo, ModelNames::Supertonic3::vectorEstimatorFile(), computeUnits_);
            break;
        // Nothing is loaded here; vectorEstimator loads a model per bucket size on first request.
        case Supertonic3VectorEstimator::Kind::aneBucketed: break;
        }
    } catch (...) {
        // The text encoder marks the store loaded: a partial load would hide the models it missed.
        unloadLocked();
        throw;
    }
    logger_.info("Supertonic-3 models loaded in " + secondsSince(start) + "s");
}

Supertonic3Config Supertonic3ModelStore::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

Supertonic3ModelStore::ModelPtr Supertonic3ModelStore::textEncoder() const {
    std::lock_guard lock(mutex_);
    if (!textEncoderModel_) throw Supertonic3Error::notInitialized();
    return textEncoderModel_;
}

Supertonic3ModelStore::ModelPtr Supertonic3ModelStore::durationPredictor() const {
    std::lock_guard lock(mutex_);
    if (!durationPredictorModel_) throw Supertonic3Error::notInitialized();
    return durationPredictorModel_;
}

Supertonic3ModelStore::ModelPtr Supertonic3ModelStore::vocoder() const {
    std::lock_guard lock(mutex_);
    if (!vocoderModel_) throw Supertonic3Error::notInitialized();
    return vocoderModel_;
}

// Non-bucketed estimators return the loaded model with paddedLength equal to latentLength, so
// callers need no padding.
Supertonic3ModelStore::VectorEstimatorChoice Supertonic3ModelStore::vectorEstimator(int latentLength) {
    std::lock_guard lock(mutex_);
    if (veOption_.kind != Supertonic3VectorEstimator::Kind::aneBucketed) {
        if (!vectorEstimatorModel_) throw Supertonic3Error::notInitialized();
        return {vectorEstimatorModel_, latentLength};
    }
    std::optional<int> bucket;
    // Takes the first bucket in list order that is at least latentLength; if the list were 128,
    // 256, a length of 150 would use 256 and be padded by 106.
    for (int b : ModelNames::Supertonic3::aneBuckets)
        if (b >= latentLength) {
            bucket = b;
            break;
        }
    // A length above every bucket is an inference error rather than a load error, and the message
    // names the last bucket as the limit.
    if (!bucket)
        throw Supertonic3Error::inferenceFailed(
            "vector_estimator", "latent length " + std::to_string(latentLength) + " exceeds largest ANE bucket " +
                                    std::to_string(ModelNames::Supertonic3::aneBuckets.back()) +
                                    "; use a dynamic VectorEstimator");
    // Cache hit: each bucket's model is loaded once and reused until unload.
    if (auto it = bucketModels_.find(*bucket); it != bucketModels_.end()) return {it->second, *bucket};
    // Only loadIfNeeded sets this, so a store that was never loaded cannot load buckets.
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    // Bucketed files run on CPU and Neural Engine unless the store is cpuOnly; the load happens
    // with the mutex held, so other accessors wait for it.
    ModelPtr model = loadModel(
        *repoDirectory_, ModelNames::Supertonic3::vectorEstimatorFile(std::string(toRaw(veOption_.quantization)), *bucket),
        computeUnits_ == ml::ComputeUnits::cpuOnly ? ml::ComputeUnits::cpuOnly : ml::ComputeUnits::cpuAndNeuralEngine);
    bucketModels_[*bucket] = model;
    return {model, *bucket};
}

fs::path Supertonic3ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    return *repoDirectory_;
}

fs::path Supertonic3ModelStore::unicodeIndexerURL() const {
    return repoDir() / std::string(ModelNames::Supertonic3::unicodeIndexerFile);
}

void Supertonic3ModelStore::unload() {
    std::lock_guard lock(mutex_);
    unloadLocked();
}

// Expects mutex_ to be held by the caller; repoDirectory_ and config_ are left in place, so
// repoDir() still answers after unload.
void Supertonic3ModelStore::unloadLocked() {
    textEncoderModel_.reset();
    durationPredictorModel_.reset();
    vectorEstimatorModel_.reset();
    bucketModels_.clear();
    vocoderModel_.reset();
}

}  // namespace sonorin
