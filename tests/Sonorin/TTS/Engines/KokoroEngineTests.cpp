/*
 * Tests the seven-stage ANE synthesis chain, its model store, resource downloads, and the
 * manager's English, Japanese and Mandarin front ends. The fixture registers one RecordingModel
 * per stage. Each stage sizes its outputs from its inputs and calls entered() first, so a test can
 * steer durations through `durations` and act in the middle of a chain through `onStage`.
 * writeVariant lays out a model folder with a vocabulary and a voice. Hub files are served through
 * HubTest's server. SubstituteG2P spells the English words the lexicon lacks. The Mandarin fixture
 * adds dictionaries, optional jieba tables and a g2pW classifier, and works offline.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <stop_token>

#include "Platform/Audio/AudioFile.h"
#include "Sonorin/ASR/Offline/CancellationError.h"
#include "Sonorin/Shared/ModelNames.h"
#include "Sonorin/Shared/ModelRegistryInternal.h"
#include "Sonorin/Shared/TtsCacheDirectory.h"
#include "Sonorin/TTS/Engines/KokoroSynthesizer.h"
#include "Sonorin/TTS/Frontend/G2PModel.h"
#include "tests/Sonorin/TTS/Engines/EngineTestSupport.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/LogCapture.h"

namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using namespace sonorin;
using enginetest::RecordingModel;
using enginetest::floatArray;
using sonorintest::expectThrow;
using testsupport::writeFile;
using Inputs = std::map<std::string, ml::MultiArray>;

// Writes 130,560 floats as raw bytes. Each is base + (i % 256) / 256, so every 256th float equals
// base, and voices written with different bases can be told apart by the style values they give.
std::string voiceBytes(float base) {
    std::vector<float> v(130560);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = base + static_cast<float>(i % 256) / 256.0f;
    std::string s(v.size() * 4, '\0');
    std::memcpy(s.data(), v.data(), s.size());
    return s;
}

// Size of the last dimension: for input_ids of shape [1, 5] this is 5.
std::size_t last(const Inputs& in, const char* name) { return in.at(name).shape().back(); }

class KokoroTest : public sonorintest::HubTest {
protected:
    fs::path root() const { return home.path() / "models"; }
    fs::path english() const { return root() / "kokoro-82m-coreml/ANE"; }
    fs::path mandarin() const { return root() / "kokoro-82m-coreml/ANE-zh"; }

    // The models array is indexed by the stage's enum value, so it must be listed in enum order:
    // albert, post-albert, alignment, prosody, noise, vocoder, tail.
    std::string substituteFor(KokoroAneStage stage) const { return models[static_cast<std::size_t>(stage)]->name(); }
    // Each stage bundle is written under its bundle name and points at that stage's registry name.
    // Writing a variant again also resets the vocabulary and the given voice.
    void writeVariant(const fs::path& folder, const std::string& voiceFile) {
        for (KokoroAneStage s : kokoroanestage::allCases)
            testsupport::writeSubstituteModel(folder / std::string(bundleName(s)), substituteFor(s));
        // These ids are what later tests read back: "hello" becomes h, ə, l, O = 10, 11, 12, 13.
        writeFile(folder / "vocab.json", R"({"h": 10, "ə": 11, "l": 12, "O": 13, "w": 14, ",": 3, "!": 5, " ": 16, "a": 20, "b": 21, "ㄅ": 30})");
        writeFile(folder / voiceFile, voiceBytes(0));
    }

    // Durations the post-albert stage predicts, one per token; 2 frames when not scripted.
    std::vector<float> durations;
    // Called at the start of a stage's prediction, before its output exists; the cancellation test
    // uses it to stop in the middle of a chain.
    std::function<void(KokoroAneStage)> onStage;

    void entered(KokoroAneStage s) {
        if (onStage) onStage(s);
    }

    // Outputs follow the inputs so the engine's shape checks pass. Albert gives [1, T, 4].
    // Post-albert gives T durations. Alignment makes f frames, the sum of pred_dur. Prosody gives
    // 2f F0 values. The vocoder gives [1, 4, f], and the tail gives 600 samples per frame.
    std::array<std::unique_ptr<RecordingModel>, 7> models = {
        std::make_unique<RecordingModel>("k-albert", std::vector<std::string>{"input_ids", "attention_mask"},
                                         std::vector<std::string>{"bert_dur"},
                                         [this](const Inputs& in, int) {
                                             entered(KokoroAneStage::albert);
                                             return ml::FeatureMap{{"bert_dur", floatArray({1, last(in, "input_ids"), 4})}};
                                         }),
        std::make_unique<RecordingModel>(
            "k-post", std::vector<std::string>{"bert_dur", "input_ids", "style_s", "speed", "attention_mask"},
            std::vector<std::string>{"duration", "d", "t_en"},
            [this](const Inputs& in, int) {
                entered(KokoroAneStage::postAlbert);
                const std::size_t t = last(in, "input_ids");
                std::vector<float> d = durations;
                // Scripted durations are cut or padded to T with 2.0. With no script and T = 6,
                // this gives six 2.0s.
                d.resize(t, 2.0f);
                return ml::FeatureMap{{"duration", floatArray({1, t}, d)},
                                      {"d", floatArray({1, 3, t})},
                                      {"t_en", floatArray({1, 2, t})}};
            }),
        std::make_unique<RecordingModel>("k-align", std::vector<std::string>{"pred_dur", "d", "t_en"},
                                         std::vector<std::string>{"en", "asr"},
                                         [this](const Inputs& in, int) {
                                             entered(KokoroAneStage::alignment);
                                             std::size_t f = 0;
                                             // The frame count is the sum of the integer
                                             // durations: {1, 2, 3, 1, 2} gives 9.
                                             for (auto v : in.at("pred_dur").toVector<std::int32_t>()) f += static_cast<std::size_t>(v);
                                             return ml::FeatureMap{{"en", floatArray({1, 3, f})}, {"asr", floatArray({1, 2, f})}};
                                         }),
        std::make_unique<RecordingModel>("k-prosody", std::vector<std::string>{"en", "style_s"},
                                         std::vector<std::string>{"F0", "N"},
                                         [this](const Inputs& in, int) {
                                             entered(KokoroAneStage::prosody);
                                             const std::size_t f = 2 * last(in, "en");
                                             return ml::FeatureMap{{"F0", floatArray({1, f}, std::vector<float>(f, 0.5f))},
                                                                   {"N", floatArray({1, f})}};
                                         }),
        std::make_unique<RecordingModel>("k-noise", std::vector<std::string>{"F0_curve", "style_timbre"},
                                         std::vector<std::string>{"x_source_0", "x_source_1"},
                                         [this](const Inputs&, int) {
                                             entered(KokoroAneStage::noise);
                                             return ml::FeatureMap{{"x_source_0", floatArray({1, 1, 10})},
                                                                   {"x_source_1", floatArray({1, 1, 10})}};
                                         }),
        std::make_unique<RecordingModel>(
            "k-vocoder",
            std::vector<std::string>{"asr", "F0_curve", "N_pred", "x_source_0", "x_source_1", "style_timbre"},
            std::vector<std::string>{"x_pre"},
            [this](const Inputs& in, int) {
                entered(KokoroAneStage::vocoder);
                return ml::FeatureMap{{"x_pre", floatArray({1, 4, last(in, "asr")})}};
            }),
        std::make_unique<RecordingModel>("k-tail", std::vector<std::string>{"x_pre"}, std::vector<std::string>{"audio"},
                                         [this](const Inputs& in, int) {
                                             entered(KokoroAneStage::tail);
                                             // 600 samples per frame: 9 frames give 5,400 samples.
                                             const std::size_t n = 600 * last(in, "x_pre");
                                             std::vector<float> a(n);
                                             for (std::size_t i = 0; i < n; ++i) a[i] = 0.25f * std::sin(0.01f * static_cast<float>(i));
                                             return ml::FeatureMap{{"audio", floatArray({1, n}, a)}};
                                         }),
    };
    RecordingModel& stage(KokoroAneStage s) { return *models[static_cast<std::size_t>(s)]; }
    // Constructing this member unloads the shared G2P model, so each test reads its own G2P files.
    enginetest::SubstituteG2P g2p;
};

TEST_F(KokoroTest, ChainFeedsEachStageItsFeatures) {
    writeVariant(english(), "af_heart.bin");
    KokoroAneModelStore store(root(), KokoroAneComputeUnits::default_(), KokoroAneVariant::english);
    store.loadIfNeeded();
    // The expected pred_dur is {1, 2, 3, 1, 2}. 0.4 rounds up to 1, 1.5 to 2 and 2.5 to 3, -3.0
    // becomes 1, and 2.0 stays 2. That makes 9 frames, 5,400 samples at 24,000 Hz, or 0.225 s. The
    // speed of 1.25 goes to the model as an input and does not change these frames.
    durations = {0.4f, 1.5f, 2.5f, -3.0f, 2.0f};
    const std::vector<float> styleS(128, 0.5f), timbre(128, 0.25f);
    const auto r = KokoroAneSynthesizer::synthesize({0, 10, 11, 12, 0}, styleS, timbre, 1.25f, store);
    EXPECT_EQ(r.encoderTokens, 5);
    EXPECT_EQ(r.acousticFrames, 1 + 2 + 3 + 1 + 2);
    EXPECT_EQ(r.sampleRate, 24000);
    EXPECT_EQ(r.samples.size(), 600u * 9);
    EXPECT_DOUBLE_EQ(r.durationSeconds(), 5400.0 / 24000.0);
    // The total is the sum of the seven stage timings.
    EXPECT_DOUBLE_EQ(r.timings.totalMs(), r.timings.albert + r.timings.postAlbert + r.timings.alignment +
                                              r.timings.prosody + r.timings.noise + r.timings.vocoder + r.timings.tail);
    using T = ml::MultiArrayDataType;
    struct Expect {
        KokoroAneStage stage;
        const char* name;
        T type;
    };
    // The element type each stage receives per input. The same style and timbre values arrive as
    // float16 at some stages and as float32 at others.
    const std::vector<Expect> types = {
        {KokoroAneStage::albert, "input_ids", T::int32},        {KokoroAneStage::albert, "attention_mask", T::int32},
        {KokoroAneStage::postAlbert, "bert_dur", T::float16},   {KokoroAneStage::postAlbert, "style_s", T::float16},
        {KokoroAneStage::postAlbert, "speed", T::float16},      {KokoroAneStage::alignment, "pred_dur", T::int32},
        {KokoroAneStage::alignment, "d", T::float16},           {KokoroAneStage::alignment, "t_en", T::float16},
        {KokoroAneStage::prosody, "en", T::float16},            {KokoroAneStage::prosody, "style_s", T::float16},
        {KokoroAneStage::noise, "F0_curve", T::float32},        {KokoroAneStage::noise, "style_timbre", T::float32},
        {KokoroAneStage::vocoder, "asr", T::float16},           {KokoroAneStage::vocoder, "F0_curve", T::float16},
        {KokoroAneStage::vocoder, "N_pred", T::float16},        {KokoroAneStage::vocoder, "x_source_0", T::float16},
        {KokoroAneStage::vocoder, "x_source_1", T::float16},    {KokoroAneStage::vocoder, "style_timbre", T::float16},
        {KokoroAneStage::tail, "x_pre", T::float32},
    };
    for (const auto& e : types)
        EXPECT_EQ(stage(e.stage).calls().at(0).inputs.at(e.name).dataType(), e.type) << toRaw(e.stage) << " " << e.name;
    const auto post = stage(KokoroAneStage::postAlbert).calls().at(0).inputs;
    EXPECT_EQ(post.at("speed").shape(), ml::Shape{1});
    EXPECT_EQ(post.at("speed").value(std::size_t{0}), 1.25);
    EXPECT_EQ(post.at("attention_mask").toVector<std::int32_t>(), std::vector<std::int32_t>(5, 1));
    EXPECT_EQ(stage(KokoroAneStage::alignment).calls().at(0).inputs.at("pred_dur").toVector<std::int32_t>(),
              (std::vector<std::int32_t>{1, 2, 3, 1, 2}));
    EXPECT_EQ(stage(KokoroAneStage::noise).calls().at(0).inputs.at("style_timbre").toVector<float>(), timbre);
    // Frame cap: 2000 pass, 2001 stop after post-albert.
    durations.assign(5, 400.0f);
    EXPECT_EQ(KokoroAneSynthesizer::synthesize({0, 10, 11, 12, 0}, styleS, timbre, 1.0f, store).acousticFrames, 2000);
    durations.back() = 401.0f;
    // Clearing alignment's record lets the test show that the cap stops the chain after
    // post-albert and before alignment ever runs.
    stage(KokoroAneStage::alignment).reset();
    const auto cap = expectThrow<KokoroAneError>(
        [&] { KokoroAneSynthesizer::synthesize({0, 10, 11, 12, 0}, styleS, timbre, 1.0f, store); });
    EXPECT_EQ(cap.kind(), KokoroAneError::Kind::acousticFramesExceedCap);
    EXPECT_STREQ(cap.what(), KokoroAneError::acousticFramesExceedCap(2001, 2000).what());
    EXPECT_TRUE(stage(KokoroAneStage::alignment).calls().empty());
    // With no script, later syntheses fall back to 2 frames per token.
    durations.clear();
    // Style lengths: only the first wrong one is named.
    EXPECT_STREQ(expectThrow<KokoroAneError>([&] {
                     // Both style vectors are the wrong length (127 and 3), yet only style_s
                     // appears in the error.
                     KokoroAneSynthesizer::synthesize({0, 0}, std::vector<float>(127), std::vector<float>(3), 1.0f, store);
                 }).what(),
                 KokoroAneError::invalidVoicePack("style_s must be length 128, got 127").what());
    // A tail without "audio".
    stage(KokoroAneStage::tail).setRespond([](const Inputs&, int) { return ml::FeatureMap{}; });
    EXPECT_STREQ(expectThrow<KokoroAneError>([&] { KokoroAneSynthesizer::synthesize({0, 0}, styleS, timbre, 1.0f, store); }).what(),
                 KokoroAneError::unexpectedOutputShape("tail", "MLMultiArray for 'audio'", "nil").what());
}

TEST_F(KokoroTest, CancellationStopsBetweenStages) {
    writeVariant(english(), "af_heart.bin");
    KokoroAneModelStore store(root(), KokoroAneComputeUnits::default_(), KokoroAneVariant::english);
    store.loadIfNeeded();
    std::stop_source source;
    // The stop is requested while alignment predicts, so alignment finishes once and prosody never
    // runs: the token is checked between stages.
    onStage = [&](KokoroAneStage s) {
        if (s == KokoroAneStage::alignment) source.request_stop();
    };
    EXPECT_THROW(KokoroAneSynthesizer::synthesize({0, 10, 0}, std::vector<float>(128), std::vector<float>(128), 1.0f,
                                                  store, source.get_token()),
                 CancellationError);
    EXPECT_EQ(stage(KokoroAneStage::alignment).calls().size(), 1u);
    EXPECT_TRUE(stage(KokoroAneStage::prosody).calls().empty());
    // With the stop already requested, no stage runs, and albert keeps the single call made by the
    // first synthesis.
    std::stop_source early;
    early.request_stop();
    EXPECT_THROW(KokoroAneSynthesizer::synthesize({0, 0}, std::vector<float>(128), std::vector<float>(128), 1.0f, store,
                                                  early.get_token()),
                 CancellationError);
    EXPECT_EQ(stage(KokoroAneStage::albert).calls().size(), 1u);
}

TEST_F(KokoroTest, StoreLoadsOnceWithPerStageUnits) {
    writeVariant(english(), "af_heart.bin");
    KokoroAneModelStore store(root(), KokoroAneComputeUnits::default_(), KokoroAneVariant::english);
    EXPECT_FALSE(store.isLoaded());
    // A voice pack cannot be had before the store loads.
    EXPECT_STREQ(expectThrow<KokoroAneError>([&] { store.voicePack("af_heart"); }).what(),
                 KokoroAneError::modelNotLoaded("voice pack (repo not initialized)").what());
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
    // Default units: albert on CPU and Neural Engine, noise and tail on CPU and GPU, each loaded
    // once.
    EXPECT_EQ(stage(KokoroAneStage::albert).loads(), std::vector<ml::ComputeUnits>{ml::ComputeUnits::cpuAndNeuralEngine});
    EXPECT_EQ(stage(KokoroAneStage::noise).loads(), std::vector<ml::ComputeUnits>{ml::ComputeUnits::cpuAndGPU});
    EXPECT_EQ(stage(KokoroAneStage::tail).loads(), std::vector<ml::ComputeUnits>{ml::ComputeUnits::cpuAndGPU});
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::default_), KokoroAneComputeUnits::aneTailGpu());
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::cpuOnly).noise, ml::ComputeUnits::cpuOnly);
    // Removing a bundle after loading does not affect a loaded store.
    fs::remove_all(english() / "KokoroAlbert.mlmodelc");
    store.loadIfNeeded();  // no disk
    const auto pack = store.voicePack("af_heart");
    // A second request for the same voice returns an equal pack.
    EXPECT_EQ(store.voicePack("af_heart"), pack);
    // After cleanup, models and vocabulary report not loaded, each naming its file.
    store.cleanup();
    EXPECT_STREQ(expectThrow<KokoroAneError>([&] { store.model(KokoroAneStage::albert); }).what(),
                 KokoroAneError::modelNotLoaded("KokoroAlbert.mlmodelc").what());
    EXPECT_STREQ(expectThrow<KokoroAneError>([&] { store.vocabulary(); }).what(),
                 KokoroAneError::modelNotLoaded("vocab.json").what());
    // A bad default voice fails the load, yet the models stay.
    writeVariant(english(), "af_heart.bin");
    // A 4-byte voice file fails the default voice. The models are still loaded, and a second
    // loadIfNeeded returns without error.
    writeFile(english() / "af_heart.bin", "1234");
    KokoroAneModelStore badVoice(root(), KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
    EXPECT_EQ(expectThrow<KokoroAneError>([&] { badVoice.loadIfNeeded(); }).kind(), KokoroAneError::Kind::invalidVoicePack);
    EXPECT_TRUE(badVoice.isLoaded());
    EXPECT_NO_THROW(badVoice.loadIfNeeded());
}

TEST_F(KokoroTest, VoicePacksAreFetchedInsideTheirFolder) {
    writeVariant(mandarin(), "voices/zf_001.bin");
    testsupport::writeSubstituteModel(mandarin() / "g2pw/g2pw.mlmodelc", "unused");
    // The hub serves the Mandarin voices, dictionaries, one jieba table and the g2pW vocabulary
    // under ANE-zh; other assets are left out.
    std::vector<sonorintest::HubFile> hub = {{"ANE-zh/voices/zf_002.bin", voiceBytes(1)},
                                             {"ANE-zh/voices/zf_003.bin", voiceBytes(2)},
                                             {"ANE-zh/assets/pinyin_single.bin", "singles"},
                                             {"ANE-zh/assets/pinyin_phrases.bin", "phrases"},
                                             {"ANE-zh/assets/jieba_hmm_start.bin", "start"},
                                             {"ANE-zh/g2pw/vocab.txt", "[PAD]\n"}};
    sonorintest::serveRepository(server, "Tarnwick/kokoro-82m-coreml", hub);
    // "../zf_002" resolves inside the voices folder, and nothing is written next to it. "--" is
    // refused as an invalid name.
    EXPECT_EQ(KokoroAneResourceDownloader::ensureVoicePack("../zf_002", mandarin(), KokoroAneVariant::mandarin),
              mandarin() / "voices/zf_002.bin");
    EXPECT_EQ(testsupport::readFile(mandarin() / "voices/zf_002.bin"), voiceBytes(1));
    EXPECT_FALSE(fs::exists(mandarin() / "zf_002.bin"));
    EXPECT_STREQ(expectThrow<KokoroAneError>([&] {
                     KokoroAneResourceDownloader::ensureVoicePack("--", mandarin(), KokoroAneVariant::mandarin);
                 }).what(),
                 KokoroAneError::downloadFailed("Invalid voice name: --").what());
    // A voice already on disk is returned at its local path.
    writeFile(english() / "af_heart.bin", voiceBytes(0));
    EXPECT_EQ(KokoroAneResourceDownloader::ensureVoicePack("af_heart", english(), KokoroAneVariant::english),
              english() / "af_heart.bin");
    // Offline: single files are not fetched either.
    DownloadUtils::setEnforceOffline(true);
    const auto before = requestedPaths().size();
    EXPECT_THROW(KokoroAneResourceDownloader::ensureVoicePack("zf_003", mandarin(), KokoroAneVariant::mandarin),
                 DownloadUtils::OfflineError);
    EXPECT_THROW(KokoroAneResourceDownloader::ensureMandarinG2P(mandarin()), DownloadUtils::OfflineError);
    EXPECT_FALSE(KokoroAneResourceDownloader::ensureMandarinJiebaHmm(mandarin()).has_value());
    EXPECT_EQ(requestedPaths().size(), before);
    DownloadUtils::setEnforceOffline(false);
    // Online: dictionaries arrive; the jieba tables stop at the missing one; g2pW runs dict-only.
    testsupport::LogCapture logs;
    int reports = 0;
    // Single files report no progress. The 7-byte dictionary is logged as 0 KB.
    EXPECT_EQ(KokoroAneResourceDownloader::ensureMandarinG2P(
                  mandarin(), [&](const DownloadUtils::DownloadProgress&) { ++reports; }),
              mandarin() / "g2p");
    EXPECT_EQ(reports, 0) << "single files report no progress";
    EXPECT_EQ(testsupport::readFile(mandarin() / "g2p/pinyin_single.bin"), "singles");
    // The start table is fetched. The transition table is not on the hub, so the result is empty,
    // but the fetched file stays on disk.
    EXPECT_FALSE(KokoroAneResourceDownloader::ensureMandarinJiebaHmm(mandarin()).has_value());
    EXPECT_TRUE(fs::exists(mandarin() / "g2p/jieba_hmm_start.bin"));
    EXPECT_TRUE(logs.contains("Jieba HMM asset 'jieba_hmm_trans.bin' unavailable ("));
    // The g2pW vocabulary exists but the polyphone list does not, so g2pW is reported as
    // unavailable and dict-only.
    EXPECT_FALSE(KokoroAneResourceDownloader::ensureMandarinG2pw(mandarin()).has_value());
    EXPECT_TRUE(logs.contains("g2pW asset 'POLYPHONIC_CHARS.txt' unavailable ("));
    EXPECT_TRUE(logs.contains(" \u2014 Mandarin G2P will run dict-only"));
    EXPECT_TRUE(logs.contains("Cached pinyin_single.bin (0 KB)"));
}

TEST_F(KokoroTest, ModelSetsComeFromTheCacheOrTheHub) {
    writeVariant(english(), "af_heart.bin");
    {
        testsupport::LogCapture logs;
        // With every file on disk, the cache is used and no request is made.
        EXPECT_EQ(KokoroAneResourceDownloader::ensureModels(KokoroAneVariant::english, root()), english());
        EXPECT_TRUE(logs.contains("Kokoro models (english) found in cache at " + english().string()));
    }
    EXPECT_TRUE(requestedPaths().empty());
    std::vector<sonorintest::HubFile> hub;
    // The hub gets every stage's compiled files, plus the vocabulary and voice, with the lexicon
    // at the repository root.
    for (KokoroAneStage s : kokoroanestage::allCases)
        for (auto& f : sonorintest::compiledModelFiles("ANE/" + std::string(bundleName(s)), substituteFor(s))) hub.push_back(f);
    hub.push_back({"ANE/vocab.json", R"({"a": 20})"});
    hub.push_back({"ANE/af_heart.bin", voiceBytes(3)});
    hub.push_back({"us_lexicon_cache.json", R"({"lower":{"hello":["h","ə","l","O"]},"caseSensitive":{}})"});
    sonorintest::serveRepository(server, "Tarnwick/kokoro-82m-coreml", hub);
    // Removing only the voice makes ensureModels fetch it. The base-3 bytes prove it came from the
    // hub.
    fs::remove(english() / "af_heart.bin");
    EXPECT_EQ(KokoroAneResourceDownloader::ensureModels(KokoroAneVariant::english, root()), english());
    EXPECT_EQ(testsupport::readFile(english() / "af_heart.bin"), voiceBytes(3));
    // With no folder given, the lexicon goes to the cache's Models/kokoro folder.
    const auto lexicon = KokoroAneResourceDownloader::ensureEnglishLexicon(std::nullopt);
    ASSERT_TRUE(lexicon.has_value());
    EXPECT_EQ(*lexicon, TtsCacheDirectory::root() / "Models" / "kokoro");
    EXPECT_TRUE(fs::exists(*lexicon / "us_lexicon_cache.json"));
    DownloadUtils::setEnforceOffline(true);
    testsupport::LogCapture logs;
    // Offline and not under root(), the lexicon comes back empty with a log line rather than an
    // error.
    EXPECT_FALSE(KokoroAneResourceDownloader::ensureEnglishLexicon(root()).has_value());
    EXPECT_TRUE(logs.contains("English lexicon cache unavailable ("));
}

TEST_F(KokoroTest, ManagerSpeaksEveryVariant) {
    writeVariant(english(), "af_heart.bin");
    writeFile(TtsCacheDirectory::root() / "Models/kokoro/us_lexicon_cache.json",
              R"({"lower":{"hello":["h","ə","l","O"]},"caseSensitive":{}})");
    // The G2P files and lexicon are in the default cache, where the English phonemizer looks.
    g2p.writeFiles();
    g2p.answer("wab", {"w", "a", "b"});
    KokoroAneManager manager(KokoroAneVariant::english, std::nullopt, root());
    // The manager is not available and has no phonemizer until a call builds them.
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.defaultVoice(), "af_heart");
    EXPECT_EQ(manager.englishPhonemizer(), nullptr);
    // "hello" is in the lexicon; "wab" goes through the shared G2P model.
    EXPECT_EQ(manager.phonemes("Hello, wab!"), "həlO, wab!");
    EXPECT_EQ(g2p.asked(), std::vector<std::string>{"wab"});
    const auto phonemizer = manager.englishPhonemizer();
    ASSERT_NE(phonemizer, nullptr);
    EXPECT_TRUE(phonemizer->hasLexicon());
    const auto detailed = manager.synthesizeDetailed("hello");
    // The ids are wrapped in 0 at each end: h, ə, l, O become 10, 11, 12, 13.
    EXPECT_EQ(stage(KokoroAneStage::albert).calls().back().inputs.at("input_ids").toVector<std::int32_t>(),
              (std::vector<std::int32_t>{0, 10, 11, 12, 13, 0}));
    // The prosody half of row 3 (four phoneme characters): 128/256 … of the pattern.
    EXPECT_FLOAT_EQ(stage(KokoroAneStage::postAlbert).calls().back().inputs.at("style_s").value(std::size_t{0}), 0.5f);
    // The WAV is 24 kHz mono 16-bit, and its frame count equals the detailed samples.
    const auto wav = manager.synthesize("hello");
    const fs::path file = home.path() / "out.wav";
    writeFile(file, std::string(wav.begin(), wav.end()));
    const auto info = platform::audioFileInfo(file);
    EXPECT_EQ(info.sampleRate, 24000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_NE(info.formatDescription.find("16 bit"), std::string::npos) << info.formatDescription;
    EXPECT_EQ(info.frames, static_cast<std::int64_t>(detailed.samples.size()));
    EXPECT_TRUE(manager.isAvailable());
    // A string of 511 phonemes is refused as too long.
    EXPECT_EQ(expectThrow<KokoroAneError>([&] { manager.synthesizeFromPhonemes(std::string(511, 'a')); }).kind(),
              KokoroAneError::Kind::phonemeSequenceTooLong);
    // Setting a custom lexicon drops the phonemizer. The next phonemes call builds a new one in
    // which the custom entry wins over the lexicon.
    manager.setEnglishCustomLexicon({{"hello", "ab"}});
    EXPECT_EQ(manager.englishPhonemizer(), nullptr);
    EXPECT_EQ(manager.englishCustomLexicon().at("hello"), "ab");
    EXPECT_EQ(manager.phonemes("hello"), "ab");
    EXPECT_NE(manager.englishPhonemizer(), phonemizer);
    // A word the model cannot decode is dropped; a model that fails fails the call.
    EXPECT_EQ(manager.phonemes("hello zzz"), "ab");
    g2p.setFailing(true);
    // A failing decoder is not swallowed: its G2PModelError reaches the caller.
    EXPECT_EQ(expectThrow<G2PModel::G2PModelError>([&] { manager.phonemes("wab"); }).kind(),
              G2PModel::G2PModelError::Kind::decoderPredictionFailed);
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.englishPhonemizer(), nullptr);
    EXPECT_EQ(manager.englishCustomLexicon().size(), 1u);  // the custom words stay

    // Japanese: phonemes only, and nothing loads for text.
    KokoroAneManager japanese(KokoroAneVariant::japanese, std::nullopt, root());
    EXPECT_EQ(expectThrow<KokoroAneError>([&] { japanese.phonemes("こんにちは"); }).kind(),
              KokoroAneError::Kind::inputProcessingFailed);
    EXPECT_TRUE(requestedPaths().empty());
    KokoroAneModelStore englishStore(root(), KokoroAneComputeUnits::default_(), KokoroAneVariant::english);
    englishStore.loadIfNeeded();
    // A store of another variant refuses the Mandarin pipeline.
    EXPECT_STREQ(expectThrow<KokoroAneError>([&] { englishStore.mandarinG2PPipeline(); }).what(),
                 KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store").what());
}

// The Mandarin variant builds the real front end from the files of its folder.
class KokoroMandarinTest : public KokoroTest {
protected:
    // The Mandarin folder gets a bopomofo vocabulary, a dictionary with one phrase (世界) and two
    // single characters (好 with two readings), and the classifier's model, all used offline.
    void SetUp() override {
        writeVariant(mandarin(), "voices/zf_001.bin");
        writeFile(mandarin() / "vocab.json",
                  R"({"ㄋ": 31, "ㄧ": 32, "ㄏ": 33, "ㄠ": 34, "2": 35, "3": 36, "4": 37, "a": 20})");
        const MandarinPinyinDict dict({{"世界", {"shì", "jiè"}}}, {{U'你', {"nǐ"}}, {U'好', {"hǎo", "hào"}}});
        const auto bytes = dict.encoded();
        writeFile(mandarin() / "g2p/pinyin_single.bin", bytes.singles);
        writeFile(mandarin() / "g2p/pinyin_phrases.bin", bytes.phrases);
        // The classifier's model comes with the model set; its two text files may be absent.
        testsupport::writeSubstituteModel(mandarin() / "g2pw/g2pw.mlmodelc", classifier.name());
        // Nothing is fetched: assets that are not on disk are simply absent.
        DownloadUtils::setEnforceOffline(true);
    }
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    void writeJieba() {
        // Every row holds the same -1.0 values. The emission table covers 你 and 好, which the log
        // reports as "emit chars=2".
        MandarinJiebaHmmTables::Row row{-1.0, -1.0, -1.0, -1.0};
        const MandarinJiebaHmmTables tables(row, {row, row, row, row}, {{"你", row}, {"好", row}});
        const auto bytes = tables.encoded();
        writeFile(mandarin() / "g2p/jieba_hmm_start.bin", bytes.start);
        writeFile(mandarin() / "g2p/jieba_hmm_trans.bin", bytes.trans);
        writeFile(mandarin() / "g2p/jieba_hmm_emit.bin", bytes.emit);
    }
    // 好 is the only polyphonic character listed, with two readings; the classifier picks the
    // second.
    void writeG2pw(const std::string& vocab) {
        writeFile(mandarin() / "g2pw/vocab.txt", vocab);
        writeFile(mandarin() / "g2pw/POLYPHONIC_CHARS.txt", "好\tㄏㄠˇ\n好\tㄏㄠˋ\n");
    }

    // The polyphone classifier: always the second reading.
    RecordingModel classifier{"k-g2pw", {"input_ids", "attention_mask", "token_type_ids", "target_position"}, {"logits"},
                              [](const Inputs&, int) {
                                  // Index 1 has the highest logit, so the classifier always
                                  // chooses the second reading.
                                  std::vector<float> logits(8, 0.0f);
                                  logits[1] = 5.0f;
                                  return ml::FeatureMap{{"logits", floatArray({1, 8}, logits)}};
                              }};
};

TEST_F(KokoroMandarinTest, ChineseTextGoesThroughTheDictionaryOnlyFrontEnd) {
    KokoroAneManager zh(KokoroAneVariant::mandarin, std::nullopt, root());
    // Text with no Han character is taken as phonemes and returned as is.
    EXPECT_EQ(zh.phonemes("ab"), "ab");  // no Han character: taken as phonemes
    {
        testsupport::LogCapture logs;
        // Third-tone sandhi: 你 reads with the second tone before 好.
        EXPECT_EQ(zh.phonemes("你好"), "ㄋㄧ2ㄏㄠ3");
        // jieba and g2pw are off because none of their files are on disk.
        EXPECT_TRUE(logs.contains("Loaded Mandarin G2P (phrases=1, singles=2, jieba=false, g2pw=off)"));
        EXPECT_FALSE(logs.contains("g2pW load failed"));
    }
    // A sentence: the phrase table, folded punctuation, a character the dictionary lacks.
    EXPECT_EQ(zh.phonemes("你好，世界！龘"), "ㄋㄧ2ㄏㄠ3,ㄕ十4ㄐㄝ4!龘");
    const auto result = zh.synthesizeDetailed("你好");
    // The ids are 0, ㄋ 31, ㄧ 32, tone 2 35, ㄏ 33, ㄠ 34, tone 3 36, 0.
    EXPECT_EQ(stage(KokoroAneStage::albert).calls().back().inputs.at("input_ids").toVector<std::int32_t>(),
              (std::vector<std::int32_t>{0, 31, 32, 35, 33, 34, 36, 0}));
    EXPECT_GT(result.samples.size(), 0u);

    // The word list reaches the front end already built, and outlives the clean-up.
    zh.setMandarinCustomLexicon(MandarinCustomLexicon::parse("你好 @ㄋㄧ3ㄏㄠ3\n"));
    EXPECT_EQ(zh.phonemes("你好"), "ㄋㄧ3ㄏㄠ3");
    zh.cleanup();
    testsupport::LogCapture logs;
    EXPECT_EQ(zh.phonemes("你好"), "ㄋㄧ3ㄏㄠ3");
    EXPECT_TRUE(logs.contains("Loaded Mandarin G2P (phrases=1, singles=2, jieba=false, g2pw=off)"));
    zh.setMandarinCustomLexicon(MandarinCustomLexicon::empty());
    EXPECT_EQ(zh.phonemes("你好"), "ㄋㄧ2ㄏㄠ3");

    // Without the dictionaries (and offline) the Chinese text fails and nothing is kept.
    zh.cleanup();
    fs::remove(mandarin() / "g2p/pinyin_single.bin");
    EXPECT_THROW(zh.phonemes("你好"), DownloadUtils::OfflineError);
    // A damaged dictionary fails each request until it is replaced.
    writeFile(mandarin() / "g2p/pinyin_single.bin", "\x01");
    EXPECT_THROW(zh.phonemes("你好"), MandarinPinyinDict::LoadError);
    EXPECT_THROW(zh.phonemes("你好"), MandarinPinyinDict::LoadError);
    writeFile(mandarin() / "g2p/pinyin_single.bin", MandarinPinyinDict({}, {{U'你', {"nǐ"}}}).encoded().singles);
    // 你 on its own keeps its third tone, since no third tone follows it.
    EXPECT_EQ(zh.phonemes("你"), "ㄋㄧ3");
}

TEST_F(KokoroMandarinTest, OptionalSegmenterAndClassifier) {
    // Table: which optional assets lie on disk, and what the front end is built with.
    struct Case {
        const char* name;
        bool jieba;
        bool brokenJieba;
        const char* g2pwVocab;  // null: no g2pW assets
        const char* phonemes;
        std::vector<const char*> logLines;
    };
    // Case order: jieba tables that parse; jieba tables with a broken emission table; a working
    // classifier; and a classifier vocabulary without [CLS]. With the classifier, 好 reads ㄏㄠ4, and
    // since it is no longer third tone, 你 keeps tone 3.
    const std::vector<Case> cases = {
        {"jieba tables", true, false, nullptr, "ㄋㄧ2ㄏㄠ3",
         {"Loaded jieba HMM tables (emit chars=2)", "jieba=true, g2pw=off)"}},
        {"truncated jieba tables", true, true, nullptr, "ㄋㄧ2ㄏㄠ3",
         {"Jieba HMM tables failed to parse (", "); HMM segmentation disabled.", "jieba=false, g2pw=off)"}},
        {"classifier", false, false, "[PAD]\n[UNK]\n[CLS]\n[SEP]\n你\n好\n", "ㄋㄧ3ㄏㄠ4", {"jieba=false, g2pw=on)"}},
        {"classifier vocabulary without [CLS]", false, false, "[PAD]\n[UNK]\n[SEP]\n", "ㄋㄧ2ㄏㄠ3",
         {"g2pW load failed (", ") \u2014 Mandarin G2P will run dict-only", "g2pw=off)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All optional files are removed before each case, so no case sees another's assets.
        fs::remove(mandarin() / "g2pw/vocab.txt");
        fs::remove(mandarin() / "g2pw/POLYPHONIC_CHARS.txt");
        for (const char* f : {"jieba_hmm_start.bin", "jieba_hmm_trans.bin", "jieba_hmm_emit.bin"})
            fs::remove(mandarin() / "g2p" / f);
        if (c.jieba) writeJieba();
        if (c.brokenJieba) writeFile(mandarin() / "g2p/jieba_hmm_emit.bin", "abc");
        if (c.g2pwVocab) writeG2pw(c.g2pwVocab);
        // The classifier's record is cleared so loads and calls are counted per case.
        classifier.reset();
        KokoroAneManager zh(KokoroAneVariant::mandarin, std::nullopt, root());
        testsupport::LogCapture logs;
        EXPECT_EQ(zh.phonemes("你好"), c.phonemes);
        for (const char* line : c.logLines) EXPECT_TRUE(logs.contains(line)) << line;
        // The check runs only in the case where the classifier took effect: it loads once on CPU
        // and Neural Engine and is asked once, for 好.
        if (c.g2pwVocab && std::string(c.phonemes) == "ㄋㄧ3ㄏㄠ4") {
            EXPECT_EQ(classifier.loads(), std::vector<ml::ComputeUnits>{ml::ComputeUnits::cpuAndNeuralEngine});
            ASSERT_EQ(classifier.calls().size(), 1u);
            EXPECT_EQ(classifier.calls()[0].inputs.at("target_position").toVector<std::int32_t>(),
                      std::vector<std::int32_t>{2});
        }
    }
}

// initialize loads the English G2P model ahead of any word, without asking it anything or
// downloading.
TEST_F(KokoroTest, InitializeWarmsTheEnglishFrontEnd) {
    writeVariant(english(), "af_heart.bin");
    writeFile(english() / "am_adam.bin", voiceBytes(5));
    const fs::path kokoro = TtsCacheDirectory::root() / "Models" / "kokoro";
    g2p.writeFiles(kokoro);
    writeFile(kokoro / "us_lexicon_cache.json", R"({"lower":{"hello":["h","ə"]},"caseSensitive":{}})");
    KokoroAneManager manager(KokoroAneVariant::english, "am_adam", root());
    manager.initialize({"am_adam"});
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(g2p.loads(), 1);  // the G2P model is loaded before the first word
    EXPECT_TRUE(g2p.asked().empty());
    EXPECT_TRUE(requestedPaths().empty());
    manager.synthesizeFromPhonemesDetailed("ab");
    // am_adam was written with base 5 and af_heart with base 0, and the first timbre value follows
    // whichever voice is the default.
    EXPECT_FLOAT_EQ(stage(KokoroAneStage::noise).calls().back().inputs.at("style_timbre").value(std::size_t{0}), 5.0f);
    EXPECT_EQ(manager.defaultVoice(), "am_adam");
    manager.setDefaultVoice("af_heart");
    EXPECT_EQ(manager.defaultVoice(), "af_heart");
    manager.synthesizeFromPhonemesDetailed("ab");
    EXPECT_FLOAT_EQ(stage(KokoroAneStage::noise).calls().back().inputs.at("style_timbre").value(std::size_t{0}), 0.0f);
    // The shared model is unloaded so the broken "[1, 2]" vocabulary is actually read, and
    // initialize fails with vocabLoadFailed.
    G2PModel::shared().unload();
    writeFile(kokoro / G2PModel::vocabFileName, "[1, 2]");
    KokoroAneManager failing(KokoroAneVariant::english, std::nullopt, root());
    EXPECT_EQ(expectThrow<G2PModel::G2PModelError>([&] { failing.initialize(); }).kind(),
              G2PModel::G2PModelError::Kind::vocabLoadFailed);
}

}  // namespace
