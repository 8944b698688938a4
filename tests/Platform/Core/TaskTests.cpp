/*
 * Tests the coroutine Task type with spawn, TaskScope, TaskHandle, offload and resumeOn. A
 * TestMainQueue runs posted work only when driven, and a ManualClock fires timers only on advance.
 * A Task does nothing until spawn posts it to a queue, and its value or exception reaches the
 * awaiting coroutine or the completion callback as an Outcome. Sleeps, offloaded jobs and executor
 * hops come back through an executor's queue. Cancelling or destroying a task or scope drops its
 * timers and queued wake-ups and frees its frames, which the Guard counter shows.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/Task.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

using Log = std::vector<std::string>;

// Counts destructions, to show that a frame's locals and parameters were freed.
struct Guard {
    // Shared counter raised by each destruction of a Guard that still owns it; a moved-from Guard
    // holds null and adds nothing.
    std::shared_ptr<int> count;
    explicit Guard(std::shared_ptr<int> c) : count(std::move(c)) {}
    // Moving empties the source, so moving a Guard into a coroutine frame does not count the same
    // Guard twice.
    Guard(Guard&& o) noexcept : count(std::move(o.count)) {}
    ~Guard() {
        if (count) ++*count;
    }
};

Task<int> answer(Log* log) {
    log->push_back("answer runs");
    co_return 42;
}

Task<int> failing() {
    // The co_return below makes this a coroutine, so the throw happens inside the task body when
    // the task runs, not when failing() is called.
    throw std::runtime_error("engine failed");
    co_return 0;
}

Task<int> addOne(Task<int> inner) {
    // Awaiting the moved inner task runs it and resumes here with its value, or rethrows its
    // exception.
    int v = co_await std::move(inner);
    co_return v + 1;
}

TEST(Task, IsLazyAndSpawnStartsItOnlyWhenTheQueueRuns) {
    TestMainQueue q;
    Log log;
    auto t = answer(&log);
    EXPECT_TRUE(log.empty());
    std::optional<int> result;
    // spawn only posts the task; the body of answer has still not run at the checks that follow.
    spawn(q, addOne(std::move(t)), [&](Outcome<int> o) { result = std::move(o).get(); });
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(result);
    q.drain();
    EXPECT_EQ(log, (Log{"answer runs"}));
    // answer gives 42 and addOne adds 1.
    EXPECT_EQ(result, 43);
}

TEST(Task, ExceptionReachesTheAwaiterAndTheCompletion) {
    TestMainQueue q;
    std::string caughtInParent;
    auto parent = [](std::string* caught) -> Task<int> {
        try {
            // The exception from failing() is rethrown at this co_await, so the catch below takes
            // it and the parent returns -1.
            co_return co_await failing();
        } catch (const std::runtime_error& e) {
            *caught = e.what();
        }
        co_return -1;
    };
    std::optional<int> parentValue;
    spawn(q, parent(&caughtInParent), [&](Outcome<int> o) { parentValue = std::move(o).get(); });

    std::string completionError;
    bool hadValue = true;
    spawn(q, addOne(failing()), [&](Outcome<int> o) {
        // An Outcome that carries an exception has no value, and get() rethrows it.
        hadValue = o.value.has_value();
        try {
            std::move(o).get();
        } catch (const std::runtime_error& e) {
            completionError = e.what();
        }
    });
    q.drain();
    EXPECT_EQ(caughtInParent, "engine failed");
    EXPECT_EQ(parentValue, -1);
    EXPECT_FALSE(hadValue);
    EXPECT_EQ(completionError, "engine failed");
}

Task<void> chainLink(TaskHandle previous, Clock* clock, std::string name, Duration d, Log* log) {
    // Waits until the previously spawned link has finished, so each link starts only after the one
    // before it ends; the first link gets a default TaskHandle and goes on at once.
    co_await previous.join();
    log->push_back("start " + name);
    co_await clock->sleep(d);
    log->push_back("end " + name);
}

TEST(Task, ChainedOperationsRunStrictlyInAppendOrderWhateverTheirDurations) {
    TestMainQueue q;
    ManualClock clock;
    TaskScope scope(q);
    Log log;
    TaskHandle chain;
    auto enqueue = [&](std::string name, Duration d) {
        chain = scope.spawn(chainLink(chain, &clock, std::move(name), d, &log));
    };
    enqueue("A", 3s);
    enqueue("B", 1s);
    enqueue("C", 0s);
    q.drain();
    // A sleeps 3 s while B and C wait in their joins, so only A has started.
    EXPECT_EQ(log, (Log{"start A"}));
    clock.advance(1s);
    q.drain();
    EXPECT_EQ(log, (Log{"start A"}));
    clock.advance(2s);
    q.drain();
    // At 3 s A ends and B starts its 1 s sleep, while C still waits.
    EXPECT_EQ(log, (Log{"start A", "end A", "start B"}));
    // D joins C, which has not started yet, so zero durations cannot let D overtake.
    enqueue("D", 0s);
    clock.advance(1s);
    q.drain();
    // At 4 s B ends; C and D sleep 0 s and finish within the same drain.
    EXPECT_EQ(log, (Log{"start A", "end A", "start B", "end B", "start C", "end C", "start D", "end D"}));
    // Finished tasks leave the scope, so nothing is left in it.
    EXPECT_EQ(scope.size(), 0u);
    EXPECT_TRUE(chain.isDone());
}

Task<void> sleeper(Clock* clock, Duration d, CancellationToken token, std::vector<bool>* results, TestMainQueue* q,
                   bool* onQueue) {
    // sleep returns true when the deadline passed and false when it was cancelled.
    bool passed = co_await clock->sleep(d, token);
    *onQueue = q->isCurrent();
    results->push_back(passed);
}

TEST(Task, SleepResumesOnTheQueueOnlyAfterTheClockPassesTheDeadlineAndTheQueueRuns) {
    TestMainQueue q;
    ManualClock clock;
    std::vector<bool> results;
    bool onQueue = false;
    spawn(q, sleeper(&clock, 400ms, {}, &results, &q, &onQueue));
    q.drain();
    EXPECT_EQ(clock.pendingTimers(), 1u);
    // The timer exists only once the queue has run the task up to its sleep.
    EXPECT_EQ(clock.nextDeadline(), clock.now() + 400ms);
    clock.advance(399ms);
    q.drain();
    EXPECT_TRUE(results.empty());
    clock.advance(1ms);
    // advance only queues the wake-up; the sleeper resumes in the next drain, which runs exactly
    // one item.
    EXPECT_TRUE(results.empty()) << "resumed inside advance() instead of on the queue";
    EXPECT_EQ(q.drain(), 1u);
    EXPECT_EQ(results, (std::vector<bool>{true}));
    EXPECT_TRUE(onQueue);
}

TEST(Task, CancellingAPendingSleepResumesItEarlyWithFalseAndDropsItsTimer) {
    struct Case {
        const char* name;
        bool byHandle;  // else through a token passed to sleep
    };
    // Covers both ways to cancel the same sleep: through the token given to sleep, or by
    // cancelling the task through its handle.
    for (const Case c : {Case{"token", false}, Case{"task handle", true}}) {
        SCOPED_TRACE(c.name);
        TestMainQueue q;
        ManualClock clock;
        CancellationSource source;
        std::vector<bool> results;
        bool onQueue = false;
        auto handle = spawn(q, sleeper(&clock, 25s, source.token(), &results, &q, &onQueue));
        q.drain();
        ASSERT_EQ(clock.pendingTimers(), 1u);
        if (c.byHandle)
            handle.cancel();
        else
            source.cancel();
        // Cancelling removes the timer at once but still resumes the sleeper only through the
        // queue.
        EXPECT_EQ(clock.pendingTimers(), 0u);
        EXPECT_TRUE(results.empty());
        q.drain();
        EXPECT_EQ(results, (std::vector<bool>{false}));
        EXPECT_TRUE(onQueue);
        EXPECT_TRUE(handle.isDone());
        // The dropped timer fires nothing later.
        clock.advance(30s);
        EXPECT_EQ(q.drain(), 0u);
        EXPECT_EQ(results.size(), 1u);
    }
}

TEST(Task, AnAlreadyCancelledSleepDoesNotWaitAndAZeroSleepStillYieldsToTheQueue) {
    TestMainQueue q;
    ManualClock clock;
    CancellationSource source;
    source.cancel();
    std::vector<bool> results;
    bool onQueue = false;
    spawn(q, sleeper(&clock, 5s, source.token(), &results, &q, &onQueue));
    q.drain();
    // The token was cancelled before spawn, so the sleep returns false and registers no timer.
    EXPECT_EQ(results, (std::vector<bool>{false}));
    EXPECT_EQ(clock.pendingTimers(), 0u);

    results.clear();
    Log order;
    // A negative duration has already passed, yet the sleeper still suspends and goes to the back
    // of the queue.
    spawn(q, sleeper(&clock, -1s, {}, &results, &q, &onQueue), [&](Outcome<void>) { order.push_back("sleeper"); });
    q.post([&] { order.push_back("queued meanwhile"); });
    EXPECT_EQ(q.runOne(), true);  // starts the sleeper, which yields
    EXPECT_TRUE(results.empty());
    q.drain();
    EXPECT_EQ(results, (std::vector<bool>{true}));
    // The item posted after the spawn runs before the sleeper resumes, which shows the yield.
    EXPECT_EQ(order, (Log{"queued meanwhile", "sleeper"}));
}

Task<std::string> offloaded(std::thread::id mainThread, TestMainQueue* q, Log* log, bool fail) {
    auto job = [fail] {
        if (fail) throw std::invalid_argument("model missing");
        return std::this_thread::get_id();
    };
    // offload runs job on a worker thread and resumes this coroutine on its queue with job's
    // result, or rethrows what job threw.
    auto workerThread = co_await offload(std::move(job));
    log->push_back(workerThread != mainThread ? "ran on a worker" : "ran on the main thread");
    log->push_back(q->isCurrent() ? "resumed on the queue" : "resumed elsewhere");
    co_return "done";
}

TEST(Task, OffloadRunsOnAWorkerAndResumesOnTheQueueWithTheValue) {
    TestMainQueue q;
    Log log;
    std::optional<std::string> result;
    spawn(q, offloaded(std::this_thread::get_id(), &q, &log, false),
          [&](Outcome<std::string> o) { result = std::move(o).get(); });
    // runUntil is expected to return true once the completion has stored a result.
    ASSERT_TRUE(q.runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(log, (Log{"ran on a worker", "resumed on the queue"}));
    EXPECT_EQ(result, "done");
}

TEST(Task, OffloadRethrowsTheFunctionsExceptionOnTheQueue) {
    TestMainQueue q;
    Log log;
    bool finished = false;
    std::string error;
    bool completedOnQueue = false;
    spawn(q, offloaded(std::this_thread::get_id(), &q, &log, true), [&](Outcome<std::string> o) {
        completedOnQueue = q.isCurrent();
        try {
            std::move(o).get();
        } catch (const std::invalid_argument& e) {
            error = e.what();
        }
        finished = true;
    });
    ASSERT_TRUE(q.runUntil([&] { return finished; }));
    EXPECT_EQ(error, "model missing");
    // Both log lines are skipped because the exception is rethrown at the co_await.
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(completedOnQueue);
}

Task<void> hopper(SerialExecutor* serial, TestMainQueue* q, Log* log) {
    // Suspends here and resumes on the serial executor, so the next line runs where
    // serial->isCurrent() holds.
    co_await resumeOn(*serial);
    log->push_back(serial->isCurrent() ? "on serial" : "not on serial");
    co_await resumeOn(*q);
    log->push_back(q->isCurrent() ? "back on queue" : "not on queue");
}

Task<int> childOnSerial(SerialExecutor* serial) {
    co_await resumeOn(*serial);
    co_return serial->isCurrent() ? 1 : 0;
}

Task<void> parentOfHopper(SerialExecutor* serial, TestMainQueue* q, Log* log) {
    // The child moved to the serial executor, yet the parent is expected to resume on its own
    // queue after awaiting it.
    int childSawSerial = co_await childOnSerial(serial);
    log->push_back("child on serial: " + std::to_string(childSawSerial));
    log->push_back(q->isCurrent() ? "parent on queue" : "parent elsewhere");
}

TEST(Task, ResumeOnMovesTheCoroutineAndAChildThatMovedDoesNotDragItsParent) {
    SerialExecutor serial("test-serial");
    TestMainQueue q;
    Log log;
    bool done = false;
    spawn(q, hopper(&serial, &q, &log), [&](Outcome<void> o) {
        o.get();
        done = true;
    });
    ASSERT_TRUE(q.runUntil([&] { return done; }));
    EXPECT_EQ(log, (Log{"on serial", "back on queue"}));

    log.clear();
    done = false;
    spawn(q, parentOfHopper(&serial, &q, &log), [&](Outcome<void> o) {
        o.get();
        done = true;
    });
    ASSERT_TRUE(q.runUntil([&] { return done; }));
    EXPECT_EQ(log, (Log{"child on serial: 1", "parent on queue"}));
}

Task<void> guardedSleep(Guard guard, Clock* clock, Duration d, Log* log) {
    // A second Guard as a frame local, so freeing the frame counts one for the parameter and one
    // for the local.
    Guard local(guard.count);
    co_await clock->sleep(d);
    log->push_back("woke");
}

Task<void> guardedParent(Guard guard, Clock* clock, Log* log) {
    co_await guardedSleep(Guard(guard.count), clock, 10s, log);
    log->push_back("parent went on");
}

TEST(Task, DestroyingUnstartedAndSuspendedTasksFreesTheirFramesAndNothingRunsLater) {
    auto count = std::make_shared<int>(0);
    {
        // Never started: only the parameter Guard exists, and the null clock and log are never
        // touched because the body does not run.
        auto never = guardedSleep(Guard(count), nullptr, 1s, nullptr);
        EXPECT_EQ(*count, 0);
    }
    EXPECT_EQ(*count, 1) << "the parameters of an unstarted task were not freed";

    *count = 0;
    TestMainQueue q;
    ManualClock clock;
    Log log;
    bool completed = false;
    {
        TaskScope scope(q);
        scope.spawn(guardedParent(Guard(count), &clock, &log), [&](Outcome<void>) { completed = true; });
        q.drain();
        EXPECT_EQ(scope.size(), 1u);
        EXPECT_EQ(clock.pendingTimers(), 1u);
        // The parent is suspended awaiting the child's 10 s sleep, so both frames are alive and
        // nothing has counted yet.
        EXPECT_EQ(*count, 0);
    }
    // parent parameter, child parameter, child local
    EXPECT_EQ(*count, 3);
    // Destroying the scope also removed the child's timer, so advancing past the deadline resumes
    // nothing.
    EXPECT_EQ(clock.pendingTimers(), 0u);
    clock.advance(20s);
    q.drain();
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(completed);
}

TEST(Task, DestroyingATaskWhoseWakeUpIsAlreadyQueuedDropsTheWakeUp) {
    TestMainQueue q;
    ManualClock clock;
    Log log;
    auto count = std::make_shared<int>(0);
    {
        TaskScope scope(q);
        scope.spawn(guardedSleep(Guard(count), &clock, 1s, &log));
        q.drain();
        clock.advance(1s);  // the wake-up is now queued
        EXPECT_EQ(q.pending(), 1u);
    }
    // The queued wake-up did not keep the frame alive: parameter and local were freed with the
    // scope, and the later drain runs nothing of it.
    EXPECT_EQ(*count, 2);
    q.drain();
    EXPECT_TRUE(log.empty());
}

// Posts a line to the queue when destroyed: its place in the queue, before or after the
// coroutine's resumption, tells when the offloaded function (which owns it) went away.
struct PostOnDestroy {
    TestMainQueue* q;
    Log* log;
    PostOnDestroy(TestMainQueue* queue, Log* l) : q(queue), log(l) {}
    // Not copyable, so there is one marker that posts once, from whichever thread releases the
    // last shared_ptr to it.
    PostOnDestroy(const PostOnDestroy&) = delete;
    ~PostOnDestroy() {
        // Runs on the thread that destroys the marker, here the worker running the job.
        q->post([l = log] { l->push_back("function destroyed"); });
    }
};

Task<void> offloadOwning(std::shared_ptr<PostOnDestroy> marker, std::latch* go, Log* log, bool fail) {
    auto job = [marker, go, fail] {
        go->wait();
        if (fail) throw std::runtime_error("failed");
        return 1;
    };
    // After this reset only the job's capture owns the marker, so the marker dies with the job.
    marker.reset();  // the function's capture is now the only owner
    try {
        co_await offload(std::move(job));
    } catch (const std::runtime_error&) {
    }
    log->push_back("resumed");
}

// The function and its captures are destroyed on the worker before the coroutine is
// resumed, for a value and for an exception alike: nothing of the job is still being
// released on the worker while the coroutine goes on (and frees what it shares).
TEST(Task, TheOffloadedFunctionIsGoneBeforeTheCoroutineResumes) {
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "throwing" : "returning");
        TestMainQueue q;
        Log log;
        bool done = false;
        std::latch go(1);
        spawn(q, offloadOwning(std::make_shared<PostOnDestroy>(&q, &log), &go, &log, fail), [&](Outcome<void> o) {
            o.get();
            done = true;
        });
        // runOne starts the coroutine, which runs up to its offload.
        ASSERT_TRUE(q.runOne());  // runs the coroutine until it waits for the worker
        go.count_down();          // only now may the job finish and wake it through the queue
        ASSERT_TRUE(q.runUntil([&] { return done; }));
        q.drain();
        // The worker posts "function destroyed" before it queues the wake-up, so that line comes
        // first.
        EXPECT_EQ(log, (Log{"function destroyed", "resumed"}));
    }
}

// A task whose coroutine moved to another executor and runs there (a model load, say)
// when its scope goes: the scope waits until the coroutine waits, then frees it there;
// nothing of it runs afterwards.
Task<void> runsOnSerial(Guard guard, SerialExecutor* serial, std::latch* entered, std::latch* release,
                        Clock* clock, TestMainQueue* q, Log* log) {
    co_await resumeOn(*serial);
    entered->count_down();
    // Holds the serial thread until the test has seen the scope cancel the task.
    release->wait();
    Guard local(guard.count);
    log->push_back("ran on serial");
    // The scope has cancelled the task by now.
    const bool slept = co_await clock->sleep(10s);
    // Expected to log "cancelled": a sleep in a task already cancelled returns false without
    // waiting.
    log->push_back(slept ? "slept" : "cancelled");
    // The scope frees the coroutine while it waits here to return to the queue, so the last log
    // line never appears.
    co_await resumeOn(*q);
    log->push_back("back on the queue");
}

TEST(Task, DestroyingAScopeWhileItsTaskRunsOnAnotherThreadWaitsUntilTheTaskWaits) {
    SerialExecutor serial("test-serial");
    TestMainQueue q;
    ManualClock clock;
    Log log;
    auto count = std::make_shared<int>(0);
    std::latch entered(1), release(1), destroying(1);
    auto scope = std::make_unique<TaskScope>(q);
    const TaskHandle handle = scope->spawn(runsOnSerial(Guard(count), &serial, &entered, &release, &clock, &q, &log));
    q.drain();
    entered.wait();
    std::thread destroyer([&] {
        destroying.count_down();
        // Destroyed on a thread of its own, because destroying the scope blocks until the
        // coroutine on the serial thread reaches a wait.
        scope.reset();
    });
    destroying.wait();
    // The coroutine goes on only once the scope has cancelled it: otherwise its sleep could
    // begin first, and the scope would free it there without its seeing the cancellation.
    while (!handle.isCancelled()) std::this_thread::yield();
    release.count_down();
    // join returns once the scope's destructor has finished freeing the coroutine.
    destroyer.join();
    // The coroutine ran on until it waited for the queue, and was freed there: parameter
    // and local.
    EXPECT_EQ(log, (Log{"ran on serial", "cancelled"}));
    // Both the parameter Guard and the local Guard were freed.
    EXPECT_EQ(*count, 2);
    clock.advance(20s);
    q.drain();
    // Neither the timer nor the queue resumes the freed coroutine.
    EXPECT_EQ(log, (Log{"ran on serial", "cancelled"}));
}

TEST(Task, DestroyingATaskWhileItsOffloadedWorkRunsDropsTheResult) {
    TestMainQueue q;
    Log log;
    std::latch entered(1);
    std::latch release(1);
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> jobAlive = sentinel;
    auto body = [](std::latch* entered, std::latch* release, std::shared_ptr<int> sentinel, Log* log) -> Task<void> {
        auto job = [entered, release, sentinel] {
            entered->count_down();
            release->wait();
            return *sentinel + 7;
        };
        int v = co_await offload(std::move(job));
        log->push_back("resumed with " + std::to_string(v));
    };
    {
        TaskScope scope(q);
        // Once the scope frees the frame, the job's capture is the last owner of the sentinel, so
        // jobAlive expires only when the job itself is destroyed.
        scope.spawn(body(&entered, &release, std::move(sentinel), &log));
        q.drain();
        entered.wait();
    }
    release.count_down();
    // The job holds the sentinel until it has finished and dropped its result.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!jobAlive.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Fails if the job still holds the sentinel 10 s after its release.
    ASSERT_TRUE(jobAlive.expired());
    q.drain();
    // The dropped result never resumes the freed coroutine.
    EXPECT_TRUE(log.empty());
}

TEST(Task, TasksSpawnedOnAQueueThatIsDestroyedUnrunAreFreed) {
    auto count = std::make_shared<int>(0);
    {
        TestMainQueue q;
        ManualClock clock;
        // The queue is destroyed with the task still posted and never run, and the task's frame
        // goes with it: one count, for its parameter.
        spawn(q, guardedSleep(Guard(count), &clock, 1s, nullptr));
    }
    EXPECT_EQ(*count, 1);
}

Task<void> joinThenLog(TaskHandle other, Log* log) {
    co_await other.join();
    log->push_back(other.isDone() ? "joined a finished task" : "joined too early");
}

TEST(Task, JoiningAFinishedTaskGoesOnAtOnceAndScopeCountsOnlyUnfinishedTasks) {
    TestMainQueue q;
    ManualClock clock;
    Log log;
    TaskScope scope(q);
    auto first = scope.spawn(guardedSleep(Guard(nullptr), &clock, 1s, &log));
    auto second = scope.spawn(guardedSleep(Guard(nullptr), &clock, 2s, &log));
    q.drain();
    EXPECT_EQ(scope.size(), 2u);
    clock.advance(1s);
    q.drain();
    // first's 1 s sleep has passed; second's 2 s sleep has not.
    EXPECT_TRUE(first.isDone());
    EXPECT_FALSE(second.isDone());
    EXPECT_EQ(scope.size(), 1u);
    // Joins a task that has already finished.
    scope.spawn(joinThenLog(first, &log));
    q.drain();
    EXPECT_EQ(log, (Log{"woke", "joined a finished task"}));
    scope.cancelAll();
    q.drain();
    // cancelAll cancels second's pending sleep, which then finishes through the queue and leaves
    // the scope.
    EXPECT_TRUE(second.isCancelled());
    EXPECT_EQ(scope.size(), 0u);
}

Task<void> readContext(Log* log) {
    // Reads the token and the executor of the task this coroutine runs in.
    auto token = co_await currentCancellation();
    Executor* ex = co_await currentExecutor();
    log->push_back(token.canBeCancelled() ? "has a token" : "no token");
    log->push_back(ex && ex->isCurrent() ? "executor is current" : "no executor");
    log->push_back(token.isCancelled() ? "cancelled" : "not cancelled");
}

TEST(Task, ACoroutineSeesItsTasksTokenAndExecutor) {
    TestMainQueue q;
    Log log;
    auto handle = spawn(q, readContext(&log));
    // Cancelled before the queue runs it, so the body starts with its token already cancelled.
    handle.cancel();
    q.drain();
    EXPECT_EQ(log, (Log{"has a token", "executor is current", "cancelled"}));
}

Task<int> immediate(int i) { co_return i; }

Task<long> sumImmediately(int n) {
    long sum = 0;
    // Each immediate task finishes without waiting on the queue, so all 100000 awaits happen
    // inside the single item that drain runs.
    for (int i = 0; i < n; ++i) sum += co_await immediate(i);
    co_return sum;
}

TEST(Task, AwaitingManyTasksThatFinishAtOnceNeedsNoQueueTurns) {
    TestMainQueue q;
    std::optional<long> sum;
    spawn(q, sumImmediately(100000), [&](Outcome<long> o) { sum = std::move(o).get(); });
    EXPECT_EQ(q.drain(), 1u);
    // The sum of 0 through 99999 is 99999 * 100000 / 2 = 4999950000, beyond the range of a 32-bit
    // int.
    EXPECT_EQ(sum, 4999950000L);
}

TEST(TaskDeathTest, AFailingTaskWithoutACompletionEndsTheProgramRatherThanLosingTheError) {
    // The threadsafe style runs the death check in a fresh run of the test binary, which suits a
    // program that starts worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With no completion callback the exception has nowhere to go, so the program is expected to
    // die printing its message.
    EXPECT_DEATH(
        {
            TestMainQueue q;
            spawn(q, failing());
            q.drain();
        },
        "engine failed");
}

TEST(Task, AwaitingAnAlreadyAwaitedTaskIsALogicError) {
    TestMainQueue q;
    auto body = [](Task<int> t) -> Task<int> {
        int a = co_await std::move(t);
        // This second await uses the moved-from t, which is expected to surface as a
        // std::logic_error in the Outcome.
        int b = co_await std::move(t);
        co_return a + b;
    };
    std::string error;
    spawn(q, body(immediate(1)), [&](Outcome<int> o) {
        try {
            std::move(o).get();
        } catch (const std::logic_error& e) {
            error = e.what();
        }
    });
    q.drain();
    EXPECT_EQ(error, "awaiting an empty or already awaited task");
}

}  // namespace
