#include "Keelward/Tokenizers/Config/ConfigurationFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Keelward/Tokenizers/Config/HubClientError.h"

namespace keelward {

Config configuration(const std::filesystem::path& fileUrl) {
  std::ifstream in(fileUrl, std::ios::binary);
  if (!in) throw FileReadError(std::string("The file “") + fileUrl.filename().string() + "” couldn’t be opened: " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw FileReadError(std::string("The file “") + fileUrl.filename().string() + "” couldn’t be read.");
  Config config;
  try {
    config = Config::parse(bytes);
  } catch (const nlohmann::json::exception&) {
    const std::string url = "file://" + fileUrl.string();
    throw HubClientError(HubClientError::Kind::jsonSerialization,
                         "JSON Serialization failed for " + url +
                             ". Please verify that you have set the HF_TOKEN environment variable.",
                         url);
  }
  if (config.kind() != Config::Kind::dictionary) throw HubClientError(HubClientError::Kind::parse);
  return config;
}

} // namespace keelward
