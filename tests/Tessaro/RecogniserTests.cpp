// The recogniser object: construction, model state reports, loading from a folder of
// substitute models, the tokenizer's search order, language detection, one window
// through every stage, and the model catalogue and downloads against a loopback hub.
#include <gtest/gtest.h>

#include <mutex>

#include <atomic>
#include <fstream>
#include <thread>

#include "Tessaro/Core/Tessaro.h"
#include "Tessaro/Transcription/WhisperError.h"
#include "tests/Support/AllocationWatch.h"
#include "tests/Support/HostileFiles.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"
#include "tests/Tessaro/Capture.h"
#include "tests/Tessaro/DecoderRig.h"
#include "tests/Tessaro/HubServing.h"
#include "tests/Tessaro/WhisperErrorCapture.h"

using namespace tessaro;
using namespace tessarotest;
using keelward::ModelState;
namespace fs = std::filesystem;

namespace {

using Report = std::pair<std::optional<ModelState>, ModelState>;

// Each test gets its own temporary home and a loopback HTTP server standing in for the hub. The
// constructor and helpers build model folders and configs, and they collect model state reports
// under a lock.
class RecogniserTest : public ::testing::Test {
protected:
    // Clearing all five hub variables keeps a token, cache path or endpoint from the machine
    // running the tests out of every request.
    RecogniserTest() {
        for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HF_TOKEN_PATH", "HF_HOME", "HF_ENDPOINT"})
            home.setEnv(name, std::nullopt);
        // HF_ENDPOINT is in the cleared list, so it must be set after the loop or the loop would
        // erase it again.
        home.setEnv("HF_ENDPOINT", server.baseUrl());
        ConnectedPaths::install();
    }

    // A model folder of the substitute models with the test tokenizer beside them.
    fs::path modelFolder(testsupport::SubstituteWhisper& models, bool tokenizer = true, bool multilingual = true) {
        // The folder name carries the decoder's name, so two substitute sets in one test get
        // separate folders.
        auto folder = models.writeModelFolder(home.path() / ("model-" + models.decoderName()));
        // The multilingual flag picks which tokenizer is written. Passing false for tokenizer
        // leaves the folder without one, so loading has to look elsewhere.
        if (tokenizer) testsupport::writeWhisperTokenizer(folder, multilingual);
        return folder;
    }

    // Only the folder, a decoder with an InlineExecutor and quiet logging are set here. Each test
    // changes the rest, such as load, before calling create.
    TessaroConfig config(const fs::path& folder) {
        TessaroConfig c;
        c.modelFolder = folder.string();
        c.textDecoder = std::make_shared<TextDecoder>(std::make_shared<InlineExecutor>());
        c.verbose = false;
        return c;
    }

    // Each call starts a fresh list. The callback holds its own shared owner of that list, so it
    // stays valid even if a later call replaces reports_.
    std::vector<Report> record(Tessaro& t) {
        reports_ = std::make_shared<Reports>();
        auto list = reports_;
        // Loads report from whichever thread runs them.
        t.setModelStateCallback([list](std::optional<ModelState> a, ModelState b) {
            std::lock_guard lock(list->mutex);
            list->items.emplace_back(a, b);
        });
        return {};
    }
    // record must have been called first: until then reports_ is null. The copy is taken under the
    // same mutex the callback locks.
    std::vector<Report> reports() const {
        std::lock_guard lock(reports_->mutex);
        return reports_->items;
    }

    testsupport::TempHome home;
    testsupport::HttpServer server;
    // The mutex guards items, since reports may arrive from a loading thread while the test thread
    // reads them.
    struct Reports {
        std::mutex mutex;
        std::vector<Report> items;
    };
    std::shared_ptr<Reports> reports_;
};

}  // namespace

