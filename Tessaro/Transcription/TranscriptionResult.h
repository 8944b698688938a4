/*
 * Declares the data a transcription produces and the JSON coding for it. Timings are flat doubles,
 * seconds and run counts alike, which merging combines field by field. Segments carry token ids,
 * per-token log-probability maps and optional word timings. TranscriptionResult and
 * TranscriptionResultStruct hold the same five fields: the first behind getters and setters for
 * sharing, the second as plain members. Both code their segments through the free functions at the
 * end.
 */
#pragma once
// What a transcription hands back: timings, timed segments with their words, the
// shared result object (one lock per field) and its plain twin, progress reports and
// the coarse transcription state.
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Keelward/Hub/Concurrency.h"

namespace tessaro {

struct TranscriptionTimings {
    // Starts at the largest double, so the min taken when merging picks any real start.
    double pipelineStart = std::numeric_limits<double>::max();
    double firstTokenTime = std::numeric_limits<double>::max();
    // The non-zero default keeps realTimeFactor finite on a default-built value.
    double inputAudioSeconds = 0.001;
    double modelLoading = 0;
    double prewarmLoadTime = 0;
    double encoderLoadTime = 0;
    double decoderLoadTime = 0;
    double encoderSpecializationTime = 0;
    double decoderSpecializationTime = 0;
    double tokenizerLoadTime = 0;
    double audioLoading = 0;
    double audioProcessing = 0;
    double logmels = 0;
    double encoding = 0;
    double decodingInit = 0;
    double decodingLoop = 0;
    double decodingPredictions = 0;
    double decodingFiltering = 0;
    double decodingSampling = 0;
    double decodingFallback = 0;
    double decodingWindowing = 0;
    double decodingKvCaching = 0;
    double decodingWordTimestamps = 0;
    double decodingNonPrediction = 0;
    // Run counts are doubles and are summed like the times when results merge.
    double totalAudioProcessingRuns = 0;
    double totalLogmelRuns = 0;
    double totalEncodingRuns = 0;
    double totalDecodingLoops = 0;
    double totalKVUpdateRuns = 0;
    double totalTimestampAlignmentRuns = 0;
    double totalDecodingFallbacks = 0;
    double totalDecodingWindows = 0;
    double fullPipeline = 0;

    // tokensPerSecond and speedFactor divide by fullPipeline, which is 0 by default, giving inf or
    // NaN for a default value; tokensPerSecond uses decoding loops as its token count.
    double tokensPerSecond() const { return totalDecodingLoops / fullPipeline; }
    double realTimeFactor() const { return fullPipeline / inputAudioSeconds; }
    double speedFactor() const { return inputAudioSeconds / fullPipeline; }

    // Defaulted equality compares every member exactly, so a NaN field makes two timings unequal.
    bool operator==(const TranscriptionTimings&) const = default;

    // The 33 members by field name.
    nlohmann::json toJson() const;
    static TranscriptionTimings fromJson(const nlohmann::json& json);  // throws JsonDecodingError
};

struct WordTiming {
    std::string word;
    std::vector<int> tokens;
    float start = 0;
    float end = 0;
    float probability = 0;

    float duration() const { return end - start; }
    bool operator==(const WordTiming&) const = default;
};

using TokenLogProbs = std::map<int, float>;

struct TranscriptionSegment {
    std::int64_t id = 0;
    // seek counts audio samples; updateSegmentTimings adds 16000 per second of offset.
    std::int64_t seek = 0;
    float start = 0;
    float end = 0;
    std::string text;
    std::vector<int> tokens;
    // Each map pairs token ids with log probabilities; JSON writes the ids as decimal string keys.
    std::vector<TokenLogProbs> tokenLogProbs;
    float temperature = 0;
    float avgLogprob = 0;
    float compressionRatio = 0;
    float noSpeechProb = 0;
    // Absent and empty differ: absent is left out of JSON, and empty is written as [].
    std::optional<std::vector<WordTiming>> words;

    float duration() const { return end - start; }
    bool operator==(const TranscriptionSegment&) const = default;
};

enum class TranscriptionState { convertingAudio, transcribing, finished };
std::string_view description(TranscriptionState state);  // "Converting Audio", "Transcribing", "Finished"

struct TranscriptionProgress {
    TranscriptionTimings timings;
    std::string text;
    std::vector<int> tokens;
    std::optional<float> temperature;
    std::optional<float> avgLogprob;
    std::optional<float> compressionRatio;
    std::int64_t windowId = 0;
};

// The plain value twin of a result: "seekTime" is left out when absent.
struct TranscriptionResultStruct {
    std::string text;
    std::vector<TranscriptionSegment> segments;
    std::string language;
    TranscriptionTimings timings;
    std::optional<float> seekTime;

    nlohmann::json toJson() const;
    static TranscriptionResultStruct fromJson(const nlohmann::json& json);
};

// Shared by reference; each field is read and written under a lock of its own.
class TranscriptionResult {
public:
    TranscriptionResult(std::string text, std::vector<TranscriptionSegment> segments, std::string language,
                        TranscriptionTimings timings, std::optional<float> seekTime);
    virtual ~TranscriptionResult() = default;

    // Getters return copies, so editing a returned value changes nothing until the matching setter
    // runs; a get followed by a set is two separate locked steps.
    virtual std::string text() const { return text_.get(); }
    virtual void setText(std::string v) { text_.set(std::move(v)); }
    virtual std::vector<TranscriptionSegment> segments() const { return segments_.get(); }
    virtual void setSegments(std::vector<TranscriptionSegment> v) { segments_.set(std::move(v)); }
    virtual std::string language() const { return language_.get(); }
    virtual void setLanguage(std::string v) { language_.set(std::move(v)); }
    virtual TranscriptionTimings timings() const { return timings_.get(); }
    virtual void setTimings(TranscriptionTimings v) { timings_.set(v); }
    virtual std::optional<float> seekTime() const { return seekTime_.get(); }
    virtual void setSeekTime(std::optional<float> v) { seekTime_.set(v); }

    // The words of every segment in order, taken from a single copy of the segments.
    std::vector<WordTiming> allWords() const;

    // One debug line per segment: "[Segment i] [start --> end] text".
    virtual void logSegments() const;
    // The timing table, at info level.
    virtual void logTimings() const;
    // The table logTimings writes.
    std::string timingsTable() const;

    // "seekTime" always written, null when absent; required on reading.
    virtual nlohmann::json toJson() const;
    // Builds a new shared result and throws JsonDecodingError, among other cases, when the
    // seekTime key is missing.
    static std::shared_ptr<TranscriptionResult> fromJson(const nlohmann::json& json);

private:
    keelward::PropertyLock<std::string> text_;
    keelward::PropertyLock<std::vector<TranscriptionSegment>> segments_;
    keelward::PropertyLock<std::string> language_;
    keelward::PropertyLock<TranscriptionTimings> timings_;
    keelward::PropertyLock<std::optional<float>> seekTime_;
};

// Free-function coding for segments and words, used by both result forms; a segment writes and
// reads its words through the word pair.
nlohmann::json toJson(const TranscriptionSegment& segment);
TranscriptionSegment segmentFromJson(const nlohmann::json& json);
nlohmann::json toJson(const WordTiming& word);
WordTiming wordTimingFromJson(const nlohmann::json& json);

}  // namespace tessaro
