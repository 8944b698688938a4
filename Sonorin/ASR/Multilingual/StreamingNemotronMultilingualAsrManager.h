#pragma once
// The multilingual streaming Nemotron recogniser: its state and settings (language,
// prompt, forced language prefix), loading a model folder with per-model compute units
// and the choice of decoder models, the warm-up, and the helpers that stand without an
// instance (variant folders and their download, compute-unit overrides, preallocated
// prediction outputs, compiling a package once), the streaming lifecycle and the
// per-chunk decoding (loudness gate, mel cache, cache-aware encoder, next-chunk
// preparation on its own thread, and the decoder frame loop over the fused or bare
// decoder models).
//
// One operation lock serialises loading, chunks, finish, resets and the settings that
// run the decoder; appendAudio only takes the sample buffer's short lock; what the
// getters read sits behind a short state lock. A chunk that fails leaves the caches,
// mel cache, prepared next chunk, encoder state, tokens, timings and language as before
// it, so that decoding it again equals an uninterrupted run.
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "Platform/ML/Model.h"
#include "Sonorin/ASR/Multilingual/NemotronMultilingualConfig.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/AudioConverter.h"
#include "Sonorin/Shared/DownloadUtils.h"

namespace sonorin {

// One loaded multilingual model set that several recognisers adopt; immutable, its
// models serve concurrent predictions.
struct SharedNemotronMultilingualModels {
    std::shared_ptr<platform::ml::Model> preprocessor;
    std::shared_ptr<platform::ml::Model> encoder;
    std::shared_ptr<platform::ml::Model> decoder;
    std::shared_ptr<platform::ml::Model> joint;
    std::shared_ptr<platform::ml::Model> decoderJoint;
    std::shared_ptr<platform::ml::Model> decoderJointArgmax;
    std::shared_ptr<platform::ml::Model> decoderJointNoEncProj;
    std::shared_ptr<platform::ml::Model> jointNoEncProjBatched;
    bool encoderIsStateful = false;
    NemotronMultilingualStreamingConfig config;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    platform::ml::ModelConfiguration mlConfiguration;
};

class StreamingNemotronMultilingualAsrManager {
public:
    using ModelPtr = std::shared_ptr<platform::ml::Model>;

    // Without a configuration: CPU and Neural Engine, low-precision accumulation allowed.
    explicit StreamingNemotronMultilingualAsrManager(
        std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt);
    ~StreamingNemotronMultilingualAsrManager();
    StreamingNemotronMultilingualAsrManager(const StreamingNemotronMultilingualAsrManager&) = delete;
    StreamingNemotronMultilingualAsrManager& operator=(const StreamingNemotronMultilingualAsrManager&) = delete;

    // ---- settings

    void setPartialCallback(std::function<void(const std::string&)> callback);
    // The language's prompt id; seeds the decoder with its tag when the forced prefix is on.
    void setLanguage(const std::optional<std::string>& code);
    void setForcedPrefix(bool enabled);
    bool forcedPrefixEnabled() const;
    void setPromptId(std::int32_t id);
    std::int64_t promptId() const;
    std::int32_t currentPromptIdValue() const;
    std::optional<std::string> detectedLanguage() const;
    void recordDetectedLanguage(const std::string& code);
    bool appendTerminalPunctuation() const;
    void setAppendTerminalPunctuation(bool on);

    // ---- loading

    // Loads "metadata.json", "tokenizer.json", the preprocessor and encoder, the optional
    // decoder models present, then resets the states and warms the models up.
    void loadModels(const std::filesystem::path& directory);
    // Zero encoder caches (cache_len 1), a fresh encoder state for a stateful encoder,
    // zero decoder state, the blank as last token; the mel cache and prefetched outputs
    // emptied.
    void resetStates();

    // ---- streaming

