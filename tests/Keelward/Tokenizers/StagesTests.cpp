/*
 * Exercises each tokenizer stage on its own: byte tables, string splitting, normalizers,
 * pre-tokenizers, post-processors and decoders. Each stage is built from a JSON config through its
 * factory, and its output is compared with expected values. Every stage group has a table test
 * that runs rows of config, input and expected output, plus a FactoryOutcomes test. That test
 * checks which configs yield null and which throw TokenizerConfigurationError with a given
 * message. The helpers parse the JSON with J and build the stage; when the factory returns null
 * they record one failed expectation and return an empty result instead of dereferencing null.
 */
#include <functional>
#include <set>
#include <sstream>
#include <unordered_set>

#include "Keelward/Tokenizers/ByteTables.h"
#include "Keelward/Tokenizers/Decoders.h"
#include "Keelward/Tokenizers/Normalizers.h"
#include "Keelward/Tokenizers/PostProcessors.h"
#include "Keelward/Tokenizers/PreTokenizers.h"
#include "Keelward/Tokenizers/StringSplitting.h"
#include "Keelward/Tokenizers/TokenizerError.h"
#include "tests/Keelward/Tokenizers/ConfigJson.h"

namespace keelward {
namespace {

using Strings = std::vector<std::string>;

// Builds a normalizer from the JSON and runs it on the text. A null factory result records a
// failure and yields the empty string, so the remaining table rows still run and report.
std::string normalize(const std::string& json, const std::string& text) {
  auto n = NormalizerFactory::fromConfig(J(json));
  EXPECT_NE(n, nullptr) << json;
  return n ? n->normalize(text) : "";
}

// The first flag is passed as PreTokenizerOptions; the Metaspace rows with prepend_scheme first
// use it to tell the first piece of a text from later ones.
Strings preTokenize(const std::string& json, const std::string& text, bool first = true) {
  auto p = PreTokenizerFactory::fromConfig(J(json));
  EXPECT_NE(p, nullptr) << json;
  return p ? p->preTokenize(text, PreTokenizerOptions{first}) : Strings{};
}

// The added-token set is copied into a shared const set only when one is given. The byte-level
// decoder passes tokens from that set through untouched, as ByteLevelPassesAddedTokensThrough
// checks.
Strings decode(const std::string& json, const Strings& tokens, const std::unordered_set<std::string>* added = nullptr) {
  auto d = DecoderFactory::fromConfig(J(json), added ? std::make_shared<const std::unordered_set<std::string>>(*added) : nullptr);
  EXPECT_NE(d, nullptr) << json;
  return d ? d->decode(tokens) : Strings{};
}

// Runs build and returns the message of any TokenizerConfigurationError it throws, or a marker
// text when it throws none. Exceptions of other types are not caught here and fail the test.
std::string configurationError(const std::function<void()>& build) {
  try {
    build();
  } catch (const TokenizerConfigurationError& e) {
    return e.what();
  }
  return "(no error)";
}

// ---------------------------------------------------------------- byte tables

TEST(ByteTables, MapEveryByteToOnePrintableCharacterAndBack) {
  struct Row {
    int byte;
    const char* text;
  };
  // Each row pairs a byte with its encoded text, so both directions of the table are checked for
  // that byte.
  for (const Row& row : {Row{0x20, "\xC4\xA0"}, Row{0x0A, "\xC4\x8A"}, Row{0x41, "A"}, Row{0xAD, "\xC5\x83"},
                         Row{0x00, "\xC4\x80"}, Row{0xFF, "\xC3\xBF"}, Row{0x7F, "\xC4\xA1"}}) {
    EXPECT_EQ(byteEncoder()[row.byte], row.text) << row.byte;
    EXPECT_EQ(byteDecoder().at(row.text), row.byte);
  }
  // Collecting all 256 encoder entries into a set and finding 256 distinct texts shows that no two
  // bytes share a text; the decoder must also hold exactly 256 entries.
  std::set<std::string> distinct(byteEncoder().begin(), byteEncoder().end());
  EXPECT_EQ(distinct.size(), 256u);
  EXPECT_EQ(byteDecoder().size(), 256u);
}

// ---------------------------------------------------------------- splitting

TEST(StringSplitting, Behaviours) {
  const std::string text = "a-b--c";
  // The delimiter is found at offsets 1, 3 and 4 of "a-b--c". With mergedWithNext each dash joins
  // the text after it, giving "a" and "-b". The first dash of "--" has only the second dash after
  // it, so the result continues with "-" and then "-c".
  auto r = plainRanges(text, "-");
  EXPECT_EQ(splitAt(text, r, SplitDelimiterBehavior::removed), (Strings{"a", "b", "c"}));
  EXPECT_EQ(splitAt(text, r, SplitDelimiterBehavior::isolated), (Strings{"a", "-", "b", "-", "-", "c"}));
  EXPECT_EQ(splitAt(text, r, SplitDelimiterBehavior::mergedWithPrevious), (Strings{"a-", "b-", "-", "c"}));
  EXPECT_EQ(splitAt(text, r, SplitDelimiterBehavior::mergedWithNext), (Strings{"a", "-b", "-", "-c"}));
  // A leading delimiter merged with the next piece produces no empty piece before it.
  EXPECT_EQ(splitAt("-x", plainRanges("-x", "-"), SplitDelimiterBehavior::mergedWithNext), (Strings{"-x"}));
  // Empty text gives no pieces at all. An empty delimiter gives no ranges rather than a match at
  // every position.
  EXPECT_EQ(splitAt("", plainRanges("", "-"), SplitDelimiterBehavior::removed), Strings{});
  EXPECT_EQ(plainRanges("aaa", ""), TextRanges{});
}

TEST(StringSplitting, EmptyMatchesEndTheSearch) {
  // A pattern that matches the empty string steps on one character and stops at the end.
  auto re = Regex::compileOrThrow("x*");
  // Empty matches can fall at most once per character plus once at the end, so the count stays at
  // four or fewer. The split keeps the last two bytes together as one piece.
  auto ranges = re.ranges("ab\xC3\xA9");
  ASSERT_FALSE(ranges.empty());
  EXPECT_LE(ranges.size(), 4u);
  EXPECT_EQ(splitAt("ab\xC3\xA9", ranges, true), (Strings{"a", "b", "\xC3\xA9"}));
  auto lookahead = Regex::compileOrThrow("(?=b)");
  // The lookahead matches the empty string before each "b", at offsets 1 and 3, so "abab" splits
  // there into "a", "ba" and "b".
  EXPECT_EQ(splitAt("abab", lookahead.ranges("abab"), true), (Strings{"a", "ba", "b"}));
}

TEST(StringSplitting, KeepsTheHighestCaptureOfEachMatch) {
  auto re = Regex::compileOrThrow(R"(\s*(<s>)|(</s>)\s*)");
  // From each match only the capture that took part is kept. "<s>" loses the spaces before it and
  // "</s>" loses the spaces after it, while the text between matches stays as it is.
  EXPECT_EQ(splitKeepingCaptures("a  <s>b</s>  c", re), (Strings{"a", "<s>", "b", "</s>", "c"}));
  // Empty or unmatched input comes back as one piece, unlike splitAt on empty text, which gives
  // none.
  EXPECT_EQ(splitKeepingCaptures("", re), (Strings{""}));
  EXPECT_EQ(splitKeepingCaptures("plain", re), (Strings{"plain"}));
}

// ---------------------------------------------------------------- normalizers

TEST(Normalizers, Table) {
  struct Row {
    const char* config;
    std::string input, expected;
  };
  // The rows cover every normalizer type. A config missing a needed field leaves the text
  // unchanged rather than throwing: Prepend without prepend, or Replace without content or with an
  // empty pattern. Inside a Sequence, an entry with no type is skipped, and an empty Sequence
  // returns the text as it was.
  const Row rows[] = {
      {R"({"type":"Lowercase"})", "\xC3\x84 STRASSE \xC4\xB0", "\xC3\xA4 strasse i\xCC\x87"},
      {R"({"type":"NFD"})", "\xC3\xA9", "e\xCC\x81"},
      {R"({"type":"NFC"})", "e\xCC\x81", "\xC3\xA9"},
      {R"({"type":"NFKD"})", "\xEF\xAC\x81\xC3\xA9", "fie\xCC\x81"},
      {R"({"type":"NFKC"})", "\xEF\xBC\xA1", "A"},
      {R"({"type":"StripAccents"})", "\xC3\xA9", "\xC3\xA9"},
      {R"({"type":"StripAccents"})", "\xEF\xAC\x81", "fi"},
      {R"({"type":"Prepend","prepend":"\u2581"})", "Hi", "\xE2\x96\x81Hi"},
      {R"({"type":"Prepend","prepend":"\u2581"})", "", "\xE2\x96\x81"},
      {R"({"type":"Prepend"})", "x", "x"},
      {R"({"type":"Replace","pattern":{"String":" "},"content":"\u2581"})", "a b  c", "a\xE2\x96\x81" "b\xE2\x96\x81\xE2\x96\x81" "c"},
      {R"j({"type":"Replace","pattern":{"Regex":"(\\d+)"},"content":"<$1>"})j", "a12b3", "a<12>b<3>"},
      {R"({"type":"Replace","pattern":{"String":"x"}})", "x", "x"},
      {R"({"type":"Replace","pattern":{},"content":"y"})", "x", "x"},
      {R"({"type":"Bert"})", "H\xC3\xA9llo\tW\xC3\xB6rld", "hello world"},
      {R"({"type":"BertNormalizer","lowercase":false})", "H\xC3\xA9llo\tW\xC3\xB6rld", "H\xC3\xA9llo W\xC3\xB6rld"},
      {R"({"type":"Bert","lowercase":false,"strip_accents":true})", "H\xC3\xA9", "He"},
      {R"({"type":"Bert"})", "\xE4\xB8\xAD\xE6\x96\x87", " \xE4\xB8\xAD  \xE6\x96\x87 "},
      {R"({"type":"Bert","handle_chinese_chars":false})", "\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {R"({"type":"Bert"})", std::string("a\0b\xE2\x80\x8B" "c\xC2\xA0" "d\r\ne", 13), "abc\xC2\xA0" "d e"},
      {R"({"type":"Bert","clean_text":false,"lowercase":false})", "a\tb", "a\tb"},
      {R"({"type":"Precompiled"})", "a\xE2\x80\x8B" "b", "a b"},
      {R"({"type":"Precompiled"})", "\xEF\xBC\xA1\xEF\xBD\x9E\xEF\xBC\xA2", "A\xEF\xBD\x9E" "B"},
      {R"({"type":"Precompiled"})", "\xEF\xBD\x9E\xEF\xBD\x9Ex\xEF\xBD\x9E", "\xEF\xBD\x9E\xEF\xBD\x9Ex\xEF\xBD\x9E"},
      {R"({"type":"Precompiled"})", std::string("a\x01\x0B" "b\x00" "c\xEF\xBB\xBF\xE2\x96\x81", 12), std::string("ab\x00" "c  ", 6)},
      {R"({"type":"Precompiled"})", "\xEF\xAC\x81", "fi"},
      {R"({"type":"Strip"})", " \t\xE3\x80\x80 a b\n\xC2\x85", "a b"},
      {R"({"type":"Strip","strip_left":false})", "  a  ", "  a"},
      {R"({"type":"Strip","stripRight":false})", "  a  ", "a  "},
      {R"({"type":"Strip"})", " \n ", ""},
      {R"({"type":"Sequence","normalizers":[{"type":"NFKC"},{"type":"Lowercase"},{"nothing":1}]})", "\xEF\xBC\xA1", "a"},
      {R"({"type":"Sequence","normalizers":[]})", "Ab", "Ab"},
  };
  // The rows built with an explicit length keep their embedded zero bytes, which a plain literal
  // would cut short. The Bert row shows clean_text removing the zero byte, while the Precompiled
  // row keeps it.
  for (const Row& row : rows) EXPECT_EQ(normalize(row.config, row.input), row.expected) << row.config;
}

TEST(Normalizers, EmptyTextStaysEmptyExceptPrepend) {
  // Prepend is left out because it adds its text even to an empty input, as a row of
  // Normalizers.Table shows.
  for (const char* type : {"Lowercase", "NFD", "NFC", "NFKD", "NFKC", "Bert", "Precompiled", "StripAccents", "Strip"})
    EXPECT_EQ(normalize(std::string(R"({"type":")") + type + "\"}", ""), "") << type;
}

TEST(Normalizers, FactoryOutcomes) {
  // A missing config, or a type that is not a string, yields null instead of an error.
  EXPECT_EQ(NormalizerFactory::fromConfig(Config()), nullptr);
  EXPECT_EQ(NormalizerFactory::fromConfig(J(R"({"type":3})")), nullptr);
  struct Row {
    const char* config;
    const char* message;
  };
  // An empty type string is still reported as unsupported. A bad entry inside a Sequence is
  // reported with its own type name, and a regex that fails to compile is reported with its
  // pattern.
  for (const Row& row : {Row{R"({"type":"Foo"})", "Unsupported Normalizer type: Foo"},
                         Row{R"({"type":""})", "Unsupported Normalizer type: "},
                         Row{R"({"type":"Sequence"})", "No normalizers in Sequence"},
                         Row{R"({"type":"Sequence","normalizers":[{"type":"Bar"}]})", "Unsupported Normalizer type: Bar"},
                         Row{R"({"type":"Replace","pattern":{"Regex":"(a"},"content":""})", "Cannot build regexp from (a"}})
    EXPECT_EQ(configurationError([&] { NormalizerFactory::fromConfig(J(row.config)); }), row.message) << row.config;
}

// ---------------------------------------------------------------- pre-tokenizers

TEST(PreTokenizers, Table) {
  const std::string G = "\xC4\xA0"; // the byte-level character of the space
  const std::string M = "\xE2\x96\x81";
  struct Row {
    std::string config, input;
    bool first;
    Strings expected;
  };
  // In the ByteLevel rows use_regex decides the empty case. Without the regex, empty text becomes
  // one empty piece, or the prefix space alone; with the regex it yields no pieces. The Metaspace
  // first flag changes the result only under prepend_scheme first. A text that already starts with
  // the replacement gets no second one.
  const Row rows[] = {
      {R"({"type":"ByteLevel"})", "Hello world", true, {"Hello", G + "world"}},
      {R"({"type":"ByteLevel","add_prefix_space":true})", "Hello world ,", true, {G + "Hello", G + "world", G + ","}},
      {R"({"type":"ByteLevel"})", "it's", true, {"it", "'s"}},
      {R"({"type":"ByteLevel"})", "a  b\n", true, {"a", G, G + "b", "\xC4\x8A"}},
      {R"({"type":"ByteLevel"})", "\xC3\xA9", true, {"\xC3\x83\xC2\xA9"}},
      {R"({"type":"ByteLevel","use_regex":false})", "", true, {""}},
      {R"({"type":"ByteLevel","use_regex":false,"add_prefix_space":true})", "", true, {G}},
      {R"({"type":"ByteLevel"})", "", true, {}},
      {R"({"type":"Digits"})", "abc123", true, {"abc", "123"}},
      {R"({"type":"Digits","individual_digits":true})", "abc123", true, {"abc", "1", "2", "3"}},
      {R"({"type":"BertPreTokenizer"})", "Hi, you!", true, {"Hi", ",", "you", "!"}},
      {R"({"type":"BertPreTokenizer"})", "?!", true, {"?", "!"}},
      {R"({"type":"Punctuation"})", "Hi, you!", true, {"Hi", ",", " you", "!"}},
      {R"({"type":"Punctuation"})", "?!", true, {"?!"}},
      {R"({"type":"Whitespace"})", " a\tb\n c ", true, {"a", "b", "c"}},
      {R"({"type":"WhitespaceSplit"})", "", true, {}},
      {R"({"type":"Metaspace","replacement":"\u2581","add_prefix_space":true,"prepend_scheme":"first"})",
       "Hello world", true, {M + "Hello", M + "world"}},
      {R"({"type":"Metaspace","replacement":"\u2581","add_prefix_space":true,"prepend_scheme":"first"})",
       "Hello world", false, {"Hello", M + "world"}},
      {R"({"type":"Metaspace","replacement":"\u2581","add_prefix_space":true,"prepend_scheme":"always"})",
       "Hello world", false, {M + "Hello", M + "world"}},
      {R"({"type":"Metaspace","replacement":"\u2581","add_prefix_space":true,"prepend_scheme":"never"})",
       "Hello", true, {"Hello"}},
      {R"({"type":"Metaspace","replacement":"\u2581","add_prefix_space":true})", "\xE2\x96\x81Hi", true, {M + "Hi"}},
      {R"({"type":"Metaspace","replacement":"\u2581","add_prefix_space":false})", " a  b", true, {M + "a", M, M + "b"}},
      // The replacement is a literal text, even when it is made of expression metacharacters.
      {R"({"type":"Metaspace","replacement":"|","add_prefix_space":true})", "a b", true, {"|a", "|b"}},
      {R"({"type":"Metaspace","replacement":".","add_prefix_space":false})", "ab c", true, {"ab", ".c"}},
      {R"({"type":"Split","pattern":{"Regex":"\\d+"},"invert":true})", "a12b", true, {"a", "12", "b"}},
      {R"({"type":"Split","pattern":{"String":"-"}})", "a-b", true, {"a", "-", "b"}},
      {R"({"type":"Split","pattern":{"String":"-"},"invert":true})", "a-b", true, {"a", "b"}},
      {R"({"type":"Split"})", "", true, {""}},
      {R"({"type":"Split","pattern":{"Regex":"x*"}})", "ab", true, {"a", "b"}},
      {R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},{"type":"Digits","individual_digits":true},{"x":1}]})",
       "a12 b", true, {"a", "1", "2", "b"}},
  };
  // Failures print both the config and the input because several rows share a config.
  for (const Row& row : rows)
    EXPECT_EQ(preTokenize(row.config, row.input, row.first), row.expected) << row.config << " on " << row.input;
}

