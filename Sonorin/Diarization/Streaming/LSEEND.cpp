/*
 * Runs the LS-EEND streaming diarization model. Metadata decoded from the model's description
 * sizes every tensor. LSEENDFeatureProvider turns queued audio into normalized log-mel chunks with
 * decoder masks, LSEENDModel runs one chunk at a time, and LSEENDDiarizer feeds the resulting
 * per-frame speaker probabilities into a DiarizerTimeline. Recurrent state lives in LSEENDState
 * arrays that serve both as inputs and as bound output buffers, so each prediction advances the
 * state in place. Audio samples and mel frames pass through two StreamingChunkQueue buffers that
 * hand out overlapping views with context. A diarizer needs a model from initialize before it can
 * process, and snapshots of the front end and timeline let enrollment undo its work when no
 * speaker is found.
 */
#include "Sonorin/Diarization/Streaming/LSEEND.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "Platform/Core/BoundedJson.h"
#include "Sonorin/Diarization/Online/JsonRead.h"
#include "Sonorin/Shared/ANEMemory.h"
#include "Sonorin/Shared/AudioConverter.h"
#include "Sonorin/Shared/AudioLogMel.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"
#include "Sonorin/Shared/Repo.h"

namespace sonorin {

namespace ml = platform::ml;

// Keeps the message both in the runtime_error base and in message_, alongside the kind that
// callers branch on.
LSEENDError::LSEENDError(Kind kind, std::string message)
    : std::runtime_error(message), kind_(kind), message_(std::move(message)) {}

// ---- metadata

std::int64_t LSEENDMetadata::nFFT() const {
    // Doubles from 1 until reaching winLength, giving the smallest power of two not below it:
    // winLength 400 gives 512, 512 stays 512, and any value of 1 or less gives 1.
    std::int64_t n = 1;
    while (n < winLength) n <<= 1;
    return n;
}

namespace {
// Serialization order of the metadata. Every key except frameDurationSeconds is an integer, and
// decodeJson and encodeJson walk their 15-entry integer arrays in this same order, so a key added
// or moved here must be added or moved there too.
const char* const metadataKeys[16] = {"chunkSize", "frameDurationSeconds", "maxSpeakers", "sampleRate",
                                      "maxNspks",  "hopLength",            "winLength",   "nMels",
                                      "contextSize", "subsampling",        "convDelay",   "nUnits",
                                      "nHeads",    "encNLayers",           "decNLayers",  "convKernelSize"};

// Converts a snake_case key to camelCase while keeping leading and trailing underscores:
// enc_n_layers becomes encNLayers, _max__nspks_ becomes _maxNspks_, and a key made only of
// underscores is returned as is. The first word keeps its case, later words get an upper-case
// first letter and a lower-case rest, and empty words from doubled underscores are dropped.
std::string fromSnakeCase(const std::string& key) {
    std::size_t first = key.find_first_not_of('_');
    if (first == std::string::npos) return key;
    std::size_t last = key.find_last_not_of('_');
    std::string lead = key.substr(0, first), trail = key.substr(last + 1);
    std::string core = key.substr(first, last - first + 1);
    std::string out;
    bool firstWord = true;
    std::size_t start = 0;
    // Using <= lets the loop see the last word, whose end is core.size(); start then moves past
    // the size and the loop stops.
    while (start <= core.size()) {
        std::size_t end = core.find('_', start);
        if (end == std::string::npos) end = core.size();
        std::string word = core.substr(start, end - start);
        if (!word.empty()) {
            if (firstWord) {
                out += word;
                firstWord = false;
            } else {
                out += static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
                for (std::size_t i = 1; i < word.size(); ++i)
                    out += static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
            }
        }
        start = end + 1;
    }
    return lead + out + trail;
}
}  // namespace

LSEENDMetadata LSEENDMetadata::decodeJson(std::string_view text) {
    // The text comes from a model's description file: it is parsed only as far as a
    // configuration nests and numbers its values.
    nlohmann::json raw;
    // Bounds errors keep their own message, while any other JSON parse error becomes a generic
    // one; both surface as DiarizationDecodingError.
    try {
        raw = platform::parseBoundedJson(text, {16, std::size_t{1} << 16});
    } catch (const platform::JsonBoundsError& e) {
        throw DiarizationDecodingError(std::string("The data isn't valid JSON: ") + e.what());
    } catch (const nlohmann::json::exception&) {
        throw DiarizationDecodingError("The data isn't valid JSON.");
    }
    if (!raw.is_object()) throw DiarizationDecodingError("Expected to decode a keyed container.");
    // Keys are rewritten to camelCase, so snake_case and camelCase descriptions both decode. When
    // two keys map to the same name, the one later in the parsed object's key order wins.
    nlohmann::json j = nlohmann::json::object();
    for (auto it = raw.begin(); it != raw.end(); ++it) j[fromSnakeCase(it.key())] = it.value();
    LSEENDMetadata m;
    std::int64_t* ints[15] = {&m.chunkSize, &m.maxSpeakers, &m.sampleRate, &m.maxNspks, &m.hopLength,
                              &m.winLength, &m.nMels,       &m.contextSize, &m.subsampling, &m.convDelay,
                              &m.nUnits,    &m.nHeads,      &m.encNLayers, &m.decNLayers, &m.convKernelSize};
    int k = 0;
    // The running index k fills the integer fields in metadataKeys order, skipping only the one
    // floating-point key.
    for (const char* key : metadataKeys) {
        if (std::string(key) == "frameDurationSeconds") {
            m.frameDurationSeconds = static_cast<float>(diarjson::number(j, key));
        } else {
            *ints[k++] = diarjson::integer(j, key);
        }
    }
    return m;
}

std::string LSEENDMetadata::encodeJson() const {
    // ordered_json keeps insertion order, so the output lists camelCase keys in metadataKeys
    // order, which decodeJson reads back unchanged.
    nlohmann::ordered_json j;
    const std::int64_t ints[15] = {chunkSize, maxSpeakers, sampleRate, maxNspks, hopLength, winLength, nMels, contextSize,
                                   subsampling, convDelay, nUnits, nHeads, encNLayers, decNLayers, convKernelSize};
    int k = 0;
    for (const char* key : metadataKeys) {
        if (std::string(key) == "frameDurationSeconds") j[key] = frameDurationSeconds;
        else j[key] = ints[k++];
    }
    return j.dump();
}

// ---- state

namespace {
// Allocates through ANEMemoryUtils and then zero-fills explicitly, so every state tensor starts
// from zeros.
ml::MultiArray zeros(const ml::Shape& shape) {
    auto a = ANEMemoryUtils::createAlignedArray(shape, ml::MultiArrayDataType::float32, true);
    a.fill(0);
    return a;
}
// Clamps negative dimensions to zero before the size_t cast, so a bad metadata value gives an
// empty dimension instead of a huge one: {2, -1} becomes {2, 0}.
ml::Shape shapeOf(std::initializer_list<std::int64_t> dims) {
    ml::Shape s;
    for (auto d : dims) s.push_back(static_cast<std::size_t>(std::max<std::int64_t>(d, 0)));
    return s;
}
}  // namespace

// Builds zeroed recurrent state sized from the metadata; the decoder key-value array has one row
// per maxNspks speaker, while the encoder's has a batch of one.
LSEENDState::LSEENDState(const LSEENDMetadata& m)
    : encRetKv(zeros(shapeOf({m.encNLayers, 1, m.nHeads, m.headDim(), m.headDim()}))),
      encRetScale(zeros(shapeOf({m.encNLayers, 1}))),
      encConvCache(zeros(shapeOf({m.encNLayers, 1, m.convKernelSize, m.nUnits}))),
      cnnWindow(zeros(shapeOf({1, m.nUnits, 2 * m.convDelay}))),
      decRetKv(zeros(shapeOf({m.decNLayers, m.maxNspks, m.nHeads, m.headDim(), m.headDim()}))),
      decRetScale(zeros(shapeOf({m.decNLayers, 1}))) {}

LSEENDState::LSEENDState(ml::MultiArray a, ml::MultiArray b, ml::MultiArray c, ml::MultiArray d, ml::MultiArray e,
                         ml::MultiArray f)
    : encRetKv(std::move(a)), encRetScale(std::move(b)), encConvCache(std::move(c)), cnnWindow(std::move(d)),
      decRetKv(std::move(e)), decRetScale(std::move(f)) {}

// Zeroes the existing arrays in place rather than allocating new ones.
void LSEENDState::reset() {
    for (auto* t : {&encRetKv, &encRetScale, &encConvCache, &cnnWindow, &decRetKv, &decRetScale}) t->fill(0);
}

// Deep copy into new aligned arrays of the same shape and type, needed for snapshots because
// predictions overwrite the live arrays.
LSEENDState LSEENDState::copy() const {
    auto dup = [](const ml::MultiArray& a) {
        auto b = ANEMemoryUtils::createAlignedArray(a.shape(), a.dataType(), true);
        ANEMemoryUtils::strideAwareCopy(a, b);
        return b;
    };
    return LSEENDState(dup(encRetKv), dup(encRetScale), dup(encConvCache), dup(cnnWindow), dup(decRetKv),
                       dup(decRetScale));
}

// Copies into the destination's existing arrays instead of allocating new ones.
void LSEENDState::copy(LSEENDState& to) const {
    ANEMemoryUtils::strideAwareCopy(encRetKv, to.encRetKv);
    ANEMemoryUtils::strideAwareCopy(encRetScale, to.encRetScale);
    ANEMemoryUtils::strideAwareCopy(encConvCache, to.encConvCache);
    ANEMemoryUtils::strideAwareCopy(cnnWindow, to.cnnWindow);
    ANEMemoryUtils::strideAwareCopy(decRetKv, to.decRetKv);
    ANEMemoryUtils::strideAwareCopy(decRetScale, to.decRetScale);
}

// ---- input

LSEENDInput::LSEENDInput(const LSEENDMetadata& m, std::optional<LSEENDState> state)
    : state_(state ? std::move(*state) : LSEENDState(m)),
      melFeatures_(zeros(shapeOf({1, m.melFrames(), m.nMels}))),
      decoderMask_(zeros(shapeOf({m.chunkSize}))),
      outputProbs_(ANEMemoryUtils::createAlignedArray(shapeOf({1, m.chunkSize, m.maxSpeakers}),
                                                      ml::MultiArrayDataType::float32, false)) {
    // Outputs are bound at construction, so the first prediction already writes into this input's
    // arrays.
    bindOutputs();
}

// Binds each new-state output to the array that featureValue hands in as the matching input. A
// prediction therefore reads enc_kv and writes enc_kv_new into the same storage, advancing the
// state for the next chunk. The backings are cleared first so none keeps pointing at a replaced
// array.
void LSEENDInput::bindOutputs() {
    predictionOptions_.outputBackings.clear();
    predictionOptions_.outputBackings.emplace("probs", outputProbs_);
    predictionOptions_.outputBackings.emplace("enc_kv_new", state_.encRetKv);
    predictionOptions_.outputBackings.emplace("enc_scale_new", state_.encRetScale);
    predictionOptions_.outputBackings.emplace("enc_conv_cache_new", state_.encConvCache);
    predictionOptions_.outputBackings.emplace("cnn_window_new", state_.cnnWindow);
    predictionOptions_.outputBackings.emplace("dec_kv_new", state_.decRetKv);
    predictionOptions_.outputBackings.emplace("dec_scale_new", state_.decRetScale);
}

// Rebinds the outputs so they target the arrays of the new state.
void LSEENDInput::setState(LSEENDState state) {
    state_ = std::move(state);
    bindOutputs();
}

// These names must match featureValue's branches; any other name yields nullopt there.
std::set<std::string> LSEENDInput::featureNames() const {
    return {"features", "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale", "valid_mask"};
}

std::optional<ml::FeatureValue> LSEENDInput::featureValue(std::string_view name) const {
    if (name == "features") return ml::FeatureValue(melFeatures_);
    if (name == "enc_kv") return ml::FeatureValue(state_.encRetKv);
    if (name == "enc_scale") return ml::FeatureValue(state_.encRetScale);
    if (name == "enc_conv_cache") return ml::FeatureValue(state_.encConvCache);
    if (name == "cnn_window") return ml::FeatureValue(state_.cnnWindow);
    if (name == "dec_kv") return ml::FeatureValue(state_.decRetKv);
    if (name == "dec_scale") return ml::FeatureValue(state_.decRetScale);
    if (name == "valid_mask") return ml::FeatureValue(decoderMask_);
    return std::nullopt;
}

namespace {
// offsetOf maps each flat index to its storage offset, so the destination may be strided.
// values.size() must not exceed dst's count, which loadInputs checks first.
void copyInto(const ml::MultiArray& dst, std::span<const float> values) {
    float* d = dst.data<float>();
    for (std::size_t i = 0; i < values.size(); ++i) d[dst.offsetOf(i)] = values[i];
}
LSEENDError sizeMismatch(std::size_t given, std::size_t expected) {
    return LSEENDError(LSEENDError::Kind::invalidInputSize,
                       "Input size mismatch: new=" + std::to_string(given) + " expected=" + std::to_string(expected));
}
}  // namespace

void LSEENDInput::loadInputs(std::span<const float> mel, std::span<const float> mask,
                             std::optional<std::int64_t> warmup) {
    // Sizes are checked against the preallocated arrays; a mismatch throws invalidInputSize
    // reporting both counts.
    if (mask.size() != decoderMask_.count()) throw sizeMismatch(mask.size(), decoderMask_.count());
    copyInto(decoderMask_, mask);
    if (mel.size() != melFeatures_.count()) throw sizeMismatch(mel.size(), melFeatures_.count());
    copyInto(melFeatures_, mel);
    // Without an explicit warmup, the count of zero mask entries is used: mask [0, 0, 1, 1] gives
    // 2 warmup frames, which predict then drops.
    if (warmup) {
        warmupFrames = *warmup;
    } else {
        warmupFrames = 0;
        for (float v : mask)
            if (v == 0.0f) warmupFrames += 1;
    }
}

// ---- model

LSEENDModel::LSEENDModel(const std::filesystem::path& modelURL, ml::ComputeUnits computeUnits) {
    // Loading reads the model's creator-defined metadata, which must carry a config entry holding
    // the JSON that LSEENDMetadata::decodeJson reads.
    ml::ModelConfiguration c;
    c.computeUnits = computeUnits;
    model_ = ml::Model::load(modelURL, c);
    const auto& creator = model_->description().metadata.creatorDefined;
    auto it = creator.find("config");
    if (it == creator.end())
        throw LSEENDError(LSEENDError::Kind::initializationFailed, "No `config` found in model metadata");
    metadata_ = LSEENDMetadata::decodeJson(it->second);
}

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                              ModelNames::LSEEND::StepSize stepSize,
                                                              const std::optional<std::filesystem::path>& cacheDirectory,
                                                              ml::ComputeUnits computeUnits,
                                                              const DownloadUtils::ProgressHandler& progressHandler) {
    // Models are cached under repoFolder plus the repo subpath and file name. The download runs
    // only when that folder is absent, and a folder still absent afterwards is an initialization
    // error.
    std::filesystem::path base = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    std::filesystem::create_directories(base);
    Repo repo = ModelNames::LSEEND::repo(variant);
    const std::string file = ModelNames::LSEEND::fileName(variant, stepSize);
    const std::string hubPath = std::string(*subPath(repo)) + "/" + file;
    const std::filesystem::path repoFolder = base / std::string(folderName(repo));
    const std::filesystem::path modelFolder = repoFolder / hubPath;
    if (!std::filesystem::exists(modelFolder)) {
        AppLogger("LS-EEND Model")
            .info("Models not found in cache at " + modelFolder.string() + "; downloading " + hubPath + "…");
        DownloadUtils::downloadSubdirectory(repo, hubPath, repoFolder, progressHandler);
    }
    if (!std::filesystem::exists(modelFolder))
        throw LSEENDError(LSEENDError::Kind::initializationFailed, "HF download completed but mlmodelc missing at " +
                                                                      modelFolder.string() + ". Expected HF path: " + file);
    return std::make_shared<LSEENDModel>(modelFolder, computeUnits);
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
    // The lock serializes predictions, since one model object can be shared by several diarizers
    // through shared_ptr.
    std::lock_guard g(lock_);
    model_->prediction(input, input.predictionOptions());
    // Leading warmup frames are dropped: chunkSize 8 with 3 warmup frames copies frames 3 to 7,
    // which is five rows of maxSpeakers values. Nothing is returned when no frame or no speaker
    // remains.
    const std::int64_t n = metadata_.chunkSize - input.warmupFrames;
    if (n < 1 || metadata_.maxSpeakers < 1) return {};
    const ml::MultiArray& probs = input.outputProbs();
    const auto& strides = probs.strides();
    // Each frame's speakers are copied as one contiguous row, so the innermost stride must be 1.
    // The frame stride comes from the second dimension of the {1, chunkSize, maxSpeakers} output
    // and falls back to maxSpeakers for a one-stride layout.
    if (strides.empty() || strides.back() != 1) {
        std::string list = "[";
        for (std::size_t i = 0; i < strides.size(); ++i) list += (i ? ", " : "") + std::to_string(strides[i]);
        throw LSEENDError(LSEENDError::Kind::inferenceFailed,
                          "Probs innermost stride must be 1. CoreML model produced strides: " + list + "].");
    }
    const std::size_t frameStride = strides.size() >= 2 ? strides[1] : static_cast<std::size_t>(metadata_.maxSpeakers);
    const float* p = probs.data<float>();
    // Output is packed frame-major: the value for frame f and speaker s sits at f × maxSpeakers +
    // s.
    std::vector<float> out(static_cast<std::size_t>(n * metadata_.maxSpeakers));
    for (std::int64_t f = 0; f < n; ++f)
        std::memcpy(out.data() + f * metadata_.maxSpeakers, p + static_cast<std::size_t>(input.warmupFrames + f) * frameStride,
                    static_cast<std::size_t>(metadata_.maxSpeakers) * sizeof(float));
    return out;
}