    // Converts and buffers; decodes nothing.
    void appendAudio(const AudioPCMBuffer& buffer);
    // Buffers and decodes every whole chunk (with the next one as look-ahead when it is
    // buffered); returns "". Throws notInitialized without models or a decode path.
    std::string process(const AudioPCMBuffer& buffer);
    std::string process(std::span<const float> samples);
    // Decodes every whole chunk still buffered, then the rest filled up with zeros, and
    // returns the utterance's text (tidied when asked).
    std::string finish();
    std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings();
    std::string getPartialTranscript();
    std::vector<TokenTiming> getTokenTimings() const;
    struct DecodeStats {
        std::int64_t tokenCount = 0;
        std::optional<std::string> detectedLanguage;
        std::int64_t processedChunks = 0;
        bool operator==(const DecodeStats&) const = default;
    };
    DecodeStats lastDecodeStats() const;
    // Clears the stream (audio, tokens, counters, states); keeps models, settings,
    // statistics and the gate's run of quiet chunks; seeds the forced prefix again.
    void reset();
    // reset(), then releases every model, option, state and reusable array.
    void cleanup();
    // Trimmed, first character upper-cased, "." (or "。" for zh/ja) added unless the text
    // ends with . ! ? 。 ！ ？ …; a blank text comes back unchanged.
    static std::string tidyTerminalPunctuation(const std::string& text, const std::optional<std::string>& language);

    struct Statistics {
        std::int64_t chunkCount = 0, vadSkipCount = 0, vadConsecutiveLowChunks = 0, processedChunks = 0;
        std::int64_t absoluteFrameBase = 0;
        std::uint64_t prepNanos = 0, encNanos = 0, decNanos = 0;
        std::int64_t preparedChunks = 0;  // chunks whose encoder output was prepared ahead
        std::int64_t specWindowsTotal = 0, specWindowsAllBlank = 0, specWindowsHitNonBlank = 0;
    };
    Statistics statistics() const;

    // ---- what loading and resets leave (for callers and tests)

    NemotronMultilingualStreamingConfig config() const;
    platform::ml::ModelConfiguration mlConfiguration() const;
    std::int64_t jointNoEncProjBatchedK() const;
    std::int32_t lastToken() const;
    std::optional<platform::ml::MultiArray> hState() const;
    std::optional<platform::ml::MultiArray> cState() const;
    std::optional<platform::ml::MultiArray> cacheChannel() const;
    std::optional<platform::ml::MultiArray> cacheTime() const;
    std::optional<platform::ml::MultiArray> cacheLen() const;
    bool hasEncoderState() const;
    bool hasMelCache() const;
    struct LoadedModels {
        bool preprocessor, encoder, decoder, joint, decoderJoint, decoderJointArgmax, decoderJointNoEncProj,
            jointNoEncProjBatched;
    };
    LoadedModels loadedModels() const;
    bool hasPredictionOptions(const std::string& model) const;
    bool hasReusableBuffers() const;

    // ---- variant folders and download

    // "latin" for codes beginning (lower-cased) with en, es, fr, it, pt or de; else
    // "multilingual".
    static std::string languageDirectory(const std::string& languageCode);
    // <root>/nemotron-multilingual/<variant>/<chunkMs>ms, downloaded (compiled bundles
    // only) unless the folder already holds a complete set.
    static std::filesystem::path downloadVariant(const std::string& languageCode, std::int64_t chunkMs,
                                                 const std::optional<std::filesystem::path>& to = std::nullopt,
                                                 const DownloadUtils::ProgressHandler& progressHandler = {});
    // Fetches the variant's compiled bundles into its chunk folder whatever is there (files
    // already present are kept) and returns the folder.
    static std::filesystem::path fetchVariant(const std::string& languageCode, std::int64_t chunkMs,
                                              const std::optional<std::filesystem::path>& to = std::nullopt,
                                              const DownloadUtils::ProgressHandler& progressHandler = {});
    // A usable compiled set: "metadata.json", "tokenizer.json", the preprocessor and the
    // encoder, and a decode path (a fused decoder-joint, or the bare decoder and joint).
    static bool isCompleteVariantFolder(const std::filesystem::path& folder);

    // ---- shared model set

    // Loads the folder once for several recognisers (compiled forms preferred, packages
    // compiled at every preload). Throws when a required file is missing, when there is
    // no decode path, or when a batched joint comes without both bare models.
    static SharedNemotronMultilingualModels preloadShared(
        const std::filesystem::path& directory,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt);
    // downloadVariant, then preloadShared of the folder; a folder that fails to preload is
    // fetched again once (an interrupted download leaves files missing) and preloaded again.
    static SharedNemotronMultilingualModels downloadAndPreloadShared(
        const std::string& languageCode, std::int64_t chunkMs, const std::optional<std::filesystem::path>& to = std::nullopt,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
        const DownloadUtils::ProgressHandler& progressHandler = {});
    // Adopts the shared models; makes this recogniser's own state, options and buffers.
    void loadFromShared(const SharedNemotronMultilingualModels& shared);

    // ---- loading helpers

