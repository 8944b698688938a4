/*
 * Tests for CTC keyword spotting, at two levels: the dynamic-programming search in CtcDPAlgorithm
 * and the CtcKeywordSpotter pipeline around it. The first group builds small log-probability
 * matrices with rows() or vocabtest::matrix and checks reported spans, scores, table cells and
 * merged detections directly. A randomized test then checks the fast spotter, which keeps only
 * scores and traces spans back, against the full tables that carry spans in every cell. The rest
 * runs through SpotterFixture over SubstituteCtc models and inspects the calls the fixture records
 * (melCalls, encoderLengths). Covered there are padding, chunking, log-softmax, averaging, error
 * messages, term thresholds and windowed scoring.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "Sonorin/ASR/Vocabulary/CtcDPAlgorithm.h"
#include "Sonorin/ASR/Vocabulary/CtcKeywordSpotter.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "tests/Sonorin/ASR/Vocabulary/TokenConstants.h"
#include "tests/Sonorin/ASR/Vocabulary/VocabularyTestSupport.h"
#include "tests/Support/LogCapture.h"

namespace {

using namespace sonorin;
using vocabtest::Cell;
using vocabtest::matrix;
using D = CtcDPAlgorithm::Detection;
using Options = testsupport::SubstituteCtcOptions;
using testsupport::SubstituteCtc;

// Ten columns, with the last one, index 9, serving as the blank id for every test that does not
// pass its own.
constexpr int kClasses = 10;
constexpr int kBlank = 9;

// Rows naming the class that is certain in each frame (log 1), every other class -10.
LogProbMatrix rows(const std::vector<int>& hot, float low = -10.0f) {
    // Each row r gets exactly one cell, (r, hot[r], 0). For example, rows({5, 9}) is a 2x10 matrix
    // with row 0 column 5 and row 1 column 9 at 0, and every other cell at low.
    std::vector<Cell> cells;
    for (std::size_t r = 0; r < hot.size(); ++r) cells.push_back({static_cast<int>(r), hot[r], 0.0f});
    return matrix(static_cast<int>(hot.size()), kClasses, low, cells);
}

// Wraps ctcWordSpotMultiple. A minScore of -1000 lets almost any finite score through, and merging
// is off. Expected detections read {score, startFrame, endFrame}, with endFrame one past the last
// matched frame: three frames from 0 give {.., 0, 3}.
std::vector<D> spot(const LogProbMatrix& m, const std::vector<int>& keyword, float minScore = -1000, bool merge = false,
                    int blank = kBlank) {
    return CtcDPAlgorithm::ctcWordSpotMultiple(m, keyword, minScore, merge, blank);
}

TEST(CtcDPAlgorithmTest, RepeatedTokensNeedABlankBetweenThem) {
    const int B = kBlank;
    // Consecutive frames of the same class collapse to one token, so {5, 5} cannot spell the
    // keyword 5 5 without a blank frame between them.
    EXPECT_TRUE(spot(rows({5, 5}), {5, 5}).empty());
    EXPECT_EQ(spot(rows({5, B, 5}), {5, 5}), (std::vector<D>{{0.0f, 0, 3}}));
    EXPECT_EQ(spot(rows({5, 7}), {5, 7}), (std::vector<D>{{0.0f, 0, 2}}));
    // Leading blanks are free and not part of the span.
    EXPECT_EQ(spot(rows({B, B, 5, 7, B}), {5, 7}), (std::vector<D>{{0.0f, 2, 4}}));
    // A trailing frame of another class gives the same span as a trailing blank: the span ends
    // after the last matched token, not at the matrix end.
    EXPECT_EQ(spot(rows({B, B, 5, 7, 3}), {5, 7}), (std::vector<D>{{0.0f, 2, 4}}));
    // Each edge case yields no detections rather than an error: fewer frames than tokens, an empty
    // matrix and an empty keyword.
    EXPECT_TRUE(spot(rows({5}), {5, 7}).empty());  // more tokens than frames
    EXPECT_TRUE(spot({}, {5}).empty());
    EXPECT_TRUE(spot(rows({5}), {}).empty());
}

TEST(CtcDPAlgorithmTest, WildcardsTakeFramesAtNoCost) {
    const int B = kBlank;
    // A wildcard between two tokens swallows the frames between them.
    EXPECT_EQ(spot(rows({5, 3, 3, 7}), {5, -1, 7}), (std::vector<D>{{0.0f, 0, 4}}));
    // Only wildcards: divided by 1, 0 from the first frame on, reported at the last row.
    EXPECT_EQ(spot(rows({3, 3, 3}), {-1}), (std::vector<D>{{0.0f, 0, 3}}));
    // Two wildcards must be separated by a blank frame, which they pay for.
    EXPECT_EQ(spot(rows({3, 3, 3}, -4.0f), {-1, -1}), (std::vector<D>{{-4.0f, 0, 3}}));
    // Here the middle frame is the blank itself, so the separator between the two wildcards costs
    // nothing and the score is 0.
    EXPECT_EQ(spot(rows({3, B, 3}, -4.0f), {-1, -1}), (std::vector<D>{{0.0f, 0, 3}}));
    // Two frames cannot hold two wildcards plus the blank that must separate them.
    EXPECT_TRUE(spot(rows({3, 3}, -4.0f), {-1, -1}).empty());
    // Counts entries other than -1, so {-1, 4, -1, 5} gives 2. This count is the divisor of the
    // keyword score, as the cross-check test shows.
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({-1, 4, -1, 5}), 2);
}

TEST(CtcDPAlgorithmTest, BlankAndTokensOutsideTheRows) {
    // Blank outside the rows: blank frames cost nothing.
    const LogProbMatrix m = matrix(3, kClasses, -10.0f, {{1, 5, 0.0f}});
    // Blank id 99 lies outside the 10 columns, yet the single token in row 1 is still found with
    // span {1, 2} and score 0.
    EXPECT_EQ(spot(m, {5}, -1000, false, 99).front(), (D{0.0f, 1, 2}));
    // With the blank inside, the frames after the token cost its -10 unless the
    // alignment ends there.
    EXPECT_EQ(spot(m, {5}, -1000, false, kBlank).front(), (D{0.0f, 1, 2}));
    // A token beyond the row length is unreachable: nothing is reported.
    EXPECT_TRUE(spot(m, {42}).empty());
}

TEST(CtcDPAlgorithmTest, PeaksPlateausAndThresholds) {
    // A score rising to the last frame is reported at the last row.
    const LogProbMatrix rising = matrix(3, kClasses, -10.0f, {{0, 5, -3.0f}, {1, 5, -2.0f}, {2, 5, -1.0f}});
    // The one-token alignment ending in row 2 scores -1, the best of -3, -2, -1, so it is the only
    // peak and spans frames 2 to 3.
    EXPECT_EQ(spot(rising, {5}), (std::vector<D>{{-1.0f, 2, 3}}));
    EXPECT_TRUE(spot(rising, {5}, -0.5f).empty());
    // The threshold is inclusive: a score of exactly -1 against a minScore of -1 is reported.
    EXPECT_EQ(spot(rising, {5}, -1.0f).size(), 1u);  // a score equal to the threshold passes
    // A plateau is reported once, at its last row.
    const LogProbMatrix plateau = rows({5, kBlank, kBlank, 3}, -10.0f);
    // The score holds at 0 through the two blank rows and falls at the frame of class 3. Only one
    // detection appears, and its endFrame stays 1 because the blanks extend the score, not the
    // token span.
    const auto reports = spot(plateau, {5});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.front().startFrame, 0);
    EXPECT_EQ(reports.front().endFrame, 1);
}

TEST(CtcDPAlgorithmTest, TablesKeepStartAndEndOfTheBestAlignment) {
    // Tables have one row per frame plus one and one column per keyword token plus one, so 4
    // frames and 2 tokens give 5x3.
    const auto t = CtcDPAlgorithm::fillDPTable(rows({kBlank, 5, 7, kBlank}), {5, 7}, kBlank);
    ASSERT_EQ(t.rows, 5);
    ASSERT_EQ(t.columns, 3);
    // Column 0 means nothing matched yet, and it is 0 in every row, which is what makes leading
    // frames free.
    for (int r = 0; r <= 4; ++r) EXPECT_EQ(t.dp(r, 0), 0.0f);
    EXPECT_EQ(t.dp(2, 1), 0.0f);
    // Backtrack keeps the start frame of the best alignment: token 5 matched in frame 1 gives 1.
    EXPECT_EQ(t.backtrack(2, 1), 1);
    EXPECT_EQ(t.dp(3, 2), 0.0f);
    EXPECT_EQ(t.backtrack(3, 2), 1);
    // lastMatch holds the exclusive end after the last token frame: token 7 in frame 2 gives 3.
    EXPECT_EQ(t.lastMatch(3, 2), 3);
    EXPECT_EQ(t.dp(4, 2), 0.0f);  // in the blank after the keyword
    // The blank frame after the keyword keeps both the score and the lastMatch of 3.
    EXPECT_EQ(t.lastMatch(4, 2), 3);
    // One frame cannot hold two tokens, so that cell keeps the lowest finite float as its
    // unreachable value.
    EXPECT_EQ(t.dp(1, 2), -std::numeric_limits<float>::max());
    const auto empty = CtcDPAlgorithm::fillDPTable(rows({5}), {}, kBlank);
    // An empty keyword still produces the single nothing-matched column.
    EXPECT_EQ(empty.columns, 1);
}

// The spotter keeps scores only and traces each reported span back; the full tables
// carry spans forward through every cell. On tie-heavy random scores (few distinct
// values, unreachable and NaN cells, repeated tokens, wildcards, ids outside the rows)
// both must report the same peaks with the same spans.
TEST(CtcDPAlgorithmTest, SpotterSpansMatchTheFullTables) {
    // The fixed seed makes all 400 rounds reproducible.
    std::mt19937 random(7);
    // pickValue draws only the first five values, and -1 appears twice to create ties. In roughly
    // 1 in 41 draws, rare picks one of the last three: lowest float, negative infinity or NaN.
    const float values[] = {0.0f, -1.0f, -1.0f, -2.0f, -0.5f, -std::numeric_limits<float>::max(), kNegInf, NAN};
    // pickToken's range includes -1, a wildcard, and 10, an id no row has. frames can be 0, which
    // gives an empty matrix.
    std::uniform_int_distribution<int> pickValue(0, 4), rare(0, 40), pickToken(-1, kClasses), length(1, 5), frames(0, 24);
    int compared = 0;
    for (int round = 0; round < 400; ++round) {
        const int T = frames(random);
        LogProbMatrix m(static_cast<std::size_t>(T), std::vector<float>(kClasses));
        for (auto& row : m)
            for (float& v : row) v = rare(random) == 0 ? values[5 + rare(random) % 3] : values[pickValue(random)];
        std::vector<int> keyword(static_cast<std::size_t>(length(random)));
        // In every third round each token is reduced % 3, and since -1 % 3 stays -1, tokens come
        // from {-1, 0, 1, 2}, producing many repeats.
        for (int& t : keyword) t = round % 3 == 0 ? pickToken(random) % 3 : pickToken(random);
        // Every fifth round uses blank id 13, outside the rows, and odd rounds use the loose -1000
        // threshold instead of -3.
        const int blank = round % 5 == 0 ? kClasses + 3 : kBlank;
        const float minScore = round % 2 ? -1000.0f : -3.0f;
        // Peaks of the whole-keyword column of the full tables.
        std::vector<D> expected;
        const int K = static_cast<int>(keyword.size());
        // With fewer frames than tokens, expected stays empty, and the spotter must report nothing
        // too.
        if (T >= K) {
            const auto t = CtcDPAlgorithm::fillDPTable(m, keyword, blank);
            const int count = CtcDPAlgorithm::nonWildcardCount(keyword);
            // An all-wildcard keyword divides by 1, not 0.
            const float divisor = count > 0 ? static_cast<float>(count) : 1.0f;
            // Rows past T score the lowest finite float, so the last row can still be a peak.
            auto at = [&](int r) { return r <= T ? t.dp(r, K) / divisor : -std::numeric_limits<float>::max(); };
            for (int r = K; r <= T; ++r) {
                const float prev = r > K ? at(r - 1) : -std::numeric_limits<float>::max();
                // A peak is not below the previous row, strictly above the next and at least
                // minScore. On a plateau, only the last row passes, and a NaN score fails every
                // comparison, so it is never a peak.
                if (prev <= at(r) && at(r + 1) < at(r) && at(r) >= minScore)
                    expected.push_back({at(r), t.backtrack(r, K), t.lastMatch(r, K)});
            }
        }
        // Merging stays off so that raw peaks are compared one for one.
        const auto got = spot(m, keyword, minScore, false, blank);
        ASSERT_EQ(got.size(), expected.size()) << "round " << round;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].startFrame, expected[i].startFrame) << "round " << round << " peak " << i;
            EXPECT_EQ(got[i].endFrame, expected[i].endFrame) << "round " << round << " peak " << i;
            EXPECT_TRUE(got[i].score == expected[i].score) << "round " << round << " peak " << i;
        }
        compared += static_cast<int>(got.size());
    }
    // Across all rounds, more than 200 peaks must be compared, so the agreement is not carried by
    // mostly empty rounds.
    EXPECT_GT(compared, 200);
}

TEST(CtcDPAlgorithmTest, MergesOverlappingAndTouchingSpans) {
    struct Case {
        std::vector<D> in;
        std::vector<D> out;
    };
    const std::vector<Case> cases = {
        {{{-1.0f, 10, 20}, {-2.0f, 20, 30}}, {{-1.0f, 10, 30}}},
        {{{-2.0f, 10, 20}, {-1.0f, 20, 30}}, {{-1.0f, 20, 30}}},
        {{{-1.0f, 10, 20}, {-1.0f, 15, 18}}, {{-1.0f, 10, 20}}},
        {{{-1.0f, 30, 40}, {-3.0f, 10, 20}}, {{-3.0f, 10, 20}, {-1.0f, 30, 40}}},
        {{{-1.0f, 10, 20}, {-1.0f, 21, 25}}, {{-1.0f, 10, 20}, {-1.0f, 21, 25}}},
    };
    // Touching spans (20 and 20) merge. In the first case the better earlier span extends to 30,
    // and in the second only the better later span survives. A contained span with an equal score
    // is absorbed, unsorted input comes back in start order, and spans one frame apart (20 and 21)
    // stay separate.
    for (const Case& c : cases) EXPECT_EQ(CtcDPAlgorithm::mergeDetections(c.in), c.out);
}

TEST(CtcKeywordSpotterTest, ChunkRangesOfLongAudio) {
    using R = std::vector<std::pair<int, int>>;
    // Each later chunk starts 32000 samples before the previous end and ends at the smaller of
    // start plus 240000 and the total. Exactly 240000 samples fit one chunk, and one more sample
    // adds a second chunk from 208000.
    EXPECT_EQ(CtcKeywordSpotter::chunkRanges(240000, 240000, 32000), (R{{0, 240000}}));
    EXPECT_EQ(CtcKeywordSpotter::chunkRanges(240001, 240000, 32000), (R{{0, 240000}, {208000, 240001}}));
    EXPECT_EQ(CtcKeywordSpotter::chunkRanges(448000, 240000, 32000), (R{{0, 240000}, {208000, 448000}}));
    // 448001 samples overrun the second chunk's end of 448000 by one, so a third chunk starts at
    // 448000 - 32000 = 416000.
    EXPECT_EQ(CtcKeywordSpotter::chunkRanges(448001, 240000, 32000),
              (R{{0, 240000}, {208000, 448000}, {416000, 448001}}));
}

TEST(CtcKeywordSpotterTest, LogSoftmaxAndProbabilitySpaceAverage) {
    const LogProbMatrix raw = {{2.0f, 4.0f, 6.0f}, {}, {1.0f, 1.0f}};
    // With 3, a column no row here has, and temperature 1, rows become ordinary log-softmax: row 0
    // sums to 1 in probability space, {1, 1} gives -log 2 each, and an empty row stays empty.
    const LogProbMatrix plain = CtcKeywordSpotter::applyLogSoftmax(raw, 3, 1.0f, 0.5f);
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_TRUE(plain[1].empty());
    float sum = 0;
    for (float v : plain[0]) sum += std::exp(v);
    EXPECT_NEAR(sum, 1.0f, 1e-6);
    EXPECT_NEAR(plain[2][0], -std::log(2.0f), 1e-6);
    const LogProbMatrix hot = CtcKeywordSpotter::applyLogSoftmax(raw, 0, 2.0f, 0.5f);
    // Temperature 2 halves the logits: (4 - 6) / 2 = -1.
    EXPECT_NEAR(hot[0][1] - hot[0][2], -1.0f, 1e-6);   // halved before normalising
    // With 0 as the second argument, column 0 loses 0.5: 2 / 2 - 0.5 - 4 / 2 = -1.5, and adding
    // 0.5 back gives -1.
    EXPECT_NEAR(hot[0][0] + 0.5f - hot[0][1], -1.0f, 1e-6);  // bias subtracted from the blank
    const std::vector<float> a = {-1.0f, kNegInf, kNegInf, -2.0f};
    const std::vector<float> b = {-1.0f, -3.0f, kNegInf};
    const std::vector<float> avg = CtcKeywordSpotter::averageInProbabilitySpace(a, b);
    // The result has the shorter length, so a's fourth value is dropped.
    ASSERT_EQ(avg.size(), 3u);
    EXPECT_NEAR(avg[0], -1.0f, 1e-6);
    // log((0 + e^-3) / 2) = -3 - log 2, and two negative infinities stay negative infinity.
    EXPECT_NEAR(avg[1], -3.0f - std::log(2.0f), 1e-6);
    EXPECT_EQ(avg[2], kNegInf);
}

// --- Over the substitute models -------------------------------------------------------

TEST(CtcKeywordSpotterTest, ShortAudioIsPaddedAndTrimmed) {
    vocabtest::SpotterFixture f("SpotShort");
    // 100 samples are padded to the model's 240000-sample shape, while audioLength still reports
    // 100.
    const auto r = f.spotter.computeLogProbs(std::vector<float>(100, 0.0f));
    ASSERT_EQ(f.ctc.melCalls().size(), 1u);
    EXPECT_EQ(f.ctc.melCalls()[0].audioLength, 100);
    EXPECT_EQ(f.ctc.melCalls()[0].shape, (std::vector<std::size_t>{240000}));
    EXPECT_EQ(f.ctc.melCalls()[0].dataType, "float32");
    EXPECT_EQ(r.totalFrames, 1);
    EXPECT_EQ(r.logProbs.size(), 1u);
    // For audio shorter than a chunk, the frame duration is the real length over the frames: 100 /
    // 16000 / 1 = 0.00625 s.
    EXPECT_DOUBLE_EQ(r.frameDuration, 0.00625);
    EXPECT_EQ(r.audioSamplesUsed, 100);
    // Each row has one column per vocabulary entry plus one, the blank.
    EXPECT_EQ(r.logProbs[0].size(), vocabtest::fixtureVocabulary().size() + 1);

    const auto full = f.spotter.computeLogProbs(std::vector<float>(240000, 0.0f));
    EXPECT_EQ(full.totalFrames, SubstituteCtc::modelFrames);
    EXPECT_EQ(full.audioSamplesUsed, 240000);
    // A full chunk yields the model's frames, 188, each 240000 / 188 / 16000 s long.
    EXPECT_DOUBLE_EQ(full.frameDuration, 240000.0 / 188 / 16000);
    const auto none = f.spotter.computeLogProbs({});
    EXPECT_EQ(none.totalFrames, 0);
    // Empty audio gives zero frames and a duration of 0 instead of dividing by zero.
    EXPECT_EQ(none.frameDuration, 0.0);
}

TEST(CtcKeywordSpotterTest, AudioInputFollowsTheDeclaredShapeAndType) {
    Options two;
    two.audioTwoDimensions = true;
    two.audioFloat16 = true;
    vocabtest::SpotterFixture f("SpotHalf", two);
    const std::vector<float> audio = SubstituteCtc::recording({4, -1, 7}, 3);
    const auto r = f.spotter.computeLogProbs(audio);
    ASSERT_EQ(f.ctc.melCalls().size(), 1u);
    // The declared two-dimensional float16 input gets shape {1, 240000} and data type float16.
    EXPECT_EQ(f.ctc.melCalls()[0].shape, (std::vector<std::size_t>{1, 240000}));
    EXPECT_EQ(f.ctc.melCalls()[0].dataType, "float16");
    ASSERT_GE(r.logProbs.size(), 3u);
    auto best = [](const std::vector<float>& row) {
        return static_cast<int>(std::max_element(row.begin(), row.end()) - row.begin());
    };
    EXPECT_EQ(best(r.logProbs[0]), 4);
    EXPECT_EQ(best(r.logProbs[1]), f.ctc.blankId());
    // The best class in each row follows the recorded ids, with the -1 in the recording appearing
    // as the blank.
    EXPECT_EQ(best(r.logProbs[2]), 7);
}

TEST(CtcKeywordSpotterTest, OutputLayoutsAndNamesGiveTheSameMatrix) {
    const std::vector<float> audio = SubstituteCtc::recording({10, 11, -1, 12}, 20);
    vocabtest::SpotterFixture reference("SpotRef");
    const LogProbMatrix expected = reference.spotter.computeLogProbs(audio).logProbs;
    ASSERT_FALSE(expected.empty());
    struct Variant {
        std::string name;
        Options options;
    };
    Options rank4;
    rank4.rank4Output = true;
    Options both;
    both.output = Options::Output::both;
    Options melRank4;
    melRank4.melRank4 = true;
    Options noMelLength;
    noMelLength.melLengthOutput = false;
    // Each layout variant must match the reference matrix within 1e-5, row by row and class by
    // class.
    for (const Variant& v : {Variant{"SpotRank4", rank4}, Variant{"SpotBoth", both}, Variant{"SpotMel4", melRank4},
                             Variant{"SpotNoLen", noMelLength}}) {
        vocabtest::SpotterFixture f(v.name, v.options);
        const LogProbMatrix m = f.spotter.computeLogProbs(audio).logProbs;
        ASSERT_EQ(m.size(), expected.size()) << v.name;
        for (std::size_t t = 0; t < m.size(); ++t)
            for (std::size_t c = 0; c < m[t].size(); ++c) ASSERT_NEAR(m[t][c], expected[t][c], 1e-5) << v.name;
    }
    // Rank-4 mel features: the encoder gets their third dimension, not "mel_length".
    vocabtest::SpotterFixture mel4("SpotMel4Length", melRank4);
    mel4.spotter.computeLogProbs(audio);
    EXPECT_EQ(mel4.ctc.encoderLengths(), (std::vector<int>{188}));
    reference.spotter.computeLogProbs(audio);
    // The reference fixture's last encoder length is 20, unlike the 188 of the rank-4 variant.
    EXPECT_EQ(reference.ctc.encoderLengths().back(), 20);
    // Only the post-softmax output: the same log-softmax makes it a different matrix,
    // but the same best classes.
    Options soft;
    soft.output = Options::Output::softmax;
    vocabtest::SpotterFixture s("SpotSoft", soft);
    const LogProbMatrix m = s.spotter.computeLogProbs(audio).logProbs;
    ASSERT_EQ(m.size(), expected.size());
    // Frame 0 still favours class 10 over class 11, matching the first recorded token.
    EXPECT_GT(m[0][10], m[0][11]);
}

TEST(CtcKeywordSpotterTest, MissingOutputsFailWithTheirSentences) {
    Options none;
    none.output = Options::Output::none;
    vocabtest::SpotterFixture f("SpotNone", none);
    try {
        f.spotter.computeLogProbs(std::vector<float>(1000, 0.0f));
        // Reaching this line means no exception was thrown.
        ADD_FAILURE();
    } catch (const ASRError& e) {
        // The whole message is compared, including the prefix ASRError adds.
        EXPECT_EQ(std::string(e.what()),
                  "ASR processing failed: Missing CTC head output from encoder model (expected ctc_head_raw_output or "
                  "ctc_head_output)");
    }
    // An empty vocabulary spotted over that audio still runs the models (and fails).
    EXPECT_THROW(f.spotter.spotKeywordsWithLogProbs(std::vector<float>(10, 0.0f), CustomVocabularyContext{}), ASRError);
    // Empty audio never reaches the models.
    EXPECT_EQ(f.spotter.spotKeywordsWithLogProbs({}, CustomVocabularyContext{}).totalFrames, 0);
}

TEST(CtcKeywordSpotterTest, LongAudioIsJoinedFromOverlappingChunks) {
    // The recorded mel lengths show that the last chunk carries only the 448001 - 416000 = 32001
    // samples that remain.
    vocabtest::SpotterFixture f("SpotLong");
    // 448001 samples: chunks [0, 240000), [208000, 448000), [416000, 448001).
    const std::vector<float> audio(448001, 0.0f);
    const auto r = f.spotter.computeLogProbs(audio);
    std::vector<int> lengths;
    for (const auto& call : f.ctc.melCalls()) lengths.push_back(call.audioLength);
    EXPECT_EQ(lengths, (std::vector<int>{240000, 240000, 32001}));
    EXPECT_EQ(r.audioSamplesUsed, 448001);
    EXPECT_DOUBLE_EQ(r.frameDuration, 240000.0 / 188 / 16000);
    // 188 + (188 − 25) + (26 − 25) rows: the third chunk keeps ceil(32001 / 1276.6) = 26 rows.
    EXPECT_EQ(r.totalFrames, 188 + 163 + 1);
    EXPECT_EQ(static_cast<int>(r.logProbs.size()), r.totalFrames);
}

TEST(CtcKeywordSpotterTest, SpotsTermsInAudioWithTimesAndThresholds) {
    vocabtest::SpotterFixture f("SpotTerms");
    const CtcTokenizer& tokenizer = vocabtest::fixtureTokenizer();
    // The recording holds five -1 frames and then the tokens of "John Smith", so the detection
    // must start at frame 5.
    const std::vector<int> john = tokenizer.encode("John Smith");
    std::vector<int> said(5, -1);
    said.insert(said.end(), john.begin(), john.end());
    const std::vector<float> audio = SubstituteCtc::recording(said, 40);
    CustomVocabularyContext vocabulary;
    // Of these three terms, only "John Smith" is detected: "Jo" is skipped as too short, and
    // "Kubernetes" has an empty last token list.
    vocabulary.terms = {CustomVocabularyTerm("John Smith", 10.0f, std::nullopt, std::nullopt, john),
                        CustomVocabularyTerm("Jo", 10.0f, std::nullopt, std::nullopt, tokenizer.encode("Jo")),
                        CustomVocabularyTerm("Kubernetes", 10.0f, std::nullopt, std::vector<int>{1, 2},
                                             std::vector<int>{})};
    testsupport::LogCapture log;
    const auto result = f.spotter.spotKeywordsWithLogProbs(audio, vocabulary);
    ASSERT_EQ(result.detections.size(), 1u);
    const auto& d = result.detections.front();
    EXPECT_EQ(d.term.text, "John Smith");
    EXPECT_EQ(d.startFrame, 5);
    EXPECT_EQ(d.endFrame, 5 + static_cast<int>(john.size()));
    EXPECT_NEAR(d.score, 0.0f, 0.05);
    EXPECT_EQ(d.totalFrames, result.totalFrames);
    EXPECT_DOUBLE_EQ(d.startTime, 5 * result.frameDuration);
    EXPECT_DOUBLE_EQ(d.endTime, d.endFrame * result.frameDuration);
    // Without debug mode, the skip of "Jo" is not logged.
    EXPECT_FALSE(log.contains("too short"));

    f.spotter.setDebugMode(true);
    f.spotter.spotKeywordsFromLogProbs(result.logProbs, result.frameDuration, vocabulary);
    // After setDebugMode(true), spotting the same matrix again logs the skip with its length
    // check.
    EXPECT_TRUE(log.contains("  Skipping 'Jo': too short (2 < 3 chars)"));
}

TEST(CtcKeywordSpotterTest, ThresholdRelaxesWithTokensBeyondThree) {
    vocabtest::SpotterFixture f("SpotThreshold");
    const int blank = f.spotter.blankId();
    const int classes = blank + 1;
    // Every token of the terms scores -11 per frame, blanks 0.
    auto scored = [&](const std::vector<int>& ids) {
        std::vector<Cell> cells;
        // Every one of the 12 rows has its blank at 0, and tokens sit at -11 in rows 1 to k, so
        // each term scores -11 after dividing by its token count.
        for (int r = 0; r < 12; ++r) cells.push_back({r, blank, 0.0f});
        for (std::size_t k = 0; k < ids.size(); ++k) cells.push_back({static_cast<int>(k) + 1, ids[k], -11.0f});
        return matrix(12, classes, -30.0f, cells);
    };
    const std::vector<int> five = {20, 21, 22, 23, 24}, two = {30, 31};
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {CustomVocabularyTerm("fivetokens", std::nullopt, std::nullopt, five),
                        CustomVocabularyTerm("twotokens", std::nullopt, std::nullopt, two)};
    auto found = [&](const LogProbMatrix& m, std::optional<float> minScore) {
        std::vector<std::string> names;
        for (const auto& d : f.spotter.spotKeywordsFromLogProbs(m, 0.08, vocabulary, minScore).detections)
            names.push_back(d.term.text);
        return names;
    };
    // Five tokens lower the given -10 to -12, and -11 passes.
    EXPECT_EQ(found(scored(five), -10.0f), (std::vector<std::string>{"fivetokens"}));  // tested against -12
    // Two tokens keep -10, and -11 fails.
    EXPECT_TRUE(found(scored(two), -10.0f).empty());                                     // tested against -10
    EXPECT_EQ(found(scored(two), std::nullopt), (std::vector<std::string>{"twotokens"}));  // -15 for all
    EXPECT_TRUE(f.spotter.spotKeywordsFromLogProbs({}, 0.08, vocabulary).detections.empty());
    // An empty matrix reports duration 0 even though 0.08 was passed.
    EXPECT_EQ(f.spotter.spotKeywordsFromLogProbs({}, 0.08, vocabulary).frameDuration, 0.0);
}

TEST(CtcKeywordSpotterTest, ConstrainedScoreInsideAWindow) {
    vocabtest::SpotterFixture f("SpotWindow");
    const int blank = f.spotter.blankId();
    const LogProbMatrix m = vocabtest::spoken(30, blank + 1, blank, 10, {40, 41});
    // A window of -5 to 100 reaches past both ends of the 30 frames, and the result matches the
    // in-range window from 0 to 30.
    const auto whole = f.spotter.ctcWordSpotConstrained(m, {40, 41}, -5, 100);
    EXPECT_NEAR(whole.score, 0.0f, 1e-6);
    EXPECT_EQ(whole.startFrame, 10);
    EXPECT_EQ(whole.endFrame, 12);
    const auto same = f.spotter.ctcWordSpotConstrained(m, {40, 41}, 0, 30);
    EXPECT_EQ(same.startFrame, whole.startFrame);
    const auto inside = f.spotter.ctcWordSpotConstrained(m, {40, 41}, 8, 14);
    EXPECT_EQ(inside.startFrame, 10);
    EXPECT_EQ(inside.endFrame, 12);
    // The window from 7 to 8 is one frame, too short for two tokens. It scores negative infinity,
    // with the span collapsed to the window start.
    const auto tooShort = f.spotter.ctcWordSpotConstrained(m, {40, 41}, 7, 8);
    EXPECT_EQ(tooShort.score, kNegInf);
    EXPECT_EQ(tooShort.startFrame, 7);
    EXPECT_EQ(tooShort.endFrame, 7);
    EXPECT_EQ(f.spotter.ctcWordSpotConstrained(m, {}, 0, 30).score, kNegInf);
    // An empty keyword and a reversed window both score negative infinity.
    EXPECT_EQ(f.spotter.ctcWordSpotConstrained(m, {40}, 20, 10).score, kNegInf);
    // Unreachable inside the window: the score is at or below −F / count.
    const auto unreachable = f.spotter.ctcWordSpotConstrained(m, {5000}, 0, 30);
    // Id 5000 has no column, so the score stays at or below the lowest finite float.
    EXPECT_LE(unreachable.score, -std::numeric_limits<float>::max());
}

}  // namespace
