/*
 * Supplies defaults and derived values for the recognition config and result types, a JSON round
 * trip for token timings, performance metrics and results, the recognition error factories and two
 * sample-count helpers. Encoding omits absent optional members, and decoding treats a missing or
 * null member the same way, so an absent optional stays absent across a round trip. Required
 * members are checked for presence and JSON type. Parse errors and check failures alike surface as
 * JsonDecodingError.
 */
#include "Sonorin/Shared/AsrTypes.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "Platform/Core/NumberFormat.h"
#include "Sonorin/Shared/Internal.h"

namespace sonorin {

using nlohmann::json;

const TdtConfig& TdtConfig::defaults() {
    // Built once on first call and shared by every caller.
    static const TdtConfig value{};
    return value;
}

ASRConfig::ASRConfig(int sampleRate, TdtConfig tdtConfig, int encoderHiddenSize, int parallelChunkConcurrency,
                     bool streamingEnabled, int streamingThreshold, bool melChunkContext, bool dualDecodeArbitration)
    : sampleRate(sampleRate),
      tdtConfig(std::move(tdtConfig)),
      encoderHiddenSize(encoderHiddenSize),
      parallelChunkConcurrency(std::max(1, parallelChunkConcurrency)),
      streamingEnabled(streamingEnabled),
      streamingThreshold(streamingThreshold),
      melChunkContext(melChunkContext),
      dualDecodeArbitration(dualDecodeArbitration) {}

const ASRConfig& ASRConfig::defaults() {
    static const ASRConfig value{};
    return value;
}

std::string ASRPerformanceMetrics::summary() const {
    using platform::format;
    std::string s = "Performance Metrics:\n";
    s += format("- Preprocessor: %.3fs\n", preprocessorTime);
    s += format("- Encoder: %.3fs\n", encoderTime);
    s += format("- Decoder: %.3fs\n", decoderTime);
    s += format("- Total: %.3fs\n", totalProcessingTime);
    s += format("- RTFx: %.1fx real-time\n", static_cast<double>(rtfx));
    s += format("- Peak Memory: %.1f MB\n", static_cast<double>(peakMemoryMB));
    s += "- GPU Utilization: ";
    // Absent GPU utilisation prints N/A instead of a number.
    s += gpuUtilization ? format("%.1f%%", static_cast<double>(*gpuUtilization)) : std::string("N/A");
    return s;
}

// Audio seconds per processing second: 30 s processed in 1.5 s gives 20; a zero processing time
// yields an infinite or NaN float.
float ASRResult::rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    // Copies every field, then replaces the text and both term lists; passing nullopt clears a
    // list.
    ASRResult r = *this;
    r.text = std::move(newText);
    r.ctcDetectedTerms = std::move(detected);
    r.ctcAppliedTerms = std::move(applied);
    return r;
}

