/*
 * Checks that QtMainQueue runs posted closures on the thread that owns the Qt event loop, in
 * posting order, even when they are posted from another thread. Closures run only once the test
 * pumps the loop, so the result vectors are touched only on the main thread.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Platform/Desktop/Qt/QtMainQueue.h"
#include "tests/Support/Desktop/Qt/DesktopQtSupport.h"

namespace platform {
namespace {

TEST(QtMainQueue, WorkPostedFromAnyThreadRunsOnTheLoopInOrder) {
    testsupport::desktopWithQt();
    QtMainQueue queue;
    EXPECT_TRUE(queue.isCurrent());
    std::vector<int> ran;
    std::vector<bool> onMain;
    std::thread other([&] {
        EXPECT_FALSE(queue.isCurrent());
        for (int i = 0; i < 3; ++i)
            queue.post([&, i] {
                ran.push_back(i);
                onMain.push_back(queue.isCurrent());
            });
    });
    other.join();
    queue.post([&] { ran.push_back(3); });
    // The other thread has finished posting, but the loop has not been pumped yet, so no closure
    // has run.
    EXPECT_TRUE(ran.empty()) << "nothing runs before the loop does";
    ASSERT_TRUE(testsupport::pumpUntil([&] { return ran.size() == 4; }));
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(onMain, (std::vector<bool>{true, true, true}));
}

}  // namespace
}  // namespace platform
