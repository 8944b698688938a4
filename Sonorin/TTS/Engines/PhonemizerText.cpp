#include "Sonorin/TTS/Engines/PhonemizerText.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace sonorin {

std::vector<std::string> graphemeClusters(std::string_view text) {
    std::vector<std::string> out;
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    thread_local std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (!it) {
        for (int32_t i = 0; i < u.length();) {
            const UChar32 c = u.char32At(i);
            std::string s;
            icu::UnicodeString(c).toUTF8String(s);
            out.push_back(s);
            i += U16_LENGTH(c);
        }
        return out;
    }
    it->setText(u);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        std::string s;
        icu::UnicodeString(u, start, end - start).toUTF8String(s);
        out.push_back(std::move(s));
    }
    return out;
}

std::string lexiconKey(const std::string& word) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(word);
    u.toLower(icu::Locale::getRoot());
    icu::UnicodeString kept;
    for (int32_t i = 0; i < u.length();) {
        const UChar32 c = u.char32At(i);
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
