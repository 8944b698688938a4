// What a misbehaving hub cannot do to the toolkit's downloads: write past the sizes it
// declared, keep a transfer waiting for ever, fill memory with a listing, slip a file of
// the wrong size or digest into the cache, or lead a write out of the cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <future>

#include "Sonorin/Shared/DownloadUtils.h"
#include "tests/Support/AllocationWatch.h"
#include "tests/Support/HostileFiles.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/MisbehavingHub.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "tests/Support/Sha256.h"
#include "tests/Sonorin/Shared/SharedTestSupport.h"

namespace boundeddownloads {

namespace fs = std::filesystem;
using namespace sonorin;
using namespace sonorintest;
using testsupport::ServedResponse;
using testsupport::endlessBody;
using testsupport::entriesBelow;
using testsupport::kEndless;
using ::testing::ElementsAre;
using DU = sonorin::DownloadUtils;
using HFError = sonorin::DownloadUtils::HuggingFaceDownloadError;

const std::string kSortformer = "Tarnwick/diar-streaming-sortformer-coreml";
const std::string kKokoro = "Tarnwick/kokoro-82m-coreml";

// The error a call throws, as its message.
std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

class BoundedDownloadTest : public HubTest {
protected:
    // The sortformer repository asked for "Encoder.mlmodelc" and "vocab.json".
    void serveTree(bool listSizes = true) {
        serveRepository(server, kSortformer,
                        {{"Encoder.mlmodelc/coremldata.bin", "enc-data", listSizes},
                         {"Encoder.mlmodelc/weights/weight.bin", std::string(300, 'x'), listSizes},
                         {"vocab.json", "{}", listSizes}});
    }
    void download() {
        DU::downloadRepo(Repo::sortformer, modelsDirectory(), std::string("Encoder.mlmodelc"), {"vocab.json"});
    }
    fs::path repoDir() const { return modelsDirectory() / "sortformer"; }
    const std::string weights = resolvePath(kSortformer, "Encoder.mlmodelc/weights/weight.bin");
};

// ---- bodies longer than declared

TEST_F(BoundedDownloadTest, AnEndlessBodyStopsAtTheDeclaredSizeNamesTheFileAndLeavesNothing) {
    const std::string declaresMore = "The answer declares " + std::to_string(kEndless) + " bytes, more than the ";
    const struct {
        const char* name;
        bool chunked;
        bool listSizes;
        std::string message;
    } cases[] = {
        {"length in the head, size listed", false, true,
         "Failed to download Encoder.mlmodelc/weights/weight.bin: " + declaresMore + "300 expected."},
        {"chunked, size listed", true, true,
         "Failed to download Encoder.mlmodelc/weights/weight.bin: The answer is longer than the 300 bytes expected."},
        {"chunked, no size anywhere", true, false,
         "Failed to download Encoder.mlmodelc/weights/weight.bin: The hub declared no size for the file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(repoDir());
        serveTree(c.listSizes);
        server.respond(weights, endlessBody(c.chunked));
        server.clearLog();
        EXPECT_EQ(failureOf([&] { download(); }), c.message);
        // Not retried: the same hub would send the same body again.
        EXPECT_EQ(server.requestCount(weights), 1u);
        EXPECT_THAT(entriesBelow(repoDir() / "Encoder.mlmodelc/weights"), ElementsAre());
    }
}

TEST_F(BoundedDownloadTest, TheFolderMirrorStopsAtTheListedSizeToo) {
    serveRepository(server, kKokoro, {{"voices/af.bin", std::string(50, 'v')}});
    server.respond(resolvePath(kKokoro, "voices/af.bin"), endlessBody(true));
    const fs::path to = home.path() / "m";
    EXPECT_EQ(failureOf([&] { DU::downloadSubdirectory(Repo::kokoro, "voices", to); }),
              "Failed to download voices/af.bin: The answer is longer than the 50 bytes expected.");
    EXPECT_THAT(entriesBelow(to / "voices"), ElementsAre());
}

// ---- declared sizes

// A size no file of the hub has is refused before its transfer, naming the file.
TEST_F(BoundedDownloadTest, AListedSizeLargerThanAnyFileOfTheHubIsRefusedBeforeItsTransfer) {
    const long long huge = 1LL << 62;
    const std::string refusal = "The hub declares 4611686018427387904 bytes for it, more than any file the hub stores "
                                "(53687091200 bytes).";
    serveTree();
    server.respond(listingPath(kSortformer, "Encoder.mlmodelc/weights"),
                   ServedResponse::json(nlohmann::json::array(
                       {{{"type", "file"}, {"path", "Encoder.mlmodelc/weights/weight.bin"}, {"size", huge}}}).dump()));
    server.respond(weights, endlessBody(true));
    EXPECT_EQ(failureOf([&] { download(); }), "Failed to download Encoder.mlmodelc/weights/weight.bin: " + refusal);
    EXPECT_EQ(server.requestCount(weights), 0u);
    EXPECT_THAT(entriesBelow(repoDir() / "Encoder.mlmodelc/weights"), ElementsAre());

    const std::string voice = resolvePath(kKokoro, "voices/af.bin");
    server.respond(listingPath(kKokoro, "voices"),
                   ServedResponse::json(nlohmann::json::array(
                       {{{"type", "file"}, {"path", "voices/af.bin"}, {"size", huge}}}).dump()));
    server.respond(voice, endlessBody(true));
    const fs::path to = home.path() / "m";
    EXPECT_EQ(failureOf([&] { DU::downloadSubdirectory(Repo::kokoro, "voices", to); }),
              "Failed to download voices/af.bin: " + refusal);
    EXPECT_EQ(server.requestCount(voice), 0u);
    EXPECT_THAT(entriesBelow(to / "voices"), ElementsAre());
}

// Without a listed size, an answer that declares more than there is room for fails as
// its head arrives.
TEST_F(BoundedDownloadTest, AnAnswerDeclaringMoreThanThereIsRoomForFailsAsItsHeadArrives) {
    serveTree(false);
    server.respond(weights, endlessBody(false));
    const std::string failure = failureOf([&] { download(); });
    EXPECT_EQ(failure.rfind("Failed to download Encoder.mlmodelc/weights/weight.bin: The answer declares " +
                                std::to_string(kEndless) + " bytes, more than the ",
                            0),
              0u)
        << failure;
    EXPECT_EQ(server.requestCount(weights), 1u);
    EXPECT_THAT(entriesBelow(repoDir() / "Encoder.mlmodelc/weights"), ElementsAre());
}

// A listed size within the hub's but past the space free on the volume the file is
// saved to is refused too. It needs a volume with less free space than the largest
// file of the hub: the test home's, or the shared-memory one.
TEST_F(BoundedDownloadTest, AListedSizeLargerThanTheFreeSpaceIsRefusedBeforeItsTransfer) {
    std::optional<fs::path> to;
    std::uintmax_t available = 0;
    std::string scratch = "/dev/shm/vx-hub-XXXXXX";
    bool madeScratch = false;
    for (const fs::path& candidate : {home.path(), fs::path("/dev/shm")}) {
        std::error_code ec;
        const fs::space_info space = fs::space(candidate, ec);
        if (ec || space.available + (std::uintmax_t{1} << 30) >= DU::kMaxFileBytes) continue;
        if (candidate == home.path()) {
            to = home.path() / "m";
        } else {
            if (!::mkdtemp(scratch.data())) continue;
            madeScratch = true;
            to = fs::path(scratch);
        }
        available = space.available;
        break;
    }
    struct Cleanup {
        bool active;
        fs::path folder;
        ~Cleanup() {
            std::error_code ignored;
            if (active) fs::remove_all(folder, ignored);
        }
    } cleanup{madeScratch, scratch};
    if (!to) GTEST_SKIP() << "no volume here has less than 50 GiB free";

    // A gibibyte more than is free: more than any growth of free space meanwhile.
    const long long size = static_cast<long long>(available + (std::uintmax_t{1} << 30));
    const std::string voice = resolvePath(kKokoro, "voices/af.bin");
    server.respond(listingPath(kKokoro, "voices"),
                   ServedResponse::json(nlohmann::json::array(
                       {{{"type", "file"}, {"path", "voices/af.bin"}, {"size", size}}}).dump()));
    server.respond(voice, endlessBody(true));
    const std::string failure = failureOf([&] { DU::downloadSubdirectory(Repo::kokoro, "voices", *to); });
    EXPECT_EQ(failure.rfind("Failed to download voices/af.bin: The hub declares " + std::to_string(size) +
                                " bytes for it, more than the ",
                            0),
              0u)
        << failure;
    EXPECT_NE(failure.find(" bytes free on the volume it is saved to."), std::string::npos) << failure;
    EXPECT_EQ(server.requestCount(voice), 0u);
    EXPECT_THAT(entriesBelow(*to / "voices"), ElementsAre());
}

// ---- stalled bodies

// A body that stops arriving is a time-out after the stall limit on the download clock,
// and the retries fetch the file again.
TEST_F(BoundedDownloadTest, AStalledBodyTimesOutAndIsRetried) {
    EXPECT_EQ(DU::config().stallTimeout, DU::kStallTimeoutSeconds);
    EXPECT_EQ(DU::hubRequest("http://h/x").timeout, std::chrono::seconds(60));

    serveTree();
    ServedResponse stalled = ServedResponse::text(std::string(300, 'x'));
    stalled.stallAfter = 100;
    stalled.gate = std::make_shared<testsupport::Gate>();  // opened only when the server stops
    server.respondSequence(weights, {stalled, ServedResponse::text(std::string(300, 'x'))});
    auto done = std::async(std::launch::async, [&] { download(); });
    // The clock moves only while the stalled answer is the one under way (and through the
    // wait before the next attempt): a slow build must not see the listing or the second
    // answer time out as well.
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        if (server.requestCount(weights) == 1) clock.advance(std::chrono::seconds(5));
    done.get();
    EXPECT_EQ(server.requestCount(weights), 2u);
    EXPECT_THAT(waits(), ElementsAre(1.0));
    EXPECT_EQ(testsupport::readFile(repoDir() / "Encoder.mlmodelc/weights/weight.bin"), std::string(300, 'x'));
}

// What went wrong is said with the file and the address it came from: an answer that
// stops coming (a listing at once; a file after its four attempts), a redirect to what is
// no web address, a body in a content coding (stored, it would be no model file).
TEST_F(BoundedDownloadTest, AFailureSaysWhatWentWrongWithWhichFileAndAddress) {
    const std::string listing = listingPath(kSortformer, "");
    auto held = [] { return ServedResponse::heldBy(std::make_shared<testsupport::Gate>()); };
    ServedResponse encoded = ServedResponse::text(std::string(300, 'x'));
    encoded.headers = {{"Content-Encoding", "gzip"}};
    const std::string failed = "Failed to download Encoder.mlmodelc/weights/weight.bin: ";
    const struct {
        const char* name;
        std::string path;  // of the answer below
        ServedResponse answer;
        std::string message;  // {url}: the address of `path`
        std::size_t requests;
    } cases[] = {
        {"a listing that stops coming", listing, held(),
         "The request timed out: nothing arrived from {url} for 60 seconds.", 1},
        {"a file that stops coming", weights, held(),
         failed + "The request timed out: nothing arrived from {url} for 60 seconds.", 4},
        {"a redirect to a local file", weights, ServedResponse::redirect("file:///etc/passwd"),
         failed + "The answer from {url} redirects to file:///etc/passwd, which is no http or https address.", 1},
        {"an encoded body", weights, encoded,
         failed + "The answer from {url} came encoded as gzip (Content-Encoding), not as the file's own bytes.", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(repoDir());
        serveTree();
        server.respond(c.path, c.answer);
        server.clearLog();
        auto failure = std::async(std::launch::async, [&] { return failureOf([&] { download(); }); });
        // The clock moves only once the answer that stops is under way.
        while (failure.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
            if (server.requestCount(c.path) > 0) clock.advance(std::chrono::seconds(5));
        std::string message = c.message;
        message.replace(message.find("{url}"), 5, server.url(c.path));
        EXPECT_EQ(failure.get(), message);
        EXPECT_EQ(server.requestCount(c.path), c.requests);
        EXPECT_FALSE(fs::exists(repoDir() / "Encoder.mlmodelc/weights/weight.bin"));
    }
}

// A hub that sends a byte every 10 s never lets the stall limit pass, but a stretch of it
// that brings less than 1 KiB fails the request: a listing at once, a file after its
// four attempts, both well within the five minutes such a hub once held them.
TEST_F(BoundedDownloadTest, AHubThatDripsItsAnswersFailsListingsAndFiles) {
    const std::string listing = listingPath(kSortformer, "");
    const std::string tooSlow = " was too slow: fewer than 1024 bytes arrived in 60 seconds.";
    const struct {
        const char* name;
        std::string path;
        std::string message;
        std::size_t requests;
    } cases[] = {
        {"the listing", listing, "The transfer from " + server.url(listing) + tooSlow, 1},
        {"a file", weights,
         "Failed to download Encoder.mlmodelc/weights/weight.bin: The transfer from " + server.url(weights) + tooSlow,
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(repoDir());
        serveRepository(server, kSortformer,
                        {{"Encoder.mlmodelc/coremldata.bin", "enc-data"},
                         {"Encoder.mlmodelc/weights/weight.bin", std::string(4096, 'x')},
                         {"vocab.json", "{}"}});
        auto drip = std::make_shared<testsupport::Drip>();
        server.respond(c.path, ServedResponse::drippedBy(drip, 4096));
        server.clearLog();
        auto failure = std::async(std::launch::async, [&] { return failureOf([&] { download(); }); });
        const platform::Duration passed =
            testsupport::dripUntil(server, *drip, clock, std::chrono::seconds(10), std::chrono::minutes(10), [&] {
                return failure.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
            });
        EXPECT_EQ(failure.get(), c.message);
        EXPECT_EQ(server.requestCount(c.path), c.requests);
        EXPECT_LT(passed, std::chrono::minutes(5));
        EXPECT_FALSE(fs::exists(repoDir() / "Encoder.mlmodelc/weights/weight.bin"));
    }
}

// ---- files of another size or digest than listed

TEST_F(BoundedDownloadTest, AFileOfAnotherSizeOrDigestThanListedIsCorruptAndStaysOut) {
    const std::string body(300, 'x');
    const std::string weightsListing = listingPath(kSortformer, "Encoder.mlmodelc/weights");
    auto listWeights = [&](nlohmann::json entry) {
        entry["type"] = "file";
        entry["path"] = "Encoder.mlmodelc/weights/weight.bin";
        server.respond(weightsListing, ServedResponse::json(nlohmann::json::array({entry}).dump()));
    };
    const std::string otherDigest = testsupport::sha256Hex("other");
    const struct {
        const char* name;
        nlohmann::json entry;
        std::string served;
        std::string message;
    } cases[] = {
        {"shorter than listed", {{"size", 300}}, std::string(200, 'x'),
         "Downloaded file is corrupt: Encoder.mlmodelc/weights/weight.bin: it holds 200 bytes, the listing gives 300"},
        {"LFS digest differs", {{"size", 300}, {"lfs", {{"oid", otherDigest}, {"size", 300}}}}, body,
         "Downloaded file is corrupt: Encoder.mlmodelc/weights/weight.bin: its SHA-256 is " +
             testsupport::sha256Hex(body) + ", the listing gives " + otherDigest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(repoDir());
        serveTree();
        listWeights(c.entry);
        server.respond(weights, ServedResponse::text(c.served));
        auto e = expectThrow<HFError>([&] { download(); });
        EXPECT_EQ(e.kind(), HFError::Kind::corruptFile);
        EXPECT_EQ(std::string(e.what()), c.message);
        EXPECT_THAT(entriesBelow(repoDir() / "Encoder.mlmodelc/weights"), ElementsAre());
    }
    // The listed digest of the right bytes passes.
    fs::remove_all(repoDir());
    listWeights({{"size", 300}, {"lfs", {{"oid", testsupport::sha256Hex(body)}, {"size", 300}}}});
    server.respond(weights, ServedResponse::text(body));
    download();
    EXPECT_EQ(testsupport::readFile(repoDir() / "Encoder.mlmodelc/weights/weight.bin"), body);
}

TEST_F(BoundedDownloadTest, ACachedFileOfAnotherSizeThanListedIsFetchedAgain) {
    serveTree();
    download();
    const fs::path cached = repoDir() / "Encoder.mlmodelc/weights/weight.bin";
    testsupport::writeFile(cached, "truncated");
    server.clearLog();
    download();
    EXPECT_EQ(testsupport::readFile(cached), std::string(300, 'x'));
    EXPECT_EQ(server.requestCount(weights), 1u);
    // Files of the listed size are not fetched again.
    EXPECT_EQ(server.requestCount(resolvePath(kSortformer, "vocab.json")), 0u);

    serveRepository(server, kKokoro, {{"voices/af.bin", std::string(50, 'v')}});
    const fs::path to = home.path() / "m";
    testsupport::writeFile(to / "voices/af.bin", "short");
    DU::downloadSubdirectory(Repo::kokoro, "voices", to);
    EXPECT_EQ(testsupport::readFile(to / "voices/af.bin"), std::string(50, 'v'));
}

// A FIFO or a folder where a file of the model belongs (the loading refuses both) is
// no copy of the file: the next download removes it (the folder with what it holds) and
// fetches the file, and fetches nothing else. Once such a folder counted as the file and
// no download ever repaired it.
TEST_F(BoundedDownloadTest, AFifoOrAFolderAtAFilesNameIsReplacedByTheNextDownload) {
    const std::vector<HubFile> files = {{"Encoder.mlmodelc/coremldata.bin", "enc-data"},
                                        {"Encoder.mlmodelc/metadata.json", "[]"},
                                        {"Encoder.mlmodelc/weights/weight.bin", std::string(300, 'x')},
                                        {"config.json", "{\"a\":1}"},
                                        {"empty.txt", ""},
                                        {"vocab.json", "{}"}};
    serveRepository(server, kSortformer, files);
    download();
    const struct {
        const char* name;
        std::function<void(const fs::path&)> place;
    } standIns[] = {
        {"a FIFO", testsupport::makeFifo},
        {"a folder",
         [](const fs::path& at) {
             fs::create_directories(at / "inner");
             testsupport::writeFile(at / "inner/held.bin", "held");
         }},
    };
    for (const std::string name :
         {"config.json", "Encoder.mlmodelc/metadata.json", "Encoder.mlmodelc/weights/weight.bin", "empty.txt"}) {
        const std::string content =
            std::find_if(files.begin(), files.end(), [&](const HubFile& f) { return f.path == name; })->content;
        for (const auto& standIn : standIns) {
            SCOPED_TRACE(name + " replaced by " + standIn.name);
            fs::remove(repoDir() / name);
            standIn.place(repoDir() / name);
            server.clearLog();
            auto log = freshLog();
            download();
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(repoDir() / name)));
            EXPECT_EQ(testsupport::readFile(repoDir() / name), content);
            // Only that file is asked for (an empty one is made without a request).
            std::vector<std::string> fetched;
            for (const auto& path : requestedPaths())
                if (path.find("/resolve/") != std::string::npos) fetched.push_back(path);
            EXPECT_EQ(fetched, content.empty() ? std::vector<std::string>{}
                                               : std::vector<std::string>{resolvePath(kSortformer, name)});
            EXPECT_THAT(log->messages("DownloadUtils"),
                        ::testing::Contains("Fetching " + name + " again: " + standIn.name + " stands at its name"));
        }
    }

    // What cannot be removed is refused, naming it.
    {
        fs::remove(repoDir() / "config.json");
        testsupport::writeFile(repoDir() / "config.json/inner/held.bin", "held");
        testsupport::Unremovable held(repoDir() / "config.json/inner/held.bin");
        if (held.holds()) {
            EXPECT_EQ(failureOf([&] { download(); }),
                      "filesystem error: Cannot remove a folder standing where a model file belongs: " +
                          std::error_code(held.error(), std::generic_category()).message() + " [" +
                          (repoDir() / "config.json").string() + "]");
        }
    }

    // The folder mirror alike.
    serveRepository(server, kKokoro, {{"voices/af.bin", std::string(50, 'v')}, {"voices/empty.bin", ""}});
    const fs::path to = home.path() / "m";
    for (const std::string name : {"voices/af.bin", "voices/empty.bin"}) {
        for (const auto& standIn : standIns) {
            SCOPED_TRACE(name + " mirrored, replaced by " + standIn.name);
            fs::remove_all(to);
            fs::create_directories((to / name).parent_path());
            standIn.place(to / name);
            DU::downloadSubdirectory(Repo::kokoro, "voices", to);
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(to / name)));
            EXPECT_EQ(testsupport::readFile(to / name), name == "voices/af.bin" ? std::string(50, 'v') : "");
        }
    }
}

// ---- links in the cache

// Links planted in the cache lead nowhere: what the download writes stays in the cache.
TEST_F(BoundedDownloadTest, LinksInTheCacheAreNeverFollowedOutOfIt) {
    const fs::path outside = home.path() / "outside";
    testsupport::writeFile(outside / "keep.txt", "untouched");
    // What a killed download would have left, were the folder inside the cache.
    testsupport::writeFile(outside / ".af.bin.part-abcdefgh", "not ours");
    const auto before = entriesBelow(outside);
    auto expectOutsideUntouched = [&] {
        EXPECT_EQ(entriesBelow(outside), before);
        EXPECT_EQ(testsupport::readFile(outside / "keep.txt"), "untouched");
    };
    const struct {
        const char* name;
        std::vector<std::pair<std::string, fs::path>> links;  // cache path below the models folder -> target
    } cases[] = {
        {"model folder and file", {{"sortformer/Encoder.mlmodelc", outside}, {"sortformer/vocab.json", outside / "keep.txt"}}},
        {"repository folder", {{"sortformer", outside}}},
        {"file inside a folder", {{"sortformer/Encoder.mlmodelc/coremldata.bin", outside / "keep.txt"}}},
    };
    serveTree();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(repoDir());
        for (const auto& [at, target] : c.links) {
            fs::create_directories((modelsDirectory() / at).parent_path());
            fs::create_symlink(target, modelsDirectory() / at);
        }
        download();
        expectOutsideUntouched();
        EXPECT_FALSE(fs::is_symlink(repoDir()));
        EXPECT_FALSE(fs::is_symlink(repoDir() / "Encoder.mlmodelc"));
        EXPECT_EQ(testsupport::readFile(repoDir() / "Encoder.mlmodelc/coremldata.bin"), "enc-data");
        EXPECT_EQ(testsupport::readFile(repoDir() / "vocab.json"), "{}");
    }

    serveRepository(server, kKokoro, {{"voices/af.bin", std::string(50, 'v')}});
    const fs::path to = home.path() / "m";
    fs::create_directories(to);
    fs::create_symlink(outside, to / "voices");
    DU::downloadSubdirectory(Repo::kokoro, "voices", to);
    expectOutsideUntouched();
    EXPECT_FALSE(fs::is_symlink(to / "voices"));
    EXPECT_EQ(testsupport::readFile(to / "voices/af.bin"), std::string(50, 'v'));
}

// ---- listings

TEST_F(BoundedDownloadTest, AListingLargerThan64MiBIsRefused) {
    // An endless listing, with and without a declared length.
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "declared");
        server.respond(listingPath(kSortformer, ""), endlessBody(chunked));
        auto e = expectThrow<HFError>([&] { download(); });
        EXPECT_EQ(e.kind(), HFError::Kind::listingTooLarge);
        EXPECT_STREQ(e.what(), "Hugging Face listing of  is larger than 67108864 bytes");
        server.respond(listingPath(kKokoro, "voices"), endlessBody(chunked));
        auto mirror = expectThrow<HFError>([&] { DU::downloadSubdirectory(Repo::kokoro, "voices", home.path() / "m"); });
        EXPECT_STREQ(mirror.what(), "Hugging Face listing of voices is larger than 67108864 bytes");
    }
}

