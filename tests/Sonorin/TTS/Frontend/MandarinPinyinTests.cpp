// The pinyin dictionary's two binary files and the pinyin normaliser.
#include <gtest/gtest.h>

#include "Sonorin/TTS/Frontend/MandarinPinyin.h"
#include "tests/Sonorin/TTS/Frontend/LittleEndian.h"
#include "tests/Support/TempHome.h"

using namespace sonorin;
using Syllable = MandarinPinyinNormalizer::Syllable;

namespace {

// Besides two ordinary phrases and two ordinary singles, this holds an empty phrase with no pinyin
// and a code point whose only reading is an empty string. Encoding and parsing must therefore
// carry empty keys, zero counts and zero-length strings.
MandarinPinyinDict sampleDict() {
    return MandarinPinyinDict({{"中国人", {"zhōng", "guó", "rén"}}, {"你好", {"nǐ", "hǎo"}}, {"", {}}},
                              {{0x884C, {"xíng", "háng"}}, {0x597D, {"hǎo", "hào"}}, {0x5417, {""}}});
}

}  // namespace

TEST(MandarinPinyinNormalizer, ToneMarkedSyllables) {
    struct Row {
        const char* in;
        const char* base;
        int tone;
    };
    // A marked vowel gives tones 1 to 4 and an unmarked syllable gives tone 5. ü becomes v, and
    // case is kept, as "Hǎo" shows. Combining marks after the base letter act like precomposed
    // ones. A trailing ASCII digit is not read on this path, so "xiǎ3" keeps the digit in its base
    // and takes tone 3 from the mark.
    const Row rows[] = {
        {"zhōng", "zhong", 1}, {"lǜ", "lv", 4},  {"nü", "nv", 5},       {"de", "de", 5},
        {"Hǎo", "Hao", 3},     {"ḿ", "m", 2},    {"ň", "n", 3},         {"lu\u0308\u0300", "lv", 4},  // combining marks
        {"a\u0304o", "ao", 1}, {"xiǎ3", "xia3", 3}, {"", "", 5},
    };
    for (const Row& row : rows) {
        // The third field is false in every row of this table.
        EXPECT_EQ(MandarinPinyinNormalizer::normalize(row.in), (Syllable{row.base, row.tone, false})) << row.in;
    }
}

