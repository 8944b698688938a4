/*
 * Tests a tokenizer built from a tokenizer configuration and tokenizer data: tokenizing, encoding
 * and decoding, splitting out added tokens, cleaning up spaces, Llama's legacy and non-legacy
 * modes, building a post-processor, and the messages that build failures carry. The FileSet
 * fixture then writes files into a "model" folder under a temporary home. Those tests check how
 * LanguageModelConfigurationFromHub loads that folder: which chat template wins, how a class name
 * is derived from model_type, and which kind and message each bad, oversized, hostile or looping
 * file gets. Last, they check which tokenizer class AutoTokenizerWrapper picks and that it
 * forwards each call unchanged.
 */
#include <functional>

#include "Keelward/Tokenizers/Config/ConfigurationFile.h"
#include "Keelward/Tokenizers/Config/HubClientError.h"
#include "Keelward/Tokenizers/LanguageModelConfiguration.h"
#include "Keelward/Tokenizers/PreTrainedTokenizer.h"
#include "Keelward/Tokenizers/TokenizerError.h"
#include "Keelward/Tokenizers/TokenizerWrapper.h"
#include "tests/Keelward/Tokenizers/ConfigJson.h"
#include "tests/Keelward/Tokenizers/SmallTokenizers.h"
#include "tests/Support/AllocationWatch.h"
#include "tests/Support/HostileFiles.h"
#include "tests/Support/TempHome.h"

