#include <gtest/gtest.h>

#include "Platform/Net/PathMonitor.h"
#include "Platform/Net/UrlPath.h"

namespace {

TEST(UrlPath, PercentEncoding) {
    EXPECT_EQ(platform::percentEncodePath("sub/dir/a b#c?.bin"), "sub/dir/a%20b%23c%3F.bin");
    EXPECT_EQ(platform::percentEncodePath("Ünï"), "%C3%9Cn%C3%AF");
    EXPECT_EQ(platform::percentEncodePathSegment("refs/pr/1"), "refs%2Fpr%2F1");
    EXPECT_EQ(platform::percentEncodePathSegment("v1.0-x_y~z:@"), "v1.0-x_y~z:@");
}

TEST(UrlPath, SafeAndPlainRelativePaths) {
    struct Case {
        std::string path;
        bool safe;
        bool plain;
    };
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

TEST(PathMonitor, ReportsThePathOnStartAndStopsOnCancel) {
    platform::PathMonitor monitor;
    std::mutex mutex;
    std::condition_variable cv;
    int reports = 0;
    platform::NetworkPath last;
    monitor.start([&](const platform::NetworkPath& path) {
        std::lock_guard lock(mutex);
        ++reports;
        last = path;
        cv.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return reports > 0; }));
        EXPECT_EQ(last.satisfied, platform::currentNetworkPath().satisfied);
    }
    monitor.cancel();
    monitor.cancel();
}

}  // namespace
