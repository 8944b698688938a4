/*
 * Checks the repository table and the required-file-name helpers against literal expected values.
 * The first test compares each repository field by field in enumeration order, so it fixes both
 * the order of allRepos() and every string derived from a repository. Later tests pass repository
 * and optional variant pairs to getRequiredModelNames and compare whole name sets, then probe the
 * per-family helpers, the variant tables, the configuration defaults and the compatibility rules.
 * Tests share no state, and each builds its own expectations from literals.
 */
#include <gtest/gtest.h>

#include <set>

#include "Sonorin/Shared/ModelNames.h"
#include "Sonorin/Shared/Repo.h"

namespace {

using namespace sonorin;
namespace MN = sonorin::ModelNames;

TEST(RepoTest, EveryRepositoryOfTheTable) {
    // One expected record per repository. The sub path need not equal the part of name after its
    // slash: for three streaming rows, name ends in a duration while sub is a longer folder name.
    struct Row {
        Repo repo;
        const char* name;
        const char* remote;
        const char* sub;  // "" for none
        const char* folder;
    };
    // Rows must follow the enumeration order, because row i is compared with allRepos()[i]. A new
    // repository needs a row at the same position.
    const Row rows[] = {
        {Repo::vad, "silero-vad-coreml", "Tarnwick/silero-vad-coreml", "", "silero-vad"},
        {Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", "Tarnwick/parakeet-tdt-0.6b-v3-coreml", "", "parakeet-tdt-0.6b-v3"},
        {Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", "Tarnwick/parakeet-tdt-0.6b-v2-coreml", "", "parakeet-tdt-0.6b-v2"},
        {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "Tarnwick/parakeet-ctc-110m-coreml", "", "parakeet-ctc-110m-coreml"},
        {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", "Tarnwick/parakeet-ctc-0.6b-coreml", "", "parakeet-ctc-0.6b-coreml"},
        {Repo::senseVoiceSmall, "sensevoice-small-coreml", "Tarnwick/sensevoice-small-coreml", "", "sensevoice-small"},
        {Repo::paraformerLargeZh, "paraformer-large-zh-coreml", "Tarnwick/paraformer-large-zh-coreml", "", "paraformer-large-zh"},
        {Repo::parakeetJa, "parakeet-0.6b-ja-coreml", "Tarnwick/parakeet-0.6b-ja-coreml", "", "parakeet-ja"},
        {Repo::parakeetEou160, "parakeet-realtime-eou-120m-coreml/160ms", "Tarnwick/parakeet-realtime-eou-120m-coreml", "160ms", "parakeet-eou-streaming/160ms"},
        {Repo::parakeetEou320, "parakeet-realtime-eou-120m-coreml/320ms", "Tarnwick/parakeet-realtime-eou-120m-coreml", "320ms", "parakeet-eou-streaming/320ms"},
        {Repo::parakeetEou1280, "parakeet-realtime-eou-120m-coreml/1280ms", "Tarnwick/parakeet-realtime-eou-120m-coreml", "1280ms", "parakeet-eou-streaming/1280ms"},
        {Repo::nemotronStreaming2240, "nemotron-speech-streaming-en-0.6b-coreml/2240ms", "Tarnwick/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},
        {Repo::nemotronStreaming1120, "nemotron-speech-streaming-en-0.6b-coreml/1120ms", "Tarnwick/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
        {Repo::nemotronStreaming560, "nemotron-speech-streaming-en-0.6b-coreml/560ms", "Tarnwick/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
        {Repo::parakeetUnified, "parakeet-unified-en-0.6b-coreml", "Tarnwick/parakeet-unified-en-0.6b-coreml", "", "parakeet-unified-en-0.6b"},
        {Repo::nemotronMultilingual, "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "Tarnwick/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "", "nemotron-multilingual"},
        {Repo::diarizer, "speaker-diarization-coreml", "Tarnwick/speaker-diarization-coreml", "", "speaker-diarization"},
        {Repo::kokoro, "kokoro-82m-coreml", "Tarnwick/kokoro-82m-coreml", "", "kokoro"},
        {Repo::kokoroAne, "kokoro-82m-coreml/ANE", "Tarnwick/kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE"},
        {Repo::kokoroAneZh, "kokoro-82m-coreml/ANE-zh", "Tarnwick/kokoro-82m-coreml", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
        {Repo::kokoroAneJa, "kokoro-82m-coreml/ANE-ja", "Tarnwick/kokoro-82m-coreml", "ANE-ja", "kokoro-82m-coreml/ANE-ja"},
        {Repo::sortformer, "diar-streaming-sortformer-coreml", "Tarnwick/diar-streaming-sortformer-coreml", "", "sortformer"},
        {Repo::lseendAmi, "ls-eend-coreml/optimized/ami", "Tarnwick/ls-eend-coreml", "optimized/ami", "ls-eend/ami"},
        {Repo::lseendCallHome, "ls-eend-coreml/optimized/ch", "Tarnwick/ls-eend-coreml", "optimized/ch", "ls-eend/ch"},
        {Repo::lseendDihard2, "ls-eend-coreml/optimized/dih2", "Tarnwick/ls-eend-coreml", "optimized/dih2", "ls-eend/dih2"},
        {Repo::lseendDihard3, "ls-eend-coreml/optimized/dih3", "Tarnwick/ls-eend-coreml", "optimized/dih3", "ls-eend/dih3"},
        {Repo::pocketTts, "pocket-tts-coreml", "Tarnwick/pocket-tts-coreml", "", "pocket-tts"},
        {Repo::multilingualG2p, "charsiu-g2p-byt5-coreml", "Tarnwick/charsiu-g2p-byt5-coreml", "", "charsiu-g2p-byt5"},
        {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", "Tarnwick/parakeet-tdt-ctc-110m-coreml", "", "parakeet-tdt-ctc-110m"},
        {Repo::cohereTranscribeCoreml, "cohere-transcribe-03-2026-coreml/q8", "Tarnwick/cohere-transcribe-03-2026-coreml", "q8", "cohere-transcribe/q8"},
        {Repo::styletts2, "StyleTTS-2-coreml/iteration_3/compiled", "Tarnwick/StyleTTS-2-coreml", "iteration_3/compiled", "styletts2"},
        {Repo::supertonic3, "supertonic-3-coreml", "Tarnwick/supertonic-3-coreml", "", "supertonic-3"},
    };
    // This is an ASSERT rather than an EXPECT, so a count mismatch stops the test before the loop
    // can index allRepos() past its end.
    ASSERT_EQ(std::size(rows), allRepos().size());
    int subFolders = 0;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        // Each failure below is labelled with the row's name, which tells apart the rows that
        // share a remote.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(allRepos()[i], r.repo);
        EXPECT_EQ(name(r.repo), r.name);
        // The raw identifier is the fixed owner prefix followed by the full name, including any
        // slash suffix such as "/160ms".
        EXPECT_EQ(toRaw(r.repo), std::string("Tarnwick/") + r.name);
        EXPECT_EQ(remotePath(r.repo), r.remote);
        // *r.sub tests the first character. An empty string means subPath must be nullopt;
        // otherwise it must hold exactly that text.
        EXPECT_EQ(subPath(r.repo), *r.sub ? std::optional<std::string_view>(r.sub) : std::nullopt);
        EXPECT_EQ(folderName(r.repo), r.folder);
        // repoFromRaw must invert toRaw for every repository, so two repositories can never share
        // a raw identifier.
        EXPECT_EQ(repoFromRaw(toRaw(r.repo)), r.repo);
        subFolders += *r.sub ? 1 : 0;
    }
    // This cross-checks the table itself: 3 + 3 + 3 + 4 + 1 + 1 rows carry a sub path, which gives
    // 15. Turning a sub into "" or back shifts the count.
    EXPECT_EQ(subFolders, 15);
}

// Matching is exact. The owner prefix is required, letter case matters, and a remote followed by
// its sub folder is not a raw identifier. The precision parser is also case-sensitive.
TEST(RepoTest, IdentifiersMatchExactly) {
    EXPECT_EQ(repoFromRaw("Tarnwick/parakeet-tdt-0.6b-v3-coreml"), Repo::parakeetV3);
    EXPECT_EQ(repoFromRaw("parakeet-tdt-0.6b-v3-coreml"), std::nullopt);
    EXPECT_EQ(repoFromRaw("tarnwick/Parakeet-TDT-0.6b-v3-coreml"), std::nullopt);
    // The raw form of that repository ends in "/560ms", because it is built from the name, so this
    // remote-plus-sub spelling is rejected.
    EXPECT_EQ(repoFromRaw("Tarnwick/nemotron-speech-streaming-en-0.6b-coreml/nemotron_coreml_560ms"), std::nullopt);
    EXPECT_EQ(parakeetEncoderPrecisionFromRaw("int4"), ParakeetEncoderPrecision::int4);
    EXPECT_EQ(parakeetEncoderPrecisionFromRaw("INT4"), std::nullopt);
    EXPECT_EQ(encoderFileName(ParakeetEncoderPrecision::int4), "EncoderInt4.mlmodelc");
}

// Variant strings are matched case-sensitively and unknown ones fall back to a default: "INT4"
// keeps Encoder.mlmodelc while "int4" swaps in EncoderInt4.mlmodelc, "Offline" and "offline" give
// different diarizer sets, and "anything" and "x" give the usual streaming sets.
TEST(ModelNamesTest, RequiredNamesPerRepositoryAndVariant) {
    using Set = NameSet;
    // A repository, an optional variant string, and the exact name set getRequiredModelNames must
    // return for them.
    struct Case {
        Repo repo;
        std::optional<std::string> variant;
        Set expected;
    };
    const Case cases[] = {
        {Repo::parakeetV3, std::nullopt,
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3, "INT4",
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3, "int4",
         {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV2, std::nullopt,
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::parakeetTdtCtc110m, std::nullopt, {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::parakeetCtc06b, std::nullopt, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
        {Repo::senseVoiceSmall, "fp16", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {Repo::senseVoiceSmall, "int8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"}},
        {Repo::senseVoiceSmall, "fp32", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"}},
        {Repo::parakeetJa, std::nullopt,
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
        {Repo::parakeetEou320, "anything",
         {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
        {Repo::nemotronStreaming560, "x",
         {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
          "decoder_joint.mlmodelc", "tokenizer.json", "metadata.json"}},
        {Repo::nemotronMultilingual, std::nullopt,
         {"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc",
          "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"}},
        {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::diarizer, "offline",
         {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json"}},
        {Repo::kokoro, std::nullopt, {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        {Repo::sortformer, "Sortformer_v2.mlmodelc", {"Sortformer_v2.mlmodelc"}},
        {Repo::lseendAmi, "ls_eend_ami_100ms", {"ls_eend_ami_100ms.mlmodelc"}},
        {Repo::styletts2, "t100", MN::StyleTTS2::requiredModels()},
        {Repo::styletts2, "t64", {"bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"}},
        {Repo::cohereTranscribeCoreml, std::nullopt,
         {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
        {Repo::pocketTts, std::nullopt,
         {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc",
          "constants_bin"}},
        {Repo::vad, std::nullopt, {"silero-vad-unified-256ms-v6.0.0.mlmodelc"}},
        {Repo::multilingualG2p, std::nullopt, {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name(c.repo)) + " / " + c.variant.value_or("<none>"));
        EXPECT_EQ(MN::getRequiredModelNames(c.repo, c.variant), c.expected);
    }
    // These sets are only counted or sampled here; the next test lists them member by member.
    EXPECT_EQ(MN::getRequiredModelNames(Repo::paraformerLargeZh).size(), 6u);
    EXPECT_EQ(MN::getRequiredModelNames(Repo::kokoroAneZh).count("g2pw/g2pw.mlmodelc"), 1u);
    EXPECT_EQ(MN::getRequiredModelNames(Repo::kokoroAneJa).count("voices/jf_alpha.bin"), 1u);
    // 9 is the seven shared voice models plus vocab.json and af_heart.bin, as the next test spells
    // out.
    EXPECT_EQ(MN::getRequiredModelNames(Repo::kokoroAne).size(), 9u);
    // 14 is the 8 base files plus 3 bucket sizes × 2 bucket files each.
    EXPECT_EQ(MN::getRequiredModelNames(Repo::styletts2, "all").size(), 14u);
}

// The sets the previous table only counts or samples, member by member.
TEST(ModelNamesTest, FullSetsOfTheRemainingRepositories) {
    using Set = NameSet;
    // These seven models are shared by the three voice repositories, which differ only in the
    // extra vocabulary, voice and lookup files added by plus.
    const Set kokoroModels = {"KokoroAlbert.mlmodelc",  "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc",
                              "KokoroProsody.mlmodelc", "KokoroNoise_v2.mlmodelc",   "KokoroVocoder.mlmodelc",
                              "KokoroTail.mlmodelc"};
    // plus takes the set by value, so each call extends a copy and the shared base sets stay
    // unchanged for the other cases.
    auto plus = [](Set s, std::initializer_list<const char*> more) {
        for (const char* m : more) s.insert(m);
        return s;
    };
    // The 8-file base set is returned when no variant, an unknown variant or the uppercase "T64"
    // is given.
    const Set styleBase = {"text_encoder_fp16.mlmodelc",         "bert_fp16.mlmodelc",
                           "ref_encoder_fp16.mlmodelc",          "fused_diffusion_sampler_fp16.mlmodelc",
                           "duration_predictor_fp16.mlmodelc",   "fused_f0n_har_source.mlmodelc",
                           "decoder_pre_fp16.mlmodelc",          "decoder_upsample_fp16.mlmodelc"};
    // With no variant, all six bundles of the variant table are required.
    const Set sortformerAll = {"Sortformer_v2.mlmodelc",           "Sortformer_v2.1.mlmodelc",
                               "SortformerNvidiaLow_v2.mlmodelc",  "SortformerNvidiaLow_v2.1.mlmodelc",
                               "SortformerNvidiaHigh_v2.mlmodelc", "SortformerNvidiaHigh_v2.1.mlmodelc"};
    const Set eou = {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"};
    const Set nemotron = {"preprocessor.mlmodelc",  "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
                          "joint.mlmodelc",         "decoder_joint.mlmodelc",        "tokenizer.json",
                          "metadata.json"};
    struct Case {
        Repo repo;
        std::optional<std::string> variant;
        Set expected;
    };
    // Notable rules in this table: the int8 variant keeps the full-precision encoder and decoder
    // next to their int8 files, six names in all. A timing-style variant such as "ANE" does not
    // change the plain voice repository's files. "t128" and "t256" give only their bucket files,
    // while "all" gives the base set plus the six bucket files. "dyn-int8" replaces the vector
    // estimator with a file under VectorEstimatorVariants.
    const Case cases[] = {
        {Repo::parakeetCtc110m, std::nullopt, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
        {Repo::senseVoiceSmall, std::nullopt, {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {Repo::paraformerLargeZh, "int8",
         {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
          "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc"}},
        {Repo::parakeetEou160, std::nullopt, eou},
        {Repo::parakeetEou1280, std::nullopt, eou},
        {Repo::nemotronStreaming2240, std::nullopt, nemotron},
        {Repo::nemotronStreaming1120, "nemotron_coreml_1120ms", nemotron},
        {Repo::parakeetUnified, std::nullopt,
         {"parakeet_unified_preprocessor.mlmodelc", "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc",
          "parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json",
          "metadata.json"}},
        {Repo::diarizer, std::nullopt, {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::kokoro, "ANE", {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        {Repo::kokoroAne, std::nullopt, plus(kokoroModels, {"vocab.json", "af_heart.bin"})},
        {Repo::kokoroAneZh, std::nullopt, plus(kokoroModels, {"vocab.json", "voices/zf_001.bin", "g2pw/g2pw.mlmodelc"})},
        {Repo::kokoroAneJa, std::nullopt, plus(kokoroModels, {"vocab.json", "voices/jf_alpha.bin"})},
        {Repo::sortformer, std::nullopt, sortformerAll},
        {Repo::lseendDihard3, "ls_eend_dih3_100ms", {"ls_eend_dih3_100ms.mlmodelc"}},
        {Repo::pocketTts, "int8",
         {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc",
          "constants_bin"}},
        {Repo::parakeetTdtCtc110m, "int4", {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::cohereTranscribeCoreml, "legacy",
         {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
        {Repo::styletts2, std::nullopt, styleBase},
        {Repo::styletts2, "T64", styleBase},
        {Repo::styletts2, "t128", {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}},
        {Repo::styletts2, "t256", {"bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t256.mlmodelc"}},
        {Repo::styletts2, "all",
         plus(styleBase, {"bert_fp16_t64.mlmodelc", "bert_fp16_t128.mlmodelc", "bert_fp16_t256.mlmodelc",
                          "fused_diffusion_sampler_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc",
                          "fused_diffusion_sampler_fp16_t256.mlmodelc"})},
        {Repo::supertonic3, std::nullopt,
         {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "VectorEstimator.mlmodelc", "Vocoder.mlmodelc",
          "tts.json", "unicode_indexer.json"}},
        {Repo::supertonic3, "dyn-int8",
         {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc",
          "Vocoder.mlmodelc", "tts.json", "unicode_indexer.json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name(c.repo)) + " / " + c.variant.value_or("<none>"));
        EXPECT_EQ(MN::getRequiredModelNames(c.repo, c.variant), c.expected);
    }
    // The legacy list differs from the default only in the decoder name without "_v2". The table
    // above shows that the "legacy" variant string does not select it.
    EXPECT_EQ(MN::CohereTranscribe::requiredModelsLegacy(),
              (Set{"cohere_encoder.mlmodelc", "cohere_decoder_cache_external.mlmodelc", "vocab.json"}));
    EXPECT_EQ(MN::KokoroAne::requiredCoreMLModels(), kokoroModels);
    EXPECT_EQ(MN::Supertonic3::requiredModels(),
              (Set{"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "VectorEstimator.mlmodelc", "Vocoder.mlmodelc"}));
    // With int8 precision, requiredModels names the step file flowlm_stepv2.mlmodelc. The "int8"
    // variant string in the table above yields flowlm_step.mlmodelc.
    EXPECT_EQ(MN::PocketTTS::requiredModels(PocketTtsPrecision::int8),
              (Set{"cond_prefill.mlmodelc", "flowlm_stepv2.mlmodelc", "flow_decoder_fused.mlmodelc",
                   "mimi_decoder.mlmodelc", "constants_bin"}));
    // requiredModels() with no arguments must equal the repository-level lookup with no variant.
    EXPECT_EQ(MN::SenseVoice::requiredModels(), MN::getRequiredModelNames(Repo::senseVoiceSmall));
}

TEST(ModelNamesTest, SortformerAndLsEendVariantTables) {
    namespace SF = MN::Sortformer;
    // The four numbers that differ between variants. Every other configuration field is the same
    // for all six.
    struct Row {
        SF::Variant variant;
        const char* name;
        int chunkLen, chunkRightContext, fifoLen, spkcacheUpdatePeriod;
    };
    // Rows follow allVariants() order. Each v2 row and its v2.1 sibling share all four numbers.
    const Row rows[] = {
        {SF::Variant::fastV2, "Sortformer_v2", 6, 7, 40, 31},
        {SF::Variant::fastV2_1, "Sortformer_v2.1", 6, 7, 40, 31},
        {SF::Variant::balancedV2, "SortformerNvidiaLow_v2", 6, 7, 188, 144},
        {SF::Variant::balancedV2_1, "SortformerNvidiaLow_v2.1", 6, 7, 188, 144},
        {SF::Variant::highContextV2, "SortformerNvidiaHigh_v2", 340, 40, 40, 340},
        {SF::Variant::highContextV2_1, "SortformerNvidiaHigh_v2.1", 340, 40, 40, 340},
    };
    // This asserts before the loop indexes allVariants(), so a length mismatch cannot read past
    // its end.
    ASSERT_EQ(std::size(rows), SF::allVariants().size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(SF::allVariants()[i], r.variant);
        EXPECT_EQ(SF::name(r.variant), r.name);
        // fileName and bundle both return the name plus ".mlmodelc". Bundle is checked separately
        // because it also has an overload that takes a configuration.
        EXPECT_EQ(SF::fileName(r.variant), std::string(r.name) + ".mlmodelc");
        EXPECT_EQ(SF::bundle(r.variant), std::string(r.name) + ".mlmodelc");
        // The fixed values are constants of the type.
        static_assert(SortformerConfig::numSpeakers == 4 && SortformerConfig::preEncoderDims == 512 &&
                      SortformerConfig::subsamplingFactor == 8 && SortformerConfig::sampleRate == 16000 &&
                      SortformerConfig::melWindow == 400 && SortformerConfig::melStride == 160 &&
                      SortformerConfig::melFeatures == 128 && SortformerConfig::maxIndex == 99999);
        // Fields that are not assigned below keep the default constructor's values, so the
        // comparison also pins those defaults.
        SortformerConfig expected;
        expected.modelVariant = r.variant;
        expected.chunkLen = r.chunkLen;
        // The left context is 1 and the speaker cache is 188 for every variant; only the four row
        // numbers vary.
        expected.chunkLeftContext = 1;
        expected.chunkRightContext = r.chunkRightContext;
        expected.fifoLen = r.fifoLen;
        expected.spkcacheLen = 188;
        expected.spkcacheUpdatePeriod = r.spkcacheUpdatePeriod;
        expected.spkcacheSilFramesPerSpk = 3;
        expected.debugMode = false;
        expected.silenceThreshold = 0.2f;
        expected.predScoreThreshold = 0.25f;
        expected.scoresBoostLatest = 0.05f;
        expected.strongBoostRate = 0.75f;
        expected.weakBoostRate = 1.5f;
        expected.minPosScoresRate = 0.5f;
        // Equality of the whole configuration, so a new default field shows up here as a mismatch.
        EXPECT_EQ(SF::defaultConfiguration(r.variant), expected);
        // Compatibility: the same context product and fifo, and a speaker cache of 188.
        SortformerConfig other = expected;
        // A speaker cache one short of 188 is rejected even though everything else matches.
        other.spkcacheLen = 187;
        EXPECT_FALSE(SF::isCompatible(r.variant, other));
        other = expected;
        // Moving one frame from right context to the chunk keeps the total fixed. For the first
        // row, 6 + 1 + 7 = 14 becomes 7 + 1 + 6 = 14.
        other.chunkLen += 1;
        other.chunkRightContext -= 1;  // same sum: still compatible
        EXPECT_TRUE(SF::isCompatible(r.variant, other));
    }
    // The two defaults differ in fifo (188 against 40) and in total context (6 + 1 + 7 = 14
    // against 340 + 1 + 40 = 381), so they are incompatible.
    EXPECT_FALSE(SF::isCompatible(SF::Variant::balancedV2, SF::defaultConfiguration(SF::Variant::highContextV2)));

    namespace LS = MN::LSEEND;
    // For each variant, name and description return the same stem, in allVariants() order.
    const std::pair<LS::Variant, const char*> variants[] = {{LS::Variant::ami, "ls_eend_ami"},
                                                            {LS::Variant::callhome, "ls_eend_ch"},
                                                            {LS::Variant::dihard2, "ls_eend_dih2"},
                                                            {LS::Variant::dihard3, "ls_eend_dih3"}};
    for (std::size_t i = 0; i < std::size(variants); ++i) {
        EXPECT_EQ(LS::allVariants()[i], variants[i].first);
        EXPECT_EQ(LS::name(variants[i].first), variants[i].second);
        EXPECT_EQ(LS::description(variants[i].first), variants[i].second);
    }
    // Giving a step size appends it to the stem, as in "_500ms".
    EXPECT_EQ(LS::name(LS::Variant::callhome, LS::StepSize::step500ms), "ls_eend_ch_500ms");
    // The file sits in a folder named after the step size, and the file stem repeats that step.
    EXPECT_EQ(LS::fileName(LS::Variant::callhome, LS::StepSize::step200ms), "200ms/ls_eend_ch_200ms.mlmodelc");
    // bundle returns a list that holds the single file for that variant and step.
    EXPECT_EQ(LS::bundle(LS::Variant::ami, LS::StepSize::step400ms),
              std::vector<std::string>{"400ms/ls_eend_ami_400ms.mlmodelc"});
    // 4 variants × 5 step sizes gives the 20 expected paths, each in the form
    // "<step>/<stem>_<step>.mlmodelc".
    NameSet all;
    for (const char* v : {"ls_eend_ami", "ls_eend_ch", "ls_eend_dih2", "ls_eend_dih3"})
        for (const char* st : {"100ms", "200ms", "300ms", "400ms", "500ms"})
            all.insert(std::string(st) + "/" + v + "_" + st + ".mlmodelc");
    EXPECT_EQ(LS::requiredModels(), all);
    // Raw values 1 to 5 map to 100ms to 500ms. allStepSizes() holds them in that order, so raw r
    // sits at index r - 1; for example, raw 3 gives "300ms" at index 2.
    for (int raw = 1; raw <= 5; ++raw) {
        // This asserts first, so the dereferences below never touch an empty optional.
        ASSERT_TRUE(LS::stepSizeFromRaw(raw));
        EXPECT_EQ(LS::description(*LS::stepSizeFromRaw(raw)), std::to_string(raw * 100) + "ms");
        EXPECT_EQ(LS::allStepSizes()[static_cast<std::size_t>(raw - 1)], *LS::stepSizeFromRaw(raw));
    }
}

// Without a variant, each of these four repositories returns the same 20 files, including the
// files of the other variants.
TEST(ModelNamesTest, LsEendWithoutVariantGivesAllTwentyFilesForEachRepository) {
    const NameSet all = MN::getRequiredModelNames(Repo::lseendAmi);
    EXPECT_EQ(all.size(), 20u);
    EXPECT_EQ(all.count("100ms/ls_eend_ami_100ms.mlmodelc"), 1u);
    // The ami repository's set also holds a dih3 file, which shows that the set is not filtered by
    // repository.
    EXPECT_EQ(all.count("500ms/ls_eend_dih3_500ms.mlmodelc"), 1u);
    for (Repo r : {Repo::lseendCallHome, Repo::lseendDihard2, Repo::lseendDihard3})
        EXPECT_EQ(MN::getRequiredModelNames(r), all);
    // The default bundle is the dih3 variant at the 100ms step.
    EXPECT_EQ(MN::LSEEND::defaultBundle(), std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
    // Raw values outside 1 to 5 give nullopt at both ends.
    EXPECT_EQ(MN::LSEEND::stepSizeFromRaw(0), std::nullopt);
    EXPECT_EQ(MN::LSEEND::stepSizeFromRaw(6), std::nullopt);
    EXPECT_EQ(MN::LSEEND::toRaw(MN::LSEEND::StepSize::step300ms), 3);
    EXPECT_EQ(MN::LSEEND::description(MN::LSEEND::StepSize::step300ms), "300ms");
    EXPECT_EQ(MN::LSEEND::repo(MN::LSEEND::Variant::callhome), Repo::lseendCallHome);
}

TEST(ModelNamesTest, UnifiedEncoderChoice) {
    using MN::ParakeetUnified::requiredModels;
    // Returns the first required name that contains "encoder", or an empty string when none does,
    // so a missing encoder fails the comparison rather than crashing.
    auto encoderOf = [](const std::optional<std::string>& v) {
        for (auto& n : requiredModels(v))
            if (n.find("encoder") != std::string::npos) return n;
        return std::string();
    };
    EXPECT_EQ(encoderOf(std::nullopt), "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc");
    EXPECT_EQ(encoderOf("offline-fp16"), "parakeet_unified_encoder.mlmodelc");
    EXPECT_EQ(encoderOf("offline"), "parakeet_unified_encoder_int8.mlmodelc");
    EXPECT_EQ(encoderOf("streaming-fp16"), "parakeet_unified_encoder_streaming_70_13_13.mlmodelc");
    // An unknown variant falls back to the streaming int8 encoder, the same file chosen when no
    // variant is given.
    EXPECT_EQ(encoderOf("other"), "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc");
    // Six files: preprocessor, encoder, decoder, joint, vocab.json and metadata.json, as listed in
    // the earlier table.
    EXPECT_EQ(requiredModels(std::nullopt).size(), 6u);
}

TEST(ModelNamesTest, SupertonicVectorEstimatorNames) {
    using namespace MN::Supertonic3;
    // The name is composed as the base, then "_L" and the length, then "_" and the precision: 256
    // and "int8" give "VectorEstimator_L256_int8".
    EXPECT_EQ(vectorEstimatorName(std::string("int8"), 256), "VectorEstimator_L256_int8");
    EXPECT_EQ(vectorEstimatorFile(), "VectorEstimator.mlmodelc");
    // A length with no precision puts the file under VectorEstimatorVariants and leaves out the
    // precision suffix.
    EXPECT_EQ(vectorEstimatorFile(std::nullopt, 128), "VectorEstimatorVariants/VectorEstimator_L128.mlmodelc");
    NameSet dyn = requiredFiles(std::string("dyn-"));
    // The text after "dyn-" is used as the suffix verbatim, so an empty suffix leaves a trailing
    // underscore in the file name. The plain estimator is then not required.
    EXPECT_EQ(dyn.count("VectorEstimatorVariants/VectorEstimator_.mlmodelc"), 1u);
    EXPECT_EQ(dyn.count("VectorEstimator.mlmodelc"), 0u);
    // The "ane-fp16" variant requires fp16 estimators for each of the lengths 128, 256 and 512,
    // and keeps the shared files such as tts.json and the vocoder.
    NameSet ane = requiredFiles(std::string("ane-fp16"));
    for (const char* f : {"VectorEstimatorVariants/VectorEstimator_L128_fp16.mlmodelc",
                          "VectorEstimatorVariants/VectorEstimator_L256_fp16.mlmodelc",
                          "VectorEstimatorVariants/VectorEstimator_L512_fp16.mlmodelc", "tts.json", "Vocoder.mlmodelc"})
        EXPECT_EQ(ane.count(f), 1u) << f;
    EXPECT_EQ(ane.count("VectorEstimator.mlmodelc"), 0u);
    // Passing nullopt must match the overload that takes no argument.
    EXPECT_EQ(requiredFiles(std::nullopt), MN::Supertonic3::requiredFiles());
}

TEST(ModelNamesTest, SortformerVariantsAndCompatibility) {
    using namespace MN::Sortformer;
    EXPECT_EQ(requiredModels().size(), 6u);
    // The default variant's file name is the default bundle constant.
    EXPECT_EQ(fileName(defaultVariant), defaultBundle);
    // Every variant must accept its own default configuration.
    for (Variant v : allVariants()) EXPECT_TRUE(isCompatible(v, defaultConfiguration(v))) << name(v);
    EXPECT_FALSE(isCompatible(Variant::fastV2, defaultConfiguration(Variant::balancedV2)));
    EXPECT_FALSE(isCompatible(Variant::fastV2, defaultConfiguration(Variant::highContextV2)));
    SortformerConfig high = defaultConfiguration(Variant::highContextV2_1);
    EXPECT_EQ(high.chunkLen, 340);
    EXPECT_EQ(high.spkcacheUpdatePeriod, 340);
    // (340 + 1 + 40) × 8 = 3048 samples of context for the high-context default.
    EXPECT_EQ((high.chunkLen + high.chunkLeftContext + high.chunkRightContext) * high.subsamplingFactor, 3048);
    EXPECT_EQ(bundle(high), "SortformerNvidiaHigh_v2.1.mlmodelc");
    // bundle of a default-constructed configuration gives nullopt, even though the numbers checked
    // below match the first row of the variant table.
    EXPECT_EQ(bundle(SortformerConfig{}), std::nullopt);
    SortformerConfig c;
    EXPECT_EQ(c.fifoLen, 40);
    EXPECT_EQ(c.spkcacheLen, 188);
    EXPECT_EQ(c.spkcacheUpdatePeriod, 31);
    EXPECT_EQ(c.chunkLen, 6);
}

TEST(ModelNamesTest, ComposedNames) {
    // 100 is not one of the bucket sizes (64, 128, 256), so it yields no bucket files.
    EXPECT_TRUE(MN::StyleTTS2::bucketModels(100).empty());
    EXPECT_EQ(MN::PocketTTS::flowlmStepFile(PocketTtsPrecision::int8), "flowlm_stepv2.mlmodelc");
    // ANE placement renames the prefill and step files with an "_ane" suffix; the step file then
    // carries no "v2".
    EXPECT_EQ(MN::PocketTTS::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::ane),
              (NameSet{"cond_prefill_ane.mlmodelc", "flowlm_step_ane.mlmodelc", "flow_decoder_fused.mlmodelc",
                       "mimi_decoder.mlmodelc", "constants_bin"}));
    // The state placement replaces prefill, step and flow decoder with one state model, leaving
    // three files.
    EXPECT_EQ(MN::PocketTTS::requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState),
              (NameSet{"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}));
    EXPECT_EQ(MN::ASR::vocabulary(Repo::parakeetJa), "parakeet_vocab.json");
    EXPECT_EQ(MN::ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision::fp16), "parakeet_unified_encoder.mlmodelc");
}

}  // namespace