// With a folder and default settings, create loads at once. A tokenizer set to null on the
// recogniser also clears the decoder's copy.
TEST_F(RecogniserTest, ConstructionWithAModelFolderLoads) {
    testsupport::SubstituteWhisper models;
    auto tessaro = Tessaro::create(config(modelFolder(models)));
    EXPECT_EQ(tessaro->modelState(), ModelState::loaded);
    ASSERT_TRUE(tessaro->tokenizer());
    EXPECT_EQ(tessaro->textDecoder()->tokenizer(), tessaro->tokenizer());
    EXPECT_EQ(tessaro->modelVariant(), ModelVariant::tiny);  // 51865 logits, 384-wide embeddings
    EXPECT_TRUE(tessaro->textDecoder()->isModelMultilingual());
    EXPECT_GT(tessaro->currentTimings().modelLoading, 0);
    tessaro->setTokenizer(nullptr);
    EXPECT_FALSE(tessaro->textDecoder()->tokenizer());
    // These are the compute units expected when the config names none.
    EXPECT_EQ(tessaro->modelCompute(), (ModelComputeOptions{platform::ml::ComputeUnits::cpuAndGPU,
                                                            platform::ml::ComputeUnits::cpuAndNeuralEngine,
                                                            platform::ml::ComputeUnits::cpuAndNeuralEngine}));
}

// With no folder and download off, create must not contact the hub at all. verbose false leaves
// the shared logger at none even though the config asks for debug.
TEST_F(RecogniserTest, NothingToLoadAndTheLoggerLevel) {
    TessaroConfig c;
    c.download = false;
    c.verbose = false;
    c.logLevel = keelward::Logging::LogLevel::debug;
    auto tessaro = Tessaro::create(c);
    EXPECT_EQ(keelward::Logging::shared().logLevel(), keelward::Logging::LogLevel::none);
    EXPECT_EQ(tessaro->modelState(), ModelState::unloaded);
    EXPECT_FALSE(tessaro->modelFolder());
    EXPECT_TRUE(server.requests().empty());
    record(*tessaro);
    // A failed load still leaves the state at loading, because the transition is reported before
    // the folder check fails.
    EXPECT_EQ(whisperError([&] { tessaro->loadModels(); }).message(), "Model folder is not set.");
    EXPECT_EQ(tessaro->modelState(), ModelState::loading);
    // detectLangauge is the spelling the recogniser exposes. Its audio form fails on the missing
    // folder, and the file form fails on the missing path first.
    EXPECT_EQ(whisperError([&] { tessaro->detectLangauge(std::vector<float>(100)); }).message(),
              "Model folder is not set.");
    EXPECT_EQ(whisperError([&] { tessaro->detectLanguage(home.path() / "none.wav"); }).message(),
              "Resource path does not exist " + (home.path() / "none.wav").string());

    TessaroConfig empty;
    empty.download = false;
    // An empty filter list in the config replaces the decoder's own SuppressTokensFilter, so
    // afterwards the decoder holds a present but empty list.
    empty.logitsFilters = std::vector<std::shared_ptr<LogitsFiltering>>{};
    empty.textDecoder = std::make_shared<TextDecoder>(std::make_shared<InlineExecutor>());
    empty.textDecoder->setLogitsFilters(std::vector<std::shared_ptr<LogitsFiltering>>{std::make_shared<SuppressTokensFilter>(std::vector<int>{1})});
    auto filtered = Tessaro::create(empty);
    ASSERT_TRUE(filtered->textDecoder()->logitsFilters());
    EXPECT_TRUE(filtered->textDecoder()->logitsFilters()->empty());
}

