#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "Keelward/Tokenizers/Config/Config.h"

namespace keelward {

// The reading error of a file: what() is the system's description of the failure.
class FileReadError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Largest file of a tokenizer's set that is read ("tokenizer.json", "tokenizer_config.json",
// "config.json", chat templates): about four times the largest real one (a tokenizer.json of
// some 33 MB).
inline constexpr std::uintmax_t maxConfigurationFileBytes = std::uintmax_t{128} << 20;

// The bytes of one file of a tokenizer's set. A file that cannot be opened or read (a link
// in a loop of links among them), is no regular file (a FIFO or a folder, refused without
// waiting on it), or holds more than maxConfigurationFileBytes (refused before reading it),
// throws FileReadError naming the file.
std::string readConfigurationFile(const std::filesystem::path& file);

// One JSON configuration file of a snapshot as a Config. A file that cannot be read
// (readConfigurationFile) throws FileReadError; bytes that are not JSON throw
// HubClientError::jsonSerialization; a top level that is not an object throws
// HubClientError::parse.
Config configuration(const std::filesystem::path& fileUrl);

} // namespace keelward
