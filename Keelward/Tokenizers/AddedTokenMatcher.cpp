#include "Keelward/Tokenizers/AddedTokenMatcher.h"

#include <algorithm>
#include <deque>
#include <numeric>
#include <stdexcept>

#include <unicode/utf8.h>

#include "Keelward/Tokenizers/Config/Unicode.h"

namespace keelward {

namespace {

bool isContinuationByte(unsigned char b) { return (b & 0xC0) == 0x80; }

// ICU's \s: the White_Space property.
bool isRegexSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return unicode::isWhiteSpace(c);
}

bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto size = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < size;) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(bytes, i, size, c);
    if (c < 0) return false;
  }
  return true;
}

// The place after the character that starts at `i` (valid UTF-8).
std::size_t nextCharacter(std::string_view text, std::size_t i) {
  ++i;
  while (i < text.size() && isContinuationByte(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

} // namespace

AddedTokenMatcher::AddedTokenMatcher(const std::vector<Alternative>& alternatives) {
  const std::size_t count = alternatives.size();
  if (count == 0) return;
  if (count >= kNone) throw std::length_error("too many added tokens");

  // The tokens as the alternation reads them: ICU reads invalid UTF-8 as U+FFFD.
  std::deque<std::string> repaired;
  std::vector<std::string_view> keys(count);
  std::size_t totalBytes = 0;
  tokenLengths_.resize(count);
  rstrip_.resize(count);
  for (std::size_t r = 0; r < count; ++r) {
    const std::string& content = alternatives[r].content;
    if (isValidUtf8(content)) {
      keys[r] = content;
    } else {
      repaired.push_back(unicode::repairUtf8(content));
      keys[r] = repaired.back();
    }
    totalBytes += keys[r].size();
    if (totalBytes >= kNone) throw std::length_error("added tokens too long");
    tokenLengths_[r] = static_cast<uint32_t>(keys[r].size());
    rstrip_[r] = alternatives[r].rstrip;
  }

  // The trie of the reversed tokens, built level by level from the tokens sorted by their
  // reversal: the tokens below a node are a run of that order, and its children are the
  // runs that share the next byte. Breadth-first order puts the children of each node side
  // by side, and visits each level in the sorted order, so the reversed tokens are laid out
  // one after the other in that order and each level reads through them from the start.
  std::vector<uint32_t> order(count);
  {
    // Sorted by the first eight bytes of each reversal, packed into a number, and only where
    // those are equal by the rest.
    std::vector<std::pair<uint64_t, uint32_t>> sortable(count);
    for (uint32_t r = 0; r < count; ++r) {
      uint64_t head = 0;
      for (std::size_t k = 0; k < 8; ++k)
        head = (head << 8) | (k < keys[r].size() ? static_cast<unsigned char>(keys[r][keys[r].size() - 1 - k]) : 0u);
      sortable[r] = {head, r};
    }
    std::sort(sortable.begin(), sortable.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      std::string_view x = keys[a.second], y = keys[b.second];
      std::size_t i = x.size(), j = y.size();
      while (i > 0 && j > 0) {
        const auto cx = static_cast<unsigned char>(x[--i]), cy = static_cast<unsigned char>(y[--j]);
        if (cx != cy) return cx < cy;
      }
      return x.size() < y.size();
    });
    for (std::size_t i = 0; i < count; ++i) order[i] = sortable[i].second;
  }
  std::string reversed;
  reversed.reserve(totalBytes);
  std::vector<uint32_t> offset(count + 1);
  std::vector<bool> lstrip(count);
  for (std::size_t i = 0; i < count; ++i) {
    offset[i] = static_cast<uint32_t>(reversed.size());
    reversed.append(keys[order[i]].rbegin(), keys[order[i]].rend());
    lstrip[order[i]] = alternatives[order[i]].lstrip;
  }
  offset[count] = static_cast<uint32_t>(reversed.size());
  std::deque<std::string>().swap(repaired);
  std::vector<std::string_view>().swap(keys);

  // One node for the root and one for each byte of a token beyond what it shares with the
  // token before it in the sorted order.
  std::size_t nodes = 1;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t shared = 0;
    if (i > 0)
      while (shared < offset[i] - offset[i - 1] && shared < offset[i + 1] - offset[i] &&
             reversed[offset[i - 1] + shared] == reversed[offset[i] + shared])
        ++shared;
    nodes += offset[i + 1] - offset[i] - shared;
  }
  firstChild_.reserve(nodes + 1);
  label_.reserve(nodes);
  firstPlain_.reserve(nodes);
  firstStripped_.reserve(nodes);
  struct Run {
    uint32_t begin, end;
  };
  std::vector<Run> runs;
  runs.reserve(nodes);
  runs.push_back({0, static_cast<uint32_t>(count)});
  label_.push_back(0);
  firstPlain_.push_back(kNone);
  firstStripped_.push_back(kNone);
  uint32_t depth = 0;
  std::size_t levelEnd = 1;
  for (std::size_t u = 0; u < runs.size(); ++u) {
    if (u == levelEnd) {
      ++depth;
      levelEnd = runs.size();
    }
    firstChild_.push_back(static_cast<uint32_t>(runs.size()));
    uint32_t i = runs[u].begin;
    const uint32_t end = runs[u].end;
    // Tokens that end here come first in the run (they are the shortest).
    for (; i < end && offset[i + 1] - offset[i] == depth; ++i) {
      uint32_t& first = lstrip[order[i]] ? firstStripped_[u] : firstPlain_[u];
      first = std::min(first, order[i]);
    }
    while (i < end) {
      const auto b = static_cast<unsigned char>(reversed[offset[i] + depth]);
      uint32_t j = i + 1;
      while (j < end && static_cast<unsigned char>(reversed[offset[j] + depth]) == b) ++j;
      runs.push_back({i, j});
      label_.push_back(b);
      firstPlain_.push_back(kNone);
      firstStripped_.push_back(kNone);
      i = j;
    }
  }
  if (runs.size() != nodes) throw std::logic_error("added-token trie miscounted");
  firstChild_.push_back(static_cast<uint32_t>(nodes));
  std::vector<Run>().swap(runs);
  std::vector<uint32_t>().swap(order);
  std::vector<uint32_t>().swap(offset);
  std::string().swap(reversed);
  for (uint32_t v = firstChild_[0]; v < firstChild_[1]; ++v) rootChild_[label_[v]] = v;

  // Failure links in breadth-first order (a node's link is shallower, so already final),
  // and with them the first alternatives over each node's suffixes.
  fail_.assign(nodes, 0);
  for (std::size_t u = 0; u < nodes; ++u) {
    for (uint32_t v = firstChild_[u]; v < firstChild_[u + 1]; ++v) {
      uint32_t target = 0;
      if (u != 0) {
        for (uint32_t f = fail_[u];; f = fail_[f]) {
          if (const uint32_t c = child(f, label_[v])) {
            target = c;
            break;
          }
          if (f == 0) break;
        }
      }
      fail_[v] = target;
      firstPlain_[v] = std::min(firstPlain_[v], firstPlain_[target]);
      firstStripped_[v] = std::min(firstStripped_[v], firstStripped_[target]);
    }
  }
}

