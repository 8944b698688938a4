// Segments and the next seek from a decoded window; dynamic time warping, word
// alignment and the refinement of word times.
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/ML/MultiArray.h"
#include "Tessaro/Inference/SegmentSeeker.h"
#include "Tessaro/Transcription/WhisperError.h"
#include "tests/Tessaro/DecoderRig.h"

using namespace tessaro;
using namespace tessarotest;
namespace ml = platform::ml;

namespace {


// Every token gets a log-probability of -0.1. The other fields are fixed so tests can check that
// segments copy them.
DecodingResult window(std::vector<int> tokens) {
    DecodingResult r;
    r.tokens = std::move(tokens);
    for (int t : r.tokens) r.tokenLogProbs.push_back({{t, -0.1f}});
    r.avgLogProb = -0.2f;
    r.noSpeechProb = 0.1f;
    r.temperature = 0.2f;
    r.compressionRatio = 1.5f;
    return r;
}

struct SeekerFixture : ::testing::Test {
    testsupport::TempHome home;
    std::shared_ptr<WhisperTokenizerWrapper> tokenizer = testTokenizer(home.path() / "tok");
    SegmentSeeker seeker;
    DecodingOptions options;

    // The seek and size are in samples at 16000 Hz, and count is the id given to the first new
    // segment.
    SeekPointAndSegments find(const DecodingResult& r, std::int64_t seek = 0, std::int64_t size = 480000,
                              std::int64_t count = 0) {
        return seeker.findSeekPointAndSegments(r, options, count, seek, size, 16000, T0, EOT, *tokenizer);
    }
};

// This fills the matrix in row-major order. Entries past values keep their initial contents, and
// the default type is float16.
ml::MultiArray matrix(std::size_t rows, std::size_t columns, const std::vector<float>& values,
                      ml::MultiArrayDataType type = ml::MultiArrayDataType::float16) {
    ml::MultiArray m({rows, columns}, type);
    for (std::size_t i = 0; i < values.size(); ++i) m.setValue(i, values[i]);
    return m;
}

// Defaults are a single token {1} and probability 1.
WordTiming word(std::string text, float start, float end, std::vector<int> tokens = {1}, float p = 1.0f) {
    return WordTiming{std::move(text), std::move(tokens), start, end, p};
}

std::vector<std::string> texts(const std::vector<WordTiming>& words) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(w.word);
    return out;
}

}  // namespace

TEST_F(SeekerFixture, WorkedExampleSplitsTwoSegmentsAndSeeksIn32BitFloat) {
    // The seek 160000 is 10 s, so the timestamps become 10–11 s and 11–12.4 s. The ids start from
    // the count of 7.
    auto found = find(window({T(0), HELLO, T(1), T(1), WORLD, T(2.4f), EOT}), 160000, 480000, 7);
    // 160000 + 2.4 × 16000 would be 198400. The 32-bit float arithmetic lands one sample short.
    EXPECT_EQ(found.seek, 198399);
    ASSERT_TRUE(found.segments);
    ASSERT_EQ(found.segments->size(), 2u);
    const auto& a = (*found.segments)[0];
    const auto& b = (*found.segments)[1];
    EXPECT_FLOAT_EQ(a.start, 10.0f);
    EXPECT_FLOAT_EQ(a.end, 11.0f);
    EXPECT_FLOAT_EQ(b.start, 11.0f);
    EXPECT_FLOAT_EQ(b.end, 12.4f);
    EXPECT_EQ(a.id, 7);
    EXPECT_EQ(b.id, 8);
    EXPECT_EQ(a.seek, 160000);
    EXPECT_EQ(a.tokens, (std::vector<int>{T(0), HELLO, T(1)}));
    EXPECT_EQ(b.tokens, (std::vector<int>{T(1), WORLD, T(2.4f)}));
    EXPECT_EQ(b.tokenLogProbs.size(), 3u);
    EXPECT_EQ(a.temperature, 0.2f);
    EXPECT_FALSE(a.words);
    options.skipSpecialTokens = true;
    // With special tokens skipped, the text holds only " Hello".
    EXPECT_EQ((*find(window({T(0), HELLO, T(1), T(1), WORLD, T(2.4f), EOT})).segments)[0].text, " Hello");
}

