/*
 * Declares the configuration, compute-unit choice and language-detection result that feed one
 * recogniser class, and the class itself, which owns the transcription stages through shared
 * pointers and exposes them as virtual getters and setters. Objects come only from the static
 * `create` functions: the constructor is protected, and each `create` builds the object and then
 * runs `initialize`. The model state, timings, progress and callbacks live in private fields
 * behind a recursive mutex, while loading has a mutex, a generation counter and an atomic count of
 * its own. The static functions reach the model catalogue, downloads and tokenizers without an
 * object.
 */
#pragma once
// The recogniser object: its configuration, its stages and tokenizer, model setup,
// loading, prewarming and unloading with the model state it reports, language
// detection, and the static model catalogue and download.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Keelward/Hub/HubApi.h"
#include "Keelward/Hub/Logging.h"
#include "Keelward/Hub/ModelState.h"
#include "Platform/ML/ModelConfiguration.h"
#include "Tessaro/Inference/Models.h"
#include "Tessaro/Core/TranscribeTask.h"
#include "Tessaro/Inference/AudioProcessing.h"
#include "Tessaro/Inference/LogitsFilters.h"
#include "Tessaro/Inference/ModelStages.h"
#include "Tessaro/Inference/SegmentSeeker.h"
#include "Tessaro/Inference/TextDecoder.h"
#include "Tessaro/Inference/VoiceActivity.h"
#include "Tessaro/Inference/WhisperTokenizer.h"
#include "Tessaro/Transcription/TranscriptionResult.h"

namespace tessaro {

// Which compute units each of the three model stages runs on; the defaults put the mel stage on
// CPU and GPU and both the encoder and the decoder on CPU and neural engine.
struct ModelComputeOptions {
    platform::ml::ComputeUnits melCompute = platform::ml::ComputeUnits::cpuAndGPU;
    // Absent in the initialiser: cpuAndNeuralEngine, this system counting as the newer one.
    platform::ml::ComputeUnits audioEncoderCompute = platform::ml::ComputeUnits::cpuAndNeuralEngine;
    platform::ml::ComputeUnits textDecoderCompute = platform::ml::ComputeUnits::cpuAndNeuralEngine;

    // Fills an absent encoder choice with the newer-system default. For example, make(cpuAndGPU,
    // std::nullopt, cpuAndGPU) gives {cpuAndGPU, cpuAndNeuralEngine, cpuAndGPU}.
    static ModelComputeOptions make(platform::ml::ComputeUnits mel,
                                    std::optional<platform::ml::ComputeUnits> encoder,
                                    platform::ml::ComputeUnits decoder) {
        // The braced result is matched to the fields by declaration order (mel, encoder, decoder),
        // so reordering the fields would silently swap the stages.
        return {mel, encoder.value_or(platform::ml::ComputeUnits::cpuAndNeuralEngine), decoder};
    }
    // The defaulted comparison compares all three units field by field.
    bool operator==(const ModelComputeOptions&) const = default;
};

// The 22 settings, stored as given.
struct TessaroConfig {
    // Each optional setting keeps "not given" apart from any real value, so the recogniser can
    // tell a default from an explicit choice.
    std::optional<std::string> model;
    std::optional<std::filesystem::path> downloadBase;
    std::optional<std::string> modelRepo;
    std::optional<std::string> modelToken;
    std::optional<std::string> modelEndpoint;
    std::optional<std::string> modelFolder;
    std::optional<std::filesystem::path> tokenizerFolder;
    // Absent means no compute choice was given, which is different from passing a default-built
    // ModelComputeOptions.
    std::optional<ModelComputeOptions> computeOptions;
    std::optional<AudioInputConfig> audioInputConfig;
    // A null stage pointer means that no stage was supplied for that slot.
    std::shared_ptr<AudioProcessing> audioProcessor;
    std::shared_ptr<FeatureExtracting> featureExtractor;
    std::shared_ptr<AudioEncoding> audioEncoder;
    std::shared_ptr<TextDecoding> textDecoder;
    // The optional wrapper keeps an absent filter list apart from an explicitly empty one.
    std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters;
    std::shared_ptr<SegmentSeeking> segmentSeeker;
    std::shared_ptr<VoiceActivityDetector> voiceActivityDetector;
    bool verbose = true;
    keelward::Logging::LogLevel logLevel = keelward::Logging::LogLevel::info;
    // Both prewarm and load have three states: absent is a separate case from false.
    std::optional<bool> prewarm;
    std::optional<bool> load;
    // Unlike prewarm and load, download is a plain bool and defaults to true, so downloading
    // happens unless it is turned off.
    bool download = true;
    bool useBackgroundDownloadSession = false;
};

// The chosen language together with a probability for each language, keyed by the language's
// string.
struct DetectedLanguage {
    std::string language;
    std::map<std::string, float> langProbs;
};

// Because the class derives from enable_shared_from_this, shared_from_this only works once a
// shared_ptr owns the object, which every `create` path ensures before `initialize` runs.
class Tessaro : public std::enable_shared_from_this<Tessaro> {
public:
    using ModelStateCallback = std::function<void(std::optional<keelward::ModelState>, keelward::ModelState)>;
    using TranscriptionStateCallback = std::function<void(TranscriptionState)>;
    using SegmentDiscoveryCallback = SegmentCallback;

