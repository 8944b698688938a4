#pragma once
// Trimming UTF-8 text by a test on its code points.
#include <cstdint>
#include <string_view>

#include <unicode/utf8.h>

namespace platform::text {

// `text` without the code points at either end for which `strip(c)` holds (c a UChar32).
// An ill-formed byte sequence is never stripped: trimming stops where it stands.
template <class Strip>
std::string_view trimmed(std::string_view text, Strip strip) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !strip(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !strip(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace platform::text
