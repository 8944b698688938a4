/*
 * Tests the three static searches of SequenceMatcher over any element type with a caller's
 * equality: a suffix of the first sequence against a prefix of the second, a bounded search for a
 * shared run, and a longest common subsequence. Each SequenceMatch gives a start in the first
 * sequence, a start in the second and a length.
 */
#include <gtest/gtest.h>

#include "Sonorin/ASR/Offline/SequenceMatcher.h"

namespace {

using namespace sonorin;
using V = std::vector<int>;
const auto eq = [](int a, int b) { return a == b; };

TEST(SequenceMatcher, SuffixPrefixTakesTheLongestOverlapOfAtLeastTwo) {
    // The suffix 7 8 at index 2 of the first list equals the prefix of the second, so the length
    // is 2. A single shared element, as in the next line, is too short.
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(V{5, 6, 7, 8}, V{7, 8, 9}, 4, eq), (SequenceMatch{2, 0, 2}));
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(V{1, 2}, V{2, 3}, 10, eq), std::nullopt);
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(V{1, 2, 1, 2}, V{1, 2, 1, 2, 9}, 10, eq), (SequenceMatch{0, 0, 4}));
    // A cap of 3 rules out the full overlap of 4, and the suffix 2 1 2 differs from the prefix 1 2
    // 1, so the two-element overlap at index 2 is found.
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(V{1, 2, 1, 2}, V{1, 2, 1, 2, 9}, 3, eq), (SequenceMatch{2, 0, 2}));
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(V{1, 2, 3}, V{2, 3}, 1, eq), std::nullopt);
}

TEST(SequenceMatcher, BoundedSearchPrefersLongerThenEarlierRuns) {
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(V{1, 2, 3, 4, 5}, V{9, 3, 4, 7}, 5, 20, eq),
              (SequenceMatch{2, 1, 2}));
    // The same lists with a last argument of 1 instead of 20 give no match.
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(V{1, 2, 3, 4, 5}, V{9, 3, 4, 7}, 5, 1, eq), std::nullopt);
    // Two runs of length 2: the one starting earlier in `previous` wins.
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(V{8, 3, 4, 6, 7}, V{6, 7, 0, 3, 4}, 5, 20, eq),
              (SequenceMatch{1, 3, 2}));
    // Only the tail of `previous` is searched.
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(V{3, 4, 0, 0, 0, 0}, V{3, 4}, 3, 20, eq), std::nullopt);
    // A single shared element is not a run.
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(V{3}, V{3, 4}, 2, 20, eq), std::nullopt);
}

TEST(SequenceMatcher, LongestCommonSubsequenceBacktracksTowardsTheRight) {
    const std::vector<char> a{'a', 'b', 'c'}, b{'b', 'a', 'c'};
    const auto same = [](char x, char y) { return x == y; };
    // Both a c and b c are common subsequences of length 2. The result pairs b at index 1 of the
    // first with index 0 of the second.
    EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(a, b, same),
              (std::vector<SequenceMatch>{{1, 0, 1}, {2, 2, 1}}));
    EXPECT_TRUE(SequenceMatcher::findLongestCommonSubsequence(V{1, 2}, V{3, 4}, eq).empty());
    EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(V{1, 9, 2, 3}, V{1, 2, 8, 3}, eq),
              (std::vector<SequenceMatch>{{0, 0, 1}, {2, 1, 1}, {3, 3, 1}}));
}

}  // namespace
