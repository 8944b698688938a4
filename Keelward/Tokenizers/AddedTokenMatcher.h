#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keelward {

// Finds a tokenizer's added tokens in a text, exactly as the ICU alternation of every token
// in order of priority, "\s*(token)" with lstrip and "(token)\s*" with rstrip, is searched
// over and over: at the leftmost place where any alternative matches, the first alternative
// in priority order that matches there; lstrip takes in the white space (ICU's \s, the
// White_Space property) before the token back to where the search stands, rstrip the white
// space after it; after an empty match the search moves one character on. Invalid UTF-8 in
// the text reads as U+FFFD, as ICU reads it.
//
// Unlike that alternation (whose compilation is quadratic in its alternatives), it is built
// in time and memory linear in the tokens' bytes: an Aho-Corasick automaton over the reversed
// tokens gives, at every place of the text, the first alternative whose token starts there,
// so a search costs time linear in the text. Immutable once built; safe to share between
// threads.
class AddedTokenMatcher {
public:
  struct Alternative {
    std::string content;
    bool lstrip = false, rstrip = false;
  };
  struct Match {
    std::size_t begin = 0, end = 0;           // all the alternative took in, white space included
    std::size_t tokenBegin = 0, tokenEnd = 0; // the token (the alternative's capture group)
  };

  AddedTokenMatcher() = default;
  // The alternatives in order of priority.
  explicit AddedTokenMatcher(const std::vector<Alternative>& alternatives);

  bool empty() const { return tokenLengths_.empty(); }

  // Every match, left to right.
  std::vector<Match> matches(std::string_view text) const;
  // The text between the matches where it is not empty, and each match as its token, in
  // text order; a text without any match is the one piece (even when empty).
  std::vector<std::string> split(std::string_view text) const;

private:
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t child(uint32_t node, unsigned char byte) const;
  uint32_t next(uint32_t state, unsigned char byte) const;

  // The automaton, nodes in breadth-first order: the children of node u are the nodes
  // firstChild_[u] .. firstChild_[u + 1] - 1, sorted by their label (the byte that leads to
  // them). A node stands for the reversed end of a token; fail_ is its longest proper suffix
  // that is a node too; firstPlain_ and firstStripped_ are the first alternative (without
  // and with lstrip) among the tokens that end the node's text, itself or any suffix of it.
  std::vector<uint32_t> firstChild_;
  std::vector<unsigned char> label_;
  std::vector<uint32_t> fail_;
  std::vector<uint32_t> firstPlain_, firstStripped_;
  uint32_t rootChild_[256] = {};
  // Per alternative, in priority order: the token's bytes (as matched: invalid UTF-8
  // repaired) and whether it takes in the white space after it.
  std::vector<uint32_t> tokenLengths_;
  std::vector<bool> rstrip_;
};

} // namespace keelward