// Prewarming reports two transitions and loads no tokenizer. It records prewarm and specialization
// time but no decoder load time.
TEST_F(RecogniserTest, StateReportsPrewarmLoadAndUnload) {
    testsupport::SubstituteWhisper models;
    auto c = config(modelFolder(models));
    c.load = false;
    auto tessaro = Tessaro::create(c);
    EXPECT_EQ(tessaro->modelState(), ModelState::unloaded);
    record(*tessaro);
    tessaro->prewarmModels();
    EXPECT_EQ(reports(), (std::vector<Report>{{ModelState::unloaded, ModelState::prewarming},
                                              {ModelState::prewarming, ModelState::prewarmed}}));
    EXPECT_FALSE(tessaro->tokenizer());
    auto afterPrewarm = tessaro->currentTimings();
    EXPECT_GT(afterPrewarm.prewarmLoadTime, 0);
    EXPECT_GT(afterPrewarm.decoderSpecializationTime, 0);
    EXPECT_EQ(afterPrewarm.decoderLoadTime, 0);
    // Loading adds two reports (loading, loaded), so reports 4 to 7 are the unloads.
    tessaro->loadModels();
    auto t = tessaro->currentTimings();
    EXPECT_GE(t.modelLoading, afterPrewarm.prewarmLoadTime);
    EXPECT_GT(t.decoderLoadTime, 0);
    tessaro->unloadModels();
    // A second unload on unloaded models still reports both transitions. That gives 2 prewarm + 2
    // load + 4 unload = 8 reports.
    tessaro->unloadModels();
    auto all = reports();
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(std::vector<Report>(all.begin() + 4, all.end()),
              (std::vector<Report>{{ModelState::loaded, ModelState::unloading}, {ModelState::unloading, ModelState::unloaded},
                                   {ModelState::unloaded, ModelState::unloading}, {ModelState::unloading, ModelState::unloaded}}));
    // Unloading the models keeps the tokenizer.
    EXPECT_TRUE(tessaro->tokenizer());
}

// Errors name the first missing model file. With no folder that is MelSpectrogram; with only the
// encoder removed it is AudioEncoder.
TEST_F(RecogniserTest, MissingAndDamagedModelFiles) {
    testsupport::SubstituteWhisper models;
    auto absent = home.path() / "nowhere";
    auto c = config(absent);
    c.load = false;
    auto tessaro = Tessaro::create(c);
    EXPECT_EQ(whisperError([&] { tessaro->loadModels(); }).message(),
              "Model file not found at " + (absent / "MelSpectrogram.mlmodelc").string());

    auto folder = modelFolder(models);
    fs::remove_all(folder / "AudioEncoder.mlmodelc");
    tessaro->setModelFolder(folder);
    EXPECT_EQ(whisperError([&] { tessaro->loadModels(); }).message(),
              "Model file not found at " + (folder / "AudioEncoder.mlmodelc").string());
    // The missing-file check fails before any model is loaded, so the feature extractor still has
    // no model.
    EXPECT_FALSE(dynamic_cast<WhisperMLModel&>(*tessaro->featureExtractor()).model());  // nothing loaded yet

    testsupport::writeCorruptModel(folder / "AudioEncoder.mlmodelc");
    // A corrupt model throws during loading and, as with the missing folder, leaves the state at
    // loading.
    EXPECT_ANY_THROW(tessaro->loadModels());
    EXPECT_EQ(tessaro->modelState(), ModelState::loading);
}

// A 51864-token vocabulary with 512-wide embeddings is expected to read as baseEn and as
// English-only. Here the decoder comes from a package folder in place of the compiled folder.
TEST_F(RecogniserTest, PackagedDecoderEnglishOnlyAndACallersTokenizer) {
    testsupport::SubstituteWhisperOptions o;
    o.vocabulary = 51864;
    o.encoderEmbed = 512;
    testsupport::SubstituteWhisper models(o);
    auto folder = modelFolder(models, true, false);
    fs::remove_all(folder / "TextDecoder.mlmodelc");
    auto package = testsupport::writeSubstitutePackage(folder / "TextDecoder.mlpackage", models.decoderName());
    testsupport::writeFile(package / "Data/com.apple.CoreML/model.mlmodel", "spec");
    auto tessaro = Tessaro::create(config(folder));
    EXPECT_EQ(tessaro->modelState(), ModelState::loaded);
    EXPECT_FALSE(tessaro->textDecoder()->isModelMultilingual());
    EXPECT_EQ(tessaro->modelVariant(), ModelVariant::baseEn);
    // An English-only model refuses language detection with its own message.
    EXPECT_EQ(whisperError([&] { tessaro->detectLangauge(std::vector<float>(16000)); }).message(),
              "Language detection not supported for this model");

    auto mine = testTokenizer(home.path() / "mine");
    auto c = config(folder);
    c.load = false;
    auto other = Tessaro::create(c);
    // A tokenizer set before loadModels is kept through the load rather than replaced by the
    // folder's. In this case the test expects the variant to read as tiny.
    other->setTokenizer(mine);
    other->loadModels();
    EXPECT_EQ(other->tokenizer(), mine);
    EXPECT_EQ(other->modelVariant(), ModelVariant::tiny);
}

