/*
 * Implements the Supertonic3 helpers declared in the header: lookups in the language tables,
 * factories that give each error a kind, a subject and a readable message, and JSON reading and
 * writing for the config and voice-style files. Reads go through one bounded `parse`, which turns
 * nlohmann errors into std::runtime_error; `member` and `integerMember` throw runtime_error naming
 * the missing or wrongly typed key. `Supertonic3VoiceStyle::load` runs four stages in order: read
 * the file within size limits, decode both components into nested arrays, check each `dims`
 * against a fixed shape, and flatten the data into plain float vectors. A failure at any stage
 * leaves as a Supertonic3Error.
 */
#include "Sonorin/TTS/Engines/Supertonic3Types.h"

#include "Sonorin/Shared/FileBounds.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace sonorin {

namespace Supertonic3Constants {
// A linear, case-sensitive search over the 32 codes: "en" is found, "EN" is not.
bool isAvailable(std::string_view language) {
    return std::find(availableLanguages.begin(), availableLanguages.end(), language) != availableLanguages.end();
}
bool isCjk(std::string_view language) {
    return std::find(cjkLanguages.begin(), cjkLanguages.end(), language) != cjkLanguages.end();
}
}  // namespace Supertonic3Constants

// {1, 50, 256} gives "[1, 50, 256]", and an empty vector gives "[]".
std::string bracketedList(const std::vector<std::int64_t>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(values[i]);
    }
    return out + "]";
}

// Base classes are initialised before members, so runtime_error copies `description` before
// `description_` takes it by move; what() and errorDescription() therefore hold the same text.
Supertonic3Error::Supertonic3Error(Kind kind, std::string subject, std::string description)
    : std::runtime_error(description), kind_(kind), subject_(std::move(subject)), description_(std::move(description)) {}

// `name` is passed by copy into the subject because the message needs it again after that.
Supertonic3Error Supertonic3Error::modelFileNotFound(std::string name) {
    return {Kind::modelFileNotFound, name, "Supertonic3 model file not found: " + name};
}
Supertonic3Error Supertonic3Error::corruptedModel(std::string name, std::string underlying) {
    return {Kind::corruptedModel, name, "Supertonic3 model appears corrupted: " + name + " (" + underlying + ")"};
}
Supertonic3Error Supertonic3Error::downloadFailed(std::string text) {
    return {Kind::downloadFailed, text, "Supertonic3 download failed: " + text};
}
// The message lists every available code in table order, comma-separated, e.g. "Available: en, ko,
// ja, ...".
Supertonic3Error Supertonic3Error::unsupportedLanguage(std::string code) {
    std::string list;
    for (std::size_t i = 0; i < Supertonic3Constants::availableLanguages.size(); ++i) {
        if (i) list += ", ";
        list += Supertonic3Constants::availableLanguages[i];
    }
    return {Kind::unsupportedLanguage, code, "Supertonic3 unsupported language '" + code + "'. Available: " + list};
}
Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(std::string path, std::string underlying) {
    return {Kind::voiceStyleLoadFailed, path, "Supertonic3 voice style load failed at " + path + ": " + underlying};
}
// Expected [1, 8, 16] and got [1, 8] gives "... style_dp shape mismatch: expected [1, 8, 16], got
// [1, 8]".
Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(std::string component, std::vector<std::int64_t> expected,
                                                           std::vector<std::int64_t> got) {
    return {Kind::voiceStyleShapeMismatch, component,
            "Supertonic3 voice style " + component + " shape mismatch: expected " + bracketedList(expected) +
                ", got " + bracketedList(got)};
}
Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(std::string text) {
    return {Kind::unicodeIndexerLoadFailed, text, "Supertonic3 unicode_indexer.json load failed: " + text};
}
Supertonic3Error Supertonic3Error::configLoadFailed(std::string text) {
    return {Kind::configLoadFailed, text, "Supertonic3 tts.json load failed: " + text};
}
// The subject stays empty here; 80 chars against 70 reads "input chunk has 80 chars; max chunk
// length is 70.".
Supertonic3Error Supertonic3Error::textTooLong(int charCount, int maxLength) {
    return {Kind::textTooLong, {},
            "Supertonic3 input chunk has " + std::to_string(charCount) + " chars; max chunk length is " +
                std::to_string(maxLength) + "."};
}
Supertonic3Error Supertonic3Error::inferenceFailed(std::string stage, std::string underlying) {
    return {Kind::inferenceFailed, stage, "Supertonic3 " + stage + " inference failed: " + underlying};
}
Supertonic3Error Supertonic3Error::invalidTensorShape(std::string stage, std::string expected, std::string got) {
    return {Kind::invalidTensorShape, stage,
            "Supertonic3 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got};
}
Supertonic3Error Supertonic3Error::notInitialized() {
    return {Kind::notInitialized, {}, "Supertonic3 manager has not been initialized. Call initialize() first."};
}
Supertonic3Error Supertonic3Error::emptyText() {
    return {Kind::emptyText, {}, "Supertonic3 received empty text after normalization."};
}

namespace {

using nlohmann::json;

// Returns a reference into `object`, so it is valid only while that object lives; `where` appears
// only in the error text.
const json& member(const json& object, const char* key, const std::string& where) {
    if (!object.is_object()) throw std::runtime_error("expected an object at " + where);
    auto it = object.find(key);
    if (it == object.end()) throw std::runtime_error("key '" + std::string(key) + "' not found at " + where);
    return *it;
}

// JSON floats such as 44100.0 are rejected, not truncated, and values outside the signed 32-bit
// range throw rather than wrap.
int integerMember(const json& object, const char* key, const std::string& where) {
    const json& v = member(object, key, where);
    if (!v.is_number_integer()) throw std::runtime_error("expected an integer for '" + std::string(key) + "'");
    const auto n = v.get<std::int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) throw std::runtime_error("integer out of range for '" + std::string(key) + "'");
    return static_cast<int>(n);
}

// Only nlohmann json exceptions are rewrapped; any other exception from parseBoundedJson passes
// through unchanged.
json parse(std::string_view text) {
    try {
        return platform::parseBoundedJson(text, filebounds::speechResourceJson);
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("the data is not valid JSON (") + e.what() + ")");
    }
}

}  // namespace

