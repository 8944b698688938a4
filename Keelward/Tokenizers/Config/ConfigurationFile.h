#pragma once

#include <filesystem>

#include "Keelward/Tokenizers/Config/Config.h"

namespace keelward {

// The reading error of a file: what() is the system's description of the failure.
class FileReadError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One JSON configuration file of a snapshot as a Config. A file that cannot be read throws
// FileReadError; bytes that are not JSON throw HubClientError::jsonSerialization; a top
// level that is not an object throws HubClientError::parse.
Config configuration(const std::filesystem::path& fileUrl);

} // namespace keelward
