#pragma once
// The coroutine runtime of the application's main-thread objects.
//
//   Task<T>          a lazy coroutine: nothing runs until it is awaited or spawned.
//                    `co_await std::move(task)` (or `co_await makeTask()`) runs it and
//                    yields its value or rethrows its exception. Destroying a Task that
//                    never ran, or one suspended in any awaitable of this file, frees its
//                    frame and everything it awaits.
//   spawn(ex, task)  starts a task on an executor; a TaskScope does the same but owns
//                    the tasks it starts and ends them when it is destroyed.
//   resumeOn(ex)     continues the coroutine on another executor.
//   clock.sleep(d)   waits on a Clock (see Clock.h); false when cancelled early.
//   offload(fn)      runs a blocking function on a worker thread.
//
// Every coroutine has an executor and a cancellation token. A spawned task gets the
// executor it was spawned on and a token cancelled by TaskHandle::cancel() (or by its
// scope); an awaited task inherits both from the coroutine that awaits it. After every
// wait (sleep, offload, a task that moved elsewhere, a join, a channel) a coroutine
// resumes on its own executor: the main queue stays the main queue. A coroutine without
// an executor (awaited from foreign code) resumes wherever the wake-up happens.
//
// GCC 12: take coroutine parameters by value, never bind a temporary to a reference
// that lives across co_await, and do not write capturing lambdas as coroutines.
// Also, inside a coroutine, never write a capturing lambda as a temporary within a
// co_await expression: GCC 12 copies such a closure bitwise and destroys both copies
// (a captured shared_ptr, string or vector is then released twice). Name it first:
//     auto job = [samples] { return engine.transcribe(samples); };
//     auto text = co_await offload(std::move(job));
#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Core/Cancellation.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/WorkerPool.h"

namespace platform {

template <class T = void>
class Task;

namespace detail {

struct TaskControl;

// What every promise of this runtime carries.
struct CoroutineContext {
    Executor* executor = nullptr;
    CancellationToken token;
    // The spawned task the coroutine runs in (none for one awaited from foreign code):
    // its scope waits for a coroutine of it that runs on another thread before freeing it.
    std::shared_ptr<TaskControl> chain;
};

template <class P>
CoroutineContext* contextOf(std::coroutine_handle<P> h) noexcept {
    if constexpr (std::is_base_of_v<CoroutineContext, P>)
        return &h.promise();
    else
        return nullptr;
}

// One pending resumption of a suspended coroutine. The awaiter creates it, registers it
// with whoever will wake the coroutine, and calls arm() as the very last step of
// await_suspend. A wake before arm() means "do not suspend at all"; a wake after it
// resumes the coroutine once, posted to the executor given (inline when none). When the
// suspended frame is destroyed the awaiter abandons it, and a late wake does nothing;
// nor does one that comes while the task's scope is freeing the task.
class Resumption : public std::enable_shared_from_this<Resumption> {
public:
    explicit Resumption(std::coroutine_handle<> h, std::shared_ptr<TaskControl> chain = {}) noexcept
        : handle_(h), chain_(std::move(chain)) {}

    // False when a wake already came in: the coroutine must go on without suspending.
    bool arm() noexcept;
    void wake(Executor* executor);
    void abandon() noexcept;

private:
    void resumeNow();

    std::mutex mutex_;
    std::coroutine_handle<> handle_;
    std::shared_ptr<TaskControl> chain_;
    bool armed_ = false;
    bool woken_ = false;
};

// The resumption of coroutine `h`, within the task it runs in.
template <class P>
std::shared_ptr<Resumption> resumptionOf(std::coroutine_handle<P> h) {
    auto* ctx = contextOf(h);
    return std::make_shared<Resumption>(h, ctx ? ctx->chain : nullptr);
}

struct TaskPromiseBase : CoroutineContext {
    std::coroutine_handle<> continuation;
    Executor* continuationExecutor = nullptr;
    std::shared_ptr<Resumption> continuationResumption;
    std::exception_ptr error;
    // Meeting point of the awaiting coroutine (still inside await_suspend, having run
    // the task inline) and the task reaching its end: whichever arrives second goes on
    // with the awaiting coroutine. A task that ends at once thus continues its awaiter
    // without nesting, so loops over many such tasks do not grow the stack.
    std::atomic<bool> rendezvous{false};

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            return h.promise().finish();
        }
        void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }

