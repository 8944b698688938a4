/*
 * Text helpers for vocabulary matching, working on UTF-8 through ICU: case mapping, NFKC,
 * diacritic folding, code point decoding, character classes, trimming, splitting and joining. Most
 * entry points first check for pure ASCII and skip the UTF-16 round trip whenever the answer is
 * known without it. When ICU reports a failure, the normalising helpers return the input unchanged
 * rather than throwing. foldingChanges builds on foldDiacritics and the ICU normalizers to answer
 * "would folding change this?" without folding a long text in one piece.
 */
#include "Sonorin/ASR/Vocabulary/VocabularyText.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "Platform/Text/Trimming.h"
#include "Sonorin/Shared/StringUtils.h"

namespace sonorin::vocabularytext {

namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Gate for the fast paths; an empty text counts as ASCII.
bool isAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// `instance` fetches the normalizer so one routine serves any form; any ICU error, at lookup or
// while normalising, yields the input unchanged.
std::string normalize(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&)) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = instance(status);
    if (U_FAILURE(status) || !n) return std::string(text);
    const icu::UnicodeString source = fromUtf8(text);
    icu::UnicodeString result = n->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    return toUtf8(result);
}

const icu::Normalizer2* nfkcInstance(UErrorCode& status) { return icu::Normalizer2::getNFKCInstance(status); }

}  // namespace

std::string lowercased(std::string_view text) {
    // For ASCII, the root-locale lowercase mapping only moves A–Z, so a byte loop gives the same
    // result as ICU.
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString s = fromUtf8(text);
    s.toLower(icu::Locale::getRoot());
    return toUtf8(s);
}

std::string uppercased(std::string_view text) {
    icu::UnicodeString s = fromUtf8(text);
    s.toUpper(icu::Locale::getRoot());
    return toUtf8(s);
}

std::string nfkc(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    return normalize(text, nfkcInstance);
}

// NFD splits a precomposed letter into base plus combining marks, the Mn marks are dropped, and
// NFC recomposes what is left, e.g. "Café" becomes "Cafe".
std::string foldDiacritics(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // `status` is shared by both lookups, so a failure of either one is caught here.
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString decomposed = nfd->normalize(fromUtf8(text), status);
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString kept;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
        i += U16_LENGTH(c);
    }
    icu::UnicodeString composed = nfc->normalize(kept, status);
    // If recomposition fails, the decomposed text without marks is still returned.
    if (U_FAILURE(status)) return toUtf8(kept);
    return toUtf8(composed);
}

namespace {

// True when folding a text that goes on with `c` is folding what stands before it, then
// folding the rest: the decomposition breaks before `c`, and what `c` decomposes to
// starts with a character that is not removed and composes with nothing before it.
bool foldsApartBefore(UChar32 c, const icu::Normalizer2& nfd, const icu::Normalizer2& nfc) {
    // ASCII never decomposes or combines, so a cut before it is always possible.
    if (c < 0x80) return true;
    if (!nfd.hasBoundaryBefore(c)) return false;
    UChar32 first = c;
    icu::UnicodeString decomposition;
    if (nfd.getDecomposition(c, decomposition) && !decomposition.isEmpty()) first = decomposition.char32At(0);
    return u_charType(first) != U_NON_SPACING_MARK && nfc.hasBoundaryBefore(first);
}

}  // namespace

// Each piece is folded on its own, and the result must match the text at `matched`, the running
// end of what has been re-spelled so far; the first mismatch means folding changes the text.
bool foldingChanges(std::string_view text, std::size_t pieceBytes) {
    if (isAscii(text)) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // Without the normalizers no safe cut points are known, so the whole text is folded once.
    if (U_FAILURE(status)) return foldDiacritics(text) != text;
    // The folded pieces, one after the other, must spell the text again.
    std::size_t matched = 0;
    const auto fold = [&](std::string_view piece) {
        const std::string folded = foldDiacritics(piece);
        if (text.compare(matched, folded.size(), folded) != 0) return false;
        matched += folded.size();
        return true;
    };
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    std::size_t start = 0;
    for (int32_t i = 0; i < length;) {
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // A cut needs the current piece to be at least `pieceBytes` long and a well-formed
        // character that folds apart; with 4096, a 10000-byte text splits into two or three
        // pieces.
        if (static_cast<std::size_t>(at) - start >= pieceBytes && c >= 0 && foldsApartBefore(c, *nfd, *nfc)) {
            if (!fold(text.substr(start, static_cast<std::size_t>(at) - start))) return true;
            start = static_cast<std::size_t>(at);
        }
    }
    if (!fold(text.substr(start))) return true;
    // A piece may fold shorter yet still match a prefix of the text, so the total length matched
    // must also reach the end.
    return matched != text.size();
}

// U8_NEXT yields a negative code point for an ill-formed sequence; the empty text is valid.
bool isValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::vector<char32_t> codePoints(std::string_view text) {
    std::vector<char32_t> out;
    // Every code point takes at least one byte, so the byte count bounds the result.
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

void appendUtf8(std::string& out, char32_t c) {
    uint8_t buffer[4];
    int32_t n = 0;
    UBool error = false;
    // U8_APPEND flags surrogates and values above U+10FFFF; for those nothing is appended.
    U8_APPEND(buffer, n, 4, static_cast<UChar32>(c), error);
    if (error) return;
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

std::size_t characterCount(std::string_view text) {
    // In ASCII, the only multi-byte grapheme cluster is CR LF, so each such pair counts once:
    // "a\r\nb" gives 3.
    if (isAscii(text)) {
        std::size_t n = text.size();
        for (std::size_t i = 0; i + 1 < text.size(); ++i)
            if (text[i] == '\r' && text[i + 1] == '\n') --n;
        return n;
    }
    return StringUtils::graphemeKeys(text).size();
}

bool isWhitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Line breaks are not blanks, so trimBlanks keeps a trailing newline that
// trimWhitespaceAndNewlines would remove.
bool isBlank(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

bool isLetterMarkOrNumber(char32_t c) {
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isLetterOrMark(char32_t c) {
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

bool isUpper(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }
bool isLower(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }
bool isDecimalDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

std::string trimWhitespaceAndNewlines(std::string_view text) {
    return std::string(platform::text::trimmed(text, isWhitespace));
}
std::string trimBlanks(std::string_view text) { return std::string(platform::text::trimmed(text, isBlank)); }

// Only U+0020 separates; runs of spaces and leading or trailing spaces give no empty pieces, so "a
// b " yields ["a", "b"] and an empty text yields nothing.
std::vector<std::string> splitSpaces(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find(' ', start);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > start) out.emplace_back(text.substr(start, stop - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// Empty parts are kept, so they still contribute their separators.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace sonorin::vocabularytext
