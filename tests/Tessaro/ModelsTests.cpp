// Model sizes, the device support tables (matching, merging, the file form), the
// constants and the recogniser's model helpers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Keelward/Hub/FoundationExtensions.h"
#include "Tessaro/Core/Tessaro.h"
#include "Tessaro/Inference/Models.h"
#include "Tessaro/Transcription/JsonCoding.h"
#include "tests/Support/TempHome.h"
#include "tests/Tessaro/Capture.h"

using namespace tessaro;
using tessarotest::CapturedLog;

TEST(ModelVariantTest, TextsAndLanguages) {
    EXPECT_EQ(description(ModelVariant::tinyEn), "tiny.en");
    EXPECT_EQ(description(ModelVariant::largev3), "large-v3");
    EXPECT_FALSE(isMultilingual(ModelVariant::tinyEn));
    EXPECT_TRUE(isMultilingual(ModelVariant::largev2));
    // The counts pin the size of each table, so adding or removing an entry fails here first.
    EXPECT_EQ(allModelVariants().size(), 11u);
    EXPECT_EQ(Constants::languages().size(), 112u);
    EXPECT_EQ(Constants::languageCodes().size(), 100u);
    EXPECT_EQ(Constants::languages().at("burmese"), "my");
    EXPECT_EQ(Constants::languages().at("cantonese"), "yue");
    EXPECT_EQ(Constants::defaultPrependPunctuations, std::string("\"'\u201c\u00a1\u00bf([{-"));
    EXPECT_EQ(Constants::defaultAppendPunctuations,
              std::string("\"'.\u3002,\uff0c!\uff01?\uff1f:\uff1a\u201d)]}\u3001"));
}

TEST(ModelVariantTest, DetectVariantTable) {
    struct Case {
        std::int64_t logits, encoder;
        ModelVariant expected;
        bool logsError;
    };
    // Only the unknown logits size of 50000 should log; 1000 and 896 are unlisted encoder widths
    // that still fall back to base, but without the message.
    const Case cases[] = {
        {51865, 1280, ModelVariant::largev2, false}, {51866, 1280, ModelVariant::largev3, false},
        {51864, 1280, ModelVariant::baseEn, false},  {51865, 1000, ModelVariant::base, false},
        {51865, 384, ModelVariant::tiny, false},     {51864, 384, ModelVariant::tinyEn, false},
        {51865, 768, ModelVariant::small, false},    {51864, 1024, ModelVariant::mediumEn, false},
        {51865, 896, ModelVariant::base, false},     {50000, 512, ModelVariant::base, true},
    };
    for (const auto& c : cases) {
        // Each case gets its own capture, so a message logged by an earlier case cannot satisfy a
        // later check.
        CapturedLog log;
        EXPECT_EQ(WhisperModelUtilities::detectVariant(c.logits, c.encoder), c.expected) << c.logits << " " << c.encoder;
        EXPECT_EQ(log.contains("Unrecognized vocabulary size: 50000, defaulting to base variant"), c.logsError);
    }
    EXPECT_EQ(WhisperModelUtilities::tokenizerNameForVariant(ModelVariant::largev2), "openai/whisper-large-v2");
    EXPECT_EQ(WhisperModelUtilities::tokenizerNameForVariant(ModelVariant::baseEn), "openai/whisper-base.en");
}

TEST(ModelVariantTest, FormatModelFiles) {
    // The expected list is ordered tiny, small.en, distil, large-v3_947MB, and it does not contain
    // openai_whisper-small_216MB.
    EXPECT_EQ(WhisperModelUtilities::formatModelFiles({"openai_whisper-small.en", "openai_whisper-large-v3_947MB",
                                                       "openai_whisper-tiny", "distil-whisper_distil-large-v3",
                                                       "openai_whisper-small_216MB"}),
              (std::vector<std::string>{"openai_whisper-tiny", "openai_whisper-small.en",
                                        "distil-whisper_distil-large-v3", "openai_whisper-large-v3_947MB"}));
    // Paths inside a model folder reduce to that folder's name, and it is listed once.
    EXPECT_EQ(WhisperModelUtilities::formatModelFiles({"openai_whisper-base/AudioEncoder.mlmodelc/weights",
                                                       "openai_whisper-base/TextDecoder.mlmodelc"}),
              std::vector<std::string>{"openai_whisper-base"});
}

