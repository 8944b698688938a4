#include "Sonorin/ASR/Offline/OfflineText.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace sonorin::offlinetext {

namespace {

constexpr std::string_view kWordBoundary = "\u2581";

bool isWhitespace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

bool isNewline(UChar32 c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Byte offsets of the first and one past the last character not matching `skip`.
template <class Skip>
std::pair<std::int32_t, std::int32_t> trimmedRange(std::string_view text, Skip skip) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !skip(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(s, 0, previous, c);
        if (c < 0 || !skip(c)) break;
        end = previous;
    }
    return {begin, end};
}

}  // namespace

std::string replaceWordBoundaries(std::string_view piece) {
    std::string out;
    out.reserve(piece.size());
    std::size_t i = 0;
    while (i < piece.size()) {
        if (piece.compare(i, kWordBoundary.size(), kWordBoundary) == 0) {
            out += ' ';
            i += kWordBoundary.size();
        } else {
            out += piece[i++];
        }
    }
    return out;
}

std::string trimWhitespace(std::string_view text) {
    const auto [begin, end] = trimmedRange(text, isWhitespace);
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

bool isBlank(std::string_view text) {
    const auto [begin, end] = trimmedRange(text, [](UChar32 c) { return isWhitespace(c) || isNewline(c); });
    return begin >= end;
}

}  // namespace sonorin::offlinetext
