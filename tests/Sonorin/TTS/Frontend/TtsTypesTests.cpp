// The synthesis cache root, compute presets, engine list, shared error and the Kokoro
// variants, constants, stages and error messages.
#include <fstream>

#include "Sonorin/Shared/DownloadUtils.h"
#include "Sonorin/Shared/TtsCacheDirectory.h"
#include "Sonorin/TTS/Frontend/KokoroAne.h"
#include "Sonorin/TTS/Frontend/TtsTypes.h"
#include "tests/Support/TempHome.h"

namespace fs = std::filesystem;
using namespace sonorin;

// The cache home is redirected to a fresh folder, so the root must not exist before the first
// call, and the second call must return the same path.
TEST(TtsCacheDirectory, EnsureCreatesTheRootUnderTheCacheHomeOnceAndKeepsItsContents) {
    testsupport::TempHome home;
    // The cache home is moved away from ~/.cache: the root must follow it.
    home.setEnv("XDG_CACHE_HOME", (home.path() / "elsewhere").string());
    const fs::path expected = home.path() / "elsewhere" / "sonorin";
    EXPECT_FALSE(fs::exists(expected));
    EXPECT_EQ(TtsCacheDirectory::ensure(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    testsupport::writeFile(expected / "Models" / "kokoro" / "keep.txt", "x");
    // A second ensure() on an existing root returns the same path and leaves files under
    // Models/kokoro in place, so ensure never recreates or empties the root.
    EXPECT_EQ(TtsCacheDirectory::ensure(), expected);
    EXPECT_EQ(testsupport::readFile(expected / "Models" / "kokoro" / "keep.txt"), "x");
}

// Both halves rely on filesystem behaviour rather than content. A regular file where the root
// should be is accepted as it is. A cache home that cannot be created surfaces as
// std::filesystem::filesystem_error and not as a returned path.
TEST(TtsCacheDirectory, AnExistingFileOfThatNameCountsAsPresentAndAnUncreatableRootThrows) {
    testsupport::TempHome home;
    // XDG_CACHE_HOME is not overridden here, so cacheHome() is the default that ensure() falls
    // back to.
    testsupport::writeFile(home.cacheHome() / "sonorin", "not a folder");
    EXPECT_EQ(TtsCacheDirectory::ensure(), home.cacheHome() / "sonorin");
    // ensure() did not replace or convert the existing file: it is still a regular file after the
    // call.
    EXPECT_TRUE(fs::is_regular_file(home.cacheHome() / "sonorin"));

    testsupport::writeFile(home.path() / "blocker", "file");
    // Placing the cache home beneath a regular file makes creating its directories fail, which is
    // the error path the next line expects.
    home.setEnv("XDG_CACHE_HOME", (home.path() / "blocker" / "cache").string());
    EXPECT_THROW(TtsCacheDirectory::ensure(), fs::filesystem_error);
}

TEST(TtsCacheDirectory, ClearingAllModelCachesRemovesTheSynthesisRoot) {
    testsupport::TempHome home;
    home.setEnv("XDG_CACHE_HOME", (home.path() / "xdg-cache").string());
    const fs::path root = TtsCacheDirectory::ensure();
    testsupport::writeFile(root / "Models" / "kokoro" / "g2p_vocab.json", "{}");
    // Clearing all model caches removes the whole synthesis root, not just the Models subtree
    // written above.
    DownloadUtils::clearAllModelCaches();
    EXPECT_FALSE(fs::exists(root));
}

// Each row ties one preset to its stored spelling, its command-line spelling and its uniform
// compute units. Both parsers must map each spelling back to the same preset. default_ and
// aneTailGpu have no single ComputeUnits value.
TEST(TtsComputeUnitPreset, RawValuesWordsAndUnits) {
    struct Row {
        TtsComputeUnitPreset preset;
        const char* raw;
        const char* cli;
        std::optional<platform::ml::ComputeUnits> units;
    };
    const Row rows[] = {
        {TtsComputeUnitPreset::default_, "default", "default", std::nullopt},
        {TtsComputeUnitPreset::allAne, "allAne", "all-ane", platform::ml::ComputeUnits::cpuAndNeuralEngine},
        {TtsComputeUnitPreset::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", platform::ml::ComputeUnits::cpuAndGPU},
        {TtsComputeUnitPreset::cpuOnly, "cpuOnly", "cpu-only", platform::ml::ComputeUnits::cpuOnly},
        {TtsComputeUnitPreset::aneTailGpu, "aneTailGpu", "ane-tail-gpu", std::nullopt},
    };
    // The row order must match allCases order exactly. This assert also keeps the indexed loop in
    // bounds if a preset is added without a row.
    ASSERT_EQ(ttscomputepreset::allCases.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.raw);
        EXPECT_EQ(ttscomputepreset::allCases[i], r.preset);
        EXPECT_EQ(toRaw(r.preset), r.raw);
        EXPECT_EQ(cliValue(r.preset), r.cli);
        EXPECT_EQ(uniformUnits(r.preset), r.units);
        EXPECT_EQ(ttsComputeUnitPresetFromRaw(r.raw), r.preset);
        EXPECT_EQ(ttsComputeUnitPresetFromCli(r.cli), r.preset);
    }
}

TEST(TtsComputeUnitPreset, CommandLineWords) {
    using P = TtsComputeUnitPreset;
    // The command-line parser accepts aliases and ignores letter case ("CPU", "NEURAL-ENGINE",
    // "Default"), and "M5" selects aneTailGpu. It also accepts camel-case stored spellings except
    // "allAne". Leading or trailing spaces, the empty string and unknown words give nullopt.
    const std::pair<const char*, std::optional<P>> cases[] = {
        {"ane", P::allAne},          {"neural-engine", P::allAne},   {"NEURAL-ENGINE", P::allAne},
        {"cpuandgpu", P::cpuAndGpu}, {"gpu", P::cpuAndGpu},          {"cpuAndGpu", P::cpuAndGpu},
        {"cpu", P::cpuOnly},         {"CPU", P::cpuOnly},            {"cpuonly", P::cpuOnly},
        {"cpuOnly", P::cpuOnly},     {"anetailgpu", P::aneTailGpu},  {"M5", P::aneTailGpu},
        {"aneTailGpu", P::aneTailGpu}, {"Default", P::default_},
        {"allAne", std::nullopt},    {" cpu", std::nullopt},         {"cpu ", std::nullopt},
        {"", std::nullopt},          {"tpu", std::nullopt},
    };
    for (const auto& [word, expected] : cases) {
        SCOPED_TRACE(word);
        EXPECT_EQ(ttsComputeUnitPresetFromCli(word), expected);
    }
    // The stored-value parser is exact: a lowercase alias or a capitalised word that the
    // command-line parser accepts is rejected here.
    EXPECT_EQ(ttsComputeUnitPresetFromRaw("cpuonly"), std::nullopt);
    EXPECT_EQ(ttsComputeUnitPresetFromRaw("Default"), std::nullopt);
}

TEST(TTSError, Sentences) {
    // what() prefixes a fixed sentence per kind, with the argument inserted at the end or between
    // "Model" and the status.
    EXPECT_STREQ(TTSError::downloadFailed("x").what(), "Download failed: x");
    EXPECT_STREQ(TTSError::corruptedModel("Kokoro").what(), "Model Kokoro is corrupted");
    EXPECT_STREQ(TTSError::modelNotFound("Kokoro").what(), "Model Kokoro not found");
    const TTSError e = TTSError::processingFailed("bad");
    EXPECT_STREQ(e.what(), "Processing failed: bad");
    // kind() and text() return the kind and the bare argument separately from the formatted
    // message, so callers can branch without parsing what().
    EXPECT_EQ(e.kind(), TTSError::Kind::processingFailed);
    EXPECT_EQ(e.text(), "bad");
    EXPECT_EQ(TtsConstants::recommendedVoice, "af_heart");
}

// Row i must match kokoroanevariant::allCases[i]. Only english keeps its voices outside a
// subdirectory. Each variant maps to its own repo folder under kokoro-82m-coreml.
TEST(KokoroAneVariant, Table) {
    struct Row {
        KokoroAneVariant variant;
        const char* raw;
        Repo repo;
        const char* folder;
        const char* voice;
        bool voicesSubdir;
    };
    const Row rows[] = {
        {KokoroAneVariant::english, "english", Repo::kokoroAne, "kokoro-82m-coreml/ANE", "af_heart", false},
        {KokoroAneVariant::mandarin, "mandarin", Repo::kokoroAneZh, "kokoro-82m-coreml/ANE-zh", "zf_001", true},
        {KokoroAneVariant::japanese, "japanese", Repo::kokoroAneJa, "kokoro-82m-coreml/ANE-ja", "jf_alpha", true},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.raw);
        EXPECT_EQ(kokoroanevariant::allCases[i], r.variant);
        EXPECT_EQ(toRaw(r.variant), r.raw);
        EXPECT_EQ(kokoroAneVariantFromRaw(r.raw), r.variant);
        EXPECT_EQ(repo(r.variant), r.repo);
        EXPECT_EQ(folderName(repo(r.variant)), r.folder);
        EXPECT_EQ(defaultVoice(r.variant), r.voice);
        EXPECT_EQ(useVoicesSubdir(r.variant), r.voicesSubdir);
    }
    // Variant parsing is case-sensitive.
    EXPECT_EQ(kokoroAneVariantFromRaw("English"), std::nullopt);
    // The English default voice and the shared recommended voice must stay the same string.
    EXPECT_EQ(defaultVoice(KokoroAneVariant::english), TtsConstants::recommendedVoice);
}

// Rows follow the order of kokoroanestage::allCases, from albert to tail. Each stage maps to its
// compiled bundle name, and only the noise bundle carries a _v2 suffix.
TEST(KokoroAneStage, ChainOrderNamesAndBundles) {
    const std::pair<const char*, const char*> rows[] = {
        {"albert", "KokoroAlbert.mlmodelc"},       {"postAlbert", "KokoroPostAlbert.mlmodelc"},
        {"alignment", "KokoroAlignment.mlmodelc"}, {"prosody", "KokoroProsody.mlmodelc"},
        {"noise", "KokoroNoise_v2.mlmodelc"},      {"vocoder", "KokoroVocoder.mlmodelc"},
        {"tail", "KokoroTail.mlmodelc"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const KokoroAneStage stage = kokoroanestage::allCases[i];
        EXPECT_EQ(toRaw(stage), rows[i].first);
        EXPECT_EQ(bundleName(stage), rows[i].second);
        EXPECT_EQ(kokoroAneStageFromRaw(rows[i].first), stage);
    }
    EXPECT_EQ(kokoroAneStageFromRaw("Albert"), std::nullopt);
    // The voice pack's row and column counts are checked only through their product, 130560, so
    // either may change if the other compensates.
    EXPECT_EQ(KokoroAneConstants::voicePackRows * KokoroAneConstants::voicePackCols, 130560);
    // maxInputTokens must stay exactly two above maxPhonemeLength; the phonemeSequenceTooLong
    // message below quotes a maximum of 510.
    EXPECT_EQ(KokoroAneConstants::maxInputTokens, KokoroAneConstants::maxPhonemeLength + 2);
}

TEST(KokoroAneError, Descriptions) {
    using E = KokoroAneError;
    // Each factory formats its arguments into a fixed sentence. For example,
    // acousticFramesExceedCap(2150, 2000) names both counts and asks for chunking.
    const std::pair<E, const char*> rows[] = {
        {E::modelNotLoaded("vocab.json"), "KokoroAne model 'vocab.json' not loaded. Call initialize() first."},
        {E::downloadFailed("offline"), "KokoroAne download failed: offline"},
        {E::vocabMissing("/m/vocab.json"), "KokoroAne vocab.json not found at /m/vocab.json."},
        {E::vocabParseFailed("/m/vocab.json", "bad"), "KokoroAne vocab.json at /m/vocab.json is malformed: bad"},
        {E::voicePackMissing("/m/af.bin"), "KokoroAne voice pack not found at /m/af.bin."},
        {E::invalidVoicePack("short"), "KokoroAne voice pack is invalid: short"},
        {E::phonemeSequenceTooLong(600), "KokoroAne phoneme sequence has 600 characters (max 510)."},
        {E::inputProcessingFailed("x"), "KokoroAne input processing failed: x"},
        {E::acousticFramesExceedCap(2150, 2000),
         "KokoroAne PostAlbert produced T_a=2150 frames > MAX_FRAMES=2000. Chunk the input."},
        {E::predictionFailed("prosody", "boom"), "KokoroAne stage 'prosody' failed: boom"},
        {E::unexpectedOutputShape("tail", "output audio", "nil"),
         "KokoroAne stage 'tail' returned unexpected shape (expected output audio, got nil)."},
        {E::audioConversionFailed("x"), "KokoroAne audio conversion failed: x"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_STREQ(rows[i].first.what(), rows[i].second);
        // kind() is compared with the row index, so these rows must follow the declaration order
        // of KokoroAneError's kinds. Adding a kind means inserting its row at the matching
        // position.
        EXPECT_EQ(static_cast<std::size_t>(rows[i].first.kind()), i);
    }
}