    // At 16000 samples per second, one time token of 0.02 s covers 320 samples, and 1500 time
    // tokens cover 30 s.
    static constexpr int sampleRate = 16000;
    static constexpr float secondsPerTimeToken = 0.02f;
    // Because this is a compile-time false, any branch on it is decided when the code is compiled.
    static constexpr bool isRunningOnSimulator = false;

    // Builds the object and runs its construction steps (setup, prewarm, load) through
    // the virtual operations; their errors are passed on.
    static std::shared_ptr<Tessaro> create(TessaroConfig config);
    // The same from the settings given one by one; the model token and endpoint, the
    // audio input setting and the voice activity detector stay absent.
    static std::shared_ptr<Tessaro> create(
        std::optional<std::string> model = std::nullopt, std::optional<std::filesystem::path> downloadBase = std::nullopt,
        std::optional<std::string> modelRepo = std::nullopt, std::optional<std::string> modelFolder = std::nullopt,
        std::optional<std::filesystem::path> tokenizerFolder = std::nullopt,
        std::optional<ModelComputeOptions> computeOptions = std::nullopt,
        std::shared_ptr<AudioProcessing> audioProcessor = nullptr,
        std::shared_ptr<FeatureExtracting> featureExtractor = nullptr,
        std::shared_ptr<AudioEncoding> audioEncoder = nullptr, std::shared_ptr<TextDecoding> textDecoder = nullptr,
        std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters = std::nullopt,
        std::shared_ptr<SegmentSeeking> segmentSeeker = nullptr, bool verbose = true,
        keelward::Logging::LogLevel logLevel = keelward::Logging::LogLevel::info,
        std::optional<bool> prewarm = std::nullopt, std::optional<bool> load = std::nullopt, bool download = true,
        bool useBackgroundDownloadSession = false);
    // Builds a subclass from the same settings. Because `initialize` runs after the constructor
    // has finished, its virtual calls to setup, prewarm and load reach Derived's overrides, which
    // a call made from inside the constructor would not.
    template <class Derived>
    static std::shared_ptr<Derived> create(TessaroConfig config) {
        // The plain `new` inside the shared_ptr, unlike std::make_shared, still works when the
        // constructor is not public.
        auto object = std::shared_ptr<Derived>(new Derived(config));
        // This runs only once the shared_ptr owns the object, so `initialize` and anything it
        // calls may use shared_from_this.
        object->initialize(config);
        return object;
    }
    // The virtual destructor makes deleting through a Tessaro pointer run the subclass destructor
    // too.
    virtual ~Tessaro();

