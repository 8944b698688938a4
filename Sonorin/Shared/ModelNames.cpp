/*
 * Lists, for each model repository, the file and bundle names a download must produce before
 * loading, and builds the Sortformer configuration presets. Fixed sets are function-local statics
 * returned by reference; sets that depend on a precision, variant or language are built per call
 * and returned by value. getRequiredModelNames dispatches on the repository and reads the optional
 * variant string in a different way for each one. Sortformer per-variant settings live in one
 * table that both the name functions and SortformerConfig::preset index by enum value.
 */
#include "Sonorin/Shared/ModelNames.h"

#include <algorithm>

#include "Sonorin/Shared/Internal.h"

namespace sonorin::ModelNames {

namespace {
// Copies a string_view constant into a std::string for building name sets.
std::string s(std::string_view v) { return std::string(v); }
}  // namespace

// Sets shared for the life of the process are built once (thread-safe static init).

namespace ASR {
const NameSet& requiredModels() {
    static const NameSet set{s(preprocessorFile), s(encoderFile), s(decoderFile), s(jointFile)};
    return set;
}
// Same as requiredModels but without the separate encoder bundle; getRequiredModelNames uses it
// for parakeetTdtCtc110m.
const NameSet& requiredModelsFused() {
    static const NameSet set{s(preprocessorFile), s(decoderFile), s(jointFile)};
    return set;
}
// Built per call because the encoder bundle depends on precision; V3 also uses its own joint
// bundle.
NameSet requiredModelsV3(ParakeetEncoderPrecision precision) {
    return {s(preprocessorFile), s(encoderFileName(precision)), s(decoderFile), s(jointV3File)};
}
// The repository argument is ignored, so every repository gets the same vocabulary file.
std::string_view vocabulary(Repo) { return vocabularyFile; }
}  // namespace ASR

namespace CTC {
const NameSet& requiredModels() {
    static const NameSet set{s(melSpectrogramPath), s(audioEncoderPath)};
    return set;
}
}  // namespace CTC

namespace TDTJa {
const NameSet& requiredModels() {
    static const NameSet set{s(preprocessorFile), s(encoderFile), s(decoderFile), s(jointFile)};
    return set;
}
}  // namespace TDTJa

namespace SenseVoice {
const NameSet& requiredModels() {
    static const NameSet set{s(preprocessorFile), s(encoderFile)};
    return set;
}
// Only the exact strings "int8" and "fp32" choose another encoder; nullopt or any other text,
// including "INT8", keeps the default encoder.
NameSet requiredModels(const std::optional<std::string>& precision) {
    std::string_view enc = encoderFile;
    if (precision == "int8") enc = encoderInt8File;
    else if (precision == "fp32") enc = encoderFp32File;
    return {s(preprocessorFile), s(enc)};
}
}  // namespace SenseVoice

namespace ParaformerZh {
const NameSet& requiredModels() {
    // Both the full and the int8 encoder and decoder are required, so a download fetches both
    // precisions.
    static const NameSet set{s(preprocessorFile), s(encoderFile), s(encoderInt8File),
                             s(cifAlphasFile),    s(decoderFile), s(decoderInt8File)};
    return set;
}
}  // namespace ParaformerZh

namespace VAD {
const NameSet& requiredModels() {
    static const NameSet set{s(sileroVadFile)};
    return set;
}
}  // namespace VAD

namespace ParakeetEOU {
const NameSet& requiredModels() {
    static const NameSet set{s(encoderFile), s(decoderFile), s(jointFile), s(vocab)};
    return set;
}
}  // namespace ParakeetEOU

namespace NemotronStreaming {
const NameSet& requiredModels() {
    static const NameSet set{s(preprocessorFile),    s(encoderInt8File), s(decoderFile), s(jointFile),
                             s(decoderJointFile), s(tokenizer),       s(metadata)};
    return set;
}
}  // namespace NemotronStreaming

namespace ParakeetUnified {
// Any precision other than int8 gives the fp16 file, here and in offlineEncoderFile.
std::string_view streamingEncoderFile(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::int8 ? streamingEncoderInt8File : streamingEncoderFp16File;
}
std::string_view offlineEncoderFile(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File : offlineEncoderFp16File;
}
// Without a variant, the streaming int8 encoder is used. Otherwise a trailing "fp16" picks fp16
// (else int8) and a leading "offline" picks the offline encoder (else streaming): "offline-fp16"
// gives the offline fp16 file, and "streaming" gives the streaming int8 file.
NameSet requiredModels(const std::optional<std::string>& variant) {
    std::string_view enc = streamingEncoderInt8File;
    if (variant) {
        auto precision = internal::endsWith(*variant, "fp16") ? UnifiedEncoderPrecision::fp16
                                                               : UnifiedEncoderPrecision::int8;
        enc = internal::startsWith(*variant, "offline") ? offlineEncoderFile(precision)
                                                        : streamingEncoderFile(precision);
    }
    return {s(preprocessorFile), s(enc), s(decoderFile), s(jointDecisionFile), s(vocab), s(metadata)};
}
}  // namespace ParakeetUnified

namespace Diarizer {
const NameSet& requiredModels() {
    static const NameSet set{s(segmentationFile), s(embeddingFile)};
    return set;
}
}  // namespace Diarizer

namespace OfflineDiarizer {
const NameSet& requiredModels() {
    static const NameSet set{s(segmentationFile), s(fbankFile), s(embeddingFile), s(pldaRhoFile), s(pldaParameters)};
    return set;
}
}  // namespace OfflineDiarizer

namespace Sortformer {
namespace {
// Holds chunkLen, chunkRightContext, fifoLen and spkcacheUpdatePeriod for each variant;
// SortformerConfig::preset copies them into configs.
struct VariantRow {
    Variant variant;
    std::string_view name;
    int chunkLen, chunkRightContext, fifoLen, spkcacheUpdatePeriod;
};
// Rows must follow the Variant enum order because sortformerRow indexes by enum value; allVariants
// lists the same order.
constexpr VariantRow kVariants[] = {
    {Variant::fastV2, "Sortformer_v2", 6, 7, 40, 31},
    {Variant::fastV2_1, "Sortformer_v2.1", 6, 7, 40, 31},
    {Variant::balancedV2, "SortformerNvidiaLow_v2", 6, 7, 188, 144},
    {Variant::balancedV2_1, "SortformerNvidiaLow_v2.1", 6, 7, 188, 144},
    {Variant::highContextV2, "SortformerNvidiaHigh_v2", 340, 40, 40, 340},
    {Variant::highContextV2_1, "SortformerNvidiaHigh_v2.1", 340, 40, 40, 340},
};
const VariantRow& sortformerRow(Variant v) { return kVariants[static_cast<int>(v)]; }
}  // namespace

const std::array<Variant, 6>& allVariants() {
    static const std::array<Variant, 6> all = {Variant::fastV2,       Variant::fastV2_1,      Variant::balancedV2,
                                               Variant::balancedV2_1, Variant::highContextV2, Variant::highContextV2_1};
    return all;
}
std::string_view name(Variant variant) { return sortformerRow(variant).name; }
// Appends the compiled-bundle extension; for example, fastV2_1 gives "Sortformer_v2.1.mlmodelc".
std::string fileName(Variant variant) { return s(sortformerRow(variant).name) + ".mlmodelc"; }

SortformerConfig defaultConfiguration(Variant variant) { return SortformerConfig::preset(variant); }

// Checks only the frames per chunk, the FIFO length and a speaker-cache length of exactly 188, so
// thresholds and the update period may differ. With fastV2, chunkLen 7, left 1 and right 6 give
// (7+1+6) × subsamplingFactor, the same as the preset's (6+1+7), so that config is compatible.
bool isCompatible(Variant variant, const SortformerConfig& config) {
    const SortformerConfig d = defaultConfiguration(variant);
    return config.chunkMelFrames() == d.chunkMelFrames() && config.fifoLen == d.fifoLen && config.spkcacheLen == 188;
}

std::string bundle(Variant variant) { return fileName(variant); }

// Returns nullopt when the config names no variant, which make() allows.
std::optional<std::string> bundle(const SortformerConfig& config) {
    if (!config.modelVariant) return std::nullopt;
    return fileName(*config.modelVariant);
}

// Holds all six bundles, so a fetch with no variant downloads every Sortformer model.
const NameSet& requiredModels() {
    static const NameSet set = [] {
        NameSet out;
        for (auto v : allVariants()) out.insert(fileName(v));
        return out;
    }();
    return set;
}
}  // namespace Sortformer

namespace LSEEND {
const std::array<Variant, 4>& allVariants() {
    static const std::array<Variant, 4> all = {Variant::ami, Variant::callhome, Variant::dihard2, Variant::dihard3};
    return all;
}
const std::array<StepSize, 5>& allStepSizes() {
    static const std::array<StepSize, 5> all = {StepSize::step100ms, StepSize::step200ms, StepSize::step300ms,
                                                StepSize::step400ms, StepSize::step500ms};
    return all;
}
// The return after the switch covers values outside the enumerators and gives the dihard3 name;
// repo below does the same.
std::string_view name(Variant variant) {
    switch (variant) {
        case Variant::ami: return "ls_eend_ami";
        case Variant::callhome: return "ls_eend_ch";
        case Variant::dihard2: return "ls_eend_dih2";
        case Variant::dihard3: return "ls_eend_dih3";
    }
    return "ls_eend_dih3";
}
std::string_view description(Variant variant) { return name(variant); }
Repo repo(Variant variant) {
    switch (variant) {
        case Variant::ami: return Repo::lseendAmi;
        case Variant::callhome: return Repo::lseendCallHome;
        case Variant::dihard2: return Repo::lseendDihard2;
        case Variant::dihard3: return Repo::lseendDihard3;
    }
    return Repo::lseendDihard3;
}
int toRaw(StepSize step) { return static_cast<int>(step); }
// Accepts 1 through 5. description indexes names by raw value minus one, so step100ms must map to
// 1 and step500ms to 5.
std::optional<StepSize> stepSizeFromRaw(int raw) {
    if (raw < 1 || raw > 5) return std::nullopt;
    return static_cast<StepSize>(raw);
}
std::string_view description(StepSize step) {
    static constexpr std::string_view names[] = {"100ms", "200ms", "300ms", "400ms", "500ms"};
    return names[toRaw(step) - 1];
}
std::string name(Variant variant, StepSize step) { return s(name(variant)) + "_" + s(description(step)); }
// Each step size has its own subfolder: ami with step100ms gives
// "100ms/ls_eend_ami_100ms.mlmodelc".
std::string fileName(Variant variant, StepSize step) {
    return s(description(step)) + "/" + name(variant, step) + ".mlmodelc";
}
std::vector<std::string> bundle(Variant variant, StepSize step) { return {fileName(variant, step)}; }
const std::vector<std::string>& defaultBundle() {
    static const std::vector<std::string> b = bundle(defaultVariant, defaultStep);
    return b;
}
// Covers every variant with every step size, 4 × 5 = 20 bundle paths.
const NameSet& requiredModels() {
    static const NameSet set = [] {
        NameSet out;
        for (auto v : allVariants())
            for (auto st : allStepSizes()) out.insert(fileName(v, st));
        return out;
    }();
    return set;
}
}  // namespace LSEEND

namespace CohereTranscribe {
const NameSet& requiredModels() {
    static const NameSet set{s(encoderCompiledFile), s(decoderCacheExternalV2CompiledFile), s(vocab)};
    return set;
}
// Differs from requiredModels only in using the older cache-external decoder bundle.
const NameSet& requiredModelsLegacy() {
    static const NameSet set{s(encoderCompiledFile), s(decoderCacheExternalCompiledFile), s(vocab)};
    return set;
}
}  // namespace CohereTranscribe

namespace G2P {
const NameSet& requiredModels() {
    static const NameSet set{s(encoderFile), s(decoderFile), s(vocabularyFile)};
    return set;
}
}  // namespace G2P

namespace MultilingualG2P {
const NameSet& requiredModels() {
    static const NameSet set{s(encoderFile), s(decoderFile)};
    return set;
}
}  // namespace MultilingualG2P

namespace KokoroAne {
// The seven compiled models shared by the default, Zh and Ja sets below, each of which copies this
// set and adds its vocabulary and voice, plus a g2pw model for Zh.
const NameSet& requiredCoreMLModels() {
    static const NameSet set{s(albert), s(postAlbert), s(alignment), s(prosody), s(noise), s(vocoder), s(tail)};
    return set;
}
NameSet requiredModels() {
    NameSet out = requiredCoreMLModels();
    out.insert(s(vocab));
    out.insert(s(defaultVoiceFile));
    return out;
}
NameSet requiredModelsZh() {
    NameSet out = requiredCoreMLModels();
    out.insert(s(vocab));
    out.insert(s(defaultVoiceFileZh));
    out.insert(s(g2pwModelZh));
    return out;
}
NameSet requiredModelsJa() {
    NameSet out = requiredCoreMLModels();
    out.insert(s(vocab));
    out.insert(s(defaultVoiceFileJa));
    return out;
}
}  // namespace KokoroAne

namespace StyleTTS2 {
const NameSet& requiredModels() {
    static const NameSet set{s(textEncoderFile),       s(bertFile),           s(refEncoderFile),
                             s(fusedDiffusionSamplerFile), s(durationPredictorFile), s(fusedF0nHarSourceFile),
                             s(decoderPreFile),        s(decoderUpsampleFile)};
    return set;
}
// Adds the 64, 128 and 256 bert and diffusion-sampler buckets to requiredModels.
const NameSet& allModels() {
    static const NameSet set = [] {
        NameSet out = requiredModels();
        for (auto n : {bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                       fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File})
            out.insert(s(n));
        return out;
    }();
    return set;
}
// Only 64, 128 and 256 have buckets; any other t gives an empty set.
NameSet bucketModels(int t) {
    switch (t) {
        case 64: return {s(bertT64File), s(fusedDiffusionSamplerT64File)};
        case 128: return {s(bertT128File), s(fusedDiffusionSamplerT128File)};
        case 256: return {s(bertT256File), s(fusedDiffusionSamplerT256File)};
        default: return {};
    }
}
}  // namespace StyleTTS2

namespace Supertonic3 {
const NameSet& requiredModels() {
    static const NameSet set{s(textEncoderFile), s(durationPredictorFile), vectorEstimatorFile(), s(vocoderFile)};
    return set;
}
// Holds the models that every vector-estimator choice shares; requiredFiles(veVariant) adds one or
// more estimator files to them.
const NameSet& sharedModelFiles() {
    static const NameSet set{s(textEncoderFile), s(durationPredictorFile), s(vocoderFile)};
    return set;
}
const NameSet& companionFiles() {
    static const NameSet set{s(configFile), s(unicodeIndexerFile)};
    return set;
}
const NameSet& requiredFiles() {
    static const NameSet set = [] {
        NameSet out = requiredModels();
        out.insert(companionFiles().begin(), companionFiles().end());
        return out;
    }();
    return set;
}
// Appends "_L<bucket>" before "_<suffix>": suffix "int8" with bucket 64 gives vectorEstimator +
// "_L64_int8".
std::string vectorEstimatorName(const std::optional<std::string>& precisionSuffix, std::optional<int> bucket) {
    std::string n = s(vectorEstimator);
    if (bucket) n += "_L" + std::to_string(*bucket);
    if (precisionSuffix) n += "_" + *precisionSuffix;
    return n;
}
std::string vectorEstimatorFile(const std::optional<std::string>& precisionSuffix, std::optional<int> bucket) {
    std::string file = vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
    // Any suffix or bucket places the bundle in variantsSubdir, while the plain estimator stays at
    // the top level.
    if (precisionSuffix || bucket) return s(variantsSubdir) + "/" + file;
    return file;
}
NameSet requiredFiles(const std::optional<std::string>& veVariant) {
    NameSet out = sharedModelFiles();
    out.insert(companionFiles().begin(), companionFiles().end());
    // substr(4) strips the "dyn-" or "ane-" prefix. "dyn-X" adds one VectorEstimator_X bundle in
    // variantsSubdir, "ane-X" adds one bundle per aneBuckets entry with suffix X, and anything
    // else, or nullopt, adds the plain estimator.
    if (veVariant && internal::startsWith(*veVariant, "dyn-")) {
        out.insert(s(variantsSubdir) + "/VectorEstimator_" + veVariant->substr(4) + ".mlmodelc");
    } else if (veVariant && internal::startsWith(*veVariant, "ane-")) {
        std::string suffix = veVariant->substr(4);
        for (int b : aneBuckets) out.insert(vectorEstimatorFile(suffix, b));
    } else {
        out.insert(vectorEstimatorFile());
    }
    return out;
}
}  // namespace Supertonic3

namespace PocketTTS {
std::string_view flowlmStepFile(PocketTtsPrecision precision) {
    // fp16 uses a fixed name, and every other precision uses flowlmStepV2File.
    return precision == PocketTtsPrecision::fp16 ? "flowlm_step.mlmodelc" : flowlmStepV2File;
}
// Precision matters only for gpu placement. ane uses its own prefill and step bundles, and
// aneState replaces prefill, step and flow decoder with a single state bundle. Values outside the
// three placements give an empty set.
NameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
    switch (placement) {
        case PocketTtsModelPlacement::gpu:
            return {s(condPrefillFile), s(flowlmStepFile(precision)), s(flowDecoderFusedFile), s(mimiDecoderFile),
                    s(constantsBinDir)};
        case PocketTtsModelPlacement::ane:
            return {s(condPrefillAneFile), s(flowlmStepAneFile), s(flowDecoderFusedFile), s(mimiDecoderFile),
                    s(constantsBinDir)};
        case PocketTtsModelPlacement::aneState:
            return {s(pocketStateFile), s(mimiDecoderFile), s(constantsBinDir)};
    }
    return {};
}
NameSet requiredModels(PocketTtsPrecision precision) {
    return requiredModels(precision, PocketTtsModelPlacement::gpu);
}
// Gives the same set as gpu placement with flowlmStepFile's default precision.
const NameSet& requiredModels() {
    static const NameSet set{s(condPrefillFile), s(flowlmStepFile()), s(flowDecoderFusedFile), s(mimiDecoderFile),
                             s(constantsBinDir)};
    return set;
}
}  // namespace PocketTTS

