/*
 * Runs offline transcription with the TDT model set. The model handles, version set and vocabulary
 * sit behind one mutex; `adopt` replaces them together, and `snapshot` reads them together, so
 * each inference uses one matching set even while setters run. Audio shorter than the minimum is
 * rejected. Audio longer than one model window goes to `ChunkProcessor` with a progress session,
 * and shorter audio is padded to a whole window and decoded once as the last chunk. `inferStep`
 * runs the preprocessor, then the optional encoder, and then the decoder for the set's version.
 * Files above the streaming threshold are read from disk instead of into memory.
 */
#include "Sonorin/ASR/Offline/AsrManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Platform/Audio/AudioFile.h"
#include "Sonorin/ASR/Offline/CancellationError.h"
#include "Sonorin/ASR/Offline/ChunkProcessor.h"
#include "Sonorin/ASR/Offline/OfflineText.h"
#include "Sonorin/Shared/AudioSampleSource.h"
#include "Sonorin/Shared/MLArrayCache.h"

namespace sonorin {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureMap;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Samples the caller holds, read in place for the length of one transcription.
class SpanSampleSource final : public AudioSampleSource {
public:
    explicit SpanSampleSource(std::span<const float> samples) : samples_(samples) {}
    int sampleCount() const override { return static_cast<int>(samples_.size()); }
    // Clamps every read to the source and the destination. For example, with 100 samples, offset
    // 90, count 20 and a 32-float destination, n = min(20, 10, 32) = 10, so ten samples are copied
    // and the rest of the destination is left as it was.
    void copySamples(std::span<float> destination, int offset, int count) const override {
        const int total = sampleCount();
        // Nothing is written when count is zero or negative, when the source is empty, or when
        // offset is at or past the end; a negative offset reads from the first sample.
        if (count <= 0 || total <= 0 || offset >= total) return;
        const int start = std::max(offset, 0);
        const std::size_t n = std::min({static_cast<std::size_t>(count), static_cast<std::size_t>(total - start),
                                        destination.size()});
        std::copy_n(samples_.begin() + start, n, destination.begin());
    }

private:
    std::span<const float> samples_;
};

// Rebuilds the configuration through its constructor with only the TDT blank id changed; every
// other field is copied across from `c`.
ASRConfig withBlankId(const ASRConfig& c, int blankId) {
    TdtConfig tdt = c.tdtConfig;
    tdt.blankId = blankId;
    return ASRConfig(c.sampleRate, tdt, c.encoderHiddenSize, c.parallelChunkConcurrency, c.streamingEnabled,
                     c.streamingThreshold, c.melChunkContext, c.dualDecodeArbitration);
}

// Same as withBlankId, but only the encoder hidden size is replaced.
ASRConfig withEncoderHiddenSize(const ASRConfig& c, int hiddenSize) {
    return ASRConfig(c.sampleRate, c.tdtConfig, hiddenSize, c.parallelChunkConcurrency, c.streamingEnabled,
                     c.streamingThreshold, c.melChunkContext, c.dualDecodeArbitration);
}

}  // namespace

// Taken under one lock so that an inference keeps the four models, the version set and the
// vocabulary that belong together, whatever setters or cleanup do meanwhile.
struct AsrManager::Snapshot {
    ModelPtr preprocessor;
    ModelPtr encoder;
    ModelPtr decoder;
    ModelPtr joint;
    std::shared_ptr<const AsrModels> models;
    std::shared_ptr<const Vocabulary> vocabulary;
};

// The clock defaults to the system clock, and the vocabulary starts empty until `adopt` or
// `setVocabulary` supplies one.
AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models, platform::Clock* clock)
    : logger_("ASR"),
      config_(std::move(config)),
      audioConverter_(),
      clock_(clock ? clock : &platform::Clock::system()),
      vocabulary_(std::make_shared<const Vocabulary>()) {
    if (models) adopt(*models);
    // Arrays every window needs: the samples, a length and a two-layer decoder state.
    sharedMLArrayCache().prewarm({
        {{1, static_cast<std::size_t>(kMaxModelSamples)}, MultiArrayDataType::float32},
        {{1}, MultiArrayDataType::int32},
        {{2, 1, 640}, MultiArrayDataType::float32},
    });
    // Opens a progress session up front, so a caller can take the progress stream before the first
    // transcription.
    progressEmitter_.ensureSession();
}

// Worker clone: shares the source's model handles, set and vocabulary, read under the source's
// lock. It gets its own logger, converter and progress session.
AsrManager::AsrManager(CloneTag, const AsrManager& source)
    : logger_("ASR"), config_(source.config_), audioConverter_(), clock_(source.clock_) {
    std::lock_guard lock(source.mutex_);
    preprocessorModel_ = source.preprocessorModel_;
    encoderModel_ = source.encoderModel_;
    decoderModel_ = source.decoderModel_;
    jointModel_ = source.jointModel_;
    asrModels_ = source.asrModels_;
    vocabulary_ = source.vocabulary_;
    progressEmitter_.ensureSession();
}

AsrManager::~AsrManager() = default;

// Both shared objects are built outside the lock, then all six fields are swapped in one critical
// section, so `snapshot` never sees handles from one set with the version or vocabulary of
// another.
void AsrManager::adopt(const AsrModels& models) {
    auto set = std::make_shared<const AsrModels>(models);
    auto vocabulary = std::make_shared<const Vocabulary>(models.vocabulary);
    std::lock_guard lock(mutex_);
    asrModels_ = set;
    preprocessorModel_ = set->preprocessor;
    encoderModel_ = set->encoder;
    decoderModel_ = set->decoder;
    jointModel_ = set->joint;
    vocabulary_ = std::move(vocabulary);
}

AsrManager::Snapshot AsrManager::snapshot() const {
    std::lock_guard lock(mutex_);
    return Snapshot{preprocessorModel_, encoderModel_, decoderModel_, jointModel_, asrModels_, vocabulary_};
}

// Each generated getter and setter locks `mutex_` for a single handle only. A setter leaves
// `asrModels_` as it was, so the version used for decoding can differ from the handle set here.
#define VX_MODEL_ACCESSORS(Name, Setter, field)                  \
    AsrManager::ModelPtr AsrManager::Name() const {              \
        std::lock_guard lock(mutex_);                            \
        return field;                                            \
    }                                                            \
    void AsrManager::Setter(ModelPtr model) {                    \
        std::lock_guard lock(mutex_);                            \
        field = std::move(model);                                \
    }

VX_MODEL_ACCESSORS(preprocessorModel, setPreprocessorModel, preprocessorModel_)
VX_MODEL_ACCESSORS(encoderModel, setEncoderModel, encoderModel_)
VX_MODEL_ACCESSORS(decoderModel, setDecoderModel, decoderModel_)
VX_MODEL_ACCESSORS(jointModel, setJointModel, jointModel_)
#undef VX_MODEL_ACCESSORS

std::optional<AsrModels> AsrManager::asrModels() const {
    std::lock_guard lock(mutex_);
    if (!asrModels_) return std::nullopt;
    return *asrModels_;
}

// Replaces only the version set, not the handles or vocabulary. An empty optional clears it, after
// which `inferStep` throws notInitialized and `makeWorkerClone` returns null.
void AsrManager::setAsrModels(std::optional<AsrModels> models) {
    auto set = models ? std::make_shared<const AsrModels>(std::move(*models)) : nullptr;
    std::lock_guard lock(mutex_);
    asrModels_ = std::move(set);
}

// Returns a value copy of the vocabulary current at the time of the call.
Vocabulary AsrManager::vocabulary() const { return *vocabularySnapshot(); }

void AsrManager::setVocabulary(Vocabulary vocabulary) {
    auto shared = std::make_shared<const Vocabulary>(std::move(vocabulary));
    std::lock_guard lock(mutex_);
    vocabulary_ = std::move(shared);
}

std::shared_ptr<const Vocabulary> AsrManager::vocabularySnapshot() const {
    std::lock_guard lock(mutex_);
    return vocabulary_;
}

// Falls back to 2 layers when no model set is held, which matches the two-layer decoder state
// prewarmed in the constructor.
int AsrManager::decoderLayerCount() const {
    std::lock_guard lock(mutex_);
    return asrModels_ ? decoderLayers(asrModels_->version) : 2;
}

std::optional<AsrModelVersion> AsrManager::modelVersion() const {
    std::lock_guard lock(mutex_);
    if (!asrModels_) return std::nullopt;
    return asrModels_->version;
}

// The decoder, joint and preprocessor are always required. The encoder is required only when a
// loaded set uses the split frontend; with no set, its absence is accepted.
bool AsrManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    bool available = decoderModel_ && jointModel_ && preprocessorModel_;
    if (asrModels_ && asrModels_->usesSplitFrontend()) available = available && encoderModel_;
    return available;
}

void AsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading AsrManager with provided models");
    adopt(models);
    logger_.info("AsrManager loaded successfully with provided models");
}

// The lock is released before cloning because the clone constructor locks the source's `mutex_`
// again, and `std::mutex` cannot be re-entered by the same thread.
std::unique_ptr<AsrManager> AsrManager::makeWorkerClone() const {
    {
        std::lock_guard lock(mutex_);
        if (!asrModels_) return nullptr;
    }
    return std::unique_ptr<AsrManager>(new AsrManager(CloneTag{}, *this));
}

ProgressStream AsrManager::transcriptionProgressStream() { return progressEmitter_.ensureSession(); }

// Only empties the shared array pool; models, vocabulary and progress state stay.
void AsrManager::reset() { sharedMLArrayCache().clear(); }

// Drops the set and all four handles but keeps the vocabulary and the clock. `isAvailable` is
// false afterwards until models are adopted again.
void AsrManager::cleanup() {
    {
        std::lock_guard lock(mutex_);
        asrModels_.reset();
        preprocessorModel_.reset();
        encoderModel_.reset();
        decoderModel_.reset();
        jointModel_.reset();
    }
    sharedMLArrayCache().clear();
    logger_.info("AsrManager resources cleaned up");
}

// ---- transcription

ASRResult AsrManager::transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
    // Only recordings longer than one model window report progress. Their session is finished on
    // success, or failed with the exception, which is then rethrown.
    const bool isLong = samples.size() > static_cast<std::size_t>(kMaxModelSamples);
    if (isLong) progressEmitter_.ensureSession();
    try {
        ASRResult result = transcribeWithState(samples, decoderState, language, std::move(stop));
        if (isLong) progressEmitter_.finishSession();
        return result;
    } catch (...) {
        if (isLong) progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

ASRResult AsrManager::transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language, std::stop_token stop) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto count = static_cast<long long>(samples.size());
    // Audio below the configured minimum is rejected before any timing or model work.
    if (count < ASRConstants::minimumRequiredSamples(config_.sampleRate)) throw ASRError::invalidAudioData();
    const platform::MonotonicTime start = clock_->now();

    // Longer than one window: `ChunkProcessor` reads the caller's samples through the span source,
    // and each progress fraction it reports goes to the emitter.
    if (count > kMaxModelSamples) {
        const ChunkProcessor processor{.sampleSource = std::make_shared<SpanSampleSource>(samples),
                                       .totalSamples = static_cast<int>(count)};
        return processor.process(
            *this, start, [this](double fraction) { progressEmitter_.report(fraction); }, language, std::move(stop));
    }

    std::vector<float> window;
    window.reserve(static_cast<std::size_t>(kMaxModelSamples));
    window.assign(samples.begin(), samples.end());
    // Rounds the count up to a whole frame. For example, three frames plus one sample gives
    // aligned = four frames; those padding zeros then count as valid, provided four frames still
    // fit in the window.
    const long long aligned = (count + kFrameSamples - 1) / kFrameSamples * kFrameSamples;
    long long validLength = count;
    // When rounding up would pass the window size, the valid length stays at the raw count.
    if (aligned > count && aligned <= kMaxModelSamples) {
        window.resize(static_cast<std::size_t>(aligned), 0.0f);
        validLength = aligned;
    }
    // Zero-fills up to the full window, so every single-window call has the same {1,
    // kMaxModelSamples} shape as the prewarmed array.
    window.resize(static_cast<std::size_t>(kMaxModelSamples), 0.0f);

    // The whole recording in one window: its start and its end.
    InferenceResult inference = executeMLInferenceWithTimings(
        window, decoderState,
        {.originalLength = static_cast<int>(validLength), .isLastChunk = true, .language = language},
        std::move(stop));
    const double processingTime = platform::toSeconds(clock_->now() - start);
    const TdtHypothesis& hypothesis = inference.hypothesis;

    ASRResult result;
    result.text = convertTokensToText(hypothesis.ySequence);
    result.tokenTimings = createTokenTimings(hypothesis.ySequence, hypothesis.timestamps,
                                             hypothesis.tokenConfidences, hypothesis.tokenDurations);
    // Confidence is computed from the token count, whether the text is blank, and the per-token
    // confidences.
    result.confidence = calculateConfidence(static_cast<int>(hypothesis.ySequence.size()),
                                            offlinetext::isBlank(result.text), hypothesis.tokenConfidences);
    // Duration uses the caller's sample count, not the padded or aligned length.
    result.duration = static_cast<double>(count) / static_cast<double>(config_.sampleRate);
    result.processingTime = processingTime;
    return result;
}