// A listed path no file system takes (a listing may name one of megabytes) is refused
// by both downloaders before a path is made of it, and its message carries only its
// start: a 62 MiB name once made a 65 MB message.
TEST_F(BoundedDownloadTest, AListedPathTooLongForAFileIsRefusedAndCutInTheMessage) {
    const std::string huge = "Encoder.mlmodelc/" + std::string(std::size_t{1} << 16, 'n');
    const std::string message = "Refusing a path from Hugging Face listing too long for a file path (" +
                                std::to_string(huge.size()) + " bytes): " + huge.substr(0, 256) + "\u2026 (" +
                                std::to_string(huge.size()) + " bytes)";
    const nlohmann::json listing = nlohmann::json::array({{{"type", "file"}, {"path", huge}, {"size", 3}}});
    server.respond(listingPath(kSortformer, ""), ServedResponse::json(listing.dump()));
    auto e = expectThrow<HFError>([&] { download(); });
    EXPECT_EQ(e.kind(), HFError::Kind::unsafePath);
    EXPECT_EQ(std::string(e.what()), message);
    server.respond(listingPath(kKokoro, "voices"), ServedResponse::json(listing.dump()));
    EXPECT_EQ(failureOf([&] { DU::downloadSubdirectory(Repo::kokoro, "voices", home.path() / "m"); }), message);
    EXPECT_FALSE(fs::exists(repoDir() / "Encoder.mlmodelc"));
}

