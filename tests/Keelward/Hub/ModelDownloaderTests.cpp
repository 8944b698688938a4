// The model downloader over the scripted hub, and the model manager's state machine.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "Keelward/Hub/Logging.h"
#include "Keelward/Hub/ModelDownloader.h"
#include "Keelward/Hub/ModelManager.h"
#include "tests/Keelward/Hub/HubFixture.h"

namespace keelwardtest {
namespace {

using keelward::ModelDownloader;
using keelward::ModelDownloaderError;
using keelward::ModelInfo;
using keelward::ModelState;
using testsupport::writeFile;

// Builds downloaders against the loopback hub and records every state callback they make, in
// order.
class ModelDownloaderTest : public HubTest {
protected:
    // The hub root is home/hub and the endpoint is the loopback server on revision main; a given
    // modelFolder is searched before the cache.
    std::shared_ptr<ModelDownloader> makeDownloader(std::optional<std::string> modelFolder = std::nullopt) {
        keelward::ModelDownloadConfig config{(home.path() / "hub").string(), kRepoId, std::string(), modelFolder, false,
                                             server.baseUrl(), "main"};
        auto d = std::make_shared<ModelDownloader>(config);
        // Every HubApi the downloader creates gets the fixture's clock; the lambda captures this,
        // so the downloader must not outlive the fixture.
        d->configureHub = [this](keelward::HubApi& hub) { hub.clock = &clock; };
        return d;
    }
    // Version "v", variant "a", name "n", so this model lives under n/v/a, as the modelURL check
    // below shows.
    const ModelInfo info{"v", "a", "n", platform::ml::ComputeUnits::cpuOnly};
    std::vector<ModelState> states;
    std::function<void(ModelState)> recordState = [this](ModelState s) { states.push_back(s); };
};

TEST_F(ModelDownloaderTest, ModelInfoTexts) {
    const ModelInfo decoder{"large", std::nullopt, "text-decoder", platform::ml::ComputeUnits::all};
    EXPECT_EQ(decoder.downloadPattern(), "text-decoder/large/*/*");
    const ModelInfo encoder{std::nullopt, "int8", "encoder", platform::ml::ComputeUnits::cpuAndNeuralEngine};
    EXPECT_EQ(encoder.description(), "encoder/int8");
    EXPECT_EQ(encoder.debugDescription(),
              "ModelInfo(name: encoder, version: nil, variant: int8, computeUnit: cpuAndNeuralEngine)");
    const ModelInfo bare{std::nullopt, std::nullopt, "n", platform::ml::ComputeUnits::all};
    EXPECT_EQ(bare.downloadPattern(), "n/*/*/*");
    EXPECT_EQ(bare.modelURL("/base"), std::filesystem::path("/base/n"));
    EXPECT_EQ(info.modelURL("/base"), std::filesystem::path("/base/n/v/a"));
    EXPECT_EQ(info.findBaseFolder("/x/n/v/a/TextDecoder.mlmodelc"), std::filesystem::path("/x"));
    EXPECT_EQ(info.findBaseFolder("/x/m/v/a"), std::nullopt);
}

// A model already in the given folder is returned without asking the server and without any state
// callback.
TEST_F(ModelDownloaderTest, GivenFolderFirstWithoutRequestOrCallback) {
    writeFile(home.path() / "given/n/v/a/TextDecoder.mlmodelc/coremldata.bin", "x");
    auto d = makeDownloader((home.path() / "given").string());
    EXPECT_EQ(d->resolveModel("TextDecoder", info, std::nullopt, std::nullopt, true, recordState),
              home.path() / "given/n/v/a/TextDecoder.mlmodelc");
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(states.empty());
}

// The final boolean turns downloading on or off, and the same downloader is used offline, then
// online, then offline again.
TEST_F(ModelDownloaderTest, CacheStepWorksOfflineAndDownloadsOtherwise) {
    auto d = makeDownloader();
    // Nothing cached, download disabled: the cache step's failure is dropped.
    auto e = expectThrow<ModelDownloaderError>(
        [&] { d->resolveModel("TextDecoder", info, std::nullopt, std::nullopt, false, recordState); });
    EXPECT_EQ(std::string(e.what()), "No model found for TextDecoder (download disabled)");
    EXPECT_EQ(server.requestCount(), 0u);  // the cache step asks no one
    EXPECT_TRUE(states.empty());

    // Download: downloading, then downloaded.
    serveRepository({{"n/v/a/TextDecoder.mlmodelc/coremldata.bin", "model"},
                     {"n/v/a/TextDecoder.mlmodelc/weights/weight.bin", "w"},
                     {"n/v/b/Other.mlmodelc/coremldata.bin", "other"}});
    // Only files under n/v/a are fetched; the n/v/b sibling in the listing stays on the server.
    const auto url = d->resolveModel("TextDecoder", info, std::nullopt, std::nullopt, true, recordState);
    EXPECT_EQ(url, repoFolder() / "n/v/a/TextDecoder.mlmodelc");
    EXPECT_EQ(states, (std::vector<ModelState>{ModelState::downloading, ModelState::downloaded}));
    EXPECT_FALSE(std::filesystem::exists(repoFolder() / "n/v/b"));

    // Cached now: one "downloaded", and still no request.
    server.clearLog();
    states.clear();
    // resolveModelPath returns the same location as a string; a cache hit still reports downloaded
    // once.
    EXPECT_EQ(d->resolveModelPath("TextDecoder", info, std::nullopt, std::nullopt, false, recordState), url.string());
    EXPECT_EQ(states, std::vector<ModelState>{ModelState::downloaded});
    EXPECT_EQ(server.requestCount(), 0u);
}

// A failed listing reports downloading but never downloaded, and the hub's error reaches the
// caller unchanged.
TEST_F(ModelDownloaderTest, FailedDownloadReportsOnlyDownloading) {
    server.respond(listingPath(), testsupport::ServedResponse::withStatus(500));
    auto d = makeDownloader();
    auto e = expectThrow<keelward::HubClientError>(
        [&] { d->resolveModel("TextDecoder", info, std::nullopt, std::nullopt, true, recordState); });
    EXPECT_EQ(std::string(e.what()), "HTTP error with status code: 500");
    EXPECT_EQ(states, std::vector<ModelState>{ModelState::downloading});

    // The listing succeeds but holds nothing for TextDecoder under n/v/a, so the message lacks the
    // "(download disabled)" suffix; an empty state callback is accepted.
    serveRepository({{"n/v/a/Elsewhere.mlmodelc/coremldata.bin", "model"}});
    auto missing = expectThrow<ModelDownloaderError>(
        [&] { d->resolveModel("TextDecoder", info, std::nullopt, std::nullopt, true, {}); });
    EXPECT_EQ(std::string(missing.what()), "No model found for TextDecoder");
}

TEST_F(ModelDownloaderTest, OfflineDownloadModelMatchesTheCache) {
    auto d = makeDownloader();
    keelward::Logging::updateLogLevel(keelward::Logging::LogLevel::debug);
    // With the offline flag set, downloadModel only searches the cache, so no request is made.
    auto e = expectThrow<ModelDownloaderError>([&] { d->downloadModel(info, std::nullopt, true); });
    EXPECT_EQ(std::string(e.what()), "No models found matching \"n/v/a/*\" in " + kRepoId);
    EXPECT_EQ(server.requestCount(), 0u);
    // The level is reset so later tests capture no debug lines.
    keelward::Logging::updateLogLevel(keelward::Logging::LogLevel::none);
    EXPECT_EQ(log.messages().front(),
              "[ModelDownloader] Searching for models matching \"n/v/a/*\" in Repo(id: \"" + kRepoId + "\", type: models)");
}

TEST_F(ModelDownloaderTest, ResolveRepo) {
    auto d = makeDownloader();
    // Empty patterns resolve to the repository folder even with nothing cached, while "*" requires
    // a local match.
    EXPECT_EQ(d->resolveRepo({}, std::nullopt, false), repoFolder());
    EXPECT_EQ(d->localRepoLocation(), repoFolder());
    auto e = expectThrow<ModelDownloaderError>([&] { d->resolveRepo({"*"}, std::nullopt, false); });
    EXPECT_EQ(std::string(e.what()), "No local models found for repo '" + kRepoId + "' and download is disabled.");

    serveRepository({{"TextDecoder/large/x.bin", "x"}, {"Other/y.bin", "y"}});
    int reports = 0;
    // The two patterns overlap, and the progress callback must fire at least once while Other
    // stays out of the folder.
    EXPECT_EQ(d->resolveRepo({"TextDecoder/large/*/*", "TextDecoder/large/*"}, std::nullopt, true,
                             [&](const keelward::Progress&) { ++reports; }),
              repoFolder());
    EXPECT_GT(reports, 0);
    EXPECT_FALSE(std::filesystem::exists(repoFolder() / "Other"));
    server.clearLog();
    // Once downloaded, an offline resolve finds the files in the cache and sends nothing.
    EXPECT_EQ(d->resolveRepo({"TextDecoder/large/*/*"}, std::nullopt, false), repoFolder());
    EXPECT_EQ(server.requestCount(), 0u);
    // Other was never downloaded, so this match comes from the served listing, not from disk.
    EXPECT_EQ(d->fetchFilenames({"Other/*"}), std::vector<std::string>{"Other/y.bin"});
}

// ---- manager -----------------------------------------------------------------------

class ScriptedLoader : public keelward::ModelLoader {
public:
    // Returned by modelFolder; when set, the manager skips its download step in the tests below.
    std::optional<std::string> folder;
    std::string resolvedPath = "/models/set";
    // Runs inside resolveModels, so a test can block the download there or call back into the
    // manager mid-download.
    std::function<void()> onResolve;
    // Rethrown by load after the call is recorded, so a failed load still appears in calls.
    std::exception_ptr loadError;
    std::vector<std::string> calls;
    std::mutex mutex;

