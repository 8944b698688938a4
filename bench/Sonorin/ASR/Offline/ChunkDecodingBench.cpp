// The long-audio road of the offline recogniser with substitute models:
// - parallel chunk decoding with a CPU-bound encoder, 1 worker against 4 (same output);
// - decoding overhead per encoder frame with models that return at once, over 3 minutes;
// - peak memory while transcribing a long file through the disk-backed source.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <ctime>
#include <thread>
#include <unistd.h>

#include "Platform/Audio/AudioFile.h"
#include "Platform/Log/Log.h"
#include "Sonorin/ASR/Offline/AsrManager.h"
#include "Sonorin/Shared/ANEMemory.h"
#include "tests/Support/SubstituteParakeet.h"

namespace {

using namespace sonorin;
namespace fs = std::filesystem;

constexpr int kBlank = 8192;

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
// CPU seconds of the whole process (every thread).
double processCpuSeconds() { return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }
double threadCpuSeconds() { return cpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

// Log entries are dropped: the benchmarks measure decoding, not logging.
class NullSink final : public platform::LogSink {
public:
    void write(const platform::LogEntry&) override {}
    std::vector<platform::LogEntry> read(const std::string&, platform::LogLevel, std::size_t) const override {
        return {};
    }
};

// Words 1, 2, 3, ... in every third frame of `seconds` of audio (numbered in order, as
// the word joint expects; 30 minutes hold 7500 of them).
std::vector<float> wordAudio(double seconds) {
    const auto total = static_cast<long long>(seconds * 16000);
    std::vector<int> frames, tokens;
    int token = 1;
    for (long long f = 1; f <= total / 1280 - 3; f += 3) {
        frames.push_back(static_cast<int>(f));
        tokens.push_back(1 + (token++ - 1) % 8000);
    }
    return testsupport::wordRecording(total, frames, tokens);
}

struct Setup {
    std::unique_ptr<testsupport::SubstituteParakeet> toy;
    AsrModels models;

    Setup(const std::string& name, long long encoderWork) {
        platform::setLogSink(std::make_shared<NullSink>());
        testsupport::SubstituteParakeet::Options o;
        o.joint = testsupport::wordJoint(kBlank);
        o.encoderWork = encoderWork;
        toy = std::make_unique<testsupport::SubstituteParakeet>(name, o);
        models = toy->load(AsrModelVersion::v3, testsupport::wordVocabulary(1, 8000));
    }
};

ASRConfig withWorkers(int workers) {
    ASRConfig c;
    c.parallelChunkConcurrency = workers;
    return c;
}

// About 40 ms of arithmetic per encoder call: the encoder dominates, as on a real CPU.
constexpr long long kCpuBoundEncoderWork = 40'000'000;

void parallelChunkDecoding(benchmark::State& state) {
    static Setup setup("Parallel", kCpuBoundEncoderWork);
    static const std::vector<float> audio = wordAudio(180);
    static std::string reference;
    const int workers = static_cast<int>(state.range(0));
    AsrManager manager(withWorkers(workers), setup.models);
    for (auto _ : state) {
        TdtDecoderState decoderState = TdtDecoderState::make(2);
        const ASRResult result = manager.transcribe(audio, decoderState);
        if (reference.empty()) reference = result.text;
        if (result.text != reference) state.SkipWithError("the output depends on the worker count");
        benchmark::DoNotOptimize(result.text.data());
    }
    state.counters["xRealTime"] =
        benchmark::Counter(180.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
    state.counters["peakConcurrentEncoders"] = setup.toy->peakConcurrentEncoders();
}
BENCHMARK(parallelChunkDecoding)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// CPU seconds the model layer adds to one call of each model (input checks, output
// backings, result), beside the model's own body: measured on calls with the inputs and
// backings the recogniser gives each model.
struct ModelLayerCosts {
    double preprocessor = 0, encoder = 0, decoder = 0, joint = 0;
};

ModelLayerCosts measureModelLayer(const Setup& setup) {
    using namespace platform::ml;
    const AsrModels& models = setup.models;
    ModelLayerCosts costs;
    // Thread CPU of `n` calls minus the time spent inside the model bodies, per call.
    auto perCall = [&](int n, const std::function<void()>& call) {
        call();
        const double bodies = setup.toy->bodySeconds();
        const double start = threadCpuSeconds();
        for (int i = 0; i < n; ++i) call();
        const double total = threadCpuSeconds() - start;
        return (total - (setup.toy->bodySeconds() - bodies)) / n;
    };
    MultiArray signal({1, 240000}, MultiArrayDataType::float32);
    MultiArray length({1}, MultiArrayDataType::int32);
    length.setValue(0, 240000);
    const DictionaryFeatureProvider audio(FeatureMap{{"audio_signal", signal}, {"audio_length", length}});
    const PredictionOptions none;
    costs.preprocessor = perCall(40, [&] { benchmark::DoNotOptimize(models.preprocessor->prediction(audio, none)); });
    const DictionaryFeatureProvider mel = models.preprocessor->prediction(audio, none);
    costs.encoder = perCall(40, [&] { benchmark::DoNotOptimize(models.encoder->prediction(mel, none)); });

    TdtDecoderState state = TdtDecoderState::make(2);
    MultiArray targets({1, 1}, MultiArrayDataType::int32), targetLength({1}, MultiArrayDataType::int32);
    targetLength.setValue(0, 1);
    PredictionOptions decoderOptions;
    costs.decoder = perCall(4000, [&] {
        const DictionaryFeatureProvider in(FeatureMap{{"targets", targets}, {"target_length", targetLength},
                                                      {"h_in", state.hiddenState}, {"c_in", state.cellState}});
        decoderOptions.outputBackings = {{"h_out", state.hiddenState}, {"c_out", state.cellState}};
        benchmark::DoNotOptimize(models.decoder->prediction(in, decoderOptions));
    });

    const MultiArray encoderStep = ANEMemoryUtils::createAlignedArray({1, 1024, 1}, MultiArrayDataType::float32, true);
    const MultiArray decoderStep = ANEMemoryUtils::createAlignedArray({1, 640, 1}, MultiArrayDataType::float32, true);
    const ReusableJointInputProvider provider(encoderStep, decoderStep);
    const MultiArray token({1, 1, 1}, MultiArrayDataType::int32), probability({1, 1, 1}, MultiArrayDataType::float32),
        duration({1, 1, 1}, MultiArrayDataType::int32);
    PredictionOptions jointOptions;
    costs.joint = perCall(20000, [&] {
        jointOptions.outputBackings = {{"token_id", token}, {"token_prob", probability}, {"duration", duration}};
        benchmark::DoNotOptimize(models.joint->prediction(provider, jointOptions));
    });
    return costs;
}

// Everything but the model calls: input preparation, the greedy loop, chunk scheduling,
// merging and the result, per encoder frame of the recording. The model calls are the
// CPU time inside the model bodies during the run plus the model layer's cost per call
// (measured above, in the same run) times the calls made.
void decodingOverheadPerFrame(benchmark::State& state) {
    static Setup setup("Overhead", 0);
    static const std::vector<float> audio = wordAudio(180);
    AsrManager manager(withWorkers(1), setup.models);
    const double frames = 180.0 / 0.08;
    double cpu = 0;
    for (auto _ : state) {
        const double before = processCpuSeconds();
        TdtDecoderState decoderState = TdtDecoderState::make(2);
        const ASRResult result = manager.transcribe(audio, decoderState);
        benchmark::DoNotOptimize(result.text.data());
        cpu += processCpuSeconds() - before;
    }
    const double runs = static_cast<double>(state.iterations());
    const double windows = setup.toy->encoderCalls();
    const double decoderCalls = setup.toy->decoderCalls();
    const double jointCalls = setup.toy->jointCalls();
    const double bodies = setup.toy->bodySeconds();
    const ModelLayerCosts layer = measureModelLayer(setup);
    const double modelCpu = bodies + windows * (layer.preprocessor + layer.encoder) + decoderCalls * layer.decoder +
                            jointCalls * layer.joint;
    state.counters["frames"] = frames;
    state.counters["windowsPerRun"] = windows / runs;
    state.counters["jointCallsPerFrame"] = jointCalls / (frames * runs);
    state.counters["cpuPerFrame_us"] = cpu * 1e6 / (frames * runs);
    state.counters["modelCallsPerFrame_us"] = modelCpu * 1e6 / (frames * runs);
    state.counters["overheadPerFrame_us"] = (cpu - modelCpu) * 1e6 / (frames * runs);
    state.counters["perFrame"] = benchmark::Counter(frames * runs, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(decodingOverheadPerFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same greedy loop on one window, without chunking: the decoder alone.
void greedyDecodingPerFrame(benchmark::State& state) {
    static Setup setup("Greedy", 0);
    static const std::vector<float> audio = wordAudio(15);
    AsrManager manager(withWorkers(1), setup.models);
    std::vector<float> window = audio;
    window.resize(240000, 0.0f);
    const double frames = 187;
    double cpu = 0;
    for (auto _ : state) {
        const double before = processCpuSeconds();
        TdtDecoderState decoderState = TdtDecoderState::make(2);
        auto inference = manager.executeMLInferenceWithTimings(window, decoderState,
                                                               {.originalLength = 240000, .isLastChunk = true});
        benchmark::DoNotOptimize(inference.hypothesis.ySequence.data());
        cpu += processCpuSeconds() - before;
    }
    state.counters["cpuPerFrame_us"] = cpu * 1e6 / (frames * static_cast<double>(state.iterations()));
    state.counters["perFrame"] = benchmark::Counter(frames * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(greedyDecodingPerFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- memory

long long statusKilobytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
    return -1;
}

// Transcribes `minutes` of audio from a WAV file through the disk-backed source with
// four workers, sampling the resident anonymous memory while it runs.
void peakMemoryDiskBacked(benchmark::State& state) {
    static Setup setup("Memory", 0);
    const double minutes = static_cast<double>(state.range(0));
    const fs::path folder = fs::temp_directory_path() / ("voxelle-offline-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path file = folder / "long.wav";
    {
        const std::vector<float> audio = wordAudio(minutes * 60);
        platform::writeWav(file, audio, 16000, 1);
    }
    AsrManager manager(withWorkers(4), setup.models);
    long long peakAnon = 0, peakHwm = 0, baseAnon = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM
        baseAnon = statusKilobytes("RssAnon");
        std::atomic<bool> running{true};
        long long sampled = 0;
        std::thread sampler([&] {
            while (running.load()) {
                sampled = std::max(sampled, statusKilobytes("RssAnon"));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        TdtDecoderState decoderState = TdtDecoderState::make(2);
        const ASRResult result = manager.transcribeDiskBacked(file, decoderState);
        running = false;
        sampler.join();
        benchmark::DoNotOptimize(result.text.data());
        peakAnon = std::max(peakAnon, sampled);
        peakHwm = std::max(peakHwm, statusKilobytes("VmHWM"));
    }
    state.counters["peakRssAnonMB"] = static_cast<double>(peakAnon) / 1024.0;
    state.counters["growthRssAnonMB"] = static_cast<double>(peakAnon - baseAnon) / 1024.0;
    state.counters["VmHWM_MB"] = static_cast<double>(peakHwm) / 1024.0;
    std::error_code ec;
    fs::remove_all(folder, ec);
}
BENCHMARK(peakMemoryDiskBacked)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
