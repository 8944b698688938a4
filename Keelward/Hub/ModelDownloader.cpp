/*
 * Locates a repository's models: a ModelInfo turns name, version and variant into a download
 * pattern and a folder path. The downloader looks in a user-given folder, then in the cache
 * through an offline hub client, and only then downloads through an online one. Each request
 * builds a fresh hub client from the config; an explicit download base overrides the configured
 * one, and the configureHub hook is applied. Repository-wide requests instead check the cache
 * folder for each pattern before fetching all patterns in one snapshot.
 */
#include "Keelward/Hub/ModelDownloader.h"

#include <algorithm>
#include <system_error>

#include "Keelward/Hub/FoundationExtensions.h"
#include "Keelward/Hub/Logging.h"

namespace keelward {

namespace fs = std::filesystem;

namespace {
std::string computeUnitsName(platform::ml::ComputeUnits units) {
    switch (units) {
        case platform::ml::ComputeUnits::cpuOnly: return "cpuOnly";
        case platform::ml::ComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case platform::ml::ComputeUnits::all: return "all";
        case platform::ml::ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}
}  // namespace

std::string ModelInfo::downloadPattern() const {
    return name + "/" + version.value_or("*") + "/" + variant.value_or("*") + "/*";
}

fs::path ModelInfo::modelURL(const fs::path& baseURL) const {
    // Unlike the pattern, absent parts are left out, giving base/foo/v1 for the same model.
    fs::path url = baseURL / name;
    if (version) url /= *version;
    if (variant) url /= *variant;
    return url;
}

std::string ModelInfo::description() const {
    std::string text = name;
    if (version) text += "/" + *version;
    if (variant) text += "/" + *variant;
    return text;
}

std::string ModelInfo::debugDescription() const {
    return "ModelInfo(name: " + name + ", version: " + version.value_or("nil") + ", variant: " +
           variant.value_or("nil") + ", computeUnit: " + computeUnitsName(computeUnits) + ")";
}

std::optional<fs::path> ModelInfo::findBaseFolder(const fs::path& url) const {
    fs::path current = url;
    // Only paths with at least two elements are examined, so a lone relative name is never
    // matched; for "/c/models/foo/v1" and name "foo" the loop climbs to "/c/models/foo" and
    // returns "/c/models".
    while (std::distance(current.begin(), current.end()) >= 2) {
        if (current.filename() == name) return current.parent_path();
        // A trailing separator leaves an empty last element, and climbing once drops it before
        // names are compared.
        if (current.filename().empty()) {
            current = current.parent_path();
            continue;
        }
        current = current.parent_path();
    }
    return std::nullopt;
}

ModelDownloader::ModelDownloader(ModelDownloadConfig config) : config_(std::move(config)) {}

// Leaves download base and model folder unset, so only arguments passed to later calls can supply
// them.
ModelDownloader::ModelDownloader(std::string endpoint, std::string repoName, std::optional<std::string> modelToken,
                                 std::string revision, bool useBackgroundSession)
    : ModelDownloader(ModelDownloadConfig{std::nullopt, std::move(repoName), std::move(modelToken), std::nullopt,
                                          useBackgroundSession, std::move(endpoint), std::move(revision)}) {}

HubApi ModelDownloader::makeHub(const std::optional<fs::path>& downloadBase, std::optional<bool> offline) const {
    std::optional<fs::path> base = downloadBase;
    // An explicit base wins; the configured string base is used only when none is passed.
    if (!base && config_.downloadBase) base = fs::path(*config_.downloadBase);
    HubApi hub(base, config_.modelToken, config_.endpoint, config_.useBackgroundSession, offline);
    // The hook runs on every client made here, after construction, so its settings reach offline
    // lookups, snapshots and filename queries alike.
    if (configureHub) configureHub(hub);
    return hub;
}

fs::path ModelDownloader::downloadModel(const ModelInfo& modelInfo, const std::optional<fs::path>& downloadBase,
                                        std::optional<bool> useOfflineMode) {
    const std::string pattern = modelInfo.downloadPattern();
    const HubApi hub = makeHub(downloadBase, useOfflineMode);
    // Only an explicit true takes this branch; nullopt and false both log offline mode false and
    // go straight to the snapshot.
    if (useOfflineMode == true) {
        Logging::debug("[ModelDownloader] Searching for models matching \"" + pattern + "\" in Repo(id: \"" +
                       config_.modelRepo + "\", type: models)");
        // Offline means no request: the cache itself says which files match.
        const fs::path folder = hub.localRepoLocation(repo());
        std::vector<std::string> names;
        std::error_code ec;
        // A missing cache folder leaves the name list empty, which then fails the match below.
        if (fs::is_directory(folder, ec))
            for (const auto& file : getFileUrls(folder)) names.push_back(file.lexically_relative(folder).string());
        // This error is what resolveModel catches to decide that the cache lacks the model.
        if (matching(names, pattern).empty())
            throw ModelDownloaderError("No models found matching \"" + pattern + "\" in " + config_.modelRepo);
        Logging::debug("[ModelDownloader] Downloading model " + pattern + " with offline mode: true");
    } else {
        Logging::debug("[ModelDownloader] Downloading model " + pattern + " with offline mode: false");
    }
    // Both branches snapshot through the client built with the requested offline flag, limited to
    // this one pattern.
    return hub.snapshot(repo(), config_.revision, {pattern});
}

fs::path ModelDownloader::localRepoLocation(const std::optional<fs::path>& downloadBase) {
    // The cache folder is the client's download base, after its own resolution, plus
    // models/<repo>.
    return makeHub(downloadBase, std::nullopt).downloadBase / "models" / config_.modelRepo;
}

std::optional<fs::path> ModelDownloader::modelURLIfExists(const fs::path& folder, const std::string& name) {
    const fs::path url = ModelUtilities::detectModelURL(folder, name);
    std::error_code ec;
    if (fs::exists(url, ec)) return url;
    return std::nullopt;
}

fs::path ModelDownloader::resolveModel(const std::string& name, const ModelInfo& modelInfo,
                                       const std::optional<fs::path>& modelFolder,
                                       const std::optional<fs::path>& downloadBase, bool download,
                                       const std::function<void(ModelState)>& modelStateCallback) {
    std::optional<fs::path> given = modelFolder;
    // A folder passed in takes precedence over the configured model folder; without either, the
    // folder step is skipped.
    if (!given && config_.modelFolder) given = fs::path(*config_.modelFolder);
    if (given) {
        if (auto url = modelURLIfExists(modelInfo.modelURL(*given), name)) {
            Logging::debug("[ModelDownloader] Found " + name + " in model folder");
            return *url;
        }
    }
    // The offline attempt's errors are swallowed, including the no-match error, so any failure
    // here falls through to the download path.
    try {
        const fs::path folder = downloadModel(modelInfo, downloadBase, true);
        if (auto url = modelURLIfExists(modelInfo.modelURL(folder), name)) {
            Logging::debug("[ModelDownloader] Found existing " + name + " in cache");
            if (modelStateCallback) modelStateCallback(ModelState::downloaded);
            return *url;
        }
    } catch (const std::exception&) {
        // Not in the cache: fetch it below.
    }
    // With download disabled, a cache miss ends here, before any state callback fires.
    if (!download) throw ModelDownloaderError("No model found for " + name + " (download disabled)");
    // On a download the callback sees downloading, then downloaded only if the model is found
    // afterwards; a cache hit reports only downloaded.
    if (modelStateCallback) modelStateCallback(ModelState::downloading);
    const fs::path folder = downloadModel(modelInfo, downloadBase, std::nullopt);
    if (auto url = modelURLIfExists(modelInfo.modelURL(folder), name)) {
        Logging::debug("[ModelDownloader] Downloaded " + name);
        if (modelStateCallback) modelStateCallback(ModelState::downloaded);
        return *url;
    }
    throw ModelDownloaderError("No model found for " + name);
}

std::string ModelDownloader::resolveModelPath(const std::string& name, const ModelInfo& modelInfo,
                                              const std::optional<fs::path>& modelFolder,
                                              const std::optional<fs::path>& downloadBase, bool download,
                                              const std::function<void(ModelState)>& modelStateCallback) {
    return resolveModel(name, modelInfo, modelFolder, downloadBase, download, modelStateCallback).string();
}

bool ModelDownloader::patternExistsLocally(const std::string& pattern, const fs::path& repoFolder) const {
    fs::path folder = repoFolder;
    bool any = false;
    std::size_t start = 0;
    while (start <= pattern.size()) {
        std::size_t slash = pattern.find('/', start);
        if (slash == std::string::npos) slash = pattern.size();
        const std::string piece = pattern.substr(start, slash - start);
        start = slash + 1;
        if (piece.empty()) continue;
        if (piece.find('*') != std::string::npos) break;
        folder /= piece;
        any = true;
    }
    // A pattern beginning with a wildcard names no folder, so it never counts as present locally.
    if (!any) return false;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // Present means the folder opens and has at least one entry; a missing folder sets ec and
    // yields false.
    return !ec && it != fs::directory_iterator();
}

fs::path ModelDownloader::resolveRepo(const std::vector<std::string>& patterns, const std::optional<fs::path>& downloadBase,
                                      bool download, const ProgressHandler& progressCallback) {
    const fs::path folder = localRepoLocation(downloadBase);
    // An empty pattern list passes all_of, so the cache folder is returned without downloading.
    if (std::all_of(patterns.begin(), patterns.end(),
                    [&](const std::string& p) { return patternExistsLocally(p, folder); })) {
        Logging::debug("[ModelDownloader] All models found in local cache at " + folder.string());
        return folder;
    }
    if (!download)
        throw ModelDownloaderError("No local models found for repo '" + config_.modelRepo + "' and download is disabled.");
    const HubApi hub = makeHub(downloadBase, std::nullopt);
    Logging::info("[ModelDownloader] Downloading " + std::to_string(patterns.size()) + " model(s) from " +
                  config_.modelRepo + "...");
    // Every pattern goes into one snapshot request, not only the ones missing locally.
    const fs::path result = hub.snapshot(repo(), config_.revision, patterns, progressCallback);
    Logging::info("[ModelDownloader] Download complete: " + result.string());
    return result;
}

std::vector<std::string> ModelDownloader::fetchFilenames(const std::vector<std::string>& patterns,
                                                         const std::optional<fs::path>& downloadBase) {
    return makeHub(downloadBase, std::nullopt).getFilenames(repo(), config_.revision, patterns);
}

}  // namespace keelward
