// What the input tap adds to each event it passes on: from the record written into the
// source pipe to the same record read back from the pass-through pipe, through the tap
// thread's decoding, the shortcut decision and the re-emission (target: 99th percentile
// at most 50 µs). Reported as counters p50_us, p99_us and max_us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Input/EvdevTap.h"
#include "Voxelle/Input/EventTapManager.h"

using namespace voxelle;

namespace {

input_event record(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event e;
    std::memset(&e, 0, sizeof e);
    e.type = type;
    e.code = code;
    e.value = value;
    return e;
}

void readExactly(int fd, void* into, std::size_t n) {
    auto* p = static_cast<char*>(into);
    while (n) {
        auto got = read(fd, p, n);
        if (got <= 0) return;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
}

void runLatency(benchmark::State& state, bool keys) {
    platform::TestMainQueue queue;
    platform::EvdevTap::Options o;
    o.useDevices = false;
    auto tapOwned = std::make_unique<platform::EvdevTap>(o);
    auto* tap = tapOwned.get();
    EventTapManager manager(queue, platform::Clock::system(), std::move(tapOwned));
    manager.updateBindings({{Shortcut{{2}, Shortcut::Trigger::key(49)}, TriggerMode::combined, DictationMode::standard},
                            {Shortcut{{}, Shortcut::Trigger::mouseButton(3)}, TriggerMode::hold, DictationMode::standard}},
                           {Shortcut{{}, Shortcut::Trigger::key(53)}});
    manager.start();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    tap->addSource(in[0], out[1], "bench");

    std::vector<double> micros;
    micros.reserve(1 << 20);
    int i = 0;
    for (auto _ : state) {
        // A key of no shortcut (pressed, then released), or a mouse motion.
        input_event batch[2] = {keys ? record(EV_KEY, KEY_A, (i++ & 1) ? 0 : 1) : record(EV_REL, REL_X, 1),
                                record(EV_SYN, SYN_REPORT, 0)};
        input_event back[2];
        auto t0 = std::chrono::steady_clock::now();
        [[maybe_unused]] auto w = write(in[1], batch, sizeof batch);
        readExactly(out[0], back, sizeof back);
        auto t1 = std::chrono::steady_clock::now();
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    close(in[1]);
    close(out[0]);
    manager.stop();
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = micros.back();
    state.SetItemsProcessed(state.iterations());
}

void BM_TapPassThroughKey(benchmark::State& state) { runLatency(state, true); }
void BM_TapPassThroughMotion(benchmark::State& state) { runLatency(state, false); }
BENCHMARK(BM_TapPassThroughKey)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_TapPassThroughMotion)->Iterations(20000)->UseRealTime();

}  // namespace
