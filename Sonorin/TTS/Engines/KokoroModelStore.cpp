/*
 * Fetches Kokoro's files into the models root and loads one variant's stage models, vocabulary,
 * voice packs and Mandarin front end. KokoroAneResourceDownloader's static functions test each
 * expected file, then fetch a whole repository through DownloadUtils or single files through
 * fetchSingleFile. The optional Mandarin and English assets log a message and return nullopt
 * instead of throwing. KokoroAneModelStore keeps all its state behind one mutex. Its loadIfNeeded
 * calls ensureModels and records the repository folder that voicePack and mandarinG2PPipeline
 * need, so both throw modelNotLoaded before a load or after cleanup.
 */
#include "Sonorin/TTS/Engines/KokoroModelStore.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "Sonorin/Shared/AssetDownloader.h"
#include "Sonorin/Shared/ModelNames.h"
#include "Sonorin/Shared/ModelRegistry.h"

namespace sonorin {

namespace fs = std::filesystem;
namespace ml = platform::ml;

// default_ and aneTailGpu both return the member defaults: GPU for noise and tail, the Neural
// Engine elsewhere. A value outside the switch falls back to default_.
KokoroAneComputeUnits KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset preset) {
    switch (preset) {
    case TtsComputeUnitPreset::default_: return default_();
    case TtsComputeUnitPreset::aneTailGpu: return aneTailGpu();
    case TtsComputeUnitPreset::allAne: return allAne();
    case TtsComputeUnitPreset::cpuAndGpu: return cpuAndGpu();
    case TtsComputeUnitPreset::cpuOnly: return cpuOnly();
    }
    return default_();
}

KokoroAneComputeUnits::Units KokoroAneComputeUnits::forStage(KokoroAneStage stage) const {
    switch (stage) {
    case KokoroAneStage::albert: return albert;
    case KokoroAneStage::postAlbert: return postAlbert;
    case KokoroAneStage::alignment: return alignment;
    case KokoroAneStage::prosody: return prosody;
    case KokoroAneStage::noise: return noise;
    case KokoroAneStage::vocoder: return vocoder;
    case KokoroAneStage::tail: return tail;
    }
    return albert;
}

namespace {

const AppLogger& kokoroDownloaderLogger() {
    static const AppLogger logger("KokoroAneResourceDownloader");
    return logger;
}

// Every single-file fetch and the English lexicon resolve their URLs against this repository.
// ensureModels and ensureG2PAssets go through DownloadUtils' repository descriptors instead.
constexpr std::string_view kRemoteRepo = "Tarnwick/kokoro-82m-coreml";

// One GET of a hub file into `destination`, written whole through a temporary file
// (what interrupted writes left beside it goes first). Honours the offline switch.
void fetchSingleFile(const std::string& remotePath, const fs::path& destination, const std::string& description,
                     const std::string& successLine) {
    // The offline check comes first, so an offline run resolves no URL and touches no temporary
    // file.
    if (DownloadUtils::enforceOffline()) throw DownloadUtils::OfflineError::networkDisabled("download " + description);
    const std::string url = ModelRegistry::resolveModel(kRemoteRepo, remotePath);
    // Clears leftovers of interrupted writes in the destination folder before this write adds its
    // own.
    AssetDownloader::removeAbandonedTemporaryFiles(destination.parent_path(), kokoroDownloaderLogger());
    kokoroDownloaderLogger().debug("Fetching " + description + " from " + url);
    const std::string body = AssetDownloader::fetchData(url, description, DownloadUtils::sharedSession(), kokoroDownloaderLogger());
    // Only file-system errors from the writer are rewrapped, as a runtime_error naming the
    // destination; other exceptions pass through unchanged.
    try {
        AssetDownloader::defaultDataWriter(body, destination);
    } catch (const fs::filesystem_error&) {
        throw std::runtime_error("Could not write " + destination.string());
    }
    // KB is truncated: a 1,500-byte body logs as "1 KB".
    kokoroDownloaderLogger().info(successLine + " (" + std::to_string(body.size() / 1024) + " KB)");
}

// An unlisted variant gets an empty set, which ensureModels then treats as complete.
NameSet requiredNames(KokoroAneVariant variant) {
    switch (variant) {
    case KokoroAneVariant::english: return ModelNames::KokoroAne::requiredModels();
    case KokoroAneVariant::mandarin: return ModelNames::KokoroAne::requiredModelsZh();
    case KokoroAneVariant::japanese: return ModelNames::KokoroAne::requiredModelsJa();
    }
    return {};
}

}  // namespace

