/*
 * Converts decoding settings to and from their JSON form, names the task and chunking choices as
 * strings, turns clip times into sample ranges and judges one decoding attempt for fallback.
 * Reading goes through the json_coding helpers, so a malformed member surfaces as a
 * JsonDecodingError naming its key, while every written float passes through floatValue. toJson
 * and fromJson mirror each other: the members toJson leaves out when empty are exactly the ones
 * fromJson treats as optional.
 */
#include "Tessaro/Transcription/DecodingOptions.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "Keelward/Hub/Logging.h"
#include "Tessaro/Transcription/JsonCoding.h"

namespace tessaro {

// Any value other than translate yields "transcribe"; the same text is the JSON key written by
// toJson(DecodingTask).
std::string_view description(DecodingTask task) { return task == DecodingTask::translate ? "translate" : "transcribe"; }

std::string_view toRaw(ChunkingStrategy strategy) { return strategy == ChunkingStrategy::vad ? "vad" : "none"; }

// Exact, case-sensitive match, so "VAD" gives none, which fromJson reports as corrupted data.
std::optional<ChunkingStrategy> chunkingStrategyFromRaw(std::string_view raw) {
    if (raw == "none") return ChunkingStrategy::none;
    if (raw == "vad") return ChunkingStrategy::vad;
    return std::nullopt;
}

// Only verbose departs from the member initialisers, so the result follows the logger's state at
// the time of the call.
DecodingOptions DecodingOptions::defaults() {
    DecodingOptions o;
    o.verbose = keelward::Logging::shared().isLoggingEnabled();
    return o;
}

// Fields outside Rules keep their member initialisers and verbose stays false, unlike defaults().
// Example: usePrefillPrompt false with detectLanguage unset gives detectLanguage true; an explicit
// detectLanguage always wins.
DecodingOptions DecodingOptions::make(const Rules& rules) {
    DecodingOptions o;
    o.usePrefillPrompt = rules.usePrefillPrompt;
    o.detectLanguage = rules.detectLanguage.value_or(!rules.usePrefillPrompt);
    o.suppressTokens = rules.suppressTokens.value_or(std::vector<int>{});
    o.concurrentWorkerCount = rules.concurrentWorkerCount.value_or(16);
    return o;
}

// Points are paired in the given order, (p0, p1), (p2, p3) and so on, without sorting. Example
// with contentFrames 200000: times {1.5, 3.0, 7.25} give 24000, 48000, 116000, then 200000 is
// appended, so the clips are (24000, 48000) and (116000, 200000).
std::vector<std::pair<std::int64_t, std::int64_t>> DecodingOptions::prepareSeekClips(std::int64_t contentFrames) const {
    std::vector<std::int64_t> points;
    for (float t : clipTimestamps) {
        float samples = t * 16000.0f;
        // Times outside the integer range are clamped to it.
        double rounded = std::round(static_cast<double>(samples));
        // NaN and infinite times, including products that overflow float, become sample 0 rather
        // than being clamped.
        if (!std::isfinite(rounded)) rounded = 0;
        // These bounds sit just inside the int64 range, so the cast below is defined for every
        // remaining value.
        rounded = std::clamp(rounded, -9.0e18, 9.0e18);
        points.push_back(static_cast<std::int64_t>(rounded));
    }
    if (points.empty()) points.push_back(0);
    // The last start then runs to the end of the content.
    if (points.size() % 2 == 1) points.push_back(contentFrames);
    std::vector<std::pair<std::int64_t, std::int64_t>> clips;
    for (std::size_t i = 0; i + 1 < points.size(); i += 2) clips.emplace_back(points[i], points[i + 1]);
    return clips;
}

// One key mapping to an empty object, e.g. {"translate": {}}.
nlohmann::json toJson(DecodingTask task) {
    nlohmann::json j = nlohmann::json::object();
    j[std::string(description(task))] = nlohmann::json::object();
    return j;
}

DecodingTask decodingTaskFromJson(const nlohmann::json& json) {
    using namespace json_coding;
    requireObject(json, "task");
    bool hasTranscribe = json.contains("transcribe");
    bool hasTranslate = json.contains("translate");
    // Both keys or neither is a type mismatch; any other keys beside the one found are ignored.
    if (hasTranscribe == hasTranslate)
        throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, "task",
                                "Invalid number of keys found, expected one.");
    const auto& inner = json.at(hasTranscribe ? "transcribe" : "translate");
    // The inner value must be an object, though nothing inside it is read.
    requireObject(inner, hasTranscribe ? "transcribe" : "translate");
    return hasTranscribe ? DecodingTask::transcribe : DecodingTask::translate;
}

