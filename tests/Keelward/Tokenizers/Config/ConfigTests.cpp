/*
 * Checks the configuration value read from JSON: which case each JSON value becomes, and the loose
 * boolean and equality rules under which numbers, booleans and some strings compare equal. It also
 * checks camelCase lookup with a snake_case fallback, token pairs, descriptions, structured decode
 * and encode, and builders that return edited copies. The parser's bounds on depth, value count
 * and container size are checked as well. Most tests are tables of inputs and expected readings
 * run in a loop, printing the row on failure. The bounded parse is also watched for its largest
 * allocation, so a rejected file must fail before a large tree is built.
 */
#include "Keelward/Tokenizers/Config/Config.h"
#include "Platform/Core/BoundedJson.h"
#include "tests/Support/AllocationWatch.h"
#include "tests/Support/HostileFiles.h"

#include <nlohmann/json.hpp>
#include <unordered_set>

namespace keelward {
namespace {

// A default-constructed value, used as the null case throughout.
const Config kNull;

TEST(ConfigReading, JsonValuesBecomeTheirCases) {
  // JSON booleans, and a number with no fraction such as 1.0, become the integer case. 0.5 and 0.1
  // stay floating, and so does 1e30, which has no fraction but does not fit an int64.
  Config c = Config::parse(R"({"t": true, "f": false, "one": 1.0, "half": 0.5, "tenth": 0.1,
                              "big": 1e30, "neg": -7, "s": "x", "n": null, "a": [1, "b"]})");
  struct Row {
    const char* key;
    Config::Kind kind;
  };
  for (const Row& row : {Row{"t", Config::Kind::integer}, Row{"f", Config::Kind::integer},
                         Row{"one", Config::Kind::integer}, Row{"half", Config::Kind::floating},
                         Row{"tenth", Config::Kind::floating}, Row{"big", Config::Kind::floating},
                         Row{"neg", Config::Kind::integer}, Row{"s", Config::Kind::string},
                         Row{"n", Config::Kind::null}, Row{"a", Config::Kind::array}})
    EXPECT_EQ(c[row.key].kind(), row.kind) << row.key;
  EXPECT_EQ(c["t"].integer(), 1);
  EXPECT_EQ(c["t"].boolean(), true);
  EXPECT_EQ(c["f"].integer(), 0);
  EXPECT_EQ(c["f"].boolean(), false);
  EXPECT_EQ(c["one"].integer(), 1);
  // floating compares exactly with float literals, so 0.1 comes back at float precision. Integers
  // also read as floating, so -7 gives -7.0.
  EXPECT_EQ(c["half"].floating(), 0.5f);
  EXPECT_EQ(c["tenth"].floating(), 0.1f);
  EXPECT_EQ(c["neg"].floating(), -7.0f);
  EXPECT_EQ(c["half"].integer(), std::nullopt) << "a floating value is not converted";
}

TEST(ConfigReading, ByteOrderMarksInsideStringsSurviveOnce) {
  // The byte-order marks in the key and in the string value are kept exactly, none removed and
  // none doubled.
  Config c = Config::parse("{\"\xEF\xBB\xBF\": 1, \"k\": \"\xEF\xBB\xBF\xEF\xBB\xBFx\"}");
  ASSERT_NE(c.dictionary(), nullptr);
  EXPECT_EQ(c["\xEF\xBB\xBF"].integer(), 1);
  EXPECT_EQ(c["k"].string(), "\xEF\xBB\xBF\xEF\xBB\xBFx");
}

TEST(ConfigReading, BooleanReadings) {
  struct Row {
    Config value;
    std::optional<bool> expected;
  };
  // Among integers only 1 reads as true; 0, 2 and -1 all read false. Among strings only a fixed
  // set such as TRUE, t, 1, F and 0 reads as a boolean, and Yes gives none. Floats, null and
  // arrays give none.
  const Row rows[] = {
      {Config(int64_t{2}), false}, {Config(int64_t{-1}), false}, {Config(int64_t{0}), false},
      {Config(int64_t{1}), true},  {Config("Yes"), std::nullopt}, {Config("TRUE"), true},
      {Config("t"), true},         {Config("1"), true},           {Config("F"), false},
      {Config("0"), false},        {Config(1.0f), std::nullopt},  {Config(true), true},
      {kNull, std::nullopt},       {Config::array({Config(1)}), std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(row.value.boolean(), row.expected) << row.value.description();
}

TEST(ConfigLookup, CamelCaseFirstThenSnakeCase) {
  // When both spellings are present the camelCase key wins; otherwise the camelCase name is
  // converted to snake_case and looked up again.
  Config both = Config::parse(R"({"cleanUpTokenizationSpaces": 1, "clean_up_tokenization_spaces": 2})");
  EXPECT_EQ(both["cleanUpTokenizationSpaces"].integer(), 1);
  Config snake = Config::parse(R"({"clean_up_tokenization_spaces": 2})");
  EXPECT_EQ(snake["cleanUpTokenizationSpaces"].integer(), 2);
  EXPECT_TRUE(snake["missing"].isNull());
  // On an object, member gives a null value for a missing key. On a non-object, member gives no
  // value at all, while subscript gives null in both cases.
  EXPECT_EQ(snake.member("missing"), std::optional<Config>(kNull));

  Config array = Config::parse("[1, 2]");
  EXPECT_TRUE(array["anything"].isNull());
  EXPECT_EQ(array.member("anything"), std::nullopt);
}

TEST(ConfigLookup, SnakeCaseForms) {
  struct Row {
    const char* camel;
    const char* snake;
  };
  // Each uppercase letter is lowercased and gets an underscore only after a lowercase letter or a
  // digit. So gpt2Model gains one before M, the leading run in URLPath collapses with no
  // underscore, and myURL gets one before the run. The rule also covers non-ASCII letters.
  for (const Row& row : {Row{"tokenizerClass", "tokenizer_class"}, Row{"addBosToken", "add_bos_token"},
                         Row{"gpt2Model", "gpt2_model"}, Row{"URLPath", "urlpath"}, Row{"myURL", "my_url"},
                         Row{"plain", "plain"}, Row{"", ""}, Row{"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
                         Row{"a\xC7\x85x", "a_\xC7\x86x"}})
    EXPECT_EQ(uncamelCase(row.camel), row.snake) << row.camel;
}

TEST(ConfigReading, TokensAndStringLists) {
  struct Row {
    const char* json;
    std::optional<std::pair<uint64_t, std::string>> expected;
  };
  // Only a two-element array holding a string and then a non-negative integer reads as a token,
  // returned as (id, text). Any other order, length, a negative id or a bare string gives none.
  const Row rows[] = {
      {R"(["</s>", 2])", std::make_pair(uint64_t{2}, std::string("</s>"))},
      {R"([2, "</s>"])", std::nullopt},
      {R"(["</s>", 2, 3])", std::nullopt},
      {R"(["</s>", -2])", std::nullopt},
      {R"(["</s>"])", std::nullopt},
      {R"("</s>")", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(Config::parse(row.json).token(), row.expected) << row.json;
  EXPECT_EQ(Config(Config::Token{5, "x"}).token(), std::make_pair(uint64_t{5}, std::string("x")));

  // get keeps only the string elements of an array and drops the rest. A non-array gives none,
  // while an empty array gives an empty list.
  EXPECT_EQ(Config::parse(R"(["a", 1, "b"])").get(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Config::parse(R"([])").get(), std::vector<std::string>{});
  EXPECT_EQ(Config("a").get(), std::nullopt);
}

TEST(ConfigEquality, AcrossCases) {
  struct Row {
    Config a, b;
    bool equal;
  };
  // Equality is looser than the case. Integer 1, float 1.0, true and the strings that read as true
  // are all equal, and any integer but 1 equals false, mirroring boolean. A string never equals an
  // integer, canonically equivalent strings stay unequal, and a token differs from an array
  // holding the same parts.
  const Row rows[] = {
      {Config(int64_t{1}), Config(1.0f), true},
      {Config(int64_t{1}), Config(true), true},
      {Config(int64_t{1}), Config("1"), false},
      {Config("1"), Config(true), true},
      {Config("T"), Config(true), true},
      {Config(int64_t{2}), Config(false), true},
      {Config(1.5f), Config(true), false},
      {Config("yes"), Config(false), false},
      {kNull, kNull, true},
      {kNull, Config(false), false},
      {Config("é"), Config("e\xCC\x81"), false},
      {Config::array({Config(1), Config("a")}), Config::array({Config(1.0f), Config("a")}), true},
      {Config::array({Config(1)}), Config::array({Config(1), Config(1)}), false},
      {Config::object({{"a", Config(1)}}), Config::object({{"a", Config(true)}}), true},
      {Config::object({{"a", Config(1)}}), Config::object({{"b", Config(1)}}), false},
      {Config(Config::Token{1, "a"}), Config(Config::Token{1, "a"}), true},
      {Config(Config::Token{1, "a"}), Config::array({Config("a"), Config(1)}), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.a == row.b, row.equal) << row.a.description() << " vs " << row.b.description();
    EXPECT_EQ(row.b == row.a, row.equal) << row.b.description() << " vs " << row.a.description();
    // Equal values hash alike, whatever their cases.
    if (row.equal) {
      EXPECT_EQ(std::hash<Config>{}(row.a), std::hash<Config>{}(row.b)) << row.a.description();
    }
  }
}

TEST(ConfigEquality, HashedSetsKeepOneOfEachValue) {
  const auto parsed = Config::parse(R"({"b": [1, "x"], "a": {"k": 0.5}})");
  const Config built = Config::object({{"a", Config::object({{"k", Config(0.5f)}})},
                                       {"b", Config::array({Config(true), Config("x")})}});
  std::unordered_set<Config> set{parsed, built,
                                 Config(int64_t{7}), Config(7.0f), Config(false),
                                 Config(0.25f), Config(0.25f),
                                 Config("é"), Config("e\xCC\x81"),
                                 Config(Config::Token{3, "a"}), Config(Config::Token{3, "a"}), kNull};
  // One dictionary, one of 7 / 7.0 / false, 0.25, both forms of é, one token, null.
  EXPECT_EQ(set.size(), 7u);
  // The parsed dictionary is found even though this one lists its members in another order and
  // holds 1 where the stored copy holds true. Hashing must therefore ignore member order and the
  // integer/boolean difference.
  EXPECT_EQ(set.count(Config::object({{"b", Config::array({Config(1), Config("x")})},
                                      {"a", Config::object({{"k", Config(0.5f)}})}})),
            1u);
  EXPECT_EQ(set.count(Config(false)), 1u);
  // 0.5 appears only inside the dictionary, so it matches no top-level element.
  EXPECT_EQ(set.count(Config(0.5f)), 0u);
}

TEST(ConfigDescription, Forms) {
  struct Row {
    Config value;
    const char* text;
  };
  // Dictionaries and arrays are wrapped in an extra pair of brackets, and an empty dictionary
  // shows a colon. Floats always show a decimal, strings are quoted, and tokens print as (id,
  // text) without quotes.
  const Row rows[] = {
      {Config("a b"), "\"a b\""},
      {Config(int64_t{-3}), "-3"},
      {Config(true), "true"},
      {Config(1.0f), "1.0"},
      {Config(0.1f), "0.1"},
      {Config(-2.5f), "-2.5"},
      {Config::parse("{}"), "{[:]}"},
      {Config::object({{"k", Config(1)}}), "{[k: 1]}"},
      {Config::array({Config(1), Config("x")}), "[[1, \"x\"]]"},
      {Config::array({}), "[[]]"},
      {Config(Config::Token{3, "<s>"}), "(3, <s>)"},
      {kNull, "null"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.value.description(), row.text);
}

TEST(ConfigCoding, StructuredDecodingAndEncoding) {
  // decode reads [id, text] as the token case, the reverse of the [text, id] order that token()
  // accepts from a parsed array. The reversed pair stays an array.
  Config token = Config::decode(nlohmann::json::parse(R"([5, "x"])"));
  EXPECT_EQ(token.kind(), Config::Kind::token);
  EXPECT_EQ(token.token(), std::make_pair(uint64_t{5}, std::string("x")));
  Config other = Config::decode(nlohmann::json::parse(R"(["x", 5])"));
  EXPECT_EQ(other.kind(), Config::Kind::array);
  // Unlike parse, decode keeps true as the boolean case.
  EXPECT_EQ(Config::decode(nlohmann::json::parse("true")).kind(), Config::Kind::boolean);
  EXPECT_EQ(Config::decode(nlohmann::json::parse("0.5")).kind(), Config::Kind::floating);
  // encode writes a token back as [id, text], so decoding the encoding keeps the token case.
  EXPECT_EQ(token.encode().dump(), R"([5,"x"])");
  EXPECT_EQ(Config::decode(token.encode()).kind(), Config::Kind::token);
  Config nested = Config::decode(nlohmann::json::parse(R"({"a": [1, null, "s"]})"));
  EXPECT_EQ(nested.encode().dump(), R"({"a":[1,null,"s"]})");
}

TEST(ConfigBuilding, LiteralsAndEdits) {
  // object builds a dictionary from pairs; with and without return edited copies.
  Config c = Config::object({{"a", Config(1)}, {"a", Config(2)}});
  EXPECT_EQ(c["a"].integer(), 2) << "a repeated key keeps the later pair";
  Config d = c.with("b", Config("x")).without("a");
  EXPECT_TRUE(d["a"].isNull());
  EXPECT_EQ(d["b"].string(), "x");
  EXPECT_EQ(c["a"].integer(), 2) << "the original is unchanged";
  // with on a non-dictionary starts from an empty dictionary, so the result holds only the new
  // key.
  EXPECT_EQ(Config(int64_t{1}).with("k", Config(1)).dictionary()->size(), 1u);
}

// A file's bytes do not bound the tree parsed from them: the parse counts what it makes
// and stops past its bounds (here small ones), having built no more than that.
TEST(ConfigReading, TheParseStopsAtItsBoundsOfValuesItemsAndDepth) {
  // The defaults are 512 levels, 4194304 values and 1048576 items per container. The bounds below
  // give, in order, 8 levels, 4000 values and 1000 items, as the expected messages confirm.
  const ConfigParseBounds defaults;
  EXPECT_EQ(defaults.maxDepth, 512u);
  EXPECT_EQ(defaults.maxValues, std::size_t{4194304});
  EXPECT_EQ(defaults.maxItems, std::size_t{1048576});
  const ConfigParseBounds bounds{8, 4000, 1000};
  // Five arrays of 999 zeros keep every container under 1000 items. Together with the arrays and
  // the outer one they make 5001 values, past 4000, so only the value count can stop this parse.
  std::string spread = "[";
  for (int i = 0; i < 5; ++i) spread += (i ? "," : "") + testsupport::manyItems(999, "0");
  spread += "]";
  const struct {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"many small items", testsupport::manyItems(1 << 20), "a JSON array or object holds more than 1000 items"},
      {"many members", "{" + [] {
         std::string members;
         // 65536 members, each an empty object, so that the item bound is hit through an object
         // rather than an array.
         for (int i = 0; i < 1 << 16; ++i) members += (i ? ",\"" : "\"") + std::to_string(i) + "\":{}";
         return members;
       }() + "}", "a JSON array or object holds more than 1000 items"},
      {"many values", spread, "JSON text holds more than 4000 values"},
      {"nested brackets", testsupport::nestedBrackets(1 << 20), "JSON values nest deeper than 8 levels"},
      {"within every bound", testsupport::manyItems(999, "[[[{}]]]"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records the largest single allocation during the parse. On a bounds error it must stay below
    // 64 KiB, showing that the parse stopped before building the oversized tree.
    testsupport::AllocationWatch watch;
    try {
      const Config parsed = Config::parse(c.text, bounds);
      EXPECT_EQ(c.error, "");
      ASSERT_NE(parsed.array(), nullptr);
      EXPECT_EQ(parsed.array()->size(), 999u);
    } catch (const platform::JsonBoundsError& e) {
      EXPECT_EQ(e.what(), c.error);
      EXPECT_LT(watch.largest(), std::size_t{64} << 10);
    }
  }
  // Empty containers cost their place in their container and no more.
  const Config empties = Config::parse(testsupport::manyItems(3, "{}") );
  // dictionary() gives the same pointer for two separate empty objects, so an empty container
  // holds no storage of its own.
  EXPECT_EQ(empties.array()->at(0).dictionary(), empties.array()->at(2).dictionary());
}

TEST(ConfigReading, InvalidJsonThrows) {
  // Truncated input, a missing value, empty text and trailing characters all throw the JSON
  // library's exception.
  for (const char* bad : {"{", "{\"a\": }", "", "{\"a\": 1} x"}) EXPECT_THROW(Config::parse(bad), nlohmann::json::exception) << bad;
  // Nesting is bounded, so that no file can exhaust the stack of the recursive readers.
  EXPECT_THROW(Config::parse(std::string(100000, '[') + std::string(100000, ']')), nlohmann::json::exception);
  // 500 levels is under the default bound of 512, so this parses, and comparing the value with
  // itself walks the whole depth.
  Config deep = Config::parse(std::string(500, '[') + std::string(500, ']'));
  EXPECT_EQ(deep.kind(), Config::Kind::array);
  EXPECT_TRUE(deep == deep);
}

} // namespace
} // namespace keelward
