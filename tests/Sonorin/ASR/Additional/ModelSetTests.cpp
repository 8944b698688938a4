/*
 * Checks how the Paraformer and SenseVoice model sets are found on disk, fetched from a served hub
 * repository and loaded. The fixture writes or serves substitute compiled folders that all resolve
 * to one registered trivial model, so presence checks and loading run without real model data.
 * Downloads are judged by the set of top-level names requested under /resolve/main/. Loads are
 * judged by vocabulary contents, chosen file names and compute units, and failures by exact error
 * text or exception type. The one test that turns offline enforcement on turns it back off before
 * it ends.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/ML/Model.h"
#include "Sonorin/ASR/Additional/ModelSets.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/ModelNames.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/SubstituteModels.h"

namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using namespace sonorin;
using namespace sonorintest;

// Builds a model whose every prediction returns an empty feature map; the tests here only check
// presence and loading and never ask for a prediction.
ml::SubstituteModel trivial() {
    ml::SubstituteModel m;
    m.predict = [](const ml::FeatureProvider&, const ml::StateBuffers*) { return ml::FeatureMap{}; };
    return m;
}

// Every compiled folder the Paraformer repository serves, with the fp16 and int8 variants of
// encoder and decoder side by side.
const std::vector<std::string> kParaformerFolders = {
    "ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc",     "ParaformerEncoder_int8.mlmodelc",
    "ParaformerCifAlphas.mlmodelc",    "ParaformerDecoder.mlmodelc",     "ParaformerDecoder_int8.mlmodelc"};
// One preprocessor and three encoder variants; the unsuffixed SenseVoiceSmall is the one
// LoadingErrors loads for fp16.
const std::vector<std::string> kSenseVoiceFolders = {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc",
                                                     "SenseVoiceSmall_int8.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"};

class ModelSetTest : public HubTest {
protected:
    // Serves each folder's compiled files, all pointing at the fixture's registered model, plus
    // vocab.json holding the given text, under the repository name remote.
    void serve(const std::string& remote, const std::vector<std::string>& folders, const std::string& vocab) {
        std::vector<HubFile> files;
        for (const auto& f : folders)
            for (auto& file : compiledModelFiles(f, model.name())) files.push_back(file);
        files.push_back({"vocab.json", vocab});
        serveRepository(server, remote, files);
    }
    fs::path paraformerFolder() const { return modelsDirectory() / "paraformer-large-zh"; }
    fs::path senseVoiceFolder() const { return modelsDirectory() / "sensevoice-small"; }
    // Reduces each requested path to its first component after /resolve/main/ (14 characters),
    // e.g. .../resolve/main/ParaformerEncoder.mlmodelc/coremldata.bin gives
    // ParaformerEncoder.mlmodelc. vocab.json has no slash, so find returns npos and the whole name
    // is kept; paths without the marker are skipped and repeats collapse in the set.
    std::set<std::string> fetchedFolders() const {
        std::set<std::string> out;
        for (const std::string& p : requestedPaths())
            if (auto at = p.find("/resolve/main/"); at != std::string::npos) {
                std::string rest = p.substr(at + 14);
                out.insert(rest.substr(0, rest.find('/')));
            }
        return out;
    }
    // Writes each named model folder, then vocab.json; create_directories covers an empty model
    // list, since an ofstream cannot create the folder it writes into.
    void writeLocal(const fs::path& folder, const std::vector<std::string>& models, const std::string& vocab) {
        for (const auto& m : models) testsupport::writeSubstituteModel(folder / m, model.name());
        fs::create_directories(folder);
        std::ofstream(folder / "vocab.json") << vocab;
    }
    // One registration shared by every substitute folder this fixture writes or serves, alive as
    // long as the fixture.
    testsupport::ScopedSubstituteModel model{"additional-trivial", trivial()};
};

TEST_F(ModelSetTest, PresenceFollowsThePrecisionAndNeedsCompiledData) {
    writeLocal(paraformerFolder(),
               {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc", "ParaformerCifAlphas.mlmodelc",
                "ParaformerDecoder.mlmodelc"},
               "[\"a\"]");
    // Only the four fp16 folders exist, so fp16 passes and int8 fails for want of the _int8
    // encoder and decoder.
    EXPECT_TRUE(ParaformerModels::modelsExist(paraformerFolder(), ParaformerPrecision::fp16));
    EXPECT_FALSE(ParaformerModels::modelsExist(paraformerFolder(), ParaformerPrecision::int8));
    // A folder left by an interrupted download (no compiled data) does not count.
    fs::remove(paraformerFolder() / "ParaformerCifAlphas.mlmodelc" / "coremldata.bin");
    EXPECT_FALSE(ParaformerModels::modelsExist(paraformerFolder(), ParaformerPrecision::fp16));
    fs::remove(paraformerFolder() / "vocab.json");
    // The model folder is complete again but vocab.json is gone, so the set still counts as
    // absent.
    testsupport::writeSubstituteModel(paraformerFolder() / "ParaformerCifAlphas.mlmodelc", model.name());
    EXPECT_FALSE(ParaformerModels::modelsExist(paraformerFolder(), ParaformerPrecision::fp16));
}

TEST_F(ModelSetTest, DownloadsFetchWhatThePrecisionNeeds) {
    serve("Tarnwick/paraformer-large-zh-coreml", kParaformerFolders, "[\"<blank>\",\"<s>\",\"</s>\",\"a\"]");
    testsupport::LogCapture logs;
    const fs::path folder = ParaformerModels::download(ParaformerPrecision::int8, false, recordProgress);
    EXPECT_EQ(folder, paraformerFolder());
    // Even for int8, the expected fetch holds all six Paraformer folders plus vocab.json.
    std::set<std::string> expected(kParaformerFolders.begin(), kParaformerFolders.end());
    expected.insert("vocab.json");
    EXPECT_EQ(fetchedFolders(), expected);
    EXPECT_TRUE(logs.contains("Downloading Paraformer models from HuggingFace..."));
    EXPECT_TRUE(logs.contains("Successfully downloaded Paraformer models"));
    const ParaformerModels models = ParaformerModels::load(folder, ParaformerPrecision::int8);
    EXPECT_EQ(models.vocabulary.size(), 4u);
    EXPECT_EQ(models.encoder->path().filename(), "ParaformerEncoder_int8.mlmodelc");
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(models.decoder->configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(logs.contains("Loaded Paraformer (encoder/decoder: int8, vocab: 4)"));

    // Present: no request, no progress, also offline.
    const auto before = requestedPaths().size();
    // Clearing progress here lets the check below see only what the second call reports.
    progress.clear();
    DownloadUtils::setEnforceOffline(true);
    // The set is already on disk, so the folder is returned even with offline enforced and no
    // request made.
    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::int8, false, recordProgress), folder);
    EXPECT_EQ(requestedPaths().size(), before);
    EXPECT_TRUE(progress.empty());
    // Forced: offline refuses before anything else; online everything comes again.
    EXPECT_ANY_THROW(ParaformerModels::download(ParaformerPrecision::int8, true));
    DownloadUtils::setEnforceOffline(false);
    // Back online, a forced download requests the files anew, so the request count grows past the
    // earlier mark.
    ParaformerModels::download(ParaformerPrecision::int8, true);
    EXPECT_GT(requestedPaths().size(), before);
}

TEST_F(ModelSetTest, SenseVoiceFetchesOnlyThePrecisionsEncoder) {
    // Dictionary vocabulary: keys "0" and "+5" become ids 0 and 5, while "x" is not a number and
    // is dropped, as the check below expects.
    serve("Tarnwick/sensevoice-small-coreml", kSenseVoiceFolders, "{\"0\":\"a\",\"+5\":\"b\",\"x\":\"c\"}");
    const fs::path folder = SenseVoiceModels::download(SenseVoiceEncoderPrecision::int8);
    // Unlike Paraformer, int8 pulls only the preprocessor, its own encoder variant and vocab.json.
    EXPECT_EQ(fetchedFolders(),
              (std::set<std::string>{"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc", "vocab.json"}));
    const SenseVoiceModels models = SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::int8);
    EXPECT_EQ(models.vocabulary, (Vocabulary{{0, "a"}, {5, "b"}}));
    EXPECT_EQ(models.encoder->configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    // A second download into the same folder adds the fp32 encoder, which loads with compute units
    // set to all instead of the CPU and Neural Engine pair used for int8.
    SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp32);
    EXPECT_EQ(SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::fp32).encoder->configuration().computeUnits,
              ml::ComputeUnits::all);
}

TEST_F(ModelSetTest, LoadingErrors) {
    const fs::path folder = home.path() / "set";
    // The vocabulary starts invalid: an array whose second item is a number.
    writeLocal(folder, {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}, "[\"a\", 3]");
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string message;
    };
    // Each change acts on the folder left by the cases before it, so order matters. In the last
    // case vocab.json still holds {"1": 2}, yet the missing model is reported, which shows the
    // model check runs before the vocabulary is parsed.
    const std::vector<Case> cases = {
        {"vocabulary array holding a number", [] {}, "ASR processing failed: Failed to parse vocab.json (expected array or dict)"},
        {"not JSON", [&] { std::ofstream(folder / "vocab.json") << "{"; },
         "ASR processing failed: Failed to parse vocab.json (expected array or dict)"},
        {"object with a number", [&] { std::ofstream(folder / "vocab.json") << "{\"1\": 2}"; },
         "ASR processing failed: Failed to parse vocab.json (expected array or dict)"},
        {"missing model", [&] { fs::remove_all(folder / "SenseVoiceSmall.mlmodelc"); },
         "ASR processing failed: SenseVoice model not found: SenseVoiceSmall"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        try {
            SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::fp16);
            FAIL() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // A missing vocabulary is the read error, not the parse one.
    testsupport::writeSubstituteModel(folder / "SenseVoiceSmall.mlmodelc", model.name());
    fs::remove(folder / "vocab.json");
    EXPECT_THROW(SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::fp16), std::system_error);
}

TEST_F(ModelSetTest, APackageIsCompiledAtEveryLoad) {
    const fs::path folder = home.path() / "packaged";
    writeLocal(folder, {"SenseVoicePreprocessor.mlmodelc"}, "[\"a\"]");
    // The encoder exists only as an .mlpackage, while the preprocessor is already compiled.
    testsupport::writeSubstitutePackage(folder / "SenseVoiceSmall.mlpackage", model.name());
    for (int i = 0; i < 2; ++i) {
        const SenseVoiceModels models = SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::fp16);
        EXPECT_NE(models.encoder, nullptr);
        // No compiled folder is left beside the package, so the second pass has no earlier output
        // to reuse.
        EXPECT_FALSE(fs::exists(folder / "SenseVoiceSmall.mlmodelc"));
    }
}

// Parsing is exact and returns nullopt rather than throwing: Paraformer has no fp32, and the
// SenseVoice parser rejects upper case.
TEST(PrecisionTest, RawValues) {
    EXPECT_EQ(paraformerPrecision("int8"), ParaformerPrecision::int8);
    EXPECT_EQ(paraformerPrecision("fp32"), std::nullopt);
    EXPECT_EQ(senseVoiceEncoderPrecision("fp32"), SenseVoiceEncoderPrecision::fp32);
    EXPECT_EQ(senseVoiceEncoderPrecision("FP16"), std::nullopt);
    EXPECT_EQ(rawValue(SenseVoiceEncoderPrecision::int8), "int8");
}

}  // namespace
