#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cmath>
#include <functional>
#include <cstdlib>
#include <limits>

#include "Platform/ML/MultiArray.h"
#include "Sonorin/ASR/Vocabulary/ARPALanguageModel.h"
#include "Sonorin/ASR/Vocabulary/CtcDecoding.h"
#include "tests/Sonorin/ASR/Vocabulary/TokenConstants.h"
#include "tests/Support/HostileFiles.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
namespace fs = std::filesystem;
using testsupport::writeFile;

constexpr float kLn10 = ARPALanguageModel::log10ToNat;

ARPALanguageModel loadArpa(const std::string& name, const std::string& text) {
    const fs::path file = fs::temp_directory_path() / "arpa" / name;
    writeFile(file, text);
    return ARPALanguageModel::load(file);
}

const std::string kModel =
    "\\data\\\nngram 1=3\nngram 2=1\n\n\\1-grams:\n-1.0\tA\t-0.5\n-2.0\tB\n-1.5\tC\t-0.25\n\n"
    "\\2-grams:\n-0.3\tA\tB\t-0.1\n\n\\end\\\n-9\tZ\n";

TEST(ARPALanguageModelTest, LoadsUnigramsAndBigramsWithBackOff) {
    testsupport::LogCapture log;
    const auto m = loadArpa("plain.arpa", kModel);
    EXPECT_EQ(m.unigrams.size(), 3u);  // "Z" after "\end\" is never read
    EXPECT_EQ(m.unigrams.at("A"), (ARPALanguageModel::Entry{-1.0f * kLn10, -0.5f * kLn10}));
    EXPECT_EQ(m.unigrams.at("B"), (ARPALanguageModel::Entry{-2.0f * kLn10, 0.0f}));
    EXPECT_EQ(m.bigrams.at("A").at("B"), (ARPALanguageModel::Entry{-0.3f * kLn10, -0.1f * kLn10}));
    EXPECT_TRUE(log.messages("ARPALanguageModel").empty());
    // Bigram, then back-off of the previous word plus the unigram, then the unknown word.
    EXPECT_EQ(m.score("B", std::string("A")), -0.3f * kLn10);
    EXPECT_EQ(m.score("C", std::string("A")), -0.5f * kLn10 + -1.5f * kLn10);
    EXPECT_EQ(m.score("Q", std::string("A")), -0.5f * kLn10 + -23.026f);
    EXPECT_EQ(m.score("B", std::string("B")), -2.0f * kLn10);
    EXPECT_EQ(m.score("B"), -2.0f * kLn10);
    EXPECT_EQ(m.score("Q"), -23.026f);
    EXPECT_EQ(m.score("b"), -23.026f);  // case-sensitive
    EXPECT_EQ(ARPALanguageModel{}.score("A"), -23.026f);
}

TEST(ARPALanguageModelTest, LineEndingsSectionsAndMalformedLines) {
    testsupport::LogCapture log;
    // CR LF, no final line feed, a 3-gram section, odd first fields.
    const std::string text =
        "\\data\\\r\nngram 1=2\r\n\\1-grams:\r\n-1\tA\r\nabc\tX\r\n 1.5\tY\r\n1.5x\tW\r\nnan\tN\r\n0x1p-3\tH\r\n"
        "-inf\tI\r\n1e-2\tE\tzz\r\n\\3-grams:\r\n-0.5\tA\tB\tC\r\n-0.5\tonly\r\n\\2-grams:\r\n-0.2\tA\tB";
    const auto m = loadArpa("crlf.arpa", text);
    EXPECT_EQ(m.unigrams.at("A").logProb, -1.0f * kLn10);
    EXPECT_FALSE(m.unigrams.count("X"));
    EXPECT_TRUE(std::isnan(m.unigrams.at("N").logProb));
    EXPECT_EQ(m.unigrams.at("H").logProb, 0.125f * kLn10);
    EXPECT_EQ(m.unigrams.at("I").logProb, kNegInf);
    EXPECT_EQ(m.unigrams.at("E").backoff, 0.0f);  // a back-off that is not a number counts as 0
    // The reader trims each line, so a blank before the first field goes with it.
    EXPECT_EQ(m.unigrams.at("Y").logProb, 1.5f * kLn10);
    EXPECT_EQ(m.unigrams.size(), 6u);
    EXPECT_EQ(m.bigrams.at("A").at("B").logProb, -0.2f * kLn10);
    EXPECT_EQ(m.bigrams.size(), 1u);
    EXPECT_EQ(log.messages("ARPALanguageModel"),
              (std::vector<std::string>{"Skipping malformed ARPA line: abc\tX",
                                        "Skipping malformed ARPA line: 1.5x\tW"}));
}

