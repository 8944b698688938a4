/*
 * Exercises DownloadUtils against a local test server: repository downloads through downloadRepo,
 * folder mirrors through downloadSubdirectory, single-file fetches, and how errors are classified
 * for retry. Each fixture derives from HubTest, which supplies the server, a temporary home,
 * modelsDirectory(), a recordProgress callback filling `progress`, and waits() for reading the
 * retry delays that were asked for. A test first scripts the hub with serveRepository, respond or
 * respondSequence. It then runs a download and checks the files on disk, the requested paths, the
 * progress reports, the log lines, and the kind and message of any thrown error. Tests that
 * download twice call clearLog and clear `progress` in between, so counts cover only the second
 * run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Sonorin/Shared/SharedTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace sonorin;
using namespace sonorintest;
using testsupport::ServedResponse;
using ::testing::ElementsAre;
using DU = sonorin::DownloadUtils;
using HFError = sonorin::DownloadUtils::HuggingFaceDownloadError;
using Phase = sonorin::DownloadUtils::DownloadPhase;

// Repository ids on the hub. Repo::sortformer and Repo::parakeetEou160 map to these, but their
// local folders use other names ("sortformer", "parakeet-eou-streaming/160ms").
const std::string kSortformer = "Tarnwick/diar-streaming-sortformer-coreml";
const std::string kEou = "Tarnwick/parakeet-realtime-eou-120m-coreml";

// An answer with this status and an empty body.
ServedResponse answer(int status) {
    ServedResponse r;
    r.status = status;
    return r;
}

// A repository whose needed set is "Encoder.mlmodelc" and "vocab.json" (the sortformer
// repository asked for the variant "Encoder.mlmodelc", plus the vocabulary).
class RepoDownloadTest : public HubTest {
protected:
    // Seven files, of which only five are needed: the Encoder.mlmodelc folder, vocab.json, and the
    // root .json and .txt files. Other.mlmodelc and README.md are decoys that must never be
    // requested.
    void serveStandardTree() {
        serveRepository(server, kSortformer,
                        {{"Encoder.mlmodelc/coremldata.bin", "enc-data"},
                         {"Encoder.mlmodelc/weights/weight.bin", std::string(300, 'x')},
                         {"Other.mlmodelc/coremldata.bin", "other"},
                         {"README.md", "readme"},
                         {"vocab.json", "{}"},
                         {"config.json", "{\"a\":1}"},
                         {"notes.txt", "notes"}});
    }
    // Asks for the variant folder "Encoder.mlmodelc" plus the extra required name "vocab.json",
    // recording every progress report.
    void download() {
        DU::downloadRepo(Repo::sortformer, modelsDirectory(), std::string("Encoder.mlmodelc"), {"vocab.json"},
                         recordProgress);
    }
    fs::path repoDir() const { return modelsDirectory() / "sortformer"; }
};

TEST_F(RepoDownloadTest, DownloadsTheNeededFoldersAndRootJsonAndTextFiles) {
    serveStandardTree();
    download();
    EXPECT_THAT(filesBelow(repoDir()),
                ElementsAre("Encoder.mlmodelc/coremldata.bin", "Encoder.mlmodelc/weights/weight.bin", "config.json",
                            "notes.txt", "vocab.json"));
    // The 300-byte weights file checks that a multi-byte body is written whole, not only the tiny
    // ones.
    EXPECT_EQ(testsupport::readFile(repoDir() / "Encoder.mlmodelc/weights/weight.bin"), std::string(300, 'x'));
    // The other model's folder is never listed and the README never fetched.
    for (const auto& p : requestedPaths()) {
        EXPECT_EQ(p.find("Other.mlmodelc"), std::string::npos) << p;
        EXPECT_EQ(p.find("README"), std::string::npos) << p;
    }
}

TEST_F(RepoDownloadTest, ProgressCoversTheFirstHalfByBytes) {
    serveStandardTree();
    download();
    // downloadRepo reports only the first half of the overall fraction. The first report is
    // listing at 0, and the last is downloading(5, 5) at exactly 0.5.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front().phase, Phase::listing());
    EXPECT_EQ(progress.front().fractionCompleted, 0.0);
    EXPECT_EQ(progress.back().phase, Phase::downloading(5, 5));
    EXPECT_DOUBLE_EQ(progress.back().fractionCompleted, 0.5);
    double last = 0;
    for (const auto& p : progress) {
        EXPECT_GE(p.fractionCompleted, last);
        EXPECT_LE(p.fractionCompleted, 0.5);
        last = p.fractionCompleted;
    }
}

// Reports while file i arrives carry downloading(i, n) and the bytes so far; the report
// after it carries downloading(i + 1, n). So a report naming c completed files lies
// between the fractions of the first c and the first c + 1 files.
TEST_F(RepoDownloadTest, ByteProgressNamesTheFileInFlight) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"Encoder.mlmodelc/coremldata.bin", "enc-data"},
        {"Encoder.mlmodelc/weights/weight.bin", testsupport::generatedBytes(0, 2'000'000)},
        {"vocab.json", "{}"},
        {"config.json", "{\"a\":1}"}};
    std::vector<HubFile> hub;
    for (const auto& [path, content] : files) hub.push_back({path, content});
    serveRepository(server, kSortformer, hub);
    download();

    // edge[k] is the fraction after the first k files. With sizes 8, 2,000,000, 2 and 7 (total
    // 2,000,017), edge[1] ≈ 0.000002 and edge[2] ≈ 0.499998, so nearly all byte reports fall while
    // file 1 is in flight.
    std::vector<double> edge = {0};
    double total = 0;
    for (const auto& f : files) total += static_cast<double>(f.second.size());
    for (const auto& f : files) edge.push_back(edge.back() + static_cast<double>(f.second.size()) * 0.5 / total);
    const int n = static_cast<int>(files.size());
    int midFile = 0;
    for (const auto& p : progress) {
        if (p.phase.kind != Phase::Kind::downloading) continue;
        ASSERT_EQ(p.phase.totalFiles, n);
        const int c = p.phase.completedFiles;
        ASSERT_GE(c, 0);
        ASSERT_LE(c, n);
        // When c == n there is no edge[n + 1], so 0.5 is the upper bound. The 1e-12 slack absorbs
        // rounding in the summed edges.
        const double upper = c < n ? edge[static_cast<std::size_t>(c) + 1] : 0.5;
        EXPECT_GE(p.fractionCompleted, edge[static_cast<std::size_t>(c)] - 1e-12) << c;
        EXPECT_LE(p.fractionCompleted, upper + 1e-12) << c;
        // Counting only reports strictly inside the weights' span proves progress is reported per
        // byte, not just per completed file.
        if (c == 1 && p.fractionCompleted > edge[1] + 1e-9 && p.fractionCompleted < edge[2] - 1e-9) ++midFile;
    }
    EXPECT_GT(midFile, 0) << "no byte report while the weights arrived";
}

TEST_F(RepoDownloadTest, ASecondRunOnlyListsAndReportsNoDownloads) {
    serveStandardTree();
    download();
    server.clearLog();
    progress.clear();
    download();
    // On a second run every file is already present, so only listing requests (under /api/models/)
    // are made. Progress is then a single listing report at 0, with no downloading report.
    for (const auto& p : requestedPaths()) EXPECT_EQ(p.rfind("/api/models/", 0), 0u) << p;
    EXPECT_THAT(progress, ElementsAre(DU::DownloadProgress{0, Phase::listing()}));
}

TEST_F(RepoDownloadTest, WithoutSizesTheFractionCountsFilesAndEmptyFilesNeedNoRequest) {
    serveRepository(server, kSortformer,
                    {{"Encoder.mlmodelc/coremldata.bin", "enc", false},
                     {"Encoder.mlmodelc/empty.bin", "", true},
                     {"vocab.json", "{}", false}});
    download();
    EXPECT_TRUE(fs::is_regular_file(repoDir() / "Encoder.mlmodelc/empty.bin"));
    EXPECT_EQ(fs::file_size(repoDir() / "Encoder.mlmodelc/empty.bin"), 0u);
    EXPECT_EQ(server.requestCount(resolvePath(kSortformer, "Encoder.mlmodelc/empty.bin")), 0u);
    // Without sizes each of the three entries counts as one unit. The report after coremldata.bin
    // is 1 × 0.5 / 3 ≈ 0.167. The empty file is written without a report, so the next report jumps
    // to 3 × 0.5 / 3 = 0.5.
    std::vector<DU::DownloadProgress> fileReports;
    for (auto& p : progress)
        if (p.phase.kind == Phase::Kind::downloading) fileReports.push_back(p);
    // Entries: coremldata.bin, empty.bin (no report), vocab.json.
    EXPECT_THAT(fileReports, ElementsAre(DU::DownloadProgress{1 * 0.5 / 3, Phase::downloading(1, 3)},
                                         DU::DownloadProgress{3 * 0.5 / 3, Phase::downloading(3, 3)}));
}

TEST_F(RepoDownloadTest, SubFolderFilesLandDirectlyInTheLocalFolderAndRootFilesAreFound) {
    std::vector<HubFile> files;
    for (const char* m : {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"})
        files.push_back({std::string("160ms/") + m + "/coremldata.bin", m});
    files.push_back({"160ms/streaming_encoder.mlmodelc/model.mil", "mil"});
    files.push_back({"320ms/decoder.mlmodelc/coremldata.bin", "other size"});
    files.push_back({"vocab.json", "{\"0\":\"a\"}"});
    serveRepository(server, kEou, files);

    DU::downloadRepo(Repo::parakeetEou160, modelsDirectory());
    // Files under "160ms/" land in the local folder without that prefix. Because the sub-folder
    // lacks vocab.json, the root is listed exactly once to find it, and the sibling 320ms folder
    // is never listed.
    const fs::path local = modelsDirectory() / "parakeet-eou-streaming/160ms";
    EXPECT_THAT(filesBelow(local),
                ElementsAre("decoder.mlmodelc/coremldata.bin", "joint_decision.mlmodelc/coremldata.bin",
                            "streaming_encoder.mlmodelc/coremldata.bin", "streaming_encoder.mlmodelc/model.mil",
                            "vocab.json"));
    EXPECT_EQ(server.requestCount(listingPath(kEou, "")), 1u);   // the root listing for vocab.json
    EXPECT_EQ(server.requestCount(listingPath(kEou, "320ms")), 0u);
}

TEST_F(RepoDownloadTest, ARequiredNameTheHubLacksIsReported) {
    serveRepository(server, kSortformer, {{"Encoder.mlmodelc/coremldata.bin", "x"}});
    // vocab.json is required but absent from the hub, so the run ends with modelNotFound naming
    // the missing file.
    auto e = expectThrow<HFError>([&] { download(); });
    EXPECT_EQ(e.kind(), HFError::Kind::modelNotFound);
    EXPECT_STREQ(e.what(), "Model file not found: vocab.json");
}

TEST_F(RepoDownloadTest, AFileStandingWhereAFolderMustBeIsReplaced) {
    serveStandardTree();
    // A regular file occupies the path where the variant folder must go. It is deleted, the
    // deletion is logged, and the folder is created in its place.
    testsupport::writeFile(repoDir() / "Encoder.mlmodelc", "a stray file");
    auto log = freshLog();
    download();
    EXPECT_TRUE(fs::is_directory(repoDir() / "Encoder.mlmodelc"));
    EXPECT_EQ(testsupport::readFile(repoDir() / "Encoder.mlmodelc/coremldata.bin"), "enc-data");
    EXPECT_THAT(log->messages("DownloadUtils"),
                ::testing::Contains("Removing file blocking directory creation: " +
                                    (repoDir() / "Encoder.mlmodelc").string()));
}

// What a download killed midway leaves: its hidden temporary file, no longer locked by
// any process (the platform's own test kills a real one).
TEST_F(RepoDownloadTest, PartialFilesOfKilledDownloadsInTheFolderAreRemovedFirst) {
    serveStandardTree();
    const fs::path stale = repoDir() / "Encoder.mlmodelc/weights/.weight.bin.part-k1ll3d00";
    const fs::path staleRoot = repoDir() / ".vocab.json.part-0a1b2c3d";
    const fs::path notOurs = repoDir() / "Encoder.mlmodelc/.cache.part-1";
    const fs::path otherFolder = modelsDirectory() / "parakeet-tdt-0.6b-v3" / ".vocab.json.part-0a1b2c3d";
    // The stale files follow the form .<name>.part-<eight characters> beside the real file.
    // notOurs does not follow that form, and otherFolder lies in another model's folder, so both
    // must survive the cleanup.
    for (const auto& p : {stale, staleRoot, notOurs, otherFolder}) testsupport::writeFile(p, "half a file");
    const fs::path mirror = home.path() / "mirror";
    const fs::path staleMirror = mirror / "voices/.af.bin.part-abcdefgh";
    testsupport::writeFile(staleMirror, "half");
    serveRepository(server, "Tarnwick/kokoro-82m-coreml", {{"voices/af.bin", "af"}});

    auto log = freshLog();
    download();
    // The mirror target gets the same cleanup before its files are fetched.
    DU::downloadSubdirectory(Repo::kokoro, "voices", mirror);

    for (const auto& p : {stale, staleRoot, staleMirror}) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_EQ(testsupport::readFile(notOurs), "half a file");
    EXPECT_EQ(testsupport::readFile(otherFolder), "half a file") << "another model's folder is not touched";
    EXPECT_EQ(testsupport::readFile(repoDir() / "Encoder.mlmodelc/weights/weight.bin"), std::string(300, 'x'));
    EXPECT_EQ(testsupport::readFile(mirror / "voices/af.bin"), "af");
    const auto messages = log->messages("DownloadUtils");
    for (const auto& p : {stale, staleRoot, staleMirror})
        EXPECT_THAT(messages, ::testing::Contains("Removed a stale partial download: " + p.string()));
}

TEST_F(RepoDownloadTest, TokenIsSentAsBearerInTheOrderOfTheVariables) {
    serveStandardTree();
    download();
    // With no token variable set, no Authorization header is sent at all.
    for (auto& r : server.requests()) EXPECT_FALSE(r.hasHeader("Authorization")) << r.path;

    // Clearing the cache forces the second run to fetch files again, so the header is checked on
    // file requests as well as on listings.
    DU::clearModelCache(Repo::sortformer, modelsDirectory());
    server.clearLog();
    home.setEnv("HUGGINGFACEHUB_API_TOKEN", "third");
    home.setEnv("HUGGING_FACE_HUB_TOKEN", "second");
    home.setEnv("HF_TOKEN", "first");
    download();
    ASSERT_GT(server.requestCount(), 0u);
    for (auto& r : server.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer first") << r.path;
    // Unsetting variables one by one shows the order of precedence: HF_TOKEN, then
    // HUGGING_FACE_HUB_TOKEN, then HUGGINGFACEHUB_API_TOKEN.
    home.setEnv("HF_TOKEN", std::nullopt);
    EXPECT_EQ(DU::huggingFaceToken(), "second");
    home.setEnv("HUGGING_FACE_HUB_TOKEN", std::nullopt);
    EXPECT_EQ(DU::huggingFaceToken(), "third");
}

TEST_F(RepoDownloadTest, PathsArePercentEncodedForTheFileAddress) {
    serveRepository(server, kSortformer,
                    {{"Encoder.mlmodelc/coremldata.bin", "x"}, {"Encoder.mlmodelc/a b%.bin", "y"}, {"vocab.json", "{}"}});
    download();
    EXPECT_EQ(testsupport::readFile(repoDir() / "Encoder.mlmodelc/a b%.bin"), "y");
    bool found = false;
    for (auto& r : server.requests())
        if (r.target.find("a%20b%25.bin") != std::string::npos) found = true;
    EXPECT_TRUE(found);
    // The space, the percent sign and each UTF-8 byte of é are encoded (é becomes %C3%A9). Slashes
    // and the characters ! @ : = are kept as they are.
    EXPECT_EQ(DU::percentEncodePath("a/b c/\u00e9!@:=.bin"), "a/b%20c/%C3%A9!@:=.bin");
}

// ---- retries

class RetryTest : public RepoDownloadTest {
protected:
    // The server path of the weights file; the retry tests script failures on this one file only.
    const std::string weights = resolvePath(kSortformer, "Encoder.mlmodelc/weights/weight.bin");
};

TEST_F(RetryTest, ServerErrorsAndRateLimitsAreRetriedWithDoublingWaits) {
    serveStandardTree();
    // Three failures and then a success give four requests. The waits double from 1 s: attempt k
    // waits 2^(k − 1) s, so attempt 2 logs "Retrying in 2.0s". A 429 is retried the same way as a
    // 5xx.
    std::vector<ServedResponse> answers = {answer(500), answer(503),
                                           answer(429), ServedResponse::text(std::string(300, 'x'))};
    server.respondSequence(weights, answers);
    auto log = freshLog();
    download();
    EXPECT_EQ(server.requestCount(weights), 4u);
    EXPECT_THAT(waits(), ElementsAre(1.0, 2.0, 4.0));
    EXPECT_EQ(testsupport::readFile(repoDir() / "Encoder.mlmodelc/weights/weight.bin"), std::string(300, 'x'));
    const auto messages = log->messages("DownloadUtils");
    EXPECT_THAT(messages, ::testing::Contains("Download attempt 2 for Encoder.mlmodelc/weights/weight.bin failed: "
                                              "Hugging Face rate limit encountered: Rate limited while downloading "
                                              "Encoder.mlmodelc/weights/weight.bin. Retrying in 2.0s."));
}

TEST_F(RetryTest, TheFourthFailureIsThrownAndNothingReachesTheDestination) {
    serveStandardTree();
    // A 502 on every attempt gives four requests and three waits. The error then carries
    // downloadFailed, the status and the repository-relative path.
    server.respond(weights, answer(502));
    auto e = expectThrow<HFError>([&] { download(); });
    EXPECT_EQ(e.kind(), HFError::Kind::downloadFailed);
    EXPECT_EQ(e.httpStatus(), 502);
    EXPECT_EQ(e.path(), "Encoder.mlmodelc/weights/weight.bin");
    EXPECT_EQ(std::string(e.what()).rfind("Failed to download Encoder.mlmodelc/weights/weight.bin: ", 0), 0u);
    EXPECT_EQ(server.requestCount(weights), 4u);
    EXPECT_THAT(waits(), ElementsAre(1.0, 2.0, 4.0));
    // An empty weights folder shows that no partial or temporary file is left behind after the
    // last failure.
    EXPECT_THAT(filesBelow(repoDir() / "Encoder.mlmodelc/weights"), ElementsAre());
}

TEST_F(RetryTest, NotFoundFailsAtOnce) {
    serveStandardTree();
    // A 404 is not retryable, so there is one request and no wait.
    server.respond(weights, answer(404));
    auto e = expectThrow<HFError>([&] { download(); });
    EXPECT_EQ(e.kind(), HFError::Kind::downloadFailed);
    EXPECT_EQ(server.requestCount(weights), 1u);
    EXPECT_TRUE(waits().empty());
}

TEST_F(RetryTest, ABodyCutOffMidTransferLeavesNoFileAndIsFetchedAgain) {
    serveStandardTree();
    ServedResponse cut = ServedResponse::text(std::string(300, 'x'));
    // The body stops after 100 of its 300 bytes. This counts as a failed attempt: it is retried
    // after 1 s, and only the finished weight.bin remains.
    cut.cutOffAfter = 100;
    server.respondSequence(weights, {cut, ServedResponse::text(std::string(300, 'x'))});
    download();
    EXPECT_EQ(server.requestCount(weights), 2u);
    EXPECT_THAT(waits(), ElementsAre(1.0));
    EXPECT_EQ(testsupport::readFile(repoDir() / "Encoder.mlmodelc/weights/weight.bin"), std::string(300, 'x'));
    EXPECT_THAT(filesBelow(repoDir() / "Encoder.mlmodelc/weights"), ElementsAre("weight.bin"));
}

TEST_F(RetryTest, BodiesCutOffEveryTimeEndWithATransportErrorAndNoPartialFile) {
    serveStandardTree();
    ServedResponse cut = ServedResponse::text(std::string(300, 'x'));
    cut.cutOffAfter = 100;
    server.respond(weights, cut);
    // When every attempt is cut off, the transport's HttpError is thrown instead of an HFError.
    EXPECT_THROW(download(), platform::HttpError);
    EXPECT_EQ(server.requestCount(weights), 4u);
    EXPECT_THAT(filesBelow(repoDir() / "Encoder.mlmodelc/weights"), ElementsAre());
    // Files completed before the failure stay; the next run fetches only the rest.
    EXPECT_TRUE(fs::exists(repoDir() / "Encoder.mlmodelc/coremldata.bin"));
    server.respond(weights, ServedResponse::text(std::string(300, 'x')));
    server.clearLog();
    download();
    // Files finished before the failure are kept, so the next run requests only the weights again.
    EXPECT_EQ(server.requestCount(resolvePath(kSortformer, "Encoder.mlmodelc/coremldata.bin")), 0u);
    EXPECT_EQ(server.requestCount(weights), 1u);
}

TEST_F(RetryTest, ATransferCutOffForGoodNamesTheFileAndKeepsTheTransportsWords) {
    serveStandardTree();
    // cutOff truncates the body for good. The remaining counts in the expected messages are 300 −
    // 100 = 200 and 50 − 10 = 40.
    server.respond(weights, ServedResponse::cutOff(std::string(300, 'x'), 100));
    const std::string kokoro = "Tarnwick/kokoro-82m-coreml";
    serveRepository(server, kokoro, {{"voices/af.bin", std::string(50, 'v')}});
    server.respond(resolvePath(kokoro, "voices/af.bin"), ServedResponse::cutOff(std::string(50, 'v'), 10));
    const struct {
        const char* name;
        std::function<void()> run;
        std::string path;
        std::string url;
        std::string remaining;
    } cases[] = {
        {"repository download after its retries", [&] { download(); }, "Encoder.mlmodelc/weights/weight.bin",
         server.url(weights), "200"},
        {"folder mirror", [&] { DU::downloadSubdirectory(Repo::kokoro, "voices", home.path() / "m"); },
         "voices/af.bin", server.url(resolvePath(kokoro, "voices/af.bin")), "40"},
    };
    // Both paths wrap the transport error by prefixing "Failed to download <path>: ", while
    // keeping its connection kind, its URL and its own wording.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = expectThrow<platform::HttpError>(c.run);
        EXPECT_EQ(e.kind(), platform::HttpError::Kind::connection);
        EXPECT_EQ(e.url(), c.url);
        EXPECT_EQ(std::string(e.what()), "Failed to download " + c.path + ": The transfer from " + c.url +
                                             " failed: transfer closed with " + c.remaining + " bytes remaining to read");
    }
}

TEST_F(RetryTest, ASlowBodyStillArrivesWhole) {
    serveStandardTree();
    // The listing is overridden to declare the real size of 2,000,000 bytes, so the size check on
    // the finished file can pass.
    server.respond(listingPath(kSortformer, "Encoder.mlmodelc/weights"),
                   ServedResponse::json(R"([{"type":"file","path":"Encoder.mlmodelc/weights/weight.bin","size":2000000}])"));
    auto gate = std::make_shared<testsupport::Gate>();
    ServedResponse held;
    held.generated = testsupport::GeneratedBody{0, 2'000'000};
    held.gate = gate;
    server.respond(weights, held);
    // The gate holds the body back until the weights request has been logged. waitForRequests
    // raises n until that request appears, and it breaks on a 30 s timeout so the join cannot
    // hang. No recorded waits proves the slow body was not retried.
    std::thread opener([&] {
        // Hold the answer until the weights request has arrived.
        for (std::size_t n = 1; server.requestCount(weights) == 0; ++n)
            if (!server.waitForRequests(n, std::chrono::seconds(30))) break;
        gate->open();
    });
    download();
    opener.join();
    EXPECT_EQ(fs::file_size(repoDir() / "Encoder.mlmodelc/weights/weight.bin"), 2'000'000u);
    EXPECT_TRUE(waits().empty());
}

// ---- listings

TEST_F(RepoDownloadTest, AnHtmlListingIsRejectedWithASnippet) {
    const std::string page = "<!DOCTYPE html><html><head><title>429</title></head><body>" + std::string(200, 'z') +
                             "</body></html>";
    // Leading whitespace is skipped before the HTML check. The snippet is the first 100 characters
    // of the page.
    server.respond(listingPath(kSortformer, ""), ServedResponse::html(" \n\t" + page));
    auto e = expectThrow<HFError>([&] { download(); });
    EXPECT_EQ(e.kind(), HFError::Kind::htmlErrorResponse);
    EXPECT_EQ(e.message(), page.substr(0, 100));
    // The root listing has an empty path, which is why the message reads "for  (" with two spaces.
    EXPECT_EQ(std::string(e.what()), "HuggingFace returned HTML instead of JSON for  (rate limit or server issue): " +
                                         page.substr(0, 100));
    EXPECT_FALSE(fs::exists(repoDir() / "Encoder.mlmodelc"));
}

TEST(ValidateJsonTest, HtmlDetection) {
    EXPECT_NO_THROW(DU::validateJSONResponse("[{\"path\":\"a\"}]", "p"));
    // A body that starts as JSON is still refused when it contains a DOCTYPE marker, so detection
    // is not limited to the first character.
    EXPECT_THROW(DU::validateJSONResponse("{\"x\": \"<!DOCTYPE HTML>\"}", "p"), HFError);
    EXPECT_NO_THROW(DU::validateJSONResponse("\xff<html>", "p"));  // not UTF-8: left to the parser
    try {
        DU::validateJSONResponse("\n  <p>\u00e9" + std::string(150, 'a'), "folder");
        FAIL();
    } catch (const HFError& e) {
        // "<p>" is 3 characters, é is 1 character (2 bytes), and 96 a's complete the 100
        // characters. The leading newline and spaces are dropped.
        EXPECT_EQ(e.message(), "<p>\u00e9" + std::string(96, 'a'));  // 100 characters, not bytes
        EXPECT_EQ(e.path(), "folder");
    }
}

TEST_F(RepoDownloadTest, ListingFailuresEachHaveTheirOwnError) {
    // Listing failures end the run at once. A 429 maps to rateLimited, a 404 JSON body maps to
    // invalidResponse, and a truncated array is left to the JSON parser, which throws
    // JsonDecodingError.
    server.respond(listingPath(kSortformer, ""), answer(429));
    auto limited = expectThrow<HFError>([&] { download(); });
    EXPECT_EQ(limited.kind(), HFError::Kind::rateLimited);
    EXPECT_STREQ(limited.what(), "Hugging Face rate limit encountered: Rate limited while listing files");
    EXPECT_EQ(server.requestCount(), 1u);  // listings are not retried

    server.respond(listingPath(kSortformer, ""), ServedResponse::json("{\"error\":\"Repository not found\"}", 404));
    auto invalid = expectThrow<HFError>([&] { download(); });
    EXPECT_EQ(invalid.kind(), HFError::Kind::invalidResponse);
    EXPECT_STREQ(invalid.what(), "Received an invalid response from Hugging Face.");

    server.respond(listingPath(kSortformer, ""), ServedResponse::json("[{\"path\":\"a\",\"type\":\"file\"},"));
    EXPECT_THROW(download(), JsonDecodingError);
}

TEST_F(RepoDownloadTest, ListingEntriesThatLeaveTheRepositoryFolderAreRefused) {
    // The three forms covered are parent steps at the start, an absolute path, and parent steps
    // after a normal component.
    for (const std::string evil : {"../../../escaped.json", "/tmp/absolute.json", "Encoder.mlmodelc/../../up.json"}) {
        SCOPED_TRACE(evil);
        nlohmann::json listing = nlohmann::json::array(
            {{{"type", "file"}, {"path", "vocab.json"}, {"size", 2}}, {{"type", "file"}, {"path", evil}, {"size", 2}}});
        server.respond(listingPath(kSortformer, ""), ServedResponse::json(listing.dump()));
        server.respond("/" + kSortformer + "/resolve/main/vocab.json", ServedResponse::text("{}"));
        auto e = expectThrow<HFError>([&] { download(); });
        EXPECT_EQ(e.kind(), HFError::Kind::unsafePath);
        EXPECT_EQ(std::string(e.what()), "Refusing unsafe path from Hugging Face listing: " + evil);
    }
    EXPECT_FALSE(fs::exists(home.path() / ".local/escaped.json"));
    EXPECT_FALSE(fs::exists(modelsDirectory() / "up.json"));
    EXPECT_FALSE(fs::exists("/tmp/absolute.json"));
    // vocab.json comes before the bad entry in the listing, yet nothing was written. The whole
    // listing is therefore checked before any file is fetched.
    EXPECT_THAT(filesBelow(repoDir()), ElementsAre());
    // Only a whole ".." component or an empty path is refused; "b..c" and "..d" are ordinary
    // names.
    EXPECT_TRUE(DU::isSafeRelativePath("a/b..c/..d"));
    EXPECT_FALSE(DU::isSafeRelativePath(""));
    EXPECT_FALSE(DU::isSafeRelativePath(".."));
}

// The same guard on the two other listings: the root listing that finds a sub-folder
// repository's missing vocabulary, and the mirror of downloadSubdirectory.
TEST_F(RepoDownloadTest, RootAndMirrorListingsRefuseEntriesThatLeaveTheirFolder) {
    using nlohmann::json;
    json sub = json::array();
    for (const char* m : {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"})
        sub.push_back({{"type", "file"}, {"path", std::string("160ms/") + m + "/coremldata.bin"}, {"size", 1}});
    server.respond(listingPath(kEou, "160ms"), ServedResponse::json(sub.dump()));
    server.respond(listingPath(kEou, ""),
                   ServedResponse::json(
                       json::array({{{"type", "file"}, {"path", "../../../escaped/vocab.json"}, {"size", 2}}}).dump()));
    for (const char* m : {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"})
        server.respond(resolvePath(kEou, std::string("160ms/") + m + "/coremldata.bin"), ServedResponse::text("m"));
    // The three sub-folder files are fetchable, but the root listing used to find vocab.json names
    // an escaping path. The run fails with unsafePath and never requests that path.
    auto e = expectThrow<HFError>([&] { DU::downloadRepo(Repo::parakeetEou160, modelsDirectory()); });
    EXPECT_EQ(e.kind(), HFError::Kind::unsafePath);
    EXPECT_STREQ(e.what(), "Refusing unsafe path from Hugging Face listing: ../../../escaped/vocab.json");
    EXPECT_EQ(server.requestCount(resolvePath(kEou, "../../../escaped/vocab.json")), 0u);
    EXPECT_FALSE(fs::exists(modelsDirectory().parent_path() / "escaped"));

    const std::string kokoro = "Tarnwick/kokoro-82m-coreml";
    const fs::path to = home.path() / "mirror" / "inner";
    for (const std::string evil : {"voices/../../../out.bin", "/tmp/sonorin-absolute-voice.bin"}) {
        SCOPED_TRACE(evil);
        server.respond(listingPath(kokoro, "voices"),
                       ServedResponse::json(json::array({{{"type", "file"}, {"path", "voices/af.bin"}, {"size", 2}},
                                                         {{"type", "file"}, {"path", evil}, {"size", 2}}})
                                                .dump()));
        server.respond(resolvePath(kokoro, "voices/af.bin"), ServedResponse::text("af"));
        auto err = expectThrow<HFError>([&] { DU::downloadSubdirectory(Repo::kokoro, "voices", to); });
        EXPECT_EQ(err.kind(), HFError::Kind::unsafePath);
        EXPECT_EQ(std::string(err.what()), "Refusing unsafe path from Hugging Face listing: " + evil);
    }
    EXPECT_FALSE(fs::exists(home.path() / "out.bin"));
    EXPECT_FALSE(fs::exists("/tmp/sonorin-absolute-voice.bin"));
    EXPECT_FALSE(fs::exists(to / "voices/af.bin"));  // refused before anything was fetched
    // An entry the caller skips is never looked at.
    DU::downloadSubdirectory(Repo::kokoro, "voices", to, {},
                             [](const std::string& p) { return p != "voices/af.bin"; });
    EXPECT_THAT(filesBelow(to), ElementsAre("voices/af.bin"));
}

// A folder listing that names itself again must not send the walk round in circles
// (after a few rounds the hub here answers 429, so a looping walk fails instead of
// hanging).
TEST_F(RepoDownloadTest, AListingThatNamesItsOwnFolderIsWalkedOnce) {
    using nlohmann::json;
    server.respond(listingPath(kSortformer, ""),
                   ServedResponse::json(json::array({{{"type", "directory"}, {"path", "Encoder.mlmodelc"}},
                                                     {{"type", "file"}, {"path", "vocab.json"}, {"size", 2}}})
                                            .dump()));
    const std::string cyclic =
        json::array({{{"type", "directory"}, {"path", "Encoder.mlmodelc"}},
                     {{"type", "file"}, {"path", "Encoder.mlmodelc/coremldata.bin"}, {"size", 3}}})
            .dump();
    std::vector<ServedResponse> answers(5, ServedResponse::json(cyclic));
    answers.push_back(answer(429));
    server.respondSequence(listingPath(kSortformer, "Encoder.mlmodelc"), answers);
    server.respond(resolvePath(kSortformer, "Encoder.mlmodelc/coremldata.bin"), ServedResponse::text("enc"));
    server.respond(resolvePath(kSortformer, "vocab.json"), ServedResponse::text("{}"));
    download();
    // Each folder is listed once even though its own listing names it again.
    EXPECT_EQ(server.requestCount(listingPath(kSortformer, "Encoder.mlmodelc")), 1u);
    EXPECT_EQ(server.requestCount(listingPath(kSortformer, "")), 1u);
    EXPECT_THAT(filesBelow(repoDir()), ElementsAre("Encoder.mlmodelc/coremldata.bin", "vocab.json"));

    const std::string remote = "Tarnwick/kokoro-82m-coreml";
    const std::string voices =
        json::array({{{"type", "directory"}, {"path", "voices"}},
                     {{"type", "file"}, {"path", "voices/af.bin"}, {"size", 2}}})
            .dump();
    std::vector<ServedResponse> voiceAnswers(5, ServedResponse::json(voices));
    voiceAnswers.push_back(answer(429));
    server.respondSequence(listingPath(remote, "voices"), voiceAnswers);
    server.respond(resolvePath(remote, "voices/af.bin"), ServedResponse::text("af"));
    DU::downloadSubdirectory(Repo::kokoro, "voices", home.path() / "mirror");
    EXPECT_EQ(server.requestCount(listingPath(remote, "voices")), 1u);
    EXPECT_THAT(filesBelow(home.path() / "mirror"), ElementsAre("voices/af.bin"));
}

// Files come in the order of a walk that enters each folder where its listing names
// it, whatever the walk holds on its way: a folder's files before the files listed after
// the folder.
TEST_F(RepoDownloadTest, FilesAreFetchedInTheOrderOfAWalkThatEntersEachFolderAtOnce) {
    serveRepository(server, kSortformer,
                    {{"a.json", "{}"},
                     {"Encoder.mlmodelc/x.bin", "x"},
                     {"Encoder.mlmodelc/weights/weight.bin", "w"},
                     {"Encoder.mlmodelc/weights/deeper/more.bin", "m"},
                     {"Encoder.mlmodelc/z.bin", "z"},
                     {"vocab.json", "{}"}});
    download();
    // All four listings come before any file request. The files then follow a depth-first order
    // that enters each folder where its parent's listing names it.
    EXPECT_THAT(requestedPaths(),
                ElementsAre(listingPath(kSortformer, ""), listingPath(kSortformer, "Encoder.mlmodelc"),
                            listingPath(kSortformer, "Encoder.mlmodelc/weights"),
                            listingPath(kSortformer, "Encoder.mlmodelc/weights/deeper"),
                            resolvePath(kSortformer, "a.json"), resolvePath(kSortformer, "Encoder.mlmodelc/x.bin"),
                            resolvePath(kSortformer, "Encoder.mlmodelc/weights/weight.bin"),
                            resolvePath(kSortformer, "Encoder.mlmodelc/weights/deeper/more.bin"),
                            resolvePath(kSortformer, "Encoder.mlmodelc/z.bin"), resolvePath(kSortformer, "vocab.json")));

    const std::string kokoro = "Tarnwick/kokoro-82m-coreml";
    serveRepository(server, kokoro,
                    {{"voices/a.bin", "a"}, {"voices/sub/b.bin", "b"}, {"voices/sub/deeper/d.bin", "d"},
                     {"voices/c.bin", "c"}});
    server.clearLog();
    DU::downloadSubdirectory(Repo::kokoro, "voices", home.path() / "mirror");
    std::vector<std::string> files;
    for (const auto& path : requestedPaths())
        if (path.find("/resolve/") != std::string::npos) files.push_back(path);
    // The mirror keeps the same order: a.bin, then everything under sub, then c.bin.
    EXPECT_THAT(files, ElementsAre(resolvePath(kokoro, "voices/a.bin"), resolvePath(kokoro, "voices/sub/b.bin"),
                                   resolvePath(kokoro, "voices/sub/deeper/d.bin"), resolvePath(kokoro, "voices/c.bin")));
}

// Sizes are the hub's word: absurd ones must neither overflow the byte count nor push
// the fraction past one half.
TEST_F(RepoDownloadTest, HugeListedSizesKeepTheFractionInRange) {
    using nlohmann::json;
    // LLONG_MAX − 1 is used twice so that the summed sizes overflow.
    const long long huge = std::numeric_limits<long long>::max() - 1;
    // Two huge sizes overflow the total; the file after the small one is short of its
    // listed size and so corrupt, which ends the run before the huge ones (which would be
    // refused) are reached.
    server.respond(listingPath(kSortformer, ""),
                   ServedResponse::json(json::array({{{"type", "file"}, {"path", "vocab.json"}, {"size", 2}},
                                                     {{"type", "directory"}, {"path", "Encoder.mlmodelc"}}})
                                            .dump()));
    server.respond(
        listingPath(kSortformer, "Encoder.mlmodelc"),
        ServedResponse::json(
            json::array({{{"type", "file"}, {"path", "Encoder.mlmodelc/coremldata.bin"}, {"size", 5}},
                         {{"type", "file"}, {"path", "Encoder.mlmodelc/weights.bin"}, {"size", huge}},
                         {{"type", "file"}, {"path", "Encoder.mlmodelc/weights2.bin"}, {"size", huge}}})
                .dump()));
    server.respond(resolvePath(kSortformer, "Encoder.mlmodelc/coremldata.bin"), ServedResponse::text("enc"));
    server.respond(resolvePath(kSortformer, "vocab.json"), ServedResponse::text("{}"));
    // The walk order is vocab.json, coremldata.bin, weights.bin, weights2.bin. coremldata.bin is
    // listed at 5 bytes but served as 3, so it is corrupt and the run stops there.
    EXPECT_EQ(expectThrow<HFError>([&] { download(); }).kind(), HFError::Kind::corruptFile);
    ASSERT_FALSE(progress.empty());
    for (const auto& p : progress) {
        EXPECT_GE(p.fractionCompleted, 0.0);
        EXPECT_LE(p.fractionCompleted, 0.5);
    }
    // The total stops at the largest count; the last report is the short file's bytes.
    const double total = static_cast<double>(std::numeric_limits<long long>::max());
    // The last report has 2 + 3 bytes received over a total held at LLONG_MAX. One file is
    // complete, because coremldata.bin is still in flight, giving downloading(1, 4).
    EXPECT_EQ(progress.back(), (DU::DownloadProgress{(2 + 3) * 0.5 / total, Phase::downloading(1, 4)}));
}

TEST_F(RepoDownloadTest, LogLinesOfARepositoryDownload) {
    std::vector<HubFile> files = {{"Encoder.mlmodelc/coremldata.bin", "enc"}, {"vocab.json", "{}"}};
    for (int i = 0; i < 9; ++i) files.push_back({"a" + std::to_string(i) + ".json", "{}"});
    serveRepository(server, kSortformer, files);
    auto log = freshLog();
    download();
    // Count lines do not appear for every file: for 11 files only 10/11 and 11/11 are logged.
    EXPECT_THAT(log->messages("DownloadUtils"),
                ElementsAre("Downloading sortformer from HuggingFace...", "Found 11 files to download",
                            "Downloaded 10/11 files", "Downloaded 11/11 files",
                            "Downloaded all required models for sortformer"));

    const std::string remote = "Tarnwick/kokoro-82m-coreml";
    std::vector<HubFile> voices;
    for (int i = 0; i < 6; ++i) voices.push_back({"voices/v" + std::to_string(i) + ".bin", "v"});
    serveRepository(server, remote, voices);
    log = freshLog();
    // Repo::kokoroAne names itself "kokoro-82m-coreml/ANE" in the closing line, whereas
    // Repo::kokoro gives "kokoro" (see the empty-folder test).
    DU::downloadSubdirectory(Repo::kokoroAne, "voices", home.path() / "mirror");
    EXPECT_THAT(log->messages("DownloadUtils"),
                ElementsAre("Found 6 files in voices", "Downloaded 5/6 voices files", "Downloaded 6/6 voices files",
                            "Downloaded voices from kokoro-82m-coreml/ANE"));
}

TEST_F(RepoDownloadTest, RateLimitedListingsNameWhatWasBeingListed) {
    // The sub-folder lacks vocab.json, so the root is listed too, and answers 429.
    serveRepository(server, kEou,
                    {{"160ms/streaming_encoder.mlmodelc/coremldata.bin", "e"},
                     {"160ms/decoder.mlmodelc/coremldata.bin", "d"},
                     {"160ms/joint_decision.mlmodelc/coremldata.bin", "j"}});
    server.respond(listingPath(kEou, ""), answer(429));
    auto root = expectThrow<HFError>([&] { DU::downloadRepo(Repo::parakeetEou160, modelsDirectory()); });
    // A root listing answered with 429 is reported as rateLimited, naming "root files".
    EXPECT_EQ(root.statusCode(), 429);
    EXPECT_STREQ(root.what(), "Hugging Face rate limit encountered: Rate limited while listing root files");

    server.respond(listingPath("Tarnwick/kokoro-82m-coreml", "voices/zh"), answer(503));
    server.respond(listingPath("Tarnwick/kokoro-82m-coreml", "voices"),
                   ServedResponse::json(R"([{"type":"directory","path":"voices/zh"}])"));
    auto sub = expectThrow<HFError>([&] { DU::downloadSubdirectory(Repo::kokoro, "voices", home.path() / "m"); });
    // A 503 on a sub-folder listing is also reported as rateLimited, keeping status 503 and naming
    // the folder being listed. Neither listing is retried.
    EXPECT_EQ(sub.statusCode(), 503);
    EXPECT_STREQ(sub.what(), "Hugging Face rate limit encountered: Rate limited while listing files in voices/zh");
    EXPECT_TRUE(waits().empty());
}

TEST_F(RepoDownloadTest, OfflineBlocksBeforeAnyRequest) {
    // With offline mode on, every entry point throws an OfflineError that names the call and its
    // argument. No request is made and no folder is created.
    DU::setEnforceOffline(true);
    auto e = expectThrow<DU::OfflineError>([&] { download(); });
    EXPECT_STREQ(e.what(), "Sonorin offline mode: downloadRepo(sortformer) blocked");
    auto sub = expectThrow<DU::OfflineError>([&] { DU::downloadSubdirectory(Repo::kokoroAne, "voices", home.path()); });
    EXPECT_STREQ(sub.what(), "Sonorin offline mode: downloadSubdirectory(kokoro-82m-coreml/ANE/voices) blocked");
    auto fetch = expectThrow<DU::OfflineError>([&] { DU::fetchWithAuth(server.url("/x")); });
    EXPECT_EQ(std::string(fetch.what()), "Sonorin offline mode: fetchWithAuth(" + server.url("/x") + ") blocked");
    auto file = expectThrow<DU::OfflineError>([&] { DU::fetchHuggingFaceFile(server.url("/x"), "config", 3, 1); });
    EXPECT_STREQ(file.what(), "Sonorin offline mode: fetchHuggingFaceFile(config) blocked");
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_FALSE(fs::exists(repoDir()));
    // modelMissing joins the missing names with ", " after the repository name.
    EXPECT_STREQ(DU::OfflineError::modelMissing("parakeet-tdt-0.6b-v3", {"A.mlmodelc", "B.mlmodelc"}).what(),
                 "Sonorin offline mode: required models missing for parakeet-tdt-0.6b-v3: A.mlmodelc, B.mlmodelc");
}

// ---- sub-folder mirror

class SubdirectoryTest : public HubTest {};

TEST_F(SubdirectoryTest, MirrorsAFolderWithFullPathsAndSkipsWhatItIsTold) {
    const std::string remote = "Tarnwick/kokoro-82m-coreml";
    serveRepository(server, remote,
                    {{"voices/af.bin", "af"},
                     {"voices/zh/zf.bin", "zf"},
                     {"voices/skip/x.bin", "x"},
                     {"voices/empty.bin", ""},
                     {"other/y.bin", "y"}});
    const fs::path to = home.path() / "mirror";
    // The predicate skips voices/skip, so that folder is never listed.
    DU::downloadSubdirectory(Repo::kokoro, "voices", to, recordProgress,
                             [](const std::string& p) { return p == "voices/skip"; });
    // The mirror keeps full remote paths under the target. The empty file is written, and other/
    // is never touched.
    EXPECT_THAT(filesBelow(to), ElementsAre("voices/af.bin", "voices/empty.bin", "voices/zh/zf.bin"));
    EXPECT_EQ(server.requestCount(listingPath(remote, "voices/skip")), 0u);
    // Unlike downloadRepo, the mirror's fraction runs to 1. It starts with downloading(0, 3) at 0
    // and ends with downloading(3, 3) at 1.
    EXPECT_EQ(progress.front(), (DU::DownloadProgress{0, Phase::listing()}));
    EXPECT_EQ(progress[1], (DU::DownloadProgress{0, Phase::downloading(0, 3)}));
    EXPECT_EQ(progress.back(), (DU::DownloadProgress{1, Phase::downloading(3, 3)}));
}

TEST_F(SubdirectoryTest, AnEmptyFolderReportsCompletion) {
    server.respond(listingPath("Tarnwick/kokoro-82m-coreml", "voices"), ServedResponse::json("[]"));
    auto log = freshLog();
    DU::downloadSubdirectory(Repo::kokoro, "voices", home.path() / "m", recordProgress);
    // With no files, completion is still reported, as downloading(0, 0) at fraction 1.
    EXPECT_EQ(progress.back(), (DU::DownloadProgress{1, Phase::downloading(0, 0)}));
    EXPECT_EQ(log->messages("DownloadUtils").back(), "Downloaded voices from kokoro");
}

TEST_F(SubdirectoryTest, FilesAreFetchedOnceWithoutRetry) {
    const std::string remote = "Tarnwick/kokoro-82m-coreml";
    serveRepository(server, remote, {{"voices/af.bin", "af"}});
    // A 500 on a mirror file fails at once with downloadFailed: one request and no wait.
    server.respond(resolvePath(remote, "voices/af.bin"), answer(500));
    auto e = expectThrow<HFError>([&] { DU::downloadSubdirectory(Repo::kokoro, "voices", home.path() / "m"); });
    EXPECT_EQ(e.kind(), HFError::Kind::downloadFailed);
    EXPECT_EQ(server.requestCount(resolvePath(remote, "voices/af.bin")), 1u);
    EXPECT_TRUE(waits().empty());
    // A 503 on a file is reported as a rate limit.
    server.respond(resolvePath(remote, "voices/af.bin"), answer(503));
    auto limited = expectThrow<HFError>([&] { DU::downloadSubdirectory(Repo::kokoro, "voices", home.path() / "m"); });
    EXPECT_STREQ(limited.what(), "Hugging Face rate limit encountered: Rate limited while downloading voices/af.bin");
}

// ---- small files

class FetchFileTest : public HubTest {};

TEST_F(FetchFileTest, RetriesEveryErrorUpToTheAttemptLimit) {
    // fetchHuggingFaceFile retries every error, even a 404, with waits that double from the given
    // base: 0.5 then 1.0.
    server.respondSequence("/cfg", {answer(404), answer(503), ServedResponse::text("ok")});
    EXPECT_EQ(DU::fetchHuggingFaceFile(server.url("/cfg"), "config", 3, 0.5), "ok");
    EXPECT_THAT(waits(), ElementsAre(0.5, 1.0));

    server.respond("/missing", answer(404));
    // With one attempt a 404 gives invalidResponse and no new wait. The earlier waits remain in
    // waits(), so the list is unchanged.
    auto e = expectThrow<HFError>([&] { DU::fetchHuggingFaceFile(server.url("/missing"), "m", 1, 1); });
    EXPECT_EQ(e.kind(), HFError::Kind::invalidResponse);
    EXPECT_EQ(server.requestCount("/missing"), 1u);
    EXPECT_THAT(waits(), ElementsAre(0.5, 1.0));  // no wait after a single attempt
    // An attempt count of 0 is rejected before any request.
    EXPECT_THROW(DU::fetchHuggingFaceFile(server.url("/cfg"), "c", 0, 1), std::invalid_argument);
}

TEST_F(FetchFileTest, FetchWithAuthReturnsAnyStatusUnchecked) {
    server.respond("/x", ServedResponse::text("gone", 410));
    // fetchWithAuth hands back the status and body without turning a 410 into an error.
    platform::HttpResponse r = DU::fetchWithAuth(server.url("/x"));
    EXPECT_EQ(r.status, 410);
    EXPECT_EQ(r.body, "gone");
}

TEST(RetryClassificationTest, WhichErrorsAreRetried) {
    using platform::HttpError;
    // Wraps each error in an exception_ptr, the form isRetryableDownloadError takes.
    auto retryable = [](auto e) { return DU::isRetryableDownloadError(std::make_exception_ptr(e)); };
    // Timeouts and dropped connections are retried. Cancellation and other transport errors are
    // not.
    EXPECT_TRUE(retryable(HttpError(HttpError::Kind::timeout, "u", "t")));
    EXPECT_TRUE(retryable(HttpError(HttpError::Kind::connection, "u", "c")));
    EXPECT_FALSE(retryable(HttpError(HttpError::Kind::cancelled, "u", "c")));
    EXPECT_FALSE(retryable(HttpError(HttpError::Kind::other, "u", "o")));
    EXPECT_TRUE(retryable(HFError::rateLimited(429, "m")));
    // For downloadFailed only 5xx statuses (500 and 599 both shown) are retried. A 404 or a
    // missing status is not, and neither are invalid responses, offline errors or unrelated
    // exceptions.
    EXPECT_TRUE(retryable(HFError::downloadFailed("p", "d", 500)));
    EXPECT_TRUE(retryable(HFError::downloadFailed("p", "d", 599)));
    EXPECT_FALSE(retryable(HFError::downloadFailed("p", "d", 404)));
    EXPECT_FALSE(retryable(HFError::downloadFailed("p", "d")));
    EXPECT_FALSE(retryable(HFError::invalidResponse()));
    EXPECT_FALSE(retryable(DU::OfflineError::networkDisabled("x")));
    EXPECT_FALSE(retryable(std::runtime_error("disk")));
}

}  // namespace
