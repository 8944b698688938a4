#pragma once
// The per-call settings of a transcription, the task and chunking choices, and the
// verdict on one decoding attempt.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro {

enum class DecodingTask { transcribe, translate };
std::string_view description(DecodingTask task);  // "transcribe", "translate"

enum class ChunkingStrategy { none, vad };
std::string_view toRaw(ChunkingStrategy strategy);  // "none", "vad"
std::optional<ChunkingStrategy> chunkingStrategyFromRaw(std::string_view raw);

struct DecodingOptions {
    bool verbose = false;
    DecodingTask task = DecodingTask::transcribe;
    std::optional<std::string> language;
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    std::int64_t temperatureFallbackCount = 5;
    std::int64_t sampleLength = 224;
    std::int64_t topK = 5;
    bool usePrefillPrompt = true;
    bool detectLanguage = false;
    bool skipSpecialTokens = false;
    bool withoutTimestamps = false;
    bool wordTimestamps = false;
    std::optional<float> maxInitialTimestamp;
    std::optional<std::int64_t> maxWindowSeek;
    std::vector<float> clipTimestamps;
    float windowClipTime = 1.0f;
    std::optional<std::vector<int>> promptTokens;
    std::optional<std::vector<int>> prefixTokens;
    bool suppressBlank = false;
    std::vector<int> suppressTokens;
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;
    std::int64_t concurrentWorkerCount = 16;
    std::optional<ChunkingStrategy> chunkingStrategy;

    // The defaults, `verbose` following whether the process-wide logger speaks.
    static DecodingOptions defaults();

    // The initialiser's three rules for arguments left out: `detectLanguage` is the
    // negation of `usePrefillPrompt`, `suppressTokens` empty, `concurrentWorkerCount` 16.
    struct Rules {
        bool usePrefillPrompt = true;
        std::optional<bool> detectLanguage;
        std::optional<std::vector<int>> suppressTokens;
        std::optional<std::int64_t> concurrentWorkerCount;
    };
    static DecodingOptions make(const Rules& rules);

    // Clip times as (start, end) sample pairs: each time × 16000 in float, rounded
    // half away from zero; none counts as [0]; an odd count gets `contentFrames`.
    std::vector<std::pair<std::int64_t, std::int64_t>> prepareSeekClips(std::int64_t contentFrames) const;

    // Throws std::invalid_argument for a float that is not finite.
    nlohmann::json toJson() const;
    // Throws JsonDecodingError.
    static DecodingOptions fromJson(const nlohmann::json& json);
};

nlohmann::json toJson(DecodingTask task);
DecodingTask decodingTaskFromJson(const nlohmann::json& json);  // throws JsonDecodingError

struct DecodingFallback {
    bool needsFallback = false;
    std::string fallbackReason;

    // The rule, first match wins: first token too unlikely; silence; compression ratio;
    // average log-probability. None when nothing applies.
    static std::optional<DecodingFallback> evaluate(const DecodingOptions& options, bool isFirstTokenLogProbTooLow,
                                                    float noSpeechProb, float compressionRatio, float avgLogProb);
    bool operator==(const DecodingFallback&) const = default;
};

}  // namespace tessaro
