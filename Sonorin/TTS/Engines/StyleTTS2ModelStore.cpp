/*
 * Makes sure the StyleTTS2 and kokoro model files are present in a cache folder and loads the
 * StyleTTS2 models into memory. StyleTTS2ResourceDownloader checks for required file names and
 * fetches a repository, or one variant of it, when any name is missing; download failures are
 * rethrown as StyleTTS2Error::downloadFailed. StyleTTS2ModelStore loads the eight default models
 * into fixed slots once, under one mutex, and records the folder they came from. From that folder
 * it later loads bucketed BERT and sampler models on demand and caches them by bucket size.
 * loadIfNeeded must run before any accessor or bucketed lookup, which otherwise throw
 * notInitialized. unload clears every slot and cache, and a later loadIfNeeded loads the defaults
 * again.
 */
#include "Sonorin/TTS/Engines/StyleTTS2ModelStore.h"

#include <chrono>

#include "Sonorin/Shared/AssetDownloader.h"
#include "Sonorin/Shared/ModelNames.h"
#include "Sonorin/Shared/ModelRegistry.h"
#include "Sonorin/TTS/Engines/EngineFiles.h"
#include "Sonorin/TTS/Engines/StyleTTS2Types.h"

namespace sonorin {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

// A function-local static, so the logger is built on first use and shared by all downloader
// functions.
const AppLogger& styleTts2DownloaderLogger() {
    static const AppLogger logger("StyleTTS2ResourceDownloader");
    return logger;
}

// The order must match the Slot enum, because loadIfNeeded loads entry i into models_[i].
// Reordering either one would hand accessors the wrong model.
constexpr std::array<std::string_view, 8> kDefaultFiles = {
    ModelNames::StyleTTS2::textEncoderFile,       ModelNames::StyleTTS2::bertFile,
    ModelNames::StyleTTS2::refEncoderFile,        ModelNames::StyleTTS2::fusedDiffusionSamplerFile,
    ModelNames::StyleTTS2::durationPredictorFile, ModelNames::StyleTTS2::fusedF0nHarSourceFile,
    ModelNames::StyleTTS2::decoderPreFile,        ModelNames::StyleTTS2::decoderUpsampleFile};

}  // namespace

fs::path StyleTTS2ResourceDownloader::defaultCacheRoot() { return defaultModelsRoot(); }

fs::path StyleTTS2ResourceDownloader::ensureDefaultModels(const std::optional<fs::path>& directory,
                                                          const ProgressHandler& progressHandler) {
    // The caller's folder if given, otherwise the default root; the models live in the
    // repository's named subfolder under it.
    const fs::path base = directory ? *directory : defaultCacheRoot();
    const fs::path folder = base / std::string(folderName(Repo::styletts2));
    bool complete = true;
    // Every required name is checked. A single missing file triggers a download of the whole
    // repository rather than of that file alone.
    for (const std::string& name : ModelNames::StyleTTS2::requiredModels())
        if (!pathExists(folder / name)) complete = false;
    if (complete) {
        styleTts2DownloaderLogger().info("StyleTTS2 default models found in cache at " + folder.string());
        return folder;
    }
    styleTts2DownloaderLogger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026");
    try {
        DownloadUtils::downloadRepo(Repo::styletts2, base, std::nullopt, {}, progressHandler);
    } catch (const std::exception& e) {
        // Any download exception, whatever its type, becomes downloadFailed carrying the original
        // message.
        throw StyleTTS2Error::downloadFailed(e.what());
    }
    return folder;
}