namespace keelward {
namespace {

using Strings = std::vector<std::string>;
using Ids = std::vector<int64_t>;

TEST(PreTrainedTokenizer, ByteLevelRoundTrip) {
  PreTrainedTokenizer t(J(R"({"tokenizer_class":"WhisperTokenizer","unk_token":"<|endoftext|>"})"), J(kByteLevelData), true);
  // "\xC4\xA0" is the byte-level character for the space byte, so " there" reaches the model as
  // one token with that character in front.
  EXPECT_EQ(t.tokenize("Hi there"), (Strings{"Hi", "\xC4\xA0there"}));
  EXPECT_EQ(t.encode("Hi there"), (Ids{7, 11}));
  // The added token is cut out of the text before the model runs, so it gives id 20 on its own and
  // "Hi" still gives 7.
  EXPECT_EQ(t.encode("<|endoftext|>Hi"), (Ids{20, 7}));
  EXPECT_EQ(t.decode({7, 11, 20}), "Hi there<|endoftext|>");
  EXPECT_EQ(t.decode({7, 11, 20, 21}, true), "Hi there");
  EXPECT_EQ(t.decode({7, 22, 11}, true), "Hi<|x|> there") << "only special tokens are skipped";
  EXPECT_EQ(t.decode({14}), "\xEF\xBF\xBD") << "a lone byte of a character";
  EXPECT_EQ(t.decode({14, 15}), "\xC3\xA9");
  EXPECT_EQ(t.decode({7, 999}), "Hi") << "an id without a token is dropped";
  EXPECT_EQ(t.encode("\xC3\xA9"), (Ids{16}));
  EXPECT_EQ(t.eosToken(), std::nullopt);
  EXPECT_EQ(t.unknownTokenId(), 20);
}

TEST(PreTrainedTokenizer, AddedTokensSplitLongestFirstAndStrip) {
  PreTrainedTokenizer t(J(R"({"tokenizer_class":"GPT2Tokenizer"})"), J(kByteLevelData), true);
  // "<|x|>!" is longer than "<|x|>" and wins; its lstrip swallows the spaces before it.
  EXPECT_EQ(t.tokenize("Hi   <|x|>!"), (Strings{"Hi", "<|x|>!"}));
  // rstrip swallows the spaces after "<|x|>".
  EXPECT_EQ(t.tokenize("<|x|>   Hi"), (Strings{"<|x|>", "Hi"}));
  // An exact match of a special token comes back as that one piece, untouched by the model.
  EXPECT_EQ(t.tokenize("<|endoftext|>"), (Strings{"<|endoftext|>"}));
  // A near miss is ordinary text: pieces outside the vocabulary fall back to their bytes.
  EXPECT_EQ(t.tokenize("<|endoftext|"),
            (Strings{"<0x3C>", "<0x7C>", "e", "<0x6E>", "<0x64>", "<0x6F>", "<0x66>", "t", "e", "<0x78>", "t", "<0x7C>"}));
  // Empty text yields no ids at all; this config adds no bos or eos.
  EXPECT_EQ(t.encode(""), Ids{});
  // Byte-fallback tokens without an id (no unknown token here) are left out of the ids.
  EXPECT_EQ(t.tokenize("Hi zz"), (Strings{"Hi", "\xC4\xA0", "<0x7A>", "<0x7A>"}));
  // Of "Hi", "\xC4\xA0", "<0x7A>", "<0x7A>" only the first two have ids (7 and 2), so the two byte
  // tokens are dropped.
  EXPECT_EQ(t.encode("Hi zz"), (Ids{7, 2}));
}

TEST(PreTrainedTokenizer, CleanUpSpaces) {
  PreTrainedTokenizer on(J(R"({"tokenizer_class":"GPT2Tokenizer"})"), J(kByteLevelData), true);
  PreTrainedTokenizer off(J(R"({"tokenizer_class":"GPT2Tokenizer","clean_up_tokenization_spaces":false})"), J(kByteLevelData), true);
  EXPECT_EQ(on.cleanUp("Hello , world !"), "Hello, world!");
  // The space before "n't", "'m", "'s", "'ve", "'re" and "?" is removed, and " ' " closes up to
  // "'". That is why "x ' y" becomes "x'y" and "n't ' s" becomes "n't's".
  EXPECT_EQ(on.cleanUp("I do n't ' s x ' y 'm 's 've 're ?"), "I don't's x'y'm's've're?");
  EXPECT_EQ(off.cleanUp("Hello , world !"), "Hello , world !");
}

TEST(PreTrainedTokenizer, LlamaLegacy) {
  auto t = PreTrainedTokenizerClasses::make("LlamaTokenizer", J(kLlamaConfig), J(kLlamaData), true);
  EXPECT_NE(dynamic_cast<LlamaPreTrainedTokenizer*>(t.get()), nullptr);
  EXPECT_EQ(t->tokenize("Hello world"), (Strings{"\xE2\x96\x81Hello", "\xE2\x96\x81world"}));
  EXPECT_EQ(t->encode("Hello world"), (Ids{1, 18, 22}));
  EXPECT_EQ(t->encode("Hello world", false), (Ids{18, 22}));
  EXPECT_EQ(t->encode("H\xC3\xA9!"), (Ids{1, 14, 4, 5, 3}));
  // When special tokens are skipped, the leading bos id 1 drops and the remaining ids rebuild
  // "Hé!" byte for byte.
  EXPECT_EQ(t->decode({1, 14, 4, 5, 3}, true), "H\xC3\xA9!");
  // Without skipping, "<s>" stays, and each word's leading "▁" becomes a space, giving "<s> Hello
  // world".
  EXPECT_EQ(t->decode({1, 18, 22}), "<s> Hello world");
  // The Prepend normalizer also prepends to the empty text.
  EXPECT_EQ(t->encode(""), (Ids{1, 6}));
  // The "<s>" in the text is matched as an added token (the second 1), and "Hello" after it still
  // becomes "▁Hello" (18) in legacy mode.
  EXPECT_EQ(t->encode("<s>Hello"), (Ids{1, 1, 18}));
  EXPECT_EQ(t->bosTokenId(), 1);
}

TEST(PreTrainedTokenizer, LlamaNonLegacyAndTemplateFromFlags) {
  std::string config = R"({"tokenizer_class": "LlamaTokenizer", "bos_token": {"content": "<s>"}, "eos_token": "</s>",
    "add_bos_token": true, "add_eos_token": true, "legacy": false})";
  // A data without a template post-processor gets one made from the flags.
  Config data = J(kLlamaData).without("post_processor");
  LlamaPreTrainedTokenizer t(J(config), data, true);
  EXPECT_FALSE(t.isLegacy());
  EXPECT_EQ(t.tokenize("Hello world"), (Strings{"\xE2\x96\x81Hello", "\xE2\x96\x81world"}));
  EXPECT_EQ(t.encode("Hello world"), (Ids{1, 18, 22, 2}));
  // The lone leading "▁" before a special token is dropped.
  Strings special = t.tokenize("<s>Hello");
  ASSERT_FALSE(special.empty());
  EXPECT_EQ(special.front(), "<s>");

