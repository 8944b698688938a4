// Bad files and hostile input get an error or a defined result, never a crash.
#include <nlohmann/json.hpp>

#include "Keelward/Tokenizers/Config/HubClientError.h"
#include "Keelward/Tokenizers/LanguageModelConfiguration.h"
#include "Keelward/Tokenizers/PreTrainedTokenizer.h"
#include "Keelward/Tokenizers/TokenizerError.h"
#include "Keelward/Tokenizers/TokenizerWrapper.h"
#include "tests/Keelward/Tokenizers/ConfigJson.h"
#include "tests/Support/TempHome.h"

namespace keelward {
namespace {

TEST(Robustness, TruncatedAndMistypedFilesFailCleanly) {
  testsupport::TempHome home;
  const auto folder = home.path() / "model";
  const std::string good = R"({"model":{"vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]}})";
  const std::string config = R"({"tokenizer_class":"GPT2Tokenizer"})";
  struct Row {
    std::string data;
    std::string message;
  };
  const std::string fileUrl = "file://" + (folder / "tokenizer.json").string();
  const Row rows[] = {
      {good.substr(0, good.size() / 2),
       "JSON Serialization failed for " + fileUrl + ". Please verify that you have set the HF_TOKEN environment variable."},
      {"", "JSON Serialization failed for " + fileUrl + ". Please verify that you have set the HF_TOKEN environment variable."},
      {"\"just a string\"", "Failed to parse server response."},
      {R"({"model":{"vocab":"abc","merges":[]}})", "Vocabulary file is missing from the tokenizer configuration."},
      {R"({"model":[1,2,3]})", "Vocabulary file is missing from the tokenizer configuration."},
      {R"({"model":{"vocab":{"a":0},"merges":[1,2]}})", "(built)"},
      {R"({"model":{"vocab":{"a":"0"},"merges":[]},"added_tokens":"x"})", "(built)"},
      {R"({"model":{"vocab":{"a":0},"merges":[]},"added_tokens":[1,{"id":"2","content":3},{"content":null}]})", "(built)"},
      {R"({"model":{"vocab":{"a":0},"merges":[]},"normalizer":{"type":"Sequence","normalizers":{}}})", "No normalizers in Sequence"},
      {R"({"model":{"vocab":{"a":0},"merges":[]},"decoder":{"type":"Strip","content":1}})",
       "Incorrect StripDecoder configuration: can't parse `content`."},
  };
  for (const Row& row : rows) {
    testsupport::writeFile(folder / "tokenizer.json", row.data);
    testsupport::writeFile(folder / "tokenizer_config.json", config);
    std::string outcome = "(built)";
    try {
      auto t = AutoTokenizerWrapper::fromModelFolder(folder);
      t.encode("ab ba");
      t.decode({0, 1, 2, 99, -5});
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, row.message) << row.data;
  }
}

// A pattern of tokenizer.json that backtracks without end (in a Split pre-tokenizer, a
// Replace normalizer or a Replace decoder), or a little at every find of a long text, or whose backtracking would hold more memory
// than a text's worth, ends encoding or decoding with an error naming the file (after a
// fraction of a second) rather than running for hours; so do patterns that together hold
// more than any tokenizer needs, at load.
TEST(Robustness, PatternsBeyondTheirBoundsAreRefusedNamingTheFile) {
  testsupport::TempHome home;
  const auto folder = home.path() / "model";
  const std::string model = R"("model":{"vocab":{"a":0,"b":1,"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx":2},"merges":[]})";
  const std::string a200000(200000, 'a');
  struct Row {
    std::string stage;
    std::string text; // encoded; empty: the ids {2} are decoded
    std::string message;
  };
  const Row rows[] = {
      {R"("pre_tokenizer":{"type":"Split","pattern":{"Regex":"(.|.|.)*Z"},"behavior":"Isolated"})",
       "The quick brown fox jumps over the lazy dog",
       "The pattern “(.|.|.)*Z” of “tokenizer.json” takes too long to match a text of 43 bytes: it backtracks without end."},
      {R"("normalizer":{"type":"Replace","pattern":{"Regex":"(a|a)*b"},"content":""})", std::string(40, 'a'),
       "The pattern “(a|a)*b” of “tokenizer.json” takes too long to match a text of 40 bytes: it backtracks without end."},
      // (each find a fraction of a second, one letter a find: hours over the whole text)
      {R"("pre_tokenizer":{"type":"Split","pattern":{"Regex":"(?:(a|a){16}b)?."},"behavior":"Isolated"})",
       std::string(20000, 'a'),
       "The pattern “(?:(a|a){16}b)?.” of “tokenizer.json” takes too long to match a text of 20000 bytes: it backtracks "
       "without end."},
      {R"("decoder":{"type":"Replace","pattern":{"Regex":"(x+x+)+y"},"content":""})", "",
       "The pattern “(x+x+)+y” of “tokenizer.json” takes too long to match a text of 32 bytes: it backtracks without end."},
      {R"("pre_tokenizer":{"type":"Split","pattern":{"Regex":"((a)|(b)|(c)|(d)|(e)|(f)|(g)|(h))*"},"behavior":"Isolated"})",
       a200000,
       "The pattern “((a)|(b)|(c)|(d)|(e)|(f)|(g)|(h))*” of “tokenizer.json” needs more memory than matching a text of "
       "200000 bytes may take."},
      {R"("pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":")" + std::string(2000, 'a') +
           R"("}},{"type":"Split","pattern":{"Regex":")" + std::string(2000, 'b') + R"("}}]},)" +
           R"("normalizer":{"type":"Replace","pattern":{"Regex":")" + std::string(200, 'c') + R"("},"content":""})",
       "a", "The regular expressions of “tokenizer.json” hold more than the 4096 bytes that a tokenizer’s expressions may hold."},
  };
  testsupport::writeFile(folder / "tokenizer_config.json", R"({"tokenizer_class":"GPT2Tokenizer"})");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stage.substr(0, 60));
    testsupport::writeFile(folder / "tokenizer.json", "{" + row.stage + "," + model + "}");
    try {
      auto t = AutoTokenizerWrapper::fromModelFolder(folder);
      if (row.text.empty()) t.decode({2});
      else t.encode(row.text);
      ADD_FAILURE() << "no error";
    } catch (const TokenizerConfigurationError& e) {
      EXPECT_EQ(e.what(), row.message);
    }
  }
}

