// Tokenizer throughput against the reference library, measured in the same run: the
// reference's figures come from tests/Keelward/Tokenizers/oracle/bench.mjs (node, one
// thread), run once at start when node and the generated file sets are present. Each
// benchmark reports the reference's figure beside its own rate (bytes_per_second) or time.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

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

} // namespace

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
