/*
 * Turns English text into StyleTTS2 token ids. The text is trimmed and split into words and
 * single-character tokens. Punctuation passes through unchanged, other tokens go to the lexicon
 * and then to the shared G2P model, and a token both fail on is kept as raw graphemes. Results are
 * expanded from one-letter diphthong shorthand, joined with spaces, and encoded by looking up each
 * code point in a symbol table. That table is built once from four strings, and its inverse
 * dictionary maps each code point to its position, with the pad symbol as id 0.
 */
#include "Sonorin/TTS/Engines/StyleTTS2Text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <mutex>

#include "Sonorin/TTS/Engines/PhonemizerText.h"
#include "Sonorin/TTS/Engines/StyleTTS2Types.h"
#include "Sonorin/TTS/Frontend/G2PModel.h"

namespace sonorin {

namespace {

// Decodes through ICU's UTF-16 form and steps by U16_LENGTH, so a surrogate pair yields one code
// point rather than two.
std::u32string codePoints(std::string_view utf8) {
    std::u32string out;
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    for (int32_t i = 0; i < u.length();) {
        const UChar32 c = u.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
}

// Hand-rolled UTF-8 encoding by code point range; for example U+026A (618) gives 0xC9 (0xC0 |
// 618>>6) then 0xAA (0x80 | 618&0x3F).
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Returns 0 for an empty string, which no character class test below treats as a letter.
char32_t firstCodePoint(const std::string& character) {
    const auto cps = codePoints(character);
    return cps.empty() ? 0 : cps.front();
}

// True only if every grapheme cluster is a single code point from the punctuation string, so "?!"
// qualifies but a letter with a separate combining accent does not; an empty token also returns
// true because the loop never runs.
bool isPunctuationToken(const std::string& token) {
    static const std::u32string table = codePoints(StyleTTS2TextCleaner::punctuation);
    for (const std::string& ch : graphemeClusters(token)) {
        const auto cps = codePoints(ch);
        if (cps.size() != 1 || table.find(cps.front()) == std::u32string::npos) return false;
    }
    return true;
}

// Trims by Unicode white space at both ends, not only ASCII spaces, and re-encodes the remaining
// code points.
std::string trimmed(std::string_view text) {
    const auto cps = codePoints(text);
    std::size_t b = 0, e = cps.size();
    while (b < e && u_isUWhiteSpace(static_cast<UChar32>(cps[b]))) ++b;
    while (e > b && u_isUWhiteSpace(static_cast<UChar32>(cps[e - 1]))) --e;
    std::string out;
    for (std::size_t i = b; i < e; ++i) appendUtf8(out, cps[i]);
    return out;
}

}  // namespace

StyleTTS2Phonemizer::StyleTTS2Phonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes)
    : wordToPhonemes_(std::move(wordToPhonemes)), caseSensitiveWordToPhonemes_(std::move(caseSensitiveWordToPhonemes)) {}

// Works byte by byte: bytes of multi-byte UTF-8 are never these ASCII letters, so IPA passes
// through untouched, while each capital shorthand becomes two code points, for example "pIt"
// becomes "paɪt".
std::string StyleTTS2Phonemizer::expandMisakiShorthand(std::string_view phonemes) {
    std::string out;
    out.reserve(phonemes.size() + 8);
    for (char c : phonemes) {
        switch (c) {
        case 'A': out += "e\u026A"; break;
        case 'O': out += "o\u028A"; break;
        case 'I': out += "a\u026A"; break;
        case 'Y': out += "\u0254\u026A"; break;
        case 'W': out += "a\u028A"; break;
        default: out += c; break;
        }
    }
    return out;
}

// Letters, characters with a numeric value, apostrophes and hyphens build a word; white space ends
// it, and any other cluster ends it and becomes its own token. Only a cluster's first code point
// is classified, so "3.5kg" gives "3", ".", "5kg".
std::vector<std::string> StyleTTS2Phonemizer::splitWords(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    auto flush = [&] {
        if (!current.empty()) out.push_back(current);
        current.clear();
    };
    for (const std::string& ch : graphemeClusters(text)) {
        const auto c = static_cast<UChar32>(firstCodePoint(ch));
        if (u_isUWhiteSpace(c)) {
            flush();
        } else if (u_isalpha(c) || u_getNumericValue(c) != U_NO_NUMERIC_VALUE || c == '\'' || c == '-') {
            current += ch;
        } else {
            flush();
            out.push_back(ch);
        }
    }
    flush();
    return out;
}

// Tries the exact word in the case-sensitive map first, then the normalized key in the
// case-sensitive map, then in the general map; an empty key stops the search after the exact miss.
std::optional<std::vector<std::string>> StyleTTS2Phonemizer::lookupLexicon(const std::string& word) const {
    if (auto it = caseSensitiveWordToPhonemes_.find(word); it != caseSensitiveWordToPhonemes_.end()) return it->second;
    const std::string key = lexiconKey(word);
    if (key.empty()) return std::nullopt;
    if (auto it = caseSensitiveWordToPhonemes_.find(key); it != caseSensitiveWordToPhonemes_.end()) return it->second;
    if (auto it = wordToPhonemes_.find(key); it != wordToPhonemes_.end()) return it->second;
    return std::nullopt;
}

// Each token is resolved in a fixed order: punctuation, then lexicon, then G2P, then raw
// graphemes. The raw form still encodes because ASCII letters are in the symbol table.
std::string StyleTTS2Phonemizer::phonemize(std::string_view text) const {
    const std::string body = trimmed(text);
    if (body.empty()) return {};
    const auto tokens = splitWords(body);
    std::vector<std::string> output;
    int hits = 0, modelResults = 0;
    for (const std::string& token : tokens) {
        if (token.empty()) continue;
        if (isPunctuationToken(token)) {
            output.push_back(token);
            continue;
        }
        // An entry that exists but is empty counts as a miss and falls through to G2P.
        if (auto entry = lookupLexicon(token); entry && !entry->empty()) {
            output.push_back(expandMisakiShorthand(joinedTokens(*entry)));
            ++hits;
            continue;
        }
        // A G2P exception is caught for this token alone, so one bad word does not fail the whole
        // text.
        try {
            const auto result = G2PModel::shared().phonemize(token);
            if (result && !result->empty()) {
                output.push_back(expandMisakiShorthand(joinedTokens(*result)));
                ++modelResults;
            } else {
                logger_.notice("G2P returned nil for '" + token + "'; passing graphemes");
                output.push_back(token);
            }
        } catch (const std::exception& e) {
            logger_.warning("G2P failed for '" + token + "': " + e.what() + "; passing graphemes");
            output.push_back(token);
        }
    }
    if (!wordToPhonemes_.empty())
        logger_.debug("Phonemized " + std::to_string(tokens.size()) + " tokens \u2014 lexicon hits: " +
                      std::to_string(hits) + ", G2P fallback: " + std::to_string(modelResults));
    if (output.empty()) {
        std::string head;
        // The error quotes at most the first 40 grapheme clusters of the untrimmed input.
        const auto chars = graphemeClusters(text);
        for (std::size_t i = 0; i < chars.size() && i < 40; ++i) head += chars[i];
        throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input='" + head + "')");
    }
    // Joins with single spaces; a space is in the punctuation table, so encode keeps word
    // boundaries as ids.
    std::string out;
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (i) out += ' ';
        out += output[i];
    }
    return out;
}

