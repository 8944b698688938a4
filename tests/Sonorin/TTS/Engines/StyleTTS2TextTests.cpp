/*
 * Tests for StyleTTS2's text side: the cleaner's fixed symbol table and its encode, a check that
 * every code point of an espeak IPA fixture encodes to one id, and the phonemizer's lookup order.
 * That order is case-sensitive lexicon, then lowercase lexicon, then the shared G2P model, and
 * finally the letters passed through unchanged. Phonemizer tests run over a substitute G2P whose
 * files live in a temporary home.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Sonorin/Shared/TtsCacheDirectory.h"
#include "Sonorin/TTS/Engines/StyleTTS2Text.h"
#include "Sonorin/TTS/Engines/StyleTTS2Types.h"
#include "Sonorin/TTS/Frontend/G2PModel.h"
#include "tests/Sonorin/TTS/Engines/EngineTestSupport.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
using sonorintest::expectThrow;

using enginetest::utf32;

TEST(StyleTTS2Cleaner, TableIsIndexedByCodePoint) {
    // The vocabulary size counts 178 slots, while the dictionary holds one entry fewer.
    EXPECT_EQ(StyleTTS2TextCleaner::vocabularySize(), 178);
    const auto& d = StyleTTS2TextCleaner::dictionary();
    const std::vector<std::pair<char32_t, int>> ids = {
        {U'$', 0},     {U';', 1},      {U'\u201D', 15}, {U' ', 16},      {U'A', 17},      {U'z', 68},
        {U'\u0251', 69}, {U'\u026A', 102}, {U'\u014B', 112}, {U'\u028A', 135}, {U'\u02C8', 156}, {U'\u02CC', 157},
        {U'\u02D0', 158}, {U'\u2198', 173}, {U'\u0329', 175}, {U'\'', 176},    {U'\u1D7B', 177}};
    for (auto [c, id] : ids) EXPECT_EQ(d.at(c), id) << static_cast<std::uint32_t>(c);
    EXPECT_EQ(d.size(), 177u);  // the apostrophe stands twice
    // The syllabic mark and the barred i are read, not dropped.
    EXPECT_EQ(StyleTTS2TextCleaner::encode("b\u1D7Bn'\u0329", false), (std::vector<std::int32_t>{44, 177, 56, 176, 175}));
    // Empty input with the flag set still yields the single id 0.
    EXPECT_EQ(StyleTTS2TextCleaner::encode("", true), std::vector<std::int32_t>{0});
    // '#' and the combining tilde produce no ids, so four code points encode to two.
    EXPECT_EQ(StyleTTS2TextCleaner::encode("x#\u0259\u0303", false), (std::vector<std::int32_t>{66, 83}));
}

// Each fixture line must give exactly one id per code point, so no character is silently dropped.
// At least one line must contain the barred i (id 177).
TEST(StyleTTS2Cleaner, EncodesEveryCodePointOfEspeakIpa) {
    std::ifstream in(std::string(VX_SOURCE_DIR) + "/tests/Sonorin/TTS/Engines/fixtures/english_page.ipa");
    std::stringstream s;
    s << in.rdbuf();
    int lines = 0;
    std::string line;
    bool sawBarredI = false;
    while (std::getline(s, line)) {
        if (line.empty()) continue;
        ++lines;
        const auto ids = StyleTTS2TextCleaner::encode(line, false);
        EXPECT_EQ(ids.size(), utf32(line).size()) << line;
        sawBarredI = sawBarredI || std::count(ids.begin(), ids.end(), 177) > 0;
    }
    EXPECT_GE(lines, 10);
    EXPECT_TRUE(sawBarredI);
}

// Words outside the lexicon go to the shared G2P model, here over substitute models.
class StyleTTS2PhonemizerTest : public ::testing::Test {
protected:
    // Clears CI, because with CI set the G2P model answers nothing; the last test sets it on
    // purpose.
    void SetUp() override {
        home.setEnv("CI", std::nullopt);
        g2p.writeFiles();
    }
    testsupport::TempHome home;
    enginetest::SubstituteG2P g2p;
};

TEST_F(StyleTTS2PhonemizerTest, LexiconFirstThenTheModelThenLetters) {
    StyleTTS2Phonemizer::Lexicon lower = {{"hello", {"h", "ə", "l", "O"}}, {"world", {"w", "ɜ", "ɹ", "l", "d"}},
                                          {"don't", {"d", "O", "n", "t"}}, {"cow", {"k", "W"}}, {"empty", {}}};
    StyleTTS2Phonemizer::Lexicon cased = {{"Hello", {"H", "E"}}};
    g2p.answer("Zorp", {"z", "O", "ɹ", "p"});
    const StyleTTS2Phonemizer p(lower, cased);
    // Punctuation becomes its own word, the pieces are joined by single spaces, and shorthand O
    // expands to oʊ.
    EXPECT_EQ(p.phonemize("hello, world!"), "həloʊ , wɜɹld !");
    // The encoded ids start with 0, and the three spaces of the phonemized string each encode as
    // 16.
    const auto ids = p.encode("hello, world!");
    EXPECT_EQ(ids.front(), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 16), 3);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 3), 1);
    EXPECT_EQ(ids.back(), 5);
    // "Hello" matches the case-sensitive entry exactly; "WORLD" misses it and is found by its
    // lowercase form.
    EXPECT_EQ(p.phonemize("Hello WORLD"), "HE wɜɹld");  // exact case-sensitive entry wins
    EXPECT_EQ(p.phonemize("don't cow"), "doʊnt kaʊ");
    EXPECT_EQ(g2p.asked(), std::vector<std::string>{});  // the lexicon answered every word so far
    EXPECT_EQ(p.phonemize("Zorp"), "zoʊɹp");
    EXPECT_EQ(g2p.asked(), std::vector<std::string>{"Zorp"});
    g2p.clearAsked();
    // The typographic apostrophe splits the word into three pieces. None of them is in the
    // lexicon, so each goes to the model and comes back as letters.
    EXPECT_EQ(p.phonemize("don\u2019t"), "don \u2019 t");
    EXPECT_EQ(g2p.asked(), (std::vector<std::string>{"don", "\u2019", "t"}));
    g2p.clearAsked();
    testsupport::LogCapture logs;
    // The empty entry for "empty" does not count as a hit: the word still goes to the model and
    // passes as letters, so the summary reports 0 lexicon hits.
    EXPECT_EQ(p.phonemize("a - empty"), "a - empty");
    EXPECT_EQ(g2p.asked(), (std::vector<std::string>{"a", "-", "empty"}));
    EXPECT_TRUE(logs.contains("G2P returned nil for '-'; passing graphemes"));
    EXPECT_TRUE(logs.contains("Phonemized 3 tokens \u2014 lexicon hits: 0, G2P fallback: 0"));
    EXPECT_EQ(p.phonemize("  \n "), "");
    EXPECT_EQ(p.encode(" \n"), std::vector<std::int32_t>{0});
    // '?' and '!' split off as separate words, while hyphens and digits stay inside a word.
    EXPECT_EQ(StyleTTS2Phonemizer::splitWords("a?!b c-d 3x"),
              (std::vector<std::string>{"a", "?", "!", "b", "c-d", "3x"}));
    // Shorthand O becomes oʊ and W becomes aʊ.
    EXPECT_EQ(StyleTTS2Phonemizer::expandMisakiShorthand("OWo"), "o\u028Aa\u028Ao");
}

TEST_F(StyleTTS2PhonemizerTest, AFailingModelPassesLettersAndLogs) {
    g2p.setFailing(true);
    const StyleTTS2Phonemizer p({}, {});
    {
        testsupport::LogCapture logs;
        // With the model failing, each word passes through as its letters and the model's error
        // text appears in the log.
        EXPECT_EQ(p.phonemize("Big dog"), "Big dog");
        EXPECT_TRUE(logs.contains("G2P failed for 'Big': " +
                                  std::string(G2PModel::G2PModelError::decoderPredictionFailed().what()) +
                                  "; passing graphemes"));
        EXPECT_FALSE(logs.contains("Phonemized"));  // no lexicon, no summary
    }
    // Letters encode directly after the leading 0: 'a' is 43 and 'b' is 44.
    EXPECT_EQ(p.encode("ab"), (std::vector<std::int32_t>{0, 43, 44}));
    // Without the model's files the load error is logged and the letters pass; with "CI"
    // set the model answers nothing instead.
    G2PModel::shared().unload();
    // Removing the kokoro folder after unload makes the next model load fail for lack of its
    // files.
    std::filesystem::remove_all(TtsCacheDirectory::root() / "Models" / "kokoro");
    {
        testsupport::LogCapture logs;
        EXPECT_EQ(p.phonemize("Big"), "Big");
        EXPECT_TRUE(logs.contains("G2P failed for 'Big': "));
    }
    home.setEnv("CI", "1");
    testsupport::LogCapture logs;
    EXPECT_EQ(p.phonemize("Big"), "Big");
    EXPECT_TRUE(logs.contains("G2P returned nil for 'Big'; passing graphemes"));
}

}  // namespace
