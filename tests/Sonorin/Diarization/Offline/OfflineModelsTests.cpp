// The offline model set from the loopback hub into a temporary home, the PLDA psi file,
// and the manager's preparation with its fallback and warm-up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "Sonorin/Diarization/Offline/OfflineDiarizationError.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizerManager.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizerModels.h"
#include "tests/Sonorin/Diarization/Offline/OfflineTestModels.h"
#include "tests/Support/DiarizationFixtures.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/SubstituteModels.h"

namespace sonorin {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using testsupport::ScopedSubstituteModel;

// Repository id under which serve() publishes the offline model files on the loopback hub.
const std::string remote = "Tarnwick/speaker-diarization-coreml";

// Packs each float's four bytes in the machine's own byte order, the raw layout the psi decoder
// reads four bytes at a time.
std::string floatBytes(std::initializer_list<float> values) {
    std::string bytes;
    for (float v : values) {
        char b[4];
        std::memcpy(b, &v, 4);
        bytes.append(b, 4);
    }
    return bytes;
}

// Builds the JSON shape the psi decoder reads, with the bytes base64-encoded under
// tensors.psi.data_base64.
std::string psiDocument(const std::string& bytes) {
    return "{\"tensors\": {\"psi\": {\"data_base64\": \"" + testsupport::base64(bytes) + "\"}}}";
}

// A substitute whose first `failures` loads throw.
ml::SubstituteModelFactory failingFirst(int failures, ml::SubstituteModel model, std::shared_ptr<std::atomic<int>> loads) {
    // The counter is shared by the test and every copy of the factory, and fetch_add returns the
    // count before this load. With failures 2, the first and second loads throw and the third
    // returns the model.
    return [failures, model, loads](const ml::ModelConfiguration&) {
        if (loads->fetch_add(1) < failures) throw std::runtime_error("model will not load yet");
        return model;
    };
}

// Serves the four offline models as named substitutes, plus a repository holding a psi of 128
// fours. It counts segmentation and fbank loads so tests can see retries and fallbacks, and
// captures log messages for the checks.
class OfflineModelSet : public sonorintest::HubTest {
protected:
    // Held by shared_ptr because the factory lambdas keep their own copies and must update the
    // same counter the test reads.
    std::shared_ptr<std::atomic<int>> segmentationLoads = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> fbankLoads = std::make_shared<std::atomic<int>>(0);
    std::vector<float> psi = std::vector<float>(128, 4.0f);
    testsupport::LogCapture log;
    std::unique_ptr<ScopedSubstituteModel> segmentation, fbank, embedding, plda;

