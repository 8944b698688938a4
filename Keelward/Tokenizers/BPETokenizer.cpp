/*
 * Turns words into byte-pair-encoding tokens from a model config. The constructor interns every
 * merge's two strings and their join into small ids and stores each (left, right) id pair with its
 * rank and result in a PairTable. bpeSymbols starts from grapheme clusters and keeps applying the
 * lowest-ranked adjacent pair. tokenizeUncached looks the final symbols up in tokensToIds_ and
 * sends anything not there, or mapped to the unknown id, to hexaEncode's byte fallback; tokenize
 * goes through memo_.
 */
#include "Keelward/Tokenizers/BPETokenizer.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <queue>

#include "Keelward/Tokenizers/ByteTables.h"
#include "Keelward/Tokenizers/Config/Unicode.h"
#include "Keelward/Tokenizers/PreTokenizers.h"
#include "Keelward/Tokenizers/Regex.h"
#include "Keelward/Tokenizers/TokenizerError.h"

namespace keelward {

namespace {

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// pairKey(1, 2) is 0x0000000100000002; casting through uint32_t keeps a negative id from
// sign-extending over the high half.
uint64_t pairKey(int32_t a, int32_t b) { return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b); }

// Keeps empty pieces: "a  b" gives {"a", "", "b"} and "" gives {""}.
std::vector<std::string> splitOnSpaces(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t hit = s.find(' ', start);
    out.push_back(s.substr(start, hit == std::string::npos ? std::string::npos : hit - start));
    if (hit == std::string::npos) break;
    start = hit + 1;
  }
  return out;
}

} // namespace

// The smallest power of two, at least 16, that is at least 2n (n = 10 gives 32), so the mask works
// and the load stays at most half; all existing entries are dropped.
void BPETokenizer::PairTable::reserve(std::size_t n) {
  std::size_t size = 16;
  while (size < n * 2) size <<= 1;
  slots_.assign(size, Slot{});
  used_ = 0;
}

void BPETokenizer::PairTable::set(uint64_t key, Merge merge) {
  // Grows before passing half load: reserve(old.size()) doubles the size (16 to 32) and every
  // occupied slot is reinserted. The free slot this leaves is what ends the probe loops here and
  // in find; a table never reserved first becomes 32 slots.
  if ((used_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    reserve(std::max<std::size_t>(old.size(), 16));
    for (const Slot& s : old)
      if (s.key != ~uint64_t{0}) set(s.key, s.merge);
  }
  const std::size_t mask = slots_.size() - 1;
  // Linear probing; a key already present has its merge replaced, so a pair listed twice keeps the
  // later rank.
  for (std::size_t i = mix(key) & mask;; i = (i + 1) & mask) {
    if (slots_[i].key == key) {
      slots_[i].merge = merge;
      return;
    }
    if (slots_[i].key == ~uint64_t{0}) {
      slots_[i] = {key, merge};
      ++used_;
      return;
    }
  }
}

const BPETokenizer::Merge* BPETokenizer::PairTable::find(uint64_t key) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = mix(key) & mask;; i = (i + 1) & mask) {
    if (slots_[i].key == key) return &slots_[i].merge;
    if (slots_[i].key == ~uint64_t{0}) return nullptr;
  }
}

// Entries that are neither a string nor readable by m.get() are left out, so later merges move up
// one rank.
std::optional<std::vector<std::vector<std::string>>> BPETokenizer::mergesFromConfig(const Config& merges) {
  const Config::Array* list = merges.array();
  if (!list) return std::nullopt;
  std::vector<std::vector<std::string>> out;
  out.reserve(list->size());
  for (const Config& m : *list) {
    if (auto s = m.string()) out.push_back(splitOnSpaces(*s));
    else if (auto parts = m.get()) out.push_back(std::move(*parts));
  }
  return out;
}