fs::path KokoroAneResourceDownloader::modelsRoot(const std::optional<fs::path>& directory) {
    return directory ? *directory : defaultModelsRoot();
}

fs::path KokoroAneResourceDownloader::ensureModels(KokoroAneVariant variant, const std::optional<fs::path>& directory,
                                                   const ProgressHandler& progressHandler) {
    const fs::path root = modelsRoot(directory);
    const fs::path folder = root / std::string(folderName(repo(variant)));
    // Complete only when every required name exists in the variant's folder. A single missing file
    // triggers a download of the whole repository.
    bool complete = true;
    for (const auto& n : requiredNames(variant))
        if (!pathExists(folder / n)) complete = false;
    const std::string raw(toRaw(variant));
    if (complete) {
        kokoroDownloaderLogger().info("Kokoro models (" + raw + ") found in cache at " + folder.string());
        return folder;
    }
    kokoroDownloaderLogger().info("Downloading Kokoro models (" + raw + ") from HuggingFace...");
    // The download targets the root, while the path returned is the variant's folder beneath it.
    // Nothing is checked again after the download.
    DownloadUtils::downloadRepo(repo(variant), root, std::nullopt, {}, progressHandler);
    return folder;
}

fs::path KokoroAneResourceDownloader::ensureMandarinG2P(const fs::path& repoDirectory,
                                                        [[maybe_unused]] const ProgressHandler& progressHandler) {
    // Unlike in the jieba and g2pW helpers, a failure to create this folder throws to the caller.
    const fs::path folder = repoDirectory / std::string(KokoroAneConstants::g2pSubdir);
    fs::create_directories(folder);
    // Each file is checked on its own, so only missing ones are fetched. A failed fetch throws out
    // and leaves earlier files cached.
    for (std::string_view file : {KokoroAneConstants::g2pPinyinPhrasesFile, KokoroAneConstants::g2pPinyinSingleFile}) {
        const std::string f(file);
        if (pathExists(folder / f)) continue;
        kokoroDownloaderLogger().info("Downloading Mandarin G2P asset '" + f + "' from " +
                                "Tarnwick/kokoro-82m-coreml/ANE-zh/assets/...");
        fetchSingleFile("ANE-zh/assets/" + f, folder / f, "Mandarin G2P asset " + f, "Cached " + f);
    }
    return folder;
}

std::optional<fs::path> KokoroAneResourceDownloader::ensureMandarinJiebaHmm(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / std::string(KokoroAneConstants::g2pSubdir);
    // The asset is optional: any failure, from making the folder to fetching a file, becomes a
    // warning and nullopt, and segmentation runs without the HMM.
    try {
        fs::create_directories(folder);
    } catch (const std::exception& e) {
        kokoroDownloaderLogger().warning(std::string("Could not create jieba HMM cache dir: ") + e.what());
        return std::nullopt;
    }
    // Stops at the first unavailable file. A partial set returns nullopt, but the files already
    // fetched stay on disk and are skipped next time.
    for (std::string_view file : {KokoroAneConstants::jiebaHmmStartFile, KokoroAneConstants::jiebaHmmTransFile,
                                  KokoroAneConstants::jiebaHmmEmitFile}) {
        const std::string f(file);
        if (pathExists(folder / f)) continue;
        kokoroDownloaderLogger().info("Downloading jieba HMM asset '" + f + "' from " +
                                "Tarnwick/kokoro-82m-coreml/ANE-zh/assets/...");
        try {
            fetchSingleFile("ANE-zh/assets/" + f, folder / f, "jieba HMM asset " + f, "Cached " + f);
        } catch (const std::exception& e) {
            kokoroDownloaderLogger().warning("Jieba HMM asset '" + f + "' unavailable (" + e.what() +
                                       "); HMM segmentation disabled.");
            return std::nullopt;
        }
    }
    return folder;
}

std::optional<fs::path> KokoroAneResourceDownloader::ensureMandarinG2pw(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / std::string(KokoroAneConstants::g2pwSubdir);
    // Failures here are logged at info level rather than as warnings. The caller falls back to
    // dictionary-only Mandarin G2P.
    try {
        fs::create_directories(folder);
    } catch (const std::exception& e) {
        kokoroDownloaderLogger().info(std::string("g2pW assets unavailable (could not create cache dir: ") + e.what() + ")");
        return std::nullopt;
    }
    // Only the two text files are fetched. The compiled model bundle is never downloaded here; it
    // is only tested for presence below.
    for (std::string_view file : {KokoroAneConstants::g2pwVocabFile, KokoroAneConstants::g2pwPolyphonicCharsFile}) {
        const std::string f(file);
        if (pathExists(folder / f)) continue;
        try {
            fetchSingleFile("ANE-zh/g2pw/" + f, folder / f, "Mandarin g2pW asset " + f, "Cached " + f);
        } catch (const std::exception& e) {
            kokoroDownloaderLogger().info("g2pW asset '" + f + "' unavailable (" + e.what() + ")" +
                                    " \u2014 Mandarin G2P will run dict-only");
            return std::nullopt;
        }
    }
    const fs::path bundle = folder / std::string(KokoroAneConstants::g2pwModelBundle);
    // Without the bundle the whole g2pW set counts as unavailable, even when both text files are
    // present.
    if (!pathExists(bundle)) {
        kokoroDownloaderLogger().info("g2pW CoreML bundle missing at " + bundle.string() + " \u2014 Mandarin G2P will run dict-only");
        return std::nullopt;
    }
    return folder;
}