  // Each config here sets an add_ flag without a usable token. The first has no bos_token; the
  // second gives eos_token a content that is a number, not a string. Both must throw
  // mismatchedConfig.
  for (const char* flags : {R"({"tokenizer_class":"LlamaTokenizer","add_bos_token":true})",
                            R"({"tokenizer_class":"LlamaTokenizer","add_eos_token":true,"eos_token":{"content":7}})"}) {
    try {
      LlamaPreTrainedTokenizer bad(J(flags), data, true);
      ADD_FAILURE() << flags;
    } catch (const TokenizerError& e) {
      EXPECT_EQ(e.kind(), TokenizerError::Kind::mismatchedConfig);
      EXPECT_EQ(std::string(e.what()).rfind("Tokenizer configuration mismatch: add_", 0), 0u) << e.what();
    }
  }
  try {
    // This config has no tokenizer_class. The message names the flag and the missing token,
    // spelled "True" and "nil" exactly as checked.
    LlamaPreTrainedTokenizer bad(J(R"({"add_bos_token":true})"), data, true);
  } catch (const TokenizerError& e) {
    EXPECT_STREQ(e.what(), "Tokenizer configuration mismatch: add_bos_token is True but bos_token is nil");
  }
}

TEST(PreTrainedTokenizer, PostProcessorUpdate) {
  Config cfg = J(R"({"add_bos_token":true,"bos_token":"<s>","add_eos_token":true,"eos_token":"</s>"})");
  // Data that already has a TemplateProcessing post-processor is left alone, and the result is
  // nullopt.
  EXPECT_EQ(maybeUpdatePostProcessor(cfg, J(R"({"type":"TemplateProcessing","single":[],"pair":[]})")), std::nullopt);
  auto made = maybeUpdatePostProcessor(cfg, J(R"({"type":"ByteLevel"})"));
  ASSERT_TRUE(made);
  // The template built from the flags wraps sequence A in bos and eos with type_id 0. The pair
  // form repeats that wrapping for B with type_id 1.
  EXPECT_EQ(*made, J(R"({"type":"TemplateProcessing",
    "single":[{"SpecialToken":{"id":"<s>","type_id":0}},{"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"</s>","type_id":0}}],
    "pair":[{"SpecialToken":{"id":"<s>","type_id":0}},{"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"</s>","type_id":0}},
            {"SpecialToken":{"id":"<s>","type_id":1}},{"Sequence":{"id":"B","type_id":1}},{"SpecialToken":{"id":"</s>","type_id":1}}]})"));
  // With no flags and no data, a template is still made; "single" then holds only sequence A.
  auto plain = maybeUpdatePostProcessor(J("{}"), Config());
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["single"], J(R"([{"Sequence":{"id":"A","type_id":0}}])"));
}

TEST(PreTrainedTokenizer, MetaspaceFirstSectionOnly) {
  std::string data = R"({"added_tokens":[{"id":0,"content":"<sep>","special":true}],
    "pre_tokenizer":{"type":"Metaspace","replacement":"\u2581","add_prefix_space":true,"prepend_scheme":"first"},
    "model":{"vocab":{"<sep>":0,"\u2581a":1,"a":2,"\u2581":3},"merges":["\u2581 a"]}})";
  PreTrainedTokenizer t(J(R"({"tokenizer_class":"PreTrainedTokenizer"})"), J(data), true);
  EXPECT_EQ(t.tokenize("a<sep>a a"), (Strings{"\xE2\x96\x81" "a", "<sep>", "a", "\xE2\x96\x81" "a"}));
}

