#pragma once
// A scripted hub on the loopback server (listings, HEAD facts, files with Range), a
// fresh home without hub variables, the manual clock, a captured log and a network
// state the test reports by hand.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Keelward/Hub/HubApi.h"
#include "Platform/Core/Clock.h"
#include "tests/Support/HttpServer.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/TempHome.h"

namespace keelwardtest {

inline const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
inline const std::string kOtherCommit = "fedcba9876543210fedcba9876543210fedcba98";
inline const std::string kRepoId = "Quorvel/tessaro-coreml";

template <class E, class F>
E expectThrow(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    }
    throw std::runtime_error("the expected error was not thrown");
}

// An answer with these headers and body.
inline testsupport::ServedResponse answer(int status, testsupport::HeaderList headers, std::string body = "") {
    auto r = testsupport::ServedResponse::text(std::move(body), status);
    r.headers = std::move(headers);
    return r;
}

struct HubFile {
    std::string name;
    std::string content;
    std::string etag = {};  // "" = SHA-256 of the content
    std::string commit = kCommit;
};

// Sends a path report to every monitor started since the test began.
void reportNetworkPath(bool satisfied, bool expensive = false, bool constrained = false);

std::string sha256(const std::string& bytes);

class HubTest : public ::testing::Test {
protected:
    HubTest();
    ~HubTest() override;

    keelward::HubApi makeApi(std::optional<bool> offline = false, std::optional<std::string> token = std::string());
    keelward::Repo repo() const { return keelward::Repo{kRepoId, keelward::RepoType::models}; }
    std::string resolvePath(const std::string& name, const std::string& revision = "main") const;
    std::string listingPath(const std::string& revision = "main") const;
    // The listing of `files` and each file behind its resolve path.
    void serveRepository(const std::vector<HubFile>& files, const std::string& revision = "main");
    void serveFile(const HubFile& file, const std::string& revision = "main");
    std::filesystem::path repoFolder() const;
    std::filesystem::path metadataFolder() const { return repoFolder() / ".cache/huggingface/download"; }
    std::vector<std::string> methodsAndPaths() const;

    testsupport::TempHome home;
    testsupport::HttpServer server;
    platform::ManualClock clock;
    testsupport::LogCapture log;
};

}  // namespace keelwardtest
