/*
 * Tests the BPE, WordPiece and Unigram tokenizer models and the registry that picks a model from
 * the configuration's tokenizer class name. Each test builds a model from a small JSON data object
 * made by bpeData, bertData or unigramData, which splice a vocabulary into a {"model":{...}}
 * wrapper. It then checks tokenization, symbol splits, id lookups and special tokens. errorKind
 * turns a thrown TokenizerError into its kind, so tables of bad inputs can be checked row by row.
 * One test compares the BPE merge loop with a simple per-merge reference over pseudo-random words.
 */
#include <functional>
#include <sstream>

#include "Keelward/Tokenizers/BPETokenizer.h"
#include "Keelward/Tokenizers/BertTokenizer.h"
#include "Keelward/Tokenizers/PreTrainedTokenizer.h"
#include "Keelward/Tokenizers/TokenizerError.h"
#include "Keelward/Tokenizers/TokenizerModel.h"
#include "Keelward/Tokenizers/UnigramTokenizer.h"
#include "tests/Keelward/Tokenizers/ConfigJson.h"

namespace keelward {
namespace {

using Strings = std::vector<std::string>;

// The arguments are spliced in as raw text, so each must already be valid JSON. For example,
// bpeData("{\"a\":0}", "[]") gives {"model":{"type":"BPE","vocab":{"a":0},"merges":[]}}.
Config bpeData(const std::string& vocab, const std::string& merges) {
  return J(R"({"model":{"type":"BPE","vocab":)" + vocab + R"(,"merges":)" + merges + "}}");
}

// Returns nullopt when f finishes without throwing. Exceptions of any other type pass through to
// the test.
std::optional<TokenizerError::Kind> errorKind(const std::function<void()>& f) {
  try {
    f();
  } catch (const TokenizerError& e) {
    return e.kind();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- BPE

TEST(BPEModel, MergesByRankLeftToRight) {
  // The merges mix the space-separated string form and the two-element array form. Their ranks are
  // their positions: "a a" is 0, "a b" is 1 and "aa b" is 2.
  BPETokenizer m(J("{}"),
                 bpeData(R"({"a":0,"b":1,"aa":2,"ab":3,"aab":4,"c":5})", R"(["a a", ["a", "b"], "aa b"])"), {});
  struct Row {
    const char* word;
    Strings symbols;
  };
  // In "aab", rank 0 "a a" merges first to give "aa","b", then rank 2 "aa b" gives "aab". The
  // empty word comes back as one empty symbol, not as an empty list.
  const Row rows[] = {
      {"aaaa", {"aa", "aa"}}, // one step consumes non-overlapping pairs left to right
      {"aaa", {"aa", "a"}},
      {"aab", {"aab"}},
      {"ab", {"ab"}},
      {"cab", {"c", "ab"}},
      {"bca", {"b", "c", "a"}},
      {"a", {"a"}},
      {"z", {"z"}},
      {"", {""}},
  };
  for (const Row& row : rows) EXPECT_EQ(m.bpeSymbols(row.word), row.symbols) << row.word;
  // bpe returns the same symbols as bpeSymbols, joined by single spaces.
  EXPECT_EQ(m.bpe("aaaa"), "aa aa");
}

TEST(BPEModel, LowestRankWinsWhereverItStands) {
  // "bc" outranks "ab": in "abc" the later pair merges first, leaving "a" alone.
  BPETokenizer m(J("{}"), bpeData(R"({"a":0,"b":1,"c":2,"ab":3,"bc":4})", R"(["b c", "a b"])"), {});
  EXPECT_EQ(m.bpeSymbols("abc"), (Strings{"a", "bc"}));
  EXPECT_EQ(m.bpeSymbols("abab"), (Strings{"ab", "ab"}));
}

// The later listing overwrites the earlier one, so "x y" ranks 2 and loses to "y z" at rank 1.
TEST(BPEModel, RepeatedMergeTakesTheLaterRank) {
  // "x y" is listed first and again after "y z": its rank is the later one.
  BPETokenizer m(J("{}"), bpeData(R"({"x":0,"y":1,"z":2,"xy":3,"yz":4})", R"(["x y", "y z", "x y"])"), {});
  EXPECT_EQ(m.bpeSymbols("xyz"), (Strings{"x", "yz"}));
}

TEST(BPEModel, SymbolsAreGraphemeClusters) {
  BPETokenizer m(J("{}"), bpeData(R"({"e\u0301":0,"x":1,"e\u0301x":2})", R"(["e\u0301 x"])"), {});
  EXPECT_EQ(m.bpeSymbols("e\xCC\x81x"), (Strings{"e\xCC\x81x"}));
  EXPECT_EQ(m.tokenize("e\xCC\x81x"), (Strings{"e\xCC\x81x"}));
}

TEST(BPEModel, MergeStringWithTwoSpacesPairsWithTheEmptyString) {
  // Each string merge is split on single spaces, so "a  b" gives three parts with an empty middle.
  // Non-string elements inside an array are dropped, and the bare 7 yields no entry. A merges
  // value that is not an array gives nullopt.
  auto merges = BPETokenizer::mergesFromConfig(J(R"(["a  b", ["c", 1, "d"], 7, "e f g"])"));
  ASSERT_TRUE(merges);
  EXPECT_EQ(*merges, (std::vector<Strings>{{"a", "", "b"}, {"c", "d"}, {"e", "f", "g"}}));
  EXPECT_EQ(BPETokenizer::mergesFromConfig(J(R"("a b")")), std::nullopt);
}

TEST(BPEModel, ByteFallbackForPiecesOutsideTheVocabulary) {
  BPETokenizer m(J(R"({"unk_token":"<unk>"})"),
                 bpeData(R"({"<unk>":0,"a":1,"<0xC3>":2,"<0xA9>":3,"q":4})", "[]"), {});
  // "\xC3\xA9" is not a vocabulary piece, so each of its bytes is looked up in the "<0xHH>" form.
  EXPECT_EQ(m.tokenize("\xC3\xA9"), (Strings{"<0xC3>", "<0xA9>"}));
  EXPECT_EQ(m.tokenize("a"), (Strings{"a"}));
  // A piece that maps to the unknown token also falls back to its bytes.
  EXPECT_EQ(m.tokenize("<unk>"), (Strings{"<0x3C>", "<0x75>", "<0x6E>", "<0x6B>", "<0x3E>"}));
  // Byte fallback applies only in tokenize. A direct lookup of a string missing from the
  // vocabulary returns the unknown id.
  EXPECT_EQ(m.convertTokenToId("<0x41>"), 0) << "unknown strings get the unknown id";
  EXPECT_EQ(m.unknownTokenId(), 0);
  EXPECT_EQ(m.convertIdToToken(4), "q");
  EXPECT_EQ(m.convertIdToToken(99), std::nullopt);
}

TEST(BPEModel, SpacesInsideAWordAreLost) {
  BPETokenizer m(J("{}"), bpeData(R"({" ":0,"a":1,"b":2," a":3})", R"([[" ", "a"]])"), {});
  // The space is not kept as a symbol, so neither the " a" merge nor the " a" entry is ever used.
  EXPECT_EQ(m.tokenize(" ab"), (Strings{"a", "b"}));
}

TEST(BPEModel, SpecialTokensAndAddedTokens) {
  // Special tokens are read either as plain strings or as objects with a "content" field.
  Config config = J(R"({"bos_token":{"content":"<s>"},"eos_token":"</s>","unk_token":{"content":"<unk>"},"fuse_unk":true})");
  BPETokenizer m(config, bpeData(R"({"<s>":1,"</s>":2,"<unk>":0,"x":5,"y":"6"})", "[]"), AddedTokens{{"x", 9}, {"<new>", 10}});
  EXPECT_EQ(m.bosToken(), "<s>");
  EXPECT_EQ(m.bosTokenId(), 1);
  EXPECT_EQ(m.eosTokenId(), 2);
  EXPECT_EQ(m.unknownToken(), "<unk>");
  EXPECT_EQ(m.unknownTokenId(), 0);
  EXPECT_TRUE(m.fuseUnknownTokens());
  EXPECT_EQ(m.convertTokenToId("x"), 9) << "an added token's id replaces the vocabulary's";
  EXPECT_EQ(m.convertTokenToId("<new>"), 10);
  EXPECT_EQ(m.convertTokenToId("y"), 0) << "a vocabulary value that is not an integer is left out";
  EXPECT_EQ(m.vocabCount(), 5u);
}

TEST(BPEModel, BadFilesGiveErrors) {
  struct Row {
    std::string data;
    TokenizerError::Kind kind;
  };
  // A missing "model" or "vocab", or a vocab that is not an object, gives missingVocab. A missing
  // or non-array merges list, or a merge that is not a pair of strings, gives malformedVocab.
  const Row rows[] = {
      {R"({"model":{"merges":[]}})", TokenizerError::Kind::missingVocab},
      {R"({"model":{"vocab":[],"merges":[]}})", TokenizerError::Kind::missingVocab},
      {R"({"model":{"vocab":{}}})", TokenizerError::Kind::malformedVocab},
      {R"({"model":{"vocab":{},"merges":{}}})", TokenizerError::Kind::malformedVocab},
      {R"({"model":{"vocab":{},"merges":["ab"]}})", TokenizerError::Kind::malformedVocab},
      {R"({"model":{"vocab":{},"merges":[["a"]]}})", TokenizerError::Kind::malformedVocab},
      {R"({"model":{"vocab":{},"merges":[[1, 2]]}})", TokenizerError::Kind::malformedVocab},
      {R"({})", TokenizerError::Kind::missingVocab},
  };
  for (const Row& row : rows)
    EXPECT_EQ(errorKind([&] { BPETokenizer(J("{}"), J(row.data), {}); }), row.kind) << row.data;
}

TEST(BPEModel, LongWordMatchesThePlainPassAlgorithm) {
  // A reference of the merge loop as a pass over all symbols per merge.
  Config data = bpeData(R"({"a":0,"b":1,"ab":2,"ba":3,"abab":4,"bb":5,"aa":6,"aab":7,"bab":8})",
                        R"(["a b","b a","ab ab","b b","a a","aa b","b ab"])");
  BPETokenizer m(J("{}"), data, {});
  auto merges = *BPETokenizer::mergesFromConfig(data["model"]["merges"]);
  // The reference starts from single characters, which is enough because the words are ASCII. Each
  // round finds the lowest-ranked adjacent pair, then merges every non-overlapping occurrence of
  // it from left to right. It stops when no pair has a rank or one symbol remains.
  auto reference = [&](const std::string& word) {
    Strings w;
    for (char c : word) w.push_back(std::string(1, c));
    for (;;) {
      int best = -1;
      for (std::size_t i = 0; i + 1 < w.size(); ++i)
        for (std::size_t r = 0; r < merges.size(); ++r)
          if (merges[r][0] == w[i] && merges[r][1] == w[i + 1] && (best < 0 || static_cast<int>(r) < best))
            best = static_cast<int>(r);
      if (best < 0 || w.size() == 1) return w;
      Strings next;
      for (std::size_t i = 0; i < w.size();) {
        if (i + 1 < w.size() && w[i] == merges[best][0] && w[i + 1] == merges[best][1]) {
          next.push_back(w[i] + w[i + 1]);
          i += 2;
        } else {
          next.push_back(w[i++]);
        }
      }
      w = next;
    }
  };
  // A fixed-seed linear congruential generator keeps the words the same on every run. Lengths
  // cycle from 1 to 23, and about a third of the letters are 'a'.
  uint32_t seed = 12345;
  for (int n = 0; n < 300; ++n) {
    std::string word;
    std::size_t len = 1 + n % 23;
    for (std::size_t i = 0; i < len; ++i) {
      seed = seed * 1103515245u + 12345u;
      word.push_back((seed >> 16) % 3 == 0 ? 'a' : 'b');
    }
    EXPECT_EQ(m.bpeSymbols(word), reference(word)) << word;
  }
}

// ---------------------------------------------------------------- WordPiece

Config bertData(const std::string& vocab) { return J(R"({"model":{"type":"WordPiece","vocab":)" + vocab + "}}"); }

// A "##" prefix marks a piece that may only continue a word, never start one.
const char* kBertVocab =
    R"({"[UNK]":0,"[CLS]":1,"hello":2,",":3,"world":4,"!":5,"un":6,"##aff":7,"##able":8,"cafe":9,"Caf\u00e9":10,
        "\u4e2d":11,"\u6587":12,"$":13,"a":14,"##b":15})";

TEST(WordPieceModel, Table) {
  BertTokenizer lower(J("{}"), bertData(kBertVocab), {});
  BertTokenizer cased(J(R"({"do_lower_case":false})"), bertData(kBertVocab), {});
  struct Row {
    const BertTokenizer* model;
    std::string text;
    Strings expected;
  };
  const Row rows[] = {
      {&lower, "Hello, World!", {"hello", ",", "world", "!"}},
      {&lower, "Caf\xC3\xA9", {"cafe"}},
      {&cased, "Caf\xC3\xA9", {"Caf\xC3\xA9"}},
      {&cased, "Cafe\xCC\x81", {"Cafe\xCC\x81"}}, // found under canonical equivalence, emitted as written
      {&lower, "unaffable", {"un", "##aff", "##able"}},
      {&lower, "unaffablex", {"[UNK]"}},
      {&lower, "hello\nworld", {"[UNK]"}}, // a line break does not split
      {&lower, "[CLS] hello", {"[CLS]", "hello"}},
      {&lower, "\xE4\xB8\xAD\xE6\x96\x87", {"\xE4\xB8\xAD", "\xE6\x96\x87"}},
      {&lower, "$a", {"$", "a"}},
      {&lower, "ab", {"a", "##b"}},
      {&lower, "a\xC2\xA0" "a", {"a", "a"}},
      {&lower, "", {}},
      {&lower, std::string(101, 'a'), {"[UNK]"}},
  };
  // Each row's message shows its input text, so a failing row can be identified.
  for (const Row& row : rows) EXPECT_EQ(row.model->tokenize(row.text), row.expected) << row.text;
  EXPECT_EQ(cased.convertTokenToId("Cafe\xCC\x81"), 10);

  // A 100-character word is still split into pieces, whereas the 101-character row above becomes
  // [UNK].
  Strings hundred{"a"};
  for (int i = 1; i < 100; ++i) hundred.push_back("##a");
  BertTokenizer repeat(J("{}"), bertData(R"({"[UNK]":0,"a":1,"##a":2})"), {});
  EXPECT_EQ(repeat.tokenize(std::string(100, 'a')), hundred);
}

TEST(WordPieceModel, DiacriticFoldingKeepsHangulDecomposed) {
  // Folding is canonical decomposition without nonspacing marks, never recomposed.
  BasicTokenizer basic(true);
  // The Hangul syllable comes back as its three decomposed jamo rather than recomposed. In the
  // second case the marks on "Å" and "ö" are dropped after decomposition.
  EXPECT_EQ(basic.tokenize("\xED\x95\x9C"), (Strings{"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"}));
  EXPECT_EQ(basic.tokenize("\xC3\x85ngstr\xC3\xB6m"), (Strings{"angstrom"}));
}

TEST(WordPieceModel, IdsAndSpecialTokens) {
  // The data's added_tokens move "a" from id 1 to id 7. The vocabulary value "2" is a string, so
  // "x" is left out and looks up as [UNK] (id 0).
  Config data = J(R"({"model":{"vocab":{"[UNK]":0,"a":1,"x":"2"}},"added_tokens":[{"id":7,"content":"a"},{"id":8,"content":"<b>"},{"content":"n"}]})");
  BertTokenizer m(J(R"({"bos_token":"<b>","eos_token":{"content":"a"}})"), data, AddedTokens{{"<b>", 9}});
  EXPECT_EQ(m.convertTokenToId("a"), 7);
  // The constructor's AddedTokens entry, id 9, takes precedence over id 8 from the data.
  EXPECT_EQ(m.convertTokenToId("<b>"), 9);
  EXPECT_EQ(m.convertTokenToId("x"), 0);
  EXPECT_EQ(m.bosTokenId(), 9);
  EXPECT_EQ(m.eosToken(), std::nullopt) << "an added-token object is not read";
  EXPECT_EQ(m.convertIdToToken(9), "<b>");
  // With no "[UNK]" entry, neither the unknown id nor lookups of missing strings produce a value.
  BertTokenizer noUnk(J("{}"), bertData(R"({"a":1})"), {});
  EXPECT_EQ(noUnk.unknownTokenId(), std::nullopt);
  EXPECT_EQ(noUnk.convertTokenToId("zzz"), std::nullopt);
  EXPECT_EQ(errorKind([] { BertTokenizer(J("{}"), J(R"({"model":{"vocab":[]}})"), {}); }),
            TokenizerError::Kind::missingVocab);
}

// A vocabulary entry stored decomposed is found by either form of the text and reads back
// as it is stored, through the model and through decoding.
TEST(WordPieceModel, TokensReadBackAsStored) {
  const std::string decomposed = "cafe\xCC\x81", composed = "caf\xC3\xA9";
  const std::string data =
      R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0,")" + decomposed + R"(":1,"ok":2}},"decoder":{"type":"WordPiece","prefix":"##"}})";
  const std::string config = R"({"tokenizer_class":"BertTokenizer","do_lower_case":false})";
  BertTokenizer model(J(config), J(data), {});
  // The composed text finds the decomposed entry, yet reads back in its stored, decomposed form.
  EXPECT_EQ(model.convertTokenToId(composed), 1);
  EXPECT_EQ(model.convertTokenToId(decomposed), 1);
  EXPECT_EQ(model.convertIdToToken(1), decomposed);
  PreTrainedTokenizer tokenizer(J(config), J(data), true);
  const auto ids = tokenizer.encode(composed + " ok", false);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(tokenizer.decode(ids, false), decomposed + " ok");
}

