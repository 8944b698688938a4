/*
 * Tests the model-set loader and downloader against a loopback HTTP server that imitates a model
 * hub, with substitute compiled models either written locally or served from it. Hub publishes a
 * folder listing and a file address for every added file and records each request, so tests can
 * check exactly what was fetched. Before each test, the ModelSets fixture clears proxy, token and
 * CI variables and turns enforced offline mode off. The tests cover download, presence checks,
 * recovery from corrupt files, offline behaviour, vocabulary formats, compute-unit choices and a
 * generic language set described by a traits struct.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Platform/Testing/SubstituteModels.h"
#include "Sonorin/ASR/Offline/AsrModels.h"
#include "Sonorin/ASR/Offline/ParakeetLanguageModels.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"
#include "Sonorin/Shared/ModelRegistry.h"
#include "Sonorin/Shared/ModelRegistryInternal.h"
#include "tests/Support/HttpServer.h"
#include "tests/Support/ParakeetBlank.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/SubstituteParakeet.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
using platform::ml::ComputeUnits;
namespace fs = std::filesystem;

// A model repository on the loopback hub: listings of its folders and its files.
class Hub {
public:
    // Points the model registry at the loopback server for this Hub's lifetime; the destructor
    // clears that base URL again.
    explicit Hub(std::string repository) : repository_(std::move(repository)) {
        ModelRegistry::setBaseURL(server_.baseUrl());
    }
    ~Hub() { ModelRegistry::clearBaseURL(); }

    // Each addition republishes every listing, so the listings always match all files added so
    // far.
    void addFile(const std::string& path, const std::string& content) {
        files_[path] = content;
        publish();
    }
    // A compiled model folder is represented by one marker file that names the substitute model to
    // load.
    void addModel(const std::string& folder, const std::string& substituteName) {
        addFile(folder + "/coremldata.bin", platform::ml::SubstituteModelRegistry::compiledMarker(substituteName));
    }
    // Answers for a published file's address, one per request (the last repeating).
    void answerInTurn(const std::string& path, std::vector<testsupport::ServedResponse> answers) {
        server_.respondSequence("/" + repository_ + "/resolve/main/" + path, std::move(answers));
    }
    // Counts only requests for file contents, not folder listings.
    std::size_t fileRequests() const {
        std::size_t n = 0;
        for (const auto& r : server_.requests())
            if (r.path.find("/resolve/main/") != std::string::npos) ++n;
        return n;
    }
    std::size_t requestCount() const { return server_.requestCount(); }
    // Paths of fetched files relative to the repository, in request order and with repeats, so
    // tests can count re-downloads.
    std::vector<std::string> fetched() const {
        std::vector<std::string> out;
        const std::string prefix = "/" + repository_ + "/resolve/main/";
        for (const auto& r : server_.requests())
            if (r.path.rfind(prefix, 0) == 0) out.push_back(r.path.substr(prefix.size()));
        return out;
    }

private:
    // Builds, for each folder, a JSON array of its files and immediate subfolders, and serves each
    // file at its resolve address.
    void publish() {
        std::map<std::string, std::vector<std::string>> listings;  // folder -> JSON entries
        // The root is always listed, even when it holds no files.
        std::set<std::string> folders{""};
        for (const auto& [path, content] : files_) {
            const auto slash = path.rfind('/');
            const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
            listings[folder].push_back(R"({"path":")" + path + R"(","type":"file","size":)" +
                                       std::to_string(content.size()) + "}");
            // Walks up from the file's folder and adds each folder not seen before as a directory
            // entry in its parent's listing. It stops at the first known folder, whose ancestors
            // were added when it was first seen. For example, "A.mlmodelc/coremldata.bin" adds
            // A.mlmodelc to the root listing once.
            std::string parent = folder;
            while (!parent.empty() && !folders.count(parent)) {
                folders.insert(parent);
                const auto up = parent.rfind('/');
                const std::string grand = up == std::string::npos ? "" : parent.substr(0, up);
                listings[grand].push_back(R"({"path":")" + parent + R"(","type":"directory","size":0})");
                parent = grand;
            }
            server_.respond("/" + repository_ + "/resolve/main/" + path, testsupport::ServedResponse::text(content));
        }
        for (const std::string& folder : folders) {
            std::string body = "[";
            // A comma goes before every entry except the first, that is, whenever the body already
            // holds more than "[".
            for (const auto& entry : listings[folder]) body += (body.size() > 1 ? "," : "") + entry;
            body += "]";
            // The root listing is served at tree/main, and each subfolder at tree/main followed by
            // its path.
            const std::string path = "/api/models/" + repository_ + "/tree/main" + (folder.empty() ? "" : "/" + folder);
            server_.respond(path, testsupport::ServedResponse::json(body));
        }
    }

    testsupport::HttpServer server_;
    std::string repository_;
    std::map<std::string, std::string> files_;
};

// Each test gets a temporary home, a memory log and a substitute set whose model names go into hub
// markers and local repositories.
struct ModelSets : ::testing::Test {
    testsupport::TempHome home;
    std::shared_ptr<platform::MemoryLogSink> log = std::make_shared<platform::MemoryLogSink>();
    testsupport::SubstituteParakeet toy{"Sets", [] {
                                            testsupport::SubstituteParakeet::Options o;
                                            o.joint = testsupport::wordJoint(B);
                                            return o;
                                        }()};
    // In array form each token's id is its index, so this gives three tokens with ids 0 to 2.
    const std::string vocabularyJson = R"(["<unk>","\u2581one","\u2581two"])";

    void SetUp() override {
        platform::setLogSink(log);
        // Cleared so that no proxy, access token or CI setting from the environment changes
        // requests or compute-unit choices.
        for (const char* v : {"https_proxy", "http_proxy", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN",
                              "HUGGINGFACEHUB_API_TOKEN", "CI"})
            home.setEnv(v, std::nullopt);
        // Offline mode is process-wide state, so it is reset in both SetUp and TearDown, whatever
        // a test leaves behind.
        DownloadUtils::setEnforceOffline(false);
    }
    void TearDown() override {
        DownloadUtils::setEnforceOffline(false);
        platform::setLogSink(nullptr);
    }

    // The v3 int8 set on the hub.
    void publishV3(Hub& hub, bool withVocabulary = true) {
        // Both encoder precisions are published so tests can check that only the requested one is
        // fetched.
        hub.addModel("Preprocessor.mlmodelc", toy.preprocessorName());
        hub.addModel("Encoder.mlmodelc", toy.encoderName());
        hub.addModel("EncoderInt4.mlmodelc", toy.encoderName());
        hub.addModel("Decoder.mlmodelc", toy.decoderName());
        hub.addModel("JointDecisionv3.mlmodelc", toy.jointName());
        if (withVocabulary) hub.addFile("parakeet_vocab.json", vocabularyJson);
    }
    // Default v3 cache folder, which lies under the temporary data home.
    fs::path v3Folder() const { return AsrModels::defaultCacheDirectory(AsrModelVersion::v3); }
    bool logged(const std::string& message) const {
        for (const auto& m : log->messages())
            if (m == message) return true;
        return false;
    }
    // Prefix match for messages that end in variable error text.
    bool loggedStart(const std::string& prefix) const {
        for (const auto& m : log->messages())
            if (m.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

TEST_F(ModelSets, DownloadFetchesTheSetFromTheHubAndLoadsIt) {
    Hub hub("Tarnwick/parakeet-tdt-0.6b-v3-coreml");
    publishV3(hub);
    const fs::path folder = v3Folder();
    EXPECT_EQ(folder, home.dataHome() / "Sonorin" / "Models" / "parakeet-tdt-0.6b-v3");
    // Nothing is on disk yet in the fresh home.
    EXPECT_FALSE(AsrModels::modelsExist(folder, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));

    std::vector<DownloadUtils::DownloadProgress> progress;
    // Returns the folder it filled; the progress reports end at a fraction of 1.
    EXPECT_EQ(AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                  [&](const auto& p) { progress.push_back(p); }),
              folder);
    EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
    EXPECT_TRUE(fs::exists(folder / "parakeet_vocab.json"));
    EXPECT_FALSE(fs::exists(folder / "EncoderInt4.mlmodelc")) << "only the asked precision is fetched";
    EXPECT_TRUE(logged("Downloading ASR models to: " + folder.string()));
    EXPECT_TRUE(logged("Successfully downloaded ASR models"));
    EXPECT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().fractionCompleted, 1.0);

    const AsrModels models = AsrModels::load(folder);
    EXPECT_EQ(models.version, AsrModelVersion::v3);
    EXPECT_EQ(models.vocabulary, (Vocabulary{{0, "<unk>"}, {1, "\u2581one"}, {2, "\u2581two"}}));
    // With the default units, the preprocessor runs on the CPU only and the other three models on
    // CPU and Neural Engine; no CTC head is loaded for v3.
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, ComputeUnits::cpuOnly);
    EXPECT_EQ(models.encoder->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.decoder->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.joint->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_FALSE(models.ctcHead);
    EXPECT_TRUE(models.configuration.allowLowPrecisionAccumulationOnGPU);
    EXPECT_TRUE(logged("Loaded Preprocessor.mlmodelc with compute units: cpuOnly"));
    EXPECT_TRUE(logged("Loaded Encoder.mlmodelc with compute units: cpuAndNeuralEngine"));
    EXPECT_TRUE(logged("Loaded JointDecisionv3.mlmodelc"));
    EXPECT_TRUE(logged("Loaded vocabulary with 3 tokens from " + (folder / "parakeet_vocab.json").string()));
    EXPECT_TRUE(logged("Successfully loaded all ASR models with optimized compute units"));

    // An explicit compute-unit argument overrides the encoder's default.
    const AsrModels cpu = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                          ComputeUnits::cpuOnly);
    EXPECT_EQ(cpu.encoder->configuration().computeUnits, ComputeUnits::cpuOnly);

    // Present: no request and no progress.
    const std::size_t requests = hub.requestCount();
    progress.clear();
    EXPECT_EQ(AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                  [&](const auto& p) { progress.push_back(p); }),
              folder);
    EXPECT_EQ(hub.requestCount(), requests);
    EXPECT_TRUE(progress.empty());
    EXPECT_TRUE(logged("ASR models already present at: " + folder.string()));
}

TEST_F(ModelSets, TheInt4PrecisionFetchesItsOwnEncoder) {
    Hub hub("Tarnwick/parakeet-tdt-0.6b-v3-coreml");
    publishV3(hub);
    // Asking for int4 fetches EncoderInt4 and not the int8 Encoder, and the presence check applies
    // to each precision separately.
    AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int4);
    EXPECT_TRUE(fs::exists(v3Folder() / "EncoderInt4.mlmodelc" / "coremldata.bin"));
    EXPECT_FALSE(fs::exists(v3Folder() / "Encoder.mlmodelc"));
    EXPECT_TRUE(AsrModels::modelsExist(v3Folder(), AsrModelVersion::v3, ParakeetEncoderPrecision::int4));
    EXPECT_FALSE(AsrModels::modelsExist(v3Folder(), AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
}

TEST_F(ModelSets, AMissingVocabularyIsFetchedEvenWhenEveryModelIsThere) {
    Hub hub("Tarnwick/parakeet-tdt-0.6b-v3-coreml");
    publishV3(hub);
    toy.writeRepository(v3Folder(), AsrModelVersion::v3);  // models only
    // A set without its vocabulary does not count as present.
    EXPECT_FALSE(AsrModels::modelsExist(v3Folder(), AsrModelVersion::v3, ParakeetEncoderPrecision::int8));

    // Offline, the download fails on the missing file before any request reaches the hub.
    DownloadUtils::setEnforceOffline(true);
    EXPECT_THROW(AsrModels::download(), DownloadUtils::OfflineError) << "offline, the missing file is an error";
    EXPECT_EQ(hub.requestCount(), 0u);

    DownloadUtils::setEnforceOffline(false);
    AsrModels::download();
    // Online, only the missing vocabulary is fetched, and the models already on disk are left
    // alone.
    EXPECT_EQ(hub.fetched(), (std::vector<std::string>{"parakeet_vocab.json"})) << "the models were not fetched again";
    EXPECT_TRUE(AsrModels::modelsExist(v3Folder(), AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
    EXPECT_EQ(AsrModels::load(v3Folder()).vocabulary.size(), 3u);
}

TEST_F(ModelSets, ACorruptModelIsRecoveredOnceFromTheHub) {
    Hub hub("Tarnwick/parakeet-tdt-0.6b-v3-coreml");
    publishV3(hub);
    // A complete local set with a stale one-token vocabulary and a corrupt decoder.
    toy.writeRepository(v3Folder(), AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                        Vocabulary{{0, "\u2581stale"}});
    testsupport::writeCorruptModel(v3Folder() / "Decoder.mlmodelc");

    // The first load fails on the decoder, so the cache is deleted and all five hub files are
    // fetched again; the reloaded vocabulary is therefore the hub's three tokens.
    const AsrModels models = AsrModels::load(v3Folder());
    ASSERT_TRUE(models.decoder);
    EXPECT_TRUE(loggedStart("First load failed: "));
    EXPECT_TRUE(logged("Deleting cache and re-downloading\u2026"));
    EXPECT_EQ(models.vocabulary.size(), 3u) << "the whole repository was fetched again";
    EXPECT_EQ(hub.fetched().size(), 5u);
}

TEST_F(ModelSets, AVocabularyServedAsAnHtmlPageMakesTheSetCorruptAndIsFetchedOnceMore) {
    Hub hub("Tarnwick/parakeet-tdt-0.6b-v3-coreml");
    publishV3(hub);
    // The page is as long as the listed vocabulary (a page of another length is already a
    // corrupt download by its size).
    const auto page = [this](const std::string& head) {
        const std::string tail = "</html>";
        return testsupport::ServedResponse::html(
            head + std::string(vocabularyJson.size() - head.size() - tail.size(), ' ') + tail);
    };
    // The first request gets the page and every later request gets the real vocabulary.
    hub.answerInTurn("parakeet_vocab.json",
                     {page("<!DOCTYPE html>"), testsupport::ServedResponse::text(vocabularyJson)});

    // The downloaded page fails JSON parsing, so the first load fails and the whole set is fetched
    // again. The vocabulary and the decoder marker are each requested twice, and the file on disk
    // ends up equal to the served JSON.
    const AsrModels models = AsrModels::load(v3Folder());
    EXPECT_EQ(models.vocabulary.size(), 3u);
    EXPECT_TRUE(logged("Corrupt JSON file in parakeet-tdt-0.6b-v3: parakeet_vocab.json"));
    EXPECT_TRUE(logged("First load failed: Model file is not valid JSON: parakeet_vocab.json"));
    EXPECT_TRUE(logged("Deleting cache and re-downloading\u2026"));
    std::map<std::string, int> fetches;
    for (const auto& file : hub.fetched()) ++fetches[file];
    EXPECT_EQ(fetches["parakeet_vocab.json"], 2) << "one re-download";
    EXPECT_EQ(fetches["Decoder.mlmodelc/coremldata.bin"], 2) << "the whole set was fetched again";
    EXPECT_EQ(testsupport::readFile(v3Folder() / "parakeet_vocab.json"), vocabularyJson);

    // A hub that keeps answering with the page fails after the one re-download.
    fs::remove_all(v3Folder());
    // With the page as the only answer, load retries once and then throws a corrupt-file error
    // that carries the vocabulary's path.
    hub.answerInTurn("parakeet_vocab.json", {page("<html>busy")});
    try {
        AsrModels::load(v3Folder());
        ADD_FAILURE() << "a set whose vocabulary never parses loaded";
    } catch (const DownloadUtils::ModelFileError& e) {
        EXPECT_EQ(e.kind(), DownloadUtils::ModelFileError::Kind::fileReadCorruptFile);
        EXPECT_STREQ(e.what(), "Model file is not valid JSON: parakeet_vocab.json");
        EXPECT_EQ(e.path(), v3Folder() / "parakeet_vocab.json");
    }
}

TEST_F(ModelSets, OfflineNeverTouchesTheNetwork) {
    Hub hub("Tarnwick/parakeet-tdt-0.6b-v3-coreml");
    publishV3(hub);
    DownloadUtils::setEnforceOffline(true);

    // With nothing on disk and the network blocked, load throws OfflineError instead of
    // downloading.
    EXPECT_THROW(AsrModels::load(v3Folder()), DownloadUtils::OfflineError) << "nothing on disk";

    toy.writeRepository(v3Folder(), AsrModelVersion::v3, ParakeetEncoderPrecision::int8, Vocabulary{{0, "a"}});
    EXPECT_EQ(AsrModels::load(v3Folder()).vocabulary.size(), 1u);

    // A corrupt model makes the offline load throw without deleting the cache, because
    // re-downloading is blocked.
    testsupport::writeCorruptModel(v3Folder() / "JointDecisionv3.mlmodelc");
    EXPECT_ANY_THROW(AsrModels::load(v3Folder()));
    EXPECT_TRUE(loggedStart("Offline mode: load failed and re-download blocked. "));
    EXPECT_TRUE(fs::exists(v3Folder() / "Decoder.mlmodelc")) << "nothing was deleted";

    // Without a vocabulary file, the offline load reports the missing file by name and path.
    fs::remove(v3Folder() / "parakeet_vocab.json");
    toy.writeRepository(v3Folder(), AsrModelVersion::v3);
    try {
        AsrModels::load(v3Folder());
        ADD_FAILURE();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(std::string(e.what()),
                  "ASR model 'parakeet_vocab.json' not found at: " + (v3Folder() / "parakeet_vocab.json").string());
    }
    // None of the steps above sent a request to the hub.
    EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(ModelSets, ForcedDownloadReplacesTheRepositoryFolderNotTheCallersFolder) {
    Hub hub("Tarnwick/parakeet-tdt-0.6b-v3-coreml");
    publishV3(hub);
    // The caller's folder holds an unrelated file that a forced download must keep.
    const fs::path mine = home.path() / "Projects" / "MyModels";
    testsupport::writeFile(mine / "notes.txt", "keep me");
    // The set itself lives in a sibling folder named after the repository, next to the caller's
    // folder.
    const fs::path repository = home.path() / "Projects" / "parakeet-tdt-0.6b-v3";
    toy.writeRepository(repository, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, Vocabulary{{0, "old"}});
    testsupport::writeFile(repository / "leftover.bin", "x");

    // Force deletes and refetches the sibling repository folder (five files) and leaves the
    // caller's folder untouched. Load and presence checks given the caller's folder resolve to the
    // same sibling.
    EXPECT_EQ(AsrModels::download(mine, true), mine);
    EXPECT_EQ(testsupport::readFile(mine / "notes.txt"), "keep me");
    EXPECT_FALSE(fs::exists(repository / "leftover.bin")) << "the repository folder was replaced";
    EXPECT_EQ(hub.fetched().size(), 5u);
    EXPECT_EQ(AsrModels::load(mine).vocabulary.size(), 3u) << "the custom folder reads the same repository folder";
    EXPECT_TRUE(AsrModels::modelsExist(mine, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
}

TEST_F(ModelSets, VocabularyFilesInBothForms) {
    // Offline with a local set, so only the vocabulary file changes between cases.
    DownloadUtils::setEnforceOffline(true);
    toy.writeRepository(v3Folder(), AsrModelVersion::v3);
    const fs::path file = v3Folder() / "parakeet_vocab.json";
    struct Case {
        std::string json;
        std::optional<Vocabulary> vocabulary;
        std::string error;
        bool errorLine;
    };
    // Object keys count as integer ids only when the whole key parses, so "+2" and "-1" are kept
    // while "bos" and "3x" are dropped. Non-string values and a top-level string are a format
    // error with no log line. Truncated JSON is a parse error that also logs the reason.
    const std::vector<Case> cases{
        {R"(["a","b"])", Vocabulary{{0, "a"}, {1, "b"}}, "", false},
        {R"({"0":"a","1":"b","bos":"c","+2":"d","-1":"e","3x":"f"})", Vocabulary{{0, "a"}, {1, "b"}, {2, "d"}, {-1, "e"}},
         "", false},
        {"[1, 2]", std::nullopt, "Failed to load ASR models: Vocabulary file has unexpected format", false},
        {R"({"0": 1})", std::nullopt, "Failed to load ASR models: Vocabulary file has unexpected format", false},
        {"\"text\"", std::nullopt, "Failed to load ASR models: Vocabulary file has unexpected format", false},
        {"[\"a\",", std::nullopt, "Failed to load ASR models: Vocabulary parsing failed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Cleared so the log check sees only this case's messages.
        log->clear();
        testsupport::writeFile(file, c.json);
        try {
            const AsrModels models = AsrModels::load(v3Folder());
            EXPECT_EQ(models.vocabulary, c.vocabulary);
        } catch (const AsrModelsError& e) {
            EXPECT_EQ(e.what(), c.error);
            EXPECT_EQ(e.kind(), AsrModelsError::Kind::loadingFailed);
        }
        EXPECT_EQ(loggedStart("Failed to load or parse vocabulary file at " + file.string() + ": "), c.errorLine);
    }
}

TEST_F(ModelSets, PresenceTestsGuessTheVersionFromTheFolder) {
    const fs::path models = home.path() / "models";
    toy.writeRepository(models / "parakeet-tdt-0.6b-v2", AsrModelVersion::v2, ParakeetEncoderPrecision::int8,
                        Vocabulary{{0, "a"}});
    // The folder name is matched to a version regardless of letter case.
    EXPECT_TRUE(AsrModels::modelsExist(models / "PARAKEET-TDT-0.6B-V2"));
    // A name without a version key is checked as v3, against the v3 repository folder beside it,
    // which does not exist yet.
    EXPECT_FALSE(AsrModels::modelsExist(models / "whatever")) << "no key: the v3 set is tested";
    toy.writeRepository(models / "parakeet-tdt-0.6b-v3", AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                        Vocabulary{{0, "a"}});
    EXPECT_TRUE(AsrModels::modelsExist(models / "whatever"));
    // An empty Decoder folder still counts, because the check only looks at what exists on disk.
    fs::remove_all(models / "parakeet-tdt-0.6b-v3" / "Decoder.mlmodelc");
    fs::create_directories(models / "parakeet-tdt-0.6b-v3" / "Decoder.mlmodelc");
    EXPECT_TRUE(AsrModels::modelsExist(models / "whatever")) << "existence only";
}

TEST_F(ModelSets, ValidationLoadsEveryModelOnTheCpu) {
    // With no files, validation fails and logs why; once the set is written it passes; an empty
    // Encoder folder makes it fail with the model's name in the log line.
    EXPECT_FALSE(AsrModels::isModelValid());
    EXPECT_TRUE(logged("Model validation failed: model files not found"));
    toy.writeRepository(v3Folder(), AsrModelVersion::v3, ParakeetEncoderPrecision::int8, Vocabulary{{0, "a"}});
    EXPECT_TRUE(AsrModels::isModelValid());
    fs::remove_all(v3Folder() / "Encoder.mlmodelc");
    fs::create_directories(v3Folder() / "Encoder.mlmodelc");
    EXPECT_FALSE(AsrModels::isModelValid());
    EXPECT_TRUE(loggedStart("Model validation failed: Encoder - "));
}

TEST_F(ModelSets, TheFusedSetLoadsItsCtcHeadWhenOneIsThere) {
    DownloadUtils::setEnforceOffline(true);
    const fs::path folder = AsrModels::defaultCacheDirectory(AsrModelVersion::tdtCtc110m);
    EXPECT_EQ(folder.filename(), "parakeet-tdt-ctc-110m");
    toy.writeRepository(folder, AsrModelVersion::tdtCtc110m, ParakeetEncoderPrecision::int8, Vocabulary{{0, "a"}});
    // The fused set has no encoder and does not use the split front end. Its preprocessor runs on
    // CPU and Neural Engine, and a missing CTC head is logged and left empty.
    AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::tdtCtc110m);
    EXPECT_FALSE(models.encoder);
    EXPECT_FALSE(models.usesSplitFrontend());
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_FALSE(models.ctcHead);
    EXPECT_TRUE(loggedStart("CTC head model not available: "));

    // A compiled model placed at CtcHead.mlmodelc is picked up on the next load.
    testsupport::writeSubstituteModel(folder / "CtcHead.mlmodelc", toy.jointName());
    models = AsrModels::load(folder, std::nullopt, AsrModelVersion::tdtCtc110m);
    EXPECT_TRUE(models.ctcHead);
    EXPECT_TRUE(logged("[Beta] Loaded CTC head model from local directory"));
}

TEST_F(ModelSets, TheJapaneseSetUsesItsOwnFileNames) {
    DownloadUtils::setEnforceOffline(true);
    const fs::path folder = AsrModels::defaultCacheDirectory(AsrModelVersion::tdtJa);
    // The Japanese set uses Decoderv2, Jointerv2 and vocab.json in place of the v3 file names.
    toy.writeRepository(folder, AsrModelVersion::tdtJa, ParakeetEncoderPrecision::int8, Vocabulary{{0, "\u3042"}});
    EXPECT_TRUE(fs::exists(folder / "Decoderv2.mlmodelc"));
    EXPECT_TRUE(fs::exists(folder / "Jointerv2.mlmodelc"));
    EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::tdtJa, ParakeetEncoderPrecision::int8));
    const AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::tdtJa);
    EXPECT_EQ(models.vocabulary, (Vocabulary{{0, "\u3042"}}));
    EXPECT_TRUE(logged("Loaded vocabulary with 1 tokens from " + (folder / "vocab.json").string()));
}

TEST_F(ModelSets, ConfigurationsAndErrorTexts) {
    EXPECT_EQ(AsrModels::optimizedConfiguration(true).computeUnits, ComputeUnits::cpuAndNeuralEngine);
    // With CI set, even to an empty string, optimizedConfiguration(false) gives CPU only and
    // disallows low-precision accumulation on the GPU.
    home.setEnv("CI", "");
    EXPECT_EQ(AsrModels::optimizedConfiguration(false).computeUnits, ComputeUnits::cpuOnly);
    EXPECT_FALSE(AsrModels::optimizedConfiguration(false).allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(AsrModels::defaultConfiguration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(AsrModels::requiredModelNames(), ModelNames::ASR::requiredModels());
    EXPECT_STREQ(AsrModelsError::downloadFailed("x").what(), "Failed to download ASR models: x");
    EXPECT_STREQ(AsrModelsError::modelCompilationFailed("x").what(),
                 "Failed to compile ASR models: x. Try deleting the models and re-downloading.");
    struct Row {
        AsrModelVersion version;
        int blank, layers, hidden;
        bool fused;
        std::string folder;
    };
    // Per-version constants: blank token id, decoder layer count, encoder hidden size, whether the
    // encoder is fused, and the default cache folder name.
    for (const Row& r : std::vector<Row>{{AsrModelVersion::v2, 1024, 2, 1024, false, "parakeet-tdt-0.6b-v2"},
                                         {AsrModelVersion::v3, 8192, 2, 1024, false, "parakeet-tdt-0.6b-v3"},
                                         {AsrModelVersion::tdtCtc110m, 1024, 1, 512, true, "parakeet-tdt-ctc-110m"},
                                         {AsrModelVersion::tdtJa, 3072, 2, 1024, false, "parakeet-ja"}}) {
        EXPECT_EQ(blankId(r.version), r.blank);
        EXPECT_EQ(decoderLayers(r.version), r.layers);
        EXPECT_EQ(encoderHiddenSize(r.version), r.hidden);
        EXPECT_EQ(hasFusedEncoder(r.version), r.fused);
        EXPECT_EQ(AsrModels::defaultCacheDirectory(r.version).filename(), r.folder);
    }
}

// ---- generic sets

struct SmallSet {
    // Traits for an invented set in the v2 repository, with its own file names, a blank id, no
    // joint model and two encoder variants.
    static constexpr int blankTokenId = 1024;
    static constexpr Repo repository = Repo::parakeetV2;
    static constexpr std::string_view modelSetName = "Small";
    static constexpr std::string_view loggerCategory = "SmallModels";
    static constexpr std::string_view preprocessorModelName = "Pre.mlmodelc";
    static constexpr std::string_view encoderModelName = "EncInt8.mlmodelc";
    static constexpr std::string_view decoderModelName = "Dec.mlmodelc";
    static constexpr std::string_view vocabularyFileName = "tokens.json";
    // No joint file is named, so the loaded set has no joint model.
    static constexpr std::optional<std::string_view> jointModelName = std::nullopt;
    static constexpr bool hasEncoderVariants = true;
    // The encoder that is used when int8 is not requested.
    static constexpr std::optional<std::string_view> fp32EncoderModelName = "EncFp32.mlmodelc";
};
// Compilation stops here if a trait the generic loader requires is missing or has the wrong type.
static_assert(ParakeetLanguageModelConfig<SmallSet>);

TEST_F(ModelSets, GenericSetsDownloadAndLoadInTheRepositoryFolder) {
    Hub hub("Tarnwick/parakeet-tdt-0.6b-v2-coreml");
    // The v2 repository's own required set comes along with every download.
    hub.addModel("Preprocessor.mlmodelc", toy.preprocessorName());
    hub.addModel("Encoder.mlmodelc", toy.encoderName());
    hub.addModel("Decoder.mlmodelc", toy.decoderName());
    hub.addModel("JointDecision.mlmodelc", toy.jointName());
    hub.addModel("Pre.mlmodelc", toy.preprocessorName());
    hub.addModel("EncInt8.mlmodelc", toy.encoderName());
    hub.addModel("EncFp32.mlmodelc", toy.encoderName());
    hub.addModel("Dec.mlmodelc", toy.decoderName());
    // Object-form vocabulary with a single token whose id is 7.
    hub.addFile("tokens.json", R"({"7":"\u2581seven"})");

    using Small = ParakeetLanguageModels<SmallSet>;
    const fs::path mine = home.path() / "Custom" / "anything";
    const fs::path repository = home.path() / "Custom" / "parakeet-tdt-0.6b-v2";
    // Given a custom folder, download fills the sibling folder named after the repository and
    // returns the caller's folder.
    EXPECT_EQ(Small::download(mine, false), mine);
    EXPECT_TRUE(fs::exists(repository / "EncFp32.mlmodelc")) << "int8 not asked: the fp32 encoder";
    EXPECT_TRUE(Small::modelsExist(mine));
    // This load takes the fp32 encoder, as its log line shows, and puts the preprocessor on CPU
    // and Neural Engine.
    const Small set = Small::load(mine, false);
    EXPECT_EQ(set.vocabulary, (Vocabulary{{7, "\u2581seven"}})) << "vocabulary and models from one folder";
    EXPECT_EQ(set.blankId, 1024);
    EXPECT_FALSE(set.joint);
    EXPECT_EQ(set.preprocessor->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(logged("Loaded preprocessor, encoder (fp32), decoder"));
    EXPECT_TRUE(logged("Successfully loaded Small models with 1 tokens"));

    testsupport::writeFile(mine / "keep.txt", "mine");
    // This forced download leaves both encoder variants in the repository folder and keeps the
    // caller's own file.
    Small::download(mine, true, true, true);
    EXPECT_EQ(testsupport::readFile(mine / "keep.txt"), "mine") << "force replaces the repository folder only";
    EXPECT_TRUE(fs::exists(repository / "EncInt8.mlmodelc"));
    EXPECT_TRUE(fs::exists(repository / "EncFp32.mlmodelc"));

    // Offline, a missing tokens.json is reported as a missing model instead of being fetched.
    DownloadUtils::setEnforceOffline(true);
    fs::remove(repository / "tokens.json");
    try {
        Small::load(mine);
        ADD_FAILURE();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(std::string(e.what()), "ASR model 'vocab.json' not found at: " + (repository / "tokens.json").string());
    }
    // An array of numbers is valid JSON but not a vocabulary, so it gives the format error.
    testsupport::writeFile(repository / "tokens.json", "[1]");
    try {
        Small::load(mine);
        ADD_FAILURE();
    } catch (const AsrModelsError& e) {
        EXPECT_STREQ(e.what(), "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format");
    }
}

}  // namespace
