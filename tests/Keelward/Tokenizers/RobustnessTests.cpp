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
}

} // namespace
} // namespace keelward
