/*
 * Converts timings, words, segments and results to and from JSON, and renders a result's segments
 * and timings as log text. Readers build values bottom-up: a result reads its segments, and each
 * segment reads its words. They require members through the json_coding helpers and throw
 * JsonDecodingError themselves for non-array lists and bad token-id keys. The timing fields come
 * from one X-macro, so writing and reading cover the same 33 names. The plain struct and the
 * shared result share the segment coding but treat an absent seek time differently.
 */
#include "Tessaro/Transcription/TranscriptionResult.h"

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "Keelward/Hub/Logging.h"
#include "Platform/Core/NumberFormat.h"
#include "Tessaro/Transcription/JsonCoding.h"

namespace tessaro {

// Each X(...) names one TranscriptionTimings member. Adding a member here makes toJson write it
// and fromJson require it, so JSON lacking it then fails to read.
#define TESSARO_TIMING_FIELDS(X)                                                                                    \
    X(pipelineStart) X(firstTokenTime) X(inputAudioSeconds) X(modelLoading) X(prewarmLoadTime) X(encoderLoadTime)  \
    X(decoderLoadTime) X(encoderSpecializationTime) X(decoderSpecializationTime) X(tokenizerLoadTime)              \
    X(audioLoading) X(audioProcessing) X(logmels) X(encoding) X(decodingInit) X(decodingLoop)                      \
    X(decodingPredictions) X(decodingFiltering) X(decodingSampling) X(decodingFallback) X(decodingWindowing)       \
    X(decodingKvCaching) X(decodingWordTimestamps) X(decodingNonPrediction) X(totalAudioProcessingRuns)            \
    X(totalLogmelRuns) X(totalEncodingRuns) X(totalDecodingLoops) X(totalKVUpdateRuns)                             \
    X(totalTimestampAlignmentRuns) X(totalDecodingFallbacks) X(totalDecodingWindows) X(fullPipeline)

nlohmann::json TranscriptionTimings::toJson() const {
    nlohmann::json j = nlohmann::json::object();
// #name turns each member into its own key, so the JSON keys are exactly the member names.
#define WRITE(name) j[#name] = name;
    TESSARO_TIMING_FIELDS(WRITE)
#undef WRITE
    return j;
}

TranscriptionTimings TranscriptionTimings::fromJson(const nlohmann::json& j) {
    using namespace json_coding;
    requireObject(j, "timings");
    TranscriptionTimings t;
// Every timing is required; a missing one throws rather than keeping its default.
#define READ(name) t.name = readDouble(requireMember(j, #name), #name);
    TESSARO_TIMING_FIELDS(READ)
#undef READ
    return t;
}

std::string_view description(TranscriptionState state) {
    switch (state) {
        case TranscriptionState::convertingAudio: return "Converting Audio";
        case TranscriptionState::transcribing: return "Transcribing";
        case TranscriptionState::finished: return "Finished";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

nlohmann::json toJson(const WordTiming& w) {
    using namespace json_coding;
    return nlohmann::json{{"word", w.word},
                          {"tokens", w.tokens},
                          {"start", floatValue(w.start)},
                          {"end", floatValue(w.end)},
                          {"probability", floatValue(w.probability)}};
}

WordTiming wordTimingFromJson(const nlohmann::json& j) {
    using namespace json_coding;
    requireObject(j, "words");
    WordTiming w;
    w.word = readString(requireMember(j, "word"), "word");
    w.tokens = readIntList(requireMember(j, "tokens"), "tokens");
    w.start = readFloat(requireMember(j, "start"), "start");
    w.end = readFloat(requireMember(j, "end"), "end");
    w.probability = readFloat(requireMember(j, "probability"), "probability");
    return w;
}

nlohmann::json toJson(const TranscriptionSegment& s) {
    using namespace json_coding;
    // Each map becomes a JSON object keyed by the token id in decimal, because JSON keys are
    // strings: {42: -0.1} gives {"42": -0.1}.
    nlohmann::json logProbs = nlohmann::json::array();
    for (const auto& m : s.tokenLogProbs) {
        nlohmann::json o = nlohmann::json::object();
        for (const auto& [id, p] : m) o[std::to_string(id)] = floatValue(p);
        logProbs.push_back(o);
    }
    nlohmann::json j = nlohmann::json::object();
    j["id"] = s.id;
    j["seek"] = s.seek;
    j["start"] = floatValue(s.start);
    j["end"] = floatValue(s.end);
    j["text"] = s.text;
    j["tokens"] = s.tokens;
    j["tokenLogProbs"] = logProbs;
    j["temperature"] = floatValue(s.temperature);
    j["avgLogprob"] = floatValue(s.avgLogprob);
    j["compressionRatio"] = floatValue(s.compressionRatio);
    j["noSpeechProb"] = floatValue(s.noSpeechProb);
    // words is written only when present, so an absent list and an empty one stay distinct:
    // nothing versus [].
    if (s.words) {
        nlohmann::json words = nlohmann::json::array();
        for (const auto& w : *s.words) words.push_back(toJson(w));
        j["words"] = words;
    }
    return j;
}

TranscriptionSegment segmentFromJson(const nlohmann::json& j) {
    using namespace json_coding;
    requireObject(j, "segments");
    TranscriptionSegment s;
    s.id = readInt(requireMember(j, "id"), "id");
    s.seek = readInt(requireMember(j, "seek"), "seek");
    s.start = readFloat(requireMember(j, "start"), "start");
    s.end = readFloat(requireMember(j, "end"), "end");
    s.text = readString(requireMember(j, "text"), "text");
    s.tokens = readIntList(requireMember(j, "tokens"), "tokens");
    // tokenLogProbs is required and must be an array of objects, even when empty.
    const auto& logProbs = requireMember(j, "tokenLogProbs");
    if (!logProbs.is_array())
        throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, "tokenLogProbs", "expected an array");
    for (const auto& o : logProbs) {
        requireObject(o, "tokenLogProbs");
        TokenLogProbs m;
        for (auto it = o.begin(); it != o.end(); ++it) {
            const std::string& key = it.key();
            int id = 0;
            // The whole key must parse as a decimal int. "42" and "-3" pass, while "4x", " 42",
            // "+42" or a value beyond int range throw dataCorrupted.
            auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
            if (ec != std::errc() || end != key.data() + key.size() || key.empty())
                throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, "tokenLogProbs",
                                        "Invalid token id key " + key);
            m[id] = readFloat(it.value(), "tokenLogProbs");
        }
        s.tokenLogProbs.push_back(std::move(m));
    }
    s.temperature = readFloat(requireMember(j, "temperature"), "temperature");
    s.avgLogprob = readFloat(requireMember(j, "avgLogprob"), "avgLogprob");
    s.compressionRatio = readFloat(requireMember(j, "compressionRatio"), "compressionRatio");
    s.noSpeechProb = readFloat(requireMember(j, "noSpeechProb"), "noSpeechProb");
    // A missing words key leaves words absent, matching how toJson omits it.
    if (auto* w = optionalMember(j, "words")) {
        if (!w->is_array()) throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, "words", "expected an array");
        std::vector<WordTiming> words;
        for (const auto& e : *w) words.push_back(wordTimingFromJson(e));
        s.words = std::move(words);
    }
    return s;
}

