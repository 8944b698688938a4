/*
 * Implements the Tessaro facade. It builds the processing stages from a config or from defaults,
 * can download a model folder from a hub repo, loads the stage models and a tokenizer, and runs
 * transcription and language detection over them. Mutable fields sit under one mutex and are read
 * through locked getters, so each operation takes a snapshot of the stages it needs and calls them
 * without the lock held; callbacks are also copied out before they run. Transcription and language
 * detection load the models on demand when they are not loaded. Input lists fan out to one thread
 * per input, in batches sized by the decoding options. A separate load mutex and a generation
 * counter keep model loads from running twice.
 */
#include "Tessaro/Core/Tessaro.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "Keelward/Hub/FoundationExtensions.h"
#include "Keelward/Hub/ModelState.h"
#include "Keelward/Tokenizers/TokenizerWrapper.h"
#include "Platform/Core/BoundedJson.h"
#include "Platform/Core/NumberFormat.h"
#include "Tessaro/Inference/LogText.h"
#include "Tessaro/Transcription/WhisperError.h"

namespace tessaro {

using keelward::Logging;
using keelward::ModelState;

namespace {

// Seconds on the monotonic steady clock as a double. Only the difference between two calls means
// anything, and every timing in this file is such a difference.
double steadyNow() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

using logtext::fmt2;

// Renders a repo for log and error text. For example, id "a/b" gives Repo(id: "a/b", type: …),
// with the repo type's raw text after "type:".
std::string repoText(const keelward::Repo& repo) {
    return "Repo(id: \"" + repo.id + "\", type: " + std::string(keelward::toRaw(repo.type)) + ")";
}

using logtext::listNotation;

// Prefers a WhisperError's own message over what(), so rewrapped errors and logs carry its text.
std::string describe(const std::exception& e) {
    if (auto* w = dynamic_cast<const WhisperError*>(&e)) return w->message();
    return e.what();
}

}  // namespace

// ---- construction

Tessaro::Tessaro(const TessaroConfig& config) {
    // Every stage missing from the config gets a default implementation, so after construction all
    // stage pointers are non-null. The only exception is the voice activity detector, which may
    // stay null.
    modelCompute_ = config.computeOptions.value_or(ModelComputeOptions{});
    audioInputConfig_ = config.audioInputConfig.value_or(AudioInputConfig{});
    audioProcessor_ = config.audioProcessor ? config.audioProcessor : std::make_shared<AudioProcessor>();
    featureExtractor_ = config.featureExtractor ? config.featureExtractor : std::make_shared<FeatureExtractor>();
    audioEncoder_ = config.audioEncoder ? config.audioEncoder : std::make_shared<AudioEncoder>();
    textDecoder_ = config.textDecoder ? config.textDecoder : std::make_shared<TextDecoder>();
    // The logits filters go onto whichever decoder was chosen just above, the config's own or the
    // default one.
    if (config.logitsFilters) textDecoder_->setLogitsFilters(*config.logitsFilters);
    segmentSeeker_ = config.segmentSeeker ? config.segmentSeeker : std::make_shared<SegmentSeeker>();
    voiceActivityDetector_ = config.voiceActivityDetector;
    // With no tokenizer folder given, tokenizers are searched for under the download base, which
    // may also be unset.
    tokenizerFolder_ = config.tokenizerFolder ? config.tokenizerFolder : config.downloadBase;
    useBackgroundDownloadSession_ = config.useBackgroundDownloadSession;
    currentTimings_ = TranscriptionTimings{};
}

// The order matters. The log level is set first so that setup is logged. setupModels must fix the
// model folder before prewarming or loading can find files. Prewarming runs before loading so that
// the full load can add prewarmLoadTime into modelLoading. Errors from any step propagate to the
// caller.
void Tessaro::initialize(const TessaroConfig& config) {
    // A non-verbose config silences logging entirely, whatever logLevel says.
    Logging::updateLogLevel(config.verbose ? config.logLevel : Logging::LogLevel::none);
    setupModels(config.model, config.downloadBase, config.modelRepo, config.modelToken, config.modelFolder,
                config.download, "config.json", config.modelEndpoint.value_or(Constants::defaultRemoteEndpoint()));
    if (config.prewarm.value_or(false)) {
        Logging::info("Prewarming models...");
        prewarmModels();
    }
    // Loading defaults to on only when the caller named a model folder. A downloaded folder is
    // loaded here only if load is explicitly true; otherwise it is loaded on demand by the first
    // transcription.
    if (config.load.value_or(config.modelFolder.has_value())) {
        Logging::info("Loading models...");
        loadModels(false);
    }
}

// Forwards the config to the templated factory for this type.
std::shared_ptr<Tessaro> Tessaro::create(TessaroConfig config) { return create<Tessaro>(std::move(config)); }

std::shared_ptr<Tessaro> Tessaro::create(
    std::optional<std::string> model, std::optional<std::filesystem::path> downloadBase,
    std::optional<std::string> modelRepo, std::optional<std::string> modelFolder,
    std::optional<std::filesystem::path> tokenizerFolder, std::optional<ModelComputeOptions> computeOptions,
    std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<FeatureExtracting> featureExtractor,
    std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<TextDecoding> textDecoder,
    std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters,
    std::shared_ptr<SegmentSeeking> segmentSeeker, bool verbose, keelward::Logging::LogLevel logLevel,
    std::optional<bool> prewarm, std::optional<bool> load, bool download, bool useBackgroundDownloadSession) {
    // Packs the loose arguments into a config. The token, endpoint, audio input config and voice
    // activity detector are not taken here, so they keep their config defaults.
    TessaroConfig config;
    config.model = std::move(model);
    config.downloadBase = std::move(downloadBase);
    config.modelRepo = std::move(modelRepo);
    config.modelFolder = std::move(modelFolder);
    config.tokenizerFolder = std::move(tokenizerFolder);
    config.computeOptions = computeOptions;
    config.audioProcessor = std::move(audioProcessor);
    config.featureExtractor = std::move(featureExtractor);
    config.audioEncoder = std::move(audioEncoder);
    config.textDecoder = std::move(textDecoder);
    config.logitsFilters = std::move(logitsFilters);
    config.segmentSeeker = std::move(segmentSeeker);
    config.verbose = verbose;
    config.logLevel = logLevel;
    config.prewarm = prewarm;
    config.load = load;
    config.download = download;
    config.useBackgroundDownloadSession = useBackgroundDownloadSession;
    return create(std::move(config));
}

// Stops any recording in progress. The processor is copied out under the lock and stopped after
// the lock is released, so stopRecording never runs with mutex_ held.
Tessaro::~Tessaro() {
    std::shared_ptr<AudioProcessing> processor;
    {
        std::lock_guard lock(mutex_);
        processor = audioProcessor_;
    }
    if (processor) processor->stopRecording();
}

// ---- fields

#define TESSARO_GETTER(Type, name, field) \
    Type Tessaro::name() const {          \
        std::lock_guard lock(mutex_);     \
        return field;                     \
    }
// Each setter moves its by-value argument in under the lock. Callers therefore never hold a
// reference into a guarded field.
#define TESSARO_SETTER(Type, name, field) \
    void Tessaro::name(Type value) {      \
        std::lock_guard lock(mutex_);     \
        field = std::move(value);         \
    }

// Each accessor locks mutex_ only for the copy, so a getter's result is a snapshot that later
// setters do not change. A copied stage pointer keeps that stage alive while it is in use, even if
// a setter replaces it meanwhile.
TESSARO_GETTER(ModelVariant, modelVariant, modelVariant_)
TESSARO_GETTER(ModelState, modelState, modelState_)
TESSARO_GETTER(ModelComputeOptions, modelCompute, modelCompute_)
TESSARO_SETTER(ModelComputeOptions, setModelCompute, modelCompute_)
TESSARO_GETTER(AudioInputConfig, audioInputConfig, audioInputConfig_)
TESSARO_SETTER(AudioInputConfig, setAudioInputConfig, audioInputConfig_)
TESSARO_GETTER(std::shared_ptr<const WhisperTokenizer>, tokenizer, tokenizer_)
TESSARO_GETTER(std::shared_ptr<AudioProcessing>, audioProcessor, audioProcessor_)
TESSARO_SETTER(std::shared_ptr<AudioProcessing>, setAudioProcessor, audioProcessor_)
TESSARO_GETTER(std::shared_ptr<FeatureExtracting>, featureExtractor, featureExtractor_)
TESSARO_SETTER(std::shared_ptr<FeatureExtracting>, setFeatureExtractor, featureExtractor_)
TESSARO_GETTER(std::shared_ptr<AudioEncoding>, audioEncoder, audioEncoder_)
TESSARO_SETTER(std::shared_ptr<AudioEncoding>, setAudioEncoder, audioEncoder_)
TESSARO_GETTER(std::shared_ptr<TextDecoding>, textDecoder, textDecoder_)
TESSARO_SETTER(std::shared_ptr<TextDecoding>, setTextDecoder, textDecoder_)
TESSARO_GETTER(std::shared_ptr<SegmentSeeking>, segmentSeeker, segmentSeeker_)
TESSARO_SETTER(std::shared_ptr<SegmentSeeking>, setSegmentSeeker, segmentSeeker_)
TESSARO_GETTER(std::shared_ptr<VoiceActivityDetector>, voiceActivityDetector, voiceActivityDetector_)
TESSARO_SETTER(std::shared_ptr<VoiceActivityDetector>, setVoiceActivityDetector, voiceActivityDetector_)
TESSARO_GETTER(TranscriptionTimings, currentTimings, currentTimings_)
TESSARO_GETTER(std::optional<std::filesystem::path>, modelFolder, modelFolder_)
TESSARO_SETTER(std::optional<std::filesystem::path>, setModelFolder, modelFolder_)
TESSARO_GETTER(std::optional<std::filesystem::path>, tokenizerFolder, tokenizerFolder_)
TESSARO_SETTER(std::optional<std::filesystem::path>, setTokenizerFolder, tokenizerFolder_)
TESSARO_GETTER(bool, useBackgroundDownloadSession, useBackgroundDownloadSession_)
TESSARO_SETTER(SegmentDiscoveryCallback, setSegmentDiscoveryCallback, segmentDiscoveryCallback_)
TESSARO_SETTER(ModelStateCallback, setModelStateCallback, modelStateCallback_)
TESSARO_SETTER(TranscriptionStateCallback, setTranscriptionStateCallback, transcriptionStateCallback_)
TESSARO_GETTER(Tessaro::TranscriptionStateCallback, transcriptionStateCallback, transcriptionStateCallback_)
TESSARO_GETTER(Tessaro::SegmentDiscoveryCallback, segmentDiscoveryCallback, segmentDiscoveryCallback_)
TESSARO_GETTER(std::shared_ptr<TaskProgress>, progress, progress_)

void Tessaro::setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) {
    // The decoder is read in the same critical section that stores the tokenizer. It is then
    // handed the tokenizer outside the lock, so the decoder's setTokenizer runs without mutex_
    // held.
    std::shared_ptr<TextDecoding> decoder;
    {
        std::lock_guard lock(mutex_);
        tokenizer_ = tokenizer;
        decoder = textDecoder_;
    }
    if (decoder) decoder->setTokenizer(std::move(tokenizer));
}