    // segmentationFailures and fbankFailures set how many initial loads of each model throw. With
    // segmentationPredicts false, loads still work but every prediction, warm-up included, throws.
    void serve(int segmentationFailures = 0, int fbankFailures = 0, bool segmentationPredicts = true) {
        ml::SubstituteModel seg = testsupport::offlineSegmentationSubstitute();
        if (!segmentationPredicts)
            seg.predict = [](const ml::FeatureProvider&, const ml::StateBuffers*) -> ml::FeatureMap {
                throw std::runtime_error("segmentation cannot predict");
            };
        segmentation = std::make_unique<ScopedSubstituteModel>(
            "offline-seg", failingFirst(segmentationFailures, seg, segmentationLoads));
        fbank = std::make_unique<ScopedSubstituteModel>(
            "offline-fbank", failingFirst(fbankFailures, testsupport::offlineFbankSubstitute(), fbankLoads));
        embedding = std::make_unique<ScopedSubstituteModel>("offline-emb", testsupport::offlineEmbeddingSubstitute());
        plda = std::make_unique<ScopedSubstituteModel>("offline-plda", testsupport::offlinePldaSubstitute());
        const auto files = offlinetest::offlineRepository("offline", psi);
        sonorintest::serveRepository(server, remote, files);
    }
    // Folder under the models directory into which the loader puts the downloaded repository.
    fs::path repoFolder() const { return modelsDirectory() / "speaker-diarization"; }
};

// Compute units are fixed per model: fbank runs on the CPU only, the others on all units. The 128
// float psi values arrive widened to double, the psi file stays in the repository folder, and the
// ready message reports both the compile time and the units.
TEST_F(OfflineModelSet, LoadsTheFourModelsAndPsiFromTheHubWithFixedComputeUnits) {
    serve();
    OfflineDiarizerModels set = OfflineDiarizerModels::load(modelsDirectory());
    ASSERT_TRUE(set.segmentationModel && set.fbankModel && set.embeddingModel && set.pldaRhoModel);
    EXPECT_EQ(set.fbankModel->configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(set.segmentationModel->configuration().computeUnits, ml::ComputeUnits::all);
    EXPECT_EQ(set.pldaRhoModel->configuration().computeUnits, ml::ComputeUnits::all);
    EXPECT_EQ(set.pldaPsi, std::vector<double>(128, 4.0));
    EXPECT_GT(set.compilationDuration, 0.0);
    EXPECT_TRUE(fs::exists(repoFolder() / "plda-parameters.json"));
    EXPECT_TRUE(log.contains("Offline diarization models ready (compile: "));
    EXPECT_TRUE(log.contains("computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)"));
}

// With one fbank failure, only the front-end group is loaded again: fbank loads twice, while
// segmentation, which loaded fine, loads once.
TEST_F(OfflineModelSet, TheFrontEndGroupRecoversOnItsOwn) {
    serve(0, 1);
    OfflineDiarizerModels set = OfflineDiarizerModels::load(modelsDirectory());
    EXPECT_TRUE(set.fbankModel);
    EXPECT_EQ(fbankLoads->load(), 2);
    EXPECT_EQ(segmentationLoads->load(), 1) << "the first group is not loaded again";
    EXPECT_TRUE(log.contains("First load failed: "));
}

// Decoding reads whole four-byte floats and drops any remainder: 6 bytes give one value and 3 give
// none, which counts as an empty tensor. A missing data_base64 key, a psi that is not an object
// and a top-level array all give the decode error. Text that is not JSON also throws, of a type
// this test leaves open.
TEST_F(OfflineModelSet, PsiDocumentsAndTheirFaults) {
    struct Case {
        const char* what;
        std::string json;
        std::vector<double> values;
        std::string error;  // what(), or empty
    };
    const Case cases[] = {
        {"two floats", psiDocument(floatBytes({1.5f, -0.25f})), {1.5, -0.25}, ""},
        {"6 bytes give one value", psiDocument(floatBytes({2.0f}) + "xy"), {2.0}, ""},
        {"3 bytes", psiDocument("abc"), {}, "Processing failed: PLDA psi tensor is empty"},
        {"empty text", "{\"tensors\": {\"psi\": {\"data_base64\": \"\"}}}", {}, "Processing failed: PLDA psi tensor is empty"},
        {"no data_base64", "{\"tensors\": {\"psi\": {\"data\": 1}}}", {}, "Processing failed: Failed to decode PLDA psi parameters"},
        {"psi not an object", "{\"tensors\": {\"psi\": \"AAAA\"}}", {}, "Processing failed: Failed to decode PLDA psi parameters"},
        {"top-level array", "[1, 2]", {}, "Processing failed: Failed to decode PLDA psi parameters"},
    };
    for (const auto& k : cases) {
        if (k.error.empty()) {
            EXPECT_EQ(OfflineDiarizerModels::decodePldaPsi(k.json), k.values) << k.what;
            continue;
        }
        try {
            OfflineDiarizerModels::decodePldaPsi(k.json);
            ADD_FAILURE() << k.what;
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(e.what(), k.error) << k.what;
        }
    }
    EXPECT_ANY_THROW(OfflineDiarizerModels::decodePldaPsi("{not json"));

    // The folder's own file wins over the repository folder's; none at all is an error.
    const fs::path base = home.path() / "psi";
    // Only the repository subfolder holds a file here, so that file is read.
    testsupport::writeFile(base / "speaker-diarization/plda-parameters.json", psiDocument(floatBytes({1.0f})));
    EXPECT_EQ(OfflineDiarizerModels::loadPldaPsi(base), std::vector<double>{1.0});
    // Once the folder has its own file, that one is read instead, giving 2.0 rather than 1.0.
    testsupport::writeFile(base / "plda-parameters.json", psiDocument(floatBytes({2.0f})));
    EXPECT_EQ(OfflineDiarizerModels::loadPldaPsi(base), std::vector<double>{2.0});
    // A speaker-diarization-offline subfolder is searched as well.
    testsupport::writeFile(home.path() / "other/speaker-diarization-offline/plda-parameters.json",
                           psiDocument(floatBytes({3.0f})));
    EXPECT_EQ(OfflineDiarizerModels::loadPldaPsi(home.path() / "other"), std::vector<double>{3.0});
    try {
        OfflineDiarizerModels::loadPldaPsi(home.path() / "none");
        ADD_FAILURE();
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(std::string(e.what()), "Processing failed: PLDA parameters file not found in " +
                                             (home.path() / "none").string());
    }
}

// The first prepareModels call loads the models and warms up both the segmentation model and the
// embedding stack. The second finds the models held and returns without loading, so segmentation
// is loaded once.
TEST_F(OfflineModelSet, PreparationLoadsOnceWarmsUpAndSkipsWhenHeld) {
    serve();
    OfflineDiarizerManager manager;
    manager.prepareModels(modelsDirectory());
    ASSERT_TRUE(manager.models());
    EXPECT_TRUE(log.contains("Segmentation model prewarmed in "));
    EXPECT_TRUE(log.contains("Embedding stack prewarmed in "));
    EXPECT_TRUE(log.contains("Offline diarizer models loaded from " + modelsDirectory().lexically_normal().string()));
    log.clear();
    manager.prepareModels(modelsDirectory());
    EXPECT_TRUE(log.contains("Offline diarizer models already prepared; skipping load"));
    EXPECT_EQ(segmentationLoads->load(), 1);

    // A forced reload deletes the repository folder and fetches it again.
    manager.prepareModels(modelsDirectory(), std::nullopt, true);
    EXPECT_EQ(segmentationLoads->load(), 2);
    EXPECT_TRUE(fs::exists(repoFolder() / "Segmentation.mlmodelc"));
}

// A forced reload with nothing cached has nothing to purge, so no purge failure is logged. A
// segmentation model that cannot predict only skips its own warm-up, which is logged. The
// embedding stack still warms up and the models count as prepared.
TEST_F(OfflineModelSet, AForcedLoadOnAnEmptyCacheAndAFailingWarmUpStillPrepare) {
    serve(0, 0, false);
    OfflineDiarizerManager manager;
    manager.prepareModels(modelsDirectory(), ml::ModelConfiguration{}, true);
    EXPECT_TRUE(manager.models());
    EXPECT_FALSE(log.contains("Failed to purge diarizer cache during forced reload: "));
    EXPECT_TRUE(log.contains("Segmentation prewarm skipped: segmentation cannot predict"));
    EXPECT_TRUE(log.contains("Embedding stack prewarmed in "));
}

// Three segmentation loads in all: two failures inside the loader, then the manager's single
// fallback, which downloads and compiles afresh. Its completion message is the last one logged
// under OfflineDiarizer.
TEST_F(OfflineModelSet, AFailedLoadFallsBackOnceToAFreshDownload) {
    serve(2);  // the loader's attempt and its own retry fail; the manager's fallback succeeds
    OfflineDiarizerManager manager;
    manager.prepareModels(modelsDirectory());
    EXPECT_TRUE(manager.models());
    EXPECT_EQ(segmentationLoads->load(), 3);
    const auto messages = log.messages("OfflineDiarizer");
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(log.contains("Initial offline diarizer model load failed: "));
    EXPECT_TRUE(log.contains("Attempting fallback download and compilation"));
    // rfind at position 0 tests that the message begins with the given text.
    EXPECT_EQ(messages.back().rfind("Fallback download + compile completed in ", 0), 0u) << messages.back();
}

// In offline mode, a failed load is not followed by a fresh download. The error reaches the
// caller, no models are held, and the cached files, the psi file included, are left in place.
TEST_F(OfflineModelSet, OfflineAFailedLoadKeepsTheCachedRepository) {
    serve();
    OfflineDiarizerModels::load(modelsDirectory());  // fill the cache
    testsupport::writeCorruptModel(repoFolder() / "Segmentation.mlmodelc");
    // The offline flag is process-wide. EXPECT_ANY_THROW catches the throw, so the flag is cleared
    // on the next line and later tests run online.
    sonorin::DownloadUtils::setEnforceOffline(true);
    OfflineDiarizerManager manager;
    EXPECT_ANY_THROW(manager.prepareModels(modelsDirectory()));
    sonorin::DownloadUtils::setEnforceOffline(false);
    EXPECT_FALSE(manager.models());
    EXPECT_TRUE(log.contains("Offline mode: load failed and re-download blocked. "));
    EXPECT_FALSE(log.contains("Attempting fallback download and compilation"));
    EXPECT_TRUE(fs::exists(repoFolder() / "FBank.mlmodelc/coremldata.bin")) << "nothing may be deleted offline";
    EXPECT_TRUE(fs::exists(repoFolder() / "plda-parameters.json"));
}

}  // namespace
}  // namespace sonorin
