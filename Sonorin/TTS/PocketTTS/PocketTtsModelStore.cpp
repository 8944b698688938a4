/*
 * Downloads and loads the PocketTTS model set once per store, then hands out copies of the loaded
 * models, discovered output names, constants and voice data under one mutex. loadIfNeeded must run
 * first. It picks files and compute units from the placement: one state model file with two
 * functions for aneState, or separate cond, flow and decoder models otherwise. Everything is
 * staged in a Loaded value and committed to the members only at the end. Accessors throw
 * modelNotFound for anything not yet loaded or not used by the chosen placement. The Mimi encoder
 * for cloning loads separately, and voices are fetched on first request and cached by name.
 */
#include "Sonorin/TTS/PocketTTS/PocketTtsModelStore.h"

#include <chrono>
#include <cstdio>

#include "Sonorin/Shared/ModelNames.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsResourceDownloader.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsVoiceCloner.h"

namespace sonorin {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::Model;
using platform::ml::ModelConfiguration;

// The staging value for one load: loadIfNeeded fills a Loaded and copies it into the members only
// after every step has succeeded. Fields the placement does not use stay empty.
struct PocketTtsModelStore::Loaded {
    PocketTtsModel cond, flowlm, flowDecoder, mimiDecoder;
    std::optional<PocketTtsStateModels> state;
    std::optional<PocketTtsLayerKeys> condKeys, flowlmKeys;
    std::optional<PocketTtsMimiKeys> mimiKeys;
};

namespace {

// Elapsed seconds since start, with two decimals: 1.234 s becomes "1.23".
std::string seconds(std::chrono::steady_clock::time_point start) {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", s);
    return buffer;
}

// The function name selects one function of a multi-function model file, which is how
// loadStatePipeline loads the same file twice as two models.
ModelConfiguration configuration(ComputeUnits units, std::optional<std::string> function = std::nullopt) {
    ModelConfiguration c;
    c.computeUnits = units;
    c.functionName = std::move(function);
    return c;
}

// Returns a reference into the member. The accessors return by value, so their copy is made before
// their lock is released.
template <class T>
const T& require(const std::optional<T>& value, const char* sentence) {
    if (!value) throw PocketTTSError::modelNotFound(sentence);
    return *value;
}

// The model is tested for truth, so an empty one throws; the result is a copy.
PocketTtsModel require(const PocketTtsModel& model, const char* sentence) {
    if (!model) throw PocketTTSError::modelNotFound(sentence);
    return model;
}

}  // namespace

// Only stores the settings; nothing is downloaded or loaded here.
PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory,
                                         PocketTtsPrecision precision, PocketTtsModelPlacement placement)
    : directory_(std::move(directory)), language_(language), precision_(precision), placement_(placement) {}

// Fills only the state models, the Mimi decoder and its keys. cond, flowlm and flowDecoder stay
// empty and no layer keys are set, so their accessors throw in this placement.
PocketTtsModelStore::Loaded PocketTtsModelStore::loadStatePipeline(const fs::path& languageRoot) const {
    const auto start = std::chrono::steady_clock::now();
    const fs::path file = languageRoot / std::string(ModelNames::PocketTTS::pocketStateFile);
    Loaded loaded;
    loaded.state = PocketTtsStateModels{
        Model::load(file, configuration(ComputeUnits::cpuAndNeuralEngine, "prefill")),
        Model::load(file, configuration(ComputeUnits::cpuAndNeuralEngine, "generate"))};
    logger_.info("Loaded pocket_state.mlmodelc (functions: prefill, generate; computeUnits=cpuAndNeuralEngine)");
    loaded.mimiDecoder = Model::load(languageRoot / std::string(ModelNames::PocketTTS::mimiDecoderFile),
                                     configuration(ComputeUnits::cpuOnly));
    // Key discovery runs right after the decoder loads, so a decoder lacking the audio output or a
    // match for a state input fails the whole load.
    loaded.mimiKeys = PocketTtsMimiKeys::discover(*loaded.mimiDecoder);
    logger_.info("Loaded mimi_decoder.mlmodelc (computeUnits=cpuOnly)");
    logger_.info("PocketTTS state-pipeline models loaded in " + seconds(start) + "s");
    return loaded;
}

