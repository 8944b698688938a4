#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Keelward/Tokenizers/FlatIndex.h"
#include "Keelward/Tokenizers/Tokenizer.h"
#include "Keelward/Tokenizers/WordMemo.h"

namespace keelward {

// The lattice of all pieces found in a sentence; positions count grapheme clusters.
class TokenLattice {
public:
  struct Node {
    int64_t tokenId = 0;
    std::size_t startOffset = 0, length = 0;
    float score = 0;
    int32_t prev = -1; // index into the lattice's nodes
    float backtraceScore = 0;
    int32_t nextByStart = -1, nextByEnd = -1; // the position lists, in insertion order
  };

  TokenLattice(std::size_t characterCount, int64_t bosTokenId, int64_t eosTokenId);
  void insert(std::size_t startOffset, std::size_t length, float score, int64_t tokenId);
  // The best path from start to end, neither end node included; ties keep the
  // predecessor inserted first. Sums are single precision.
  std::vector<Node> viterbi();

private:
  std::size_t n_;
  std::vector<Node> nodes_;
  // First and last node of each position's list (by start, by end); -1 when empty.
  std::vector<int32_t> startFirst_, startLast_, endFirst_, endLast_;
  void link(int32_t index);
};

// The unigram (SentencePiece-style) model: the split of a word with the best total score.
class UnigramTokenizer : public TokenizingModel {
public:
  // Throws TokenizerError::missingVocab when "vocab" is not a list and malformedVocab for
  // an entry that is not [piece, score] or an "unk_id" that is not an index of the list.
  UnigramTokenizer(const Config& tokenizerConfig, const Config& tokenizerData, const AddedTokens& addedTokens);

  std::vector<std::string> tokenize(std::string_view text) const override;
  std::optional<int64_t> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(int64_t id) const override;

  std::optional<std::string> bosToken() const override { return std::string(" "); }
  std::optional<int64_t> bosTokenId() const override { return bosTokenId_; }
  std::optional<std::string> eosToken() const override { return eosToken_; }
  std::optional<int64_t> eosTokenId() const override { return eosTokenId_; }
  std::optional<std::string> unknownToken() const override { return unknownPiece_; }
  std::optional<int64_t> unknownTokenId() const override { return unknownTokenId_; }
  bool fuseUnknownTokens() const override { return true; }
  float unknownTokenScore() const { return unknownScore_; }

private:
  std::vector<std::string> tokenizeUncached(std::string_view text) const;
  WordMemo memo_;

  std::vector<std::pair<std::string, float>> vocab_;
  TextMap<int64_t> tokensToIds_;
  // The pieces in a trie over their UTF-8 bytes: (node, byte) -> child; node 0 is the root.
  // A piece is found only where it ends on a character boundary of the searched text, so
  // the search yields exactly the pieces that are whole-character prefixes.
  FlatIndex<int32_t> trieChildren_;
  std::vector<int32_t> triePiece_; // node -> piece id ending there, or -1
  std::string unknownPiece_;
  float unknownScore_ = 0;
  float minScore_ = 999;
  std::optional<int64_t> unknownTokenId_, bosTokenId_, eosTokenId_;
  std::optional<std::string> eosToken_;
};

// The same model under the T5 class name.
class T5Tokenizer : public UnigramTokenizer {
public:
  using UnigramTokenizer::UnigramTokenizer;
};

} // namespace keelward
