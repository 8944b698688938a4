#pragma once
// The offline Parakeet TDT recogniser: holds one loaded model set and turns 16 kHz mono
// audio of any length into an ASRResult. Windows of up to 240000 samples are decoded in
// one inference step that continues from and updates the caller's decoder state;
// longer audio goes to the chunk processor and is decoded in parallel on worker copies
// that share the loaded models.
//
// Operations may run from several threads: the model set, the models and the vocabulary
// are read as one consistent snapshot at the start of each step, so a transcription is
// not disturbed by a concurrent loadModels or cleanup. Callers run one transcription at
// a time per manager (worker copies for parallel work).
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/Model.h"
#include "Sonorin/ASR/Offline/AsrModels.h"
#include "Sonorin/ASR/Offline/TdtDecoder.h"
#include "Sonorin/ASR/Offline/TdtDecoderState.h"
#include "Sonorin/ASR/Offline/Vocabulary.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/AudioConverter.h"
#include "Sonorin/Shared/Language.h"
#include "Sonorin/Shared/ProgressEmitter.h"

namespace sonorin {

class AsrManager {
public:
    using ModelPtr = std::shared_ptr<platform::ml::Model>;

    // Without models every transcription fails with notInitialized until loadModels.
    // `clock` (the system clock when null) measures processing times; it must outlive
    // the manager.
    explicit AsrManager(ASRConfig config = ASRConfig::defaults(), std::optional<AsrModels> models = std::nullopt,
                        platform::Clock* clock = nullptr);
    ~AsrManager();
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    // ---- state

    const ASRConfig& config() const { return config_; }
    platform::Clock& clock() const { return *clock_; }

    ModelPtr preprocessorModel() const;
    void setPreprocessorModel(ModelPtr model);
    ModelPtr encoderModel() const;
    void setEncoderModel(ModelPtr model);
    ModelPtr decoderModel() const;
    void setDecoderModel(ModelPtr model);
    ModelPtr jointModel() const;
    void setJointModel(ModelPtr model);
    std::optional<AsrModels> asrModels() const;
    void setAsrModels(std::optional<AsrModels> models);
    Vocabulary vocabulary() const;
    void setVocabulary(Vocabulary vocabulary);
    // The vocabulary without copying it.
    std::shared_ptr<const Vocabulary> vocabularySnapshot() const;

    // 1 for a tdtCtc110m set, else 2 (also without models).
    int decoderLayerCount() const;
    std::optional<AsrModelVersion> modelVersion() const;
    int parallelChunkConcurrency() const { return config_.parallelChunkConcurrency; }
    bool melChunkContext() const { return config_.melChunkContext; }
    bool dualDecodeArbitration() const { return config_.dualDecodeArbitration; }

    // Decoder, joint and preprocessor present, and the encoder too for a split set.
    bool isAvailable() const;
    // Logs "Loading AsrManager with provided models", adopts the set's models and
    // vocabulary, logs "AsrManager loaded successfully with provided models".
    void loadModels(const AsrModels& models);
    // A manager with the same configuration, models and vocabulary (shared, nothing is
    // loaded again); none without a model set.
    std::unique_ptr<AsrManager> makeWorkerClone() const;
    // The stream of completed fractions of long transcriptions.
    ProgressStream transcriptionProgressStream();

    // Empties the shared array pool; models and vocabulary stay.
    void reset();
    // Drops the model set and the models (vocabulary stays); logs
    // "AsrManager resources cleaned up".
    void cleanup();

    // ---- transcription (16 kHz mono)

