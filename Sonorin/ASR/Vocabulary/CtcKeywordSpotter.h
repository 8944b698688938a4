#pragma once
// CTC log-probabilities of 16 kHz audio from the CTC model set, and keyword spotting
// on them: every occurrence of every vocabulary term, or the best score of one term
// inside a window of frames.
#include <optional>
#include <string>
#include <vector>

#include "Sonorin/ASR/Vocabulary/CtcDPAlgorithm.h"
#include "Sonorin/ASR/Vocabulary/CtcModels.h"
#include "Sonorin/ASR/Vocabulary/CustomVocabulary.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/ComponentDefaults.h"

namespace sonorin {

class CtcKeywordSpotter {
public:
    struct CtcLogProbResult {
        LogProbMatrix logProbs;
        double frameDuration = 0;  // seconds per row
        int totalFrames = 0;
        int audioSamplesUsed = 0;
    };

    struct KeywordDetection {
        CustomVocabularyTerm term;
        float score = 0;  // sum of log-probabilities per non-wildcard token
        int totalFrames = 0;
        int startFrame = 0;
        int endFrame = 0;  // one past the last emitting frame
        double startTime = 0;
        double endTime = 0;
    };

    struct SpotKeywordsResult {
        // In vocabulary order; within a term by start frame.
        std::vector<KeywordDetection> detections;
        LogProbMatrix logProbs;
        double frameDuration = 0;
        int totalFrames = 0;
    };

    struct ConstrainedScore {
        float score = 0;
        int startFrame = 0;
        int endFrame = 0;
    };

    // `blankId` is the blank's column: the number of vocabulary entries.
    CtcKeywordSpotter(CtcModels models, int blankId);

    // Runs the models over the samples (one pass up to maxModelSamples, overlapping
    // chunks beyond) and spots every term. `minScore` none: -15 for every term; else
    // minScore lowered by one per token beyond three. Throws ASRError processingFailed
    // or the models' errors.
    SpotKeywordsResult spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    SpotKeywordsResult spotKeywordsFromLogProbs(const LogProbMatrix& logProbs, double frameDuration,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    // The detections of spotKeywordsFromLogProbs alone (totalFrames = the number of
    // frames), without copying the log-probabilities into a result.
    std::vector<KeywordDetection> findDetections(const LogProbMatrix& logProbs, double frameDuration,
                                                 const CustomVocabularyContext& customVocabulary,
                                                 std::optional<float> minScore = std::nullopt) const;
    // The best end row of the keyword inside frames [searchStartFrame, searchEndFrame)
    // (clamped); negative infinity when the keyword is empty or does not fit.
    ConstrainedScore ctcWordSpotConstrained(const LogProbMatrix& logProbs, const std::vector<int>& keywordTokens,
                                            int searchStartFrame, int searchEndFrame) const;

    // The log-probabilities of the samples without spotting (what spotKeywordsWithLogProbs
    // computes): empty audio gives an empty result.
    CtcLogProbResult computeLogProbs(const std::vector<float>& audioSamples) const;

    // Row-wise log-softmax (temperature applied first), then the bias subtracted from
    // the blank's entry when it is not 0 and the blank is inside the row.
    static LogProbMatrix applyLogSoftmax(const LogProbMatrix& rawLogits, int blankId, float temperature,
                                         float blankBias);
    // The [start, end) sample ranges of the chunked computation.
    static std::vector<std::pair<int, int>> chunkRanges(int totalSamples, int chunkSamples, int overlapSamples);
    // Entry-wise log of the mean of the two probabilities (over the shorter row).
    static std::vector<float> averageInProbabilitySpace(const std::vector<float>& a, const std::vector<float>& b);

    const AppLogger& logger() const { return logger_; }
    const CtcModels& models() const { return models_; }
    int blankId() const { return blankId_; }
    int sampleRate() const { return sampleRate_; }
    int maxModelSamples() const { return maxModelSamples_; }
    int chunkOverlapSamples() const { return chunkOverlapSamples_; }
    bool debugMode() const { return debugMode_; }
    // Diagnostic lines at debug level (off unless a caller turns them on).
    void setDebugMode(bool on) { debugMode_ = on; }
    float temperature() const { return temperature_; }
    float blankBias() const { return blankBias_; }

private:
    CtcLogProbResult computeWithStagedModels(const std::vector<float>& audioSamples) const;
    CtcLogProbResult computeLogProbsChunked(const std::vector<float>& audioSamples) const;
    void termLoop(const LogProbMatrix& logProbs, double frameDuration, int totalFrames,
                  const CustomVocabularyContext& vocabulary, std::optional<float> minScore,
                  std::vector<KeywordDetection>& out) const;

    AppLogger logger_;
    CtcModels models_;
    int blankId_;
    int sampleRate_ = 16000;
    int maxModelSamples_ = ComponentDefaults::CtcKeywordSpotter::maxModelSamples;
    int chunkOverlapSamples_ = ComponentDefaults::CtcKeywordSpotter::chunkOverlapSamples;
    bool debugMode_ = false;
    float temperature_ = ComponentDefaults::CtcKeywordSpotter::temperature;
    float blankBias_ = ContextBiasingConstants::blankBias;
};

}  // namespace sonorin
