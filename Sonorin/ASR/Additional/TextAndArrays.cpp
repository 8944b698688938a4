#include "Sonorin/ASR/Additional/TextAndArrays.h"

#include <unicode/uchar.h>

#include "Platform/Text/Trimming.h"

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
    return std::string(platform::text::trimmed(text, isHorizontalSpace));
}

}  // namespace sonorin::additional
