// Log-mel spectrogram (16 kHz, n_fft 512, hop 160, window 400, 128 mels) of 60 s of
// audio on one thread. "x_realtime" is seconds of audio per second of work.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "Sonorin/Shared/AudioLogMel.h"

namespace {

// 960,000 samples, which is 60 s at 16 kHz, of a 440 Hz sine at 0.4 plus uniform noise within
// ±0.05; the fixed seed 3 makes every call return the same audio.
std::vector<float> sixtySeconds() {
    std::vector<float> audio(16000 * 60);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.4f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f) + noise(rng);
    return audio;
}

void BM_LogMelFlat60s(benchmark::State& state) {
    const auto audio = sixtySeconds();
    // Both benchmarks use the same constructor arguments, so they differ only in which compute
    // call runs.
    sonorin::AudioMelSpectrogram mel(16000, 128, 512, 160, 400);
    for (auto _ : state) {
        auto r = mel.computeFlat(audio);
        // DoNotOptimize on the mel data keeps the result from being discarded.
        benchmark::DoNotOptimize(r.mel.data());
    }
    // Each iteration covers 60 s of audio, so the rate counter gives audio seconds per wall-clock
    // second.
    state.counters["x_realtime"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogMelFlat60s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogMelTransposed60s(benchmark::State& state) {
    const auto audio = sixtySeconds();
    sonorin::AudioMelSpectrogram mel(16000, 128, 512, 160, 400);
    for (auto _ : state) {
        auto r = mel.computeFlatTransposed(audio);
        benchmark::DoNotOptimize(r.mel.data());
    }
    state.counters["x_realtime"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogMelTransposed60s)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
