// The rescorer's frame: configuration, creation, word timings and the text utilities
// shared by candidate matching, match evaluation and the two rescoring modes.
#include "Sonorin/ASR/Vocabulary/VocabularyRescorer.h"

#include <cmath>

#include "Sonorin/ASR/Vocabulary/VocabularyText.h"
#include "Sonorin/Shared/StringUtils.h"

namespace sonorin {

namespace vt = vocabularytext;

namespace {
using vocabularytext::kWordBoundary;
}

// A token starts a new word when it begins with the boundary marker or with a space.
bool isWordBoundary(std::string_view token) {
    return token.starts_with(kWordBoundary) || token.starts_with(' ');
}

// Strips one leading boundary marker, or else one leading space, and returns any other token
// unchanged.
std::string stripWordBoundaryPrefix(std::string_view token) {
    if (token.starts_with(kWordBoundary)) return std::string(token.substr(kWordBoundary.size()));
    if (token.starts_with(' ')) return std::string(token.substr(1));
    return std::string(token);
}

// Rejecting counts below 1 keeps adaptiveCbw from dividing by zero or by a negative reference.
VocabularyRescorer::Config::Config(bool useAdaptiveThresholds, int referenceTokenCount)
    : useAdaptiveThresholds_(useAdaptiveThresholds), referenceTokenCount_(referenceTokenCount) {
    if (referenceTokenCount < 1)
        throw VocabularyRescorerConfigError("The reference token count of adaptive boosts must be at least 1, not " +
                                            std::to_string(referenceTokenCount));
}

// A single default-constructed Config is built on first use and shared afterwards.
const VocabularyRescorer::Config& VocabularyRescorer::Config::defaults() {
    static const Config instance;
    return instance;
}

// Terms with more tokens than the reference get a weight that grows with log2 of the ratio. For
// example, base 3.0 with reference 5 and 10 tokens gives ratio 2, so 3.0 × 1.3 = 3.9. Counts at or
// below the reference, or adaptive thresholds being off, return the base weight.
float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, int tokenCount) const {
    if (!useAdaptiveThresholds_ || tokenCount <= referenceTokenCount_) return baseCbw;
    const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount_);
    return baseCbw * (1.0f + 0.3f * std::log2(ratio));
}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    // Loads the tokenizer from the given directory, or from CtcTokenizer's default directory when
    // none is given.
    const std::filesystem::path folder = ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::getCtcModelDirectory();
    CtcTokenizer tokenizer = CtcTokenizer::load(folder);
    return VocabularyRescorer{AppLogger("VocabularyRescorer"),
                              std::move(spotter),
                              std::move(vocabulary),
                              std::move(tokenizer),
                              false,
                              ContextBiasingConstants::useBkTree,
                              std::nullopt,
                              ContextBiasingConstants::bkTreeMaxDistance,
                              config};
}

// A boundary token, or any token when no word is open, starts a new word with its marker stripped,
// while other tokens extend the open word and its end time. Empty, "<blank>" and "<pad>" tokens
// are ignored, so they never split a word. For example, " hel", "lo", " world" give "hello" and
// "world".
std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    std::string current;
    double start = 0, end = 0;
    auto emit = [&] {
        if (current.empty()) return;
        std::string trimmed = vt::trimBlanks(current);
        // Words that trim to nothing are dropped rather than emitted empty.
        if (!trimmed.empty()) words.push_back({std::move(trimmed), start, end});
    };
    for (const TokenTiming& t : tokenTimings) {
        if (t.token.empty() || t.token == "<blank>" || t.token == "<pad>") continue;
        if (!isWordBoundary(t.token) && !current.empty()) {
            current += t.token;
            end = t.endTime;
            continue;
        }
        emit();
        current = stripWordBoundaryPrefix(t.token);
        start = t.startTime;
        end = t.endTime;
    }
    emit();
    return words;
}

// Lowercases the text and keeps letters, marks, numbers, apostrophes and hyphens. Runs of tabs,
// newlines and spaces become one space, and every other character is dropped with no separator.
// For example, "Hello,  World!" becomes "hello world" and "a.b" becomes "ab".
std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
    const std::string lower = vt::lowercased(text);
    std::string out;
    out.reserve(lower.size());
    bool separated = true;
    for (char32_t c : vt::codePoints(lower)) {
        if (vt::isLetterMarkOrNumber(c) || c == U'\'' || c == U'-') {
            vt::appendUtf8(out, c);
            separated = false;
        } else if (c == U'\t' || c == U'\n' || c == U' ') {
            if (!separated && !out.empty()) out += ' ';
            separated = true;
        }
    }
    return vt::trimWhitespaceAndNewlines(out);
}

