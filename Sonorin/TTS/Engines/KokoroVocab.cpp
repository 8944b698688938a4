/*
 * Loads the phoneme vocabulary from a size-bounded JSON file and turns phoneme strings into token
 * ids. It also implements the English phonemizer, which splits text into words and punctuation,
 * then resolves each word through custom, case-sensitive and plain lexicons before a
 * caller-supplied fallback. Character classes are judged by ICU on the first code point of each
 * grapheme cluster, so the vocabulary, the splitter and the phonemizer all work in clusters rather
 * than bytes.
 */
#include "Sonorin/TTS/Engines/KokoroVocab.h"

#include "Sonorin/Shared/FileBounds.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Sonorin/TTS/Frontend/KokoroAne.h"

namespace sonorin {

namespace fs = std::filesystem;

namespace {

// Returns the first code point of a cluster, or 0 for an empty string, so the class tests below
// never index an empty string.
UChar32 first(const std::string& character) {
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(character);
    return u.isEmpty() ? 0 : u.char32At(0);
}
bool isLetter(const std::string& c) { return u_isalpha(first(c)); }
bool isNumber(const std::string& c) { return u_getNumericValue(first(c)) != U_NO_NUMERIC_VALUE; }
bool isWhite(const std::string& c) { return u_isUWhiteSpace(first(c)); }

}  // namespace

KokoroAneVocab KokoroAneVocab::load(const fs::path& url) {
    std::error_code ec;
    // A path whose existence check itself fails is also reported as vocabMissing, since the error
    // code is not inspected.
    if (!fs::exists(url, ec)) throw KokoroAneError::vocabMissing(url);
    std::string bytes;
    try {
        bytes = platform::readRegularFile(url, filebounds::vocabulary);
    } catch (const platform::FileReadError& e) {
        // Files that are not regular or are too large get a message with the reader's reason;
        // every other read failure gets a generic one.
        if (e.kind() == platform::FileReadError::Kind::notRegular || e.kind() == platform::FileReadError::Kind::tooLarge)
            throw std::runtime_error("The file \u201cvocab.json\u201d couldn\u2019t be read: " + e.reason() + ".");
        throw std::runtime_error("The file \u201cvocab.json\u201d couldn\u2019t be opened.");
    }
    nlohmann::json j;
    try {
        j = platform::parseBoundedJson(bytes, filebounds::vocabularyJson);
    } catch (const platform::JsonBoundsError& e) {
        throw KokoroAneError::vocabParseFailed(url, e.what());
    }
    if (!j.is_object()) throw KokoroAneError::vocabParseFailed(url, "expected top-level JSON object");
    KokoroAneVocab vocab;
    // Only entries whose key is a single grapheme cluster and whose value is an integer within
    // int32 range are kept. Others are skipped silently, so a file whose entries are all skipped
    // loads as an empty vocabulary.
    for (const auto& [name, value] : j.items()) {
        if (graphemeClusters(name).size() != 1) continue;
        if (!value.is_number_integer()) continue;
        const auto id = value.get<std::int64_t>();
        if (id < INT32_MIN || id > INT32_MAX) continue;
        vocab.map[name] = static_cast<std::int32_t>(id);
    }
    return vocab;
}

// Id 0 marks both the start and the end. Unknown clusters are dropped, while the 510 limit counts
// all clusters. Example: "ab?" with only a and b known gives {0, id(a), id(b), 0}.
std::vector<std::int32_t> KokoroAneVocab::encode(std::string_view phonemes) const {
    const auto chars = graphemeClusters(phonemes);
    if (chars.size() > 510) throw KokoroAneError::phonemeSequenceTooLong(static_cast<long long>(chars.size()));
    std::vector<std::int32_t> ids;
    ids.reserve(chars.size() + 2);
    ids.push_back(0);
    for (const auto& c : chars)
        if (auto it = map.find(c); it != map.end()) ids.push_back(it->second);
    ids.push_back(0);
    return ids;
}

KokoroAneEnglishPhonemizer::KokoroAneEnglishPhonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes,
                                                       std::unordered_map<std::string, std::string> customLexicon,
                                                       std::unordered_set<std::string> allowedPunctuation)
    : wordToPhonemes_(std::move(wordToPhonemes)),
      caseSensitiveWordToPhonemes_(std::move(caseSensitiveWordToPhonemes)),
      customLexicon_(std::move(customLexicon)),
      allowedPunctuation_(std::move(allowedPunctuation)) {}

// Builds an apostrophe plus the run of letters after it, lowercases it in the root locale, and
// matches it against a fixed set of elisions. Example: for the clusters of "'Twas it", the run
// stops at the space, becomes "'twas" and matches.
bool KokoroAneEnglishPhonemizer::startsKnownLeadingApostropheWord(const std::vector<std::string>& chars,
                                                                  std::size_t index) {
    static const std::unordered_set<std::string> known = {"'cause", "'em", "'til", "'tis", "'twas", "'twere"};
    if (index + 1 >= chars.size() || !isLetter(chars[index + 1])) return false;
    std::string run = "'";
    for (std::size_t i = index + 1; i < chars.size() && isLetter(chars[i]); ++i) run += chars[i];
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(run);
    u.toLower(icu::Locale::getRoot());
    std::string lower;
    u.toUTF8String(lower);
    return known.count(lower) > 0;
}