TEST(PreTokenizers, FactoryOutcomes) {
  EXPECT_EQ(PreTokenizerFactory::fromConfig(Config()), nullptr);
  // A config whose type sits under another key yields null, as a missing config does.
  EXPECT_EQ(PreTokenizerFactory::fromConfig(J(R"({"kind":"ByteLevel"})")), nullptr);
  struct Row {
    const char* config;
    const char* message;
  };
  // Errors come from a type this factory does not build, a Sequence without its list, and a Split
  // pattern that fails to compile.
  for (const Row& row : {Row{R"({"type":"CharDelimiterSplit"})", "Unsupported PreTokenizer type: CharDelimiterSplit"},
                         Row{R"({"type":"Sequence"})", "No pretokenizers in Sequence"},
                         Row{R"({"type":"Split","pattern":{"Regex":"[a"}})", "Cannot build regexp from [a"}})
    EXPECT_EQ(configurationError([&] { PreTokenizerFactory::fromConfig(J(row.config)); }), row.message) << row.config;
}

// ---------------------------------------------------------------- post-processors

TEST(PostProcessors, Table) {
  // The template mixes both key spellings, "SpecialToken"/"special_token" and
  // "Sequence"/"sequence", and adds an unknown entry that the pair result shows is ignored. The
  // type_id fields have no effect on the output strings.
  const char* tmpl =
      R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<s>","type_id":0}},{"Sequence":{"id":"A"}},{"SpecialToken":{"id":"</s>"}}],
          "pair":[{"Sequence":{"id":"A"}},{"special_token":{"id":"|"}},{"sequence":{"id":"B"}},{"other":1}]})";
  // Bert and Roberta configs give each special token as a [text, id] pair.
  const char* bert = R"({"type":"BertProcessing","sep":["[SEP]",102],"cls":["[CLS]",101]})";
  const char* roberta = R"({"type":"RobertaProcessing","sep":["</s>",2],"cls":["<s>",0]})";
  const char* robertaNoPrefix = R"({"type":"RobertaProcessing","sep":["</s>",2],"cls":["<s>",0],"add_prefix_space":false})";
  const char* robertaNoTrim = R"({"type":"RobertaProcessing","sep":["</s>",2],"cls":["<s>",0],"trim_offset":false})";
  struct Row {
    const char* config;
    Strings a;
    std::optional<Strings> b;
    bool special;
    Strings expected;
  };
  // With special false, the template and Bert drop their special tokens. An empty Strings{} for b
  // still selects the pair template, while nullopt selects single. ByteLevel as a processor
  // returns only the first sequence. Roberta trims each token, but with add_prefix_space on it
  // keeps one space on each side, so "  hi  " becomes " hi ". The row with newlines around the
  // text keeps them.
  const Row rows[] = {
      {tmpl, {"a", "b"}, std::nullopt, true, {"<s>", "a", "b", "</s>"}},
      {tmpl, {"a", "b"}, std::nullopt, false, {"a", "b"}},
      {tmpl, {"a"}, Strings{}, true, {"a", "|"}},
      {tmpl, {"a"}, Strings{"b"}, true, {"a", "|", "b"}},
      {R"({"type":"ByteLevel"})", {"a"}, Strings{"b"}, true, {"a"}},
      {bert, {"a"}, Strings{"b"}, true, {"[CLS]", "a", "[SEP]", "b", "[SEP]"}},
      {bert, {"a"}, Strings{}, true, {"[CLS]", "a", "[SEP]"}},
      {bert, {"a"}, Strings{"b"}, false, {"a", "b"}},
      {roberta, {"a"}, Strings{"b"}, true, {"<s>", "a", "</s>", "</s>", "b", "</s>"}},
      {roberta, {"  hi  "}, std::nullopt, true, {"<s>", " hi ", "</s>"}},
      {robertaNoPrefix, {" \thi\xC2\xA0 "}, std::nullopt, false, {"hi"}},
      {robertaNoPrefix, {"\nhi\n"}, std::nullopt, false, {"\nhi\n"}},
      {robertaNoTrim, {"  hi  "}, std::nullopt, false, {"  hi  "}},
      {R"({"type":"Sequence","processors":[{"type":"ByteLevel"},)"
       R"({"type":"TemplateProcessing","single":[{"Sequence":{"id":"A"}},{"SpecialToken":{"id":"E"}}],"pair":[]}, 3]})",
       {"a"}, Strings{"b"}, true, {"a", "E"}},
      {R"({"type":"Sequence","processors":[]})", {"a"}, Strings{"b"}, true, {"a"}},
  };
  // The Sequence row runs ByteLevel first, which drops b, so the template then applies its single
  // form and appends "E". The bare number in the list is skipped, and an empty Sequence returns
  // only a.
  for (const Row& row : rows) {
    auto p = PostProcessorFactory::fromConfig(J(row.config));
    ASSERT_NE(p, nullptr) << row.config;
    EXPECT_EQ(p->postProcess(row.a, row.b, row.special), row.expected) << row.config;
  }
}

