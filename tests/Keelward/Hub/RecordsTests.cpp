// ".metadata" records and the file hash.
#include <gtest/gtest.h>

#include <chrono>

#include "Keelward/Hub/HubApi.h"
#include "tests/Keelward/Hub/HubFixture.h"
#include "tests/Support/AllocationWatch.h"
#include "tests/Support/HostileFiles.h"

namespace keelwardtest {
namespace {

using keelward::EnvironmentError;
using keelward::HubApi;
using keelward::HubClientError;
using testsupport::readFile;
using testsupport::writeFile;

// The HubTest fixture unchanged; the records tests only need its home, log and server.
class RecordsTest : public HubTest {};

// Wall-clock seconds since the epoch as a double, the unit the record's timestamp is compared in.
double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(RecordsTest, WrittenAsThreeLinesAndReadBack) {
    const auto path = home.path() / "repo/.cache/huggingface/download/sub/model.bin.metadata";
    HubApi::writeDownloadMetadata(kCommit, "etag-1", path);
    const std::string text = readFile(path);
    ASSERT_EQ(text.rfind(kCommit + "\netag-1\n", 0), 0u) << text;
    // The offset 1 + 6 + 1 = 8 skips the newline after the commit, "etag-1" and its newline,
    // leaving the timestamp line.
    const std::string time = text.substr(kCommit.size() + 8);
    EXPECT_EQ(time.back(), '\n');
    // The timestamp is written with a decimal point and without an exponent.
    EXPECT_NE(time.find('.'), std::string::npos);
    EXPECT_EQ(time.find('e'), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);

    const auto record = HubApi::readDownloadMetadata(path);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->commitHash, kCommit);
    EXPECT_EQ(record->etag, "etag-1");
    // The filename comes from the record's path with its ".metadata" suffix removed.
    EXPECT_EQ(record->filename, "model.bin");
    EXPECT_NEAR(record->timestamp, nowSeconds(), 1.0);
}

// A good record is kept and logs nothing. A damaged one reads as nullopt, is deleted, and logs one
// error naming the reason. U+2028 splits lines like LF. With CRLF, each \r and \n is a separator
// of its own, so the third field is not a number. Fewer than three fields is a different error
// than an empty or non-numeric third one.
TEST_F(RecordsTest, ReadingTable) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> commit;   // nullopt: damaged, removed
        std::string etag = {};
        double time = 0;
        std::string logged = {};             // the error line when damaged
    };
    const std::string invalidPrefix = "Invalid metadata file ";
    const std::vector<Case> cases = {
        {"plain", "c\ne\n1700000000.5\n", "c", "e", 1700000000.5},
        {"spaces around", "  c \t\n e \n 1700000000.0 \n", "c", "e", 1700000000.0},
        {"fourth line ignored", "c\ne\n1.0\nmore\nlines", "c", "e", 1.0},
        {"exponent", "c\ne\n1.7e9\n", "c", "e", 1.7e9},
        {"line separator U+2028", "c\u2028e\u20281.0", "c", "e", 1.0},
        {"CRLF counts twice", "c\r\ne\r\n1.0\r\n", std::nullopt, "", 0, "Invalid timestamp format"},
        {"two lines and LF", "c\ne\n", std::nullopt, "", 0, "Invalid timestamp format"},
        {"two lines", "c\ne", std::nullopt, "", 0, "Metadata file is missing required fields"},
        {"empty", "", std::nullopt, "", 0, "Metadata file is missing required fields"},
        {"bad time", "c\ne\n12abc\n", std::nullopt, "", 0, "Invalid timestamp format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const auto path = home.path() / "records/a.json.metadata";
        writeFile(path, c.text);
        const auto record = HubApi::readDownloadMetadata(path);
        if (c.commit) {
            ASSERT_TRUE(record);
            EXPECT_EQ(record->commitHash, *c.commit);
            EXPECT_EQ(record->etag, c.etag);
            EXPECT_EQ(record->timestamp, c.time);
            EXPECT_TRUE(std::filesystem::exists(path));
            EXPECT_TRUE(log.entries().empty());
        } else {
            EXPECT_FALSE(record);
            EXPECT_FALSE(std::filesystem::exists(path));
            EXPECT_EQ(log.messagesAt(platform::LogLevel::error),
                      std::vector<std::string>{"Invalid metadata file " + path.string() + ": Invalid metadata: " +
                                               c.logged + ". Removing it from disk and continuing."});
        }
    }
    // A record that does not exist reads as nullopt.
    EXPECT_FALSE(HubApi::readDownloadMetadata(home.path() / "records/missing.metadata"));
}