TEST(PreTrainedTokenizer, FusesRunsOfUnknownTokensWithinASection) {
  // The vocab is a list of [piece, score] pairs with unk_id 0. "|" is also an added token with id
  // 9.
  std::string data = R"({"added_tokens":[{"id":9,"content":"|","special":false}],
    "model":{"unk_id":0,"vocab":[["<unk>",0],["a",-1],["|",-1]]}})";
  PreTrainedTokenizer t(J(R"({"tokenizer_class":"XLMRobertaTokenizer"})"), J(data), true);
  EXPECT_EQ(t.tokenize("xyaxy|xy"), (Strings{"x", "a", "x", "|", "x"}));
  EXPECT_EQ(t.encode("xy"), (Ids{0}));
}

TEST(PreTrainedTokenizer, BuildFailuresCarryTheirMessages) {
  struct Row {
    std::string data;
    std::string message;
  };
  // Each row pairs this valid model with one broken stage, except the last two rows, which break
  // the model itself.
  const std::string model = R"("model":{"vocab":{"a":0},"merges":[]})";
  const Row rows[] = {
      {"{\"normalizer\":{\"type\":\"Nope\"}," + model + "}", "Unsupported Normalizer type: Nope"},
      {"{\"pre_tokenizer\":{\"type\":\"Split\",\"pattern\":{\"Regex\":\"(\"}}," + model + "}", "Cannot build regexp from ("},
      {"{\"post_processor\":{\"type\":\"TemplateProcessing\"}," + model + "}", "Missing `single` processor configuration"},
      {"{\"decoder\":{\"type\":\"\"}," + model + "}", "Unsupported Decoder type: "},
      {R"({"model":{"vocab":{"a":0}}})", "The vocabulary file is malformed or corrupted."},
      {R"({"model":{"merges":[]}})", "Vocabulary file is missing from the tokenizer configuration."},
  };
  for (const Row& row : rows) {
    try {
      PreTrainedTokenizer t(J(R"({"tokenizer_class":"GPT2Tokenizer"})"), J(row.data), true);
      ADD_FAILURE() << row.data;
    } catch (const std::exception& e) {
      // Every row must throw; the test compares what() exactly and does not look at the exception
      // type.
      EXPECT_EQ(e.what(), row.message);
    }
  }
}

TEST(PreTrainedTokenizer, AddedTokenPatternWithMetacharactersAndNoAlternatives) {
  // "[.*]" must match as literal text. The entry without an id and the entry without content must
  // not stop the build.
  std::string data = R"({"added_tokens":[{"id":5,"content":"[.*]"},{"content":"nope"},{"id":6}],
    "model":{"vocab":{"[.*]":5,"a":1,"b":2},"merges":[]}})";
  PreTrainedTokenizer t(J(R"({"tokenizer_class":"GPT2Tokenizer"})"), J(data), true);
  EXPECT_EQ(t.tokenize("a[.*]b"), (Strings{"a", "[.*]", "b"}));
  // "[xx]" matches no added token, and only "a" and "b" are in the vocabulary, so each of the six
  // characters ends up as its own token.
  EXPECT_EQ(t.tokenize("a[xx]b").size(), 6u);
  // "nope" has no id: it still splits, but is not an added token, so it is tokenized.
  EXPECT_EQ(t.tokenize("anopeb"), (Strings{"a", "<0x6E>", "<0x6F>", "<0x70>", "<0x65>", "b"}));
  // With no added tokens at all, there is nothing to split on, and the text goes straight to the
  // model.
  PreTrainedTokenizer none(J(R"({"tokenizer_class":"GPT2Tokenizer"})"), J(R"({"model":{"vocab":{"a":1},"merges":[]}})"), true);
  EXPECT_EQ(none.tokenize("aa"), (Strings{"a", "a"}));
}

