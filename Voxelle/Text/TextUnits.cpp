/*
 * Provides the UTF-8 text primitives shared by the cleanup stages: code point decoding and
 * encoding, character classes, case mapping, grapheme splitting, trimming and word splitting,
 * built on ICU. Case mapping, grapheme splitting and the classifiers take a fast path for ASCII
 * and hand other text to ICU. Decoding maps ill-formed UTF-8 to U+FFFD. The root case map and the
 * per-thread grapheme iterator are created on first use. Returned string_views point into the
 * caller's text and are valid only while it lives.
 */
#include "Voxelle/Text/TextUnits.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>

namespace voxelle::textunits {

namespace {

bool isAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// Opened once with the root locale "", so mapping does not depend on the user's language. If
// opening throws, the static stays uninitialised and the next call tries again.
const UCaseMap* rootCaseMap() {
    static const UCaseMap* map = [] {
        UErrorCode ec = U_ZERO_ERROR;
        UCaseMap* m = ucasemap_open("", 0, &ec);
        if (U_FAILURE(ec)) throw std::runtime_error("case mapping unavailable");
        return m;
    }();
    return map;
}

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string mapCase(std::string_view text, CaseFunction fn) {
    // Eight spare bytes absorb small growth. A longer result reports overflow with the needed
    // length n, and the second call gets exactly n bytes. With no room for a terminating NUL, ICU
    // reports only a warning, which U_FAILURE does not count as failure.
    std::string out(text.size() + 8, '\0');
    UErrorCode ec = U_ZERO_ERROR;
    int32_t n = fn(rootCaseMap(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                   static_cast<int32_t>(text.size()), &ec);
    if (ec == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n), '\0');
        ec = U_ZERO_ERROR;
        n = fn(rootCaseMap(), out.data(), n, text.data(), static_cast<int32_t>(text.size()), &ec);
    }
    // On any other failure the input comes back unchanged instead of an error.
    if (U_FAILURE(ec)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

int32_t foldCase(const UCaseMap* map, char* dest, int32_t destCapacity, const char* src, int32_t srcLength,
                 UErrorCode* ec) {
    return ucasemap_utf8FoldCase(map, dest, destCapacity, src, srcLength, ec);
}

icu::BreakIterator& graphemeIterator() {
    // thread_local because a break iterator holds the text it walks; each thread gets its own
    // iterator on its first call.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode ec = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), ec));
        if (U_FAILURE(ec) || !it) throw std::runtime_error("character boundaries unavailable");
        return it;
    }();
    return *iterator;
}

}  // namespace

// pos is a byte offset and must be below text.size(). It is advanced past the decoded code point,
// or past an ill-formed sequence, which yields U+FFFD.
char32_t decodeAt(std::string_view text, std::size_t& pos) {
    UChar32 c = 0;
    int32_t i = static_cast<int32_t>(pos);
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    pos = static_cast<std::size_t>(i);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// 0 stands for empty text, so empty text and text starting with U+0000 give the same result.
char32_t firstCodePoint(std::string_view text) {
    std::size_t pos = 0;
    return text.empty() ? 0 : decodeAt(text, pos);
}

char32_t lastCodePoint(std::string_view text) {
    if (text.empty()) return 0;
    int32_t i = static_cast<int32_t>(text.size());
    UChar32 c = 0;
    // U8_PREV steps back from the end of the text and never goes before byte 0.
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void appendCodePoint(std::string& out, char32_t c) {
    uint8_t buf[4];
    int32_t n = 0;
    UBool error = false;
    // U8_APPEND sets error for a surrogate or a value above U+10FFFF; such values are written as
    // the bytes of U+FFFD.
    U8_APPEND(buf, n, 4, static_cast<UChar32>(c), error);
    if (error) {
        out += "\xEF\xBF\xBD";
        return;
    }
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool isAlphabetic(char32_t c) {
    // In the ASCII range only the letters a-z and A-Z count.
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool isWhiteSpace(char32_t c) {
    // In the ASCII range: space, plus tab, line feed, vertical tab, form feed and carriage return.
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// Any Unicode P category; symbols such as "$" or "+" do not count.
bool isPunctuation(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0; }

bool isUppercase(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool isWhitespaceOrNewline(char32_t c) {
    return isWhiteSpace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string lowercased(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& ch : out)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        return out;
    }
    return mapCase(text, ucasemap_utf8ToLower);
}

std::string uppercased(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& ch : out)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        return out;
    }
    return mapCase(text, ucasemap_utf8ToUpper);
}

std::string caseFolded(std::string_view text) {
    if (isAscii(text)) return lowercased(text);
    return mapCase(text, foldCase);
}

// Splits into grapheme clusters, so "e" plus a combining accent, or an emoji sequence, is one
// entry.
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    if (text.empty()) return out;
    if (isAscii(text)) {
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            // In ASCII text only CR LF forms a two-byte character, as the grapheme rules require.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                out.push_back(text.substr(i, 2));
                ++i;
            } else {
                out.push_back(text.substr(i, 1));
            }
        }
        return out;
    }
    UErrorCode ec = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &ec);
    if (U_FAILURE(ec)) throw std::runtime_error("cannot read text");
    auto& it = graphemeIterator();
    it.setText(ut, ec);
    if (U_SUCCESS(ec)) {
        int32_t start = it.first();
        for (int32_t end = it.next(); end != icu::BreakIterator::DONE; start = end, end = it.next())
            out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
    utext_close(ut);
    // The UText is closed before any setText failure is thrown, so it is released on both paths.
    if (U_FAILURE(ec)) throw std::runtime_error("cannot read text");
    return out;
}

void forEachCharacter(std::string_view text, const std::function<void(std::string_view)>& fn) {
    for (auto c : characters(text)) fn(c);
}

// Strips code points that match pred from both ends, and returns an empty view when all of them
// match.
std::string_view trim(std::string_view text, bool (*pred)(char32_t)) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!pred(decodeAt(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        int32_t i = static_cast<int32_t>(end);
        UChar32 c = 0;
        // The backward scan is bounded by begin, so it never re-reads bytes already trimmed from
        // the front.
        U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(begin), i, c);
        if (!pred(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c))) break;
        end = static_cast<std::size_t>(i);
    }
    return text.substr(begin, end - begin);
}

// Splits only on ASCII spaces and drops empty pieces: "  a  b " gives "a" and "b".
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// Example: "Comma," gives "comma".
std::string wordKey(std::string_view word) { return lowercased(trim(word, isPunctuation)); }

std::string join(const std::vector<std::string_view>& pieces, std::string_view separator) {
    std::string out;
    std::size_t total = 0;
    // Counts one separator per piece, one more than join adds.
    for (auto p : pieces) total += p.size() + separator.size();
    out.reserve(total);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += separator;
        out += pieces[i];
    }
    return out;
}

}  // namespace voxelle::textunits