TEST(SupportTableTest, DeviceMatches) {
    auto table = Constants::fallbackModelSupportConfig();
    EXPECT_EQ(table.knownModels.size(), 22u);
    EXPECT_EQ(table.knownModels, Constants::knownModels());
    struct Case {
        std::string device;
        std::string defaultModel;
        std::size_t group;  // 0: the default group
    };
    const Case cases[] = {
        {"iPad13,16", "openai_whisper-large-v3-v20240930_626MB", 3}, {"iPad14,10", "openai_whisper-large-v3-v20240930", 4},
        {"iPad14,1", "openai_whisper-base", 6},                       {"iPad15,7", "openai_whisper-base", 2},
        {"iPad15,3", "openai_whisper-large-v3-v20240930", 4},         {"Mac14,2", "openai_whisper-large-v3-v20240930", 4},
        {"MacBookPro18,3", "openai_whisper-large-v3-v20240930_626MB", 3}, {"Mac13,1", "openai_whisper-large-v3-v20240930_626MB", 3},
        {"iPhone99,1", "openai_whisper-base", 0},                     {"", "openai_whisper-base", 0},
    };
    for (const auto& c : cases) {
        CapturedLog log;
        auto support = table.modelSupport(c.device);
        EXPECT_EQ(support.defaultModel, c.defaultModel) << c.device;
        if (c.group == 0) {
            EXPECT_EQ(support.supported, table.knownModels);
            EXPECT_TRUE(log.contains("No device support found for " + c.device + ", using default"));
        } else {
            EXPECT_EQ(support, table.deviceSupports[c.group - 1].models) << c.device;
            EXPECT_TRUE(log.contains("Matched " + c.device + " to devices: [\"")) << c.device;
        }
    }
    // The fourth group disables nothing, while the first disables 18 models.
    EXPECT_TRUE(table.deviceSupports[3].models.disabled.empty());
    EXPECT_EQ(table.deviceSupports[0].models.disabled.size(), 18u);
    // This machine's hardware model matches no group.
    EXPECT_EQ(Tessaro::recommendedModels().defaultModel, "openai_whisper-base");
}

TEST(SupportTableTest, MergeAndFileForm) {
    auto json = nlohmann::json::parse(
        R"({"name":"tessaro-coreml","version":"1","device_support":[{"identifiers":["Mac14"],"models":{"default":"M","supported":["M"]}}]})");
    // Because the name matches, the given group is merged into the fallback table rather than
    // replacing it, so the result still has six groups.
    auto merged = ModelSupportConfig::fromJson(json);
    auto fallback = Constants::fallbackModelSupportConfig();
    ASSERT_EQ(merged.deviceSupports.size(), 6u);
    std::vector<std::string> expected = {"M"};
    for (const auto& m : fallback.deviceSupports[3].models.supported) expected.push_back(m);
    // The merged first group lists its own "M" followed by everything the fallback's fourth group
    // supports; fallback groups 0 to 2 move up one place, and groups 4 and 5 stay where they were.
    EXPECT_EQ(merged.deviceSupports[0].models.supported, expected);
    EXPECT_EQ(merged.deviceSupports[0].models.defaultModel, "M");
    // The input has no chips, so the field stays empty and toJson leaves the key out, while
    // fallback groups keep their chips text.
    EXPECT_FALSE(merged.deviceSupports[0].chips);
    for (std::size_t i : {0u, 1u, 2u, 4u, 5u}) {
        std::size_t at = i < 3 ? i + 1 : i;
        EXPECT_EQ(merged.deviceSupports[at].identifiers, fallback.deviceSupports[i].identifiers);
    }
    EXPECT_FALSE(merged.toJson()["device_support"][0].contains("chips"));
    EXPECT_EQ(merged.toJson()["device_support"][1]["chips"], "A12, A13, S9, S10");
    // The 22 fallback models plus the new "M".
    EXPECT_EQ(merged.knownModels.size(), 23u);

    json["name"] = "someone-else";
    // With a different name nothing is merged, and only the single given group remains.
    auto own = ModelSupportConfig::fromJson(json);
    EXPECT_EQ(own.deviceSupports.size(), 1u);
    json["device_support"][0].erase("identifiers");
    // Identifiers are required, so dropping them makes decoding throw.
    EXPECT_THROW(ModelSupportConfig::fromJson(json), JsonDecodingError);
}

TEST(ConstantsTest, RemoteEndpointFollowsTheEnvironment) {
    testsupport::TempHome home;
    // With the variable unset the built-in endpoint is used, and once it is set its value is
    // returned unchanged.
    home.setEnv("HF_ENDPOINT", std::nullopt);
    EXPECT_EQ(Constants::defaultRemoteEndpoint(), "https://huggingface.co");
    home.setEnv("HF_ENDPOINT", "http://127.0.0.1:9");
    EXPECT_EQ(Constants::defaultRemoteEndpoint(), "http://127.0.0.1:9");
    EXPECT_EQ(Tessaro::deviceName(), keelward::ProcessInfo::hwModel());
    // The third argument comes through as the audio encoder's compute units, regardless of the
    // first one.
    EXPECT_EQ(ModelComputeOptions::make(platform::ml::ComputeUnits::cpuAndGPU, std::nullopt,
                                        platform::ml::ComputeUnits::cpuAndNeuralEngine)
                  .audioEncoderCompute,
              platform::ml::ComputeUnits::cpuAndNeuralEngine);
}