// clipTimestamps and suppressTokens are written even when empty; a non-finite float makes
// floatValue throw, so no partial document is returned.
nlohmann::json DecodingOptions::toJson() const {
    using namespace json_coding;
    nlohmann::json j = nlohmann::json::object();
    j["verbose"] = verbose;
    j["task"] = tessaro::toJson(task);
    if (language) j["language"] = *language;
    j["temperature"] = floatValue(temperature);
    j["temperatureIncrementOnFallback"] = floatValue(temperatureIncrementOnFallback);
    j["temperatureFallbackCount"] = temperatureFallbackCount;
    j["sampleLength"] = sampleLength;
    j["topK"] = topK;
    j["usePrefillPrompt"] = usePrefillPrompt;
    j["detectLanguage"] = detectLanguage;
    j["skipSpecialTokens"] = skipSpecialTokens;
    j["withoutTimestamps"] = withoutTimestamps;
    j["wordTimestamps"] = wordTimestamps;
    if (maxInitialTimestamp) j["maxInitialTimestamp"] = floatValue(*maxInitialTimestamp);
    if (maxWindowSeek) j["maxWindowSeek"] = *maxWindowSeek;
    nlohmann::json clips = nlohmann::json::array();
    for (float t : clipTimestamps) clips.push_back(floatValue(t));
    j["clipTimestamps"] = clips;
    j["windowClipTime"] = floatValue(windowClipTime);
    if (promptTokens) j["promptTokens"] = *promptTokens;
    if (prefixTokens) j["prefixTokens"] = *prefixTokens;
    j["suppressBlank"] = suppressBlank;
    j["suppressTokens"] = suppressTokens;
    if (compressionRatioThreshold) j["compressionRatioThreshold"] = floatValue(*compressionRatioThreshold);
    if (logProbThreshold) j["logProbThreshold"] = floatValue(*logProbThreshold);
    if (firstTokenLogProbThreshold) j["firstTokenLogProbThreshold"] = floatValue(*firstTokenLogProbThreshold);
    if (noSpeechThreshold) j["noSpeechThreshold"] = floatValue(*noSpeechThreshold);
    j["concurrentWorkerCount"] = concurrentWorkerCount;
    if (chunkingStrategy) j["chunkingStrategy"] = std::string(toRaw(*chunkingStrategy));
    return j;
}