    // ---- fields
    ModelVariant modelVariant() const;
    // Not virtual; the state starts as unloaded until loading changes it.
    keelward::ModelState modelState() const;
    virtual ModelComputeOptions modelCompute() const;
    virtual void setModelCompute(ModelComputeOptions options);
    virtual AudioInputConfig audioInputConfig() const;
    virtual void setAudioInputConfig(AudioInputConfig config);
    // The tokenizer is shared as const, so every holder reads the same instance and none can
    // change it.
    virtual std::shared_ptr<const WhisperTokenizer> tokenizer() const;
    // Also the text decoder's tokenizer.
    virtual void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer);
    virtual std::shared_ptr<AudioProcessing> audioProcessor() const;
    virtual void setAudioProcessor(std::shared_ptr<AudioProcessing> processor);
    virtual std::shared_ptr<FeatureExtracting> featureExtractor() const;
    virtual void setFeatureExtractor(std::shared_ptr<FeatureExtracting> extractor);
    virtual std::shared_ptr<AudioEncoding> audioEncoder() const;
    virtual void setAudioEncoder(std::shared_ptr<AudioEncoding> encoder);
    virtual std::shared_ptr<TextDecoding> textDecoder() const;
    virtual void setTextDecoder(std::shared_ptr<TextDecoding> decoder);
    virtual std::shared_ptr<SegmentSeeking> segmentSeeker() const;
    virtual void setSegmentSeeker(std::shared_ptr<SegmentSeeking> seeker);
    virtual std::shared_ptr<VoiceActivityDetector> voiceActivityDetector() const;
    virtual void setVoiceActivityDetector(std::shared_ptr<VoiceActivityDetector> detector);
    // Returns the timings by value, as a snapshot; stored timings change only through the
    // protected `modifyTimings`.
    TranscriptionTimings currentTimings() const;
    virtual std::optional<std::filesystem::path> modelFolder() const;
    virtual void setModelFolder(std::optional<std::filesystem::path> folder);
    virtual std::optional<std::filesystem::path> tokenizerFolder() const;
    virtual void setTokenizerFolder(std::optional<std::filesystem::path> folder);
    // No public setter exists, so outside code can only read this setting.
    bool useBackgroundDownloadSession() const;
    virtual SegmentDiscoveryCallback segmentDiscoveryCallback() const;
    virtual void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback);
    virtual void setModelStateCallback(ModelStateCallback callback);
    virtual void setTranscriptionStateCallback(TranscriptionStateCallback callback);
    virtual TranscriptionStateCallback transcriptionStateCallback() const;

    // ---- setup, load, unload
    virtual void setupModels(std::optional<std::string> model, std::optional<std::filesystem::path> downloadBase,
                             std::optional<std::string> modelRepo, std::optional<std::string> modelToken,
                             std::optional<std::string> modelFolder, bool download, const std::string& remoteConfigName,
                             const std::string& endpoint);
    virtual void prewarmModels();
    // The prewarmMode flag lets one entry point serve both a real load and the prewarm pass.
    virtual void loadModels(bool prewarmMode = false);
    virtual void loadTokenizerIfNeeded();
    virtual void unloadModels();
    virtual void clearState();
    virtual void loggingCallback(keelward::Logging::Callback callback);

    // ---- transcription
    using Results = std::vector<std::shared_ptr<TranscriptionResult>>;
    // The progress of the transcriptions; replaced by a new one after a cancellation and
    // once it has finished.
    std::shared_ptr<TaskProgress> progress() const;

    // Loads the file (16 kHz mono) and transcribes it, reporting the transcription states.
    virtual Results transcribe(const std::filesystem::path& audioPath,
                               const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                               const ProgressCallback& callback = {}, std::stop_token stop = {});
    // One task, or with `vad` chunking and more than one window of samples one result per
    // chunk transcribed.
    virtual Results transcribe(const std::vector<float>& audioArray,
                               const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                               const ProgressCallback& callback = {}, const SegmentDiscoveryCallback& segmentCallback = {},
                               std::stop_token stop = {});
    // One entry per input path; each entry is optional and may be empty.
    virtual std::vector<std::optional<Results>> transcribe(const std::vector<std::filesystem::path>& audioPaths,
                                                           const std::optional<DecodingOptions>& decodeOptions,
                                                           const ProgressCallback& callback = {},
                                                           std::stop_token stop = {});
    // Gives the same per-input outcomes as the batch `transcribe`, in the ChunkTranscription form.
    virtual std::vector<ChunkTranscription> transcribeWithResults(const std::vector<std::filesystem::path>& audioPaths,
                                                                  const std::optional<DecodingOptions>& decodeOptions,
                                                                  const ProgressCallback& callback = {},
                                                                  std::stop_token stop = {});
    // The same as the path-based batch form, but for arrays of samples already loaded.
    virtual std::vector<std::optional<Results>> transcribe(const std::vector<std::vector<float>>& audioArrays,
                                                           const std::optional<DecodingOptions>& decodeOptions,
                                                           const ProgressCallback& callback = {},
                                                           std::stop_token stop = {});
    virtual std::vector<ChunkTranscription> transcribeWithResults(const std::vector<std::vector<float>>& audioArrays,
                                                                  const std::optional<DecodingOptions>& decodeOptions,
                                                                  const ProgressCallback& callback = {},
                                                                  std::stop_token stop = {});
    // Batches of the largest `concurrentWorkerCount` run on threads of their own; one
    // outcome per array, in input order. Segments found go to `segmentCallback`, else to
    // `segmentDiscoveryCallback()`, moved by the array's seek offset when offsets are given.
    virtual std::vector<ChunkTranscription> transcribeWithOptions(
        const std::vector<std::vector<float>>& audioArrays,
        const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
        const std::optional<std::vector<std::int64_t>>& seekOffsets = std::nullopt,
        const ProgressCallback& callback = {}, const SegmentDiscoveryCallback& segmentCallback = {},
        std::stop_token stop = {});
    // Runs one transcription over a single array of samples, with the same options and callbacks
    // as the single-array `transcribe`.
    virtual Results runTranscribeTask(const std::vector<float>& audioArray,
                                      const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                                      const ProgressCallback& callback = {},
                                      const SegmentDiscoveryCallback& segmentCallback = {}, std::stop_token stop = {});
    // Receives every stage and the tokenizer explicitly rather than reading the fields, and
    // returns a task the caller owns, so an override can swap in a different task over chosen
    // stages.
    virtual std::unique_ptr<TranscribeTask> setupTranscribeTask(
        const TranscriptionTimings& currentTimings, std::shared_ptr<TaskProgress> progress,
        std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
        std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
        std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<const WhisperTokenizer> tokenizer);

    // ---- language detection
    virtual DetectedLanguage detectLanguage(const std::filesystem::path& audioPath);
    // The name is spelled as declared; overrides and callers must use this exact spelling.
    virtual DetectedLanguage detectLangauge(const std::vector<float>& audioArray);

    // ---- catalogue and download
    static std::string deviceName();
    // Static, needing no network arguments, unlike `recommendedRemoteModels`.
    static ModelSupport recommendedModels();
    // Every remote query defaults to the same repository, to "config.json" and to the library's
    // default endpoint, so callers usually pass only what differs.
    static ModelSupport recommendedRemoteModels(const std::string& repo = "Quorvel/tessaro-coreml",
                                                std::optional<std::filesystem::path> downloadBase = std::nullopt,
                                                std::optional<std::string> token = std::nullopt,
                                                const std::string& remoteConfigName = "config.json",
                                                const std::string& endpoint = Constants::defaultRemoteEndpoint());
    static ModelSupportConfig fetchModelSupportConfig(const std::string& repo = "Quorvel/tessaro-coreml",
                                                      std::optional<std::filesystem::path> downloadBase = std::nullopt,
                                                      std::optional<std::string> token = std::nullopt,
                                                      const std::string& remoteConfigName = "config.json",
                                                      const std::string& endpoint = Constants::defaultRemoteEndpoint());
    // The `matching` patterns default to {"*"}.
    static std::vector<std::string> fetchAvailableModels(
        const std::string& repo = "Quorvel/tessaro-coreml", const std::vector<std::string>& matching = {"*"},
        std::optional<std::filesystem::path> downloadBase = std::nullopt, std::optional<std::string> token = std::nullopt,
        const std::string& remoteConfigName = "config.json",
        const std::string& endpoint = Constants::defaultRemoteEndpoint());
    // Returns the local path of the downloaded variant; progress goes to the optional handler.
    static std::filesystem::path download(const std::string& variant,
                                          std::optional<std::filesystem::path> downloadBase = std::nullopt,
                                          bool useBackgroundSession = false,
                                          const std::string& repo = "Quorvel/tessaro-coreml",
                                          std::optional<std::string> token = std::nullopt,
                                          const std::string& endpoint = Constants::defaultRemoteEndpoint(),
                                          const keelward::ProgressHandler& progressCallback = {});

    // The recogniser's tokenizer for a model size: the hub folder under
    // `tokenizerFolder`, that folder itself, then `additionalSearchPaths`, each holding
    // "tokenizer.json"; else downloaded from the size's repository.
    static std::shared_ptr<const WhisperTokenizer> loadTokenizer(
        ModelVariant variant, std::optional<std::filesystem::path> tokenizerFolder,
        const std::vector<std::filesystem::path>& additionalSearchPaths, bool useBackgroundSession);