TEST_F(RecordsTest, UnreadableRecordThatCannotBeRemovedFails) {
    // A non-empty folder where the record should be: it cannot be read nor removed.
    const auto path = home.path() / "records/a.json.metadata";
    // A file inside the folder makes it non-empty, so the removal fails as well as the read.
    writeFile(path / "inside", "x");
    // When the damaged record cannot be removed, the read throws instead of returning nullopt,
    // after logging the read failure once.
    auto e = expectThrow<EnvironmentError>([&] { HubApi::readDownloadMetadata(path); });
    EXPECT_EQ(e.kind(), EnvironmentError::Kind::invalidMetadataError);
    EXPECT_EQ(std::string(e.what()), "Invalid metadata: Could not remove corrupted metadata file: Directory not empty");
    ASSERT_EQ(log.messagesAt(platform::LogLevel::error).size(), 1u);
    EXPECT_EQ(log.messagesAt(platform::LogLevel::error)[0].rfind("Error reading metadata file " + path.string(), 0), 0u);
}

TEST_F(RecordsTest, NotUtf8IsAReadError) {
    const auto path = home.path() / "records/b.metadata";
    // Bytes that are not UTF-8 fail the read itself, so the log line starts with "Error reading"
    // rather than "Invalid metadata file".
    writeFile(path, "c\n\xff\xfe\n1.0\n");
    EXPECT_FALSE(HubApi::readDownloadMetadata(path));
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_EQ(log.messagesAt(platform::LogLevel::error).size(), 1u);
    EXPECT_EQ(log.messagesAt(platform::LogLevel::error)[0].rfind("Error reading metadata file ", 0), 0u);
}

TEST_F(RecordsTest, WriteFailureNamesThePath) {
    writeFile(home.path() / "blocker", "a file where a folder should be");
    const auto path = home.path() / "blocker/sub/a.metadata";
    // The parent path runs through a regular file, so the folder cannot be made. Only the prefix
    // is checked, since the rest comes from the system.
    auto e = expectThrow<EnvironmentError>([&] { HubApi::writeDownloadMetadata("c", "e", path); });
    EXPECT_EQ(e.kind(), EnvironmentError::Kind::fileWriteError);
    EXPECT_EQ(std::string(e.what()).rfind("Failed to write file: Failed to write metadata to " + path.string() + ": ", 0),
              0u)
        << e.what();
}