// The variant string means something different for each repository, and most ignore it. Values
// outside the listed repositories give an empty set.
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
    switch (repo) {
        case Repo::vad: return VAD::requiredModels();
        case Repo::parakeetV3:
            // "int4" selects the int4 encoder; nullopt or any other text gives int8.
            return ASR::requiredModelsV3(variant == "int4" ? ParakeetEncoderPrecision::int4
                                                           : ParakeetEncoderPrecision::int8);
        case Repo::parakeetV2: return ASR::requiredModels();
        case Repo::parakeetCtc110m:
        case Repo::parakeetCtc06b: return CTC::requiredModels();
        case Repo::senseVoiceSmall: return SenseVoice::requiredModels(variant);
        case Repo::paraformerLargeZh: return ParaformerZh::requiredModels();
        case Repo::parakeetJa: return TDTJa::requiredModels();
        case Repo::parakeetEou160:
        case Repo::parakeetEou320:
        case Repo::parakeetEou1280: return ParakeetEOU::requiredModels();
        case Repo::nemotronStreaming2240:
        case Repo::nemotronStreaming1120:
        case Repo::nemotronStreaming560: return NemotronStreaming::requiredModels();
        case Repo::parakeetUnified: return ParakeetUnified::requiredModels(variant);
        case Repo::nemotronMultilingual:
            return {"preprocessor.mlmodelc",         "encoder.mlmodelc",
                    "decoder.mlmodelc",              "joint.mlmodelc",
                    "decoder_joint.mlmodelc",        "decoder_joint_noencproj.mlmodelc",
                    "joint_noencproj_batched.mlmodelc"};
        case Repo::diarizer:
            // Only the exact text "offline" selects the offline diarizer set.
            return variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
        // The kokoro repository needs only the G2P models.
        case Repo::kokoro: return G2P::requiredModels();
        case Repo::kokoroAne: return KokoroAne::requiredModels();
        case Repo::kokoroAneZh: return KokoroAne::requiredModelsZh();
        case Repo::kokoroAneJa: return KokoroAne::requiredModelsJa();
        case Repo::sortformer:
            if (!variant) return Sortformer::requiredModels();
            // The variant is used verbatim as one bundle name with its extension included, for
            // example "Sortformer_v2.1.mlmodelc".
            return {*variant};
        case Repo::lseendAmi:
        case Repo::lseendCallHome:
        case Repo::lseendDihard2:
        case Repo::lseendDihard3:
            if (!variant) return LSEEND::requiredModels();
            // Unlike Sortformer, ".mlmodelc" is appended here: "100ms/ls_eend_ami_100ms" becomes
            // "100ms/ls_eend_ami_100ms.mlmodelc".
            return {*variant + ".mlmodelc"};
        case Repo::pocketTts: return PocketTTS::requiredModels();
        case Repo::multilingualG2p: return MultilingualG2P::requiredModels();
        case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused();
        case Repo::cohereTranscribeCoreml: return CohereTranscribe::requiredModels();
        case Repo::styletts2:
            // Unrecognised variants, and nullopt, fall back to the required set without buckets.
            if (variant == "all") return StyleTTS2::allModels();
            if (variant == "t64") return StyleTTS2::bucketModels(64);
            if (variant == "t128") return StyleTTS2::bucketModels(128);
            if (variant == "t256") return StyleTTS2::bucketModels(256);
            return StyleTTS2::requiredModels();
        case Repo::supertonic3: return Supertonic3::requiredFiles(variant);
    }
    return {};
}

}  // namespace sonorin::ModelNames

