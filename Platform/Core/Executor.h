#pragma once
// Places where work runs: the main queue of the application and serial queues.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace platform {

class Executor {
public:
    virtual ~Executor() = default;
    // Queues `fn` to run later on this executor. Safe from any thread.
    virtual void post(std::function<void()> fn) = 0;
    // True when the calling code runs on this executor.
    virtual bool isCurrent() const = 0;
};

// The application's main thread: the Qt event loop in the program, a queue that the
// test drains in tests.
class MainQueue : public Executor {};

// A main queue that runs nothing until the test drains it.
class TestMainQueue final : public MainQueue {
public:
    TestMainQueue();
    ~TestMainQueue() override;

    void post(std::function<void()> fn) override;
    // True inside drain() or runOne() on the draining thread.
    bool isCurrent() const override;

    // Runs queued work, including work queued while draining, until none is left.
    // Returns how many items ran.
    std::size_t drain();
    // Runs the oldest queued item, if any.
    bool runOne();
    std::size_t pending() const;

    // For work that other threads post: runs queued work as it arrives until `done()`
    // holds, waiting for real at most `timeout`. Returns `done()`.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs posted work one item at a time, in order, on a thread of its own.
class SerialExecutor final : public Executor {
public:
    explicit SerialExecutor(std::string name = "serial");
    // Finishes the queued work, then stops the thread. Destroyed by work running on its
    // own thread (the last owner of what holds it let go there), the thread finishes the
    // queued work and ends on its own.
    ~SerialExecutor() override;

    void post(std::function<void()> fn) override;
    bool isCurrent() const override;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
