// Tokenizer throughput against the reference library, measured in the same run: the
// reference's figures come from tests/Keelward/Tokenizers/oracle/bench.mjs (node, one
// thread), run once at start when node and the generated file sets are present. Each
// benchmark reports the reference's figure beside its own rate (bytes_per_second) or time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <malloc.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Keelward/Tokenizers/LanguageModelConfiguration.h"
#include "Keelward/Tokenizers/TokenizerWrapper.h"
#include "bench/Support/CommandOutput.h"

namespace {

using namespace keelward;

const std::filesystem::path kOracle = KEELWARD_TOKENIZER_ORACLE_DIR;
const std::filesystem::path kGenerated = kOracle / "generated";

const nlohmann::json& reference() {
  static const nlohmann::json figures = [] {
    try {
      return nlohmann::json::parse(benchsupport::commandOutput("cd '" + kOracle.string() + "' && node bench.mjs 2>/dev/null"));
    } catch (const std::exception&) {
      return nlohmann::json();
    }
  }();
  return figures;
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    std::ifstream in(kOracle / "corpus.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line).get<std::string>());
    return out;
  }();
  return lines;
}

TokenizerWrapper load(const std::string& set) {
  LanguageModelConfigurationFromHub loaded(kGenerated / set);
  return AutoTokenizerWrapper::fromLoaded(loaded, false);
}

// Whether the generated file set is there (the benchmark is skipped when it is not); the
// reference's figures are read before any timing starts.
bool haveSet(benchmark::State& state, const std::string& set) {
  if (!std::filesystem::exists(kGenerated / set / "tokenizer.json")) {
    state.SkipWithError("no generated file set (run scripts/test.sh)");
    return false;
  }
  reference();
  return true;
}

// The reference's figure `key` for the set, as the counter `counter`; an error when the
// reference gave none (it did not run).
void reportReference(benchmark::State& state, const std::string& set, const char* counter, const char* key) {
  const auto& r = reference();
  if (!r.contains(set) || !r[set].contains(key)) {
    state.SkipWithError("the reference (oracle/bench.mjs) gave no figure for this set");
    return;
  }
  state.counters[counter] = r[set][key].get<double>();
}

void encodeCorpus(benchmark::State& state, const std::string& set) {
  if (!haveSet(state, set)) return;
  TokenizerWrapper t = load(set);
  std::size_t bytes = 0;
  for (const auto& l : corpus()) bytes += l.size();
  for (auto _ : state)
    for (const auto& line : corpus()) benchmark::DoNotOptimize(t.encode(line, true));
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  reportReference(state, set, "reference_bytes_per_second", "corpusBytesPerSecond");
}

void longLine(benchmark::State& state, const std::string& set) {
  if (!haveSet(state, set)) return;
  TokenizerWrapper t = load(set);
  std::string line;
  while (line.size() < 100000) line += "abcdefghijklmnopqrstuvwxyz";
  line.resize(100000);
  for (auto _ : state) benchmark::DoNotOptimize(t.encode(line, false));
  state.counters["bytes_per_second"] = benchmark::Counter(100000.0, benchmark::Counter::kIsIterationInvariantRate);
  reportReference(state, set, "reference_bytes_per_second", "longLineBytesPerSecond");
}

void loadFiles(benchmark::State& state, const std::string& set) {
  if (!haveSet(state, set)) return;
  for (auto _ : state) benchmark::DoNotOptimize(load(set));
  reportReference(state, set, "reference_seconds", "loadSeconds");
}

// ---------------------------------------------------------------- many added tokens

// Resident and peak resident megabytes of the process (the peak since resetPeak()).
double statusMegabytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
  return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

constexpr int kManyAddedTokens = 800000;

// A file set whose tokenizer.json holds 800,000 added tokens "<t0>" ... "<t799999>" (with
// lstrip, or plain literals; every other one special) over a small byte-level BPE: 41 or
// 52 MB, as a hostile file within every bound can be. Written once per process into a
// temporary folder.
std::filesystem::path manyAddedTokensSet(bool lstrip) {
  static const std::filesystem::path root = [] {
    auto dir = std::filesystem::temp_directory_path() / ("vx-many-added-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (bool strip : {false, true}) {
      const auto folder = dir / (strip ? "lstrip" : "literal");
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "tokenizer_config.json") << R"({"tokenizer_class":"GPT2Tokenizer"})";
      std::ofstream out(folder / "tokenizer.json");
      out << R"({"added_tokens":[)";
      for (int i = 0; i < kManyAddedTokens; ++i)
        out << (i ? "," : "") << R"({"id":)" << 1000 + i << R"(,"content":"<t)" << i << R"(>","special":)"
            << (i % 2 ? "true" : "false") << (strip ? R"(,"lstrip":true)" : "") << "}";
      out << R"(],"pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false},"decoder":{"type":"ByteLevel"},)"
          << R"("model":{"type":"BPE","vocab":{"a":0,"b":1,"Ġ":2,"<":3,">":4,"t":5},"merges":[]}})";
    }
    return dir;
  }();
  return root / (lstrip ? "lstrip" : "literal");
}