TEST_F(BoundedDownloadTest, AListingNestedTooDeeplyOrOfTooManyItemsIsRefusedByBothDownloaders) {
    // Megabytes of either once cost both downloaders 75 bytes of memory for each byte.
    const std::string deep(std::size_t{1} << 20, '[');
    std::string many = "[";
    for (std::size_t i = 0; i <= DU::kMaxListingEntries; ++i) many += "{},";
    many.back() = ']';
    const struct {
        const char* name;
        std::string body;
        std::function<std::string(const std::string&)> message;  // for the listed folder
    } cases[] = {
        {"deep", deep,
         [](const std::string& folder) {
             return "The listing of \"" + folder + "\" is not valid JSON: its values nest deeper than 512 levels";
         }},
        {"many", many,
         [](const std::string& folder) {
             return "Hugging Face listing of " + folder + " holds more than 100000 entries";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.respond(listingPath(kSortformer, ""), ServedResponse::json(c.body));
        EXPECT_EQ(failureOf([&] { download(); }), c.message(""));
        server.respond(listingPath(kKokoro, "voices"), ServedResponse::json(c.body));
        EXPECT_EQ(failureOf([&] { DU::downloadSubdirectory(Repo::kokoro, "voices", home.path() / "m"); }),
                  c.message("voices"));
    }
    EXPECT_EQ(expectThrow<HFError>([&] { DU::parseListing(many, "x"); }).kind(), HFError::Kind::listingTooLarge);
    EXPECT_THROW(DU::parseListing(deep, "x"), JsonDecodingError);
}

// ---- walks of a repository's folders

// A hub whose every folder lists `width` folders below it, without end: d0, d1, ... (at
// the root of a repository the first is `first` instead, the folder the download walks).
void serveEndlessTree(testsupport::HttpServer& server, std::size_t width, const std::string& first) {
    server.fallback([width, first](const testsupport::RecordedRequest& request) {
        const std::string marker = "/tree/main";
        const auto at = request.path.find(marker);
        if (at == std::string::npos) return ServedResponse::withStatus(404);
        std::string folder = request.path.substr(at + marker.size());
        if (!folder.empty()) folder.erase(0, 1);
        std::string body = "[";
        for (std::size_t i = 0; i < width; ++i) {
            const std::string name = folder.empty() && i == 0 ? first : "d" + std::to_string(i);
            body += std::string(i ? "," : "") + R"({"type":"directory","path":")" + (folder.empty() ? "" : folder + "/") +
                    name + R"("})";
        }
        // Sent as it is: a compressed answer would cost the server more than the walk.
        ServedResponse r = ServedResponse::json(body + "]");
        r.contentType = "application/octet-stream";
        return r;
    });
}