// ---------------------------------------------------------------- file set and wrappers

class FileSet : public ::testing::Test {
protected:
  // Files are written under folder(), so each test's files sit below its own TempHome.
  void write(const std::string& name, const std::string& bytes) { testsupport::writeFile(folder() / name, bytes); }
  std::filesystem::path folder() const { return home.path() / "model"; }
  testsupport::TempHome home;
};

// Runs f and returns the HubClientError's message. When kind is given, the error's kind is stored
// through it; if nothing throws, "(no error)" is returned, and any other exception passes through.
std::string hubError(const std::function<void()>& f, HubClientError::Kind* kind = nullptr) {
  try {
    f();
  } catch (const HubClientError& e) {
    if (kind) *kind = e.kind();
    return e.what();
  }
  return "(no error)";
}

TEST_F(FileSet, OnlyTokenizerJson) {
  write("tokenizer.json", kByteLevelData);
  LanguageModelConfigurationFromHub loaded(folder());
  EXPECT_EQ(loaded.configurations().modelConfig, std::nullopt);
  EXPECT_EQ(loaded.configurations().tokenizerConfig, std::nullopt);
  EXPECT_EQ(loaded.tokenizerConfig(), std::nullopt);
  EXPECT_EQ(loaded.modelType(), std::nullopt);
  try {
    AutoTokenizerWrapper::fromModelFolder(folder());
    ADD_FAILURE();
  } catch (const TokenizerError& e) {
    EXPECT_EQ(e.kind(), TokenizerError::Kind::missingConfig);
    EXPECT_STREQ(e.what(), "Tokenizer configuration is missing.");
  }
}

TEST_F(FileSet, ChatTemplates) {
  write("tokenizer.json", kByteLevelData);
  write("chat_template.jinja", "{{ messages }}");
  write("chat_template.json", R"({"chat_template": "from json"})");
  // With no tokenizer_config.json, the jinja template alone makes up the tokenizer configuration,
  // and it wins over chat_template.json.
  EXPECT_EQ(LanguageModelConfigurationFromHub(folder()).tokenizerConfig(), J(R"({"chat_template":"{{ messages }}"})"));

  std::filesystem::remove(folder() / "chat_template.jinja");
  write("tokenizer_config.json", R"({"tokenizer_class":"GPT2Tokenizer","chat_template":"old"})");
  // Once the jinja file is gone, a string in chat_template.json overrides the "old" template from
  // tokenizer_config.json. The value is read back under the camelCase key.
  EXPECT_EQ((*LanguageModelConfigurationFromHub(folder()).tokenizerConfig())["chatTemplate"].string(), "from json");

  write("chat_template.json", R"({"chat_template": [{"name":"a","template":"b"}]})");
  EXPECT_EQ((*LanguageModelConfigurationFromHub(folder()).tokenizerConfig())["chatTemplate"].string(), "old");

  write("chat_template.json", "{not json");
  EXPECT_EQ((*LanguageModelConfigurationFromHub(folder()).tokenizerConfig())["chatTemplate"].string(), "old");

  write("chat_template.jinja", std::string("\xFF\xFE bad", 6));
  write("chat_template.json", R"({"chat_template": "ignored"})");
  EXPECT_EQ((*LanguageModelConfigurationFromHub(folder()).tokenizerConfig())["chatTemplate"].string(), "old")
      << "an unreadable jinja template is no template, and the json one is not consulted";
}