// A function-local static built on first use, holding the member defaults: 44100, 512, 6 and 24.
const Supertonic3Config& Supertonic3Config::defaults() {
    static const Supertonic3Config config;
    return config;
}

// All four integer keys under "ae" and "ttl" are required, with no fallback to the defaults; other
// keys are ignored. "ae" is looked up first, so when both are missing the error names "ae".
Supertonic3Config Supertonic3Config::fromJson(std::string_view text) {
    const json root = parse(text);
    Supertonic3Config c;
    const json& ae = member(root, "ae", "the top level");
    const json& ttl = member(root, "ttl", "the top level");
    c.ae.sampleRate = integerMember(ae, "sample_rate", "ae");
    c.ae.baseChunkSize = integerMember(ae, "base_chunk_size", "ae");
    c.ttl.chunkCompressFactor = integerMember(ttl, "chunk_compress_factor", "ttl");
    c.ttl.latentDim = integerMember(ttl, "latent_dim", "ttl");
    return c;
}

// Writes exactly the four keys that fromJson reads, so fromJson(toJson()) gives back an equal
// config.
std::string Supertonic3Config::toJson() const {
    json j = {{"ae", {{"sample_rate", ae.sampleRate}, {"base_chunk_size", ae.baseChunkSize}}},
              {"ttl", {{"chunk_compress_factor", ttl.chunkCompressFactor}, {"latent_dim", ttl.latentDim}}}};
    return j.dump();
}

// The switch covers all three cases; the return after it is reached only for a value outside the
// enum.
std::string_view toRaw(Supertonic3Quantization quantization) {
    switch (quantization) {
    case Supertonic3Quantization::int8: return "int8";
    case Supertonic3Quantization::int6: return "int6";
    case Supertonic3Quantization::int4: return "int4";
    }
    return "int4";
}

