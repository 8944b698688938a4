// Work the streaming recognisers do outside their model calls, with substitute models
// whose bodies are timed and subtracted: the end-of-utterance recogniser on 160 ms
// chunks and the English Nemotron recogniser on 1120 ms chunks. The counter
// "realtime" is seconds of audio per second of that work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <unistd.h>

#include "Platform/Log/Log.h"
#include "Sonorin/ASR/Streaming/StreamingEouAsrManager.h"
#include "Sonorin/ASR/Streaming/StreamingNemotronAsrManager.h"
#include "tests/Support/SubstituteEou.h"
#include "tests/Support/SubstituteNemotron.h"
#include "tests/Support/SubstituteParakeet.h"

namespace {

using namespace sonorin;
namespace fs = std::filesystem;

class NullSink final : public platform::LogSink {
public:
    void write(const platform::LogEntry&) override {}
    std::vector<platform::LogEntry> read(const std::string&, platform::LogLevel, std::size_t) const override {
        return {};
    }
};

fs::path scratch(const std::string& name) {
    fs::path p = fs::temp_directory_path() / ("vx-stream-bench-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(p);
    return p;
}

void BM_EouChunks160ms(benchmark::State& state) {
    platform::setLogSink(std::make_shared<NullSink>());
    testsupport::SubstituteEou::Options options;
    options.passCachesThrough = true;
    testsupport::SubstituteEou models("Bench", options);
    const fs::path folder = scratch("eou");
    models.writeFolder(folder);
    std::vector<int> slots;
    for (int i = 0; i < 500; ++i) slots.push_back(i % 5 == 0 ? 0 : 1 + i % 30);  // 20 s of words and pauses
    const auto audio = testsupport::SubstituteEou::recording(slots, 640);
    double audioSeconds = 0, workSeconds = 0;
    for (auto _ : state) {
        StreamingEouAsrManager m({}, StreamingChunkSize::ms160, 1280, false);
        m.loadModels(folder);
        const double bodyBefore = models.bodySeconds();
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < audio.size(); i += 1280) {
            m.appendAudio(AudioPCMBuffer::mono(std::vector<float>(audio.begin() + i, audio.begin() + std::min(audio.size(), i + 1280)), 16000));
            m.processBufferedAudio();
        }
        benchmark::DoNotOptimize(m.finish());
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        workSeconds += elapsed - (models.bodySeconds() - bodyBefore);
        audioSeconds += static_cast<double>(audio.size()) / 16000.0;
    }
    state.counters["realtime"] = audioSeconds / workSeconds;
    fs::remove_all(folder);
}
BENCHMARK(BM_EouChunks160ms)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NemotronChunks1120ms(benchmark::State& state) {
    platform::setLogSink(std::make_shared<NullSink>());
    testsupport::SubstituteNemotron models("Bench");
    const fs::path folder = scratch("nemotron");
    models.writeFolder(folder, true);
    std::vector<int> frames, tokens;
    for (int f = 1; f < 60 * 1000 / 80; f += 3) {
        frames.push_back(f);
        tokens.push_back(1 + f % 60);
    }
    const auto audio = testsupport::wordRecording(60 * 16000, frames, tokens);
    double audioSeconds = 0, workSeconds = 0;
    for (auto _ : state) {
        StreamingNemotronAsrManager m(std::nullopt, NemotronChunkSize::ms1120);
        m.loadModels(folder);
        const double bodyBefore = models.bodySeconds();
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < audio.size(); i += 17920) {
            m.appendAudio(AudioPCMBuffer::mono(std::vector<float>(audio.begin() + i, audio.begin() + std::min(audio.size(), i + 17920)), 16000));
            m.processBufferedAudio();
        }
        benchmark::DoNotOptimize(m.finish());
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        workSeconds += elapsed - (models.bodySeconds() - bodyBefore);
        audioSeconds += static_cast<double>(audio.size()) / 16000.0;
    }
    state.counters["realtime"] = audioSeconds / workSeconds;
    fs::remove_all(folder);
}
BENCHMARK(BM_NemotronChunks1120ms)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
