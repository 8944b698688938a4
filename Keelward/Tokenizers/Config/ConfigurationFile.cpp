#include "Keelward/Tokenizers/Config/ConfigurationFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Keelward/Tokenizers/Config/HubClientError.h"

namespace keelward {

std::string readConfigurationFile(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  std::ifstream in(file, std::ios::binary);
  if (!in) throw FileReadError("The file “" + name + "” couldn’t be opened: " + std::strerror(errno));
  const auto tooLarge = [&](std::uintmax_t size) {
    return FileReadError("The file “" + name + "” couldn’t be read: it holds " + std::to_string(size) +
                         " bytes, more than the " + std::to_string(maxConfigurationFileBytes) +
                         " of the largest tokenizer or configuration file.");
  };
  // Its size is known before anything is read; one that grows meanwhile stops at the limit.
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (!ec && size > maxConfigurationFileBytes) throw tooLarge(size);
  std::string bytes;
  if (!ec) bytes.reserve(static_cast<std::size_t>(size));
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > maxConfigurationFileBytes) throw tooLarge(bytes.size());
  }
  if (in.bad()) throw FileReadError("The file “" + name + "” couldn’t be read.");
  return bytes;
}

Config configuration(const std::filesystem::path& fileUrl) {
  const std::string bytes = readConfigurationFile(fileUrl);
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
