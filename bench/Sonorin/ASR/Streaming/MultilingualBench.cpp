// The multilingual recogniser over substitute models (14 encoder frames per 1120 ms
// chunk, K = 8):
// - work outside model calls, models returning at once, body time subtracted
//   ("realtime": seconds of audio per CPU second of that work, measured on the one
//   decoding thread, so that other load on the machine does not count);
// - an all-blank chunk through the speculative windows against the per-frame B1 loop,
//   every decoder-side call of equal fixed cost (decoding time of the quickest chunk;
//   "speedup");
// - the next chunk's preparation with an encoder as costly as a chunk's decoding, against
//   the same run with "SONORIN_DISABLE_TRIPLE_STAGE" set ("speedup", same transcript),
//   beside what a second thread gives plain busy work at the same time
//   ("two_thread_ceiling": below 2 when the machine has no free core).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "Platform/Log/Log.h"
#include "Sonorin/ASR/Multilingual/StreamingNemotronMultilingualAsrManager.h"
#include "tests/Support/SubstituteMultilingual.h"
#include "tests/Support/SubstituteParakeet.h"

namespace {

using namespace sonorin;
using Manager = StreamingNemotronMultilingualAsrManager;
using Path = testsupport::SubstituteMultilingual::Path;
namespace fs = std::filesystem;

constexpr int kChunk = 14 * 1280;

class NullSink final : public platform::LogSink {
public:
    void write(const platform::LogEntry&) override {}
    std::vector<platform::LogEntry> read(const std::string&, platform::LogLevel, std::size_t) const override { return {}; }
};

fs::path scratch(const std::string& name) {
    fs::path p = fs::temp_directory_path() / ("vx-ml-bench-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(p);
    return p;
}

std::vector<float> words(int chunks) {
    std::vector<int> frames, tokens;
    for (int f = 1; f < chunks * 14; f += 3) {
        frames.push_back(f);
        tokens.push_back(1 + f % 17);
    }
    return testsupport::wordRecording(static_cast<long long>(chunks) * kChunk, frames, tokens);
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_MultilingualChunks1120ms(benchmark::State& state) {
    platform::setLogSink(std::make_shared<NullSink>());
    ::setenv("SONORIN_DISABLE_TRIPLE_STAGE", "1", 1);  // one thread: body time subtracts cleanly
    testsupport::SubstituteMultilingual models("Bench", {14, 8});
    const fs::path folder = scratch("plain");
    models.writeFolder(folder, Path::b1);
    const auto audio = words(50);  // 56 s
    double audioSeconds = 0, work = 0;
    for (auto _ : state) {
        Manager m;
        m.loadModels(folder);
        const double body = models.bodySeconds();
        const double start = threadCpuSeconds();
        for (std::size_t i = 0; i < audio.size(); i += kChunk)
            m.process(std::span<const float>(audio.data() + i, std::min<std::size_t>(kChunk, audio.size() - i)));
        benchmark::DoNotOptimize(m.finish());
        work += threadCpuSeconds() - start - (models.bodySeconds() - body);
        audioSeconds += static_cast<double>(audio.size()) / 16000.0;
    }
    state.counters["realtime"] = audioSeconds / work;
    ::unsetenv("SONORIN_DISABLE_TRIPLE_STAGE");
    fs::remove_all(folder);
}
BENCHMARK(BM_MultilingualChunks1120ms)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SpeculativeAgainstFrameLoop(benchmark::State& state) {
    platform::setLogSink(std::make_shared<NullSink>());
    ::setenv("SONORIN_DISABLE_TRIPLE_STAGE", "1", 1);
    testsupport::SubstituteMultilingual models("Bench", {14, 8});
    models.setOptions({{}, false, 200000, 200000});
    const fs::path speculative = scratch("spec"), loop = scratch("loop");
    models.writeFolder(speculative, Path::bare);
    models.writeBatchedJoint(speculative);
    models.writeFolder(loop, Path::b1);
    const std::vector<float> silence(kChunk, 0.0f);
    // The decoding time of the quickest chunk of each mode: other load on the machine
    // only ever adds time.
    double speculativeSeconds = 1e9, loopSeconds = 1e9;
    for (auto _ : state) {
        for (bool speculate : {true, false}) {
            Manager m;
            m.loadModels(speculate ? speculative : loop);
            for (int i = 0; i < 10; ++i) {
                const auto before = m.statistics().decNanos;
                m.process(silence);
                const double decode = static_cast<double>(m.statistics().decNanos - before) / 1e9;
                double& best = speculate ? speculativeSeconds : loopSeconds;
                best = std::min(best, decode);
            }
            if (!m.finish().empty()) state.SkipWithError("tokens from silence");
        }
    }
    state.counters["speedup"] = loopSeconds / speculativeSeconds;
    ::unsetenv("SONORIN_DISABLE_TRIPLE_STAGE");
    fs::remove_all(speculative);
    fs::remove_all(loop);
}
BENCHMARK(BM_SpeculativeAgainstFrameLoop)->Unit(benchmark::kMillisecond)->Iterations(2);

// Busy work of the substitute models' kind, for the two-thread control below.
void busy(long long rounds) {
    volatile double x = 1.0;
    for (long long i = 0; i < rounds; ++i) x = x * 1.0000001 + 1e-9;
}

void BM_NextChunkPreparation(benchmark::State& state) {
    platform::setLogSink(std::make_shared<NullSink>());
    testsupport::SubstituteMultilingual models("Bench", {14, 8});
    // The encoder costs as much as the decoding of a whole chunk (14 frames, with a few
    // words about 20 decoder calls).
    models.setOptions({{}, false, 100000, 2000000});
    const fs::path folder = scratch("prep");
    models.writeFolder(folder, Path::b1);
    const auto audio = words(12);
    // The best of several runs of each mode, taken in turns: other load on the machine
    // only ever adds time, and it costs the two-thread mode more than the other. The
    // control ("two_thread_ceiling") runs the same pattern with nothing but busy work, a
    // second thread beside each of 12 steps against 24 steps on one thread: the most that
    // a second thread can give on the machine at that moment (2 on a free core).
    double overlapped = 1e9, sequential = 1e9, controlOne = 1e9, controlTwo = 1e9;
    std::string a, b;
    for (auto _ : state) {
        for (int run = 0; run < 5; ++run) {
            {
                const auto start = std::chrono::steady_clock::now();
                for (int step = 0; step < 24; ++step) busy(2000000);
                controlOne = std::min(controlOne, seconds(start));
            }
            {
                const auto start = std::chrono::steady_clock::now();
                for (int step = 0; step < 12; ++step) {
                    std::jthread beside([] { busy(2000000); });
                    busy(2000000);
                }
                controlTwo = std::min(controlTwo, seconds(start));
            }
            for (bool prepare : {true, false}) {
                if (prepare)
                    ::unsetenv("SONORIN_DISABLE_TRIPLE_STAGE");
                else
                    ::setenv("SONORIN_DISABLE_TRIPLE_STAGE", "1", 1);
                Manager m;
                m.loadModels(folder);
                const auto start = std::chrono::steady_clock::now();
                m.process(audio);
                (prepare ? a : b) = m.finish();
                double& best = prepare ? overlapped : sequential;
                best = std::min(best, seconds(start));
            }
        }
    }
    ::unsetenv("SONORIN_DISABLE_TRIPLE_STAGE");
    if (a != b) state.SkipWithError("transcripts differ");
    state.counters["speedup"] = sequential / overlapped;
    state.counters["two_thread_ceiling"] = controlOne / controlTwo;
    state.counters["overlapped_ms"] = overlapped * 1e3;
    state.counters["sequential_ms"] = sequential * 1e3;
    fs::remove_all(folder);
}
BENCHMARK(BM_NextChunkPreparation)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
