// StyleTTS2's reference mel of 10 s against the numpy version of the same steps (timed by
// a python3 child in the same run: counter "x_numpy" is how many times faster we are),
// and whole syntheses of Kokoro (400 phonemes, 2000 frames) and Supertonic-3 (5,000
// characters, bucketed vector estimators, 16 steps) over substitute stage models that
// answer at once: counter "x_realtime" is seconds of audio per second of work, so it
// measures everything outside the model calls.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Platform/Testing/SubstituteModels.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/ModelNames.h"
#include "Sonorin/TTS/Engines/KokoroSynthesizer.h"
#include "Sonorin/TTS/Engines/StyleTTS2Types.h"
#include "Sonorin/TTS/Engines/Supertonic3Synthesizer.h"

namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using namespace sonorin;

// One folder per process, made on the first call and shared by every benchmark through the
// function-local static.
fs::path scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("tts-engines-bench-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// Parent folders are created first; the bytes are written unchanged in binary mode.
void writeFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Switches to the substitute backend, registers the model under name, then writes that name's
// compiled marker into folder/coremldata.bin so the bundle folder points at the registered model.
void substitute(const fs::path& folder, const std::string& name, ml::SubstituteModel model) {
    ml::useSubstituteBackend();
    ml::SubstituteModelRegistry::shared().add(name, std::move(model));
    writeFile(folder / "coremldata.bin", ml::SubstituteModelRegistry::compiledMarker(name));
}

// A float32 array of the given shape with its storage explicitly zeroed.
ml::MultiArray zeros(const ml::Shape& shape) {
    ml::MultiArray a(shape, ml::MultiArrayDataType::float32);
    a.zeroStorage();
    return a;
}

// An instant model: the same prepared outputs every call (or computed from one input's length).
ml::SubstituteModel instant(std::function<ml::FeatureMap(const ml::FeatureProvider&)> answer,
                            const std::vector<std::string>& inputs = {}) {
    // Each listed input is declared as a multi-array in the model description; predict ignores the
    // state buffers and hands only the inputs to answer.
    ml::SubstituteModel m;
    for (const auto& name : inputs) {
        ml::FeatureDescription d;
        d.name = name;
        d.type = ml::FeatureType::multiArray;
        m.description.inputs.push_back(d);
    }
    m.predict = [answer = std::move(answer)](const ml::FeatureProvider& in, const ml::StateBuffers*) { return answer(in); };
    return m;
}

// Precondition: the named feature exists and holds a multi-array; returns its last dimension.
std::size_t lastDim(const ml::FeatureProvider& in, const char* name) {
    return in.featureValue(name)->multiArrayValue()->shape().back();
}

void BM_StyleTTS2Mel10s(benchmark::State& state) {
    // 240,000 samples of normal noise (σ 0.1, seed 7) make up the 10 s of audio.
    std::vector<float> audio(240000);
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    for (float& v : audio) v = normal(rng);
    const StyleTTS2MelExtractor extractor;
    // Only extractor.compute is inside the timed loop.
    for (auto _ : state) benchmark::DoNotOptimize(extractor.compute(audio));
    double numpy = 0;
    // The python child runs after the timed loop, so its run does not count toward our time; its
    // first printed number is read, and 0 is kept if none parses.
    if (FILE* p = ::popen("/usr/bin/python3 " VX_MEL_NUMPY_SCRIPT, "r")) {
        if (std::fscanf(p, "%lf", &numpy) != 1) numpy = 0;
        ::pclose(p);
    }
    state.counters["numpy_s"] = numpy;
    // With kIsRate this is numpy × iterations ÷ our elapsed time, which is numpy's time over ours
    // per run; for example, 0.5 s against 0.05 s gives 10. A failed child leaves it at 0.
    state.counters["x_numpy"] =
        benchmark::Counter(numpy * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StyleTTS2Mel10s)->Unit(benchmark::kMillisecond);

void BM_KokoroChain400Phonemes(benchmark::State& state) {
    const fs::path repo = scratch() / "kokoro" / "kokoro-82m-coreml/ANE";
    // T is the token length of the duration-stage arrays and F the frame count that the durations
    // sum to.
    const std::size_t T = 402, F = 2000;
    std::vector<float> durations(T, 4.0f);
    for (std::size_t i = 0; i < 392; ++i) durations[i] = 5.0f;  // 392 × 5 + 10 × 4 = 2000 frames
    ml::MultiArray duration({1, T}, ml::MultiArrayDataType::float32);
    duration.assign(std::span<const float>(durations.data(), durations.size()));
    const ml::FeatureMap albert = {{"bert_dur", zeros({1, T, 768})}};
    const ml::FeatureMap post = {{"duration", duration}, {"d", zeros({1, 640, T})}, {"t_en", zeros({1, 512, T})}};
    const ml::FeatureMap align = {{"en", zeros({1, 640, F})}, {"asr", zeros({1, 512, F})}};
    // Frame-based outputs scale with F: 2F for F0, N and the noise sources, 4F for the vocoder,
    // and 600F, or 1,200,000 samples, for the audio.
    const ml::FeatureMap prosody = {{"F0", zeros({1, 2 * F})}, {"N", zeros({1, 2 * F})}};
    const ml::FeatureMap noise = {{"x_source_0", zeros({1, 22, 2 * F})}, {"x_source_1", zeros({1, 22, 2 * F})}};
    const ml::FeatureMap vocoder = {{"x_pre", zeros({1, 128, 4 * F})}};
    const ml::FeatureMap tail = {{"audio", zeros({1, 600 * F})}};
    // answers is indexed by each stage's underlying value, so its order must follow the
    // KokoroAneStage enumeration.
    const std::vector<const ml::FeatureMap*> answers = {&albert, &post, &align, &prosody, &noise, &vocoder, &tail};
    for (KokoroAneStage s : kokoroanestage::allCases) {
        const ml::FeatureMap* out = answers[static_cast<std::size_t>(s)];
        substitute(repo / std::string(bundleName(s)), "bench-kokoro-" + std::string(toRaw(s)),
                   instant([out](const ml::FeatureProvider&) { return *out; }));
    }
    // Builds the JSON object {"a":1,…,"z":26}.
    std::string vocab = "{";
    const std::string symbols = "abcdefghijklmnopqrstuvwxyz";
    for (std::size_t i = 0; i < symbols.size(); ++i) vocab += std::string(i ? "," : "") + "\"" + symbols[i] + "\":" + std::to_string(i + 1);
    writeFile(repo / "vocab.json", vocab + "}");
    // A zeroed voice file of 130,560 four-byte values.
    writeFile(repo / "af_heart.bin", std::string(130560 * 4, '\0'));
    KokoroAneManager manager(KokoroAneVariant::english, std::nullopt, scratch() / "kokoro");
    std::string phonemes;
    // Because 7 and 26 share no factor, i×7 mod 26 visits all 26 letters before repeating.
    for (int i = 0; i < 400; ++i) phonemes += symbols[static_cast<std::size_t>(i * 7) % symbols.size()];
    // One untimed call before the loop, so first-use work is left out of the measurement.
    manager.synthesizeFromPhonemesDetailed(phonemes);
    double audioSeconds = 0;
    for (auto _ : state) {
        const auto r = manager.synthesizeFromPhonemesDetailed(phonemes);
        audioSeconds += r.durationSeconds();
    }
    // Summed result durations divided by elapsed time give seconds of audio per second.
    state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KokoroChain400Phonemes)->Unit(benchmark::kMillisecond);

void BM_Supertonic5000Chars(benchmark::State& state) {
    const fs::path repo = scratch() / "st3" / "supertonic-3";
    const ml::FeatureMap dp = {{"duration", [] {
                                    ml::MultiArray a({1}, ml::MultiArrayDataType::float32);
                                    a.setValue(std::size_t{0}, 5.0);  // about 70 characters of speech
                                    return a;
                                }()}};
    const ml::FeatureMap te = {{"text_emb", zeros({1, 256, 128})}};
    substitute(repo / "DurationPredictor.mlmodelc", "bench-st3-dp", instant([dp](const ml::FeatureProvider&) { return dp; }));
    substitute(repo / "TextEncoder.mlmodelc", "bench-st3-te", instant([te](const ml::FeatureProvider&) { return te; }));
    // The vocoder's output length follows its input: 3072 samples per step of the latent's last
    // dimension.
    substitute(repo / "Vocoder.mlmodelc", "bench-st3-voc", instant([](const ml::FeatureProvider& in) {
                   return ml::FeatureMap{{"wav", zeros({1, lastDim(in, "latent") * 3072})}};
               }, {"latent"}));
    // Each bucket's estimator file is registered under the same name, and every estimator returns
    // noisy_latent unchanged as denoised_latent.
    for (int b : ModelNames::Supertonic3::aneBuckets)
        substitute(repo / ModelNames::Supertonic3::vectorEstimatorFile("int4", b), "bench-st3-ve",
                   instant([](const ml::FeatureProvider& in) {
                       const auto latent = in.featureValue("noisy_latent");
                       return ml::FeatureMap{{"denoised_latent", *latent->multiArrayValue()}};
                   }, {"noisy_latent"}));
    writeFile(repo / "tts.json", Supertonic3Config::defaults().toJson());
    std::string indexer = "[";
    // An identity table: each index from 0 to 0x30FF maps to itself.
    for (int i = 0; i < 0x3100; ++i) indexer += (i ? "," : "") + std::to_string(i);
    writeFile(repo / "unicode_indexer.json", indexer + "]");
    Supertonic3Manager manager(scratch() / "st3", ml::ComputeUnits::all);
    manager.initialize();
    // Zeroed style vectors sized to their shapes: 1×50×256 is 12,800 and 1×8×16 is 128.
    Supertonic3VoiceStyle style{"M1", std::vector<float>(12800), {1, 50, 256}, std::vector<float>(128), {1, 8, 16}};
    std::string text;
    const char* sentences[] = {"The morning train left the station a few minutes late. ",
                               "Most of the passengers, it seemed, did not mind at all. ",
                               "A woman near the window was reading a thick novel about sailors! ",
                               "Dr. Smith asked whether the museum would be open on a holiday? "};
    // Sentences are appended in turn until the text reaches 5,000 bytes, then it is cut to exactly
    // 5,000, possibly mid-sentence.
    for (int i = 0; text.size() < 5000; ++i) text += sentences[i % 4];
    text.resize(5000);
    double audioSeconds = 0;
    for (auto _ : state) {
        const auto r = manager.synthesize(text, "en", style, 16, 1.0f, 0.3f);
        // The sample count is turned into seconds at 44,100 samples per second.
        audioSeconds += static_cast<double>(r.samples.size()) / 44100.0;
    }
    state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Supertonic5000Chars)->Unit(benchmark::kMillisecond);

}  // namespace
