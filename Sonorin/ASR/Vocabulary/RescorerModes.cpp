// The two rescoring modes: word-centric (walks the transcript, candidates from a scan
// or the BK-tree) and term-centric (walks the vocabulary, with spotter rescue for small
// vocabularies).
#include <algorithm>
#include <cmath>

#include "Platform/Core/NumberFormat.h"
#include "Sonorin/ASR/Vocabulary/VocabularyRescorer.h"
#include "Sonorin/ASR/Vocabulary/VocabularyText.h"

namespace sonorin {

namespace vt = vocabularytext;

namespace {

// Copies each timing's text, start time and end time into a Word in the same order, so an index
// into the result also indexes the timing list.
std::vector<VocabularyRescorer::Word> wordList(const std::vector<VocabularyRescorer::WordTiming>& timings) {
    std::vector<VocabularyRescorer::Word> words;
    words.reserve(timings.size());
    for (const auto& t : timings) words.push_back({t.word, t.startTime, t.endTime});
    return words;
}

// Joins `count` words starting at index `from` with single spaces. The caller must keep from +
// count within the list, and a count of zero gives an empty string.
std::string joinWords(const std::vector<VocabularyRescorer::Word>& words, std::size_t from, std::size_t count) {
    std::string out;
    for (std::size_t i = from; i < from + count; ++i) {
        if (i > from) out += ' ';
        out += words[i].word;
    }
    return out;
}

// Compares the term's length in characters, not bytes, against the vocabulary minimum. The
// comparison is done in long long so a negative minimum does not wrap to a huge unsigned value.
bool tooShort(const CustomVocabularyTerm& term, const CustomVocabularyContext& vocabulary) {
    return static_cast<long long>(vt::characterCount(term.text)) < vocabulary.minTermLength;
}

}  // namespace

// Groups the token timings into words, then picks the word-centric walk when useBKTree is set and
// the term-centric walk otherwise. Both walks take the same similarity and acoustic parameters.
VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const LogProbMatrix& logProbs,
                                                                      double frameDuration, float cbw,
                                                                      double marginSeconds, float minSimilarity) const {
    const std::vector<WordTiming> words = buildWordTimings(tokenTimings);
    if (useBKTree)
        return rescoreWithConstrainedCTCWordCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                                                    minSimilarity);
    return rescoreWithConstrainedCTCTermCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                                                minSimilarity);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const LogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    // With no words or no frames nothing can be aligned, so the transcript comes back unchanged,
    // with no results and false.
    if (wordTimings.empty() || logProbs.empty()) return {transcript, {}, false};
    if (debugMode) {
        logger.debug("=== VocabularyRescorer (Constrained CTC - Word-Centric) ===");
        logger.debug("Words: " + std::to_string(wordTimings.size()) + ", Frames: " + std::to_string(logProbs.size()) +
                     ", Vocab: " + std::to_string(vocabulary.terms.size()));
        logger.debug("Frame duration: " + platform::format("%.4f", frameDuration) + "s");
        logger.debug("CBW: " + platform::formatNumber(cbw) + ", Margin: " + platform::formatNumber(marginSeconds) +
                     "s, MinSimilarity: " + platform::formatNumber(minSimilarity));
        logger.debug(std::string("Mode: ") + (useBKTree ? "BK-tree O(W × log V)" : "Linear scan O(W × V)"));
    }
    std::vector<Word> words = wordList(wordTimings);
    std::set<int> replaced;
    std::vector<RescoringResult> results;
    std::vector<PendingReplacement> pending;
    // Holds the normalized text and every alias of every term. It is used to leave alone phrases
    // that already spell a vocabulary entry.
    const std::unordered_set<std::string> vocabularySet = buildVocabularyNormalizedSet();
    std::vector<std::string> normalized;
    normalized.reserve(words.size());
    // normalized[i] belongs to words[i]. A word made only of punctuation normalizes to an empty
    // string and never starts a span.
    for (const Word& w : words) normalized.push_back(normalizeForSimilarity(w.word));
    const std::size_t W = words.size();

    for (std::size_t i = 0; i < W; ++i) {
        if (normalized[i].empty()) continue;
        std::vector<std::string> following;
        // Collects up to three following normalized words so the lookup can propose multi-word
        // spans, stopping at the first empty word or at the end. For example, at i = 5 with W = 7,
        // only index 6 is collected.
        for (std::size_t k = i + 1; k <= i + 3 && k < W && !normalized[k].empty(); ++k) following.push_back(normalized[k]);
        const std::vector<CandidateMatch> proposals = findCandidateTermsForWord(normalized[i], following, minSimilarity);
        if (proposals.empty()) continue;
        if (debugMode) {
            std::vector<std::string> shown;
            for (std::size_t k = 0; k < std::min<std::size_t>(5, proposals.size()); ++k)
                shown.push_back(proposals[k].term.text + " (sim=" +
                                platform::format("%.2f", static_cast<double>(proposals[k].similarity)) +
                                ", span=" + std::to_string(proposals[k].spanLength) + ")");
            logger.debug("  '" + words[i].word + "' -> " + std::to_string(proposals.size()) +
                         " candidates: " + vt::join(shown, ", "));
        }
        // Each proposal is checked on its own, so several terms or spans may be queued for the
        // same position.
        for (const CandidateMatch& proposal : proposals) {
            const CustomVocabularyTerm& term = proposal.term;
            if (tooShort(term, vocabulary)) continue;
            const std::vector<int>* tokens = term.chosenTokenIds();
            if (!tokens || tokens->empty()) continue;
            // A span length below 1 counts as 1, and a span that would run past the last word is
            // dropped.
            const std::size_t span = static_cast<std::size_t>(std::max(1, proposal.spanLength));
            if (i + span > W) continue;
            // The phrase keeps the original spelling for the candidate, while normalizedPhrase is
            // used for every comparison.
            const std::string phrase = span == 1 ? words[i].word : joinWords(words, i, span);
            std::vector<std::string> spanWords(normalized.begin() + static_cast<long>(i),
                                               normalized.begin() + static_cast<long>(i + span));
            const std::string normalizedPhrase = span == 1 ? normalized[i] : vt::join(spanWords, " ");
            const std::string nt = normalizeForSimilarity(term.text);
            // The words already read as this term, so there is nothing to replace.
            if (normalizedPhrase == nt) continue;
            // When the phrase spells some vocabulary entry, the proposal goes on only if that
            // entry is one of this term's own normalized forms. Otherwise a correctly recognized
            // different term would be overwritten.
            if (vocabularySet.count(normalizedPhrase)) {
                const auto forms = buildNormalizedForms(term);
                const bool own = std::any_of(forms.begin(), forms.end(),
                                             [&](const NormalizedForm& f) { return f.normalized == normalizedPhrase; });
                if (!own) {
                    if (debugMode)
                        logger.debug("  Skipping '" + term.text + "': phrase '" + phrase +
                                     "' matches another vocab term");
                    continue;
                }
            }
            float threshold = minSimilarity;
            // Multi-word spans need at least 0.55 whatever the caller's minimum is. For example,
            // minSimilarity 0.4 with span 2 gives 0.55.
            if (span >= 2) threshold = std::max(threshold, 0.55f);
            // For a single word, the length-ratio rule may move the threshold and the stopword
            // rule may veto the proposal outright. For longer spans, the stopword rule only
            // adjusts the threshold.
            if (span == 1) {
                threshold = checkLengthRatioRules(normalized[i], term.text, proposal.similarity, threshold);
                if (checkStopwordRules(normalized[i], 1, spanWords, term.text, threshold).shouldSkip) continue;
            } else {
                threshold = checkStopwordRules(normalized[i], static_cast<int>(span), spanWords, term.text, threshold)
                                .adjustedMinSimilarity;
            }
            // The test is negated so that a NaN similarity or threshold rejects the proposal.
            if (!(proposal.similarity >= threshold)) continue;
            CTCMatchCandidate candidate;
            candidate.originalPhrase = phrase;
            candidate.vocabTerm = term.text;
            candidate.vocabTokens = *tokens;
            candidate.similarity = proposal.similarity;
            candidate.spanLength = static_cast<int>(span);
            // The candidate covers words i through i + span - 1 and runs from the first word's
            // start to the last word's end. For example, i = 3 with span 2 covers indices 3 and 4.
            for (std::size_t k = i; k < i + span; ++k) candidate.spanIndices.push_back(static_cast<int>(k));
            candidate.spanStartTime = words[i].startTime;
            candidate.spanEndTime = words[i + span - 1].endTime;
            // The acoustic check against the log-probabilities decides acceptance, and only
            // accepted candidates are queued. Overlaps between queued candidates are left to
            // finalizeReplacements.
            CTCMatchResult result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
            if (result.shouldReplace)
                pending.push_back({std::move(candidate), std::move(result), proposal.similarity});
        }
    }
    // All queued replacements from every position are handed, together with the word list, to
    // finalizeReplacements, and its output is returned.
    return finalizeReplacements(std::move(pending), words, replaced, results);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const LogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    // The same empty-input rule as the word-centric walk applies.
    if (wordTimings.empty() || logProbs.empty()) return {transcript, {}, false};
    const float m = minSimilarity;
    const std::size_t W = wordTimings.size();
    if (debugMode) {
        logger.debug("=== VocabularyRescorer (Constrained CTC - Term-Centric) ===");
        logger.debug("Words: " + std::to_string(W) + ", Frames: " + std::to_string(logProbs.size()));
        logger.debug("Frame duration: " + platform::format("%.4f", frameDuration) + "s");
        logger.debug("CBW: " + platform::formatNumber(cbw) + ", Margin: " + platform::formatNumber(marginSeconds) +
                     "s, MinSimilarity: " + platform::formatNumber(m));
    }
    std::vector<Word> words = wordList(wordTimings);
    std::set<int> replaced;
    std::vector<RescoringResult> results;
    std::vector<PendingReplacement> pending;
    const std::unordered_set<std::string> vocabularySet = buildVocabularyNormalizedSet();
    std::vector<std::string> normalized;
    normalized.reserve(W);
    for (const Word& w : words) normalized.push_back(normalizeForSimilarity(w.word));

    // Builds a candidate for words from through from + span - 1, checks it acoustically and queues
    // it if accepted. Both the multi-word pass and the single-word pass use it.
    auto evaluate = [&](const CustomVocabularyTerm& term, const std::vector<int>& tokens, float similarity,
                        std::size_t from, std::size_t span) {
        CTCMatchCandidate candidate;
        candidate.originalPhrase = span == 1 ? words[from].word : joinWords(words, from, span);
        candidate.vocabTerm = term.text;
        candidate.vocabTokens = tokens;
        candidate.similarity = similarity;
        candidate.spanLength = static_cast<int>(span);
        for (std::size_t k = from; k < from + span; ++k) candidate.spanIndices.push_back(static_cast<int>(k));
        candidate.spanStartTime = words[from].startTime;
        candidate.spanEndTime = words[from + span - 1].endTime;
        CTCMatchResult result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
        if (result.shouldReplace) pending.push_back({std::move(candidate), std::move(result), similarity});
    };

    // A threshold that is not a number admits no similarity; the spotter rescue, which
    // has none, still runs.
    const bool passes = !std::isnan(m);
    for (const CustomVocabularyTerm& term : vocabulary.terms) {
        if (!passes) break;
        const std::size_t length = vt::characterCount(term.text);
        // This is the same minimum-length rule as tooShort, written out so the counts can be
        // logged.
        if (static_cast<long long>(length) < vocabulary.minTermLength) {
            if (debugMode)
                logger.debug("  Skipping '" + term.text + "': too short (" + std::to_string(length) + " < " +
                             std::to_string(vocabulary.minTermLength) + " chars)");
            continue;
        }
        const std::vector<int>* tokens = term.chosenTokenIds();
        if (!tokens || tokens->empty()) continue;
        const std::vector<NormalizedForm> forms = buildNormalizedForms(term);
        // The forms are empty when the text and every alias normalize to nothing.
        if (forms.empty()) continue;
        const std::string nt = normalizeForSimilarity(term.text);
        // formSet holds all of this term's forms for the check against other vocabulary entries.
        // The forms are split by word count, and the smallest and largest multi-word counts bound
        // the window sizes below.
        std::unordered_set<std::string> formSet;
        std::vector<std::string> multiForms, singleForms;
        int smallestMulti = 0, largestMulti = 0;
        for (const NormalizedForm& f : forms) {
            formSet.insert(f.normalized);
            if (f.wordCount >= 2) {
                smallestMulti = multiForms.empty() ? f.wordCount : std::min(smallestMulti, f.wordCount);
                largestMulti = std::max(largestMulti, f.wordCount);
                multiForms.push_back(f.normalized);
            } else if (f.wordCount == 1) {
                singleForms.push_back(f.normalized);
            }
        }

        if (!multiForms.empty()) {
            // Window sizes run from the shortest multi-word form (at least 2) to one more than the
            // longest, capped at 4. For example, forms of 2 and 3 words give windows of 2 to 4; a
            // single 4-word form gives only 4.
            const std::size_t lower = static_cast<std::size_t>(std::max(2, smallestMulti));
            const std::size_t upper = static_cast<std::size_t>(std::min(4, largestMulti + 1));
            // This continue moves to the next term, so the single-word pass below is skipped for
            // this term as well.
            if (lower > upper) continue;  // only forms of five words or more: never proposed
            for (std::size_t s = lower; s <= upper && s <= W; ++s) {
                // Slides each window size over every start position that keeps the window inside
                // the transcript.
                for (std::size_t p = 0; p + s <= W; ++p) {
                    const std::string phrase = joinWords(words, p, s);
                    // A window made only of punctuation normalizes to empty and is skipped.
                    const std::string np = normalizeForSimilarity(phrase);
                    if (np.empty()) continue;
                    float similarity = 0;
                    // The score is the best match against the multi-word forms only.
                    for (const std::string& f : multiForms) similarity = std::max(similarity, stringSimilarity(np, f));
                    if (np == nt) continue;
                    // A window that spells a different vocabulary entry is left alone, but one
                    // that spells this term's own alias is still evaluated.
                    if (vocabularySet.count(np) && !formSet.count(np)) {
                        if (debugMode)
                            logger.debug("  [MULTI] Skipping '" + term.text + "': phrase '" + phrase +
                                         "' matches another vocab term");
                        continue;
                    }
                    // Windows need max(m, 0.55). The negated test also rejects NaN.
                    if (!(similarity >= std::max(m, 0.55f))) continue;
                    evaluate(term, *tokens, similarity, p, s);
                }
            }
        }

        if (singleForms.empty()) continue;
        for (std::size_t i = 0; i < W; ++i) {
            const std::string& nw = normalized[i];
            // Skips empty words and words that already equal the term's normalized text.
            if (nw.empty() || nw == nt) continue;
            if (vocabularySet.count(nw) && !formSet.count(nw)) {
                if (debugMode)
                    logger.debug("  Skipping '" + term.text + "': word '" + words[i].word +
                                 "' matches another vocab term");
                continue;
            }
            float best = 0;
            // The word is first scored against the single-word forms alone.
            for (const std::string& f : singleForms) best = std::max(best, stringSimilarity(nw, f));
            std::size_t span = 1;
            const std::string* next = i + 1 < W ? &normalized[i + 1] : nullptr;
            const std::string* third = i + 2 < W ? &normalized[i + 2] : nullptr;
            auto closeToAForm = [&](const std::string& w) {
                return std::any_of(singleForms.begin(), singleForms.end(),
                                   [&](const std::string& f) { return stringSimilarity(w, f) >= 0.9f; });
            };
            // This tries gluing the next word on without a space, so a term split by the
            // recognizer can still match. It applies only to terms of at least 4 characters, and
            // only when the next word is not itself within 0.9 of a form. The span grows only when
            // the glued string strictly beats the best score so far.
            if (next && !next->empty() && length >= 4 && !closeToAForm(*next)) {
                const std::string joined = nw + *next;
                for (const std::string& f : singleForms) {
                    const float s = stringSimilarity(joined, f);
                    if (s > best) best = s, span = 2;
                }
            }
            // Three-word gluing requires a term of at least 8 characters, and neither following
            // word may match a form on its own.
            if (next && !next->empty() && third && !third->empty() && length >= 8 && !closeToAForm(*next) &&
                !closeToAForm(*third)) {
                const std::string joined = nw + *next + *third;
                for (const std::string& f : singleForms) {
                    const float s = stringSimilarity(joined, f);
                    if (s > best) best = s, span = 3;
                }
            }
            // Glued spans use the same 0.55 floor as multi-word windows.
            float threshold = span >= 2 ? std::max(m, 0.55f) : m;
            // The span never passes the end of the transcript, because spans of 2 and 3 are chosen
            // only when the next and third words exist.
            std::vector<std::string> spanWords(normalized.begin() + static_cast<long>(i),
                                               normalized.begin() + static_cast<long>(i + span));
            if (span == 1) {
                threshold = checkLengthRatioRules(nw, term.text, best, threshold);
                if (checkStopwordRules(nw, 1, spanWords, term.text, threshold).shouldSkip) continue;
            } else {
                threshold =
                    checkStopwordRules(nw, static_cast<int>(span), spanWords, term.text, threshold).adjustedMinSimilarity;
            }
            if (!(best >= threshold)) continue;
            evaluate(term, *tokens, best, i, span);
        }
    }

    // Spotter rescue runs only for vocabularies no larger than largeVocabThreshold, and it runs
    // even when m is NaN. Its candidates join the same queue before finalization.
    if (vocabulary.terms.size() <= static_cast<std::size_t>(ContextBiasingConstants::largeVocabThreshold))
        collectSpotterAnchoredCandidates(words, logProbs, frameDuration, cbw, marginSeconds, vocabularySet, pending);
    return finalizeReplacements(std::move(pending), words, replaced, results);
}

void VocabularyRescorer::collectSpotterAnchoredCandidates(const std::vector<Word>& words,
                                                          const LogProbMatrix& logProbs, double frameDuration,
                                                          float cbw, double marginSeconds,
                                                          const std::unordered_set<std::string>& vocabularySet,
                                                          std::vector<PendingReplacement>& pendingReplacements) const {
    std::vector<CtcKeywordSpotter::KeywordDetection> detections =
        spotter.findDetections(logProbs, frameDuration, vocabulary, -10.0f);
    // Sorting by descending score lets the strongest detection claim each term/word key first. The
    // stable sort keeps the spotter's order among equal scores.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    // The key is term text, first word index and word count, for example "Foo:3:2". A later
    // detection of the same term over the same words is dropped.
    std::set<std::string> seen;
    for (const CtcKeywordSpotter::KeywordDetection& d : detections) {
        const CustomVocabularyTerm& term = d.term;
        if (tooShort(term, vocabulary)) continue;
        // Maps the detection's time range to a run of consecutive words. Runs longer than four
        // words are discarded.
        const std::vector<int> indices = wordIndices(words, d.startTime, d.endTime);
        if (indices.empty() || indices.size() > 4) continue;
        const std::string key =
            term.text + ":" + std::to_string(indices.front()) + ":" + std::to_string(indices.size());
        if (!seen.insert(key).second) continue;
        std::vector<std::string> phraseWords, normalizedWords;
        for (int i : indices) {
            phraseWords.push_back(words[static_cast<std::size_t>(i)].word);
            normalizedWords.push_back(normalizeForSimilarity(words[static_cast<std::size_t>(i)].word));
        }
        const std::string phrase = vt::join(phraseWords, " ");
        const std::string np = normalizeForSimilarity(phrase);
        // Unlike the other passes, any phrase that spells a vocabulary entry is skipped here,
        // including this term's own forms.
        if (vocabularySet.count(np)) continue;
        const std::vector<int>* tokens = term.chosenTokenIds();
        if (!tokens || tokens->empty()) continue;
        const auto isStop = [](const std::string& w) { return stopwords().count(w) > 0; };
        // A single stopword is skipped, and so is a multi-word phrase made only of stopwords. For
        // example, "of the" is skipped but "the bank" is kept.
        if (indices.size() == 1 ? isStop(normalizedWords.front())
                                : std::all_of(normalizedWords.begin(), normalizedWords.end(), isStop))
            continue;
        // The similarity is only recorded, not compared with any threshold, so acceptance rests on
        // evaluateCTCMatch alone. It stays 0 when the term has no forms.
        float similarity = 0;
        for (const NormalizedForm& f : buildNormalizedForms(term))
            similarity = std::max(similarity, stringSimilarity(np, f.normalized));
        CTCMatchCandidate candidate;
        candidate.originalPhrase = phrase;
        candidate.vocabTerm = term.text;
        candidate.vocabTokens = *tokens;
        candidate.similarity = similarity;
        candidate.spanLength = static_cast<int>(indices.size());
        candidate.spanIndices = indices;
        candidate.spanStartTime = words[static_cast<std::size_t>(indices.front())].startTime;
        candidate.spanEndTime = words[static_cast<std::size_t>(indices.back())].endTime;
        CTCMatchResult result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
        if (!result.shouldReplace) continue;
        if (debugMode)
            logger.debug("  [SPOTTER-RESCUE] '" + phrase + "' \xE2\x86\x92 '" + term.text + "' spotter=" +
                         platform::format("%.2f", static_cast<double>(d.score)) +
                         ", sim=" + platform::format("%.2f", static_cast<double>(similarity)));
        pendingReplacements.push_back({std::move(candidate), std::move(result), similarity});
    }
}

}  // namespace sonorin