// Returns one minus the edit distance over the longer length, both counted in grapheme clusters of
// the lowercased text. Two empty strings score 1. For example, "kitten" against "sitting" gives 1
// - 3/7 ≈ 0.571.
float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    const std::vector<std::uint64_t> x = StringUtils::graphemeKeys(vt::lowercased(a));
    const std::vector<std::uint64_t> y = StringUtils::graphemeKeys(vt::lowercased(b));
    const std::size_t longer = std::max(x.size(), y.size());
    if (longer == 0) return 1.0f;
    const int d = StringUtils::levenshteinDistance(x, y);
    return 1.0f - static_cast<float>(d) / static_cast<float>(longer);
}

std::string VocabularyRescorer::preserveCapitalization(std::string_view original, std::string_view replacement) {
    if (original.empty() || replacement.empty()) return std::string(replacement);
    // Four bytes are enough to decode the first UTF-8 code point.
    const char32_t first = vt::codePoints(original.substr(0, 4)).front();
    const char32_t replacementFirst = vt::codePoints(replacement.substr(0, 4)).front();
    // The first grapheme of the replacement is uppercased only when the original starts uppercase
    // and the replacement starts lowercase.
    if (!vt::isUpper(first) || !vt::isLower(replacementFirst)) return std::string(replacement);
    const std::vector<std::string_view> characters = StringUtils::graphemeClusters(replacement);
    const std::string_view head = characters.front();
    return vt::uppercased(head) + std::string(replacement.substr(head.size()));
}

std::unordered_set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
    std::unordered_set<std::string> set;
    for (const CustomVocabularyTerm& term : vocabulary.terms) {
        if (std::string n = normalizeForSimilarity(term.text); !n.empty()) set.insert(std::move(n));
        if (term.aliases)
            for (const std::string& alias : *term.aliases)
                if (std::string n = normalizeForSimilarity(alias); !n.empty()) set.insert(std::move(n));
    }
    return set;
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
    // Gathers the term's text, the aliases of every term with the same lowercased text, and its
    // own aliases. After normalization, empty and duplicate forms are dropped, and the word count
    // is the number of space-separated pieces.
    std::vector<std::string> texts{term.text};
    for (const CustomVocabularyTerm& other : vocabulary.terms)
        if (other.textLowercased == term.textLowercased && other.aliases)
            texts.insert(texts.end(), other.aliases->begin(), other.aliases->end());
    if (term.aliases) texts.insert(texts.end(), term.aliases->begin(), term.aliases->end());
    std::vector<NormalizedForm> forms;
    std::unordered_set<std::string> seen;
    for (const std::string& text : texts) {
        std::string n = normalizeForSimilarity(text);
        if (n.empty() || !seen.insert(n).second) continue;
        const int words = static_cast<int>(vt::splitSpaces(n).size());
        forms.push_back({std::move(n), words});
    }
    return forms;
}

std::vector<int> VocabularyRescorer::wordIndices(const std::vector<Word>& words, double start, double end) {
    // Returns nothing for an empty word list, or for a range that is empty, reversed or NaN.
    if (words.empty() || !(start < end)) return {};
    std::vector<int> collected;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const Word& w = words[i];
        if (w.endTime < start) continue;
        // Relies on words being in time order. Edges that touch count as overlap.
        if (w.startTime > end) break;
        collected.push_back(static_cast<int>(i));
    }
    if (!collected.empty()) {
        std::vector<int> run{collected.front()};
        // Keeps only the first run of consecutive indices and stops at the first gap.
        for (std::size_t i = 1; i < collected.size() && collected[i] == run.back() + 1; ++i) run.push_back(collected[i]);
        return run;
    }
    // When no word overlaps, the result is the one word whose midpoint is nearest the range's
    // midpoint, with ties going to the earliest word.
    const double middle = (start + end) / 2;
    int best = 0;
    double bestDistance = std::abs((words[0].startTime + words[0].endTime) / 2 - middle);
    for (std::size_t i = 1; i < words.size(); ++i) {
        const double d = std::abs((words[i].startTime + words[i].endTime) / 2 - middle);
        if (d < bestDistance) {
            bestDistance = d;
            best = static_cast<int>(i);
        }
    }
    return {best};
}

}  // namespace sonorin
