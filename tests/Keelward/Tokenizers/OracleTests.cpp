// Compares every corpus line with the reference library's ids and decodings, for the five
// tokenizer file sets that oracle/generate.mjs writes. Differences that the system's own
// rules force are listed in oracle/exceptions.tsv (line, set, component, reason); any other
// difference fails.
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Keelward/Tokenizers/LanguageModelConfiguration.h"
#include "Keelward/Tokenizers/PreTrainedTokenizer.h"
#include "Keelward/Tokenizers/TokenizerError.h"
#include "Keelward/Tokenizers/TokenizerWrapper.h"

namespace keelward {
namespace {

// The oracle folder comes from a path macro set by the build.
const std::filesystem::path kOracle = KEELWARD_TOKENIZER_ORACLE_DIR;

std::vector<std::string> readCorpus() {
  std::ifstream in(kOracle / "corpus.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line).get<std::string>());
  return lines;
}

// line number (1-based) -> reason, for one set
std::map<std::size_t, std::string> readExceptions(const std::string& set) {
  std::ifstream in(kOracle / "exceptions.tsv");
  std::map<std::size_t, std::string> out;
  std::string line;
  std::getline(in, line); // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, name, component, reason;
    std::getline(fields, number, '\t');
    std::getline(fields, name, '\t');
    std::getline(fields, component, '\t');
    // The reason takes the rest of the row, so it may itself contain tabs.
    std::getline(fields, reason);
    // Rows for other sets are ignored. A number field that is not numeric makes std::stoul throw.
    if (name == set) out[std::stoul(number)] = component + ": " + reason;
  }
  return out;
}

std::string show(const std::vector<int64_t>& ids) {
  std::string s = "[";
  // For example, {1,2} is shown as "[1,2]".
  for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return s + "]";
}

// How many unexpected lines are described in full (KEELWARD_ORACLE_SHOW overrides 15).
std::size_t shownFaults() {
  const char* v = std::getenv("KEELWARD_ORACLE_SHOW");
  // An unparseable value gives 0. Faults are then only counted, never described in full.
  return v ? std::strtoul(v, nullptr, 10) : 15;
}

void compareSet(const std::string& set, bool strict) {
  const std::filesystem::path folder = kOracle / "generated" / set;
  // GTEST_SKIP leaves only compareSet, so callers that go on must check for the files themselves.
  if (!std::filesystem::exists(folder / "expected.jsonl"))
    GTEST_SKIP() << "no reference outputs in " << folder
                 << ": the test command generates them with node and the pinned npm packages; without node, or "
                    "when npm cannot reach its registry, this comparison does not run";
  LanguageModelConfigurationFromHub loaded(folder);
  TokenizerWrapper tokenizer = AutoTokenizerWrapper::fromLoaded(loaded, strict);
  // Clean-up defaults to on when the configuration lacks the key.
  const bool cleanUp = (*loaded.tokenizerConfig())["cleanUpTokenizationSpaces"].boolean(true);
  const auto* pretrained = dynamic_cast<const PreTrainedTokenizer*>(tokenizer.impl.get());
  ASSERT_NE(pretrained, nullptr);

  const auto corpus = readCorpus();
  const auto exceptions = readExceptions(set);
  std::ifstream expectedFile(folder / "expected.jsonl");
  std::size_t unexpected = 0, excused = 0;
  std::set<std::size_t> differing;
  std::string expectedLine;
  // The loop stops at whichever runs out first, the corpus or the expected file.
  for (std::size_t i = 0; i < corpus.size() && std::getline(expectedFile, expectedLine); ++i) {
    const std::size_t number = i + 1;
    auto expected = nlohmann::json::parse(expectedLine);
    const auto ids = expected["ids"].get<std::vector<int64_t>>();
    const auto idsNoSpecial = expected["idsNoSpecial"].get<std::vector<int64_t>>();
    // The reference decodes without the spacing clean-up that the tokenizer applies after
    // decoding; it is applied to the reference's text alike.
    auto referenceText = [&](const char* key) {
      std::string text = expected[key].get<std::string>();
      return cleanUp ? pretrained->cleanUp(text) : text;
    };
    std::vector<std::string> faults;
    auto got = tokenizer.encode(corpus[i], true);
    if (got != ids) faults.push_back("ids " + show(got) + " expected " + show(ids));
    auto gotPlain = tokenizer.encode(corpus[i], false);
    if (gotPlain != idsNoSpecial) faults.push_back("ids without special tokens " + show(gotPlain) + " expected " + show(idsNoSpecial));
    // Decoding takes the reference ids rather than the encoded ones, so decode is checked apart
    // from encode.
    if (auto text = tokenizer.decode(ids, false); text != referenceText("decoded"))
      faults.push_back("decoded \"" + text + "\" expected \"" + referenceText("decoded") + "\"");
    if (auto text = tokenizer.decode(ids, true); text != referenceText("decodedSkip"))
      faults.push_back("decoded skipping \"" + text + "\" expected \"" + referenceText("decodedSkip") + "\"");
    if (faults.empty()) continue;
    differing.insert(number);
    // A recorded exception only excuses a line that actually differs.
    if (exceptions.count(number)) {
      ++excused;
      continue;
    }
    // Every unexpected line is counted, but only the first shownFaults() are reported in full.
    if (++unexpected <= shownFaults()) {
      std::string all;
      for (const auto& f : faults) all += "\n    " + f;
      ADD_FAILURE() << set << " line " << number << " " << nlohmann::json(corpus[i]).dump() << all;
    }
  }
  EXPECT_EQ(unexpected, 0u) << set << ": lines differing without a recorded exception";
  // A recorded exception that now agrees also fails, which keeps the exceptions list current.
  for (const auto& [number, reason] : exceptions)
    if (!differing.count(number)) ADD_FAILURE() << set << " line " << number << " is recorded as an exception but agrees";
  std::cout << set << ": " << corpus.size() << " lines, " << excused << " recorded exceptions" << std::endl;
}

TEST(Oracle, Whisper) { compareSet("whisper", true); }
TEST(Oracle, Llama2) { compareSet("llama2", true); }
TEST(Oracle, Bert) { compareSet("bert", true); }
TEST(Oracle, Unigram) { compareSet("unigram", true); }
TEST(Oracle, Gpt35TurboNonStrict) {
  compareSet("gpt35turbo", false);
  const auto folder = kOracle / "generated" / "gpt35turbo";
  // compareSet's skip does not end this test, so the strict check needs its own test for the
  // files.
  if (!std::filesystem::exists(folder / "tokenizer.json")) return;
  try {
    // Strict loading must refuse the unregistered class that non-strict loading accepted above.
    AutoTokenizerWrapper::fromLoaded(LanguageModelConfigurationFromHub(folder), true);
    ADD_FAILURE() << "strict loading accepted an unregistered class";
  } catch (const TokenizerError& e) {
    EXPECT_STREQ(e.what(), "The tokenizer type 'GPT3_5Tokenizer' is not supported.");
  }
}

} // namespace
} // namespace keelward
