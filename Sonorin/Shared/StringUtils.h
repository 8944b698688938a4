#pragma once
// Edit distance, used by vocabulary boosting, and text split into characters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace sonorin::StringUtils {

namespace detail {

// The distance table of two non-empty lists, two rows at a time (on the stack for short
// lists). `Bounded` gives up with bound + 1 once every entry of a row exceeds `bound`:
// entries never decrease from one row to the next along any path.
template <bool Bounded, class T>
int levenshteinTable(const std::vector<T>& a, const std::vector<T>& b, [[maybe_unused]] int bound) {
    const std::size_t m = a.size(), n = b.size();
    constexpr std::size_t kInline = 64;
    int inlineRows[2][kInline + 1];
    std::vector<int> heapRows;
    int* previous = inlineRows[0];
    int* current = inlineRows[1];
    if (n > kInline) {
        heapRows.resize(2 * (n + 1));
        previous = heapRows.data();
        current = heapRows.data() + n + 1;
    }
    for (std::size_t j = 0; j <= n; ++j) previous[j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= m; ++i) {
        current[0] = static_cast<int>(i);
        [[maybe_unused]] int rowMinimum = current[0];
        for (std::size_t j = 1; j <= n; ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            if constexpr (Bounded) rowMinimum = std::min(rowMinimum, current[j]);
        }
        if constexpr (Bounded)
            if (rowMinimum > bound) return bound + 1;
        std::swap(previous, current);
    }
    return previous[n];
}

}  // namespace detail

// Levenshtein distance over two lists of comparable elements: insertions, deletions and
// substitutions each cost 1; an empty list is at the other list's length.
template <class T>
int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.empty()) return static_cast<int>(b.size());
    if (b.empty()) return static_cast<int>(a.size());
    return detail::levenshteinTable<false>(a, b, 0);
}

// The distance when it is at most `maxDistance`, else maxDistance + 1 (found without
// finishing the table once every entry of a row exceeds the bound).
template <class T>
int levenshteinDistanceAtMost(const std::vector<T>& a, const std::vector<T>& b, int maxDistance) {
    if (maxDistance < 0) return maxDistance + 1;
    const std::size_t m = a.size(), n = b.size();
    const std::size_t gap = m > n ? m - n : n - m;
    if (gap > static_cast<std::size_t>(maxDistance)) return maxDistance + 1;
    if (m == 0 || n == 0) return static_cast<int>(gap);
    return std::min(detail::levenshteinTable<true>(a, b, maxDistance), maxDistance + 1);
}

// One key per character of a UTF-8 text (extended grapheme cluster), in order. Two
// characters get the same key exactly when they are canonically equivalent (a
// precomposed "é" and "e" followed by U+0301 are one and the same character). A
// character of one code point is keyed by that code point (after composition); longer
// ones by a 64-bit hash of their composed form with the top bit set. Text that is not
// valid UTF-8 is read with replacement characters.
std::vector<std::uint64_t> graphemeKeys(std::string_view text);

// Levenshtein distance between two UTF-8 texts, counted in characters as a person sees
// them (extended grapheme clusters), canonically equivalent characters being equal.
int levenshteinDistance(std::string_view a, std::string_view b);

// The extended grapheme clusters of a UTF-8 text, in order (invalid bytes are read as
// U+FFFD and stay in the piece they fall in).
std::vector<std::string_view> graphemeClusters(std::string_view text);
// The same, handed one at a time as [begin, end) byte offsets, in order. The body may
// itself split text into characters.
void forEachGraphemeCluster(std::string_view text, const std::function<void(std::size_t, std::size_t)>& body);

}  // namespace sonorin::StringUtils