TEST_F(FileSet, ClassNameFromModelType) {
  write("tokenizer.json", kByteLevelData);
  write("tokenizer_config.json", R"({"unk_token":"x"})");
  // Without config.json there is no model_type to derive a class name from, so tokenizerClass
  // stays empty.
  EXPECT_EQ((*LanguageModelConfigurationFromHub(folder()).tokenizerConfig())["tokenizerClass"].string(), std::nullopt);
  struct Row {
    const char* modelType;
    const char* className;
  };
  for (const Row& row : {Row{"bert", "BertTokenizer"}, Row{"llama", "LlamaTokenizer"}, Row{"whisper", "WhisperTokenizer"},
                         Row{"gpt2", "Gpt2Tokenizer"}, Row{"GPT_neo", "Gpt_NeoTokenizer"}}) {
    write("config.json", std::string(R"({"model_type":")") + row.modelType + "\"}");
    LanguageModelConfigurationFromHub loaded(folder());
    EXPECT_EQ(loaded.modelType(), row.modelType);
    EXPECT_EQ((*loaded.tokenizerConfig())["tokenizerClass"].string(), row.className);
    EXPECT_EQ((*loaded.tokenizerConfig())["unkToken"].string(), "x");
  }
  // A tokenizer_class that is not a string is replaced by the derived name, here "LlamaTokenizer".
  write("tokenizer_config.json", R"({"tokenizer_class": 5})");
  write("config.json", R"({"model_type": "llama"})");
  EXPECT_EQ((*LanguageModelConfigurationFromHub(folder()).tokenizerConfig())["tokenizerClass"].string(), "LlamaTokenizer");
}

TEST_F(FileSet, Failures) {
  HubClientError::Kind kind{};
  std::filesystem::create_directories(folder());
  // An empty folder fails only when configurations() is called, with configurationMissing naming
  // tokenizer.json.
  EXPECT_EQ(hubError([&] { LanguageModelConfigurationFromHub(folder()).configurations(); }, &kind),
            "Required configuration file missing: tokenizer.json");
  EXPECT_EQ(kind, HubClientError::Kind::configurationMissing);

  write("config.json", "{broken");
  std::string message = hubError([&] { LanguageModelConfigurationFromHub(folder()).configurations(); }, &kind);
  EXPECT_EQ(kind, HubClientError::Kind::jsonSerialization) << "config.json is read before tokenizer.json is missed";
  EXPECT_EQ(message, "JSON Serialization failed for file://" + (folder() / "config.json").string() +
                         ". Please verify that you have set the HF_TOKEN environment variable.");
  std::filesystem::remove(folder() / "config.json");

  // A top-level array parses as JSON but is not an object, so it gets the generic parse message
  // instead of jsonSerialization.
  write("tokenizer.json", "[1, 2]");
  EXPECT_EQ(hubError([&] { LanguageModelConfigurationFromHub(folder()).tokenizerData(); }), "Failed to parse server response.");
  write("tokenizer.json", R"({"model": )");
  hubError([&] { LanguageModelConfigurationFromHub(folder()).tokenizerData(); }, &kind);
  EXPECT_EQ(kind, HubClientError::Kind::jsonSerialization);

  std::filesystem::remove(folder() / "tokenizer.json");
  // A directory standing where tokenizer.json should be is a fileSystemError, not a missing file.
  std::filesystem::create_directories(folder() / "tokenizer.json");
  message = hubError([&] { LanguageModelConfigurationFromHub(folder()).tokenizerData(); }, &kind);
  EXPECT_EQ(kind, HubClientError::Kind::fileSystemError);
  EXPECT_EQ(message.rfind("File system error: ", 0), 0u) << message;
}

