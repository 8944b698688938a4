/*
 * Tests the clock and executor primitives. ManualClock moves its time only on advance or sleepFor
 * and fires due timers in deadline order within that call. The system clock's timers and waitFor
 * are also checked. TestMainQueue is a queue run by hand through drain and runUntil, and
 * SerialExecutor runs posted jobs in order on one thread. A ManualClock waitFor shows up as a
 * pending timer, so a waiter on another thread times out only when the test advances past its
 * deadline.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"

using namespace platform;
using namespace std::chrono_literals;

TEST(ManualClock, TimersFireInDeadlineOrderWhenAdvanced) {
    ManualClock clock;
    std::vector<std::string> fired;
    auto t0 = clock.now();
    clock.schedule(2s, [&] { fired.push_back("b@" + std::to_string((clock.now() - t0) / 1s)); });
    clock.schedule(1s, [&] { fired.push_back("a@" + std::to_string((clock.now() - t0) / 1s)); });
    // Two timers share the 2 s deadline, and b, scheduled first, fires before c.
    clock.schedule(2s, [&] { fired.push_back("c"); });
    // At 1.5 s only the 1 s timer is due.
    clock.advance(1500ms);
    EXPECT_EQ(fired, (std::vector<std::string>{"a@1"}));
    clock.advance(500ms);
    EXPECT_EQ(fired, (std::vector<std::string>{"a@1", "b@2", "c"}));
    EXPECT_EQ(clock.now() - t0, 2s);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(ManualClock, CancelledTimerNeverRunsAndTimersScheduledByTimersFireWithinTheAdvance) {
    ManualClock clock;
    int runs = 0;
    auto h = clock.schedule(1s, [&] { ++runs; });
    EXPECT_TRUE(h.isActive());
    h.cancel();
    EXPECT_FALSE(h.isActive());
    // The outer timer fires at 1 s and schedules an inner one due at 2 s. advance(5s) runs that
    // inner timer too, so runs becomes 10 and the cancelled timer adds nothing.
    clock.schedule(1s, [&] { clock.schedule(1s, [&] { runs += 10; }); });
    clock.advance(5s);
    EXPECT_EQ(runs, 10);
}

TEST(ManualClock, SleepAdvancesAtOnceAndIsRecorded) {
    ManualClock clock;
    auto t0 = clock.now();
    auto w0 = clock.wallNow();
    int fired = 0;
    clock.schedule(3s, [&] { ++fired; });
    // Each sleep moves time at once, and the 3 s timer fires when the total reaches 3 s. Wall time
    // moves by the same amount, and sleeps() keeps each requested duration.
    clock.sleepFor(1s);
    clock.sleepFor(2s);
    EXPECT_EQ(clock.now() - t0, 3s);
    EXPECT_EQ(clock.wallNow() - w0, 3s);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{1s, 2s}));
}

TEST(ManualClock, WaitForTimesOutOnlyWhenAnotherThreadAdvances) {
    ManualClock clock;
    std::mutex m;
    std::condition_variable_any cv;
    bool ready = false;
    bool result = true;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        std::unique_lock lock(m);
        result = clock.waitFor(cv, lock, 2s, [&] { return ready; });
        done = true;
    });
    while (clock.pendingTimers() == 0) std::this_thread::yield();
    // The loop above waited until the waiter had registered its timeout, so these advances count
    // toward its deadline. After 1 s of 2 s it must still be blocked.
    clock.advance(1s);
    EXPECT_FALSE(done.load());
    // The deadline is reached while ready is still false, so waitFor returns false.
    clock.advance(1s);
    waiter.join();
    EXPECT_FALSE(result);

    std::thread waiter2([&] {
        std::unique_lock lock(m);
        result = clock.waitFor(cv, lock, 2s, [&] { return ready; });
    });
    while (clock.pendingTimers() == 0) std::this_thread::yield();
    {
        // ready changes under the mutex, so the waiter cannot check the predicate between the
        // change and the notify and then miss the wake-up.
        std::lock_guard g(m);
        ready = true;
    }
    cv.notify_all();
    waiter2.join();
    EXPECT_TRUE(result);
}

// A wait until a deadline that has already passed (remaining time zero or negative)
// must answer at once, as the system clock does, and not wait for an advance that only
// the waiting caller could make.
TEST(ManualClock, WaitForWithNoTimeLeftAnswersAtOnce) {
    ManualClock clock;
    std::mutex m;
    std::condition_variable_any cv;
    bool ready = false;
    std::unique_lock lock(m);
    // Zero and negative remaining time both return the predicate's current value without waiting.
    for (Duration left : {Duration::zero(), Duration(-5s)}) {
        ready = false;
        EXPECT_FALSE(clock.waitFor(cv, lock, left, [&] { return ready; }));
        ready = true;
        EXPECT_TRUE(clock.waitFor(cv, lock, left, [&] { return ready; }));
    }
    // The caller's lock is still held on return, and no timer was left behind.
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_EQ(clock.pendingTimers(), 0u);
    // The same answers from the system clock.
    ready = false;
    EXPECT_FALSE(Clock::system().waitFor(cv, lock, Duration::zero(), [&] { return ready; }));
}

TEST(SystemClock, ScheduledTimerRunsOnItsThread) {
    std::mutex m;
    std::condition_variable_any cv;
    bool fired = false;
    // The timer runs on the system clock's own thread. fired is set under the mutex so waitFor's
    // predicate sees it; 10 s is only an upper bound.
    Clock::system().schedule(1ms, [&] {
        std::lock_guard g(m);
        fired = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    EXPECT_TRUE(Clock::system().waitFor(cv, lock, 10s, [&] { return fired; }));
}

TEST(TestMainQueue, DrainRunsWorkPostedWhileDrainingAndMarksCurrent) {
    TestMainQueue q;
    std::vector<int> order;
    q.post([&] {
        order.push_back(1);
        EXPECT_TRUE(q.isCurrent());
        // Work posted during a drain runs in that same drain, after what was already queued: 3
        // runs after 2, and drain counts all three jobs.
        q.post([&] { order.push_back(3); });
    });
    q.post([&] { order.push_back(2); });
    EXPECT_FALSE(q.isCurrent());
    EXPECT_EQ(q.drain(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(TestMainQueue, RunUntilRunsWorkPostedFromOtherThreads) {
    TestMainQueue q;
    int got = 0;
    std::thread t([&] {
        // These posts come from another thread, and runUntil runs them as they arrive until got
        // reaches 5.
        for (int i = 0; i < 5; ++i) q.post([&] { ++got; });
    });
    EXPECT_TRUE(q.runUntil([&] { return got == 5; }));
    t.join();
}

TEST(SerialExecutor, RunsInOrderOnOneThreadAndFinishesQueuedWork) {
    std::vector<int> order;
    std::thread::id first;
    bool sameThread = true;
    {
        // Destroying the executor at the block's end finishes all 100 queued jobs first, so order
        // is complete when it is checked.
        SerialExecutor ex("test");
        for (int i = 0; i < 100; ++i)
            ex.post([&, i] {
                if (i == 0) first = std::this_thread::get_id();
                sameThread = sameThread && std::this_thread::get_id() == first;
                EXPECT_TRUE(ex.isCurrent());
                order.push_back(i);
            });
    }
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(sameThread);
}
