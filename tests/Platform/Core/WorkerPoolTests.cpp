#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/Core/WorkerPool.h"

using namespace platform;

namespace {

TEST(WorkerPool, RunsJobsConcurrentlyAndFinishesQueuedJobsBeforeItGoes) {
    std::atomic<int> ran{0};
    std::mutex m;
    std::set<std::thread::id> threads;
    // Three jobs that can only all finish when they run at the same time. The latch
    // outlives the pool: a job may still be leaving arrive_and_wait when the block ends.
    std::latch together(3);
    {
        WorkerPool pool(3, "test-pool");
        EXPECT_EQ(pool.threadCount(), 3u);
        for (int i = 0; i < 3; ++i)
            pool.submit([&] {
                together.arrive_and_wait();
                std::lock_guard g(m);
                threads.insert(std::this_thread::get_id());
                ++ran;
            });
        for (int i = 0; i < 200; ++i)
            pool.submit([&, i] {
                // Jobs may queue more jobs.
                if (i % 50 == 0) pool.submit([&] { ++ran; });
                ++ran;
            });
    }
    EXPECT_EQ(ran.load(), 3 + 200 + 4);
    EXPECT_EQ(threads.size(), 3u);
}

TEST(WorkerPool, SharedPoolHasAtLeastTwoThreads) { EXPECT_GE(WorkerPool::shared().threadCount(), 2u); }

}  // namespace
