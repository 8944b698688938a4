/*
 * Helpers that turn vocabulary pieces into text and test or trim white space, using ICU character
 * classes and the platform trimming routine.
 */
#include "Sonorin/ASR/Offline/OfflineText.h"

#include <cstdint>

#include <unicode/uchar.h>

#include "Platform/Text/Trimming.h"

namespace sonorin::offlinetext {

namespace {

bool isWhitespace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

bool isNewline(UChar32 c) {
    // Line breaks are LF, VT, FF and CR, NEL, and the Unicode line and paragraph separators.
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string replaceWordBoundaries(std::string_view piece) {
    std::string out;
    out.reserve(piece.size());
    std::size_t i = 0;
    while (i < piece.size()) {
        // Bytes outside the boundary sequence are copied singly, so other multibyte characters
        // pass through intact.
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
    return std::string(platform::text::trimmed(text, isWhitespace));
}

bool isBlank(std::string_view text) {
    return platform::text::trimmed(text, [](UChar32 c) { return isWhitespace(c) || isNewline(c); }).empty();
}

}  // namespace sonorin::offlinetext