void PocketTtsModelStore::loadIfNeeded() {
    // The lock is held for the whole download and load, so a concurrent caller waits and then
    // returns at the early check.
    std::lock_guard lock(mutex_);
    // Each placement fills one of these two, so either one marks a finished load.
    if (condStepModel_ || stateModelsStore_) return;
    const fs::path root =
        PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_, placement_);
    // The root is recorded here, before any model loads; voiceData, repoDir and
    // isMimiEncoderAvailable all read it.
    languageRootDirectory_ = root;
    logger_.info("Loading PocketTTS CoreML models (language=" + std::string(toRaw(language_)) +
                 ", precision=" + std::string(caseName(precision_)) + ")...");
    // Everything is loaded into locals first: a failure at any point stores nothing, so
    // the next call starts again instead of finding a half-loaded store.
    Loaded loaded;
    if (placement_ == PocketTtsModelPlacement::aneState) {
        loaded = loadStatePipeline(root);
    } else {
        const auto start = std::chrono::steady_clock::now();
        // Only the ane placement swaps in ANE files for cond and flowlm and runs flowlm on CPU and
        // Neural Engine. Any other placement reaching this branch uses the precision-dependent
        // flowlm file and all compute units. The flow decoder and Mimi decoder files and units are
        // the same either way.
        const bool ane = placement_ == PocketTtsModelPlacement::ane;
        const struct {
            std::string file;
            ComputeUnits units;
            PocketTtsModel* slot;
        } entries[] = {
            {std::string(ane ? ModelNames::PocketTTS::condPrefillAneFile : ModelNames::PocketTTS::condPrefillFile),
             ComputeUnits::all, &loaded.cond},
            {std::string(ane ? ModelNames::PocketTTS::flowlmStepAneFile : ModelNames::PocketTTS::flowlmStepFile(precision_)),
             ane ? ComputeUnits::cpuAndNeuralEngine : ComputeUnits::all, &loaded.flowlm},
            {std::string(ModelNames::PocketTTS::flowDecoderFusedFile), ComputeUnits::all, &loaded.flowDecoder},
            {std::string(ModelNames::PocketTTS::mimiDecoderFile), ComputeUnits::cpuOnly, &loaded.mimiDecoder},
        };
        // Models load in table order, and the first load that throws aborts, leaving the members
        // untouched.
        for (const auto& e : entries) {
            *e.slot = Model::load(root / e.file, configuration(e.units));
            logger_.info("Loaded " + e.file + " (computeUnits=" + std::to_string(platform::ml::toRaw(e.units)) + ")");
        }
        // The layer count depends on the language. ANE files get fixed names, while the others are
        // discovered by shape, with "cond_prefill" and "flowlm_step" naming the model in errors.
        const int layers = transformerLayers(language_);
        if (ane) {
            loaded.condKeys = PocketTtsLayerKeys::aneKeys(layers, PocketTtsLayerKeys::ModelKind::cond);
            loaded.flowlmKeys = PocketTtsLayerKeys::aneKeys(layers, PocketTtsLayerKeys::ModelKind::flowlm);
        } else {
            loaded.condKeys =
                PocketTtsLayerKeys::discover(*loaded.cond, PocketTtsLayerKeys::ModelKind::cond, layers, "cond_prefill");
            loaded.flowlmKeys = PocketTtsLayerKeys::discover(*loaded.flowlm, PocketTtsLayerKeys::ModelKind::flowlm,
                                                             layers, "flowlm_step");
        }
        loaded.mimiKeys = PocketTtsMimiKeys::discover(*loaded.mimiDecoder);
        logger_.info("All PocketTTS models loaded in " + seconds(start) + "s");
    }
    // Constants load for every placement, after the models, and are shared as an immutable bundle.
    auto constants = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(root));
    logger_.info("PocketTTS constants loaded");

    // The cond model fills both the step and the prefill slots, and its keys fill both key slots.
    // So hasCondPrefill is true after any non-state load and false after aneState.
    condStepModel_ = loaded.cond;
    condPrefillModel_ = loaded.cond;
    flowlmStepModel_ = loaded.flowlm;
    flowDecoderModel_ = loaded.flowDecoder;
    mimiDecoderModel_ = loaded.mimiDecoder;
    stateModelsStore_ = loaded.state;
    condLayerKeys_ = loaded.condKeys;
    condPrefillLayerKeys_ = loaded.condKeys;
    flowlmLayerKeys_ = loaded.flowlmKeys;
    mimiDecoderKeysCache_ = loaded.mimiKeys;
    constantsBundle_ = std::move(constants);
}

