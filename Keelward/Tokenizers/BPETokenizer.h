#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Keelward/Tokenizers/Tokenizer.h"
#include "Keelward/Tokenizers/WordMemo.h"

namespace keelward {

// Byte-pair encoding: a word is merged into vocabulary tokens by ranked merges of
// adjacent symbols (grapheme clusters to start with), with byte fallback.
class BPETokenizer : public TokenizingModel {
public:
  // Throws TokenizerError::missingVocab without a "vocab" object and malformedVocab
  // without a "merges" list or with a merge of fewer than two strings.
  BPETokenizer(const Config& tokenizerConfig, const Config& tokenizerData, const AddedTokens& addedTokens);

  std::vector<std::string> tokenize(std::string_view text) const override;
  std::optional<int64_t> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(int64_t id) const override;

  std::optional<std::string> bosToken() const override { return bosToken_; }
  std::optional<int64_t> bosTokenId() const override { return bosTokenId_; }
  std::optional<std::string> eosToken() const override { return eosToken_; }
  std::optional<int64_t> eosTokenId() const override { return eosTokenId_; }
  std::optional<std::string> unknownToken() const override { return unknownToken_; }
  std::optional<int64_t> unknownTokenId() const override { return unknownTokenId_; }
  bool fuseUnknownTokens() const override { return fuseUnknownTokens_; }

  std::size_t vocabCount() const { return tokensToIds_.size(); }
  // The word's final symbols.
  std::vector<std::string> bpeSymbols(std::string_view token) const;
  // The final symbols joined by single spaces.
  std::string bpe(std::string_view token) const;
  // The byte-fallback tokens "<0xXX>" of every UTF-8 byte of the text.
  static std::vector<std::string> hexaEncode(std::string_view text);
  // Each merge as its strings; none when the value is not a list.
  static std::optional<std::vector<std::vector<std::string>>> mergesFromConfig(const Config& merges);

private:
  struct Merge {
    int32_t rank;
    int32_t merged; // intern id of the joined symbol
  };

  // (left intern id, right intern id) -> merge, in an open-addressing table.
  class PairTable {
  public:
    void reserve(std::size_t n);
    void set(uint64_t key, Merge merge);
    const Merge* find(uint64_t key) const;

  private:
    struct Slot {
      uint64_t key = ~uint64_t{0};
      Merge merge{};
    };
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
  };

  int32_t internId(std::string_view s) const;
  std::vector<std::string> tokenizeUncached(std::string_view text) const;

  TextMap<int32_t> interned_; // every string that takes part in a merge
  PairTable ranks_;
  WordMemo memo_;
  TextMap<int64_t> tokensToIds_;
  std::unordered_map<int64_t, std::string> idsToTokens_;
  std::optional<std::string> bosToken_, eosToken_, unknownToken_;
  std::optional<int64_t> bosTokenId_, eosTokenId_, unknownTokenId_;
  bool fuseUnknownTokens_ = false;
};

} // namespace keelward