// Every bound of a walk ends it with the repository named, before more is asked for;
// what the walk holds meanwhile is a few times one listing, however deep it went. A
// thousand folders a level (40 to 100 KB a listing) once took 4.78 GB before a raw
// bad_alloc; the walk that held every listing on its way down held 11 MB at the depth
// where the walk is now refused, at 1.5 MB.
TEST_F(BoundedDownloadTest, AWalkPastItsBoundsIsRefusedNamingTheRepositoryAndHoldsLittle) {
    // The first folder 33 levels below the repository's root.
    std::string deepest = "Encoder.mlmodelc";
    for (int level = 0; level < 32; ++level) deepest += "/d0";
    const DU::WalkBounds defaults = DU::DownloadConfig::defaults().walk;
    auto with = [&](auto change) {
        DU::WalkBounds b = defaults;
        change(b);
        return b;
    };
    const struct {
        const char* name;
        DU::WalkBounds bounds;
        std::size_t width;
        std::string reason;                      // of the repository download
        std::optional<std::string> mirrorReason; // of the folder mirror, when it is tried too
        std::size_t listings;                    // listed before the refusal (each)
    } cases[] = {
        {"a thousand folders a level, without end", defaults, 1000,
         "folders nested more than 32 levels deep (" + deepest + ")", std::nullopt, 33},
        // The same walk in the folder mirror, and the other bounds, lowered to be reached
        // within a few listings.
        {"depth", with([](DU::WalkBounds& b) { b.depth = 3; }), 10,
         "folders nested more than 3 levels deep (Encoder.mlmodelc/d0/d0/d0)",
         "folders nested more than 3 levels deep (voices/d0/d0/d0/d0)", 4},
        {"entries", with([](DU::WalkBounds& b) { b.entries = 250; }), 100, "more than 250 entries",
         "more than 250 entries", 3},
        {"folders", with([](DU::WalkBounds& b) { b.listings = 5; }), 2, "more than 5 folders", "more than 5 folders", 5},
        {"bytes of paths", with([](DU::WalkBounds& b) { b.pathBytes = 3000; }), 100, "more than 3000 bytes of paths",
         "more than 3000 bytes of paths", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DU::DownloadConfig config = DU::DownloadConfig::defaults();
        config.walk = c.bounds;
        DU::setConfig(config);
        serveEndlessTree(server, c.width, "Encoder.mlmodelc");
        server.clearLog();
        std::optional<HFError> refusal;
        std::size_t peak = 0;
        {
            testsupport::AllocationWatch watch(testsupport::AllocationWatch::withPeak);
            refusal = expectThrow<HFError>([&] { download(); });
            peak = watch.peakGrowth();
        }
        EXPECT_EQ(refusal->kind(), HFError::Kind::listingTooLarge);
        EXPECT_EQ(std::string(refusal->what()),
                  "Hugging Face repository " + kSortformer + " is too large to list: " + c.reason);
        EXPECT_EQ(refusal->path(), kSortformer);
        EXPECT_EQ(server.requestCount(), c.listings);
        EXPECT_THAT(entriesBelow(repoDir()), ElementsAre());
        if (testsupport::AllocationWatch::available()) {
            EXPECT_LT(peak, std::size_t{3} << 20);
        }
        RecordProperty(std::string("peak bytes, ") + c.name, std::to_string(peak));

        if (c.mirrorReason) {
            server.clearLog();
            EXPECT_EQ(failureOf([&] { DU::downloadSubdirectory(Repo::kokoro, "voices", home.path() / "m"); }),
                      "Hugging Face repository " + kKokoro + " is too large to list: " + *c.mirrorReason);
            EXPECT_EQ(server.requestCount(), c.listings);
        }
    }
}

TEST(ListingParseTest, ReadsPathsTypesSizesAndLfsDigests) {
    const std::string digest(64, 'a');
    const std::string body = nlohmann::json::array({
        {{"type", "file"}, {"path", "a.bin"}, {"size", 5}},
        {{"type", "file"}, {"path", "b.bin"}, {"lfs", {{"oid", std::string(64, 'A')}, {"size", 7}}}},
        {{"type", "file"}, {"path", "c.bin"}, {"size", 9}, {"lfs", {{"oid", "not-a-digest"}, {"size", 9}}}},
        {{"type", "directory"}, {"path", "d"}},
        {{"type", "file"}, {"path", 3}},
        {{"type", "file"}, {"path", "e.bin"}, {"size", 1.5}},
    }).dump();
    EXPECT_THAT(DU::parseListing(body, "x"),
                ElementsAre(DU::ListingEntry{"a.bin", "file", 5, std::nullopt},
                            DU::ListingEntry{"b.bin", "file", 7, digest},
                            DU::ListingEntry{"c.bin", "file", 9, std::nullopt},
                            DU::ListingEntry{"d", "directory", -1, std::nullopt},
                            DU::ListingEntry{"e.bin", "file", -1, std::nullopt}));
    EXPECT_EQ(expectThrow<HFError>([] { DU::parseListing(R"({"error":"x"})", "x"); }).kind(),
              HFError::Kind::invalidResponse);
    EXPECT_EQ(expectThrow<HFError>([] { DU::parseListing("[1]", "x"); }).kind(), HFError::Kind::invalidResponse);
    EXPECT_EQ(expectThrow<HFError>([] { DU::parseListing("<html>", "x"); }).kind(), HFError::Kind::htmlErrorResponse);
    EXPECT_THROW(DU::parseListing("[{", "x"), JsonDecodingError);
    const std::string huge(DU::kMaxListingBytes + 1, ' ');
    EXPECT_EQ(expectThrow<HFError>([&] { DU::parseListing(huge, "x"); }).kind(), HFError::Kind::listingTooLarge);
}

// The listing is read without its tree, with the readings the tree gave: a repeated key
// counts with its last value, and a field of another shape counts as absent.
TEST(ListingParseTest, ReadsEveryFieldAsTheParsedTreeDid) {
    const std::string upper(64, 'B');
    const std::string lower(64, 'b');
    const std::string other(64, 'c');
    using E = DU::ListingEntry;
    const struct {
        const char* name;
        std::string body;
        std::vector<E> entries;
    } cases[] = {
        {"repeated path", R"([{"path":"a","type":"file","path":"b"}])", {E{"b", "file", -1, std::nullopt}}},
        {"a later path of another type", R"([{"path":"a","type":"file","path":1}])", {}},
        {"path as a list", R"([{"path":["a"],"type":"file"}])", {}},
        {"fields of other shapes",
         R"([{"path":"a","type":"file","size":[1],"lfs":[{"size":2}]},{"path":"b","type":"file","size":-5}])",
         {E{"a", "file", -1, std::nullopt}, E{"b", "file", -5, std::nullopt}}},
        {"size past the largest integer", R"([{"path":"a","type":"file","size":18446744073709551615}])",
         {E{"a", "file", -1, std::nullopt}}},
        {"LFS size and digests",
         R"([{"path":"a","type":"file","lfs":{"size":4,"oid":"short","sha256":")" + upper + R"("}},)"
             R"({"path":"b","type":"file","size":1,"lfs":{"size":4,"oid":")" + other + R"(","sha256":")" + upper +
             R"("}}])",
         {E{"a", "file", 4, lower}, E{"b", "file", 1, other}}},
        {"a later lfs of another type", R"([{"path":"a","type":"file","lfs":{"size":4,"oid":")" + other + R"("},"lfs":5}])",
         {E{"a", "file", -1, std::nullopt}}},
        {"digest as an object", R"([{"path":"a","type":"file","lfs":{"oid":{"x":")" + other + R"("},"size":3}}])",
         {E{"a", "file", 3, std::nullopt}}},
        {"look-alike fields deeper down",
         R"([{"x":{"path":"no","type":"file","lfs":{"size":9}},"path":"a","type":"directory","y":[{"size":3}]}])",
         {E{"a", "directory", -1, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DU::parseListing(c.body, "x"), c.entries);
    }
    // A body that is not JSON fails as such even where its shape went wrong first.
    EXPECT_THROW(DU::parseListing(R"([1, {"path":)", "x"), JsonDecodingError);
    EXPECT_THROW(DU::parseListing(R"({"error": [)", "x"), JsonDecodingError);
    EXPECT_EQ(expectThrow<HFError>([] { DU::parseListing(R"([{"path":"a","type":"file"}, []])", "x"); }).kind(),
              HFError::Kind::invalidResponse);
    EXPECT_EQ(expectThrow<HFError>([] { DU::parseListing("\"text\"", "x"); }).kind(), HFError::Kind::invalidResponse);
}

