#pragma once
// Edit distance, used by vocabulary boosting.
#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace sonorin::StringUtils {

// Levenshtein distance over two lists of comparable elements.
template <class T>
int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
    const std::size_t m = a.size(), n = b.size();
    if (m == 0) return static_cast<int>(n);
    if (n == 0) return static_cast<int>(m);
    std::vector<std::vector<int>> d(m + 1, std::vector<int>(n + 1, 0));
    for (std::size_t j = 0; j <= n; ++j) d[0][j] = static_cast<int>(j);
    for (std::size_t i = 0; i <= m; ++i) d[i][0] = static_cast<int>(i);
    for (std::size_t i = 1; i <= m; ++i) {
        for (std::size_t j = 1; j <= n; ++j) {
            int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
        }
    }
    return d[m][n];
}

// Levenshtein distance between two UTF-8 texts, counted in characters as a person
// sees them (extended grapheme clusters).
int levenshteinDistance(std::string_view a, std::string_view b);

// The extended grapheme clusters of a UTF-8 text, in order.
std::vector<std::string_view> graphemeClusters(std::string_view text);

}  // namespace sonorin::StringUtils
