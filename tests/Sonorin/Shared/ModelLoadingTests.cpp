/*
 * Integration tests run DownloadUtils::loadModels for the Parakeet v3 repository against a local
 * test hub and substitute models, so loading needs neither real model data nor the network. A load
 * first checks the local repository folder, then downloads what is missing while reporting
 * DownloadProgress, then loads each compiled model. When that first attempt fails, as with a
 * missing file, a size mismatch, a failed download or a load error, the folder is deleted,
 * everything is downloaded again and a second, final attempt is made. Offline mode replaces
 * downloading and recovery with an OfflineError or the original load error and leaves the folder
 * in place. The progress vector collects each report, and freshLog captures DownloadUtils
 * messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Testing/SubstituteModels.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"
#include "Sonorin/Shared/SystemInfo.h"
#include "tests/Sonorin/Shared/SharedTestSupport.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/SubstituteModels.h"

namespace {

namespace fs = std::filesystem;
using namespace sonorin;
using namespace sonorintest;
using ::testing::Contains;
using ::testing::ElementsAre;
using DU = sonorin::DownloadUtils;
using Phase = sonorin::DownloadUtils::DownloadPhase;

// This is the hub repository that requests for Repo::parakeetV3 go to. The local folder drops the
// -coreml suffix, as repoDir shows.
const std::string kRemote = "Tarnwick/parakeet-tdt-0.6b-v3-coreml";
// These are the four required models, in the order that reports and offline errors list them.
const std::vector<std::string> kModels = {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                          "JointDecisionv3.mlmodelc"};

// Each prediction returns an empty feature map. These tests only load models, so any model that
// constructs is enough.
platform::ml::SubstituteModel trivialModel() {
    platform::ml::SubstituteModel m;
    m.predict = [](const platform::ml::FeatureProvider&, const platform::ml::StateBuffers*) {
        return platform::ml::FeatureMap{};
    };
    return m;
}

// The Parakeet v3 repository: four compiled models and a vocabulary, on the hub and,
// when asked, already in the model cache.
class ModelLoadingTest : public HubTest {
protected:
    // The test hub lists every file of the four compiled models, the vocabulary, and
    // Extra.mlmodelc. Extra.mlmodelc is on the hub but outside the required set, so it is fetched
    // only when a caller names it.
    std::vector<HubFile> hubFiles() const {
        std::vector<HubFile> files;
        for (const auto& m : kModels)
            for (auto& f : compiledModelFiles(m, model.name())) files.push_back(f);
        files.push_back({"parakeet_vocab.json", "{\"0\":\"a\"}"});
        files.push_back({"Extra.mlmodelc/coremldata.bin", platform::ml::SubstituteModelRegistry::compiledMarker(model.name())});
        return files;
    }
    void serveHub() { serveRepository(server, kRemote, hubFiles()); }
    // Builds a complete cached copy without the hub: substitute models bound to this fixture's
    // model, plus a placeholder vocabulary.
    void writeLocalCopy() {
        for (const auto& m : kModels) testsupport::writeSubstituteModel(repoDir() / m, model.name());
        testsupport::writeFile(repoDir() / "parakeet_vocab.json", "{}");
    }
    fs::path repoDir() const { return modelsDirectory() / "parakeet-tdt-0.6b-v3"; }
    // Forces cpuOnly so the loaded configurations can be checked, and passes recordProgress so
    // every report lands in progress.
    DU::LoadedModels load(const std::vector<std::string>& names = kModels) {
        return DU::loadModels(Repo::parakeetV3, names, modelsDirectory(), platform::ml::ComputeUnits::cpuOnly,
                              std::nullopt, recordProgress);
    }

    // Registers trivialModel under this name for the fixture's lifetime. Folders written with
    // model.name() then load as that model.
    testsupport::ScopedSubstituteModel model{"sonorin-test-identity", trivialModel()};
};

// With everything cached there is no listing phase. Progress jumps to 0.5 with an empty
// downloading phase, and each of the four compiles adds 0.5 / 4 = 0.125, going from 0.5 to 0.875.
// A final compiling phase with an empty name reports 1.0.
TEST_F(ModelLoadingTest, APresentFolderLoadsWithoutTheNetwork) {
    writeLocalCopy();
    auto log = freshLog();
    auto models = load();
    EXPECT_EQ(models.size(), 4u);
    for (const auto& m : kModels) {
        ASSERT_TRUE(models.count(m)) << m;
        // Each model carries the requested compute units, and low-precision GPU accumulation is
        // on.
        EXPECT_EQ(models[m]->configuration().computeUnits, platform::ml::ComputeUnits::cpuOnly);
        EXPECT_TRUE(models[m]->configuration().allowLowPrecisionAccumulationOnGPU);
    }
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_THAT(progress, ElementsAre(DU::DownloadProgress{0.5, Phase::downloading(0, 0)},
                                      DU::DownloadProgress{0.5, Phase::compiling("Preprocessor.mlmodelc")},
                                      DU::DownloadProgress{0.625, Phase::compiling("Encoder.mlmodelc")},
                                      DU::DownloadProgress{0.75, Phase::compiling("Decoder.mlmodelc")},
                                      DU::DownloadProgress{0.875, Phase::compiling("JointDecisionv3.mlmodelc")},
                                      DU::DownloadProgress{1.0, Phase::compiling("")}));
    const auto messages = log->messages("DownloadUtils");
    EXPECT_THAT(messages, Contains("Found parakeet-tdt-0.6b-v3 locally, no download needed"));
    // The log line expects 0.00 ms for compiling a substitute model and ends with the host
    // summary.
    EXPECT_THAT(messages, Contains("Compiled model Encoder.mlmodelc in 0.00 ms :: " + SystemInfo::summary()));
}

TEST_F(ModelLoadingTest, MissingModelsAreDownloadedThenLoaded) {
    serveHub();
    auto models = load();
    EXPECT_EQ(models.size(), 4u);
    EXPECT_TRUE(fs::exists(repoDir() / "parakeet_vocab.json"));  // required, fetched, not loaded
    // Extra.mlmodelc is listed on the hub but was not requested, so nothing of it is written.
    EXPECT_FALSE(fs::exists(repoDir() / "Extra.mlmodelc"));
    // A fresh download starts at 0 in the listing phase and ends at 1 after the last compile.
    EXPECT_EQ(progress.front(), (DU::DownloadProgress{0, Phase::listing()}));
    EXPECT_EQ(progress.back(), (DU::DownloadProgress{1, Phase::compiling("")}));
}

TEST_F(ModelLoadingTest, AModelOutsideTheRequiredSetIsFetchedAndLoaded) {
    serveHub();
    std::vector<std::string> names = kModels;
    names.push_back("Extra.mlmodelc");
    auto models = load(names);
    EXPECT_EQ(models.size(), 5u);
    EXPECT_TRUE(fs::exists(repoDir() / "Extra.mlmodelc/coremldata.bin"));
}

TEST_F(ModelLoadingTest, AnEmptyListStillFetchesTheRequiredFiles) {
    serveHub();
    // With no names, nothing is loaded, yet the required model files are still downloaded and
    // progress still reaches 1.
    auto models = load({});
    EXPECT_TRUE(models.empty());
    EXPECT_TRUE(fs::exists(repoDir() / "Encoder.mlmodelc/coremldata.bin"));
    EXPECT_EQ(progress.back(), (DU::DownloadProgress{1, Phase::compiling("")}));
}

// The Decoder folder lacks coremldata.bin, so the first load fails. Recovery deletes the whole
// repository folder, which also removes stale.txt, then downloads again and succeeds on the second
// attempt.
TEST_F(ModelLoadingTest, AFolderWithoutCompiledDataIsDeletedDownloadedAndLoaded) {
    writeLocalCopy();
    fs::remove(repoDir() / "Decoder.mlmodelc/coremldata.bin");
    testsupport::writeFile(repoDir() / "stale.txt", "left from an old version");
    serveHub();
    auto log = freshLog();
    auto models = load();
    EXPECT_EQ(models.size(), 4u);
    EXPECT_FALSE(fs::exists(repoDir() / "stale.txt"));  // the folder was deleted
    EXPECT_TRUE(fs::exists(repoDir() / "Decoder.mlmodelc/coremldata.bin"));
    const auto messages = log->messages("DownloadUtils");
    EXPECT_THAT(messages, Contains("Missing coremldata.bin in Decoder.mlmodelc"));
    EXPECT_THAT(messages, Contains("First load failed: Missing coremldata.bin in model: Decoder.mlmodelc"));
    EXPECT_THAT(messages, Contains("Deleting cache and re-downloading\u2026"));
    EXPECT_THAT(messages, Contains("Successfully deleted corrupted cache at " + repoDir().string()));
    // The recovery run starts its progress again from 0.
    auto listing = std::find(progress.begin(), progress.end(), DU::DownloadProgress{0, Phase::listing()});
    ASSERT_NE(listing, progress.end());
    // The listing report sits past the first entry, so reports from the failed first attempt come
    // before it.
    EXPECT_GT(listing - progress.begin(), 0);
}

// The first response for the weights holds 32 bytes where the listing gives 64, so the first
// attempt fails as corrupt. The recovery's request gets the 64 bytes, making two requests in all.
TEST_F(ModelLoadingTest, AFileOfAnotherSizeThanListedIsCorruptAndFetchedOnceMore) {
    serveHub();
    const std::string weights = resolvePath(kRemote, "Encoder.mlmodelc/weights/weight.bin");
    server.respondSequence(weights, {testsupport::ServedResponse::text(std::string(32, 'w')),
                                     testsupport::ServedResponse::text(std::string(64, 'w'))});
    auto log = freshLog();
    auto models = load();
    EXPECT_EQ(models.size(), 4u);
    EXPECT_EQ(server.requestCount(weights), 2u);
    EXPECT_EQ(testsupport::readFile(repoDir() / "Encoder.mlmodelc/weights/weight.bin"), std::string(64, 'w'));
    EXPECT_THAT(log->messages("DownloadUtils"),
                Contains("First load failed: Downloaded file is corrupt: Encoder.mlmodelc/weights/weight.bin: it "
                         "holds 32 bytes, the listing gives 64"));
}

TEST_F(ModelLoadingTest, ALoadErrorOfTheSecondAttemptIsFinal) {
    writeLocalCopy();
    testsupport::writeCorruptModel(repoDir() / "Encoder.mlmodelc");
    // The hub serves the same damaged data.
    std::vector<HubFile> files = hubFiles();
    for (auto& f : files)
        if (f.path == "Encoder.mlmodelc/coremldata.bin") f.content = "garbage";
    serveRepository(server, kRemote, files);
    EXPECT_THROW(load(), platform::ml::ModelError);
    EXPECT_EQ(server.requestCount(resolvePath(kRemote, "Encoder.mlmodelc/coremldata.bin")), 1u);
}

TEST_F(ModelLoadingTest, ARepositoryFolderGoneBeforeTheRecoveryIsNotAnError) {
    // A model whose load removes the repository folder and fails: the recovery finds
    // nothing to delete and downloads again.
    bool failOnce = true;
    // On its first call this loader deletes the repository folder and throws; later calls return a
    // working model.
    testsupport::ScopedSubstituteModel vanishing("sonorin-test-vanishing", [&](const platform::ml::ModelConfiguration&) {
        if (failOnce) {
            failOnce = false;
            fs::remove_all(repoDir());
            throw std::runtime_error("device lost");
        }
        return trivialModel();
    });
    writeLocalCopy();
    // Encoder's folder now names the vanishing model, so the first attempt fails while loading
    // rather than while checking files.
    testsupport::writeSubstituteModel(repoDir() / "Encoder.mlmodelc", vanishing.name());
    serveHub();
    auto log = freshLog();
    auto models = load();
    EXPECT_EQ(models.size(), 4u);
    const auto messages = log->messages("DownloadUtils");
    EXPECT_THAT(messages, Contains("First load failed: device lost"));
    // The folder is already gone, so neither the success message nor the failure message for
    // deleting it may appear.
    for (const auto& m : messages) {
        EXPECT_EQ(m.find("Failed to delete cache: "), std::string::npos);
        EXPECT_EQ(m.find("Successfully deleted corrupted cache"), std::string::npos);
    }
}

// Where there was no cache, a first download that failed leaves a folder of its own: the
// recovery removes it without calling it a corrupted cache.
TEST_F(ModelLoadingTest, ARecoveryFromAFailedFirstDownloadNamesNoCorruptedCache) {
    // The vocabulary answers 404 at first and succeeds on the second request, so only the first
    // attempt's download fails.
    serveHub();
    server.respondSequence(resolvePath(kRemote, "parakeet_vocab.json"),
                           {testsupport::ServedResponse::withStatus(404),
                            testsupport::ServedResponse::text("{\"0\":\"a\"}")});
    auto log = freshLog();
    auto models = load();
    EXPECT_EQ(models.size(), 4u);
    const auto messages = log->messages("DownloadUtils");
    EXPECT_THAT(messages, Contains(::testing::StartsWith("First load failed: Failed to download parakeet_vocab.json")));
    EXPECT_THAT(messages, Contains("Deleting cache and re-downloading\u2026"));
    for (const auto& m : messages) {
        EXPECT_EQ(m.find("Successfully deleted corrupted cache"), std::string::npos) << m;
        EXPECT_EQ(m.find("Failed to delete cache"), std::string::npos) << m;
    }
}

TEST_F(ModelLoadingTest, ACancelledDownloadKeepsWhatArrivedAndIsNotRecovered) {
    serveHub();
    std::stop_source stop;
    int files = 0;
    auto log = freshLog();
    try {
        DU::loadModels(Repo::parakeetV3, kModels, modelsDirectory(), platform::ml::ComputeUnits::cpuOnly, std::nullopt,
                       [&](const DU::DownloadProgress& p) {
                           // The ++files == 1 test makes the stop request fire only on the first
                           // report that shows two completed files.
                           if (p.phase.kind == Phase::Kind::downloading && p.phase.completedFiles == 2 && ++files == 1)
                               stop.request_stop();
                       },
                       stop.get_token());
        FAIL() << "the load was not cancelled";
    } catch (const platform::HttpError& e) {
        EXPECT_EQ(e.kind(), platform::HttpError::Kind::cancelled);
    }
    for (const auto& m : log->messages("DownloadUtils")) EXPECT_EQ(m.find("First load failed"), std::string::npos) << m;
    EXPECT_EQ(filesBelow(repoDir()).size(), 2u);  // the two files that arrived stay
}

// Decoder and JointDecisionv3 are removed in reverse order, yet the error lists them in
// required-model order. No request is made and the remaining files stay.
TEST_F(ModelLoadingTest, OfflineMissingModelsAreListedInOrderWithoutTouchingAnything) {
    writeLocalCopy();
    fs::remove_all(repoDir() / "JointDecisionv3.mlmodelc");
    fs::remove_all(repoDir() / "Decoder.mlmodelc");
    DU::setEnforceOffline(true);
    auto log = freshLog();
    auto e = expectThrow<DU::OfflineError>([&] { load(); });
    EXPECT_EQ(e.kind(), DU::OfflineError::Kind::modelMissing);
    EXPECT_THAT(e.missing(), ElementsAre("Decoder.mlmodelc", "JointDecisionv3.mlmodelc"));
    EXPECT_STREQ(e.what(), "Sonorin offline mode: required models missing for parakeet-tdt-0.6b-v3: "
                           "Decoder.mlmodelc, JointDecisionv3.mlmodelc");
    EXPECT_THAT(log->messages("DownloadUtils"),
                Contains("Offline mode: required models missing at " + repoDir().string() +
                         ": [\"Decoder.mlmodelc\", \"JointDecisionv3.mlmodelc\"]"));
    EXPECT_THAT(log->messages("DownloadUtils"),
                Contains("Offline mode: load failed and re-download blocked. " + std::string(e.what())));
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(fs::exists(repoDir() / "Encoder.mlmodelc/coremldata.bin"));
}

// Offline, a load error is rethrown unchanged, the folder is kept rather than deleted, and the
// blocked re-download warning is logged.
TEST_F(ModelLoadingTest, OfflineLoadErrorsKeepTheFolder) {
    writeLocalCopy();
    testsupport::writeCorruptModel(repoDir() / "Encoder.mlmodelc");
    DU::setEnforceOffline(true);
    auto log = freshLog();
    EXPECT_THROW(load(), platform::ml::ModelError);
    EXPECT_TRUE(fs::exists(repoDir() / "Encoder.mlmodelc"));
    bool warned = false;
    for (const auto& m : log->messages("DownloadUtils"))
        if (m.rfind("Offline mode: load failed and re-download blocked. ", 0) == 0) warned = true;
    EXPECT_TRUE(warned);
    EXPECT_EQ(server.requestCount(), 0u);
}

// loadModelsOnce makes a single attempt with no recovery, so each folder defect surfaces as its
// own ModelFileError. A file in place of the folder gives the not-a-directory error of kind
// fileReadCorruptFile, and a folder without coremldata.bin reports that file's path.
TEST_F(ModelLoadingTest, EachBrokenModelFolderHasItsOwnError) {
    writeLocalCopy();
    fs::remove_all(repoDir() / "Encoder.mlmodelc");
    testsupport::writeFile(repoDir() / "Encoder.mlmodelc", "not a folder");
    auto notDir = expectThrow<DU::ModelFileError>([&] {
        DU::loadModelsOnce(Repo::parakeetV3, kModels, modelsDirectory(), platform::ml::ComputeUnits::all);
    });
    EXPECT_STREQ(notDir.what(), "Model path is not a directory: Encoder.mlmodelc");
    EXPECT_EQ(notDir.kind(), DU::ModelFileError::Kind::fileReadCorruptFile);

    fs::remove(repoDir() / "Encoder.mlmodelc");
    testsupport::writeSubstituteModel(repoDir() / "Encoder.mlmodelc", model.name());
    fs::remove(repoDir() / "Encoder.mlmodelc/coremldata.bin");
    auto noData = expectThrow<DU::ModelFileError>([&] {
        DU::loadModelsOnce(Repo::parakeetV3, kModels, modelsDirectory(), platform::ml::ComputeUnits::all);
    });
    EXPECT_STREQ(noData.what(), "Missing coremldata.bin in model: Encoder.mlmodelc");
    EXPECT_EQ(noData.path(), repoDir() / "Encoder.mlmodelc/coremldata.bin");
}

// clearModelCache removes only the named repository's folder and is silent when that folder is
// already gone.
TEST_F(ModelLoadingTest, CacheClearing) {
    writeLocalCopy();
    testsupport::writeFile(modelsDirectory() / "silero-vad/x.bin", "v");
    DU::clearModelCache(Repo::parakeetV3, modelsDirectory());
    EXPECT_FALSE(fs::exists(repoDir()));
    EXPECT_TRUE(fs::exists(modelsDirectory() / "silero-vad/x.bin"));
    DU::clearModelCache(Repo::parakeetV3, modelsDirectory());  // absent: silent

    testsupport::writeFile(home.path() / ".cache/sonorin/old/model.bin", "legacy");
    auto log = freshLog();
    // Removes the whole models directory and ~/.cache/sonorin but keeps ~/.cache itself. It logs
    // exactly one message, and running it again on nothing does not throw.
    DU::clearAllModelCaches();
    EXPECT_FALSE(fs::exists(modelsDirectory()));
    EXPECT_FALSE(fs::exists(home.path() / ".cache/sonorin"));
    EXPECT_TRUE(fs::exists(home.path() / ".cache"));
    EXPECT_THAT(log->messages("DownloadUtils"), ElementsAre("All model caches cleared"));
    DU::clearAllModelCaches();
}

// The default directory is Sonorin/Models under the data home, with a subfolder per repository
// that may be nested, as for kokoroAneZh. Computing these paths creates no folder.
TEST(ModelsDirectoryTest, LivesUnderTheDataHome) {
    testsupport::TempHome home;
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), home.dataHome() / "Sonorin/Models");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV3),
              home.dataHome() / "Sonorin/Models/parakeet-tdt-0.6b-v3");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::kokoroAneZh),
              home.dataHome() / "Sonorin/Models/kokoro-82m-coreml/ANE-zh");
    EXPECT_FALSE(fs::exists(home.dataHome() / "Sonorin"));
    // defaultConfiguration keeps the given compute units and turns on low-precision GPU
    // accumulation.
    auto c = MLModelConfigurationUtils::defaultConfiguration(platform::ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(c.computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(c.allowLowPrecisionAccumulationOnGPU);
}

}  // namespace
