// What a misbehaving hub cannot do to the hub client: write past the size it declared,
// fill memory with a listing, or slip a file of another size or digest into the cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "Keelward/Hub/Downloader.h"
#include "Keelward/Hub/HubApi.h"
#include "tests/Keelward/Hub/HubFixture.h"
#include "tests/Support/MisbehavingHub.h"

namespace keelwardtest::bounded {

namespace fs = std::filesystem;
using keelward::EnvironmentError;
using keelward::HubClientError;
using testsupport::ServedResponse;
using testsupport::endlessBody;
using testsupport::entriesBelow;
using testsupport::kEndless;
using ::testing::ElementsAre;

// Fixture for the hub tests: they serve a listing and the file "w.bin" through `server`, build a
// client with makeApi, then check the thrown message, the requests the server recorded and what
// reached the repository folder.
class BoundedHubTest : public HubTest {
protected:
    // A listing of one file "w.bin" with what the listing says of it.
    void serveListing(const nlohmann::json& sibling) {
        // The answer is an object whose "siblings" array holds only `sibling`, so a case can
        // change what the listing declares (size, lfs digest, name) while the served file stays
        // the same.
        server.respond(listingPath(), ServedResponse::json(nlohmann::json{{"siblings", {sibling}}}.dump()));
    }
    // "w.bin": its HEAD answers describe `file`, its GET answers `get`.
    void serveWeights(const HubFile& file, std::function<ServedResponse(const testsupport::RecordedRequest&)> get) {
        testsupport::ServedFile served;
        served.content = file.content;
        // An empty etag in `file` stands for the content's SHA-256 digest, so a case leaves it
        // empty to make the hub's answer agree with the body and sets another value to make them
        // disagree.
        served.etag = file.etag.empty() ? sha256(file.content) : file.etag;
        served.headers = {{"X-Repo-Commit", file.commit}};
        // HEAD requests get the file's facts (etag and commit header) from fileResponse, and every
        // other method goes to `get`. A case can therefore break the body without breaking the
        // metadata the client reads first. Both are captured by value so the handler outlives this
        // call.
        server.handle(resolvePath("w.bin"), [served, get](const testsupport::RecordedRequest& r) {
            return r.method == "HEAD" ? testsupport::fileResponse(served, r) : get(r);
        });
    }
    // A snapshot of the repository on a thread of its own, while the test moves the clock:
    // its error's message, or "(no error)".
    std::future<std::string> snapshotOnAnotherThread(keelward::HubApi& api) {
        // std::launch::async forces a real thread, so the caller can keep polling the future and
        // moving the fake clock while the snapshot waits. `api` is captured by reference and must
        // outlive the future.
        return std::async(std::launch::async, [this, &api]() -> std::string {
            try {
                api.snapshot(repo(), "main");
            } catch (const std::exception& e) {
                // Any std::exception becomes its message, so the tests compare text rather than
                // types; a snapshot that succeeds yields the fixed marker below instead.
                return e.what();
            }
            return "(no error)";
        });
    }
    std::size_t gets() const {
        std::size_t n = 0;
        // Only GETs count, not HEADs, so a count of 0 means the client refused before any transfer
        // began. The tests clear the server's log before each case so the count covers that case
        // alone.
        for (const auto& r : server.requests(resolvePath("w.bin"))) n += r.method == "GET";
        return n;
    }
    // Nothing of "w.bin" anywhere in the repository folder: no file, no record, no partial
    // (only the empty file its downloads lock).
    void expectNothingOfTheFile() {
        // The entries are paths relative to the repository folder, as the comparison with the
        // lock's relative path shows; any other entry containing "w.bin" fails and is printed.
        for (const auto& entry : entriesBelow(repoFolder()))
            if (entry != ".cache/huggingface/download/w.bin.lock") {
                EXPECT_EQ(entry.find("w.bin"), std::string::npos) << entry;
            }
    }
};

TEST_F(BoundedHubTest, AnEndlessBodyStopsAtTheDeclaredSizeNamesTheFileAndLeavesNothing) {
    // 300 bytes of content fix the size the HEAD answer declares, which the endless body then runs
    // past.
    const std::string weights(300, 'w');
    // Both ways a body can exceed its size: with a declared length larger than the file, refused
    // from the length and naming kEndless, and chunked without a length, refused once more than
    // 300 bytes arrive.
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "declared");
        // Clearing the log makes gets() count only this pass; serveListing and serveWeights
        // replace the first pass's handlers.
        server.clearLog();
        serveListing({{"rfilename", "w.bin"}});
        serveWeights({"w.bin", weights}, [chunked](const testsupport::RecordedRequest&) { return endlessBody(chunked); });
        auto api = makeApi();
        auto e = expectThrow<HubClientError>([&] { api.snapshot(repo(), "main"); });
        EXPECT_EQ(std::string(e.what()),
                  chunked ? "Download failed: w.bin: The answer is longer than the 300 bytes expected."
                          : "Download failed: w.bin: The answer declares " + std::to_string(kEndless) +
                                " bytes, more than the 300 expected.");
        // Exactly one GET: an overlong answer is not tried again, unlike the stalled or cut-off
        // transfers further down.
        EXPECT_EQ(gets(), 1u);
        expectNothingOfTheFile();
    }
}

