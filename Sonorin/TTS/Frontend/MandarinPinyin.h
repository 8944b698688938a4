#pragma once
// The Mandarin pronunciation dictionary (words and single characters with their pinyin,
// read from "pinyin_phrases.bin" and "pinyin_single.bin") and the pinyin normaliser that
// turns one written syllable into base, tone and erhua flag.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonorin {

struct MandarinPinyinNormalizer {
    MandarinPinyinNormalizer() = delete;

    struct Syllable {
        std::string base;  // toneless letters, "v" for ü
        int tone = 5;      // 1-4, 5 neutral
        bool erhua = false;
        bool operator==(const Syllable&) const = default;
    };

    // A tone-marked syllable ("zhōng") to its record; characters without a tone mark are
    // kept as they are. Never fails.
    static Syllable normalize(std::string_view pinyin);
    // A digit-form syllable ("zhong1", "nü3"): letters a-z in either case (ü read as v)
    // and one tone digit 1-5; none for anything else.
    static std::optional<Syllable> parseDigitForm(std::string_view pinyin);
};

class MandarinPinyinDict {
public:
    class LoadError : public std::runtime_error {
    public:
        // "Mandarin G2P dict " + part + " is truncated"
        explicit LoadError(std::string part);
        const std::string& part() const { return part_; }

    private:
        std::string part_;
    };

    using Phrases = std::unordered_map<std::string, std::vector<std::string>>;
    using Singles = std::unordered_map<std::uint32_t, std::vector<std::string>>;

    // Phrase keys are stored in normalisation form C; look-ups normalise likewise.
    MandarinPinyinDict(Phrases phrases, Singles singles);

    static Singles parseSingles(std::string_view bytes);
    static Phrases parsePhrases(std::string_view bytes);
    // Reads and parses the singles file, then the phrases file; file-system errors pass
    // through, format errors are LoadError.
    static MandarinPinyinDict load(const std::filesystem::path& singlesURL, const std::filesystem::path& phrasesURL);

    struct Encoded {
        std::string singles;
        std::string phrases;
    };
    // The two files' bytes (records in ascending key order); readings longer than 255
    // bytes, more than 255 readings or keys longer than 65535 bytes are cut to fit.
    Encoded encoded() const;

    const Phrases& phrases() const { return phrases_; }
    const Singles& singles() const { return singles_; }
    // The longest phrase key in characters, at least 1.
    int maxPhraseCharCount() const { return maxPhraseCharCount_; }

    // The phrase's readings, looked up by canonical equivalence.
    const std::vector<std::string>* phrase(std::string_view word) const;
    // The readings of a character, by its first scalar.
    const std::vector<std::string>* single(std::string_view character) const;

private:
    Phrases phrases_;
    Singles singles_;
    int maxPhraseCharCount_ = 1;
};

}  // namespace sonorin