    std::optional<std::string> modelFolder() const override { return folder; }
    std::string resolveModels(ModelDownloader&, const keelward::ProgressHandler&) override {
        record("resolve");
        if (onResolve) onResolve();
        return resolvedPath;
    }
    void load(const std::string& path, bool prewarm) override {
        record("load " + path + (prewarm ? " prewarm" : ""));
        if (loadError) std::rethrow_exception(loadError);
    }
    void unload() override { record("unload"); }
    // Both test threads may reach the loader, so every entry goes through this lock.
    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
};

class ModelManagerTest : public HubTest {
protected:
    ModelManagerTest() {
        manager.setModelStateCallback(
            [this](ModelState a, ModelState b) { transitions.emplace_back(std::string(keelward::description(a)) + "->" +
                                                                          std::string(keelward::description(b))); });
    }
    std::shared_ptr<ScriptedLoader> loader = std::make_shared<ScriptedLoader>();
    // The default config is never used for a download, because resolveModels ignores the
    // downloader it is given.
    keelward::ModelManager manager{loader, std::make_shared<ModelDownloader>(keelward::ModelDownloadConfig{})};
    std::vector<std::string> transitions;
};

// The first caller blocks inside resolve. The second arrives while the state is downloading and
// waits instead of starting its own load. After the release, resolve and load have each run once,
// and a third call on the loaded manager touches neither the loader nor the log.
TEST_F(ModelManagerTest, TwoConcurrentEnsureCallsShareOneLoad) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    loader->onResolve = [&] {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
    };
    std::exception_ptr firstError, secondError;
    std::thread first([&] {
        try {
            manager.ensureModelsLoaded();
        } catch (...) {
            firstError = std::current_exception();
        }
    });
    while (manager.modelState() != ModelState::downloading) std::this_thread::yield();
    std::thread second([&] {
        try {
            manager.ensureModelsLoaded();
        } catch (...) {
            secondError = std::current_exception();
        }
    });
    while (manager.waitingCallers() != 1) std::this_thread::yield();
    {
        std::lock_guard lock(m);
        // Setting the flag under m lets the waiting predicate see it when notified.
        release = true;
    }
    cv.notify_all();
    first.join();
    second.join();
    EXPECT_FALSE(firstError);
    EXPECT_FALSE(secondError);
    EXPECT_EQ(loader->calls, (std::vector<std::string>{"resolve", "load /models/set"}));
    EXPECT_EQ(transitions, (std::vector<std::string>{"Unloaded->Downloading", "Downloading->Downloaded",
                                                     "Downloaded->Loading", "Loading->Loaded"}));
    log.clear();
    manager.ensureModelsLoaded();
    EXPECT_EQ(loader->calls.size(), 2u);
    EXPECT_TRUE(log.entries().empty());
}

// One failed attempt is shared: both callers get its message, the loader sees one resolve and one
// load (2 calls), and the state returns to unloaded. The next call runs the full pair again,
// bringing calls to 4.
TEST_F(ModelManagerTest, FailedLoadReachesEveryWaiterAndTheNextCallTriesAgain) {
    loader->loadError = std::make_exception_ptr(std::runtime_error("no weights"));
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    loader->onResolve = [&] {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
    };
    std::vector<std::string> errors(2);
    std::thread first([&] {
        try {
            manager.ensureModelsLoaded();
        } catch (const std::exception& e) {
            errors[0] = e.what();
        }
    });
    while (manager.modelState() != ModelState::downloading) std::this_thread::yield();
    std::thread second([&] {
        try {
            manager.ensureModelsLoaded();
        } catch (const std::exception& e) {
            errors[1] = e.what();
        }
    });
    while (manager.waitingCallers() != 1) std::this_thread::yield();
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    first.join();
    second.join();
    EXPECT_EQ(errors, (std::vector<std::string>{"no weights", "no weights"}));
    EXPECT_EQ(loader->calls.size(), 2u);
    EXPECT_EQ(manager.modelState(), ModelState::unloaded);
    loader->loadError = nullptr;
    manager.ensureModelsLoaded();
    EXPECT_EQ(loader->calls.size(), 4u);
    EXPECT_TRUE(manager.isLoaded());
}

// With a folder, prewarming skips the download, goes straight from Unloaded to Downloaded, and
// loads with the prewarm flag. A Specialized model is not available yet, and a later load starts
// from Specialized, not Unloaded.
TEST_F(ModelManagerTest, PrewarmWithAFolderThenLoad) {
    loader->folder = "/given";
    manager.prewarmModels();
    EXPECT_EQ(transitions, (std::vector<std::string>{"Unloaded->Downloaded", "Downloaded->Specializing",
                                                     "Specializing->Specialized"}));
    EXPECT_FALSE(manager.isAvailable());
    manager.prewarmModels();  // skipped
    transitions.clear();
    manager.loadModels();
    EXPECT_EQ(transitions, (std::vector<std::string>{"Specialized->Loading", "Loading->Loaded"}));
    EXPECT_EQ(loader->calls, (std::vector<std::string>{"load /given prewarm", "load /given"}));
    // Prewarming a loaded model is refused, and the refusal leaves the state at loaded.
    auto e = expectThrow<keelward::KeelwardError>([&] { manager.prewarmModels(); });
    EXPECT_EQ(std::string(e.what()), "Cannot prewarm in state: Loaded");
    EXPECT_EQ(manager.modelState(), ModelState::loaded);

    keelward::Logging::updateLogLevel(keelward::Logging::LogLevel::debug);
    log.clear();
    manager.downloadModels();
    keelward::Logging::updateLogLevel(keelward::Logging::LogLevel::none);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"[ModelManager] Models already downloaded (state: Loaded), skipping download"});
    // Unloading from loaded reaches the loader and returns the state to unloaded.
    manager.unloadModels();
    EXPECT_EQ(manager.modelState(), ModelState::unloaded);
    EXPECT_EQ(loader->calls.back(), "unload");
}

