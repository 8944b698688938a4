// The polyphone catalog file and tone sandhi with and without word boundaries.
#include <gtest/gtest.h>

#include "Sonorin/TTS/Frontend/MandarinPolyphone.h"
#include "tests/Support/TempHome.h"

using namespace sonorin;
using Syllable = MandarinPinyinNormalizer::Syllable;

TEST(MandarinPolyphoneCatalog, ParsesCharactersLabelsAndCandidates) {
    // The text mixes tab and multi-space separators, CRLF endings, a # comment line, a
    // whitespace-only line and a repeated (行, ㄏㄤˊ) pair. Labels are grouped by character in
    // first-appearance order, not in file order: 行 gets 0 and 1, then 长 gets 2 and 3, although ㄓㄤˇ
    // appears before ㄒㄧㄥˊ. The repeated pair adds nothing.
    const MandarinPolyphoneCatalog catalog("行\tㄏㄤˊ\r\n# note\r\n   \r\n长 ㄓㄤˇ\r\n行 ㄒㄧㄥˊ\r\n行\tㄏㄤˊ\r\n长  ㄔㄤˊ\r\n");
    EXPECT_EQ(catalog.chars(), (std::vector<std::string>{"行", "长"}));
    EXPECT_EQ(catalog.labels(), (std::vector<std::string>{"ㄏㄤˊ", "ㄒㄧㄥˊ", "ㄓㄤˇ", "ㄔㄤˊ"}));
    EXPECT_EQ(*catalog.candidates("行"), (std::vector<int>{0, 1}));
    EXPECT_EQ(*catalog.candidates("长"), (std::vector<int>{2, 3}));
    // charIndex maps a character to its position in chars().
    EXPECT_EQ(catalog.charIndex().at("长"), 1);
    // A character not in the catalog gives a null candidates pointer.
    EXPECT_EQ(catalog.candidates("好"), nullptr);
    // Label indices outside 0..3 give no bopomofo rather than throwing.
    EXPECT_EQ(catalog.bopomofo(-1), std::nullopt);
    EXPECT_EQ(catalog.bopomofo(4), std::nullopt);
    // Label 2 is ㄓㄤˇ, whose third-tone mark becomes the digit 3.
    EXPECT_EQ(catalog.bopomofoDigitForm(2), "ㄓㄤ3");
    EXPECT_TRUE(MandarinPolyphoneCatalog("").chars().empty());
}

TEST(MandarinPolyphoneCatalog, MalformedLines) {
    struct Row {
        const char* text;
        const char* message;
    };
    // A null message means the row only has to finish without any exception other than LoadError,
    // so the invalid UTF-8 column may be accepted or rejected.
    const Row rows[] = {
        {"行\n", "expected '<hanzi><sep><bopomofo>', got '行'"},
        {"行长\tㄏㄤˊ\n", "expected single hanzi in column 1, got '行长'"},
        {"\xFF\xFE\tㄏㄤˊ\n", nullptr},
    };
    for (const Row& row : rows) {
        try {
            MandarinPolyphoneCatalog catalog(row.text);
            if (row.message) ADD_FAILURE() << row.text;
        } catch (const MandarinPolyphoneCatalog::LoadError& e) {
            if (row.message) {
                // Every message carries the catalog file name as a fixed prefix.
                EXPECT_EQ(std::string(e.what()), std::string("POLYPHONIC_CHARS.txt parse error: ") + row.message);
            }
        }
    }
}

TEST(MandarinPolyphoneCatalog, ToneDigitForms) {
    // The marks ˊ, ˇ and ˋ map to 2, 3 and 4, a trailing ˙ maps to 5, and no mark maps to 1. A
    // leading ˙ is not read as a tone, so that label gets 1 appended, and an empty label stays
    // empty.
    EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm("ㄏㄤˊ"), "ㄏㄤ2");
    EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm("ㄒㄧㄥ"), "ㄒㄧㄥ1");
    EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm("ㄇㄚ˙"), "ㄇㄚ5");
    EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm("˙ㄇㄚ"), "˙ㄇㄚ1");
    EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm("ㄏㄠˋ"), "ㄏㄠ4");
    EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm("ㄏㄠˇ"), "ㄏㄠ3");
    EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(""), "");
}

namespace {

// "bu4 shi4" -> syllables.
std::vector<Syllable> parse(const std::string& text) {
    // Splits on single spaces and dereferences each parsed syllable unchecked, so every token must
    // be a valid digit form. A leading or doubled space would give an empty token, which parses to
    // nothing. A trailing space ends the loop, because i then equals the size.
    std::vector<Syllable> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = text.find(' ', i);
        if (j == std::string::npos) j = text.size();
        out.push_back(*MandarinPinyinNormalizer::parseDigitForm(text.substr(i, j - i)));
        i = j + 1;
    }
    return out;
}

}  // namespace