TEST(ARPALanguageModelTest, CountsOnlyModelIsEmpty) {
    testsupport::LogCapture log;
    const auto m = loadArpa("counts.arpa", "\\data\\\nngram 1=0\n\\end\\\n");
    EXPECT_TRUE(m.unigrams.empty() && m.bigrams.empty());
    EXPECT_TRUE(log.messages("ARPALanguageModel").empty());
}

// The usual layout writes a bigram's two words in one field; tab-only files read as before.
TEST(ARPALanguageModelTest, BigramWordsSeparatedByASpace) {
    const auto m = loadArpa("spaced.arpa", "\\2-grams:\n-0.3\tA B\t-0.1\n-0.4\tC D\n-0.5\tE\tF\n-0.6\tG H I\n");
    EXPECT_EQ(m.bigrams.at("A").at("B"), (ARPALanguageModel::Entry{-0.3f * kLn10, -0.1f * kLn10}));
    EXPECT_EQ(m.bigrams.at("C").at("D").logProb, -0.4f * kLn10);
    EXPECT_EQ(m.bigrams.at("E").at("F").logProb, -0.5f * kLn10);
    EXPECT_EQ(m.bigrams.size(), 3u);
}

TEST(ARPALanguageModelTest, LongLinesAndBadBytes) {
    const std::string word(100000, 'w');
    const auto m = loadArpa("long.arpa", "\\1-grams:\n-1\t" + word + "\n-2\tB\n\xff\xfe\n-3\tC\n");
    EXPECT_EQ(m.unigrams.at(word).logProb, -1.0f * kLn10);
    EXPECT_TRUE(m.unigrams.count("B"));
    EXPECT_FALSE(m.unigrams.count("C"));  // reading ends at the line that is not UTF-8
}

