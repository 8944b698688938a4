/*
 * Declares the file names of each model family, one namespace per family, together with the
 * SortformerConfig settings the Sortformer lookups take. Most families pair a base name with a
 * compiled-folder name that appends ".mlmodelc". Their requiredModels functions give the NameSet a
 * family needs before it can load. Some of these sets are fixed and returned by const reference;
 * others are built from a precision, variant, placement or bucket argument. getRequiredModelNames
 * maps a repository, and optionally a variant string, to the set the download service fetches.
 */
#pragma once
// File names of every model family: compiled models (".mlmodelc" folders), companion
// files, the sets that must be present before a family can load, and the set the
// download service fetches for each repository.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Sonorin/Shared/Repo.h"

namespace sonorin {

using NameSet = std::set<std::string>;

// Encoder precision of the unified Parakeet recogniser.
enum class UnifiedEncoderPrecision { int8, fp16 };
// Precision of the PocketTTS models.
enum class PocketTtsPrecision { fp16, int8 };
// Where the PocketTTS models run.
enum class PocketTtsModelPlacement { gpu, ane, aneState };

namespace ModelNames::Sortformer {
// Each enumerator has a SortformerConfig factory of the same name. Sortformer::allVariants is
// typed as an array of exactly six, so adding a variant also means resizing that array type.
enum class Variant { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1 };
}

// Settings of the Sortformer streaming diarizer. The fixed values are constants of the
// type: no configuration can change them.
struct SortformerConfig {
    // make always leaves this empty. The defaulted operator== compares it, so two configs with
    // equal numbers but different variants are unequal, while isCompatible does not look at it.
    std::optional<ModelNames::Sortformer::Variant> modelVariant;
    // Static constexpr members are not stored in the object, so operator== never compares them and
    // no instance can hold another value.
    static constexpr int numSpeakers = 4;
    static constexpr int preEncoderDims = 512;
    static constexpr int subsamplingFactor = 8;
    // These counts are in subsampled frames. With the defaults a full chunk is (1 + 6 + 7) × 8 =
    // 112 mel frames, and its core is 6 × 8 = 48.
    int chunkLen = 6;
    int chunkLeftContext = 1;
    int chunkRightContext = 7;
    // fifoLen also sets the upper bound for spkcacheUpdatePeriod in make. With the defaults the
    // period must lie in [6, 46], so 31 is kept unchanged.
    int fifoLen = 40;
    // With the default 3 silence frames per speaker, make raises any spkcacheLen below (3 + 1) × 4
    // = 16 to 16. The default of 188 is well above that floor.
    int spkcacheLen = 188;
    int spkcacheUpdatePeriod = 31;
    int spkcacheSilFramesPerSpk = 3;
    bool debugMode = false;
    static constexpr int sampleRate = 16000;
    // At 16000 Hz a 400-sample window spans 25 ms and a 160-sample stride 10 ms. One subsampled
    // frame is therefore 8 strides, or 80 ms.
    static constexpr int melWindow = 400;
    static constexpr int melStride = 160;
    static constexpr int melFeatures = 128;
    float silenceThreshold = 0.2f;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    static constexpr int maxIndex = 99999;
    bool operator==(const SortformerConfig&) const = default;

    // The explicit initialiser: takes the settable fields and normalises them, chunkLen to
    // at least 1, spkcacheLen to at least (spkcacheSilFramesPerSpk + 1) × 4 and
    // spkcacheUpdatePeriod into [chunkLen, fifoLen + chunkLen]. The fixed fields keep their
    // constants; the result has no model variant.
    static SortformerConfig make(std::optional<ModelNames::Sortformer::Variant> modelVariant, int chunkLen = 6,
                                 int chunkLeftContext = 1, int chunkRightContext = 7, int fifoLen = 40,
                                 int spkcacheLen = 188, int spkcacheUpdatePeriod = 31, float silenceThreshold = 0.2f,
                                 int spkcacheSilFramesPerSpk = 3, float predScoreThreshold = 0.25f,
                                 float scoresBoostLatest = 0.05f, float strongBoostRate = 0.75f,
                                 float weakBoostRate = 1.5f, float minPosScoresRate = 0.5f, bool debugMode = false);

    // The presets, one per published model; `defaults()` is the default one, equal to
    // `fastV2_1()` in every field.
    static SortformerConfig preset(ModelNames::Sortformer::Variant variant);
    // fastV2_1 is also ModelNames::Sortformer::defaultVariant. If either default changes,
    // defaults(), preset(defaultVariant) and defaultConfiguration(defaultVariant) need to change
    // together.
    static SortformerConfig defaults();
    // preset returns the factory named like its variant, so each new Variant needs an enumerator
    // and a factory here.
    static SortformerConfig fastV2();
    static SortformerConfig fastV2_1();
    static SortformerConfig balancedV2();
    static SortformerConfig balancedV2_1();
    static SortformerConfig highContextV2();
    static SortformerConfig highContextV2_1();

    // subsamplingFactor × melStride / sampleRate in 32-bit floats: 0.08 s.
    float frameDurationSeconds() const;
    // Mel frames of one full chunk (left context, core and right context): the time
    // dimension of the model's "chunk" input.
    std::int64_t chunkMelFrames() const;
    // Mel frames of one chunk core.
    std::int64_t coreFrames() const;
    // Equal chunkMelFrames, fifoLen and spkcacheLen: one compiled model serves both.
    bool isCompatible(const SortformerConfig& other) const;
};

namespace ModelNames {

namespace ASR {
// Each base name pairs with the *File constant below it, which adds ".mlmodelc". vocabularyFile is
// a plain JSON file rather than a compiled model.
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view ctcHead = "CtcHead";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
// encoderInt4File and jointV3File have no base-name constants; only their folder names are given.
inline constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
inline constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
// The version 2 set.
const NameSet& requiredModels();
// Without an encoder file: the set of the fused TDT-CTC model.
const NameSet& requiredModelsFused();
// This set is built afresh on each call from the precision argument. The two sets above come back
// by const reference, so a caller must copy them before changing anything.
NameSet requiredModelsV3(ParakeetEncoderPrecision precision);
// "parakeet_vocab.json" for every repository.
std::string_view vocabulary(Repo repo);
}  // namespace ASR

namespace CTC {
// This family names its folders *Path rather than *File, but the strings follow the same name plus
// ".mlmodelc" rule. Its vocabulary is "vocab.json", not the ASR "parakeet_vocab.json".
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
inline constexpr std::string_view vocabularyPath = "vocab.json";
const NameSet& requiredModels();
}  // namespace CTC

namespace TDTJa {
// The preprocessor and encoder folder names are identical to the ASR ones, so the two families
// need separate directories. Only the decoder and joint carry "v2" names.
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoderv2";
inline constexpr std::string_view joint = "Jointerv2";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
inline constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const NameSet& requiredModels();
}  // namespace TDTJa

namespace SenseVoice {
inline constexpr std::string_view preprocessor = "SenseVoicePreprocessor";
inline constexpr std::string_view encoder = "SenseVoiceSmall";
// The three encoder builds differ only by the _int8 and _fp32 suffixes and share a single
// preprocessor.
inline constexpr std::string_view encoderInt8 = "SenseVoiceSmall_int8";
inline constexpr std::string_view encoderFp32 = "SenseVoiceSmall_fp32";
inline constexpr std::string_view preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "SenseVoiceSmall.mlmodelc";
inline constexpr std::string_view encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
inline constexpr std::string_view encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const NameSet& requiredModels();
// "int8" and "fp32" pick their encoders; anything else the default one.
NameSet requiredModels(const std::optional<std::string>& precision);
}  // namespace SenseVoice

namespace ParaformerZh {
// The encoder and decoder each come as a default and an _int8 build. The preprocessor and the CIF
// alphas model have one build each.
inline constexpr std::string_view preprocessor = "ParaformerPreprocessor";
inline constexpr std::string_view encoder = "ParaformerEncoder";
inline constexpr std::string_view encoderInt8 = "ParaformerEncoder_int8";
inline constexpr std::string_view cifAlphas = "ParaformerCifAlphas";
inline constexpr std::string_view decoder = "ParaformerDecoder";
inline constexpr std::string_view decoderInt8 = "ParaformerDecoder_int8";
inline constexpr std::string_view preprocessorFile = "ParaformerPreprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "ParaformerEncoder.mlmodelc";
inline constexpr std::string_view encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
inline constexpr std::string_view cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
inline constexpr std::string_view decoderFile = "ParaformerDecoder.mlmodelc";
inline constexpr std::string_view decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const NameSet& requiredModels();
}  // namespace ParaformerZh

namespace VAD {
// This family has a single model; its folder is the name plus ".mlmodelc".
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.0.0";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
const NameSet& requiredModels();
}  // namespace VAD

namespace ParakeetEOU {
// All names here are lower case, vocab is the only JSON file, and no preprocessor model is named.
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint_decision";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
const NameSet& requiredModels();
}  // namespace ParakeetEOU

namespace NemotronStreaming {
// Two decoder layouts are named: separate decoderFile and jointFile, or a combined
// decoderJointFile. encoderInt8File alone sits in the "encoder/" subfolder, so these are paths
// relative to the repository root rather than flat names.
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
inline constexpr std::string_view decoderJointFile = "decoder_joint.mlmodelc";
const NameSet& requiredModels();
}  // namespace NemotronStreaming

namespace NemotronMultilingualStreaming {
// Besides the compiled folders, this family names an uncompiled ".mlpackage" for each of its four
// models. It declares no requiredModels of its own.
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
inline constexpr std::string_view preprocessorPackage = "preprocessor.mlpackage";
inline constexpr std::string_view encoderPackage = "encoder.mlpackage";
inline constexpr std::string_view decoderPackage = "decoder.mlpackage";
inline constexpr std::string_view jointPackage = "joint.mlpackage";
}  // namespace NemotronMultilingualStreaming

namespace ParakeetUnified {
// Encoders come in a streaming and an offline form, each in int8 and fp16. The fp16 names carry no
// precision suffix, so streamingEncoderFile and offlineEncoderFile map UnifiedEncoderPrecision
// onto these four strings.
inline constexpr std::string_view preprocessorFile = "parakeet_unified_preprocessor.mlmodelc";
inline constexpr std::string_view streamingEncoderInt8File = "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
inline constexpr std::string_view streamingEncoderFp16File = "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
inline constexpr std::string_view offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc";
inline constexpr std::string_view offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "parakeet_unified_decoder.mlmodelc";
inline constexpr std::string_view jointDecisionFile = "parakeet_unified_joint_decision_single_step.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view metadata = "metadata.json";
std::string_view streamingEncoderFile(UnifiedEncoderPrecision precision);
std::string_view offlineEncoderFile(UnifiedEncoderPrecision precision);
// Unlike the encoder lookups, this takes a free-form variant string rather than the precision
// enum.
NameSet requiredModels(const std::optional<std::string>& variant);
}  // namespace ParakeetUnified

namespace Diarizer {
// A segmentation model and an embedding model, each with its base name and a folder name that adds
// ".mlmodelc".
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const NameSet& requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
// Each *File constant has an identical *Path twin, so either spelling names the same folder.
// plda-parameters.json is the only non-model entry.
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view pldaParameters = "plda-parameters.json";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view segmentationPath = "Segmentation.mlmodelc";
inline constexpr std::string_view fbankPath = "FBank.mlmodelc";
inline constexpr std::string_view embeddingPath = "Embedding.mlmodelc";
inline constexpr std::string_view pldaRhoPath = "PldaRho.mlmodelc";
const NameSet& requiredModels();
}  // namespace OfflineDiarizer

namespace Sortformer {
// defaultBundle is a fixed string, so it does not follow a change of defaultVariant; the two must
// be edited together.
inline constexpr Variant defaultVariant = Variant::fastV2_1;
inline constexpr std::string_view defaultBundle = "Sortformer_v2.1.mlmodelc";
// Returned by const reference, with the size fixed at six by the array type.
const std::array<Variant, 6>& allVariants();
std::string_view name(Variant variant);
// name + ".mlmodelc".
std::string fileName(Variant variant);
// The preset of the same name.
SortformerConfig defaultConfiguration(Variant variant);
// Same (chunkLen + chunkLeftContext + chunkRightContext) × subsamplingFactor as the
// variant's default, the same fifoLen, and spkcacheLen 188.
bool isCompatible(Variant variant, const SortformerConfig& config);
// A variant always yields a bundle name. The config overload returns optional, so callers must
// handle settings that no bundle serves.
std::string bundle(Variant variant);
std::optional<std::string> bundle(const SortformerConfig& config);
const NameSet& requiredModels();
}  // namespace Sortformer

namespace LSEEND {
// Each variant has its own Repo, and the file names combine a variant with a step size.
enum class Variant { ami, callhome, dihard2, dihard3 };
// The enumerator values count 100 ms steps, 1 to 5. toRaw and stepSizeFromRaw convert to and from
// that count; the latter is optional because only these five values name a step.
enum class StepSize { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };
inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;
const std::array<Variant, 4>& allVariants();
const std::array<StepSize, 5>& allStepSizes();
// "ls_eend_ami", "ls_eend_ch", "ls_eend_dih2", "ls_eend_dih3".
std::string_view name(Variant variant);
std::string_view description(Variant variant);
Repo repo(Variant variant);
int toRaw(StepSize step);
std::optional<StepSize> stepSizeFromRaw(int raw);
// "100ms" … "500ms".
std::string_view description(StepSize step);
// name + "_" + step, e.g. "ls_eend_dih3_100ms".
std::string name(Variant variant, StepSize step);
// step + "/" + name + "_" + step + ".mlmodelc".
std::string fileName(Variant variant, StepSize step);
// A vector rather than a set, so order is kept. For dih3 at 100ms, fileName gives
// "100ms/ls_eend_dih3_100ms.mlmodelc".
std::vector<std::string> bundle(Variant variant, StepSize step);
const std::vector<std::string>& defaultBundle();
const NameSet& requiredModels();
}  // namespace LSEEND

namespace CohereTranscribe {
// There are two external-cache decoder builds, plain and _v2, each with a base name and a
// *CompiledFile folder. The legacy required set is kept apart from the current one.
inline constexpr std::string_view encoder = "cohere_encoder";
inline constexpr std::string_view decoderCacheExternal = "cohere_decoder_cache_external";
inline constexpr std::string_view decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view encoderCompiledFile = "cohere_encoder.mlmodelc";
inline constexpr std::string_view decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline constexpr std::string_view decoderCacheExternalV2CompiledFile = "cohere_decoder_cache_external_v2.mlmodelc";
const NameSet& requiredModels();
const NameSet& requiredModelsLegacy();
}  // namespace CohereTranscribe

namespace G2P {
// vocabulary and vocabularyFile differ by ".json", the same name-plus-extension pattern the models
// follow with ".mlmodelc".
inline constexpr std::string_view encoder = "G2PEncoder";
inline constexpr std::string_view decoder = "G2PDecoder";
inline constexpr std::string_view vocabulary = "g2p_vocab";
inline constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
inline constexpr std::string_view vocabularyFile = "g2p_vocab.json";
const NameSet& requiredModels();
}  // namespace G2P

namespace MultilingualG2P {
// Unlike G2P, this family names no vocabulary file.
inline constexpr std::string_view encoder = "MultilingualG2PEncoder";
inline constexpr std::string_view decoder = "MultilingualG2PDecoder";
inline constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";
const NameSet& requiredModels();
}  // namespace MultilingualG2P

namespace KokoroAne {
// These constants already include ".mlmodelc" and have no separate base names, unlike most
// families.
inline constexpr std::string_view albert = "KokoroAlbert.mlmodelc";
inline constexpr std::string_view postAlbert = "KokoroPostAlbert.mlmodelc";
inline constexpr std::string_view alignment = "KokoroAlignment.mlmodelc";
inline constexpr std::string_view prosody = "KokoroProsody.mlmodelc";
inline constexpr std::string_view noise = "KokoroNoise_v2.mlmodelc";
inline constexpr std::string_view vocoder = "KokoroVocoder.mlmodelc";
inline constexpr std::string_view tail = "KokoroTail.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
// The default English voice sits at the top level, while the zh and ja defaults are under
// "voices/". The per-language sets are returned by value, apart from the fixed
// requiredCoreMLModels set.
inline constexpr std::string_view defaultVoiceFile = "af_heart.bin";
inline constexpr std::string_view defaultVoiceFileZh = "voices/zf_001.bin";
inline constexpr std::string_view defaultVoiceFileJa = "voices/jf_alpha.bin";
// The zh G2P model lives in its own "g2pw/" folder.
inline constexpr std::string_view g2pwModelZh = "g2pw/g2pw.mlmodelc";
const NameSet& requiredCoreMLModels();
NameSet requiredModels();
NameSet requiredModelsZh();
NameSet requiredModelsJa();
}  // namespace KokoroAne

namespace StyleTTS2 {
// Every base name carries "_fp16" except fusedF0nHarSource, so file names cannot be derived by
// appending a precision.
inline constexpr std::string_view textEncoder = "text_encoder_fp16";
inline constexpr std::string_view bert = "bert_fp16";
inline constexpr std::string_view refEncoder = "ref_encoder_fp16";
inline constexpr std::string_view fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
inline constexpr std::string_view durationPredictor = "duration_predictor_fp16";
inline constexpr std::string_view fusedF0nHarSource = "fused_f0n_har_source";
inline constexpr std::string_view decoderPre = "decoder_pre_fp16";
inline constexpr std::string_view decoderUpsample = "decoder_upsample_fp16";
inline constexpr std::string_view textEncoderFile = "text_encoder_fp16.mlmodelc";
inline constexpr std::string_view bertFile = "bert_fp16.mlmodelc";
inline constexpr std::string_view refEncoderFile = "ref_encoder_fp16.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
inline constexpr std::string_view durationPredictorFile = "duration_predictor_fp16.mlmodelc";
inline constexpr std::string_view fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
inline constexpr std::string_view decoderPreFile = "decoder_pre_fp16.mlmodelc";
inline constexpr std::string_view decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";
// For t = 128, bucketModels gives bertT128File and fusedDiffusionSamplerT128File. A length such as
// 100 matches no bucket and gives an empty set.
inline constexpr std::string_view bertT64File = "bert_fp16_t64.mlmodelc";
inline constexpr std::string_view bertT128File = "bert_fp16_t128.mlmodelc";
inline constexpr std::string_view bertT256File = "bert_fp16_t256.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";
const NameSet& requiredModels();
const NameSet& allModels();
// The two bucket files of length 64, 128 or 256; empty for any other length.
NameSet bucketModels(int t);
}  // namespace StyleTTS2

namespace Supertonic3 {
// VectorEstimator has no fixed folder constant here; vectorEstimatorFile builds its path.
inline constexpr std::string_view textEncoder = "TextEncoder";
inline constexpr std::string_view durationPredictor = "DurationPredictor";
inline constexpr std::string_view vectorEstimator = "VectorEstimator";
inline constexpr std::string_view vocoder = "Vocoder";
inline constexpr std::string_view textEncoderFile = "TextEncoder.mlmodelc";
inline constexpr std::string_view durationPredictorFile = "DurationPredictor.mlmodelc";
inline constexpr std::string_view vocoderFile = "Vocoder.mlmodelc";
// Plain JSON companions, not compiled models.
inline constexpr std::string_view configFile = "tts.json";
inline constexpr std::string_view unicodeIndexerFile = "unicode_indexer.json";
// Example: bucket 256 with no suffix gives the name "VectorEstimator_L256" and the file
// "VectorEstimatorVariants/VectorEstimator_L256.mlmodelc".
inline constexpr std::string_view variantsSubdir = "VectorEstimatorVariants";
inline constexpr std::array<int, 3> aneBuckets = {128, 256, 512};
const NameSet& requiredModels();
const NameSet& requiredFiles();
const NameSet& sharedModelFiles();
const NameSet& companionFiles();
// "VectorEstimator" [+ "_L" + bucket] [+ "_" + suffix].
std::string vectorEstimatorName(const std::optional<std::string>& precisionSuffix, std::optional<int> bucket);
// The name + ".mlmodelc", under "VectorEstimatorVariants/" when a suffix or bucket is
// given; "VectorEstimator.mlmodelc" with neither.
std::string vectorEstimatorFile(const std::optional<std::string>& precisionSuffix = std::nullopt,
                                std::optional<int> bucket = std::nullopt);
// Takes a variant string for the vector estimator, while the no-argument requiredFiles is a fixed
// set returned by reference.
NameSet requiredFiles(const std::optional<std::string>& veVariant);
}  // namespace Supertonic3

namespace PocketTTS {
// flowlmStep is the only base name without a matching *File constant; its folder comes from
// flowlmStepFile instead.
inline constexpr std::string_view condStep = "cond_step";
inline constexpr std::string_view condPrefill = "cond_prefill";
inline constexpr std::string_view condPrefillAne = "cond_prefill_ane";
inline constexpr std::string_view flowlmStep = "flowlm_step";
inline constexpr std::string_view flowlmStepV2 = "flowlm_stepv2";
inline constexpr std::string_view flowlmStepAne = "flowlm_step_ane";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view flowDecoderFused = "flow_decoder_fused";
inline constexpr std::string_view pocketState = "pocket_state";
inline constexpr std::string_view mimiDecoder = "mimi_decoder";
inline constexpr std::string_view mimiEncoder = "mimi_encoderv2";
inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view condPrefillFile = "cond_prefill.mlmodelc";
inline constexpr std::string_view condPrefillAneFile = "cond_prefill_ane.mlmodelc";
inline constexpr std::string_view flowlmStepV2File = "flowlm_stepv2.mlmodelc";
inline constexpr std::string_view flowlmStepAneFile = "flowlm_step_ane.mlmodelc";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view flowDecoderFusedFile = "flow_decoder_fused.mlmodelc";
inline constexpr std::string_view pocketStateFile = "pocket_state.mlmodelc";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder.mlmodelc";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoderv2.mlmodelc";
// A directory rather than a model, so it carries no ".mlmodelc".
inline constexpr std::string_view constantsBinDir = "constants_bin";
namespace StateFunction {
// Function names rather than file names, so they carry no ".mlmodelc" suffix.
inline constexpr std::string_view writeState = "write_state";
inline constexpr std::string_view prefill = "prefill";
inline constexpr std::string_view generate = "generate";
}  // namespace StateFunction
const NameSet& requiredModels();
// "flowlm_step.mlmodelc" (fp16) or "flowlm_stepv2.mlmodelc" (int8).
std::string_view flowlmStepFile(PocketTtsPrecision precision = PocketTtsPrecision::fp16);
NameSet requiredModels(PocketTtsPrecision precision);
// The three overloads narrow the choice step by step: no argument, precision alone, or precision
// plus placement. Only the no-argument set is returned by reference.
NameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement);
}  // namespace PocketTTS

// The names the download service fetches for a repository (variant tests are exact).
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant = std::nullopt);

}  // namespace ModelNames

}  // namespace sonorin
