/*
 * Supertonic3Constants holds the fixed sizes and language tables that the implementation checks
 * against; voice-style shapes, for one, come from the style token and dimension constants. Errors
 * can be made only through the static factories, since the constructor is private; each sets a
 * Kind for branching, a subject and a message that is also what(). Each enum has a cases array
 * that the FromRaw functions search to turn raw strings back into values. Voice styles exist in
 * two forms: Supertonic3VoiceStyleData mirrors the JSON nesting, and Supertonic3VoiceStyle is the
 * flattened form that `load` builds from it after checking the shapes.
 */
#pragma once
// Supertonic-3's constants, its error and the small value types of a model set: the
// "tts.json" configuration, the vector-estimator choice, the preset voices and the
// voice-style files with their loader.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sonorin {

namespace Supertonic3Constants {
// The first four values equal the member defaults of Supertonic3Config below; nothing in the shown
// code ties the two together.
inline constexpr int sampleRate = 44100;
inline constexpr int baseChunkSize = 512;
inline constexpr int chunkCompressFactor = 6;
inline constexpr int latentDim = 24;
// Voice-style shapes come from these: style_ttl must be [1, 50, 256] and style_dp [1, 8, 16].
inline constexpr int ttlStyleTokens = 50;
inline constexpr int ttlStyleDim = 256;
inline constexpr int dpStyleTokens = 8;
inline constexpr int dpStyleDim = 16;
inline constexpr int textEmbDim = 256;
inline constexpr int textTFixed = 128;
inline constexpr int defaultTotalSteps = 8;
inline constexpr float defaultSpeed = 1.05f;
inline constexpr float defaultSilenceDuration = 0.3f;
inline constexpr int maxChunkLengthLatin = 70;
inline constexpr int maxChunkLengthCJK = 57;
// The order here is the order shown in the unsupportedLanguage message.
inline constexpr std::array<std::string_view, 32> availableLanguages = {
    "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
    "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na"};
// Both codes also appear in availableLanguages.
inline constexpr std::array<std::string_view, 2> cjkLanguages = {"ko", "ja"};
bool isAvailable(std::string_view language);
bool isCjk(std::string_view language);
}  // namespace Supertonic3Constants

// Callers can branch on kind(); what() and errorDescription() return the same message.
class Supertonic3Error : public std::runtime_error {
public:
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedLanguage,
        voiceStyleLoadFailed,
        voiceStyleShapeMismatch,
        unicodeIndexerLoadFailed,
        configLoadFailed,
        textTooLong,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
        emptyText,
    };

    static Supertonic3Error modelFileNotFound(std::string name);
    static Supertonic3Error corruptedModel(std::string name, std::string underlying);
    static Supertonic3Error downloadFailed(std::string text);
    static Supertonic3Error unsupportedLanguage(std::string code);
    static Supertonic3Error voiceStyleLoadFailed(std::string path, std::string underlying);
    static Supertonic3Error voiceStyleShapeMismatch(std::string component, std::vector<std::int64_t> expected,
                                                    std::vector<std::int64_t> got);
    static Supertonic3Error unicodeIndexerLoadFailed(std::string text);
    static Supertonic3Error configLoadFailed(std::string text);
    static Supertonic3Error textTooLong(int charCount, int maxLength);
    static Supertonic3Error inferenceFailed(std::string stage, std::string underlying);
    static Supertonic3Error invalidTensorShape(std::string stage, std::string expected, std::string got);
    static Supertonic3Error notInitialized();
    static Supertonic3Error emptyText();

    Kind kind() const { return kind_; }
    // The first text payload (file name, code, stage, component, path), when there is one.
    const std::string& subject() const { return subject_; }
    // The same text as what(), returned as a std::string reference.
    const std::string& errorDescription() const { return description_; }

private:
    Supertonic3Error(Kind kind, std::string subject, std::string description);
    Kind kind_;
    std::string subject_;
    std::string description_;
};

// "[1, 50, 256]".
std::string bracketedList(const std::vector<std::int64_t>& values);

// The defaulted == compares all four integers; fromJson requires every one of them to be present.
struct Supertonic3Config {
    struct AEConfig {
        int sampleRate = 44100;
        int baseChunkSize = 512;
        bool operator==(const AEConfig&) const = default;
    };
    struct TTLConfig {
        int chunkCompressFactor = 6;
        int latentDim = 24;
        bool operator==(const TTLConfig&) const = default;
    };
    AEConfig ae;
    TTLConfig ttl;

