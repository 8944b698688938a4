#pragma once

#include <stdexcept>
#include <string>

namespace keelward {

// The error of every tokenizer operation; what() is the fixed sentence.
class TokenizerError : public std::runtime_error {
public:
  enum class Kind {
    unsupportedTokenizer,
    tooLong,
    mismatchedConfig,
    missingConfig,
    missingTokenizerClassInConfig,
    missingVocab,
    malformedVocab,
  };

  TokenizerError(Kind kind, std::string payload = {});

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }

  static TokenizerError unsupportedTokenizer(std::string name) { return {Kind::unsupportedTokenizer, std::move(name)}; }
  static TokenizerError tooLong(std::string message) { return {Kind::tooLong, std::move(message)}; }
  static TokenizerError mismatchedConfig(std::string message) { return {Kind::mismatchedConfig, std::move(message)}; }
  static TokenizerError missingConfig() { return {Kind::missingConfig}; }
  static TokenizerError missingTokenizerClassInConfig() { return {Kind::missingTokenizerClassInConfig}; }
  static TokenizerError missingVocab() { return {Kind::missingVocab}; }
  static TokenizerError malformedVocab() { return {Kind::malformedVocab}; }

private:
  Kind kind_;
  std::string payload_;
};

// A tokenizer file describes a stage that cannot be built (an unsupported type, a missing
// required key, a pattern that does not compile); what() names it. Ends the tokenizer build.
class TokenizerConfigurationError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

} // namespace keelward