void KokoroAneResourceDownloader::ensureG2PAssets(const std::optional<fs::path>& directory,
                                                  const ProgressHandler& progressHandler) {
    const fs::path root = modelsRoot(directory);
    const fs::path folder = root / std::string(folderName(Repo::kokoro));
    // Completeness uses the shared G2P names in the common kokoro folder, whatever the variant. If
    // any is missing, that repository is downloaded with the "g2p-only" argument.
    bool complete = true;
    for (const auto& n : ModelNames::G2P::requiredModels())
        if (!pathExists(folder / n)) complete = false;
    if (complete) return;
    kokoroDownloaderLogger().info("Downloading shared kokoro G2P assets from HuggingFace...");
    DownloadUtils::downloadRepo(Repo::kokoro, root, "g2p-only", {}, progressHandler);
}

std::optional<fs::path> KokoroAneResourceDownloader::ensureEnglishLexicon(const std::optional<fs::path>& directory) {
    // Folder creation, the offline check and the download all sit inside the try, so every failure
    // becomes a warning and nullopt.
    try {
        const fs::path folder = modelsRoot(directory) / std::string(folderName(Repo::kokoro));
        fs::create_directories(folder);
        const std::string name = "us_lexicon_cache.json";
        if (pathExists(folder / name)) return folder;
        // Going offline throws here; the catch below turns it into nullopt.
        if (DownloadUtils::enforceOffline()) throw DownloadUtils::OfflineError::networkDisabled("download " + name);
        AssetDownloader::Descriptor d;
        d.description = name;
        d.remoteURL = ModelRegistry::resolveModel(kRemoteRepo, name);
        d.destinationURL = folder / name;
        d.skipIfExists = true;
        AssetDownloader::ensure(d, DownloadUtils::sharedSession(), kokoroDownloaderLogger());
        return folder;
    } catch (const std::exception& e) {
        kokoroDownloaderLogger().warning(std::string("English lexicon cache unavailable (") + e.what() + ") \u2014 " +
                                   "falling back to BART G2P only");
        return std::nullopt;
    }
}

// Keeps code points that are letters, that have a numeric value, or that are "_". Spaces, "/", "."
// and "-" are dropped. Example: "af heart-2" becomes "afheart2".
std::string KokoroAneResourceDownloader::cleanVoiceName(const std::string& name) {
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(name);
    icu::UnicodeString kept;
    for (int32_t i = 0; i < u.length();) {
        const UChar32 c = u.char32At(i);
        i += U16_LENGTH(c);
        if (u_isalpha(c) || u_getNumericValue(c) != U_NO_NUMERIC_VALUE || c == '_') kept.append(c);
    }
    std::string out;
    kept.toUTF8String(out);
    return out;
}

fs::path KokoroAneResourceDownloader::ensureVoicePack(const std::string& name, const fs::path& repoDirectory,
                                                      KokoroAneVariant variant) {
    const std::string clean = cleanVoiceName(name);
    // A name with nothing left after cleaning is rejected before any path is built, so it never
    // reaches the disk or the network.
    if (clean.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + name);
    // Variants that use the voices subfolder store "voices/<clean>.bin"; the others keep
    // "<clean>.bin" at the top of the repository folder.
    const std::string relative = (useVoicesSubdir(variant) ? "voices/" : "") + clean + ".bin";
    const fs::path file = repoDirectory / relative;
    if (pathExists(file)) return file;
    fs::create_directories(file.parent_path());
    kokoroDownloaderLogger().info("Downloading voice pack '" + clean + "' (" + std::string(toRaw(variant)) +
                            ") from HuggingFace...");
    const auto sub = subPath(repo(variant));
    // The remote path is prefixed with the repository's sub-path when it is non-empty: sub-path S
    // gives "S/voices/x.bin". The local path never carries that prefix.
    const std::string remote = sub && !sub->empty() ? std::string(*sub) + "/" + relative : relative;
    fetchSingleFile(remote, file, clean + " voice pack", "Downloaded voice pack '" + clean + "'");
    return file;
}