namespace {

nlohmann::json segmentsJson(const std::vector<TranscriptionSegment>& segments) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& s : segments) a.push_back(toJson(s));
    return a;
}

std::vector<TranscriptionSegment> segmentsFromJson(const nlohmann::json& j) {
    // Segments are read in order; the first bad one throws, and nothing partial is returned.
    if (!j.is_array()) throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, "segments", "expected an array");
    std::vector<TranscriptionSegment> out;
    for (const auto& e : j) out.push_back(segmentFromJson(e));
    return out;
}

std::string format(const char* fmt, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, fmt, value);
    return buffer;
}

}  // namespace

nlohmann::json TranscriptionResultStruct::toJson() const {
    using namespace json_coding;
    nlohmann::json j = nlohmann::json::object();
    j["text"] = text;
    j["segments"] = segmentsJson(segments);
    j["language"] = language;
    j["timings"] = timings.toJson();
    // seekTime is left out when absent, unlike TranscriptionResult::toJson, which writes null.
    if (seekTime) j["seekTime"] = floatValue(*seekTime);
    return j;
}

TranscriptionResultStruct TranscriptionResultStruct::fromJson(const nlohmann::json& j) {
    using namespace json_coding;
    requireObject(j, "TranscriptionResultStruct");
    TranscriptionResultStruct r;
    r.text = readString(requireMember(j, "text"), "text");
    r.segments = segmentsFromJson(requireMember(j, "segments"));
    r.language = readString(requireMember(j, "language"), "language");
    r.timings = TranscriptionTimings::fromJson(requireMember(j, "timings"));
    // An absent seekTime key leaves the seek time empty.
    if (auto* v = optionalMember(j, "seekTime")) r.seekTime = readFloat(*v, "seekTime");
    return r;
}

