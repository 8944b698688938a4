#pragma once
// Matching of two sequences whose neighbouring windows repeat each other near the seam,
// under a caller's element matcher: suffix of one equal to prefix of the other, a
// bounded search for a shared run near the seam, and a longest common subsequence.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace sonorin {

struct SequenceMatch {
    int leftStartIndex = 0;
    int rightStartIndex = 0;
    int length = 0;
    bool operator==(const SequenceMatch&) const = default;
};

namespace SequenceMatcher {

// The longest L from min(counts, maxOverlap) down to 2 whose last L elements of
// `previous` match the first L of `current`: (previous count − L, 0, L).
template <class T, class Matcher>
std::optional<SequenceMatch> findSuffixPrefixMatch(const std::vector<T>& previous, const std::vector<T>& current,
                                                   int maxOverlap, Matcher matcher) {
    const int p = static_cast<int>(previous.size());
    const int c = static_cast<int>(current.size());
    if (std::min(p, maxOverlap) < 2 || std::min(c, maxOverlap) < 2) return std::nullopt;
    for (int length = std::min({p, c, maxOverlap}); length >= 2; --length) {
        bool all = true;
        for (int k = 0; k < length && all; ++k)
            all = matcher(previous[static_cast<std::size_t>(p - length + k)], current[static_cast<std::size_t>(k)]);
        if (all) return SequenceMatch{p - length, 0, length};
    }
    return std::nullopt;
}

// The first run (longest first, then earliest in `previous`, then earliest in
// `current`) of L ≥ 2 elements inside the last `maxSearchLength` of `previous` that
// also starts at one of the first `boundarySearchFrames` positions of `current`.
template <class T, class Matcher>
std::optional<SequenceMatch> findBoundedSubstringMatch(const std::vector<T>& previous, const std::vector<T>& current,
                                                       int maxSearchLength, int boundarySearchFrames,
                                                       Matcher matcher) {
    const int p = static_cast<int>(previous.size());
    const int c = static_cast<int>(current.size());
    if (p < 2 || c < 2) return std::nullopt;
    const int lo = std::max(0, p - maxSearchLength);
    for (int length = std::min(c, maxSearchLength); length >= 2; --length) {
        if (lo > p - length) continue;
        const int kLimit = std::min(c - length + 1, boundarySearchFrames);
        for (int j = lo; j <= p - length; ++j) {
            for (int k = 0; k < kLimit; ++k) {
                bool all = true;
                for (int i = 0; i < length && all; ++i)
                    all = matcher(previous[static_cast<std::size_t>(j + i)], current[static_cast<std::size_t>(k + i)]);
                if (all) return SequenceMatch{j, k, length};
            }
        }
    }
    return std::nullopt;
}

// One length-1 match per pair of a longest common subsequence, in increasing order;
// where the backtrack has a choice it steps back in `right`.
template <class T, class Matcher>
std::vector<SequenceMatch> findLongestCommonSubsequence(const std::vector<T>& left, const std::vector<T>& right,
                                                        Matcher matcher) {
    const std::size_t n = left.size(), m = right.size();
    if (n == 0 || m == 0) return {};
    std::vector<int> table((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> int& { return table[i * (m + 1) + j]; };
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j)
            at(i, j) = matcher(left[i - 1], right[j - 1]) ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));
    std::vector<SequenceMatch> matches;
    std::size_t i = n, j = m;
    while (i > 0 && j > 0) {
        if (matcher(left[i - 1], right[j - 1])) {
            matches.push_back(SequenceMatch{static_cast<int>(i - 1), static_cast<int>(j - 1), 1});
            if (i < 2 || j < 2) break;
            --i;
            --j;
        } else if (at(i, j - 1) < at(i - 1, j)) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(matches.begin(), matches.end());
    return matches;
}

}  // namespace SequenceMatcher

}  // namespace sonorin
