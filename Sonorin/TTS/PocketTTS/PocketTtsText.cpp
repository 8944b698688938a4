// Text preparation: chunking by token budget, sentence, clause and word splits,
// normalisation, token embedding rows, frame budgets and the first-step sequences.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "Sonorin/TTS/Frontend/TextUnits.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsInternal.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsSynthesizer.h"

namespace sonorin {

namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// Extended grapheme clusters; ASCII text (the common case) without making a break
// iterator: every byte is a character except CR LF, which is one.
std::vector<std::string_view> characters(std::string_view text) {
    // Any byte of 0x80 or above sends the whole text to ttstext::characters, so only all-ASCII
    // text takes the byte-by-byte path below.
    for (unsigned char c : text)
        if (c >= 0x80) return ttstext::characters(text);
    std::vector<std::string_view> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // CR LF stays one two-byte character; the `i += n - 1` plus the loop's `++i` steps past
        // both bytes.
        const std::size_t n = (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        out.push_back(text.substr(i, n));
        i += n - 1;
    }
    return out;
}

// Counts LF, VT, FF and CR (0x0A to 0x0D), NEL and the Unicode line and paragraph separators as
// newlines.
bool isNewline(char32_t c) {
    return c == 0x2028 || c == 0x2029 || (c >= 0x0A && c <= 0x0D) || c == 0x85;
}

bool isBlankOrNewline(char32_t c) { return ttstext::isBlank(c) || isNewline(c); }

// U8_PREV steps back from the end over one UTF-8 sequence; a malformed trailing sequence gives a
// negative value, reported as U+FFFD. The only caller checks that the text is non-empty first.
char32_t lastScalar(std::string_view text) {
    auto i = static_cast<std::int32_t>(text.size());
    UChar32 c;
    U8_PREV(text.data(), 0, i, c);
    return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

// Removes leading and trailing characters whose scalars all satisfy `pred`.
template <class Pred>
std::string_view trimWhere(std::string_view text, Pred pred) {
    // Trimming works on whole grapheme clusters. A cluster is dropped only when every scalar in it
    // satisfies `pred`, and a malformed byte stops the trim. For example, "  ab " with a blank
    // predicate gives "ab". The result is a view into `text`.
    auto chars = characters(text);
    auto all = [&](std::string_view ch) {
        std::int32_t i = 0;
        const auto n = static_cast<std::int32_t>(ch.size());
        while (i < n) {
            UChar32 c;
            U8_NEXT(ch.data(), i, n, c);
            if (c < 0 || !pred(static_cast<char32_t>(c))) return false;
        }
        return true;
    };
    std::size_t first = 0, last = chars.size();
    while (first < last && all(chars[first])) ++first;
    while (last > first && all(chars[last - 1])) --last;
    // first == last when the text is empty or every character matched, so nothing is left.
    if (first == last) return {};
    const char* begin = chars[first].data();
    const char* end = chars[last - 1].data() + chars[last - 1].size();
    return {begin, static_cast<std::size_t>(end - begin)};
}

std::string trimWhitespace(std::string_view text) { return std::string(trimWhere(text, ttstext::isBlank)); }
std::string trimBoth(std::string_view text) { return std::string(trimWhere(text, isBlankOrNewline)); }

// The search resumes after the inserted text, so a replacement that contains `from` is not scanned
// again.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// Curly single and double quotes always become ASCII. For French, guillemets also become '"', and
// no-break and narrow no-break spaces become plain spaces.
std::string foldQuotes(std::string text, PocketTtsLanguage language) {
    replaceAll(text, "\u2018", "'");
    replaceAll(text, "\u2019", "'");
    replaceAll(text, "\u201C", "\"");
    replaceAll(text, "\u201D", "\"");
    if (language == PocketTtsLanguage::french24L) {
        replaceAll(text, "\u00AB", "\"");
        replaceAll(text, "\u00BB", "\"");
        replaceAll(text, "\u00A0", " ");
        replaceAll(text, "\u202F", " ");
    }
    return text;
}

std::string join(const std::vector<std::string_view>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// Empty text counts as zero tokens without calling the tokenizer.
std::size_t tokenCount(const SentencePieceTokenizer& tokenizer, std::string_view text) {
    return text.empty() ? 0 : tokenizer.encode(text).size();
}

// Both sides are widened to signed long long, so a negative budget is compared as negative rather
// than wrapping as an unsigned size.
bool overBudget(const SentencePieceTokenizer& tokenizer, std::string_view text, int maxTokens) {
    return static_cast<long long>(tokenCount(tokenizer, text)) > static_cast<long long>(maxTokens);
}

// Root-locale case mapping, so the result does not depend on any language's special rules.
std::string lowerCased(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string upperCased(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Only the first scalar of the character is tested; it must be both uppercase and alphabetic.
bool isUppercaseLetter(std::string_view character) {
    const char32_t c = ttstext::firstScalar(character);
    return u_isUUppercase(static_cast<UChar32>(c)) && u_isalpha(static_cast<UChar32>(c));
}

// The shared walk of sentence and clause splitting: `cutAt(chars, i, current)` decides
// whether the mark at i ends a piece.
template <class IsMark, class Cuts>
std::vector<std::string> splitWalk(std::string_view text, IsMark isMark, Cuts cuts) {
    // Each piece keeps its closing mark and is trimmed of blanks but not newlines. Empty pieces
    // are dropped, and text after the last cut becomes the final piece. For example, "Hi. Yo"
    // gives "Hi." and "Yo".
    const auto chars = characters(text);
    std::vector<std::string> result;
    std::string current;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        current += chars[i];
        if (!isMark(chars[i]) || !cuts(chars, i, current)) continue;
        std::string piece = trimWhitespace(current);
        if (!piece.empty()) result.push_back(std::move(piece));
        current.clear();
    }
    std::string piece = trimWhitespace(current);
    if (!piece.empty()) result.push_back(std::move(piece));
    return result;
}

}  // namespace

std::string pockettts::trimWhitespaceAndNewlines(std::string_view text) { return trimBoth(text); }

// Splits only on U+0020, and runs of spaces yield no empty words. The loop also runs at start ==
// size, so a final word is caught. For example, " a  b" gives "a" and "b".
std::vector<std::string_view> pockettts::spaceSeparatedWords(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Entries are lowercase and carry no dot, matching how splitSentences lowercases the word it
// strips the "." from.
const std::vector<std::string>& PocketTtsSynthesizer::abbreviations() {
    static const std::vector<std::string> set = {
        "dr",  "mr",   "mrs",  "ms",   "prof", "sr",     "jr",  "st",  "vs",  "etc", "inc",  "ltd",
        "co",  "corp", "dept", "univ", "govt", "approx", "avg", "est", "gen", "gov", "hon",  "sgt",
        "cpl", "pvt",  "capt", "lt",   "col",  "maj",    "cmdr", "adm", "rev", "sen", "rep"};
    return set;
}

const std::vector<std::string>& PocketTtsSynthesizer::frenchAbbreviations() {
    static const std::vector<std::string> set = {
        "m",  "mm",   "mme", "mmes", "mlle", "mlles", "mtre", "mtres", "dr", "drs", "pr",  "prs", "me",
        "mes", "st",  "ste", "sts",  "stes", "etc",   "cf",   "ibid",  "op", "cit", "ndlr", "nb", "p",
        "pp", "vol", "chap", "tome", "fig",  "av",    "bd",   "bld",   "rte", "no", "nos"};
    return set;
}

std::vector<std::string> PocketTtsSynthesizer::splitSentences(std::string_view text, PocketTtsLanguage language) {
    // French text is checked against the French list only; every other language uses the English
    // list.
    const auto& set = language == PocketTtsLanguage::french24L ? frenchAbbreviations() : abbreviations();
    auto isTerminator = [](std::string_view c) { return c == "." || c == "!" || c == "?"; };
    auto cuts = [&](const std::vector<std::string_view>& chars, std::size_t i, const std::string& current) {
        // "!" and "?" always end a sentence. A "." does not end one after a listed abbreviation,
        // after a single uppercase letter such as an initial, or before a number character, so
        // "Dr. Smith", "J. Doe" and "3.5" stay whole.
        if (chars[i] != ".") return true;
        std::string s = trimWhitespace(current);
        if (!s.empty()) s.pop_back();  // the "." itself
        const auto ws = pockettts::spaceSeparatedWords(s);
        // The candidate is the last space-separated word before the "."; for "Ask Dr." this is
        // "Dr", which lowercases to the listed "dr".
        const std::string w = ws.empty() ? s : std::string(ws.back());
        if (std::find(set.begin(), set.end(), lowerCased(w)) != set.end()) return false;
        const auto wChars = characters(w);
        if (wChars.size() == 1 && isUppercaseLetter(wChars[0])) return false;
        if (i + 1 < chars.size() && ttstext::isNumberCharacter(chars[i + 1])) return false;
        return true;
    };
    return splitWalk(text, isTerminator, cuts);
}

std::vector<std::string> PocketTtsSynthesizer::splitAtClauseBoundaries(std::string_view text) {
    auto isMark = [](std::string_view c) { return c == "," || c == ";" || c == ":"; };
    auto cuts = [](const std::vector<std::string_view>& chars, std::size_t i, const std::string&) {
        // ";" and ":" always cut. A comma with number characters on both sides, as in "1,000",
        // does not.
        if (chars[i] != ",") return true;
        return !(i > 0 && i + 1 < chars.size() && ttstext::isNumberCharacter(chars[i - 1]) &&
                 ttstext::isNumberCharacter(chars[i + 1]));
    };
    return splitWalk(text, isMark, cuts);
}

std::vector<std::string> PocketTtsSynthesizer::splitAtWordBoundaries(std::string_view text,
                                                                     const SentencePieceTokenizer& tokenizer,
                                                                     int maxTokens) {
    const auto ws = pockettts::spaceSeparatedWords(text);
    // Text of fewer than two words is returned whole, even when it is over budget.
    if (ws.size() < 2) return {std::string(text)};
    std::vector<std::vector<std::string_view>> pieces;
    std::vector<std::string_view> current;
    for (auto word : ws) {
        auto candidate = current;
        candidate.push_back(word);
        // Words are added greedily while the joined piece fits. A word that is over budget on its
        // own still becomes a piece, because `current` is empty when it arrives.
        if (overBudget(tokenizer, join(candidate, " "), maxTokens) && !current.empty()) {
            pieces.push_back(std::move(current));
            current = {word};
        } else {
            current = std::move(candidate);
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    // A lone word left at the end takes the last word of the piece before it, if that piece has
    // two or more. For example, [a b c][d] becomes [a b][c d].
    if (pieces.size() > 1 && pieces.back().size() == 1 && pieces[pieces.size() - 2].size() >= 2) {
        auto& before = pieces[pieces.size() - 2];
        pieces.back().insert(pieces.back().begin(), before.back());
        before.pop_back();
    }
    std::vector<std::string> out;
    for (const auto& p : pieces) out.push_back(join(p, " "));
    return out;
}

std::vector<std::string> PocketTtsSynthesizer::splitOversizedSentence(std::string_view sentence,
                                                                      const SentencePieceTokenizer& tokenizer,
                                                                      int maxTokens) {
    std::vector<std::string> result;
    std::string current;
    // Clauses are joined with a single space while the result fits the budget; a clause that would
    // overflow starts a new piece.
    for (const auto& clause : splitAtClauseBoundaries(sentence)) {
        const std::string candidate = current.empty() ? clause : current + " " + clause;
        if (overBudget(tokenizer, candidate, maxTokens)) {
            if (!current.empty()) result.push_back(current);
            // A clause that is over budget by itself is split at words, and those pieces are
            // emitted directly, so nothing carries over into the next clause.
            if (overBudget(tokenizer, clause, maxTokens)) {
                for (auto& piece : splitAtWordBoundaries(clause, tokenizer, maxTokens)) result.push_back(std::move(piece));
                current.clear();
            } else {
                current = clause;
            }
        } else {
            current = candidate;
        }
    }
    if (!current.empty()) result.push_back(current);
    // The result is empty only when no clause survived trimming; the sentence is then returned as
    // given.
    if (result.empty()) result.emplace_back(sentence);
    return result;
}

std::vector<PocketTtsSynthesizer::TextChunk> PocketTtsSynthesizer::chunkTextWithMetadata(
    std::string_view text, const SentencePieceTokenizer& tokenizer, int maxTokens, PocketTtsLanguage language) {
    // Text is trimmed of blanks and newlines and quote-folded. If all of it fits the budget, it
    // comes back as one chunk that is not mid-sentence.
    const std::string t = foldQuotes(trimBoth(text), language);
    if (!overBudget(tokenizer, t, maxTokens)) return {TextChunk{t, false}};
    std::vector<TextChunk> pieces;
    for (const auto& sentence : splitSentences(t, language)) {
        if (overBudget(tokenizer, sentence, maxTokens)) {
            auto parts = splitOversizedSentence(sentence, tokenizer, maxTokens);
            // The first part of a split sentence starts the sentence; later parts are marked
            // mid-sentence.
            for (std::size_t i = 0; i < parts.size(); ++i) pieces.push_back({std::move(parts[i]), i > 0});
        } else {
            pieces.push_back({sentence, false});
        }
    }
    if (pieces.empty()) return {TextChunk{t, false}};
    std::vector<TextChunk> result;
    TextChunk current = pieces.front();
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const TextChunk& n = pieces[i];
        // Neighbours merge only when their mid-sentence flags match and the space-joined text
        // still fits. A change of flag always closes the current chunk, so a sentence's opening
        // part never absorbs its continuations.
        if (n.isMidSentence != current.isMidSentence) {
            result.push_back(std::move(current));
            current = n;
            continue;
        }
        std::string joined = current.text + " " + n.text;
        if (overBudget(tokenizer, joined, maxTokens)) {
            result.push_back(std::move(current));
            current = n;
        } else {
            current.text = std::move(joined);
        }
    }
    result.push_back(std::move(current));
    return result;
}

std::pair<std::string, int> PocketTtsSynthesizer::normalizeText(std::string_view text, bool isMidSentence,
                                                                PocketTtsLanguage language) {
    // Whitespace runs collapse to one space through an ICU regex. If the matcher or the
    // replacement fails, the folded and trimmed text is kept unchanged.
    std::string t = foldQuotes(trimBoth(text), language);
    {
        static const icu::UnicodeString pattern = icu::UnicodeString::fromUTF8("\\s+");
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(new icu::RegexMatcher(pattern, 0, status));
        if (U_SUCCESS(status)) {
            const auto input =
                icu::UnicodeString::fromUTF8(icu::StringPiece(t.data(), static_cast<std::int32_t>(t.size())));
            matcher->reset(input);
            const icu::UnicodeString replaced = matcher->replaceAll(icu::UnicodeString(u" "), status);
            if (U_SUCCESS(status)) {
                t.clear();
                replaced.toUTF8String(t);
            }
        }
    }
    // Sentence-final text loses trailing commas, semicolons and colons. Its first letter is
    // uppercased, and it gets a "." unless it already ends in ".", "!" or "?". For example, "hello
    // world," becomes "Hello world.".
    if (!isMidSentence) {
        while (!t.empty() && (t.back() == ',' || t.back() == ';' || t.back() == ':')) t.pop_back();
        t = trimWhitespace(t);
        if (!t.empty()) {
            const auto chars = characters(t);
            if (ttstext::isLetterCharacter(chars[0])) {
                const std::size_t head = chars[0].size();
                // Only the first grapheme is uppercased; the rest of the text is unchanged.
                t = upperCased(chars[0]) + t.substr(head);
            }
            const char32_t last = lastScalar(t);
            if (last != '.' && last != '!' && last != '?') t += ".";
        }
    }
    // Sentence-final text with fewer than shortTextWordThreshold words is prefixed with eight
    // spaces and gets shortTextPadFrames instead of longTextExtraFrames. Mid-sentence text is
    // never padded.
    int framesAfterEos = PocketTtsConstants::longTextExtraFrames;
    if (!isMidSentence &&
        static_cast<int>(pockettts::spaceSeparatedWords(t).size()) < PocketTtsConstants::shortTextWordThreshold) {
        t = std::string(8, ' ') + t;
        framesAfterEos = PocketTtsConstants::shortTextPadFrames;
    }
    return {t, framesAfterEos};
}

std::pair<std::string, int> pockettts::normalizePiece(const SpokenPiece& piece, PocketTtsLanguage language) {
    // Pieces that end their sentence or are mid-sentence go straight to normalizeText, with the
    // mid-sentence flag set if either flag is set.
    if (!piece.continues || piece.isMidSentence)
        return PocketTtsSynthesizer::normalizeText(piece.text, piece.isMidSentence || piece.continues, language);
    // The start of a sentence that goes on in the next piece: capitalised as a sentence
    // start, nothing added at its end.
    std::string t = PocketTtsSynthesizer::normalizeText(piece.text, true, language).first;
    if (!t.empty()) {
        const auto chars = characters(t);
        if (ttstext::isLetterCharacter(chars[0])) t = upperCased(chars[0]) + t.substr(chars[0].size());
    }
    return {t, PocketTtsConstants::longTextExtraFrames};
}

std::vector<std::vector<float>> PocketTtsSynthesizer::embedTokens(const std::vector<int>& tokenIds,
                                                                 const PocketTtsConstantsBundle& constants) {
    constexpr std::size_t dim = PocketTtsConstants::embeddingDim;
    // The vocabulary is the number of whole embeddingDim rows in the table. Out-of-range ids are
    // logged and clamped; with 1000 rows, id 1200 reads row 999 and id -3 reads row 0.
    const auto vocab = static_cast<long long>(constants.textEmbedTable.size() / dim);
    std::vector<std::vector<float>> rows;
    rows.reserve(tokenIds.size());
    for (int id : tokenIds) {
        long long row = id;
        if (row < 0 || row >= vocab) {
            pockettts::synthesizerLogger().warning("Token ID " + std::to_string(id) + " out of range [0, " +
                                                   std::to_string(vocab) + "), clamping");
            row = std::clamp<long long>(row, 0, std::max<long long>(vocab - 1, 0));
        }
        // Each token gets its own copy of one embeddingDim-long row.
        const float* start = constants.textEmbedTable.data() + static_cast<std::size_t>(row) * dim;
        rows.emplace_back(start, start + dim);
    }
    return rows;
}

// The frame budget is (words + 2) × 12.5, truncated. For example, 10 words give 150 frames and
// empty text gives 25.
int PocketTtsSynthesizer::estimateMaxFrames(std::string_view text) {
    const double w = static_cast<double>(pockettts::spaceSeparatedWords(text).size());
    return static_cast<int>((w + 2.0) * 12.5);
}

MultiArray PocketTtsSynthesizer::createNaNSequence() {
    MultiArray array({1, 1, 32}, MultiArrayDataType::float32);
    // Every one of the 32 slots holds a quiet NaN.
    const float nan = std::bit_cast<float>(0x7FC00000u);
    std::fill_n(array.data<float>(), 32, nan);
    return array;
}

MultiArray PocketTtsSynthesizer::createSequenceFromLatent(const std::vector<float>& latent) {
    MultiArray array({1, 1, 32}, MultiArrayDataType::float32);
    // Copies exactly 32 floats, so `latent` must hold at least 32.
    std::memcpy(array.data<float>(), latent.data(), 32 * sizeof(float));
    return array;
}

MultiArray PocketTtsSynthesizer::createBosEmbedding(const std::vector<float>& bos) {
    MultiArray array({32}, MultiArrayDataType::float32);
    // Copies exactly 32 floats into a flat [32] array, so `bos` must hold at least 32.
    std::memcpy(array.data<float>(), bos.data(), 32 * sizeof(float));
    return array;
}

}  // namespace sonorin
