// Whole-file reads of 32-bit float WAV files of 60 s, as file transcription and playback
// take them: every sample is decoded and checked. "x_realtime" is seconds of audio per
// second of work.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include "Platform/Audio/AudioFile.h"

namespace {

namespace fs = std::filesystem;

constexpr double kSeconds = 60;

class FloatFile {
public:
    FloatFile(int rate, int channels) {
        path_ = fs::temp_directory_path() /
                ("platform-audio-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rate) + ".wav");
        std::vector<float> samples(static_cast<std::size_t>(rate * kSeconds) * static_cast<std::size_t>(channels));
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.4f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / static_cast<float>(rate));
        platform::writeWav(path_, samples, rate, channels, platform::WavSampleFormat::float32);
    }
    ~FloatFile() {
        std::error_code ec;
        fs::remove(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void BM_ReadFloatFileWhole(benchmark::State& state) {
    const FloatFile file(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        auto data = platform::readAudioFile(file.path());
        benchmark::DoNotOptimize(data.samples.data());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadFloatFileWhole)->Args({16000, 1})->Args({48000, 2})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