TEST_F(RecordsTest, FileHash) {
    writeFile(home.path() / "empty", "");
    EXPECT_EQ(HubApi::computeFileHash(home.path() / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A multi-megabyte file with an odd tail, checked against the test support's own SHA-256.
    const std::string big = testsupport::generatedBytes(0, 3 * 1024 * 1024 + 17);
    writeFile(home.path() / "big", big);
    EXPECT_EQ(HubApi::computeFileHash(home.path() / "big"), sha256(big));

    auto missing = expectThrow<HubClientError>([&] { HubApi::computeFileHash(home.path() / "nothing.bin"); });
    // The message names only the file's last component, not the full path.
    EXPECT_EQ(std::string(missing.what()), "File not found: nothing.bin");
    // A read error must not pass off the digest of the bytes read so far (here: none).
    std::filesystem::create_directories(home.path() / "folder");
    // A folder is a path that exists but cannot be read as a file, so the hash must fail with
    // fileSystemError.
    auto unreadable = expectThrow<HubClientError>([&] { HubApi::computeFileHash(home.path() / "folder"); });
    EXPECT_EQ(unreadable.kind(), HubClientError::Kind::fileSystemError);
}

// Whatever stands where the hub client reads a file of its own (a token, a download
// record, a cached file to hash), the read returns at once, reads nothing that the file
// only claims to hold, and says what it found, naming the file.
TEST_F(RecordsTest, HostileLocalFilesAreRefusedWithoutWaiting) {
    const auto tokenFile = home.path() / "tokens/token";
    const auto record = home.path() / "repo/.cache/huggingface/download/a.json.metadata";
    const auto cached = home.path() / "repo/a.json";
    // HF_TOKEN_PATH points at tokenFile; when that file is refused, this token in the home's cache
    // is the next source and must come back.
    writeFile(home.path() / ".cache/huggingface/token", "fallback");
    home.setEnv("HF_TOKEN_PATH", tokenFile.string());
    for (const auto& standIn : testsupport::hostileStandIns()) {
        SCOPED_TRACE(standIn.name);
        // Entries whose names start with "sparse" have no reason of their own; for them the
        // messages report the claimed size against each reader's bound.
        const std::string reason = standIn.name.rfind("sparse", 0) == 0 ? "" : standIn.reason;
        log.clear();
        standIn.place(tokenFile);
        standIn.place(record);
        standIn.place(cached);
        // Records the largest single allocation made while the three reads run.
        testsupport::AllocationWatch watch;

        // The token: the next source is used.
        EXPECT_EQ(HubApi::hfTokenFromEnv(), "fallback");
        EXPECT_EQ(log.messagesAt(platform::LogLevel::error),
                  std::vector<std::string>{"Token file not read: " + tokenFile.string() + ": " +
                                           (reason.empty() ? "it holds 8589934592 bytes, more than the 8192 a token may hold"
                                                           : reason)});
        // The record: damaged, removed, to be made again.
        log.clear();
        EXPECT_FALSE(HubApi::readDownloadMetadata(record));
        // symlink_status checks the entry itself, so a link left in place counts even if its
        // target is gone.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(record)));
        EXPECT_EQ(log.messagesAt(platform::LogLevel::error),
                  std::vector<std::string>{"Error reading metadata file " + record.string() + ": The file couldn’t be read: " +
                                           (reason.empty() ? "it holds 8589934592 bytes, more than the 65536 a download record may hold"
                                                           : reason) +
                                           ".. Removing it from disk and continuing."});
        // The cached file: no digest of what is no file.
        if (!reason.empty()) {
            auto e = expectThrow<HubClientError>([&] { HubApi::computeFileHash(cached); });
            EXPECT_EQ(e.kind(), HubClientError::Kind::fileSystemError);
            EXPECT_EQ(std::string(e.what()), "File system error: " + cached.string() + ": " + reason);
        }
        // 2 << 20 is 2 MiB, so no read may allocate for the size a file only claims.
        EXPECT_LT(watch.largest(), std::size_t{2} << 20);
    }
    // 8192 characters plus the newline is 8193 bytes, one past the bound, so the fallback is used.
    writeFile(tokenFile, std::string(8192, 't') + "\n");
    EXPECT_EQ(HubApi::hfTokenFromEnv(), "fallback") << "past the bound, counting its line break";
    // 8191 characters plus the newline is exactly 8192 bytes; it is accepted, and the newline is
    // trimmed from the token.
    writeFile(tokenFile, std::string(8191, 't') + "\n");
    EXPECT_EQ(HubApi::hfTokenFromEnv(), std::string(8191, 't'));
}

}  // namespace
}  // namespace keelwardtest