// ---------------------------------------------------------------- Unigram

Config unigramData(const std::string& vocab, int unkId = 0) {
  // The vocab is an array of [piece, score] pairs, and each piece's id is its index. unk_id
  // defaults to 0.
  return J(R"({"model":{"type":"Unigram","unk_id":)" + std::to_string(unkId) + R"(,"vocab":)" + vocab + "}}");
}

TEST(UnigramModel, BestPathAndUnknownCharacters) {
  UnigramTokenizer m(J(R"({"eos_token":"</s>"})"),
                     unigramData(R"([["<unk>",0],["</s>",0],["a",-1],["b",-2],["ab",-2.5],["abc",-10],["c",-3],[" ",-1]])"), {});
  struct Row {
    std::string text;
    Strings expected;
  };
  // "ab" scores -2.5, which beats "a"+"b" at -3. "abc" splits as "ab"+"c" at -5.5, ahead of
  // "a"+"b"+"c" at -6 and "abc" at -10. An uncovered character is emitted as itself rather than as
  // the "<unk>" piece.
  const Row rows[] = {
      {"ab", {"ab"}},
      {"abc", {"ab", "c"}},
      {"", {}},
      {"xa", {"x", "a"}}, // the uncovered character itself, not the unknown piece
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"}},
  };
  for (const Row& row : rows) EXPECT_EQ(m.tokenize(row.text), row.expected) << row.text;
  EXPECT_EQ(m.convertTokenToId("zz"), 0);
  EXPECT_EQ(m.convertTokenToId("ab"), 4);
  EXPECT_EQ(m.eosTokenId(), 1);
  EXPECT_EQ(m.bosTokenId(), 7);
  EXPECT_EQ(m.unknownToken(), "<unk>");
  // The unknown score, -20, lies below the lowest piece score here, -10.
  EXPECT_FLOAT_EQ(m.unknownTokenScore(), -20.0f);
  EXPECT_EQ(m.convertIdToToken(2), "a");
  EXPECT_EQ(m.convertIdToToken(80), std::nullopt);
}