namespace sonorin {

// Every setting a preset or the initialiser does not name keeps its declared default.
SortformerConfig SortformerConfig::preset(ModelNames::Sortformer::Variant variant) {
    // The row supplies four settings. Left context is 1, the speaker cache 188 and silence frames
    // per speaker 3 for every variant, which is why the namespace-level isCompatible can require
    // 188.
    const auto& r = ModelNames::Sortformer::sortformerRow(variant);
    SortformerConfig c;
    c.modelVariant = variant;
    c.chunkLen = r.chunkLen;
    c.chunkLeftContext = 1;
    c.chunkRightContext = r.chunkRightContext;
    c.fifoLen = r.fifoLen;
    c.spkcacheLen = 188;
    c.spkcacheUpdatePeriod = r.spkcacheUpdatePeriod;
    c.spkcacheSilFramesPerSpk = 3;
    return c;
}
SortformerConfig SortformerConfig::defaults() { return fastV2_1(); }
SortformerConfig SortformerConfig::fastV2() { return preset(ModelNames::Sortformer::Variant::fastV2); }
SortformerConfig SortformerConfig::fastV2_1() { return preset(ModelNames::Sortformer::Variant::fastV2_1); }
SortformerConfig SortformerConfig::balancedV2() { return preset(ModelNames::Sortformer::Variant::balancedV2); }
SortformerConfig SortformerConfig::balancedV2_1() { return preset(ModelNames::Sortformer::Variant::balancedV2_1); }
SortformerConfig SortformerConfig::highContextV2() { return preset(ModelNames::Sortformer::Variant::highContextV2); }
SortformerConfig SortformerConfig::highContextV2_1() {
    return preset(ModelNames::Sortformer::Variant::highContextV2_1);
}

// Applies the arguments directly except for the three clamps below; contexts, fifoLen and the
// thresholds pass through unchanged.
SortformerConfig SortformerConfig::make(std::optional<ModelNames::Sortformer::Variant> modelVariant, int chunkLen,
                                        int chunkLeftContext, int chunkRightContext, int fifoLen, int spkcacheLen,
                                        int spkcacheUpdatePeriod, float silenceThreshold, int spkcacheSilFramesPerSpk,
                                        float predScoreThreshold, float scoresBoostLatest, float strongBoostRate,
                                        float weakBoostRate, float minPosScoresRate, bool debugMode) {
    SortformerConfig c;
    c.modelVariant = modelVariant;
    // A chunk length below 1 becomes 1, and the update-period clamp reads this clamped value.
    c.chunkLen = std::max(chunkLen, 1);
    c.chunkLeftContext = chunkLeftContext;
    c.chunkRightContext = chunkRightContext;
    c.fifoLen = fifoLen;
    c.spkcacheSilFramesPerSpk = spkcacheSilFramesPerSpk;
    // The speaker cache holds at least (silence frames per speaker + 1) × 4 entries, so with 3
    // silence frames the minimum is 16.
    c.spkcacheLen = std::max(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * 4);
    // Clamps the period to [chunkLen, fifoLen + chunkLen], with the lower bound winning if the two
    // cross: chunkLen 6, fifoLen 40 and period 100 give 46, and period 2 gives 6.
    c.spkcacheUpdatePeriod = std::max(c.chunkLen, std::min(spkcacheUpdatePeriod, fifoLen + c.chunkLen));
    c.silenceThreshold = silenceThreshold;
    c.predScoreThreshold = predScoreThreshold;
    c.scoresBoostLatest = scoresBoostLatest;
    c.strongBoostRate = strongBoostRate;
    c.weakBoostRate = weakBoostRate;
    c.minPosScoresRate = minPosScoresRate;
    c.debugMode = debugMode;
    return c;
}

// Seconds per output frame: subsamplingFactor mel hops of melStride samples each, at sampleRate.
float SortformerConfig::frameDurationSeconds() const {
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
}
// Adds both contexts to the chunk, scales by subsamplingFactor and computes in 64-bit; the fastV2
// preset gives 14 × subsamplingFactor.
std::int64_t SortformerConfig::chunkMelFrames() const {
    return (static_cast<std::int64_t>(chunkLen) + chunkLeftContext + chunkRightContext) * subsamplingFactor;
}
// The chunk without its left and right context.
std::int64_t SortformerConfig::coreFrames() const { return static_cast<std::int64_t>(chunkLen) * subsamplingFactor; }
// Unlike the namespace-level isCompatible, which fixes the speaker cache at 188, this compares all
// three values with the other config.
bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
    return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen;
}

}  // namespace sonorin
