#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Keelward/Tokenizers/AddedTokenMatcher.h"
#include "Keelward/Tokenizers/Decoders.h"
#include "Keelward/Tokenizers/Normalizers.h"
#include "Keelward/Tokenizers/PostProcessors.h"
#include "Keelward/Tokenizers/PreTokenizers.h"
#include "Keelward/Tokenizers/Regex.h"
#include "Keelward/Tokenizers/Tokenizer.h"

namespace keelward {

// The complete tokenizer built from tokenizer_config.json (the configuration) and
// tokenizer.json (the data): added tokens, the four stages and the tokenizing model.
// Immutable once built; safe to share between threads.
class PreTrainedTokenizer : public Tokenizer {
public:
  // Throws TokenizerError, TokenizerConfigurationError or the model's error.
  PreTrainedTokenizer(const Config& tokenizerConfig, const Config& tokenizerData, bool strict);

  std::vector<std::string> tokenize(std::string_view text) const override;
  std::vector<int64_t> encode(std::string_view text) const override { return encode(text, true); }
  std::vector<int64_t> encode(std::string_view text, bool addSpecialTokens) const override;
  using Tokenizer::decode;
  std::string decode(const std::vector<int64_t>& tokens, bool skipSpecialTokens) const override;
  std::optional<int64_t> convertTokenToId(std::string_view token) const override { return model_->convertTokenToId(token); }
  std::optional<std::string> convertIdToToken(int64_t id) const override { return model_->convertIdToToken(id); }

  std::optional<std::string> bosToken() const override { return model_->bosToken(); }
  std::optional<int64_t> bosTokenId() const override { return model_->bosTokenId(); }
  std::optional<std::string> eosToken() const override { return model_->eosToken(); }
  std::optional<int64_t> eosTokenId() const override { return model_->eosTokenId(); }
  std::optional<std::string> unknownToken() const override { return model_->unknownToken(); }
  std::optional<int64_t> unknownTokenId() const override { return model_->unknownTokenId(); }
  bool fuseUnknownTokens() const { return model_->fuseUnknownTokens(); }

  std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options) const;
  std::string normalize(std::string_view text) const;
  std::vector<std::string> postProcess(const std::vector<std::string>& tokens, bool addSpecialTokens) const;
  std::vector<std::string> decodeTokens(const std::vector<std::string>& tokens) const;
  std::string cleanUp(std::string_view text) const;
  std::vector<std::string> fuseUnknown(std::vector<std::string> tokens) const;

  const TokenizingModel& model() const { return *model_; }
  const TextMap<int64_t>& specialTokens() const { return specialTokens_; }
  const Config& tokenizerConfig() const { return tokenizerConfig_; }

protected:
  std::vector<std::string> tokenizeBase(std::string_view text) const;

private:
  std::unique_ptr<TokenizingModel> model_;
  // Shared with the byte-level decoder.
  std::shared_ptr<const std::unordered_set<std::string>> addedTokens_;
  TextMap<int64_t> specialTokens_;
  // Splits at added tokens as the alternation of every added token, longest first, would.
  AddedTokenMatcher addedTokenMatcher_;
  std::vector<std::string> splitAtAddedTokens(std::string_view text) const;
  std::shared_ptr<const PreTokenizer> preTokenizer_;
  std::shared_ptr<const Normalizer> normalizer_;
  std::shared_ptr<const PostProcessor> postProcessor_;
  std::shared_ptr<const Decoder> decoder_;
  Config tokenizerConfig_;
  bool cleanUpTokenizationSpaces_ = true;
};

// Llama-family tokenizers: the data is rewritten before the base construction (non-legacy
// Metaspace, and a template post-processor from "add_bos_token" / "add_eos_token").
class LlamaPreTrainedTokenizer : public PreTrainedTokenizer {
public:
  LlamaPreTrainedTokenizer(const Config& tokenizerConfig, const Config& tokenizerData, bool strict);
  std::vector<std::string> tokenize(std::string_view text) const override;
  bool isLegacy() const { return isLegacy_; }

private:
  bool isLegacy_ = true;
};

// A template post-processor configuration built from the configuration's bos/eos settings,
// or none when the data's post-processor already is a template.
std::optional<Config> maybeUpdatePostProcessor(const Config& tokenizerConfig, const Config& processorConfig);

// The tokenizer classes chosen by name ("LlamaTokenizer" only); anything else is the plain one.
namespace PreTrainedTokenizerClasses {
std::unique_ptr<PreTrainedTokenizer> make(std::string_view className, const Config& tokenizerConfig,
                                          const Config& tokenizerData, bool strict);
bool isRegistered(std::string_view className);
} // namespace PreTrainedTokenizerClasses

} // namespace keelward
