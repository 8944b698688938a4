#include "Sonorin/ASR/Additional/TextAndArrays.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace sonorin::additional {

platform::ml::MultiArray int32Scalar(std::int32_t v, bool matrix) {
    platform::ml::MultiArray array(matrix ? platform::ml::Shape{1, 1} : platform::ml::Shape{1},
                                   platform::ml::MultiArrayDataType::int32);
    array.data<std::int32_t>()[0] = v;
    return array;
}

std::string wordBoundariesToSpaces(const std::string& text) {
    std::string spaced;
    spaced.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, "\xE2\x96\x81") == 0) {
            spaced += ' ';
            i += 3;
        } else {
            spaced += text[i++];
        }
    }
    return spaced;
}

namespace {
bool isHorizontalSpace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }
}  // namespace

std::string trimHorizontalSpace(const std::string& text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !isHorizontalSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, 0, previous, c);
        if (c < 0 || !isHorizontalSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace sonorin::additional