// Letters, digits and hyphens build a word; whitespace ends it; any other cluster ends it and is
// emitted on its own. An apostrophe joins a word only between a word and a following letter or
// digit, starts one only for the known elisions, and otherwise stands alone. Example: "rock 'n'
// roll" gives rock, ', n, ', roll.
std::vector<std::string> KokoroAneEnglishPhonemizer::splitWords(std::string_view text) {
    const auto chars = graphemeClusters(text);
    std::vector<std::string> out;
    std::string current;
    auto flush = [&] {
        if (!current.empty()) out.push_back(current);
        current.clear();
    };
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const std::string& c = chars[i];
        if (isWhite(c)) {
            flush();
        } else if (c == "'") {
            const bool alnumNext = i + 1 < chars.size() && (isLetter(chars[i + 1]) || isNumber(chars[i + 1]));
            if (!current.empty() && alnumNext) {
                current += c;
            } else if (!current.empty()) {
                flush();
                out.push_back(c);
            } else if (startsKnownLeadingApostropheWord(chars, i)) {
                current = c;
            } else {
                out.push_back(c);
            }
        } else if (isLetter(c) || isNumber(c) || c == "-") {
            current += c;
        } else {
            flush();
            out.push_back(c);
        }
    }
    flush();
    return out;
}

// Lookup order is custom words by exact text then by key, case-sensitive lexicon by exact text
// then by key, plain lexicon by key, then the fallback on the key. Lexicon entries with no tokens
// are passed over. A fallback that returns nothing drops the word with a warning; a fallback that
// throws is logged and rethrown.
std::optional<std::string> KokoroAneEnglishPhonemizer::resolveWord(const std::string& word,
                                                                   const Fallback& fallback) const {
    const std::string key = lexiconKey(word);
    if (auto it = customLexicon_.find(word); it != customLexicon_.end()) return it->second;
    if (auto it = customLexicon_.find(key); it != customLexicon_.end()) return it->second;
    for (const std::string* k : {&word, &key})
        if (auto it = caseSensitiveWordToPhonemes_.find(*k); it != caseSensitiveWordToPhonemes_.end() && !it->second.empty())
            return joinedTokens(it->second);
    if (auto it = wordToPhonemes_.find(key); it != wordToPhonemes_.end() && !it->second.empty()) return joinedTokens(it->second);
    // An empty key never reaches the fallback.
    if (key.empty()) return std::nullopt;
    try {
        std::optional<std::vector<std::string>> result;
        if (fallback) result = fallback(key);
        if (result && !result->empty()) return joinedTokens(*result);
        logger_.warning("G2P returned nil for word '" + key + "' \u2014 skipping");
        return std::nullopt;
    } catch (const std::exception& e) {
        logger_.warning("G2P failed on word '" + key + "': " + e.what());
        throw;
    }
}

std::string KokoroAneEnglishPhonemizer::phonemize(std::string_view text, const Fallback& fallback) const {
    const auto chars = graphemeClusters(text);
    std::size_t b = 0, e = chars.size();
    while (b < e && isWhite(chars[b])) ++b;
    while (e > b && isWhite(chars[e - 1])) --e;
    std::string trimmed;
    for (std::size_t i = b; i < e; ++i) trimmed += chars[i];
    if (trimmed.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    std::vector<std::string> output;
    for (const std::string& piece : splitWords(trimmed)) {
        if (piece.empty()) continue;
        const auto pieceChars = graphemeClusters(piece);
        // A single cluster that is neither a letter nor a number is punctuation. It is kept only
        // when allowed, and is glued to the previous output without a space, or becomes the first
        // output if none exists yet. Example: "Hi, there!" yields the phonemes for Hi followed by
        // ",", then a space, then the phonemes for there followed by "!".
        if (pieceChars.size() == 1 && !isLetter(piece) && !isNumber(piece)) {
            if (allowedPunctuation_.count(piece)) {
                if (output.empty()) output.push_back(piece);
                else output.back() += piece;
            }
            continue;
        }
        // Words the lexicons and fallback cannot resolve are skipped rather than failing the whole
        // text.
        if (auto resolved = resolveWord(piece, fallback)) output.push_back(*resolved);
    }
    std::string result;
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (i) result += ' ';
        result += output[i];
    }
    // Throws when every piece was dropped, such as text made only of disallowed punctuation.
    if (result.empty()) throw KokoroAneError::inputProcessingFailed("produced no phonemes for input '" + trimmed + "'");
    return result;
}

}  // namespace sonorin
