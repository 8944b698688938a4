#pragma once
// Language hints and the script filter that keeps a transducer's top-k token choice
// within one alphabet.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonorin {

enum class Script { latin, cyrillic, greek };

enum class Language {
    english, spanish, french, german, italian, portuguese, romanian, dutch, danish, swedish,
    finnish, hungarian, estonian, latvian, lithuanian, maltese, polish, czech, slovak, slovenian,
    croatian, bosnian, russian, ukrainian, belarusian, bulgarian, serbian, greek,
};

// Every language in declaration order.
const std::array<Language, 28>& allLanguages();
// The two-letter code ("en", "es", …).
std::string_view toRaw(Language language);
std::optional<Language> languageFromRaw(std::string_view raw);
Script script(Language language);

namespace TokenLanguageFilter {

// True when every Unicode scalar of the UTF-8 text lies in the script's allowed set;
// an empty text matches.
bool matches(std::string_view text, Script script);

struct Choice {
    int tokenId = 0;
    float probability = 0;
    bool operator==(const Choice&) const = default;
};

// The best of the first min(ids, logits) candidates whose vocabulary text (with every
// U+2581 removed) is empty or fits the script, with its softmax probability over those
// logits; nullopt when none fits.
std::optional<Choice> filterTopK(const std::vector<int>& topKIds, const std::vector<float>& topKLogits,
                                 const std::unordered_map<int, std::string>& vocabulary, Script preferredScript);

}  // namespace TokenLanguageFilter

}  // namespace sonorin
