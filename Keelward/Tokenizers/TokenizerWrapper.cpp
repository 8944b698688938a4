/*
 * Builds a shared tokenizer value from a local folder, a hub repository or an already loaded file
 * set. Each path fails with missingConfig when no tokenizer configuration was loaded.
 */
#include "Keelward/Tokenizers/TokenizerWrapper.h"

#include "Keelward/Tokenizers/PreTrainedTokenizer.h"
#include "Keelward/Tokenizers/TokenizerError.h"
#include "Keelward/Tokenizers/TokenizerModel.h"

namespace keelward::AutoTokenizerWrapper {

TokenizerWrapper fromModelFolder(const std::filesystem::path& modelFolder, bool strict) {
  LanguageModelConfigurationFromHub loaded(modelFolder);
  auto config = loaded.tokenizerConfig();
  if (!config) throw TokenizerError::missingConfig();
  // The folder path skips the lookup by class name and always builds PreTrainedTokenizer.
  return TokenizerWrapper{std::make_shared<PreTrainedTokenizer>(*config, loaded.tokenizerData(), strict)};
}

TokenizerWrapper fromPretrained(const std::string& modelName, const HubApiWrapper& hubApi, bool strict) {
  LanguageModelConfigurationFromHub loaded(modelName, "main", hubApi);
  return fromLoaded(loaded, strict);
}

TokenizerWrapper fromLoaded(const LanguageModelConfigurationFromHub& loaded, bool strict) {
  auto config = loaded.tokenizerConfig();
  if (!config) throw TokenizerError::missingConfig();
  const Config& data = loaded.tokenizerData();
  std::string className;
  // Without a class name, the empty string is passed on; otherwise the name first loses every
  // "Fast".
  if (auto name = (*config)["tokenizerClass"].string()) className = TokenizerModel::withoutFast(*name);
  return TokenizerWrapper{PreTrainedTokenizerClasses::make(className, *config, data, strict)};
}

} // namespace keelward::AutoTokenizerWrapper
