// The three diarization hot paths, each over one hour of audio with substitute models
// that answer at once, so that the figure is the diarizers' own work. "x_realtime" is
// seconds of audio per second of work.
//   ChunkedDiarizer: 1 hour, 20 speakers, 10 s windows.
//   SortformerStreaming: fast preset, fed in 100 ms pieces (features, cache and FIFO
//     update, timeline).
//   DiarizationDER: two 1-hour annotations of 8 speakers, 10 ms frames, 0.5 s collar.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

#include "Platform/Testing/SubstituteModels.h"
#include "Sonorin/Diarization/Online/DiarizationDER.h"
#include "Sonorin/Diarization/Online/DiarizerManager.h"
#include "Sonorin/Diarization/Streaming/SortformerDiarizer.h"

namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;

constexpr double hourSeconds = 3600.0;

// The folder is unique to this process id. Its coremldata.bin holds the registry's compiled marker
// for `name`, which ties the folder to the substitute registered under that name.
fs::path writeModel(const std::string& name) {
    fs::path folder = fs::temp_directory_path() / ("sonorin-diar-bench-" + std::to_string(::getpid())) / (name + ".mlmodelc");
    fs::create_directories(folder);
    std::ofstream(folder / "coremldata.bin") << ml::SubstituteModelRegistry::compiledMarker(name);
    return folder;
}

void removeModels() {
    // The error_code overload makes cleanup failures silent instead of throwing.
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("sonorin-diar-bench-" + std::to_string(::getpid())), ec);
}

// Segmentation: a fixed pattern of three local speakers; embedding: one of 20 unit
// vectors chosen by window, so that 20 speakers come and go.
void registerChunkedModels() {
    ml::MultiArray segments({1, 589, 7}, ml::MultiArrayDataType::float32);
    segments.fill(0);
    // Frames 0 to 199 set class 1, 200 to 399 class 2, 400 to 419 class 4 and 420 to 588 class 3.
    // Every window gets this same pattern.
    for (std::size_t f = 0; f < 589; ++f) segments.setValue({0, f, f < 200 ? 1u : f < 400 ? 2u : f < 420 ? 4u : 3u}, 1.0);
    ml::SubstituteModel seg;
    seg.description.inputs = {ml::multiArrayFeature("audio", {1, 1, 160000})};
    seg.description.outputs = {ml::multiArrayFeature("segments", {1, 589, 7})};
    // The same precomputed array is returned for every call, whatever the input.
    seg.predict = [segments](const ml::FeatureProvider&, const ml::StateBuffers*) {
        return ml::FeatureMap{{"segments", ml::FeatureValue(segments)}};
    };
    ml::SubstituteModelRegistry::shared().add("bench-seg", seg);
    // The counter is shared through a pointer, so all calls and all copies of the lambda advance
    // one sequence.
    auto counter = std::make_shared<std::atomic<std::size_t>>(0);
    ml::SubstituteModel emb;
    emb.description.inputs = {ml::multiArrayFeature("waveform", {3, 160000}), ml::multiArrayFeature("mask", {3, 589})};
    emb.description.outputs = {ml::multiArrayFeature("embedding", {3, 256})};
    emb.predict = [counter](const ml::FeatureProvider&, const ml::StateBuffers*) {
        // fetch_add returns the value before the increment, so the first call sees 0.
        std::size_t call = counter->fetch_add(1);
        ml::MultiArray out({3, 256}, ml::MultiArrayDataType::float32);
        out.fill(0);
        // Only row 0 gets a 1, at index ((call / 3) × 7 + call % 3) mod 20. Calls 0, 1 and 2 give
        // 0, 1 and 2; calls 3 to 5 give 7 to 9; call 9 gives 21 mod 20 = 1.
        out.setValue({0, ((call / 3) * 7 + call % 3) % 20}, 1.0);
        return ml::FeatureMap{{"embedding", ml::FeatureValue(out)}};
    };
    ml::SubstituteModelRegistry::shared().add("bench-emb", emb);
}

