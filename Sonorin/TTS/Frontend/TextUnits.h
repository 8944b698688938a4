#pragma once
// Unicode helpers of the synthesis front ends (internal): characters as extended grapheme
// clusters, the platform's white-space set, and number parsing as the text rules read it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonorin::ttstext {

// Extended grapheme clusters of UTF-8 text, as byte ranges into it.
std::vector<std::string_view> characters(std::string_view text);
// The same, handed one at a time as [begin, end) byte offsets, in order.
void forEachCharacter(std::string_view text, const std::function<void(std::size_t, std::size_t)>& body);
// First scalar of a UTF-8 text (U+FFFD for an invalid or empty start).
char32_t firstScalar(std::string_view text);
// Tab and the Unicode space separators (not line breaks).
bool isBlank(char32_t c);
// Removes blanks from both ends.
std::string_view trimBlanks(std::string_view text);
// Unicode numeric characters (any numeric type), judged by the first scalar.
bool isNumberCharacter(std::string_view character);
bool isLetterCharacter(std::string_view character);
// A signed 64-bit decimal: an optional sign, then ASCII digits only; no overflow.
std::optional<std::int64_t> parseInt(std::string_view text);
// The text in Unicode normalisation form C, so that canonically equivalent texts compare
// equal as keys (invalid UTF-8 bytes become U+FFFD).
std::string nfc(std::string_view text);
// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);
// A whole file's bytes; std::filesystem::filesystem_error when it cannot be read, is no
// regular file (not waited on) or holds more than filebounds::speechResource.
std::string readFile(const std::filesystem::path& path);
// The same, and a filesystem_error (illegal byte sequence) when it is not UTF-8 text.
std::string readUtf8File(const std::filesystem::path& path);
// Simple ASCII lower-casing of words whose meaning is ASCII.
std::string asciiLower(std::string_view text);

}  // namespace sonorin::ttstext