TEST(PostProcessors, FactoryOutcomes) {
  // A missing config yields null; each row below throws.
  EXPECT_EQ(PostProcessorFactory::fromConfig(Config()), nullptr);
  struct Row {
    const char* config;
    const char* message;
  };
  for (const Row& row : {
           // A sep whose id is negative is reported as a missing sep, so only a non-negative id
           // counts as present.
           Row{R"({"type":"Nope"})", "Unsupported PostProcessor type: Nope"},
           Row{R"({"type":"TemplateProcessing"})", "Missing `single` processor configuration"},
           Row{R"({"type":"TemplateProcessing","single":[]})", "Missing `pair` processor configuration"},
           Row{R"({"type":"BertProcessing"})", "Missing `sep` processor configuration"},
           Row{R"({"type":"RobertaProcessing","sep":["</s>",2]})", "Missing `cls` processor configuration"},
           Row{R"({"type":"BertProcessing","sep":["</s>",-2],"cls":["<s>",0]})", "Missing `sep` processor configuration"},
           Row{R"({"type":"Sequence"})", "Missing `processors` configuration"},
           Row{R"({"type":"Sequence","processors":[{"type":"Nope"}]})", "Unsupported PostProcessor type: Nope"},
       })
    EXPECT_EQ(configurationError([&] { PostProcessorFactory::fromConfig(J(row.config)); }), row.message) << row.config;
}