void StyleTTS2ResourceDownloader::ensureBucket(int t, const fs::path& folder) {
    const NameSet names = ModelNames::StyleTTS2::bucketModels(t);
    // A bucket size with no known names gives an empty set and is rejected here, before any disk
    // or network access.
    if (names.empty()) throw StyleTTS2Error::noBucketAvailable(t);
    std::vector<std::string> missing;
    for (const auto& n : names)
        if (!pathExists(folder / n)) missing.push_back(n);
    if (missing.empty()) return;
    styleTts2DownloaderLogger().info("Fetching StyleTTS2 bucket T=" + std::to_string(t) + " (" + std::to_string(missing.size()) +
                            " bundles)");
    // The bucket's folders sit beside the default models in the repository; the
    // repository download of the bucket's variant fetches exactly the missing ones.
    try {
        // The variant name is "t" followed by the bucket size, for example "t128". The parent
        // folder is passed because, as in ensureDefaultModels, downloadRepo takes the base root
        // that holds the repository folder.
        DownloadUtils::downloadRepo(Repo::styletts2, folder.parent_path(), "t" + std::to_string(t));
    } catch (const std::exception& e) {
        // A failed file names its path, and with it the bundle it belongs to; a failure
        // before any file (offline, listing) stops at the first bundle to fetch.
        const std::string what = e.what();
        // Defaults to the first missing bundle when the message names none of them. For example,
        // with missing {a, b} and a message containing "b/", the bundle reported is b.
        std::string failed = missing.front();
        for (const auto& n : missing)
            if (what.find(n + "/") != std::string::npos) {
                failed = n;
                break;
            }
        throw StyleTTS2Error::downloadFailed("bucket T=" + std::to_string(t) + " bundle " + failed + " \u2014 " + what);
    }
}

fs::path StyleTTS2ResourceDownloader::ensureLexiconCache() {
    // Always under the default cache root, whatever folder the engine was given.
    // create_directories does nothing if the folder already exists.
    const fs::path folder = defaultCacheRoot() / "kokoro";
    fs::create_directories(folder);
    const std::string name = "us_lexicon_cache.json";
    const fs::path file = folder / name;
    // A cached file is returned without any network check, so it keeps working offline once
    // present.
    if (pathExists(file)) return file;
    try {
        // In offline mode, fails before any network access; the catch below turns this into
        // downloadFailed like any other failure.
        if (DownloadUtils::enforceOffline())
            throw DownloadUtils::OfflineError::networkDisabled("download " + name);
        AssetDownloader::Descriptor d;
        d.description = name;
        d.remoteURL = ModelRegistry::resolveModel(remotePath(Repo::kokoro), name);
        d.destinationURL = file;
        d.skipIfExists = true;
        AssetDownloader::ensure(d, DownloadUtils::sharedSession(), styleTts2DownloaderLogger());
    } catch (const std::exception& e) {
        throw StyleTTS2Error::downloadFailed(name + ": " + e.what());
    }
    return file;
}

void StyleTTS2ResourceDownloader::ensureG2PAssets(const ProgressHandler& progressHandler) {
    const fs::path base = defaultCacheRoot();
    const fs::path folder = base / std::string(folderName(Repo::kokoro));
    bool complete = true;
    // Same all-or-nothing check as for the default models, run against the G2P file names in the
    // kokoro folder.
    for (const std::string& name : ModelNames::G2P::requiredModels())
        if (!pathExists(folder / name)) complete = false;
    if (complete) return;
    styleTts2DownloaderLogger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026");
    try {
        DownloadUtils::downloadRepo(Repo::kokoro, base, "g2p-only", {}, progressHandler);
    } catch (const std::exception& e) {
        throw StyleTTS2Error::downloadFailed(std::string("kokoro G2P assets: ") + e.what());
    }
}

// The directory and compute units are fixed for the store's lifetime; nothing is loaded until
// loadIfNeeded.
StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory, ml::ComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::load(const fs::path& folder, const std::string& name,
                                                        ml::ComputeUnits units) const {
    // Delegates to loadEngineModel, which tags its errors as StyleTTS2Error.
    return loadEngineModel<StyleTTS2Error>(folder, name, units, logger_);
}

