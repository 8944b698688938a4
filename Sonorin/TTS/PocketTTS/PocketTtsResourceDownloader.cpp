/*
 * Places PocketTTS files under a repository folder, either in the given directory or in the
 * synthesis cache, and fetches only what is missing. ensureModels checks each required model for
 * the chosen precision and placement under the language root. When all are found, it only
 * backfills bos_before_voice.bin. When any is missing, it downloads the language subdirectory
 * through the shouldSkipAsset filter, deletes the flowlm variant not kept for this precision, and
 * then requires the state model that the aneState placement needs. Preset voices and the backfill
 * file are fetched one file at a time. The Mimi encoder sits in the repository folder itself,
 * beside the language folders, so every language shares it.
 */
#include "Sonorin/TTS/PocketTTS/PocketTtsResourceDownloader.h"

#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AssetDownloader.h"
#include "Sonorin/Shared/ModelNames.h"
#include "Sonorin/Shared/ModelRegistry.h"
#include "Sonorin/Shared/Repo.h"
#include "Sonorin/Shared/TtsCacheDirectory.h"

namespace sonorin {

namespace fs = std::filesystem;

namespace {

// Repository that every model and voice URL is resolved against.
constexpr std::string_view kRepository = "Tarnwick/pocket-tts-coreml";

const AppLogger& resourceDownloaderLogger() {
    static const AppLogger l("PocketTtsResourceDownloader");
    return l;
}

// One GET of a single file into memory, to be written to `target`. The offline switch is
// honoured: a blocked fetch fails like the download service does. What interrupted
// writes left beside the target goes first.
std::string fetchSingleFile(const std::string& remotePath, const std::string& description, const fs::path& target) {
    // The URL is resolved before the offline check, so resolving never depends on the network
    // switch.
    const std::string url = ModelRegistry::resolveModel(kRepository, remotePath);
    if (DownloadUtils::enforceOffline())
        throw DownloadUtils::OfflineError::networkDisabled("fetch(" + description + ")");
    // Leftover temporary files are cleared from the target's folder before a new body is fetched
    // into memory.
    AssetDownloader::removeAbandonedTemporaryFiles(target.parent_path(), resourceDownloaderLogger());
    return AssetDownloader::fetchData(url, description, DownloadUtils::sharedSession(), resourceDownloaderLogger());
}

}  // namespace

fs::path PocketTtsResourceDownloader::repositoryFolder(const std::optional<fs::path>& directory) {
    // With no directory given, the cache root is created on demand; a given directory is used as
    // it stands.
    const fs::path root = directory ? *directory : TtsCacheDirectory::ensure();
    const std::string name(folderName(Repo::pocketTts));
    return root / std::string(PocketTtsConstants::defaultModelsSubdirectory) / name;
}

// Decides per repository path whether a pack download skips it, judging the last segment and each
// segment in turn.
bool PocketTtsResourceDownloader::shouldSkipAsset(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == ".DS_Store" || last == "verify.wav") return true;
    // Packages are skipped both as a directory name ending in .mlpackage and through any file
    // below one.
    if (last.ends_with(".mlpackage")) return true;
    if (path.find(".mlpackage/") != std::string_view::npos) return true;
    // Walks the '/'-separated segments, and only an exact "constants" segment matches:
    // "en/constants/a.npy" is skipped, while "en/constants_bin/a.bin" is kept. The loop ends once
    // start passes the end of the string, so an empty path yields false.
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "constants") return true;
        start = end + 1;
    }
    return false;
}

fs::path PocketTtsResourceDownloader::ensureModels(PocketTtsLanguage language, const std::optional<fs::path>& directory,
                                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                                   const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path repoFolder = repositoryFolder(directory);
    const fs::path languageRoot = repoFolder / repoSubdirectory(language);
    const std::string raw(toRaw(language));
    const std::string precisionName(caseName(precision));
    // A single missing required model sends the whole language pack to download again; the break
    // stops the check at the first gap.
    bool present = true;
    for (const auto& name : ModelNames::PocketTTS::requiredModels(precision, placement)) {
        std::error_code ec;
        if (!fs::exists(languageRoot / name, ec)) {
            present = false;
            break;
        }
    }
    if (present) {
        resourceDownloaderLogger().info("PocketTTS " + raw + " (" + precisionName + ") models found in cache");
        // A failed backfill is only logged, so a cached pack still loads and only prefill of a
        // cloned voice is affected.
        try {
            ensureBosBeforeVoice(language, languageRoot);
        } catch (const std::exception& e) {
            resourceDownloaderLogger().warning("Failed to backfill bos_before_voice.bin for " + raw + ": " + e.what() +
                             ". Cloned-voice v1 prefill will fail until this file is available; shipped snapshot "
                             "voices are unaffected.");
        }
        return languageRoot;
    }
    resourceDownloaderLogger().info("Downloading PocketTTS " + raw + " (" + precisionName + ") language pack from HuggingFace (" +
                  repoSubdirectory(language) + ")...");
    DownloadUtils::downloadSubdirectory(Repo::pocketTts, repoSubdirectory(language), repoFolder, progressHandler,
                                        [](const std::string& path) { return shouldSkipAsset(path); });
    // Runs only after a fresh download, so a pack that was already cached keeps any variant it
    // holds.
    removeUnusedFlowlmVariant(languageRoot, precision);
    // The aneState placement needs a state model that the pack download does not bring, so its
    // absence ends in an error rather than in a pack that is half usable.
    if (placement == PocketTtsModelPlacement::aneState) {
        const fs::path state = languageRoot / std::string(ModelNames::PocketTTS::pocketStateFile);
        std::error_code ec;
        if (!fs::exists(state, ec))
            throw PocketTTSError::modelNotFound(
                "pocket_state.mlmodelc is required for the `.aneState` placement but is not published upstream. "
                "Install the Trial 23 multifunction artifact (Tellisk bench_pipeline_mlstate.py, "
                "pocket_flowlm_mf_state.mlmodelc) at " +
                state.string() + ".");
    }
    return languageRoot;
}

