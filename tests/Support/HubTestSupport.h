#pragma once
#include <stdexcept>
// A small hub on the loopback server: repository trees answered as the hub lists them
// (one listing per folder, immediate children only, files with their sizes) and the
// files behind the resolve addresses; plus a fixture with a fresh home, the manual
// clock for retry waits and no token or proxy in the environment.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "Sonorin/Shared/ModelRegistry.h"
#include "tests/Support/HttpServer.h"
#include "tests/Support/TempHome.h"

namespace sonorintest {

// Runs `f` and returns the error of type E it throws; fails when it throws none.
template <class E, class F>
E expectThrow(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    }
    throw std::runtime_error("the expected error was not thrown");
}


struct HubFile {
    std::string path;     // full path inside the hub repository
    std::string content;  // served at the resolve address
    bool listSize = true; // listed with "size"
};

// The listing path of a hub folder ("" for the root).
std::string listingPath(const std::string& remote, const std::string& folder);
// The resolve path of a hub file.
std::string resolvePath(const std::string& remote, const std::string& file);

// Serves the listings of every folder of `files` and the files themselves.
void serveRepository(testsupport::HttpServer& server, const std::string& remote, const std::vector<HubFile>& files);

// A compiled model folder's files for a hub tree: "<folder>/coremldata.bin" naming a
// substitute model and "<folder>/weights/weight.bin". The substitute backend is put in
// place, so that the downloaded folder loads.
std::vector<HubFile> compiledModelFiles(const std::string& folder, const std::string& substituteName);

class HubTest : public ::testing::Test {
protected:
    HubTest();
    ~HubTest() override;

    // Whole-second waits of the retry loop, in order.
    std::vector<double> waits() const;
    // Paths of the requests the server received, in order.
    std::vector<std::string> requestedPaths() const;
    std::filesystem::path modelsDirectory() const;

    testsupport::TempHome home;
    testsupport::HttpServer server;
    platform::ManualClock clock;
    std::vector<sonorin::DownloadUtils::DownloadProgress> progress;
    sonorin::DownloadUtils::ProgressHandler recordProgress;
};

// Every file below a folder, as paths relative to it, sorted.
std::vector<std::string> filesBelow(const std::filesystem::path& folder);

}  // namespace sonorintest