void StyleTTS2ModelStore::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    // The text encoder slot stands for the whole set. Slots fill in order, and a failure clears
    // them all, so a filled first slot means all eight loaded. The download and loads below run
    // under the lock, which makes concurrent callers wait.
    if (models_[textEncoderSlot]) return;
    const fs::path folder = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_);
    repoDirectory_ = folder;
    logger_.info("Loading StyleTTS2 CoreML models from " + folder.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    const bool cpu = computeUnits_ == ml::ComputeUnits::cpuOnly;
    // One compute-unit choice per slot, in kDefaultFiles order. For example, the text encoder
    // (slot 0) runs on the CPU only, and the decoder pre stage (slot 6) on the CPU and neural
    // engine. A store built with cpuOnly ignores this table.
    const std::array<ml::ComputeUnits, 8> units = {
        ml::ComputeUnits::cpuOnly, ml::ComputeUnits::all,     ml::ComputeUnits::cpuAndGPU,
        ml::ComputeUnits::all,     ml::ComputeUnits::cpuOnly, ml::ComputeUnits::cpuOnly,
        ml::ComputeUnits::cpuAndNeuralEngine, ml::ComputeUnits::cpuOnly};
    try {
        for (std::size_t i = 0; i < kDefaultFiles.size(); ++i)
            models_[i] = load(folder, std::string(kDefaultFiles[i]), cpu ? ml::ComputeUnits::cpuOnly : units[i]);
    } catch (...) {
        // A partial load would count as loaded and hide the missing models.
        unloadLocked();
        throw;
    }
    logger_.info("StyleTTS2 default models loaded in " + secondsSince(start) + "s");
}

// The shared pointer is copied out under the lock, so the caller's model stays alive even if
// unload runs afterwards.
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::model(Slot slot) const {
    std::lock_guard lock(mutex_);
    if (!models_[slot]) throw StyleTTS2Error::notInitialized();
    return models_[slot];
}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::textEncoder() const { return model(textEncoderSlot); }
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::bert() const { return model(bertSlot); }
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::refEncoder() const { return model(refEncoderSlot); }
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::fusedDiffusionSampler() const { return model(samplerSlot); }
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::durationPredictor() const { return model(durationSlot); }
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::fusedF0nHarSource() const { return model(f0nSlot); }
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::decoderPre() const { return model(decoderPreSlot); }
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::decoderUpsample() const { return model(decoderUpsampleSlot); }

// Returns the first listed size that is at least tokenCount. With sizes 64, 128 and 256, 100
// tokens gives 128, and 300 tokens throws noBucketAvailable.
int StyleTTS2ModelStore::resolveBucket(int tokenCount) {
    for (int b : StyleTTS2Constants::bucketTokenSizes)
        if (b >= tokenCount) return b;
    throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::bucketed(int tokenCount, bool sampler) {
    // Counts up to defaultBertTokens use the default models already loaded. This branch runs
    // before locking because model() takes mutex_ itself.
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens) return model(sampler ? samplerSlot : bertSlot);
    const int bucket = resolveBucket(tokenCount);
    std::lock_guard lock(mutex_);
    auto& map = sampler ? bucketSamplerModels_ : bucketBertModels_;
    if (auto it = map.find(bucket); it != map.end()) return it->second;
    // Bucket models are read from the folder recorded by loadIfNeeded, so they require a prior
    // default load.
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    // The download and load run with mutex_ held, so other calls on the store wait until this
    // bucket is ready.
    StyleTTS2ResourceDownloader::ensureBucket(bucket, *repoDirectory_);
    // For example, the sampler with bucket 128 loads "fused_diffusion_sampler_fp16_t128.mlmodelc".
    const std::string name = std::string(sampler ? "fused_diffusion_sampler_fp16_t" : "bert_fp16_t") +
                             std::to_string(bucket) + ".mlmodelc";
    ModelPtr m = load(*repoDirectory_, name,
                      computeUnits_ == ml::ComputeUnits::cpuOnly ? ml::ComputeUnits::cpuOnly : ml::ComputeUnits::all);
    map[bucket] = m;
    return m;
}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::bertModel(int tokenCount) { return bucketed(tokenCount, false); }
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::samplerModel(int tokenCount) { return bucketed(tokenCount, true); }

fs::path StyleTTS2ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    return *repoDirectory_;
}

// The caller must hold mutex_. repoDirectory_ is kept, so repoDir still answers after an unload.
void StyleTTS2ModelStore::unloadLocked() {
    for (auto& m : models_) m.reset();
    bucketBertModels_.clear();
    bucketSamplerModels_.clear();
}

void StyleTTS2ModelStore::unload() {
    std::lock_guard lock(mutex_);
    unloadLocked();
}

}  // namespace sonorin
