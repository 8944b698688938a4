/*
 * Segments one word into vocabulary pieces with the highest summed score. The constructor reads
 * the [piece, score] list and builds a piece-to-id map and a byte trie over the pieces. Tokenizing
 * walks the trie from each grapheme cluster and inserts each whole-cluster match into a
 * TokenLattice. Where no single-cluster piece exists, it adds an unknown node, then reads the best
 * path with viterbi. Results for words of up to 256 bytes are memoised.
 */
#include "Keelward/Tokenizers/UnigramTokenizer.h"

#include <algorithm>

#include "Keelward/Tokenizers/Config/Unicode.h"
#include "Keelward/Tokenizers/TokenizerError.h"

namespace keelward {

TokenLattice::TokenLattice(std::size_t characterCount, int64_t bosTokenId, int64_t eosTokenId)
    : n_(characterCount), startFirst_(characterCount + 1, -1), startLast_(characterCount + 1, -1),
      endFirst_(characterCount + 1, -1), endLast_(characterCount + 1, -1) {
  nodes_.reserve(characterCount * 4 + 2);
  // Node 0 is the beginning node and node 1 the end node; every inserted node follows them.
  nodes_.push_back({bosTokenId, 0, 0, 0, -1, 0});
  nodes_.push_back({eosTokenId, characterCount, 0, 0, -1, 0});
  // The end node starts at N, the beginning node ends at 0.
  startFirst_[characterCount] = startLast_[characterCount] = 1;
  endFirst_[0] = endLast_[0] = 0;
}

void TokenLattice::link(int32_t index) {
  Node& node = nodes_[index];
  const std::size_t s = node.startOffset, e = node.startOffset + node.length;
  // Appends to the tail of both position lists in constant time, keeping insertion order, which
  // viterbi's tie rule depends on.
  if (startLast_[s] < 0) startFirst_[s] = index;
  else nodes_[startLast_[s]].nextByStart = index;
  startLast_[s] = index;
  if (endLast_[e] < 0) endFirst_[e] = index;
  else nodes_[endLast_[e]].nextByEnd = index;
  endLast_[e] = index;
}

void TokenLattice::insert(std::size_t startOffset, std::size_t length, float score, int64_t tokenId) {
  nodes_.push_back({tokenId, startOffset, length, score, -1, 0});
  link(static_cast<int32_t>(nodes_.size() - 1));
}

std::vector<TokenLattice::Node> TokenLattice::viterbi() {
  for (std::size_t p = 0; p <= n_; ++p) {
    // A position where nothing starts breaks every path. tokenizeUncached prevents this by giving
    // each cluster at least one starting node.
    if (startFirst_[p] < 0) return {};
    for (int32_t r = startFirst_[p]; r >= 0; r = nodes_[r].nextByStart) {
      nodes_[r].prev = -1;
      int32_t best = -1;
      float bestScore = 0;
      // Every node ending at p started earlier, so its backtraceScore is already final. Example
      // with "a" -1, "b" -1 and "ab" -1.5: the end node sees "ab" at -1.5 and "b" at -2, and keeps
      // "ab".
      for (int32_t l = endFirst_[p]; l >= 0; l = nodes_[l].nextByEnd) {
        float sum = nodes_[l].backtraceScore + nodes_[r].score;
        if (best < 0 || sum > bestScore) {
          best = l;
          bestScore = sum;
        }
      }
      if (best >= 0) {
        nodes_[r].prev = best;
        nodes_[r].backtraceScore = bestScore;
      }
    }
  }
  const Node& end = nodes_[startFirst_[n_]];
  if (end.prev < 0) return {};
  std::vector<Node> path;
  // The walk stops at the beginning node, whose prev is -1, so that node is left out. For empty
  // text, the end node's predecessor is the beginning node and the path is empty.
  for (int32_t i = end.prev; i >= 0 && nodes_[i].prev >= 0; i = nodes_[i].prev) path.push_back(nodes_[i]);
  std::reverse(path.begin(), path.end());
  return path;
}

UnigramTokenizer::UnigramTokenizer(const Config& tokenizerConfig, const Config& tokenizerData, const AddedTokens&) {
  Config model = tokenizerData["model"];
  const Config::Array* vocab = model["vocab"].array();
  if (!vocab) throw TokenizerError::missingVocab();
  vocab_.reserve(vocab->size());
  for (const Config& entry : *vocab) {
    const Config::Array* pair = entry.array();
    if (!pair || pair->empty()) throw TokenizerError::malformedVocab();
    auto piece = pair->front().string();
    const Config& last = pair->back();
    // A one-element entry fails here, since its first and last elements are the same string.
    if (!piece || (last.kind() != Config::Kind::integer && last.kind() != Config::Kind::floating))
      throw TokenizerError::malformedVocab();
    vocab_.emplace_back(*piece, *last.floating());
  }
  // minScore_ starts at 999, so it becomes the smaller of 999 and the lowest score. For example, a
  // lowest score of -12.5 gives an unknown score of -22.5.
  for (const auto& v : vocab_) minScore_ = std::min(minScore_, v.second);

  auto unkId = model["unkId"].integer();
  // An empty vocabulary fails here too, since no index is below size 0.
  if (!unkId || *unkId < 0 || static_cast<std::size_t>(*unkId) >= vocab_.size()) throw TokenizerError::malformedVocab();
  unknownTokenId_ = *unkId;
  unknownPiece_ = vocab_[static_cast<std::size_t>(*unkId)].first;
  unknownScore_ = minScore_ - 10;

  tokensToIds_.reserve(vocab_.size());
  // insert_or_assign lets a repeated piece take its later index.
  for (std::size_t i = 0; i < vocab_.size(); ++i) tokensToIds_.insert_or_assign(vocab_[i].first, static_cast<int64_t>(i));
  if (auto it = tokensToIds_.find(std::string_view(" ")); it != tokensToIds_.end()) bosTokenId_ = it->second;
  eosToken_ = tokenizerConfig["eosToken"].string();
  if (eosToken_)
    if (auto it = tokensToIds_.find(*eosToken_); it != tokensToIds_.end()) eosTokenId_ = it->second;

  triePiece_.push_back(-1);
  trieChildren_.reserve(vocab_.size() * 4);
  for (std::size_t id = 0; id < vocab_.size(); ++id) {
    const std::string& piece = vocab_[id].first;
    if (piece.empty()) continue; // the empty prefix is never found
    int32_t node = 0;
    for (unsigned char byte : piece) {
      const uint64_t key = (static_cast<uint64_t>(node) << 8) | byte;
      if (const int32_t* child = trieChildren_.find(key)) {
        node = *child;
      } else {
        int32_t next = static_cast<int32_t>(triePiece_.size());
        triePiece_.push_back(-1);
        trieChildren_.set(key, next);
        node = next;
      }
    }
    // A piece listed twice keeps the id the map gives it (the later one).
    triePiece_[node] = static_cast<int32_t>(tokensToIds_.find(piece)->second);
  }
}

std::vector<std::string> UnigramTokenizer::tokenize(std::string_view text) const {
  return memo_.get(text, [this](std::string_view word) { return tokenizeUncached(word); });
}

std::vector<std::string> UnigramTokenizer::tokenizeUncached(std::string_view text) const {
  auto bounds = unicode::graphemeBoundaries(text);
  const std::size_t n = bounds.size() - 1;
  TokenLattice lattice(n, bosTokenId_.value_or(0), eosTokenId_.value_or(0));
  for (std::size_t b = 0; b < n; ++b) {
    bool singleCharacter = false;
    int32_t node = 0;
    std::size_t e = b + 1; // the next character boundary to reach
    for (std::size_t i = bounds[b]; i < text.size(); ++i) {
      const int32_t* child = trieChildren_.find((static_cast<uint64_t>(node) << 8) | static_cast<unsigned char>(text[i]));
      if (!child) break;
      node = *child;
      // A trie match ending inside a grapheme cluster is skipped; only matches ending on bounds[e]
      // may add a piece.
      if (i + 1 != bounds[e]) continue;
      if (triePiece_[node] >= 0) {
        const int64_t id = triePiece_[node];
        lattice.insert(b, e - b, vocab_[static_cast<std::size_t>(id)].second, id);
        if (e - b == 1) singleCharacter = true;
      }
      ++e;
    }
    // Guarantees a path through every position. For "ab" with only "ab" listed, start 0 gets "ab"
    // plus an unknown node for "a", and start 1 gets only an unknown node.
    if (!singleCharacter) lattice.insert(b, 1, unknownScore_, unknownTokenId_.value_or(0));
  }
  std::vector<std::string> out;
  // Tokens are the original text of each path node's clusters, so an unknown node yields its
  // cluster's text rather than unknownPiece_.
  for (const auto& node : lattice.viterbi())
    out.emplace_back(text.substr(bounds[node.startOffset], bounds[node.startOffset + node.length] - bounds[node.startOffset]));
  return out;
}

std::optional<int64_t> UnigramTokenizer::convertTokenToId(std::string_view token) const {
  auto it = tokensToIds_.find(token);
  if (it != tokensToIds_.end()) return it->second;
  // Every unlisted token maps to the unknown id, which the constructor always sets.
  return unknownTokenId_;
}

std::optional<std::string> UnigramTokenizer::convertIdToToken(int64_t id) const {
  // Ids outside the vocabulary give no token. The earlier id of a repeated piece still gives its
  // text.
  if (id < 0 || static_cast<std::size_t>(id) >= vocab_.size()) return std::nullopt;
  return vocab_[static_cast<std::size_t>(id)].first;
}

} // namespace keelward