// A subclass logs under its own name.
class WhisperModels : public keelward::ModelManager {
public:
    using ModelManager::ModelManager;
};

// Both managers share one loader and downloader; each log line begins with the dynamic type's
// name.
TEST_F(ModelManagerTest, ASubclassLogsUnderItsOwnName) {
    loader->folder = "/given";
    WhisperModels sub(loader, manager.downloader());
    keelward::Logging::updateLogLevel(keelward::Logging::LogLevel::debug);
    log.clear();
    sub.downloadModels();
    manager.downloadModels();
    keelward::Logging::updateLogLevel(keelward::Logging::LogLevel::none);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"[WhisperModels] modelFolder is set, skipping download",
                                                        "[ModelManager] modelFolder is set, skipping download"}));
}

// Re-entering through onResolve probes the states the manager passes through during a download.
TEST_F(ModelManagerTest, StatesThatRefuse) {
    // A load while the download runs, before any path is known: the missing path wins.
    loader->onResolve = [this] {
        // During the first download no path exists yet, and that check is made before the state
        // check.
        auto e = expectThrow<keelward::KeelwardError>([&] { manager.loadModels(); });
        EXPECT_EQ(std::string(e.what()), "No model path available. Call downloadModels() first, or provide modelFolder.");
    };
    manager.downloadModels();
    EXPECT_EQ(manager.modelState(), ModelState::downloaded);
    EXPECT_TRUE(manager.isAvailable());
    // The last loader call stays "resolve", so unloading in downloaded never reaches the loader.
    manager.unloadModels();  // nothing happens in "downloaded"
    EXPECT_EQ(loader->calls.back(), "resolve");

    // A failed load goes back to "unloaded" and keeps the path; the next load downloads
    // again, and a load from within that download is refused by its state.
    loader->loadError = std::make_exception_ptr(std::runtime_error("bad"));
    // The loader's own exception type reaches the caller, not a KeelwardError.
    EXPECT_THROW(manager.loadModels(), std::runtime_error);
    EXPECT_EQ(manager.modelState(), ModelState::unloaded);
    loader->loadError = nullptr;
    loader->onResolve = [this] {
        // This time a path exists, so the refusal comes from the downloading state instead.
        auto e = expectThrow<keelward::KeelwardError>([&] { manager.loadModels(); });
        EXPECT_EQ(std::string(e.what()), "Cannot load in state: Downloading");
    };
    manager.loadModels();
    EXPECT_TRUE(manager.isLoaded());

    // A failed download returns to "unloaded" and passes the error on.
    keelward::ModelManager other(loader, manager.downloader());
    loader->onResolve = [] { throw std::runtime_error("offline"); };
    EXPECT_THROW(other.downloadModels(), std::runtime_error);
    EXPECT_EQ(other.modelState(), ModelState::unloaded);
}

}  // namespace
}  // namespace keelwardtest
