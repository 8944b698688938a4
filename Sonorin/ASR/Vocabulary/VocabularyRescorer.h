#pragma once
// Rewrites words of a recognised transcript into custom vocabulary terms when the CTC
// model's evidence for the term, helped by a boost (cbw), beats its evidence for the
// words heard. Term-centric rescoring (the default) walks the vocabulary; word-centric
// rescoring (with the BK-tree switch on) walks the transcript.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Sonorin/ASR/Vocabulary/BKTree.h"
#include "Sonorin/ASR/Vocabulary/CtcKeywordSpotter.h"
#include "Sonorin/ASR/Vocabulary/CtcTokenizer.h"
#include "Sonorin/ASR/Vocabulary/CustomVocabulary.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AsrTypes.h"

namespace sonorin {

// A token that starts a word: it begins with "▁" (U+2581) or a space.
bool isWordBoundary(std::string_view token);
// The token without that one leading mark; any other token unchanged.
std::string stripWordBoundaryPrefix(std::string_view token);

class VocabularyRescorerConfigError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct VocabularyRescorer {
    class Config {
    public:
        // Adaptive boosts with the reference count 3.
        Config() = default;
        // A reference count below 1 would make every boost infinite or NaN: refused with
        // VocabularyRescorerConfigError.
        Config(bool useAdaptiveThresholds, int referenceTokenCount);
        static const Config& defaults();

        bool useAdaptiveThresholds() const { return useAdaptiveThresholds_; }
        int referenceTokenCount() const { return referenceTokenCount_; }

        // baseCbw × (1 + 0.3 × log2(tokenCount / referenceTokenCount)) for terms of more
        // tokens than the reference when adaptive, else baseCbw.
        float adaptiveCbw(float baseCbw, int tokenCount) const;
        bool operator==(const Config&) const = default;

    private:
        bool useAdaptiveThresholds_ = ContextBiasingConstants::defaultUseAdaptiveThresholds;
        int referenceTokenCount_ = ContextBiasingConstants::defaultReferenceTokenCount;
    };

    struct RescoringResult {
        std::string originalWord;
        float originalScore = 0;
        std::optional<std::string> replacementWord;
        std::optional<float> replacementScore;
        bool shouldReplace = false;
        std::string reason;
    };

    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;  // in the order applied
        bool wasModified = false;
    };

    struct WordTiming {
        std::string word;
        double startTime = 0;
        double endTime = 0;
        bool operator==(const WordTiming&) const = default;
    };

    struct NormalizedForm {
        std::string normalized;
        int wordCount = 0;
        bool operator==(const NormalizedForm&) const = default;
    };

    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity = 0;
        int spanLength = 1;
    };

    struct CTCMatchCandidate {
        std::string originalPhrase;
        std::string vocabTerm;
        std::vector<int> vocabTokens;
        float similarity = 0;
        int spanLength = 1;
        std::vector<int> spanIndices;
        double spanStartTime = 0;
        double spanEndTime = 0;
    };

    struct CTCMatchResult {
        bool shouldReplace = false;
        float originalScore = 0;
        float boostedVocabScore = 0;
        std::string replacement;
        std::string reason;
    };

    struct PendingReplacement {
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity = 0;
    };

    struct StopwordDecision {
        bool shouldSkip = false;
        float adjustedMinSimilarity = 0;
    };

    // The word list the modes rewrite.
    struct Word {
        std::string word;
        double startTime = 0;
        double endTime = 0;
    };

    AppLogger logger{"VocabularyRescorer"};
    CtcKeywordSpotter spotter;
    CustomVocabularyContext vocabulary;
    std::optional<CtcTokenizer> ctcTokenizer;
    bool debugMode = false;
    bool useBKTree = ContextBiasingConstants::useBkTree;
    std::optional<BKTree> bkTree;
    int bkTreeMaxDistance = ContextBiasingConstants::bkTreeMaxDistance;
    Config config;

    // Loads the CTC tokenizer from `ctcModelDirectory` (the default CTC folder when
    // none) and returns a rescorer with debug off, no tree and tree distance 3. Throws
    // CtcTokenizer::Error.
    static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                     Config config = Config::defaults(),
                                     const std::optional<std::filesystem::path>& ctcModelDirectory = std::nullopt);

    // Token timings grouped into words ("<blank>", "<pad>" and empty tokens skipped).
    static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);
    // Lowercase; letters, marks, numbers, "'" and "-" kept; tab, line feed and space
    // separate (one space); everything else dropped; trimmed.
    static std::string normalizeForSimilarity(std::string_view text);
    // 1 − distance / longer length over the lowercased characters; 1 for two empty texts.
    static float stringSimilarity(std::string_view a, std::string_view b);
    static std::string preserveCapitalization(std::string_view original, std::string_view replacement);

    std::unordered_set<std::string> buildVocabularyNormalizedSet() const;
    std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;

    // Candidate matching of one normalized word (and up to three following words).
    std::vector<CandidateMatch> findCandidateTermsForWord(const std::string& normalizedWord,
                                                          const std::vector<std::string>& adjacentNormalized,
                                                          float minSimilarity) const;

    // Guard rules.
    float checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                float currentSimilarity, float minSimilarity) const;
    StopwordDecision checkStopwordRules(const std::string& normalizedWord, int spanLength,
                                        const std::vector<std::string>& spanWords, const std::string& vocabTerm,
                                        float currentSimilarity) const;
    static const std::unordered_set<std::string>& stopwords();
    static const std::unordered_set<std::string>& multiWordStopwords();

    CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const LogProbMatrix& logProbs,
                                    double frameDuration, float cbw, double marginSeconds) const;

    // Entry point: word timings from the token timings, then the word-centric mode when
    // useBKTree is on, the term-centric one otherwise.
    RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const LogProbMatrix& logProbs, double frameDuration, float cbw,
                                  double marginSeconds, float minSimilarity) const;
    RescoreOutput rescoreWithConstrainedCTCWordCentric(const std::string& transcript,
                                                       const std::vector<WordTiming>& wordTimings,
                                                       const LogProbMatrix& logProbs, double frameDuration, float cbw,
                                                       double marginSeconds, float minSimilarity) const;
    RescoreOutput rescoreWithConstrainedCTCTermCentric(const std::string& transcript,
                                                       const std::vector<WordTiming>& wordTimings,
                                                       const LogProbMatrix& logProbs, double frameDuration, float cbw,
                                                       double marginSeconds, float minSimilarity) const;

    // The words overlapping [start, end]: the leading run of consecutive indices, or the
    // word whose midpoint is nearest when none overlaps.
    static std::vector<int> wordIndices(const std::vector<Word>& words, double start, double end);
    // Resolves overlapping accepted proposals (similarity in steps of 0.05 first, then
    // shorter spans, then exact similarity) and rewrites the words.
    RescoreOutput finalizeReplacements(std::vector<PendingReplacement> pending, std::vector<Word>& modifiedWords,
                                       std::set<int>& replacedIndices,
                                       std::vector<RescoringResult>& replacements) const;

private:
    void collectSpotterAnchoredCandidates(const std::vector<Word>& words, const LogProbMatrix& logProbs,
                                          double frameDuration, float cbw, double marginSeconds,
                                          const std::unordered_set<std::string>& vocabularyNormalizedSet,
                                          std::vector<PendingReplacement>& pendingReplacements) const;
};

}  // namespace sonorin
