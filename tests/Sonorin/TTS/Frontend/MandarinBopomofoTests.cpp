// Syllables in bopomofo, the custom lexicon's format and messages, and erhua merging.
#include <gtest/gtest.h>

#include "Sonorin/TTS/Frontend/KokoroAne.h"
#include "Sonorin/TTS/Frontend/MandarinBopomofo.h"
#include "tests/Support/TempHome.h"

using namespace sonorin;
using Syllable = MandarinPinyinNormalizer::Syllable;

TEST(MandarinBopomofoMap, Encodings) {
    struct Row {
        const char* base;
        int tone;
        bool erhua;
        std::optional<std::string> out;
    };
    // Each row holds a base, tone, erhua flag and expected encoding. Tone 0 adds no digit ("a"
    // gives "ㄚ"), and erhua puts ㄦ before the tone digit. A nullopt result means encode refuses
    // the syllable: an empty base, "ng", the unknown "zhx", and "yuanr", whose base already ends
    // in r.
    const Row rows[] = {
        {"zhong", 1, false, "ㄓ中1"}, {"shi", 4, false, "ㄕ十4"}, {"zi", 4, false, "ㄗㄭ4"},  {"ri", 4, false, "ㄖ十4"},
        {"ju", 2, false, "ㄐㄩ2"},    {"jun", 4, false, "ㄐ云4"}, {"xue", 2, false, "ㄒ月2"}, {"yue", 4, false, "月4"},
        {"wo", 3, false, "我3"},      {"gui", 4, false, "ㄍ为4"}, {"liu", 2, false, "ㄌ又2"}, {"lun", 2, false, "ㄌ文2"},
        {"yi", 1, false, "ㄧ1"},      {"er", 2, false, "ㄦ2"},    {"hua", 1, true, "ㄏ穵ㄦ1"}, {"m", 2, false, "ㄇ2"},
        {"a", 0, false, "ㄚ"},        {"", 1, false, std::nullopt}, {"ng", 2, false, std::nullopt},
        {"zhx", 1, false, std::nullopt}, {"yuanr", 1, false, std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(MandarinBopomofoMap::encode(row.base, row.tone, row.erhua), row.out) << row.base << row.tone;
    }
    // Lookup normalization turns "yuan" into "van" but passes "yuanr" through unchanged.
    EXPECT_EQ(MandarinBopomofoMap::normalizePinyinForLookup("yuan"), "van");
    EXPECT_EQ(MandarinBopomofoMap::normalizePinyinForLookup("yuanr"), "yuanr");
    // These sizes are pinned, so adding or dropping a table entry fails here: 21 initials, 38
    // finals and 15 punctuation marks.
    EXPECT_EQ(MandarinBopomofoMap::initialMap().size(), 21u);
    EXPECT_EQ(MandarinBopomofoMap::finalMap().size(), 38u);
    EXPECT_EQ(MandarinBopomofoMap::allowedPunctuation().size(), 15u);
}

TEST(MandarinCustomLexicon, ParsesAndMatchesLongestFirst) {
    // The input mixes a '#' comment, CRLF endings, blank lines, leading spaces and a tab
    // separator. The '@' token is given directly in bopomofo and is kept as a string rather than a
    // Syllable.
    const auto lexicon = MandarinCustomLexicon::parse(
        "# my words\r\n\r\n  甲乙丙\tjia3 yi3 @ㄅㄧㄥ3 bing3\r\n丙 bing4\n\n国 guo2\n");
    EXPECT_EQ(lexicon.count(), 3u);
    // maxKeyCharCount counts characters, not bytes. 甲乙丙 gives 3, though it is nine bytes of UTF-8.
    EXPECT_EQ(lexicon.maxKeyCharCount(), 3);
    const std::vector<std::string_view> chars = {"甲", "乙", "丙", "国"};
    const auto three = lexicon.longestMatch(chars, 0);
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(three->length, 3u);
    // The four tokens are jia3, yi3, the '@' token without its '@', and bing3. Index 2 therefore
    // holds a std::string.
    ASSERT_EQ(three->tokens->size(), 4u);
    EXPECT_EQ(std::get<Syllable>((*three->tokens)[0]), (Syllable{"jia", 3, false}));
    EXPECT_EQ(std::get<std::string>((*three->tokens)[2]), "ㄅㄧㄥ3");
    // From index 2 only 丙 matches, and index 3 finds 国. Index 1 (乙) starts no key and index 4 is
    // past the end, so both give nullopt.
    EXPECT_EQ(lexicon.longestMatch(chars, 2)->length, 1u);
    EXPECT_EQ(lexicon.longestMatch(chars, 3)->length, 1u);
    EXPECT_FALSE(lexicon.longestMatch(chars, 1).has_value());
    EXPECT_FALSE(lexicon.longestMatch(chars, 4).has_value());
    // A text of only comments and blank or space-only lines gives an empty lexicon rather than an
    // error.
    EXPECT_TRUE(MandarinCustomLexicon::parse("# only\n\n   \n").isEmpty());

    const auto a = MandarinCustomLexicon::parse("词 ci2\n");
    const auto b = MandarinCustomLexicon::parse("词 ci4\n字 zi4\n");
    // For a key both sides hold, the argument's entry wins (ci4 over ci2). Keys from both are
    // kept, so the count is 2.
    const auto merged = a.merged(b);
    EXPECT_EQ(std::get<Syllable>(merged.entries().at("词")[0]).tone, 4);
    EXPECT_EQ(merged.count(), 2u);
}

TEST(MandarinCustomLexicon, Messages) {
    struct Row {
        const char* text;
        const char* message;
    };
    const Row rows[] = {
        {"a zi4\n好\n", "line 2 has no tokens: '好'"},
        {"好 hao3\nx a1\n\n\n好 hao4\n", "duplicate word '好' on line 5"},
        {"字 zi6", "'字' has invalid pinyin token 'zi6' (expected base+tone-digit, e.g. 'zi4')"},
        {"字 zi", "'字' has invalid pinyin token 'zi' (expected base+tone-digit, e.g. 'zi4')"},
        {"字 zhōng1", "'字' has invalid pinyin token 'zhōng1' (expected base+tone-digit, e.g. 'zi4')"},
        {"字 ng2", "'字' token 'ng2' parsed but MandarinBopomofoMap can't encode it"},
        {"字 @", "'字' has a bare '@' token"},
        {"字 @abc", "'字' bopomofo token contains char 'a' that is not in the v1.1-zh vocab"},
        // A bad token on line 2 and a missing token on line 9: the line error wins.
        {"a zi4\nb zi9\n\n\n\n\n\n\nc\n", "line 9 has no tokens: 'c'"},
    };
    for (const Row& row : rows) {
        try {
            MandarinCustomLexicon::parse(row.text);
            ADD_FAILURE() << row.text;
        } catch (const KokoroAneError& e) {
            EXPECT_EQ(e.kind(), KokoroAneError::Kind::inputProcessingFailed);
            EXPECT_EQ(std::string(e.what()), std::string("KokoroAne input processing failed: MandarinCustomLexicon: ") + row.message);
        }
    }
    // A bopomofo token made only of vocabulary characters parses.
    EXPECT_NO_THROW(MandarinCustomLexicon::parse("字 @ㄋㄧ3"));
    // fromTokenTexts rejects an empty word, an empty token list and an empty token text.
    EXPECT_THROW(MandarinCustomLexicon::fromTokenTexts({{"", {"zi4"}}}), KokoroAneError);
    EXPECT_THROW(MandarinCustomLexicon::fromTokenTexts({{"字", {}}}), KokoroAneError);
    EXPECT_THROW(MandarinCustomLexicon::fromTokenTexts({{"字", {""}}}), KokoroAneError);

    testsupport::TempHome home;
    // Bytes that are not valid UTF-8, placed ahead of the text, make load fail with a message
    // naming the file path.
    testsupport::writeFile(home.path() / "lex.txt", std::string("\xFF\xFE 字 zi4"));
    try {
        MandarinCustomLexicon::load(home.path() / "lex.txt");
        FAIL();
    } catch (const KokoroAneError& e) {
        EXPECT_NE(std::string(e.what()).find("file is not valid UTF-8 at " + (home.path() / "lex.txt").string()), std::string::npos);
    }
    // A missing file surfaces as filesystem_error, not as KokoroAneError.
    EXPECT_THROW(MandarinCustomLexicon::load(home.path() / "none.txt"), std::filesystem::filesystem_error);
    // Hostile bytes survive: NUL, lone continuation bytes, long lines.
    for (const std::string& text : {std::string("字\0 zi4", 8), std::string(100000, '@'), std::string("\x80\x80 a1")}) {
        try {
            MandarinCustomLexicon::parse(text);
        } catch (const KokoroAneError&) {
        }
    }
}

TEST(MandarinErhua, Merges) {
    // Builds a syllable that defaults to tone 1 and no erhua.
    const auto s = [](const char* base, int tone = 1, bool erhua = false) { return Syllable{base, tone, erhua}; };
    struct Row {
        std::vector<Syllable> in, out;
    };
    // An "er" right after a syllable folds into it as the erhua flag, and the er's own tone is
    // dropped (hua1 + er2 gives erhua hua1). An "er" after an "er" stays separate. Each syllable
    // absorbs at most one following er. A syllable with an empty base absorbs nothing.
    const Row rows[] = {
        {{s("hua"), s("er", 2)}, {s("hua", 1, true)}},
        {{s("er"), s("er")}, {s("er"), s("er")}},
        {{s("a"), s("er"), s("er")}, {s("a", 1, true), s("er")}},
        {{s("a")}, {s("a")}},
        {{s("wan", 2), s("er"), s("hua"), s("er")}, {s("wan", 2, true), s("hua", 1, true)}},
        {{s(""), s("er")}, {s(""), s("er")}},
    };
    // Each row is taken by copy because merge edits its vector in place.
    for (Row row : rows) {
        MandarinErhua::merge(row.in);
        EXPECT_EQ(row.in, row.out);
    }
}
