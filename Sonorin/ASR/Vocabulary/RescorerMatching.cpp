// Candidate matching, the guard rules, the acoustic comparison of a span with a term
// and the resolution of accepted replacements.
#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Core/NumberFormat.h"
#include "Sonorin/ASR/Vocabulary/VocabularyRescorer.h"
#include "Sonorin/ASR/Vocabulary/VocabularyText.h"

namespace sonorin {

namespace vt = vocabularytext;

namespace {

using vocabularytext::kNegInf;

// Scales a similarity down when two strings differ in length, using code point counts:
// sqrt(shorter / longer). For example, 4 and 9 code points give sqrt(4/9) ≈ 0.667. Two empty
// strings give 1 and leave the similarity unchanged.
float lengthFactor(const std::string& x, const std::string& y) {
    const std::size_t a = vt::characterCount(x), b = vt::characterCount(y);
    const std::size_t shorter = std::min(a, b), longer = std::max(a, b);
    if (longer == 0) return 1.0f;
    return std::sqrt(static_cast<float>(shorter) / static_cast<float>(longer));
}

// The edit budget of a tree search: min(cap, ⌊(1 − m) × length⌋) in single precision.
int budget(float minSimilarity, std::size_t length, int cap) {
    // For example, m = 0.52 and length 5 give 0.48 × 5 = 2.4, truncated to 2 edits, which is below
    // a cap of 3.
    const float v = (1.0f - minSimilarity) * static_cast<float>(length);
    // Written as a negated less-than so that a NaN product or one at or above the cap returns the
    // cap, and only values below it reach the int cast.
    if (!(v < static_cast<float>(cap))) return cap;
    return static_cast<int>(v);
}

// Two-decimal text for the debug log lines.
std::string two(float v) { return platform::format("%.2f", static_cast<double>(v)); }

// The characters that are neither letters nor digits at the start (or end) of a word,
// when the word holds a letter or digit at all.
std::string edgePunctuation(const std::string& word, bool leading) {
    // A word with no letter, mark or digit (such as "--") gives nothing, so its symbols are not
    // copied to both sides of the replacement.
    const std::vector<char32_t> cps = vt::codePoints(word);
    if (std::none_of(cps.begin(), cps.end(), vt::isLetterMarkOrNumber)) return {};
    std::string out;
    if (leading) {
        for (char32_t c : cps) {
            if (vt::isLetterMarkOrNumber(c)) break;
            vt::appendUtf8(out, c);
        }
    } else {
        // Walks back over the trailing non-alphanumeric code points, so "jon,)" yields ",)".
        std::size_t i = cps.size();
        while (i > 0 && !vt::isLetterMarkOrNumber(cps[i - 1])) --i;
        for (; i < cps.size(); ++i) vt::appendUtf8(out, cps[i]);
    }
    return out;
}

// A time as a frame index (truncated toward zero), none when it is not a finite number
// of frames.
std::optional<long long> frameOf(double seconds, double frameDuration) {
    // For example, 1.234 s over 0.08 s frames is 15.425, truncated to frame 15. Small negative
    // times such as -0.05 s truncate to 0.
    const double v = seconds / frameDuration;
    if (!std::isfinite(v)) return std::nullopt;
    constexpr double limit = static_cast<double>(std::numeric_limits<int>::max());
    // Clamping to the int range keeps the later int casts of window bounds from overflowing.
    return static_cast<long long>(std::clamp(v, -limit, limit));
}

}  // namespace

// --- Candidate matching -----------------------------------------------------------

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    const std::string& w, const std::vector<std::string>& a, float m) const {
    std::vector<CandidateMatch> proposals;
    // No similarity exceeds 1, and a threshold that is not a number admits nothing.
    if (w.empty() || !(m <= 1.0f)) return proposals;
    const std::size_t n = a.size();
    // Only proposals at or above the threshold survive. The span is the number of recognised words
    // the proposal would cover: the word itself plus the following words in `a` that it uses.
    auto add = [&](const CustomVocabularyTerm& term, float similarity, int span) {
        if (similarity >= m) proposals.push_back({term, similarity, span});
    };

    // There are two search paths. The tree path queries by edit distance and scores against each
    // hit's normalized text. The linear path below normalizes and compares every vocabulary term.
    if (useBKTree && bkTree) {
        const BKTree& tree = *bkTree;
        const int cap = bkTreeMaxDistance;
        // The factor flag applies lengthFactor to the unspaced concatenations, so a joined query
        // is penalised when its length is far from the term's length.
        auto searchWith = [&](const std::string& query, int maxDistance, int span, bool factor) {
            for (const BKTree::SearchResult& r : tree.search(query, maxDistance)) {
                float s = stringSimilarity(query, r.normalizedText);
                if (factor) s *= lengthFactor(query, r.normalizedText);
                add(r.term, s, span);
            }
        };
        // The length floor of 3 gives very short words some edit room. For example, "jo" with m =
        // 0.52 has budget ⌊0.48 × 3⌋ = 1.
        searchWith(w, budget(m, std::max<std::size_t>(vt::characterCount(w), 3), cap), 1, false);
        if (n >= 1) {
            if (!a[0].empty()) {
                // Joins the word with the next one without a space, so a term heard as two words
                // ("note" + "book") can match "notebook".
                const std::string c = w + a[0];
                searchWith(c, budget(m, std::max<std::size_t>(vt::characterCount(c), 3), cap), 2, true);
            }
            if (n >= 2 && !a[0].empty() && !a[1].empty()) {
                const std::string c = w + a[0] + a[1];
                const std::size_t length = vt::characterCount(c);
                // A three-word concatenation is tried only when it reaches 6 code points, so short
                // fragments do not match long terms by chance.
                if (length >= 6) searchWith(c, budget(m, length, cap), 3, true);
            }
            // Spaced phrases of k = 2 up to min(n, 3) + 1 words are searched with one more edit
            // allowed than the cap. For example, n = 5 gives k = 2, 3, 4, and n = 1 gives only k =
            // 2. Since k − 1 ≤ n, every a[i] read exists.
            for (std::size_t k = 2; k <= std::min<std::size_t>(n, 3) + 1; ++k) {
                std::string p = w;
                for (std::size_t i = 0; i + 1 < k; ++i) p += " " + a[i];
                searchWith(p, budget(m, std::max<std::size_t>(vt::characterCount(p), 3), cap + 1),
                           static_cast<int>(k), false);
            }
        }
    } else {
        // Single-word terms are compared with the word and its unspaced joins with the next one or
        // two words. Multi-word terms are compared with spaced phrases of 2 to 4 words.
        for (const CustomVocabularyTerm& term : vocabulary.terms) {
            // A term whose normalized text is empty can match nothing, so it is skipped.
            const std::string t = normalizeForSimilarity(term.text);
            if (t.empty()) continue;
            if (vt::splitSpaces(t).size() == 1) {
                add(term, stringSimilarity(w, t), 1);
                if (n >= 1 && !a[0].empty()) {
                    const std::string c = w + a[0];
                    add(term, stringSimilarity(c, t) * lengthFactor(c, t), 2);
                }
                if (n >= 2 && !a[0].empty() && !a[1].empty()) {
                    const std::string c = w + a[0] + a[1];
                    if (vt::characterCount(c) >= 6) add(term, stringSimilarity(c, t) * lengthFactor(c, t), 3);
                }
            } else {
                std::string p = w;
                // The phrase grows one following word per step, so step k covers k + 1 recognised
                // words.
                for (std::size_t k = 1; k <= std::min<std::size_t>(n, 3); ++k) {
                    p += " " + a[k - 1];
                    add(term, stringSimilarity(p, t), static_cast<int>(k) + 1);
                }
            }
        }
    }
    // Best similarity first, with ties going to the longer span. The stable sort keeps discovery
    // order for exact ties, which in the linear path is vocabulary order.
    std::stable_sort(proposals.begin(), proposals.end(), [](const CandidateMatch& x, const CandidateMatch& y) {
        if (x.similarity != y.similarity) return x.similarity > y.similarity;
        return x.spanLength > y.spanLength;
    });
    return proposals;
}