// ---- queue

StreamingChunkQueue::StreamingChunkQueue(std::int64_t chunkLength, std::int64_t left, std::int64_t right,
                                         std::int64_t stride_)
    : stride(stride_),
      contextFloats(stride_ * (left + right)),
      chunkFloats(stride_ * chunkLength),
      paddedChunkFloats(stride_ * chunkLength + stride_ * (left + right)),
      leftContextFloats(stride_ * left) {
    // All sizes are in floats, with stride floats per frame. A padded chunk is one chunk plus left
    // and right context; room for two of them is reserved. The buffer starts with left-context
    // zeros, so the first chunk sees silence before the audio.
    buffer.reserve(static_cast<std::size_t>(std::max<std::int64_t>(2 * paddedChunkFloats, 0)));
    buffer.assign(static_cast<std::size_t>(std::max<std::int64_t>(leftContextFloats, 0)), 0.0f);
}

void StreamingChunkQueue::append(std::span<const float> values) {
    // The consumed prefix is erased only when the new values would not fit the capacity, so most
    // appends neither move nor reallocate. Any erase or growth invalidates spans handed out
    // earlier, so a popped chunk must be used before the next append.
    if (buffer.size() + values.size() > buffer.capacity() && head > 0) {
        buffer.erase(buffer.begin(), buffer.begin() + head);
        head = 0;
    }
    buffer.insert(buffer.end(), values.begin(), values.end());
}

