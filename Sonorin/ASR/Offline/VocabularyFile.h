#pragma once
// Reading the vocabulary files of transducer model sets: a JSON list of pieces (id =
// index from 0) or a JSON object from decimal token ids to pieces (other keys skipped).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Sonorin/ASR/Offline/Vocabulary.h"

namespace sonorin::vocabularyfile {

// The whole file; std::system_error when it cannot be read.
std::string readBytes(const std::filesystem::path& path);
// The vocabulary of either shape; none for another top level (a list holding
// non-strings, an object with a non-string value, a scalar). Throws
// std::invalid_argument with the parser's message for text that is not JSON.
std::optional<Vocabulary> parse(std::string_view bytes);
// True when anything (even a broken link) exists at the path.
bool existsAt(const std::filesystem::path& path);

}  // namespace sonorin::vocabularyfile
