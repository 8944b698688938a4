/*
 * Cuts and rewrites strings at byte ranges. Plain substring search yields non-overlapping ranges.
 * splitAt cuts a text at ranges under four delimiter behaviors. splitKeepingCaptures cuts at regex
 * matches, keeping a capture in place of each match. replacingAll substitutes a fixed string.
 * Ranges are expected in ascending order; one starting before the previous range's end is skipped.
 */
#include "Keelward/Tokenizers/StringSplitting.h"

namespace keelward {

TextRanges plainRanges(std::string_view text, std::string_view pattern) {
  TextRanges out;
  if (pattern.empty()) return out;
  // Each search resumes after the last hit, so hits never overlap: "aaaa" with "aa" gives (0,2)
  // and (2,4). An empty pattern gives no ranges.
  for (std::size_t pos = text.find(pattern); pos != std::string_view::npos; pos = text.find(pattern, pos + pattern.size()))
    out.emplace_back(pos, pos + pattern.size());
  return out;
}

// Empty pieces are never emitted, and an empty separator is dropped even when separators are kept.
std::vector<std::string> splitAt(std::string_view text, const TextRanges& ranges, bool includeSeparators) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (const auto& [b, e] : ranges) {
    if (b < start) continue;
    if (b > start) out.emplace_back(text.substr(start, b - start));
    if (includeSeparators && e > b) out.emplace_back(text.substr(b, e - b));
    start = e;
  }
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

std::vector<std::string> splitAt(std::string_view text, const TextRanges& ranges, SplitDelimiterBehavior behavior) {
  switch (behavior) {
    case SplitDelimiterBehavior::removed: return splitAt(text, ranges, false);
    case SplitDelimiterBehavior::isolated: return splitAt(text, ranges, true);
    // Each piece ends where a delimiter ends: "a,b" with range (1,2) gives "a," and "b".
    case SplitDelimiterBehavior::mergedWithPrevious: {
      std::vector<std::string> out;
      std::size_t start = 0;
      for (const auto& r : ranges) {
        if (r.second <= start) continue;
        out.emplace_back(text.substr(start, r.second - start));
        start = r.second;
      }
      if (start < text.size()) out.emplace_back(text.substr(start));
      return out;
    }
    // Each piece starts where a delimiter starts: "a,b" gives "a" and ",b". A range at 0, or one
    // not past the last cut, cuts nothing.
    case SplitDelimiterBehavior::mergedWithNext: {
      std::vector<std::string> out;
      std::size_t cut = 0;
      for (const auto& r : ranges) {
        if (r.first == 0 || r.first <= cut) continue;
        out.emplace_back(text.substr(cut, r.first - cut));
        cut = r.first;
      }
      if (cut < text.size()) out.emplace_back(text.substr(cut));
      return out;
    }
  }
  return {};
}

std::vector<std::string> splitKeepingCaptures(std::string_view text, const Regex& regex) {
  auto matches = regex.matches(text);
  // With no match, the text is one piece. Otherwise each match is replaced by its highest
  // participating capture, or by the whole match if no capture took part.
  if (matches.empty()) return {std::string(text)};
  std::vector<std::string> out;
  std::size_t start = 0;
  for (const auto& m : matches) {
    if (m.begin < start) continue;
    if (m.begin > start) out.emplace_back(text.substr(start, m.begin - start));
    out.emplace_back(text.substr(m.captureBegin, m.captureEnd - m.captureBegin));
    start = m.end;
  }
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

std::string replacingAll(std::string_view text, std::string_view of, std::string_view with) {
  // Occurrences are replaced left to right without overlap. An empty `of` returns the text
  // unchanged.
  if (of.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit = text.find(of); hit != std::string_view::npos; hit = text.find(of, pos)) {
    out.append(text.substr(pos, hit - pos));
    out.append(with);
    pos = hit + of.size();
  }
  out.append(text.substr(pos));
  return out;
}

} // namespace keelward
