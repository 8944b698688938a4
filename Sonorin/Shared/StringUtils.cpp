#include "Sonorin/Shared/StringUtils.h"

#include <memory>
#include <string>
#include <unicode/brkiter.h>
#include <unicode/utext.h>

namespace sonorin::StringUtils {

std::vector<std::string_view> graphemeClusters(std::string_view text) {
    std::vector<std::string_view> out;
    if (text.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        utext_close(ut);
        // Without ICU's tables every byte stands alone.
        for (std::size_t i = 0; i < text.size(); ++i) out.push_back(text.substr(i, 1));
        return out;
    }
    it->setText(ut, status);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    utext_close(ut);
    return out;
}

int levenshteinDistance(std::string_view a, std::string_view b) {
    return levenshteinDistance(graphemeClusters(a), graphemeClusters(b));
}

}  // namespace sonorin::StringUtils
