/*
 * Tests the platform's URL path helpers and the network path monitor, each by calling the platform
 * functions with fixed inputs and comparing against expected results. Encoding, path
 * classification and length checks are pure string tests. The folder test builds a temporary home
 * holding a symlink and a file where folders belong. The monitor test waits on a condition
 * variable for the first report from its callback.
 */
#include <gtest/gtest.h>

#include "Platform/Net/PathMonitor.h"
#include "Platform/Net/UrlPath.h"
#include "tests/Support/TempHome.h"

namespace {

TEST(UrlPath, PercentEncoding) {
    // Whole-path encoding keeps '/' but escapes space, '#' and '?'.
    EXPECT_EQ(platform::percentEncodePath("sub/dir/a b#c?.bin"), "sub/dir/a%20b%23c%3F.bin");
    // Non-ASCII text is escaped byte by byte from its UTF-8 form.
    EXPECT_EQ(platform::percentEncodePath("Ünï"), "%C3%9Cn%C3%AF");
    // Segment encoding escapes '/' too, so "refs/pr/1" stays one segment.
    EXPECT_EQ(platform::percentEncodePathSegment("refs/pr/1"), "refs%2Fpr%2F1");
    // Letters, digits, "-._~" and ':' '@' pass through unchanged.
    EXPECT_EQ(platform::percentEncodePathSegment("v1.0-x_y~z:@"), "v1.0-x_y~z:@");
}

// Folders below a root are made without following the links found below it; what stood
// in the way is replaced, and what links pointed to is left alone.
TEST(UrlPath, FoldersBelowARootNeverFollowLinks) {
    namespace fs = std::filesystem;
    testsupport::TempHome home;
    const fs::path root = home.path() / "cache";
    const fs::path outside = home.path() / "outside";
    fs::create_directories(outside);
    testsupport::writeFile(outside / "keep", "kept");
    fs::create_directories(root / "a");
    fs::create_symlink(outside, root / "a" / "b");
    testsupport::writeFile(root / "a" / "c", "a file where a folder goes");

    // The link at a/b stood in the way, so it is reported and replaced by a real folder, and x is
    // made inside root rather than in outside.
    EXPECT_EQ(platform::makeFoldersBelow(root, root / "a" / "b" / "x"), std::vector<fs::path>{root / "a" / "b"});
    // The file at a/c is reported and replaced by a folder.
    EXPECT_EQ(platform::makeFoldersBelow(root, root / "a" / "c"), std::vector<fs::path>{root / "a" / "c"});
    // A second call finds only real folders, so nothing is replaced.
    EXPECT_TRUE(platform::makeFoldersBelow(root, root / "a" / "b" / "x").empty());
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "a" / "b" / "x")));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "a" / "c")));
    EXPECT_EQ(testsupport::readFile(outside / "keep"), "kept");
    // No x under outside shows that the link was never followed.
    EXPECT_FALSE(fs::exists(outside / "x"));
    EXPECT_THROW(platform::makeFoldersBelow(root, home.path() / "elsewhere"), std::invalid_argument);
    // Going out of root through ".." is rejected as well.
    EXPECT_THROW(platform::makeFoldersBelow(root, root / ".." / "elsewhere"), std::invalid_argument);

    fs::create_symlink(outside / "keep", root / "link");
    EXPECT_TRUE(platform::removeSymlinkAt(root / "link"));
    // A real folder is not a link, so nothing is removed and false comes back.
    EXPECT_FALSE(platform::removeSymlinkAt(root / "a"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
    EXPECT_EQ(testsupport::readFile(outside / "keep"), "kept");
}

TEST(UrlPath, SafeAndPlainRelativePaths) {
    struct Case {
        std::string path;
        bool safe;
        bool plain;
    };
    // Safe rejects empty, absolute, NUL and any whole ".." segment ("a..b" passes); plain also
    // rejects ".", empty segments, a trailing slash and backslashes.
    const std::vector<Case> cases = {
        {"a/b.bin", true, true},  {".gitattributes", true, true}, {"a..b/c", true, true},
        {"", false, false},       {"/abs", false, false},         {"../x", false, false},
        {"a/../b", false, false}, {"a/..", false, false},         {std::string("a\0b", 3), false, false},
        {"./a", true, false},     {"a//b", true, false},          {"a/", true, false},
        {"a\\b", true, false},    {"a/./b", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(platform::isSafeRelativePath(c.path), c.safe);
        EXPECT_EQ(platform::isPlainRelativePath(c.path), c.plain);
    }
}

// Names that no file system here takes are told apart before a path is made of them.
TEST(UrlPath, PathsThatFitTheFileSystem) {
    // Joins count names of length bytes with '/', giving count*length+count-1 bytes: 16*255+15 =
    // 4095 and 17*240+16 = 4096.
    auto segments = [](std::size_t count, std::size_t length) {
        std::string path(length, 's');
        for (std::size_t i = 1; i < count; ++i) path += "/" + std::string(length, 's');
        return path;
    };
    const struct {
        const char* name;
        std::string path;
        bool fits;
    } cases[] = {
        {"a name of 255 bytes", std::string(255, 'n'), true},
        {"a name of 256 bytes", std::string(256, 'n'), false},
        {"a folder of 256 bytes", std::string(256, 'f') + "/a.bin", false},
        {"4095 bytes in names of 255", segments(16, 255), true},
        {"4096 bytes in names of 240", segments(17, 240), false},
        {"a mebibyte", std::string(std::size_t{1} << 20, 'n'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::fitsFilePath(c.path), c.fits);
    }
}

TEST(PathMonitor, ReportsThePathOnStartAndStopsOnCancel) {
    platform::PathMonitor monitor;
    std::mutex mutex;
    std::condition_variable cv;
    int reports = 0;
    platform::NetworkPath last;
    // The counter and last path are read by the test thread, so the callback updates them under
    // the mutex.
    monitor.start([&](const platform::NetworkPath& path) {
        std::lock_guard lock(mutex);
        ++reports;
        last = path;
        cv.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        // The predicate guards against spurious wakeups, and the ten-second limit keeps a silent
        // monitor from hanging the test.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return reports > 0; }));
        EXPECT_EQ(last.satisfied, platform::currentNetworkPath().satisfied);
    }
    monitor.cancel();
    // A second cancel must be harmless.
    monitor.cancel();
}

}  // namespace