BPETokenizer::BPETokenizer(const Config& tokenizerConfig, const Config& tokenizerData, const AddedTokens& addedTokens) {
  Config model = tokenizerData["model"];
  const Config::Dictionary* vocab = model["vocab"].dictionary();
  if (!vocab) throw TokenizerError::missingVocab();
  auto merges = mergesFromConfig(model["merges"]);
  if (!merges) throw TokenizerError::malformedVocab();

  auto intern = [this](const std::string& s) {
    auto [it, inserted] = interned_.try_emplace(s, static_cast<int32_t>(interned_.size()));
    return it->second;
  };
  ranks_.reserve(merges->size());
  interned_.reserve(merges->size() * 2);
  // A merge's rank is its index in the list, lower applied first; the join is interned so that a
  // merged symbol can take part in later merges. Parts past the second are ignored.
  for (std::size_t i = 0; i < merges->size(); ++i) {
    const auto& m = (*merges)[i];
    if (m.size() < 2) throw TokenizerError::malformedVocab();
    int32_t a = intern(m[0]), b = intern(m[1]);
    int32_t joined = intern(m[0] + m[1]);
    ranks_.set(pairKey(a, b), Merge{static_cast<int32_t>(i), joined});
  }

  tokensToIds_.reserve(vocab->size() + addedTokens.size());
  // Non-integer ids are skipped and emplace keeps the first of duplicate texts; added tokens then
  // override.
  for (const auto& [token, id] : *vocab)
    if (auto i = id.integer()) tokensToIds_.emplace(token.string(), *i);
  for (const auto& [token, id] : addedTokens) tokensToIds_.insert_or_assign(token, id);
  idsToTokens_ = Utils::invert<TextMap<int64_t>, std::unordered_map<int64_t, std::string>>(tokensToIds_);

  auto idOf = [this](const std::optional<std::string>& t) -> std::optional<int64_t> {
    if (!t) return std::nullopt;
    auto it = tokensToIds_.find(*t);
    if (it == tokensToIds_.end()) return std::nullopt;
    return it->second;
  };
  unknownToken_ = unknownTokenFrom(tokenizerConfig);
  unknownTokenId_ = idOf(unknownToken_);
  eosToken_ = addedTokenAsString(tokenizerConfig["eosToken"]);
  eosTokenId_ = idOf(eosToken_);
  bosToken_ = addedTokenAsString(tokenizerConfig["bosToken"]);
  bosTokenId_ = idOf(bosToken_);
  fuseUnknownTokens_ = tokenizerConfig["fuseUnk"].boolean(false);
}

// -1 for strings in no merge; a symbol with that id is never merged.
int32_t BPETokenizer::internId(std::string_view s) const {
  auto it = interned_.find(s);
  return it == interned_.end() ? -1 : it->second;
}