TEST(ListingParseTest, ReadsUpToItsBoundsAndHoldsOnlyWhatItKeeps) {
    // 512 levels and 100,000 items are read.
    const std::string deepest = R"([{"path":"a","type":"file","x":)" + std::string(510, '[') + std::string(510, ']') + "}]";
    EXPECT_EQ(DU::parseListing(deepest, "x").size(), 1u);
    EXPECT_THROW(DU::parseListing(R"([{"path":"a","type":"file","x":)" + std::string(511, '[') + std::string(511, ']') + "}]",
                                  "x"),
                 JsonDecodingError);
    std::string most = "[";
    for (std::size_t i = 0; i < DU::kMaxListingEntries; ++i) most += R"({"path":"a","type":"file"},)";
    most.back() = ']';
    EXPECT_EQ(DU::parseListing(most, "x").size(), DU::kMaxListingEntries);

    // A megabyte of values no entry keeps takes no memory of its own (its tree took a
    // block of 6 MB).
    std::string junk = R"([{"path":"a","type":"file","junk":[)";
    for (int i = 0; i < 200'000; ++i) junk += "0,{},";
    junk += "0]}]";
    testsupport::AllocationWatch watch;
    EXPECT_EQ(DU::parseListing(junk, "x"), (std::vector<DU::ListingEntry>{{"a", "file", -1, std::nullopt}}));
    if (testsupport::AllocationWatch::available()) {
        EXPECT_LT(watch.largest(), std::size_t{64} << 10);
    }
}

}  // namespace boundeddownloads
