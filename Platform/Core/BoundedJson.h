#pragma once
// Parsing JSON whose size is not ours to choose. A byte bound on a file does not bound the
// tree parsed from it (a few bytes of "[]," each become a node of their own, and nested
// brackets make deep recursion): the parse here refuses values that nest deeper, or
// number more, than the bounds its caller gives for what the text holds.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Core/RegularFile.h"

namespace platform {

struct JsonBounds {
    // Arrays and objects open inside each other at most this many times (the top-level
    // array or object is the first).
    std::size_t maxDepth = 64;
    // Values of every kind (containers, strings, numbers, ...; keys not counted).
    std::size_t maxValues = std::size_t{1} << 20;
};

// A text past its bounds. what() says which: "JSON values nest deeper than 64 levels",
// "JSON text holds more than 1048576 values" (or, within them, "there is not enough memory
// to hold its values"). It is one of the JSON library's exceptions, so a caller that
// reports the library's errors reports it alike.
class JsonBoundsError : public nlohmann::json::exception {
public:
    explicit JsonBoundsError(const std::string& reason) : nlohmann::json::exception(101, reason.c_str()) {}
};

// The one JSON value of `text`, as nlohmann::json::parse gives it (a repeated key keeps its
// last value). Throws the library's nlohmann::json::parse_error for text that is not JSON,
// and JsonBoundsError as soon as the text passes a bound (nothing more is parsed then).
nlohmann::json parseBoundedJson(std::string_view text, const JsonBounds& bounds);

// The JSON value of a regular file within `bound` (readRegularFile), parsed within
// `bounds`: throws FileReadError, the library's parse_error unchanged, or JsonBoundsError
// whose what() begins with the file's path ("/…/metadata.json: JSON values nest ...").
nlohmann::json readBoundedJsonFile(const std::filesystem::path& file, const FileBound& bound, const JsonBounds& bounds);

}  // namespace platform
