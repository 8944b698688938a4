// PocketTTS hot paths over substitute models that return at once and hand their cache
// inputs back as outputs, so that what is measured is the engine's own work:
// - BM_FrameLoop: frames of a 6-layer gpu-placement stream; "x_realtime" is seconds of
//   audio (80 ms a frame) per second of work.
// - BM_CloneKVCache vs BM_MemcpyBaseline: the deep copy of a 6-layer cache at the start
//   of a chunk against a memcpy of the same bytes into a fresh buffer ("bytes_per_second").
// - BM_FirstFrame vs BM_WholeText: the first frame of a streamed 300-word text against
//   the whole synthesis of that text.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "Platform/ML/ModelDescription.h"
#include "Platform/Testing/SubstituteModels.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsModelStore.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::ml;
using sonorin::PocketTtsSynthesizer;

// The layer count shared by the substitute models' cache features, the voice file and both cache
// benchmarks, so all of them change together.
constexpr int kLayers = 6;

// Dereferences the named input with no check, so it is used only for inputs the substitutes
// declare as required; the optional valid_len is probed through featureValue instead.
MultiArray input(const FeatureProvider& inputs, const std::string& name) {
    return *inputs.featureValue(name)->multiArrayValue();
}

// A one-element float32 array of shape {1}, the form each new_pos_<i> output takes.
MultiArray scalar(float v) {
    MultiArray a({1}, MultiArrayDataType::float32);
    *a.data<float>() = v;
    return a;
}

// Declares, for each layer, a cache input of shape {2, 1, 512, 16, 64} and a position input, with
// outputs named by the odd number 2i+1 for caches: layer 0 answers as new_cache_1_kv and layer 5
// as new_cache_11_kv, while positions keep the layer number (new_pos_0 … new_pos_5).
void cacheFeatures(ModelDescription& d) {
    for (int i = 0; i < kLayers; ++i) {
        d.inputs.push_back(multiArrayFeature("cache" + std::to_string(i), {2, 1, 512, 16, 64}));
        d.inputs.push_back(multiArrayFeature("position" + std::to_string(i), {1}));
        d.outputs.push_back(multiArrayFeature("new_cache_" + std::to_string(2 * i + 1) + "_kv", {2, 1, 512, 16, 64}));
        d.outputs.push_back(multiArrayFeature("new_pos_" + std::to_string(i), {1}));
    }
}

// Hands each layer's cache straight back and moves its position on by `advance` (position 4 with
// advance 1 comes back as 5), so the engine sees positions move as a real model would while the
// substitute does no work.
FeatureMap echo(const FeatureProvider& inputs, float advance) {
    FeatureMap out;
    for (int i = 0; i < kLayers; ++i) {
        const auto n = std::to_string(i);
        out["new_cache_" + std::to_string(2 * i + 1) + "_kv"] = input(inputs, "cache" + n);
        out["new_pos_" + n] = scalar(input(inputs, "position" + n).data<float>()[0] + advance);
    }
    return out;
}