TEST_F(SeekerFixture, SilenceSkipAndItsConfidenceException) {
    struct Case {
        std::optional<float> noSpeech, logProb;
        float avg;
        bool skipped;
    } cases[] = {{0.6f, -1.0f, -1.0f, true}, {0.6f, -1.0f, -0.5f, false}, {0.6f, std::nullopt, 5.0f, true},
                 {std::nullopt, -1.0f, -5.0f, false}, {0.95f, -1.0f, -5.0f, false}};
    for (const auto& c : cases) {
        options.noSpeechThreshold = c.noSpeech;
        options.logProbThreshold = c.logProb;
        auto r = window({T(0), HELLO, T(1), EOT});
        r.noSpeechProb = 0.9f;
        r.avgLogProb = c.avg;
        auto found = find(r, 1000, 5000);
        EXPECT_EQ(!found.segments, c.skipped);
        if (c.skipped) {
            // A skipped window advances by its whole size: 1000 + 5000 = 6000.
            EXPECT_EQ(found.seek, 6000);
        }
    }
}

TEST_F(SeekerFixture, WindowsWithoutAdjacentTimestamps) {
    // No tokens gives one empty segment over the whole window. 32000 and 48000 samples make 2 s to
    // 5 s, and the seek moves to the end, 80000.
    auto empty = find(window({}), 32000, 48000);
    ASSERT_EQ(empty.segments->size(), 1u);
    EXPECT_FLOAT_EQ((*empty.segments)[0].start, 2.0f);
    EXPECT_FLOAT_EQ((*empty.segments)[0].end, 5.0f);
    EXPECT_EQ((*empty.segments)[0].text, "");
    EXPECT_EQ(empty.seek, 80000);

    // A single closing timestamp ends the segment at 3.2 s, but the seek still takes the whole
    // window.
    auto single = find(window({T(0), HELLO, T(3.2f), EOT}), 0, 480000);
    EXPECT_FLOAT_EQ((*single.segments)[0].end, 3.2f);
    EXPECT_EQ(single.seek, 480000);

    // Only the 0.00 timestamp: the window's length.
    auto zero = find(window({T(0), HELLO, EOT}), 0, 16000);
    EXPECT_FLOAT_EQ((*zero.segments)[0].end, 1.0f);
}

TEST_F(SeekerFixture, EndingsAfterAPair) {
    // Neither ending: the trailing text is dropped and the seek is the pair's timestamp.
    auto neither = find(window({T(0), HELLO, T(5), T(5), WORLD}));
    // T(5) × 16000 = 80000 is the seek.
    ASSERT_EQ(neither.segments->size(), 1u);
    EXPECT_EQ(neither.seek, 80000);
    // No timestamp ending: the last segment starts and ends at the pair's timestamp.
    auto none = find(window({T(0), HELLO, T(1), T(1), WORLD, COMMA, EOT}), 0, 300000);
    ASSERT_EQ(none.segments->size(), 2u);
    EXPECT_FLOAT_EQ((*none.segments)[1].start, 1.0f);
    EXPECT_FLOAT_EQ((*none.segments)[1].end, 1.0f);
    EXPECT_EQ(none.seek, 300000);
}