uint32_t AddedTokenMatcher::child(uint32_t node, unsigned char byte) const {
  if (node == 0) return rootChild_[byte];
  const auto begin = label_.begin() + firstChild_[node], end = label_.begin() + firstChild_[node + 1];
  const auto it = std::lower_bound(begin, end, byte);
  return it != end && *it == byte ? static_cast<uint32_t>(it - label_.begin()) : 0;
}

uint32_t AddedTokenMatcher::next(uint32_t state, unsigned char byte) const {
  for (;; state = fail_[state]) {
    if (const uint32_t c = child(state, byte)) return c;
    if (state == 0) return 0;
  }
}

std::vector<AddedTokenMatcher::Match> AddedTokenMatcher::matches(std::string_view original) const {
  std::vector<Match> out;
  if (empty()) return out;

  // Invalid UTF-8 is matched as ICU reads it, each maximal invalid subpart as U+FFFD; the
  // places found are taken back to the original bytes.
  std::string repairedText;
  std::vector<std::size_t> originalPlace;
  std::string_view text = original;
  if (!isValidUtf8(original)) {
    originalPlace.reserve(original.size() + 1);
    for (std::size_t i = 0; i < original.size();) {
      const std::size_t start = i;
      const char32_t c = unicode::nextCodePoint(original, i);
      if (c == U'\uFFFD') unicode::appendUtf8(repairedText, c);
      else repairedText.append(original.substr(start, i - start));
      originalPlace.resize(repairedText.size(), start);
    }
    originalPlace.push_back(original.size());
    text = repairedText;
  }
  const std::size_t n = text.size();

  // Right to left through the automaton of reversed tokens: at each character, the first
  // alternative without lstrip whose token starts there (plain), and over the white space
  // from there up to the first other character, the first alternative with lstrip whose
  // token starts at one of those places (firstStripped) and the last place it starts at
  // (lastStripped: lstrip's white space is taken in greedily).
  std::vector<uint32_t> plain(n + 1, kNone), firstStripped(n + 1, kNone);
  std::vector<std::size_t> lastStripped(n + 1, n);
  plain[n] = firstPlain_[0];
  firstStripped[n] = firstStripped_[0];
  uint32_t state = 0;
  std::size_t following = n;
  for (std::size_t i = n; i-- > 0;) {
    const auto byte = static_cast<unsigned char>(text[i]);
    state = next(state, byte);
    if (isContinuationByte(byte)) continue;
    plain[i] = firstPlain_[state];
    const uint32_t here = firstStripped_[state];
    std::size_t k = i;
    const bool space = byte < 0x80 ? isRegexSpace(byte) : isRegexSpace(unicode::nextCodePoint(text, k));
    if (space && here >= firstStripped[following]) {
      firstStripped[i] = firstStripped[following];
      lastStripped[i] = lastStripped[following];
    } else {
      firstStripped[i] = here;
      lastStripped[i] = i;
    }
    following = i;
  }

  // Left to right, as the search runs: the leftmost place with a candidate, and there the
  // first alternative.
  const auto place = [&](std::size_t i) { return originalPlace.empty() ? i : originalPlace[i]; };
  std::size_t from = 0;
  while (true) {
    std::size_t p = from;
    while (p < n && plain[p] == kNone && firstStripped[p] == kNone) p = nextCharacter(text, p);
    if (plain[p] == kNone && firstStripped[p] == kNone) break; // p == n
    const bool stripped = firstStripped[p] < plain[p];
    const uint32_t alternative = stripped ? firstStripped[p] : plain[p];
    const std::size_t tokenBegin = stripped ? lastStripped[p] : p;
    const std::size_t tokenEnd = tokenBegin + tokenLengths_[alternative];
    std::size_t end = tokenEnd;
    if (rstrip_[alternative]) {
      while (end < n) {
        std::size_t k = end;
        if (!isRegexSpace(unicode::nextCodePoint(text, k))) break;
        end = k;
      }
    }
    out.push_back({place(p), place(end), place(tokenBegin), place(tokenEnd)});
    if (end > p) {
      from = end;
    } else {
      if (p >= n) break;
      from = nextCharacter(text, p); // an empty match: the search moves one character on
    }
  }
  return out;
}

std::vector<std::string> AddedTokenMatcher::split(std::string_view text) const {
  const std::vector<Match> found = matches(text);
  if (found.empty()) return {std::string(text)};
  std::vector<std::string> out;
  std::size_t start = 0;
  for (const Match& m : found) {
    if (m.begin > start) out.emplace_back(text.substr(start, m.begin - start));
    out.emplace_back(text.substr(m.tokenBegin, m.tokenEnd - m.tokenBegin));
    start = m.end;
  }
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

} // namespace keelward
