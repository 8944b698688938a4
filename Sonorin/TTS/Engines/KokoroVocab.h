#pragma once
// Kokoro's phoneme vocabulary and its English phonemizer.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/TTS/Engines/PhonemizerText.h"

namespace sonorin {

struct KokoroAneVocab {
    // One character (a grapheme cluster) to its token id.
    std::unordered_map<std::string, std::int32_t> map;

    // Throws vocabMissing, vocabParseFailed, or the reader's error.
    static KokoroAneVocab load(const std::filesystem::path& url);
    // Start id, one id per known character, end id; over 510 characters throws
    // phonemeSequenceTooLong.
    std::vector<std::int32_t> encode(std::string_view phonemes) const;
};

class KokoroAneEnglishPhonemizer {
public:
    using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;
    using Fallback = std::function<std::optional<std::vector<std::string>>(const std::string& word)>;

    KokoroAneEnglishPhonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes,
                               std::unordered_map<std::string, std::string> customLexicon,
                               std::unordered_set<std::string> allowedPunctuation);

    // Throws inputProcessingFailed for blank text or text that yields nothing, and the
    // fallback's error.
    std::string phonemize(std::string_view text, const Fallback& fallback) const;
    static std::vector<std::string> splitWords(std::string_view text);
    static bool startsKnownLeadingApostropheWord(const std::vector<std::string>& characters, std::size_t index);

    const std::unordered_map<std::string, std::string>& customLexicon() const { return customLexicon_; }
    bool hasLexicon() const { return !wordToPhonemes_.empty() || !caseSensitiveWordToPhonemes_.empty(); }

private:
    std::optional<std::string> resolveWord(const std::string& word, const Fallback& fallback) const;

    AppLogger logger_{"KokoroAneEnglishPhonemizer"};
    Lexicon wordToPhonemes_;
    Lexicon caseSensitiveWordToPhonemes_;
    std::unordered_map<std::string, std::string> customLexicon_;
    std::unordered_set<std::string> allowedPunctuation_;
};

}  // namespace sonorin