ASRResult AsrManager::transcribe(const AudioPCMBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return transcribe(std::span<const float>(samples), decoderState, language, std::move(stop));
}

ASRResult AsrManager::transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
    // Estimates the length after resampling. For example, a 44100 Hz file with 441000 frames and a
    // sampleRate of 16000 gives ceil(16000 / 44100 × 441000) = 160000 samples; it is read from
    // disk only when the threshold is below that.
    if (config_.streamingEnabled) {
        const platform::AudioFileInfo info = platform::audioFileInfo(url);
        const double estimate =
            std::ceil(static_cast<double>(config_.sampleRate) / info.sampleRate * static_cast<double>(info.frames));
        if (static_cast<double>(config_.streamingThreshold) < estimate)
            return transcribeDiskBacked(url, decoderState, language, std::move(stop));
    }
    const std::vector<float> samples = audioConverter_.resampleAudioFile(url);
    return transcribe(std::span<const float>(samples), decoderState, language, std::move(stop));
}

// Chunks are decoded by `ChunkProcessor` straight from the disk-backed source; the caller's
// decoder state is not passed on.
ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& /*decoderState*/,
                                           std::optional<Language> language, std::stop_token stop) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const platform::MonotonicTime start = clock_->now();
    AudioSourceFactory factory;
    auto source = std::make_shared<DiskBackedAudioSampleSource>(
        factory.makeDiskBackedSource(url, config_.sampleRate).source);
    const int count = source->sampleCount();
    // The disk source is cleaned up on every way out: too short, success, or any exception.
    if (count < ASRConstants::minimumRequiredSamples(config_.sampleRate)) {
        source->cleanup();
        throw ASRError::invalidAudioData();
    }
    const bool isLong = count > kMaxModelSamples;
    if (isLong) progressEmitter_.ensureSession();
    try {
        const ChunkProcessor processor{.sampleSource = source, .totalSamples = count};
        ASRResult result = processor.process(
            *this, start, [this](double fraction) { progressEmitter_.report(fraction); }, language, std::move(stop));
        source->cleanup();
        if (isLong) progressEmitter_.finishSession();
        return result;
    } catch (...) {
        source->cleanup();
        if (isLong) progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

// ---- inference

DictionaryFeatureProvider AsrManager::preparePreprocessorInput(std::span<const float> samples,
                                                               std::optional<int> actualLength) const {
    // The signal array comes from the shared pool, and `inferStep` returns it there. The length
    // input is `actualLength` when given, else the full sample count, padding included.
    const MultiArray signal =
        sharedMLArrayCache().getArray({1, samples.size()}, MultiArrayDataType::float32);
    if (!samples.empty()) std::memcpy(signal.data<float>(), samples.data(), samples.size() * sizeof(float));
    const MultiArray length({1}, MultiArrayDataType::int32);
    length.data<std::int32_t>()[0] = actualLength.value_or(static_cast<int>(samples.size()));
    return DictionaryFeatureProvider(FeatureMap{{"audio_signal", signal}, {"audio_length", length}});
}

DictionaryFeatureProvider AsrManager::prepareEncoderInput(const platform::ml::Model& encoder,
                                                          const DictionaryFeatureProvider& preprocessorOutput,
                                                          const DictionaryFeatureProvider& originalInput) const {
    // Fast path: when the preprocessor output already provides every declared encoder input, it is
    // passed through as it is.
    const auto& declared = encoder.description().inputs;
    const bool complete = std::all_of(declared.begin(), declared.end(), [&](const auto& input) {
        return preprocessorOutput.features().count(input.name) > 0;
    });
    if (complete) return preprocessorOutput;
    FeatureMap features;
    // Otherwise each declared input is taken from the preprocessor output first, then from the
    // original input. If neither has it, the error lists the names available in both maps.
    for (const auto& input : declared) {
        if (auto v = preprocessorOutput.featureValue(input.name)) {
            features.emplace(input.name, *v);
        } else if (auto fallback = originalInput.featureValue(input.name)) {
            features.emplace(input.name, *fallback);
        } else {
            auto joined = [](const std::set<std::string>& names) {
                std::string out;
                for (const auto& n : names) {
                    if (!out.empty()) out += ", ";
                    out += n;
                }
                return out;
            };
            throw ASRError::processingFailed("Missing required encoder input: " + input.name +
                                             ". Available inputs: " + joined(preprocessorOutput.featureNames()) +
                                             ", fallback inputs: " + joined(originalInput.featureNames()));
        }
    }
    return DictionaryFeatureProvider(std::move(features));
}

AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(std::span<const float> samples,
                                                                      TdtDecoderState& decoderState,
                                                                      const InferenceRequest& request,
                                                                      std::stop_token stop) {
    return infer(preparePreprocessorInput(samples, request.originalLength), samples.size(), decoderState, request,
                 std::move(stop));
}

AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(const MultiArray& audioSignal,
                                                                      TdtDecoderState& decoderState,
                                                                      const InferenceRequest& request,
                                                                      std::stop_token stop) {
    const std::size_t count = audioSignal.count();
    const MultiArray length({1}, MultiArrayDataType::int32);
    length.data<std::int32_t>()[0] = request.originalLength.value_or(static_cast<int>(count));
    // The array given here is also handed back to the shared pool when `inferStep` ends, because
    // it goes in under the "audio_signal" key.
    const DictionaryFeatureProvider input(FeatureMap{{"audio_signal", audioSignal}, {"audio_length", length}});
    return infer(input, count, decoderState, request, std::move(stop));
}

AsrManager::InferenceResult AsrManager::infer(const DictionaryFeatureProvider& input, std::size_t sampleCount,
                                              TdtDecoderState& decoderState, const InferenceRequest& request,
                                              std::stop_token stop) {
    // `inferStep` runs inside `withCancellation` with the same stop token it checks between model
    // calls.
    return withCancellation(stop, [&] { return inferStep(input, sampleCount, decoderState, request, stop); });
}

AsrManager::InferenceResult AsrManager::inferStep(const DictionaryFeatureProvider& input, std::size_t sampleCount,
                                                  TdtDecoderState& decoderState, const InferenceRequest& request,
                                                  const std::stop_token& stop) {
    // The sample array goes back to the shared pool however the step ends.
    struct ReturnToPool {
        MultiArray array;
        ~ReturnToPool() { sharedMLArrayCache().returnArray(array); }
    } const returnToPool{*input.features().at("audio_signal").multiArrayValue()};
    const Snapshot s = snapshot();

    if (!s.preprocessor) throw ASRError::notInitialized();
    // Cancellation is checked before each model prediction; a prediction already started is not
    // interrupted from here.
    checkCancellation(stop);
    const DictionaryFeatureProvider preprocessorOutput = s.preprocessor->prediction(input, predictionOptions_);
    DictionaryFeatureProvider encoderOutput;
    // Without a separate encoder, the preprocessor output must itself carry "encoder" and
    // "encoder_length".
    if (s.encoder) {
        const DictionaryFeatureProvider encoderInput = prepareEncoderInput(*s.encoder, preprocessorOutput, input);
        checkCancellation(stop);
        encoderOutput = s.encoder->prediction(encoderInput, predictionOptions_);
    } else {
        encoderOutput = preprocessorOutput;
    }

    const auto encoderValue = encoderOutput.featureValue("encoder");
    if (!encoderValue || !encoderValue->multiArrayValue())
        throw ASRError::processingFailed("Invalid encoder output");
    const auto lengthValue = encoderOutput.featureValue("encoder_length");
    if (!lengthValue || !lengthValue->multiArrayValue() || lengthValue->multiArrayValue()->count() < 1)
        throw ASRError::processingFailed("Invalid encoder output length");
    // Only the first element of "encoder_length" is read; it bounds how many encoder frames the
    // decoder walks.
    const int encoderSequenceLength = static_cast<int>(lengthValue->multiArrayValue()->value(0));
    const long long valid = request.originalLength ? *request.originalLength : static_cast<long long>(sampleCount);
    // When the request gives no frame count, the valid samples are rounded up to frames, so two
    // and a half frames of audio count as 3.
    const int audioFrames =
        request.actualAudioFrames ? *request.actualAudioFrames : static_cast<int>((valid + kFrameSamples - 1) / kFrameSamples);

    // Checked only after preprocessing, so a missing decoder, joint or set fails after the
    // front-end work has already run.
    if (!s.models || !s.decoder || !s.joint) throw ASRError::notInitialized();
    const AsrModelVersion version = s.models->version;
    ASRConfig decoderConfig = config_;
    // The blank id and hidden size are forced to the version's values on a local copy; `config_`
    // itself is never changed.
    if (decoderConfig.tdtConfig.blankId != blankId(version)) decoderConfig = withBlankId(decoderConfig, blankId(version));
    if (decoderConfig.encoderHiddenSize != encoderHiddenSize(version))
        decoderConfig = withEncoderHiddenSize(decoderConfig, encoderHiddenSize(version));

    // Language, vocabulary, emission threshold and start override reach the decoder only
    // for a v3 set; the others decode with all four absent.
    TdtDecoderV3::DecodingRequest decoding{.encoderSequenceLength = encoderSequenceLength,
                                           .actualAudioFrames = audioFrames,
                                           .contextFrameAdjustment = request.contextFrameAdjustment,
                                           .isLastChunk = request.isLastChunk,
                                           .globalFrameOffset = request.globalFrameOffset};
    // Every version in the switch builds the same `TdtDecoderV3` type. A version not listed leaves
    // it empty, and the result then carries a default hypothesis.
    std::optional<TdtDecoderV3> decoder;
    switch (version) {
        case AsrModelVersion::v3:
            decoding.language = request.language;
            decoding.vocabulary = s.vocabulary.get();
            decoding.emitTokensAfterGlobalFrame = request.emitTokensAfterGlobalFrame;
            decoding.initialTimeIndexOverride = request.initialTimeIndexOverride;
            decoder.emplace(decoderConfig);
            break;
        case AsrModelVersion::tdtJa:
            if (request.language)
                logger_.debug("Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports "
                              "Latin/Cyrillic only; Japanese output is always kept.");
            decoder.emplace(decoderConfig);
            break;
        case AsrModelVersion::v2:
        case AsrModelVersion::tdtCtc110m:
            if (request.language)
                logger_.debug("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                              std::string(name(version)) + ".");
            // The v2-style versions decode with the configuration as returned through
            // `TdtDecoderV2`.
            decoder.emplace(TdtDecoderV2(decoderConfig).config);
            break;
    }

    InferenceResult result;
    result.encoderSequenceLength = encoderSequenceLength;
    if (decoder)
        result.hypothesis = decoder->decodeWithTimings(*encoderValue->multiArrayValue(), *s.decoder, *s.joint,
                                                       decoderState, decoding, stop);
    return result;
}

// Uses the same rounding as the single-window path. For example, n = five frames minus one sample
// becomes five frames when alignment is allowed and five frames fit in one window; otherwise the
// samples and length n come back as they were.
std::pair<std::vector<float>, int> AsrManager::frameAlignedAudio(std::vector<float> samples, bool allowAlignment) {
    const auto n = static_cast<long long>(samples.size());
    const long long aligned = (n + kFrameSamples - 1) / kFrameSamples * kFrameSamples;
    if (allowAlignment && aligned > n && aligned <= kMaxModelSamples) {
        samples.resize(static_cast<std::size_t>(aligned), 0.0f);
        return {std::move(samples), static_cast<int>(aligned)};
    }
    return {std::move(samples), static_cast<int>(n)};
}

}  // namespace sonorin
