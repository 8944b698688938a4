/*
 * Checks the BPE tokenizer, and the CTC tokenizer that wraps it, against hand-built
 * "tokenizer.json" texts and against a committed fixture. Small models are built in memory with
 * bpeJson and BpeTokenizer::parse. Error cases are written to disk by tokenizerFolder, so that
 * BpeTokenizer::load and CtcTokenizer::load read the same text. Small::pieces turns ids back into
 * piece strings, so the expectations read as pieces rather than numbers. The last test compares
 * each fixture record with the ids the reference library produced.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "Sonorin/ASR/Vocabulary/CtcTokenizer.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"
#include "tests/Sonorin/ASR/Vocabulary/TokenConstants.h"
#include "tests/Sonorin/ASR/Vocabulary/VocabularyTestSupport.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
namespace fs = std::filesystem;
using testsupport::writeFile;

// A tokenizer folder with the given "tokenizer.json" text.
fs::path tokenizerFolder(const std::string& name, const std::string& json) {
    // Each name gets its own subfolder under the system temporary directory, so the cases in one
    // test never share a file.
    const fs::path folder = fs::temp_directory_path() / "bpe" / name;
    writeFile(folder / "tokenizer.json", json);
    return folder;
}

std::string bpeJson(const nlohmann::json& vocab, const nlohmann::json& merges,
                    const nlohmann::json& added = nlohmann::json::array()) {
    // Only the fields the parser reads are filled in: model.type, model.vocab, model.merges and
    // added_tokens.
    return nlohmann::json{{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}, {"added_tokens", added}}
        .dump();
}

// Pieces of a small hand-made model, for readable expectations.
struct Small {
    std::shared_ptr<const BpeTokenizer> bpe;
    // Each id is found by a linear scan of the vocabulary and then of the added tokens, so an
    // added token that shares an id with a vocabulary piece shows as the added piece, and an id
    // found in neither shows as "?".
    std::vector<std::string> pieces(const std::vector<int>& ids) const {
        std::vector<std::string> out;
        for (int id : ids) {
            std::string piece = "?";
            for (const auto& [p, i] : bpe->vocab())
                if (i == id) piece = p;
            for (const auto& [p, i] : bpe->addedTokens())
                if (i == id) piece = p;
            out.push_back(piece);
        }
        return out;
    }
};

Small smallModel() {
    // Id 0 is "<unk>", ids 1 to 10 are the word mark and single letters, and ids 11 to 18 are the
    // results of the merges below, so every merge has a vocabulary entry for its output.
    const nlohmann::json vocab = {{"<unk>", 0}, {kB, 1}, {"h", 2}, {"e", 3}, {"l", 4}, {"o", 5}, {"w", 6},
                                  {"r", 7}, {"d", 8}, {"a", 9}, {"b", 10}, {"ll", 11}, {kB + "h", 12},
                                  {"he", 13}, {"aa", 14}, {"lo", 15}, {"llo", 16}, {"ab", 17}, {"o" + kB, 18}};
    // "ll" ranks before "he"; "o ▁" merges across the word mark.
    const nlohmann::json merges = {"l l", kB + " h", "h e", "a a", "ll o", "a b", "o " + kB, "l o"};
    return {BpeTokenizer::parse(bpeJson(vocab, merges))};
}

TEST(BpeTokenizerTest, EncodesAfterLowercaseAndCompatibilityFolding) {
    const Small m = smallModel();
    using P = std::vector<std::string>;
    // The default arguments prepend the word mark and turn the space into one, giving
    // "▁hello▁world". The "l l" merge (rank 0) and the "▁ h" merge (rank 1) fire first, and "▁ h"
    // takes the "h" that "h e" would need. Then "ll o" gives "llo".
    EXPECT_EQ(m.pieces(m.bpe->encode("Hello World")), (P{kB + "h", "e", "llo", kB, "w", "o", "r", "l", "d"}));
    // With the third argument false no leading mark is added, so "h e" (rank 2) is free to merge
    // into "he".
    EXPECT_EQ(m.pieces(m.bpe->encode("Hello World", false, false)), (P{"he", "llo", kB, "w", "o", "r", "l", "d"}));
    // Fullwidth Ａ and Ｂ fold to "ab" through compatibility folding plus lowercasing, before any
    // merge is tried.
    EXPECT_EQ(m.bpe->encode("\uFF21\uFF22", false, false), m.bpe->encode("ab", false, false));
    // Of the two overlapping "a a" pairs the leftmost merges, which leaves a lone "a".
    EXPECT_EQ(m.pieces(m.bpe->encode("aaa", false, false)), (P{"aa", "a"}));
    // The earlier merge wins wherever it stands: "ll" before "lo" in "lol l".
    EXPECT_EQ(m.pieces(m.bpe->encode("loll", false, false)), (P{"lo", "ll"}));
    // Merging runs across the word mark: "o ▁" ranks before "l o".
    EXPECT_EQ(m.pieces(m.bpe->encode("lo ll", false, false)), (P{"l", "o" + kB, "ll"}));
    // "▁ h" (rank 1) outranks "o ▁" (rank 6), so the mark joins the word that follows it.
    EXPECT_EQ(m.pieces(m.bpe->encode("o h", false, false)), (P{"o", kB + "h"}));
    EXPECT_TRUE(m.bpe->encode("", false, false).empty());
    // Even empty input gets the leading mark when the defaults are kept.
    EXPECT_EQ(m.pieces(m.bpe->encode("")), (P{kB}));
    // "x" and the composed "é" have no piece and no merge, so after the leading mark (id 1) each
    // falls to "<unk>" id 0.
    EXPECT_EQ(m.bpe->encode("x\u00E9"), (std::vector<int>{1, 0, 0}));
    // A false third argument suppresses the mark, and setting the second argument to true adds
    // nothing.
    EXPECT_EQ(m.bpe->encode("b", true, false), (std::vector<int>{10}));  // no special tokens, ever
}

TEST(BpeTokenizerTest, UnknownCharactersTakeTheUnknownIdFromAddedTokensFirst) {
    auto added = BpeTokenizer::parse(bpeJson({{"<unk>", 5}, {"a", 1}}, nlohmann::json::array(),
                                             {{{"content", "<unk>"}, {"id", 7}}, {{"content", "x"}}}));
    // "?" takes id 7 from the added_tokens "<unk>" in preference to the vocabulary's 5.
    EXPECT_EQ(added->encode("a?", false, false), (std::vector<int>{1, 7}));
    auto vocabOnly = BpeTokenizer::parse(bpeJson({{"<unk>", 5}, {"a", 1}}, nlohmann::json::array()));
    EXPECT_EQ(vocabOnly->encode("a?", false, false), (std::vector<int>{1, 5}));
    // When added_tokens is not a list and no "<unk>" exists anywhere, unknown characters fall back
    // to id 0.
    auto none = BpeTokenizer::parse(bpeJson({{"a", 1}}, nlohmann::json::array(), "not a list"));
    EXPECT_EQ(none->encode("a?", false, false), (std::vector<int>{1, 0}));
    // Merge lines without a space, and the empty line, are dropped. Leading spaces are skipped and
    // the split falls at the first remaining space, so "  a b c" gives ("a", "b c"). Duplicate
    // lines are kept.
    auto oddMerges = BpeTokenizer::parse(bpeJson({{"a", 1}, {"b c", 2}}, {"nospace", "", "  a b c", "a b", "a b"}));
    EXPECT_EQ(oddMerges->merges(), (std::vector<std::pair<std::string, std::string>>{{"a", "b c"}, {"a", "b"}, {"a", "b"}}));
}

TEST(BpeTokenizerTest, RefusesFilesOutsideTheSubsetWithItsSentences) {
    struct Case {
        std::string json;
        std::string message;
    };
    // The checks run in this order: the root is an object, the model is an object, model.type is
    // present and exactly "BPE" (case-sensitive), model.vocab is an object of integers, and
    // model.merges is a list of strings. A field of the wrong type is reported as missing.
    const std::vector<Case> cases = {
        {"[1, 2]", "Invalid JSON: Root is not a dictionary"},
        {R"({"version": "1.0"})", "Missing required field: model"},
        {R"({"model": []})", "Missing required field: model"},
        {R"({"model": {"vocab": {}, "merges": []}})", "Missing required field: model.type"},
        {R"({"model": {"type": "Unigram", "vocab": [], "merges": []}})",
         "Unsupported tokenizer type: Unigram. Only 'BPE' is supported."},
        {R"({"model": {"type": "bpe", "vocab": {}, "merges": []}})",
         "Unsupported tokenizer type: bpe. Only 'BPE' is supported."},
        {R"({"model": {"type": "BPE", "merges": []}})", "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1.5}, "merges": []}})", "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": "1"}, "merges": []}})", "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}}})", "Missing required field: model.merges"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a", "b"]]}})",
         "Missing required field: model.merges"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const fs::path folder = tokenizerFolder("bad" + std::to_string(i), cases[i].json);
        try {
            BpeTokenizer::load(folder);
            ADD_FAILURE() << cases[i].json;
        } catch (const BpeTokenizer::Error& e) {
            EXPECT_EQ(std::string(e.what()), cases[i].message);
        }
        try {
            // The same failure comes back from CtcTokenizer as initializationFailed, with its own
            // prefix added before the BPE message.
            CtcTokenizer::load(folder);
            ADD_FAILURE() << cases[i].json;
        } catch (const CtcTokenizer::Error& e) {
            EXPECT_EQ(e.kind(), CtcTokenizer::Error::Kind::initializationFailed);
            EXPECT_EQ(std::string(e.what()), "Failed to initialize HuggingFace tokenizer: " + cases[i].message);
        }
    }
    // Malformed JSON is not turned into BpeTokenizer::Error; the JSON parser's own exception
    // passes straight through.
    EXPECT_THROW(BpeTokenizer::load(tokenizerFolder("broken", "{\"model\": ")), nlohmann::json::parse_error);
}

TEST(CtcTokenizerTest, MissingFileIsNamedByFolderOrByFile) {
    const fs::path folder = fs::temp_directory_path() / "bpe" / "empty";
    fs::create_directories(folder);
    try {
        CtcTokenizer::load(folder);
        ADD_FAILURE();
    } catch (const CtcTokenizer::Error& e) {
        EXPECT_EQ(e.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
        // CtcTokenizer names only the folder here, while BpeTokenizer below names the full file
        // path.
        EXPECT_EQ(std::string(e.what()), "tokenizer.json not found at " + folder.string());
    }
    try {
        BpeTokenizer::load(folder);
        ADD_FAILURE();
    } catch (const BpeTokenizer::Error& e) {
        EXPECT_EQ(std::string(e.what()), "tokenizer.json not found at " + (folder / "tokenizer.json").string());
    }
    EXPECT_EQ(std::string(CtcTokenizer::Error::missingFile("vocab.json", folder).what()),
              "Missing required file 'vocab.json' in " + folder.string());
    EXPECT_EQ(std::string(CtcTokenizer::Error::applicationSupportNotFound().what()),
              "Application Support directory not found");
    EXPECT_EQ(CtcTokenizer::getCtcModelDirectory(),
              MLModelConfigurationUtils::defaultModelsDirectory() / "parakeet-ctc-110m-coreml");
    // The no-argument load also throws CtcTokenizer::Error rather than some other exception type.
    EXPECT_THROW(CtcTokenizer::load(), CtcTokenizer::Error);
}

TEST(CtcTokenizerTest, EncodingVariantsWithAndWithoutTheWordMark) {
    const CtcTokenizer t(smallModel().bpe);
    // encodeVariants lists the encoding with the leading word mark first and the encoding without
    // it second.
    EXPECT_EQ(t.encodeVariants("hello"), (std::vector<std::vector<int>>{t.encode("hello"), t.encodeWithoutBoundary("hello")}));
    // "▁" alone encodes the same either way.
    EXPECT_EQ(t.encodeVariants(" ").size(), 2u);
    const CtcTokenizer added(BpeTokenizer::parse(bpeJson({{"a", 1}}, nlohmann::json::array(), {{{"content", kB}, {"id", 1}}})));
    // The leading mark resolves through added_tokens to id 1, the same id as "a", which is why the
    // result holds two 1s.
    EXPECT_EQ(added.encode("a"), (std::vector<int>{1, 1}));
    // Both encodings come out the same: one list.
    const CtcTokenizer same(BpeTokenizer::parse(bpeJson({{kB + "a", 5}, {"a", 5}}, {kB + " a"})));
    // "▁a" and "a" both map to 5, so the two variants are equal and only one list is kept.
    EXPECT_EQ(same.encodeVariants("a"), (std::vector<std::vector<int>>{{5}}));
}

// The reference library's ids for about 200 texts over the committed fixture.
TEST(CtcTokenizerTest, MatchesTheReferenceLibraryOnTheFixture) {
    std::ifstream in(vocabtest::oracleDir() / "expected.jsonl");
    ASSERT_TRUE(in) << "missing fixture";
    const CtcTokenizer& tokenizer = vocabtest::fixtureTokenizer();
    EXPECT_EQ(tokenizer.bpeTokenizer().vocab().size(), 300u);
    int checked = 0;
    // Blank lines are skipped. Every other line is one JSON record with "text" and "ids".
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const auto record = nlohmann::json::parse(line);
        const std::string text = record["text"];
        EXPECT_EQ(tokenizer.encode(text), record["ids"].get<std::vector<int>>()) << text;
        ++checked;
    }
    // At least 190 records must have been compared, so a truncated fixture fails instead of
    // passing on a few lines.
    EXPECT_GE(checked, 190);
}

}  // namespace