protected:
    // Protected and explicit, so objects are made through `create`, which also runs `initialize`.
    explicit Tessaro(const TessaroConfig& config);
    // Must be called exactly once, after construction, with the same settings the constructor
    // received.
    void initialize(const TessaroConfig& config);
    // Changes the state reported by `modelState()`; the setter is protected, so only the class and
    // its subclasses move the state.
    void setModelState(keelward::ModelState state);
    // Edits the stored timings in place through the given function rather than writing back a copy
    // read from `currentTimings()`.
    void modifyTimings(const std::function<void(TranscriptionTimings&)>& change);
    void loadModelsOnce(bool prewarmMode);
    // Swaps in a new progress object; callers that kept the old pointer keep the old object.
    void replaceProgress();
    void reportState(TranscriptionState state);
    // Loads entered and not yet returned (waiting ones included).
    int loadsInProgress() const { return loadsInProgress_.load(); }

private:
    // Mutable so const getters can lock it, and recursive so a thread already holding it can lock
    // it again, for example when a locked method calls a virtual getter.
    mutable std::recursive_mutex mutex_;
    // A mutex of its own for loading, separate from the one that guards the fields.
    std::mutex loadMutex_;
    // These start values are what the getters return before setup changes them.
    ModelVariant modelVariant_ = ModelVariant::tiny;
    keelward::ModelState modelState_ = keelward::ModelState::unloaded;
    ModelComputeOptions modelCompute_;
    AudioInputConfig audioInputConfig_;
    std::shared_ptr<const WhisperTokenizer> tokenizer_;
    std::shared_ptr<AudioProcessing> audioProcessor_;
    std::shared_ptr<FeatureExtracting> featureExtractor_;
    std::shared_ptr<AudioEncoding> audioEncoder_;
    std::shared_ptr<TextDecoding> textDecoder_;
    std::shared_ptr<SegmentSeeking> segmentSeeker_;
    std::shared_ptr<VoiceActivityDetector> voiceActivityDetector_;
    TranscriptionTimings currentTimings_;
    std::optional<std::filesystem::path> modelFolder_;
    std::optional<std::filesystem::path> tokenizerFolder_;
    bool useBackgroundDownloadSession_ = false;
    SegmentDiscoveryCallback segmentDiscoveryCallback_;
    // Starts with an object, so `progress()` has something to return before any transcription.
    std::shared_ptr<TaskProgress> progress_ = std::make_shared<TaskProgress>();
    ModelStateCallback modelStateCallback_;
    TranscriptionStateCallback transcriptionStateCallback_;
    // A 64-bit counter starting at zero.
    std::uint64_t loadGeneration_ = 0;
    // Atomic, so `loadsInProgress()` reads it without taking either mutex.
    std::atomic<int> loadsInProgress_{0};
};

}  // namespace tessaro
