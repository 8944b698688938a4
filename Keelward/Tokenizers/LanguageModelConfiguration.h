#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "Keelward/Tokenizers/Config/Config.h"

namespace keelward {

class HubApiWrapper;

// The parsed file set of a tokenizer.
struct Configurations {
  std::optional<Config> modelConfig;     // config.json
  std::optional<Config> tokenizerConfig; // tokenizer_config.json, chat template folded in
  Config tokenizerData;                  // tokenizer.json
};

// A model's tokenizer file set, read once when the object is made; every read gives the
// one outcome (the record, or the load's error rethrown).
class LanguageModelConfigurationFromHub {
public:
  // The file names of the set, in the order they are requested.
  static const char* const fileNames[5];

  // Brings the set of a model repository (revision, usually "main") into the hub client's
  // cache (offline: what the cache holds) and reads it. A transfer failure becomes
  // HubClientError::networkError carrying the platform's error; the hub client's own
  // errors (status codes, offline mode, cache integrity) and the folder read's pass unchanged.
  LanguageModelConfigurationFromHub(const std::string& modelName, const std::string& revision,
                                    const HubApiWrapper& hubApi);
  // Reads the set from a local folder (no network).
  explicit LanguageModelConfigurationFromHub(const std::filesystem::path& modelFolder);

  // Throws HubClientError: configurationMissing without "tokenizer.json", the
  // configuration reader's errors unchanged, fileSystemError for a file that cannot be read.
  static Configurations loadConfig(const std::filesystem::path& modelFolder);

  const Configurations& configurations() const;
  // The tokenizer configuration; when it names no class, one made from config.json's model type.
  std::optional<Config> tokenizerConfig() const;
  std::optional<std::string> modelType() const;
  const Config& tokenizerData() const { return configurations().tokenizerData; }

private:
  std::optional<Configurations> result_;
  std::exception_ptr error_;
};

// "llama" -> "LlamaTokenizer": each word capitalised, then "Tokenizer".
std::string tokenizerClassForModelType(const std::string& modelType);

} // namespace keelward