TEST(Robustness, UnigramEntriesThatAreNotPieceAndScore) {
  for (const char* vocab : {R"([["a",1],"b"])", R"([["a",1],[2,1]])", R"([["a",1],["b",null]])", R"({"a":1})"}) {
    std::string data = std::string(R"({"model":{"unk_id":0,"vocab":)") + vocab + "}}";
    try {
      PreTrainedTokenizer t(J(R"({"tokenizer_class":"T5Tokenizer"})"), J(data), true);
      ADD_FAILURE() << vocab;
    } catch (const TokenizerError& e) {
      EXPECT_TRUE(e.kind() == TokenizerError::Kind::malformedVocab || e.kind() == TokenizerError::Kind::missingVocab) << vocab;
    }
  }
}

TEST(Robustness, InvalidUtf8AndHugeLines) {
  // A byte-level tokenizer over every single byte, no merges.
  nlohmann::json vocab = nlohmann::json::object();
  // The byte-level character of each byte, through the pre-tokenizer's own table.
  auto pre = PreTokenizerFactory::fromConfig(J(R"({"type":"ByteLevel","use_regex":false})"));
  for (int b = 0; b < 256; ++b) vocab[pre->preTokenize(std::string(1, static_cast<char>(b)), {}).at(0)] = b;
  nlohmann::json data = {{"pre_tokenizer", {{"type", "ByteLevel"}}},
                         {"decoder", {{"type", "ByteLevel"}}},
                         {"model", {{"vocab", vocab}, {"merges", nlohmann::json::array()}}}};
  PreTrainedTokenizer t(J(R"({"tokenizer_class":"GPT2Tokenizer"})"), Config::fromJson(data), true);

  // Invalid UTF-8 in: every byte still has its token; decoding repairs each maximal invalid
  // subpart with one U+FFFD.
  const std::string invalid = "a\xC3(\xE2\x82\xFF" "b\xF0\x9F\x98";
  auto ids = t.encode(invalid);
  EXPECT_EQ(ids.size(), invalid.size());
  EXPECT_EQ(t.decode(ids), "a\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD");

  // A 1 MB line: words of ten letters, and one word without spaces.
  std::string words;
  while (words.size() < (1u << 20)) words += "abcdefghi ";
  EXPECT_EQ(t.encode(words).size(), words.size());
  std::string oneWord(1u << 20, 'x');
  EXPECT_EQ(t.encode(oneWord).size(), oneWord.size());
  EXPECT_EQ(t.decode(t.encode(oneWord)), oneWord);
  // A run of half a million spaces (the pattern's backtracking holds 12 MB for it): every
  // byte keeps its token (ICU's default stack bound once dropped all from some 350,000).
  const std::string spaces = std::string(1u << 19, ' ') + "x";
  EXPECT_EQ(t.decode(t.encode(spaces)), spaces);
}

} // namespace
} // namespace keelward
