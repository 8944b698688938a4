#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "Keelward/Tokenizers/Config/Config.h"
#include "Keelward/Tokenizers/Regex.h"

namespace keelward {

// Turns token strings back into text pieces; the caller joins the pieces.
class Decoder {
public:
  virtual ~Decoder() = default;
  virtual std::vector<std::string> decode(const std::vector<std::string>& tokens) const = 0;
};

namespace DecoderFactory {
// None when there is no object or no string "type"; an unsupported type or a missing
// required member throws TokenizerConfigurationError. A byte-level decoder shares
// `addedTokens` (the tokenizer's, which may be many). Patterns are counted into `patterns`,
// the budget of the file the configuration was read from (without one, a budget of their own).
std::shared_ptr<const Decoder> fromConfig(const Config& config,
                                          std::shared_ptr<const std::unordered_set<std::string>> addedTokens = nullptr,
                                          PatternBudget* patterns = nullptr);
} // namespace DecoderFactory

} // namespace keelward
