/*
 * Exercises AssetDownloader against a local HTTP server inside a temporary home. ensure reuses a
 * present destination when told to skip; otherwise it downloads the asset, stores it through the
 * descriptor's transfer mode and logs before and after. fetchData returns the body directly. Only
 * 2xx statuses succeed, and bodies read into memory are capped. Stored data passes through a
 * temporary file, and leftovers from interrupted writes are cleared. The fixture owns the home,
 * server, session and logger, so each test gets its own.
 */
#include "Sonorin/Shared/AssetDownloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "Sonorin/Shared/AppLogger.h"
#include "tests/Sonorin/Shared/SharedTestSupport.h"
#include "tests/Support/HttpServer.h"
#include "tests/Support/TempHome.h"

namespace {

namespace fs = std::filesystem;
using namespace sonorin;
namespace AD = sonorin::AssetDownloader;
using testsupport::ServedResponse;

class AssetDownloaderTest : public ::testing::Test {
protected:
    // Builds a data-mode descriptor for a server path that stores under cache/lex/us.json in the
    // temporary home. skip defaults to true, so a destination that is already present is reused.
    AD::Descriptor descriptor(const std::string& path, bool skip = true) {
        return AD::Descriptor{"lexicon", server.url(path), home.path() / "cache/lex/us.json", skip,
                              AD::TransferMode::data(AD::defaultDataWriter)};
    }
    testsupport::TempHome home;
    testsupport::HttpServer server;
    platform::HttpSession session;
    // The logger's name is the channel whose messages the tests read back.
    AppLogger logger{"KokoroAneResourceDownloader"};
};

// The log must hold exactly the "Downloading" and "Cached" lines. The second ensure finds the file
// and makes no request, which the request count of one confirms.
TEST_F(AssetDownloaderTest, FetchesAndCachesOnce) {
    server.respond("/us.json", ServedResponse::json("{\"a\":1}"));
    auto log = sonorintest::freshLog();
    const fs::path dest = AD::ensure(descriptor("/us.json"), session, logger);
    EXPECT_EQ(testsupport::readFile(dest), "{\"a\":1}");
    EXPECT_THAT(log->messages("KokoroAneResourceDownloader"),
                ::testing::ElementsAre("Downloading lexicon\u2026", "Cached lexicon at " + dest.string()));
    AD::ensure(descriptor("/us.json"), session, logger);
    EXPECT_EQ(server.requestCount(), 1u);
}

// An asset read into memory is refused once it is larger than 256 MiB.
TEST_F(AssetDownloaderTest, AnEndlessAssetIsRefusedAndNothingIsCached) {
    // The generated body is 2^40 bytes, far over the in-memory limit, so the read is cut off with
    // HttpError tooLarge instead of filling memory.
    server.respond("/us.json", ServedResponse::generatedBody(std::uint64_t{1} << 40));
    // Returns true only when f throws an HttpError of kind tooLarge. It returns false when nothing
    // is thrown, and any other exception escapes the test.
    const auto tooLarge = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const platform::HttpError& e) {
            return e.kind() == platform::HttpError::Kind::tooLarge;
        }
        return false;
    };
    EXPECT_TRUE(tooLarge([&] { AD::fetchData(server.url("/us.json"), "lexicon", session, logger); }));
    EXPECT_TRUE(tooLarge([&] { AD::ensure(descriptor("/us.json"), session, logger); }));
    // The refused download leaves no destination file behind.
    EXPECT_FALSE(fs::exists(home.path() / "cache/lex/us.json"));
}

TEST_F(AssetDownloaderTest, SkippingNeedsNoServerAndNoFolder) {
    // Port 1 on localhost is never contacted: with skip set and the file present, ensure returns
    // the path without a request and leaves the content as written.
    AD::Descriptor d{"x", "http://127.0.0.1:1/unreachable", home.path() / "present.bin", true,
                     AD::TransferMode::data(AD::defaultDataWriter)};
    testsupport::writeFile(d.destinationURL, "kept");
    EXPECT_EQ(AD::ensure(d, session, logger), d.destinationURL);
    EXPECT_EQ(testsupport::readFile(d.destinationURL), "kept");
}

// With skip false, an existing file is overwritten by the downloaded body.
TEST_F(AssetDownloaderTest, WithoutSkippingTheFileIsReplaced) {
    server.respond("/us.json", ServedResponse::json("new"));
    auto d = descriptor("/us.json", false);
    testsupport::writeFile(d.destinationURL, "old");
    AD::ensure(d, session, logger);
    EXPECT_EQ(testsupport::readFile(d.destinationURL), "new");
}

// A 299 still counts as success. A 304 throws AD::Error carrying the status code and a sentence
// naming the description, and fetchData does the same for a 500.
TEST_F(AssetDownloaderTest, OnlyTwoHundredsSucceed) {
    server.respond("/299", ServedResponse::text("fine", 299));
    EXPECT_NO_THROW(AD::ensure(descriptor("/299"), session, logger));
    ServedResponse notModified;
    notModified.status = 304;
    server.respond("/304", notModified);
    try {
        // skip must be false here because the 299 case already stored a file at this same
        // destination; with skip set, ensure would return it without a request.
        AD::ensure(descriptor("/304", false), session, logger);
        FAIL();
    } catch (const AD::Error& e) {
        EXPECT_EQ(e.statusCode(), 304);
        EXPECT_STREQ(e.what(), "Unexpected response (status 304) while downloading lexicon");
    }
    server.respond("/500", ServedResponse::text("boom", 500));
    try {
        AD::fetchData(server.url("/500"), "voice", session, logger);
        FAIL();
    } catch (const AD::Error& e) {
        EXPECT_STREQ(e.what(), "Unexpected response (status 500) while downloading voice");
    }
    server.respond("/ok", ServedResponse::text("bytes"));
    EXPECT_EQ(AD::fetchData(server.url("/ok"), "voice", session, logger), "bytes");
}

