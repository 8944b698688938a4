// Snapshots online and offline, and the network state that chooses between them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <system_error>
#include <thread>

#include "Keelward/Hub/HubApi.h"
#include "Keelward/Hub/NetworkMonitor.h"
#include "tests/Keelward/Hub/HubFixture.h"
#include "tests/Support/HostileFiles.h"
#include "tests/Support/MisbehavingHub.h"

namespace keelwardtest {
namespace {

using keelward::EnvironmentError;
using keelward::HubApi;
using keelward::HubClientError;
using testsupport::readFile;
using testsupport::ServedResponse;
using testsupport::writeFile;

class SnapshotTest : public HubTest {};

// Progress counts files, not bytes, so the total is 2. It reports 0.0 as the first transfer
// starts, 0.5 as the second starts and 1.0 at the end. Each file costs a HEAD and then a GET,
// after one listing.
TEST_F(SnapshotTest, TwoFilesWithOverallProgress) {
    serveRepository({{"config.json", "{\"a\":1}"}, {"v1/weights.bin", "0123456789"}});
    auto api = makeApi();
    std::vector<double> fractions;
    std::vector<std::int64_t> totals;
    const auto folder = api.snapshot(repo(), "main", {}, [&](const keelward::Progress& p) {
        fractions.push_back(p.fractionCompleted());
        totals.push_back(p.totalUnitCount());
    });
    EXPECT_EQ(folder, repoFolder());
    EXPECT_EQ(readFile(folder / "v1/weights.bin"), "0123456789");
    // The record starts with the commit line followed by the content's SHA-256 line.
    EXPECT_EQ(readFile(metadataFolder() / "v1/weights.bin.metadata").rfind(kCommit + "\n" + sha256("0123456789") + "\n", 0),
              0u);
    // One report at the start of each transfer, one at the end.
    EXPECT_EQ(fractions, (std::vector<double>{0.0, 0.5, 1.0}));
    EXPECT_EQ(totals, (std::vector<std::int64_t>{2, 2, 2}));
    EXPECT_EQ(methodsAndPaths(),
              (std::vector<std::string>{"GET " + listingPath(), "HEAD " + resolvePath("config.json"),
                                        "GET " + resolvePath("config.json"), "HEAD " + resolvePath("v1/weights.bin"),
                                        "GET " + resolvePath("v1/weights.bin")}));

    // Again: current by commit, one HEAD per file, no transfer, no progress but the last.
    server.clearLog();
    fractions.clear();
    api.snapshot(repo(), "main", {}, [&](const keelward::Progress& p) { fractions.push_back(p.fractionCompleted()); });
    // Three requests: the listing plus one HEAD per file. The recorded commit matches, so no GET
    // is made.
    EXPECT_EQ(server.requestCount(), 3u);
    EXPECT_EQ(fractions, std::vector<double>{1.0});
}

// A glob matching nothing yields one report with a total of 0. The folder path is returned but
// never created.
TEST_F(SnapshotTest, NoNamesOneReportAndNoFolder) {
    serveRepository({{"config.json", "{}"}});
    auto api = makeApi();
    int calls = 0;
    const auto folder = api.snapshot(repo(), "main", {"*.safetensors"}, [&](const keelward::Progress& p) {
        ++calls;
        EXPECT_EQ(p.totalUnitCount(), 0);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(folder, repoFolder());
    EXPECT_FALSE(std::filesystem::exists(repoFolder()));
}

// The handler fails b.bin's first HEAD with 503 and its second with 429, then serves it normally.
// Each status error ends its snapshot at once. The second run only HEADs a.json because it is
// already current, so a.json sees HEAD, GET, then HEAD.
TEST_F(SnapshotTest, StatusErrorsAreNotRetriedAndTheNextSnapshotSkipsFinishedFiles) {
    serveRepository({{"a.json", "{}"}, {"b.bin", "bbbb"}});
    testsupport::ServedFile b{"bbbb", std::nullopt, sha256("bbbb"), {{"X-Repo-Commit", kCommit}}};
    // The counter sits behind a shared_ptr captured by value, so the handler owns it however long
    // the server keeps the handler.
    auto headsOfB = std::make_shared<std::atomic<int>>(0);
    server.handle(resolvePath("b.bin"), [b, headsOfB](const testsupport::RecordedRequest& r) {
        if (r.method == "HEAD") {
            const int n = ++*headsOfB;
            if (n <= 2) return ServedResponse::withStatus(n == 1 ? 503 : 429);
        }
        return testsupport::fileResponse(b, r);
    });
    auto api = makeApi();
    auto first = expectThrow<HubClientError>([&] { api.snapshot(repo(), "main"); });
    EXPECT_EQ(std::string(first.what()), "HTTP error with status code: 503");
    auto second = expectThrow<HubClientError>([&] { api.snapshot(repo(), "main"); });
    EXPECT_EQ(std::string(second.what()), "HTTP error with status code: 429");
    EXPECT_EQ(server.requests(resolvePath("a.json")).size(), 3u);  // HEAD, GET, then HEAD only
    server.clearLog();
    api.snapshot(repo(), "main");
    EXPECT_EQ(methodsAndPaths(), (std::vector<std::string>{"GET " + listingPath(), "HEAD " + resolvePath("a.json"),
                                                           "HEAD " + resolvePath("b.bin"), "GET " + resolvePath("b.bin")}));
    EXPECT_EQ(readFile(repoFolder() / "b.bin"), "bbbb");
}

// Only a regular file of the hub's size counts as a copy of a file, whatever its record
// says: a FIFO or a folder at its name (no reader takes either) is removed, the folder with
// what it holds, and a copy cut short is replaced; the next snapshot transfers that file
// and no other. What cannot be removed is refused, naming it.
TEST_F(SnapshotTest, AFifoAFolderOrACopyCutShortAtAFilesNameIsTransferredAgain) {
    const std::vector<HubFile> files = {
        {"config.json", "{\"a\":1}"}, {"metadata.json", "[]"}, {"weights/weight.bin", "0123456789"}};
    serveRepository(files);
    auto api = makeApi();
    api.snapshot(repo(), "main");
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> place;
        const char* logged;  // nullptr: nothing said
    } standIns[] = {
        {"a FIFO", testsupport::makeFifo, "a FIFO stood where the file belongs"},
        {"a folder",
         [](const std::filesystem::path& at) { writeFile(at / "inner/held.bin", "held"); },
         "a folder stood where the file belongs"},
        {"a copy cut short", [](const std::filesystem::path& at) { writeFile(at, "{"); }, nullptr},
    };
    for (const auto& file : files) {
        for (const auto& standIn : standIns) {
            SCOPED_TRACE(file.name + " replaced by " + standIn.name);
            const std::filesystem::path at = repoFolder() / file.name;
            std::filesystem::remove(at);
            standIn.place(at);
            server.clearLog();
            log.clear();
            api.snapshot(repo(), "main");
            // symlink_status makes a symlink to a regular file fail this check.
            ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(at)));
            EXPECT_EQ(readFile(at), file.content);
            std::vector<std::string> transfers;
            // Only GETs under the resolve prefix count as transfers, and exactly one is expected:
            // the replaced file's.
            for (const auto& request : methodsAndPaths())
                if (request.rfind("GET " + resolvePath(""), 0) == 0) transfers.push_back(request);
            EXPECT_EQ(transfers, std::vector<std::string>{"GET " + resolvePath(file.name)});
            // The expected message must appear in the log. For the cut-short copy, whose logged is
            // nullptr, both sides are false.
            EXPECT_EQ(standIn.logged != nullptr && log.contains(standIn.logged), standIn.logged != nullptr);
        }
    }