TEST(MandarinToneSandhi, Sequences) {
    struct Row {
        const char* in;
        const char* out;
    };
    // Without word boundaries, bu4 before a fourth tone becomes bu2. yi1 becomes yi2 before a
    // fourth tone and yi4 before a first tone, but stays before a neutral tone or at the end. A
    // third tone before a third tone becomes a second tone, and in a run of three the first two
    // change. In the last row the first yi becomes yi2 before bu4, bu4 stays before yi1, and the
    // second yi becomes yi4.
    const Row rows[] = {
        {"bu4 shi4", "bu2 shi4"}, {"yi1 ding4", "yi2 ding4"}, {"yi1 tian1", "yi4 tian1"}, {"yi1 ge5", "yi1 ge5"},
        {"shi4 bu4", "shi4 bu4"}, {"ni3 yi1", "ni3 yi1"},     {"ni3 hao3", "ni2 hao3"},   {"wo3 hen3 hao3", "wo2 hen2 hao3"},
        {"hao3", "hao3"},         {"yi1 bu4 yi1 tian1", "yi2 bu4 yi4 tian1"},
    };
    for (const Row& row : rows) {
        auto s = parse(row.in);
        MandarinToneSandhi::apply(s);
        EXPECT_EQ(s, parse(row.out)) << row.in;
    }
}

TEST(MandarinToneSandhiPOS, WordsAndTags) {
    struct Row {
        const char* in;
        std::vector<std::pair<std::size_t, std::size_t>> words;
        std::vector<std::string> tags;
        const char* out;
    };
    // Words are half-open [begin, end) syllable ranges with one tag each. yi sandhi applies only
    // inside a word, as the two yi1 tian1 rows show, while third-tone sandhi crosses the boundary
    // between ni3 and hao3. In hen3 hao3 hao3 it works inside the second word, and hen3 stays
    // before the resulting hao2. With no words, or with word and tag counts that differ, nothing
    // changes, unlike MandarinToneSandhi::apply on the same syllables.
    const Row rows[] = {
        {"shi4 bu4 shi4", {{0, 3}}, {"v"}, "shi4 bu4 shi4"},
        {"shi4 bu4 shi4", {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"}, "shi4 bu4 shi4"},
        {"bu4 shi4", {{0, 2}}, {"v"}, "bu2 shi4"},
        {"yi1 tian1", {{0, 1}, {1, 2}}, {"m", "q"}, "yi1 tian1"},
        {"yi1 tian1", {{0, 2}}, {"m"}, "yi4 tian1"},
        {"ni3 hao3", {{0, 1}, {1, 2}}, {"r", "a"}, "ni2 hao3"},
        {"hen3 hao3 hao3", {{0, 1}, {1, 3}}, {"d", "a"}, "hen3 hao2 hao3"},
        {"hao3", {{0, 1}}, {"a"}, "hao3"},
        {"ni3 hao3", {}, {}, "ni3 hao3"},
        {"ni3 hao3", {{0, 1}}, {}, "ni3 hao3"},  // counts differ: unchanged
        {"ni3 hao3", {{0, 9}, {5, 2}}, {"a", "b"}, "ni2 hao3"},  // ranges clamped
    };
    for (const Row& row : rows) {
        auto s = parse(row.in);
        MandarinToneSandhiPOS::apply(s, row.words, row.tags);
        EXPECT_EQ(s, parse(row.out)) << row.in;
    }
}

TEST(MandarinPolyphoneCatalog, LoadsTheFileAndPassesReadErrorsOn) {
    testsupport::TempHome home;
    const auto path = home.path() / "POLYPHONIC_CHARS.txt";
    // The file holds raw UTF-8, one line with a tab separator and one with a space, and both
    // characters are counted.
    testsupport::writeFile(path, "\xE8\xA1\x8C\tㄏㄤˊ\n\xEF\xA4\x80 ㄎㄞˇ\n");
    const auto catalog = MandarinPolyphoneCatalog::load(path);
    EXPECT_EQ(catalog.chars().size(), 2u);
    // The compatibility ideograph U+F900 is found by its unified form, U+8C48.
    ASSERT_NE(catalog.candidates("\u8C48"), nullptr);
    EXPECT_THROW(MandarinPolyphoneCatalog::load(home.path() / "missing.txt"), std::filesystem::filesystem_error);
    testsupport::writeFile(path, "\xFF\tㄏㄤˊ\n");
    // Through load, invalid UTF-8 is reported as filesystem_error, not as LoadError.
    EXPECT_THROW(MandarinPolyphoneCatalog::load(path), std::filesystem::filesystem_error);
    testsupport::writeFile(path, "行\t\xE3\x84\x8F\n行\n");
    // A line without a separator after a valid line is a parse error and keeps the LoadError type
    // through load.
    EXPECT_THROW(MandarinPolyphoneCatalog::load(path), MandarinPolyphoneCatalog::LoadError);
}