void PocketTtsResourceDownloader::removeUnusedFlowlmVariant(const fs::path& languageRoot, PocketTtsPrecision keeping) {
    // Keeping fp16 deletes the V2 flowlm step file; keeping any other precision deletes the fp16
    // flowlm step file.
    const std::string name(keeping == PocketTtsPrecision::fp16 ? ModelNames::PocketTTS::flowlmStepV2File
                                                               : ModelNames::PocketTTS::flowlmStepFile(
                                                                     PocketTtsPrecision::fp16));
    const fs::path path = languageRoot / name;
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    // remove_all handles a compiled model folder; a failure is logged and is not thrown.
    fs::remove_all(path, ec);
    if (ec) resourceDownloaderLogger().warning("Failed to remove unused PocketTTS variant " + name + ": " + ec.message());
    else resourceDownloaderLogger().info("Removed unused PocketTTS variant on disk: " + name);
}

void PocketTtsResourceDownloader::ensureBosBeforeVoice(PocketTtsLanguage language, const fs::path& languageRoot) {
    const fs::path folder = languageRoot / "constants_bin";
    const fs::path target = folder / "bos_before_voice.bin";
    std::error_code ec;
    // Does nothing once the file exists, so this costs one existence check on every cache hit.
    if (fs::exists(target, ec)) return;
    fs::create_directories(folder);
    const std::string raw(toRaw(language));
    resourceDownloaderLogger().info("Backfilling bos_before_voice.bin for cached " + raw + " pack...");
    const std::string body = fetchSingleFile(repoSubdirectory(language) + "/constants_bin/bos_before_voice.bin",
                                             "bos_before_voice.bin (" + raw + ")", target);
    AssetDownloader::defaultDataWriter(body, target);
    resourceDownloaderLogger().info("Wrote bos_before_voice.bin (" + std::to_string(body.size()) + " bytes)");
}

PocketTtsVoiceData PocketTtsResourceDownloader::ensureVoice(std::string_view voice, PocketTtsLanguage language,
                                                            const fs::path& languageRoot) {
    // The sanitized name builds the file name and the remote path; an empty result is rejected
    // before any network use.
    const std::string name = pockettts::sanitizeVoiceName(voice);
    if (name.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + std::string(voice));
    const std::string fileName = name + ".safetensors";
    const fs::path local = languageRoot / "constants_bin" / fileName;
    std::error_code ec;
    // Downloads only when the file is absent, so a voice fetched once is read from disk
    // afterwards.
    if (!fs::exists(local, ec)) {
        const std::string raw(toRaw(language));
        resourceDownloaderLogger().info("Downloading voice '" + name + "' for " + raw + " from HuggingFace (" + fileName + ")...");
        const std::string body = fetchSingleFile(repoSubdirectory(language) + "/constants_bin/" + fileName,
                                                 name + " voice prompt (" + raw + ")", local);
        AssetDownloader::defaultDataWriter(body, local);
        resourceDownloaderLogger().info("Downloaded voice '" + name + "' (" + std::to_string(body.size() / 1024) + " KB)");
    }
    // Reads the file through the constants loader, whether it was cached or has just been written.
    return PocketTtsConstantsLoader::loadVoice(voice, languageRoot);
}

fs::path PocketTtsResourceDownloader::ensureMimiEncoder(const std::optional<fs::path>& directory) {
    const fs::path repoFolder = repositoryFolder(directory);
    const fs::path encoder = repoFolder / std::string(ModelNames::PocketTTS::mimiEncoderFile);
    std::error_code ec;
    if (fs::exists(encoder, ec)) {
        resourceDownloaderLogger().info("Mimi encoder found in cache");
        return encoder;
    }
    fs::create_directories(repoFolder);
    resourceDownloaderLogger().info("Downloading Mimi encoder for voice cloning...");
    // The encoder is fetched as a subdirectory named after its file; the existence check
    // afterwards turns a download that brought nothing into an error.
    DownloadUtils::downloadSubdirectory(Repo::pocketTts, std::string(ModelNames::PocketTTS::mimiEncoderFile),
                                        repoFolder);
    if (!fs::exists(encoder, ec)) throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
    return encoder;
}

}  // namespace sonorin
