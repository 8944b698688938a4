/*
 * Adapts a general tokenizer to Whisper decoding. At construction it looks up the special-token
 * ids by their text, with fixed fallbacks. It also splits token ids into words. The split first
 * groups tokens until they decode to whole characters. Unless the text's dominant script is one in
 * the Unicode-split set, it then joins those pieces into words that begin at a space, a special
 * token or a lone punctuation mark.
 */
#include "Tessaro/Inference/WhisperTokenizer.h"

#include <algorithm>
#include <map>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

#include "Tessaro/Inference/Models.h"

namespace tessaro {

namespace {

// Widens the ids to the 64-bit form the underlying tokenizer's decode takes.
std::vector<std::int64_t> wide(const std::vector<int>& ids) { return {ids.begin(), ids.end()}; }

// Characters (code points) of UTF-8 text.
std::vector<UChar32> codePoints(const std::string& text) {
    // ICU turns ill-formed UTF-8 into U+FFFD, which splitTokensOnUnicode uses to spot a partial
    // character; U16_LENGTH steps over both halves of a surrogate pair.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    std::vector<UChar32> out;
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        out.push_back(c);
        i += U16_LENGTH(c);
    }
    return out;
}

bool isPunctuationScalar(const std::string& text) {
    std::string trimmed = text;
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!trimmed.empty() && isBlank(trimmed.front())) trimmed.erase(trimmed.begin());
    while (!trimmed.empty() && isBlank(trimmed.back())) trimmed.pop_back();
    // Only spaces and tabs are trimmed. The result is true for exactly one punctuation code point,
    // so " ," qualifies and "..." does not.
    auto cps = codePoints(trimmed);
    return cps.size() == 1 && u_ispunct(cps[0]);
}

}  // namespace

std::optional<std::string> dominantScriptLanguage(const std::string& text) {
    std::map<std::string, int> counts;
    int letters = 0;
    for (UChar32 c : codePoints(text)) {
        // Non-letters such as digits, spaces and punctuation are skipped, so only letters vote.
        if (!u_isalpha(c)) continue;
        ++letters;
        UErrorCode status = U_ZERO_ERROR;
        UScriptCode script = uscript_getScript(c, &status);
        // A letter whose script lookup fails still counts toward letters but toward no script.
        if (U_FAILURE(status)) continue;
        switch (script) {
            case USCRIPT_HAN: ++counts["han"]; break;
            case USCRIPT_HIRAGANA:
            case USCRIPT_KATAKANA: ++counts["kana"]; break;
            case USCRIPT_THAI: ++counts["th"]; break;
            case USCRIPT_LAO: ++counts["lo"]; break;
            case USCRIPT_MYANMAR: ++counts["my"]; break;
            default: ++counts["other"]; break;
        }
    }
    if (letters == 0) return std::nullopt;
    std::string best;
    int bestCount = 0;
    // Map order is alphabetical and > is strict, so a tie goes to the earlier name in the order
    // han, kana, lo, my, other, th.
    for (const auto& [script, n] : counts)
        if (n > bestCount) {
            best = script;
            bestCount = n;
        }
    if (best == "han") return counts.count("kana") ? "ja" : "zh";
    if (best == "kana") return "ja";
    if (best == "th" || best == "lo" || best == "my") return best;
    // 3 Han, 2 kana and 4 other letters make "other" the best, yet 3 + 2 > 4, so the result is
    // "ja".
    if (best == "other" && counts.count("kana") && counts.count("han") && counts["kana"] + counts["han"] > bestCount)
        return "ja";
    return std::nullopt;
}

WhisperTokenizerWrapper::WhisperTokenizerWrapper(keelward::TokenizerWrapper tokenizer,
                                                 std::optional<std::filesystem::path> folder)
    : tokenizer_(std::move(tokenizer)), folder_(std::move(folder)) {
    auto id = [this](const std::string& text, int fallback) { return convertTokenToId(text).value_or(fallback); };
    // Each id comes from the vocabulary when it holds the exact text, and otherwise from the
    // number given beside it.
    specialTokens_ = SpecialTokens{id("<|endoftext|>", 50257),     id("<|en|>", 50259),
                                   id("<|nospeech|>", 50362),      id("<|notimestamps|>", 50363),
                                   id("<|endoftext|>", 50257),     id("<|startofprev|>", 50361),
                                   id("<|startoftranscript|>", 50258), id("<|0.00|>", 50364),
                                   id("<|transcribe|>", 50359),    id("<|translate|>", 50358),
                                   id(" ", 220)};
    for (const auto& [name, code] : Constants::languages()) {
        auto languageId = convertTokenToId("<|" + code + "|>");
        // Only language tokens whose id is above specialTokenBegin are collected; codes the
        // vocabulary lacks are skipped.
        if (languageId && *languageId > specialTokens_.specialTokenBegin) allLanguageTokens_.insert(*languageId);
    }
}

