#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Sonorin/TTS/Engines/StyleTTS2Text.h"
#include "Sonorin/TTS/Engines/StyleTTS2Types.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/LogCapture.h"

namespace {

using namespace sonorin;
using sonorintest::expectThrow;

std::u32string utf32(const std::string& s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(v);
        i += n;
    }
    return out;
}

TEST(StyleTTS2Cleaner, TableIsIndexedByCodePoint) {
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
    EXPECT_EQ(StyleTTS2TextCleaner::encode("", true), std::vector<std::int32_t>{0});
    EXPECT_EQ(StyleTTS2TextCleaner::encode("x#\u0259\u0303", false), (std::vector<std::int32_t>{66, 83}));
}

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

struct ScriptedG2P {
    std::map<std::string, std::optional<std::vector<std::string>>> answers;
    bool fail = false;
    std::vector<std::string> asked;
    std::shared_ptr<EnglishWordG2P> seam() {
        auto g = std::make_shared<EnglishWordG2P>();
        g->phonemize = [this](const std::string& w) -> std::optional<std::vector<std::string>> {
            asked.push_back(w);
            if (fail) throw std::runtime_error("model broke");
            auto it = answers.find(w);
            return it == answers.end() ? std::nullopt : it->second;
        };
        return g;
    }
};

TEST(StyleTTS2PhonemizerTest, LexiconFirstThenTheModelThenLetters) {
    StyleTTS2Phonemizer::Lexicon lower = {{"hello", {"h", "ə", "l", "O"}}, {"world", {"w", "ɜ", "ɹ", "l", "d"}},
                                          {"don't", {"d", "O", "n", "t"}}, {"cow", {"k", "W"}}, {"empty", {}}};
    StyleTTS2Phonemizer::Lexicon cased = {{"Hello", {"H", "E"}}};
    ScriptedG2P g2p;
    g2p.answers["Zorp"] = std::vector<std::string>{"z", "O", "ɹ", "p"};
    const StyleTTS2Phonemizer p(lower, cased, g2p.seam());
    EXPECT_EQ(p.phonemize("hello, world!"), "həloʊ , wɜɹld !");
    const auto ids = p.encode("hello, world!");
    EXPECT_EQ(ids.front(), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 16), 3);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 3), 1);
    EXPECT_EQ(ids.back(), 5);
    EXPECT_EQ(p.phonemize("Hello WORLD"), "HE wɜɹld");  // exact case-sensitive entry wins
    EXPECT_EQ(p.phonemize("don't cow"), "doʊnt kaʊ");
    EXPECT_EQ(p.phonemize("Zorp"), "zoʊɹp");
    g2p.asked.clear();
    EXPECT_EQ(p.phonemize("don\u2019t"), "don \u2019 t");
    EXPECT_EQ(g2p.asked, (std::vector<std::string>{"don", "\u2019", "t"}));
    g2p.asked.clear();
    testsupport::LogCapture logs;
    EXPECT_EQ(p.phonemize("a - empty"), "a - empty");
    EXPECT_EQ(g2p.asked, (std::vector<std::string>{"a", "-", "empty"}));
    EXPECT_TRUE(logs.contains("G2P returned nil for '-'; passing graphemes"));
    EXPECT_TRUE(logs.contains("Phonemized 3 tokens \u2014 lexicon hits: 0, G2P fallback: 0"));
    EXPECT_EQ(p.phonemize("  \n "), "");
    EXPECT_EQ(p.encode(" \n"), std::vector<std::int32_t>{0});
    EXPECT_EQ(StyleTTS2Phonemizer::splitWords("a?!b c-d 3x"),
              (std::vector<std::string>{"a", "?", "!", "b", "c-d", "3x"}));
    EXPECT_EQ(StyleTTS2Phonemizer::expandMisakiShorthand("OWo"), "o\u028Aa\u028Ao");
}

TEST(StyleTTS2PhonemizerTest, AFailingModelPassesLettersAndLogs) {
    ScriptedG2P g2p;
    g2p.fail = true;
    const StyleTTS2Phonemizer p({}, {}, g2p.seam());
    testsupport::LogCapture logs;
    EXPECT_EQ(p.phonemize("Big dog"), "Big dog");
    EXPECT_TRUE(logs.contains("G2P failed for 'Big': model broke; passing graphemes"));
    EXPECT_FALSE(logs.contains("Phonemized"));  // no lexicon, no summary
    EXPECT_EQ(p.encode("ab"), (std::vector<std::int32_t>{0, 43, 44}));
    // Without any model, words pass through as their letters too.
    const StyleTTS2Phonemizer bare({}, {});
    EXPECT_EQ(bare.phonemize("Big"), "Big");
}

}  // namespace