// A file larger than any real one of the set is refused before it is read (sparse here:
// it takes no disk, and reading it would cost gigabytes of memory).
TEST_F(FileSet, FilesLargerThanAnyRealOneAreRefusedBeforeTheyAreRead) {
  // 2 << 30 is 2147483648 bytes, which is 2 GiB.
  const std::uintmax_t twoGiB = std::uintmax_t{2} << 30;
  const auto sparse = [&](const std::string& name, std::uintmax_t size) {
    write(name, "");
    std::filesystem::resize_file(folder() / name, size);
  };
  const auto refusal = [](const std::string& name, std::uintmax_t size) {
    return "File system error: The file “" + name + "” couldn’t be read: it holds " + std::to_string(size) +
           " bytes, more than the 134217728 of the largest tokenizer or configuration file.";
  };
  // The limit is 134217728 bytes, which is 2^27 or 128 MiB. One byte more is already refused, as
  // the second case shows.
  EXPECT_EQ(maxConfigurationFileBytes, std::uintmax_t{134217728});
  const struct {
    std::string name;
    std::uintmax_t size;
  } cases[] = {{"tokenizer.json", twoGiB}, {"tokenizer.json", maxConfigurationFileBytes + 1},
               {"tokenizer_config.json", twoGiB}, {"config.json", twoGiB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " of " + std::to_string(c.size) + " bytes");
    // The folder is rebuilt for each case, so only one file at a time is oversized.
    std::filesystem::remove_all(folder());
    write("tokenizer.json", kByteLevelData);
    sparse(c.name, c.size);
    HubClientError::Kind kind{};
    EXPECT_EQ(hubError([&] { LanguageModelConfigurationFromHub(folder()).configurations(); }, &kind),
              refusal(c.name, c.size));
    EXPECT_EQ(kind, HubClientError::Kind::fileSystemError);
  }
  // A chat template past the limit is no template, as an unreadable one is.
  std::filesystem::remove_all(folder());
  write("tokenizer.json", kByteLevelData);
  write("tokenizer_config.json", R"({"tokenizer_class":"GPT2Tokenizer","chat_template":"old"})");
  // An oversized jinja template is skipped and not reported, so the config's "old" template stays.
  sparse("chat_template.jinja", twoGiB);
  EXPECT_EQ((*LanguageModelConfigurationFromHub(folder()).tokenizerConfig())["chatTemplate"].string(), "old");
}

// Whatever stands in the place of a tokenizer's file, the load returns at once with an
// error naming the file and what is wrong with it; a small file whose parse would cost far
// more than its bytes (values nested thousands deep, millions of tiny items) is refused
// as it is parsed, having built little.
TEST_F(FileSet, HostileFilesAreRefusedByNameWithoutWaitingOrGrowing) {
  const std::string url = "file://" + (folder() / "tokenizer.json").string();
  for (const auto& standIn : testsupport::hostileStandIns()) {
    SCOPED_TRACE(standIn.name);
    standIn.place(folder() / "tokenizer.json");
    testsupport::AllocationWatch watch;
    const bool sparse = standIn.name.rfind("sparse", 0) == 0;
    EXPECT_EQ(hubError([&] { LanguageModelConfigurationFromHub(folder()).configurations(); }),
              "File system error: The file “tokenizer.json” couldn’t be read: " + standIn.reason +
                  (sparse ? "134217728 of the largest tokenizer or configuration file." : "."));
    // No single allocation may reach 1 MiB (1 << 20), so a refused file is never read into memory.
    EXPECT_LT(watch.largest(), std::size_t{1} << 20);
  }
  std::filesystem::remove_all(folder() / "tokenizer.json");
  write("tokenizer.json", testsupport::nestedBrackets(4 << 20));
  HubClientError::Kind kind{};
  testsupport::AllocationWatch watch;
  EXPECT_EQ(hubError([&] { LanguageModelConfigurationFromHub(folder()).configurations(); }, &kind),
            "JSON Serialization failed for " + url + ": JSON values nest deeper than 512 levels.");
  EXPECT_EQ(kind, HubClientError::Kind::jsonSerialization);
  EXPECT_LT(watch.largest(), std::size_t{5} << 20) << "the text and little else";
}

