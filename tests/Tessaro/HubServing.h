#pragma once
// A scripted hub for the recogniser's tests: repository listings and files on the
// loopback server, and a network state that always reports a connection.
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "Keelward/Hub/NetworkMonitor.h"
#include "tests/Support/HttpServer.h"
#include "tests/Support/Sha256.h"

namespace tessarotest {

inline const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

struct ServedHubFile {
    std::string name;
    std::string content;
};

using testsupport::sha256Hex;

inline void serveHubRepository(testsupport::HttpServer& server, const std::string& repo,
                               const std::vector<ServedHubFile>& files) {
    nlohmann::json siblings = nlohmann::json::array();
    for (const auto& f : files) siblings.push_back({{"rfilename", f.name}});
    server.respond("/api/models/" + repo + "/revision/main",
                   testsupport::ServedResponse::json(nlohmann::json{{"siblings", siblings}, {"sha", kCommit}}.dump()));
    for (const auto& f : files) {
        testsupport::ServedFile served;
        served.content = f.content;
        served.etag = sha256Hex(f.content);
        served.headers = {{"X-Repo-Commit", kCommit}};
        server.serveFile("/" + repo + "/resolve/main/" + f.name, served);
    }
}

// Network paths that always report a connection, for every monitor made from now on.
class ConnectedPaths final : public keelward::PathSource {
public:
    void start(std::function<void(const platform::NetworkPath&)> handler) override {
        handler(platform::NetworkPath{true, false, false});
    }
    void cancel() override {}
    static void install() {
        static std::once_flag once;
        std::call_once(once, [] {
            keelward::NetworkMonitor::setPathSourceFactory([] { return std::make_unique<ConnectedPaths>(); });
        });
    }
};

}  // namespace tessarotest