KokoroAneModelStore::KokoroAneModelStore(std::optional<fs::path> directory, KokoroAneComputeUnits computeUnits,
                                         KokoroAneVariant variant)
    : directory_(std::move(directory)), computeUnits_(computeUnits), variant_(variant) {}

void KokoroAneModelStore::loadIfNeeded() {
    {
        // The whole download and load runs under the mutex, so a concurrent caller blocks until
        // the first one finishes, then finds models_ filled and returns.
        std::unique_lock lock(mutex_);
        // An empty models_ means not loaded. Results are assigned only after every stage and the
        // vocabulary succeed, so a throw anywhere leaves the store empty and the next call retries
        // from scratch.
        if (models_.empty()) {
            const fs::path folder = KokoroAneResourceDownloader::ensureModels(variant_, directory_);
            logger_.info("Loading 7 KokoroAne CoreML models from " + folder.string() + "...");
            const auto start = std::chrono::steady_clock::now();
            std::map<KokoroAneStage, ModelPtr> loaded;
            for (KokoroAneStage stage : kokoroanestage::allCases) {
                const std::string bundle(bundleName(stage));
                const fs::path location = folder / bundle;
                // A bundle still missing after ensureModels throws modelNotLoaded. The models
                // loaded so far are discarded with the local map.
                if (!pathExists(location)) throw KokoroAneError::modelNotLoaded(bundle);
                ml::ModelConfiguration configuration;
                configuration.computeUnits = computeUnits_.forStage(stage);
                configuration.allowLowPrecisionAccumulationOnGPU = true;
                const auto t0 = std::chrono::steady_clock::now();
                loaded[stage] = ml::Model::load(location, configuration);
                char ms[32];
                std::snprintf(ms, sizeof ms, "%.1f",
                              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                logger_.info("  loaded " + bundle + " in " + ms + " ms");
            }
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.2f",
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            logger_.info(std::string("All 7 KokoroAne models loaded in ") + seconds + "s");
            // The vocabulary loads after the models, so a missing or bad vocab.json also discards
            // every loaded model.
            KokoroAneVocab vocab = KokoroAneVocab::load(folder / "vocab.json");
            logger_.info("Loaded vocab (" + std::to_string(vocab.map.size()) + " entries)");
            models_ = std::move(loaded);
            vocab_ = std::move(vocab);
            // repoDirectory_ is set last; voicePack and mandarinG2PPipeline refuse to run until it
            // is set.
            repoDirectory_ = folder;
        } else {
            return;
        }
    }
    // Runs after the lock's scope ends, because voicePack takes mutex_ itself and std::mutex is
    // not recursive. If this throws, the models stay loaded, and later calls return early without
    // retrying the default voice.
    voicePack(std::string(defaultVoice(variant_)));
}

// The model is handed out as a shared pointer, so it stays alive for its holder even after cleanup
// clears the map.
KokoroAneModelStore::ModelPtr KokoroAneModelStore::model(KokoroAneStage stage) const {
    std::lock_guard lock(mutex_);
    auto it = models_.find(stage);
    if (it == models_.end()) throw KokoroAneError::modelNotLoaded(std::string(bundleName(stage)));
    return it->second;
}

KokoroAneVocab KokoroAneModelStore::vocabulary() const {
    std::lock_guard lock(mutex_);
    if (!vocab_) throw KokoroAneError::modelNotLoaded("vocab.json");
    return *vocab_;
}

bool KokoroAneModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    // Loaded means all seven stage models plus the vocabulary. Voice packs and the Mandarin front
    // end are not counted.
    return models_.size() == 7 && vocab_.has_value();
}

std::shared_ptr<const KokoroAneVoicePack> KokoroAneModelStore::voicePack(const std::string& name) {
    std::lock_guard lock(mutex_);
    // The cache is keyed by the name as given, not the cleaned one. "af heart" and "afheart" read
    // the same file but fill two entries.
    if (auto it = voicePacks_.find(name); it != voicePacks_.end()) return it->second;
    if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
    // The download and the file read happen while the lock is held, blocking every other store
    // call until they finish.
    const fs::path file = KokoroAneResourceDownloader::ensureVoicePack(name, *repoDirectory_, variant_);
    auto pack = std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(file));
    voicePacks_[name] = pack;
    logger_.info("Loaded voice pack '" + name + "'");
    return pack;
}

