#pragma once
// How many threads the kernels of the running prediction may use. The model layer opens
// a scope around each prediction with the configured count (0: every core); predictions
// that run at the same time share the cores, so that together they never ask for more
// threads than the machine has.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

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

// The least work (multiply-adds, about) a prediction shares among its threads: less runs
// on the caller's thread alone (kSmallestSharedWork unless set), every op of it. A run of
// more decides op by op: each op's kernel takes as many threads as its own work pays for
// (teamFor, membersFor), so small ops stay on the caller's thread there too. The tests of
// the kernels' splitting set 0, so that their small programs still split.
inline constexpr std::size_t kSmallestSharedWork = std::size_t{1} << 23;
std::size_t smallestSharedWork();
void setSmallestSharedWork(std::size_t work);

// While it lives, the calling thread's kernels run on that thread alone (when `alone`),
// whatever the scope around it allows: a prediction whose work is too small to share.
class SoleThread {
public:
    explicit SoleThread(bool alone);
    ~SoleThread();
    SoleThread(const SoleThread&) = delete;
    SoleThread& operator=(const SoleThread&) = delete;

private:
    int previous_;
};

// Whether the runs of one plan on one thread budget share their work among their threads:
// each op takes the threads its own work pays for, but on cores that other programs keep
// busy a helper is held up in the middle of its part and the caller waits for it, so that
// a prediction of a few milliseconds (a joint step, the encoder over a streaming chunk)
// ran at 0.5-0.9 times its one-thread speed on four threads while six other programs
// compiled on the machine, and at 1.3-2.3 times on an idle one. So the runs are timed:
// the first two on its threads (the first, which makes the library's primitives and
// faults in its memory, not counted), the third on the caller's alone, then whichever of the two
// has been faster lately (the time of the way taken a moving average; the caller alone
// only when a tenth faster than its threads), with a run of the other now and then
// (after 4 runs, and twice as many each time the choice stood, up to 256; its time stands
// for that way until it is taken), so that the choice follows the machine's load. The results are the same either way: each
// op's sums run in the same order on any number of threads. Safe to call from runs at
// the same time (what they record may interleave).
class RunPace {
public:
    // Whether the next run goes on the caller's thread alone.
    bool nextAlone();
    // A run's wall time, and whether it went alone.
    void record(bool alone, double milliseconds);

private:
    std::atomic<std::uint32_t> runs_{0}, recorded_{0}, nextTry_{3 + kFirstInterval}, interval_{kFirstInterval};
    std::atomic<double> shared_{0}, alone_{0};  // (0: none yet)
    std::atomic<bool> preferAlone_{false};
    static constexpr std::uint32_t kFirstInterval = 4, kLongestInterval = 256;
    static constexpr double kAloneMargin = 0.9;
};

// Jobs handed to more than their caller's thread since the program started: the
// runtime's own (forParts and the splits built on it, with a team of two or more) and the
// library's teams (countSharedJob, where a kernel starts one). What shows that a
// prediction kept its work on the caller's thread.
std::uint64_t sharedJobs();
void countSharedJob();

// The threads the calling thread's kernels may use now (1 outside any scope).
int threadBudget();

// Cores of the machine.
int machineThreads();

// The team for a job of `work` units when one thread is worth `perThread` of them: the
// whole budget once every member gets its worth, else the calling thread alone. Never a
// size in between: the OpenMP runtime
// ends the surplus threads of its pool whenever a team is smaller than the one before,
// and starts them again for the next larger one, so teams that change size from op to
// op would create threads all through a prediction.
int teamFor(long long work, long long perThread);

// The members for a job of the runtime's own workers (which suit a team of any size) of
// `work` units when one thread is worth `perThread` of them: as many as get their worth,
// within the budget, and at least the calling thread.
int membersFor(long long work, long long perThread);

// Calls `body(first, last)` over runs that together cover [0, count) once each, on up to
// `membersFor(count, perThread)` threads (the caller among them): a few runs per member,
// each taken by whichever member is free first. Each run must be independent of the
// others.
void forRanges(std::size_t count, std::size_t perThread, const std::function<void(std::size_t, std::size_t)>& body);

// Calls `body(i)` once for every i in [0, count), on up to `team` threads: the caller
// and the runtime's own workers, each taking the next index when it is free. The caller
// starts at once and waits only for the parts others have begun, never for a worker to
// wake up: a worker that comes late finds the work done. Called from within a part, it
// runs everything on the calling thread. The first exception a part throws is rethrown
// once every part has run or been skipped.
void forParts(std::size_t count, int team, const std::function<void(std::size_t)>& body);

// Calls `body(i)` once for every i in [0, count), on up to `team` threads, each member
// working through a share of its own (consecutive indices, from the first) and then
// taking the last indices of the shares others have not finished: while the members keep
// the same pace, each reads only its own share's data; one that starts late, or shares
// its core with another program, leaves the rest of its share to the others. Failures
// as forParts.
void forShares(std::size_t count, int team, const std::function<void(std::size_t)>& body);

}  // namespace platform::ml::mlprogram::kernels
