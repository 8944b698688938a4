#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Keelward/Tokenizers/Config/Config.h"

namespace keelward {

// Wraps token strings (and an optional second sequence) with the model's special tokens.
class PostProcessor {
public:
  virtual ~PostProcessor() = default;
  virtual std::vector<std::string> postProcess(const std::vector<std::string>& tokens,
                                               const std::optional<std::vector<std::string>>& tokensPair,
                                               bool addSpecialTokens) const = 0;
  virtual bool isTemplate() const { return false; }
};

namespace PostProcessorFactory {
// None when there is no object or no string "type"; an unsupported type or a missing
// required member throws TokenizerConfigurationError.
std::shared_ptr<const PostProcessor> fromConfig(const Config& config);
} // namespace PostProcessorFactory

} // namespace keelward
