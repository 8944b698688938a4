#pragma once
// Drives one set of models through download, prewarm, load and unload; what is specific
// to the models is the loader's. Concurrent ensureModelsLoaded calls share one load.
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Keelward/Hub/HubApi.h"
#include "Keelward/Hub/ModelDownloader.h"
#include "Keelward/Hub/ModelState.h"

namespace keelward {

class ModelLoader {
public:
    virtual ~ModelLoader() = default;
    // A folder that already holds the models: the manager then never downloads.
    virtual std::optional<std::string> modelFolder() const = 0;
    // Makes the models available and returns their folder.
    virtual std::string resolveModels(ModelDownloader& downloader, const ProgressHandler& progressCallback) = 0;
    virtual void load(const std::string& path, bool prewarm) = 0;
    virtual void unload() = 0;
};

class ModelManager {
public:
    using StateCallback = std::function<void(ModelState oldState, ModelState newState)>;

    ModelManager(std::shared_ptr<ModelLoader> loader, std::shared_ptr<ModelDownloader> downloader);
    virtual ~ModelManager() = default;

    ModelState modelState() const;
    std::optional<std::filesystem::path> modelPath() const;
    std::optional<std::filesystem::path> modelFolder() const;
    bool isAvailable() const;
    bool isLoaded() const;
    void setModelStateCallback(StateCallback callback);
    StateCallback modelStateCallback() const;
    const std::shared_ptr<ModelDownloader>& downloader() const { return downloader_; }
    const std::shared_ptr<ModelLoader>& loader() const { return loader_; }

    void downloadModels(const ProgressHandler& progressCallback = {});
    void prewarmModels();
    void loadModels();
    void unloadModels();
    void ensureModelsLoaded();
    // Callers of ensureModelsLoaded now waiting for a load another caller runs.
    std::size_t waitingCallers() const;

private:
    void setState(ModelState state);
    std::string requireModelPath() const;
    // "[" and the logger name: the unqualified name of the manager's run-time type
    // (ModelManager, or a subclass's own name), worked out on first use and kept.
    std::string prefix() const;

    std::shared_ptr<ModelLoader> loader_;
    std::shared_ptr<ModelDownloader> downloader_;
    mutable std::mutex mutex_;
    ModelState state_ = ModelState::unloaded;
    std::optional<std::filesystem::path> path_;
    StateCallback callback_;
    mutable std::mutex coordinatorMutex_;
    std::shared_future<void> inflightLoad_;
    std::size_t waiting_ = 0;
    mutable std::once_flag loggerNameOnce_;
    mutable std::string loggerName_;
};

// The unqualified name of a type from its mangled name: "keelward::ModelManager" gives
// ModelManager, "a::B<c::D>" gives B<c::D>.
std::string unqualifiedTypeName(const char* mangledName);

}  // namespace keelward
