/*
 * Moves one set of models through its states: downloadModels resolves a folder through the loader,
 * or takes the loader's ready folder. prewarmModels or loadModels then hand that path to the
 * loader, and unloadModels undoes either. Every state change goes through setState, which swaps
 * the state under mutex_ and calls the state callback after releasing it. prewarmModels and
 * loadModels download first when the manager is still unloaded, and a failed download or load
 * resets the state to unloaded and rethrows. ensureModelsLoaded lets concurrent callers share one
 * download-and-load through a shared future guarded by a second mutex.
 */
#include "Keelward/Hub/ModelManager.h"

#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

#include "Keelward/Hub/HubErrors.h"
#include "Keelward/Hub/Logging.h"

namespace keelward {

ModelManager::ModelManager(std::shared_ptr<ModelLoader> loader, std::shared_ptr<ModelDownloader> downloader)
    : loader_(std::move(loader)), downloader_(std::move(downloader)) {}

ModelState ModelManager::modelState() const {
    std::lock_guard lock(mutex_);
    return state_;
}
std::optional<std::filesystem::path> ModelManager::modelPath() const {
    std::lock_guard lock(mutex_);
    return path_;
}
std::optional<std::filesystem::path> ModelManager::modelFolder() const {
    // Asks the loader on each call, so the result does not depend on a download having run.
    if (auto folder = loader_->modelFolder()) return std::filesystem::path(*folder);
    return std::nullopt;
}
bool ModelManager::isAvailable() const {
    const ModelState s = modelState();
    // Downloaded and loading count as available; prewarmed, the other busy states and unloaded do
    // not.
    return s == ModelState::loading || s == ModelState::loaded || s == ModelState::downloaded;
}
bool ModelManager::isLoaded() const { return modelState() == ModelState::loaded; }
void ModelManager::setModelStateCallback(StateCallback callback) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
}
ModelManager::StateCallback ModelManager::modelStateCallback() const {
    std::lock_guard lock(mutex_);
    return callback_;
}

void ModelManager::setState(ModelState state) {
    ModelState old;
    StateCallback callback;
    {
        std::lock_guard lock(mutex_);
        old = state_;
        state_ = state;
        // The callback is copied under the lock and called after it is released, so a callback may
        // call modelState or install another callback without deadlocking.
        callback = callback_;
    }
    // Nothing is called when the state does not change, e.g. setState(unloaded) while already
    // unloaded.
    if (old != state && callback) callback(old, state);
}

std::string unqualifiedTypeName(const char* mangledName) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so it is released with std::free; on
    // failure status is nonzero and the mangled name is used as it stands.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangledName, nullptr, nullptr, &status),
                                                     std::free);
    const std::string name = status == 0 && demangled ? demangled.get() : mangledName;
    // The last "::" outside template arguments starts the unqualified name.
    std::size_t start = 0;
    // Depth counts open angle brackets: in "a::B<c::D>" the "::" inside the brackets is skipped,
    // start ends at 3, and the result is "B<c::D>".
    int depth = 0;
    // Stopping one short keeps name[k + 1] in range; an empty or one-character name gives start 0.
    for (std::size_t k = 0; k + 1 < name.size(); ++k) {
        if (name[k] == '<') ++depth;
        else if (name[k] == '>') --depth;
        else if (depth == 0 && name[k] == ':' && name[k + 1] == ':') start = k + 2;
    }
    return name.substr(start);
}

std::string ModelManager::prefix() const {
    // typeid(*this) yields the run-time type, so a subclass logs under its own name; call_once
    // computes the name once even when several threads log first.
    std::call_once(loggerNameOnce_, [this] { loggerName_ = unqualifiedTypeName(typeid(*this).name()); });
    // The bracket is left open; callers append "] ..." themselves.
    return "[" + loggerName_;
}

void ModelManager::downloadModels(const ProgressHandler& progressCallback) {
    const ModelState state = modelState();
    // Any state but unloaded, loaded and prewarmed included, counts as already downloaded.
    if (state != ModelState::unloaded) {
        Logging::debug(prefix() + "] Models already downloaded (state: " + std::string(description(state)) +
                       "), skipping download");
        return;
    }
    // The loader's ready folder replaces the download: its path is recorded and the state jumps to
    // downloaded without calling resolveModels.
    if (auto folder = loader_->modelFolder()) {
        Logging::debug(prefix() + "] modelFolder is set, skipping download");
        {
            std::lock_guard lock(mutex_);
            path_ = std::filesystem::path(*folder);
        }
        setState(ModelState::downloaded);
        return;
    }
    Logging::info(prefix() + "] Starting download process...");
    setState(ModelState::downloading);
    std::string path;
    try {
        path = loader_->resolveModels(*downloader_, progressCallback);
    } catch (const std::exception& e) {
        // On failure path_ is left as it was and the state returns to unloaded, so a later call
        // starts over.
        setState(ModelState::unloaded);
        Logging::error(prefix() + "] Failed to download models: " + e.what());
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        // path_ is written before the state turns downloaded, so anyone who sees downloaded also
        // finds the path.
        path_ = std::filesystem::path(path);
    }
    setState(ModelState::downloaded);
    Logging::info(prefix() + "] Models downloaded to " + path);
}