void StreamingChunkQueue::appendZeros(std::int64_t count) {
    // Same compaction rule as append; counts of zero or less add nothing.
    if (count <= 0) return;
    if (buffer.size() + static_cast<std::size_t>(count) > buffer.capacity() && head > 0) {
        buffer.erase(buffer.begin(), buffer.begin() + head);
        head = 0;
    }
    buffer.insert(buffer.end(), static_cast<std::size_t>(count), 0.0f);
}

std::int64_t StreamingChunkQueue::readyChunks() const {
    if (chunkFloats <= 0) return 0;
    // Whole chunks available after reserving the context: chunk 10, context 4 and 27 unread floats
    // give (27 − 4) / 10 = 2.
    return std::max<std::int64_t>(0, (unreadFloats() - contextFloats) / chunkFloats);
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
    if (!hasChunk()) return std::nullopt;
    // The view spans a padded chunk, but head advances by one chunk only, so consecutive chunks
    // share their context floats: with chunk 10 and context 4, views start at 0, 10 and 20 and
    // each is 14 long.
    std::span<const float> view(buffer.data() + head, static_cast<std::size_t>(paddedChunkFloats));
    head += chunkFloats;
    return view;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
    // Hands out every whole chunk at once with their context, k × chunk + context floats, and
    // advances past the k chunks; at least one padded chunk must be unread.
    if (unreadFloats() < paddedChunkFloats) return std::nullopt;
    const std::int64_t k = (unreadFloats() - contextFloats) / chunkFloats;
    std::span<const float> view(buffer.data() + head, static_cast<std::size_t>(k * chunkFloats + contextFloats));
    head += k * chunkFloats;
    return view;
}

// Returns to the constructed state: empty apart from the left-context zeros.
void StreamingChunkQueue::reset() {
    buffer.clear();
    head = 0;
    buffer.insert(buffer.end(), static_cast<std::size_t>(std::max<std::int64_t>(leftContextFloats, 0)), 0.0f);
}

// ---- front end

LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& m, std::optional<Snapshot> restoringFrom)
    : metadata_(m),
      melSpectrogram_(std::make_unique<AudioMelSpectrogram>(
          static_cast<int>(m.sampleRate), static_cast<int>(m.nMels), static_cast<int>(m.nFFT()),
          static_cast<int>(m.hopLength), static_cast<int>(m.winLength), 0.0f, 1, 1e-10f,
          AudioMelSpectrogram::LogFloorMode::clamped, true)),
      converter_(std::make_unique<AudioConverter>(static_cast<double>(m.sampleRate))),
      melQueue_(m.subsampling * m.chunkSize, m.contextSize, m.contextSize - m.subsampling + 1, m.nMels),
      audioQueue_(m.chunkSize * m.subsampling * m.hopLength, m.nFFT() / 2, m.nFFT() / 2 - m.hopLength, 1),
      cmnMean_(static_cast<std::size_t>(m.nMels), 0.0f) {
    // The decoder mask template is convDelay zeros followed by chunkSize ones. emitNextChunk
    // slides a chunk-long window over it, so the first chunks mark their leading frames as warmup.
    decoderMaskTemplate_.assign(static_cast<std::size_t>(m.convDelay), 0.0f);
    decoderMaskTemplate_.insert(decoderMaskTemplate_.end(), static_cast<std::size_t>(m.chunkSize), 1.0f);
    // Silence appended on drain: hopLength samples for each of contextSize + convDelay ×
    // subsampling mel frames, plus nFFT / 2.
    flushSampleCount_ = m.hopLength * (m.contextSize + m.convDelay * m.subsampling) + m.nFFT() / 2;
    // A restored provider takes the snapshot's queues, normalization statistics, mask position and
    // model state instead of fresh ones.
    if (restoringFrom) {
        melQueue_ = restoringFrom->melQueue;
        audioQueue_ = restoringFrom->audioQueue;
        cmnMean_ = restoringFrom->cmnMean;
        cmnCount_ = restoringFrom->cmnCount;
        decoderMaskEnd_ = restoringFrom->decoderMaskEnd;
        input_ = std::make_unique<LSEENDInput>(m, std::move(restoringFrom->state));
    } else {
        input_ = std::make_unique<LSEENDInput>(m);
    }
}

