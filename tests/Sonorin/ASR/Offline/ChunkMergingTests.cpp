/*
 * Tests ChunkProcessor::mergeChunks, which joins the timed tokens decoded from two overlapping
 * chunks into one list, and spliceSafeTokenIds, which picks from a vocabulary the pieces a seam
 * may start at. Tokens that agree across the overlap are aligned and kept once; where nothing
 * agrees, the lists are cut at the middle of the overlap. With splice-safe ids the seam moves so
 * no word is split, and between aligned tokens the longer unmatched stretch wins. Results are
 * compared by id and sometimes by confidence.
 */
#include <gtest/gtest.h>

#include "Sonorin/ASR/Offline/ChunkProcessor.h"

namespace {

using namespace sonorin;
using T = TimedToken;

// Merging needs no samples, so one shared processor over an empty source serves every test.
const ChunkProcessor processor{.sampleSource = std::make_shared<ArrayAudioSampleSource>(std::vector<float>{})};

std::vector<int> ids(const std::vector<T>& tokens) {
    std::vector<int> out;
    for (const T& t : tokens) out.push_back(t.token);
    return out;
}

// Tokens `first`, `first + 1`, ... at consecutive frames from `frame`, all with `confidence`.
std::vector<T> run(int first, int count, int frame, float confidence) {
    std::vector<T> out;
    for (int i = 0; i < count; ++i) out.push_back({first + i, frame + i, confidence, 1});
    return out;
}

TEST(ChunkMerging, SplicePiecesAreWordStartsOrPunctuation) {
    const Vocabulary vocabulary{{1, "\u2581word"}, {2, ","}, {3, "word"}, {4, ""}, {5, " x"}, {6, "\u2014!"}, {7, "1"}};
    const auto safe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    ASSERT_TRUE(safe);
    // Ids 1 and 5 begin with the word mark or a space, and 2 and 6 begin with punctuation. 3
    // begins mid-word, 7 with a digit and 4 is empty, so they are left out. An empty vocabulary
    // gives no set at all rather than an empty one.
    EXPECT_EQ(*safe, (std::unordered_set<int>{1, 2, 5, 6}));
    EXPECT_FALSE(ChunkProcessor::spliceSafeTokenIds({}));
}

TEST(ChunkMerging, EmptyAndNonOverlappingListsAreJoined) {
    const auto a = run(1, 3, 97, 0.9f);  // ends at frame 99: 8.0 s
    const auto b = run(10, 3, 100, 0.5f);
    EXPECT_EQ(processor.mergeChunks({}, b, std::nullopt), b);
    EXPECT_EQ(processor.mergeChunks(a, {}, std::nullopt), a);
    EXPECT_EQ(ids(processor.mergeChunks(a, b, std::nullopt)), (std::vector<int>{1, 2, 3, 10, 11, 12}));
}

TEST(ChunkMerging, TheStretchBothChunksDecodedAppearsOnceFromTheLeft) {
    const auto left = run(1, 20, 90, 0.9f);    // frames 90..109
    const auto right = run(11, 20, 100, 0.5f);  // frames 100..119, tokens 11..30
    const auto merged = processor.mergeChunks(left, right, std::nullopt);
    // Tokens 11..20 at frames 100..109 are in both lists. They are kept once with the left
    // confidence 0.9, and only 21..30 come from the right.
    EXPECT_EQ(ids(merged), ids(run(1, 30, 90, 0)));
    for (const T& t : merged) EXPECT_EQ(t.confidence, t.token <= 20 ? 0.9f : 0.5f) << t.token;
}

TEST(ChunkMerging, MatchesAllowLessThanHalfTheOverlapOfTimeDifference) {
    // The same two tokens 12 frames (0.96 s) apart match; 13 frames (1.04 s) do not.
    const std::vector<T> left{{1, 100, 0.9f, 1}, {2, 101, 0.9f, 1}};
    const auto near = processor.mergeChunks(left, {{1, 88, 0.5f, 1}, {2, 89, 0.5f, 1}, {3, 102, 0.5f, 1}}, std::nullopt);
    EXPECT_EQ(ids(near), (std::vector<int>{1, 2, 3}));
    const auto far = processor.mergeChunks(left, {{1, 87, 0.5f, 1}, {2, 88, 0.5f, 1}, {3, 102, 0.5f, 1}}, std::nullopt);
    EXPECT_EQ(ids(far), (std::vector<int>{3})) << "no agreement: cut at the midpoint (7.56 s)";
}

TEST(ChunkMerging, OneTokenOverlapCutsAtTheMidpoint) {
    const std::vector<T> left{{5, 50, 1, 1}, {6, 100, 1, 1}};
    const std::vector<T> right{{7, 99, 1, 1}, {8, 150, 1, 1}};
    // No ids agree, so the cut falls at the middle of the overlap. The overlap runs from the
    // right's first frame 99 to one past the left's last frame 100, giving frame 100. The left
    // keeps frames before it (5, not 6 at frame 100), and the right keeps 8 but drops 7 at frame
    // 99.
    EXPECT_EQ(ids(processor.mergeChunks(left, right, std::nullopt)), (std::vector<int>{5, 8}));
}

// Pieces: 1 "▁al", 2 "pha", 6 "ma", 3 "▁be", 4 "ta", 7 "x", 5 "▁gam", 10 "▁x", 11 "y", 12 "▁z".
const ChunkProcessor::SpliceSafeIds kSafe = std::unordered_set<int>{1, 3, 5, 10, 12};

TEST(ChunkMerging, TheMidpointCutDoesNotSplitAWord) {
    const std::vector<T> left{{1, 95, 1, 1}, {2, 100, 1, 1}, {6, 101, 1, 1}};
    const std::vector<T> right{{10, 99, 1, 1}, {11, 100, 1, 1}, {12, 102, 1, 1}};
    // No ids agree and the overlap runs from frame 99 to 102, so the midpoint is 100.5. Without
    // splice data that keeps left 1 and 2 and right 12. With kSafe, left 6 continues the word
    // begun by 1 and is kept to finish it, while right 11, a continuation, is dropped up to the
    // word start 12.
    EXPECT_EQ(ids(processor.mergeChunks(left, right, kSafe)), (std::vector<int>{1, 2, 6, 12}));
    EXPECT_EQ(ids(processor.mergeChunks(left, right, std::nullopt)), (std::vector<int>{1, 2, 12}));
}

TEST(ChunkMerging, ASeamInsideAWordTakesTheWordWholeFromTheRight) {
    const std::vector<T> left{{1, 100, 0.9f, 1}, {2, 101, 0.9f, 1}, {3, 102, 0.9f, 1}, {4, 103, 0.9f, 1}};
    const std::vector<T> right{{3, 102, 0.5f, 1}, {4, 103, 0.5f, 1}, {7, 104, 0.5f, 1}, {5, 105, 0.5f, 1}};
    const auto merged = processor.mergeChunks(left, right, kSafe);
    EXPECT_EQ(ids(merged), (std::vector<int>{1, 2, 3, 4, 7, 5}));
    EXPECT_EQ(merged[2].confidence, 0.5f) << "the seam word comes from the right list";
    // Without splice information the matched tokens stay the left ones.
    const auto plain = processor.mergeChunks(left, right, std::nullopt);
    EXPECT_EQ(ids(plain), (std::vector<int>{1, 2, 3, 4, 7, 5}));
    EXPECT_EQ(plain[2].confidence, 0.9f);
}

TEST(ChunkMerging, WithoutAWordStartOnTheRightTheLeftCompletesTheWord) {
    // 8 and 9 are continuation pieces; the right list has no word start up to the seam.
    const std::vector<T> left{{1, 100, 1, 1}, {2, 101, 1, 1}, {8, 102, 1, 1}, {9, 103, 1, 1}, {3, 104, 1, 1}};
    const std::vector<T> right{{8, 102, 1, 1}, {9, 103, 1, 1}, {7, 104, 1, 1}, {5, 105, 1, 1}};
    // The seam lies in the word 1 2 8 9, which the left list keeps through 9. Its next word start
    // 3 is dropped, as is the right continuation 7, and the right list resumes at its word start
    // 5.
    EXPECT_EQ(ids(processor.mergeChunks(left, right, kSafe)), (std::vector<int>{1, 2, 8, 9, 5}));
}

TEST(ChunkMerging, GapsBetweenMatchesKeepTheLongerSide) {
    // Matches 1, 2 and 3 are not contiguous: the subsequence is used, and between matches
    // the longer unmatched stretch is kept (the left one on a tie).
    const std::vector<T> left{{1, 100, 1, 1}, {40, 101, 1, 1}, {2, 102, 1, 1}, {41, 103, 1, 1}, {3, 104, 1, 1}};
    const std::vector<T> right{{1, 100, 1, 1}, {50, 101, 1, 1}, {51, 101, 1, 1}, {2, 102, 1, 1},
                               {52, 103, 1, 1}, {3, 104, 1, 1}, {9, 105, 1, 1}};
    // The common subsequence is 1, 2, 3. Between 1 and 2, right 50 51 beats left 40. Between 2 and
    // 3, right 52 and left 41 tie, so 41 stays, and the right tail 9 follows.
    EXPECT_EQ(ids(processor.mergeChunks(left, right, std::nullopt)), (std::vector<int>{1, 50, 51, 2, 41, 3, 9}));
}

}  // namespace