void BM_ChunkedDiarizer(benchmark::State& state) {
    // The substitute backend is selected before any model is loaded.
    ml::useSubstituteBackend();
    registerChunkedModels();
    auto models = sonorin::DiarizerModels::load(writeModel("bench-seg"), writeModel("bench-emb"), std::nullopt);
    // One hour at 16 kHz of constant 0.1; the substitutes ignore the content.
    std::vector<float> audio(static_cast<std::size_t>(hourSeconds * 16000), 0.1f);
    for (auto _ : state) {
        // A fresh manager each iteration keeps speakers from one run out of the next.
        sonorin::DiarizerManager manager;
        manager.initialize(models);
        auto result = manager.performCompleteDiarization(audio);
        benchmark::DoNotOptimize(result.segments.data());
        state.counters["speakers"] = static_cast<double>(manager.speakerManager.speakerCount());
    }
    // kIsRate divides by elapsed time, and UseRealTime makes that wall time. The counter is thus
    // audio seconds per second of work.
    state.counters["x_realtime"] =
        benchmark::Counter(hourSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    removeModels();
}
BENCHMARK(BM_ChunkedDiarizer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_SortformerStreaming(benchmark::State& state) {
    ml::useSubstituteBackend();
    auto config = sonorin::SortformerConfig::defaults();
    // Outputs of the right sizes, made once: cache + FIFO + chunk frames of predictions.
    ml::SubstituteModel m;
    m.description.inputs = {ml::multiArrayFeature("chunk", {1, 112, 128}),
                            ml::multiArrayFeature("chunk_lengths", {1}, ml::MultiArrayDataType::int32),
                            ml::multiArrayFeature("spkcache", {1, 188, 512}),
                            ml::multiArrayFeature("spkcache_lengths", {1}, ml::MultiArrayDataType::int32),
                            ml::multiArrayFeature("fifo", {1, 40, 512}),
                            ml::multiArrayFeature("fifo_lengths", {1}, ml::MultiArrayDataType::int32)};
    m.description.outputs = {ml::multiArrayFeature("speaker_preds_out", {1, -1, 4}),
                             ml::multiArrayFeature("chunk_pre_encoder_embs_out", {1, -1, 512}),
                             ml::multiArrayFeature("chunk_pre_encoder_lengths_out", {1}, ml::MultiArrayDataType::int32)};
    std::vector<ml::MultiArray> predsBySize;
    ml::MultiArray embs({1, 14, 512}, ml::MultiArrayDataType::float32);
    embs.fill(0.01);
    m.predict = [embs](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        // Reads element 0 of a named length input.
        auto len = [&](const char* n) { return static_cast<std::size_t>(in.featureValue(n)->multiArrayValue()->value(0)); };
        // Chunk frames are the chunk length divided by 8, rounded up: 112 gives 14, matching the
        // 14 rows of `embs`.
        const std::size_t chunkFrames = (len("chunk_lengths") + 7) / 8;
        // Predictions span cache, FIFO and chunk together; with both full that is 188 + 40 + 14 =
        // 242 frames.
        const std::size_t frames = len("spkcache_lengths") + len("fifo_lengths") + chunkFrames;
        ml::MultiArray preds({1, frames, 4}, ml::MultiArrayDataType::float32);
        float* p = preds.data<float>();
        for (std::size_t t = 0; t < frames; ++t)
            for (std::size_t s = 0; s < 4; ++s) p[t * 4 + s] = ((t / 25) % 4 == s) ? 0.9f : 0.05f;
        ml::MultiArray lengths({1}, ml::MultiArrayDataType::int32);
        lengths.setValue(0, static_cast<double>(chunkFrames));
        return ml::FeatureMap{{"speaker_preds_out", ml::FeatureValue(preds)},
                              {"chunk_pre_encoder_embs_out", ml::FeatureValue(embs)},
                              {"chunk_pre_encoder_lengths_out", ml::FeatureValue(lengths)}};
    };
    ml::SubstituteModelRegistry::shared().add("bench-sortformer", m);
    auto path = writeModel("bench-sortformer");
    // 1,600 samples are 100 ms at 16 kHz, and 36,000 such pieces make up the hour.
    std::vector<float> piece(1600);
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = 0.3f * std::sin(0.1f * static_cast<float>(i));
    const int pieces = static_cast<int>(hourSeconds * 10);
    for (auto _ : state) {
        sonorin::SortformerDiarizer diarizer(config);
        diarizer.initialize(sonorin::SortformerModels::load(config, path));
        for (int i = 0; i < pieces; ++i) diarizer.process(piece, std::nullopt);
        // Finalising lets the diarizer complete the session before its frame count is read.
        diarizer.finalizeSession();
        benchmark::DoNotOptimize(diarizer.numFramesProcessed());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(hourSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    removeModels();
}
BENCHMARK(BM_SortformerStreaming)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

std::vector<sonorin::DERSpeakerSegment> annotation(std::uint32_t seed) {
    std::mt19937 rng(seed);
    // Segment lengths are 0.5 to 8 s. The gap draw minus 0.3 makes the next start between 0.3 s
    // before and 0.7 s after this end.
    std::uniform_real_distribution<double> len(0.5, 8.0), gap(0.0, 1.0);
    std::uniform_int_distribution<int> who(0, 7);
    std::vector<sonorin::DERSpeakerSegment> out;
    for (double t = 0; t < hourSeconds;) {
        double d = len(rng);
        // Labels run S0 to S7, and ends are clipped to the hour.
        out.push_back({"S" + std::to_string(who(rng)), t, std::min(hourSeconds, t + d)});
        t += d + gap(rng) - 0.3;  // some overlap, some pauses
    }
    return out;
}

void BM_DiarizationDER(benchmark::State& state) {
    // Different seeds give reference and hypothesis independent segmentations of the same hour.
    auto ref = annotation(1), hyp = annotation(2);
    for (auto _ : state) {
        auto r = sonorin::DiarizationDER::compute(ref, hyp, 0.01, 0.5);
        benchmark::DoNotOptimize(r.der);
    }
    state.counters["x_realtime"] =
        benchmark::Counter(hourSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DiarizationDER)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
