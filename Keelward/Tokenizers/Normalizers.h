#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Keelward/Tokenizers/Config/Config.h"
#include "Keelward/Tokenizers/Regex.h"

namespace keelward {

// Rewrites a text before it is pre-tokenized.
class Normalizer {
public:
  virtual ~Normalizer() = default;
  virtual std::string normalize(std::string_view text) const = 0;
  std::string operator()(std::string_view text) const { return normalize(text); }
};

// A plain text or a regular expression, with its replacement (a template for expressions).
class StringReplacePattern {
public:
  // None without a string "content" or a usable "pattern"; a "Regex" that does not
  // compile throws TokenizerConfigurationError("Cannot build regexp from " + pattern). The
  // expression is counted into `patterns`, the budget of the file it was read from.
  static std::optional<StringReplacePattern> from(const Config& config, PatternBudget* patterns = nullptr);
  std::string apply(std::string_view text) const;

private:
  std::optional<Regex> regex_;
  std::string pattern_;
  std::string replacement_;
};

namespace NormalizerFactory {
// None when there is no object or no string "type"; an unsupported type throws
// TokenizerConfigurationError("Unsupported Normalizer type: " + type). Patterns are counted
// into `patterns`, the budget of the file the configuration was read from (without one, a
// budget of their own).
std::shared_ptr<const Normalizer> fromConfig(const Config& config, PatternBudget* patterns = nullptr);
} // namespace NormalizerFactory

} // namespace keelward
