#include "Keelward/Tokenizers/LanguageModelConfiguration.h"

#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Keelward/Hub/HubApi.h"
#include "Keelward/Tokenizers/Config/ConfigurationFile.h"
#include "Keelward/Tokenizers/Config/HubClientError.h"
#include "Keelward/Tokenizers/Config/Unicode.h"
#include "Platform/Net/HttpSession.h"

namespace keelward {

const char* const LanguageModelConfigurationFromHub::fileNames[5] = {
    "config.json", "tokenizer_config.json", "chat_template.jinja", "chat_template.json", "tokenizer.json"};

namespace {

// Whether there is something at the path for the load to read: anything but nothing (a
// dangling link is nothing). What cannot even be looked at (a link in a loop of links, a
// folder that may not be searched) is there too, so that the read says what is wrong with
// it rather than the load calling it missing.
bool fileExists(const std::filesystem::path& p) {
  std::error_code ec;
  const auto status = std::filesystem::status(p, ec);
  if (!ec) return status.type() != std::filesystem::file_type::not_found;
  return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
}

Config readRequired(const std::filesystem::path& file) {
  try {
    return configuration(file);
  } catch (const HubClientError&) {
    throw;
  } catch (const nlohmann::json::exception& e) {
    throw HubClientError(HubClientError::Kind::parseError, std::string("Invalid JSON format: ") + e.what());
  } catch (const std::exception& e) {
    throw HubClientError(HubClientError::Kind::fileSystemError, e.what());
  }
}

// A text file that cannot be read (or is larger than any file of the set) is no text.
std::optional<std::string> readText(const std::filesystem::path& file) {
  std::string bytes;
  try {
    bytes = readConfigurationFile(file);
  } catch (const FileReadError&) {
    return std::nullopt;
  }
  if (unicode::repairUtf8(bytes) != bytes) return std::nullopt; // not UTF-8 text
  return bytes;
}

} // namespace

std::string tokenizerClassForModelType(const std::string& modelType) {
  // Words are cut at anything that is not a letter or digit; each is capitalised.
  std::string out;
  bool startOfWord = true;
  for (std::size_t i = 0; i < modelType.size();) {
    std::size_t start = i;
    char32_t c = unicode::nextCodePoint(modelType, i);
    std::string ch = modelType.substr(start, i - start);
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
    if (!alnum) {
      out += ch;
      startOfWord = true;
      continue;
    }
    if (startOfWord) {
      if (c >= 'a' && c <= 'z') ch[0] = static_cast<char>(ch[0] - 'a' + 'A');
      startOfWord = false;
    } else {
      ch = unicode::lowercased(ch);
    }
    out += ch;
  }
  return out + "Tokenizer";
}

LanguageModelConfigurationFromHub::LanguageModelConfigurationFromHub(const std::string& modelName,
                                                                     const std::string& revision,
                                                                     const HubApiWrapper& hubApi) {
  try {
    try {
      const std::vector<std::string> globs(std::begin(fileNames), std::end(fileNames));
      const auto folder = hubApi.impl.snapshot(Repo{modelName, RepoType::models}, revision, globs);
      result_ = loadConfig(folder);
    } catch (const platform::HttpError& e) {
      // Lost or absent connections and every other transfer failure alike: no failure of
      // the transfer layer here says that the repository itself is missing.
      throw HubClientError(HubClientError::Kind::networkError, e, std::current_exception());
    }
  } catch (...) {
    error_ = std::current_exception();
  }
}

LanguageModelConfigurationFromHub::LanguageModelConfigurationFromHub(const std::filesystem::path& modelFolder) {
  try {
    result_ = loadConfig(modelFolder);
  } catch (...) {
    error_ = std::current_exception();
  }
}

Configurations LanguageModelConfigurationFromHub::loadConfig(const std::filesystem::path& folder) {
  Configurations c;
  if (fileExists(folder / "config.json")) c.modelConfig = readRequired(folder / "config.json");
  if (!fileExists(folder / "tokenizer.json"))
    throw HubClientError(HubClientError::Kind::configurationMissing, "tokenizer.json");
  c.tokenizerData = readRequired(folder / "tokenizer.json");
  if (fileExists(folder / "tokenizer_config.json")) c.tokenizerConfig = readRequired(folder / "tokenizer_config.json");

  std::optional<std::string> chatTemplate;
  if (fileExists(folder / "chat_template.jinja")) {
    chatTemplate = readText(folder / "chat_template.jinja");
  } else if (fileExists(folder / "chat_template.json")) {
    try {
      chatTemplate = configuration(folder / "chat_template.json")["chatTemplate"].string();
    } catch (const std::exception&) {
      chatTemplate.reset(); // an unreadable template is no template
    }
  }
  if (chatTemplate) {
    if (c.tokenizerConfig && c.tokenizerConfig->dictionary())
      c.tokenizerConfig = c.tokenizerConfig->with("chat_template", Config(*chatTemplate));
    else
      c.tokenizerConfig = Config::object({{"chat_template", Config(*chatTemplate)}});
  }
  return c;
}

const Configurations& LanguageModelConfigurationFromHub::configurations() const {
  if (error_) std::rethrow_exception(error_);
  return *result_;
}

std::optional<std::string> LanguageModelConfigurationFromHub::modelType() const {
  const auto& c = configurations();
  if (!c.modelConfig) return std::nullopt;
  return (*c.modelConfig)["modelType"].string();
}

std::optional<Config> LanguageModelConfigurationFromHub::tokenizerConfig() const {
  const auto& c = configurations();
  if (!c.tokenizerConfig) return std::nullopt;
  auto className = c.tokenizerConfig->member("tokenizerClass");
  if (className && className->string()) return c.tokenizerConfig;
  auto type = modelType();
  if (!type) return c.tokenizerConfig;
  Config base = c.tokenizerConfig->dictionary() ? *c.tokenizerConfig : Config(Config::Dictionary{});
  return base.with("tokenizer_class", Config(tokenizerClassForModelType(*type)));
}

} // namespace keelward