// call_once makes the shared registry receive each of the four names exactly once, however many
// times this is called.
void registerModels() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& r = SubstituteModelRegistry::shared();
        SubstituteModel cond;
        cond.description.inputs.push_back(multiArrayFeature("conditioning", {1, -1, 1024}));
        cond.description.inputs.push_back(multiArrayFeature("valid_len", {1}, MultiArrayDataType::float32, true));
        cacheFeatures(cond.description);
        // Positions advance by valid_len when it is given, otherwise by the conditioning's second
        // dimension (declared -1, so any length): conditioning {1, 37, 1024} without valid_len
        // moves every position on by 37.
        cond.predict = [](const FeatureProvider& in, const StateBuffers*) {
            const auto valid = in.featureValue("valid_len");
            const float n = valid ? valid->multiArrayValue()->data<float>()[0]
                                  : static_cast<float>(input(in, "conditioning").shape()[1]);
            return echo(in, n);
        };
        r.add("bench_cond", cond);
        SubstituteModel flow;
        flow.description.inputs.push_back(multiArrayFeature("sequence", {1, 1, 32}));
        flow.description.inputs.push_back(multiArrayFeature("bos_emb", {32}, MultiArrayDataType::float32, true));
        cacheFeatures(flow.description);
        flow.description.outputs.push_back(multiArrayFeature("hidden", {1, 1, 1024}));
        flow.description.outputs.push_back(multiArrayFeature("logit", {1, 1, 1}));
        // One step of the stream: positions advance by 1, a fresh hidden array is returned, and
        // the logit is -10 on every step, so every step answers the same.
        flow.predict = [](const FeatureProvider& in, const StateBuffers*) {
            FeatureMap out = echo(in, 1);
            out["hidden"] = MultiArray({1, 1, 1024}, MultiArrayDataType::float32);
            MultiArray logit({1, 1, 1}, MultiArrayDataType::float32);
            logit.data<float>()[0] = -10;
            out["logit"] = logit;
            return out;
        };
        r.add("bench_flow", flow);
        SubstituteModel decoder;
        decoder.description.inputs.push_back(multiArrayFeature("transformer_out", {1, 1024}));
        decoder.description.inputs.push_back(multiArrayFeature("latent_init", {1, 32}));
        decoder.description.outputs.push_back(multiArrayFeature("latent_final", {1, 32}));
        // Passes latent_init back unchanged as latent_final.
        decoder.predict = [](const FeatureProvider& in, const StateBuffers*) {
            FeatureMap out;
            out["latent_final"] = input(in, "latent_init");
            return out;
        };
        r.add("bench_flowdec", decoder);
        SubstituteModel mimi;
        mimi.description.inputs.push_back(multiArrayFeature("latent", {1, 32}));
        mimi.description.outputs.push_back(multiArrayFeature("pcm", {1, 1, 1920}));
        // Ignores its latent and returns a fresh pcm array of 1920 samples on every call.
        mimi.predict = [](const FeatureProvider&, const StateBuffers*) {
            FeatureMap out;
            out["pcm"] = MultiArray({1, 1, 1920}, MultiArrayDataType::float32);
            return out;
        };
        r.add("bench_mimi", mimi);
    });
}

