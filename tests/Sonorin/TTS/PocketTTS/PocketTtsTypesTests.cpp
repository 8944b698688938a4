/*
 * Checks the PocketTTS value types against fixed tables. Each error must describe itself exactly
 * as the shared TTSError built from the same argument does. Languages must round-trip through
 * their raw strings and map to folders and layer counts. Placements must parse only their exact
 * spellings, and voice names must be cut down to letters, digits and underscores.
 */
#include <gtest/gtest.h>

#include "Sonorin/TTS/Frontend/TtsTypes.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsTypes.h"

using namespace sonorin;

// Each row holds both error kinds and one text, so a change to either message format fails the
// row. The empty download argument shows the text keeps its trailing colon and space.
TEST(PocketTtsTypes, ErrorsDescribeThemselvesLikeTheSharedSynthesisError) {
    const struct {
        PocketTTSError error;
        TTSError shared;
        const char* text;
    } cases[] = {
        {PocketTTSError::downloadFailed(""), TTSError::downloadFailed(""), "Download failed: "},
        {PocketTTSError::corruptedModel("x"), TTSError::corruptedModel("x"), "Model x is corrupted"},
        {PocketTTSError::modelNotFound("PocketTTS model not initialized"),
         TTSError::modelNotFound("PocketTTS model not initialized"), "Model PocketTTS model not initialized not found"},
        {PocketTTSError::processingFailed("a"), TTSError::processingFailed("a"), "Processing failed: a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(c.error.what()), c.text);
        EXPECT_EQ(std::string(c.shared.what()), c.text);
    }
}

TEST(PocketTtsTypes, LanguagesHaveRawValuesFoldersAndLayerCounts) {
    ASSERT_EQ(pockettts::allLanguages.size(), 10u);
    int deep = 0;
    for (auto language : pockettts::allLanguages) {
        EXPECT_EQ(pocketTtsLanguageFromRaw(toRaw(language)), language);
        EXPECT_EQ(repoSubdirectory(language), "v2.1/" + std::string(toRaw(language)));
        // A raw value ending in "_24l" must give 24 layers and any other must give 6. With ten
        // languages, counting five deep ones pins the split.
        const bool is24 = toRaw(language).ends_with("_24l");
        EXPECT_EQ(transformerLayers(language), is24 ? 24 : 6);
        deep += is24;
    }
    EXPECT_EQ(deep, 5);
    EXPECT_EQ(pocketTtsLanguageFromRaw("portuguese_24l"), PocketTtsLanguage::portuguese24L);
    EXPECT_EQ(repoSubdirectory(PocketTtsLanguage::portuguese24L), "v2.1/portuguese_24l");
    // Parsing is exact: wrong case, a trailing space, the empty string and an unlisted name all
    // give no language.
    for (const char* bad : {"french", "English", "", "english "}) EXPECT_FALSE(pocketTtsLanguageFromRaw(bad)) << bad;
}

TEST(PocketTtsTypes, PlacementsReadOnlyTheirExactRawValues) {
    EXPECT_EQ(pocketTtsModelPlacementFromRaw("ane-state"), PocketTtsModelPlacement::aneState);
    EXPECT_EQ(pocketTtsModelPlacementFromRaw("gpu"), PocketTtsModelPlacement::gpu);
    EXPECT_EQ(pocketTtsModelPlacementFromRaw("ane"), PocketTtsModelPlacement::ane);
    for (const char* bad : {"aneState", "ane_state", "GPU"}) EXPECT_FALSE(pocketTtsModelPlacementFromRaw(bad)) << bad;
    EXPECT_EQ(caseName(PocketTtsPrecision::fp16), "fp16");
    EXPECT_EQ(caseName(PocketTtsPrecision::int8), "int8");
    // Placement changes the required files: the ane int8 set names the ane flow step and not
    // stepv2.
    const auto aneInt8 = ModelNames::PocketTTS::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::ane);
    EXPECT_TRUE(aneInt8.count("flowlm_step_ane.mlmodelc"));
    EXPECT_FALSE(aneInt8.count("flowlm_stepv2.mlmodelc"));
}

TEST(PocketTtsTypes, VoiceNamesKeepLettersDigitsAndUnderscores) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"alba", "alba"},           {"my voice-1", "myvoice1"}, {"../../etc/passwd", "etcpasswd"},
                 {"été_2", "été_2"},          {"名前", "名前"},             {"...", ""},
                 {"", ""},                    {"a/b.c", "abc"}};
    // Dots, slashes and hyphens vanish while non-ASCII letters stay, so "../../etc/passwd" becomes
    // "etcpasswd" and "..." becomes empty.
    for (const auto& c : cases) EXPECT_EQ(pockettts::sanitizeVoiceName(c.in), c.out) << c.in;
}