    // The configuration of the variable's compute units (CPU, CPU_ONLY, CPU_AND_GPU, ALL,
    // CPU_AND_NE in any letter case), else `base`.
    static platform::ml::ModelConfiguration computeUnitOverride(const std::string& name,
                                                                const platform::ml::ModelConfiguration& base,
                                                                const AppLogger& logger);
    // "h_out", "c_out", "cache_channel_out", "cache_time_out", "cache_len_out", "mel_cache_out".
    static const std::set<std::string>& loopbackOutputNames();
    // Output backings for every fixed-shape output that is not fed back; none when there
    // is no such output (or no model).
    static std::optional<platform::ml::PredictionOptions> makePredictionOptions(
        const std::shared_ptr<platform::ml::Model>& model);
    // The compiled bundle to load: `compiled` when present, else `uncompiled` compiled
    // once and kept next to it as "<stem>.mlmodelc" (the temporary copy when that cannot
    // be written). Throws processingFailed "Could not find ..." and compile errors.
    static std::filesystem::path locateModelBundle(const std::filesystem::path& directory, const std::string& compiled,
                                                   const std::string& uncompiled, const AppLogger& logger);

private:
    void applyForcedPrefixIfNeeded();
    void warmupModels();
    // The window width K of the batched joint held, read from its "encoder_proj" input
    // shape; none without that model or a usable shape.
    std::optional<std::int64_t> batchedJointWidth() const;
    // Prediction options (output backings) for every model now held.
    void makeAllPredictionOptions();
    bool ready() const;
    void processChunk(std::span<const float> samples, std::optional<std::vector<float>> nextChunkSamples);
    void runChunkLoop();
    struct Working;
    void frameLoop(Working& w, const platform::ml::MultiArray& encoded,
                   const std::optional<platform::ml::MultiArray>& encoderProj);
    // Windows of K frames scored at once by the batched joint; all-blank windows cost
    // one decoder and one joint call.
    void speculativeDecode(Working& w, const platform::ml::MultiArray& encoded, const platform::ml::MultiArray& encoderProj);
    struct StepResult;
    StepResult decodeStep(Working& w, const platform::ml::MultiArray& encoderStep,
                          const std::optional<platform::ml::MultiArray>& projStep, bool reuseTokenInputs, bool drain);
    void emit(Working& w, std::int64_t id, std::size_t frame, const platform::ml::MultiArray& h,
              const platform::ml::MultiArray& c);

    AppLogger logger_;
    AudioConverter audioConverter_;

    mutable std::mutex operationMutex_;
    ModelPtr preprocessor_, encoder_, decoder_, joint_, decoderJoint_, decoderJointArgmax_, decoderJointNoEncProj_,
        jointNoEncProjBatched_;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer_;
    std::optional<platform::ml::MultiArray> cacheChannel_, cacheTime_, cacheLen_, melCache_;
    std::optional<platform::ml::State> encoderState_;
    std::optional<platform::ml::PredictionOptions> encoderPredictionOptions_, decoderPredictionOptions_,
        jointPredictionOptions_, decoderJointPredictionOptions_, decoderJointArgmaxPredictionOptions_,
        decoderJointNoEncProjPredictionOptions_, jointNoEncProjBatchedPredictionOptions_;
    std::optional<platform::ml::MultiArray> encoderStepBuf_, encoderProjStepBuf_, tokenInputBuf_, tokenLenBuf_,
        audioInputBuf_, audioLenBuf_, prefetchedEncoded_, prefetchedEncoderProj_;
    std::optional<platform::ml::MultiArray> hState_, cState_;
    std::int32_t lastToken_;
    std::int64_t jointNoEncProjBatchedK_ = 8;
    std::optional<platform::ml::MultiArray> encProjBatchReusable_;

    mutable std::mutex bufferMutex_;
    std::vector<float> audioBuffer_;
    std::size_t audioBufferOffset_ = 0;

    mutable std::mutex stateMutex_;
    NemotronMultilingualStreamingConfig config_;
    platform::ml::ModelConfiguration mlConfiguration_;
    bool appendTerminalPunctuation_ = false;
    std::optional<std::string> firstDetectedLanguage_;
    std::int32_t currentPromptId_;
    std::optional<std::string> currentLanguageCode_;
    bool useForcedPrefix_ = false;
    std::function<void(const std::string&)> partialCallback_;
    std::vector<int> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    DecodeStats lastStats_;
    Statistics stats_;
};

}  // namespace sonorin