// The old state and the callback are captured under the lock, and the callback runs after the lock
// is released, so it may call the getters. It receives the pair (old, new), for example (loading,
// loaded).
void Tessaro::setModelState(ModelState state) {
    ModelState old;
    ModelStateCallback callback;
    {
        std::lock_guard lock(mutex_);
        old = modelState_;
        modelState_ = state;
        callback = modelStateCallback_;
    }
    if (callback) callback(old, state);
}

// The change runs with mutex_ held. It must therefore touch only the timings it is given and must
// not call any locked accessor of this object.
void Tessaro::modifyTimings(const std::function<void(TranscriptionTimings&)>& change) {
    std::lock_guard lock(mutex_);
    change(currentTimings_);
}

// ---- setup and loading

void Tessaro::setupModels(std::optional<std::string> model, std::optional<std::filesystem::path> downloadBase,
                          std::optional<std::string> modelRepo, std::optional<std::string> modelToken,
                          std::optional<std::string> modelFolder, bool download, const std::string& remoteConfigName,
                          const std::string& endpoint) {
    // An explicit model folder wins outright: no repo query and no download happen, and the
    // download flag is ignored.
    if (modelFolder) {
        setModelFolder(std::filesystem::path(*modelFolder));
        return;
    }
    // With no folder and downloading off, the folder stays unset, and a later load throws "Model
    // folder is not set.".
    if (!download) return;
    // With no model named, the variant is the device's recommended default from the repo's support
    // table. That lookup falls back to the built-in table on any error rather than throwing.
    std::string repo = modelRepo.value_or("Quorvel/tessaro-coreml");
    std::string variant = model ? *model
                                : recommendedRemoteModels(repo, downloadBase, modelToken, remoteConfigName, endpoint)
                                      .defaultModel;
    // Any download failure is rewrapped as modelsUnavailable, with the original message appended
    // through describe.
    try {
        auto folder = Tessaro::download(variant, downloadBase, useBackgroundDownloadSession(), repo, modelToken,
                                        endpoint, {});
        setModelFolder(folder);
    } catch (const std::exception& e) {
        throw WhisperError::modelsUnavailable(
            "Model not found. Please check the model or repo name and try again.\nError: " + describe(e));
    }
}

