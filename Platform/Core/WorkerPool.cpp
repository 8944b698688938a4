/*
 * Runs submitted jobs on a fixed set of threads that share one mutex-guarded deque and condition
 * variable. submit appends a job and wakes one thread; each thread's run loop takes the front job
 * under the lock and calls it outside the lock. The destructor sets stopping and wakes every
 * thread; threads finish the queued jobs, then exit and are joined.
 */
#include "Platform/Core/WorkerPool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

struct WorkerPool::Impl {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::vector<std::thread> threads;

    void run() noexcept {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return stopping || !jobs.empty(); });
                // The queue is empty here only when stopping is set, so a thread exits only after
                // every queued job has been taken.
                if (jobs.empty()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();  // noexcept run(): a throwing job terminates
        }
    }
};

WorkerPool::WorkerPool(std::size_t threads, std::string name) : impl_(std::make_unique<Impl>()) {
    // pthread_setname_np fails on names longer than 15 bytes.
    const std::string shortName = name.substr(0, 15);
    const std::size_t count = std::max<std::size_t>(threads, 1);
    impl_->threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The raw Impl pointer stays valid because the destructor joins every thread before impl_
        // is destroyed.
        impl_->threads.emplace_back([impl = impl_.get(), shortName] {
            pthread_setname_np(pthread_self(), shortName.c_str());
            impl->run();
        });
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
}

void WorkerPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->jobs.push_back(std::move(job));
    }
    impl_->cv.notify_one();
}

std::size_t WorkerPool::threadCount() const { return impl_->threads.size(); }

WorkerPool& WorkerPool::shared() {
    // hardware_concurrency may return 0, so max keeps the pool at two threads or more.
    static WorkerPool pool(std::max(2u, std::thread::hardware_concurrency()), "vx-worker");
    return pool;
}

}  // namespace platform
