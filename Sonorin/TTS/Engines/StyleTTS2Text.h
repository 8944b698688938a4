#pragma once
// English text to StyleTTS2's token ids: the phonemizer (lexicon first, then the shared
// English grapheme-to-phoneme model) and the model's symbol table.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Sonorin/Shared/AppLogger.h"

namespace sonorin {

class StyleTTS2Phonemizer {
public:
    using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;

    // Words the lexicon lacks go to G2PModel::shared().
    StyleTTS2Phonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes);

    // Throws StyleTTS2Error phonemizationFailed when no word is found at all.
    std::string phonemize(std::string_view text) const;
    std::vector<std::int32_t> encode(std::string_view text) const;
    static std::string expandMisakiShorthand(std::string_view phonemes);
    static std::vector<std::string> splitWords(std::string_view text);

private:
    std::optional<std::vector<std::string>> lookupLexicon(const std::string& word) const;

    AppLogger logger_{"StyleTTS2Phonemizer"};
    Lexicon wordToPhonemes_;
    Lexicon caseSensitiveWordToPhonemes_;
};

// The model's symbol table, indexed by code point: 178 symbols.
namespace StyleTTS2TextCleaner {
inline constexpr std::string_view padSymbol = "$";
inline constexpr std::string_view punctuation = ";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D ";
inline constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view ipaLetters =
    "\u0251\u0250\u0252\u00E6\u0253\u0299\u03B2\u0254\u0255\u00E7\u0257\u0256\u00F0\u02A4\u0259\u0258\u025A\u025B"
    "\u025C\u025D\u025E\u025F\u0284\u0261\u0260\u0262\u029B\u0266\u0267\u0127\u0265\u029C\u0268\u026A\u029D\u026D"
    "\u026C\u026B\u026E\u029F\u0271\u026F\u0270\u014B\u0273\u0272\u0274\u00F8\u0275\u0278\u03B8\u0153\u0276\u0298"
    "\u0279\u027A\u027E\u027B\u0280\u0281\u027D\u0282\u0283\u0288\u02A7\u0289\u028A\u028B\u2C71\u028C\u0263\u0264"
    "\u028D\u03C7\u028E\u028F\u0291\u0290\u0292\u0294\u02A1\u0295\u02A2\u01C0\u01C1\u01C2\u01C3\u02C8\u02CC\u02D0"
    "\u02D1\u02BC\u02B4\u02B0\u02B1\u02B2\u02B7\u02E0\u02E4\u02DE\u2193\u2191\u2192\u2197\u2198'\u0329'\u1D7B";
// Every symbol's code point, in id order.
const std::vector<char32_t>& symbols();
// Code point to id; a code point listed twice keeps its later id.
const std::unordered_map<char32_t, std::int32_t>& dictionary();
int vocabularySize();
// Every symbol as a one-code-point text (the tokens a lexicon entry may keep).
std::unordered_set<std::string> symbolTexts();
// Ids of the text's code points; those outside the table are skipped.
std::vector<std::int32_t> encode(std::string_view text, bool prependPad);
}  // namespace StyleTTS2TextCleaner

}  // namespace sonorin