TEST_F(AssetDownloaderTest, AFailingWriterLeavesNoCachedLine) {
    server.respond("/us.json", ServedResponse::json("{}"));
    auto d = descriptor("/us.json", false);
    // The writer throws, and its exception propagates to the caller unchanged.
    d.transferMode = AD::TransferMode::data([](const std::string&, const fs::path&) { throw std::runtime_error("disk full"); });
    auto log = sonorintest::freshLog();
    EXPECT_THROW(AD::ensure(d, session, logger), std::runtime_error);
    // rfind at position 0 matches only a message that begins with "Cached ", so no success line
    // may appear once storing has failed.
    for (auto& m : log->messages()) EXPECT_EQ(m.rfind("Cached ", 0), std::string::npos);
}

// A process killed while it wrote an asset leaves its temporary file: the next fetch
// beside it removes every such file no live write holds (each logged), and a write that
// fails leaves none of its own.
TEST_F(AssetDownloaderTest, WhatInterruptedWritesLeftGoesAndAFailedWriteLeavesNothing) {
    server.respond("/us.json", ServedResponse::json("{\"a\":1}"));
    const fs::path folder = home.path() / "cache/lex";
    // Leftovers of other destinations, such as the af.bin one, are removed as well when they are
    // hidden names ending in .tmp- and digits.
    const std::vector<std::string> abandoned = {".us.json.tmp-123", ".af.bin.tmp-9"};
    for (const auto& name : abandoned) testsupport::writeFile(folder / name, "half a lexi");
    // Not a writer's name: a visible file, and a marker followed by more than digits.
    testsupport::writeFile(folder / "us.json.tmp-5", "mine");
    testsupport::writeFile(folder / ".us.json.tmp-x1", "mine");
    // A write in progress in another process holds its file locked.
    testsupport::writeFile(folder / ".us.json.tmp-77", "in progress");
    // An exclusive flock held on a separate descriptor stands for a live writer, and its file must
    // survive the cleanup.
    const int live = ::open((folder / ".us.json.tmp-77").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);

    auto log = sonorintest::freshLog();
    AD::ensure(descriptor("/us.json"), session, logger);
    ::close(live);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    // Only the two abandoned files are gone; the new us.json sits beside the names that do not
    // match and the locked file.
    EXPECT_THAT(left, ::testing::UnorderedElementsAre("us.json", "us.json.tmp-5", ".us.json.tmp-x1", ".us.json.tmp-77"));
    for (const auto& name : abandoned)
        EXPECT_THAT(log->messages("KokoroAneResourceDownloader"),
                    ::testing::Contains("Removed what an interrupted download left: " + (folder / name).string()));

    // The destination is a folder that holds a file: the rename fails.
    testsupport::writeFile(folder / "busy.json/inside", "x");
    // Renaming onto a non-empty directory throws filesystem_error. The listing below shows that
    // the writer's own temporary was removed, leaving only busy.json.
    EXPECT_THROW(AD::defaultDataWriter("{}", folder / "busy.json"), fs::filesystem_error);
    left.clear();
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    EXPECT_THAT(left, ::testing::UnorderedElementsAre("us.json", "us.json.tmp-5", ".us.json.tmp-x1", "busy.json"));
}

// File mode hands the downloaded file to defaultFileMover, which replaces the stale destination
// with all 5000 bytes.
TEST_F(AssetDownloaderTest, FileModeMovesTheDownloadIntoPlace) {
    server.respond("/voice.bin", ServedResponse::text(std::string(5000, 'v')));
    AD::Descriptor d{"voice", server.url("/voice.bin"), home.path() / "voices/af.bin", false,
                     AD::TransferMode::file(AD::defaultFileMover)};
    testsupport::writeFile(d.destinationURL, "stale");
    AD::ensure(d, session, logger);
    EXPECT_EQ(testsupport::readFile(d.destinationURL), std::string(5000, 'v'));
}

// A descriptor built without an operation of its own (the default-constructed one,
// or a mode given an empty function) still stores the asset before "Cached" is said.
TEST_F(AssetDownloaderTest, AnEmptyOperationStoresTheAssetTheDefaultWay) {
    server.respond("/us.json", ServedResponse::json("{\"b\":2}"));
    server.respond("/voice.bin", ServedResponse::text(std::string(700, 'v')));
    // A default-constructed descriptor sets no transfer mode of its own, yet ensure still writes
    // the body and logs "Cached".
    AD::Descriptor data;
    data.description = "lexicon";
    data.remoteURL = server.url("/us.json");
    data.destinationURL = home.path() / "cache/us.json";
    auto log = sonorintest::freshLog();
    AD::ensure(data, session, logger);
    EXPECT_EQ(testsupport::readFile(data.destinationURL), "{\"b\":2}");
    EXPECT_THAT(log->messages("KokoroAneResourceDownloader"),
                ::testing::Contains("Cached lexicon at " + data.destinationURL.string()));

    AD::Descriptor file{"voice", server.url("/voice.bin"), home.path() / "voices/af.bin", false,
                        AD::TransferMode::file({})};
    AD::ensure(file, session, logger);
    EXPECT_EQ(testsupport::readFile(file.destinationURL), std::string(700, 'v'));
}

}  // namespace
