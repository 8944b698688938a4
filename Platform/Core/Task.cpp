#include "Platform/Core/Task.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>

namespace platform {

namespace detail {

// ----- Resumption

bool Resumption::arm() noexcept {
    std::lock_guard lock(mutex_);
    if (woken_) {
        handle_ = {};
        return false;
    }
    armed_ = true;
    return true;
}

void Resumption::wake(Executor* executor) {
    {
        std::lock_guard lock(mutex_);
        if (woken_ || !handle_) return;
        woken_ = true;
        if (!armed_) return;  // still inside await_suspend: arm() reports it
    }
    if (executor)
        executor->post([self = shared_from_this()] { self->resumeNow(); });
    else
        resumeNow();
}

void Resumption::abandon() noexcept {
    std::lock_guard lock(mutex_);
    handle_ = {};
}

// Runs `h` as part of `chain` (when given), unless the chain's scope is freeing it.
void resumeWithin(std::coroutine_handle<> h, TaskControl* chain);

void Resumption::resumeNow() {
    std::coroutine_handle<> h;
    {
        std::lock_guard lock(mutex_);
        h = std::exchange(handle_, {});
    }
    if (h) resumeWithin(h, chain_.get());
}

// ----- Task completion

std::coroutine_handle<> TaskPromiseBase::finish() noexcept {
    if (!continuation) return std::noop_coroutine();
    // The awaiting coroutine is still in await_suspend: it goes on by itself.
    if (!rendezvous.exchange(true, std::memory_order_acq_rel)) return std::noop_coroutine();
    if (!continuationExecutor || continuationExecutor == executor) return continuation;
    continuationResumption->wake(continuationExecutor);
    return std::noop_coroutine();
}

// ----- Spawned tasks

struct ScopeState {
    std::mutex mutex;
    bool closed = false;
    std::vector<std::shared_ptr<TaskControl>> tasks;  // started and not yet ended
};

struct TaskControl {
    std::mutex mutex;
    CancellationSource cancellation;
    std::coroutine_handle<> root;  // the frame, while it exists
    bool started = false;
    bool done = false;
    // Threads running a coroutine of the task now, and whether its scope is freeing it
    // (then nothing of it runs any more). The scope waits until none runs but its own.
    int running = 0;
    bool freeing = false;
    std::condition_variable idle;
    std::vector<std::pair<std::shared_ptr<Resumption>, Executor*>> joiners;
    std::weak_ptr<ScopeState> scope;

    // The root frame is going away, finished or destroyed.
    void ended() {
        std::vector<std::pair<std::shared_ptr<Resumption>, Executor*>> waiting;
        std::shared_ptr<ScopeState> owner;
        {
            std::lock_guard lock(mutex);
            done = true;
            root = {};
            waiting.swap(joiners);
            owner = scope.lock();
        }
        if (owner) {
            std::lock_guard lock(owner->mutex);
            if (!owner->closed)
                std::erase_if(owner->tasks, [this](const std::shared_ptr<TaskControl>& c) { return c.get() == this; });
        }
        for (auto& [resumption, executor] : waiting) resumption->wake(executor);
    }
};

RootTask::promise_type::~promise_type() {
    if (control) control->ended();
}

namespace {

// The tasks the calling thread is running a coroutine of, innermost last.
thread_local std::vector<const TaskControl*> runningHere;

// Marks the calling thread as running a coroutine of `chain` while it lives; entered()
// is false when the chain's scope is freeing the task (the coroutine must not run).
class Running {
public:
    explicit Running(TaskControl* chain) : chain_(chain) {
        if (!chain_) return;
        std::lock_guard lock(chain_->mutex);
        if (chain_->freeing) {
            chain_ = nullptr;
            refused_ = true;
            return;
        }
        ++chain_->running;
        runningHere.push_back(chain_);
    }
    ~Running() {
        if (!chain_) return;
        runningHere.pop_back();
        std::lock_guard lock(chain_->mutex);
        --chain_->running;
        chain_->idle.notify_all();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    bool entered() const noexcept { return !refused_; }

private:
    TaskControl* chain_;
    bool refused_ = false;
};

}  // namespace

void resumeWithin(std::coroutine_handle<> h, TaskControl* chain) {
    Running running(chain);
    if (running.entered()) h.resume();
}

namespace {

// The posted start of a root frame. A detached root that the executor drops without
// ever running it (the executor went away first) is freed here.
struct StartItem {
    StartItem(std::shared_ptr<TaskControl> c, bool owns) : control(std::move(c)), owning(owns) {}
    StartItem(const StartItem&) = delete;
    StartItem& operator=(const StartItem&) = delete;

    std::shared_ptr<TaskControl> control;
    bool owning;