// A file that cannot be read as a language model is refused with its path and the reason,
// whatever stands at its name, without waiting on it.
TEST(ARPALanguageModelTest, AFileThatCannotBeOpenedIsRefusedWithItsReason) {
    testsupport::TempHome home;
    const fs::path folder = home.path() / "models";
    fs::create_directories(folder);
    testsupport::writeFile(folder / "plain.txt", "not a folder");
    const struct {
        std::string name;
        fs::path file;
        std::function<void(const fs::path&)> place;
        std::string reason;
    } cases[] = {
        {"nothing", folder / "absent.arpa", [](const fs::path&) {}, "it does not exist"},
        {"a dangling link", folder / "dangling.arpa", [&](const fs::path& p) { fs::create_symlink(folder / "absent.arpa", p); },
         "it does not exist"},
        {"a link loop", folder / "loop.arpa",
         [&](const fs::path& p) {
             fs::create_symlink(folder / "loop2.arpa", p);
             fs::create_symlink(p, folder / "loop2.arpa");
         },
         "cannot open it: Too many levels of symbolic links"},
        {"a folder", folder / "folder.arpa", [](const fs::path& p) { fs::create_directories(p); }, "it is a folder"},
        {"a FIFO", folder / "fifo.arpa", [](const fs::path& p) { testsupport::makeFifo(p); }, "it is not a regular file"},
        {"a path through a file", folder / "plain.txt" / "words.arpa", [](const fs::path&) {}, "cannot open it: Not a directory"},
        {"a sparse giant", folder / "giant.arpa", [](const fs::path& p) { testsupport::makeSparseFile(p, std::uint64_t{8} << 30); },
         "it holds 8589934592 bytes, more than the 268435456 a language model may hold"},
        {"a file it may not read", folder / "private.arpa",
         [](const fs::path& p) {
             testsupport::writeFile(p, kModel);
             fs::permissions(p, fs::perms::none);
         },
         "cannot open it: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The superuser reads whatever the permissions say.
        if (c.name == "a file it may not read" && ::geteuid() == 0) continue;
        c.place(c.file);
        try {
            (void)ARPALanguageModel::load(c.file);
            ADD_FAILURE() << "loaded";
        } catch (const ARPAError& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot open ARPA file: " + c.file.string() + ": " + c.reason);
            EXPECT_EQ(e.path(), c.file.string());
            EXPECT_EQ(e.reason(), c.reason);
        }
    }
}

// Sets LC_NUMERIC to a locale whose decimal point is a comma: the system's de_DE.UTF-8
// when installed, else one made here with only that category ("de_DE" under LOCPATH).
bool useDecimalCommaLocale() {
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) return true;
    const fs::path dir = fs::temp_directory_path() / "locales";
    writeFile(dir / "comma.src",
              "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\nLC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\n"
              "grouping 3;3\nEND LC_NUMERIC\n");
    const std::string command = "localedef -c -i '" + (dir / "comma.src").string() + "' -f ANSI_X3.4-1968 '" +
                                (dir / "de_DE").string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) == -1) return false;
    ::setenv("LOCPATH", dir.c_str(), 1);
    const bool set = std::setlocale(LC_NUMERIC, "de_DE") != nullptr;
    ::unsetenv("LOCPATH");
    return set;
}

TEST(ARPALanguageModelTest, NumbersReadTheSameUnderADecimalCommaLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous ? previous : "C";
    if (!useDecimalCommaLocale()) GTEST_SKIP() << "no locale with a decimal comma could be set";
    ASSERT_EQ(std::strtod("1.5", nullptr), 1.0);  // the hazard: the process locale reads "1.5" as 1
    const auto m = loadArpa("locale.arpa", "\\1-grams:\n-1.5\tA\t-0.25\n-1,5\tB\n");
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(m.unigrams.at("A"), (ARPALanguageModel::Entry{-1.5f * kLn10, -0.25f * kLn10}));
    EXPECT_FALSE(m.unigrams.count("B"));
}

// --- Decoding --------------------------------------------------------------------------

const CtcPieceVocabulary kPieces = {{0, "<b>"}, {1, "\xE2\x96\x81he"}, {2, "llo"}, {3, "\xE2\x96\x81world"},
                                    {4, "\xE2\x96\x81"}, {5, "a"}, {6, "\xE2\x96\x81" "a"}};

TEST(CtcDecodingTest, TokenIdsToText) {
    EXPECT_EQ(decodeCtcTokenIds({1, 2, 3}, kPieces), "hello world");
    EXPECT_EQ(decodeCtcTokenIds({1, 99, 2}, kPieces), "hello");
    EXPECT_EQ(decodeCtcTokenIds({4, 4, 5, 4, 4, 5, 4}, kPieces), "a  a");
    EXPECT_EQ(decodeCtcTokenIds({0, 5}, kPieces), "<b>a");
    EXPECT_EQ(decodeCtcTokenIds({}, kPieces), "");
    EXPECT_EQ(decodeCtcTokenIds({99}, kPieces), "");
    EXPECT_EQ(decodeCtcTokenIds({7}, {{7, "\ta\n"}}), "a\n");
}

std::vector<std::vector<float>> frames(const std::vector<int>& best, int classes = 7, float low = -5.0f) {
    std::vector<std::vector<float>> out;
    for (int b : best) {
        std::vector<float> row(static_cast<std::size_t>(classes), low);
        row[static_cast<std::size_t>(b)] = 0.0f;
        out.push_back(row);
    }
    return out;
}

