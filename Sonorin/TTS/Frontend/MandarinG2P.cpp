/*
 * Turns Mandarin text into the Kokoro phoneme string in two passes over one character array.
 * segment emits ordered segments: allowed punctuation, ASCII runs as literals, custom-lexicon
 * hits, the longest dictionary phrase, or leftover runs read one character at a time, with each
 * multi-reading character recorded as a polyphone target. phonemize lets g2pW replace targeted
 * segments with bopomofo text. It then gathers adjacent Pinyin and Syllables segments into groups
 * for erhua, tone sandhi and encoding, and copies every other segment's text verbatim, which
 * closes the current group.
 */
#include "Sonorin/TTS/Frontend/MandarinG2P.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <exception>

#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/TTS/Frontend/KokoroAne.h"
#include "Sonorin/TTS/Frontend/MandarinNumberNormalizer.h"
#include "Sonorin/TTS/Frontend/MandarinPolyphone.h"
#include "Sonorin/TTS/Frontend/TextUnits.h"

namespace sonorin {

namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

const AppLogger& mandarinG2PLogger() {
    static const AppLogger instance(AppLogger::defaultSubsystem(), "MandarinG2P");
    return instance;
}

// Tests only the first scalar of the character against Unicode's White_Space property through ICU.
bool isWhiteSpaceCharacter(std::string_view character) {
    return u_isUWhiteSpace(static_cast<UChar32>(ttstext::firstScalar(character)));
}

// A view from the start of chars[from] to the end of chars[from + count - 1]; it equals their
// concatenation only when the views are consecutive slices of one string, and count must be at
// least 1.
std::string_view join(const std::vector<std::string_view>& chars, std::size_t from, std::size_t count) {
    const char* a = chars[from].data();
    const char* b = chars[from + count - 1].data() + chars[from + count - 1].size();
    return {a, static_cast<std::size_t>(b - a)};
}

}  // namespace

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<const MandarinG2pwModel> g2pw)
    : dict_(std::make_shared<const MandarinPinyinDict>(std::move(dict))),
      jiebaHmm_(jiebaHmm ? std::make_shared<const MandarinJiebaHmm>(std::move(*jiebaHmm)) : nullptr),
      g2pw_(std::move(g2pw)) {}

// With no HMM each leftover run is read character by character, and with no classifier phonemize
// keeps the dictionary's first reading for every polyphone.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon)
    : dict_(std::make_shared<const MandarinPinyinDict>(std::move(dict))), customLexicon_(std::move(customLexicon)) {}

bool MandarinG2P::looksLikeHanzi(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        const char32_t c = ttstext::firstScalar(text.substr(start, i - start));
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
            (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0x30000 && c <= 0x3134F) || c == 0x3007) {
            return true;
        }
    }
    return false;
}