LSEENDFeatureProvider::~LSEENDFeatureProvider() = default;

std::int64_t LSEENDFeatureProvider::readyChunks() const {
    // Readiness is counted on the mel queue, so audio not yet converted does not count.
    std::lock_guard g(lock_);
    return melQueue_.readyChunks();
}
std::int64_t LSEENDFeatureProvider::audioUnreadFloats() const {
    std::lock_guard g(lock_);
    return audioQueue_.unreadFloats();
}
std::int64_t LSEENDFeatureProvider::melUnreadFloats() const {
    std::lock_guard g(lock_);
    return melQueue_.unreadFloats();
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
    std::lock_guard g(lock_);
    // Without a sample rate the samples are appended as given. With one, they are resampled when
    // it differs from the model rate and skipped when empty.
    if (!sampleRate) {
        audioQueue_.append(samples);
    } else if (!samples.empty()) {
        if (*sampleRate != static_cast<double>(metadata_.sampleRate)) {
            auto converted = converter_->resampleWithAVAudio(std::vector<float>(samples.begin(), samples.end()),
                                                             *sampleRate, static_cast<double>(metadata_.sampleRate));
            audioQueue_.append(converted);
        } else {
            audioQueue_.append(samples);
        }
    }
    // Eager preprocessing turns whole audio chunks into mel frames now; otherwise they wait for
    // the next emitNextChunk or flush.
    if (eagerPreprocessing) processAudioQueueLocked();
}