// Matches by comparing each case's raw string, so the match is case-sensitive: "int6" gives int6,
// "INT6" gives nullopt.
std::optional<Supertonic3Quantization> supertonic3QuantizationFromRaw(std::string_view raw) {
    for (auto q : supertonic3QuantizationCases)
        if (toRaw(q) == raw) return q;
    return std::nullopt;
}

// dynamic(int6) gives "dyn-int6" and aneBucketed(int4) gives "ane-int4"; fp16Dynamic gives none
// whatever its quantization field holds.
std::optional<std::string> Supertonic3VectorEstimator::downloadVariant() const {
    switch (kind) {
    case Kind::dynamic: return "dyn-" + std::string(toRaw(quantization));
    case Kind::aneBucketed: return "ane-" + std::string(toRaw(quantization));
    case Kind::fp16Dynamic: return std::nullopt;
    }
    return std::nullopt;
}

// Indexes by the enum's underlying value, so the table order must follow the declaration order
// f1..f5, m1..m5.
std::string_view toRaw(Supertonic3Voice voice) {
    static constexpr std::array<std::string_view, 10> raws = {"F1", "F2", "F3", "F4", "F5",
                                                              "M1", "M2", "M3", "M4", "M5"};
    return raws[static_cast<std::size_t>(voice)];
}

// An exact match only; "m1" gives nullopt here, and supertonic3VoiceFromName handles lower case.
std::optional<Supertonic3Voice> supertonic3VoiceFromRaw(std::string_view raw) {
    for (auto v : supertonic3VoiceCases)
        if (toRaw(v) == raw) return v;
    return std::nullopt;
}

std::optional<Supertonic3Voice> supertonic3VoiceFromName(std::string_view name) {
    std::string upper(name);
    // Upper-cases byte by byte through unsigned char, so "f3" becomes "F3"; a name that matches no
    // raw value, such as "x1", gives nullopt.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return supertonic3VoiceFromRaw(upper);
}

// m1 gives "voice_styles/M1.json", a relative path.
std::string fileName(Supertonic3Voice voice) { return "voice_styles/" + std::string(toRaw(voice)) + ".json"; }

namespace {

// Requires "data", "dims" and "type" under `key`. The presence of all three is checked before any
// of their types. Messages use the key as a prefix, e.g. "style_ttl.dims".
Supertonic3VoiceStyleData::Component decodeComponent(const json& root, const char* key) {
    const json& c = member(root, key, "the top level");
    const std::string where = key;
    Supertonic3VoiceStyleData::Component out;
    const json& data = member(c, "data", where);
    const json& dims = member(c, "dims", where);
    const json& type = member(c, "type", where);
    if (!type.is_string()) throw std::runtime_error("expected a string for '" + where + ".type'");
    out.type = type.get<std::string>();
    if (!dims.is_array()) throw std::runtime_error("expected an array for '" + where + ".dims'");
    for (const json& d : dims) {
        if (!d.is_number_integer()) throw std::runtime_error("expected integers in '" + where + ".dims'");
        out.dims.push_back(d.get<std::int64_t>());
    }
    if (!data.is_array()) throw std::runtime_error("expected an array for '" + where + ".data'");
    // `data` must nest exactly three levels (plane, row, number); integer values are accepted and
    // converted to float.
    for (const json& plane : data) {
        if (!plane.is_array()) throw std::runtime_error("expected a nested array in '" + where + ".data'");
        // The plane is appended before its rows are read, so an empty plane still adds an empty
        // entry.
        auto& p = out.data.emplace_back();
        for (const json& row : plane) {
            if (!row.is_array()) throw std::runtime_error("expected a nested array in '" + where + ".data'");
            auto& r = p.emplace_back();
            r.reserve(row.size());
            for (const json& v : row) {
                if (!v.is_number()) throw std::runtime_error("expected numbers in '" + where + ".data'");
                r.push_back(v.get<float>());
            }
        }
    }
    return out;
}

// Uses the same three keys that decodeComponent reads, so encoded output decodes back to the same
// component.
json encodeComponent(const Supertonic3VoiceStyleData::Component& c) {
    return json{{"data", c.data}, {"dims", c.dims}, {"type", c.type}};
}

// Concatenates rows plane by plane, in row-major order. The output size comes from `data`, not
// `dims`; `dims` only sizes the reservation.
std::vector<float> flatten(const std::vector<std::vector<std::vector<float>>>& data,
                           const std::vector<std::int64_t>& dims) {
    std::int64_t product = 1;
    for (auto d : dims) product *= d;
    std::vector<float> out;
    // The reservation is made only for a product in (0, 2^28); [1, 50, 256] reserves 12800 floats.
    if (product > 0 && product < (std::int64_t{1} << 28)) out.reserve(static_cast<std::size_t>(product));
    for (const auto& plane : data)
        for (const auto& row : plane) out.insert(out.end(), row.begin(), row.end());
    return out;
}

}  // namespace