    std::filesystem::remove(repoFolder() / "metadata.json");
    writeFile(repoFolder() / "metadata.json/inner/held.bin", "held");
    // The check runs only when the helper actually made the inner file unremovable. The error must
    // name the folder and give the message for the held error code.
    testsupport::Unremovable held(repoFolder() / "metadata.json/inner/held.bin");
    if (held.holds()) {
        auto e = expectThrow<HubClientError>([&] { api.snapshot(repo(), "main"); });
        EXPECT_EQ(e.kind(), HubClientError::Kind::fileSystemError);
        EXPECT_EQ(std::string(e.what()), "File system error: Cannot remove a folder standing where a file belongs (" +
                                             (repoFolder() / "metadata.json").string() + "): " +
                                             std::error_code(held.error(), std::generic_category()).message());
    }
}

// The whole listing is checked before any file request, so a.json, listed first, is never fetched,
// and only the listing request is made.
TEST_F(SnapshotTest, HostileListedNameFailsBeforeAnyFile) {
    serveRepository({{"a.json", "{}"}});
    server.respond(listingPath(), ServedResponse::json(R"({"siblings":[{"rfilename":"a.json"},{"rfilename":"../../x"}]})"));
    auto api = makeApi();
    auto e = expectThrow<EnvironmentError>([&] { api.snapshot(repo(), "main"); });
    EXPECT_EQ(e.message(), "Refusing unsafe file name from the hub: ../../x");
    EXPECT_EQ(server.requestCount(), 1u);
}

// b.bin's GET is held at the gate. The fifth request (listing, HEAD a, GET a, HEAD b, GET b) is
// that held GET, so the stop arrives mid-transfer.
TEST_F(SnapshotTest, CancelledDuringTheSecondFileKeepsTheFirst) {
    serveRepository({{"a.json", "{}"}, {"b.bin", "bbbb"}});
    auto gate = std::make_shared<testsupport::Gate>();
    testsupport::ServedFile b{"bbbb", std::nullopt, "etag-b", {{"X-Repo-Commit", kCommit}}};
    // The script owns what it uses: the cancelled client does not wait for the server,
    // which may still be choosing this answer when the test body has returned.
    server.handle(resolvePath("b.bin"), [b, gate](const testsupport::RecordedRequest& r) {
        auto response = testsupport::fileResponse(b, r);
        if (r.method == "GET") response.gate = gate;
        return response;
    });
    auto api = makeApi();
    std::stop_source stop;
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            // The arguments are: no globs, no progress callback, and the stop token.
            api.snapshot(repo(), "main", {}, {}, stop.get_token());
        } catch (...) {
            error = std::current_exception();
        }
    });
    ASSERT_TRUE(server.waitForRequests(5));
    stop.request_stop();
    worker.join();
    // The gate opens only after join, which shows the client returned while the server still held
    // its answer.
    gate->open();
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const platform::HttpError& e) {
        EXPECT_EQ(e.kind(), platform::HttpError::Kind::cancelled);
    }
    EXPECT_EQ(readFile(repoFolder() / "a.json"), "{}");
    EXPECT_TRUE(std::filesystem::exists(metadataFolder() / "a.json.metadata"));
    EXPECT_FALSE(std::filesystem::exists(repoFolder() / "b.bin"));
    EXPECT_FALSE(std::filesystem::exists(metadataFolder() / "b.bin.metadata"));
    // The partial download stays beside the records under a name built from the file name and its
    // etag, while the finished a.json keeps its record.
    EXPECT_TRUE(std::filesystem::exists(metadataFolder() / "b.bin.etag-b.incomplete"));
}

