// What a misbehaving hub cannot do to the toolkit's downloads: write past the sizes it
// declared, keep a transfer waiting for ever, fill memory with a listing, slip a file of
// the wrong size or digest into the cache, or lead a write out of the cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Sonorin/Shared/DownloadUtils.h"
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

// ---- stalled bodies

// A body that stops arriving is a time-out after the stall limit (shortened here to one
// second), and the retries fetch the file again.
TEST_F(BoundedDownloadTest, AStalledBodyTimesOutAndIsRetried) {
    DU::DownloadConfig config = DU::config();
    EXPECT_EQ(config.stallTimeout, DU::kStallTimeoutSeconds);
    EXPECT_EQ(DU::hubRequest("http://h/x").timeout, std::chrono::seconds(60));
    config.stallTimeout = 1;
    DU::setConfig(config);
    struct Restore {
        ~Restore() { DU::setConfig(std::nullopt); }
    } restore;

    serveTree();
    ServedResponse stalled = ServedResponse::text(std::string(300, 'x'));
    stalled.stallAfter = 100;
    stalled.gate = std::make_shared<testsupport::Gate>();  // opened only when the server stops
    server.respondSequence(weights, {stalled, ServedResponse::text(std::string(300, 'x'))});
    download();
    EXPECT_EQ(server.requestCount(weights), 2u);
    EXPECT_THAT(waits(), ElementsAre(1.0));
    EXPECT_EQ(testsupport::readFile(repoDir() / "Encoder.mlmodelc/weights/weight.bin"), std::string(300, 'x'));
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

}  // namespace boundeddownloads
