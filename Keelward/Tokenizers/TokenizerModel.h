#pragma once

#include <memory>
#include <ostream>

#include "Keelward/Tokenizers/Tokenizer.h"

namespace keelward::TokenizerModel {

// The tokenizing model named by "tokenizer_class" (every "Fast" removed). An unregistered
// name throws unsupportedTokenizer when strict, and otherwise writes a warning line to
// `warnings` (standard output by default) and builds the BPE model.
std::unique_ptr<TokenizingModel> from(const Config& tokenizerConfig, const Config& tokenizerData,
                                      const AddedTokens& addedTokens, bool strict);
std::unique_ptr<TokenizingModel> from(const Config& tokenizerConfig, const Config& tokenizerData,
                                      const AddedTokens& addedTokens, bool strict, std::ostream& warnings);

// The name with every occurrence of "Fast" removed.
std::string withoutFast(std::string name);

} // namespace keelward::TokenizerModel
