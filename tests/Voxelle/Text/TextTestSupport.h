#pragma once
// Helpers of the text tests: a log captured in memory and tasks run to their end on a
// test main queue.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Core/Executor.h"
#include "Platform/Core/Task.h"
#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"

namespace voxelle::testing {

// Installs a fresh in-memory log for the life of the object.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<platform::MemoryLogSink>()) { platform::setLogSink(sink_); }
    ~LogCapture() { platform::setLogSink(std::make_shared<platform::MemoryLogSink>()); }

    std::vector<std::string> messages(const std::string& category) const { return sink_->messages(category); }
    std::vector<platform::LogEntry> entries() const { return sink_->entries(); }
    std::size_t count(const std::string& category, const std::string& message) const {
        std::size_t n = 0;
        for (const auto& m : messages(category))
            if (m == message) ++n;
        return n;
    }

private:
    std::shared_ptr<platform::MemoryLogSink> sink_;
};

// Starts `task` on `queue` and drains the queue; the result once the task has ended
// (nullopt while it still waits, e.g. on the manual clock). A task still waiting when
// the object goes is ended with it.
template <class T>
class Started {
public:
    Started(platform::TestMainQueue& queue, platform::Task<T> task) : scope_(queue) {
        auto state = state_;
        scope_.spawn(std::move(task), [state](platform::Outcome<T> outcome) {
            state->done = true;
            state->value.emplace(std::move(outcome).get());
        });
        queue.drain();
    }
    bool done() const { return state_->done; }
    const std::optional<T>& value() const { return state_->value; }

private:
    struct State {
        bool done = false;
        std::optional<T> value;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    platform::TaskScope scope_;
};

template <>
class Started<void> {
public:
    Started(platform::TestMainQueue& queue, platform::Task<void> task) : scope_(queue) {
        auto done = done_;
        scope_.spawn(std::move(task), [done](platform::Outcome<void> outcome) {
            outcome.get();
            *done = true;
        });
        queue.drain();
    }
    bool done() const { return *done_; }

private:
    std::shared_ptr<bool> done_ = std::make_shared<bool>(false);
    platform::TaskScope scope_;
};

}  // namespace voxelle::testing