// The substitute decoder's table maps (step, fed token) to a logits row, and fallback covers every
// other pair. At step 0 after SOT, JA scores 3 and DE scores 2 over a floor of -10, which is what
// language detection sees.
TEST_F(RecogniserTest, OneWindowThroughEveryStageAndLanguageDetection) {
    testsupport::SubstituteWhisperOptions o;
    o.fallback = pick(THERE);
    o.table[{0, SOT}] = testsupport::LogitsRow{{{JA, 3.0f}, {DE, 2.0f}}, -10.0f};
    o.table[{3, NOTS}] = pick(HELLO);
    o.table[{4, HELLO}] = pick(WORLD);
    o.table[{5, WORLD}] = pick(EOT);
    testsupport::SubstituteWhisper models(o);
    auto tessaro = Tessaro::create(config(modelFolder(models)));

    std::vector<float> speech(5 * 16000, 0.1f);
    // The 5 seconds of speech are padded to the feature extractor's window length before the mel
    // stage.
    auto window = tessaro->audioProcessor()->padOrTrim(speech, 0, *tessaro->featureExtractor()->windowSamples());
    ASSERT_TRUE(window);
    auto mel = tessaro->featureExtractor()->logMelSpectrogram(*window);
    ASSERT_TRUE(mel);
    auto encoded = tessaro->audioEncoder()->encodeFeatures(*mel);
    ASSERT_TRUE(encoded);
    DecodingOptions options;
    options.withoutTimestamps = true;
    auto decoder = tessaro->textDecoder();
    auto inputs = decoder->prefillDecoderInputs(decoder->prepareDecoderInputs({SOT}), options);
    GreedyTokenSampler sampler(0, tessaro->tokenizer()->specialTokens().endToken, options);
    auto result = decoder->decodeText(*encoded, *inputs, sampler, options);
    // EN and TRANSCRIBE come from the prefill and NOTS from withoutTimestamps. Then {3, NOTS}
    // gives HELLO, {4, HELLO} gives WORLD, and {5, WORLD} gives EOT.
    EXPECT_EQ(result.tokens, (std::vector<int>{SOT, EN, TRANSCRIBE, NOTS, HELLO, WORLD, EOT}));
    EXPECT_EQ(tessaro->tokenizer()->decode({HELLO, WORLD}), " Hello world");
    EXPECT_EQ(models.melCalls(), 1);
    EXPECT_EQ(models.encoderCalls(), 1);

    models.clearCalls();
    // Two minutes of audio still take a single decoder call, and JA wins on its score of 3 over
    // DE's 2.
    auto detected = tessaro->detectLangauge(std::vector<float>(2 * 60 * 16000, 0.05f));
    EXPECT_EQ(detected.language, "ja");
    EXPECT_EQ(detected.langProbs.count("ja"), 1u);
    EXPECT_EQ(models.decoderCalls().size(), 1u);
}

TEST_F(RecogniserTest, OverlappingFirstLoadsShareOneLoad) {
    // The gate holds the first load inside the tokenizer step until a second load is counted as in
    // progress. If the second load were never counted, the first thread would spin forever and the
    // test would hang rather than fail.
    class Gated : public Tessaro {
    public:
        explicit Gated(const TessaroConfig& c) : Tessaro(c) {}
        void loadTokenizerIfNeeded() override {
            // The first load waits here until the second one is waiting for it.
            while (loadsInProgress() < 2) std::this_thread::yield();
            Tessaro::loadTokenizerIfNeeded();
        }
    };
    testsupport::SubstituteWhisper models;
    auto c = config(modelFolder(models));
    c.load = false;
    auto tessaro = Tessaro::create<Gated>(c);
    record(*tessaro);
    std::jthread first([&] { tessaro->loadModels(); });
    while (reports().empty()) std::this_thread::yield();
    std::jthread second([&] { tessaro->loadModels(); });
    first.join();
    second.join();
    // Only one pair of transitions appears, which shows the second call joined the first load
    // instead of running its own.
    EXPECT_EQ(reports(), (std::vector<Report>{{ModelState::unloaded, ModelState::loading}, {ModelState::loading, ModelState::loaded}}));
}

// Both the hub-style subfolder and the base itself hold a tokenizer. The subfolder
// models/openai/whisper-tiny is expected to win.
TEST_F(RecogniserTest, TokenizerSearchOrderAndTheHubFallback) {
    CapturedLog log;
    auto base = home.path() / "base";
    auto hubFolder = base / "models/openai/whisper-tiny";
    testsupport::writeWhisperTokenizer(hubFolder);
    testsupport::writeWhisperTokenizer(base);
    auto fromHubFolder = Tessaro::loadTokenizer(ModelVariant::tiny, base, {}, false);
    EXPECT_EQ(dynamic_cast<const WhisperTokenizerWrapper&>(*fromHubFolder).tokenizerFolder(), hubFolder);
    EXPECT_TRUE(log.contains("Checking for local tokenizer at " + (hubFolder / "tokenizer.json").string() + " - found"));

    auto extra = home.path() / "extra";
    testsupport::writeWhisperTokenizer(extra);
    // The extra folders are searched when the base has none: the missing "none" folder is passed
    // over and extra is used.
    auto fromExtra = Tessaro::loadTokenizer(ModelVariant::tiny, home.path() / "empty", {home.path() / "none", extra}, false);
    EXPECT_EQ(dynamic_cast<const WhisperTokenizerWrapper&>(*fromExtra).tokenizerFolder(), extra);

    // A corrupt local tokenizer: the hub's copy instead.
    auto corrupt = home.path() / "corrupt";
    fs::create_directories(corrupt);
    std::ofstream(corrupt / "tokenizer.json") << "{ not json";
    auto source = home.path() / "source";
    testsupport::writeWhisperTokenizer(source);
    auto read = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // Only this repository is served, so the corrupt local file can be replaced only by this
    // download.
    serveHubRepository(server, "openai/whisper-base",
                       {{"tokenizer.json", read(source / "tokenizer.json")},
                        {"tokenizer_config.json", read(source / "tokenizer_config.json")}});
    log.clear();
    // The log shows the local error, and the download lands under
    // cache/models/openai/whisper-base.
    auto downloaded = Tessaro::loadTokenizer(ModelVariant::base, home.path() / "cache", {corrupt}, false);
    EXPECT_TRUE(log.contains("Error loading local tokenizer: "));
    EXPECT_EQ(dynamic_cast<const WhisperTokenizerWrapper&>(*downloaded).tokenizerFolder(),
              home.path() / "cache/models/openai/whisper-base");
    EXPECT_EQ(downloaded->specialTokens().startOfTranscriptToken, SOT);

    // A link in a loop of links at the name is no missing file: its loading says what it is.
    auto looped = home.path() / "looped";
    fs::create_directories(looped);
    // tokenizer.json is a link to itself, so it exists as a name but cannot be opened.
    fs::create_symlink("tokenizer.json", looped / "tokenizer.json");
    log.clear();
    Tessaro::loadTokenizer(ModelVariant::base, home.path() / "cache2", {looped}, false);
    EXPECT_TRUE(log.contains("Checking for local tokenizer at " + (looped / "tokenizer.json").string() + " - found"));
    EXPECT_TRUE(log.contains("loop of links")) << "the loop is not said";

    // Nothing local and no hub repository: the hub's error.
    EXPECT_ANY_THROW(Tessaro::loadTokenizer(ModelVariant::small, home.path() / "cache", {}, false));
}

// Four folders are served, so the tests can check that patterns match whole variant names.
TEST_F(RecogniserTest, DownloadPatterns) {
    const std::string repo = "Quorvel/tessaro-coreml";
    serveHubRepository(server, repo,
                       {{"openai_whisper-base/MelSpectrogram.mlmodelc/coremldata.bin", "mel"},
                        {"openai_whisper-base.en/MelSpectrogram.mlmodelc/coremldata.bin", "mel-en"},
                        {"openai_whisper-small/AudioEncoder.mlmodelc/coremldata.bin", "small"},
                        {"distil_whisper-small/AudioEncoder.mlmodelc/coremldata.bin", "distil"}});
    auto base = home.path() / "models";
    CapturedLog log;
    std::vector<double> fractions;
    auto folder = Tessaro::download("openai_whisper-base", base, false, repo, std::nullopt, server.baseUrl(),
                                    [&](const keelward::Progress& p) { fractions.push_back(p.fractionCompleted()); });
    // The pattern for openai_whisper-base does not take openai_whisper-base.en. The result sits
    // under base/models/<repo>/<variant>.
    EXPECT_EQ(folder, base / "models" / repo / "openai_whisper-base");
    EXPECT_TRUE(fs::exists(folder / "MelSpectrogram.mlmodelc/coremldata.bin"));
    EXPECT_FALSE(fs::exists(base / "models" / repo / "openai_whisper-base.en"));
    EXPECT_FALSE(fractions.empty());

    // "whisper-small" matches both the openai and the distil folder. A warning is logged and the
    // openai one is chosen.
    auto small = Tessaro::download("whisper-small", base, false, repo, std::nullopt, server.baseUrl());
    EXPECT_EQ(small.filename(), "openai_whisper-small");
    EXPECT_TRUE(log.contains("Multiple models found matching \"*whisper-small/*\""));

    // The error quotes the pattern the name expanded to, including the openai prefix.
    auto e = whisperError([&] { Tessaro::download("nothing", base, false, repo, std::nullopt, server.baseUrl()); });
    EXPECT_EQ(e.message(), "No models found matching \"*openai*nothing/*\" in Repo(id: \"" + repo + "\", type: models)");
}

// A repository without config.json yields the built-in table, whose catalogue lists 22 models
// starting with openai_whisper-tiny.
TEST_F(RecogniserTest, SupportTablesFromTheRepository) {
    const std::string repo = "Quorvel/tessaro-coreml";
    CapturedLog log;
    serveHubRepository(server, repo, {{"openai_whisper-base/x.bin", "x"}});
    auto fallback = Tessaro::fetchModelSupportConfig(repo, home.path() / "a", std::nullopt, "config.json", server.baseUrl());
    EXPECT_EQ(fallback.repoName, "tessaro-coreml-fallback");
    EXPECT_TRUE(log.contains("No config files found matching \"config.json\" in " + repo + ", using fallback"));
    // Linux hardware models match no group: the default group.
    EXPECT_EQ(Tessaro::recommendedRemoteModels(repo, home.path() / "a", std::nullopt, "config.json", server.baseUrl()).defaultModel,
              "openai_whisper-base");
    auto all = Tessaro::fetchAvailableModels(repo, {"*"}, home.path() / "a", std::nullopt, "config.json", server.baseUrl());
    EXPECT_EQ(all.size(), 22u);
    EXPECT_EQ(all.front(), "openai_whisper-tiny");
    EXPECT_TRUE(Tessaro::fetchAvailableModels(repo, {"nothing*"}, home.path() / "a", std::nullopt, "config.json", server.baseUrl()).empty());

    // Replacing the served file and using a new base per table means each fetch starts without the
    // earlier download.
    serveHubRepository(server, repo, {{"config.json", "{ not json"}});
    log.clear();
    auto broken = Tessaro::fetchModelSupportConfig(repo, home.path() / "b", std::nullopt, "config.json", server.baseUrl());
    EXPECT_EQ(broken.repoName, "tessaro-coreml-fallback");
    EXPECT_TRUE(log.contains("Fetch model support config failed with error: "));

    serveHubRepository(server, repo,
                       {{"config.json",
                         R"({"name":"tessaro-coreml","version":"1.0","device_support":[{"identifiers":["Mac14"],"models":{"default":"M","supported":["M"]}}]})"}});
    auto merged = Tessaro::fetchModelSupportConfig(repo, home.path() / "c", std::nullopt, "config.json", server.baseUrl());
    EXPECT_EQ(merged.repoName, "tessaro-coreml");
    // The served Mac14 group comes first. Its supported list holds M followed by more names, 23 in
    // all against the 22 built-in ones. "Mac14,2" matches the group by its "Mac14" identifier.
    ASSERT_EQ(merged.deviceSupports.size(), 6u);
    EXPECT_EQ(merged.deviceSupports[0].models.supported.front(), "M");
    EXPECT_EQ(merged.deviceSupports[0].models.supported.size(), 23u);
    EXPECT_EQ(merged.modelSupport("Mac14,2").defaultModel, "M");
}

