// The split at added tokens as the tokenizer once made it: one ICU alternation of every added
// token, longest (in grapheme clusters) first, "\s*(token)" with lstrip and "(token)\s*" with
// rstrip, searched over and over. Its compilation is quadratic in the alternatives, so it
// serves only as the reference that the added-token matcher is compared with, on few tokens.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Keelward/Tokenizers/AddedTokenMatcher.h"
#include "Keelward/Tokenizers/Config/Unicode.h"
#include "Keelward/Tokenizers/Regex.h"
#include "Keelward/Tokenizers/StringSplitting.h"

namespace keelward::reference {

// The alternatives in the order the tokenizer gives them to the matcher (stable, longest first).
inline std::vector<AddedTokenMatcher::Alternative> ordered(std::vector<AddedTokenMatcher::Alternative> alternatives) {
  std::vector<std::pair<std::size_t, std::size_t>> lengths; // (length, file position)
  for (std::size_t i = 0; i < alternatives.size(); ++i)
    lengths.emplace_back(unicode::graphemeCount(alternatives[i].content), i);
  std::stable_sort(lengths.begin(), lengths.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<AddedTokenMatcher::Alternative> out;
  for (const auto& [length, i] : lengths) out.push_back(std::move(alternatives[i]));
  return out;
}

// The alternation over alternatives already in order; none when there are none.
inline std::optional<Regex> alternation(const std::vector<AddedTokenMatcher::Alternative>& alternatives) {
  if (alternatives.empty()) return std::nullopt;
  std::string pattern;
  for (const auto& a : alternatives) {
    if (!pattern.empty()) pattern += "|";
    if (a.lstrip) pattern += R"(\s*)";
    pattern += "(" + unicode::escapeRegex(a.content) + ")";
    if (a.rstrip) pattern += R"(\s*)";
  }
  return Regex::compile(pattern);
}

inline std::vector<std::string> split(const std::optional<Regex>& alternation, std::string_view text) {
  if (!alternation) return {std::string(text)};
  return splitKeepingCaptures(text, *alternation);
}

} // namespace keelward::reference