// Takes no lock. It is called from mandarinG2PPipeline while that holds mutex_, and it touches
// only logger_ and its argument.
std::shared_ptr<const MandarinG2pwModel> KokoroAneModelStore::loadG2pwIfAvailable(const fs::path& repoDirectory) {
    const auto folder = KokoroAneResourceDownloader::ensureMandarinG2pw(repoDirectory);
    if (!folder) return nullptr;
    try {
        MandarinBertTokenizer tokenizer = MandarinBertTokenizer::load(*folder / std::string(KokoroAneConstants::g2pwVocabFile));
        MandarinPolyphoneCatalog catalog = MandarinPolyphoneCatalog::load(*folder / std::string(KokoroAneConstants::g2pwPolyphonicCharsFile));
        ml::ModelConfiguration configuration;
        // g2pW always runs on CPU and Neural Engine, whatever computeUnits_ says.
        configuration.computeUnits = ml::ComputeUnits::cpuAndNeuralEngine;
        auto model = ml::Model::load(*folder / std::string(KokoroAneConstants::g2pwModelBundle), configuration);
        return std::make_shared<const MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog),
                                                         std::size_t{512});
    } catch (const std::exception& e) {
        logger_.info(std::string("g2pW load failed (") + e.what() + ") \u2014 Mandarin G2P will run dict-only");
        return nullptr;
    }
}

MandarinG2P KokoroAneModelStore::mandarinG2PPipeline() {
    std::lock_guard lock(mutex_);
    // A cached pipeline is returned before the variant and load checks, so those errors can only
    // occur on the first build after construction or cleanup.
    if (mandarinG2P_) return *mandarinG2P_;
    if (variant_ != KokoroAneVariant::mandarin)
        throw KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
    if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("Mandarin G2P (repo not initialized)");
    // The pinyin dictionaries are required. A download or parse failure throws out and caches
    // nothing, so the next call retries.
    const fs::path g2pFolder = KokoroAneResourceDownloader::ensureMandarinG2P(*repoDirectory_);
    MandarinPinyinDict dict = MandarinPinyinDict::load(g2pFolder / std::string(KokoroAneConstants::g2pPinyinSingleFile),
                                                       g2pFolder / std::string(KokoroAneConstants::g2pPinyinPhrasesFile));
    const std::size_t phraseCount = dict.phrases().size();
    const std::size_t singleCount = dict.singles().size();
    std::optional<MandarinJiebaHmm> jieba;
    // jieba stays empty either when its files are unavailable or when its tables fail to parse.
    if (const auto folder = KokoroAneResourceDownloader::ensureMandarinJiebaHmm(*repoDirectory_)) {
        try {
            MandarinJiebaHmmTables tables = MandarinJiebaHmmTables::load(*folder);
            // The size is read before the move, which may leave tables empty.
            const std::size_t emitChars = tables.emit.size();
            jieba.emplace(std::move(tables));
            logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(emitChars) + ")");
        } catch (const std::exception& e) {
            logger_.warning(std::string("Jieba HMM tables failed to parse (") + e.what() +
                            "); HMM segmentation disabled.");
        }
    }
    const bool hasJieba = jieba.has_value();
    auto g2pw = loadG2pwIfAvailable(*repoDirectory_);
    const bool hasG2pw = g2pw != nullptr;
    MandarinG2P pipeline(std::move(dict), std::move(jieba), std::move(g2pw));
    // A lexicon set before the first build is applied here, before the pipeline is cached.
    pipeline.setCustomLexicon(mandarinCustomLexicon_);
    // The cached and returned pipelines are separate objects; a later setMandarinCustomLexicon
    // updates only the cached one.
    mandarinG2P_ = pipeline;
    logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(phraseCount) + ", singles=" +
                 std::to_string(singleCount) + ", jieba=" + (hasJieba ? "true" : "false") +
                 ", g2pw=" + (hasG2pw ? "on" : "off") + ")");
    return pipeline;
}

void KokoroAneModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    std::lock_guard lock(mutex_);
    mandarinCustomLexicon_ = std::move(lexicon);
    if (mandarinG2P_) mandarinG2P_->setCustomLexicon(mandarinCustomLexicon_);
}

void KokoroAneModelStore::cleanup() {
    // Clears everything that loadIfNeeded and the lazy builders fill, so the next loadIfNeeded
    // reloads from disk. The custom lexicon is kept, and pointers already handed out stay valid.
    std::lock_guard lock(mutex_);
    models_.clear();
    voicePacks_.clear();
    vocab_.reset();
    repoDirectory_.reset();
    mandarinG2P_.reset();
}

}  // namespace sonorin