// --- Guard rules ------------------------------------------------------------------

const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
    // A function-local static is built once, on first use, and C++11 makes that initialisation
    // thread-safe. Lookups are exact, so only lowercase forms match.
    static const std::unordered_set<std::string> words{
        "a",     "an",     "the",   "some",    "any",   "no",    "every", "each",  "all",   "and",  "or",
        "but",   "so",     "if",    "then",    "than",  "as",    "in",    "on",    "at",    "to",   "for",
        "of",    "with",   "by",    "from",    "up",    "down",  "out",   "about", "into",  "over", "after",
        "before", "between", "under", "is",    "are",   "was",   "were",  "be",    "been",  "being", "am",
        "have",  "has",    "had",   "do",      "does",  "did",   "will",  "would", "can",   "could", "go",
        "goes",  "went",   "come",  "comes",   "came",  "get",   "got",   "take",  "took",  "make", "made",
        "say",   "said",   "see",   "saw",     "know",  "knew",  "think", "thought", "i",   "you",  "he",
        "she",   "it",     "we",    "they",    "me",    "him",   "her",   "us",    "them",  "my",   "your",
        "his",   "its",    "our",   "their",   "this",  "that",  "these", "those", "who",   "what", "which",
        "where", "when",   "how",   "why",     "just",  "also",  "only",  "even",  "still", "now",  "here",
        "there", "very",   "well",  "back",    "way",   "own",   "new",   "old",   "good",  "great", "first",
        "last"};
    return words;
}