// Required members throw keyNotFound when absent and valueNotFound when null; optional ones treat
// absent and null alike as none. Members are read in this order, so the first bad one is the one
// reported.
DecodingOptions DecodingOptions::fromJson(const nlohmann::json& j) {
    using namespace json_coding;
    requireObject(j, "DecodingOptions");
    DecodingOptions o;
    o.verbose = readBool(requireMember(j, "verbose"), "verbose");
    o.task = decodingTaskFromJson(requireMember(j, "task"));
    if (auto* v = optionalMember(j, "language")) o.language = readString(*v, "language");
    o.temperature = readFloat(requireMember(j, "temperature"), "temperature");
    o.temperatureIncrementOnFallback =
        readFloat(requireMember(j, "temperatureIncrementOnFallback"), "temperatureIncrementOnFallback");
    o.temperatureFallbackCount = readInt(requireMember(j, "temperatureFallbackCount"), "temperatureFallbackCount");
    o.sampleLength = readInt(requireMember(j, "sampleLength"), "sampleLength");
    o.topK = readInt(requireMember(j, "topK"), "topK");
    o.usePrefillPrompt = readBool(requireMember(j, "usePrefillPrompt"), "usePrefillPrompt");
    o.detectLanguage = readBool(requireMember(j, "detectLanguage"), "detectLanguage");
    o.skipSpecialTokens = readBool(requireMember(j, "skipSpecialTokens"), "skipSpecialTokens");
    o.withoutTimestamps = readBool(requireMember(j, "withoutTimestamps"), "withoutTimestamps");
    o.wordTimestamps = readBool(requireMember(j, "wordTimestamps"), "wordTimestamps");
    if (auto* v = optionalMember(j, "maxInitialTimestamp")) o.maxInitialTimestamp = readFloat(*v, "maxInitialTimestamp");
    if (auto* v = optionalMember(j, "maxWindowSeek")) o.maxWindowSeek = readInt(*v, "maxWindowSeek");
    o.clipTimestamps = readFloatList(requireMember(j, "clipTimestamps"), "clipTimestamps");
    o.windowClipTime = readFloat(requireMember(j, "windowClipTime"), "windowClipTime");
    if (auto* v = optionalMember(j, "promptTokens")) o.promptTokens = readIntList(*v, "promptTokens");
    if (auto* v = optionalMember(j, "prefixTokens")) o.prefixTokens = readIntList(*v, "prefixTokens");
    o.suppressBlank = readBool(requireMember(j, "suppressBlank"), "suppressBlank");
    o.suppressTokens = readIntList(requireMember(j, "suppressTokens"), "suppressTokens");
    // The struct gives these four thresholds non-empty defaults, so an absent member must clear
    // them; otherwise a document written with a threshold turned off would read back with it on
    // again.
    if (auto* v = optionalMember(j, "compressionRatioThreshold"))
        o.compressionRatioThreshold = readFloat(*v, "compressionRatioThreshold");
    else
        o.compressionRatioThreshold.reset();
    if (auto* v = optionalMember(j, "logProbThreshold"))
        o.logProbThreshold = readFloat(*v, "logProbThreshold");
    else
        o.logProbThreshold.reset();
    if (auto* v = optionalMember(j, "firstTokenLogProbThreshold"))
        o.firstTokenLogProbThreshold = readFloat(*v, "firstTokenLogProbThreshold");
    else
        o.firstTokenLogProbThreshold.reset();
    if (auto* v = optionalMember(j, "noSpeechThreshold"))
        o.noSpeechThreshold = readFloat(*v, "noSpeechThreshold");
    else
        o.noSpeechThreshold.reset();
    o.concurrentWorkerCount = readInt(requireMember(j, "concurrentWorkerCount"), "concurrentWorkerCount");
    // chunkingStrategy has no default, so absence needs no reset.
    if (auto* v = optionalMember(j, "chunkingStrategy")) {
        auto raw = readString(*v, "chunkingStrategy");
        auto strategy = chunkingStrategyFromRaw(raw);
        if (!strategy)
            throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, "chunkingStrategy",
                                    "Cannot initialize ChunkingStrategy from invalid String value " + raw);
        o.chunkingStrategy = strategy;
    }
    return o;
}

std::optional<DecodingFallback> DecodingFallback::evaluate(const DecodingOptions& options,
                                                           bool isFirstTokenLogProbTooLow, float noSpeechProb,
                                                           float compressionRatio, float avgLogProb) {
    // firstTokenLogProbThreshold is applied by the caller; only its verdict arrives here, ahead of
    // every other check.
    if (isFirstTokenLogProbTooLow) return DecodingFallback{true, "firstTokenLogProbThreshold"};
    if (options.noSpeechThreshold && noSpeechProb > *options.noSpeechThreshold)
        return DecodingFallback{false, "silence"};
    if (options.compressionRatioThreshold && compressionRatio > *options.compressionRatioThreshold)
        return DecodingFallback{true, "compressionRatioThreshold"};
    // Example: avgLogProb -1.2 is below the default -1.0 and asks for a retry.
    if (options.logProbThreshold && avgLogProb < *options.logProbThreshold)
        return DecodingFallback{true, "logProbThreshold"};
    return std::nullopt;
}

}  // namespace tessaro