TEST(UnigramModel, TiesGoToTheEarlierStart) {
  // "ab"+"c" and "a"+"bc" both sum to -3 (exactly, in single precision): of the two pieces
  // ending at the text's end, the one that starts earlier ("bc") wins.
  UnigramTokenizer m(J("{}"), unigramData(R"([["<unk>",0],["a",-1],["b",-5],["c",-1],["ab",-2],["bc",-2]])"), {});
  ASSERT_EQ(-2.0f + -1.0f, -1.0f + -2.0f);
  EXPECT_EQ(m.tokenize("abc"), (Strings{"a", "bc"}));
  UnigramTokenizer n(J("{}"), unigramData(R"([["<unk>",0],["a",-0.5],["b",-0.5],["ab",-1]])"), {});
  EXPECT_EQ(n.tokenize("ab"), (Strings{"ab"})) << "equal sums: the predecessor that starts earliest";
}

TEST(UnigramModel, SinglePrecisionSums) {
  // In single precision 0.1f+0.2f differs from 0.3f; a double sum would pick the other path.
  UnigramTokenizer m(J("{}"), unigramData(R"([["<unk>",0],["a",-0.1],["b",-0.2],["ab",-0.3]])"), {});
  // The expected split is computed with the same float arithmetic, so the test holds whichever way
  // the sum rounds.
  float split = -0.1f + -0.2f;
  float whole = -0.3f;
  EXPECT_EQ(m.tokenize("ab"), split > whole ? (Strings{"a", "b"}) : (Strings{"ab"}));
}