    // Where control goes when the task ends: back to the awaiting coroutine's
    // await_suspend when that is still running; else straight to the awaiting coroutine
    // when both run on the same executor, or through a post to the awaiter's executor.
    std::coroutine_handle<> finish() noexcept;
};

template <class T>
struct TaskPromise : TaskPromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
public:
    static_assert(!std::is_reference_v<T>, "Task<T&> is not supported: return a value or a pointer");
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() noexcept = default;
    explicit Task(Handle h) noexcept : handle_(h) {}
    Task(Task&& o) noexcept : handle_(std::exchange(o.handle_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(o.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    // Frees the frame. The task must not be running at that moment (it may be unstarted,
    // finished, or suspended in an awaitable of this runtime).
    ~Task() {
        if (handle_) handle_.destroy();
    }

    bool valid() const noexcept { return static_cast<bool>(handle_); }

    // Awaiting consumes the task (await it once); the awaiter owns the frame from then on.
    class Awaiter {
    public:
        explicit Awaiter(Handle h) noexcept : handle_(h) {}
        Awaiter(Awaiter&& o) noexcept
            : handle_(std::exchange(o.handle_, {})), resumption_(std::move(o.resumption_)) {}
        Awaiter& operator=(Awaiter&&) = delete;
        ~Awaiter() {
            if (resumption_) resumption_->abandon();
            if (handle_) handle_.destroy();
        }

        bool await_ready() const {
            if (!handle_) throw std::logic_error("awaiting an empty or already awaited task");
            return false;
        }
        template <class P>
        bool await_suspend(std::coroutine_handle<P> awaiting) {
            auto& child = handle_.promise();
            if (auto* ctx = detail::contextOf(awaiting)) {
                child.executor = ctx->executor;
                child.token = ctx->token;
                child.continuationExecutor = ctx->executor;
                child.chain = ctx->chain;
            }
            resumption_ = detail::resumptionOf(awaiting);
            resumption_->arm();
            child.continuation = awaiting;
            child.continuationResumption = resumption_;
            // Run the task until its first real wait (or its end), then meet it: true
            // (suspend) when it is still running, false (go on now) when it has ended.
            Handle task = handle_;
            task.resume();
            return !task.promise().rendezvous.exchange(true, std::memory_order_acq_rel);
        }
        T await_resume() {
            auto& p = handle_.promise();
            if (p.error) std::rethrow_exception(p.error);
            if constexpr (!std::is_void_v<T>) return std::move(*p.value);
        }

    private:
        Handle handle_;
        std::shared_ptr<detail::Resumption> resumption_;
    };

    Awaiter operator co_await() && noexcept { return Awaiter(std::exchange(handle_, {})); }

private:
    Handle handle_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

// ---------------------------------------------------------------------------------
// Starting tasks

// How a spawned task ended: its value, or the exception it threw.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    // The value, or the exception rethrown.
    T get() && {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct Outcome<void> {
    std::exception_ptr error;
    void get() const {
        if (error) std::rethrow_exception(error);
    }
};

namespace detail {

struct ScopeState;
struct TaskControl;

// The outermost frame of a spawned task: it awaits the task, reports the outcome and
// frees itself when done.
struct RootTask {
    struct promise_type : CoroutineContext {
        std::shared_ptr<TaskControl> control;
        RootTask get_return_object() noexcept {
            return RootTask{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        // Reached only when the completion callback throws, or when a task without a
        // completion callback fails: an error nobody would see ends the program.
        void unhandled_exception() noexcept { std::terminate(); }
        ~promise_type();
    };
    std::coroutine_handle<promise_type> handle;
};

template <class T>
RootTask runSpawned(Task<T> task, std::function<void(Outcome<T>)> onDone) {
    Outcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            outcome.value.emplace(co_await std::move(task));
    } catch (...) {
        outcome.error = std::current_exception();
    }
    if (onDone)
        onDone(std::move(outcome));
    else if (outcome.error)
        std::rethrow_exception(outcome.error);
}

class JoinAwaiter;

}  // namespace detail

// Refers to a spawned task. Copies refer to the same task; dropping every copy does not
// stop it.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskControl> control) : control_(std::move(control)) {}

    // Cancels the task's token: its pending and future sleeps end early (returning
    // false), and code that checks the token sees it. The task itself decides when to
    // stop. Safe from any thread; nothing for an empty handle.
    void cancel() const;
    bool isCancelled() const;
    // True once the task has ended (finished, or destroyed by its scope unfinished).
    // True for an empty handle.
    bool isDone() const;
    // `co_await handle.join()` waits until the task has ended (the awaiting coroutine
    // resumes on its own executor). It yields nothing: the outcome goes to the task's
    // completion callback.
    detail::JoinAwaiter join() const;

    explicit operator bool() const noexcept { return static_cast<bool>(control_); }

private:
    std::shared_ptr<detail::TaskControl> control_;
};

namespace detail {

// Registers the root with its control (and scope, if any) and posts its start.
TaskHandle startRoot(Executor& executor, RootTask root, const std::shared_ptr<ScopeState>& scope);

class JoinAwaiter {
public:
    explicit JoinAwaiter(std::shared_ptr<TaskControl> control) noexcept : control_(std::move(control)) {}
    JoinAwaiter(JoinAwaiter&&) noexcept = default;
    JoinAwaiter& operator=(JoinAwaiter&&) = delete;
    ~JoinAwaiter();

    bool await_ready() const;
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        auto* ctx = contextOf(h);
        return suspend(resumptionOf(h), ctx ? ctx->executor : nullptr);
    }
    void await_resume() const noexcept {}

private:
    bool suspend(std::shared_ptr<Resumption> resumption, Executor* executor);
    std::shared_ptr<TaskControl> control_;
    std::shared_ptr<Resumption> resumption_;
};

}  // namespace detail

// Starts `task` on `executor` (posted: it begins when the executor next runs work) and
// returns at once. `onDone`, when given, receives the outcome on the executor. Without
// `onDone`, a task that throws ends the program (there is nobody to tell).
// The task lives until it ends; one that may be left waiting forever belongs in a
// TaskScope. The executor must outlive the task.
template <class T>
TaskHandle spawn(Executor& executor, Task<T> task,
                 std::type_identity_t<std::function<void(Outcome<T>)>> onDone = {}) {
    return detail::startRoot(executor, detail::runSpawned<T>(std::move(task), std::move(onDone)), nullptr);
}

// Owns the tasks it starts. Destroying the scope cancels every unfinished task and
// frees its frame without running any more of it (so no completion callback comes);
// destroy it on the scope's executor. A task that runs on another thread meanwhile (a
// coroutine of it moved to another executor) is waited for until it next waits itself.
// An object whose coroutines use `this` declares its scope as its last member, so that
// the tasks end before the rest of the object goes.
class TaskScope {
public:
    explicit TaskScope(Executor& executor);
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    template <class T>
    TaskHandle spawn(Task<T> task, std::type_identity_t<std::function<void(Outcome<T>)>> onDone = {}) {
        return detail::startRoot(executor_, detail::runSpawned<T>(std::move(task), std::move(onDone)), state_);
    }

    // Cancels the token of every unfinished task.
    void cancelAll();
    // Tasks started and not yet ended.
    std::size_t size() const;
    Executor& executor() const noexcept { return executor_; }

private:
    Executor& executor_;
    std::shared_ptr<detail::ScopeState> state_;
};

// ---------------------------------------------------------------------------------
// Awaitables

// `co_await resumeOn(ex)`: the coroutine continues on `ex` (posted), and from then on
// resumes there after every wait. Nothing happens when it already runs on `ex`.
class [[nodiscard]] ResumeOnAwaiter {
public:
    explicit ResumeOnAwaiter(Executor& executor) noexcept : executor_(executor) {}
    ResumeOnAwaiter(ResumeOnAwaiter&&) noexcept = default;
    ResumeOnAwaiter& operator=(ResumeOnAwaiter&&) = delete;
    ~ResumeOnAwaiter() {
        if (resumption_) resumption_->abandon();
    }

    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        if (auto* ctx = detail::contextOf(h)) ctx->executor = &executor_;
        if (executor_.isCurrent()) return false;
        resumption_ = detail::resumptionOf(h);
        return post(resumption_, executor_);
    }
    void await_resume() const noexcept {}

private:
    static bool post(std::shared_ptr<detail::Resumption> r, Executor& executor);
    Executor& executor_;
    std::shared_ptr<detail::Resumption> resumption_;
};

inline ResumeOnAwaiter resumeOn(Executor& executor) { return ResumeOnAwaiter(executor); }

// The awaitable of Clock::sleep.
class [[nodiscard]] SleepAwaiter {
public:
    SleepAwaiter(Clock& clock, Duration d, CancellationToken token);
    SleepAwaiter(SleepAwaiter&&) noexcept;
    SleepAwaiter& operator=(SleepAwaiter&&) = delete;
    ~SleepAwaiter();

    bool await_ready() const noexcept { return token_.isCancelled(); }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        auto* ctx = detail::contextOf(h);
        return suspend(detail::resumptionOf(h), ctx ? ctx->executor : nullptr, ctx ? ctx->token : CancellationToken{});
    }
    // True when the whole duration passed, false when cancellation ended the wait.
    bool await_resume() const noexcept;

    struct State;

private:
    bool suspend(std::shared_ptr<detail::Resumption> resumption, Executor* executor, CancellationToken taskToken);

    Clock* clock_;
    Duration duration_;
    CancellationToken token_;
    std::shared_ptr<State> state_;
    using Callback = std::stop_callback<std::function<void()>>;
    std::optional<Callback> onCancel_;
    std::optional<Callback> onTaskCancel_;
};

// `co_await offload(std::move(job))`: runs `job()` on a worker thread of `pool`, then resumes the
// coroutine on its executor with fn's result, or rethrows fn's exception there. The
// function is not interrupted by cancellation; give it the token where it should stop.
// If the awaiting coroutine is destroyed meanwhile, the function still runs to its end
// and its result is dropped. The function object (with its captures) is destroyed on
// the worker before the coroutine resumes.
template <class R>
class [[nodiscard]] OffloadAwaiter {
public:
    OffloadAwaiter(std::function<R()> fn, WorkerPool& pool) : fn_(std::move(fn)), pool_(&pool) {}
    OffloadAwaiter(OffloadAwaiter&&) noexcept = default;
    OffloadAwaiter& operator=(OffloadAwaiter&&) = delete;
    ~OffloadAwaiter() {
        if (state_ && state_->resumption) state_->resumption->abandon();
    }

    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        auto* ctx = detail::contextOf(h);
        Executor* executor = ctx ? ctx->executor : nullptr;
        state_ = std::make_shared<State>();
        state_->resumption = detail::resumptionOf(h);
        auto resumption = state_->resumption;
        pool_->submit([state = state_, fn = std::move(fn_), executor]() mutable {
            try {
                if constexpr (std::is_void_v<R>)
                    fn();
                else
                    state->value.emplace(fn());
            } catch (...) {
                state->error = std::current_exception();
            }
            // The function and what it captured are destroyed here, before the coroutine
            // goes on, and the result is left to the coroutine alone: nothing of the job
            // is released on this thread while the coroutine already runs elsewhere.
            fn = nullptr;
            const auto resumption = state->resumption;
            state.reset();
            resumption->wake(executor);
        });
        return resumption->arm();
    }
    R await_resume() {
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<R>) return std::move(*state_->value);
    }

