// The recogniser's hot paths against named baselines measured in the same run:
// - DecodingStep: one decoding step's own work (filters with the timestamp rule's
//   log-softmax, greedy sampling, cache column and mask writes) for V = 51864, E = 512,
//   S = 224, beside the same step in numpy (decoding_step.py, float32): "numpy_ratio"
//   is numpy's time over ours.
// - LogitsWork: the filters (suppressed tokens, the timestamp rule) and the greedy
//   sampler of one step over V = 51864 float16 logits, the per-step budget being 50 us:
//   "within_budget" is 50 us over our time.
// - FlacLoad: ten minutes of 44.1 kHz stereo FLAC loaded as 16 kHz mono samples, beside
//   sox doing the same conversion on one thread: "sox_ratio" is sox's time over ours.
// - EnergyVad: energy voice activity and silence chunking of one hour of audio, beside
//   one read of the same samples in the same iterations: "times_read_once" is our time
//   over the read's (the aim is at most 10), "x_realtime" audio seconds per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <span>

#include "Keelward/Hub/CoreMLExtensions.h"
#include "Platform/Audio/AudioFile.h"
#include "Tessaro/Inference/AudioProcessing.h"
#include "Tessaro/Inference/DecodingInputs.h"
#include "Tessaro/Inference/LogitsFilters.h"
#include "Tessaro/Inference/TokenSamplers.h"
#include "Tessaro/Inference/VoiceActivity.h"
#include "bench/Support/CommandOutput.h"