// Each field goes into its own PropertyLock; timings and seekTime are copied, the rest moved.
TranscriptionResult::TranscriptionResult(std::string text, std::vector<TranscriptionSegment> segments,
                                         std::string language, TranscriptionTimings timings,
                                         std::optional<float> seekTime)
    : text_(std::move(text)),
      segments_(std::move(segments)),
      language_(std::move(language)),
      timings_(timings),
      seekTime_(seekTime) {}

std::vector<WordTiming> TranscriptionResult::allWords() const {
    std::vector<WordTiming> out;
    // Words come out in segment order. Segments without words add nothing, so a result with no
    // word timings gives an empty list.
    for (const auto& s : segments())
        if (s.words) out.insert(out.end(), s.words->begin(), s.words->end());
    return out;
}

void TranscriptionResult::logSegments() const {
    // The segments are taken once, so every line comes from the same snapshot.
    auto list = segments();
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Example line: "[Segment 0] [0.00 --> 2.50] Hello".
        std::string line = "[Segment " + std::to_string(i) + "] [" + format("%.2f", list[i].start) + " --> " +
                           format("%.2f", list[i].end) + "] " + list[i].text;
        keelward::Logging::debug(line);
    }
}

std::string TranscriptionResult::timingsTable() const {
    // Each t() call copies the timings again under the lock.
    auto t = [this] { return timings(); };
    double loop = t().decodingLoop;
    double full = t().fullPipeline;
    // A NaN makes the comparison fail, and the loop time is taken.
    double totalMs = full > loop ? full : loop;
    // Converted to milliseconds: fullPipeline 2.0 s and decodingLoop 1.5 s give 2000.
    totalMs *= 1000;
    auto row = [&](double seconds, double runs) {
        return keelward::Logging::formatTimeWithPercentage(seconds, runs, totalMs);
    };
    std::size_t totalTokens = 0;
    // Total tokens counts every segment's token ids, not decoding loops.
    for (const auto& s : segments()) totalTokens += s.tokens.size();
    std::string m;
    m += "---- Transcription Timings ----\nAudio Load:          " + row(t().audioLoading, 1);
    m += "\nAudio Processing:    " + row(t().audioProcessing, t().totalAudioProcessingRuns);
    m += "\nMels:                " + row(t().logmels, t().totalLogmelRuns);
    m += "\nEncoding:            " + row(t().encoding, t().totalEncodingRuns);
    m += "\nMatrices Init:       " + row(t().decodingInit, 1);
    m += "\nDecoding:            " + row(t().decodingPredictions, t().totalDecodingLoops);
    m += "\nNon-inference:       " + row(t().decodingNonPrediction, t().totalDecodingLoops);
    m += "\n- Logit Filtering:   " + row(t().decodingFiltering, t().totalDecodingLoops);
    m += "\n- Sampling:          " + row(t().decodingSampling, t().totalDecodingLoops);
    m += "\n- Kv Caching:        " + row(t().decodingKvCaching, t().totalKVUpdateRuns);
    m += "\n- Word Timestamps:   " + row(t().decodingWordTimestamps, t().totalTimestampAlignmentRuns);
    // Shown net of word-timestamp time, which has its own row above.
    m += "\n- Windowing:         " + row(t().decodingWindowing - t().decodingWordTimestamps, t().totalDecodingWindows);
    m += "\nFallbacks:           " + row(t().decodingFallback, t().totalDecodingFallbacks);
    m += "\nDecoding Full Loop:  " + row(t().decodingLoop, t().totalDecodingLoops);
    m += "\n-------------------------------\nModel Load Time:               " + format("%.2f", t().modelLoading);
    m += " seconds\n- Prewarm:                     " + format("%.2f", t().prewarmLoadTime);
    m += " seconds\n- Encoder:                     " + format("%.2f", t().encoderLoadTime);
    m += " seconds\n- Decoder:                     " + format("%.2f", t().decoderLoadTime);
    m += " seconds\n- Tokenizer:                   " + format("%.2f", t().tokenizerLoadTime);
    m += " seconds\nInference Duration (Global):   " + format("%.2f", t().fullPipeline);
    // Average decoding loop per audio window; with zero windows this is a floating division by
    // zero, printed as inf or nan.
    m += " seconds\n- Decoding Loop (Avg/window):  " + format("%.2f", t().decodingLoop / t().totalAudioProcessingRuns);
    m += " seconds\n- Audio Windows:               " + format("%.2f", t().totalAudioProcessingRuns);
    // Seconds between the pipeline start and the first token.
    m += "\nTime to first token:           " + format("%.2f", t().firstTokenTime - t().pipelineStart);
    m += " seconds\nTotal Tokens:                  " + std::to_string(totalTokens);
    // tokensPerSecond divides decoding loops, not totalTokens, by fullPipeline.
    m += "\nTokens per Second:             " + format("%.2f", t().tokensPerSecond());
    m += " tok/s\nReal Time Factor:              " + format("%.3f", t().realTimeFactor());
    // The speed factor is 1 / realTimeFactor: 60 s of audio in 6 s gives 0.100 and 10.000.
    m += "\nSpeed Factor:                  " + format("%.3f", 1.0 / t().realTimeFactor());
    m += "\nFallbacks:                     " + platform::formatNumber(t().totalDecodingFallbacks);
    return m;
}