TEST_F(SnapshotTest, CancelledBetweenFilesThrowsInsteadOfReturningTheFolder) {
    serveRepository({{"a.json", "{}"}, {"b.bin", "bbbb"}});
    auto api = makeApi();
    std::stop_source stop;
    // The stop arrives while the first file's transfer reports its progress; the file
    // itself completes, and the snapshot must not then hand back a half-filled folder.
    auto e = expectThrow<platform::HttpError>(
        [&] { api.snapshot(repo(), "main", {}, [&](const keelward::Progress&) { stop.request_stop(); }, stop.get_token()); });
    EXPECT_EQ(e.kind(), platform::HttpError::Kind::cancelled);
    EXPECT_FALSE(std::filesystem::exists(repoFolder() / "b.bin"));
}

// Offline, every local file is verified whatever the globs, since "*.nothing" still reaches every
// error below. Hidden folders such as the metadata cache are not counted as files, and the
// missing-record message names the file without its folder.
TEST_F(SnapshotTest, OfflineVerification) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& repo, const std::filesystem::path& meta)> setUp;
        std::optional<std::string> error;  // nullopt: passes
    };
    const std::string weights = "weights";
    const std::vector<Case> cases = {
        {"no folder", [](auto&, auto&) {}, "Offline mode error: Repository not available locally"},
        {"only the cache folder", [](auto&, auto& meta) { writeFile(meta / "a.json.metadata", "c\ne\n1.0\n"); },
         "Offline mode error: No files available locally for this repository"},
        {"file without record", [](auto& repo, auto&) { writeFile(repo / "sub/a.json", "{}"); },
         "Offline mode error: Metadata not available for a.json"},
        {"content altered under a hash etag",
         [&](auto& repo, auto& meta) {
             writeFile(repo / "w.bin", "altered");
             writeFile(meta / "w.bin.metadata", kCommit + "\n" + sha256(weights) + "\n1.0\n");
         },
         "File integrity check failed: Hash mismatch for w.bin"},
        {"40-hex etag is not hashed",
         [&](auto& repo, auto& meta) {
             writeFile(repo / "w.bin", "altered");
             writeFile(meta / "w.bin.metadata", kCommit + "\n" + kOtherCommit + "\n1.0\n");
         },
         std::nullopt},
        {"hash etag matches",
         [&](auto& repo, auto& meta) {
             writeFile(repo / "sub/w.bin", weights);
             writeFile(meta / "sub/w.bin.metadata", kCommit + "\n" + sha256(weights) + "\n1.0\n");
             writeFile(repo / ".hidden/x", "not checked");
         },
         std::nullopt},
    };
    auto api = makeApi(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(repoFolder());
        c.setUp(repoFolder(), metadataFolder());
        try {
            EXPECT_EQ(api.snapshot(repo(), "main", {"*.nothing"}), repoFolder());
            EXPECT_FALSE(c.error);
        } catch (const EnvironmentError& e) {
            ASSERT_TRUE(c.error) << e.what();
            EXPECT_EQ(e.what(), *c.error);
        }
    }
    // Offline mode makes no request for any case.
    EXPECT_EQ(server.requestCount(), 0u);
}