// ---------------------------------------------------------------- decoders

TEST(Decoders, Table) {
  // G is the same byte-level space text as in the pre-tokenizer table.
  const std::string G = "\xC4\xA0";
  struct Row {
    std::string config;
    Strings tokens, expected;
  };
  // In the ByteLevel rows, bytes that do not form valid UTF-8 become the same fixed replacement
  // text instead of an error, both alone and before valid text. ByteFallback joins consecutive
  // "<0x..>" tokens and decodes them together. It leaves malformed ones such as "<0xZZ>" and
  // "<0x4>" unchanged, accepts lowercase hex, and turns a run cut short by other text into the
  // replacement text. Fuse with no tokens still gives one empty string.
  const Row rows[] = {
      {R"({"type":"ByteLevel"})", {"Hello", G + "world"}, {"Hello world"}},
      {R"({"type":"ByteLevel"})", {"\xC3\x83", "\xC2\xA9"}, {"\xC3\xA9"}},
      {R"({"type":"ByteLevel"})", {"\xC2\xA9"}, {"\xEF\xBF\xBD"}},
      {R"({"type":"ByteLevel"})", {"\xC3\xB0\xC5\x81"}, {"\xEF\xBF\xBD"}},
      {R"({"type":"ByteLevel"})", {"\xC3\xB0", "x"}, {"\xEF\xBF\xBDx"}},
      {R"({"type":"ByteLevel"})", {}, {}},
      {R"({"type":"ByteFallback"})", {"<0xE2>", "<0x96>", "<0x81>"}, {"\xE2\x96\x81"}},
      {R"({"type":"ByteFallback"})", {"a", "<0x41>"}, {"a", "A"}},
      {R"({"type":"ByteFallback"})", {"<0xZZ>", "<0x4>", "<0xc3>", "<0xA9>"}, {"<0xZZ>", "<0x4>", "\xC3\xA9"}},
      {R"({"type":"ByteFallback"})", {"<0xE2>", "b"}, {"\xEF\xBF\xBD", "b"}},
      {R"({"type":"Fuse"})", {"a", "b"}, {"ab"}},
      {R"({"type":"Fuse"})", {}, {""}},
      {R"({"type":"WordPiece","prefix":"##"})", {"un", "##able", "."}, {"un", "able", " ."}},
      {R"({"type":"WordPiece","prefix":"##","cleanup":true})", {"un", "##able", ".", "do", "not", "it", "'s"},
       {"un", "able", ".", " do", " not", " it", "'s"}},
      {R"({"type":"WordPiece","prefix":"##","cleanup":true})", {"I do not x ."}, {"I don't x."}},
      {R"({"type":"WordPiece","prefix":""})", {"a", "b"}, {"a", "b"}},
      {R"({"type":"Metaspace","replacement":"\u2581","add_prefix_space":true})", {"\xE2\x96\x81Hello", "\xE2\x96\x81world"},
       {"Hello", " world"}},
      {R"({"type":"Metaspace"})", {"_a_b"}, {" a b"}},
      {R"({"type":"Strip","content":" ","start":1,"stop":0})", {"  a"}, {" a"}},
      {R"({"type":"Strip","content":" ","start":0,"stop":2})", {"a   ", " "}, {"a ", ""}},
      {R"({"type":"Replace","pattern":{"String":"\u2581"},"content":" "})", {"\xE2\x96\x81" "a\xE2\x96\x81"}, {" a "}},
      {R"j({"type":"Replace","pattern":{"Regex":"(a)(b)"},"content":"$2$1"})j", {"abab"}, {"baba"}},
      {R"({"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"\u2581"},"content":" "},{"type":"ByteFallback"},{"type":"Fuse"},{"type":"Strip","content":" ","start":1,"stop":0},{"x":1}]})",
       {"\xE2\x96\x81Hi", "<0x21>"}, {"Hi!"}},
      {R"({"type":"Sequence","decoders":[]})", {"a"}, {"a"}},
  };
  // In the WordPiece rows a token without the prefix gets a leading space unless it is first.
  // Cleanup removes the space before "." and "'s", and rewrites " do not" inside one token to "
  // don't", but never joins separate tokens. Strip removes at most start copies from the front and
  // stop copies from the back, so " " with stop 2 becomes "".
  for (const Row& row : rows) EXPECT_EQ(decode(row.config, row.tokens), row.expected) << row.config;
}