namespace {

using namespace tessaro;
namespace ml = platform::ml;
namespace fs = std::filesystem;

// Build-time folder holding decoding_step.py.
const fs::path kBenchDir = VX_TESSARO_BENCH_DIR;

using benchsupport::commandOutput;

// Runs the numpy script once per process and reads step_seconds from its JSON output. Empty output
// (commandOutput returns nothing when the shell cannot start), a parse error or a missing key all
// throw and give 0.0, which DecodingStep reports as a skip.
double numpyStepSeconds() {
    static const double seconds = [] {
        try {
            auto out = commandOutput("/usr/bin/python3 '" + (kBenchDir / "decoding_step.py").string() + "' 2>/dev/null");
            return nlohmann::json::parse(out).at("step_seconds").get<double>();
        } catch (const std::exception&) {
            return 0.0;
        }
    }();
    return seconds;
}

void DecodingStep(benchmark::State& state) {
    constexpr int V = 51864, E = 512, S = 224;
    SpecialTokens special;
    // The end token and the first special token share 50256.
    special.endToken = 50256;
    special.specialTokenBegin = 50256;
    special.noTimestampsToken = 50362;
    special.timeTokenBegin = 50363;
    // A fixed seed gives the same logits on every run; the standard deviation of 3 spreads them.
    std::mt19937 random(1);
    std::normal_distribution<float> normal(0, 3);
    // The random logits are built once in base; each iteration copies them into logits, because
    // the filters write into the array they are given.
    auto base = keelward::makeMultiArray({1, 1, V}, ml::MultiArrayDataType::float16, ml::Float16(0.0f));
    {
        std::vector<ml::Float16> values(V);
        for (auto& v : values) v = ml::Float16(normal(random));
        base.assign(std::span<const ml::Float16>(values));
    }
    auto logits = keelward::makeMultiArray({1, 1, V}, ml::MultiArrayDataType::float16, ml::Float16(0.0f));
    std::vector<std::shared_ptr<LogitsFiltering>> filters = {
        std::make_shared<SuppressTokensFilter>(std::vector<int>{1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59,
                                                                60, 61, 62, 63, 90, 91, 92, 93}),
        std::make_shared<TimestampRulesFilter>(special, 3, std::nullopt, false)};
    // Temperature 0.0 with the greedy sampler.
    GreedyTokenSampler sampler(0.0f, special.endToken, DecodingOptions{});
    auto f16 = ml::MultiArrayDataType::float16;
    // Key and value caches with S = 224 columns; each step writes one E = 512 column slice into
    // them, 0.5 for keys and -0.5 for values.
    auto key = keelward::makeMultiArray({1, E, 1, S}, f16, ml::Float16(0.0f));
    auto value = keelward::makeMultiArray({1, E, 1, S}, f16, ml::Float16(0.0f));
    auto keySlice = keelward::makeMultiArray({1, E, 1, 1}, f16, ml::Float16(0.5f));
    auto valueSlice = keelward::makeMultiArray({1, E, 1, 1}, f16, ml::Float16(-0.5f));
    DecodingInputs inputs({50257, 50362}, keelward::makeMultiArray({1}, ml::MultiArrayDataType::int32, std::int32_t{0}),
                          keelward::makeMultiArray({1}, ml::MultiArrayDataType::int32, std::int32_t{0}), key, value,
                          keelward::makeMultiArray({S, 8}, f16, ml::Float16(0.0f)),
                          keelward::makeMultiArray({1, S}, ml::MultiArrayDataType::int32, std::int32_t{0}),
                          keelward::makeMultiArray({1, S}, f16, ml::Float16(-10000.0f)));
    // Start token 50257, the no-timestamps token and the first time token, which puts a timestamp
    // last.
    std::vector<int> tokens = {50257, 50362, 50363};
    std::vector<float> logProbs = {0, 0, 0};
    // Two bytes per float16 element: V = 51864 gives 103,728 bytes to restore per step.
    const auto bytes = base.storageSpan() * 2;
    int position = 0;
    for (auto _ : state) {
        // The restore is inside the loop, so the copy counts as part of the step.
        std::memcpy(logits.dataPointer(), base.dataPointer(), bytes);
        for (const auto& f : filters) f->filterLogits(logits, tokens);
        auto result = sampler.update(tokens, logits, logProbs);
        benchmark::DoNotOptimize(result.tokens.back());
        // The cache column at `position` is written, the mask is set at position + 1, and the
        // update flag moves from position to position + 1.
        updateKVCache(inputs.keyCache, keySlice, inputs.valueCache, valueSlice, position);
        inputs.setMask(static_cast<std::size_t>(position + 1), true);
        inputs.setUpdatePosition(static_cast<std::size_t>(position), false);
        inputs.setUpdatePosition(static_cast<std::size_t>(position + 1), true);
        // Wrapping at S - 1 = 223 keeps position + 1 at most 223, the last of the 224 columns:
        // from 222 the step writes the mask at 223, then position returns to 0.
        position = (position + 1) % (S - 1);
    }
    // The script runs after the timed loop, so its run stays out of the measured time.
    double numpy = numpyStepSeconds();
    if (!(numpy > 0)) {
        state.SkipWithError("numpy's decoding step (decoding_step.py) did not run");
        return;
    }
    // With kIsIterationInvariantRate, 1.0 becomes iterations / time, and kInvert turns that into
    // seconds per step.
    state.counters["step_seconds"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
    state.counters["numpy_step_seconds"] = numpy;
    // numpy × iterations / time: numpy's step time over ours, above 1 when this code is faster.
    state.counters["numpy_ratio"] = benchmark::Counter(numpy, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(DecodingStep)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The filter and sampler part of DecodingStep alone, with no cache or mask writes.
void LogitsWork(benchmark::State& state) {
    constexpr int V = 51864;
    SpecialTokens special;
    special.endToken = 50256;
    special.specialTokenBegin = 50256;
    special.noTimestampsToken = 50362;
    special.timeTokenBegin = 50363;
    std::mt19937 random(1);
    std::normal_distribution<float> normal(0, 3);
    std::vector<ml::Float16> values(V);
    for (auto& v : values) v = ml::Float16(normal(random));
    auto base = keelward::makeMultiArray({1, 1, V}, ml::MultiArrayDataType::float16, ml::Float16(0.0f));
    base.assign(std::span<const ml::Float16>(values));
    auto logits = keelward::makeMultiArray({1, 1, V}, ml::MultiArrayDataType::float16, ml::Float16(0.0f));
    std::vector<std::shared_ptr<LogitsFiltering>> filters = {
        std::make_shared<SuppressTokensFilter>(std::vector<int>{1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59,
                                                                60, 61, 62, 63, 90, 91, 92, 93}),
        std::make_shared<TimestampRulesFilter>(special, 3, std::nullopt, false)};
    GreedyTokenSampler sampler(0.0f, special.endToken, DecodingOptions{});
    // A text token last: the timestamp rule runs its whole check.
    std::vector<int> tokens = {50257, 50362, 50363, 400};
    // One log-probability per token, matching the four tokens above.
    std::vector<float> logProbs = {0, 0, 0, 0};
    const auto bytes = base.storageSpan() * 2;
    for (auto _ : state) {
        std::memcpy(logits.dataPointer(), base.dataPointer(), bytes);
        for (const auto& f : filters) f->filterLogits(logits, tokens);
        auto result = sampler.update(tokens, logits, logProbs);
        benchmark::DoNotOptimize(result.tokens.back());
    }
    // 50 µs × iterations / time: the budget over our per-step time, at least 1 when a step fits
    // within 50 µs.
    state.counters["within_budget"] =
        benchmark::Counter(50e-6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(LogitsWork)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Built once per process; a ten-minutes.flac left in the temporary folder by an earlier run is
// reused as it stands.
const fs::path& flacFile() {
    static const fs::path path = [] {
        auto folder = fs::temp_directory_path() / "tessaro-bench";
        fs::create_directories(folder);
        auto flac = folder / "ten-minutes.flac";
        if (!fs::exists(flac)) {
            // 44100 × 600 = 26,460,000 stereo frames, stored interleaved as 52,920,000 floats:
            // left is a 220 Hz tone at 0.3, right a 330 Hz tone at 0.2, each with noise.
            const std::size_t frames = 44100 * 600;
            std::vector<float> samples(frames * 2);
            std::mt19937 random(3);
            std::normal_distribution<float> noise(0, 0.02f);
            for (std::size_t i = 0; i < frames; ++i) {
                float t = static_cast<float>(i) / 44100.0f;
                samples[2 * i] = 0.3f * std::sin(2 * 3.14159265f * 220.0f * t) + noise(random);
                samples[2 * i + 1] = 0.2f * std::sin(2 * 3.14159265f * 330.0f * t) + noise(random);
            }
            auto wav = folder / "ten-minutes.wav";
            platform::writeWav(wav, samples, 44100, 2);
            // sox's output is ignored; FlacLoad judges success by whether the FLAC file exists.
            commandOutput("sox '" + wav.string() + "' '" + flac.string() + "' 2>/dev/null");
            // Only the FLAC file is kept, since it is the file being measured.
            fs::remove(wav);
        }
        return flac;
    }();
    return path;
}

// Times one single-threaded sox conversion to 16 kHz mono float32 written to /dev/null, process
// start included; a non-zero exit gives 0.0, which FlacLoad reports as a skip.
double soxSeconds() {
    static const double seconds = [] {
        auto start = std::chrono::steady_clock::now();
        int rc = std::system(("sox --single-threaded '" + flacFile().string() +
                              "' -t f32 -r 16000 -c 1 /dev/null 2>/dev/null")
                                 .c_str());
        if (rc != 0) return 0.0;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }();
    return seconds;
}

void FlacLoad(benchmark::State& state) {
    if (!fs::exists(flacFile())) {
        state.SkipWithError("sox could not make the FLAC file");
        return;
    }
    // sox runs before the timed loop, and once per process through the static.
    double sox = soxSeconds();
    if (!(sox > 0)) {
        state.SkipWithError("sox could not decode the FLAC file");
        return;
    }
    for (auto _ : state) {
        auto buffer = AudioProcessor::loadAudio(flacFile());
        benchmark::DoNotOptimize(buffer.frameLength());
    }
    state.counters["sox_seconds"] = sox;
    // sox × iterations / time: sox's time over our per-load time.
    state.counters["sox_ratio"] = benchmark::Counter(sox, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(FlacLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Reads every sample once (a sum in eight lanes, which the compiler vectorises): the
// least any pass over the recording costs.
float readOnce(std::span<const float> samples) {
    // Eight separate sums break the chain of additions so the loop can vectorise; the tail loop
    // takes sizes that are not a multiple of 8, so 13 samples go 8 into the lanes and 5 into the
    // tail.
    float lanes[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= samples.size(); i += 8)
        for (std::size_t j = 0; j < 8; ++j) lanes[j] += samples[i + j];
    float sum = 0.0f;
    for (float lane : lanes) sum += lane;
    for (; i < samples.size(); ++i) sum += samples[i];
    return sum;
}

void EnergyVad(benchmark::State& state) {
    // 16000 × 3600 = 57,600,000 samples, one hour at 16 kHz.
    const std::size_t samples = 16000ull * 3600;
    std::vector<float> audio(samples, 0.0f);
    std::mt19937 random(5);
    std::normal_distribution<float> speech(0, 0.2f);
    // Seven seconds of speech, then one of silence.
    for (std::size_t i = 0; i < samples; ++i)
        if ((i / 16000) % 8 != 7) audio[i] = speech(random);
    VADAudioChunker chunker;
    EnergyVAD vad;
    // Each iteration reads the hour once, then detects and chunks it: the two interleave,
    // so that both see the same machine.
    double readSeconds = 0, vadSeconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(readOnce(audio));
        auto read = std::chrono::steady_clock::now();
        auto decisions = vad.voiceActivity(audio);
        // 480000 is 30 s of 16 kHz samples.
        auto chunks = chunker.chunkAll(audio, 480000, std::nullopt);
        benchmark::DoNotOptimize(decisions.size() + chunks.size());
        auto done = std::chrono::steady_clock::now();
        readSeconds += std::chrono::duration<double>(read - start).count();
        vadSeconds += std::chrono::duration<double>(done - read).count();
        // With UseManualTime, the reported time is only detection plus chunking; the read stays
        // out of it.
        state.SetIterationTime(std::chrono::duration<double>(done - read).count());
    }
    // 3600 × iterations / manual time: hours of audio handled per second, in seconds.
    state.counters["x_realtime"] = benchmark::Counter(3600.0, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["read_once_ms"] = 1000.0 * readSeconds / static_cast<double>(state.iterations());
    // The ratio of totals across all iterations, both measured in the same iterations.
    state.counters["times_read_once"] = vadSeconds / readSeconds;
}
BENCHMARK(EnergyVad)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace
