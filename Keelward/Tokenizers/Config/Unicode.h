#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Unicode services over UTF-8 text, all through ICU. Byte offsets are offsets into the
// UTF-8 text; invalid bytes read as U+FFFD wherever code points are decoded.
namespace keelward::unicode {

enum class NormalForm { nfc, nfd, nfkc, nfkd };

// Offsets of every grapheme-cluster boundary (extended clusters), 0 and the size included.
std::vector<std::size_t> graphemeBoundaries(std::string_view text);
std::vector<std::string> graphemes(std::string_view text);
std::size_t graphemeCount(std::string_view text);

// Full default (locale-independent) lower-casing.
std::string lowercased(std::string_view text);
std::string normalized(std::string_view text, NormalForm form);

// Decodes the code point starting at `i` and advances `i`; an ill-formed sequence reads as
// U+FFFD and advances over one maximal invalid subpart.
char32_t nextCodePoint(std::string_view text, std::size_t& i);
std::u32string codePoints(std::string_view text);
void appendUtf8(std::string& out, char32_t c);
// The bytes as UTF-8 text, each maximal invalid subpart replaced by one U+FFFD.
std::string repairUtf8(std::string_view bytes);

std::u16string toUtf16(std::string_view text);
std::string fromUtf16(std::u16string_view units);

bool isWhiteSpace(char32_t c);   // the White_Space property
int canonicalCombiningClass(char32_t c); // 0 for starters
bool isUpperOrTitle(char32_t c); // general categories Lu and Lt
bool isPunctuation(char32_t c);  // general categories P*
bool isSpaceSeparator(char32_t c); // Zs
// Control, Format, Surrogate, Private use or Unassigned.
bool isOtherCategory(char32_t c);

// The text as a regular-expression pattern that matches it literally (ICU syntax).
std::string escapeRegex(std::string_view text);

// Whether every byte is ASCII (the common case, which needs no normalisation).
inline bool isAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// A CJK ideograph of the blocks BERT sets apart as words of their own.
inline bool isChineseCharacter(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

} // namespace keelward::unicode
