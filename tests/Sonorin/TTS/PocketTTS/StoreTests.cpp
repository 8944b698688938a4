/*
 * Exercises the PocketTTS resource downloader, the model store and the voice cloner against a
 * local hub server and substitute models. PocketHubTest publishes a language pack, together with
 * files that should be skipped, a preset voice and optional encoder and state models. The tests
 * then check which files land in the cache, how many requests are made, and which errors name
 * missing models or bad input. The voice cloner tests cover the raw voice file format, encoding
 * audio into prompt frames, and reading strided conditioning tensors.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/ML/ModelDescription.h"
#include "Sonorin/Shared/AssetDownloader.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsModelStore.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsSession.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsResourceDownloader.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsVoiceCloner.h"
#include "tests/Sonorin/TTS/PocketTTS/PocketTtsFixtures.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/LogCapture.h"

using namespace sonorin;
using namespace pockettest;
namespace fs = std::filesystem;
using sonorintest::expectThrow;
using Downloader = PocketTtsResourceDownloader;

namespace {

// Repository id under which serve() publishes every file.
constexpr const char* kRemote = "Tarnwick/pocket-tts-coreml";

// Each test starts with substitute models registered and a fresh script(), so layer counts and
// flags set by earlier tests do not leak in.
class PocketHubTest : public sonorintest::HubTest {
protected:
    PocketHubTest() {
        registerModels();
        script().reset();
    }
    // The hub's English pack (and other remote files).
    void serve(const PackOptions& options = {}, bool withEncoder = true, bool withState = false) {
        std::vector<sonorintest::HubFile> files;
        for (const auto& [path, content] : packFiles(options)) files.push_back({"v2.1/english/" + path, content});
        // These three files are published only so the tests can check that they never reach the
        // cache.
        files.push_back({"v2.1/english/constants/old.bin", "skip me"});
        files.push_back({"v2.1/english/flowlm_step.mlpackage/Manifest.json", "skip me"});
        files.push_back({"v2.1/english/verify.wav", "skip me"});
        // The preset voice "marius" is a safetensors file of cache tensors with a sequence length
        // of 2.
        files.push_back({"v2.1/english/constants_bin/marius.safetensors",
                         safetensors(voiceTensors(options.layers, 2, 2, 0.125f))});
        // The state model is published only on request, so aneState placement can be tried both
        // with and without it.
        if (withState)
            files.push_back({"v2.1/english/pocket_state.mlmodelc/coremldata.bin",
                             platform::ml::SubstituteModelRegistry::compiledMarker("pocket_state")});
        // The encoder sits at the repository root, outside the language folder.
        if (withEncoder)
            files.push_back({"mimi_encoderv2.mlmodelc/coremldata.bin",
                             platform::ml::SubstituteModelRegistry::compiledMarker("pocket_mimi_encoder")});
        sonorintest::serveRepository(server, kRemote, files);
    }
    fs::path cacheRoot() const { return home.path() / "tts"; }
    // Where ensureModels is expected to put the English pack inside the cache.
    fs::path languageRoot() const { return cacheRoot() / "Models/pocket-tts/v2.1/english"; }
};

}  // namespace

TEST(PocketTtsDownloader, SkipFilter) {
    const struct {
        const char* path;
        bool skip;
    } cases[] = {
        {"v2.1/english/constants/x.bin", true},      {"v2.1/english/a.mlpackage", true},
        {"v2.1/english/a.mlpackage/Data/w.bin", true}, {"v2.1/english/deep/verify.wav", true},
        {"v2.1/english/.DS_Store", true},            {"v2.1/english/constants_bin/text_embed_table.bin", false},
        {"v2.1/english/constants_bin", false},       {"v2.1/english/verify.wav.txt", false},
    };
    // Whole path segments are matched: verify.wav is skipped at any depth but verify.wav.txt is
    // kept, and constants/ is skipped while constants_bin is kept.
    for (const auto& c : cases) EXPECT_EQ(Downloader::shouldSkipAsset(c.path), c.skip) << c.path;
}

TEST_F(PocketHubTest, DownloadsAPackSkippingAssetsAndKeepingOneStepVariant) {
    serve();
    // With fp16 only flowlm_step.mlmodelc is kept, and the v2 variant is not downloaded.
    const auto root = Downloader::ensureModels(PocketTtsLanguage::english, cacheRoot(), PocketTtsPrecision::fp16,
                                               PocketTtsModelPlacement::gpu, recordProgress);
    EXPECT_EQ(root, languageRoot());
    EXPECT_TRUE(fs::exists(root / "flowlm_step.mlmodelc"));
    EXPECT_FALSE(fs::exists(root / "flowlm_stepv2.mlmodelc"));
    EXPECT_TRUE(fs::exists(root / "constants_bin/text_embed_table.bin"));
    EXPECT_FALSE(fs::exists(root / "constants"));
    EXPECT_FALSE(fs::exists(root / "flowlm_step.mlpackage"));
    EXPECT_FALSE(fs::exists(root / "verify.wav"));
    EXPECT_FALSE(progress.empty());

    // int8 keeps the other variant, and a present pack needs no listing.
    const auto before = server.requestCount();
    // Deleting the fp16 variant makes the pack incomplete, so the int8 call below has to go back
    // to the server.
    fs::remove_all(root / "flowlm_step.mlmodelc");
    Downloader::ensureModels(PocketTtsLanguage::english, cacheRoot(), PocketTtsPrecision::int8,
                             PocketTtsModelPlacement::gpu);
    EXPECT_TRUE(fs::exists(root / "flowlm_stepv2.mlmodelc"));
    EXPECT_FALSE(fs::exists(root / "flowlm_step.mlmodelc"));
    const auto afterDownload = server.requestCount();
    EXPECT_GT(afterDownload, before);
    // Now the pack is complete for int8, so this call finds it and makes no request.
    Downloader::ensureModels(PocketTtsLanguage::english, cacheRoot(), PocketTtsPrecision::int8,
                             PocketTtsModelPlacement::gpu);
    EXPECT_EQ(server.requestCount(), afterDownload);
}

TEST_F(PocketHubTest, AneStateWithoutTheStateModelFailsNamingThePath) {
    serve();
    // Both attempts fail the same way, so the first failure is not remembered as a success.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto e = expectThrow<PocketTTSError>([&] {
            Downloader::ensureModels(PocketTtsLanguage::english, cacheRoot(), PocketTtsPrecision::fp16,
                                     PocketTtsModelPlacement::aneState);
        });
        EXPECT_EQ(e.kind(), PocketTTSError::Kind::modelNotFound);
        EXPECT_NE(std::string(e.what()).find("at " + (languageRoot() / "pocket_state.mlmodelc").string() + "."),
                  std::string::npos);
    }
}

TEST_F(PocketHubTest, BackfillsBosBeforeVoiceAndHonoursTheOfflineSwitch) {
    serve();
    // The pack is complete except for bos_before_voice.bin.
    writePack(languageRoot(), {.bosBeforeVoice = false});
    testsupport::LogCapture log;
    // With offline enforced, ensureModels still returns the present pack. The missing file is only
    // logged and no request is made.
    DownloadUtils::setEnforceOffline(true);
    EXPECT_EQ(Downloader::ensureModels(PocketTtsLanguage::english, cacheRoot(), PocketTtsPrecision::fp16,
                                       PocketTtsModelPlacement::gpu),
              languageRoot());
    EXPECT_FALSE(fs::exists(languageRoot() / "constants_bin/bos_before_voice.bin"));
    EXPECT_TRUE(log.contains("Failed to backfill bos_before_voice.bin for english: "));
    EXPECT_EQ(server.requestCount(), 0u);
    // A voice that is not cached cannot be fetched offline and raises OfflineError.
    EXPECT_THROW(Downloader::ensureVoice("marius", PocketTtsLanguage::english, languageRoot()),
                 DownloadUtils::OfflineError);
    DownloadUtils::setEnforceOffline(false);
    // Back online, the same call fills in the missing file, which is 4096 bytes.
    Downloader::ensureModels(PocketTtsLanguage::english, cacheRoot(), PocketTtsPrecision::fp16,
                             PocketTtsModelPlacement::gpu);
    EXPECT_EQ(fs::file_size(languageRoot() / "constants_bin/bos_before_voice.bin"), 4096u);
}

TEST_F(PocketHubTest, VoicesOnDemand) {
    serve();
    writePack(languageRoot());
    // The name "mar-ius" resolves to marius.safetensors, so the hyphen does not reach the file
    // name. The snapshot keeps the served sequence length of 2.
    const auto voice = Downloader::ensureVoice("mar-ius", PocketTtsLanguage::english, languageRoot());
    ASSERT_TRUE(voice.cacheSnapshot);
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 2);
    EXPECT_TRUE(fs::exists(languageRoot() / "constants_bin/marius.safetensors"));
    // A name that could leave the folder is refused before any download.
    const auto e = expectThrow<PocketTTSError>(
        [&] { Downloader::ensureVoice("../", PocketTtsLanguage::english, languageRoot()); });
    EXPECT_STREQ(e.what(), "Processing failed: Invalid voice name: ../");
    // An unknown voice fails in the asset downloader and leaves no file behind.
    EXPECT_THROW(Downloader::ensureVoice("nobody", PocketTtsLanguage::english, languageRoot()),
                 AssetDownloader::Error);
    EXPECT_FALSE(fs::exists(languageRoot() / "constants_bin/nobody.safetensors"));
}

// A process killed while it wrote a voice left its temporary file: fetching a voice
// removes what interrupted writes left in its folder.
TEST_F(PocketHubTest, FetchingAVoiceRemovesWhatInterruptedWritesLeft) {
    serve();
    writePack(languageRoot());
    const fs::path constants = languageRoot() / "constants_bin";
    // Leftover temporary files for two voices, one of which is never requested.
    for (const char* name : {".marius.safetensors.tmp-4242", ".alba.safetensors.tmp-7"})
        testsupport::writeFile(constants / name, "half a voice");
    Downloader::ensureVoice("marius", PocketTtsLanguage::english, languageRoot());
    EXPECT_TRUE(fs::exists(constants / "marius.safetensors"));
    // Every .tmp- file in the folder is gone, including alba's, so the cleanup is not limited to
    // the voice that was fetched.
    for (const auto& entry : fs::directory_iterator(constants))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST_F(PocketHubTest, StoreLoadsOnceAndServesItsItems) {
    serve();
    PocketTtsModelStore store(PocketTtsLanguage::english, cacheRoot(), PocketTtsPrecision::fp16,
                              PocketTtsModelPlacement::gpu);
    // Before loadIfNeeded nothing is loaded, and each accessor in the table throws with its own
    // message.
    EXPECT_FALSE(store.hasCondPrefill());
    EXPECT_FALSE(store.isMimiEncoderAvailable());
    const struct {
        std::function<void()> call;
        const char* sentence;
    } empty[] = {
        {[&] { store.condStep(); }, "Model PocketTTS cond_step model not loaded not found"},
        {[&] { store.constants(); }, "Model PocketTTS constants not loaded not found"},
        {[&] { store.flowLMStepLayerKeys(); }, "Model PocketTTS flowlm_step layer keys not discovered not found"},
        {[&] { store.voiceData("alba"); }, "Model PocketTTS repository not loaded not found"},
        {[&] { store.mimiEncoder(); }, "Model Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first. not found"},
        {[&] { store.stateModels(); }, "Model PocketTTS state models not loaded not found"},
    };
    for (const auto& c : empty) EXPECT_STREQ(expectThrow<PocketTTSError>(c.call).what(), c.sentence);

    store.loadIfNeeded();
    // Without a separate conditioning-prefill model, condPrefill is the same model as condStep.
    EXPECT_EQ(store.condStep(), store.condPrefill());
    EXPECT_TRUE(store.hasCondPrefill());
    EXPECT_EQ(store.condStepLayerKeys().cacheKeys.front(), "new_cache_1_kv");
    EXPECT_EQ(store.flowLMStepLayerKeys().eosLogit, "stop_logit");
    EXPECT_EQ(store.mimiDecoderKeys().audioOutput, "frame_pcm");
    EXPECT_EQ(store.repoDir(), languageRoot());
    EXPECT_EQ(store.constants()->bosEmbedding.size(), 32u);
    const auto requests = server.requestCount();
    // A second load on a loaded store makes no request.
    store.loadIfNeeded();
    EXPECT_EQ(server.requestCount(), requests);

    store.voiceData("marius");
    const auto afterVoice = server.requestCount();
    // Voice data is cached after the first fetch, so asking again does not reach the server.
    store.voiceData("marius");
    EXPECT_EQ(server.requestCount(), afterVoice);

    EXPECT_FALSE(store.isMimiEncoderAvailable());
    // The Mimi encoder is not part of loadIfNeeded; it has to be loaded separately before cloning.
    store.loadMimiEncoderIfNeeded();
    EXPECT_TRUE(store.isMimiEncoderAvailable());
    std::vector<float> samples(36000, 0.25f);
    // 36000 samples give (36000 + 1919) / 1920 = 19 prompt frames.
    const auto cloned = store.cloneVoice(samples);
    EXPECT_EQ(cloned.promptLength, 19);
}

TEST_F(PocketHubTest, AFailedLoadLeavesTheStoreUnloaded) {
    serve({.layers = 24});  // a 6-layer language finds 24 cache outputs
    // The substitute now reports 24 cache outputs, so layer-key discovery fails for the 6-layer
    // language.
    script().layers = 24;
    PocketTtsModelStore store(PocketTtsLanguage::english, cacheRoot(), PocketTtsPrecision::fp16,
                              PocketTtsModelPlacement::gpu);
    // A failed load rolls back, so the store answers as if it had never been loaded.
    EXPECT_THROW(store.loadIfNeeded(), PocketTtsLayerKeys::DiscoveryError);
    EXPECT_FALSE(store.hasCondPrefill());
    EXPECT_THROW(store.condStep(), PocketTTSError);
    EXPECT_THROW(store.constants(), PocketTTSError);
    // The next load starts again and succeeds once the models fit.
    script().layers = 6;
    // The pack is rewritten with default options, matching the 6 layers now set in script().
    writePack(languageRoot());
    store.loadIfNeeded();
    EXPECT_TRUE(store.hasCondPrefill());
}

TEST_F(PocketHubTest, AnePlacementUsesFixedNames) {
    serve();
    // With the conditioning model split out, ane placement loads the _ane model files and uses
    // fixed layer keys rather than discovered ones.
    script().splitCond = true;
    PocketTtsModelStore store(PocketTtsLanguage::english, cacheRoot(), PocketTtsPrecision::int8,
                              PocketTtsModelPlacement::ane);
    store.loadIfNeeded();
    EXPECT_EQ(store.condStepLayerKeys(), PocketTtsLayerKeys::aneKeys(6, PocketTtsLayerKeys::ModelKind::cond));
    EXPECT_EQ(store.flowlmStep()->path().filename(), "flowlm_step_ane.mlmodelc");
    EXPECT_EQ(store.condStep()->path().filename(), "cond_prefill_ane.mlmodelc");
}

TEST(PocketTtsVoiceCloner, VoiceFileCases) {
    testsupport::TempHome home;
    // A voice file is raw float32 data, 1024 floats per frame, with at most 125 frames.
    const struct {
        std::size_t bytes;
        const char* error;
        std::int64_t frames;
    } cases[] = {
        {4096, nullptr, 1},
        {4099, nullptr, 1},
        {125 * 4096, nullptr, 125},
        {4095, "Processing failed: Invalid voice file size: 4095 bytes (not divisible by embedding dim 1024)", 0},
        {4100, "Processing failed: Invalid voice file size: 4100 bytes (not divisible by embedding dim 1024)", 0},
        {0, "Processing failed: Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)", 0},
        {126 * 4096, "Processing failed: Voice file too large: 126 frames (max 125)", 0},
    };
    for (const auto& c : cases) {
        const fs::path file = home.path() / "v.bin";
        testsupport::writeFile(file, std::string(c.bytes, '\0'));
        // Bytes are cut down to whole floats before the check. 4099 bytes hold 1024 floats, which
        // is one frame, while 4100 bytes hold 1025 floats and fail. Zero bytes fail as well.
        if (c.error) {
            EXPECT_STREQ(expectThrow<PocketTTSError>([&] { PocketTtsVoiceCloner::loadVoice(file); }).what(), c.error);
        } else {
            EXPECT_EQ(PocketTtsVoiceCloner::loadVoice(file).promptLength, c.frames) << c.bytes;
        }
    }
    PocketTtsVoiceData voice;
    voice.audioPrompt.resize(2048);
    for (std::size_t i = 0; i < voice.audioPrompt.size(); ++i) voice.audioPrompt[i] = static_cast<float>(i) * 0.5f;
    voice.promptLength = 2;
    // Two frames of 1024 floats are written as 8192 bytes, and loading them gives back the same
    // values and length.
    PocketTtsVoiceCloner::saveVoice(voice, home.path() / "saved.bin");
    const auto loaded = PocketTtsVoiceCloner::loadVoice(home.path() / "saved.bin");
    EXPECT_EQ(loaded.audioPrompt, voice.audioPrompt);
    EXPECT_EQ(loaded.promptLength, 2);
    // A preset voice has no prompt: nothing is written and an existing file stays.
    PocketTtsVoiceData preset;
    // A preset voice holds a cache snapshot but no audio prompt, so saving it is refused.
    preset.cacheSnapshot.emplace();
    const auto e = expectThrow<PocketTTSError>([&] { PocketTtsVoiceCloner::saveVoice(preset, home.path() / "saved.bin"); });
    EXPECT_EQ(e.kind(), PocketTTSError::Kind::processingFailed);
    // The refused save left the earlier 8192-byte file untouched.
    EXPECT_EQ(fs::file_size(home.path() / "saved.bin"), 8192u);
}

TEST(PocketTtsVoiceCloner, ClonesThroughTheEncoderFromAnyAudioFile) {
    registerModels();
    testsupport::TempHome home;
    const fs::path folder = testsupport::writeSubstituteModel(home.path() / "enc.mlmodelc", "pocket_mimi_encoder");
    const auto encoder = platform::ml::Model::load(folder);
    // Frames are ceil(samples / 1920) with input capped at 240000 samples. For example, 24000
    // samples give 25919 / 1920 = 13 frames, and 480000 samples give the same 125 frames as
    // 240000.
    const struct {
        std::size_t samples;
        std::int64_t frames;
    } lengths[] = {{24000, 13}, {36000, 19}, {240000, 125}, {480000, 125}};
    for (const auto& l : lengths)
        EXPECT_EQ(PocketTtsVoiceCloner::cloneVoice(std::vector<float>(l.samples, 0.1f), *encoder).promptLength, l.frames);
    // 23999 samples fall just short of one second at 24000 samples per second.
    EXPECT_STREQ(expectThrow<PocketTTSError>([&] {
                     PocketTtsVoiceCloner::cloneVoice(std::vector<float>(23999, 0.1f), *encoder);
                 }).what(),
                 "Processing failed: Audio too short for voice cloning: 1.0s (minimum 1.0s required)");

    // espeak-ng speech made 44.1 kHz stereo FLAC by sox.
    const fs::path wav = home.path() / "speech.wav", flac = home.path() / "speech.flac";
    // The test needs espeak-ng and sox on the PATH, and stops at these ASSERTs if either is
    // missing.
    const std::string speak = "espeak-ng -v en -s 150 -w '" + wav.string() +
                              "' 'the quick brown fox jumps over the lazy dog' 2>/dev/null";
    ASSERT_EQ(std::system(speak.c_str()), 0) << "espeak-ng is needed";
    const std::string convert = "sox '" + wav.string() + "' -r 44100 -c 2 '" + flac.string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(convert.c_str()), 0) << "sox is needed";
    // loadAudio accepts 44.1 kHz stereo FLAC; the length check below treats its output as samples
    // at 24000 per second.
    const auto samples = PocketTtsVoiceCloner::loadAudio(flac);
    const auto seconds = static_cast<double>(samples.size()) / 24000;
    EXPECT_GT(seconds, 1.0);
    const auto voice = PocketTtsVoiceCloner::cloneVoice(flac, *encoder);
    // The same frame rule as the table above, applied to the decoded length.
    EXPECT_EQ(voice.promptLength, static_cast<std::int64_t>((std::min<std::size_t>(samples.size(), 240000) + 1919) / 1920));
    EXPECT_EQ(voice.audioPrompt.size(), static_cast<std::size_t>(voice.promptLength) * 1024);
    EXPECT_FALSE(voice.cacheSnapshot);
    // Frame 0's values step by the encoder's increment.
    EXPECT_NEAR(voice.audioPrompt[1] - voice.audioPrompt[0], kEncoderStep, 1e-6f);

    // A file that is not audio fails with a message that starts with the prefix below.
    testsupport::writeFile(home.path() / "bad.wav", "not audio at all");
    const std::string message = expectThrow<PocketTTSError>([&] { PocketTtsVoiceCloner::loadAudio(home.path() / "bad.wav"); }).what();
    EXPECT_EQ(message.rfind("Processing failed: Failed to load audio file: ", 0), 0u) << message;
}

TEST(PocketTtsVoiceCloner, ReadsConditioningThroughStridesAndHalfFloats) {
    using platform::ml::MultiArray;
    using platform::ml::MultiArrayDataType;
    MultiArray contiguous({1, 3, 4}, MultiArrayDataType::float16);
    // Strides 24, 8, 1 give each row of 4 values 8 slots, so half of every row is padding.
    MultiArray padded({1, 3, 4}, MultiArrayDataType::float16, {24, 8, 1});
    for (std::size_t f = 0; f < 3; ++f)
        for (std::size_t j = 0; j < 4; ++j) {
            contiguous.setValue({0, f, j}, static_cast<double>(f * 4 + j));
            padded.setValue({0, f, j}, static_cast<double>(f * 4 + j));
        }
    // Asking for 2 frames of 4 values reads the first two rows in logical order.
    const std::vector<float> expected = {0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(PocketTtsVoiceCloner::extractConditioning(contiguous, 2, 4), expected);
    EXPECT_EQ(PocketTtsVoiceCloner::extractConditioning(padded, 2, 4), expected);
    // A float32 copy must give the same result as the float16 inputs.
    EXPECT_EQ(PocketTtsVoiceCloner::extractConditioning(contiguous.convertedTo(MultiArrayDataType::float32), 2, 4),
              expected);
}

TEST_F(PocketHubTest, AneStateLoadsTheTwoFunctionsAndTheMimiDecoderOnly) {
    // aneState placement needs the state model, so serve() publishes it here.
    serve({}, true, /*withState=*/true);
    PocketTtsModelStore store(PocketTtsLanguage::english, cacheRoot(), PocketTtsPrecision::fp16,
                              PocketTtsModelPlacement::aneState);
    store.loadIfNeeded();
    // One compiled state model is loaded twice, once for each of its two functions.
    const auto models = store.stateModels();
    EXPECT_EQ(models.prefill->configuration().functionName, "prefill");
    EXPECT_EQ(models.generate->configuration().functionName, "generate");
    EXPECT_EQ(models.generate->configuration().computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
    // The decoder runs on the CPU only, while the generate function runs on the CPU and Neural
    // Engine.
    EXPECT_EQ(store.mimiDecoder()->configuration().computeUnits, platform::ml::ComputeUnits::cpuOnly);
    // No conditioning model is loaded for this placement, yet the constants still are.
    EXPECT_FALSE(store.hasCondPrefill());
    EXPECT_STREQ(expectThrow<PocketTTSError>([&] { store.condStep(); }).what(),
                 "Model PocketTTS cond_step model not loaded not found");
    EXPECT_EQ(store.constants()->bosEmbedding.size(), 32u);
    // Sessions of this placement are state sessions: no conditioning model is asked for.
    auto session = PocketTtsSynthesizer::withModelStore(store, [&](const PocketTtsSynthesizer::Context& ctx) {
        return PocketTtsSynthesizer::makeSession(ctx, store.voiceData("alba"), 0.7f, 1, PocketTtsLanguage::english);
    });
    // Finishing the session straight away leaves its frame stream empty.
    session->finish();
    EXPECT_FALSE(session->frames().next());
}
