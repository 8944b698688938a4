// A 48 kHz stereo 16-bit WAV file of 60 s converted to 16 kHz mono samples on one
// thread; a 16 kHz stereo float file of 60 s only read and mixed to mono. "x_realtime" is
// seconds of audio per second of work.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include "Platform/Audio/AudioFile.h"
#include "Sonorin/Shared/AudioConverter.h"

namespace {

namespace fs = std::filesystem;

// StereoFile writes a 60 s two-channel sine WAV to the temp folder, with 440 Hz at 0.4 on the left
// and 660 Hz at 0.3 on the right, and deletes it when destroyed, so each benchmark reads a real
// file from disk.
class StereoFile {
public:
    explicit StereoFile(int rate = 48000, platform::WavSampleFormat format = platform::WavSampleFormat::pcm16) {
        // The name holds the process id and the rate, so files of different rates in one process
        // get different paths, while two objects of the same rate would share one.
        path_ = fs::temp_directory_path() /
                ("sonorin-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rate) + ".wav");
        // Interleaved frames: rate × 60 s × 2 channels, so 5,760,000 floats at 48 kHz.
        std::vector<float> samples(static_cast<std::size_t>(rate) * 60 * 2);
        for (std::size_t i = 0; i < samples.size() / 2; ++i) {
            const float t = static_cast<float>(i) / static_cast<float>(rate);
            samples[2 * i] = 0.4f * std::sin(2.0f * 3.14159265f * 440.0f * t);
            samples[2 * i + 1] = 0.3f * std::sin(2.0f * 3.14159265f * 660.0f * t);
        }
        platform::writeWav(path_, samples, rate, 2, format);
    }
    ~StereoFile() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void BM_Stereo48kFileTo16kMono(benchmark::State& state) {
    StereoFile file;
    sonorin::AudioConverter converter;
    for (auto _ : state) {
        // Each iteration opens, reads and converts the whole file, so disk reads count toward the
        // time.
        auto samples = converter.resampleAudioFile(file.path());
        benchmark::DoNotOptimize(samples.data());
    }
    // kIsRate divides by elapsed time and each iteration is 60 s of audio; for example, 10
    // iterations in 2 s of real time give 300.
    state.counters["x_realtime"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Stereo48kFileTo16kMono)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StereoFloat16kFileTo16kMono(benchmark::State& state) {
    // The file is already at the target rate and stored as float32.
    StereoFile file(16000, platform::WavSampleFormat::float32);
    sonorin::AudioConverter converter;
    for (auto _ : state) {
        auto samples = converter.resampleAudioFile(file.path());
        benchmark::DoNotOptimize(samples.data());
    }
    state.counters["x_realtime"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StereoFloat16kFileTo16kMono)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Stereo48kBufferTo16kMono(benchmark::State& state) {
    // The 0.25 fill is overwritten by the next line.
    std::vector<float> interleaved(48000 * 60 * 2, 0.25f);
    // The sine runs over the interleaved index, so the two channels carry the same wave one sample
    // apart.
    for (std::size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = 0.3f * std::sin(0.01f * static_cast<float>(i));
    // The buffer is built once, outside the loop, so only the in-memory conversion is timed, with
    // no file access.
    auto buffer = sonorin::AudioPCMBuffer::fromInterleaved(interleaved, 48000, 2);
    sonorin::AudioConverter converter;
    for (auto _ : state) {
        auto samples = converter.resampleBuffer(buffer);
        benchmark::DoNotOptimize(samples.data());
    }
    state.counters["x_realtime"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Stereo48kBufferTo16kMono)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