TEST(UnigramModel, BadFilesGiveErrors) {
  struct Row {
    std::string data;
    TokenizerError::Kind kind;
  };
  // An empty or missing vocab gives missingVocab. An entry that is not a [string, number] pair
  // gives malformedVocab, as does an unk_id that is missing or outside the vocabulary's index
  // range.
  const Row rows[] = {
      {R"({"model":{"unk_id":0,"vocab":{}}})", TokenizerError::Kind::missingVocab},
      {R"({"model":{"unk_id":0}})", TokenizerError::Kind::missingVocab},
      {R"({"model":{"unk_id":0,"vocab":[["a"]]}})", TokenizerError::Kind::malformedVocab},
      {R"({"model":{"unk_id":0,"vocab":[[1, 0.5]]}})", TokenizerError::Kind::malformedVocab},
      {R"({"model":{"unk_id":0,"vocab":["a"]}})", TokenizerError::Kind::malformedVocab},
      {R"({"model":{"unk_id":0,"vocab":[["a","x"]]}})", TokenizerError::Kind::malformedVocab},
      {R"({"model":{"unk_id":0,"vocab":[[]]}})", TokenizerError::Kind::malformedVocab},
      {R"({"model":{"vocab":[["a",0]]}})", TokenizerError::Kind::malformedVocab},
      {R"({"model":{"unk_id":1,"vocab":[["a",0]]}})", TokenizerError::Kind::malformedVocab},
      {R"({"model":{"unk_id":-1,"vocab":[["a",0]]}})", TokenizerError::Kind::malformedVocab},
  };
  for (const Row& row : rows)
    EXPECT_EQ(errorKind([&] { UnigramTokenizer(J("{}"), J(row.data), {}); }), row.kind) << row.data;
  // An integer score is accepted, and elements after the score are not checked.
  UnigramTokenizer intScore(J("{}"), unigramData(R"([["<unk>",0],["a",-3, "x", 2]])"), {});
  EXPECT_EQ(intScore.tokenize("a"), (Strings{"a"}));
}