void write(const fs::path& path, const std::string& bytes) {
    // Parent folders are made first, so each nested model path can be written on its own, in any
    // order.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Raw bytes of `count` copies of `value` in host byte order, four bytes per float: floats(32,
// 0.1f) gives 128 bytes.
std::string floats(std::size_t count, float value) {
    std::vector<float> v(count, value);
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

// Builds a safetensors-style file: an 8-byte header length in host byte order, then the JSON
// header, then the data it indexes. Layer 0's cache takes bytes [0, 32768) and its offset [32768,
// 32776), so layer 1's cache starts at 32776.
std::string voiceFile() {
    std::string header = "{";
    std::string data;
    for (int l = 0; l < kLayers; ++l) {
        const std::string p = "transformer.layers." + std::to_string(l) + ".self_attn/";
        const std::size_t start = data.size();
        // 4 × 2048 = 8192 floats, the element count of the shape [2, 1, 4, 16, 64] written beside
        // it.
        data += floats(4 * 2048, 0.5f);
        // Only the first entry goes without a leading comma; each later cache entry, and every
        // offset entry, is joined with one.
        header += (l ? "," : "") + std::string("\"") + p + "cache\":{\"dtype\":\"F32\",\"shape\":[2,1,4,16,64],\"data_offsets\":[" +
                  std::to_string(start) + "," + std::to_string(data.size()) + "]}";
        const std::size_t o = data.size();
        // The stored offset, 4, equals the third dimension of the cache shape above.
        const std::int64_t offset = 4;
        data.append(reinterpret_cast<const char*>(&offset), 8);
        header += ",\"" + p + "offset\":{\"dtype\":\"I64\",\"shape\":[1],\"data_offsets\":[" + std::to_string(o) + "," +
                  std::to_string(data.size()) + "]}";
    }
    header += "}";
    const std::uint64_t n = header.size();
    return std::string(reinterpret_cast<const char*>(&n), 8) + header + data;
}

// A 6-layer English pack of instant models in a temporary cache, loaded once.
struct Pack {
    // The substitutes are registered and the substitute backend chosen before the store loads, and
    // downloads are forced offline so loading uses only the files written here. The root is named
    // after the process id, so runs in separate processes do not share a folder.
    Pack() {
        registerModels();
        useSubstituteBackend();
        sonorin::DownloadUtils::setEnforceOffline(true);
        root = fs::temp_directory_path() / ("pocket-bench-" + std::to_string(::getpid()));
        const fs::path lang = root / "Models/pocket-tts/v2.1/english";
        // Each model folder holds only a coremldata.bin containing the registry's marker for one
        // substitute name.
        for (auto [folder, name] : {std::pair{"cond_prefill.mlmodelc", "bench_cond"}, {"flowlm_step.mlmodelc", "bench_flow"},
                                    {"flow_decoder_fused.mlmodelc", "bench_flowdec"}, {"mimi_decoder.mlmodelc", "bench_mimi"}})
            write(lang / folder / "coremldata.bin", SubstituteModelRegistry::compiledMarker(name));
        std::ifstream model(VX_SPM_MODEL, std::ios::binary);
        const std::string tokenizer((std::istreambuf_iterator<char>(model)), std::istreambuf_iterator<char>());
        write(lang / "constants_bin/tokenizer.model", tokenizer);
        write(lang / "constants_bin/bos_emb.bin", floats(32, 0.1f));
        // 1024 × 1024 floats, 4 MiB of embedding table.
        write(lang / "constants_bin/text_embed_table.bin", floats(1024 * 1024, 0.01f));
        write(lang / "constants_bin/bos_before_voice.bin", floats(1024, 0.0f));
        write(lang / "constants_bin/alba.safetensors", voiceFile());
        store = std::make_unique<sonorin::PocketTtsModelStore>(sonorin::PocketTtsLanguage::english, root,
                                                               sonorin::PocketTtsPrecision::fp16,
                                                               sonorin::PocketTtsModelPlacement::gpu);
        // The models are loaded here, once, so no benchmark iteration pays for loading, and the
        // voice is read from the store afterwards.
        store->loadIfNeeded();
        voice = store->voiceData("alba");
    }
    ~Pack() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
    std::unique_ptr<sonorin::PocketTtsModelStore> store;
    sonorin::PocketTtsVoiceData voice;
};

// A function-local static: the pack is built on the first benchmark that calls this and torn down
// at program exit.
Pack& pack() {
    static Pack p;
    return p;
}

// Cycles the eight words and ends every twelfth with ". ": in words(20) the twelfth word, "fox",
// carries the only period.
std::string words(int count) {
    std::string text;
    const char* vocabulary[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "garden"};
    for (int i = 0; i < count; ++i) {
        text += vocabulary[i % 8];
        text += (i % 12 == 11) ? ". " : " ";
    }
    return text;
}

void BM_FrameLoop(benchmark::State& state) {
    auto& p = pack();
    const std::string text = words(20);  // one chunk of (20 + 2) × 12.5 = 275 frames
    // Frames are summed over all iterations; kAvgIterations later divides the sum by the iteration
    // count.
    std::int64_t frames = 0;
    for (auto _ : state) {
        // Each iteration runs a whole streamed synthesis, counting frames until next() reports the
        // end.
        PocketTtsSynthesizer::withModelStore(*p.store, [&](const PocketTtsSynthesizer::Context& ctx) {
            auto stream = PocketTtsSynthesizer::synthesizeStreaming(ctx, text, p.voice, 0.7f, 1, 50,
                                                                    sonorin::PocketTtsLanguage::english);
            while (stream.next()) ++frames;
        });
    }
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kAvgIterations);
    // kIsRate divides 0.08 s per frame × frames by the elapsed time, giving audio seconds made per
    // second.
    state.counters["x_realtime"] = benchmark::Counter(0.08 * static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// 6 layers × 2 × 512 × 1024 floats × 4 bytes = 25,165,824 bytes; 1024 is 16 × 64 of the cache
// shape, so one layer is 4,194,304 bytes.
constexpr std::size_t kCacheBytes = kLayers * 2 * 512 * 1024 * sizeof(float);

// A voice-conditioned cache: every row written.
PocketTtsSynthesizer::KVCacheState filledCache() {
    auto cache = PocketTtsSynthesizer::emptyKVCacheState(kLayers, false);
    // Every element is written before timing starts, so the copies read fully touched memory.
    for (const auto& a : cache.caches) std::fill_n(a.data<float>(), a.count(), 0.25f);
    return cache;
}

void BM_CloneKVCache(benchmark::State& state) {
    const auto cache = filledCache();
    for (auto _ : state) {
        auto copy = PocketTtsSynthesizer::cloneKVCacheState(cache);
        // Keeping the last layer's pointer alive stops the copy from being discarded as unused.
        benchmark::DoNotOptimize(copy.caches.back().dataPointer());
    }
    // SetBytesProcessed turns the per-iteration cache size into the bytes_per_second figure that
    // compares with the memcpy baseline.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCacheBytes));
}
BENCHMARK(BM_CloneKVCache)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyBaseline(benchmark::State& state) {
    const auto cache = filledCache();
    // Assumes each layer array holds kCacheBytes / kLayers = 4,194,304 contiguous bytes, as the
    // float32 shape from cacheFeatures gives.
    const std::size_t layerBytes = kCacheBytes / kLayers;
    for (auto _ : state) {
        std::vector<std::unique_ptr<char[]>> copies;
        for (const auto& a : cache.caches) {
            // A fresh buffer per layer per iteration, so allocation is counted just as it is for
            // the deep copy.
            copies.emplace_back(new char[layerBytes]);
            std::memcpy(copies.back().get(), a.dataPointer(), layerBytes);
        }
        benchmark::DoNotOptimize(copies.back().get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCacheBytes));
}
BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string& text300() {
    // Built once, so constructing the 300-word text stays out of every timed iteration.
    static const std::string text = words(300);
    return text;
}

void BM_FirstFrame(benchmark::State& state) {
    auto& p = pack();
    for (auto _ : state) {
        PocketTtsSynthesizer::withModelStore(*p.store, [&](const PocketTtsSynthesizer::Context& ctx) {
            auto stream = PocketTtsSynthesizer::synthesizeStreaming(ctx, text300(), p.voice, 0.7f, 1, 50,
                                                                    sonorin::PocketTtsLanguage::english);
            // Only creating the stream and producing its first frame is timed.
            benchmark::DoNotOptimize(stream.next());
            // Stopping the stream, with whatever remains of the text, is excluded from the timing.
            state.PauseTiming();
            stream.stop();
            state.ResumeTiming();
        });
    }
}
BENCHMARK(BM_FirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholeText(benchmark::State& state) {
    auto& p = pack();
    for (auto _ : state) {
        auto result = PocketTtsSynthesizer::withModelStore(*p.store, [&](const PocketTtsSynthesizer::Context& ctx) {
            // The same text and settings as BM_FirstFrame, so the two times compare the first
            // frame against the whole result.
            return PocketTtsSynthesizer::synthesize(ctx, text300(), p.voice, 0.7f, 1, false, 50,
                                                    sonorin::PocketTtsLanguage::english);
        });
        benchmark::DoNotOptimize(result.samples.data());
    }
}
BENCHMARK(BM_WholeText)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