    ASRResult transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stop = {});
    // The buffer converted to 16 kHz mono first; the converter's errors pass through.
    ASRResult transcribe(const AudioPCMBuffer& buffer, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stop = {});
    // A file: converted in memory, or through a temporary disk-backed source when it is
    // longer than config().streamingThreshold samples (with streaming enabled).
    ASRResult transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stop = {});
    // Always through a temporary disk-backed source and the chunk processor; the decoder
    // state is not used.
    ASRResult transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                   std::optional<Language> language = std::nullopt, std::stop_token stop = {});

    // ---- inference and tokens

    struct InferenceResult {
        TdtHypothesis hypothesis;
        int encoderSequenceLength = 0;
    };

    // How one window is decoded. By default every sample is valid, there is no context
    // and no offset, the window does not end the recording, no language is given, every
    // token is recorded and the start frame follows from the decoder state.
    struct InferenceRequest {
        // Valid samples of the window (the rest is padding); all of them when absent.
        std::optional<int> originalLength = std::nullopt;
        // Encoder frames holding real audio; ceil(valid samples / 1280) when absent.
        std::optional<int> actualAudioFrames = std::nullopt;
        // Leading frames the caller counts as context.
        int contextFrameAdjustment = 0;
        // The window ends the recording.
        bool isLastChunk = false;
        // Global encoder frame of the window's first sample.
        int globalFrameOffset = 0;
        // Script filtering (v3 model sets only; dropped with a debug line otherwise).
        std::optional<Language> language = std::nullopt;
        // Global frame before which tokens are decoded but not recorded (v3 only).
        std::optional<int> emitTokensAfterGlobalFrame = std::nullopt;
        // Frame at which decoding starts (v3 only).
        std::optional<int> initialTimeIndexOverride = std::nullopt;
    };

    // One window through preprocessor, encoder and the TDT decoder, continuing from and
    // updating `decoderState`. `stop` is tested before each model prediction.
    InferenceResult executeMLInferenceWithTimings(std::span<const float> samples, TdtDecoderState& decoderState,
                                                  const InferenceRequest& request, std::stop_token stop = {});

    // The same for a window already in an "audio_signal" array [1, N] float32 taken from
    // the shared array pool (sharedMLArrayCache), holding the samples and then zeros; the
    // array goes back to the pool when the step ends.
    InferenceResult executeMLInferenceWithTimings(const platform::ml::MultiArray& audioSignal,
                                                  TdtDecoderState& decoderState, const InferenceRequest& request,
                                                  std::stop_token stop = {});

    // "audio_signal" [1, N] float32 (from the shared array pool) and "audio_length" [1].
    platform::ml::DictionaryFeatureProvider preparePreprocessorInput(std::span<const float> samples,
                                                                     std::optional<int> actualLength) const;
    // Zeros up to the next multiple of 1280 when allowed and not past 240000.
    static std::pair<std::vector<float>, int> frameAlignedAudio(std::vector<float> samples, bool allowAlignment);
    float calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const;
    // Applies "TDT_EMISSION_DELAY_FRAMES" (read on every call; 1 when unusable).
    std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                                const std::vector<float>& confidences,
                                                const std::vector<int>& tokenDurations) const;
    std::pair<std::vector<int>, int> removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                                  const std::vector<int>& current,
                                                                  int maxOverlap) const;
    std::string convertTokensToText(const std::vector<int>& tokenIds) const;

    const AppLogger& logger() const { return logger_; }

private:
    struct Snapshot;
    Snapshot snapshot() const;
    struct CloneTag {};
    AsrManager(CloneTag, const AsrManager& source);
    void adopt(const AsrModels& models);
    ASRResult transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language, std::stop_token stop);
    // inferStep() with `stop` reaching its model predictions (CancellationError once it is
    // requested).
    InferenceResult infer(const platform::ml::DictionaryFeatureProvider& input, std::size_t sampleCount,
                          TdtDecoderState& decoderState, const InferenceRequest& request, std::stop_token stop);
    InferenceResult inferStep(const platform::ml::DictionaryFeatureProvider& input, std::size_t sampleCount,
                              TdtDecoderState& decoderState, const InferenceRequest& request, const std::stop_token& stop);
    platform::ml::DictionaryFeatureProvider prepareEncoderInput(const platform::ml::Model& encoder,
                                                                const platform::ml::DictionaryFeatureProvider& preprocessorOutput,
                                                                const platform::ml::DictionaryFeatureProvider& originalInput) const;

    AppLogger logger_;
    ASRConfig config_;
    AudioConverter audioConverter_;
    platform::Clock* clock_;
    mutable std::mutex mutex_;
    ModelPtr preprocessorModel_;
    ModelPtr encoderModel_;
    ModelPtr decoderModel_;
    ModelPtr jointModel_;
    std::shared_ptr<const AsrModels> asrModels_;
    ProgressEmitter progressEmitter_;
    std::shared_ptr<const Vocabulary> vocabulary_;
    platform::ml::PredictionOptions predictionOptions_;
};

}  // namespace sonorin