// ---------------------------------------------------------------- registry

TEST(ModelRegistry, ClassNamesSelectModels) {
  Config bpe = bpeData(R"({"a":0})", "[]");
  Config bert = bertData(R"({"a":0})");
  Config unigram = unigramData(R"([["a",0]])");
  struct Row {
    const char* className;
    const Config* data;
    const char* type;
  };
  // Each "Fast" name resolves to the same model as its base name.
  const Row rows[] = {
      {"BertTokenizer", &bert, "Bert"},          {"DistilbertTokenizer", &bert, "Bert"},
      {"DistilBertTokenizerFast", &bert, "Bert"}, {"T5Tokenizer", &unigram, "T5"},
      {"T5TokenizerFast", &unigram, "T5"},       {"XLMRobertaTokenizerFast", &unigram, "Unigram"},
      {"GPT2Tokenizer", &bpe, "BPE"},            {"WhisperTokenizer", &bpe, "BPE"},
      {"LlamaTokenizerFast", &bpe, "BPE"},       {"FastQwen2FastTokenizer", &bpe, "BPE"},
      {"CodeGenTokenizer", &bpe, "BPE"},         {"CodeLlamaTokenizer", &bpe, "BPE"},
      {"CohereTokenizer", &bpe, "BPE"},          {"FalconTokenizer", &bpe, "BPE"},
      {"GemmaTokenizer", &bpe, "BPE"},           {"RobertaTokenizer", &bpe, "BPE"},
      {"TokenizersBackend", &bpe, "BPE"},        {"PreTrainedTokenizer", &bpe, "BPE"},
  };
  for (const Row& row : rows) {
    std::ostringstream warnings;
    // Strict loading of a registered class must write no warnings.
    auto m = TokenizerModel::from(J(std::string(R"({"tokenizer_class":")") + row.className + "\"}"), *row.data, {}, true, warnings);
    // The first cast that succeeds names the model, so the order of the casts decides the name.
    std::string type = dynamic_cast<T5Tokenizer*>(m.get())         ? "T5"
                       : dynamic_cast<UnigramTokenizer*>(m.get()) ? "Unigram"
                       : dynamic_cast<BertTokenizer*>(m.get())    ? "Bert"
                       : dynamic_cast<BPETokenizer*>(m.get())     ? "BPE"
                                                                  : "?";
    EXPECT_EQ(type, row.type) << row.className;
    EXPECT_EQ(warnings.str(), "");
  }
}

