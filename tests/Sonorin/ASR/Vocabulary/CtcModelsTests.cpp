/*
 * Tests the CTC model set: variant names and cache folders, reading vocab.json, the presence
 * check, and loading straight from a folder with its log lines and errors. A hub fixture serves
 * two compiled substitute models, an optional vocab.json and tokenizer.json under the 110M
 * repository path. Downloads go into the default cache folder, or into a folder named after the
 * repository beside a given target. Later calls reuse whatever is already there. Loading reads
 * that folder; a text vocabulary file gets each term's CTC token ids from the tokenizer.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Sonorin/ASR/Offline/AsrModels.h"
#include "Sonorin/ASR/Vocabulary/CtcModels.h"
#include "Sonorin/ASR/Vocabulary/CtcTokenizer.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"
#include "tests/Sonorin/ASR/Vocabulary/VocabularyTestSupport.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/SubstituteModels.h"

namespace {

using namespace sonorin;
namespace fs = std::filesystem;
using sonorintest::expectThrow;
using testsupport::readFile;
using testsupport::SubstituteCtc;
using testsupport::writeFile;

TEST(CtcModelVariantTest, RawValuesNamesAndFolders) {
    // The variants are listed in this order, 110M first.
    EXPECT_EQ(allCtcModelVariants(), (std::array<CtcModelVariant, 2>{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b}));
    EXPECT_EQ(ctcModelVariantFromRaw("ctc06b"), CtcModelVariant::ctc06b);
    EXPECT_EQ(ctcModelVariantFromRaw("ctc110m"), CtcModelVariant::ctc110m);
    // Raw values match exactly: upper case or an empty string gives no variant.
    EXPECT_EQ(ctcModelVariantFromRaw("CTC06B"), std::nullopt);
    EXPECT_EQ(ctcModelVariantFromRaw(""), std::nullopt);
    EXPECT_EQ(displayName(CtcModelVariant::ctc110m), "Parakeet CTC 110M (hybrid)");
    EXPECT_EQ(displayName(CtcModelVariant::ctc06b), "Parakeet CTC 0.6B (pure)");
    EXPECT_EQ(remotePath(repo(CtcModelVariant::ctc110m)), "Tarnwick/parakeet-ctc-110m-coreml");
    EXPECT_EQ(remotePath(repo(CtcModelVariant::ctc06b)), "Tarnwick/parakeet-ctc-0.6b-coreml");
    // The cache folder is the default models directory plus the repository's folder name; the two
    // checks below confirm it sits under Sonorin/Models.
    const fs::path folder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b);
    EXPECT_EQ(folder, MLModelConfigurationUtils::defaultModelsDirectory() / "parakeet-ctc-0.6b-coreml");
    EXPECT_EQ(folder.parent_path().filename(), "Models");
    EXPECT_EQ(folder.parent_path().parent_path().filename(), "Sonorin");
    // Working out the path does not create the folder.
    EXPECT_FALSE(fs::exists(folder));
}

TEST(CtcModelsTest, VocabularyReaderTakesTheObjectFormOnly) {
    struct Case {
        std::string json;
        CtcVocabulary expected;
    };
    // A key is kept only if the whole key reads as an integer: "0", "+2", "-1" and "07" (which
    // becomes 7). "x", keys with a space, the 25-digit overflow and the empty key are dropped.
    const std::vector<Case> cases = {
        {R"({"0": "<unk>", "x": "a", "+2": "b", "-1": "c", " 3": "d", "4 ": "e",
             "1234567890123456789012345": "f", "": "g", "07": "h"})",
         {{0, "<unk>"}, {2, "b"}, {-1, "c"}, {7, "h"}}},
        {R"(["a", "b"])", {}},
        {R"({"0": "a", "1": 2})", {}},
        {R"(7)", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(CtcModels::parseVocabulary(c.json), c.expected) << c.json;
    // Text that is not valid JSON is not swallowed: the JSON parser's own exception reaches the
    // caller.
    EXPECT_THROW(CtcModels::parseVocabulary("{\"0\": "), nlohmann::json::parse_error);

    const fs::path folder = fs::temp_directory_path() / "ctc-vocab";
    writeFile(folder / "vocab.json", "[\"a\"]");
    testsupport::LogCapture log;
    // An array-form file loads as zero tokens and still logs the count and path.
    EXPECT_TRUE(CtcModels::loadVocabulary(folder).empty());
    EXPECT_EQ(log.messages("CtcModels"),
              (std::vector<std::string>{"Loaded CTC vocabulary with 0 tokens from " + (folder / "vocab.json").string()}));
    fs::remove(folder / "vocab.json");
    // With vocab.json gone, loading throws an AsrModelsError that names the file and its full
    // path.
    const auto missing = expectThrow<AsrModelsError>([&] { CtcModels::loadVocabulary(folder); });
    EXPECT_EQ(std::string(missing.what()), "ASR model 'vocab.json' not found at: " + (folder / "vocab.json").string());
}

TEST(CtcModelsTest, PresenceNeedsBothModelsAndTheVocabulary) {
    const fs::path folder = fs::temp_directory_path() / "ctc-presence";
    SubstituteCtc ctc("Presence");
    // Writing only the two compiled models is not enough; the presence check also wants
    // vocab.json.
    ctc.write(folder);
    EXPECT_FALSE(CtcModels::modelsExist(folder));
    writeFile(folder / "vocab.json", "{}");
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    // Removing the encoder folder makes the set incomplete again.
    fs::remove_all(folder / "AudioEncoder.mlmodelc");
    EXPECT_FALSE(CtcModels::modelsExist(folder));
}

TEST(CtcModelsTest, LoadDirectReadsExactlyThatFolder) {
    const fs::path folder = fs::temp_directory_path() / "ctc-direct";
    SubstituteCtc ctc("Direct");
    // The fixture vocabulary holds 300 tokens.
    ctc.write(folder, vocabtest::fixtureVocabJson());
    testsupport::LogCapture log;
    const CtcModels models = CtcModels::loadDirect(folder, CtcModelVariant::ctc06b);
    EXPECT_EQ(models.vocabulary.size(), 300u);
    EXPECT_EQ(models.variant, CtcModelVariant::ctc06b);
    // Loaded models use CPU and Neural Engine and allow low-precision accumulation on the GPU.
    EXPECT_EQ(models.configuration.computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(models.configuration.allowLowPrecisionAccumulationOnGPU);
    ASSERT_TRUE(models.melSpectrogram && models.encoder);
    // Log order: the folder, each model, the compute units, the vocabulary, then the summary.
    const std::vector<std::string> expected = {
        "Loading CTC models directly from: " + folder.string(),
        "Loaded MelSpectrogram directly from: " + (folder / "MelSpectrogram.mlmodelc").string(),
        "Loaded AudioEncoder directly from: " + (folder / "AudioEncoder.mlmodelc").string(),
        "CTC models loaded with computeUnits: cpuAndNeuralEngine",
        "Loaded CTC vocabulary with 300 tokens from " + (folder / "vocab.json").string(),
        "Successfully loaded CTC models directly (300 vocab tokens)",
    };
    EXPECT_EQ(log.messages("CtcModels"), expected);

    fs::remove_all(folder / "AudioEncoder.mlmodelc");
    // Without the encoder the error names it and its .mlmodelc path; the mel model has already
    // loaded by then.
    const auto missing = expectThrow<AsrModelsError>([&] { CtcModels::loadDirect(folder); });
    EXPECT_EQ(std::string(missing.what()),
              "ASR model 'AudioEncoder' not found at: " + (folder / "AudioEncoder.mlmodelc").string());
    EXPECT_TRUE(log.contains("Loaded MelSpectrogram directly from: "));

    // A model that does not load is compiled; a compiled folder cannot be, so that
    // error is what the caller gets.
    testsupport::writeCorruptModel(folder / "AudioEncoder.mlmodelc");
    // Clearing the log makes the check below look only at this second load.
    log.clear();
    // For a corrupt compiled model, loading falls back to compiling, and the compile error reaches
    // the caller.
    EXPECT_THROW(CtcModels::loadDirect(folder), platform::ml::ModelError);
    EXPECT_TRUE(log.contains("Direct load failed, attempting compilation..."));
}

class CtcModelsHubTest : public sonorintest::HubTest {
protected:
    // The substitute models are labelled "HubCtc"; serve() publishes them under their own names.
    CtcModelsHubTest() : ctc("HubCtc") {}

    // Publishes both compiled models and tokenizer.json under the 110M repository path; passing
    // false leaves out vocab.json.
    void serve(bool withVocabulary = true) {
        std::vector<sonorintest::HubFile> files = sonorintest::compiledModelFiles("MelSpectrogram.mlmodelc", ctc.melName());
        for (auto& f : sonorintest::compiledModelFiles("AudioEncoder.mlmodelc", ctc.encoderName())) files.push_back(f);
        if (withVocabulary) files.push_back({"vocab.json", vocabtest::fixtureVocabJson()});
        files.push_back({"tokenizer.json", readFile(vocabtest::oracleDir() / "tokenizer.json")});
        sonorintest::serveRepository(server, "Tarnwick/parakeet-ctc-110m-coreml", files);
    }

    SubstituteCtc ctc;
};

TEST_F(CtcModelsHubTest, DownloadsIntoTheDefaultFolderOnce) {
    serve();
    const fs::path expected = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    testsupport::LogCapture log;
    // With no arguments, download uses the 110M variant's default folder and returns it.
    EXPECT_EQ(CtcModels::download(), expected);
    EXPECT_TRUE(CtcModels::modelsExist(expected));
    EXPECT_TRUE(log.contains("Preparing CTC models (Parakeet CTC 110M (hybrid)) at: " + expected.string()));
    EXPECT_TRUE(log.contains("Successfully downloaded CTC models (Parakeet CTC 110M (hybrid))"));
    log.clear();
    // The request count is noted so the check below can prove the second call makes no request at
    // all.
    const std::size_t requests = requestedPaths().size();
    EXPECT_EQ(CtcModels::download(), expected);
    EXPECT_TRUE(log.contains("CTC models already present at: " + expected.string()));
    EXPECT_EQ(requestedPaths().size(), requests);

    const CtcModels models = CtcModels::load(expected);
    EXPECT_EQ(models.vocabulary.size(), 300u);
    EXPECT_TRUE(log.contains("Successfully loaded CTC models (Parakeet CTC 110M (hybrid)) and vocabulary"));
}

// A target named otherwise: the files land in the repository's folder beside it, and
// that one folder is returned and loaded from.
TEST_F(CtcModelsHubTest, DownloadReturnsAndLoadReadsTheFolderThatHoldsTheFiles) {
    serve();
    const fs::path target = home.path() / "elsewhere" / "my-ctc";
    // The returned folder is the repository-named sibling of the target, and the target itself is
    // never created.
    const fs::path folder = CtcModels::download(target);
    EXPECT_EQ(folder, home.path() / "elsewhere" / "parakeet-ctc-110m-coreml");
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    EXPECT_FALSE(fs::exists(target));
    // Loading through the target reads that same sibling folder.
    const CtcModels models = CtcModels::load(target);
    EXPECT_EQ(models.vocabulary.size(), 300u);
    const CtcModels direct = CtcModels::downloadAndLoad(target);
    EXPECT_EQ(direct.vocabulary, models.vocabulary);
}

// Both models present without "vocab.json": the set is incomplete and the vocabulary is
// fetched, so the set that download reports as ready loads.
TEST_F(CtcModelsHubTest, MissingVocabularyIsFetchedBeforeDownloadReportsSuccess) {
    serve();
    const fs::path folder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    ctc.write(folder);
    // Both models without vocab.json count as absent, so download fetches the missing file.
    EXPECT_FALSE(CtcModels::modelsExist(folder));
    EXPECT_EQ(CtcModels::download(), folder);
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    EXPECT_EQ(CtcModels::load(folder).vocabulary.size(), 300u);

    fs::remove(folder / "vocab.json");
    // Once vocab.json is removed, an offline download cannot complete the set and throws; offline
    // mode is switched back off for later tests.
    DownloadUtils::setEnforceOffline(true);
    EXPECT_THROW(CtcModels::download(), DownloadUtils::OfflineError);
    DownloadUtils::setEnforceOffline(false);
}

TEST_F(CtcModelsHubTest, ForcedDownloadOfAMissingTargetDownloads) {
    serve();
    // A forced download with no existing folder simply downloads.
    const fs::path folder = CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, true);
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    writeFile(folder / "stale.txt", "x");
    // Forcing again replaces the folder's contents, so the extra file disappears.
    CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, true);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
}

TEST_F(CtcModelsHubTest, LoadWithoutTheVocabularyFailsAfterTheModels) {
    serve(false);
    const fs::path folder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    // Only the models are written and the hub has no vocab.json, so loading ends with an error
    // naming vocab.json.
    ctc.write(folder);
    const auto error = expectThrow<AsrModelsError>([&] { CtcModels::load(folder); });
    EXPECT_EQ(std::string(error.what()), "ASR model 'vocab.json' not found at: " + (folder / "vocab.json").string());
}

TEST_F(CtcModelsHubTest, TextVocabularyGetsTheCtcIdsOfItsTerms) {
    serve();
    const fs::path file = home.path() / "terms.txt";
    // Text before the colon is the term and text after it is an alias; the second line is a bare
    // term.
    writeFile(file, "John Smith: jon smith\nKubernetes\n");
    const auto loaded = CustomVocabularyContext::loadWithCtcTokens(file, CtcModelVariant::ctc110m);
    ASSERT_EQ(loaded.vocab.terms.size(), 2u);
    EXPECT_EQ(loaded.vocab.terms[0].ctcTokenIds, vocabtest::fixtureTokenizer().encode("John Smith"));
    EXPECT_EQ(loaded.vocab.terms[0].aliases, (std::vector<std::string>{"jon smith"}));
    // Each term loaded this way gets weight 10 and CTC token ids only, not the other token ids.
    EXPECT_EQ(loaded.vocab.terms[0].weight, 10.0f);
    EXPECT_FALSE(loaded.vocab.terms[0].tokenIds.has_value());
    EXPECT_EQ(loaded.vocab.terms[1].ctcTokenIds, vocabtest::fixtureTokenizer().encode("Kubernetes"));
    EXPECT_EQ(loaded.models.vocabulary.size(), 300u);
    // The loaded vocabulary's minimum similarity is 0.52.
    EXPECT_EQ(loaded.vocab.minSimilarity, 0.52f);
}

}  // namespace
