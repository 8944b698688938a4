#pragma once
// Small Unicode helpers shared by the cleanup stages, the caret context and the
// history: UTF-8 code points and user-perceived characters, character properties,
// full case mapping in the root locale, and the word list and word key of the stages.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace voxelle::textunits {

// The code point at `pos` of UTF-8 text and the position after it; malformed bytes
// read as U+FFFD, one byte at a time.
char32_t decodeAt(std::string_view text, std::size_t& pos);
// The first and last code points of a non-empty text.
char32_t firstCodePoint(std::string_view text);
char32_t lastCodePoint(std::string_view text);
void appendCodePoint(std::string& out, char32_t c);

bool isAlphabetic(char32_t c);
bool isWhiteSpace(char32_t c);
// General categories Pc, Pd, Ps, Pe, Pi, Pf and Po.
bool isPunctuation(char32_t c);
bool isUppercase(char32_t c);
// White space of any kind and the line separators U+000A-U+000D, U+0085, U+2028, U+2029.
bool isWhitespaceOrNewline(char32_t c);

// Full case mapping in the root locale (ß → SS).
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
// Full case folding, for case-insensitive comparisons.
std::string caseFolded(std::string_view text);

// Calls `fn` with each extended grapheme cluster of the text, in order.
void forEachCharacter(std::string_view text, const std::function<void(std::string_view)>& fn);
// The extended grapheme clusters of the text.
std::vector<std::string_view> characters(std::string_view text);

// Removes code points matching `pred` from both ends.
std::string_view trim(std::string_view text, bool (*pred)(char32_t));

// The text split at U+0020, empty pieces dropped.
std::vector<std::string_view> words(std::string_view text);
// The word with punctuation removed from both ends, lowercased.
std::string wordKey(std::string_view word);

std::string join(const std::vector<std::string_view>& pieces, std::string_view separator);

}  // namespace voxelle::textunits
