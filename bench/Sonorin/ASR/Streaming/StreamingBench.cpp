// Work the streaming recognisers do outside their model calls, with substitute models
// whose bodies are timed and subtracted: the end-of-utterance recogniser on 160 ms
// chunks and the English Nemotron recogniser on 1120 ms chunks. The counter
// "realtime" is seconds of audio per second of that work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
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

// Each round loads a fresh recogniser from `folder` and streams `audio` through it in
// pieces of `piece` samples; the substitute models' own time is left out.
template <class Models, class MakeManager>
void streamRounds(benchmark::State& state, const Models& models, const fs::path& folder, const std::vector<float>& audio,
                  std::size_t piece, MakeManager makeManager) {
    double audioSeconds = 0, workSeconds = 0;
    for (auto _ : state) {
        const auto m = makeManager();
        m->loadModels(folder);
        const double bodyBefore = models.bodySeconds();
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < audio.size(); i += piece) {
            m->appendAudio(AudioPCMBuffer::mono(std::vector<float>(audio.begin() + i, audio.begin() + std::min(audio.size(), i + piece)), 16000));
            m->processBufferedAudio();
        }
        benchmark::DoNotOptimize(m->finish());
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        workSeconds += elapsed - (models.bodySeconds() - bodyBefore);
        audioSeconds += static_cast<double>(audio.size()) / 16000.0;
    }
    state.counters["realtime"] = audioSeconds / workSeconds;
    fs::remove_all(folder);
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
    streamRounds(state, models, folder, testsupport::SubstituteEou::recording(slots, 640), 1280, [] {
        return std::make_unique<StreamingEouAsrManager>(platform::ml::ModelConfiguration{}, StreamingChunkSize::ms160, 1280, false);
    });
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
    streamRounds(state, models, folder, testsupport::wordRecording(60 * 16000, frames, tokens), 17920, [] {
        return std::make_unique<StreamingNemotronAsrManager>(std::nullopt, NemotronChunkSize::ms1120);
    });
}
BENCHMARK(BM_NemotronChunks1120ms)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
