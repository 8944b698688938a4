// Streaming capture conversion: 48 kHz stereo in blocks of 4096 frames (what a capture
// callback delivers) to 16 kHz mono, as the recorder does it; and a whole file's mono
// samples converted in one call, as file transcription does it, from rates below 16 kHz
// (where the output outgrows the input). The "x_realtime" counter is seconds of audio
// converted per second of one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "Platform/Audio/ChannelMix.h"
#include "Platform/Audio/Resampler.h"

namespace {

constexpr double kFromRate = 48000;
constexpr double kToRate = 16000;
constexpr std::size_t kBlockFrames = 4096;
constexpr std::size_t kSeconds = 10;

std::vector<float> stereoInput() {
    std::vector<float> s(static_cast<std::size_t>(kFromRate) * kSeconds * 2);
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i < s.size() / 2; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / kFromRate;
        s[2 * i] = static_cast<float>(0.4 * std::sin(2 * 3.14159265358979 * 440 * t));
        s[2 * i + 1] = static_cast<float>(0.1 * (static_cast<double>(noise) / 4294967296.0 - 0.5));
    }
    return s;
}

// Downmix each block, then resample the mono stream.
void BM_Stream48kStereoTo16kMono_DownmixFirst(benchmark::State& state) {
    const auto input = stereoInput();
    const auto quality = static_cast<platform::ResampleQuality>(state.range(0));
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(kToRate) * kSeconds + 1024);
    for (auto _ : state) {
        platform::StreamingResampler stream(kFromRate, kToRate, 1, quality);
        out.clear();
        for (std::size_t at = 0; at < input.size(); at += kBlockFrames * 2) {
            const std::size_t n = std::min(kBlockFrames * 2, input.size() - at);
            const auto mono = platform::downmixToMono(std::span<const float>(input).subspan(at, n), 2);
            stream.push(mono, out);
        }
        const auto tail = stream.flush();
        out.insert(out.end(), tail.begin(), tail.end());
        benchmark::DoNotOptimize(out.data());
    }
    const double audioSeconds = static_cast<double>(state.iterations()) * static_cast<double>(kSeconds);
    state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Stream48kStereoTo16kMono_DownmixFirst)
    ->Arg(static_cast<int>(platform::ResampleQuality::high))
    ->Arg(static_cast<int>(platform::ResampleQuality::veryHigh))
    ->Arg(static_cast<int>(platform::ResampleQuality::medium))
    ->Unit(benchmark::kMillisecond);

// Resample both channels, then downmix: twice the filter work, for comparison.
void BM_Stream48kStereoTo16kMono_ResampleFirst(benchmark::State& state) {
    const auto input = stereoInput();
    std::vector<float> stereo;
    std::vector<float> out;
    for (auto _ : state) {
        platform::StreamingResampler stream(kFromRate, kToRate, 2);
        out.clear();
        for (std::size_t at = 0; at < input.size(); at += kBlockFrames * 2) {
            const std::size_t n = std::min(kBlockFrames * 2, input.size() - at);
            stereo.clear();
            stream.push(std::span<const float>(input).subspan(at, n), stereo);
            const auto mono = platform::downmixToMono(stereo, 2);
            out.insert(out.end(), mono.begin(), mono.end());
        }
        const auto tail = platform::downmixToMono(stream.flush(), 2);
        out.insert(out.end(), tail.begin(), tail.end());
        benchmark::DoNotOptimize(out.data());
    }
    const double audioSeconds = static_cast<double>(state.iterations()) * static_cast<double>(kSeconds);
    state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Stream48kStereoTo16kMono_ResampleFirst)->Unit(benchmark::kMillisecond);

// A minute of mono audio at the given rate to 16 kHz in one call.
void BM_OneMinuteTo16kInOneCall(benchmark::State& state) {
    const auto rate = static_cast<double>(state.range(0));
    constexpr std::size_t kMinute = 60;
    std::vector<float> input(static_cast<std::size_t>(rate) * kMinute);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<float>(0.4 * std::sin(2 * 3.14159265358979 * 300 * static_cast<double>(i) / rate));
    for (auto _ : state) {
        auto out = platform::resample(input, 1, rate, kToRate);
        benchmark::DoNotOptimize(out.data());
    }
    const double audioSeconds = static_cast<double>(state.iterations()) * static_cast<double>(kMinute);
    state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OneMinuteTo16kInOneCall)->Arg(1000)->Arg(8000)->Arg(44100)->Unit(benchmark::kMillisecond);

}  // namespace
