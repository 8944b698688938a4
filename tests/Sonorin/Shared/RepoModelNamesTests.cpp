#include <gtest/gtest.h>

#include <set>

#include "Sonorin/Shared/ModelNames.h"
#include "Sonorin/Shared/Repo.h"

namespace {

using namespace sonorin;
namespace MN = sonorin::ModelNames;

TEST(RepoTest, EveryRepositoryOfTheTable) {
    struct Row {
        Repo repo;
        const char* name;
        const char* remote;
        const char* sub;  // "" for none
        const char* folder;
    };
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
    ASSERT_EQ(std::size(rows), allRepos().size());
    int subFolders = 0;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(allRepos()[i], r.repo);
        EXPECT_EQ(name(r.repo), r.name);
        EXPECT_EQ(toRaw(r.repo), std::string("Tarnwick/") + r.name);
        EXPECT_EQ(remotePath(r.repo), r.remote);
        EXPECT_EQ(subPath(r.repo), *r.sub ? std::optional<std::string_view>(r.sub) : std::nullopt);
        EXPECT_EQ(folderName(r.repo), r.folder);
        EXPECT_EQ(repoFromRaw(toRaw(r.repo)), r.repo);
        subFolders += *r.sub ? 1 : 0;
    }
    EXPECT_EQ(subFolders, 15);
}

TEST(RepoTest, IdentifiersMatchExactly) {
    EXPECT_EQ(repoFromRaw("Tarnwick/parakeet-tdt-0.6b-v3-coreml"), Repo::parakeetV3);
    EXPECT_EQ(repoFromRaw("parakeet-tdt-0.6b-v3-coreml"), std::nullopt);
    EXPECT_EQ(repoFromRaw("tarnwick/Parakeet-TDT-0.6b-v3-coreml"), std::nullopt);
    EXPECT_EQ(repoFromRaw("Tarnwick/nemotron-speech-streaming-en-0.6b-coreml/nemotron_coreml_560ms"), std::nullopt);
    EXPECT_EQ(parakeetEncoderPrecisionFromRaw("int4"), ParakeetEncoderPrecision::int4);
    EXPECT_EQ(parakeetEncoderPrecisionFromRaw("INT4"), std::nullopt);
    EXPECT_EQ(encoderFileName(ParakeetEncoderPrecision::int4), "EncoderInt4.mlmodelc");
}

TEST(ModelNamesTest, RequiredNamesPerRepositoryAndVariant) {
    using Set = NameSet;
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
    EXPECT_EQ(MN::getRequiredModelNames(Repo::paraformerLargeZh).size(), 6u);
    EXPECT_EQ(MN::getRequiredModelNames(Repo::kokoroAneZh).count("g2pw/g2pw.mlmodelc"), 1u);
    EXPECT_EQ(MN::getRequiredModelNames(Repo::kokoroAneJa).count("voices/jf_alpha.bin"), 1u);
    EXPECT_EQ(MN::getRequiredModelNames(Repo::kokoroAne).size(), 9u);
    EXPECT_EQ(MN::getRequiredModelNames(Repo::styletts2, "all").size(), 14u);
}

