/*
 * Builds the fixed what() sentence for each error kind from the kind and its payload. Only
 * unsupportedTokenizer, tooLong and mismatchedConfig place the payload in the text.
 */
#include "Keelward/Tokenizers/TokenizerError.h"

namespace keelward {

namespace {

std::string describe(TokenizerError::Kind kind, const std::string& payload) {
  switch (kind) {
    case TokenizerError::Kind::unsupportedTokenizer: return "The tokenizer type '" + payload + "' is not supported.";
    case TokenizerError::Kind::tooLong: return "Input is too long: " + payload;
    case TokenizerError::Kind::mismatchedConfig: return "Tokenizer configuration mismatch: " + payload;
    case TokenizerError::Kind::missingConfig: return "Tokenizer configuration is missing.";
    case TokenizerError::Kind::missingTokenizerClassInConfig:
      return "The tokenizer class is not specified in the configuration.";
    case TokenizerError::Kind::missingVocab: return "Vocabulary file is missing from the tokenizer configuration.";
    case TokenizerError::Kind::malformedVocab: return "The vocabulary file is malformed or corrupted.";
  }
  // Reached only by a value outside the listed kinds, which then gets an empty message.
  return {};
}

} // namespace

// The base is initialised before payload_ is moved from, so describe still reads the caller's
// payload.
TokenizerError::TokenizerError(Kind kind, std::string payload)
    : std::runtime_error(describe(kind, payload)), kind_(kind), payload_(std::move(payload)) {}

} // namespace keelward
