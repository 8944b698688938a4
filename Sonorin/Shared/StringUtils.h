#pragma once
// Edit distance, used by vocabulary boosting.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace sonorin::StringUtils {

// Levenshtein distance over two lists of comparable elements: insertions, deletions and
// substitutions each cost 1; an empty list is at the other list's length.
template <class T>
int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
    const std::size_t m = a.size(), n = b.size();
    if (m == 0) return static_cast<int>(n);
    if (n == 0) return static_cast<int>(m);
    // Two rows of the table are enough.
    std::vector<int> previous(n + 1), current(n + 1);
    for (std::size_t j = 0; j <= n; ++j) previous[j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= m; ++i) {
        current[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= n; ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
        }
        std::swap(previous, current);
    }
    return previous[n];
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

// The extended grapheme clusters of a UTF-8 text, in order.
std::vector<std::string_view> graphemeClusters(std::string_view text);

}  // namespace sonorin::StringUtils
