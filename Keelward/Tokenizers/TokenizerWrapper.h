#pragma once

#include <filesystem>
#include <memory>

#include "Keelward/Tokenizers/LanguageModelConfiguration.h"
#include "Keelward/Tokenizers/Tokenizer.h"

namespace keelward {

// Any tokenizer behind one value; copies share the tokenizer.
struct TokenizerWrapper {
  std::shared_ptr<const Tokenizer> impl;

  std::vector<std::string> tokenize(std::string_view text) const { return impl->tokenize(text); }
  std::vector<int64_t> encode(std::string_view text) const { return impl->encode(text); }
  std::vector<int64_t> encode(std::string_view text, bool addSpecialTokens) const { return impl->encode(text, addSpecialTokens); }
  std::string decode(const std::vector<int64_t>& tokens) const { return impl->decode(tokens); }
  std::string decode(const std::vector<int64_t>& tokens, bool skipSpecialTokens) const {
    return impl->decode(tokens, skipSpecialTokens);
  }
  std::optional<int64_t> convertTokenToId(std::string_view token) const { return impl->convertTokenToId(token); }
  std::vector<std::optional<int64_t>> convertTokensToIds(const std::vector<std::string>& tokens) const {
    return impl->convertTokensToIds(tokens);
  }
  std::optional<std::string> convertIdToToken(int64_t id) const { return impl->convertIdToToken(id); }
  std::vector<std::optional<std::string>> convertIdsToTokens(const std::vector<int64_t>& ids) const {
    return impl->convertIdsToTokens(ids);
  }
  std::optional<std::string> bosToken() const { return impl->bosToken(); }
  std::optional<int64_t> bosTokenId() const { return impl->bosTokenId(); }
  std::optional<std::string> eosToken() const { return impl->eosToken(); }
  std::optional<int64_t> eosTokenId() const { return impl->eosTokenId(); }
  std::optional<std::string> unknownToken() const { return impl->unknownToken(); }
  std::optional<int64_t> unknownTokenId() const { return impl->unknownTokenId(); }
};

class HubApiWrapper;

namespace AutoTokenizerWrapper {
// From a model repository at revision "main" through the hub client: the file set is
// brought into its cache (or, offline, taken from it) and the class is chosen by the
// configuration's class name as fromLoaded does. Throws the loader's errors (hub, file,
// parse; transfer failures as HubClientError::networkError), TokenizerError::missingConfig
// without a tokenizer configuration, and the tokenizer build's errors.
TokenizerWrapper fromPretrained(const std::string& modelName, const HubApiWrapper& hubApi, bool strict = true);
// From a local folder: always the plain pre-trained tokenizer class; the model still comes
// from the configuration's class name. Throws TokenizerError::missingConfig without a
// tokenizer configuration, the loader's and the tokenizer build's errors otherwise.
TokenizerWrapper fromModelFolder(const std::filesystem::path& modelFolder, bool strict = true);
// From a loaded file set, the class chosen by name as for a repository ("Fast" removed).
TokenizerWrapper fromLoaded(const LanguageModelConfigurationFromHub& loaded, bool strict = true);
} // namespace AutoTokenizerWrapper

} // namespace keelward