// The local copy exists and the listing answers 500, so an online attempt throws after exactly one
// request. A fresh NetworkStateActor starts online. An unsatisfied path means offline unless
// CI_DISABLE_NETWORK_MONITOR is exactly "1".
TEST_F(SnapshotTest, NetworkStateChoosesTheMode) {
    writeFile(repoFolder() / "a.json", "{}");
    writeFile(metadataFolder() / "a.json.metadata", kCommit + "\netag\n1.0\n");
    server.respond(listingPath(), ServedResponse::withStatus(500));
    keelward::NetworkStateActor fresh;
    EXPECT_FALSE(fresh.shouldUseOfflineMode());

    struct Case {
        bool satisfied;
        std::optional<std::string> variable;
        bool offline;
    };
    const std::vector<Case> cases = {
        {true, std::nullopt, false}, {false, std::nullopt, true}, {false, "1", false},
        {false, "true", true},       {false, "0", true},          {false, "", true},
    };
    // No forced mode, so each snapshot asks the shared monitor.
    auto api = makeApi(std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable.value_or("unset") + (c.satisfied ? " connected" : " unsatisfied"));
        home.setEnv("CI_DISABLE_NETWORK_MONITOR", c.variable);
        reportNetworkPath(c.satisfied, true, true);
        EXPECT_EQ(keelward::NetworkMonitor::shared().state()->shouldUseOfflineMode(), c.offline);
        server.clearLog();
        if (c.offline) {
            EXPECT_EQ(api.snapshot(repo(), "main"), repoFolder());
            EXPECT_EQ(server.requestCount(), 0u);
        } else {
            EXPECT_THROW(api.snapshot(repo(), "main"), HubClientError);
            EXPECT_EQ(server.requestCount(), 1u);
        }
    }
    // A forced online client asks the hub even without a connection.
    home.setEnv("CI_DISABLE_NETWORK_MONITOR", std::nullopt);
    reportNetworkPath(false);
    server.clearLog();
    // makeApi(false) forces online regardless of the path state.
    EXPECT_THROW(makeApi(false).snapshot(repo(), "main"), HubClientError);
    EXPECT_EQ(server.requestCount(), 1u);
    // The facade never forces a mode.
    keelward::HubApiWrapper wrapper(home.path() / "hub", std::string(), server.baseUrl());
    // With the mode unset and the path unsatisfied, the wrapper returns the local folder.
    EXPECT_EQ(wrapper.snapshot(repo(), "main"), repoFolder());
}

TEST_F(SnapshotTest, ConfigurationFileOfASnapshot) {
    writeFile(home.path() / "c/config.json", R"({"model_type": "whisper"})");
    EXPECT_NO_THROW(HubApi::configuration(home.path() / "c/config.json"));
    writeFile(home.path() / "c/list.json", "[1]");
    auto e = expectThrow<HubClientError>([&] { HubApi::configuration(home.path() / "c/list.json"); });
    // Any JSON that is not an object, even from a local file, fails with the server-response parse
    // message.
    EXPECT_EQ(std::string(e.what()), "Failed to parse server response.");
}

// The walk skips hidden files and folders at any depth, and a missing folder yields an empty list
// instead of throwing.
TEST_F(SnapshotTest, FileWalkSkipsHiddenEntries) {
    writeFile(repoFolder() / "a.json", "1");
    writeFile(repoFolder() / "sub/b.bin", "2");
    writeFile(repoFolder() / ".cache/huggingface/download/a.json.metadata", "3");
    writeFile(repoFolder() / "sub/.hidden", "4");
    auto files = keelward::getFileUrls(repoFolder());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::filesystem::path>{repoFolder() / "a.json", repoFolder() / "sub/b.bin"}));
    EXPECT_TRUE(keelward::getFileUrls(home.path() / "missing").empty());
}

}  // namespace
}  // namespace keelwardtest
