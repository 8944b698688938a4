// The History and Home pages and the problem report:
// - one keystroke in the History search over 10,000 records (the records' folded texts
//   kept) against folding every record's text on each keystroke;
// - the Home page's list and totals after one new dictation with 100,000 records stored
//   (applied in place) against fetching every record again;
// - the newest 200 log lines of a 4 MB log against python3 reading and filtering the same
//   JSON lines.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/Process.h"
#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/Setup/SupportRequest.h"
#include "Voxelle/Text/TextUnits.h"
#include "Voxelle/Windows/HistoryModel.h"
#include "Voxelle/Windows/HomeModel.h"

using namespace voxelle;

namespace {

// Benchmarks the History search, the Home totals and the problem report's recent log lines, each
// against a plainer way of getting the same answer from the same data. storeWith fills an
// in-memory store with synthetic transcripts. Pages owns the defaults, clock, main queue and
// store, and services() hands their addresses to a page model, so a Pages must outlive any model
// built from it. The log benchmarks build one 4 MB file per run, then either install its sink for
// SupportRequest or pass its path to a python3 child.
const char* kWords[] = {"meeting", "Straße", "quarterly", "plan", "Dentist", "groceries", "review", "the", "notes", "call"};

std::shared_ptr<ObjectStore> storeWith(int count) {
    auto store = ObjectStore::inMemory();
    // All inserts share one transaction.
    store->store().transaction([&] {
        for (int i = 0; i < count; ++i) {
            std::string text;
            // Word index (i*7 + w*3) % 10; for record 1 this gives kWords[7] "the", then kWords[0]
            // "meeting". Since 3w mod 10 covers all ten indexes for w = 0..9, every record holds
            // "Straße", so every record is a hit for both queries.
            for (int w = 0; w < 12; ++w) text += std::string(kWords[(i * 7 + w * 3) % 10]) + " ";
            // Timestamps one second apart keep records distinct and ordered by i.
            TranscriptRecord r(text, std::nullopt, platform::WallTime(std::chrono::seconds(1'700'000'000 + i)));
            store->insert(r);
        }
    });
    return store;
}

struct Pages {
    platform::MemoryDefaults defaults;
    platform::ManualClock clock;
    platform::TestMainQueue queue;
    std::shared_ptr<ObjectStore> store;
    WindowsServices services() {
        WindowsServices s;
        s.defaults = &defaults;
        s.clock = &clock;
        s.mainQueue = &queue;
        s.store = store;
        s.locale = "en_US";
        return s;
    }
};

void BM_HistorySearchKeystroke(benchmark::State& state) {
    Pages p;
    p.store = storeWith(10'000);
    HistoryModel history(p.services());
    // The first search runs before timing starts, so each iteration measures one keystroke: adding
    // or removing the last character.
    history.setSearch("stras");
    bool longer = false;
    for (auto _ : state) {
        history.setSearch(longer ? "strass" : "stras");
        longer = !longer;
        benchmark::DoNotOptimize(history.filtered().size());
    }
}
BENCHMARK(BM_HistorySearchKeystroke)->Unit(benchmark::kMillisecond);

void BM_HistorySearchFoldingEveryRecord(benchmark::State& state) {
    auto records = storeWith(10'000)->transcriptRecords();
    bool longer = false;
    for (auto _ : state) {
        // Only the query is folded once; every record's text is folded again on each iteration.
        const std::string query = textunits::caseFolded(longer ? "strass" : "stras");
        longer = !longer;
        std::size_t hits = 0;
        for (const auto& r : records)
            if (textunits::caseFolded(r.text).find(query) != std::string::npos) ++hits;
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_HistorySearchFoldingEveryRecord)->Unit(benchmark::kMillisecond);

void BM_HomeRefreshAfterOneDictation(benchmark::State& state) {
    Pages p;
    p.store = storeWith(100'000);
    HomeModel home(p.services());
    int n = 0;
    for (auto _ : state) {
        // Times from 1,800,000,000 s lie past every stored record (at most 1,700,099,999 s), so
        // each insert is the newest; n++ keeps them distinct.
        TranscriptRecord r("one more dictation", std::nullopt, platform::WallTime(std::chrono::seconds(1'800'000'000 + n++)));
        p.store->insert(r);
        // Draining the test main queue runs any work the insert posted there before the totals are
        // read.
        p.queue.drain();
        benchmark::DoNotOptimize(home.stats()[1].value);
    }
}
BENCHMARK(BM_HomeRefreshAfterOneDictation)->Unit(benchmark::kMillisecond);

void BM_HomeRefreshFetchingEveryRecord(benchmark::State& state) {
    auto store = storeWith(100'000);
    int n = 0;
    for (auto _ : state) {
        TranscriptRecord r("one more dictation", std::nullopt, platform::WallTime(std::chrono::seconds(1'800'000'000 + n++)));
        store->insert(r);
        // The fetch grows by one record each iteration, because inserts accumulate.
        const auto all = store->transcriptRecords();
        benchmark::DoNotOptimize(HistoryStats::from(all).words);
    }
}
BENCHMARK(BM_HomeRefreshFetchingEveryRecord)->Unit(benchmark::kMillisecond);

// A 4 MB log of the program's entries at every level, in a temporary folder.
struct FourMegabyteLog {
    std::filesystem::path folder = std::filesystem::temp_directory_path() / "voxelle-windows-bench-log";
    std::shared_ptr<platform::LogSink> sink;
    FourMegabyteLog() {
        std::filesystem::remove_all(folder);
        // The 8 MB limit lies above the 4,000,000-byte target.
        sink = std::make_shared<platform::FileLogSink>(folder, 8 * 1024 * 1024, 1);
        const platform::LogLevel levels[] = {platform::LogLevel::debug, platform::LogLevel::info,
                                             platform::LogLevel::notice, platform::LogLevel::error};
        // The size is checked only between batches of 100 entries, so the file can exceed
        // 4,000,000 bytes by up to one batch. It must also exist before the check can end the
        // loop.
        for (int i = 0; std::filesystem::exists(folder / "log.jsonl") ? std::filesystem::file_size(folder / "log.jsonl") < 4'000'000 : true; ++i) {
            for (int k = 0; k < 100; ++k, ++i) {
                // Four of every five entries (i % 5 nonzero) get "com.voxelle.mac"; levels cycle
                // through i % 4.
                platform::LogEntry e{i % 5 ? "com.voxelle.mac" : "com.other", "pipeline", levels[i % 4],
                                     platform::WallTime(std::chrono::seconds(1'700'000'000 + i)),
                                     "dictation finished after " + std::to_string(i) + " ms with the engine ready"};
                sink->write(e);
            }
        }
    }
    ~FourMegabyteLog() { std::filesystem::remove_all(folder); }
};

void BM_RecentLogLines(benchmark::State& state) {
    FourMegabyteLog log;
    // The previous sink is restored after timing, so later benchmarks log where they did before.
    auto previous = platform::exchangeLogSink(log.sink);
    for (auto _ : state) benchmark::DoNotOptimize(SupportRequest::recentLogLines(200).size());
    platform::exchangeLogSink(previous);
}
BENCHMARK(BM_RecentLogLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecentLogLinesPython(benchmark::State& state) {
    FourMegabyteLog log;
    const std::string script =
        "import json,sys\n"
        "out=[]\n"
        "for line in open(sys.argv[1],encoding='utf-8'):\n"
        "    e=json.loads(line)\n"
        "    if e['subsystem']=='com.voxelle.mac' and e['level'] in ('notice','error','fault'):\n"
        "        out.append(e['time']+' ['+e['category']+'] '+e['message'])\n"
        "print(len(out[-200:]))\n";
    const std::string file = (log.folder / "log.jsonl").string();
    // A new python3 process runs every iteration, so interpreter start-up is part of each measured
    // time.
    for (auto _ : state) benchmark::DoNotOptimize(platform::runProcess("/usr/bin/python3", {"-c", script, file}).exitStatus);
}
// The work happens in the child process: wall time is what counts.
BENCHMARK(BM_RecentLogLinesPython)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
