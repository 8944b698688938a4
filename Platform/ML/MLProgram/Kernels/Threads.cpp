#include "Platform/ML/MLProgram/Kernels/Threads.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace platform::ml::mlprogram::kernels {

namespace {
std::atomic<int> active{0};
thread_local int budget = 1;
}  // namespace

int machineThreads() {
    static const int n = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    return n;
}

ThreadScope::ThreadScope(int configured) : previous_(budget) {
    const int running = active.fetch_add(1) + 1;
    const int cores = machineThreads();
    const int wanted = configured > 0 ? configured : cores;
    budget = std::max(1, std::min(wanted, cores / running));
}

ThreadScope::~ThreadScope() {
    active.fetch_sub(1);
    budget = previous_;
}

int threadBudget() { return budget; }

}  // namespace platform::ml::mlprogram::kernels