// A support table whose parse would cost far more than its bytes is refused as it is
// parsed: the built-in table stands in, and the log says why, naming the file.
TEST_F(RecogniserTest, SupportTablesPastTheirBoundsFallBackSayingWhy) {
    // Each table exceeds exactly one limit. 1 << 20 brackets goes far past the 32-level depth, and
    // 65537 values are one past 65536.
    const std::string repo = "Quorvel/tessaro-coreml";
    const struct {
        std::string name;
        std::string text;
        std::string reason;
    } tables[] = {
        {"nested brackets", testsupport::nestedBrackets(1 << 20), "JSON values nest deeper than 32 levels"},
        {"many small items", testsupport::manyItems((1 << 16) + 1, "0"), "JSON text holds more than 65536 values"},
    };
    int round = 0;
    for (const auto& t : tables) {
        SCOPED_TRACE(t.name);
        serveHubRepository(server, repo, {{"config.json", t.text}});
        // The round counter gives each table its own download base, so the second fetch cannot
        // reuse the first file.
        const auto base = home.path() / ("hostile" + std::to_string(round++));
        CapturedLog log;
        testsupport::AllocationWatch watch;
        auto table = Tessaro::fetchModelSupportConfig(repo, base, std::nullopt, "config.json", server.baseUrl());
        EXPECT_EQ(table.repoName, "tessaro-coreml-fallback");
        EXPECT_TRUE(log.contains("Fetch model support config failed with error: " +
                                 (base / "models" / repo / "config.json").string() + ": " + t.reason));
        // Refusing during the parse keeps the largest single allocation under twice the text plus
        // 8 MiB.
        EXPECT_LT(watch.largest(), 2 * t.text.size() + (std::size_t{8} << 20));
    }
}

TEST_F(RecogniserTest, SetupDownloadsTheVariantFolderAndReportsFailures) {
    const std::string repo = "Quorvel/tessaro-coreml";
    testsupport::SubstituteWhisper models;
    // Each served file holds the substitute registry's marker for one stage, so the downloaded
    // folder can be recognised by the substitute backend.
    serveHubRepository(server, repo,
                       {{"openai_whisper-tiny/MelSpectrogram.mlmodelc/coremldata.bin",
                         platform::ml::SubstituteModelRegistry::compiledMarker(models.melName())},
                        {"openai_whisper-tiny/AudioEncoder.mlmodelc/coremldata.bin",
                         platform::ml::SubstituteModelRegistry::compiledMarker(models.encoderName())},
                        {"openai_whisper-tiny/TextDecoder.mlmodelc/coremldata.bin",
                         platform::ml::SubstituteModelRegistry::compiledMarker(models.decoderName())}});
    platform::ml::useSubstituteBackend();
    TessaroConfig c;
    c.model = "openai_whisper-tiny";
    c.downloadBase = home.path() / "downloads";
    c.verbose = false;
    auto tessaro = Tessaro::create(c);
    EXPECT_EQ(tessaro->modelFolder(), home.path() / "downloads/models" / repo / "openai_whisper-tiny");
    EXPECT_EQ(tessaro->modelState(), ModelState::unloaded);  // downloaded, not loaded

    c.model = "openai_whisper-huge";
    // A variant the repository lacks fails inside create with modelsUnavailable. rfind at position
    // 0 checks only the message's prefix.
    auto e = whisperError([&] { Tessaro::create(c); });
    EXPECT_EQ(e.kind(), WhisperError::Kind::modelsUnavailable);
    EXPECT_EQ(e.message().rfind("Model not found. Please check the model or repo name and try again.\nError: No models found matching ", 0), 0u);
}