    static const Supertonic3Config& defaults();
    // Throws std::runtime_error naming what is missing or of the wrong kind.
    static Supertonic3Config fromJson(std::string_view text);
    std::string toJson() const;
    bool operator==(const Supertonic3Config&) const = default;
};

enum class Supertonic3Quantization { int8, int6, int4 };
// FromRaw searches in this order; each raw string is distinct, so the order does not change the
// result.
inline constexpr std::array<Supertonic3Quantization, 3> supertonic3QuantizationCases = {
    Supertonic3Quantization::int8, Supertonic3Quantization::int6, Supertonic3Quantization::int4};
std::string_view toRaw(Supertonic3Quantization quantization);
std::optional<Supertonic3Quantization> supertonic3QuantizationFromRaw(std::string_view raw);

// The default value is aneBucketed with int4, the same as default_().
struct Supertonic3VectorEstimator {
    enum class Kind { dynamic, aneBucketed, fp16Dynamic };
    Kind kind = Kind::aneBucketed;
    Supertonic3Quantization quantization = Supertonic3Quantization::int4;  // not used by fp16Dynamic

    static Supertonic3VectorEstimator dynamic(Supertonic3Quantization q) { return {Kind::dynamic, q}; }
    static Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization q) { return {Kind::aneBucketed, q}; }
    // int4 is written only to fill the field; == and downloadVariant ignore the quantization for
    // fp16Dynamic.
    static Supertonic3VectorEstimator fp16Dynamic() { return {Kind::fp16Dynamic, Supertonic3Quantization::int4}; }
    static Supertonic3VectorEstimator default_() { return aneBucketed(Supertonic3Quantization::int4); }

    // "dyn-" or "ane-" + the quantization; absent for fp16Dynamic.
    std::optional<std::string> downloadVariant() const;
    // dynamic(int8) != dynamic(int4), but any two fp16Dynamic values are equal whatever their
    // quantization fields hold.
    bool operator==(const Supertonic3VectorEstimator& other) const {
        return kind == other.kind && (kind == Kind::fp16Dynamic || quantization == other.quantization);
    }
};

// toRaw indexes its string table by this order, so reordering or inserting a case shifts every raw
// name.
enum class Supertonic3Voice { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };
inline constexpr std::array<Supertonic3Voice, 10> supertonic3VoiceCases = {
    Supertonic3Voice::f1, Supertonic3Voice::f2, Supertonic3Voice::f3, Supertonic3Voice::f4, Supertonic3Voice::f5,
    Supertonic3Voice::m1, Supertonic3Voice::m2, Supertonic3Voice::m3, Supertonic3Voice::m4, Supertonic3Voice::m5};
inline constexpr Supertonic3Voice supertonic3DefaultVoice = Supertonic3Voice::m1;
std::string_view toRaw(Supertonic3Voice voice);
std::optional<Supertonic3Voice> supertonic3VoiceFromRaw(std::string_view raw);
// The raw value of the upper-cased name ("m1" and "M1" both give m1).
std::optional<Supertonic3Voice> supertonic3VoiceFromName(std::string_view name);
// "voice_styles/" + raw value + ".json".
std::string fileName(Supertonic3Voice voice);

// The raw JSON form: `data` nests as [plane][row][value], and `type` is kept but never checked
// when loading.
struct Supertonic3VoiceStyleData {
    struct Component {
        std::vector<std::vector<std::vector<float>>> data;
        std::vector<std::int64_t> dims;
        std::string type;
    };
    Component styleTtl;
    Component styleDp;

    // Throws std::runtime_error with the decoding problem.
    static Supertonic3VoiceStyleData fromJson(std::string_view text);
    std::string toJson() const;
};

// The flattened form that `load` produces: `name` is the file stem, and each values vector is
// row-major under its dims.
struct Supertonic3VoiceStyle {
    std::string name;
    std::vector<float> ttlValues;
    std::vector<std::int64_t> ttlDims;
    std::vector<float> dpValues;
    std::vector<std::int64_t> dpDims;

    // Throws Supertonic3Error voiceStyleLoadFailed or voiceStyleShapeMismatch.
    static Supertonic3VoiceStyle load(const std::filesystem::path& location);
};

}  // namespace sonorin