PocketTtsStateModels PocketTtsModelStore::stateModels() const {
    std::lock_guard lock(mutex_);
    return require(stateModelsStore_, "PocketTTS state models not loaded");
}
PocketTtsModel PocketTtsModelStore::condStep() const {
    std::lock_guard lock(mutex_);
    return require(condStepModel_, "PocketTTS cond_step model not loaded");
}
PocketTtsModel PocketTtsModelStore::condPrefill() const {
    std::lock_guard lock(mutex_);
    return require(condPrefillModel_, "PocketTTS cond_prefill model not loaded");
}
bool PocketTtsModelStore::hasCondPrefill() const {
    std::lock_guard lock(mutex_);
    return condPrefillModel_ != nullptr;
}
// Unlike condStepLayerKeys, this returns an empty optional instead of throwing when nothing was
// discovered, as after an aneState load.
std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return condPrefillLayerKeys_;
}
PocketTtsModel PocketTtsModelStore::flowlmStep() const {
    std::lock_guard lock(mutex_);
    return require(flowlmStepModel_, "PocketTTS flowlm_step model not loaded");
}
PocketTtsModel PocketTtsModelStore::flowDecoder() const {
    std::lock_guard lock(mutex_);
    return require(flowDecoderModel_, "PocketTTS flow_decoder model not loaded");
}
PocketTtsModel PocketTtsModelStore::mimiDecoder() const {
    std::lock_guard lock(mutex_);
    return require(mimiDecoderModel_, "PocketTTS mimi_decoder model not loaded");
}
// Hands out shared ownership of the one bundle rather than a copy.
std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    std::lock_guard lock(mutex_);
    if (!constantsBundle_) throw PocketTTSError::modelNotFound("PocketTTS constants not loaded");
    return constantsBundle_;
}
PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return require(condLayerKeys_, "PocketTTS cond_step layer keys not discovered");
}
PocketTtsLayerKeys PocketTtsModelStore::flowLMStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return require(flowlmLayerKeys_, "PocketTTS flowlm_step layer keys not discovered");
}
PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
    std::lock_guard lock(mutex_);
    return require(mimiDecoderKeysCache_, "PocketTTS mimi_decoder keys not discovered");
}
fs::path PocketTtsModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    return require(languageRootDirectory_, "PocketTTS repository not loaded");
}

// Voices are cached by name. The first request for a name calls ensureVoice with the lock held,
// which may download and blocks every other accessor meanwhile. A failing fetch caches nothing, so
// the next call tries again.
PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
    std::lock_guard lock(mutex_);
    if (auto it = voiceCache_.find(voice); it != voiceCache_.end()) return it->second;
    const fs::path root = require(languageRootDirectory_, "PocketTTS repository not loaded");
    auto data = PocketTtsResourceDownloader::ensureVoice(voice, language_, root);
    voiceCache_.emplace(voice, data);
    return data;
}

// Independent of loadIfNeeded: the encoder is resolved from the configured directory rather than
// the language root, and runs on CPU and GPU. Repeated calls return at once when it is loaded.
void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
    std::lock_guard lock(mutex_);
    if (mimiEncoderModel_) return;
    const fs::path encoder = PocketTtsResourceDownloader::ensureMimiEncoder(directory_);
    logger_.info("Loading Mimi encoder for voice cloning...");
    const auto start = std::chrono::steady_clock::now();
    mimiEncoderModel_ = Model::load(encoder, configuration(ComputeUnits::cpuAndGPU));
    logger_.info("Mimi encoder loaded in " + seconds(start) + "s");
}

PocketTtsModel PocketTtsModelStore::mimiEncoder() const {
    std::lock_guard lock(mutex_);
    return require(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

// False until loadIfNeeded has recorded the root. The encoder is looked for two folder levels
// above that root, and a filesystem error counts as not available.
bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    std::lock_guard lock(mutex_);
    if (!languageRootDirectory_) return false;
    std::error_code ec;
    return fs::exists(languageRootDirectory_->parent_path().parent_path() /
                          std::string(ModelNames::PocketTTS::mimiEncoderFile),
                      ec);
}

// The encoder is copied out under the lock, so reading the audio and encoding it run without
// holding the store's mutex.
PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) const {
    const auto encoder = mimiEncoder();
    return PocketTtsVoiceCloner::cloneVoice(PocketTtsVoiceCloner::loadAudio(audioFile), *encoder);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const std::vector<float>& samples) const {
    const auto encoder = mimiEncoder();
    return PocketTtsVoiceCloner::cloneVoice(samples, *encoder);
}

}  // namespace sonorin
