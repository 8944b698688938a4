// What a misbehaving hub cannot do to the hub client: write past the size it declared,
// fill memory with a listing, or slip a file of another size or digest into the cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Keelward/Hub/Downloader.h"
#include "Keelward/Hub/HubApi.h"
#include "tests/Keelward/Hub/HubFixture.h"

namespace keelwardtest::bounded {

namespace fs = std::filesystem;
using keelward::EnvironmentError;
using keelward::HubClientError;
using testsupport::ServedResponse;
using ::testing::ElementsAre;

constexpr std::uint64_t kEndless = std::uint64_t{1} << 40;

ServedResponse endlessBody(bool chunked) {
    ServedResponse r = ServedResponse::generatedBody(kEndless);
    r.chunked = chunked;
    return r;
}

// Every entry below a folder (hidden ones included), relative to it, sorted.
std::vector<std::string> entriesBelow(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(fs::relative(it->path(), folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

class BoundedHubTest : public HubTest {
protected:
    // A listing of one file "w.bin" with what the listing says of it.
    void serveListing(const nlohmann::json& sibling) {
        server.respond(listingPath(), ServedResponse::json(nlohmann::json{{"siblings", {sibling}}}.dump()));
    }
    // "w.bin": its HEAD answers describe `file`, its GET answers `get`.
    void serveWeights(const HubFile& file, std::function<ServedResponse(const testsupport::RecordedRequest&)> get) {
        testsupport::ServedFile served;
        served.content = file.content;
        served.etag = file.etag.empty() ? sha256(file.content) : file.etag;
        served.headers = {{"X-Repo-Commit", file.commit}};
        server.handle(resolvePath("w.bin"), [served, get](const testsupport::RecordedRequest& r) {
            return r.method == "HEAD" ? testsupport::fileResponse(served, r) : get(r);
        });
    }
    std::size_t gets() const {
        std::size_t n = 0;
        for (const auto& r : server.requests(resolvePath("w.bin"))) n += r.method == "GET";
        return n;
    }
    // Nothing of "w.bin" anywhere in the repository folder: no file, no record, no partial.
    void expectNothingOfTheFile() {
        for (const auto& entry : entriesBelow(repoFolder()))
            EXPECT_EQ(entry.find("w.bin"), std::string::npos) << entry;
    }
};

TEST_F(BoundedHubTest, AnEndlessBodyStopsAtTheDeclaredSizeNamesTheFileAndLeavesNothing) {
    const std::string weights(300, 'w');
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "declared");
        server.clearLog();
        serveListing({{"rfilename", "w.bin"}});
        serveWeights({"w.bin", weights}, [chunked](const testsupport::RecordedRequest&) { return endlessBody(chunked); });
        auto api = makeApi();
        auto e = expectThrow<HubClientError>([&] { api.snapshot(repo(), "main"); });
        EXPECT_EQ(std::string(e.what()),
                  chunked ? "Download failed: w.bin: The answer is longer than the 300 bytes expected."
                          : "Download failed: w.bin: The answer declares " + std::to_string(kEndless) +
                                " bytes, more than the 300 expected.");
        EXPECT_EQ(gets(), 1u);
        expectNothingOfTheFile();
    }
}

TEST_F(BoundedHubTest, AListingLargerThan64MiBIsRefused) {
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "declared");
        server.respond(listingPath(), endlessBody(chunked));
        auto api = makeApi();
        auto e = expectThrow<HubClientError>([&] { api.snapshot(repo(), "main"); });
        EXPECT_EQ(e.kind(), HubClientError::Kind::downloadError);
        EXPECT_NE(std::string(e.what()).find("67108864"), std::string::npos) << e.what();
    }
}

// The listing, the hub's answers and the file must agree; where they do not, the file
// does not reach the cache.
TEST_F(BoundedHubTest, AFileOfAnotherSizeOrDigestThanDeclaredIsRefused) {
    const std::string content = "the weights";
    const std::string otherDigest = sha256("other weights");
    const struct {
        const char* name;
        nlohmann::json sibling;
        std::string etag;  // "" = the content's digest
        std::string served;
        std::string message;
        bool fetched;
    } cases[] = {
        {"etag digest differs from the body", {{"rfilename", "w.bin"}}, otherDigest, content,
         "File integrity check failed: Hash mismatch for w.bin", true},
        {"listed LFS digest differs from the body",
         {{"rfilename", "w.bin"}, {"lfs", {{"sha256", otherDigest}, {"size", content.size()}}}}, "opaque-etag", content,
         "File integrity check failed: Hash mismatch for w.bin", true},
        {"listed size differs from the hub's",
         {{"rfilename", "w.bin"}, {"size", content.size() + 1}}, "", content,
         "File integrity check failed: Size mismatch for w.bin: listed 12 bytes, the hub declares 11", false},
        {"listed digest differs from the etag digest",
         {{"rfilename", "w.bin"}, {"lfs", {{"oid", otherDigest}}}}, "", content,
         "File integrity check failed: Hash mismatch for w.bin: listed " + otherDigest + ", the hub declares " +
             sha256(content),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(repoFolder());
        server.clearLog();
        serveListing(c.sibling);
        const std::string served = c.served;
        serveWeights({"w.bin", content, c.etag}, [served](const testsupport::RecordedRequest&) {
            return ServedResponse::text(served);
        });
        auto api = makeApi();
        auto e = expectThrow<EnvironmentError>([&] { api.snapshot(repo(), "main"); });
        EXPECT_EQ(std::string(e.what()), c.message);
        EXPECT_EQ(gets(), c.fetched ? 1u : 0u);
        expectNothingOfTheFile();
    }
    // Where everything agrees, the file arrives.
    fs::remove_all(repoFolder());
    serveListing({{"rfilename", "w.bin"}, {"size", content.size()}, {"lfs", {{"sha256", sha256(content)}}}});
    serveWeights({"w.bin", content}, [content](const testsupport::RecordedRequest&) {
        return ServedResponse::text(content);
    });
    auto api = makeApi();
    api.snapshot(repo(), "main");
    EXPECT_EQ(testsupport::readFile(repoFolder() / "w.bin"), content);
}

TEST(RevisionListingParseTest, ReadsNamesSizesAndLfsDigests) {
    const std::string digest(64, 'c');
    const std::string body = nlohmann::json{
        {"siblings",
         {{{"rfilename", "a.json"}},
          {{"rfilename", "b.bin"}, {"size", 5}, {"lfs", {{"sha256", std::string(64, 'C')}, {"size", 6}}}},
          {{"rfilename", "c.bin"}, {"lfs", {{"oid", digest}, {"size", 7}}}},
          {{"rfilename", "d.bin"}, {"size", "5"}, {"lfs", {{"oid", "short"}}}}}}}.dump();
    EXPECT_THAT(keelward::parseRevisionListing(body),
                ElementsAre(keelward::ListedFile{"a.json", std::nullopt, std::nullopt},
                            keelward::ListedFile{"b.bin", 5, digest}, keelward::ListedFile{"c.bin", 7, digest},
                            keelward::ListedFile{"d.bin", std::nullopt, std::nullopt}));
    EXPECT_THROW(keelward::parseRevisionListing(R"({"sha":"x"})"), nlohmann::json::exception);
    EXPECT_THROW(keelward::parseRevisionListing(R"({"siblings":[{"rfilename":1}]})"), nlohmann::json::exception);
    EXPECT_THROW(keelward::parseRevisionListing(std::string(keelward::maxListingBytes + 1, ' ')), HubClientError);
}

}  // namespace keelwardtest::bounded