std::string ModelManager::requireModelPath() const {
    // The recorded path takes precedence; the loader's folder covers a manager whose path_ was
    // never set.
    if (auto path = modelPath()) return path->string();
    if (auto folder = loader_->modelFolder()) return *folder;
    throw KeelwardError("No model path available. Call downloadModels() first, or provide modelFolder.");
}

void ModelManager::prewarmModels() {
    // An unloaded manager downloads first, with no progress handler.
    if (modelState() == ModelState::unloaded) downloadModels();
    const std::string path = requireModelPath();
    const ModelState state = modelState();
    if (state == ModelState::prewarmed) {
        Logging::debug(prefix() + "] Models already prewarmed, skipping");
        return;
    }
    // Only downloaded may be prewarmed; every other state but prewarmed, loaded included, throws.
    if (state != ModelState::downloaded)
        throw KeelwardError("Cannot prewarm in state: " + std::string(description(state)));
    setState(ModelState::prewarming);
    try {
        loader_->load(path, true);
    } catch (const std::exception& e) {
        // The state goes to unloaded rather than downloaded, so the next call passes through
        // downloadModels again.
        setState(ModelState::unloaded);
        Logging::error(prefix() + "] Failed to prewarm models: " + e.what());
        throw;
    }
    setState(ModelState::prewarmed);
    Logging::info(prefix() + "] Models prewarmed successfully");
}

void ModelManager::loadModels() {
    if (modelState() == ModelState::unloaded) downloadModels();
    const std::string path = requireModelPath();
    const ModelState state = modelState();
    if (state == ModelState::loaded) {
        Logging::debug(prefix() + "] Models already loaded, skipping");
        return;
    }
    // Loading is allowed from downloaded or prewarmed, so a prewarm may come before a load; busy
    // states throw.
    if (state != ModelState::downloaded && state != ModelState::prewarmed)
        throw KeelwardError("Cannot load in state: " + std::string(description(state)));
    setState(ModelState::loading);
    try {
        loader_->load(path, false);
    } catch (const std::exception& e) {
        setState(ModelState::unloaded);
        Logging::error(prefix() + "] Failed to load models: " + e.what());
        throw;
    }
    setState(ModelState::loaded);
    Logging::info(prefix() + "] Models loaded successfully");
}

void ModelManager::unloadModels() {
    const ModelState state = modelState();
    // Only loaded or prewarmed models are unloaded; otherwise nothing happens. path_ is kept
    // either way.
    if (state != ModelState::loaded && state != ModelState::prewarmed) return;
    setState(ModelState::unloading);
    loader_->unload();
    setState(ModelState::unloaded);
}

void ModelManager::ensureModelsLoaded() {
    if (modelState() == ModelState::loaded) return;
    std::shared_future<void> load;
    std::promise<void> promise;
    bool runsTheLoad = false;
    {
        std::lock_guard lock(coordinatorMutex_);
        // The first caller with no load in flight installs the shared future and runs the load;
        // later callers copy that same future and count themselves as waiting.
        if (!inflightLoad_.valid()) {
            inflightLoad_ = promise.get_future().share();
            runsTheLoad = true;
        }
        load = inflightLoad_;
        if (!runsTheLoad) ++waiting_;
    }
    if (runsTheLoad) {
        try {
            // Checked again because another caller's load may have finished between the fast-path
            // check and taking the coordinator lock.
            if (modelState() != ModelState::loaded) {
                downloadModels();
                loadModels();
            }
            promise.set_value();
        } catch (...) {
            // The exception is stored in the promise, so every waiter's get() rethrows the same
            // failure.
            promise.set_exception(std::current_exception());
        }
        std::lock_guard lock(coordinatorMutex_);
        // Cleared only after the promise is settled, so a caller arriving later starts a fresh
        // load, which lets a failed load be retried.
        inflightLoad_ = {};
    }
    if (!runsTheLoad) {
        load.wait();
        std::lock_guard lock(coordinatorMutex_);
        // waiting_ drops only after the wait ends, so waitingCallers counts callers still blocked
        // on another caller's load.
        --waiting_;
    }
    // The runner calls get() too, so its own failure is rethrown from the promise.
    load.get();
}

std::size_t ModelManager::waitingCallers() const {
    std::lock_guard lock(coordinatorMutex_);
    return waiting_;
}

}  // namespace keelward
