#pragma once
// A closable channel: any number of producers send values, consumers pull them in
// sending order, either blocking a thread (receive) or suspending a coroutine (next).
// After close() nothing more is accepted, but values already sent are still delivered;
// a consumer then sees nullopt once the channel is empty. A producer that fails ends the
// channel with its error instead (fail()): consumers get the values sent before it, then
// the error, rethrown by every later receive.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Core/Task.h"

namespace platform {

template <class T>
class Channel {
public:
    static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

    // At most `capacity` values wait in the channel (at least one).
    explicit Channel(std::size_t capacity = unbounded) : capacity_(capacity == 0 ? 1 : capacity) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Queues `value`, blocking while the channel is full. False (and the value not
    // taken) when the channel is closed.
    template <class U>
    bool send(U&& value) {
        std::unique_lock lock(mutex_);
        notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        push(lock, std::forward<U>(value));
        return true;
    }

    // Queues `value` if there is room. False (and the value not taken) when the
    // channel is full or closed.
    template <class U>
    bool trySend(U&& value) {
        std::unique_lock lock(mutex_);
        if (closed_ || items_.size() >= capacity_) return false;
        push(lock, std::forward<U>(value));
        return true;
    }

    // The oldest value, blocking until there is one; nullopt once closed and empty (the
    // error instead when the channel was closed with one).
    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        return pop(lock);
    }

    // The oldest value if there is one, without waiting.
    std::optional<T> tryReceive() {
        std::unique_lock lock(mutex_);
        return pop(lock);
    }

    // `co_await channel.next()`: the oldest value, suspending until there is one;
    // nullopt once closed and empty (the error when the channel failed). Resumes on the awaiting coroutine's executor.
    // The channel must outlive the wait.
    Task<std::optional<T>> next() {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                if (!items_.empty() || closed_) co_return pop(lock);
            }
            co_await Arrival{this};
        }
    }

    // Stops accepting values and wakes every waiting consumer and producer.
    void close() { end(nullptr); }

    // Ends the channel with `error` (a null error ends it normally). False, and nothing
    // changed, when the channel had already ended.
    bool fail(std::exception_ptr error) { return end(std::move(error)); }

    // The error the channel ended with; null while open or after a normal end.
    std::exception_ptr error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

    bool isClosed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    bool end(std::exception_ptr error) {
        std::vector<Waiter> waiting;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            closed_ = true;
            error_ = std::move(error);
            waiting.swap(waiters_);
            notEmpty_.notify_all();
            notFull_.notify_all();
        }
        for (auto& w : waiting) w.resumption->wake(w.executor);
        return true;
    }

    struct Waiter {
        std::shared_ptr<detail::Resumption> resumption;
        Executor* executor;
    };

    // Suspends until a value arrives or the channel closes; next() then looks again.
    class Arrival {
    public:
        explicit Arrival(Channel* channel) noexcept : channel_(channel) {}
        Arrival(Arrival&&) noexcept = default;
        Arrival& operator=(Arrival&&) = delete;
        ~Arrival() {
            if (resumption_) resumption_->abandon();
        }
        bool await_ready() const noexcept { return false; }
        template <class P>
        bool await_suspend(std::coroutine_handle<P> h) {
            auto* ctx = detail::contextOf(h);
            auto resumption = detail::resumptionOf(h);
            resumption_ = resumption;
            {
                std::lock_guard lock(channel_->mutex_);
                if (!channel_->items_.empty() || channel_->closed_) return false;
                channel_->waiters_.push_back(Waiter{resumption, ctx ? ctx->executor : nullptr});
            }
            return resumption->arm();
        }
        void await_resume() const noexcept {}

    private:
        Channel* channel_;
        std::shared_ptr<detail::Resumption> resumption_;
    };

    template <class U>
    void push(std::unique_lock<std::mutex>& lock, U&& value) {
        items_.push_back(T(std::forward<U>(value)));
        // Every suspended consumer looks again; those that find nothing wait anew.
        std::vector<Waiter> waiting;
        waiting.swap(waiters_);
        // Condition variables are notified under the lock: a consumer that gets the
        // value may destroy the channel as soon as the lock is free. The suspended
        // consumers are woken through their own shared state only.
        notEmpty_.notify_one();
        lock.unlock();
        for (auto& w : waiting) w.resumption->wake(w.executor);
    }

    std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
        if (items_.empty()) {
            if (closed_ && error_) {
                std::exception_ptr error = error_;
                lock.unlock();
                std::rethrow_exception(error);
            }
            return std::nullopt;
        }
        std::optional<T> value(std::move(items_.front()));
        items_.pop_front();
        notFull_.notify_one();
        lock.unlock();
        return value;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<T> items_;
    std::vector<Waiter> waiters_;
    bool closed_ = false;
    std::exception_ptr error_;
};

}  // namespace platform
