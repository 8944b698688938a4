/*
 * Text helpers for the English phonemizers: grapheme clusters copied into owned strings, a
 * lower-cased, filtered lexicon key built with ICU, and tokens concatenated with no separator.
 */
#include "Sonorin/TTS/Engines/PhonemizerText.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "Sonorin/Shared/StringUtils.h"

namespace sonorin {

std::vector<std::string> graphemeClusters(std::string_view text) {
    const std::vector<std::string_view> clusters = StringUtils::graphemeClusters(text);
    // Each view is copied into a std::string, so the result stays valid after text goes away.
    return {clusters.begin(), clusters.end()};
}

std::string lexiconKey(const std::string& word) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(word);
    // The root locale lower-cases without language-specific rules.
    u.toLower(icu::Locale::getRoot());
    icu::UnicodeString kept;
    for (int32_t i = 0; i < u.length();) {
        const UChar32 c = u.char32At(i);
        // Steps one code point at a time, moving two UTF-16 units for supplementary characters.
        // For example, "Don't!" becomes "don't".
        i += U16_LENGTH(c);
        if (u_isalpha(c) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER || c == '\'') kept.append(c);
    }
    std::string out;
    kept.toUTF8String(out);
    return out;
}

std::string joinedTokens(const std::vector<std::string>& tokens) {
    std::string out;
    for (const auto& t : tokens) out += t;
    return out;
}

}  // namespace sonorin
