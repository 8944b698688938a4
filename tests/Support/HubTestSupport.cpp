/*
 * Serves a small model hub from the test HTTP server and sets up a test fixture that talks to it.
 * serveRepository splits each file path into its folders and builds one JSON listing per folder,
 * holding only that folder's immediate children. It registers every listing and every file's
 * resolve address as a canned response. HubTest points the registry at the server, unsets token
 * and proxy variables, and installs the manual clock with offline enforcement off; its destructor
 * resets that shared download state and stops the server. waits, requestedPaths and filesBelow
 * read back what a run left on the clock, the server and the disk.
 */
#include "tests/Support/HubTestSupport.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Platform/Testing/SubstituteModels.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"
#include "Sonorin/Shared/ModelRegistryInternal.h"

namespace sonorintest {

namespace fs = std::filesystem;

// For remote "org/repo" and folder "a/b" this gives "/api/models/org/repo/tree/main/a/b". An empty
// folder gives the root listing path, with no trailing slash.
std::string listingPath(const std::string& remote, const std::string& folder) {
    return "/api/models/" + remote + "/tree/main" + (folder.empty() ? "" : "/" + folder);
}

// For remote "org/repo" and file "a/x.bin" this gives "/org/repo/resolve/main/a/x.bin".
std::string resolvePath(const std::string& remote, const std::string& file) {
    return "/" + remote + "/resolve/main/" + file;
}

void serveRepository(testsupport::HttpServer& server, const std::string& remote, const std::vector<HubFile>& files) {
    // folder -> listing entries, in order of first appearance
    std::map<std::string, nlohmann::json> listings;
    // Per folder, the subfolders already given a directory entry, so that a directory shared by
    // several files is listed once.
    std::map<std::string, std::set<std::string>> listed;
    // The root listing exists even for an empty file list, so the root is always served.
    listings[""] = nlohmann::json::array();
    for (const auto& f : files) {
        std::string parent;
        std::size_t start = 0;
        // Walks the path one folder at a time. For "a/b/c.bin", the root gets directory "a", then
        // "a" gets directory "a/b", then "a/b" gets the file entry. Entries carry full paths, not
        // bare names.
        while (true) {
            const std::size_t slash = f.path.find('/', start);
            if (!listings.count(parent)) listings[parent] = nlohmann::json::array();
            if (slash == std::string::npos) {
                nlohmann::json e = {{"type", "file"}, {"path", f.path}};
                // With listSize false the entry has no "size" field, which lets a test serve a
                // file whose listing omits it.
                if (f.listSize) e["size"] = f.content.size();
                // Every file entry gets the same oid value.
                e["oid"] = "0123abcd";
                listings[parent].push_back(e);
                break;
            }
            const std::string dir = f.path.substr(0, slash);
            if (listed[parent].insert(dir).second)
                listings[parent].push_back({{"type", "directory"}, {"path", dir}, {"size", 0}});
            parent = dir;
            start = slash + 1;
        }
        // Each file is served as a text body at its resolve address.
        server.respond(resolvePath(remote, f.path), testsupport::ServedResponse::text(f.content));
    }
    // Listings are registered only after all files are walked, so each one is served complete.
    for (auto& [folder, listing] : listings)
        server.respond(listingPath(remote, folder), testsupport::ServedResponse::json(listing.dump()));
}

std::vector<HubFile> compiledModelFiles(const std::string& folder, const std::string& substituteName) {
    // Switches the backend on as a side effect, so this must run before a downloaded folder is
    // loaded.
    platform::ml::useSubstituteBackend();
    return {{folder + "/coremldata.bin", platform::ml::SubstituteModelRegistry::compiledMarker(substituteName)},
            {folder + "/weights/weight.bin", std::string(64, 'w')}};
}

HubTest::HubTest() {
    // Clears the registry's base URL before REGISTRY_URL is set to this test's server.
    sonorin::ModelRegistry::clearBaseURL();
    home.setEnv("REGISTRY_URL", server.baseUrl());
    // Unsets these variables, so no token or proxy from the machine's environment reaches the
    // requests.
    for (const char* v : {"MODEL_REGISTRY_URL", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN",
                          "https_proxy", "http_proxy"})
        home.setEnv(v, std::nullopt);
    // The download code's retry waits go to the manual clock; waits() reads them back.
    sonorin::DownloadUtils::setClock(&clock);
    sonorin::DownloadUtils::setEnforceOffline(false);
    // A test passes recordProgress as a handler, and each report is appended to progress in
    // arrival order.
    recordProgress = [this](const sonorin::DownloadUtils::DownloadProgress& p) { progress.push_back(p); };
}

HubTest::~HubTest() {
    // Undoes the process-wide download settings so the next test starts clean. The clock pointer
    // is cleared before the clock member is destroyed.
    sonorin::DownloadUtils::setConfig(std::nullopt);
    sonorin::DownloadUtils::setClock(nullptr);
    sonorin::DownloadUtils::setEnforceOffline(false);
    server.stop();
}

std::vector<double> HubTest::waits() const {
    std::vector<double> out;
    // Each recorded sleep is turned into seconds, e.g. a 2 s sleep gives 2.0.
    for (auto d : clock.sleeps()) out.push_back(platform::toSeconds(d));
    return out;
}

std::vector<std::string> HubTest::requestedPaths() const {
    std::vector<std::string> out;
    for (auto& r : server.requests()) out.push_back(r.path);
    return out;
}

fs::path HubTest::modelsDirectory() const { return sonorin::MLModelConfigurationUtils::defaultModelsDirectory(); }

std::vector<std::string> filesBelow(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // A missing folder gives an empty list instead of an error.
    if (!fs::exists(folder, ec)) return out;
    for (auto& e : fs::recursive_directory_iterator(folder))
        if (!e.is_directory()) out.push_back(fs::relative(e.path(), folder).string());
    // Sorting makes comparisons independent of directory iteration order.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace sonorintest