TEST_F(SeekerFixture, WarpingPathsAndTies) {
    // The path follows the high weights 0.9, 0.2 and 0.8, stepping through (0,1) between them.
    auto path = seeker.dynamicTimeWarping(matrix(2, 3, {0.9f, 0.1f, 0.0f, 0.0f, 0.2f, 0.8f}));
    EXPECT_EQ(path.textIndices, (std::vector<std::int64_t>{0, 0, 1, 1}));
    EXPECT_EQ(path.timeIndices, (std::vector<std::int64_t>{0, 1, 1, 2}));
    // With equal costs everywhere, the path moves down the text index first and then along time.
    auto zeros = seeker.dynamicTimeWarping(matrix(2, 3, {0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(zeros.textIndices, (std::vector<std::int64_t>{0, 1, 1, 1}));
    EXPECT_EQ(zeros.timeIndices, (std::vector<std::int64_t>{0, 0, 1, 2}));

    // These calls fix the cost and trace index returned for four sets of arguments, ties included.
    EXPECT_EQ(seeker.minCostAndTrace(1, 1, 2, 0), (std::pair<double, int>{2, 2}));
    EXPECT_EQ(seeker.minCostAndTrace(1, 2, 1, 0), (std::pair<double, int>{1, 2}));
    EXPECT_EQ(seeker.minCostAndTrace(0, 1, 2, 0.5), (std::pair<double, int>{-0.5, 0}));
    EXPECT_EQ(seeker.minCostAndTrace(3, 1, 2, 0), (std::pair<double, int>{1, 1}));

    ml::MultiArray cube({1, 2, 3}, ml::MultiArrayDataType::float16);
    try {
        // A three-dimensional array is rejected before any alignment.
        seeker.findAlignment({HELLO, WORLD}, cube, {0, 0}, *tokenizer);
        FAIL();
    } catch (const WhisperError& e) {
        EXPECT_EQ(e.kind(), WhisperError::Kind::segmentingFailed);
        EXPECT_EQ(e.message(), "Invalid alignment matrix shape");
    }
}

TEST_F(SeekerFixture, AlignmentGivesGeometricMeanProbabilities) {
    // Words of 2 and 3 tokens: " Hellos" and " worldss".
    // Off the diagonal the weights cost, so that the path is the diagonal itself.
    std::vector<float> values(5 * 5, -1.0f);
    for (std::size_t i = 0; i < 5; ++i) values[i * 5 + i] = 1.0f;
    // The probabilities are the exponent of each word's mean log-probability: (-0.1 - 0.3) / 2 =
    // -0.2, and (0 + 0 - 0.3) / 3 = -0.1.
    auto words = seeker.findAlignment({HELLO, LETTER_S, WORLD, LETTER_S, LETTER_S}, matrix(5, 5, values),
                                      {-0.1f, -0.3f, 0.0f, 0.0f, -0.3f}, *tokenizer);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].word, " Hellos");
    EXPECT_NEAR(words[0].probability, std::exp(-0.2f), 1e-6);
    EXPECT_NEAR(words[1].probability, std::exp(-0.1f), 1e-6);
    EXPECT_FLOAT_EQ(words[0].start, 0.0f);
    EXPECT_FLOAT_EQ(words[0].end, 0.04f);
    EXPECT_FLOAT_EQ(words[1].start, 0.04f);
    EXPECT_FLOAT_EQ(words[1].end, 0.08f);
    // One word: no timings.
    EXPECT_TRUE(seeker.findAlignment({HELLO, LETTER_S}, matrix(2, 2, {1, 0, 0, 1}), {0, 0}, *tokenizer).empty());
    // Fewer log-probabilities than tokens.
    EXPECT_THROW(seeker.findAlignment({HELLO, LETTER_S, WORLD, LETTER_S, LETTER_S}, matrix(5, 5, values), {0, 0},
                                      *tokenizer),
                 WhisperError);
}

TEST_F(SeekerFixture, DurationConstraintsAndSentenceTruncation) {
    struct Case {
        std::vector<float> durations;
        float median;
    } cases[] = {{{0.1f, 0.3f, 0.2f, 0.0f}, 0.2f}, {{0.1f, 0.2f, 0.3f, 0.4f}, 0.3f}, {{0.8f, 0.9f, 1.0f}, 0.7f}, {{0.0f}, 0.0f}, {{}, 0.0f}};
    for (const auto& c : cases) {
        std::vector<WordTiming> words;
        for (float d : c.durations) words.push_back(word("w", 1.0f, 1.0f + d));
        auto k = seeker.calculateWordDurationConstraints(words);
        EXPECT_NEAR(k.median, c.median, 1e-6);
        EXPECT_NEAR(k.max, 2 * c.median, 1e-6);
    }
    // With a limit of 0.6, "." ends at 1 + 0.6 = 1.6, and " b", which follows it, starts at 5 -
    // 0.6 = 4.4. " c" follows no mark and keeps its start.
    auto cut = seeker.truncateLongWordsAtSentenceBoundaries(
        {word(" a", 0, 3), word(".", 1, 3), word(" b", 3, 5), word(" c", 5, 7), word(" .", 7, 9)}, 0.6f);
    EXPECT_FLOAT_EQ(cut[0].end, 3.0f);  // the first word is never changed
    EXPECT_FLOAT_EQ(cut[1].end, 1.6f);
    EXPECT_FLOAT_EQ(cut[2].start, 4.4f);
    EXPECT_FLOAT_EQ(cut[3].start, 5.0f);
    EXPECT_FLOAT_EQ(cut[4].end, 9.0f);  // " ." is not a sentence mark
}

TEST_F(SeekerFixture, PunctuationMerging) {
    const std::string pre = kPrependPunctuations, app = kAppendPunctuations;
    struct Case {
        std::vector<WordTiming> in;
        std::vector<std::string> out;
    } cases[] = {
        {{word(" (", 0, 1, {1}), word(" W", 1, 2, {2})}, {" ( W"}},
        {{word(" W", 0, 1), word(",", 1, 2)}, {" W,"}},
        {{word(" W", 0, 1), word(".", 1, 2), word("\"", 2, 3)}, {" W.\""}},
        {{word(" (", 0, 1), word(" [", 1, 2), word(" W", 2, 3)}, {" ( [", " W"}},
        {{word(" W ", 0, 1), word(".", 1, 2)}, {" W "}},
        {{word("(", 0, 1), word(" W", 1, 2)}, {" W"}},
        {{word(" a", 0, 1), word("\u3002", 1, 2), word(" b", 2, 3)}, {" a\u3002", " b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(texts(seeker.mergePunctuations(c.in, pre, app)), c.out);
    auto merged = seeker.mergePunctuations({word(" (", 0, 1, {1}), word(" W", 1, 2, {2}, 0.5f)}, pre, app);
    // The merged word joins both token lists, takes the start of the word it joined and that
    // word's probability.
    EXPECT_EQ(merged[0].tokens, (std::vector<int>{1, 2}));
    EXPECT_FLOAT_EQ(merged[0].start, 1.0f);
    EXPECT_FLOAT_EQ(merged[0].probability, 0.5f);
    auto appended = seeker.mergePunctuations({word(" W", 0, 1, {1}), word(",", 1, 2, {2})}, pre, app);
    // An appended mark leaves the word's end at the word's own 1.0, not the mark's 2.
    EXPECT_FLOAT_EQ(appended[0].end, 1.0f);
    EXPECT_EQ(appended[0].tokens, (std::vector<int>{1, 2}));
}

TEST_F(SeekerFixture, WordsGoToTheirSegmentsWithEdgeRules) {
    TranscriptionSegment onlyTimestamps;
    onlyTimestamps.tokens = {T(0), T(0)};
    onlyTimestamps.start = onlyTimestamps.end = 30.0f;
    TranscriptionSegment text;
    text.tokens = {T(0), HELLO, WORLD, T(1)};
    text.start = 30.0f;
    text.end = 32.0f;
    // With seek 480000 (30 s at 16 kHz), the word times shift by 30 s and are kept to two
    // decimals: 1.234 becomes 31.23.
    auto out = seeker.updateSegmentsWithWordTimings(
        {onlyTimestamps, text}, {word(" Hello", 1.234f, 1.5f, {HELLO}), word(" world", 1.5f, 1.9f, {WORLD})}, 480000,
        30.0f, 0.3f, 0.6f, *tokenizer);
    ASSERT_TRUE(out[0].words);
    // A segment holding only timestamps gets an empty word list and keeps its own start.
    EXPECT_TRUE(out[0].words->empty());
    EXPECT_FLOAT_EQ(out[0].start, 30.0f);
    ASSERT_EQ(out[1].words->size(), 2u);
    EXPECT_FLOAT_EQ((*out[1].words)[0].start, 31.23f);
    EXPECT_FLOAT_EQ((*out[1].words)[0].end, 31.5f);
    EXPECT_FLOAT_EQ(out[1].start, 31.23f);  // the segment takes its first word's start
    // The segment ends at its last word's end: 1.9 + 30.
    EXPECT_FLOAT_EQ(out[1].end, 31.9f);

    // A first word starting more than 0.5 s before its segment is moved to the segment.
    TranscriptionSegment late;
    late.tokens = {HELLO, WORLD};
    late.start = 10.0f;
    late.end = 14.0f;
    auto moved = seeker.updateSegmentsWithWordTimings(
        {late}, {word(" Hello", 9.2f, 10.4f, {HELLO}), word(" world", 10.4f, 13.0f, {WORLD})}, 0, 9.0f, 0.3f, 3.0f,
        *tokenizer);
    // 9.2 is 0.8 s before the segment's 10.0, so the word moves to 10.0. The 9.8 case below is 0.2
    // s early and is kept, and the segment takes that start.
    EXPECT_FLOAT_EQ((*moved[0].words)[0].start, 10.0f);
    EXPECT_FLOAT_EQ(moved[0].start, 10.0f);
    auto kept = seeker.updateSegmentsWithWordTimings(
        {late}, {word(" Hello", 9.8f, 10.4f, {HELLO}), word(" world", 10.4f, 13.0f, {WORLD})}, 0, 9.0f, 0.3f, 3.0f,
        *tokenizer);
    EXPECT_FLOAT_EQ(kept[0].start, 9.8f);
}

TEST_F(SeekerFixture, ADroppedPunctuationWordKeepsLaterWordsInTheirSegments) {
    // " there" stands for a punctuation word that merging removed: its token still
    // belongs to the first segment, so " world" stays in the second.
    TranscriptionSegment first, second;
    first.tokens = {T(0), HELLO, THERE, T(1)};
    first.start = 0.0f;
    first.end = 1.0f;
    second.tokens = {T(1), WORLD, T(2)};
    second.start = 1.0f;
    second.end = 2.0f;
    auto out = seeker.updateSegmentsWithWordTimings(
        {first, second}, {word(" Hello", 0.0f, 0.5f, {HELLO}), word(" world", 1.0f, 1.6f, {WORLD})}, 0, 0.0f, 0.3f,
        0.6f, *tokenizer);
    ASSERT_EQ(out[0].words->size(), 1u);
    ASSERT_EQ(out[1].words->size(), 1u);
    EXPECT_EQ((*out[1].words)[0].word, " world");
}

TEST_F(SeekerFixture, AddWordTimestampsOverAWindow) {
    auto found = find(window({T(0), HELLO, THERE, T(1), T(1), WORLD, COMMA, T(2), EOT}));
    ASSERT_EQ(found.segments->size(), 2u);
    const std::size_t rows = 9, columns = 100;
    std::vector<float> values(rows * columns, 0.0f);
    // Each of the 9 token rows carries ones in columns 11r to 11r + 10. This forms a staircase the
    // warping path follows, so every token gets its own stretch of time.
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = r * 11; c < std::min(columns, r * 11 + 11); ++c) values[r * columns + c] = 1.0f;
    auto weights = matrix(rows + 3, columns, values);  // the decoder's arrays hold more rows
    auto out = seeker.addWordTimestamps(*found.segments, weights, *tokenizer, 0, 480000, kPrependPunctuations,
                                        kAppendPunctuations, 0.0f, options, TranscriptionTimings{});
    ASSERT_TRUE(out);
    ASSERT_EQ((*out)[0].words->size(), 2u);
    ASSERT_EQ((*out)[1].words->size(), 1u);
    // The comma is merged onto " world", leaving one word in the second segment.
    EXPECT_EQ((*out)[1].words->front().word, " world,");
    float previous = 0;
    // Across all segments, word starts never go backwards and no word ends before it starts.
    for (const auto& s : *out)
        for (const auto& w : *s.words) {
            EXPECT_GE(w.start, previous);
            EXPECT_GE(w.end, w.start);
            previous = w.start;
        }
}

TEST_F(SeekerFixture, UnreadableWeightsFailInsteadOfReadingPastThem) {
    auto found = find(window({T(0), HELLO, T(1), T(1), WORLD, T(2), EOT}));
    auto expectFailure = [&](const ml::MultiArray& weights, std::vector<TranscriptionSegment> segments) {
        try {
            seeker.addWordTimestamps(segments, weights, *tokenizer, 0, 480000, kPrependPunctuations,
                                     kAppendPunctuations, 0, options, {});
            ADD_FAILURE() << "no error";
        } catch (const WhisperError& e) {
            EXPECT_EQ(e.kind(), WhisperError::Kind::segmentingFailed);
        }
    };
    // Each case must end in segmentingFailed: too few rows, float32 weights, an empty array, or
    // one log-probability too few.
    expectFailure(ml::MultiArray({5, 10}, ml::MultiArrayDataType::float16), *found.segments);  // 5 rows, 7 tokens
    expectFailure(ml::MultiArray({7, 10}, ml::MultiArrayDataType::float32), *found.segments);
    expectFailure(ml::MultiArray(), *found.segments);
    auto shortProbs = *found.segments;
    shortProbs[1].tokenLogProbs.pop_back();
    expectFailure(ml::MultiArray({7, 10}, ml::MultiArrayDataType::float16), shortProbs);
}