TEST(MandarinPinyinNormalizer, DigitForms) {
    struct Row {
        const char* in;
        std::optional<Syllable> out;
    };
    // Digit forms need a non-empty base with no tone mark and a final ASCII digit from 1 to 5.
    // Unlike the tone-marked path they lower the case, and ü or Ü still becomes v. A colon
    // spelling, an empty string and a trailing non-ASCII byte sequence give no syllable.
    const Row rows[] = {
        {"ZHONG1", Syllable{"zhong", 1, false}}, {"nü3", Syllable{"nv", 3, false}}, {"ma5", Syllable{"ma", 5, false}},
        {"NÜ2", Syllable{"nv", 2, false}},       {"ma0", std::nullopt},             {"ma6", std::nullopt},
        {"ma", std::nullopt},                    {"1", std::nullopt},                {"zhōng1", std::nullopt},
        {"lu:4", std::nullopt},                  {"", std::nullopt},                 {"ma\xEF\xBC\x91", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(row.in), row.out) << row.in;
}

TEST(MandarinPinyinDict, RoundTripAndCounts) {
    const MandarinPinyinDict dict = sampleDict();
    EXPECT_EQ(dict.maxPhraseCharCount(), 3);  // 中国人 is 9 bytes, 3 characters
    // encoded() gives one image for the singles file and one for the phrases file. Parsing each
    // must reproduce the in-memory maps, and re-encoding the parsed maps must give the same
    // singles bytes.
    const auto bytes = dict.encoded();
    const auto singles = MandarinPinyinDict::parseSingles(bytes.singles);
    const auto phrases = MandarinPinyinDict::parsePhrases(bytes.phrases);
    EXPECT_EQ(singles, dict.singles());
    EXPECT_EQ(phrases, dict.phrases());
    EXPECT_EQ(MandarinPinyinDict(phrases, singles).encoded().singles, bytes.singles);

    const MandarinPinyinDict empty({}, {});
    // With no phrases the count is 1, not 0.
    EXPECT_EQ(empty.maxPhraseCharCount(), 1);
    // An empty singles file is valid and yields an empty map.
    EXPECT_TRUE(MandarinPinyinDict::parseSingles("").empty());

    // A later record replaces an earlier one.
    const std::string twice = le32(0x597D) + "\x01\x02" "ab" + le32(0x597D) + "\x01\x01" "c";
    // The result is exactly {"c"}, so the earlier list is dropped rather than merged; at() would
    // throw if the code point were missing.
    EXPECT_EQ(MandarinPinyinDict::parseSingles(twice).at(0x597D), std::vector<std::string>{"c"});
    // Look-ups by canonical equivalence: the compatibility ideograph U+F900 is U+8C48.
    const MandarinPinyinDict compat({{"\uF900\uF900", {"a", "b"}}}, {});
    // phrase() returns a pointer, null when no key matches.
    EXPECT_NE(compat.phrase("\u8C48\u8C48"), nullptr);
}

TEST(MandarinPinyinDict, MalformedFiles) {
    struct Row {
        std::string bytes;
        bool singles;
        const char* part;
    };
    // Each row is cut short or corrupted at one field, and part is the name LoadError must report
    // for it: the record itself, a reading count, a reading's bytes or its UTF-8. Invalid UTF-8 is
    // reported with the same "is truncated" message as a short file.
    const Row rows[] = {
        {std::string("\x4E\x4E\x00\x00", 4), true, "singles"},
        {le32(0x4E2D) + "\x02\x01" "a", true, "singles pinyin"},
        {le32(0x4E2D) + "\x01\x0A" "123456789", true, "singles pinyin payload"},
        {le32(0x4E2D) + "\x01\x01\xFF", true, "singles pinyin utf8"},
        {std::string("\x01\x00", 2), false, "phrases"},
        {std::string("\x02\x00" "ab", 4), false, "phrases payload"},
        {std::string("\x01\x00\xC0\x00", 4), false, "phrases utf8"},
        {std::string("\x01\x00" "a\x01", 4), false, "phrases pinyin"},
        {std::string("\x01\x00" "a\x01\x05" "ab", 7), false, "phrases pinyin payload"},
        {std::string("\x01\x00" "a\x01\x01\xED", 6), false, "phrases pinyin utf8"},
    };
    for (const Row& row : rows) {
        try {
            // The void casts give both branches of the conditional one type, so one statement can
            // call either parser. Reaching ADD_FAILURE means the parser accepted bytes the row
            // expects it to reject.
            row.singles ? (void)MandarinPinyinDict::parseSingles(row.bytes) : (void)MandarinPinyinDict::parsePhrases(row.bytes);
            ADD_FAILURE() << row.part;
        } catch (const MandarinPinyinDict::LoadError& e) {
            EXPECT_EQ(e.part(), row.part);
            EXPECT_EQ(std::string(e.what()), std::string("Mandarin G2P dict ") + row.part + " is truncated");
        }
    }
}

TEST(MandarinPinyinDict, EveryCutOfAFileParsesOrFailsCleanly) {
    const auto bytes = sampleDict().encoded();
    // Every prefix, from empty to whole, must either parse or throw LoadError; any other exception
    // fails the test.
    for (std::size_t n = 0; n <= bytes.singles.size(); ++n) {
        try {
            MandarinPinyinDict::parseSingles(bytes.singles.substr(0, n));
        } catch (const MandarinPinyinDict::LoadError&) {
        }
    }
    for (std::size_t n = 0; n <= bytes.phrases.size(); ++n) {
        try {
            MandarinPinyinDict::parsePhrases(bytes.phrases.substr(0, n));
        } catch (const MandarinPinyinDict::LoadError&) {
        }
    }
}

TEST(MandarinPinyinDict, LoadReadsSinglesFirst) {
    testsupport::TempHome home;
    const auto bytes = sampleDict().encoded();
    testsupport::writeFile(home.path() / "s.bin", bytes.singles);
    testsupport::writeFile(home.path() / "p.bin", bytes.phrases);
    // load takes the singles path first and the phrases path second.
    const auto dict = MandarinPinyinDict::load(home.path() / "s.bin", home.path() / "p.bin");
    // The 0x884C entry of sampleDict is looked up here by its UTF-8 character; ASSERT stops the
    // test before the dereference if it is missing.
    ASSERT_NE(dict.single("行"), nullptr);
    EXPECT_EQ(*dict.single("行"), (std::vector<std::string>{"xíng", "háng"}));
    // A missing file surfaces as std::filesystem::filesystem_error, not LoadError.
    EXPECT_THROW(MandarinPinyinDict::load(home.path() / "missing.bin", home.path() / "p.bin"), std::filesystem::filesystem_error);
    testsupport::writeFile(home.path() / "bad.bin", "abc");
    // The singles file is malformed and the phrases file is missing, yet LoadError comes out, so
    // the singles file is parsed before the phrases file is read.
    EXPECT_THROW(MandarinPinyinDict::load(home.path() / "bad.bin", home.path() / "missing.bin"), MandarinPinyinDict::LoadError);
}