platform::ml::MultiArray asArray(const std::vector<std::vector<float>>& f) {
    platform::ml::MultiArray a({1, f.size(), f.empty() ? 0 : f[0].size()}, platform::ml::MultiArrayDataType::float32);
    float* d = a.data<float>();
    for (const auto& row : f)
        for (float v : row) *d++ = v;
    return a;
}

TEST(CtcDecodingTest, GreedyCollapsesRepeatsAndBlanks) {
    EXPECT_EQ(ctcGreedyDecode(frames({6, 6, 0, 6}), kPieces, 0), "a a");
    EXPECT_EQ(ctcGreedyDecode(frames({6, 6, 6}), kPieces, 0), "a");
    EXPECT_EQ(ctcGreedyDecode(frames({1, 2, 0, 3}), kPieces, 0), "hello world");
    EXPECT_EQ(ctcGreedyDecode({{-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f}}, kPieces, 0), "");  // tie: id 0
    EXPECT_EQ(ctcGreedyDecode({{-9.0f, -1.0f, -1.0f}}, kPieces, 0), "he");                         // tie: lowest id
    auto withEmpty = frames({6, 6});
    withEmpty.insert(withEmpty.begin() + 1, std::vector<float>{});
    EXPECT_EQ(ctcGreedyDecode(withEmpty, kPieces, 0), "a");  // an empty frame keeps the previous id
    EXPECT_EQ(ctcGreedyDecode(asArray(frames({6, 6, 0, 6})), kPieces, 0), "a a");
    const float nan = std::nanf("");
    EXPECT_EQ(ctcGreedyDecode(asArray({{nan, nan, nan}}), kPieces, 5), "<b>");
}

TEST(CtcDecodingTest, ArraysOfAnotherLayoutAreRefused) {
    const platform::ml::MultiArray rank2({2, 3}, platform::ml::MultiArrayDataType::float32);
    const platform::ml::MultiArray half({1, 2, 3}, platform::ml::MultiArrayDataType::float16);
    const platform::ml::MultiArray strided({1, 2, 3}, platform::ml::MultiArrayDataType::float32, {8, 4, 1});
    for (const auto* a : {&rank2, &half, &strided}) {
        EXPECT_THROW(ctcGreedyDecode(*a, kPieces, 0), std::invalid_argument);
        EXPECT_THROW(ctcBeamSearch(*a, kPieces, nullptr, 4, 0, 0, 0, 4), std::invalid_argument);
    }
}

TEST(CtcDecodingTest, LogAddExp) {
    EXPECT_EQ(logAddExp(kNegInf, -2.0f), -2.0f);
    EXPECT_EQ(logAddExp(-2.0f, kNegInf), -2.0f);
    EXPECT_EQ(logAddExp(kNegInf, kNegInf), kNegInf);
    EXPECT_NEAR(logAddExp(std::log(0.25f), std::log(0.5f)), std::log(0.75f), 1e-6);
    EXPECT_NEAR(logAddExp(1000.0f, 1000.0f), 1000.0f + std::log(2.0f), 1e-3);
}

