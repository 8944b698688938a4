// The per-file decision, the resumable transfer and its faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <system_error>

#include "Keelward/Hub/Downloader.h"
#include "Keelward/Hub/HubApi.h"
#include "tests/Keelward/Hub/HubFixture.h"
#include "tests/Support/HostileFiles.h"

namespace keelwardtest {
namespace {

using keelward::DownloadError;
using keelward::EnvironmentError;
using keelward::HubApi;
using keelward::HubClientError;
using testsupport::readFile;
using testsupport::ServedResponse;
using testsupport::writeFile;

class FileDownloadTest : public HubTest {
protected:
    HubApi::HubFileDownloader fileDownloader(const HubApi& api, const std::string& name,
                                             const std::string& revision = "main") {
        return {&api,        repo(),       revision, repoFolder(), metadataFolder(), name,
                api.hfToken, api.endpoint, false,    std::nullopt, std::nullopt};
    }
    std::vector<double> fractions;
    keelward::FileProgressHandler record = [this](double f, std::optional<double>) { fractions.push_back(f); };
};

// The revision and the file name are percent-encoded differently in the resolve address:
// "refs/pr/1" has its slashes encoded as %2F, while the slashes of "sub/dir/a b.bin" stay and only
// its space becomes %20.
TEST_F(FileDownloadTest, SourceAddress) {
    auto api = makeApi();
    auto d = fileDownloader(api, "sub/dir/a b.bin", "refs/pr/1");
    EXPECT_EQ(d.source(), server.baseUrl() + "/" + kRepoId + "/resolve/refs%2Fpr%2F1/sub/dir/a%20b.bin");
    // A dataset repo puts "datasets/" before the repo id, and the endpoint's trailing slash does
    // not lead to a doubled slash in the address.
    d.repo.type = keelward::RepoType::datasets;
    d.endpoint = "https://hub.example/";
    EXPECT_EQ(d.source(), "https://hub.example/datasets/" + kRepoId + "/resolve/refs%2Fpr%2F1/sub/dir/a%20b.bin");
    // With the endpoint reset, the address falls back to the public hub; only the prefix is
    // checked, because rfind(..., 0) == 0 holds only when the string starts with it.
    d.repo.type = keelward::RepoType::spaces;
    d.endpoint.reset();
    EXPECT_EQ(d.source().rfind("https://huggingface.co/spaces/", 0), 0u);
}

// Each row sets the local state (whether the file is there, and whether it has a metadata record)
// and the HEAD answer. It then checks whether a GET followed, whether progress was reported and
// whether the record was rewritten.
TEST_F(FileDownloadTest, DecisionTable) {
    const std::string content = "weights";
    const std::string hash = sha256(content);
    struct Case {
        const char* name;
        bool fileThere;
        std::optional<std::string> recordCommit;  // nullopt: no record
        std::string recordEtag;
        std::string remoteCommit;
        std::string remoteEtag;
        // When true, the log holds HEAD and GET (two requests); when false, only HEAD.
        bool transfers;
        bool recordRewritten;
    };
    // Row one has matching commits, so it skips the transfer and keeps the record even though the
    // etags differ. In row two the commit shortcut is skipped but the etag comparison still
    // passes. In row four a missing record is made up for by hashing the file against a SHA-256
    // etag. A plain etag cannot be checked, so row five fetches the file again. A record without
    // its file forces a transfer.
    const std::vector<Case> cases = {
        {"current by commit", true, kCommit, "old", kCommit, "new-etag", false, false},
        {"upper-case commit skips the shortcut, etag matches", true, "ABCDEF0123456789ABCDEF0123456789ABCDEF01", "e1",
         "ABCDEF0123456789ABCDEF0123456789ABCDEF01", "e1", false, true},
        {"commit changed, etag same", true, kOtherCommit, "e1", kCommit, "e1", false, true},
        {"no record, SHA-256 etag matches content", true, std::nullopt, "", kCommit, hash, false, true},
        {"no record, etag not a hash", true, std::nullopt, "", kCommit, "plain-etag", true, true},
        {"record but file missing", false, kCommit, "e1", kCommit, "e1", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts from an empty repo folder and an empty request log, so methodsAndPaths
        // counts only this row's requests.
        std::filesystem::remove_all(repoFolder());
        server.clearLog();
        serveFile({"model.bin", content, c.remoteEtag, c.remoteCommit});
        auto api = makeApi();
        auto d = fileDownloader(api, "model.bin");
        if (c.fileThere) writeFile(d.destination(), content);
        const std::string before = "x\ny\n1.0\n";
        // The record holds the commit, the etag and "1.0", each on its own line.
        if (c.recordCommit) writeFile(d.metadataPath(), *c.recordCommit + "\n" + c.recordEtag + "\n1.0\n");
        fractions.clear();
        // The result is the destination inside the repo folder, whether or not data was
        // transferred.
        EXPECT_EQ(d.download(record), repoFolder() / "model.bin");
        EXPECT_EQ(readFile(d.destination()), content);
        const auto methods = methodsAndPaths();
        EXPECT_EQ(methods.size(), c.transfers ? 2u : 1u);
        EXPECT_EQ(methods.front(), "HEAD " + resolvePath("model.bin"));
        // Progress is reported only when bytes were actually fetched.
        EXPECT_EQ(fractions.empty(), !c.transfers);
        const std::string recordText = readFile(d.metadataPath());
        if (c.recordRewritten) {
            // A rewritten record must start with the remote commit and etag; what follows them is
            // not checked.
            EXPECT_EQ(recordText.rfind(c.remoteCommit + "\n" + c.remoteEtag + "\n", 0), 0u) << recordText;
            if (c.recordCommit) {
                EXPECT_NE(recordText, *c.recordCommit + "\n" + c.recordEtag + "\n1.0\n");
            }
        } else {
            // Only the first row reaches this branch, and it has a record, so dereferencing
            // recordCommit is defined; that record must stay byte for byte.
            EXPECT_EQ(recordText, *c.recordCommit + "\n" + c.recordEtag + "\n1.0\n");
        }
    }
}

// The hub's answer must describe the file; the failure says what it lacks, for which
// file, and where a redirect that is no web address led.
TEST_F(FileDownloadTest, IncompleteRemoteFactsFail) {
    // Each case sets the HEAD status, its headers and the text that should end the error message.
    struct Case {
        const char* name;
        int status;
        testsupport::HeaderList headers;
        std::string lacking;
    };
    // When several facts are missing they are joined with "and". A redirect whose Location is not
    // http or https is reported after the missing facts, and on its own when every fact is
    // present. "12x" counts as no size, because it is not decimal.
    const std::vector<Case> cases = {
        {"no commit", 200, {{"ETag", "\"e\""}}, " gives no commit (X-Repo-Commit)"},
        {"size not decimal", 200, {{"X-Repo-Commit", kCommit}, {"ETag", "\"e\""}, {"X-Linked-Size", "12x"}},
         " gives no size (X-Linked-Size or Content-Length)"},
        {"no etag (an HTML page)", 200, {{"X-Repo-Commit", kCommit}}, " gives no etag (X-Linked-Etag or ETag)"},
        {"a bare redirect to a local file", 302, {{"Location", "file:///etc/passwd"}},
         " gives no commit (X-Repo-Commit) and etag (X-Linked-Etag or ETag), and it redirects to file:///etc/passwd, "
         "which is no http or https address"},
        {"a redirect to a local file with every fact", 302,
         {{"Location", "file:///etc/passwd"}, {"X-Repo-Commit", kCommit}, {"X-Linked-Etag", "\"e\""},
          {"X-Linked-Size", "3"}},
         " redirects to file:///etc/passwd, which is no http or https address"},
    };
    // One api serves every row; each row replaces the answer for the same path.
    auto api = makeApi();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.respond(resolvePath("a.json"), answer(c.status, c.headers, "<html></html>"));
        auto e = expectThrow<EnvironmentError>([&] { fileDownloader(api, "a.json").download(); });
        // The message holds the category, the file name, the address that was queried and then
        // what the answer lacked.
        EXPECT_EQ(std::string(e.what()), "Invalid metadata: File metadata must have been retrieved from server: a.json: "
                                         "the hub's answer for " +
                                             server.url(resolvePath("a.json")) + c.lacking);
        EXPECT_FALSE(std::filesystem::exists(repoFolder() / "a.json"));
    }
    // An HTML page answered with an error status never reaches the destination.
    server.respond(resolvePath("b.json"), answer(500, {}, "<html>oops</html>"));
    // An error status is reported as a HubClientError, not as an EnvironmentError about metadata.
    EXPECT_THROW(fileDownloader(api, "b.json").download(), keelward::HubClientError);
    EXPECT_FALSE(std::filesystem::exists(repoFolder() / "b.json"));
}

TEST_F(FileDownloadTest, HostileNamesAndEtagsWriteNothingOutside) {
    auto api = makeApi();
    // The list holds parent steps, an absolute path, "." and doubled-slash segments, a backslash,
    // an embedded NUL and the empty name. The NUL name is built with an explicit length of 3,
    // since a literal alone would stop at the NUL.
    for (const std::string& name : std::vector<std::string>{"../evil", "/abs", "a/../../b", "./a", "a//b", "a\\b", std::string("a\0b", 3), ""}) {
        SCOPED_TRACE(name);
        auto e = expectThrow<EnvironmentError>([&] { fileDownloader(api, name).download(); });
        // The message repeats the refused name as it was given.
        EXPECT_EQ(e.message(), "Refusing unsafe file name from the hub: " + name);
    }
    // The etag names the partial file (partialPath takes it), so etags that carry separators or
    // ".." are refused; this message adds the "Invalid metadata: " prefix.
    for (const std::string etag : {"../../x", "a/b", ".."}) {
        SCOPED_TRACE(etag);
        server.respond(resolvePath("a.bin"), answer(200, {{"X-Repo-Commit", kCommit}, {"ETag", etag}}, "abc"));
        auto e = expectThrow<EnvironmentError>([&] { fileDownloader(api, "a.bin").download(); });
        EXPECT_EQ(std::string(e.what()), "Invalid metadata: Refusing unsafe etag from the hub: " + etag);
    }
    // No request reached a path ending in either hostile target.
    EXPECT_EQ(server.requests("/evil").size() + server.requests("/x").size(), 0u);
    std::vector<std::string> outside;
    // Walks every regular file under home outside "/hub/models/" and requires that none of them
    // has "evil" in its path.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
        if (entry.is_regular_file() && entry.path().string().find("/hub/models/") == std::string::npos)
            outside.push_back(entry.path().string());
    for (const auto& p : outside) EXPECT_EQ(p.find("evil"), std::string::npos) << p;
}

TEST_F(FileDownloadTest, CutBodyResumesWithRangeAndFirstProgressFromThePartial) {
    const std::string content = testsupport::generatedBytes(0, 1000);
    const std::string etag = "etag-cut";
    testsupport::ServedFile served{content, std::nullopt, etag, {{"X-Repo-Commit", kCommit}}};
    // Scripts own what they use: the server may still run one after the test body.
    auto gets = std::make_shared<std::atomic<int>>(0);
    // The handler captures served and the counter by value, so both outlive the test body, as the
    // comment above asks.
    server.handle(resolvePath("w.bin"), [served, gets](const testsupport::RecordedRequest& r) {
        auto response = testsupport::fileResponse(served, r);
        // The method is checked first, so only GETs raise the counter and only the first GET is
        // cut, after 300 bytes.
        if (r.method == "GET" && ++*gets == 1) response.cutOffAfter = 300;
        return response;
    });
    auto api = makeApi();
    auto d = fileDownloader(api, "w.bin");
    EXPECT_EQ(d.download(record), d.destination());
    EXPECT_EQ(readFile(d.destination()), content);
    const auto requests = server.requests(resolvePath("w.bin"));
    // HEAD, the cut GET and the resumed GET.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[1].hasHeader("Range"));
    EXPECT_EQ(requests[2].header("Range"), "bytes=300-");
    // The cut leads to exactly one retry, after a one-second sleep on the test clock.
    EXPECT_EQ(clock.sleeps(), std::vector<platform::Duration>{std::chrono::seconds(1)});
    EXPECT_FALSE(std::filesystem::exists(d.partialPath(etag)));
    // One progress call only, at the start, with the fraction taken from bytes already on disk
    // then: 0 of 1000.
    EXPECT_EQ(fractions, std::vector<double>{0.0});

    // A later download of a new partial from an earlier attempt: first progress K/E.
    std::filesystem::remove(d.destination());
    std::filesystem::remove(d.metadataPath());
    writeFile(d.partialPath(etag), content.substr(0, 250));
    fractions.clear();
    server.clearLog();
    d.download(record);
    EXPECT_EQ(readFile(d.destination()), content);
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=250-");
    // The first progress comes from the partial: 250 / 1000 = 0.25.
    EXPECT_EQ(fractions, std::vector<double>{0.25});
}

// A partial under an old etag is neither resumed nor removed; the new etag's transfer starts
// without a Range header.
TEST_F(FileDownloadTest, EtagChangeUsesTheNewEtagsPartial) {
    const std::string content = "0123456789";
    serveFile({"a.bin", content, "new-etag"});
    auto api = makeApi();
    auto d = fileDownloader(api, "a.bin");
    writeFile(d.partialPath("old-etag"), "XXXXX");
    d.download();
    EXPECT_EQ(readFile(d.destination()), content);
    EXPECT_EQ(readFile(d.partialPath("old-etag")), "XXXXX");
    EXPECT_FALSE(server.requests().back().hasHeader("Range"));
}

// Lowers the largest file this process may write (a write past it is cut short, the
// next one fails with EFBIG) for as long as it lives.
class FileSizeLimit {
public:
    // SIGXFSZ is set to be ignored before the limit is lowered, so going past the limit makes a
    // write fail instead of the signal stopping the process. Only the soft limit is lowered; the
    // hard limit is kept.
    explicit FileSizeLimit(rlim_t bytes) : previousHandler_(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        const rlimit lowered{bytes, previous_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Restores the limit and then the handler, the reverse of the constructor's order.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    // Copying is deleted because each copy would restore the saved limit and handler again.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previousHandler_)(int);
};

// Writes that really fail. The data: a short write and then a refused one is no network
// cut (no retry); the partial keeps what was written, and the next run resumes after it.
// The record (its write refused as on a full disk, once the partial file is complete):
// the download fails with no record and no temporary file left, and the next run checks
// the file by its hash instead of fetching it again. (A link planted at the record's
// temporary name is not followed: that name is new for every write.)
TEST_F(FileDownloadTest, FailedWritesOfTheDataAndTheRecord) {
    const std::string content = testsupport::generatedBytes(0, 10'000);
    serveFile({"w.bin", content});
    auto api = makeApi();
    auto d = fileDownloader(api, "w.bin");
    const std::filesystem::path partial = d.partialPath(sha256(content));

    std::error_code written;
    // The limit lives only inside the try block; unwinding destroys it before the handler runs,
    // and only a filesystem_error is caught here.
    try {
        FileSizeLimit limit(4096);  // nothing else writes a file meanwhile, a test's report neither
        d.download();
    } catch (const std::filesystem::filesystem_error& e) {
        written = e.code();
    }
    EXPECT_EQ(written, std::errc::file_too_large);
    // EFBIG is not treated as a network cut, so there is no second GET and no sleep.
    EXPECT_EQ(server.requests(resolvePath("w.bin")).size(), 2u);  // HEAD, one GET
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_FALSE(std::filesystem::exists(d.destination()));
    EXPECT_FALSE(std::filesystem::exists(d.metadataPath()));
    // The partial keeps exactly the 4096 bytes that fit under the limit.
    EXPECT_EQ(readFile(partial), content.substr(0, 4096));

    const std::filesystem::path recordTemporary = d.metadataPath().string() + ".tmp-" + std::to_string(::getpid());
    std::filesystem::create_symlink("/dev/full", recordTemporary);
    writeFile(partial, content);
    server.clearLog();
    {
        FileSizeLimit limit(50);
        auto record = expectThrow<EnvironmentError>([&] { d.download(); });
        EXPECT_EQ(record.kind(), EnvironmentError::Kind::fileWriteError);
    }
    EXPECT_EQ(methodsAndPaths(), std::vector<std::string>{"HEAD " + resolvePath("w.bin")});
    EXPECT_EQ(readFile(d.destination()), content);
    EXPECT_FALSE(std::filesystem::exists(d.metadataPath()));
    // Only the planted link (left alone) and the lock file are there.
    std::vector<std::string> left;
    // Lists the metadata folder and sorts the names so the comparison does not depend on the order
    // of the listing.
    for (const auto& e : std::filesystem::directory_iterator(metadataFolder())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"w.bin.lock", recordTemporary.filename().string()}));

    server.clearLog();
    // The etag is the content's SHA-256, so the file is accepted by its hash, the record is
    // written and nothing is fetched.
    EXPECT_EQ(d.download(), d.destination());
    EXPECT_EQ(methodsAndPaths(), std::vector<std::string>{"HEAD " + resolvePath("w.bin")});
    EXPECT_EQ(readFile(d.metadataPath()).rfind(kCommit + "\n" + sha256(content) + "\n", 0), 0u);
}

// What stands at the name of the partial download or of its lock is not waited on: a FIFO
// or a folder is refused, naming it, and a link is replaced; a partial of gigabytes is
// fetched again (with the lock, it is what earlier runs left there).
TEST_F(FileDownloadTest, WhatStandsAtThePartialOrTheLockIsRefusedByNameOrReplaced) {
    const std::string content = "weights";
    serveFile({"w.bin", content});
    auto api = makeApi();
    auto d = fileDownloader(api, "w.bin");
    const std::filesystem::path partial = d.partialPath(sha256(content));
    const std::filesystem::path lock = metadataFolder() / "w.bin.lock";
    for (const auto& standIn : testsupport::hostileStandIns()) {
        for (const auto& at : {partial, lock}) {
            SCOPED_TRACE(standIn.name + " at " + at.filename().string());
            std::filesystem::remove_all(repoFolder());
            std::filesystem::create_directories(metadataFolder());
            standIn.place(at);
            if (standIn.name == "FIFO" || standIn.name == "folder") {
                auto e = expectThrow<HubClientError>([&] { d.download(); });
                EXPECT_EQ(e.kind(), HubClientError::Kind::fileSystemError);
                EXPECT_EQ(std::string(e.what()), "File system error: " + std::string(at == lock ? "Cannot open the lock file " : "") +
                                                     at.string() + ": " + standIn.reason);
                EXPECT_FALSE(std::filesystem::exists(d.destination()));
            } else {
                EXPECT_EQ(d.download(), d.destination());
                EXPECT_EQ(readFile(d.destination()), content);
            }
        }
    }
}

class DownloaderTest : public HubTest {
protected:
    // Runs a download to its end and returns its states' kinds and the final error text.
    std::vector<keelward::DownloadState> run(keelward::Downloader& d, const std::string& path,
                                             std::optional<std::int64_t> size, int retries = 5) {
        // The second argument is the token (none here), size is the expected length, and retries
        // bounds how many attempts follow a cut.
        auto stream = d.download(server.url(path), std::nullopt, std::nullopt, size, 10, retries);
        std::vector<keelward::DownloadState> states;
        // receive waits for the next state; the loop stops at the first completed or failed state,
        // which is then the last element.
        while (auto s = stream->receive()) {
            states.push_back(*s);
            if (s->kind == keelward::DownloadState::Kind::completed || s->kind == keelward::DownloadState::Kind::failed)
                break;
        }
        return states;
    }
    std::filesystem::path dest() const { return home.path() / "out/file.bin"; }
    // The partial lives in a .cache folder beside the destination.
    std::filesystem::path partial() const { return home.path() / "out/.cache/file.bin.e.incomplete"; }
};

// Rethrows the state's stored exception to read its message; only std::exception types are
// handled.
std::string errorText(const keelward::DownloadState& s) {
    try {
        std::rethrow_exception(s.error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Each answer is cut after 4 of 10 bytes. With 5 retries that makes one first attempt plus five
// more, so 6 requests and 5 sleeps.
TEST_F(DownloaderTest, SixCutsAreSixAttemptsThenTheError) {
    server.respond("/f", ServedResponse::cutOff("0123456789", 4));
    writeFile(partial(), "");
    keelward::Downloader d(dest(), partial(), false, keelward::Downloader::defaultChunkSize, &clock);
    const auto states = run(d, "/f", 10);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().kind, keelward::DownloadState::Kind::failed);
    EXPECT_EQ(server.requestCount("/f"), 6u);
    EXPECT_EQ(clock.sleeps().size(), 5u);
    EXPECT_FALSE(std::filesystem::exists(dest()));
}

TEST_F(DownloaderTest, RetriesStartOverAfterAChunk) {
    // 25 MiB. Five cut answers use up the retries; the sixth is cut after 12 MiB, which
    // writes a 10 MiB chunk and so earns five retries again: four more cuts, then the
    // eleventh answer is whole.
    const std::uint64_t size = 25ull * 1024 * 1024;
    testsupport::ServedFile served;
    served.generatedSize = size;
    auto gets = std::make_shared<std::atomic<int>>(0);
    server.handle("/big", [served, gets](const testsupport::RecordedRequest& r) {
        auto response = testsupport::fileResponse(served, r);
        // The Downloader sends no HEAD, so n counts GETs: 1–5 are cut after 1000 bytes, 6 after 12
        // MiB, 7–10 after 1000, and 11 is whole.
        const int n = ++*gets;
        if (n == 6) response.cutOffAfter = 12 * 1024 * 1024;
        else if (n < 11) response.cutOffAfter = 1000;
        return response;
    });
    writeFile(partial(), "");
    keelward::Downloader d(dest(), partial(), false, keelward::Downloader::defaultChunkSize, &clock);
    const auto states = run(d, "/big", static_cast<std::int64_t>(size));
    ASSERT_EQ(states.back().kind, keelward::DownloadState::Kind::completed) << errorText(states.back());
    EXPECT_EQ(*gets, 11);
    // One sleep before each of the ten requests after the first.
    EXPECT_EQ(clock.sleeps().size(), 10u);
    EXPECT_EQ(std::filesystem::file_size(dest()), size);
    // Bytes at the 20 MiB offset match the generator, so the resumed data landed at the right
    // offset.
    EXPECT_EQ(readFile(dest()).substr(20 * 1024 * 1024, 64), testsupport::generatedBytes(20 * 1024 * 1024, 64));
    std::vector<double> progress;
    for (const auto& s : states)
        if (s.kind == keelward::DownloadState::Kind::downloading) progress.push_back(s.progress);
    ASSERT_GE(progress.size(), 3u);
    // Progress is reported at 10 MiB chunk boundaries: 0 at the start, 10/25 after the sixth
    // answer and 20/25 during the eleventh.
    EXPECT_EQ(progress[0], 0.0);
    EXPECT_DOUBLE_EQ(progress[1], 10.0 / 25.0);
    EXPECT_DOUBLE_EQ(progress[2], 20.0 / 25.0);
}

// The server answers the whole body despite "bytes=4-". Appending it would give "0123" followed by
// the full file, so the transfer must start over.
TEST_F(DownloaderTest, ServerIgnoringRangeStartsOver) {
    testsupport::ServedFile served{"0123456789", std::nullopt, "", {}};
    served.ignoreRange = true;
    server.serveFile("/f", served);
    writeFile(partial(), "0123");
    keelward::Downloader d(dest(), partial(), false, keelward::Downloader::defaultChunkSize, &clock);
    const auto states = run(d, "/f", 10);
    ASSERT_EQ(states.back().kind, keelward::DownloadState::Kind::completed) << errorText(states.back());
    EXPECT_EQ(readFile(dest()), "0123456789");
    EXPECT_EQ(server.requests("/f")[0].header("Range"), "bytes=4-");
}

// An answer that is not the file fails saying what was wrong with which file: a short
// body keeps its bytes to resume from; an encoded one (of the right length, even) holds
// other bytes than the file and keeps nothing.
TEST_F(DownloaderTest, AnAnswerThatIsNotTheFileSaysWhatWasWrong) {
    ServedResponse encoded = ServedResponse::text("\x1f\x8b\x08\x08zipped");
    encoded.headers = {{"Content-Encoding", "gzip"}};
    const std::string url = server.url("/f");
    const struct {
        const char* name;
        ServedResponse answer;
        std::string detail;
        std::optional<std::string> partialLeft;
    } cases[] = {
        {"short", ServedResponse::text("0123456789"), url + " ended with 10 bytes of the 12 expected",
         "0123456789"},
        {"gzip-encoded", encoded, url + " came encoded as gzip (Content-Encoding), not as the file's own bytes",
         std::nullopt},
        {"an error status", ServedResponse::text("oops", 500), "HTTP status 500 for " + url, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.respond("/f", c.answer);
        writeFile(partial(), "");
        keelward::Downloader d(dest(), partial(), false, keelward::Downloader::defaultChunkSize, &clock);
        const auto states = run(d, "/f", c.partialLeft == "0123456789" ? 12 : 10);
        ASSERT_EQ(states.back().kind, keelward::DownloadState::Kind::failed);
        // Every detail comes after the same "Downloader.DownloadError.unexpectedError: " prefix.
        EXPECT_EQ(errorText(states.back()), "Downloader.DownloadError.unexpectedError: " + c.detail);
        if (c.partialLeft) {
            EXPECT_EQ(readFile(partial()), *c.partialLeft);
        } else {
            EXPECT_FALSE(std::filesystem::exists(partial()));
        }
        EXPECT_FALSE(std::filesystem::exists(dest()));
    }
}

// A partial of exactly the expected size is moved into place with no request at all.
TEST_F(DownloaderTest, PartialOfTheWholeSizeOrLonger) {
    server.serveFile("/f", testsupport::ServedFile{"0123456789", std::nullopt, "", {}});
    // Complete already: moved into place without a request.
    writeFile(partial(), "0123456789");
    {
        keelward::Downloader d(dest(), partial(), false, keelward::Downloader::defaultChunkSize, &clock);
        const auto states = run(d, "/f", 10);
        ASSERT_EQ(states.back().kind, keelward::DownloadState::Kind::completed) << errorText(states.back());
        EXPECT_EQ(server.requestCount(), 0u);
        EXPECT_EQ(readFile(dest()), "0123456789");
    }
    // Longer than the file: fetched again from the start, not a lasting 416.
    writeFile(partial(), "0123456789ABCDEF");
    // A 16-byte partial for a 10-byte file is thrown away and fetched from the start without a
    // Range header, since resuming at byte 16 would ask past the end.
    keelward::Downloader d(dest(), partial(), false, keelward::Downloader::defaultChunkSize, &clock);
    const auto states = run(d, "/f", 10);
    ASSERT_EQ(states.back().kind, keelward::DownloadState::Kind::completed) << errorText(states.back());
    EXPECT_EQ(readFile(dest()), "0123456789");
    EXPECT_FALSE(server.requests("/f")[0].hasHeader("Range"));
}

// The transfer itself refuses what is no regular file at the partial's name, without
// waiting on it.
TEST_F(DownloaderTest, AFifoOrAFolderAtThePartialIsRefusedByName) {
    server.serveFile("/f", testsupport::ServedFile{"0123456789", std::nullopt, "", {}});
    for (const auto& standIn : testsupport::hostileStandIns()) {
        if (standIn.name != "FIFO" && standIn.name != "folder") continue;
        SCOPED_TRACE(standIn.name);
        std::filesystem::remove_all(partial().parent_path());
        std::filesystem::create_directories(partial().parent_path());
        standIn.place(partial());
        keelward::Downloader d(dest(), partial(), false, keelward::Downloader::defaultChunkSize, &clock);
        const auto states = run(d, "/f", 10);
        ASSERT_EQ(states.back().kind, keelward::DownloadState::Kind::failed);
        EXPECT_THAT(errorText(states.back()), ::testing::HasSubstr("cannot open the partial file: " + standIn.reason));
        EXPECT_THAT(errorText(states.back()), ::testing::HasSubstr(partial().string()));
        EXPECT_EQ(server.requestCount(), 0u);
    }
}

// The held answer keeps the transfer open, so cancel interrupts a running download.
TEST_F(DownloaderTest, StatesForLateSubscribersAndCancel) {
    auto gate = std::make_shared<testsupport::Gate>();
    server.respond("/held", ServedResponse::heldBy(gate, "abc"));
    writeFile(partial(), "");
    keelward::Downloader d(dest(), partial(), false, keelward::Downloader::defaultChunkSize, &clock);
    // The token is an empty string, which is checked through the Authorization header below.
    auto stream = d.download(server.url("/held"), std::string(""), std::nullopt, 3, 10, 5);
    ASSERT_TRUE(server.waitForRequests(1));
    // An empty token still sends the scheme (the server drops the trailing space).
    EXPECT_EQ(server.requests()[0].header("Authorization").value_or("").rfind("Bearer", 0), 0u);
    d.cancel();
    std::vector<keelward::DownloadState::Kind> kinds;
    while (auto s = stream->tryReceive()) kinds.push_back(s->kind);
    EXPECT_EQ(kinds, (std::vector<keelward::DownloadState::Kind>{keelward::DownloadState::Kind::notStarted,
                                                                  keelward::DownloadState::Kind::downloading,
                                                                  keelward::DownloadState::Kind::failed}));
    // Opening the gate lets the held server response finish after the assertions.
    gate->open();
}

// The first download hangs on its gated answer. The second, on the same Downloader, stops it and
// only then measures the partial, which is still 3 bytes, so both requests ask "bytes=3-".
TEST_F(DownloaderTest, ASecondDownloadStopsTheFirstBeforeMeasuringThePartial) {
    auto gate = std::make_shared<testsupport::Gate>();
    auto gets = std::make_shared<std::atomic<int>>(0);
    testsupport::ServedFile served{"0123456789", std::nullopt, "", {}};
    server.handle("/f", [served, gets, gate](const testsupport::RecordedRequest& r) {
        auto response = testsupport::fileResponse(served, r);
        if (++*gets == 1) {
            response.gate = gate;  // the first transfer hangs until the test ends
        }
        return response;
    });
    writeFile(partial(), "012");
    keelward::Downloader d(dest(), partial(), false, keelward::Downloader::defaultChunkSize, &clock);
    auto first = d.download(server.url("/f"), std::nullopt, std::nullopt, 10, 10, 5);
    ASSERT_TRUE(server.waitForRequests(1));
    const auto states = run(d, "/f", 10);
    ASSERT_EQ(states.back().kind, keelward::DownloadState::Kind::completed) << errorText(states.back());
    EXPECT_EQ(readFile(dest()), "0123456789");
    const auto requests = server.requests("/f");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=3-");
    EXPECT_EQ(requests[1].header("Range"), "bytes=3-");
    // Releases the first transfer's held answer so the server can finish it.
    gate->open();
}

}  // namespace
}  // namespace keelwardtest
