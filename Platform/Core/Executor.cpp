/*
 * Provides two executors and the thread-local marker behind isCurrent: whatever runs queued work
 * sets currentExecutor to that executor for the call and restores the previous value afterwards.
 * TestMainQueue holds work until the test's own thread runs it through runOne, drain or runUntil.
 * SerialExecutor runs its queue in posting order on one dedicated thread, which shares ownership
 * of the queue state.
 */
#include "Platform/Core/Executor.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>

namespace platform {

namespace {
thread_local const Executor* currentExecutor = nullptr;

struct CurrentScope {
    const Executor* saved;
    // Saving and restoring, rather than clearing, keeps the outer value right when one queue is
    // drained from inside another's work. The destructor restores it even if the work throws.
    explicit CurrentScope(const Executor* e) : saved(currentExecutor) { currentExecutor = e; }
    ~CurrentScope() { currentExecutor = saved; }
};
}  // namespace

struct TestMainQueue::Impl {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> items;
};

TestMainQueue::TestMainQueue() : impl_(std::make_unique<Impl>()) {}
TestMainQueue::~TestMainQueue() = default;

void TestMainQueue::post(std::function<void()> fn) {
    // Notified under the lock: once the drainer can see the item it may finish and
    // destroy the queue, so the poster must not touch it after unlocking.
    std::lock_guard lock(impl_->mutex);
    impl_->items.push_back(std::move(fn));
    impl_->cv.notify_all();
}

bool TestMainQueue::isCurrent() const { return currentExecutor == this; }

bool TestMainQueue::runOne() {
    std::function<void()> fn;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->items.empty()) return false;
        // The item is moved out and popped under the lock, then run without it, so the work may
        // post to this same queue.
        fn = std::move(impl_->items.front());
        impl_->items.pop_front();
    }
    CurrentScope scope(this);
    fn();
    return true;
}

std::size_t TestMainQueue::drain() {
    std::size_t n = 0;
    while (runOne()) ++n;
    return n;
}

std::size_t TestMainQueue::pending() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->items.size();
}

bool TestMainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // The deadline is on the real steady clock, not on any Clock object.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        drain();
        if (done()) return true;
        std::unique_lock lock(impl_->mutex);
        // Waits only for a new item. When the deadline passes with none, done() gets one last
        // check, and its value is returned.
        if (!impl_->cv.wait_until(lock, deadline, [&] { return !impl_->items.empty(); })) {
            lock.unlock();
            return done();
        }
    }
}

struct SerialExecutor::Impl {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> items;
    bool stopping = false;
    std::thread thread;
};

SerialExecutor::SerialExecutor(std::string name) : impl_(std::make_shared<Impl>()) {
    // The thread holds the queue's state itself, so that it can outlive this object when
    // the object is destroyed from the thread.
    impl_->thread = std::thread([state = impl_, self = static_cast<const Executor*>(this), name] {
        // Linux limits thread names to 16 bytes including the terminator, so the name is cut to 15
        // characters.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        CurrentScope scope(self);
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(state->mutex);
                state->cv.wait(lock, [&] { return state->stopping || !state->items.empty(); });
                // Returns only when stopping and the queue is empty, so work queued before
                // destruction still runs.
                if (state->items.empty()) return;
                fn = std::move(state->items.front());
                state->items.pop_front();
            }
            fn();
        }
    });
}

SerialExecutor::~SerialExecutor() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    if (!impl_->thread.joinable()) return;
    // A thread cannot join itself, so when the last owner lets go from queued work, the thread is
    // detached. It keeps Impl alive through its own shared pointer and ends once the queue is
    // empty.
    if (impl_->thread.get_id() == std::this_thread::get_id())
        impl_->thread.detach();
    else
        impl_->thread.join();
}

void SerialExecutor::post(std::function<void()> fn) {
    // Notified under the lock, as in TestMainQueue::post.
    std::lock_guard lock(impl_->mutex);
    impl_->items.push_back(std::move(fn));
    impl_->cv.notify_all();
}

bool SerialExecutor::isCurrent() const { return currentExecutor == this; }

}  // namespace platform
