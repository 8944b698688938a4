#pragma once
// Unicode helpers of vocabulary boosting (ICU underneath), on UTF-8 text.
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace sonorin::vocabularytext {

// The word boundary of the CTC vocabularies: "▁" (U+2581).
inline constexpr std::string_view kWordBoundary = "\xE2\x96\x81";
// The log score of what cannot happen.
inline constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Full Unicode lowercase mapping, independent of locale (ß stays, İ → i̇).
std::string lowercased(std::string_view text);
// Full Unicode uppercase mapping of the text (ß → SS).
std::string uppercased(std::string_view text);
// Normalisation form KC.
std::string nfkc(std::string_view text);
// Diacritics removed (canonical decomposition without nonspacing marks, recomposed).
std::string foldDiacritics(std::string_view text);
// Whether foldDiacritics(text) differs from the text. It is worked out piece by piece
// (pieces of about `pieceBytes`, cut before characters where folding the whole is folding
// the pieces one after the other), so that a long text costs a few copies of a piece
// rather than of itself.
bool foldingChanges(std::string_view text, std::size_t pieceBytes = 4096);

bool isValidUtf8(std::string_view text);
// The code points of a UTF-8 text (invalid bytes read as U+FFFD).
std::vector<char32_t> codePoints(std::string_view text);
void appendUtf8(std::string& out, char32_t c);

// Characters as a person sees them (extended grapheme clusters).
std::size_t characterCount(std::string_view text);

// Unicode White_Space property.
bool isWhitespace(char32_t c);
// Zs or the tab: Foundation's "whitespaces".
bool isBlank(char32_t c);
// Letters, marks and numbers (general categories L, M, N).
bool isLetterMarkOrNumber(char32_t c);
bool isLetterOrMark(char32_t c);
bool isUpper(char32_t c);
bool isLower(char32_t c);
bool isDecimalDigit(char32_t c);

// Trims White_Space characters (spaces, tabs and line breaks) at both ends.
std::string trimWhitespaceAndNewlines(std::string_view text);
// Trims Zs and the tab at both ends.
std::string trimBlanks(std::string_view text);
// Pieces between single spaces, empty pieces dropped.
std::vector<std::string> splitSpaces(std::string_view text);
std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace sonorin::vocabularytext
