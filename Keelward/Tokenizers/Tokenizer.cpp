/*
 * Batch conversions for both interfaces call the per-item virtual conversion for each input in
 * turn, so the result has one entry per input, in input order, and an entry is empty wherever the
 * subclass finds nothing. Two helpers read a token from the configuration as either a plain string
 * or an object's "content".
 */
#include "Keelward/Tokenizers/Tokenizer.h"

namespace keelward {

std::vector<std::optional<int64_t>> TokenizingModel::convertTokensToIds(const std::vector<std::string>& tokens) const {
  std::vector<std::optional<int64_t>> out;
  out.reserve(tokens.size());
  for (const auto& t : tokens) out.push_back(convertTokenToId(t));
  return out;
}

std::vector<std::optional<std::string>> TokenizingModel::convertIdsToTokens(const std::vector<int64_t>& ids) const {
  std::vector<std::optional<std::string>> out;
  out.reserve(ids.size());
  for (int64_t id : ids) out.push_back(convertIdToToken(id));
  return out;
}

std::vector<std::optional<int64_t>> Tokenizer::convertTokensToIds(const std::vector<std::string>& tokens) const {
  std::vector<std::optional<int64_t>> out;
  out.reserve(tokens.size());
  for (const auto& t : tokens) out.push_back(convertTokenToId(t));
  return out;
}

std::vector<std::optional<std::string>> Tokenizer::convertIdsToTokens(const std::vector<int64_t>& ids) const {
  std::vector<std::optional<std::string>> out;
  out.reserve(ids.size());
  for (int64_t id : ids) out.push_back(convertIdToToken(id));
  return out;
}

// An object with a string "content" wins. Otherwise the value itself must be a string, and
// anything else gives no token.
std::optional<std::string> unknownTokenFrom(const Config& tokenizerConfig) {
  Config unk = tokenizerConfig["unkToken"];
  if (auto content = unk["content"].string()) return content;
  return unk.string();
}

std::optional<std::string> addedTokenAsString(const std::optional<Config>& value) {
  if (!value) return std::nullopt;
  if (auto s = value->string()) return s;
  // A dictionary without a string "content" also gives no token, as do every other non-string kind
  // and an absent value.
  if (value->dictionary()) return (*value)["content"].string();
  return std::nullopt;
}

} // namespace keelward
