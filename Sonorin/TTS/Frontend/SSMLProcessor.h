#pragma once
// A small SSML subset for the synthesis engines: phoneme (the word stays, its phonemes
// become an override), sub (replaced by its alias) and say-as (replaced by its spoken
// form). Everything else, a surrounding speak element included, stays as written.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sonorin {

struct TtsPhoneticOverride {
    // Words of the result text before the element's content.
    long wordIndex = 0;
    // The ph value trimmed and split at spaces (one token when it has none).
    std::vector<std::string> tokens;
    // The untrimmed ph value, one scalar per entry.
    std::vector<std::string> scalarTokens;
    // The ph value as written.
    std::string raw;
    // The content without surrounding blanks.
    std::string word;

    bool operator==(const TtsPhoneticOverride&) const = default;
};

struct SSMLProcessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides;  // by wordIndex
};

struct SSMLParsedTag {
    struct Phoneme {
        std::string alphabet;  // "ipa" when absent
        std::string ph;
        std::string content;
        bool operator==(const Phoneme&) const = default;
    };
    struct Sub {
        std::string alias;
        std::string content;
        bool operator==(const Sub&) const = default;
    };
    struct SayAs {
        std::string interpretAs;
        std::optional<std::string> format;
        std::string content;
        bool operator==(const SayAs&) const = default;
    };
    using TagType = std::variant<Phoneme, Sub, SayAs>;

    TagType type;
    // The whole element, "<" to the end of its closing tag, as byte offsets of the input.
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct SSMLTagParser {
    SSMLTagParser() = delete;
    // The recognised elements, the last in the text first. Time is linear in the text.
    static std::vector<SSMLParsedTag> parse(std::string_view text);
};

struct SSMLProcessor {
    SSMLProcessor() = delete;
    // Never fails.
    static SSMLProcessingResult process(std::string_view text);
};

namespace ssml {
// U+0027, U+02BC, U+201B, U+2035 and U+2032 (not U+2019): inside a word for the word count.
bool isPhoneticApostrophe(std::string_view character);
// Some scalar of the character has the Emoji or Emoji_Presentation property.
bool isEmoji(std::string_view character);
}  // namespace ssml

}  // namespace sonorin
