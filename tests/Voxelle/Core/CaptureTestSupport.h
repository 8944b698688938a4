#pragma once
// Helpers of the capture and engine tests: a log capture and a way to run a task on the
// test main queue and read its outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Core/Executor.h"
#include "Platform/Core/Task.h"
#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"

namespace capturetest {

// Routes the process log into memory while it lives.
class LogCapture {
public:
    LogCapture() : previous_(platform::logSink()), sink_(std::make_shared<platform::MemoryLogSink>()) {
        platform::setLogSink(sink_);
    }
    ~LogCapture() { platform::setLogSink(previous_); }

    std::vector<std::string> messages(const std::string& category) const { return sink_->messages(category); }
    bool contains(const std::string& category, const std::string& message) const {
        auto all = messages(category);
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    long count(const std::string& category, const std::string& message) const {
        auto all = messages(category);
        return std::count(all.begin(), all.end(), message);
    }
    std::vector<platform::LogEntry> entries() const { return sink_->entries(); }
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<platform::LogSink> previous_;
    std::shared_ptr<platform::MemoryLogSink> sink_;
};

// A task started on a queue, with its outcome once it has ended.
template <class T>
class Started {
public:
    Started(platform::Executor& queue, platform::Task<T> task) : state_(std::make_shared<State>()) {
        auto state = state_;
        platform::spawn(queue, std::move(task), [state](platform::Outcome<T> outcome) {
            state->outcome = std::move(outcome);
        });
    }
    bool done() const { return state_->outcome.has_value(); }
    // The value, or the exception rethrown.
    T get() {
        if constexpr (std::is_void_v<T>)
            state_->outcome->get();
        else
            return std::move(*state_->outcome).get();
    }
    std::exception_ptr error() const { return state_->outcome ? state_->outcome->error : nullptr; }
    // what() of the error ("" when none).
    std::string errorText() const {
        if (!error()) return {};
        try {
            std::rethrow_exception(error());
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "?";
        }
    }

private:
    struct State {
        std::optional<platform::Outcome<T>> outcome;
    };
    std::shared_ptr<State> state_;
};

// Runs the task on the queue until it has ended (other threads may take part).
template <class T>
Started<T> runToEnd(platform::TestMainQueue& queue, platform::Task<T> task,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    Started<T> started(queue, std::move(task));
    EXPECT_TRUE(queue.runUntil([&] { return started.done(); }, timeout));
    return started;
}

}  // namespace capturetest