std::int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& path) {
    // Reading and resampling run before the lock is taken; the returned count is of resampled
    // samples.
    auto samples = converter_->resampleAudioFile(path);
    std::lock_guard g(lock_);
    audioQueue_.append(samples);
    processAudioQueueLocked();
    return static_cast<std::int64_t>(samples.size());
}

void LSEENDFeatureProvider::processAudioQueueLocked() {
    // Nothing happens until a full padded audio chunk is queued. The popped view already includes
    // its left and right context, and the mel is computed with prePadded padding.
    auto view = audioQueue_.popAllChunks();
    if (!view) return;
    auto r = melSpectrogram_->computeFlatTransposed(*view, 0, AudioMelSpectrogram::PaddingMode::prePadded, std::nullopt);
    const std::int64_t frames = r.melLength;
    const std::size_t bands = static_cast<std::size_t>(metadata_.nMels);
    std::vector<float> out(static_cast<std::size_t>(frames) * bands);
    for (std::int64_t f = 0; f < frames; ++f) {
        // Running mean normalization over the whole stream, after scaling each value by a fixed
        // factor. The mean is updated with each frame before subtraction: a first frame v gives
        // mean v and output 0, and a second frame w gives mean (v + w) / 2 and output (w − v) / 2.
        cmnCount_ += 1;
        const float count = static_cast<float>(cmnCount_);
        for (std::size_t b = 0; b < bands; ++b) {
            float v = r.mel[static_cast<std::size_t>(f) * bands + b] * 0.43429446f;
            cmnMean_[b] += (v - cmnMean_[b]) / count;
            out[static_cast<std::size_t>(f) * bands + b] = v - cmnMean_[b];
        }
    }
    melQueue_.append(out);
}

LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
    std::lock_guard g(lock_);
    processAudioQueueLocked();
    // Pending audio is converted first, so a chunk can be emitted even when enqueueing was not
    // eager.
    auto chunk = melQueue_.popNextChunk();
    if (!chunk) return nullptr;
    const auto templateCount = static_cast<std::int64_t>(decoderMaskTemplate_.size());
    const std::int64_t chunkFrames = metadata_.chunkSize;
    // The mask window ends at decoderMaskEnd_, which advances by a chunk and is clamped to the
    // template. With convDelay 2 and chunkSize 4 the template is 0 0 1 1 1 1: the first call takes
    // 0 0 1 1 with warmup 2, and later calls take 1 1 1 1 with warmup 0.
    const std::int64_t end = std::min(templateCount, decoderMaskEnd_ + chunkFrames);
    decoderMaskEnd_ = end;
    std::span<const float> window(decoderMaskTemplate_.data() + (end - chunkFrames), static_cast<std::size_t>(chunkFrames));
    const std::int64_t warmup = std::min(chunkFrames, templateCount - end);
    input_->loadInputs(*chunk, window, warmup);
    // The same input object is returned every time and refilled on the next call, so it must be
    // predicted on before emitting again.
    return input_.get();
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    std::lock_guard g(lock_);
    // After the flush silence, more zeros are added until the unread samples minus the context
    // form a whole number of chunks. With chunk 100, context 30 and 250 unread, (250 − 30) mod 100
    // = 20, so 80 are added and 330 unread hold exactly three chunks.
    audioQueue_.appendZeros(flushSampleCount_);
    const std::int64_t r = std::max<std::int64_t>(audioQueue_.unreadFloats() - audioQueue_.contextFloats, 0) %
                           audioQueue_.chunkFloats;
    if (r > 0) audioQueue_.appendZeros(audioQueue_.chunkFloats - r);
    if (flush) processAudioQueueLocked();
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
    std::lock_guard g(lock_);
    // The model state is deep-copied because predictions overwrite the live state arrays.
    return Snapshot{input_->state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
    std::lock_guard g(lock_);
    // keepingState leaves the model's recurrent state as it is and restores only the queues,
    // statistics and mask position.
    if (!keepingState) input_->setState(std::move(snapshot.state));
    melQueue_ = std::move(snapshot.melQueue);
    audioQueue_ = std::move(snapshot.audioQueue);
    cmnMean_ = std::move(snapshot.cmnMean);
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

// Also returns the mask position to the start, so the next chunks are treated as warmup again.
void LSEENDFeatureProvider::reset() {
    std::lock_guard g(lock_);
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    decoderMaskEnd_ = 0;
    melQueue_.reset();
    audioQueue_.reset();
    input_->resetState();
}

// ---- diarizer

LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig ? *timelineConfig : DiarizerTimelineConfig::defaults(1, 0.1f)) {
    // Without a given configuration the timeline uses one speaker at 0.1 s frames; initialize
    // later replaces both values from the model metadata.
    timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(timelineConfig) {
    initialize(std::move(model));
}

LSEENDDiarizer::LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(LSEENDModel::loadFromHuggingFace(variant, stepSize, std::nullopt, ml::ComputeUnits::cpuOnly),
                     std::move(timelineConfig)) {}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                ml::ComputeUnits computeUnits, const DownloadUtils::ProgressHandler& progressHandler) {
    initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits, progressHandler));
}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
    // The feature provider is built from the metadata before the model is moved; m then refers to
    // the metadata of the model now held in model_.
    auto session = std::make_unique<LSEENDFeatureProvider>(model->metadata());
    const auto& m = model->metadata();
    model_ = std::move(model);
    session_ = std::move(session);
    timelineConfig_.numSpeakers = m.maxSpeakers;
    timelineConfig_.frameDurationSeconds = m.frameDurationSeconds;
    // A new timeline replaces the old one, so shared pointers obtained earlier keep the previous
    // timeline and its speakers.
    timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
    targetSampleRate_ = m.sampleRate;
    modelFrameHz_ = 1.0 / static_cast<double>(m.frameDurationSeconds);
    numSpeakers_ = m.maxSpeakers;
    isAvailable_ = true;
    session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
}

// Reports the timeline's finalized frame count, not the model's fed-frame counter.
std::int64_t LSEENDDiarizer::numFramesProcessed() const { return timeline_->numFinalizedFrames(); }

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    // Empty input returns before the initialization check, so it never throws.
    if (samples.empty()) return;
    if (!session_) throw LSEENDError(LSEENDError::Kind::notInitialized);
    session_->enqueueAudio(samples, sourceSampleRate, true);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::runReadySteps(bool recordFrames,
                                                                    const DiarizerProgressCallback& progress) {
    if (!model_ || !session_) throw LSEENDError(LSEENDError::Kind::notInitialized);
    const auto& m = model_->metadata();
    // S is the number of audio samples behind one chunk, used to report progress as samples done
    // out of samples ready. R is counted before the loop, while emitNextChunk may still convert
    // pending audio into more chunks.
    const std::int64_t S = m.hopLength * m.subsampling * m.chunkSize;
    const std::int64_t R = session_->readyChunks();
    std::vector<float> probs;
    probs.reserve(static_cast<std::size_t>(std::max<std::int64_t>(R, 0) * m.maxSpeakers * m.chunkSize));
    std::int64_t steps = 0;
    while (LSEENDInput* input = session_->emitNextChunk()) {
        if (recordFrames) {
            // When recording, warmup follows the frames fed so far instead of the mask: with
            // convDelay 2 and chunkSize 4 the first step drops 2 frames and later steps drop none.
            // Enrollment passes false, which keeps the mask's warmup and leaves framesFedToModel_
            // unchanged.
            input->warmupFrames = std::max<std::int64_t>(0, std::min(m.chunkSize, m.convDelay - framesFedToModel_));
            framesFedToModel_ += m.chunkSize;
        }
        auto p = model_->predict(*input);
        probs.insert(probs.end(), p.begin(), p.end());
        steps += 1;
        if (progress) progress(steps * S, R * S, steps);
    }
    if (probs.empty()) return std::nullopt;
    // All steps' probabilities go to the timeline in one call, every frame finalized; nothing is
    // added when no step produced frames.
    return timeline_->addPredictions(probs, {});
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() { return runReadySteps(true, {}); }

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
    addAudio(samples, sourceSampleRate);
    return process();
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
    // Runs once: later calls return nothing until reset, initialize or a complete run clears
    // finalized_.
    if (finalized_) return std::nullopt;
    if (!session_) throw LSEENDError(LSEENDError::Kind::notInitialized);
    session_->drainRightContextWithSilence(true);
    auto update = runReadySteps(true, {});
    timeline_->finalize();
    finalized_ = true;
    return update;
}

