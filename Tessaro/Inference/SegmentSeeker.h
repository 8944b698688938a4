#pragma once
// Turning a decoded window into timed segments and the next seek point, and aligning
// single words to the audio by dynamic time warping over the decoder's alignment
// weights, then refining the rough word times.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/MultiArray.h"
#include "Tessaro/Inference/WhisperTokenizer.h"
#include "Tessaro/Transcription/DecodingOptions.h"
#include "Tessaro/Transcription/DecodingResult.h"
#include "Tessaro/Transcription/TranscriptionResult.h"

namespace tessaro {

struct SeekPointAndSegments {
    std::int64_t seek = 0;
    // None only for a window skipped as silent.
    std::optional<std::vector<TranscriptionSegment>> segments;
};

// The punctuation a word absorbs from its neighbour before or after it.
inline constexpr const char* kPrependPunctuations = "\"'\u201C\u00A1\u00BF([{-";
inline constexpr const char* kAppendPunctuations = "\"'.\u3002,\uFF0C!\uFF01?\uFF1F:\uFF1A\u201D)]}\u3001";

class SegmentSeeking {
public:
    virtual ~SegmentSeeking() = default;
    virtual SeekPointAndSegments findSeekPointAndSegments(const DecodingResult& decodingResult,
                                                          const DecodingOptions& options,
                                                          std::int64_t allSegmentsCount, std::int64_t currentSeek,
                                                          std::int64_t segmentSize, std::int64_t sampleRate,
                                                          int timeToken, int specialToken,
                                                          const WhisperTokenizer& tokenizer) = 0;
    // Throws WhisperError segmentingFailed for weights it cannot read.
    virtual std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(
        const std::vector<TranscriptionSegment>& segments, const platform::ml::MultiArray& alignmentWeights,
        const WhisperTokenizer& tokenizer, std::int64_t seek, std::int64_t segmentSize,
        const std::string& prependPunctuations, const std::string& appendPunctuations, float lastSpeechTimestamp,
        const DecodingOptions& options, const TranscriptionTimings& timings) = 0;
};

struct WarpingPath {
    std::vector<std::int64_t> textIndices;
    std::vector<std::int64_t> timeIndices;
};

struct WordDurationConstraints {
    float median = 0;
    float max = 0;
};

class SegmentSeeker : public SegmentSeeking {
public:
    SeekPointAndSegments findSeekPointAndSegments(const DecodingResult& decodingResult, const DecodingOptions& options,
                                                  std::int64_t allSegmentsCount, std::int64_t currentSeek,
                                                  std::int64_t segmentSize, std::int64_t sampleRate, int timeToken,
                                                  int specialToken, const WhisperTokenizer& tokenizer) override;

    // Tokens × frames, two dimensions; throws WhisperError segmentingFailed
    // "Invalid alignment matrix shape" otherwise.
    virtual WarpingPath dynamicTimeWarping(const platform::ml::MultiArray& matrix);
    // Ties go to the left step (2).
    virtual std::pair<double, int> minCostAndTrace(double costDiagonal, double costUp, double costLeft,
                                                   double matrixValue);
    // `trace` is (rows) × (columns) row-major, `columns` wide.
    virtual WarpingPath backtrace(const std::vector<int>& trace, std::size_t rows, std::size_t columns);
    virtual std::vector<WordTiming> mergePunctuations(const std::vector<WordTiming>& alignment,
                                                      const std::string& prepended, const std::string& appended);
    // Window-relative word times. Throws WhisperError segmentingFailed for a bad matrix
    // or fewer log-probabilities than tokens.
    virtual std::vector<WordTiming> findAlignment(const std::vector<int>& wordTokenIds,
                                                  const platform::ml::MultiArray& alignmentWeights,
                                                  const std::vector<float>& tokenLogProbs,
                                                  const WhisperTokenizer& tokenizer,
                                                  const std::optional<TranscriptionTimings>& timings = std::nullopt);
    std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(
        const std::vector<TranscriptionSegment>& segments, const platform::ml::MultiArray& alignmentWeights,
        const WhisperTokenizer& tokenizer, std::int64_t seek, std::int64_t segmentSize,
        const std::string& prependPunctuations, const std::string& appendPunctuations, float lastSpeechTimestamp,
        const DecodingOptions& options, const TranscriptionTimings& timings) override;
    virtual WordDurationConstraints calculateWordDurationConstraints(const std::vector<WordTiming>& alignment);
    virtual std::vector<WordTiming> truncateLongWordsAtSentenceBoundaries(std::vector<WordTiming> alignment,
                                                                          float maxDuration);
    virtual std::vector<TranscriptionSegment> updateSegmentsWithWordTimings(
        std::vector<TranscriptionSegment> segments, const std::vector<WordTiming>& mergedAlignment, std::int64_t seek,
        float lastSpeechTimestamp, float constrainedMedianDuration, float maxDuration,
        const WhisperTokenizer& tokenizer);
};

// x × 100 rounded half away from zero, over 100, in 32-bit floats.
float roundedToHundredths(float x);

}  // namespace tessaro