private:
    struct ValueState {
        std::shared_ptr<detail::Resumption> resumption;
        std::optional<R> value;
        std::exception_ptr error;
    };
    struct VoidState {
        std::shared_ptr<detail::Resumption> resumption;
        std::exception_ptr error;
    };
    using State = std::conditional_t<std::is_void_v<R>, VoidState, ValueState>;

    std::function<R()> fn_;
    WorkerPool* pool_;
    std::shared_ptr<State> state_;
};

template <class F>
auto offload(F fn, WorkerPool& pool = WorkerPool::shared()) {
    using R = std::remove_cvref_t<std::invoke_result_t<F&>>;
    return OffloadAwaiter<R>(std::function<R()>(std::move(fn)), pool);
}

namespace detail {
// Awaitables that read the awaiting coroutine's context without suspending it.
template <class V, V CoroutineContext::*Member>
struct ContextReader {
    V value{};
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        if (auto* ctx = contextOf(h)) value = ctx->*Member;
        return false;
    }
    V await_resume() const noexcept { return value; }
};
}  // namespace detail

// `co_await currentCancellation()`: the token of the running task.
inline detail::ContextReader<CancellationToken, &detail::CoroutineContext::token> currentCancellation() {
    return {};
}
// `co_await currentExecutor()`: the executor the coroutine resumes on (null when none).
inline detail::ContextReader<Executor*, &detail::CoroutineContext::executor> currentExecutor() { return {}; }

}  // namespace platform