TEST(Decoders, ByteLevelPassesAddedTokensThrough) {
  std::unordered_set<std::string> added{"<|endoftext|>"};
  // A token in the added set passes through as its own piece and splits the byte-level runs around
  // it. "Hello" and the space-prefixed "world" join into one piece, and the lone space token after
  // the added token becomes a piece of its own.
  EXPECT_EQ(decode(R"({"type":"ByteLevel"})", {"Hello", "\xC4\xA0world", "<|endoftext|>", "\xC4\xA0"}, &added),
            (Strings{"Hello world", "<|endoftext|>", " "}));
  // Inside a sequence the byte-level decoder holds no added tokens.
  EXPECT_EQ(decode(R"({"type":"Sequence","decoders":[{"type":"ByteLevel"}]})", {"<|endoftext|>"}, &added),
            (Strings{"<|endoftext|>"}));
  // With no added set inside the Sequence, plain tokens on either side are decoded together as one
  // run.
  EXPECT_EQ(decode(R"({"type":"Sequence","decoders":[{"type":"ByteLevel"}]})", {"<", "\xC4\xA0"}, &added), (Strings{"< "}));
}

TEST(Decoders, FactoryOutcomes) {
  // A missing config yields null.
  EXPECT_EQ(DecoderFactory::fromConfig(Config()), nullptr);
  struct Row {
    const char* config;
    const char* message;
  };
  for (const Row& row : {
           // Strip names whichever of content, start or stop is absent or of the wrong JSON type.
           // WordPiece needs the prefix key to be present, though the table shows that an empty
           // prefix is accepted.
           Row{R"({"type":"CTC"})", "Unsupported Decoder type: CTC"},
           Row{R"({"type":"Sequence"})", "No decoders in Sequence"},
           Row{R"({"type":"WordPiece"})", "Missing `prefix` configuration for WordPieceDecoder."},
           Row{R"({"type":"Strip","start":1,"stop":1})", "Incorrect StripDecoder configuration: can't parse `content`."},
           Row{R"({"type":"Strip","content":" ","start":"1","stop":1})", "Incorrect StripDecoder configuration: can't parse `start`."},
           Row{R"({"type":"Strip","content":" ","start":1})", "Incorrect StripDecoder configuration: can't parse `stop`."},
           Row{R"({"type":"Replace","pattern":{"Regex":"("},"content":""})", "Cannot build regexp from ("},
       })
    EXPECT_EQ(configurationError([&] { DecoderFactory::fromConfig(J(row.config)); }), row.message) << row.config;
}

} // namespace
} // namespace keelward