TEST(ModelRegistry, MissingAndUnregisteredClasses) {
  Config bpe = bpeData(R"({"a":0})", "[]");
  // An absent tokenizer_class, a null one and a non-string one all raise the same error.
  for (const char* config : {R"({})", R"({"tokenizer_class":null})", R"({"tokenizer_class":3})"}) {
    try {
      TokenizerModel::from(J(config), bpe, {}, true);
      ADD_FAILURE() << config;
    } catch (const TokenizerError& e) {
      EXPECT_EQ(e.kind(), TokenizerError::Kind::missingTokenizerClassInConfig);
      EXPECT_STREQ(e.what(), "The tokenizer class is not specified in the configuration.");
    }
  }
  try {
    TokenizerModel::from(J(R"({"tokenizer_class":"GPT3_5TokenizerFast"})"), bpe, {}, true);
    ADD_FAILURE();
  } catch (const TokenizerError& e) {
    EXPECT_EQ(e.kind(), TokenizerError::Kind::unsupportedTokenizer);
    // The message names the class with its "Fast" suffix removed.
    EXPECT_STREQ(e.what(), "The tokenizer type 'GPT3_5Tokenizer' is not supported.");
  }
  std::ostringstream warnings;
  // With strict off, an unregistered class falls back to BPE and writes exactly one warning line.
  auto m = TokenizerModel::from(J(R"({"tokenizer_class":"GPT3_5TokenizerFast"})"), bpe, {}, false, warnings);
  EXPECT_NE(dynamic_cast<BPETokenizer*>(m.get()), nullptr);
  EXPECT_EQ(warnings.str(),
            "Warning: Tokenizer model class GPT3_5Tokenizer is not registered, falling back to a standard BPE implementation.\n");
  // The fallback model still checks its own input.
  EXPECT_EQ(errorKind([&] { TokenizerModel::from(J(R"({"tokenizer_class":"X"})"), J("{}"), {}, false, warnings); }),
            TokenizerError::Kind::missingVocab);
}

} // namespace
} // namespace keelward
