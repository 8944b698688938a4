#include "Platform/ML/MLProgram/Kernels/Threads.h"

#include "Platform/ML/MLProgram/Kernels/Scratch.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>

#include <omp.h>
#include <stdlib.h>
#include <unistd.h>

namespace platform::ml::mlprogram::kernels {

namespace {
std::atomic<int> active{0};
thread_local int budget = 1;
// Parts a team member takes, about: enough for the free members to cover for a late one.
constexpr std::size_t kPartsPerMember = 4;

// The library's own parallel primitives (convolutions, products of many rows, batched
// products) run on OpenMP's teams; everything the runtime splits itself runs on its own
// workers below. OpenMP's threads wait for the next parallel region, and at every
// barrier, by spinning on a core for a while before they sleep. On a desktop where other
// programs use the cores, long spinning is what a prediction spends most of its time
// on: a thread that spins holds the core that the member it waits for needs. Sleeping at
// once costs the other way: waking a sleeping team takes about 0.1 ms here, and a
// prediction starts a few hundred teams. So the threads spin briefly (3,000 rounds, about
// 55 µs: the gap between one op's team and the next) and then sleep. Measured on a shared 8-core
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
//
// The new start runs the program's own file under the arguments it was given, so that
// it keeps its name (ps, top, pgrep and /proc/<pid>/comm read the name of the file run,
// "exe" for /proc/self/exe). And the variables are the runtime's business only: the marker
// names the ones added here, and the second start, whose libgomp has read them by the
// time this initialiser runs, removes them and the marker again, so that every program
// the process starts later gets the environment the user gave it.
constexpr const char* kAddedMarker = "MLPROGRAM_ADDED_OMP_VARIABLES";

void restoreUserEnvironment(const char* added) {
    const std::string_view names(added);
    for (const char* name : {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT"}) {
        // Only the names this initialiser adds, each as a whole word of the list.
        const std::string_view n(name);
        for (std::size_t at = names.find(n); at != std::string_view::npos; at = names.find(n, at + 1)) {
            const bool starts = at == 0 || names[at - 1] == ',';
            const bool ends = at + n.size() == names.size() || names[at + n.size()] == ',';
            if (starts && ends) {
                ::unsetenv(name);
                break;
            }
        }
    }
    ::unsetenv(kAddedMarker);
}

__attribute__((constructor(101))) void startWithPassiveWaits(int, char** argv, char**) {
    if (const char* added = ::getenv(kAddedMarker)) {
        restoreUserEnvironment(added);
        return;
    }
    if (!argv || !argv[0] || ::getenv("OMP_WAIT_POLICY")) return;
    const bool addSpin = !::getenv("GOMP_SPINCOUNT");
    const char* added = addSpin ? "OMP_WAIT_POLICY,GOMP_SPINCOUNT" : "OMP_WAIT_POLICY";
    if (::setenv(kAddedMarker, added, 1) != 0 || ::setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0 ||
        (addSpin && ::setenv("GOMP_SPINCOUNT", "3000", 1) != 0)) {
        restoreUserEnvironment(added);
        return;
    }
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) {
        path[length] = '\0';
        ::execv(path, argv);
    }
    // The file is gone or renamed (an update replaced it): the running image still starts.
    ::execv("/proc/self/exe", argv);
    restoreUserEnvironment(added);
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

namespace {
// A streaming network's chunk (a few million multiply-adds, a fraction of a millisecond)
// ran at 0.6–1.2 times its one-thread speed on two or four threads, its ops' parts handed
// to helpers that came late or were held up by other programs; a decoder step (60
// million, most of it weights read from memory) and a joint step (13 million) gain from
// their threads.
std::atomic<std::size_t> sharedWork{kSmallestSharedWork};
}  // namespace

std::size_t smallestSharedWork() { return sharedWork.load(std::memory_order_relaxed); }
void setSmallestSharedWork(std::size_t work) { sharedWork.store(work, std::memory_order_relaxed); }

SoleThread::SoleThread(bool alone) : previous_(budget) {
    if (alone) budget = 1;
}

SoleThread::~SoleThread() { budget = previous_; }

int threadBudget() { return budget; }

int teamFor(long long work, long long perThread) {
    return work >= static_cast<long long>(budget) * perThread ? budget : 1;
}

int membersFor(long long work, long long perThread) {
    if (perThread <= 0) return budget;
    return static_cast<int>(std::clamp<long long>(work / perThread, 1, budget));
}

namespace {
std::atomic<std::uint64_t> sharedJobCount{0};
}  // namespace

bool RunPace::nextAlone() {
    const std::uint32_t n = runs_.fetch_add(1, std::memory_order_relaxed);
    if (n < 3) return n == 2;
    const bool preferred = preferAlone_.load(std::memory_order_relaxed);
    if (n < nextTry_.load(std::memory_order_relaxed)) return preferred;
    // A run of the other way now, the next try later.
    nextTry_.store(n + interval_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return !preferred;
}

void RunPace::record(bool alone, double milliseconds) {
    // (the first run makes what the later ones find made: its time says little)
    if (recorded_.fetch_add(1, std::memory_order_relaxed) == 0) return;
    // A try of the way not taken is the one recent look at it: its time stands for it.
    std::atomic<double>& mean = alone ? alone_ : shared_;
    const double before = mean.load(std::memory_order_relaxed);
    const bool tried = alone != preferAlone_.load(std::memory_order_relaxed);
    mean.store(before == 0 || tried ? milliseconds : before + (milliseconds - before) / 4, std::memory_order_relaxed);
    const double a = alone_.load(std::memory_order_relaxed), s = shared_.load(std::memory_order_relaxed);
    if (a == 0 || s == 0) return;
    // (the caller alone clearly faster before its threads are left idle: one look at each
    // way on a busy machine says little, and a large prediction waits on one thread for
    // every run until the next try)
    const bool preferAlone = preferAlone_.load(std::memory_order_relaxed) ? a <= s : a < kAloneMargin * s;
    if (preferAlone != preferAlone_.load(std::memory_order_relaxed)) {
        preferAlone_.store(preferAlone, std::memory_order_relaxed);
        interval_.store(kFirstInterval, std::memory_order_relaxed);
    } else if (alone != preferAlone) {
        // A try of the other way that left the choice as it was: the next one later.
        interval_.store(std::min(interval_.load(std::memory_order_relaxed) * 2, kLongestInterval), std::memory_order_relaxed);
    }
}

std::uint64_t sharedJobs() { return sharedJobCount.load(std::memory_order_relaxed); }
void countSharedJob() { sharedJobCount.fetch_add(1, std::memory_order_relaxed); }

namespace {
// What a caller's job keeps on its own stack: what a part runs and the first failure.
struct JobBody {
    const std::function<void(std::size_t)>* body = nullptr;
    std::atomic<bool> failed{false};
    std::mutex failureLock;
    std::exception_ptr failure;
};

void futexWake(std::atomic<std::uint32_t>* word, int count) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}
void futexWait(std::atomic<std::uint32_t>* word, std::uint32_t seen) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

// One job at a time, posted by a caller and taken part by part by whoever is free. A slot
// lives as long as the pool, so a worker may look at it at any time; what it holds
// belongs to one job, numbered by the slot's `round`. The words workers change carry
// that number in their high half: a worker that was held up between two looks (another
// program took its core) and comes back to a slot that holds a newer job changes nothing,
// and the caller never waits for a worker that has not begun a part.
struct alignas(64) Slot {
    std::atomic<bool> taken{false};             // a caller holds the slot
    std::uint32_t round = 0;                    // the caller's: the job's number
    std::atomic<std::uint64_t> seats{0};        // round | workers that may still join
    std::atomic<std::uint64_t> next{0};         // round | the next part to take
    std::atomic<std::uint32_t> count{0};
    std::atomic<JobBody*> job{nullptr};
    alignas(64) std::atomic<std::uint32_t> finished{0};
    std::atomic<bool> callerWaits{false};       // the caller sleeps until `finished` is `count`

    static std::uint64_t word(std::uint32_t round, std::uint32_t low) { return std::uint64_t{round} << 32 | low; }

    // Takes and runs parts of job `round` until none is left (once one has failed, the
    // rest are only counted). `count` and `job` were read after the job's round was seen.
    void runParts(std::uint32_t r, std::uint32_t parts, JobBody* j) {
        std::uint64_t w = next.load(std::memory_order_acquire);
        for (;;) {
            if (w >> 32 != r || (w & 0xFFFFFFFFu) >= parts) return;
            if (!next.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
            const std::uint32_t i = static_cast<std::uint32_t>(w);
            if (!j->failed.load(std::memory_order_relaxed)) {
                try {
                    (*j->body)(i);
                } catch (...) {
                    std::lock_guard lock(j->failureLock);
                    if (!j->failure) j->failure = std::current_exception();
                    j->failed.store(true, std::memory_order_relaxed);
                }
            }
            if (finished.fetch_add(1, std::memory_order_seq_cst) + 1 == parts && callerWaits.load(std::memory_order_seq_cst))
                futexWake(&finished, 1);
            w = next.load(std::memory_order_acquire);
        }
    }

    // A worker's try to join: the job's round when it took a seat.
    std::optional<std::uint32_t> join() {
        std::uint64_t s = seats.load(std::memory_order_acquire);
        while ((s & 0xFFFFFFFFu) != 0)
            if (seats.compare_exchange_weak(s, s - 1, std::memory_order_acq_rel, std::memory_order_acquire)) return static_cast<std::uint32_t>(s >> 32);
        return std::nullopt;
    }
};

// Set while the thread runs a part (a worker always): a job started from within a part
// runs on that thread alone.
thread_local bool insidePart = false;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Nanoseconds on the monotonic clock, and of the calling thread's processor time.
std::int64_t now() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
std::int64_t threadTime() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The runtime's own workers (one fewer than the cores, started as teams first need them).
// Unlike an OpenMP team, a job never waits at a barrier for a member that has not begun:
// the caller starts on the parts at once, a worker that wakes late finds fewer or none,
// and a worker whose core another program holds takes fewer parts. A worker that finds
// no job spins for a while, watching for the next one (a prediction posts one every few
// tens of microseconds), and then sleeps until a caller wakes it. Measured on the shared
// 8-core machine, the 4-layer encoder pinned to 4 cores (medians of 4 rounds, ms):
//   spinning for                         50 µs   300 µs   2 ms
//   2 threads, alone                      133      146     132
//   4 threads, alone                       92       80      79
//   2 threads, a busy process on a core   126      120     122
//   4 threads, a busy process on a core   124      127     157
// Where other programs keep the cores busy, though, a worker that spins uses up its share
// of the core: the scheduler then takes the core from it at any moment, also in the
// middle of a part, and the caller waits for that part until the worker runs again
// (milliseconds). A worker that sleeps between jobs runs its parts as the short bursts
// of a waking thread, which the scheduler lets finish. So a worker that finds it lost its
// core (its clock ran on further than its processor time, other than while it slept)
// spins only briefly for a while.
// A decoder step (a hundred jobs of tens of microseconds) pinned to 4 cores, the
// machine's load at 10-15, three rounds each: 4 threads spinning 300 µs 11.4-13.3 ms,
// 30 µs 6.5-8.3 ms, this way 6.0-8.4 ms (1 thread 5.6-7.7 ms); the 4-layer encoder on
// 4 threads at a load of 13-15: 175-202 ms spinning 300 µs, 124-137 ms spinning 30 µs.
// Posting and joining take no lock: with the callers and workers meeting under one, a
// job of 16 parts of a third of a microsecond took 6 µs on 4 threads, its parts' time
// on one, as waiting workers slept on the lock.
class Pool {
public:
    static Pool& get() {
        static const bool registered = [] {
            // A child of fork has none of the workers: it starts a pool of its own.
            ::pthread_atfork(nullptr, nullptr, [] { current.store(new Pool, std::memory_order_relaxed); });
            return true;
        }();
        (void)registered;
        return *current.load(std::memory_order_relaxed);
    }

    void run(std::uint32_t count, int team, const std::function<void(std::size_t)>& body) {
        const int helpers = std::min(team - 1, static_cast<int>(count) - 1);
        Slot* slot = nullptr;
        for (Slot& s : slots_) {
            bool expected = false;
            if (!s.taken.load(std::memory_order_relaxed) && s.taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
                slot = &s;
                break;
            }
        }
        if (!slot) {
            // (more callers at once than slots: this one runs alone)
            for (std::size_t i = 0; i < count; ++i) body(i);
            return;
        }
        if (started_.load(std::memory_order_relaxed) < helpers) {
            std::lock_guard lock(startLock_);
            for (int n = started_.load(std::memory_order_relaxed); n < helpers; ++n) {
                std::thread(&Pool::work, this).detach();
                started_.store(n + 1, std::memory_order_relaxed);
            }
        }
        sharedJobCount.fetch_add(1, std::memory_order_relaxed);
        JobBody job;
        job.body = &body;
        // The new round first: a worker still holding the last one's number takes nothing
        // from here on, whatever it reads of this job.
        const std::uint32_t r = ++slot->round;
        slot->next.store(Slot::word(r, 0xFFFFFFFFu), std::memory_order_relaxed);
        slot->count.store(count, std::memory_order_release);
        slot->job.store(&job, std::memory_order_release);
        slot->finished.store(0, std::memory_order_relaxed);
        slot->callerWaits.store(false, std::memory_order_relaxed);
        slot->next.store(Slot::word(r, 0), std::memory_order_release);
        slot->seats.store(Slot::word(r, static_cast<std::uint32_t>(helpers)), std::memory_order_seq_cst);
        posted_.fetch_add(1, std::memory_order_seq_cst);
        const int toWake = std::min(helpers - spinning_.load(std::memory_order_seq_cst), sleeping_.load(std::memory_order_seq_cst));
        if (toWake > 0) futexWake(&posted_, toWake);

        slot->runParts(r, count, &job);
        slot->seats.store(Slot::word(r, 0), std::memory_order_relaxed);
        // Only the parts that others began are left.
        const std::int64_t since = now();
        for (std::uint32_t spins = 0;; ++spins) {
            const std::uint32_t done = slot->finished.load(std::memory_order_acquire);
            if (done == count) break;
            if (spins % 64 != 0 || now() - since < kCallerSpinNanoseconds) {
                relax();
                continue;
            }
            slot->callerWaits.store(true, std::memory_order_seq_cst);
            const std::uint32_t seen = slot->finished.load(std::memory_order_seq_cst);
            if (seen != count) futexWait(&slot->finished, seen);
        }
        slot->taken.store(false, std::memory_order_release);
        if (job.failure) std::rethrow_exception(job.failure);
    }

private:
    static constexpr std::int64_t kWorkerSpinNanoseconds = 300'000;
    // After a worker has lost its core: its spin, and for how long it keeps to it.
    static constexpr std::int64_t kContendedSpinNanoseconds = 30'000, kContendedForNanoseconds = 1'000'000'000;
    // Time a worker was not running, other than asleep, past which it lost its core.
    static constexpr std::int64_t kLostCoreNanoseconds = 50'000;
    static constexpr std::int64_t kCallerSpinNanoseconds = 200'000;
    // Callers with a job open at once: predictions share the cores, so no more than half
    // of them post jobs of two or more members at a time.
    static constexpr std::size_t kSlots = 16;

    // Joins a job that still has seats and parts, runs parts of it; false when none had.
    bool helpOnce() {
        for (Slot& s : slots_) {
            if ((s.seats.load(std::memory_order_relaxed) & 0xFFFFFFFFu) == 0) continue;
            const auto r = s.join();
            if (!r) continue;
            const std::uint32_t parts = s.count.load(std::memory_order_acquire);
            JobBody* job = s.job.load(std::memory_order_acquire);
            s.runParts(*r, parts, job);
            return true;
        }
        return false;
    }

    void work() {
        std::int64_t contendedUntil = 0;  // (this worker's: spin briefly until then)
        // The clock and the processor time since the worker last woke or looked.
        std::int64_t clockMark = now(), timeMark = threadTime();
        insidePart = true;
        // Library calls made from a part run on this thread alone.
        omp_set_num_threads(1);
        for (;;) {
            const std::uint32_t seen = posted_.load(std::memory_order_seq_cst);
            if (helpOnce()) continue;
            const std::int64_t since = now(), used = threadTime();
            if ((since - clockMark) - (used - timeMark) > kLostCoreNanoseconds) contendedUntil = since + kContendedForNanoseconds;
            clockMark = since;
            timeMark = used;
            const std::int64_t spin = since < contendedUntil ? kContendedSpinNanoseconds : kWorkerSpinNanoseconds;
            spinning_.fetch_add(1, std::memory_order_seq_cst);
            bool posted = false;
            for (std::uint32_t spins = 1; !posted; ++spins) {
                relax();
                posted = posted_.load(std::memory_order_relaxed) != seen;
                if (spins % 64 == 0 && now() - since > spin) break;
            }
            spinning_.fetch_sub(1, std::memory_order_seq_cst);
            if (posted) continue;
            sleeping_.fetch_add(1, std::memory_order_seq_cst);
            futexWait(&posted_, seen);
            sleeping_.fetch_sub(1, std::memory_order_seq_cst);
            clockMark = now();
            timeMark = threadTime();
        }
    }

    static std::atomic<Pool*> current;
    Slot slots_[kSlots];
    std::mutex startLock_;
    std::atomic<int> started_{0};
    alignas(64) std::atomic<std::uint32_t> posted_{0};
    alignas(64) std::atomic<int> spinning_{0};
    std::atomic<int> sleeping_{0};
};

// (never destroyed: detached workers may still look at it while the program exits)
std::atomic<Pool*> Pool::current{new Pool};
}  // namespace

void forParts(std::size_t count, int team, const std::function<void(std::size_t)>& body) {
    if (count == 0) return;
    team = std::min(team, machineThreads());
    if (team <= 1 || count == 1 || insidePart || count > std::numeric_limits<std::uint32_t>::max()) {
        for (std::size_t i = 0; i < count; ++i) body(i);
        return;
    }
    // The caller takes parts too: its library calls run on it alone meanwhile.
    const int libraryThreads = omp_get_max_threads();
    if (libraryThreads != 1) omp_set_num_threads(1);
    insidePart = true;
    struct Restore {
        int libraryThreads;
        ~Restore() {
            insidePart = false;
            if (libraryThreads != 1) omp_set_num_threads(libraryThreads);
        }
    } const restore{libraryThreads};
    // The parts' scratch buffers come from the caller's workspace, on whichever thread.
    Workspace* const workspace = currentWorkspace();
    if (!workspace) return Pool::get().run(static_cast<std::uint32_t>(count), team, body);
    Pool::get().run(static_cast<std::uint32_t>(count), team, [&body, workspace](std::size_t i) {
        const WorkspaceScope scope(workspace);
        body(i);
    });
}

void forShares(std::size_t count, int team, const std::function<void(std::size_t)>& body) {
    if (count == 0) return;
    team = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::min(team, machineThreads())), count));
    if (team <= 1 || insidePart || count > std::numeric_limits<std::uint32_t>::max()) {
        for (std::size_t i = 0; i < count; ++i) body(i);
        return;
    }
    // Each share's indices not yet taken: the first in the low half, one past the last in
    // the high half, so that its member (from the front) and the others (from the back)
    // take them with one exchange.
    struct alignas(64) Share {
        std::atomic<std::uint64_t> left{0};
    };
    const auto members = static_cast<std::size_t>(team);
    std::vector<Share> shares(members);
    for (std::size_t t = 0; t < members; ++t)
        shares[t].left.store(static_cast<std::uint64_t>(count * t / members) | static_cast<std::uint64_t>(count * (t + 1) / members) << 32,
                             std::memory_order_relaxed);
    auto take = [](Share& share, bool first) -> std::int64_t {
        std::uint64_t left = share.left.load(std::memory_order_relaxed);
        for (;;) {
            const std::uint64_t from = left & 0xFFFFFFFFu, to = left >> 32;
            if (from >= to) return -1;
            const std::uint64_t rest = first ? (from + 1) | to << 32 : from | (to - 1) << 32;
            if (share.left.compare_exchange_weak(left, rest, std::memory_order_relaxed)) return static_cast<std::int64_t>(first ? from : to - 1);
        }
    };
    forParts(members, team, [&](std::size_t member) {
        for (std::int64_t i; (i = take(shares[member], true)) >= 0;) body(static_cast<std::size_t>(i));
        for (std::size_t other = 1; other < members; ++other)
            for (std::int64_t i; (i = take(shares[(member + other) % members], false)) >= 0;) body(static_cast<std::size_t>(i));
    });
}

void forRanges(std::size_t count, std::size_t perThread, const std::function<void(std::size_t, std::size_t)>& body) {
    if (count == 0) return;
    const int team = insidePart ? 1 : membersFor(static_cast<long long>(count), static_cast<long long>(perThread));
    if (team == 1) {
        body(0, count);
        return;
    }
    // A few runs a member, none smaller than a quarter of a thread's worth: a member that
    // starts late, or shares its core with another program, takes fewer of them.
    const std::size_t parts = std::min<std::size_t>({count, static_cast<std::size_t>(team) * kPartsPerMember,
                                                     std::max<std::size_t>(static_cast<std::size_t>(team), count / std::max<std::size_t>(1, perThread / 4))});
    forParts(parts, team, [&](std::size_t i) { body(count * i / parts, count * (i + 1) / parts); });
}

}  // namespace platform::ml::mlprogram::kernels