std::vector<int> WhisperTokenizerWrapper::encode(const std::string& text) const {
    auto ids = tokenizer_.encode(text);
    return {ids.begin(), ids.end()};
}

std::string WhisperTokenizerWrapper::decode(const std::vector<int>& tokens) const {
    return tokenizer_.decode(wide(tokens));
}

std::optional<int> WhisperTokenizerWrapper::convertTokenToId(const std::string& token) const {
    auto id = tokenizer_.convertTokenToId(token);
    if (!id) return std::nullopt;
    // A tokenizer may answer an unknown text with its unknown token's id: only an id
    // whose own text is this text counts.
    auto back = tokenizer_.convertIdToToken(*id);
    if (!back || *back != token) {
        // The byte-level vocabulary spells a space as "Ġ".
        if (!(token == " " && back && *back == "\u0120")) return std::nullopt;
    }
    return static_cast<int>(*id);
}

std::optional<std::string> WhisperTokenizerWrapper::convertIdToToken(int id) const {
    return tokenizer_.convertIdToToken(id);
}

WordTokens WhisperTokenizerWrapper::splitToWordTokens(const std::vector<int>& tokenIds) const {
    // The language is judged from text tokens only; ids at or above specialTokenBegin are left out
    // of that decode.
    std::vector<int> text;
    for (int t : tokenIds)
        if (t < specialTokens_.specialTokenBegin) text.push_back(t);
    auto language = dominantScriptLanguage(decode(text));
    static const std::set<std::string> unicodeSplit = {"zh", "ja", "th", "lo", "my", "yue"};
    if (language && unicodeSplit.count(*language)) return splitTokensOnUnicode(tokenIds);
    return splitTokensOnSpaces(tokenIds);
}

WordTokens WhisperTokenizerWrapper::splitTokensOnUnicode(const std::vector<int>& tokens) const {
    WordTokens out;
    if (tokens.empty()) return out;
    // The whole decode is the reference: a U+FFFD in a piece is genuine only if the full text has
    // U+FFFD at the same code-point offset.
    auto full = codePoints(decode(tokens));
    std::vector<int> pending;
    std::size_t offset = 0;
    for (int t : tokens) {
        pending.push_back(t);
        // Each token is decoded together with those still pending. A character split over two byte
        // tokens decodes to U+FFFD from the first alone, so the piece stays open until the second
        // completes it.
        std::string pendingText = decode(pending);
        auto cps = codePoints(pendingText);
        auto replacement = std::find(cps.begin(), cps.end(), static_cast<UChar32>(0xFFFD));
        bool close = replacement == cps.end();
        if (!close) {
            std::size_t at = offset + static_cast<std::size_t>(replacement - cps.begin());
            close = at < full.size() && full[at] == 0xFFFD;
        }
        if (close) {
            out.words.push_back(pendingText);
            out.wordTokens.push_back(pending);
            pending.clear();
            // offset advances by the piece's code points so the next comparison lines up with
            // full.
            offset += cps.size();
        }
    }
    return out;
}

WordTokens WhisperTokenizerWrapper::splitTokensOnSpaces(const std::vector<int>& tokens) const {
    auto sub = splitTokensOnUnicode(tokens);
    WordTokens out;
    for (std::size_t i = 0; i < sub.words.size(); ++i) {
        const auto& word = sub.words[i];
        const auto& ids = sub.wordTokens[i];
        bool special = !ids.empty() && ids.front() >= specialTokens_.specialTokenBegin;
        bool withSpace = !word.empty() && word.front() == ' ';
        bool punctuation = isPunctuationScalar(word);
        // A piece starts a new word when it is a special token, begins with a space, is lone
        // punctuation or is the first; otherwise it joins the previous word. The pieces " hel",
        // "lo", "," give " hello" and ",".
        if (special || withSpace || punctuation || out.words.empty()) {
            out.words.push_back(word);
            out.wordTokens.push_back(ids);
        } else {
            out.words.back() += word;
            out.wordTokens.back().insert(out.wordTokens.back().end(), ids.begin(), ids.end());
        }
    }
    return out;
}

}  // namespace tessaro
