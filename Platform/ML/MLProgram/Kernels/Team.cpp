/*
 * Runs numbered parts on the calling thread and a process-wide team of threads that grows on
 * demand. Each call shares a Group: run queues one Task per extra runner, wakes that many members
 * and runs parts itself. Every runner claims parts through the group's atomic counter, then marks
 * itself ended under the team mutex. Until its group's runners have all ended, the caller runs
 * queued tasks of any group or waits on the group's condition variable, then rethrows the first
 * stored exception.
 */
#include "Platform/ML/MLProgram/Kernels/Team.h"

#include "Platform/ML/MLProgram/Kernels/Threads.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::ml::mlprogram::kernels {

namespace {

// The parts of one runParts call.
struct Group {
    const std::function<void(int)>* part = nullptr;
    int parts = 0;
    std::atomic<int> next{0};  // the first part not taken yet
    int left = 0;              // runners (the caller's included) not ended yet
    std::exception_ptr error;
    std::condition_variable ended;
};

// A runner of a group: takes parts until none is left.
struct Task {
    std::shared_ptr<Group> group;
};

class Team {
public:
    static Team& shared() {
        // Never destroyed: members may still be waiting when the process exits.
        static Team* team = new Team;
        return *team;
    }

    void run(int parts, int threads, const std::function<void(int)>& part) {
        auto group = std::make_shared<Group>();
        group->part = &part;
        group->parts = parts;
        // The caller plus threads − 1 queued tasks; each runner ends once, whether or not it found
        // a part left.
        group->left = threads;
        {
            std::lock_guard lock(mutex_);
            for (int i = 1; i < threads; ++i) queue_.push_back({group});
            // Members are added up to threads − 1, capped at machineThreads() − 1, and never
            // removed: threads 6 on 8 cores gives five, and a later call with 3 adds none.
            while (static_cast<int>(members_.size()) < std::min(threads - 1, machineThreads() - 1))
                members_.emplace_back([this] { serve(); });
        }
        for (int i = 1; i < threads; ++i) waiting_.notify_one();
        perform({group});
        std::unique_lock lock(mutex_);
        while (group->left > 0) {
            if (!queue_.empty()) {
                Task task = take();
                lock.unlock();
                perform(task);
                lock.lock();
            } else {
                group->ended.wait(lock);
            }
        }
        if (group->error) std::rethrow_exception(group->error);
    }

private:
    void serve() {
        // The library runs one thread inside each member.
        omp_set_num_threads(1);
        std::unique_lock lock(mutex_);
        for (;;) {
            waiting_.wait(lock, [&] { return !queue_.empty(); });
            Task task = take();
            lock.unlock();
            perform(task);
            lock.lock();
        }
    }

    // The first waiting task; the lock is held.
    Task take() {
        Task task = std::move(queue_.front());
        queue_.pop_front();
        return task;
    }

    void perform(const Task& task) {
        std::exception_ptr error;
        try {
            // fetch_add gives each index to one runner; a runner that throws stops here, while the
            // others take the remaining parts.
            for (int i; (i = task.group->next.fetch_add(1)) < task.group->parts;) (*task.group->part)(i);
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        if (error && !task.group->error) task.group->error = error;
        if (--task.group->left == 0) task.group->ended.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable waiting_;
    std::deque<Task> queue_;
    std::vector<std::jthread> members_;
};

}  // namespace

void runParts(int parts, int threads, const std::function<void(int)>& part) {
    // With threads clamped to parts, threads ≤ 1 (zero or negative included) runs all parts inline
    // in order: parts 1 with threads 4 never touches the team.
    threads = std::min(threads, parts);
    if (threads <= 1) {
        for (int i = 0; i < parts; ++i) part(i);
        return;
    }
    Team::shared().run(parts, threads, part);
}

}  // namespace platform::ml::mlprogram::kernels
