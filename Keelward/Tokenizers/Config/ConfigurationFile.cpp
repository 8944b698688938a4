/*
 * Reads one tokenizer or configuration file from disk under a size bound and parses it as a JSON
 * object. readConfigurationFile turns each platform read failure into a FileReadError whose
 * message names only the file's last path component. configuration calls it, then turns parse
 * failures into HubClientError.
 */
#include "Keelward/Tokenizers/Config/ConfigurationFile.h"

#include <new>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Keelward/Tokenizers/Config/HubClientError.h"
#include "Platform/Core/BoundedJson.h"
#include "Platform/Core/RegularFile.h"

namespace keelward {

std::string readConfigurationFile(const std::filesystem::path& file) {
  // Only the last path component goes into the messages, so /a/b/tokenizer.json is reported as
  // “tokenizer.json”.
  const std::string name = file.filename().string();
  try {
    return platform::readRegularFile(file, {maxConfigurationFileBytes, "a tokenizer or configuration file"});
  } catch (const platform::FileReadError& e) {
    switch (e.kind()) {
      case platform::FileReadError::Kind::tooLarge:
        throw FileReadError("The file “" + name + "” couldn’t be read: it holds " + std::to_string(e.size()) +
                            " bytes, more than the " + std::to_string(maxConfigurationFileBytes) +
                            " of the largest tokenizer or configuration file.");
      case platform::FileReadError::Kind::notRegular:
        throw FileReadError("The file “" + name + "” couldn’t be read: " + e.reason() + ".");
      case platform::FileReadError::Kind::missing:
      case platform::FileReadError::Kind::unreadable:
        // A loop of symbolic links gets its own sentence, whether it came as missing or as
        // unreadable.
        if (e.code() == std::errc::too_many_symbolic_link_levels)
          throw FileReadError("The file “" + name + "” couldn’t be opened: it is a symbolic link in a loop of links.");
        // A missing file, or any failure while opening, is reported as “couldn’t be opened”. An
        // unreadable file that failed after opening falls through to the “couldn’t be read”
        // message below.
        if (e.kind() == platform::FileReadError::Kind::missing || e.inOpen())
          throw FileReadError("The file “" + name + "” couldn’t be opened: " + e.code().message());
        break;
    }
    throw FileReadError("The file “" + name + "” couldn’t be read: " + e.code().message() + ".");
  }
}

Config configuration(const std::filesystem::path& fileUrl) {
  const std::string bytes = readConfigurationFile(fileUrl);
  Config config;
  const std::string url = "file://" + fileUrl.string();
  try {
    // Each parse failure (bounds, JSON syntax or memory) becomes a jsonSerialization error
    // carrying the URL. Read failures are not caught here and leave as FileReadError.
    config = Config::parse(bytes);
  } catch (const platform::JsonBoundsError& e) {
    // JSON, perhaps, but more of it than any tokenizer file holds.
    throw HubClientError(HubClientError::Kind::jsonSerialization,
                         "JSON Serialization failed for " + url + ": " + e.what() + ".", url);
  } catch (const nlohmann::json::exception&) {
    throw HubClientError(HubClientError::Kind::jsonSerialization,
                         "JSON Serialization failed for " + url +
                             ". Please verify that you have set the HF_TOKEN environment variable.",
                         url);
  } catch (const std::bad_alloc&) {
    throw HubClientError(HubClientError::Kind::jsonSerialization,
                         "JSON Serialization failed for " + url + ": there is not enough memory to hold its values.",
                         url);
  }
  // Valid JSON whose top level is an array, string or number is refused with a bare parse error
  // that has no URL.
  if (config.kind() != Config::Kind::dictionary) throw HubClientError(HubClientError::Kind::parse);
  return config;
}

} // namespace keelward