namespace {

json encode(const TokenTiming& t) {
    json j = json::object();
    j["token"] = t.token;
    j["tokenId"] = t.tokenId;
    j["startTime"] = t.startTime;
    j["endTime"] = t.endTime;
    j["confidence"] = internal::floatForJson(t.confidence);
    return j;
}

json encode(const ASRPerformanceMetrics& m) {
    json j = json::object();
    j["preprocessorTime"] = m.preprocessorTime;
    j["encoderTime"] = m.encoderTime;
    j["decoderTime"] = m.decoderTime;
    j["totalProcessingTime"] = m.totalProcessingTime;
    j["rtfx"] = internal::floatForJson(m.rtfx);
    j["peakMemoryMB"] = internal::floatForJson(m.peakMemoryMB);
    if (m.gpuUtilization) j["gpuUtilization"] = internal::floatForJson(*m.gpuUtilization);
    return j;
}

json encode(const ASRResult& r) {
    json j = json::object();
    j["text"] = r.text;
    j["confidence"] = internal::floatForJson(r.confidence);
    j["duration"] = r.duration;
    j["processingTime"] = r.processingTime;
    // Optional members are written only when present, never as null, matching how optionalMember
    // reads them back.
    if (r.tokenTimings) {
        json arr = json::array();
        for (auto& t : *r.tokenTimings) arr.push_back(encode(t));
        j["tokenTimings"] = std::move(arr);
    }
    if (r.performanceMetrics) j["performanceMetrics"] = encode(*r.performanceMetrics);
    if (r.ctcDetectedTerms) j["ctcDetectedTerms"] = *r.ctcDetectedTerms;
    if (r.ctcAppliedTerms) j["ctcAppliedTerms"] = *r.ctcAppliedTerms;
    return j;
}

const json& requireObject(const json& j, std::string_view what) {
    if (!j.is_object()) throw JsonDecodingError("Expected an object for " + std::string(what));
    return j;
}

const json& member(const json& j, const char* key) {
    auto it = j.find(key);
    // A null value counts as missing, so a required member can never be null.
    if (it == j.end() || it->is_null()) throw JsonDecodingError(std::string("Missing member \"") + key + "\"");
    return *it;
}

const json* optionalMember(const json& j, const char* key) {
    auto it = j.find(key);
    // Absent and null both give nullptr, which the decoders leave as an unset optional.
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

double number(const json& j, const char* key) {
    const json& v = member(j, key);
    // Any JSON number, integer or floating, is read as double; float fields narrow it afterwards.
    if (!v.is_number()) throw JsonDecodingError(std::string("Member \"") + key + "\" is not a number");
    return v.get<double>();
}

std::string string(const json& j, const char* key) {
    const json& v = member(j, key);
    if (!v.is_string()) throw JsonDecodingError(std::string("Member \"") + key + "\" is not a string");
    return v.get<std::string>();
}

std::vector<std::string> stringList(const json& v, const char* key) {
    if (!v.is_array()) throw JsonDecodingError(std::string("Member \"") + key + "\" is not a list");
    std::vector<std::string> out;
    for (auto& e : v) {
        if (!e.is_string()) throw JsonDecodingError(std::string("Member \"") + key + "\" holds a non-string");
        out.push_back(e.get<std::string>());
    }
    return out;
}

TokenTiming decodeTiming(const json& j) {
    requireObject(j, "TokenTiming");
    TokenTiming t;
    t.token = string(j, "token");
    const json& id = member(j, "tokenId");
    // tokenId must be a JSON integer, so 7 decodes but 7.0 throws.
    if (!id.is_number_integer()) throw JsonDecodingError("Member \"tokenId\" is not an integer");
    t.tokenId = id.get<std::int64_t>();
    t.startTime = number(j, "startTime");
    t.endTime = number(j, "endTime");
    t.confidence = static_cast<float>(number(j, "confidence"));
    return t;
}

ASRPerformanceMetrics decodeMetrics(const json& j) {
    requireObject(j, "ASRPerformanceMetrics");
    ASRPerformanceMetrics m;
    m.preprocessorTime = number(j, "preprocessorTime");
    m.encoderTime = number(j, "encoderTime");
    m.decoderTime = number(j, "decoderTime");
    m.totalProcessingTime = number(j, "totalProcessingTime");
    m.rtfx = static_cast<float>(number(j, "rtfx"));
    m.peakMemoryMB = static_cast<float>(number(j, "peakMemoryMB"));
    // A gpuUtilization that is present but not a number still throws through number().
    if (optionalMember(j, "gpuUtilization")) m.gpuUtilization = static_cast<float>(number(j, "gpuUtilization"));
    return m;
}

ASRResult decodeResult(const json& j) {
    requireObject(j, "ASRResult");
    ASRResult r;
    r.text = string(j, "text");
    r.confidence = static_cast<float>(number(j, "confidence"));
    r.duration = number(j, "duration");
    r.processingTime = number(j, "processingTime");
    if (auto* v = optionalMember(j, "tokenTimings")) {
        if (!v->is_array()) throw JsonDecodingError("Member \"tokenTimings\" is not a list");
        std::vector<TokenTiming> timings;
        // One malformed timing aborts the whole decode; no partial list is kept.
        for (auto& e : *v) timings.push_back(decodeTiming(e));
        r.tokenTimings = std::move(timings);
    }
    if (auto* v = optionalMember(j, "performanceMetrics")) r.performanceMetrics = decodeMetrics(*v);
    // stringList throws when the member is not an array or any element is not a string.
    if (auto* v = optionalMember(j, "ctcDetectedTerms")) r.ctcDetectedTerms = stringList(*v, "ctcDetectedTerms");
    if (auto* v = optionalMember(j, "ctcAppliedTerms")) r.ctcAppliedTerms = stringList(*v, "ctcAppliedTerms");
    return r;
}

json parseJson(std::string_view text) {
    try {
        // Library parse errors are rewrapped, so the FromJson functions report parse and check
        // failures as one exception type.
        return json::parse(text);
    } catch (const json::exception& e) {
        throw JsonDecodingError(e.what());
    }
}

}  // namespace

std::string toJson(const TokenTiming& value) { return encode(value).dump(); }
std::string toJson(const ASRPerformanceMetrics& value) { return encode(value).dump(); }
std::string toJson(const ASRResult& value) { return encode(value).dump(); }
TokenTiming tokenTimingFromJson(std::string_view text) { return decodeTiming(parseJson(text)); }
ASRPerformanceMetrics performanceMetricsFromJson(std::string_view text) { return decodeMetrics(parseJson(text)); }
ASRResult asrResultFromJson(std::string_view text) { return decodeResult(parseJson(text)); }

ASRError::ASRError(Kind kind, std::string what, std::string detail, std::filesystem::path file)
    : std::runtime_error(std::move(what)), kind_(kind), detail_(std::move(detail)), file_(std::move(file)) {}

ASRError ASRError::notInitialized() {
    // Each factory fixes the kind and message text; the fixed-text errors carry an empty detail.
    return {Kind::notInitialized, "AsrManager not initialized. Call initialize() first.", {}};
}
ASRError ASRError::invalidAudioData() {
    return {Kind::invalidAudioData, "Invalid audio data provided. Must be at least 300ms of 16kHz audio.", {}};
}
ASRError ASRError::modelLoadFailed() { return {Kind::modelLoadFailed, "Failed to load Parakeet CoreML models.", {}}; }
ASRError ASRError::modelCompilationFailed() {
    return {Kind::modelCompilationFailed, "CoreML model compilation failed after recovery attempts.", {}};
}
// The detail appears both inside the message and on its own in detail.
ASRError ASRError::processingFailed(std::string detail) {
    return {Kind::processingFailed, "ASR processing failed: " + detail, detail};
}
ASRError ASRError::unsupportedPlatform(std::string message) {
    // The message serves as both description and detail.
    return {Kind::unsupportedPlatform, message, message};
}
ASRError ASRError::streamingConversionFailed(std::string underlying) {
    return {Kind::streamingConversionFailed, "Streaming audio conversion failed: " + underlying, underlying};
}
ASRError ASRError::fileAccessFailed(std::filesystem::path file, std::string underlying) {
    // The message names the path and the underlying reason; the path is also kept separately.
    std::string what = "Failed to access audio file at " + file.string() + ": " + underlying;
    return {Kind::fileAccessFailed, std::move(what), std::move(underlying), std::move(file)};
}

namespace ASRConstants {
int calculateEncoderFrames(int sampleCount) {
    // Rounds up, so a count one sample past a whole number of frames adds a frame; zero samples
    // give zero frames.
    return static_cast<int>(std::ceil(static_cast<double>(sampleCount) / static_cast<double>(samplesPerEncoderFrame)));
}
// Samples in 300 ms, truncated: 16000 Hz gives 4800.
int minimumRequiredSamples(int rate) { return static_cast<int>(static_cast<double>(rate) * 0.3); }
}  // namespace ASRConstants

std::string describe(const std::exception& e) { return e.what(); }

std::string describe(const std::exception_ptr& e) {
    // A null pointer and any exception not derived from std::exception both give "Unknown error".
    if (!e) return "Unknown error";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace sonorin
