// Figures:
// - "x_realtime": seconds of audio the detector goes through per second, one hour of
//   audio with a model that answers at once (target: at least 5000);
// - "vs_toolkit": the Cohere log-mel's throughput over 35 s ÷ the toolkit's mel front
//   end's (FFT 512, hop 160) in the same run (target: at least 0.5);
// - "vs_cache_copy": the Cohere decoder loop's own work per step ÷ one copy of the 16
//   float16 cache arrays (target: at most 0.25).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/ModelDescription.h"
#include "Platform/Testing/SubstituteModels.h"
#include "Sonorin/ASR/Additional/CoherePipeline.h"
#include "Sonorin/ASR/Additional/VadManager.h"
#include "Sonorin/Shared/AudioLogMel.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"

namespace {

namespace ml = platform::ml;
using ml::MultiArray;
using ml::MultiArrayDataType;

std::vector<float> noise(std::size_t n) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(random);
    return v;
}

testsupport::TempHome& home() {
    static testsupport::TempHome h;
    return h;
}

void BM_VadOneHour(benchmark::State& state) {
    ml::SubstituteModel model;
    const MultiArray probability({1, 1}, MultiArrayDataType::float32);
    const MultiArray hidden({1, 128}, MultiArrayDataType::float32);
    model.predict = [&](const ml::FeatureProvider&, const ml::StateBuffers*) {
        return ml::FeatureMap{{"vad_output", probability}, {"new_hidden_state", hidden}, {"new_cell_state", hidden}};
    };
    testsupport::ScopedSubstituteModel registration("bench-vad", model);
    sonorin::VadManager vad(sonorin::VadConfig::defaults(),
                            ml::Model::load(testsupport::writeSubstituteModel(home().path() / "vad.mlmodelc", "bench-vad")));
    const std::vector<float> hour = noise(3600u * 16000u);
    for (auto _ : state) benchmark::DoNotOptimize(vad.processAudioSamples(hour));
    state.counters["x_realtime"] = benchmark::Counter(3600.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VadOneHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CohereMel35s(benchmark::State& state) {
    sonorin::CohereMelSpectrogram mel({16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 5.96e-08f, 1e-5f});
    const std::vector<float> audio = noise(560000);
    sonorin::AudioMelSpectrogram toolkit(16000, 128, 512, 160, 400);
    // The baseline in the same run, timed between this benchmark's own runs.
    double toolkitMelSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(toolkit.computeFlat(audio));
        toolkitMelSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.ResumeTiming();
        benchmark::DoNotOptimize(mel.compute(audio));
    }
    state.counters["toolkit_ms"] = toolkitMelSeconds / static_cast<double>(state.iterations()) * 1e3;
    // toolkit seconds ÷ own seconds = own throughput ÷ toolkit throughput.
    state.counters["vs_toolkit"] = benchmark::Counter(toolkitMelSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CohereMel35s)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_CohereDecoderStep(benchmark::State& state) {
    // A decoder that answers at once: its caches come back as they went in.
    ml::SubstituteModel model;
    model.description.inputs = {ml::multiArrayFeature("input_id", {1, 1}, MultiArrayDataType::int32),
                                ml::multiArrayFeature("position_id", {1, 1}, MultiArrayDataType::int32),
                                ml::multiArrayFeature("encoder_hidden_states", {1, -1, 1280}),
                                ml::multiArrayFeature("cross_attention_mask", {1, 1, 1, -1}, MultiArrayDataType::float16),
                                ml::multiArrayFeature("attention_mask", {1, 1, 1, -1}, MultiArrayDataType::float16)};
    for (int i = 0; i < 8; ++i)
        for (const char* kind : {"k_cache_", "v_cache_"})
            model.description.inputs.push_back(
                ml::multiArrayFeature(kind + std::to_string(i), {1, 8, 108, 128}, MultiArrayDataType::float16));
    MultiArray logits({1, 1, 16384}, MultiArrayDataType::float16);
    logits.setValue(100, 1.0);
    model.predict = [&](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        ml::FeatureMap out{{"logits", logits}};
        for (int i = 0; i < 8; ++i)
            for (const char* kind : {"k_cache_", "v_cache_"}) {
                const std::string name = kind + std::to_string(i);
                out.emplace(name + "_out", *in.featureValue(name)->multiArrayValue());
            }
        return out;
    };
    testsupport::ScopedSubstituteModel registration("bench-cohere-decoder", model);
    const auto decoder =
        ml::Model::load(testsupport::writeSubstituteModel(home().path() / "dec.mlmodelc", "bench-cohere-decoder"));
    const MultiArray hidden({1, 438, 1280}, MultiArrayDataType::float32);
    // The baseline: one copy of the 16 caches, timed in this run.
    std::vector<MultiArray> from, to;
    for (int i = 0; i < 16; ++i) {
        from.emplace_back(ml::Shape{1, 8, 108, 128}, MultiArrayDataType::float16);
        to.emplace_back(ml::Shape{1, 8, 108, 128}, MultiArrayDataType::float16);
    }
    double copySeconds = 0;
    std::size_t steps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 16; ++i)
            std::memcpy(to[static_cast<std::size_t>(i)].dataPointer(), from[static_cast<std::size_t>(i)].dataPointer(),
                        from[static_cast<std::size_t>(i)].count() * 2);
        benchmark::ClobberMemory();
        copySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.ResumeTiming();
        const auto ids = sonorin::CoherePipeline::decodeCacheExternal(
            hidden, 438, sonorin::CohereAsrConfig::Language::english, 98, 1.1f, 3, *decoder, true);
        benchmark::DoNotOptimize(ids);
        steps += 108;
    }
    state.counters["copy_us"] = copySeconds / static_cast<double>(state.iterations()) * 1e6;
    // (own seconds ÷ steps) ÷ (copy seconds ÷ iterations), with 108 steps an iteration.
    state.counters["vs_cache_copy"] =
        benchmark::Counter(static_cast<double>(steps) / static_cast<double>(state.iterations()) * copySeconds,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CohereDecoderStep)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace
