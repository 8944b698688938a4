/*
 * Chooses and builds the tokenizing model from the configuration's class name. The name loses its
 * "Fast" occurrences and is looked up in a fixed table of factories. On a miss it is either
 * rejected, when strict, or replaced by the BPE model after a warning. Several names share one
 * model type; for example "GPT2Tokenizer" and "LlamaTokenizer" both build BPETokenizer.
 */
#include "Keelward/Tokenizers/TokenizerModel.h"

#include <functional>
#include <iostream>
#include <map>

#include "Keelward/Tokenizers/BPETokenizer.h"
#include "Keelward/Tokenizers/BertTokenizer.h"
#include "Keelward/Tokenizers/TokenizerError.h"
#include "Keelward/Tokenizers/UnigramTokenizer.h"

namespace keelward::TokenizerModel {

namespace {

using Factory = std::function<std::unique_ptr<TokenizingModel>(const Config&, const Config&, const AddedTokens&)>;

// A factory that forwards the configuration, the tokenizer data and the added tokens to Model's
// constructor.
template <class Model>
Factory make() {
  return [](const Config& c, const Config& d, const AddedTokens& a) { return std::make_unique<Model>(c, d, a); };
}

// A function-local static, built once on the first lookup and shared by every later call.
const std::map<std::string, Factory, std::less<>>& registry() {
  static const std::map<std::string, Factory, std::less<>> table{
      {"BertTokenizer", make<BertTokenizer>()},       {"CodeGenTokenizer", make<BPETokenizer>()},
      {"CodeLlamaTokenizer", make<BPETokenizer>()},   {"CohereTokenizer", make<BPETokenizer>()},
      {"DistilbertTokenizer", make<BertTokenizer>()}, {"DistilBertTokenizer", make<BertTokenizer>()},
      {"FalconTokenizer", make<BPETokenizer>()},      {"GemmaTokenizer", make<BPETokenizer>()},
      {"GPT2Tokenizer", make<BPETokenizer>()},        {"LlamaTokenizer", make<BPETokenizer>()},
      {"RobertaTokenizer", make<BPETokenizer>()},     {"T5Tokenizer", make<T5Tokenizer>()},
      {"TokenizersBackend", make<BPETokenizer>()},    {"PreTrainedTokenizer", make<BPETokenizer>()},
      {"Qwen2Tokenizer", make<BPETokenizer>()},       {"WhisperTokenizer", make<BPETokenizer>()},
      {"XLMRobertaTokenizer", make<UnigramTokenizer>()},
  };
  return table;
}

} // namespace

std::string withoutFast(std::string name) {
  // The search resumes where the erase happened, so "GPT2TokenizerFast" becomes "GPT2Tokenizer".
  // In "FaFastst", the "Fast" that the erase forms at offset 0 is kept.
  for (std::size_t at = name.find("Fast"); at != std::string::npos; at = name.find("Fast", at)) name.erase(at, 4);
  return name;
}

// Sends the fallback warning to standard output.
std::unique_ptr<TokenizingModel> from(const Config& tokenizerConfig, const Config& tokenizerData,
                                      const AddedTokens& addedTokens, bool strict) {
  return from(tokenizerConfig, tokenizerData, addedTokens, strict, std::cout);
}

std::unique_ptr<TokenizingModel> from(const Config& tokenizerConfig, const Config& tokenizerData,
                                      const AddedTokens& addedTokens, bool strict, std::ostream& warnings) {
  auto className = tokenizerConfig["tokenizerClass"].string();
  if (!className) throw TokenizerError::missingTokenizerClassInConfig();
  std::string name = withoutFast(*className);
  const auto& table = registry();
  if (auto it = table.find(name); it != table.end()) return it->second(tokenizerConfig, tokenizerData, addedTokens);
  // The error carries the stripped name, not the configured one.
  if (strict) throw TokenizerError::unsupportedTokenizer(name);
  // std::endl flushes, so the line is written before the fallback model is built.
  warnings << "Warning: Tokenizer model class " << name
           << " is not registered, falling back to a standard BPE implementation." << std::endl;
  return std::make_unique<BPETokenizer>(tokenizerConfig, tokenizerData, addedTokens);
}

} // namespace keelward::TokenizerModel
