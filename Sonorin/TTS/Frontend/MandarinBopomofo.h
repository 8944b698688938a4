#pragma once
// Mandarin syllables in the Kokoro Mandarin voice's alphabet (bopomofo initial, final
// symbol, optional erhua letter, tone digit); the user's custom pronunciation lexicon;
// and erhua merging of a separate "er" into the syllable before it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "Sonorin/TTS/Frontend/MandarinPinyin.h"

namespace sonorin {

struct MandarinBopomofoMap {
    MandarinBopomofoMap() = delete;

    static const std::unordered_map<std::string, std::string>& initialMap();
    static const std::unordered_map<std::string, std::string>& finalMap();
    // ; : , . ! ? / — … " ( ) “ ” and the space.
    static const std::unordered_set<std::string>& allowedPunctuation();

    // The syllable's phoneme text, or none when it cannot be written.
    static std::optional<std::string> encode(std::string_view base, int tone, bool erhua);
    // Whole-syllable spellings with y and w to their lookup finals ("yuan" -> "van").
    static std::string normalizePinyinForLookup(const std::string& s);
    // The final "i" after z, c, s reads "ii"; after zh, ch, sh, r "iii".
    static void sibilantIFix(std::string_view initial, std::string& final_);
};

class MandarinCustomLexicon {
public:
    // A syllable with its own tone and erhua flag, or bopomofo text written verbatim.
    using Token = std::variant<MandarinPinyinNormalizer::Syllable, std::string>;

    MandarinCustomLexicon() = default;
    // Words are stored in normalisation form C.
    explicit MandarinCustomLexicon(std::unordered_map<std::string, std::vector<Token>> entries);
    // Parses token texts ("zi4", "@ㄋㄧ3"); throws KokoroAneError::inputProcessingFailed.
    static MandarinCustomLexicon fromTokenTexts(const std::unordered_map<std::string, std::vector<std::string>>& entries);

    static const MandarinCustomLexicon& empty();
    bool isEmpty() const { return entries_.empty(); }
    std::size_t count() const { return entries_.size(); }
    const std::unordered_map<std::string, std::vector<Token>>& entries() const { return entries_; }
    int maxKeyCharCount() const { return maxKeyCharCount_; }

    struct Match {
        std::size_t length;
        const std::vector<Token>* tokens;
    };
    // The longest word starting at `start` of the character array.
    std::optional<Match> longestMatch(const std::vector<std::string_view>& chars, std::size_t start) const;
    // This lexicon's entries with the argument's added; the argument wins on a shared word.
    MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;

    // The text format: a word and its tokens per line, "#" comments, blank lines.
    static MandarinCustomLexicon parse(std::string_view text);
    static MandarinCustomLexicon load(const std::filesystem::path& path);

    bool operator==(const MandarinCustomLexicon&) const = default;

private:
    std::unordered_map<std::string, std::vector<Token>> entries_;
    int maxKeyCharCount_ = 0;
};

struct MandarinErhua {
    MandarinErhua() = delete;
    // Folds each separate "er" into the syllable before it (in place).
    static void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
};

}  // namespace sonorin
