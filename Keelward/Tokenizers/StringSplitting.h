#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Keelward/Tokenizers/Regex.h"

// Splitting text around the matches of a pattern. A pattern is a plain text (exact
// search) or a compiled regular expression; ranges are byte offsets.
namespace keelward {

using TextRanges = std::vector<std::pair<std::size_t, std::size_t>>;

enum class SplitDelimiterBehavior { removed, isolated, mergedWithPrevious, mergedWithNext };

// Every non-overlapping occurrence of a plain text, left to right (none for the empty text).
TextRanges plainRanges(std::string_view text, std::string_view pattern);

// The text between the ranges, and with includeSeparators the matched texts too; empty
// pieces are left out.
std::vector<std::string> splitAt(std::string_view text, const TextRanges& ranges, bool includeSeparators);
std::vector<std::string> splitAt(std::string_view text, const TextRanges& ranges, SplitDelimiterBehavior behavior);

// The text around the matches of an expression, each match standing as the text of its
// highest-numbered participating capture group; no match gives the whole text (even empty).
std::vector<std::string> splitKeepingCaptures(std::string_view text, const Regex& regex);

// Replaces every occurrence of a plain text (left to right, non-overlapping).
std::string replacingAll(std::string_view text, std::string_view of, std::string_view with);

} // namespace keelward
