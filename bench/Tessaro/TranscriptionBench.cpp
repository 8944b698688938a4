// Whole transcriptions and word timings:
// - Transcribe10Minutes: ten minutes of audio through the recogniser with the real
//   log-mel substitute and encoder and decoder substitutes that answer at once (V =
//   51864, timestamp rules on), one core: "x_realtime" is audio seconds per second.
// - WordTimings: word alignment and refinement of a full window (224 tokens × 1500
//   frames): "x_realtime" is window seconds (30) per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "Platform/ML/MultiArray.h"
#include "Tessaro/Core/Tessaro.h"
#include "Tessaro/Inference/SegmentSeeker.h"
#include "tests/Support/SubstituteWhisper.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace tessaro;
namespace ml = platform::ml;

// English-only ids of the test tokenizer.
constexpr int SOT = 50257, EOT = 50256, T0 = 50363, HELLO = 2425, WORLD = 1002, THERE = 456;

// Builds a LogitsRow from the pair {token, 5.0} and the value -10.0.
testsupport::LogitsRow pick(int token) { return testsupport::LogitsRow{{{token, 5.0f}}, -10.0f}; }

void Transcribe10Minutes(benchmark::State& state) {
    testsupport::TempHome home;
    testsupport::SubstituteWhisperOptions o;
    o.vocabulary = 51864;
    o.encoderEmbed = 512;
    o.kvEmbed = 512;
    o.window = 1500;
    // The table keys pair a number with the token before it and chain T0, HELLO, WORLD, T0 + 50,
    // EOT, so each window decodes a four-token answer.
    o.table[{1, T0}] = pick(HELLO);
    o.table[{2, HELLO}] = pick(WORLD);
    o.table[{3, WORLD}] = pick(T0 + 50);
    o.table[{4, T0 + 50}] = pick(EOT);
    testsupport::SubstituteWhisper models(o);
    auto folder = models.writeModelFolder(home.path() / "model");
    testsupport::writeWhisperTokenizer(folder, false);
    TessaroConfig config;
    config.modelFolder = folder.string();
    config.verbose = false;
    auto recogniser = Tessaro::create(config);
    // 16000 × 600 = 9,600,000 samples, ten minutes at 16 kHz, of noise with a standard deviation
    // of 0.05.
    std::vector<float> audio(16000 * 600);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (auto& s : audio) s = noise(random);
    std::size_t segments = 0;
    for (auto _ : state) {
        auto results = recogniser->transcribe(audio);
        // Read from the first result of the last iteration only.
        segments = results.at(0)->segments().size();
    }
    state.counters["windows"] = static_cast<double>(segments);
    // 600 × iterations / time: audio seconds per second.
    state.counters["x_realtime"] = benchmark::Counter(600.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(Transcribe10Minutes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void WordTimings(benchmark::State& state) {
    testsupport::TempHome home;
    testsupport::writeWhisperTokenizer(home.path() / "tok", false);
    auto tokenizer = std::make_shared<WhisperTokenizerWrapper>(
        keelward::AutoTokenizerWrapper::fromModelFolder(home.path() / "tok"), home.path() / "tok");
    // 56 segments of four tokens (timestamp, two words, timestamp): 224 tokens.
    std::vector<TranscriptionSegment> segments;
    const int words[] = {HELLO, WORLD, THERE};
    // Segment s runs from 0.5s to 0.5s + 0.5 and is framed by the timestamps T0 + 25s and T0 + 25s
    // + 25: s = 2 spans 1.0–1.5 s with T0 + 50, THERE, HELLO, T0 + 75.
    for (int s = 0; s < 56; ++s) {
        TranscriptionSegment seg;
        seg.start = static_cast<float>(s) * 0.5f;
        seg.end = seg.start + 0.5f;
        seg.tokens = {T0 + s * 25, words[s % 3], words[(s + 1) % 3], T0 + s * 25 + 25};
        for (int t : seg.tokens) seg.tokenLogProbs.push_back({{t, -0.1f}});
        segments.push_back(seg);
    }
    ml::MultiArray weights({224, 1500}, ml::MultiArrayDataType::float16);
    auto* w = weights.data<ml::Float16>();
    for (std::size_t r = 0; r < 224; ++r)
        for (std::size_t c = 0; c < 1500; ++c) {
            // Each row peaks along the diagonal with a Gaussian 8 columns wide: row 112 peaks at
            // column 750, and row r at about 6.7r.
            double centre = static_cast<double>(r) * 1500.0 / 224.0;
            w[r * 1500 + c] = ml::Float16(static_cast<float>(std::exp(-std::pow((static_cast<double>(c) - centre) / 8.0, 2))));
        }
    SegmentSeeker seeker;
    DecodingOptions options;
    std::size_t aligned = 0;
    for (auto _ : state) {
        // 480000 is 30 s of 16 kHz samples, the window the x_realtime counter counts.
        auto out = seeker.addWordTimestamps(segments, weights, *tokenizer, 0, 480000, kPrependPunctuations,
                                            kAppendPunctuations, 0.0f, options, TranscriptionTimings{});
        // The count is reset each iteration, so it holds the words of one pass.
        aligned = 0;
        for (const auto& s : *out) aligned += s.words->size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["words"] = static_cast<double>(aligned);
    // 30 × iterations / time: window seconds aligned per second.
    state.counters["x_realtime"] = benchmark::Counter(30.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(WordTimings)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