void TranscriptionResult::logTimings() const { keelward::Logging::info(timingsTable()); }

nlohmann::json TranscriptionResult::toJson() const {
    using namespace json_coding;
    nlohmann::json j = nlohmann::json::object();
    j["text"] = text();
    j["segments"] = segmentsJson(segments());
    j["language"] = language();
    j["timings"] = timings().toJson();
    auto seek = seekTime();
    j["seekTime"] = seek ? floatValue(*seek) : nlohmann::json(nullptr);
    return j;
}

std::shared_ptr<TranscriptionResult> TranscriptionResult::fromJson(const nlohmann::json& j) {
    using namespace json_coding;
    requireObject(j, "TranscriptionResult");
    auto text = readString(requireMember(j, "text"), "text");
    auto segments = segmentsFromJson(requireMember(j, "segments"));
    auto language = readString(requireMember(j, "language"), "language");
    auto timings = TranscriptionTimings::fromJson(requireMember(j, "timings"));
    // contains tests only that the key exists, so a JSON null value passes this check.
    if (!j.contains("seekTime")) throw JsonDecodingError(JsonDecodingError::Kind::keyNotFound, "seekTime");
    std::optional<float> seekTime;
    if (auto* v = optionalMember(j, "seekTime")) seekTime = readFloat(*v, "seekTime");
    // Returns a new shared result, the form callers hold by reference.
    return std::make_shared<TranscriptionResult>(std::move(text), std::move(segments), std::move(language), timings,
                                                 seekTime);
}

}  // namespace tessaro