std::vector<std::string> BPETokenizer::bpeSymbols(std::string_view token) const {
  std::vector<std::size_t> bounds = unicode::graphemeBoundaries(token);
  // n counts grapheme clusters, the starting symbols; a word of at most one comes back whole.
  const std::size_t n = bounds.size() - 1;
  if (n <= 1) return {std::string(token)};

  // Symbols are spans of the word in a linked list; a merge joins a symbol with the next.
  struct Symbol {
    std::size_t begin, end;
    int32_t id;
    int32_t prev, next;
  };
  std::vector<Symbol> sym(n);
  for (std::size_t i = 0; i < n; ++i)
    sym[i] = {bounds[i], bounds[i + 1], internId(token.substr(bounds[i], bounds[i + 1] - bounds[i])),
              static_cast<int32_t>(i) - 1, i + 1 < n ? static_cast<int32_t>(i + 1) : -1};

  // Min-heap order: lowest rank, then leftmost position. The ids let a popped candidate be checked
  // against the symbols as they are now.
  struct Candidate {
    int32_t rank;
    int32_t left;
    int32_t leftId, rightId;
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
  // Stale entries stay in the heap and are weeded out when popped.
  auto consider = [&](int32_t left) {
    if (left < 0) return;
    int32_t right = sym[left].next;
    if (right < 0 || sym[left].id < 0 || sym[right].id < 0) return;
    if (const Merge* m = ranks_.find(pairKey(sym[left].id, sym[right].id)))
      heap.push({m->rank, left, sym[left].id, sym[right].id});
  };
  for (std::size_t i = 0; i + 1 < n; ++i) consider(static_cast<int32_t>(i));

  std::vector<bool> alive(n, true);
  std::size_t remaining = n;
  std::vector<int32_t> round;
  // Each round applies the lowest-ranked pair present everywhere it stands, left to right
  // without overlaps, exactly as a full pass over the word would.
  while (!heap.empty() && remaining > 1) {
    // Ranks are distinct indices and set keeps one merge per pair, so every candidate of this rank
    // names the same pair.
    const int32_t rank = heap.top().rank;
    const int32_t leftId = heap.top().leftId, rightId = heap.top().rightId;
    round.clear();
    while (!heap.empty() && heap.top().rank == rank) {
      Candidate c = heap.top();
      heap.pop();
      if (alive[c.left] && sym[c.left].id == c.leftId && sym[c.left].next >= 0 && sym[sym[c.left].next].id == c.rightId)
        round.push_back(c.left);
    }
    if (round.empty()) continue;
    std::sort(round.begin(), round.end());
    // A position can be queued twice, by consider(prev) for one touched symbol and consider(left)
    // for another.
    round.erase(std::unique(round.begin(), round.end()), round.end());
    const int32_t merged = ranks_.find(pairKey(leftId, rightId))->merged;
    std::vector<int32_t> touched;
    // Example: "aaa" with merge (a, a) has candidates 0 and 1; merging 0 takes in 1, so 1 is
    // skipped, giving aa a as a left-to-right pass would.
    for (int32_t left : round) {
      // Still the pair: an earlier merge of this round may have consumed either side.
      if (!alive[left] || sym[left].id != leftId) continue;
      int32_t right = sym[left].next;
      if (right < 0 || sym[right].id != rightId) continue;
      sym[left].end = sym[right].end;
      sym[left].id = merged;
      sym[left].next = sym[right].next;
      if (sym[right].next >= 0) sym[sym[right].next].prev = left;
      alive[right] = false;
      --remaining;
      touched.push_back(left);
    }
    // New pairs can only involve a merged symbol: with its predecessor or with its successor.
    for (int32_t left : touched) {
      if (!alive[left]) continue;
      consider(sym[left].prev);
      consider(left);
    }
  }

  std::vector<std::string> out;
  out.reserve(remaining);
  // Symbol 0 is never a right side, so it stays alive and heads the list.
  for (int32_t i = 0; i >= 0; i = sym[i].next) out.emplace_back(token.substr(sym[i].begin, sym[i].end - sym[i].begin));
  return out;
}

std::string BPETokenizer::bpe(std::string_view token) const {
  std::string out;
  for (const auto& s : bpeSymbols(token)) {
    if (!out.empty()) out.push_back(' ');
    out += s;
  }
  return out;
}

std::vector<std::string> BPETokenizer::hexaEncode(std::string_view text) {
  static const Regex re = Regex::compileOrThrow(kByteLevelPattern);
  std::vector<std::string> out;
  // Only bytes inside the pattern's ranges are written, each as upper-case hex: 0xE2 gives
  // "<0xE2>", which with its terminator fits buf.
  for (const auto& [b, e] : re.ranges(text)) {
    for (std::size_t i = b; i < e; ++i) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "<0x%02X>", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
      out.emplace_back(buf);
    }
  }
  return out;
}

std::vector<std::string> BPETokenizer::tokenize(std::string_view text) const {
  return memo_.get(text, [this](std::string_view word) { return tokenizeUncached(word); });
}

std::vector<std::string> BPETokenizer::tokenizeUncached(std::string_view text) const {
  std::vector<std::string> out;
  for (const auto& symbol : bpeSymbols(text)) {
    // Symbols are joined with spaces and split again: a space inside a symbol is lost.
    for (auto& piece : splitOnSpaces(symbol)) {
      if (piece.empty()) continue;
      auto it = tokensToIds_.find(piece);
      // A piece found but mapped to the unknown id also falls back to its bytes.
      if (it != tokensToIds_.end() && (!unknownTokenId_ || it->second != *unknownTokenId_)) {
        out.push_back(std::move(piece));
      } else {
        auto bytes = hexaEncode(piece);
        out.insert(out.end(), std::make_move_iterator(bytes.begin()), std::make_move_iterator(bytes.end()));
      }
    }
  }
  return out;
}

std::optional<int64_t> BPETokenizer::convertTokenToId(std::string_view token) const {
  auto it = tokensToIds_.find(token);
  if (it != tokensToIds_.end()) return it->second;
  // Unknown tokens get the unknown token's id, itself empty when there is none.
  return unknownTokenId_;
}

std::optional<std::string> BPETokenizer::convertIdToToken(int64_t id) const {
  auto it = idsToTokens_.find(id);
  if (it == idsToTokens_.end()) return std::nullopt;
  return it->second;
}

} // namespace keelward