// Prewarming is a load in prewarm mode. It stops before the tokenizer step and never reaches the
// loaded state.
void Tessaro::prewarmModels() { loadModels(true); }

void Tessaro::loadModels(bool prewarmMode) {
    // The in-progress count rises before any lock is taken. The Leave guard lowers it on every
    // exit, including a throw from loadModelsOnce.
    ++loadsInProgress_;
    struct Leave {
        std::atomic<int>& count;
        ~Leave() { --count; }
    } leave{loadsInProgress_};
    // The generation is sampled before waiting on loadMutex_. Any full load that succeeds while
    // this caller waits raises the generation.
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        generation = loadGeneration_;
    }
    // Overlapping loads take turns; a load that waited for another one that has just
    // loaded the models shares its outcome instead of loading again.
    std::lock_guard load(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        // Example: two callers both sample generation 3. The first loads and raises it to 4. The
        // second then sees 4 != 3 with the state loaded and returns without loading again. Prewarm
        // calls never skip this way. A load after an unload still runs, because the state is then
        // no longer loaded.
        if (!prewarmMode && loadGeneration_ != generation && modelState_ == ModelState::loaded) return;
    }
    loadModelsOnce(prewarmMode);
}

void Tessaro::loadModelsOnce(bool prewarmMode) {
    // The state becomes prewarming or loading before any check. A missing folder or model file
    // therefore throws with the state left there.
    setModelState(prewarmMode ? ModelState::prewarming : ModelState::loading);
    double start = steadyNow();
    auto folder = modelFolder();
    if (!folder) throw WhisperError::modelsUnavailable("Model folder is not set.");
    Logging::debug("Loading models from " + folder->string() + " with prewarmMode: " + (prewarmMode ? "true" : "false"));
    // All three model paths are resolved and checked for existence first, so a missing file fails
    // before any stage has been loaded.
    auto melUrl = keelward::ModelUtilities::detectModelURL(*folder, "MelSpectrogram");
    auto encoderUrl = keelward::ModelUtilities::detectModelURL(*folder, "AudioEncoder");
    auto decoderUrl = keelward::ModelUtilities::detectModelURL(*folder, "TextDecoder");
    for (const auto& url : {melUrl, encoderUrl, decoderUrl}) {
        std::error_code ec;
        if (!std::filesystem::exists(url, ec))
            throw WhisperError::modelsUnavailable("Model file not found at " + url.string());
    }
    auto compute = modelCompute();
    // Only stages that are WhisperMLModel instances are loaded; a stage of another type is left as
    // it is. The feature extractor's load is not timed, unlike the decoder and encoder loads
    // below.
    if (auto* stage = dynamic_cast<WhisperMLModel*>(featureExtractor().get())) {
        Logging::debug("Loading feature extractor");
        stage->loadModel(melUrl, compute.melCompute, prewarmMode);
        Logging::debug("Loaded feature extractor");
    }
    // Loads a stage and records how long it took: its load time, or its specialisation time
    // when prewarming.
    auto loadTimed = [&](WhisperMLModel* stage, const std::string& name, const auto& url, auto units,
                         double TranscriptionTimings::*loadTime, double TranscriptionTimings::*specializationTime) {
        Logging::debug("Loading " + name);
        double t = steadyNow();
        stage->loadModel(url, units, prewarmMode);
        double elapsed = steadyNow() - t;
        // The pointer-to-member chooses which field gets the time: the specialization time in
        // prewarm mode, the load time otherwise. For example, prewarming the decoder writes
        // decoderSpecializationTime and leaves decoderLoadTime untouched.
        modifyTimings([&](auto& timings) { timings.*(prewarmMode ? specializationTime : loadTime) = elapsed; });
        Logging::debug("Loaded " + name + " in " + fmt2(elapsed) + "s");
    };
    if (auto* stage = dynamic_cast<WhisperMLModel*>(textDecoder().get()))
        loadTimed(stage, "text decoder", decoderUrl, compute.textDecoderCompute, &TranscriptionTimings::decoderLoadTime,
                  &TranscriptionTimings::decoderSpecializationTime);
    if (auto* stage = dynamic_cast<WhisperMLModel*>(audioEncoder().get()))
        loadTimed(stage, "audio encoder", encoderUrl, compute.audioEncoderCompute, &TranscriptionTimings::encoderLoadTime,
                  &TranscriptionTimings::encoderSpecializationTime);
    // Prewarming ends here. There is no tokenizer step and no generation bump, and prewarmLoadTime
    // holds the whole prewarm duration for a later full load to add in.
    if (prewarmMode) {
        setModelState(ModelState::prewarmed);
        modifyTimings([&](auto& timings) { timings.prewarmLoadTime = steadyNow() - start; });
        return;
    }
    loadTokenizerIfNeeded();
    setModelState(ModelState::loaded);
    double loading = 0;
    modifyTimings([&](auto& timings) {
        // modelLoading adds whatever prewarmLoadTime currently holds. For example, a 4.0 s prewarm
        // followed by a 1.5 s load gives 5.5 s.
        timings.modelLoading = (steadyNow() - start) + timings.prewarmLoadTime;
        loading = timings.modelLoading;
    });
    {
        // The generation rises only after the state is loaded and the timings are recorded. A load
        // that throws earlier leaves the generation unchanged, so a waiting loadModels call will
        // not skip because of it.
        std::lock_guard lock(mutex_);
        ++loadGeneration_;
    }
    Logging::info("Loaded models for whisper size: " + std::string(description(modelVariant())) + " in " +
                  fmt2(loading) + "s");
}

void Tessaro::loadTokenizerIfNeeded() {
    // An existing tokenizer is kept as it is. The variant is then not detected again, and the
    // decoder's multilingual flag is not set again.
    if (tokenizer()) {
        Logging::debug("Tokenizer already exists on Tessaro, skipping load");
        return;
    }
    auto decoder = textDecoder();
    auto encoder = audioEncoder();
    auto logitsDim = decoder ? decoder->logitsSize() : std::nullopt;
    auto encoderDim = encoder ? encoder->embedSize() : std::nullopt;
    // Both sizes are optional. If either the decoder's logits size or the encoder's embedding size
    // is missing, the tokenizer step throws tokenizerUnavailable.
    if (!logitsDim || !encoderDim) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    // A logits width of exactly 51864 marks the model as not multilingual; any other width marks
    // it as multilingual.
    decoder->setIsModelMultilingual(*logitsDim != 51864);
    auto variant = WhisperModelUtilities::detectVariant(*logitsDim, *encoderDim);
    {
        std::lock_guard lock(mutex_);
        modelVariant_ = variant;
    }
    Logging::debug("Loading tokenizer for " + std::string(description(variant)));
    double t = steadyNow();
    // These extra search paths are the model folder itself, then the hub location of the variant's
    // tokenizer repo inside that folder. loadTokenizer searches them after its own hub location
    // and the tokenizer folder.
    std::vector<std::filesystem::path> searchPaths;
    if (auto folder = modelFolder()) {
        keelward::HubApiWrapper hub(*folder, std::nullopt, std::nullopt, false);
        searchPaths = {*folder, hub.localRepoLocation(keelward::Repo{
                                    WhisperModelUtilities::tokenizerNameForVariant(variant), keelward::RepoType::models})};
    }
    auto loaded = loadTokenizer(variant, tokenizerFolder(), searchPaths, useBackgroundDownloadSession());
    double elapsed = steadyNow() - t;
    modifyTimings([&](auto& timings) { timings.tokenizerLoadTime = elapsed; });
    // setTokenizer also passes the new tokenizer to the current decoder.
    setTokenizer(loaded);
    Logging::debug("Loaded tokenizer in " + fmt2(elapsed) + "s");
}

// Only WhisperMLModel stages are unloaded. The tokenizer and model variant stay set, so a later
// load skips the tokenizer step.
void Tessaro::unloadModels() {
    setModelState(ModelState::unloading);
    for (auto* stage : {dynamic_cast<WhisperMLModel*>(featureExtractor().get()),
                        dynamic_cast<WhisperMLModel*>(audioEncoder().get()),
                        dynamic_cast<WhisperMLModel*>(textDecoder().get())})
        if (stage) stage->unloadModel();
    setModelState(ModelState::unloaded);
    Logging::info("Unloaded all models");
}

void Tessaro::clearState() {
    // The processor is fetched and stopped before this method takes the lock, because the getter
    // locks mutex_ itself. Only the timings are reset; models, tokenizer and progress are left as
    // they are.
    if (auto processor = audioProcessor()) processor->stopRecording();
    std::lock_guard lock(mutex_);
    currentTimings_ = TranscriptionTimings{};
}

// Sets the callback on the shared Logging, not on this instance.
void Tessaro::loggingCallback(keelward::Logging::Callback callback) { Logging::updateCallback(std::move(callback)); }

// ---- transcription

void Tessaro::replaceProgress() {
    // Swaps in a fresh TaskProgress. Holders of the old one keep it, but later progress() calls
    // return the new, empty one.
    std::lock_guard lock(mutex_);
    progress_ = std::make_shared<TaskProgress>();
}

void Tessaro::reportState(TranscriptionState state) {
    // The callback is copied out under the lock and invoked without it.
    if (auto callback = transcriptionStateCallback()) callback(state);
}

Tessaro::Results Tessaro::transcribe(const std::filesystem::path& audioPath,
                                     const std::optional<DecodingOptions>& decodeOptions,
                                     const ProgressCallback& callback, std::stop_token stop) {
    // States are reported in the order convertingAudio, transcribing, finished. Once transcription
    // starts, finished is reported on both success and error; a load failure is thrown before
    // transcribing is reported.
    reportState(TranscriptionState::convertingAudio);
    double start = steadyNow();
    std::vector<float> samples;
    // A load error is held back so that the load time and memory use are still recorded and logged
    // before it is rethrown.
    std::exception_ptr loadError;
    try {
        samples = AudioProcessor::loadAudioAsFloatArray(audioPath, audioInputConfig().channelMode, 0.0, std::nullopt);
    } catch (...) {
        loadError = std::current_exception();
    }
    double elapsed = steadyNow() - start;
    modifyTimings([&](auto& timings) { timings.audioLoading = elapsed; });
    Logging::debug("Audio loading and convert time: " + platform::formatNumber(elapsed));
    Logging::logCurrentMemoryUsage("Audio Loading and Convert");
    if (loadError) std::rethrow_exception(loadError);
    reportState(TranscriptionState::transcribing);
    try {
        // Passing an empty segment callback makes the array overload fall back to this instance's
        // segment discovery callback.
        auto results = transcribe(samples, decodeOptions, callback, SegmentDiscoveryCallback{}, stop);
        reportState(TranscriptionState::finished);
        return results;
    } catch (...) {
        reportState(TranscriptionState::finished);
        throw;
    }
}

Tessaro::Results Tessaro::transcribe(const std::vector<float>& audioArray,
                                     const std::optional<DecodingOptions>& decodeOptions,
                                     const ProgressCallback& callback, const SegmentDiscoveryCallback& segmentCallback,
                                     std::stop_token stop) {
    // VAD chunking applies only when the audio is longer than one feature window and the options
    // ask for VAD chunking. Shorter audio, or no options at all, goes through a single task.
    const auto window = featureExtractor()->windowSamples().value_or(Constants::defaultWindowSamples);
    Results results;
    if (static_cast<std::int64_t>(audioArray.size()) > window && decodeOptions &&
        decodeOptions->chunkingStrategy == ChunkingStrategy::vad) {
        std::shared_ptr<const VoiceActivityDetector> detector = voiceActivityDetector();
        // With no detector set, an energy-based detector with fixed settings is built for this
        // call only.
        if (!detector) detector = std::make_shared<EnergyVAD>(16000, 1600, 0, 0.02f);
        VADAudioChunker chunker(16000, detector);
        auto chunks = chunker.chunkAll(audioArray, window, decodeOptions);
        Logging::debug("Found " + std::to_string(chunks.size()) + " VAD chunks");
        {
            auto p = progress();
            // The total unit count never shrinks; it rises to at least one unit per chunk.
            p->setTotalUnitCount(std::max<std::int64_t>(p->totalUnitCount(), static_cast<std::int64_t>(chunks.size())));
        }
        DecodingOptions chunkOptions = *decodeOptions;
        // Clip timestamps are dropped for the chunks. Each chunk's seekOffsetIndex is passed along
        // instead, so that its discovered segments and its results can be shifted back onto the
        // whole input.
        chunkOptions.clipTimestamps.clear();
        std::vector<std::vector<float>> arrays;
        std::vector<std::int64_t> offsets;
        for (const auto& chunk : chunks) {
            arrays.emplace_back(chunk.audioSamples.begin(), chunk.audioSamples.end());
            offsets.push_back(chunk.seekOffsetIndex);
        }
        auto outcomes = transcribeWithOptions(
            arrays, std::vector<std::optional<DecodingOptions>>(arrays.size(), chunkOptions), offsets, callback,
            segmentCallback, stop);
        // The chunker maps the per-chunk outcomes back onto the offsets of the full input.
        results = chunker.updateSeekOffsetsForResults(outcomes, chunks);
    } else {
        // The given segment callback wins; otherwise this instance's callback is used.
        results = runTranscribeTask(audioArray, decodeOptions, callback,
                                    segmentCallback ? segmentCallback : segmentDiscoveryCallback(), stop);
    }
    if (decodeOptions && decodeOptions->verbose) {
        Logging::info("Total Transcription Results: " + std::to_string(results.size()));
        for (std::size_t i = 0; i < results.size(); ++i) {
            Logging::debug("[Result " + std::to_string(i) + "]");
            results[i]->logSegments();
        }
    }
    return results;
}

Tessaro::Results Tessaro::runTranscribeTask(const std::vector<float>& audioArray,
                                            const std::optional<DecodingOptions>& decodeOptions,
                                            const ProgressCallback& callback,
                                            const SegmentDiscoveryCallback& segmentCallback, std::stop_token stop) {
    // Models are loaded on demand. A stop already requested before any work throws
    // CancellationError and resets progress without running a task.
    if (modelState() != ModelState::loaded) loadModels(false);
    auto tok = tokenizer();
    if (!tok) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    if (stop.stop_requested()) {
        replaceProgress();
        throw CancellationError();
    }
    // Each run adds a child worth one unit to the shared parent progress, and the parent's total
    // is raised to at least one unit. Parallel runs therefore report into one parent.
    auto child = std::make_shared<TaskProgress>();
    {
        auto parent = progress();
        parent->setTotalUnitCount(std::max<std::int64_t>(parent->totalUnitCount(), 1));
        parent->addChild(child, 1);
    }
    // A fresh task is built on each call from snapshots of the stages and the current timings, so
    // a setter called during a run does not affect that run.
    auto task = setupTranscribeTask(currentTimings(), child, audioProcessor(), audioEncoder(), featureExtractor(),
                                    segmentSeeker(), textDecoder(), tok);
    task->setSegmentDiscoveryCallback(segmentCallback);
    std::shared_ptr<TranscriptionResult> result;
    try {
        result = task->run(audioArray, decodeOptions, callback, stop);
    } catch (const CancellationError&) {
        // On cancellation, progress is replaced so that the next transcription starts from zero.
        // Other errors propagate with progress left as it is.
        replaceProgress();
        throw;
    }
    if (decodeOptions && decodeOptions->verbose) result->logTimings();
    // Progress is replaced only once the parent has finished, so runs still in flight in parallel
    // keep reporting into the same parent.
    if (progress()->isFinished()) replaceProgress();
    return {result};
}

std::unique_ptr<TranscribeTask> Tessaro::setupTranscribeTask(
    const TranscriptionTimings& currentTimings, std::shared_ptr<TaskProgress> progress,
    std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
    std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
    std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<const WhisperTokenizer> tokenizer) {
    return std::make_unique<TranscribeTask>(currentTimings, std::move(progress), std::move(audioProcessor),
                                            std::move(audioEncoder), std::move(featureExtractor),
                                            std::move(segmentSeeker), std::move(textDecoder), std::move(tokenizer));
}

