// The matcher of added tokens against the alternation it replaces: the same splits, on
// tricky cases and on random ones, and a tokenizer with many added tokens.
#include <array>
#include <cmath>
#include <random>
#include <sstream>

#include "Keelward/Tokenizers/AddedTokenMatcher.h"
#include "Keelward/Tokenizers/PreTrainedTokenizer.h"
#include "tests/Keelward/Tokenizers/AddedTokenAlternation.h"
#include "tests/Keelward/Tokenizers/ConfigJson.h"

namespace keelward {
namespace {

using Strings = std::vector<std::string>;
using Alternatives = std::vector<AddedTokenMatcher::Alternative>;

AddedTokenMatcher::Alternative tokenAsIs(std::string content) { return {std::move(content), false, false}; }
AddedTokenMatcher::Alternative tokenLstrip(std::string content) { return {std::move(content), true, false}; }
AddedTokenMatcher::Alternative tokenRstrip(std::string content) { return {std::move(content), false, true}; }
AddedTokenMatcher::Alternative tokenStripped(std::string content) { return {std::move(content), true, true}; }

std::string describeAlternatives(const Alternatives& alternatives) {
  std::string out;
  for (const auto& a : alternatives)
    out += std::string(a.lstrip ? "\\s*" : "") + "(" + a.content + ")" + (a.rstrip ? "\\s*" : "") + " ";
  return out;
}

TEST(AddedTokenMatcher, SplitsAsTheAlternationOnTrickyCases) {
  struct Row {
    const char* what;
    Alternatives tokens; // in file order; sorted longest first as the tokenizer does
    std::string text;
    Strings split;
  };
  const std::string nbsp = "\xC2\xA0", ideographicSpace = "\xE3\x80\x80", fffd = "\xEF\xBF\xBD";
  const Row rows[] = {
      {"overlapping: the longer wins where both start", {tokenAsIs("ab"), tokenAsIs("abc")}, "xabcabx", {"x", "abc", "ab", "x"}},
      {"overlapping: the leftmost wins over the longer", {tokenAsIs("bcd"), tokenAsIs("ab")}, "abcd", {"ab", "cd"}},
      {"prefixes of each other", {tokenAsIs("a"), tokenAsIs("aa"), tokenAsIs("aaa")}, "aaaaaaa", {"aaa", "aaa", "a"}},
      {"suffixes of each other", {tokenAsIs("c"), tokenAsIs("bc"), tokenAsIs("abc")}, "xbcabcc", {"x", "bc", "abc", "c"}},
      {"equal lengths keep the file order", {tokenAsIs("ab"), tokenAsIs("bc")}, "abc", {"ab", "c"}},
      {"equal lengths keep the file order (other way)", {tokenAsIs("bc"), tokenAsIs("ab")}, "abc", {"ab", "c"}},
      {"a token twice: lstrip's match starts further left", {tokenAsIs("<x>"), tokenLstrip("<x>")}, "a  <x>", {"a", "<x>"}},
      {"a token twice: lstrip first", {tokenLstrip("<x>"), tokenAsIs("<x>")}, "a  <x>", {"a", "<x>"}},
      {"lstrip takes in every kind of white space", {tokenLstrip("<x>")}, "a \t\n\v\f\r" + nbsp + ideographicSpace + "<x>b", {"a", "<x>", "b"}},
      {"lstrip stops at the end of the last match", {tokenRstrip("<y>"), tokenLstrip("<x>")}, "<y>  <x>", {"<y>", "<x>"}},
      {"lstrip: the match starts where the white space does", {tokenLstrip("<x>"), tokenAsIs(" ")}, "a <x>", {"a", "<x>"}},
      {"lstrip: a longer token takes in the white space", {tokenAsIs(" "), tokenLstrip("<<x>")}, "a  <<x>", {"a", "<<x>"}},
      {"lstrip: a token as long, earlier in the file, in the white space", {tokenAsIs(" "), tokenLstrip("<")}, "a <", {"a", " ", "<"}},
      {"lstrip: the last place the token starts in the run", {tokenLstrip(" x")}, "a    x", {"a", " x"}},
      {"lstrip: a token of white space", {tokenLstrip("  ")}, "a     b", {"a", "  ", "b"}},
      {"rstrip takes in the white space after", {tokenRstrip("<x>")}, "<x> \t" + nbsp + "a <x>", {"<x>", "a ", "<x>"}},
      {"rstrip and lstrip", {tokenStripped("<x>")}, "a  <x>  b", {"a", "<x>", "b"}},
      {"not white space: U+200B and U+180E", {tokenLstrip("<x>")}, "a\xE2\x80\x8B<x>\xE1\xA0\x8E<x>", {"a\xE2\x80\x8B", "<x>", "\xE1\xA0\x8E", "<x>"}},
      {"single_word and normalized are not read", {tokenAsIs("ab")}, "xabx", {"x", "ab", "x"}},
      {"special and plain tokens alike", {tokenAsIs("<s>"), tokenAsIs("</s>")}, "<s>a</s>", {"<s>", "a", "</s>"}},
      {"unicode: longest in characters, not bytes", {tokenAsIs("\xC3\xA9\xC3\xA9"), tokenAsIs("e\xCC\x81" "abc")}, "\xC3\xA9\xC3\xA9" "abc",
       {"\xC3\xA9\xC3\xA9", "abc"}},
      {"unicode: a combining mark counts with its base", {tokenAsIs("e\xCC\x81"), tokenAsIs("ex")}, "e\xCC\x81x", {"e\xCC\x81", "x"}},
      {"unicode: a token that is a combining mark", {tokenAsIs("\xCC\x81")}, "e\xCC\x81", {"e", "\xCC\x81"}},
      {"unicode: emoji", {tokenLstrip("\xF0\x9F\x98\x80")}, "a \xF0\x9F\x98\x80\xF0\x9F\x98\x80", {"a", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}},
      {"invalid UTF-8 reads as U+FFFD", {tokenAsIs(fffd)}, "a\xC3" "b\xE2\x82" "c" + fffd, {"a", "\xC3", "b", "\xE2\x82", "c", fffd}},
      {"a token with invalid UTF-8 is read repaired", {tokenAsIs("x\xFF")}, "x" + fffd + "x\xFEx", {"x" + fffd, "x\xFE", "x"}},
      {"an empty token matches between characters", {tokenAsIs("")}, "ab", {"", "a", "", "b", ""}},
      {"an empty token after a token", {tokenAsIs("b"), tokenAsIs("")}, "ab", {"", "a", "b", ""}},
      {"an empty token with lstrip takes in white space", {tokenLstrip("")}, "a  b", {"", "a", "", "", "b", ""}},
      {"no match: the whole text", {tokenAsIs("zz")}, "abc", {"abc"}},
      {"no match in the empty text", {tokenAsIs("zz")}, "", {""}},
      {"regex metacharacters are literal", {tokenAsIs("[.*]"), tokenAsIs("\\d+"), tokenAsIs("(?i)")}, "a[.*]\\d+(?i)1", {"a", "[.*]", "\\d+", "(?i)", "1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Alternatives ordered = reference::ordered(row.tokens);
    const AddedTokenMatcher matcher(ordered);
    EXPECT_EQ(matcher.split(row.text), row.split);
    EXPECT_EQ(reference::split(reference::alternation(ordered), row.text), row.split) << "the alternation";
  }
}

// The tokenizer reads only "content", "lstrip" and "rstrip" of an added token: a whole
// tokenizer with single_word, normalized and special set splits as the table says.
TEST(AddedTokenMatcher, TokenizerSplitsWithEveryFlag) {
  const std::string data = R"({"added_tokens":[
      {"id":5,"content":"ab","single_word":true,"normalized":true},
      {"id":6,"content":"<s>","special":true,"lstrip":true,"rstrip":true,"normalized":false},
      {"id":7,"content":"abab","special":false,"single_word":false}],
    "model":{"vocab":{"a":0,"b":1,"x":2," ":3},"merges":[]}})";
  PreTrainedTokenizer t(J(R"({"tokenizer_class":"GPT2Tokenizer"})"), J(data), true);
  EXPECT_EQ(t.tokenize("xabx  <s>  ababab"), (Strings{"x", "ab", "x", "<s>", "abab", "ab"}));
  EXPECT_EQ(t.encode("xabab<s>"), (std::vector<int64_t>{2, 7, 6}));
}

// Random tokens and texts over a small alphabet of the pieces that matter (white space of
// every width, combining marks, U+FFFD, invalid bytes): the matcher finds what the
// alternation finds, place by place.
TEST(AddedTokenMatcher, MatchesAsTheAlternationOnRandomCases) {
  const std::vector<std::string> pieces = {"a", "b", "ab", " ", "  ", "\t", "\n", "\x0B", "\xC2\xA0", "\xE3\x80\x80",
                                           "\xC3\xA9", "e\xCC\x81", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80", "<", ">"};
  const std::vector<std::string> invalid = {"\xC3", "\x80", "\xE2\x82", "\xFF", "\xED\xA0\x80", "\xF0\x9F\x98"};
  std::mt19937 random(56);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int round = 0; round < 400; ++round) {
    Alternatives tokens;
    const std::size_t count = 1 + pick(6);
    for (std::size_t i = 0; i < count; ++i) {
      std::string content;
      const std::size_t length = pick(5) ? 1 + pick(3) : 0;
      for (std::size_t k = 0; k < length; ++k) content += pick(12) ? pieces[pick(pieces.size())] : invalid[pick(invalid.size())];
      const std::size_t flags = pick(4);
      tokens.push_back({content, (flags & 1) != 0, (flags & 2) != 0});
    }
    std::string text;
    const std::size_t length = pick(16);
    for (std::size_t k = 0; k < length; ++k) {
      const std::size_t kind = pick(10);
      text += kind < 3 ? tokens[pick(tokens.size())].content
              : kind < 9 ? pieces[pick(pieces.size())]
                         : invalid[pick(invalid.size())];
    }
    const Alternatives ordered = reference::ordered(tokens);
    const auto alternation = reference::alternation(ordered);
    ASSERT_TRUE(alternation);
    std::vector<std::array<std::size_t, 4>> expected, found;
    for (const auto& m : alternation->matches(text)) expected.push_back({m.begin, m.end, m.captureBegin, m.captureEnd});
    for (const auto& m : AddedTokenMatcher(ordered).matches(text)) found.push_back({m.begin, m.end, m.tokenBegin, m.tokenEnd});
    ASSERT_EQ(found, expected) << "tokens " << describeAlternatives(ordered) << "text \"" << text << "\"";
  }
}

// ICU's \s is the White_Space property: lstrip takes in exactly those characters (every
// code point of the Basic Multilingual Plane, each between two letters before a token).
TEST(AddedTokenMatcher, WhiteSpaceIsIcusOnEveryCharacter) {
  std::string text;
  for (char32_t c = 0; c < 0x10000; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    text += "y";
    unicode::appendUtf8(text, c);
    text += "x";
  }
  const Alternatives tokens = {tokenLstrip("x")};
  std::vector<std::pair<std::size_t, std::size_t>> expected, found;
  for (const auto& m : reference::alternation(tokens)->matches(text)) expected.emplace_back(m.begin, m.end);
  for (const auto& m : AddedTokenMatcher(tokens).matches(text)) found.emplace_back(m.begin, m.end);
  EXPECT_EQ(found, expected);
}

// 200,000 added tokens, some with lstrip: the matcher is built in time linear in their
// bytes and finds them (the alternation took 14 s to compile as many, and more than 300 s
// for 800,000; the benchmark holds the matcher's speed).
TEST(AddedTokenMatcher, ManyTokens) {
  constexpr int count = 200000;
  Alternatives tokens; // longest first: "<t199999>" ... "<t100000>", "<t99999>" ... "<t0>"
  tokens.reserve(count);
  for (int digits = 6, end = count; digits > 0; --digits) {
    const int begin = digits == 1 ? 0 : static_cast<int>(std::pow(10, digits - 1));
    for (int i = begin; i < end; ++i) tokens.push_back({"<t" + std::to_string(i) + ">", i % 3 == 0, false});
    end = begin;
  }
  const AddedTokenMatcher matcher(tokens);
  // "<t3>" has lstrip (the spaces before it go), "<t1>" not; "<t199999>" is the last; "<t>",
  // "<t1" and "<t200000>" are none (nor is "<t20000>" in the last).
  EXPECT_EQ(matcher.split("ab  <t3>b <t1><t199999><t><t1<t200000>"),
            (Strings{"ab", "<t3>", "b ", "<t1>", "<t199999>", "<t><t1<t200000>"}));
}

// A tokenizer whose tokenizer.json holds many added tokens loads and encodes.
TEST(AddedTokenMatcher, TokenizerWithManyAddedTokens) {
  constexpr int count = 20000;
  std::ostringstream json;
  json << R"({"added_tokens":[)";
  for (int i = 0; i < count; ++i)
    json << (i ? "," : "") << R"({"id":)" << 100 + i << R"(,"content":"<t)" << i << R"(>")"
         << (i % 3 == 0 ? R"(,"lstrip":true)" : "") << (i % 2 ? R"(,"special":true)" : "") << "}";
  json << R"(],"model":{"vocab":{"a":0,"b":1,"<":3,">":4,"t":5,"1":6},"merges":[]}})";
  PreTrainedTokenizer t(J(R"({"tokenizer_class":"GPT2Tokenizer"})"), J(json.str()), true);
  EXPECT_EQ(t.tokenize("ab  <t3>b<t1><t19999><t><t1"),
            (Strings{"a", "b", "<t3>", "b", "<t1>", "<t19999>", "<", "t", ">", "<", "t", "1"}));
  EXPECT_EQ(t.encode("a<t0>  <t12>b<t7>"), (std::vector<int64_t>{0, 100, 112, 1, 107}));
  EXPECT_EQ(t.specialTokens().size(), std::size_t{count / 2});
  EXPECT_EQ(t.decode({100, 101, 0}, true), "<t0>a");
}

} // namespace
} // namespace keelward