    std::coroutine_handle<> take() {
        std::lock_guard lock(control->mutex);
        if (control->started || !control->root) return {};
        control->started = true;
        return control->root;
    }
    void run() {
        if (auto h = take()) resumeWithin(h, control.get());
    }
    ~StartItem() {
        if (!owning) return;
        if (auto h = take()) h.destroy();
    }
};

}  // namespace

TaskHandle startRoot(Executor& executor, RootTask root, const std::shared_ptr<ScopeState>& scope) {
    auto control = std::make_shared<TaskControl>();
    auto& promise = root.handle.promise();
    promise.control = control;
    promise.chain = control;
    promise.executor = &executor;
    promise.token = control->cancellation.token();
    control->root = root.handle;
    if (scope) {
        control->scope = scope;
        std::unique_lock lock(scope->mutex);
        if (scope->closed) {
            lock.unlock();
            control->started = true;
            root.handle.destroy();
            return TaskHandle(control);
        }
        scope->tasks.push_back(control);
    }
    auto item = std::make_shared<StartItem>(control, !scope);
    executor.post([item] { item->run(); });
    return TaskHandle(control);
}

// ----- Joining

JoinAwaiter::~JoinAwaiter() {
    if (resumption_) resumption_->abandon();
}

bool JoinAwaiter::await_ready() const {
    if (!control_) return true;
    std::lock_guard lock(control_->mutex);
    return control_->done;
}

bool JoinAwaiter::suspend(std::shared_ptr<Resumption> resumption, Executor* executor) {
    resumption_ = resumption;
    {
        std::lock_guard lock(control_->mutex);
        if (control_->done) return false;
        control_->joiners.emplace_back(resumption, executor);
    }
    return resumption->arm();
}

}  // namespace detail

// ----- TaskHandle

void TaskHandle::cancel() const {
    if (control_) control_->cancellation.cancel();
}

bool TaskHandle::isCancelled() const { return control_ && control_->cancellation.isCancelled(); }

bool TaskHandle::isDone() const {
    if (!control_) return true;
    std::lock_guard lock(control_->mutex);
    return control_->done;
}

detail::JoinAwaiter TaskHandle::join() const { return detail::JoinAwaiter(control_); }

// ----- TaskScope

TaskScope::TaskScope(Executor& executor) : executor_(executor), state_(std::make_shared<detail::ScopeState>()) {}

TaskScope::~TaskScope() {
    std::vector<std::shared_ptr<detail::TaskControl>> tasks;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        tasks.swap(state_->tasks);
    }
    for (auto& c : tasks) c->cancellation.cancel();
    for (auto& c : tasks) {
        std::coroutine_handle<> h;
        {
            // A coroutine of the task running on another thread goes on until it waits
            // (or the task ends); from then on nothing of the task runs.
            const auto mine = std::count(detail::runningHere.begin(), detail::runningHere.end(), c.get());
            std::unique_lock lock(c->mutex);
            c->freeing = true;
            c->idle.wait(lock, [&] { return c->running <= mine; });
            h = std::exchange(c->root, {});
            c->started = true;
        }
        if (h) h.destroy();
    }
}

void TaskScope::cancelAll() {
    std::vector<std::shared_ptr<detail::TaskControl>> tasks;
    {
        std::lock_guard lock(state_->mutex);
        tasks = state_->tasks;
    }
    for (auto& c : tasks) c->cancellation.cancel();
}

std::size_t TaskScope::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->tasks.size();
}

// ----- resumeOn

bool ResumeOnAwaiter::post(std::shared_ptr<detail::Resumption> r, Executor& executor) {
    r->arm();
    r->wake(&executor);
    return true;
}

// ----- Sleeping

struct SleepAwaiter::State {
    std::shared_ptr<detail::Resumption> resumption;
    std::atomic<bool> settled{false};
    bool elapsed = false;  // written by whoever settles, read after the resumption
    TimerHandle timer;

    void settle(bool passed, Executor* executor) {
        if (settled.exchange(true)) return;
        elapsed = passed;
        if (!passed) timer.cancel();
        resumption->wake(executor);
    }
};

SleepAwaiter::SleepAwaiter(Clock& clock, Duration d, CancellationToken token)
    : clock_(&clock), duration_(d), token_(std::move(token)) {}

SleepAwaiter::SleepAwaiter(SleepAwaiter&& o) noexcept
    : clock_(o.clock_), duration_(o.duration_), token_(std::move(o.token_)), state_(std::move(o.state_)) {}

SleepAwaiter::~SleepAwaiter() {
    // Deregistering waits for a cancellation callback running on another thread.
    onCancel_.reset();
    onTaskCancel_.reset();
    if (state_) {
        state_->timer.cancel();
        state_->resumption->abandon();
    }
}

bool SleepAwaiter::await_resume() const noexcept { return state_ && state_->elapsed; }

bool SleepAwaiter::suspend(std::shared_ptr<detail::Resumption> resumption, Executor* executor,
                           CancellationToken taskToken) {
    auto state = std::make_shared<State>();
    state->resumption = std::move(resumption);
    state_ = state;
    if (taskToken.isCancelled()) {
        state->settled = true;
        return false;
    }
    if (duration_ <= Duration::zero()) {
        // Nothing to wait for, but the coroutine still lets queued work run first.
        state->settled = true;
        state->elapsed = true;
        if (!executor) return false;
        state->resumption->arm();
        state->resumption->wake(executor);
        return true;
    }
    // Weak: the state holds the timer, and a cancelled timer may stay in the clock.
    std::weak_ptr<State> weak = state;
    state->timer = clock_->schedule(duration_, [weak, executor] {
        if (auto s = weak.lock()) s->settle(true, executor);
    });
    if (token_.canBeCancelled())
        onCancel_.emplace(token_.stopToken(), [state, executor] { state->settle(false, executor); });
    if (taskToken.canBeCancelled())
        onTaskCancel_.emplace(taskToken.stopToken(), [state, executor] { state->settle(false, executor); });
    return state->resumption->arm();
}

SleepAwaiter Clock::sleep(Duration d, CancellationToken token) { return SleepAwaiter(*this, d, std::move(token)); }

}  // namespace platform