// The listing's cap is 64 MiB, 67108864 bytes, and the message must name that number whether the
// endless listing declares a length or is chunked.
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
        // Whether the mismatch shows only after the GET, from the body's digest, or already from
        // the listing against the HEAD answer, before any transfer.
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
    // Each case starts from an empty repository folder and a cleared log, so a file or record left
    // by an earlier case cannot hide a refusal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(repoFolder());
        server.clearLog();
        serveListing(c.sibling);
        // Copied into a local so the handler captures one string by value rather than a reference
        // into the case table.
        const std::string served = c.served;
        // The body is always `content`; only the etag and the listing change, so each refusal
        // comes from a declaration disagreeing with the bytes. In the size case the listing says
        // 12 bytes while the hub declares content.size(), 11.
        serveWeights({"w.bin", content, c.etag}, [served](const testsupport::RecordedRequest&) {
            return ServedResponse::text(served);
        });
        auto api = makeApi();
        // Integrity failures are EnvironmentError, while the overlong bodies above are
        // HubClientError.
        auto e = expectThrow<EnvironmentError>([&] { api.snapshot(repo(), "main"); });
        EXPECT_EQ(std::string(e.what()), c.message);
        EXPECT_EQ(gets(), c.fetched ? 1u : 0u);
        expectNothingOfTheFile();
    }
    // Where everything agrees, the file arrives.
    fs::remove_all(repoFolder());
    // The control case: size 11 and the lfs sha256 match the content, and the etag defaults to its
    // digest, so all three declarations agree.
    serveListing({{"rfilename", "w.bin"}, {"size", content.size()}, {"lfs", {{"sha256", sha256(content)}}}});
    serveWeights({"w.bin", content}, [content](const testsupport::RecordedRequest&) {
        return ServedResponse::text(content);
    });
    auto api = makeApi();
    api.snapshot(repo(), "main");
    EXPECT_EQ(testsupport::readFile(repoFolder() / "w.bin"), content);
}