// A link in a loop of links at a file's name is reported as such, naming the file, as every
// other thing that is no regular file is; a dangling link is a missing file.
TEST_F(FileSet, LinkLoopsAreReportedAsSuch) {
  for (const std::string name : {"tokenizer.json", "config.json", "tokenizer_config.json"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(folder());
    write("tokenizer.json", kByteLevelData);
    // The file is removed first because create_symlink fails when the path already exists. The
    // name then links to "a", which links back to it.
    std::filesystem::remove(folder() / name);
    std::filesystem::create_symlink("a", folder() / name);
    std::filesystem::create_symlink(name, folder() / "a");
    HubClientError::Kind kind{};
    EXPECT_EQ(hubError([&] { LanguageModelConfigurationFromHub(folder()).configurations(); }, &kind),
              "File system error: The file “" + name + "” couldn’t be opened: it is a symbolic link in a loop of links.");
    EXPECT_EQ(kind, HubClientError::Kind::fileSystemError);
  }
  std::filesystem::remove_all(folder());
  std::filesystem::create_directories(folder());
  // A link to a name that does not exist is reported exactly as a missing tokenizer.json would be.
  std::filesystem::create_symlink("nowhere", folder() / "tokenizer.json");
  EXPECT_EQ(hubError([&] { LanguageModelConfigurationFromHub(folder()).configurations(); }),
            "Required configuration file missing: tokenizer.json");
}

TEST_F(FileSet, WrappersChooseTheTokenizerClass) {
  write("tokenizer.json", kLlamaData);
  write("tokenizer_config.json", R"({"tokenizer_class":"LlamaTokenizerFast","bos_token":"<s>","add_bos_token":true})");
  LanguageModelConfigurationFromHub loaded(folder());
  TokenizerWrapper byName = AutoTokenizerWrapper::fromLoaded(loaded);
  EXPECT_NE(dynamic_cast<const LlamaPreTrainedTokenizer*>(byName.impl.get()), nullptr);
  TokenizerWrapper byFolder = AutoTokenizerWrapper::fromModelFolder(folder());
  EXPECT_EQ(dynamic_cast<const LlamaPreTrainedTokenizer*>(byFolder.impl.get()), nullptr);
  EXPECT_NE(dynamic_cast<const PreTrainedTokenizer*>(byFolder.impl.get()), nullptr);

  // Every forwarded operation answers as the tokenizer does.
  const Tokenizer& impl = *byName.impl;
  EXPECT_EQ(byName.tokenize("Hello"), impl.tokenize("Hello"));
  EXPECT_EQ(byName.encode("Hello"), (Ids{1, 18}));
  EXPECT_EQ(byName.encode("Hello", false), impl.encode("Hello", false));
  EXPECT_EQ(byName.decode({1, 18}), impl.decode({1, 18}));
  EXPECT_EQ(byName.decode({1, 18}, true), "Hello");
  EXPECT_EQ(byName.convertTokenToId("zzz"), std::nullopt) << "no unknown token configured";
  EXPECT_EQ(byName.convertTokensToIds({"H", "e"}), (std::vector<std::optional<int64_t>>{7, 8}));
  EXPECT_EQ(byName.convertIdToToken(99), std::nullopt);
  // Each id is looked up on its own; the unknown id 99 gives nullopt without affecting id 7.
  EXPECT_EQ(byName.convertIdsToTokens({7, 99}), (std::vector<std::optional<std::string>>{"H", std::nullopt}));
  EXPECT_EQ(byName.bosToken(), "<s>");
  EXPECT_EQ(byName.bosTokenId(), 1);
  EXPECT_EQ(byName.eosToken(), std::nullopt);
  EXPECT_EQ(byName.eosTokenId(), std::nullopt);
  EXPECT_EQ(byName.unknownToken(), std::nullopt);
  EXPECT_EQ(byName.unknownTokenId(), std::nullopt);

  write("tokenizer_config.json", R"({"tokenizer_class":7})");
  write("config.json", R"({"model_type":"whisper"})");
  // With a non-string tokenizer_class and model_type "whisper", the class comes from the model
  // type, so no Llama tokenizer is built.
  TokenizerWrapper whisper = AutoTokenizerWrapper::fromLoaded(LanguageModelConfigurationFromHub(folder()));
  EXPECT_EQ(dynamic_cast<const LlamaPreTrainedTokenizer*>(whisper.impl.get()), nullptr);
}

} // namespace
} // namespace keelward