std::vector<std::int32_t> StyleTTS2Phonemizer::encode(std::string_view text) const {
    // With prependPad true the sequence starts with 0, the id of "$", since the pad symbol comes
    // first in the table.
    return StyleTTS2TextCleaner::encode(phonemize(text), true);
}

namespace StyleTTS2TextCleaner {

// Ids are positions in the concatenation of pad, punctuation, letters and IPA strings, so "$" is 0
// and ";" is 1. The function-local static is built once, even with concurrent first calls.
const std::vector<char32_t>& symbols() {
    static const std::vector<char32_t> table = [] {
        std::vector<char32_t> s;
        for (auto part : {padSymbol, punctuation, letters, ipaLetters})
            for (char32_t c : codePoints(part)) s.push_back(c);
        return s;
    }();
    return table;
}

const std::unordered_map<char32_t, std::int32_t>& dictionary() {
    static const std::unordered_map<char32_t, std::int32_t> table = [] {
        std::unordered_map<char32_t, std::int32_t> d;
        const auto& s = symbols();
        // A repeated code point is overwritten here, which is why it keeps its later id.
        for (std::size_t i = 0; i < s.size(); ++i) d[s[i]] = static_cast<std::int32_t>(i);
        return d;
    }();
    return table;
}

// Counts table entries including repeats, so it can exceed dictionary().size().
int vocabularySize() { return static_cast<int>(symbols().size()); }

// Rebuilt on every call; repeated symbols collapse into one set entry.
std::unordered_set<std::string> symbolTexts() {
    std::unordered_set<std::string> out;
    for (char32_t c : symbols()) {
        std::string s;
        appendUtf8(s, c);
        out.insert(s);
    }
    return out;
}

std::vector<std::int32_t> encode(std::string_view text, bool prependPad) {
    const auto& dict = dictionary();
    const auto cps = codePoints(text);
    std::vector<std::int32_t> out;
    out.reserve(cps.size() + 1);
    if (prependPad) out.push_back(0);
    for (char32_t c : cps)
        if (auto it = dict.find(c); it != dict.end()) out.push_back(it->second);
    return out;
}

}  // namespace StyleTTS2TextCleaner

}  // namespace sonorin
