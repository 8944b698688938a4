#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Keelward/Tokenizers/Config/Config.h"
#include "Keelward/Tokenizers/Regex.h"

namespace keelward {

struct PreTokenizerOptions {
  bool firstSection = false;
};

// Cuts one section of normalized text into the pieces the model encodes one by one.
class PreTokenizer {
public:
  virtual ~PreTokenizer() = default;
  virtual std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options) const = 0;
  std::vector<std::string> preTokenize(const std::vector<std::string>& texts, PreTokenizerOptions options) const;
};

namespace PreTokenizerFactory {
// None when there is no object or no string "type"; an unsupported type, a Sequence
// without "pretokenizers" or a Split expression that does not compile throws
// TokenizerConfigurationError. Patterns are counted into `patterns`, the budget of the file
// the configuration was read from (without one, a budget of their own).
std::shared_ptr<const PreTokenizer> fromConfig(const Config& config, PatternBudget* patterns = nullptr);
} // namespace PreTokenizerFactory

// The GPT-2 pattern of the byte-level pre-tokenizer and the BPE byte fallback.
extern const char* const kByteLevelPattern;

} // namespace keelward