// A smaller list for multi-word spans. It keeps the articles, prepositions, pronouns, auxiliaries
// and question words, but leaves out common verbs such as "go" or "said" and adverbs and
// adjectives such as "just" or "good".
const std::unordered_set<std::string>& VocabularyRescorer::multiWordStopwords() {
    static const std::unordered_set<std::string> words{
        "a",    "an",    "the",  "some",  "any",   "no",      "every",  "each", "all",  "and",  "or",   "but",
        "so",   "if",    "then", "than",  "as",    "in",      "on",     "at",   "to",   "for",  "of",   "with",
        "by",   "from",  "up",   "down",  "out",   "about",   "into",   "over", "after", "before", "between",
        "under", "is",   "are",  "was",   "were",  "be",      "been",   "being", "am",  "have", "has",  "had",
        "do",   "does",  "did",  "will",  "would", "can",     "could",  "i",    "you",  "he",   "she",  "it",
        "we",   "they",  "me",   "him",   "her",   "us",      "them",   "my",   "your", "his",  "its",  "our",
        "their", "this", "that", "these", "those", "who",     "what",   "which", "where", "when", "how", "why"};
    return words;
}

// Returns the threshold to use, not a similarity. A word of at most shortWordMaxLength (4) code
// points whose length ratio to the term is below lengthRatioThreshold must reach at least 0.8. For
// example, "cat" against a 9-character term has ratio 0.33 and is raised when that is below the
// threshold. An empty term leaves the threshold unchanged.
float VocabularyRescorer::checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                                float currentSimilarity, float minSimilarity) const {
    const std::size_t wordLength = vt::characterCount(normalizedWord);
    const std::size_t termLength = vt::characterCount(vocabTerm);
    if (termLength == 0) return minSimilarity;
    const float ratio = static_cast<float>(wordLength) / static_cast<float>(termLength);
    if (ratio >= ContextBiasingConstants::lengthRatioThreshold ||
        wordLength > static_cast<std::size_t>(ContextBiasingConstants::shortWordMaxLength))
        return minSimilarity;
    const float raised = std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
    // Logged only when the similarity would have passed the old threshold, that is, when the raise
    // can change the outcome.
    if (debugMode && currentSimilarity >= minSimilarity)
        logger.debug("    [LENGTH] '" + normalizedWord + "' too short (ratio=" + two(ratio) + "), " +
                     "raising threshold to " + two(raised));
    return raised;
}

// A single stopword word is always skipped. In a longer span, a stopword never forces a skip.
// Instead the returned value is lifted to at least 0.85 when any span word is in
// multiWordStopwords, and otherwise it is passed through unchanged.
VocabularyRescorer::StopwordDecision VocabularyRescorer::checkStopwordRules(const std::string& normalizedWord,
                                                                            int spanLength,
                                                                            const std::vector<std::string>& spanWords,
                                                                            const std::string& vocabTerm,
                                                                            float currentSimilarity) const {
    if (spanLength <= 1) {
        if (stopwords().count(normalizedWord)) {
            if (debugMode)
                logger.debug("    [STOPWORD] '" + normalizedWord + "' is a stopword, skipping replacement with '" +
                             vocabTerm + "'");
            return {true, currentSimilarity};
        }
        return {false, currentSimilarity};
    }
    const bool any = std::any_of(spanWords.begin(), spanWords.end(),
                                 [](const std::string& w) { return multiWordStopwords().count(w) > 0; });
    if (!any) return {false, currentSimilarity};
    const float raised = std::max(currentSimilarity, ContextBiasingConstants::stopwordSpanSimilarity);
    if (debugMode)
        logger.debug("    [STOPWORD] span '" + vt::join(spanWords, " ") + "' contains stopword, " +
                     "raising threshold to " + two(raised));
    return {false, raised};
}

// --- Acoustic comparison ----------------------------------------------------------

VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                                        const LogProbMatrix& logProbs,
                                                                        double frameDuration, float cbw,
                                                                        double marginSeconds) const {
    // A window needs a positive frame duration and finite span times; without one
    // nothing is compared and the recognised words stay.
    std::optional<long long> startFrame, endFrame;
    // A NaN or infinite frame duration fails this test, so no window is built.
    if (frameDuration > 0 && std::isfinite(frameDuration)) {
        startFrame = frameOf(candidate.spanStartTime, frameDuration);
        endFrame = frameOf(candidate.spanEndTime, frameDuration);
    }
    if (!startFrame || !endFrame) {
        if (debugMode)
            logger.debug("  [WARN] No frame window for '" + candidate.originalPhrase + "' - skipping");
        return {false, kNegInf, kNegInf, candidate.vocabTerm, "No frame window"};
    }
    // Widens the window on both sides. For example, 0.1 s at 0.08 s frames adds 1 frame. A margin
    // that is zero, negative or NaN adds none.
    const long long marginFrames =
        marginSeconds > 0 ? frameOf(marginSeconds, frameDuration).value_or(0) : 0;
    const long long total = static_cast<long long>(logProbs.size());
    // For example, a span of 1.0–1.6 s with 0.08 s frames and a 0.1 s margin gives frames 12 and
    // 20, widened to 11 and 21. The start is clamped to [0, total] and the end to [-1, total].
    const int windowStart = static_cast<int>(std::clamp(*startFrame - marginFrames, 0LL, total));
    const int windowEnd = static_cast<int>(std::clamp(*endFrame + marginFrames, -1LL, total));

    // The term is scored before the tokenizer check, so the no-tokenizer result still carries the
    // vocabulary score.
    float vocabScore = spotter.ctcWordSpotConstrained(logProbs, candidate.vocabTokens, windowStart, windowEnd).score;
    if (!ctcTokenizer) {
        if (debugMode)
            logger.debug("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase + "'");
        return {false, kNegInf, vocabScore, candidate.vocabTerm, "No tokenizer available"};
    }
    std::vector<int> chosen = candidate.vocabTokens;
    bool noBoundary = false;
    // A boundary-free encoding of the term is tried as well. It replaces the given tokens only
    // when it differs and scores strictly higher. Its token count then feeds the adaptive boost.
    const std::vector<int> alt = ctcTokenizer->encodeWithoutBoundary(candidate.vocabTerm);
    if (!alt.empty() && alt != candidate.vocabTokens) {
        const float altScore = spotter.ctcWordSpotConstrained(logProbs, alt, windowStart, windowEnd).score;
        if (altScore > vocabScore) {
            vocabScore = altScore;
            chosen = alt;
            noBoundary = true;
        }
    }
    // The recognised phrase is re-encoded and scored in the same window, so both scores cover the
    // same frames.
    const std::vector<int> origTokens = ctcTokenizer->encode(candidate.originalPhrase);
    if (origTokens.empty()) {
        if (debugMode) logger.debug("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
        return {false, kNegInf, vocabScore, candidate.vocabTerm, "Empty tokens for original phrase"};
    }
    const float originalScore = spotter.ctcWordSpotConstrained(logProbs, origTokens, windowStart, windowEnd).score;
    const int tokenCount = static_cast<int>(chosen.size());
    // The boost comes from the configuration, given the base weight and the chosen token count.
    // With adaptive thresholds the log reports it as adaptive.
    const float boost = config.adaptiveCbw(cbw, tokenCount);
    const float boosted = vocabScore + boost;
    // The boosted term must score strictly above the original. A tie, or a NaN on either side,
    // keeps the recognised words.
    const bool replace = originalScore < boosted;

    const std::vector<std::string> words = vt::splitSpaces(candidate.originalPhrase);
    // Capitalisation follows the span's first word. A phrase with no space-separated words is used
    // whole.
    const std::string firstWord = words.empty() ? candidate.originalPhrase : words.front();
    std::string replacement = preserveCapitalization(firstWord, candidate.vocabTerm);
    // The span's own punctuation stays around the term ("jon," becomes "John,").
    if (!words.empty()) replacement = edgePunctuation(words.front(), true) + replacement + edgePunctuation(words.back(), false);

    // The reason is built whatever the decision, for example "CTC-vs-CTC: 'John'=-4.20 >
    // 'jon'=-6.10".
    const std::string reason = std::string(candidate.spanLength > 1 ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC") +
                               ": '" + candidate.vocabTerm + "'=" + two(boosted) + " > '" +
                               candidate.originalPhrase + "'=" + two(originalScore);
    if (debugMode) {
        logger.debug(std::string("  ") + (candidate.spanLength >= 2 ? "[MULTI] " : "") + "'" +
                     candidate.originalPhrase + "' vs '" + candidate.vocabTerm + "' (sim=" + two(candidate.similarity) +
                     ", span=" + std::to_string(candidate.spanLength) + ")");
        logger.debug("    TDT span: [" + platform::format("%.2f", candidate.spanStartTime) + "-" +
                     platform::format("%.2f", candidate.spanEndTime) + "s]");
        logger.debug("    CTC('" + candidate.originalPhrase + "'): " + two(originalScore));
        const std::string boostText =
            config.useAdaptiveThresholds()
                ? "adaptive=" + two(boost) + " (base=" + platform::formatNumber(cbw) + ", tokens=" +
                      std::to_string(tokenCount) + ")"
                : two(cbw);
        logger.debug("    CTC('" + candidate.vocabTerm + "' [" + (noBoundary ? "no-boundary" : "boundary") +
                     "]): " + two(vocabScore) + " + cbw=" + boostText + " = " + two(boosted));
        logger.debug(std::string("    -> ") + (replace ? "REPLACE" : "KEEP") + " (vocab " + (replace ? ">" : "<=") +
                     " original)");
    }
    return {replace, originalScore, boosted, std::move(replacement), reason};
}

// --- Finalisation -----------------------------------------------------------------

VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(std::vector<PendingReplacement> pending,
                                                                           std::vector<Word>& modifiedWords,
                                                                           std::set<int>& replacedIndices,
                                                                           std::vector<RescoringResult>& replacements)
    const {
    // Buckets similarities into steps of 0.05, so 0.83 (16.6 → 17) ranks above 0.81 (16.2 → 16).
    // NaN maps to negative infinity, which sorts it last and keeps the comparator consistent.
    auto step = [](float similarity) {
        const float v = std::round(similarity / 0.05f);
        return std::isnan(v) ? -std::numeric_limits<float>::infinity() : v;
    };
    auto exact = [](float similarity) {
        return std::isnan(similarity) ? -std::numeric_limits<float>::infinity() : similarity;
    };
    // Order: coarse similarity descending, then the shorter span first, then exact similarity
    // descending.
    std::stable_sort(pending.begin(), pending.end(), [&](const PendingReplacement& x, const PendingReplacement& y) {
        const float sx = step(x.similarity), sy = step(y.similarity);
        if (sx != sy) return sx > sy;
        if (x.candidate.spanLength != y.candidate.spanLength) return x.candidate.spanLength < y.candidate.spanLength;
        return exact(x.similarity) > exact(y.similarity);
    });
    // Greedy resolution. Earlier entries claim their word indices, and any later entry that
    // touches a claimed index is dropped. Entries with no indices or out-of-range indices are
    // ignored.
    for (const PendingReplacement& p : pending) {
        const std::vector<int>& indices = p.candidate.spanIndices;
        const bool valid = !indices.empty() && std::all_of(indices.begin(), indices.end(), [&](int i) {
            return i >= 0 && static_cast<std::size_t>(i) < modifiedWords.size();
        });
        if (!valid) continue;
        // `replacedIndices` belongs to the caller, so indices claimed before this call also block
        // overlapping replacements.
        if (std::any_of(indices.begin(), indices.end(), [&](int i) { return replacedIndices.count(i) > 0; })) continue;
        // The first listed index takes the whole replacement. The other covered words are emptied
        // and vanish from the joined text.
        modifiedWords[static_cast<std::size_t>(indices.front())].word = p.result.replacement;
        for (std::size_t k = 1; k < indices.size(); ++k) modifiedWords[static_cast<std::size_t>(indices[k])].word.clear();
        replacedIndices.insert(indices.begin(), indices.end());
        replacements.push_back({p.candidate.originalPhrase, p.result.originalScore, p.result.replacement,
                                p.result.boostedVocabScore, true, p.result.reason});
    }
    // Joins the non-empty words with single spaces. Any word emptied earlier, not only those
    // emptied here, is left out.
    std::vector<std::string> kept;
    for (const Word& w : modifiedWords)
        if (!w.word.empty()) kept.push_back(w.word);
    RescoreOutput output;
    output.text = vt::join(kept, " ");
    if (debugMode) {
        logger.debug("Final: " + output.text);
        logger.debug("Replacements: " + std::to_string(replacements.size()));
        logger.debug(std::string(43, '='));
    }
    // The result copies the whole `replacements` vector, including entries added before this call.
    // `wasModified` is therefore true whenever that vector is non-empty.
    output.replacements = replacements;
    output.wasModified = !replacements.empty();
    return output;
}

}  // namespace sonorin