// style_ttl is decoded before style_dp, so when both are bad the error describes style_ttl.
Supertonic3VoiceStyleData Supertonic3VoiceStyleData::fromJson(std::string_view text) {
    const json root = parse(text);
    Supertonic3VoiceStyleData d;
    d.styleTtl = decodeComponent(root, "style_ttl");
    d.styleDp = decodeComponent(root, "style_dp");
    return d;
}

std::string Supertonic3VoiceStyleData::toJson() const {
    return json{{"style_ttl", encodeComponent(styleTtl)}, {"style_dp", encodeComponent(styleDp)}}.dump();
}

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& location) {
    std::string bytes;
    try {
        bytes = platform::readRegularFile(location, filebounds::speechResource);
    } catch (const platform::FileReadError& e) {
        // Only notRegular and tooLarge failures put their reason into the message; other read
        // errors get the generic text. Exceptions other than FileReadError propagate unchanged.
        throw Supertonic3Error::voiceStyleLoadFailed(
            location.string(), e.kind() == platform::FileReadError::Kind::notRegular ||
                                       e.kind() == platform::FileReadError::Kind::tooLarge
                                   ? "The file could not be read: " + e.reason() + "."
                                   : std::string("The file could not be read."));
    }
    Supertonic3VoiceStyleData data;
    try {
        // Any std::exception from decoding becomes voiceStyleLoadFailed, with "decode: " ahead of
        // the cause.
        data = Supertonic3VoiceStyleData::fromJson(bytes);
    } catch (const std::exception& e) {
        throw Supertonic3Error::voiceStyleLoadFailed(location.string(), std::string("decode: ") + e.what());
    }
    // The expected shapes are [1, 50, 256] and [1, 8, 16], built once from the constants.
    static const std::vector<std::int64_t> ttlShape = {1, Supertonic3Constants::ttlStyleTokens,
                                                       Supertonic3Constants::ttlStyleDim};
    static const std::vector<std::int64_t> dpShape = {1, Supertonic3Constants::dpStyleTokens,
                                                      Supertonic3Constants::dpStyleDim};
    // style_ttl is checked first, so when both shapes are wrong the error names style_ttl.
    if (data.styleTtl.dims != ttlShape)
        throw Supertonic3Error::voiceStyleShapeMismatch("style_ttl", ttlShape, data.styleTtl.dims);
    if (data.styleDp.dims != dpShape)
        throw Supertonic3Error::voiceStyleShapeMismatch("style_dp", dpShape, data.styleDp.dims);
    Supertonic3VoiceStyle style;
    // The style is named after the file stem: ".../M1.json" gives "M1".
    style.name = location.stem().string();
    // The dims are kept next to the flattened values so a caller can rebuild the tensor shape; for
    // a style_ttl whose data nests as its dims say, that is 12800 values.
    style.ttlValues = flatten(data.styleTtl.data, data.styleTtl.dims);
    style.ttlDims = data.styleTtl.dims;
    style.dpValues = flatten(data.styleDp.data, data.styleDp.dims);
    style.dpDims = data.styleDp.dims;
    return style;
}

}  // namespace sonorin
