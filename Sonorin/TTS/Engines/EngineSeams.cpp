/*
 * Detects Han characters in UTF-8 text and gives the engines their shared models root and presence
 * test.
 */
#include "Sonorin/TTS/Engines/EngineSeams.h"

#include <unicode/uscript.h>
#include <unicode/unistr.h>

#include "Sonorin/Shared/TtsCacheDirectory.h"

namespace sonorin {

bool looksLikeHanzi(const std::string& text) {
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    // Walks by code point: char32At reads a surrogate pair whole and U16_LENGTH steps one or two
    // units, so Han ideographs outside the basic plane are found too.
    for (int32_t i = 0; i < u.length();) {
        const UChar32 c = u.char32At(i);
        i += U16_LENGTH(c);
        UErrorCode status = U_ZERO_ERROR;
        if (uscript_getScript(c, &status) == USCRIPT_HAN && U_SUCCESS(status)) return true;
    }
    return false;
}

std::filesystem::path defaultModelsRoot() {
    const std::filesystem::path root = TtsCacheDirectory::ensure() / "Models";
    if (!pathExists(root)) std::filesystem::create_directories(root);
    return root;
}

bool pathExists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace sonorin
