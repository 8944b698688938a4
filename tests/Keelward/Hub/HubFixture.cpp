/*
 * Backs the hub test fixture. It swaps the network monitor's path source for one whose handlers
 * sit in a process-wide registry, so a test sets the network state by calling reportNetworkPath.
 * It also scripts the loopback server with repository listings and files. HubTest clears the hub
 * variables in its temporary home, installs the source factory once per process, and reports a
 * satisfied path both when a test starts and when it ends, so no test inherits an offline state.
 * makeApi gives each API the fixture's manual clock, and methodsAndPaths turns the server's
 * request log into "METHOD path" strings for comparison.
 */
#include "tests/Keelward/Hub/HubFixture.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "Keelward/Hub/NetworkMonitor.h"
#include "tests/Support/Sha256.h"

namespace keelwardtest {

namespace {

// Handlers are keyed by the address of the source that started them; the mutex serializes start,
// cancel and the copy taken in reportNetworkPath.
struct Registry {
    std::mutex mutex;
    std::vector<std::pair<const void*, std::function<void(const platform::NetworkPath&)>>> handlers;
};
// A function-local static, built on first use and shared by every source and every test in the
// process.
Registry& registry() {
    static Registry r;
    return r;
}

class SubstituteSource final : public keelward::PathSource {
public:
    // Cancelling on destruction drops the entry keyed by this address, so no handler outlives its
    // source.
    ~SubstituteSource() override { cancel(); }
    void start(std::function<void(const platform::NetworkPath&)> handler) override {
        std::lock_guard lock(registry().mutex);
        // Removing this source's old entry first makes a second start replace its handler instead
        // of adding another, so each source holds at most one.
        std::erase_if(registry().handlers, [this](const auto& e) { return e.first == this; });
        registry().handlers.emplace_back(this, std::move(handler));
    }
    void cancel() override {
        std::lock_guard lock(registry().mutex);
        std::erase_if(registry().handlers, [this](const auto& e) { return e.first == this; });
    }
};

}  // namespace

// Copies the handlers under the lock and calls them after releasing it, so a handler that starts
// or cancels a source does not lock the same std::mutex again on this thread.
void reportNetworkPath(bool satisfied, bool expensive, bool constrained) {
    std::vector<std::function<void(const platform::NetworkPath&)>> handlers;
    {
        std::lock_guard lock(registry().mutex);
        for (const auto& e : registry().handlers) handlers.push_back(e.second);
    }
    for (const auto& h : handlers) h(platform::NetworkPath{satisfied, expensive, constrained});
}

std::string sha256(const std::string& bytes) { return testsupport::sha256Hex(bytes); }

HubTest::HubTest() {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HF_TOKEN_PATH", "HF_HOME", "HF_ENDPOINT",
                             "CI_DISABLE_NETWORK_MONITOR", "XDG_DOCUMENTS_DIR"})
        home.setEnv(name, std::nullopt);
    // The factory setter is process-wide, so it is installed once; every NetworkMonitor made
    // afterwards gets a SubstituteSource.
    static std::once_flag once;
    std::call_once(once, [] {
        keelward::NetworkMonitor::setPathSourceFactory([] { return std::make_unique<SubstituteSource>(); });
    });
    reportNetworkPath(true);
}

HubTest::~HubTest() { reportNetworkPath(true); }

keelward::HubApi HubTest::makeApi(std::optional<bool> offline, std::optional<std::string> token) {
    keelward::HubApi api(home.path() / "hub", token, server.baseUrl(), false, offline);
    // The API keeps a pointer to the fixture's clock, so it must not outlive the fixture.
    api.clock = &clock;
    return api;
}

std::string HubTest::resolvePath(const std::string& name, const std::string& revision) const {
    return "/" + kRepoId + "/resolve/" + revision + "/" + name;
}
std::string HubTest::listingPath(const std::string& revision) const {
    return "/api/models/" + kRepoId + "/revision/" + revision;
}

void HubTest::serveFile(const HubFile& file, const std::string& revision) {
    testsupport::ServedFile served;
    served.content = file.content;
    served.etag = file.etag.empty() ? sha256(file.content) : file.etag;
    // Each file reports its own commit here, which may differ from the listing's sha.
    served.headers = {{"X-Repo-Commit", file.commit}};
    server.serveFile(resolvePath(file.name, revision), served);
}

// Example: files a and b give {"siblings":[{"rfilename":"a"},{"rfilename":"b"}],"sha":kCommit};
// the listing's sha is kCommit whatever the files' commit fields say.
void HubTest::serveRepository(const std::vector<HubFile>& files, const std::string& revision) {
    nlohmann::json siblings = nlohmann::json::array();
    for (const auto& f : files) siblings.push_back({{"rfilename", f.name}});
    server.respond(listingPath(revision),
                   testsupport::ServedResponse::json(nlohmann::json{{"siblings", siblings}, {"sha", kCommit}}.dump()));
    for (const auto& f : files) serveFile(f, revision);
}

std::filesystem::path HubTest::repoFolder() const { return home.path() / "hub/models" / kRepoId; }

std::vector<std::string> HubTest::methodsAndPaths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
    return out;
}

}  // namespace keelwardtest