TEST(CtcDecodingTest, BeamSearchWithoutALanguageModel) {
    // The greedy path says blank blank; the beam sums "a" over its alignments.
    const std::vector<std::vector<float>> lp = {{std::log(0.4f), std::log(0.3f), std::log(0.3f)},
                                                {std::log(0.4f), std::log(0.3f), std::log(0.3f)}};
    const CtcPieceVocabulary v = {{1, "a"}, {2, "b"}};
    EXPECT_EQ(ctcGreedyDecode(lp, v, 0), "");
    EXPECT_EQ(ctcBeamSearch(lp, v, nullptr, 8, 0, 0, 0, 2), "a");  // "a" and "b" tie: the lower id
    EXPECT_EQ(ctcBeamSearch(lp, v, nullptr, 1, 0, 0, 0, 2), "");   // one hypothesis: the best per frame
    EXPECT_EQ(ctcBeamSearch(asArray(lp), v, nullptr, 8, 0, 0, 0, 2), "a");
    EXPECT_EQ(ctcBeamSearch(std::vector<std::vector<float>>{}, v, nullptr, 8, 0, 0, 0, 2), "");
    EXPECT_EQ(ctcBeamSearch(std::vector<std::vector<float>>{{}}, v, nullptr, 8, 0, 0, 0, 2), "");
    EXPECT_EQ(ctcBeamSearch(lp, v, nullptr, 0, 0, 0, 0, 2), "");
    EXPECT_EQ(ctcBeamSearch(lp, v, nullptr, 8, 0, 0, 0, 0), "");
    EXPECT_EQ(ctcBeamSearch(frames({6, 6, 0, 6}), kPieces, nullptr, 4, 0, 0, 0, 3), "a a");
    // A blank outside the frame carries no probability; frames shorter than the first
    // count the missing scores as −∞ instead of being read past their end.
    EXPECT_EQ(ctcBeamSearch(frames({6, 6}), kPieces, nullptr, 4, 0, 0, 99, 3), "a");
    const std::vector<std::vector<float>> ragged = {{-5.0f, -5.0f, -5.0f, -5.0f, -5.0f, -5.0f, 0.0f}, {0.0f}};
    EXPECT_EQ(ctcBeamSearch(ragged, kPieces, nullptr, 4, 0, 0, 0, 6), "a");
}

TEST(CtcDecodingTest, LanguageModelScoresAWordWhenTheNextOneStarts) {
    // Acoustically "▁a ▁he" is slightly ahead of "▁a ▁world"; the word model prefers
    // "a world" and decides only at the end, when the last word is scored.
    const std::vector<std::vector<float>> lp = {{-9.0f, -9.0f, -9.0f, -9.0f, -9.0f, -9.0f, 0.0f},
                                                {-9.0f, -1.0f, -9.0f, -1.2f, -9.0f, -9.0f, -9.0f}};
    ARPALanguageModel lm;
    lm.unigrams["a"] = {-1.0f, 0.0f};
    lm.unigrams["he"] = {-8.0f, 0.0f};
    lm.unigrams["world"] = {-1.0f, 0.0f};
    EXPECT_EQ(ctcBeamSearch(lp, kPieces, nullptr, 8, 1.0f, 0.0f, 0, 6), "a he");
    EXPECT_EQ(ctcBeamSearch(lp, kPieces, &lm, 8, 1.0f, 0.0f, 0, 6), "a world");
    // A word bonus large enough changes nothing between two equally long hypotheses.
    EXPECT_EQ(ctcBeamSearch(lp, kPieces, &lm, 8, 1.0f, 5.0f, 0, 6), "a world");
    // With weight 0 the model only adds the bonus: the acoustics decide.
    EXPECT_EQ(ctcBeamSearch(lp, kPieces, &lm, 8, 0.0f, 1.0f, 0, 6), "a he");
    // A piece that is only the mark starts a word with no pieces.
    const std::vector<std::vector<float>> mark = {{-9.0f, -9.0f, -9.0f, -9.0f, 0.0f, -9.0f, -9.0f},
                                                  {-9.0f, -9.0f, -9.0f, -9.0f, -9.0f, 0.0f, -9.0f}};
    EXPECT_EQ(ctcBeamSearch(mark, kPieces, &lm, 4, 1.0f, 0.0f, 0, 6), "a");
}

TEST(CtcDecodingTest, BeamHypothesisTotals) {
    CtcBeam beam{{1, 2}, std::log(0.25f), std::log(0.5f), -1.0f, {}, std::nullopt};
    EXPECT_NEAR(beam.totalAcoustic(), std::log(0.75f), 1e-6);
    EXPECT_NEAR(beam.total(), std::log(0.75f) - 1.0f, 1e-6);
    EXPECT_EQ(beam.lastToken(), 2);
    EXPECT_EQ(CtcBeam{}.lastToken(), std::nullopt);
}

}  // namespace
