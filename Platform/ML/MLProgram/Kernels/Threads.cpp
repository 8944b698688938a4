#include "Platform/ML/MLProgram/Kernels/Threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include <omp.h>
#include <stdlib.h>
#include <unistd.h>

namespace platform::ml::mlprogram::kernels {

namespace {
std::atomic<int> active{0};
thread_local int budget = 1;

// OpenMP's threads wait for the next parallel region, and at every barrier, by spinning
// on a core for a while before they sleep. On a desktop where other programs use the
// cores that spinning is what a prediction spends most of its time on: a thread that
// spins holds the core that the member it waits for needs. Measured on a shared 8-core
// machine (4 cores, a 4-layer conformer encoder on 4 threads): 6,098 ms with the default
// policy and a busy process on one of the 4 cores, 221 ms with the passive one; 2,815
// against 157 ms with no busy process of ours but the machine's other load. Sizing the
// teams to the cores that look free instead cannot see who takes a core next, and the
// library's own teams would still spin. libgomp reads its wait policy once, in its own
// initialiser, which runs before any of the program's: setting the variable from here is
// too late for this process (libgomp shows the new policy but keeps its spin count of
// 300,000 rounds; started with the variable, the count is 0). So a program that
// links the runtime starts itself once more, at once, with the passive policy in its
// environment; a policy the environment already names (whoever started the program
// chose it) is kept, and if the new start fails the program goes on as it is.
// glibc hands the program's arguments to the initialisers it calls.
__attribute__((constructor(101))) void startWithPassiveWaits(int, char** argv, char**) {
    if (!argv || !argv[0] || ::getenv("OMP_WAIT_POLICY")) return;
    if (::setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
    ::execv("/proc/self/exe", argv);
}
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

int teamFor(long long work, long long perThread) {
    return work >= static_cast<long long>(budget) * perThread ? budget : 1;
}

void forRanges(std::size_t count, std::size_t perThread, const std::function<void(std::size_t, std::size_t)>& body) {
    if (count == 0) return;
    const int team = teamFor(static_cast<long long>(count), static_cast<long long>(perThread));
    if (team == 1) {
        body(0, count);
        return;
    }
    // An exception may not leave a parallel region: the first one is kept and rethrown.
    std::exception_ptr failure;
#pragma omp parallel num_threads(team)
    {
        const auto t = static_cast<std::size_t>(omp_get_thread_num()), n = static_cast<std::size_t>(omp_get_num_threads());
        try {
            body(count * t / n, count * (t + 1) / n);
        } catch (...) {
#pragma omp critical(kernel_ranges)
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace platform::ml::mlprogram::kernels