void LSEENDDiarizer::prepareCompleteLocked(std::optional<bool> keeping) {
    if (!session_ || !model_) throw LSEENDError(LSEENDError::Kind::notInitialized);
    // By default speakers are kept only when the timeline has no segments yet, as right after
    // enrollment, and dropped otherwise.
    const bool keep = keeping.value_or(!timeline_->hasSegments());
    session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    timeline_->reset(keep);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const DiarizerProgressCallback& progress) {
    prepareCompleteLocked(keepingEnrolledSpeakers);
    addAudio(samples, sourceSampleRate);
    // Without finalization the right context is not drained, so the trailing audio stays queued
    // and its frames are not predicted.
    if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
    runReadySteps(true, progress);
    if (finalizeOnCompletion) {
        timeline_->finalize();
        finalized_ = true;
    }
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const DiarizerProgressCallback& progress) {
    // The file is read before anything is reset: one that cannot be read leaves the
    // earlier results as they were.
    if (!session_ || !model_ || !targetSampleRate_) throw LSEENDError(LSEENDError::Kind::notInitialized);
    // The file is resampled straight to the model rate, so the samples are passed on with no
    // source rate.
    const auto samples = AudioConverter(static_cast<double>(*targetSampleRate_)).resampleAudioFile(audioFile);
    return processComplete(samples, std::nullopt, keepingEnrolledSpeakers, finalizeOnCompletion, progress);
}

void LSEENDDiarizer::reset() {
    // Keeps the model and front end but drops the timeline's speakers and segments.
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    timeline_->reset(false);
}

// Releases the model and front end while the timeline object stays as it was; processing calls
// then throw notInitialized until initialize runs again.
void LSEENDDiarizer::cleanup() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    model_.reset();
    session_.reset();
    targetSampleRate_.reset();
    modelFrameHz_.reset();
    numSpeakers_.reset();
    isAvailable_ = false;
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> samples,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> name,
                                                               bool overwritingAssignedSpeakerName) {
    if (!session_) throw LSEENDError(LSEENDError::Kind::notInitialized);
    // Both snapshots are taken before any audio is touched, so a failed enrollment can restore the
    // stream.
    auto frontSnapshot = session_->takeSnapshot();
    auto timelineSnapshot = timeline_->takeSnapshot();
    const std::int64_t framesBefore = framesFedToModel_;
    if (timeline_->hasSegments()) logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");

    // Audio already queued from the stream is first flushed with silence and predicted, so it does
    // not mix into the enrollment scores.
    session_->drainRightContextWithSilence(true);
    runReadySteps(true, {});

    std::set<std::int64_t> avoided;
    // Slots to avoid: every existing speaker when no name is given, otherwise only speakers that
    // already have a name.
    for (const auto& [slot, speaker] : timeline_->speakers())
        if (!name || speaker->name) avoided.insert(slot);

    // The enrollment audio is queued without eager conversion, flushed with silence and predicted
    // without recording frames.
    session_->enqueueAudio(samples, sourceSampleRate, false);
    session_->drainRightContextWithSilence(true);
    auto update = runReadySteps(false, {});

    auto rollback = [&] {
        session_->rollback(std::move(frontSnapshot), false);
        timeline_->rollback(timelineSnapshot, false);
        // The stream is back where it was, its count of fed frames included.
        framesFedToModel_ = framesBefore;
    };
    if (!update || update->finalizedSegments.empty()) {
        rollback();
        return nullptr;
    }
    std::map<std::int64_t, float> scores;
    // A slot's score is activity times segment length, summed over its finalized segments in this
    // update.
    for (const auto& s : update->finalizedSegments)
        scores[s.speakerIndex] += s.activity * static_cast<float>(s.endFrame - s.startFrame);
    std::optional<std::int64_t> chosen;
    // The map visits slots in ascending order. A slot replaces the choice when it is not avoided
    // but the choice is, or when both share avoidance and it scores higher, so ties keep the lower
    // slot: score 3 on avoided slot 0 and score 1 on free slot 2 choose slot 2.
    for (const auto& [slot, score] : scores) {
        if (!chosen) {
            chosen = slot;
            continue;
        }
        const bool inAvoided = avoided.count(slot) != 0, chosenAvoided = avoided.count(*chosen) != 0;
        if (chosenAvoided && !inAvoided) chosen = slot;
        else if (inAvoided == chosenAvoided && score > scores[*chosen]) chosen = slot;
    }
    auto speakers = timeline_->speakers();
    auto it = speakers.find(*chosen);
    // Enrollment fails when the chosen slot has no speaker object, or when the slot is avoided, a
    // name is given and overwriting is not allowed; either way both snapshots are restored.
    if (it == speakers.end() || (avoided.count(*chosen) && name && !overwritingAssignedSpeakerName)) {
        rollback();
        return nullptr;
    }
    // On success the front end is not rolled back, so the model state keeps what it saw of the
    // enrollment audio; the timeline keeps its speakers and drops their segments.
    it->second->rename(name);
    timeline_->reset(true);
    return it->second;
}

}  // namespace sonorin