std::vector<ChunkTranscription> Tessaro::transcribeWithResults(const std::vector<std::filesystem::path>& audioPaths,
                                                               const std::optional<DecodingOptions>& decodeOptions,
                                                               const ProgressCallback& callback,
                                                               std::stop_token stop) {
    // Inputs that fail to load are left out before transcription and put back afterwards in input
    // order, so the result has one entry per path. Example: with paths A, B and C, where B cannot
    // be read, arrays [A, C] are transcribed, and the merge yields outcome 0 for A, B's load
    // error, then outcome 1 for C.
    reportState(TranscriptionState::convertingAudio);
    double start = steadyNow();
    auto loaded = AudioProcessor::loadAudio(audioPaths, audioInputConfig().channelMode);
    std::vector<std::vector<float>> arrays;
    for (const auto& l : loaded)
        if (!l.error && l.samples) arrays.push_back(*l.samples);
    double elapsed = steadyNow() - start;
    modifyTimings([&](auto& timings) { timings.audioLoading = elapsed; });
    Logging::debug("Total Audio Loading and Converting Time: " + platform::formatNumber(elapsed));
    reportState(TranscriptionState::transcribing);
    auto outcomes = transcribeWithResults(arrays, decodeOptions, callback, stop);
    std::vector<ChunkTranscription> merged;
    std::size_t next = 0;
    for (const auto& l : loaded) {
        if (l.error || !l.samples) {
            ChunkTranscription failed;
            // A load with neither an error nor samples gets a generic loadAudioFailed error.
            failed.error = l.error ? l.error
                                   : std::make_exception_ptr(WhisperError::loadAudioFailed("Audio could not be loaded"));
            merged.push_back(std::move(failed));
        } else if (next < outcomes.size()) {
            merged.push_back(outcomes[next++]);
        } else {
            ChunkTranscription failed;
            failed.error = std::make_exception_ptr(WhisperError::transcriptionFailed("Transcription is missing"));
            merged.push_back(std::move(failed));
        }
    }
    reportState(TranscriptionState::finished);
    return merged;
}

std::vector<std::optional<Tessaro::Results>> Tessaro::transcribe(const std::vector<std::filesystem::path>& audioPaths,
                                                                 const std::optional<DecodingOptions>& decodeOptions,
                                                                 const ProgressCallback& callback,
                                                                 std::stop_token stop) {
    return toOptionalArrays(transcribeWithResults(audioPaths, decodeOptions, callback, stop));
}

std::vector<std::optional<Tessaro::Results>> Tessaro::transcribe(const std::vector<std::vector<float>>& audioArrays,
                                                                 const std::optional<DecodingOptions>& decodeOptions,
                                                                 const ProgressCallback& callback,
                                                                 std::stop_token stop) {
    return toOptionalArrays(transcribeWithResults(audioArrays, decodeOptions, callback, stop));
}

std::vector<ChunkTranscription> Tessaro::transcribeWithResults(const std::vector<std::vector<float>>& audioArrays,
                                                               const std::optional<DecodingOptions>& decodeOptions,
                                                               const ProgressCallback& callback,
                                                               std::stop_token stop) {
    // Every input gets the same options and no seek offsets.
    return transcribeWithOptions(audioArrays,
                                 std::vector<std::optional<DecodingOptions>>(audioArrays.size(), decodeOptions),
                                 std::nullopt, callback, SegmentDiscoveryCallback{}, stop);
}

std::vector<ChunkTranscription> Tessaro::transcribeWithOptions(
    const std::vector<std::vector<float>>& audioArrays, const std::vector<std::optional<DecodingOptions>>& optionsArray,
    const std::optional<std::vector<std::int64_t>>& seekOffsets, const ProgressCallback& callback,
    const SegmentDiscoveryCallback& givenSegmentCallback, std::stop_token stop) {
    // An explicitly given segment callback wins; otherwise this instance's callback is used for
    // every input.
    const SegmentDiscoveryCallback segmentCallback =
        givenSegmentCallback ? givenSegmentCallback : segmentDiscoveryCallback();
    auto failure = [](const std::string& message) {
        ChunkTranscription outcome;
        outcome.error = std::make_exception_ptr(WhisperError::transcriptionFailed(message));
        return std::vector<ChunkTranscription>{std::move(outcome)};
    };
    // A size mismatch returns one failed outcome rather than one per input, so the result cannot
    // then be indexed by input.
    if (optionsArray.size() != audioArrays.size())
        return failure("The number of audio arrays and decoding options must be balanced.");
    if (seekOffsets && seekOffsets->size() != audioArrays.size())
        return failure("The number of audio arrays and seek offset indexes must be balanced.");

    // The batch size is the largest concurrentWorkerCount among the options. If that is zero or
    // less, or no options are given, all inputs run in one batch. Example: 10 inputs with counts 4
    // and 2 run in batches of 4, 4 and 2.
    std::int64_t batchSize = 0;
    for (const auto& o : optionsArray)
        if (o) batchSize = std::max(batchSize, o->concurrentWorkerCount);
    const std::size_t count = audioArrays.size();
    const std::size_t batch = batchSize > 0 ? static_cast<std::size_t>(batchSize) : std::max<std::size_t>(count, 1);

    // The outcomes are sized up front so that each thread writes only its own slot, and no lock is
    // needed for them.
    std::vector<ChunkTranscription> outcomes(count);
    // Threads hold only a weak reference. An instance destroyed meanwhile turns into a
    // transcriptionFailed outcome for each input that has not started. This requires the instance
    // to be owned by a shared_ptr, as the create factories return; otherwise every input fails.
    std::weak_ptr<Tessaro> weak = weak_from_this();
    for (std::size_t first = 0; first < count; first += batch) {
        const std::size_t last = std::min(count, first + batch);
        std::vector<std::jthread> children;
        std::stop_source cancelChildren;
        // The caller's stop token is forwarded to this batch's own stop source for as long as the
        // batch runs. If a stop was already requested, the forward happens at once. The forwarder
        // is destroyed only after the threads are joined.
        std::stop_callback forward(stop, [&cancelChildren] { cancelChildren.request_stop(); });
        for (std::size_t p = first; p < last; ++p) {
            children.emplace_back([&, p, childStop = cancelChildren.get_token()] {
                ChunkTranscription& outcome = outcomes[p];
                try {
                    auto self = weak.lock();
                    if (!self) throw WhisperError::transcriptionFailed("Tessaro instance was deallocated");
                    ProgressCallback childCallback;
                    if (callback)
                        childCallback = [callback, p](const TranscriptionProgress& progress) {
                            TranscriptionProgress copy = progress;
                            copy.windowId = static_cast<std::int64_t>(p);
                            return callback(copy);
                        };
                    SegmentDiscoveryCallback childSegments = segmentCallback;
                    if (seekOffsets) {
                        const std::int64_t offset = (*seekOffsets)[p];
                        // With seek offsets, each discovered segment is shifted by the input's
                        // offset; for example, offset 48000 turns seek 160 into 48160.
                        childSegments = [offset, segmentCallback](const std::vector<TranscriptionSegment>& segments) {
                            auto moved = segments;
                            for (auto& s : moved) s.seek += offset;
                            if (segmentCallback) segmentCallback(moved);
                        };
                    }
                    // Each input goes through the single-array transcribe, so it may itself be
                    // chunked by VAD and may trigger a model load.
                    outcome.results = self->transcribe(audioArrays[p], optionsArray[p], childCallback, childSegments,
                                                       childStop);
                } catch (...) {
                    // Any exception, including cancellation, is stored on that input's outcome and
                    // never escapes the thread.
                    outcome.error = std::current_exception();
                }
            });
        }
        // Batches run strictly one after another. The next batch starts only when every thread of
        // this batch has finished.
        children.clear();  // joins the batch
    }
    return outcomes;
}

