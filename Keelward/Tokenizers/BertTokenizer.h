#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Keelward/Tokenizers/Tokenizer.h"
#include "Keelward/Tokenizers/WordMemo.h"

namespace keelward {

// Vocabulary keyed by text under canonical equivalence (keys are held in NFC). Each
// entry also keeps its text as first stored, which is what an id reads back as.
class CanonicalVocab {
public:
  // A token equivalent to one already present takes over its id and keeps its text.
  void insert(std::string_view token, int64_t id);
  std::optional<int64_t> find(std::string_view token) const;
  std::size_t size() const { return ids_.size(); }
  // Id -> the token's text as stored.
  std::unordered_map<int64_t, std::string> storedTokensById() const;

private:
  struct Entry {
    int64_t id;
    std::string stored;
  };
  TextMap<Entry> ids_;
};

// Splits at white space and punctuation, with optional diacritic folding and lower-casing.
class BasicTokenizer {
public:
  explicit BasicTokenizer(bool doLowerCase) : doLowerCase_(doLowerCase) {}
  std::vector<std::string> tokenize(std::string_view text) const;

private:
  bool doLowerCase_;
};

// Longest vocabulary pieces from the left, continuations written "##".
class WordpieceTokenizer {
public:
  explicit WordpieceTokenizer(std::shared_ptr<const CanonicalVocab> vocab) : vocab_(std::move(vocab)) {}
  std::vector<std::string> tokenize(std::string_view word) const;

  static constexpr const char* unkToken = "[UNK]";
  static constexpr std::size_t maxInputCharsPerWord = 100;

private:
  std::shared_ptr<const CanonicalVocab> vocab_;
};

// The WordPiece model of BERT-family tokenizers.
class BertTokenizer : public TokenizingModel {
public:
  // Throws TokenizerError::missingVocab without a "vocab" object.
  BertTokenizer(const Config& tokenizerConfig, const Config& tokenizerData, const AddedTokens& addedTokens);

  std::vector<std::string> tokenize(std::string_view text) const override;
  std::optional<int64_t> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(int64_t id) const override;

  std::optional<std::string> bosToken() const override { return bosToken_; }
  std::optional<int64_t> bosTokenId() const override { return bosTokenId_; }
  std::optional<std::string> eosToken() const override { return eosToken_; }
  std::optional<int64_t> eosTokenId() const override { return eosTokenId_; }
  std::optional<std::string> unknownToken() const override { return std::string(WordpieceTokenizer::unkToken); }
  std::optional<int64_t> unknownTokenId() const override { return vocab_->find(WordpieceTokenizer::unkToken); }
  bool fuseUnknownTokens() const override { return fuseUnknownTokens_; }

private:
  std::vector<std::string> tokenizeUncached(std::string_view text) const;
  WordMemo memo_;
  std::shared_ptr<CanonicalVocab> vocab_;
  std::unordered_map<int64_t, std::string> idsToTokens_;
  std::optional<BasicTokenizer> basic_;
  std::optional<WordpieceTokenizer> wordpiece_;
  bool tokenizeChineseChars_ = true;
  std::optional<std::string> bosToken_, eosToken_;
  std::optional<int64_t> bosTokenId_, eosTokenId_;
  bool fuseUnknownTokens_ = false;
};

} // namespace keelward
