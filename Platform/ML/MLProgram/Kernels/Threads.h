#pragma once
// How many threads the kernels of the running prediction may use. The model layer opens
// a scope around each prediction with the configured count (0: every core); predictions
// that run at the same time share the cores, so that together they never ask for more
// threads than the machine has.
#include <cstddef>

namespace platform::ml::mlprogram::kernels {

class ThreadScope {
public:
    explicit ThreadScope(int configured);
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

private:
    int previous_;
};

// The threads the calling thread's kernels may use now (1 outside any scope).
int threadBudget();

// Cores of the machine.
int machineThreads();

}  // namespace platform::ml::mlprogram::kernels
