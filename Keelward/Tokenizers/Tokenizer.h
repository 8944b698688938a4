#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Keelward/Tokenizers/Config/Config.h"

namespace keelward {

// Hashing for maps keyed by std::string that are searched with std::string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Token string -> id, from the "added_tokens" list.
using AddedTokens = TextMap<int64_t>;

// The model stage: one pre-tokenized word into vocabulary tokens, tokens to ids and back.
class TokenizingModel {
public:
  virtual ~TokenizingModel() = default;

  virtual std::vector<std::string> tokenize(std::string_view text) const = 0;
  std::vector<std::string> operator()(std::string_view text) const { return tokenize(text); }
  virtual std::optional<int64_t> convertTokenToId(std::string_view token) const = 0;
  std::vector<std::optional<int64_t>> convertTokensToIds(const std::vector<std::string>& tokens) const;
  virtual std::optional<std::string> convertIdToToken(int64_t id) const = 0;
  std::vector<std::optional<std::string>> convertIdsToTokens(const std::vector<int64_t>& ids) const;

  virtual std::optional<std::string> bosToken() const = 0;
  virtual std::optional<int64_t> bosTokenId() const = 0;
  virtual std::optional<std::string> eosToken() const = 0;
  virtual std::optional<int64_t> eosTokenId() const = 0;
  virtual std::optional<std::string> unknownToken() const = 0;
  virtual std::optional<int64_t> unknownTokenId() const = 0;
  virtual bool fuseUnknownTokens() const = 0;
};

// A complete tokenizer: text to tokens and ids, ids back to text.
class Tokenizer {
public:
  virtual ~Tokenizer() = default;

  virtual std::vector<std::string> tokenize(std::string_view text) const = 0;
  virtual std::vector<int64_t> encode(std::string_view text) const = 0;
  virtual std::vector<int64_t> encode(std::string_view text, bool addSpecialTokens) const = 0;
  std::vector<int64_t> operator()(std::string_view text, bool addSpecialTokens = true) const {
    return encode(text, addSpecialTokens);
  }
  virtual std::string decode(const std::vector<int64_t>& tokens) const { return decode(tokens, false); }
  virtual std::string decode(const std::vector<int64_t>& tokens, bool skipSpecialTokens) const = 0;
  virtual std::optional<int64_t> convertTokenToId(std::string_view token) const = 0;
  std::vector<std::optional<int64_t>> convertTokensToIds(const std::vector<std::string>& tokens) const;
  virtual std::optional<std::string> convertIdToToken(int64_t id) const = 0;
  std::vector<std::optional<std::string>> convertIdsToTokens(const std::vector<int64_t>& ids) const;

  virtual std::optional<std::string> bosToken() const = 0;
  virtual std::optional<int64_t> bosTokenId() const = 0;
  virtual std::optional<std::string> eosToken() const = 0;
  virtual std::optional<int64_t> eosTokenId() const = 0;
  virtual std::optional<std::string> unknownToken() const = 0;
  virtual std::optional<int64_t> unknownTokenId() const = 0;
};

// "unk_token" as a string, or the string "content" of an added-token object.
std::optional<std::string> unknownTokenFrom(const Config& tokenizerConfig);
// A plain string, or the string "content" of an added-token object.
std::optional<std::string> addedTokenAsString(const std::optional<Config>& value);

} // namespace keelward