struct RemoveManyAddedTokensSets {
  ~RemoveManyAddedTokensSets() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("vx-many-added-" + std::to_string(::getpid())), ec);
  }
} removeManyAddedTokensSets;

// Loading the file set: reading and parsing tokenizer.json, and building the tokenizer with
// its matcher of added tokens. Reports the bytes of the file per second; as the baseline,
// the time of reading and parsing the files alone (files_seconds, in the same run); and the
// resident set that the parsed files hold (files_MB) and its peak while loading
// (load_peak_MB), both above what was resident before.
void loadManyAddedTokens(benchmark::State& state, bool lstrip) {
  const auto folder = manyAddedTokensSet(lstrip);
  const double fileMegabytes = static_cast<double>(std::filesystem::file_size(folder / "tokenizer.json")) / 1e6;
  double peak = 0, files = 0, filesSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // What earlier loads freed goes back to the system first, so that the figures count
    // this load's memory alone.
    ::malloc_trim(0);
    const double before = statusMegabytes("VmRSS:");
    resetPeak();
    state.ResumeTiming();
    std::optional<TokenizerWrapper> t;
    {
      const auto start = std::chrono::steady_clock::now();
      LanguageModelConfigurationFromHub loaded(folder);
      loaded.tokenizerData();
      filesSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      files = std::max(files, statusMegabytes("VmRSS:") - before);
      t = AutoTokenizerWrapper::fromLoaded(loaded, false);
    }
    state.PauseTiming();
    peak = std::max(peak, statusMegabytes("VmHWM:") - before);
    t.reset();
    state.ResumeTiming();
  }
  state.counters["file_MB"] = fileMegabytes;
  state.counters["files_seconds"] = filesSeconds / static_cast<double>(state.iterations());
  state.counters["files_MB"] = files;
  state.counters["load_peak_MB"] = peak;
  state.counters["file_bytes_per_second"] =
      benchmark::Counter(fileMegabytes * 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Encoding with 800,000 added tokens: a text of some 64 KB of words with an added token in
// every few words (a third of them after spaces that lstrip takes in).
void encodeManyAddedTokens(benchmark::State& state, bool lstrip) {
  const auto folder = manyAddedTokensSet(lstrip);
  TokenizerWrapper t = AutoTokenizerWrapper::fromModelFolder(folder, false);
  std::string text;
  for (int i = 0; text.size() < 65536; ++i) text += "ab ba  <t" + std::to_string(i * 7919 % kManyAddedTokens) + "> b<t>a";
  std::size_t count = 0;
  for (auto _ : state) {
    auto ids = t.encode(text, false);
    count = ids.size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["ids"] = static_cast<double>(count);
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}

} // namespace

BENCHMARK_CAPTURE(loadManyAddedTokens, literal, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(loadManyAddedTokens, lstrip, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(encodeManyAddedTokens, literal, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeManyAddedTokens, lstrip, true)->Unit(benchmark::kMillisecond);

#define VX_CORPUS(set) BENCHMARK_CAPTURE(encodeCorpus, set, std::string(#set))->Unit(benchmark::kMillisecond)->MinTime(2.0)
VX_CORPUS(whisper);
VX_CORPUS(llama2);
VX_CORPUS(gpt35turbo);
VX_CORPUS(bert);
VX_CORPUS(unigram);
BENCHMARK_CAPTURE(longLine, whisper, std::string("whisper"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(longLine, llama2, std::string("llama2"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(loadFiles, whisper, std::string("whisper"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(loadFiles, llama2, std::string("llama2"))->Unit(benchmark::kMillisecond);
