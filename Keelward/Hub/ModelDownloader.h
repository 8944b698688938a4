#pragma once
// Finds the models of one hub repository on disk: in a folder the user gave, in the
// cache, or by downloading them through a hub client made for each request.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Keelward/Hub/HubApi.h"
#include "Keelward/Hub/ModelState.h"
#include "Platform/ML/ModelConfiguration.h"

namespace keelward {

struct ModelDownloadConfig {
    std::optional<std::string> downloadBase;
    std::string modelRepo;
    std::optional<std::string> modelToken;
    std::optional<std::string> modelFolder;
    bool useBackgroundSession = false;
    std::string endpoint;
    std::string revision;
};

struct ModelInfo {
    std::optional<std::string> version;
    std::optional<std::string> variant;
    std::string name;
    platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all;

    // name/(version|*)/(variant|*)/*
    std::string downloadPattern() const;
    // base/name[/version][/variant]
    std::filesystem::path modelURL(const std::filesystem::path& baseURL) const;
    // The present parts joined by "/".
    std::string description() const;
    // "ModelInfo(name: n, version: v|nil, variant: a|nil, computeUnit: cpuOnly)"
    std::string debugDescription() const;
    // The parent of the nearest folder named `name` at or above `url`.
    std::optional<std::filesystem::path> findBaseFolder(const std::filesystem::path& url) const;
};

// what(): the message alone.
class ModelDownloaderError : public std::runtime_error {
public:
    enum class Kind { modelUnavailable };
    explicit ModelDownloaderError(const std::string& message) : std::runtime_error(message) {}
    Kind kind() const { return Kind::modelUnavailable; }
};

class ModelDownloader {
public:
    explicit ModelDownloader(ModelDownloadConfig config);
    ModelDownloader(std::string endpoint, std::string repoName, std::optional<std::string> modelToken,
                    std::string revision, bool useBackgroundSession);
    virtual ~ModelDownloader() = default;

    const ModelDownloadConfig& config() const { return config_; }

    // The model's pattern into the cache (offline: only what the cache holds for it).
    virtual std::filesystem::path downloadModel(const ModelInfo& modelInfo,
                                                const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
                                                std::optional<bool> useOfflineMode = std::nullopt);
    virtual std::filesystem::path localRepoLocation(const std::optional<std::filesystem::path>& downloadBase = std::nullopt);
    virtual std::filesystem::path resolveModel(const std::string& name, const ModelInfo& modelInfo,
                                               const std::optional<std::filesystem::path>& modelFolder = std::nullopt,
                                               const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
                                               bool download = true,
                                               const std::function<void(ModelState)>& modelStateCallback = {});
    std::string resolveModelPath(const std::string& name, const ModelInfo& modelInfo,
                                 const std::optional<std::filesystem::path>& modelFolder = std::nullopt,
                                 const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
                                 bool download = true, const std::function<void(ModelState)>& modelStateCallback = {});
    virtual std::filesystem::path resolveRepo(const std::vector<std::string>& patterns,
                                              const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
                                              bool download = true, const ProgressHandler& progressCallback = {});
    virtual std::vector<std::string> fetchFilenames(const std::vector<std::string>& patterns,
                                                    const std::optional<std::filesystem::path>& downloadBase = std::nullopt);
    virtual std::optional<std::filesystem::path> modelURLIfExists(const std::filesystem::path& folder,
                                                                  const std::string& name);

    // The hub client a request uses (tests set a clock on it through this hook).
    std::function<void(HubApi&)> configureHub;

private:
    HubApi makeHub(const std::optional<std::filesystem::path>& downloadBase, std::optional<bool> offline) const;
    bool patternExistsLocally(const std::string& pattern, const std::filesystem::path& repoFolder) const;
    Repo repo() const { return Repo{config_.modelRepo, RepoType::models}; }

    ModelDownloadConfig config_;
};

}  // namespace keelward