// Example: "  你好，\t世界 " gives "你好, 世界". Leading white space is dropped because out is still empty,
// the tab becomes one space, the full-width comma folds to "," and the trailing space is popped.
std::string MandarinG2P::normalizeText(std::string_view text) {
    static const std::pair<std::string_view, std::string_view> kFolds[] = {
        {"\uFF0C", ","}, {"\u3001", ","}, {"\u3002", "."}, {"\uFF01", "!"}, {"\uFF1F", "?"},
        {"\uFF1B", ";"}, {"\uFF1A", ":"}, {"\uFF08", "("}, {"\uFF09", ")"}, {"\uFF0F", "/"},
        {"\u300C", "\u201C"}, {"\u300E", "\u201C"}, {"\u300D", "\u201D"}, {"\u300F", "\u201D"},
    };
    std::string out;
    bool inSpace = false;
    for (const std::string_view character : ttstext::characters(text)) {
        if (isWhiteSpaceCharacter(character)) {
            if (!inSpace && !out.empty()) out += ' ';
            inSpace = true;
            continue;
        }
        inSpace = false;
        std::string_view replacement = character;
        for (const auto& [from, to] : kFolds) {
            if (character == from) replacement = to;
        }
        out.append(replacement);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

MandarinG2P::SegmentResult MandarinG2P::segment(const std::vector<std::string_view>& chars) const {
    SegmentResult result;
    auto& segments = result.segments;
    std::string literal;
    std::vector<std::string_view> run;
    std::size_t runStart = 0;
    // At least 2, so two-character phrases are still tried when the dictionary reports a smaller
    // maximum; single characters go through single instead.
    const std::size_t longestPhrase = static_cast<std::size_t>(std::max(dict_->maxPhraseCharCount(), 2));

    const auto flushLiteral = [&] {
        if (literal.empty()) return;
        segments.emplace_back(Literal{std::move(literal)});
        literal.clear();
    };
    const auto flushRun = [&] {
        if (run.empty()) return;
        // Pending ASCII text came before this run, so it is emitted first to keep segment order.
        flushLiteral();
        std::vector<std::string> words;
        if (jiebaHmm_) {
            words = jiebaHmm_->segment(join(run, 0, run.size()));
        } else {
            for (const std::string_view c : run) words.emplace_back(c);
        }
        std::size_t offset = 0;
        for (const std::string& word : words) {
            const auto wordChars = ttstext::characters(word);
            const std::size_t n = wordChars.size();
            const std::vector<std::string>* phrase = n > 1 ? dict_->phrase(word) : nullptr;
            if (phrase) {
                segments.emplace_back(Pinyin{*phrase, n});
            } else {
                for (std::size_t j = 0; j < n; ++j) {
                    const std::vector<std::string>* readings = dict_->single(wordChars[j]);
                    if (readings && !readings->empty()) {
                        // The target is recorded before the push, so segmentIdx is the index this
                        // Pinyin gets. charPos counts from the run's first character: a run
                        // starting at 5 whose first word has 2 characters puts the next word's
                        // first character at 7.
                        if (readings->size() > 1) result.targets.push_back({segments.size(), runStart + offset + j});
                        segments.emplace_back(Pinyin{{readings->front()}, 1});
                    } else {
                        // A character with no reading stands alone as a Literal, which later ends
                        // the current sandhi group.
                        segments.emplace_back(Literal{std::string(wordChars[j])});
                    }
                }
            }
            offset += n;
        }
        run.clear();
    };
    // Keeps the tokens' order, merging consecutive syllables into one Syllables segment and
    // concatenating consecutive verbatim bopomofo into one Literal; a change of kind flushes
    // first, so at most one group is non-empty.
    const auto emitLexiconHit = [&](const std::vector<MandarinCustomLexicon::Token>& tokens) {
        std::vector<Syllable> syllables;
        std::string bopomofo;
        const auto flushGroups = [&] {
            if (!syllables.empty()) segments.emplace_back(Syllables{std::move(syllables)});
            if (!bopomofo.empty()) segments.emplace_back(Literal{std::move(bopomofo)});
            syllables.clear();
            bopomofo.clear();
        };
        for (const auto& token : tokens) {
            if (const auto* s = std::get_if<Syllable>(&token)) {
                if (!bopomofo.empty()) flushGroups();
                syllables.push_back(*s);
            } else {
                if (!syllables.empty()) flushGroups();
                bopomofo += std::get<std::string>(token);
            }
        }
        flushGroups();
    };

    const auto& punctuation = MandarinBopomofoMap::allowedPunctuation();
    std::size_t i = 0;
    while (i < chars.size()) {
        const std::string_view c = chars[i];
        if (punctuation.count(std::string(c))) {
            flushRun();
            // flushRun flushes the literal only when a run is pending, so it is flushed here too,
            // ahead of the punctuation.
            flushLiteral();
            segments.emplace_back(Punctuation{std::string(c)});
            ++i;
            continue;
        }
        // ASCII that is not allowed punctuation, such as Latin letters, is copied verbatim and
        // never reaches the lexicon or the dictionary.
        if (ttstext::firstScalar(c) < 0x80) {
            flushRun();
            literal.append(c);
            ++i;
            continue;
        }
        // The custom lexicon is tried before dictionary phrases, so a user word beats a dictionary
        // phrase starting at the same place.
        if (const auto hit = customLexicon_.longestMatch(chars, i)) {
            flushRun();
            flushLiteral();
            emitLexiconHit(*hit->tokens);
            i += hit->length;
            continue;
        }
        const std::size_t remaining = chars.size() - i;
        bool matched = false;
        if (remaining >= 2) {
            // Longest first: with longestPhrase 4 and 3 characters left, lengths 3 then 2 are
            // tried, and the first hit wins.
            for (std::size_t length = std::min(remaining, longestPhrase); length >= 2; --length) {
                const std::vector<std::string>* phrase = dict_->phrase(join(chars, i, length));
                if (!phrase) continue;
                flushRun();
                flushLiteral();
                segments.emplace_back(Pinyin{*phrase, length});
                i += length;
                matched = true;
                break;
            }
        }
        if (matched) continue;
        if (run.empty()) runStart = i;
        run.push_back(c);
        ++i;
    }
    flushRun();
    flushLiteral();
    return result;
}

std::string MandarinG2P::phonemize(std::string_view text) const {
    // Numbers are written out before punctuation is folded and NFC applied; this one character
    // array feeds both segment and g2pW, so target positions index the classifier's input.
    const std::string normalised = ttstext::nfc(normalizeText(MandarinNumberNormalizer::normalize(text)));
    if (normalised.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    const auto chars = ttstext::characters(normalised);
    SegmentResult result = segment(chars);

    if (g2pw_ && !result.targets.empty()) {
        std::vector<long long> positions;
        positions.reserve(result.targets.size());
        for (const auto& t : result.targets) positions.push_back(static_cast<long long>(t.charPos));
        // labels is complete before any segment changes, so a thrown exception leaves every
        // dictionary pick in place.
        try {
            const auto labels = g2pw_->disambiguate(chars, positions);
            for (const auto& t : result.targets) {
                const auto it = labels.find(static_cast<long long>(t.charPos));
                if (it == labels.end()) continue;
                // The chosen label becomes verbatim text, so this syllable skips erhua and sandhi
                // and splits the surrounding group.
                result.segments[t.segmentIdx] = BopomofoOverride{MandarinPolyphoneCatalog::toneDigitForm(it->second)};
            }
        } catch (const std::exception& e) {
            mandarinG2PLogger().warning(std::string("g2pW disambiguation failed (") + e.what() + ") \u2014 falling back to dict pick");
        }
    }

    std::string out;
    std::vector<Syllable> pending;
    const auto flushPending = [&] {
        if (pending.empty()) return;
        // Erhua runs before sandhi so sandhi sees the merged syllables; a syllable encode cannot
        // write is dropped with a warning instead of failing.
        MandarinErhua::merge(pending);
        MandarinToneSandhi::apply(pending);
        for (const Syllable& s : pending) {
            if (const auto encoded = MandarinBopomofoMap::encode(s.base, s.tone, s.erhua)) {
                out += *encoded;
            } else {
                mandarinG2PLogger().warning("Mandarin G2P dropped untranslatable syllable '" + s.base + std::to_string(s.tone) + "'");
            }
        }
        pending.clear();
    };
    // Pinyin and Syllables accumulate across segments, so sandhi spans adjacent dictionary words
    // and lexicon syllables until punctuation, a literal or an override intervenes.
    for (const Segment& segment : result.segments) {
        if (const auto* p = std::get_if<Pinyin>(&segment)) {
            for (const std::string& reading : p->readings) pending.push_back(MandarinPinyinNormalizer::normalize(reading));
        } else if (const auto* s = std::get_if<Syllables>(&segment)) {
            pending.insert(pending.end(), s->syllables.begin(), s->syllables.end());
        } else {
            flushPending();
            std::visit(
                [&](const auto& v) {
                    if constexpr (requires { v.text; }) out += v.text;
                },
                segment);
        }
    }
    flushPending();
    // Reached when every syllable was dropped and nothing verbatim remained, even though the
    // normalised input was non-empty.
    if (out.empty()) {
        throw KokoroAneError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" + std::string(text) + "'");
    }
    return out;
}

}  // namespace sonorin
