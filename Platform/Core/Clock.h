#pragma once
// Time for everything that waits or measures: the system clock in the program, a
// manual clock in tests so that backoffs, watchdogs and timeouts run without sleeping.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/Core/Cancellation.h"

namespace platform {

class SleepAwaiter;  // Platform/Core/Task.h

using Duration = std::chrono::nanoseconds;
using MonotonicTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// A duration from seconds, e.g. fromSeconds(0.4).
constexpr Duration fromSeconds(double s) { return Duration(static_cast<long long>(s * 1e9)); }
// Seconds of a duration as a double.
constexpr double toSeconds(Duration d) { return static_cast<double>(d.count()) / 1e9; }

// A scheduled callback. Copies share the timer; cancelling any copy cancels it.
class TimerHandle {
public:
    TimerHandle() = default;
    // Stops the callback from running if it has not started yet. Safe from any thread.
    void cancel();
    // True while the timer is scheduled: neither fired nor cancelled.
    bool isActive() const;

    struct State;
    explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

class Clock {
public:
    virtual ~Clock() = default;

    // Monotonic time, for intervals and deadlines.
    virtual MonotonicTime now() const = 0;
    // Calendar time, for what is stored or shown.
    virtual WallTime wallNow() const = 0;

    // Blocks the calling thread for `d`, or until `stop` is requested.
    // Returns false when it returned early because of the stop request.
    virtual bool sleepFor(Duration d, std::stop_token stop = {}) = 0;

    // With `lock` held on entry, waits on `cv` until `pred()` holds or `timeout` has
    // passed on this clock. Returns the last value of `pred()`. Whoever makes `pred`
    // true must notify `cv` while holding or after releasing the same mutex.
    virtual bool waitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                         Duration timeout, const std::function<bool()>& pred) = 0;

    // Runs `fn` once, `delay` from now: on the clock's timer thread for the system
    // clock, inside advance() for the manual clock. Executors are the caller's
    // business (post to the main queue from `fn` where needed).
    virtual TimerHandle schedule(Duration delay, std::function<void()> fn) = 0;

    // For coroutines (include "Platform/Core/Task.h"): `co_await clock.sleep(d)` suspends
    // the coroutine until `d` has passed on this clock, then resumes it on its executor.
    // It yields true when the time passed, false when `token` or the task's own
    // cancellation ended the wait early. A zero or negative `d` still passes through the
    // executor's queue once.
    SleepAwaiter sleep(Duration d, CancellationToken token = {});

    // The process-wide system clock.
    static Clock& system();
};

// The clock of tests. Time moves only when told to.
class ManualClock final : public Clock {
public:
    // Starts at an arbitrary monotonic origin and at `wallStart` in calendar time.
    explicit ManualClock(WallTime wallStart = WallTime(std::chrono::seconds(1'780'000'000)));
    ~ManualClock() override;

    MonotonicTime now() const override;
    WallTime wallNow() const override;

    // Moves time forward by `d`, running every timer that falls due, in deadline order
    // (ties in scheduling order), each with the clock reading its own deadline.
    // Timers scheduled by a running timer also fire if they fall within the advance.
    void advance(Duration d);
    void advanceTo(MonotonicTime t);

    // Synchronous code on a manual clock does not wait: the clock advances by `d` at
    // once (running due timers) and the sleep is recorded.
    bool sleepFor(Duration d, std::stop_token stop = {}) override;
    // Blocks for real until `pred` holds or another thread advances this clock past the
    // timeout. A timeout of zero or less returns `pred()` at once.
    bool waitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Duration timeout,
                 const std::function<bool()>& pred) override;
    TimerHandle schedule(Duration delay, std::function<void()> fn) override;

    // Every duration passed to sleepFor, in order.
    std::vector<Duration> sleeps() const;
    // Timers still scheduled.
    std::size_t pendingTimers() const;
    // Deadline of the earliest scheduled timer.
    std::optional<MonotonicTime> nextDeadline() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