// ---- language detection

DetectedLanguage Tessaro::detectLanguage(const std::filesystem::path& audioPath) {
    std::error_code ec;
    // The path is checked first, so a missing file gives loadAudioFailed with the path in the
    // message.
    if (!std::filesystem::exists(audioPath, ec))
        throw WhisperError::loadAudioFailed("Resource path does not exist " + audioPath.string());
    auto buffer = AudioProcessor::loadAudio(audioPath, ChannelMode::sumChannels(), 0.0, 30.0);
    auto samples = AudioProcessor::convertBufferToArray(buffer, 1024);
    return detectLangauge(samples);
}

DetectedLanguage Tessaro::detectLangauge(const std::vector<float>& audioArray) {
    // Runs one greedy language detection step over a single window of the audio, starting from the
    // start-of-transcript token. Models that are not multilingual are refused before any audio
    // work.
    if (modelState() != ModelState::loaded) loadModels(false);
    auto decoder = textDecoder();
    if (!decoder->isModelMultilingual())
        throw WhisperError::decodingFailed("Language detection not supported for this model");
    auto tok = tokenizer();
    if (!tok) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    auto options = DecodingOptions::defaults();
    auto inputs = decoder->prepareDecoderInputs({tok->specialTokens().startOfTranscriptToken});
    auto extractor = featureExtractor();
    // Only one feature window, starting at sample 0, is examined.
    auto window = audioProcessor()->padOrTrim(audioArray, 0,
                                              extractor->windowSamples().value_or(Constants::defaultWindowSamples));
    if (!window) throw WhisperError::transcriptionFailed("Audio samples are nil");
    auto mel = extractor->logMelSpectrogram(*window);
    if (!mel) throw WhisperError::transcriptionFailed("Mel output is nil");
    auto encoded = audioEncoder()->encodeFeatures(*mel);
    if (!encoded) throw WhisperError::transcriptionFailed("Encoder output is nil");
    GreedyTokenSampler sampler(0.0f, tok->specialTokens().endToken, options);
    try {
        auto result = decoder->detectLanguage(*encoded, *inputs, sampler, options, 0.0f);
        return DetectedLanguage{result.language, result.languageProbs};
    } catch (const std::exception&) {
        // Any decoder exception is replaced by a generic decodingFailed error.
        throw WhisperError::decodingFailed("Language detection failed");
    }
}

// ---- catalogue and download

std::string Tessaro::deviceName() { return keelward::ProcessInfo::hwModel(); }

ModelSupport Tessaro::recommendedModels() {
    // Looks up this device in the built-in fallback table only.
    auto device = keelward::ProcessInfo::hwModel();
    Logging::debug("Running on " + device);
    return Constants::fallbackModelSupportConfig().modelSupport(device);
}

ModelSupport Tessaro::recommendedRemoteModels(const std::string& repo, std::optional<std::filesystem::path> downloadBase,
                                              std::optional<std::string> token, const std::string& remoteConfigName,
                                              const std::string& endpoint) {
    // Performs the same device lookup against the repo's remote table, which itself falls back to
    // the built-in table on failure.
    auto device = keelward::ProcessInfo::hwModel();
    return fetchModelSupportConfig(repo, downloadBase, token, remoteConfigName, endpoint).modelSupport(device);
}

ModelSupportConfig Tessaro::fetchModelSupportConfig(const std::string& repoId,
                                                    std::optional<std::filesystem::path> downloadBase,
                                                    std::optional<std::string> token,
                                                    const std::string& remoteConfigName, const std::string& endpoint) {
    // Hub and parse errors never escape this method: no matching file, or any std::exception,
    // yields the built-in fallback table.
    keelward::HubApiWrapper hub(downloadBase, token, endpoint, false);
    keelward::Repo repo{repoId, keelward::RepoType::models};
    Logging::debug("Searching for config file matching \"" + remoteConfigName + "\" in " + repoId);
    try {
        auto matches = hub.getFilenames(repo, "main", {remoteConfigName});
        if (matches.empty()) {
            Logging::info("No config files found matching \"" + remoteConfigName + "\" in " + repoId +
                          ", using fallback");
            return Constants::fallbackModelSupportConfig();
        }
        // With several matches, the first returned name is used.
        if (matches.size() >= 2)
            Logging::info("Multiple config files found (" + std::to_string(matches.size()) +
                          "): " + listNotation(matches) + ". Using first matching file: " + matches.front());
        // Only the chosen config file is fetched into the snapshot.
        auto folder = hub.snapshot(repo, "main", {matches.front()});
        auto path = folder / matches.front();
        // A support table lists model folders per device group: some kilobytes.
        return ModelSupportConfig::fromJson(platform::readBoundedJsonFile(
            path, {std::uint64_t{4} << 20, "a model support table"}, {32, std::size_t{1} << 16}));
    } catch (const std::exception& e) {
        Logging::error(std::string("Fetch model support config failed with error: ") + e.what());
        return Constants::fallbackModelSupportConfig();
    }
}

