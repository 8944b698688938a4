#pragma once
// Value types every recogniser of the toolkit shares: configuration, results with
// per-token timings and stage metrics, the recogniser error and the constants.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sonorin {

// Greedy token-and-duration transducer decoding.
struct TdtConfig {
    bool includeTokenDuration = true;
    int maxSymbolsPerStep = 10;
    std::vector<int> durationBins = {0, 1, 2, 3, 4};
    int blankId = 8192;
    int boundarySearchFrames = 20;
    int maxTokensPerChunk = 150;
    int consecutiveBlankLimit = 5;

    static const TdtConfig& defaults();
    bool operator==(const TdtConfig&) const = default;
};

struct ASRConfig {
    int sampleRate = 16000;
    TdtConfig tdtConfig{};
    int encoderHiddenSize = 1024;
    int parallelChunkConcurrency = 4;
    bool streamingEnabled = true;
    int streamingThreshold = 480000;
    bool melChunkContext = true;
    bool dualDecodeArbitration = false;

    ASRConfig() = default;
    // Keeps parallelChunkConcurrency at least 1.
    ASRConfig(int sampleRate, TdtConfig tdtConfig, int encoderHiddenSize, int parallelChunkConcurrency,
              bool streamingEnabled, int streamingThreshold, bool melChunkContext, bool dualDecodeArbitration);

    static const ASRConfig& defaults();
    bool operator==(const ASRConfig&) const = default;
};

struct TokenTiming {
    std::string token;
    std::int64_t tokenId = 0;
    double startTime = 0;
    double endTime = 0;
    float confidence = 0;
    bool operator==(const TokenTiming&) const = default;
};

struct ASRPerformanceMetrics {
    double preprocessorTime = 0;
    double encoderTime = 0;
    double decoderTime = 0;
    double totalProcessingTime = 0;
    float rtfx = 0;
    float peakMemoryMB = 0;
    std::optional<float> gpuUtilization;

    // Eight lines: "Performance Metrics:", "- Preprocessor: 1.250s", … "- GPU Utilization: N/A".
    std::string summary() const;
    bool operator==(const ASRPerformanceMetrics&) const = default;
};

struct ASRResult {
    std::string text;
    float confidence = 0;
    double duration = 0;
    double processingTime = 0;
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    // duration ÷ processingTime in single precision (unguarded: 0 gives infinity).
    float rtfx() const;
    ASRResult withRescoring(std::string text, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied) const;
    bool operator==(const ASRResult&) const = default;
};

// A JSON text that does not have the members a value needs.
class JsonDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// JSON forms: members named as the fields; absent optionals are left out; null and
// missing optionals read as absent; unknown members are ignored.
std::string toJson(const TokenTiming& value);
std::string toJson(const ASRPerformanceMetrics& value);
std::string toJson(const ASRResult& value);
TokenTiming tokenTimingFromJson(std::string_view json);
ASRPerformanceMetrics performanceMetricsFromJson(std::string_view json);
ASRResult asrResultFromJson(std::string_view json);

class ASRError : public std::runtime_error {
public:
    enum class Kind {
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
    };

    static ASRError notInitialized();
    static ASRError invalidAudioData();
    static ASRError modelLoadFailed();
    static ASRError modelCompilationFailed();
    static ASRError processingFailed(std::string detail);
    static ASRError unsupportedPlatform(std::string message);
    // `underlying` is the underlying error's description.
    static ASRError streamingConversionFailed(std::string underlying);
    static ASRError fileAccessFailed(std::filesystem::path file, std::string underlying);

    Kind kind() const { return kind_; }
    // The payload text: detail, message or the underlying error's description.
    const std::string& detail() const { return detail_; }
    const std::filesystem::path& file() const { return file_; }

private:
    ASRError(Kind kind, std::string what, std::string detail, std::filesystem::path file = {});
    Kind kind_;
    std::string detail_;
    std::filesystem::path file_;
};

namespace ASRConstants {
inline constexpr int sampleRate = 16000;
inline constexpr double maxDurationSeconds = 15.0;
inline constexpr int maxModelSamples = 240000;
inline constexpr double minimumAudioDurationSeconds = 0.3;
inline constexpr int melHopSize = 160;
inline constexpr int encoderSubsampling = 8;
inline constexpr int samplesPerEncoderFrame = 1280;
inline constexpr double secondsPerEncoderFrame = 0.08;
inline constexpr int encoderHiddenSize = 1024;
inline constexpr int decoderHiddenSize = 640;
inline constexpr int standardOverlapFrames = 25;
inline constexpr double highWERThreshold = 0.15;
inline constexpr float minConfidence = 0.1f;
inline constexpr float maxConfidence = 1.0f;
inline constexpr int punctuationTokens[3] = {7883, 7952, 7948};
inline constexpr std::string_view sentencePieceWordBoundary = "\u2581";

// ceil(samples ÷ 1280): 1 → 1, 1280 → 1, 1281 → 2, 0 → 0.
int calculateEncoderFrames(int sampleCount);
// sampleRate × 0.3, truncated (16000 → 4800).
int minimumRequiredSamples(int sampleRate);
}  // namespace ASRConstants

// The description of an exception as the toolkit shows it (its what()).
std::string describe(const std::exception& e);
std::string describe(const std::exception_ptr& e);

}  // namespace sonorin
