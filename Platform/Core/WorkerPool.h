#pragma once
// A fixed set of threads that run submitted jobs in submission order (several at once).
// Blocking toolkit work started from the main thread runs here through offload().
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace platform {

class WorkerPool {
public:
    // `threads` of at least one, named `name` (shortened to 15 bytes) for debuggers.
    explicit WorkerPool(std::size_t threads, std::string name = "worker");
    // Finishes every job already submitted, then stops the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job`. Safe from any thread, including from a job. A job must not throw:
    // an escaping exception ends the program, as it would on a thread of its own.
    void submit(std::function<void()> job);

    std::size_t threadCount() const;

    // The process-wide pool, with one thread per hardware thread (at least two).
    static WorkerPool& shared();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
