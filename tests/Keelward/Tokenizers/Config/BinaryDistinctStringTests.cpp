/*
 * Checks a string type that compares, hashes and orders by its exact UTF-16 code units rather than
 * by canonical equivalence. It still counts a letter with its combining marks, or a surrogate
 * pair, as one character. Its slicing, prefix, index and lowercasing helpers are checked, and so
 * is its replacement, which alone matches canonically equivalent text. The tests also check the
 * description format of the single-character type and the merge helpers of the string-keyed map.
 * Each test builds values from UTF-8 literals and compares what the type reports against literal
 * expectations.
 */
#include "Keelward/Tokenizers/Config/BinaryDistinctString.h"

#include <map>

namespace keelward {
namespace {

TEST(BinaryDistinctString, ComposedAndDecomposedStayDistinct) {
  // The same é as one precomposed code point and as e plus a combining acute. The two must stay
  // unequal and land in separate map entries, yet each counts as one character.
  BinaryDistinctString composed("\xC3\xA9"), decomposed("e\xCC\x81");
  EXPECT_NE(composed, decomposed);
  std::unordered_map<BinaryDistinctString, int> map{{composed, 1}, {decomposed, 2}};
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(composed.count(), 1u);
  EXPECT_EQ(decomposed.count(), 1u);
  // The decomposed form keeps both of its code units, so construction does not normalize.
  EXPECT_EQ(decomposed.codeUnits(), (std::vector<uint16_t>{0x65, 0x301}));
}

TEST(BinaryDistinctString, EmojiIsOneCharacterOfTwoUnits) {
  BinaryDistinctString smile("\xF0\x9F\x98\x80");
  // A code point above U+FFFF is stored as a surrogate pair, yet count and characters treat it as
  // one character.
  EXPECT_EQ(smile.codeUnits(), (std::vector<uint16_t>{0xD83D, 0xDE00}));
  EXPECT_EQ(smile.count(), 1u);
  auto chars = smile.characters();
  ASSERT_EQ(chars.size(), 1u);
  EXPECT_EQ(chars[0].codeUnits().size(), 2u);
  // Building from the pair of code units gives back an equal string, so fromCodeUnits round-trips
  // codeUnits.
  EXPECT_EQ(BinaryDistinctString::fromCodeUnits({0xD83D, 0xDE00}), smile);
}

TEST(BinaryDistinctString, OrdersByUtf16CodeUnits) {
  struct Row {
    const char* lower;
    const char* higher;
  };
  // In each row the first string must sort below the second. The emoji rows show that the order
  // goes by code unit, not code point: U+1F600 starts with 0xD83D, which is below 0xE000 and
  // 0xFFFD although its code point is higher.
  const Row rows[] = {
      {"Z", "a"},
      {"ab", "abc"},
      {"", "a"},
      {"\xC3\xA9", "\xEF\xBC\xA1"},             // U+00E9 < U+FF21
      {"\xF0\x9F\x98\x80", "\xEF\xBF\xBD"},     // U+1F600 < U+FFFD (surrogates sort low)
      {"x\xF0\x9F\x98\x80", "x\xEE\x80\x80"},   // U+1F600 < U+E000
      {"\xED\x9F\xBF", "\xF0\x90\x80\x80"},     // U+D7FF < U+10000
  };
  for (const Row& row : rows) {
    EXPECT_LT(BinaryDistinctString(row.lower), BinaryDistinctString(row.higher)) << row.lower;
    EXPECT_GT(BinaryDistinctString(row.higher), BinaryDistinctString(row.lower)) << row.higher;
    // The type's order must agree with a plain lexicographic compare of the code-unit vectors.
    EXPECT_EQ(BinaryDistinctString(row.lower).codeUnits() < BinaryDistinctString(row.higher).codeUnits(), true);
  }
}

TEST(BinaryDistinctString, PrefixSuffixAndIndexes) {
  BinaryDistinctString s("hello");
  EXPECT_TRUE(s.hasPrefix(""));
  EXPECT_TRUE(s.hasSuffix(""));
  EXPECT_TRUE(s.hasPrefix("he"));
  EXPECT_FALSE(s.hasPrefix("hello!"));
  EXPECT_TRUE(s.hasSuffix("llo"));
  EXPECT_FALSE(s.hasSuffix("xhello"));
  // As the cases show, moving 3 from 2 reaches 5, which gives none against a limit of 4 and 5
  // against a limit of 5. With no limit, 1 plus 2 gives 3. Moves that leave the five-unit string,
  // 4 plus 2 or a negative step, throw.
  EXPECT_EQ(s.index(2, 3, 4), std::nullopt);
  EXPECT_EQ(s.index(2, 3, 5), 5u);
  EXPECT_EQ(s.index(1, 2), 3u);
  EXPECT_THROW(s.index(4, 2), std::out_of_range);
  EXPECT_THROW(s.index(0, -1), std::out_of_range);
  // slice takes a half-open range, and with one bound it runs to the end. An end or a start past
  // the length throws out_of_range with the message checked below.
  EXPECT_EQ(s.slice(1, 3), BinaryDistinctString("el"));
  EXPECT_EQ(s.slice(3), BinaryDistinctString("lo"));
  EXPECT_THROW(s.slice(2, 6), std::out_of_range);
  try {
    s.slice(6);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Index out of bounds");
  }
  // Slice bounds count characters, not code units: character 1 of a, emoji, b is the whole
  // two-unit emoji rather than a lone surrogate.
  BinaryDistinctString mixed("a\xF0\x9F\x98\x80" "b");
  EXPECT_EQ(mixed.slice(1, 2).string(), "\xF0\x9F\x98\x80");
}

TEST(BinaryDistinctString, TextOperations) {
  // Lowercasing is not one code point for one code point. Some characters pass through unchanged,
  // and one here lowercases to i followed by a combining mark, so the result can be longer than
  // the input.
  EXPECT_EQ(BinaryDistinctString("STRASSE \xC3\x9F \xC4\xB0").lowercased().string(),
            "strasse \xC3\x9F i\xCC\x87");
  EXPECT_EQ(BinaryDistinctString("a-b-c").replacingOccurrences("-", "+").string(), "a+b+c");
}

// Replacement finds canonically equivalent text, a whole letter with its marks at a time,
// and keeps the rest of the text exactly as it was.
TEST(BinaryDistinctString, ReplacementMatchesCanonicallyEquivalentText) {
  const std::string composed = "\xC3\xA9", decomposed = "e\xCC\x81";  // é both ways
  struct Case {
    std::string text, of, with, expected;
  };
  const std::vector<Case> cases = {
      {"caf" + composed, decomposed, "E", "cafE"},
      {"caf" + decomposed + "!", composed, "E", "cafE!"},
      {composed + decomposed + composed, composed, "x", "xxx"},
      // A letter is not matched inside a letter with a mark, nor is a letter with a mark
      // matched by its bare letter.
      {"caf" + decomposed, "e", "x", "caf" + decomposed},
      {"e" + decomposed + "e", "e", "x", "x" + decomposed + "x"},
      // Marks in another order are the same text (dot below and acute, either order).
      {"a\xCC\xA3\xCC\x81 b", "a\xCC\x81\xCC\xA3", "A", "A b"},
      // The Kelvin sign is the letter K.
      {"5K and 6K", "\xE2\x84\xAA", "k", "5k and 6k"},
      // Untouched text keeps its own form.
      {decomposed + "-" + composed, "-", "+", decomposed + "+" + composed},
      {"abc", "", "x", "abc"},
  };
  // Each case runs one replacement and compares the UTF-8 result byte for byte, so text outside a
  // match must keep its original form.
  for (const auto& c : cases)
    EXPECT_EQ(BinaryDistinctString(c.text).replacingOccurrences(c.of, c.with).string(), c.expected) << c.text;
  // Concatenation and construction from a list of characters join their texts in order.
  EXPECT_EQ((BinaryDistinctString("ab") + BinaryDistinctString("c")).string(), "abc");
  EXPECT_EQ(BinaryDistinctString(std::vector<BinaryDistinctCharacter>{"a", "\xC3\xA9"}).string(), "a\xC3\xA9");
}

TEST(BinaryDistinctCharacter, Descriptions) {
  // description quotes the character and lists each UTF-16 unit as hex, so a decomposed letter
  // shows two entries.
  EXPECT_EQ(BinaryDistinctCharacter("A").description(), R"(BinaryDistinctCharacter('A', bytes: ["0x41"]))");
  EXPECT_EQ(BinaryDistinctCharacter("\xE3\x81\x82").description(),
            R"(BinaryDistinctCharacter('あ', bytes: ["0x3042"]))");
  EXPECT_EQ(BinaryDistinctCharacter("e\xCC\x81").description(),
            "BinaryDistinctCharacter('e\xCC\x81', bytes: [\"0x65\", \"0x301\"])");
}

TEST(BinaryDistinctMap, MergeStrategies) {
  BinaryDistinctMap<int> map{{"a", 1}};
  std::unordered_map<std::string, int> other{{"a", 2}, {"b", 3}};
  // merging returns a new map. The closure receives the current value first and the incoming value
  // second for a key present in both; keys found only in the other map are added as they are.
  auto keepNew = merging(map, other, [](int, int n) { return n; });
  auto keepCurrent = merging(map, other, [](int c, int) { return c; });
  EXPECT_EQ(keepNew.at("a"), 2);
  EXPECT_EQ(keepCurrent.at("a"), 1);
  EXPECT_EQ(keepNew.at("b"), 3);
  EXPECT_EQ(map.size(), 1u) << "merging leaves the receiver";
  // merge edits the receiver in place: the current 1 plus the incoming 5 gives 6.
  merge(map, BinaryDistinctMap<int>{{"a", 5}}, [](int c, int n) { return c + n; });
  EXPECT_EQ(map.at("a"), 6);
}

} // namespace
} // namespace keelward
