#pragma once
// Reading the "metadata.json" of a streaming model folder (internal): exact integers,
// integer lists and the file itself, as the English and the multilingual Nemotron
// configurations read them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sonorin::metadatajson {

// The value as a 64-bit integer when it is one exactly (an integer in range, or a finite
// number with no fraction inside the range); nullopt otherwise.
std::optional<std::int64_t> exactInteger(const nlohmann::json& value);
// The member `key` as an exact integer; nullopt when it is absent or not one.
std::optional<std::int64_t> integerMember(const nlohmann::json& object, const char* key);
// The member `key` as a list of exact integers; nullopt when it is absent, not an array
// or any element is not one.
std::optional<std::vector<std::int64_t>> integerListMember(const nlohmann::json& object, const char* key);
// The file's text. When it cannot be read, the file system's read error passes on
// unchanged (platform::FileReadError, naming the file and saying what is wrong with it:
// "…/metadata.json: it is a folder"), also for a file that is no regular file or holds
// more than any model description (filebounds::modelDescription).
std::string readFile(const std::filesystem::path& url);
// The text's JSON value, as nlohmann::json::parse gives it (its errors pass on), within
// the depth and values of a model description (platform::JsonBoundsError past them).
nlohmann::json parse(const std::string& text);

}  // namespace sonorin::metadatajson