// What went wrong is said with the listing or the file and its address: a listing of
// another shape, an answer that stops coming (a listing or a HEAD request at once, a
// transfer after its six attempts), a redirect to what is no web address, a body cut off, short or
// encoded.
TEST_F(BoundedHubTest, AFailureSaysWhatWentWrongWithWhichListingOrFile) {
    const std::string file = resolvePath("w.bin");
    // Each call makes a response held by a new Gate that nothing opens, so the answer never
    // completes and only the client's timeout on the fake clock ends it.
    auto held = [] { return ServedResponse::heldBy(std::make_shared<testsupport::Gate>()); };
    // `{listing}` is replaced below by the listing's address.
    const std::string notAListing = "The hub's file listing {listing} is not a listing of files: ";
    const struct {
        const char* name;
        std::optional<std::string> listing;  // instead of the listing of "w.bin"
        std::function<ServedResponse(const testsupport::RecordedRequest&)> head;  // unset: the file's facts
        std::function<ServedResponse(const testsupport::RecordedRequest&)> get;
        std::string message;  // {listing}, {file}: their addresses
    } cases[] = {
        {"a list", "[]", {}, {}, notAListing + "its top level is an array, not an object."},
        {"no siblings", R"({"sha":"x"})", {}, {}, notAListing + "it has no \"siblings\"."},
        {"siblings of another shape", R"({"siblings":{"rfilename":"w.bin"}})", {}, {},
         notAListing + "its \"siblings\" is an object, not an array."},
        {"an item that is no object", R"({"siblings":[{"rfilename":"w.bin"},7]})", {}, {},
         notAListing + "item 2 of its \"siblings\" is a number, not an object."},
        {"an item without a name", R"({"siblings":[{"size":1}]})", {}, {},
         notAListing + "item 1 of its \"siblings\" has no \"rfilename\"."},
        {"a name that is no text", R"({"siblings":[{"rfilename":["w.bin"]}]})", {}, {},
         notAListing + "the \"rfilename\" of item 1 of its \"siblings\" is an array, not text."},
        {"a listing that stops coming", std::nullopt, {}, {},
         "Download failed: The request timed out: nothing arrived from {listing} for 60 seconds."},
        {"a HEAD request that stops coming", std::nullopt, [&](const auto&) { return held(); }, {},
         "The request timed out: nothing arrived from {file} for 60 seconds."},
        {"a transfer that stops coming", std::nullopt, {}, [&](const auto&) { return held(); },
         "The request timed out: nothing arrived from {file} for 10 seconds."},
        {"a redirect to a local file", std::nullopt, {},
         [](const auto&) { return ServedResponse::redirect("file:///etc/passwd"); },
         "The answer from {file} redirects to file:///etc/passwd, which is no http or https address."},
        {"a body cut off every time", std::nullopt, {},
         [](const auto&) { return ServedResponse::cutOff("0123456789", 4); },
         "The transfer from {file} failed: transfer closed with 6 bytes remaining to read"},
        {"a body shorter than the file", std::nullopt, {}, [](const auto&) { return ServedResponse::text("0123"); },
         "Downloader.DownloadError.unexpectedError: {file} ended with 4 bytes of the 10 expected"},
        {"a body in gzip", std::nullopt, {},
         [](const auto&) {
             // The body is the file's plain 10 bytes but is labeled gzip, so the client must
             // refuse it by the header alone.
             ServedResponse r = ServedResponse::text("0123456789");
             r.headers = {{"Content-Encoding", "gzip"}};
             return r;
         },
         "Downloader.DownloadError.unexpectedError: {file} came encoded as gzip (Content-Encoding), not as the file's "
         "own bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(repoFolder());
        // The case that stalls the listing is found from its expected message: only that message
        // has " for" right after `{listing}`; the other listing messages continue with " is not".
        const bool listingStops = c.message.find("{listing} for") != std::string::npos;
        // Three sources for the listing: the case's body, an answer held open, or the usual
        // listing of "w.bin".
        if (c.listing) server.respond(listingPath(), ServedResponse::json(*c.listing));
        else if (listingStops) server.respond(listingPath(), held());
        else serveListing({{"rfilename", "w.bin"}});
        // The GET handler defaults to the full 10-byte body, so a case without `get` fails only
        // where its listing or HEAD answer does.
        serveWeights({"w.bin", "0123456789"}, c.get ? c.get : [](const testsupport::RecordedRequest&) {
            return ServedResponse::text("0123456789");
        });
        // The replacement HEAD handler is installed after serveWeights and takes over the same
        // path; GETs still receive the file's normal answer.
        if (c.head) {
            testsupport::ServedFile served{"0123456789", std::nullopt, sha256("0123456789"), {{"X-Repo-Commit", kCommit}}};
            const auto head = c.head;
            server.handle(file, [served, head](const testsupport::RecordedRequest& r) {
                return r.method == "HEAD" ? head(r) : testsupport::fileResponse(served, r);
            });
        }
        // The log is cleared after setup so requestCount below sees only the snapshot's requests.
        server.clearLog();
        auto api = makeApi();
        auto failure = snapshotOnAnotherThread(api);
        // The clock moves only once the answer that stops is under way.
        const std::string stops = listingStops ? listingPath() : file;
        // Polls every 20 ms, and the clock moves 2 s per poll only once the request meant to stall
        // has arrived, so no other request's limit passes early. A 60 s limit then takes about 30
        // such polls.
        while (failure.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
            if (server.requestCount(stops) > 0) clock.advance(std::chrono::seconds(2));
        std::string message = c.message;
        // `{listing}` has 9 characters and `{file}` 6; each becomes the full address the server
        // gives for that path, as the client reports it.
        if (const auto at = message.find("{listing}"); at != std::string::npos)
            message.replace(at, 9, server.url(listingPath()));
        if (const auto at = message.find("{file}"); at != std::string::npos) message.replace(at, 6, server.url(file));
        EXPECT_EQ(failure.get(), message);
        // No failure leaves the file in place.
        EXPECT_FALSE(fs::exists(repoFolder() / "w.bin"));
    }
}

// A body that stops arriving times out after the stall limit on the client's clock, and
// the retry resumes after the bytes that came.
TEST_F(BoundedHubTest, AStalledBodyTimesOutAndIsResumed) {
    // 300 generated bytes, so the first answer's stall after 100 bytes leaves 200 for the retry.
    const std::string content = testsupport::generatedBytes(0, 300);
    serveListing({{"rfilename", "w.bin"}});
    testsupport::ServedFile served{content, std::nullopt, sha256(content), {{"X-Repo-Commit", kCommit}}};
    // Counts the GETs across attempts; fetch_add returns the count before it, so only the first
    // GET, at 0, is stalled.
    auto count = std::make_shared<std::atomic<int>>(0);
    auto gate = std::make_shared<testsupport::Gate>();  // opened only when the server stops
    server.handle(resolvePath("w.bin"), [served, count, gate](const testsupport::RecordedRequest& r) {
        auto response = testsupport::fileResponse(served, r);
        if (r.method == "GET" && count->fetch_add(1) == 0) {
            // The first answer sends 100 bytes and then waits on the gate, which the test never
            // opens, so only the stall limit can end it.
            response.stallAfter = 100;
            response.gate = gate;
        }
        return response;
    });
    // With a 10 s limit and 500 ms per 20 ms poll, the first attempt times out after 20 polls that
    // move the clock.
    EXPECT_EQ(keelward::fileStallTimeoutSeconds, 10);
    auto api = makeApi();
    auto done = std::async(std::launch::async, [&] { api.snapshot(repo(), "main"); });
    // The clock moves only while the stalled answer is the one under way (and through the
    // wait before the next attempt): a slow build must not see another request time out.
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        if (count->load() == 1) clock.advance(std::chrono::milliseconds(500));
    // get() rethrows a failed snapshot, so the test fails unless the retry succeeded.
    done.get();
    EXPECT_TRUE(testsupport::readFile(repoFolder() / "w.bin") == content);
    // The first GET asks for the whole file and the retry for the range from byte 100, the count
    // that arrived before the stall; the file still matches in full, so the retry's bytes followed
    // the first 100 rather than starting over.
    std::vector<std::string> ranges;
    for (const auto& r : server.requests(resolvePath("w.bin")))
        if (r.method == "GET") ranges.push_back(r.header("Range").value_or("none"));
    EXPECT_THAT(ranges, ElementsAre("none", "bytes=100-"));
}

// A hub that sends a byte every 2 s never lets the stall limit pass, but a stretch of it
// that brings less than 1 KiB fails the request: the listing after its 60 s, a file after
// its six attempts of 10 s each, both well within the five minutes such a hub once held
// them.
TEST_F(BoundedHubTest, AHubThatDripsItsAnswersFailsListingsAndFiles) {
    const std::string content = testsupport::generatedBytes(0, 4096);
    const std::string tooSlow = " was too slow: fewer than 1024 bytes arrived in ";
    const struct {
        const char* name;
        bool listing;
        std::string message;
        std::size_t requests;
    } cases[] = {
        {"the listing", true, "Download failed: The transfer from " + server.url(listingPath()) + tooSlow + "60 seconds.",
         1},
        {"a file", false, "The transfer from " + server.url(resolvePath("w.bin")) + tooSlow + "10 seconds.",
         1 + keelward::fileTransferRetries},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(repoFolder());
        server.clearLog();
        auto drip = std::make_shared<testsupport::Drip>();
        if (c.listing) {
            // Both cases serve a 4096-byte body released by the shared drip, so only the rate
            // floor can end the request sooner.
            server.respond(listingPath(), ServedResponse::drippedBy(drip, 4096));
        } else {
            serveListing({{"rfilename", "w.bin"}});
            serveWeights({"w.bin", content}, [drip](const testsupport::RecordedRequest&) {
                return ServedResponse::drippedBy(drip, 4096);
            });
        }
        auto api = makeApi();
        auto failure = snapshotOnAnotherThread(api);
        // dripUntil gets the server, the drip, the clock, a 2 s step, a 10-minute bound and a
        // check, without waiting, of whether the snapshot has ended; the time it returns is held
        // against 5 minutes below.
        const platform::Duration passed =
            testsupport::dripUntil(server, *drip, clock, std::chrono::seconds(2), std::chrono::minutes(10), [&] {
                return failure.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
            });
        EXPECT_EQ(failure.get(), c.message);
        EXPECT_EQ(c.listing ? server.requestCount(listingPath()) : gets(), c.requests);
        // The file's six attempts of 10 s make 60 s, as does the listing's single attempt, both
        // below 5 minutes.
        EXPECT_LT(passed, std::chrono::minutes(5));
        EXPECT_FALSE(fs::exists(repoFolder() / "w.bin"));
    }
}

// A listed name no file system takes (a listing may name one of megabytes) is refused
// before anything is made of it, and the message carries only its start.
TEST_F(BoundedHubTest, ANameTooLongForAPathIsRefusedAndCutInTheMessage) {
    // 65536 bytes, far beyond any file system's name limit.
    const std::string huge(std::size_t{1} << 16, 'n');
    // 300 bytes of folder name plus "/w.bin" make 306 bytes.
    const std::string longFolder = std::string(300, 'f') + "/w.bin";
    const struct {
        const char* name;
        std::string listed;
        std::string shown;
    } cases[] = {
        {"a name of 64 KiB", huge, std::string(256, 'n') + "\u2026 (65536 bytes)"},
        {"a folder name of 300 bytes", longFolder, longFolder.substr(0, 256) + "\u2026 (306 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serveListing({{"rfilename", c.listed}});
        auto api = makeApi();
        auto e = expectThrow<EnvironmentError>([&] { api.snapshot(repo(), "main"); });
        // The message gives the full byte count but shows at most the first 256 bytes, followed by
        // an ellipsis; the 306-byte path is cut inside its folder name.
        EXPECT_EQ(std::string(e.what()), "Invalid metadata: Refusing a file name from the hub too long for a file path (" +
                                             std::to_string(c.listed.size()) + " bytes): " + c.shown);
        EXPECT_EQ(server.requestCount(), 1u);  // the listing only
        // Cleared after the count so the next case's count starts from zero.
        server.clearLog();
        // Not even the repository folder exists, so nothing on disk was made from the name.
        EXPECT_FALSE(fs::exists(repoFolder()));
    }
}

// Links planted in the cache lead nowhere: what a snapshot writes stays in the cache.
TEST_F(BoundedHubTest, LinksInTheCacheAreNeverFollowedOutOfIt) {
    const std::string content = "the weights";
    // A folder in the test home beside the hub cache; its contents must come through every case
    // unchanged.
    const fs::path outside = home.path() / "outside";
    testsupport::writeFile(outside / "keep.txt", "untouched");
    const auto before = entriesBelow(outside);
    // The partial's name joins the file name, the content's digest and ".incomplete", so a link
    // can be planted where the client writes its partial.
    const std::string partialName = "w.bin." + sha256(content) + ".incomplete";
    const struct {
        const char* name;
        std::vector<std::pair<fs::path, fs::path>> links;  // cache path -> target
    } cases[] = {
        {"the file", {{repoFolder() / "w.bin", outside / "keep.txt"}}},
        {"the record folder", {{repoFolder() / ".cache", outside}}},
        {"an owner folder", {{home.path() / "hub/models/Quorvel", outside}}},
        {"the partial file, record and lock",
         {{metadataFolder() / partialName, outside / "keep.txt"},
          {metadataFolder() / "w.bin.metadata", outside / "keep.txt"},
          {metadataFolder() / "w.bin.lock", outside / "keep.txt"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the hub folder clears earlier downloads and earlier links;
        // std::filesystem::remove_all removes a link itself and not its target.
        fs::remove_all(home.path() / "hub");
        for (const auto& [at, target] : c.links) {
            fs::create_directories(at.parent_path());
            fs::create_symlink(target, at);
        }
        serveListing({{"rfilename", "w.bin"}});
        // Every method gets fileResponse's answer for a ServedFile with an empty etag field and no
        // extra headers, unlike serveWeights' HEAD answer.
        serveWeights({"w.bin", content}, [content](const testsupport::RecordedRequest& r) {
            return testsupport::fileResponse(testsupport::ServedFile{content, std::nullopt, "", {}}, r);
        });
        auto api = makeApi();
        // The snapshot must succeed despite the planted links.
        api.snapshot(repo(), "main");
        EXPECT_EQ(entriesBelow(outside), before);
        EXPECT_EQ(testsupport::readFile(outside / "keep.txt"), "untouched");
        // The file ends as a regular file in the cache, not as the planted link.
        EXPECT_FALSE(fs::is_symlink(repoFolder() / "w.bin"));
        EXPECT_EQ(testsupport::readFile(repoFolder() / "w.bin"), content);
    }
}

// Several threads or processes bring the same repository into one cache at once: each
// succeeds, the file is transferred once, and the others find it in place.
class ConcurrentSnapshotTest : public BoundedHubTest {
protected:
    // Generated content of 3,000,000 bytes; its digest is computed once per serve as the etag.
    static constexpr std::size_t kSize = 3'000'000;
    // The first GET of "w.bin" is held until `listings` listings have been asked for and
    // a moment has passed in which a second transfer could start (it cannot: the first
    // holds the file's lock).
    void serveHeldFile() {
        serveListing({{"rfilename", "w.bin"}});
        testsupport::ServedFile file;
        file.generatedSize = kSize;
        file.etag = sha256(testsupport::generatedBytes(0, kSize));
        file.headers = {{"X-Repo-Commit", kCommit}};
        // Shared by all calls of the handler: exchange(false) returns true only for the first GET
        // the server receives, so only that answer waits on the gate.
        auto first = std::make_shared<std::atomic<bool>>(true);
        // The gate is copied into the handler, so it shares the fixture's gate with openWhenListed
        // and the destructor.
        server.handle(resolvePath("w.bin"), [file, first, gate = gate](const testsupport::RecordedRequest& r) {
            auto response = testsupport::fileResponse(file, r);
            if (r.method == "GET" && first->exchange(false)) response.gate = gate;
            return response;
        });
    }
    void openWhenListed(std::size_t listings) {
        // In real time: waits at most 30 s until `listings` listing requests arrived, then up to
        // 300 ms more or until two HEADs of the file are seen, then opens the gate. The bounds
        // keep a stuck client from hanging the test.
        opener = std::thread([this, listings] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (server.requestCount(listingPath()) < listings && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (heads() < 2 && std::chrono::steady_clock::now() < settle)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            gate->open();
        });
    }
    std::size_t heads() const {
        std::size_t n = 0;
        for (const auto& r : server.requests(resolvePath("w.bin"))) n += r.method == "HEAD";
        return n;
    }
    void expectTheFileOnce() {
        // Joining first makes sure the opener has finished before the log is read.
        if (opener.joinable()) opener.join();
        // One GET shows the other snapshots found the file in place rather than transferring it
        // again.
        EXPECT_EQ(gets(), 1u);
        EXPECT_TRUE(testsupport::readFile(repoFolder() / "w.bin") == testsupport::generatedBytes(0, kSize));
        // The download record must exist and name the commit the hub sent.
        const auto record = keelward::HubApi::readDownloadMetadata(metadataFolder() / "w.bin.metadata");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->commitHash, kCommit);
        // No partial or temporary record is left.
        for (const auto& entry : entriesBelow(metadataFolder()))
            EXPECT_TRUE(entry == "w.bin.lock" || entry == "w.bin.metadata") << entry;
    }
    // Opening the gate and joining here releases a held GET and the opener even when an assertion
    // ended the test early; a std::thread destroyed while joinable would call std::terminate.
    ~ConcurrentSnapshotTest() override {
        gate->open();
        if (opener.joinable()) opener.join();
    }

    std::shared_ptr<testsupport::Gate> gate = std::make_shared<testsupport::Gate>();
    std::thread opener;
};

TEST_F(ConcurrentSnapshotTest, SeveralThreadsAllSucceed) {
    constexpr std::size_t kThreads = 6;
    serveHeldFile();
    // The gate opens once all six threads have asked for the listing, so each has started before
    // the first transfer is released.
    openWhenListed(kThreads);
    const auto api = makeApi();
    std::vector<std::future<std::string>> results;
    for (std::size_t i = 0; i < kThreads; ++i)
        results.push_back(std::async(std::launch::async, [&] {
            try {
                api.snapshot(repo(), "main");
                return std::string("ok");
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        }));
    for (auto& r : results) EXPECT_EQ(r.get(), "ok");
    expectTheFileOnce();
}

TEST_F(ConcurrentSnapshotTest, TwoProcessesBothSucceed) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from a process with threads";
#endif
    // Made before the fork, so the child works with its copy of the same client and the same cache
    // folder.
    const auto api = makeApi();
    serveHeldFile();
    // A pipe carries the child's outcome back as text.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        std::string outcome = "ok";
        try {
            api.snapshot(repo(), "main");
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        // The child writes its outcome and leaves with _exit, which skips the atexit handlers and
        // test teardown in the copied process.
        [[maybe_unused]] const auto n = ::write(report[1], outcome.data(), outcome.size());
        ::_exit(0);
    }
    ::close(report[1]);
    // Opened once the listing has been asked for twice, once by each process.
    openWhenListed(2);
    std::string outcome = "ok";
    try {
        api.snapshot(repo(), "main");
    } catch (const std::exception& e) {
        outcome = e.what();
    }
    std::string childOutcome;
    char buffer[256];
    // Reads until end of file, which comes when the child exits and its write end closes; the
    // parent closed its own write end above, without which read would never return 0.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) childOutcome.append(buffer, n);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must also have left normally with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(outcome, "ok");
    EXPECT_EQ(childOutcome, "ok");
    expectTheFileOnce();
}

TEST_F(BoundedHubTest, AListingNestedTooDeeplyOrNamingTooManyFilesIsRefused) {
    // Megabytes of either once cost the client 75 bytes of memory for each byte.
    const std::string deep(std::size_t{1} << 20, '[');
    std::string many = R"({"siblings":[)";
    // One more empty object than maxListingFiles; the last comma then becomes the closing bracket.
    for (std::size_t i = 0; i <= keelward::maxListingFiles; ++i) many += "{},";
    many.back() = ']';
    many += "}";
    server.respond(listingPath(), ServedResponse::json(deep));
    auto api = makeApi();
    // The depth limit fails with the JSON library's own parse_error, at byte 513 after 512 opening
    // brackets, while the file count fails as a HubClientError.
    EXPECT_EQ(std::string(expectThrow<nlohmann::json::parse_error>([&] { api.snapshot(repo(), "main"); }).what()),
              "[json.exception.parse_error.101] parse error at byte 513: JSON values nest deeper than 512 levels");
    server.respond(listingPath(), ServedResponse::json(many));
    auto e = expectThrow<HubClientError>([&] { api.snapshot(repo(), "main"); });
    EXPECT_EQ(e.kind(), HubClientError::Kind::downloadError);
    EXPECT_STREQ(e.what(), "Download failed: The listing holds more than 100000 files.");
    // Neither refusal creates the repository folder.
    EXPECT_FALSE(fs::exists(repoFolder()));
}

// A size no file of the hub has, or more than the volume has free, is refused before the
// transfer, naming the file.
TEST_F(BoundedHubTest, AFileLargerThanAnyOfTheHubOrThanTheFreeSpaceIsRefusedBeforeItsTransfer) {
    const std::string content = "the weights";
    // HEAD answers declare `size` in X-Linked-Size and GETs get an endless chunked body, so the
    // refusal must come from the declared size before any GET.
    auto serveDeclaring = [&](std::uint64_t size) {
        serveListing({{"rfilename", "w.bin"}});
        HubFile file{"w.bin", content};
        file.etag = sha256(content);
        testsupport::ServedFile served;
        served.content = content;
        served.etag = file.etag;
        served.headers = {{"X-Repo-Commit", kCommit}, {"X-Linked-Size", std::to_string(size)}};
        server.handle(resolvePath("w.bin"), [served](const testsupport::RecordedRequest& r) {
            return r.method == "HEAD" ? testsupport::fileResponse(served, r) : endlessBody(true);
        });
    };
    // 2^62 bytes, far above the hub's maximum of 53687091200 bytes.
    serveDeclaring(std::uint64_t{1} << 62);
    auto api = makeApi();
    EXPECT_EQ(std::string(expectThrow<HubClientError>([&] { api.snapshot(repo(), "main"); }).what()),
              "Download failed: w.bin: The hub declares 4611686018427387904 bytes for it, more than any file the hub "
              "stores (53687091200 bytes).");
    EXPECT_EQ(gets(), 0u);
    expectNothingOfTheFile();

    // Past the free space: it needs a volume with less free than the largest file of the
    // hub, the test home's or the shared-memory one.
    std::string scratch = "/dev/shm/vx-hub-XXXXXX";
    std::optional<fs::path> base;
    std::uintmax_t available = 0;
    for (const fs::path& candidate : {home.path(), fs::path("/dev/shm")}) {
        std::error_code ec;
        const fs::space_info space = fs::space(candidate, ec);
        // A volume fits only when its free space plus 1 GiB stays below maxFileBytes, so the size
        // declared below passes the hub's limit and only the free-space check can refuse it.
        if (ec || space.available + (std::uintmax_t{1} << 30) >= keelward::maxFileBytes) continue;
        // For /dev/shm a scratch folder is made with mkdtemp, which replaces the XXXXXX in place;
        // the test home needs none.
        if (candidate != home.path() && !::mkdtemp(scratch.data())) continue;
        base = candidate == home.path() ? home.path() / "hub" : fs::path(scratch);
        available = space.available;
        break;
    }
    struct Cleanup {
        std::string folder;
        // The path still holds XXXXXX when mkdtemp never ran or failed, and then nothing is
        // removed.
        ~Cleanup() {
            std::error_code ignored;
            if (folder.find("XXXXXX") == std::string::npos) fs::remove_all(folder, ignored);
        }
    } cleanup{scratch};
    if (!base) GTEST_SKIP() << "no volume here has less than 50 GiB free";
    // A gibibyte more than is free: more than any growth of free space meanwhile.
    const std::uint64_t size = available + (std::uint64_t{1} << 30);
    server.clearLog();
    serveDeclaring(size);
    // Built directly rather than with makeApi so its cache lies on the chosen volume; it shares
    // the test's clock.
    keelward::HubApi small(*base, std::string(), server.baseUrl(), false, false);
    small.clock = &clock;
    const std::string failure = expectThrow<HubClientError>([&] { small.snapshot(repo(), "main"); }).what();
    // rfind with position 0 tests the prefix only, since the free byte count in the rest can
    // change between runs.
    EXPECT_EQ(failure.rfind("Download failed: w.bin: The hub declares " + std::to_string(size) + " bytes for it, more than the ", 0),
              0u)
        << failure;
    EXPECT_NE(failure.find(" bytes free on the volume it is saved to."), std::string::npos) << failure;
    // The refusal comes before any transfer.
    EXPECT_EQ(gets(), 0u);
}

// The listing is read without its tree, with the readings and the errors the tree gave:
// a repeated key counts with its last value, and a failure is the JSON library's own.
TEST(RevisionListingParseTest, ReadsAndFailsAsTheParsedTreeDid) {
    using F = keelward::ListedFile;
    const std::string digest(64, 'd');
    const std::string other(64, 'e');
    const struct {
        const char* name;
        std::string body;
        std::vector<F> files;
    } readings[] = {
        {"repeated siblings", R"({"siblings":[{"rfilename":"a"}],"sha":"x","siblings":[{"rfilename":"b"}]})",
         {F{"b", std::nullopt, std::nullopt}}},
        {"an earlier bad siblings replaced", R"({"siblings":[1],"siblings":[{"rfilename":"b"}]})",
         {F{"b", std::nullopt, std::nullopt}}},
        {"repeated rfilename", R"({"siblings":[{"rfilename":1,"rfilename":"b"}]})", {F{"b", std::nullopt, std::nullopt}}},
        {"sha256 before oid",
         R"({"siblings":[{"rfilename":"a","lfs":{"oid":")" + other + R"(","sha256":")" + digest + R"(","size":3}}]})",
         {F{"a", 3, digest}}},
        {"fields of other shapes and look-alikes deeper down",
         R"({"cardData":{"siblings":[1]},"siblings":[{"rfilename":"a","size":[1],"x":{"rfilename":2},"lfs":{"size":{"n":1}}}]})",
         {F{"a", std::nullopt, std::nullopt}}},
    };
    for (const auto& c : readings) {
        SCOPED_TRACE(c.name);
        // Each body must give the listed files as the parsed tree would: later keys win, and
        // deeper look-alikes or fields of other shapes count as absent.
        EXPECT_EQ(keelward::parseRevisionListing(c.body), c.files);
    }
    const struct {
        std::string body;
        std::string error;
    } failures[] = {
        {"[]", "[json.exception.type_error.304] cannot use at() with array"},
        {R"({"sha":"x"})", "[json.exception.out_of_range.403] key 'siblings' not found"},
        {R"({"siblings":{"a":{"rfilename":"a"}}})", "[json.exception.type_error.302] type must be array, but is object"},
        {R"({"siblings":null})", "[json.exception.type_error.302] type must be array, but is null"},
        {R"({"siblings":[{"rfilename":"a"},7,{}]})", "[json.exception.type_error.304] cannot use at() with number"},
        {R"({"siblings":[{"rfilename":"a"},{"size":1},7]})", "[json.exception.out_of_range.403] key 'rfilename' not found"},
        {R"({"siblings":[{"rfilename":["a"]}]})", "[json.exception.type_error.302] type must be string, but is array"},
        // Not JSON: that error, whatever went wrong before.
        {R"({"siblings":[7],)",
         "[json.exception.parse_error.101] parse error at line 1, column 17: syntax error while parsing object key - "
         "unexpected end of input; expected string literal"},
        {R"({"siblings":)" + std::string(512, '[') + std::string(512, ']') + "}",
         "[json.exception.parse_error.101] parse error at byte 524: JSON values nest deeper than 512 levels"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.body.substr(0, 60));
        try {
            // Each body must throw the JSON library's exception with exactly the text the tree's
            // reading gave.
            keelward::parseRevisionListing(c.body);
            ADD_FAILURE() << "no error";
        } catch (const nlohmann::json::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    // 512 levels and 100,000 files are read.
    EXPECT_EQ(keelward::parseRevisionListing(R"({"x":)" + std::string(511, '[') + std::string(511, ']') +
                                             R"(,"siblings":[]})"),
              std::vector<F>{});
    // Exactly maxListingFiles entries are read, one fewer than the listing refused above.
    std::string most = R"({"siblings":[)";
    for (std::size_t i = 0; i < keelward::maxListingFiles; ++i) most += R"({"rfilename":"a"},)";
    most.back() = ']';
    EXPECT_EQ(keelward::parseRevisionListing(most + "}").size(), keelward::maxListingFiles);
}

TEST(RevisionListingParseTest, ReadsNamesSizesAndLfsDigests) {
    const std::string digest(64, 'c');
    const std::string body = nlohmann::json{
        {"siblings",
         {{{"rfilename", "a.json"}},
          {{"rfilename", "b.bin"}, {"size", 5}, {"lfs", {{"sha256", std::string(64, 'C')}, {"size", 6}}}},
          {{"rfilename", "c.bin"}, {"lfs", {{"oid", digest}, {"size", 7}}}},
          {{"rfilename", "d.bin"}, {"size", "5"}, {"lfs", {{"oid", "short"}}}}}}}.dump();
    // b.bin's digest, listed in capitals, comes out in lower case, and its top-level size 5 wins
    // over the lfs size 6; c.bin takes its oid and lfs size 7; d.bin's size given as text and
    // short oid read as absent.
    EXPECT_THAT(keelward::parseRevisionListing(body),
                ElementsAre(keelward::ListedFile{"a.json", std::nullopt, std::nullopt},
                            keelward::ListedFile{"b.bin", 5, digest}, keelward::ListedFile{"c.bin", 7, digest},
                            keelward::ListedFile{"d.bin", std::nullopt, std::nullopt}));
    EXPECT_THROW(keelward::parseRevisionListing(R"({"sha":"x"})"), nlohmann::json::exception);
    EXPECT_THROW(keelward::parseRevisionListing(R"({"siblings":[{"rfilename":1}]})"), nlohmann::json::exception);
    // One byte more than maxListingBytes, even of spaces, is refused as a HubClientError before
    // any JSON is read.
    EXPECT_THROW(keelward::parseRevisionListing(std::string(keelward::maxListingBytes + 1, ' ')), HubClientError);
}

TEST(DownloadMetadataParseTest, ReadsARecordFromItsText) {
    // Fields are trimmed of surrounding whitespace, here including U+2028, and the filename comes
    // from the second argument.
    const auto record = keelward::parseDownloadMetadata(" c \ne\u2028 1.5 \n", "w.bin");
    EXPECT_EQ(record.commitHash, "c");
    EXPECT_EQ(record.etag, "e");
    EXPECT_EQ(record.filename, "w.bin");
    EXPECT_EQ(record.timestamp, 1.5);
    const struct {
        std::string text;
        bool invalid;
        std::string problem;
    } cases[] = {
        {"c\ne", true, "Metadata file is missing required fields"},
        {"c\ne\nsoon\n", true, "Invalid timestamp format"},
        {"c\n\xff\n1\n", false, "The file couldn\u2019t be opened because it isn\u2019t in the correct format."},
    };
    // `invalid` tells a malformed record (missing fields, a timestamp that is no number) from one
    // whose text cannot be decoded, as with the lone 0xff byte.
    for (const auto& c : cases) {
        try {
            keelward::parseDownloadMetadata(c.text, "w.bin");
            ADD_FAILURE() << c.text;
        } catch (const keelward::MetadataParseError& e) {
            EXPECT_EQ(e.invalid, c.invalid) << c.text;
            EXPECT_EQ(e.problem, c.problem) << c.text;
        }
    }
}

}  // namespace keelwardtest::bounded
