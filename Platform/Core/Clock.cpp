/*
 * Implements the system clock and the manual clock on one timer scheme. Each scheduled callback
 * lives in a shared State, and a callback runs only if `active.exchange(false)` finds the flag
 * still true. A timer therefore fires at most once, and never after a cancel that got there first.
 * The system clock keeps its timers in a map ordered by deadline, then by sequence number, and
 * fires them on its own thread, waking early when a new timer arrives. The manual clock keeps the
 * same kind of map but fires timers only inside advanceTo, on the caller's thread, moving its
 * reading to each deadline in turn. Both clocks release their mutex while a callback runs, so a
 * callback may schedule more timers.
 */
#include "Platform/Core/Clock.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

namespace platform {

struct TimerHandle::State {
    std::atomic<bool> active{true};
    std::function<void()> fn;
};

// A default-constructed handle has no state, so cancel does nothing and isActive returns false.
void TimerHandle::cancel() {
    if (state_) state_->active.store(false);
}

bool TimerHandle::isActive() const { return state_ && state_->active.load(); }

namespace {

// Timers ordered by deadline, then by scheduling order.
using TimerKey = std::pair<MonotonicTime, std::uint64_t>;

class SystemClock final : public Clock {
public:
    // thread_ is the last member, so the timer thread starts only after the mutex, condition and
    // map exist. Being destroyed first, its jthread joins that thread before they go.
    SystemClock() : thread_([this](std::stop_token st) { run(st); }) {}
    ~SystemClock() override {
        thread_.request_stop();
        {
            // Taking the mutex once means run is either blocked in a wait or not yet back at its
            // stop check, so the notify that follows cannot fall between the two.
            std::lock_guard lock(mutex_);
        }
        cv_.notify_all();
    }

    MonotonicTime now() const override { return std::chrono::steady_clock::now(); }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }

    bool sleepFor(Duration d, std::stop_token stop) override {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate never holds, so the wait ends only on timeout or a stop request and yields
        // false. The result is then true only when no stop was requested: a full sleep gives true,
        // a stop midway gives false.
        return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
    }

    bool waitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Duration timeout,
                 const std::function<bool()>& pred) override {
        return cv.wait_for(lock, timeout, pred);
    }

    TimerHandle schedule(Duration delay, std::function<void()> fn) override {
        auto state = std::make_shared<TimerHandle::State>();
        state->fn = std::move(fn);
        {
            std::lock_guard lock(mutex_);
            // Ties on the deadline fall to next_: two timers due at T get keys (T,0) and (T,1) and
            // fire in that order.
            timers_.emplace(TimerKey{now() + delay, next_++}, state);
        }
        // Wakes run so that a timer earlier than the one it is waiting for shortens its wait.
        cv_.notify_all();
        return TimerHandle(state);
    }

private:
    void run(std::stop_token st) {
        std::unique_lock lock(mutex_);
        while (!st.stop_requested()) {
            if (timers_.empty()) {
                cv_.wait(lock, st, [&] { return !timers_.empty(); });
                continue;
            }
            auto it = timers_.begin();
            auto deadline = it->first.first;
            if (now() < deadline) {
                // Wakes at the deadline, on stop, or once an earlier timer sits at the front of
                // the map. The loop then re-reads the front either way.
                cv_.wait_until(lock, st, deadline, [&] { return timers_.begin()->first.first < deadline; });
                continue;
            }
            auto state = it->second;
            timers_.erase(it);
            // The lock is released for the callback so it can call schedule without deadlocking on
            // mutex_.
            lock.unlock();
            // exchange lets only one of firing and a racing cancel win. fn is then cleared to
            // release what it captured.
            if (state->active.exchange(false)) state->fn();
            state->fn = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::map<TimerKey, std::shared_ptr<TimerHandle::State>> timers_;
    std::uint64_t next_ = 0;
    std::jthread thread_;
};

}  // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

struct ManualClock::Impl {
    mutable std::mutex mutex;
    // now and origin start equal, so wallNow begins at wallStart and moves with every advance:
    // after advance(5s) it reads wallStart + 5s.
    MonotonicTime now{std::chrono::hours(1)};
    WallTime wallStart;
    MonotonicTime origin{std::chrono::hours(1)};
    std::map<TimerKey, std::shared_ptr<TimerHandle::State>> timers;
    std::uint64_t next = 0;
    std::vector<Duration> sleeps;
};

ManualClock::ManualClock(WallTime wallStart) : impl_(std::make_unique<Impl>()) { impl_->wallStart = wallStart; }
ManualClock::~ManualClock() = default;

MonotonicTime ManualClock::now() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->now;
}

