/*
 * Declares the layers beneath the Sortformer diarizer: a state carried from one model call to the
 * next, a loader that cuts a whole recording's features into chunks, an updater that folds each
 * chunk into that state, and a wrapper around the compiled model. A caller takes a chunk from the
 * loader or from its own buffers. It runs the model on that chunk together with the state's
 * speaker cache and FIFO, then passes the resulting embeddings and predictions to streamingUpdate.
 * streamingUpdate changes the state for the next call and splits the predictions into confirmed
 * and tentative frames.
 */
#pragma once
// Sortformer's carried streaming state, whole-recording chunker,
// speaker-cache and FIFO update, error, and the model with its six input arrays.
//
// Units: a mel frame is 128 values (10 ms); a model frame is 8 mel frames (80 ms); an
// embedding frame is 512 values; a prediction frame is 4 probabilities. Every flat list
// is frame-major.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/Model.h"
#include "Sonorin/Shared/ANEMemory.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "Sonorin/Shared/ModelNames.h"

namespace sonorin {

// Runtime error with a category, so callers can branch on kind() instead of parsing a message;
// text() holds the optional detail passed at construction.
class SortformerError : public std::runtime_error {
public:
    enum class Kind {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };
    SortformerError(Kind kind, std::string text = {});
    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

private:
    Kind kind_;
    std::string text_;
};

// Memory carried from chunk to chunk: the speaker cache and FIFO are flat frame-major embedding
// lists whose valid frame counts live in the separate length fields, each with optional per-frame
// predictions. The diarizer copies it out through its state() getter and replaces it with a
// freshly constructed one on reset or at the start of a new session.
struct SortformerStreamingState {
    explicit SortformerStreamingState(const SortformerConfig& config);

    std::vector<float> spkcache;
    std::int64_t spkcacheLength = 0;
    std::optional<std::vector<float>> spkcachePreds;
    std::vector<float> fifo;
    std::int64_t fifoLength = 0;
    std::optional<std::vector<float>> fifoPreds;
    std::vector<float> meanSilenceEmbedding;
    std::int64_t silenceFrameCount = 0;

    void cleanup();
};

// Result of one update: prediction values for frames now settled (confirmed) and for trailing
// frames that the next chunk's result replaces (tentative), both frame-major with numSpeakers
// values per frame.
struct StreamingUpdateResult {
    std::vector<float> confirmed;
    std::vector<float> tentative;
    std::int64_t numSpeakers = 4;
    // Integer division drops a partial trailing frame; with 4 speakers, 10 values count as 2
    // frames.
    std::int64_t confirmedFrameCount() const { return static_cast<std::int64_t>(confirmed.size()) / numSpeakers; }
    std::int64_t tentativeFrameCount() const { return static_cast<std::int64_t>(tentative.size()) / numSpeakers; }
};

// The log-mel front end of every Sortformer feature.
class AudioMelSpectrogram;
std::unique_ptr<AudioMelSpectrogram> makeSortformerMelSpectrogram();

// One chunk handed out by SortformerFeatureLoader: frame-major mel values, their frame count, and
// the mel frames of left and right context inside them. processComplete converts the offsets to
// model frames as (leftOffset + 4) / 8, rounded to nearest, and (rightOffset + 7) / 8, rounded up.
struct SortformerFeatureChunk {
    std::vector<float> chunkFeatures;
    std::int64_t chunkLength;
    std::int64_t leftOffset;
    std::int64_t rightOffset;
};

// Built over a whole recording's samples; each call to next() hands out the following chunk until
// it returns nothing. processComplete pads the audio end with silence before building one.
struct SortformerFeatureLoader {
    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

    std::int64_t numChunks = 0;
    std::int64_t lc = 0;
    std::int64_t rc = 0;
    std::int64_t chunkLen = 0;
    std::int64_t melFeatures = 128;
    std::vector<float> featSeq;
    std::int64_t featLength = 0;
    std::int64_t featSeqLength = 0;
    std::int64_t startFeat = 0;
    std::int64_t endFeat = 0;

    std::optional<SortformerFeatureChunk> next();
};

class SortformerStateUpdater {
public:
    explicit SortformerStateUpdater(SortformerConfig config);

    // Changes state using one chunk's embeddings (chunk) and predictions (preds). The diarizer
    // first trims the embeddings to the model's reported chunk length at 512 values per frame. It
    // passes left and right context in model frames, with a left context of zero for a stream's
    // first chunk.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                          std::span<const float> preds, std::int64_t leftContext,
                                          std::int64_t rightContext) const;
    static std::vector<float> applySigmoid(std::span<const float> x);

    // The steps of the update, open for inspection.
    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                              std::span<const float> preds, std::int64_t frameCount) const;
    void compressSpkcache(SortformerStreamingState& state) const;
    std::vector<float> getLogPredScores(std::span<const float> preds, std::int64_t frameCount) const;
    void disableLowScores(std::span<const float> preds, std::vector<float>& scores, std::int64_t frameCount,
                          std::int64_t minPosScores) const;
    void boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k, float scaleFactor) const;
    struct TopK {
        std::vector<std::int64_t> indices;
        std::vector<bool> isDisabled;
    };
    TopK getTopKIndices(const std::vector<float>& scores, std::int64_t frameCount, std::int64_t k) const;

    const SortformerConfig& config() const { return config_; }

private:
    AppLogger logger_{"SortformerStateUpdater"};
    SortformerConfig config_;
};

// Owns the compiled main model, its load time and one input array for each model input: the chunk,
// the FIFO and the speaker cache, each paired with a length. The diarizer calls runMainModel only
// while holding its own lock.
class SortformerModels {
public:
    // chunkEmbeddings can hold more than chunkLength frames of 512 values, so the diarizer trims
    // it to chunkLength × 512 before the state update.
    struct MainModelOutput {
        std::vector<float> predictions;
        std::vector<float> chunkEmbeddings;
        std::int64_t chunkLength = 0;
    };

    SortformerModels(const SortformerConfig& config, std::shared_ptr<platform::ml::Model> main,
                     double compilationDuration);

    // Loads the configuration's variant from the model cache, downloading it when
    // missing, with one delete-and-retry.
    static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                                const std::optional<std::filesystem::path>& cacheDirectory,
                                                platform::ml::ComputeUnits computeUnits,
                                                const DownloadUtils::ProgressHandler& progressHandler = {});
    // A local compiled folder (or a package, compiled on the way).
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                 const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt);
    static platform::ml::ModelConfiguration defaultConfiguration();

    MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                 std::span<const float> spkcache, std::int64_t spkcacheLength,
                                 std::span<const float> fifo, std::int64_t fifoLength) const;

    const std::shared_ptr<platform::ml::Model>& mainModel() const { return mainModel_; }
    double compilationDuration() const { return compilationDuration_; }
    const platform::ml::MultiArray& chunkArray() const { return chunkArray_; }

private:
    std::shared_ptr<platform::ml::Model> mainModel_;
    double compilationDuration_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    platform::ml::MultiArray chunkArray_, chunkLengthArray_, fifoArray_, fifoLengthArray_, spkcacheArray_,
        spkcacheLengthArray_;
};

}  // namespace sonorin