std::vector<std::string> Tessaro::fetchAvailableModels(const std::string& repo, const std::vector<std::string>& globs,
                                                       std::optional<std::filesystem::path> downloadBase,
                                                       std::optional<std::string> token,
                                                       const std::string& remoteConfigName,
                                                       const std::string& endpoint) {
    // Names are kept in glob order, and a name matched by a later glob is not added again. For
    // example, the globs "*tiny*" and "*tiny.en*" list each tiny model once.
    auto table = fetchModelSupportConfig(repo, downloadBase, token, remoteConfigName, endpoint);
    auto names = table.modelSupport(keelward::ProcessInfo::hwModel()).supported;
    std::vector<std::string> found;
    for (const auto& glob : globs)
        for (const auto& name : keelward::matching(names, glob))
            if (std::find(found.begin(), found.end(), name) == found.end()) found.push_back(name);
    return WhisperModelUtilities::formatModelFiles(found);
}

std::filesystem::path Tessaro::download(const std::string& variant, std::optional<std::filesystem::path> downloadBase,
                                        bool useBackgroundSession, const std::string& repoId,
                                        std::optional<std::string> token, const std::string& endpoint,
                                        const keelward::ProgressHandler& progressCallback) {
    keelward::HubApiWrapper hub(downloadBase, token, endpoint, useBackgroundSession);
    keelward::Repo repo{repoId, keelward::RepoType::models};
    try {
        // Collects the top-level folder names of the repo files that match a pattern. For example,
        // "x/a.bin" and "x/b.bin" give the single folder x.
        auto folders = [&](const std::string& pattern) {
            Logging::debug("Searching for models matching \"" + pattern + "\" in " + repoText(repo));
            std::set<std::string> set;
            for (const auto& name : hub.getFilenames(repo, "main", {pattern})) set.insert(name.substr(0, name.find('/')));
            return set;
        };
        // The variant must pick out exactly one folder. If the broad pattern matches none or
        // several, a narrower pattern is tried, and that one must also match exactly one folder or
        // the call throws.
        std::string pattern = "*" + variant + "/*";
        auto found = folders(pattern);
        if (found.size() != 1) {
            Logging::debug("Multiple models found matching \"" + pattern + "\"");
            pattern = "*openai*" + variant + "/*";
            found = folders(pattern);
            if (found.size() != 1)
                throw WhisperError::modelsUnavailable(std::string(found.empty() ? "No" : "Multiple") +
                                                      " models found matching \"" + pattern + "\" in " +
                                                      repoText(repo));
        }
        const std::string folder = *found.begin();
        Logging::debug("Downloading model " + folder + "...");
        // Only the files under the chosen pattern are fetched. Progress is logged and forwarded to
        // the caller's handler if one was given.
        auto local = hub.snapshot(repo, "main", {pattern}, [&](const keelward::Progress& progress) {
            Logging::debug("Progress: " + std::to_string(progress.fractionCompleted()));
            if (progressCallback) progressCallback(progress);
        });
        // Returns the model folder inside the snapshot, not the snapshot root.
        return local / folder;
    } catch (const std::exception& e) {
        // Errors are logged at debug level and rethrown unchanged; setupModels wraps them.
        Logging::debug(describe(e));
        throw;
    }
}

std::shared_ptr<const WhisperTokenizer> Tessaro::loadTokenizer(
    ModelVariant variant, std::optional<std::filesystem::path> tokenizerFolder,
    const std::vector<std::filesystem::path>& additionalSearchPaths, bool useBackgroundSession) {
    auto name = WhisperModelUtilities::tokenizerNameForVariant(variant);
    keelward::HubApiWrapper hub(tokenizerFolder, std::nullopt, std::nullopt, useBackgroundSession);
    keelward::Repo repo{name, keelward::RepoType::models};
    auto hubFolder = hub.localRepoLocation(repo);
    // The search order is the hub's local location for the tokenizer repo, then the tokenizer
    // folder, then the extra paths. The first folder that holds tokenizer.json is used.
    std::vector<std::filesystem::path> searchList = {hubFolder};
    if (tokenizerFolder) searchList.push_back(*tokenizerFolder);
    searchList.insert(searchList.end(), additionalSearchPaths.begin(), additionalSearchPaths.end());
    std::optional<std::filesystem::path> local;
    for (const auto& folder : searchList) {
        auto file = folder / "tokenizer.json";
        // A link in a loop of links counts as there, so that loading it says what it is
        // rather than looking elsewhere.
        std::error_code ec;
        const bool found = std::filesystem::exists(std::filesystem::status(file, ec)) ||
                           ec == std::errc::too_many_symbolic_link_levels;
        Logging::debug("Checking for local tokenizer at " + file.string() + " - " + (found ? "found" : "not found"));
        if (found && !local) {
            local = folder;
            break;
        }
    }
    // If a local tokenizer fails to load, the error is logged and the hub is tried instead. If no
    // local tokenizer exists, the hub is used directly.
    if (local) {
        Logging::debug("Found local tokenizer at " + local->string());
        Logging::debug("Loading tokenizer from " + local->string());
        try {
            auto tokenizer = keelward::AutoTokenizerWrapper::fromModelFolder(*local, true);
            return std::make_shared<WhisperTokenizerWrapper>(tokenizer, *local);
        } catch (const std::exception& e) {
            Logging::debug(std::string("Error loading local tokenizer: ") + e.what());
        }
    } else {
        Logging::debug("No tokenizer found in any local search paths");
    }
    Logging::debug("Downloading tokenizer from Hub at file://" + hubFolder.string() + "/");
    // The hub copy is loaded from the hub folder, even when a different local folder was found but
    // failed to load.
    auto tokenizer = keelward::AutoTokenizerWrapper::fromPretrained(name, hub, true);
    return std::make_shared<WhisperTokenizerWrapper>(tokenizer, hubFolder);
}

}  // namespace tessaro