TEST(ModelNamesTest, LsEendWithoutVariantGivesAllTwentyFilesForEachRepository) {
    const NameSet all = MN::getRequiredModelNames(Repo::lseendAmi);
    EXPECT_EQ(all.size(), 20u);
    EXPECT_EQ(all.count("100ms/ls_eend_ami_100ms.mlmodelc"), 1u);
    EXPECT_EQ(all.count("500ms/ls_eend_dih3_500ms.mlmodelc"), 1u);
    for (Repo r : {Repo::lseendCallHome, Repo::lseendDihard2, Repo::lseendDihard3})
        EXPECT_EQ(MN::getRequiredModelNames(r), all);
    EXPECT_EQ(MN::LSEEND::defaultBundle(), std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
    EXPECT_EQ(MN::LSEEND::stepSizeFromRaw(0), std::nullopt);
    EXPECT_EQ(MN::LSEEND::stepSizeFromRaw(6), std::nullopt);
    EXPECT_EQ(MN::LSEEND::toRaw(MN::LSEEND::StepSize::step300ms), 3);
    EXPECT_EQ(MN::LSEEND::description(MN::LSEEND::StepSize::step300ms), "300ms");
    EXPECT_EQ(MN::LSEEND::repo(MN::LSEEND::Variant::callhome), Repo::lseendCallHome);
}

TEST(ModelNamesTest, UnifiedEncoderChoice) {
    using MN::ParakeetUnified::requiredModels;
    auto encoderOf = [](const std::optional<std::string>& v) {
        for (auto& n : requiredModels(v))
            if (n.find("encoder") != std::string::npos) return n;
        return std::string();
    };
    EXPECT_EQ(encoderOf(std::nullopt), "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc");
    EXPECT_EQ(encoderOf("offline-fp16"), "parakeet_unified_encoder.mlmodelc");
    EXPECT_EQ(encoderOf("offline"), "parakeet_unified_encoder_int8.mlmodelc");
    EXPECT_EQ(encoderOf("streaming-fp16"), "parakeet_unified_encoder_streaming_70_13_13.mlmodelc");
    EXPECT_EQ(encoderOf("other"), "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc");
    EXPECT_EQ(requiredModels(std::nullopt).size(), 6u);
}

TEST(ModelNamesTest, SupertonicVectorEstimatorNames) {
    using namespace MN::Supertonic3;
    EXPECT_EQ(vectorEstimatorName(std::string("int8"), 256), "VectorEstimator_L256_int8");
    EXPECT_EQ(vectorEstimatorFile(), "VectorEstimator.mlmodelc");
    EXPECT_EQ(vectorEstimatorFile(std::nullopt, 128), "VectorEstimatorVariants/VectorEstimator_L128.mlmodelc");
    NameSet dyn = requiredFiles(std::string("dyn-"));
    EXPECT_EQ(dyn.count("VectorEstimatorVariants/VectorEstimator_.mlmodelc"), 1u);
    EXPECT_EQ(dyn.count("VectorEstimator.mlmodelc"), 0u);
    NameSet ane = requiredFiles(std::string("ane-fp16"));
    for (const char* f : {"VectorEstimatorVariants/VectorEstimator_L128_fp16.mlmodelc",
                          "VectorEstimatorVariants/VectorEstimator_L256_fp16.mlmodelc",
                          "VectorEstimatorVariants/VectorEstimator_L512_fp16.mlmodelc", "tts.json", "Vocoder.mlmodelc"})
        EXPECT_EQ(ane.count(f), 1u) << f;
    EXPECT_EQ(ane.count("VectorEstimator.mlmodelc"), 0u);
    EXPECT_EQ(requiredFiles(std::nullopt), MN::Supertonic3::requiredFiles());
}

TEST(ModelNamesTest, SortformerVariantsAndCompatibility) {
    using namespace MN::Sortformer;
    EXPECT_EQ(requiredModels().size(), 6u);
    EXPECT_EQ(fileName(defaultVariant), defaultBundle);
    for (Variant v : allVariants()) EXPECT_TRUE(isCompatible(v, defaultConfiguration(v))) << name(v);
    EXPECT_FALSE(isCompatible(Variant::fastV2, defaultConfiguration(Variant::balancedV2)));
    EXPECT_FALSE(isCompatible(Variant::fastV2, defaultConfiguration(Variant::highContextV2)));
    SortformerConfig high = defaultConfiguration(Variant::highContextV2_1);
    EXPECT_EQ(high.chunkLen, 340);
    EXPECT_EQ(high.spkcacheUpdatePeriod, 340);
    EXPECT_EQ((high.chunkLen + high.chunkLeftContext + high.chunkRightContext) * high.subsamplingFactor, 3048);
    EXPECT_EQ(bundle(high), "SortformerNvidiaHigh_v2.1.mlmodelc");
    EXPECT_EQ(bundle(SortformerConfig{}), std::nullopt);
    SortformerConfig c;
    EXPECT_EQ(c.fifoLen, 40);
    EXPECT_EQ(c.spkcacheLen, 188);
    EXPECT_EQ(c.spkcacheUpdatePeriod, 31);
    EXPECT_EQ(c.chunkLen, 6);
}

TEST(ModelNamesTest, ComposedNames) {
    EXPECT_TRUE(MN::StyleTTS2::bucketModels(100).empty());
    EXPECT_EQ(MN::PocketTTS::flowlmStepFile(PocketTtsPrecision::int8), "flowlm_stepv2.mlmodelc");
    EXPECT_EQ(MN::PocketTTS::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::ane),
              (NameSet{"cond_prefill_ane.mlmodelc", "flowlm_step_ane.mlmodelc", "flow_decoder_fused.mlmodelc",
                       "mimi_decoder.mlmodelc", "constants_bin"}));
    EXPECT_EQ(MN::PocketTTS::requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState),
              (NameSet{"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}));
    EXPECT_EQ(MN::ASR::vocabulary(Repo::parakeetJa), "parakeet_vocab.json");
    EXPECT_EQ(MN::ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision::fp16), "parakeet_unified_encoder.mlmodelc");
}

}  // namespace
