// The threads of the runtime's kernels: OpenMP's waits in a program that links the
// runtime spin briefly and then sleep, rather than spin for long (libgomp fixes its spin
// count when it loads, so this holds only if the program was started with the passive
// policy and the short spin in force); and the runtime's own team, which runs the parts
// of a job on whichever of its threads is free.
#include "Platform/ML/MLProgram/Kernels/Threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" void omp_display_env(int verbose);

namespace {

namespace k = platform::ml::mlprogram::kernels;

// The program started itself once more with the passive policy: libgomp runs with it,
// while the program keeps its own name and the environment it hands on is the user's
// again (this run's has no policy of its own).
TEST(KernelThreads, OpenMpWaitsArePassiveFromTheStartAndTheProgramKeepsItsNameAndEnvironment) {
    testing::internal::CaptureStderr();
    omp_display_env(1);
    const std::string shown = testing::internal::GetCapturedStderr();
    EXPECT_NE(shown.find("OMP_WAIT_POLICY = 'PASSIVE'"), std::string::npos) << shown;
    EXPECT_NE(shown.find("GOMP_SPINCOUNT = '3000'"), std::string::npos) << shown;
    for (const char* added : {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "MLPROGRAM_ADDED_OMP_VARIABLES"})
        EXPECT_EQ(std::getenv(added), nullptr) << added << " is left for the programs this one starts";
    std::string comm;
    std::getline(std::ifstream("/proc/self/comm"), comm);
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_EQ(comm, std::filesystem::path(exe).filename().string().substr(0, 15)) << "not \"exe\"";
}

// Runs forParts (or forShares) and returns how many times each part ran.
std::vector<int> timesEachPartRan(std::size_t count, int team, bool shares = false) {
    std::vector<std::atomic<int>> ran(count);
    (shares ? k::forShares : k::forParts)(count, team, [&](std::size_t i) { ran.at(i).fetch_add(1); });
    return {ran.begin(), ran.end()};
}

// Records the calling thread among `threads` and holds it until a second thread has
// recorded itself (or ten seconds from `start` have passed), so that the caller cannot
// finish a job alone while other threads could join.
void waitForASecondThread(std::mutex& lock, std::set<std::thread::id>& threads, std::chrono::steady_clock::time_point start) {
    {
        std::lock_guard guard(lock);
        threads.insert(std::this_thread::get_id());
    }
    for (;;) {
        {
            std::lock_guard guard(lock);
            if (threads.size() > 1) return;
        }
        if (std::chrono::steady_clock::now() > start + std::chrono::seconds(10)) return;
        std::this_thread::yield();
    }
}

TEST(KernelTeam, EveryPartRunsExactlyOnce) {
    struct Case {
        std::size_t count;
        int team;
    };
    for (const bool shares : {false, true})
        for (const Case c : {Case{0, 4}, Case{1, 4}, Case{2, 2}, Case{7, 3}, Case{1000, 4}, Case{50, 64}, Case{5, 1}, Case{3, 4}}) {
            const auto ran = timesEachPartRan(c.count, c.team, shares);
            for (std::size_t i = 0; i < c.count; ++i)
                EXPECT_EQ(ran[i], 1) << "part " << i << " of " << c.count << " on a team of " << c.team << (shares ? " in shares" : "");
        }
}

// The part that runs first of all is the first of a share (no member takes another's
// parts before its own are gone). Its member is held up there until every other part has
// run (or, if no other thread ever joins, for ten seconds): the others take the rest of
// its share.
TEST(KernelTeam, OthersTakeTheRestOfAShareWhoseMemberIsHeldUp) {
    constexpr std::size_t kCount = 64;
    const auto members = static_cast<std::size_t>(std::min(4, k::machineThreads()));
    if (members < 2) GTEST_SKIP() << "a machine of one core";
    std::mutex lock;
    std::vector<std::thread::id> ranOn(kCount);
    std::atomic<bool> holding{false};
    std::size_t held = kCount;
    std::atomic<std::size_t> done{0};
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    k::forShares(kCount, 4, [&](std::size_t i) {
        {
            std::lock_guard guard(lock);
            ranOn[i] = std::this_thread::get_id();
        }
        if (!holding.exchange(true)) {
            {
                std::lock_guard guard(lock);
                held = i;
            }
            while (done.load() < kCount - 1 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
        }
        done.fetch_add(1);
    });
    ASSERT_EQ(done.load(), kCount);
    ASSERT_LT(held, kCount);
    // The shares: [kCount·t / members, kCount·(t + 1) / members).
    std::size_t share = 0;
    while (kCount * (share + 1) / members <= held) ++share;
    const std::size_t from = kCount * share / members, to = kCount * (share + 1) / members;
    EXPECT_EQ(held, from) << "the first part run is not the first of its share";
    for (std::size_t i = from + 1; i < to; ++i) EXPECT_NE(ranOn[i], ranOn[held]) << "part " << i << " waited for the held-up member";
}

TEST(KernelTeam, PartsRunOnSeveralThreadsWithTheLibraryOnOneEach) {
    std::mutex lock;
    std::set<std::thread::id> threads;
    std::atomic<int> libraryTeams{0};
    omp_set_num_threads(3);
    const auto start = std::chrono::steady_clock::now();
    k::forParts(16, 4, [&](std::size_t) {
        if (omp_get_max_threads() != 1) libraryTeams.fetch_add(1);
        waitForASecondThread(lock, threads, start);
    });
    EXPECT_GT(threads.size(), 1u);
    EXPECT_LE(threads.size(), 4u);
    EXPECT_EQ(libraryTeams.load(), 0) << "a part's library calls would start teams of their own";
    EXPECT_EQ(omp_get_max_threads(), 3) << "the caller's library threads are restored";
}

TEST(KernelTeam, AJobStartedInsideAPartRunsOnThatThread) {
    std::atomic<int> elsewhere{0}, ran{0};
    k::forParts(8, 4, [&](std::size_t) {
        const auto self = std::this_thread::get_id();
        k::forParts(10, 4, [&](std::size_t) {
            if (std::this_thread::get_id() != self) elsewhere.fetch_add(1);
            ran.fetch_add(1);
        });
    });
    EXPECT_EQ(ran.load(), 80);
    EXPECT_EQ(elsewhere.load(), 0);
}

TEST(KernelTeam, TheFirstFailureIsRethrownAfterThePartsInFlight) {
    std::atomic<int> inFlight{0}, finishedAfterFailure{0}, ran{0};
    try {
        k::forParts(64, 4, [&](std::size_t i) {
            ran.fetch_add(1);
            if (i == 3) throw std::runtime_error("part 3 failed");
            inFlight.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            inFlight.fetch_sub(1);
            finishedAfterFailure.fetch_add(1);
        });
        FAIL() << "the failure was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "part 3 failed");
    }
    EXPECT_EQ(inFlight.load(), 0) << "the caller returned while parts were still running";
    EXPECT_LT(ran.load(), 64) << "parts after the failure should be skipped";
    // The team is usable afterwards.
    for (int ranAfter : timesEachPartRan(100, 4)) EXPECT_EQ(ranAfter, 1);
}

TEST(KernelTeam, CallersOnSeveralThreadsAtOnceEachGetTheirOwnJobDone) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&] {
            for (int round = 0; round < 200; ++round)
                for (int ranOnce : timesEachPartRan(static_cast<std::size_t>(1 + round % 37), 4))
                    if (ranOnce != 1) wrong.fetch_add(1);
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// More callers at once than jobs the pool holds open: those beyond run theirs alone.
// Each part holds its thread a little, so that the callers' jobs overlap.
TEST(KernelTeam, MoreCallersAtOnceThanOpenJobsStillGetEveryPartRunOnce) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 40; ++c)
        callers.emplace_back([&, c] {
            for (int round = 0; round < 20; ++round) {
                const auto count = static_cast<std::size_t>(2 + (c + round) % 11);
                std::vector<std::atomic<int>> ran(count);
                k::forParts(count, 2 + c % 3, [&](std::size_t i) {
                    ran.at(i).fetch_add(1);
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                });
                for (const auto& r : ran)
                    if (r.load() != 1) wrong.fetch_add(1);
            }
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A team of two is the caller and one worker, however many workers are free: each part
// waits for a second thread, so that others would join if they could.
TEST(KernelTeam, AJobRunsOnNoMoreThreadsThanItsTeam) {
    if (k::machineThreads() < 3) GTEST_SKIP() << "fewer than three cores";
    // Workers started by an earlier, larger job are the ones that could join too many.
    timesEachPartRan(64, 4);
    for (int round = 0; round < 20; ++round) {
        std::mutex lock;
        std::set<std::thread::id> threads;
        const auto start = std::chrono::steady_clock::now();
        k::forParts(24, 2, [&](std::size_t) { waitForASecondThread(lock, threads, start); });
        ASSERT_LE(threads.size(), 2u) << "round " << round;
    }
}

TEST(KernelTeam, MembersGrowWithTheWorkUpToTheBudget) {
    const k::ThreadScope scope(4);
    const int budget = k::threadBudget();
    struct Case {
        long long work, perThread;
        int members;
    };
    for (const Case c : {Case{0, 100, 1}, Case{99, 100, 1}, Case{199, 100, 1}, Case{250, 100, std::min(2, budget)},
                         Case{399, 100, std::min(3, budget)}, Case{100000, 100, budget}, Case{5, 0, budget}})
        EXPECT_EQ(k::membersFor(c.work, c.perThread), c.members) << c.work << " / " << c.perThread;
}

TEST(KernelTeam, RangesCoverTheCountOnceWithinAThreadScope) {
    const k::ThreadScope scope(4);
    for (std::size_t count : {std::size_t{1}, std::size_t{5}, std::size_t{4096}, std::size_t{100001}}) {
        std::vector<std::atomic<int>> seen(count);
        k::forRanges(count, 16, [&](std::size_t first, std::size_t last) {
            ASSERT_LT(first, last);
            for (std::size_t i = first; i < last; ++i) seen[i].fetch_add(1);
        });
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << i << " of " << count;
    }
}

// Runs `count` runs of a pace, each taking `shared(n)` ms on its threads or `alone(n)`
// on the caller's: which way each went.
template <class Shared, class Alone>
std::vector<bool> pacedRuns(std::size_t count, Shared shared, Alone alone) {
    k::RunPace pace;
    std::vector<bool> ways;
    for (std::size_t n = 0; n < count; ++n) {
        const bool onItsOwn = pace.nextAlone();
        pace.record(onItsOwn, onItsOwn ? alone(n) : shared(n));
        ways.push_back(onItsOwn);
    }
    return ways;
}

std::size_t aloneAmong(const std::vector<bool>& ways, std::size_t from, std::size_t to) {
    return static_cast<std::size_t>(std::count(ways.begin() + static_cast<std::ptrdiff_t>(from), ways.begin() + static_cast<std::ptrdiff_t>(to), true));
}

// The first two runs share their work and the third does not; then the faster way is taken,
// the other one tried less and less often while it stays slower; when the machine's load
// changes which is faster, the runs follow within a few.
TEST(KernelTeam, RunsTakeTheWayThatHasBeenFasterLately) {
    const auto slowerAlone = pacedRuns(
        600, [](std::size_t) { return 4.0; }, [](std::size_t) { return 9.0; });
    EXPECT_FALSE(slowerAlone[0] || slowerAlone[1]);
    EXPECT_TRUE(slowerAlone[2]);
    EXPECT_LE(aloneAmong(slowerAlone, 3, 600), 8u) << "tries of the slower way grow rarer (4, 8, 16 ... 256 runs apart)";
    EXPECT_GE(aloneAmong(slowerAlone, 3, 600), 4u) << "the slower way is still tried now and then";

    const auto slowerShared = pacedRuns(
        600, [](std::size_t) { return 12.0; }, [](std::size_t) { return 5.0; });
    EXPECT_FALSE(slowerShared[0] || slowerShared[1]);
    EXPECT_TRUE(slowerShared[2]);
    EXPECT_GE(aloneAmong(slowerShared, 3, 600), 588u) << "the threads tried less and less often";
    // A first run of the threads slowed by what it makes for the later ones counts for
    // nothing.
    EXPECT_LE(aloneAmong(pacedRuns(
                             200, [](std::size_t n) { return n == 0 ? 50.0 : 4.0; }, [](std::size_t) { return 9.0; }),
                         3, 200),
              8u);
    // The caller alone a little faster (within a tenth, what one look on a busy machine
    // cannot tell apart) leaves the threads their work.
    EXPECT_LE(aloneAmong(pacedRuns(
                             200, [](std::size_t) { return 10.0; }, [](std::size_t) { return 9.5; }),
                         3, 200),
              8u);

    // Other programs take the cores at run 100 (the threads' runs slow down) and let go at
    // run 300.
    const auto loaded = pacedRuns(
        500, [](std::size_t n) { return n >= 100 && n < 300 ? 15.0 : 4.0; }, [](std::size_t) { return 8.0; });
    EXPECT_LE(aloneAmong(loaded, 3, 100), 4u);
    EXPECT_GE(aloneAmong(loaded, 110, 300), 180u) << "after the load came";
    EXPECT_LE(aloneAmong(loaded, 300 + 256 / 2, 500), 4u) << "after the load went (found by a try of the threads)";
}

TEST(KernelTeam, AChildOfForkRunsJobsWithoutItsParentsWorkers) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from a process with threads";
#endif
    // The parent's workers exist (and may hold the team's lock) when it forks.
    timesEachPartRan(1000, 4);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load()) timesEachPartRan(64, 4);
    });
    const pid_t child = ::fork();
    if (child == 0) {
        bool ok = true;
        for (int round = 0; round < 50 && ok; ++round)
            for (int ranOnce : timesEachPartRan(200, 4)) ok = ok && ranOnce == 1;
        ::_exit(ok ? 0 : 1);
    }
    stop.store(true);
    busy.join();
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child did not finish";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