WallTime ManualClock::wallNow() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->wallStart + std::chrono::duration_cast<WallTime::duration>(impl_->now - impl_->origin);
}

// The target is fixed from the reading at the call, so timers scheduled by a running callback also
// fire when their deadline falls within it.
void ManualClock::advance(Duration d) { advanceTo(now() + d); }

// Each pass takes the earliest timer under the lock and runs it unlocked, so callbacks may
// schedule or read the clock. Example: at T with timers at T+2s and T+5s, advanceTo(T+3s) runs the
// first with now at T+2s. It then finds T+5s beyond the target, sets now to T+3s and returns.
void ManualClock::advanceTo(MonotonicTime target) {
    for (;;) {
        std::shared_ptr<TimerHandle::State> due;
        {
            std::lock_guard lock(impl_->mutex);
            auto it = impl_->timers.begin();
            if (it == impl_->timers.end() || it->first.first > target) {
                // The reading never moves backwards: a target before now leaves it unchanged.
                if (target > impl_->now) impl_->now = target;
                return;
            }
            if (it->first.first > impl_->now) impl_->now = it->first.first;
            due = it->second;
            impl_->timers.erase(it);
        }
        // Cancelled timers are still popped here, but their callbacks are skipped.
        if (due->active.exchange(false)) due->fn();
        due->fn = nullptr;
    }
}

bool ManualClock::sleepFor(Duration d, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->sleeps.push_back(d);
    }
    // Due timers run here on the caller's thread. The result is false if a stop was requested
    // before the sleep or by a timer it ran.
    advance(d);
    return !stop.stop_requested();
}

bool ManualClock::waitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Duration timeout,
                          const std::function<bool()>& pred) {
    // Nothing left to wait for: answer at once, as the system clock does. (A deadline
    // that has already passed gives a remaining time of zero or less; waiting for an
    // advance then would hang a caller that is the only one driving the clock.)
    if (pred()) return true;
    if (timeout <= Duration::zero()) return false;
    // The timer may be firing on another thread when the waiter leaves; `alive` under
    // its own mutex keeps it from touching the waiter's mutex and condition afterwards.
    struct Wake {
        std::mutex m;
        bool alive = true;
        std::atomic<bool> expired{false};
    };
    // The callback holds its own copy of wake, so the struct outlives this frame if the timer
    // fires late.
    auto wake = std::make_shared<Wake>();
    std::mutex* waiterMutex = lock.mutex();
    // The timer fires on whichever thread advances the clock. expired is set under the waiter's
    // mutex, so the loop below cannot miss it between testing and waiting.
    auto timer = schedule(timeout, [wake, waiterMutex, &cv] {
        std::lock_guard w(wake->m);
        if (!wake->alive) return;
        {
            std::lock_guard g(*waiterMutex);
            wake->expired.store(true);
        }
        cv.notify_all();
    });
    while (!pred() && !wake->expired.load()) cv.wait(lock);
    timer.cancel();
    // The waiter's mutex is released before wake->m is taken. The callback takes wake->m and then
    // the waiter's mutex, so taking them the other way round could deadlock with a callback in
    // flight.
    lock.unlock();
    {
        std::lock_guard w(wake->m);
        // From here on, a callback that has not yet locked wake->m returns without touching cv or
        // the waiter's mutex.
        wake->alive = false;
    }
    lock.lock();
    return pred();
}

TimerHandle ManualClock::schedule(Duration delay, std::function<void()> fn) {
    auto state = std::make_shared<TimerHandle::State>();
    state->fn = std::move(fn);
    std::lock_guard lock(impl_->mutex);
    // A negative delay is clamped, so no deadline lies before the current reading. No thread is
    // woken, since timers run only inside advanceTo.
    impl_->timers.emplace(TimerKey{impl_->now + std::max(delay, Duration::zero()), impl_->next++}, state);
    return TimerHandle(state);
}

std::vector<Duration> ManualClock::sleeps() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sleeps;
}

std::size_t ManualClock::pendingTimers() const {
    std::lock_guard lock(impl_->mutex);
    // Cancelled timers stay in the map until an advance reaches them, so only active ones are
    // counted.
    return static_cast<std::size_t>(std::count_if(impl_->timers.begin(), impl_->timers.end(),
                                                  [](auto& t) { return t.second->active.load(); }));
}

std::optional<MonotonicTime> ManualClock::nextDeadline() const {
    std::lock_guard lock(impl_->mutex);
    // The first active entry in key order is the earliest live deadline; cancelled entries ahead
    // of it are skipped.
    for (auto& [key, state] : impl_->timers)
        if (state->active.load()) return key.first;
    return std::nullopt;
}

}  // namespace platform
