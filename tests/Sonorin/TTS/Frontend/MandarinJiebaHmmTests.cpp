// Jieba HMM tables (three binary files) and Viterbi segmentation, checked against
// python3-jieba's own HMM cut on tables written from its probabilities.
#include <gtest/gtest.h>

#include <bit>
#include <numeric>

#include "Sonorin/TTS/Frontend/MandarinJiebaHmm.h"
#include "tests/Support/TempHome.h"
#include "tests/Sonorin/TTS/Frontend/LittleEndian.h"

namespace fs = std::filesystem;
using namespace sonorin;

namespace {

const fs::path kFixtures = fs::path(VX_TTS_FIXTURES) / "jieba";

std::string joined(const std::vector<std::string>& words) {
    return std::accumulate(words.begin(), words.end(), std::string());
}

std::string record(std::uint32_t scalar, float a = 0, float b = 0, float c = 0, float d = 0) {
    std::string s = le32(scalar);
    for (const float v : {a, b, c, d}) s += le32(std::bit_cast<std::uint32_t>(v));
    return s;
}

// Uniform start and transitions; words follow from the emission rows alone.
MandarinJiebaHmmTables uniform(std::unordered_map<std::string, MandarinJiebaHmmTables::Row> emit) {
    MandarinJiebaHmmTables::Row zero{0, 0, 0, 0};
    return MandarinJiebaHmmTables(zero, {zero, zero, zero, zero}, std::move(emit));
}

}  // namespace

TEST(MandarinJiebaHmm, MatchesJiebasOwnCut) {
    const auto hmm = MandarinJiebaHmm(MandarinJiebaHmmTables::load(kFixtures));
    struct Row {
        const char* text;
        std::vector<std::string> words;
    };
    const Row rows[] = {
#include "JiebaFixture.inc"
    };
    for (const Row& row : rows) EXPECT_EQ(hmm.segment(row.text), row.words) << row.text;
}

TEST(MandarinJiebaHmm, TablesRoundTripByteForByte) {
    const auto tables = MandarinJiebaHmmTables::load(kFixtures);
    const auto bytes = tables.encoded();
    EXPECT_EQ(bytes.start, testsupport::readFile(kFixtures / "jieba_hmm_start.bin"));
    EXPECT_EQ(bytes.trans, testsupport::readFile(kFixtures / "jieba_hmm_trans.bin"));
    EXPECT_EQ(bytes.emit, testsupport::readFile(kFixtures / "jieba_hmm_emit.bin"));
}

TEST(MandarinJiebaHmm, MalformedTables) {
    const std::string start(16, '\0'), trans(64, '\0');
    struct Row {
        std::string start, trans, emit;
        const char* message;
    };
    const Row rows[] = {
        {std::string(15, '\0'), std::string(65, '\0'), "x", "Jieba HMM table start has size 15 bytes, expected 16"},
        {start, std::string(65, '\0'), "x", "Jieba HMM table trans has size 65 bytes, expected 64"},
        {start, std::string(60, '\0'), "", "Jieba HMM table trans has size 60 bytes, expected 64"},
        {start, trans, std::string(21, '\0'), "Jieba HMM table emit (size not a multiple of 20) is truncated"},
        {start, trans, record(0x4E00) + record(0x110000), "Jieba HMM table emit codepoint U+110000 is truncated"},
        {start, trans, record(0xD800), "Jieba HMM table emit codepoint U+D800 is truncated"},
        {start, trans, record(0xFFFFFFFF), "Jieba HMM table emit codepoint U+FFFFFFFF is truncated"},
    };
    for (const Row& row : rows) {
        try {
            MandarinJiebaHmmTables(row.start, row.trans, row.emit);
            ADD_FAILURE() << row.message;
        } catch (const MandarinJiebaHmmTables::LoadError& e) {
            EXPECT_EQ(std::string(e.what()), row.message);
        }
    }
    // Every cut of the real files fails cleanly or parses.
    const auto bytes = MandarinJiebaHmmTables::load(kFixtures).encoded();
    for (std::size_t n = 0; n <= bytes.emit.size(); ++n) {
        try {
            MandarinJiebaHmmTables(bytes.start, bytes.trans, bytes.emit.substr(0, n));
        } catch (const MandarinJiebaHmmTables::LoadError&) {
        }
    }
    for (std::size_t n = 0; n < 64; ++n) {
        EXPECT_THROW(MandarinJiebaHmmTables(bytes.start.substr(0, n % 16), bytes.trans.substr(0, n), ""),
                     MandarinJiebaHmmTables::LoadError);
    }
}

TEST(MandarinJiebaHmm, EdgeCases) {
    // An empty emit file is valid: every character is unknown.
    const MandarinJiebaHmmTables empty(std::string(16, '\0'), std::string(64, '\0'), "");
    EXPECT_TRUE(empty.emit.empty());
    const MandarinJiebaHmm plain(empty);
    EXPECT_TRUE(plain.segment("").empty());
    EXPECT_EQ(plain.segment("中"), std::vector<std::string>{"中"});
    // Equal end and single scores: the last character closes a longer word.
    EXPECT_EQ(plain.segment("中文"), std::vector<std::string>{"中文"});

    // The second record for a character wins.
    const MandarinJiebaHmmTables twice(std::string(16, '\0'), std::string(64, '\0'),
                                       record(0x4E2D, 1, 1, 1, 1) + record(0x4E2D, 2, 3, 4, 5));
    EXPECT_EQ(twice.emission("中"), (MandarinJiebaHmmTables::Row{2, 3, 4, 5}));

    // Single characters scored high split every character off; a compatibility ideograph
    // finds its unified entry; a variation selector makes the character unknown.
    const auto single = MandarinJiebaHmm(uniform({{"中", {-9, -9, -9, 0}}, {"\u8C48", {-9, -9, -9, 0}}}));
    EXPECT_EQ(single.segment("中中中"), (std::vector<std::string>{"中", "中", "中"}));
    EXPECT_EQ(single.tables().emission("\uF900")[3], 0);
    EXPECT_EQ(single.tables().emission("中\uFE00")[3], MandarinJiebaHmmTables::unknownCharLogProb);

    // Whatever the input, the words give the text back.
    const auto hmm = MandarinJiebaHmm(MandarinJiebaHmmTables::load(kFixtures));
    for (const char* text : {"a中b", "中\xFF文", "e\u0301中文字", "\U0002A6A5\U0002A6A5中"}) {
        EXPECT_EQ(joined(hmm.segment(text)), text);
    }
}
