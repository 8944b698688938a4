#pragma once
// Reading the vocabulary files of transducer model sets: a JSON list of pieces (id =
// index from 0) or a JSON object from decimal token ids to pieces (other keys skipped).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Sonorin/ASR/Offline/Vocabulary.h"

namespace sonorin::vocabularyfile {

// The whole file; platform::FileReadError naming it when it cannot be read, is no regular
// file or holds more than any vocabulary (filebounds::vocabulary).
std::string readBytes(const std::filesystem::path& path);
// The vocabulary of either shape; none for another top level (a list holding
// non-strings, an object with a non-string value, a scalar). Throws
// std::invalid_argument with the parser's message for text that is not JSON, and
// platform::JsonBoundsError for text that nests deeper or holds more pieces than any
// vocabulary (filebounds::vocabularyJson), naming `file` (the file the bytes were read
// from) when one is given.
std::optional<Vocabulary> parse(std::string_view bytes, const std::filesystem::path& file = {});
// The vocabulary of a parsed document, as parse() reads it.
std::optional<Vocabulary> fromJson(const nlohmann::json& json);
// True when anything (even a broken link) exists at the path.
bool existsAt(const std::filesystem::path& path);

}  // namespace sonorin::vocabularyfile
