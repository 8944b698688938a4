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
// cores, long spinning is what a prediction spends most of its time on: a thread that
// spins holds the core that the member it waits for needs. Sleeping at once costs the
// other way: waking a sleeping team takes about 0.1 ms here, and a prediction starts a
// few hundred teams. So the threads spin briefly (3,000 rounds, about 55 µs: the gap
// between one op's team and the next) and then sleep. Measured on a shared 8-core
// machine, a 4-layer conformer encoder pinned to 4 cores, on 4 threads (medians of 3
// rounds; the encoder takes 230 ms on 1 thread):
//   rounds of spinning    0     1,000   3,000   10,000   30,000   (libgomp's own: 300,000)
//   alone               132     117      81       73       73
//   a busy process on   164     159     162      214      344      (6,098 before the
//   one of the 4 cores                                               other changes)
// Sizing the teams to the cores that look free instead cannot see who takes a core next,
// and the library's own teams would still spin. libgomp reads its wait policy once, in
// its own initialiser, which runs before any of the program's: setting the variables from
// here is too late for this process (libgomp shows the new values but keeps its spin
// count of 300,000 rounds). So a program that links the runtime starts itself once more,
// at once, with the passive policy and the short spin in its environment; a policy the
// environment already names (whoever started the program chose it) is kept as it is, and
// if the new start fails the program goes on as it is. glibc hands the program's
// arguments to the initialisers it calls.
__attribute__((constructor(101))) void startWithPassiveWaits(int, char** argv, char**) {
    if (!argv || !argv[0] || ::getenv("OMP_WAIT_POLICY")) return;
    if (::setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
    if (!::getenv("GOMP_SPINCOUNT") && ::setenv("GOMP_SPINCOUNT", "3000", 1) != 0) return;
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
