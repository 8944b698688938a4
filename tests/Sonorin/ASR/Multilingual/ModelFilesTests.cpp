// Variant folders and download, compute-unit overrides, prediction options and bundle
// location of the multilingual recogniser.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Platform/Testing/SubstituteModels.h"
#include "Sonorin/ASR/Multilingual/StreamingNemotronMultilingualAsrManager.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/PermissionOverride.h"
#include "tests/Support/SubstituteMultilingual.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
using namespace platform::ml;
using Manager = StreamingNemotronMultilingualAsrManager;
namespace fs = std::filesystem;

// Fixture that routes log output into a memory sink, so lines() can return one level's messages
// from just the category the logger below writes under.
struct Files : ::testing::Test {
    testsupport::TempHome home;
    std::shared_ptr<platform::MemoryLogSink> log = std::make_shared<platform::MemoryLogSink>();
    AppLogger logger{"NemotronMultilingualStreaming"};
    void SetUp() override { platform::setLogSink(log); }
    // Detaching the sink in TearDown stops later tests from logging into this fixture's sink.
    void TearDown() override { platform::setLogSink(nullptr); }
    std::vector<std::string> lines(platform::LogLevel level) {
        std::vector<std::string> out;
        for (const auto& e : log->entries())
            if (e.level == level && e.category == "NemotronMultilingualStreaming") out.push_back(e.message);
        return out;
    }
};

// For these codes the language decides the folder regardless of letter case, region suffix or
// separator ("EN-us", "pt_BR" and "es-419" all give "latin"), and "English" does too. The other
// codes, the empty string included, give "multilingual".
TEST(MultilingualFiles, LanguageDirectories) {
    for (const char* code : {"EN-us", "en", "English", "pt_BR", "De", "it", "es-419"})
        EXPECT_EQ(Manager::languageDirectory(code), "latin") << code;
    for (const char* code : {"ja", "zh-Hans", "ru", "ko", ""}) EXPECT_EQ(Manager::languageDirectory(code), "multilingual") << code;
}

// The folder holds both JSON files and all three compiled bundles, so downloadVariant takes it as
// cached: it returns the folder, reports no progress and logs the cached path.
TEST_F(Files, CachedVariantNeedsTheWholeSet) {
    const fs::path root = home.path() / "root";
    const fs::path folder = root / "nemotron-multilingual/latin/560ms";
    for (const char* f : {"metadata.json", "tokenizer.json"}) testsupport::writeFile(folder / f, "{}");
    for (const char* m : {"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder_joint.mlmodelc"})
        testsupport::writeFile(folder / m / "coremldata.bin", "x");
    // With offline mode on, any real fetch throws OfflineError, so getting a path back proves the
    // cache was used.
    DownloadUtils::setEnforceOffline(true);
    int reports = 0;
    EXPECT_EQ(Manager::downloadVariant("fr", 560, root, [&](const DownloadUtils::DownloadProgress&) { ++reports; }), folder);
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(lines(platform::LogLevel::info).back(), "Using cached multilingual variant at " + folder.string());
    // An interrupted download left metadata.json but not the encoder: fetch again.
    fs::remove_all(folder / "encoder.mlmodelc");
    EXPECT_FALSE(Manager::isCompleteVariantFolder(folder));
    // The encoder bundle is gone, so the folder is incomplete. downloadVariant logs that it is
    // starting a download of latin/560ms and then fails on the offline check.
    EXPECT_THROW(Manager::downloadVariant("fr", 560, root), DownloadUtils::OfflineError);
    EXPECT_EQ(lines(platform::LogLevel::info).back(), "Downloading multilingual variant latin/560ms (.mlmodelc only)...");
    // The bare decoder and joint are a decode path too; a decoder alone is not.
    testsupport::writeFile(folder / "encoder.mlmodelc/coremldata.bin", "x");
    fs::remove_all(folder / "decoder_joint.mlmodelc");
    testsupport::writeFile(folder / "decoder.mlmodelc/coremldata.bin", "x");
    EXPECT_FALSE(Manager::isCompleteVariantFolder(folder));
    testsupport::writeFile(folder / "joint.mlmodelc/coremldata.bin", "x");
    EXPECT_TRUE(Manager::isCompleteVariantFolder(folder));
    // Without a root: the model cache.
    const fs::path cache = MLModelConfigurationUtils::defaultModelsDirectory() / "nemotron-multilingual/multilingual/1120ms";
    fs::create_directories(cache);
    fs::copy(folder, cache, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    EXPECT_EQ(Manager::downloadVariant("ja", 1120, std::nullopt, {}), cache);
    // Offline mode is switched back off because it persists after this call and would make later
    // fetches throw.
    DownloadUtils::setEnforceOffline(false);
}

class VariantRefetch : public sonorintest::HubTest {
protected:
    testsupport::SubstituteMultilingual models{"Refetch"};
};

// An interrupted download left metadata.json and every bundle's folder, but not the
// encoder's compiled data: the preload fails, the variant is fetched again once (only the
// missing file) and the preload succeeds. Offline the preload's error stands.
TEST_F(VariantRefetch, AVariantMissingFilesIsFetchedAgainOnce) {
    // The served repository holds a full b1 variant under latin/560ms, so any file the refetch
    // asks for can be served.
    const fs::path source = home.path() / "hub";
    models.writeFolder(source, testsupport::SubstituteMultilingual::Path::b1);
    std::vector<sonorintest::HubFile> files;
    for (const auto& relative : sonorintest::filesBelow(source))
        files.push_back({"latin/560ms/" + relative, testsupport::readFile(source / relative)});
    sonorintest::serveRepository(server, "Tarnwick/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", files);
    const fs::path root = home.path() / "root";
    const fs::path folder = root / "nemotron-multilingual/latin/560ms";
    models.writeFolder(folder, testsupport::SubstituteMultilingual::Path::b1);
    const fs::path missing = folder / "encoder.mlmodelc/coremldata.bin";
    fs::remove(missing);
    // The encoder's bundle folder still exists, and the folder still counts as complete even
    // though coremldata.bin is gone. So downloadVariant alone would not refetch, and only the
    // preload failure can trigger it.
    ASSERT_TRUE(Manager::isCompleteVariantFolder(folder));

    const auto shared = Manager::downloadAndPreloadShared("fr", 560, root);
    EXPECT_TRUE(shared.encoder);
    EXPECT_TRUE(fs::exists(missing));
    const auto paths = requestedPaths();
    // Exactly one "/resolve/" request was made, so only the missing file was downloaded again
    // rather than the whole variant.
    EXPECT_EQ(std::count_if(paths.begin(), paths.end(),
                            [](const std::string& p) { return p.find("/resolve/") != std::string::npos; }),
              1);

    fs::remove(missing);
    DownloadUtils::setEnforceOffline(true);
    // Offline, no refetch happens, so the preload's ModelError reaches the caller and the request
    // count stays the same.
    EXPECT_THROW(Manager::downloadAndPreloadShared("fr", 560, root), platform::ml::ModelError);
    EXPECT_EQ(requestedPaths().size(), paths.size());
    DownloadUtils::setEnforceOffline(false);
}

// The variable is matched case-insensitively. A known value replaces the compute units, clears
// low-precision accumulation and logs the uppercased value with its unit number; e.g. "CPU" and
// "cpu_only" both give cpuOnly, logged as 0. Unset keeps the base and logs nothing. An unknown
// value, a leading space included, logs a warning and keeps the base.
TEST_F(Files, ComputeUnitOverrides) {
    ModelConfiguration base;
    base.allowLowPrecisionAccumulationOnGPU = true;
    base.computeUnits = ComputeUnits::cpuAndNeuralEngine;
    struct Case {
        std::optional<std::string> value;
        ComputeUnits units;
        bool lowPrecision;
        std::string message;
    };
    const Case cases[] = {
        {std::nullopt, ComputeUnits::cpuAndNeuralEngine, true, ""},
        {"cpu_and_gpu", ComputeUnits::cpuAndGPU, false, "SONORIN_X_CU=CPU_AND_GPU \u2192 MLComputeUnits.1"},
        {"CPU", ComputeUnits::cpuOnly, false, "SONORIN_X_CU=CPU \u2192 MLComputeUnits.0"},
        {"cpu_only", ComputeUnits::cpuOnly, false, "SONORIN_X_CU=CPU_ONLY \u2192 MLComputeUnits.0"},
        {"All", ComputeUnits::all, false, "SONORIN_X_CU=ALL \u2192 MLComputeUnits.2"},
        {"cpu_and_ne", ComputeUnits::cpuAndNeuralEngine, false, "SONORIN_X_CU=CPU_AND_NE \u2192 MLComputeUnits.3"},
        {"GPU", ComputeUnits::cpuAndNeuralEngine, true, "Unknown value for SONORIN_X_CU: GPU; ignoring"},
        {" cpu", ComputeUnits::cpuAndNeuralEngine, true, "Unknown value for SONORIN_X_CU:  CPU; ignoring"},
    };
    for (const auto& c : cases) {
        // The log is cleared for each case so messages.back() comes from this case, or is empty
        // when nothing was logged.
        log->clear();
        home.setEnv("SONORIN_X_CU", c.value);
        const auto result = Manager::computeUnitOverride("SONORIN_X_CU", base, logger);
        EXPECT_EQ(result.computeUnits, c.units) << c.value.value_or("(unset)");
        EXPECT_EQ(result.allowLowPrecisionAccumulationOnGPU, c.lowPrecision);
        const auto messages = log->messages("NemotronMultilingualStreaming");
        EXPECT_EQ(messages.empty() ? std::string() : messages.back(), c.message);
    }
}

// Only "logs" and "token" get output backings. "h_out" and "encoded", whose shape has a flexible
// -1 dimension, get none. A model whose outputs are only h_out and cache_len_out gets no options
// at all, and neither does a null model.
TEST_F(Files, PredictionOptionsLeaveLoopBackAndFlexibleOutputs) {
    SubstituteModel m;
    m.description.inputs = {multiArrayFeature("x", {1})};
    m.description.outputs = {multiArrayFeature("logits", {1, 1, 5}), multiArrayFeature("h_out", {2, 1, 4}),
                             multiArrayFeature("encoded", {1, 4, -1}), multiArrayFeature("token", {1}, MultiArrayDataType::int32)};
    m.predict = [](const FeatureProvider&, const StateBuffers*) { return FeatureMap{}; };
    SubstituteModel loops;
    loops.description.inputs = m.description.inputs;
    loops.description.outputs = {multiArrayFeature("h_out", {1}), multiArrayFeature("cache_len_out", {1})};
    loops.predict = m.predict;
    testsupport::ScopedSubstituteModel a("OptionsA", m), b("OptionsB", loops);
    auto model = Model::load(testsupport::writeSubstituteModel(home.path() / "a.mlmodelc", "OptionsA"));
    auto options = Manager::makePredictionOptions(model);
    ASSERT_TRUE(options);
    std::vector<std::string> names;
    for (const auto& [name, array] : options->outputBackings) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"logits", "token"}));
    // Each backing keeps its output's declared type and shape, so the int32 token is not allocated
    // as float.
    EXPECT_EQ(options->outputBackings.at("token").dataType(), MultiArrayDataType::int32);
    EXPECT_EQ(options->outputBackings.at("logits").shape(), (Shape{1, 1, 5}));
    EXPECT_FALSE(Manager::makePredictionOptions(Model::load(testsupport::writeSubstituteModel(home.path() / "b.mlmodelc", "OptionsB"))));
    EXPECT_FALSE(Manager::makePredictionOptions(nullptr));
}

// If only a package is present, locateModelBundle compiles it next to itself once and logs that it
// did so. The next call finds the .mlmodelc and stays silent, and a name with neither form throws
// ASRError naming the folder.
TEST_F(Files, PackagesAreCompiledOnceAndKeptBesideThemselves) {
    SubstituteModel m;
    m.description.inputs = {multiArrayFeature("x", {1})};
    m.description.outputs = {multiArrayFeature("y", {1})};
    m.predict = [](const FeatureProvider& in, const StateBuffers*) { return FeatureMap{{"y", *in.featureValue("x")->multiArrayValue()}}; };
    testsupport::ScopedSubstituteModel encoder("BundleEncoder", m);
    const fs::path folder = home.path() / "set";
    testsupport::writeSubstitutePackage(folder / "encoder.mlpackage", "BundleEncoder");
    auto located = Manager::locateModelBundle(folder, "encoder.mlmodelc", "encoder.mlpackage", logger);
    EXPECT_EQ(located, folder / "encoder.mlmodelc");
    EXPECT_NO_THROW(Model::load(located));
    EXPECT_EQ(lines(platform::LogLevel::info), std::vector<std::string>{"Compiling encoder.mlpackage to .mlmodelc (first run only)..."});
    log->clear();
    EXPECT_EQ(Manager::locateModelBundle(folder, "encoder.mlmodelc", "encoder.mlpackage", logger), folder / "encoder.mlmodelc");
    EXPECT_TRUE(lines(platform::LogLevel::info).empty()) << "nothing is compiled again";
    try {
        Manager::locateModelBundle(folder, "joint.mlmodelc", "joint.mlpackage", logger);
        ADD_FAILURE();
    } catch (const ASRError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ASR processing failed: Could not find joint.mlmodelc or joint.mlpackage in " + folder.string());
    }

    // A folder that cannot be written: the temporary compiled copy is used, with a warning.
    const fs::path locked = home.path() / "locked";
    // The folder is made read-only, so the compiled copy cannot be stored next to the package.
    testsupport::writeSubstitutePackage(locked / "decoder.mlpackage", "BundleEncoder");
    ::chmod(locked.c_str(), 0555);
    {
        testsupport::WithoutPermissionOverride noOverride;
        // If the probe file can still be created, permissions are not enforced for this process,
        // and the branch is skipped rather than failing.
        const int probe = ::open((locked / "probe").c_str(), O_CREAT | O_WRONLY, 0644);
        if (probe >= 0) ::close(probe);
        if (probe < 0) {
            auto temp = Manager::locateModelBundle(locked, "decoder.mlmodelc", "decoder.mlpackage", logger);
            // The compiled copy lives outside the locked folder, and exactly one error-level line
            // reports that the temp path is used.
            EXPECT_NE(temp.parent_path(), locked);
            EXPECT_NO_THROW(Model::load(temp));
            const auto warnings = lines(platform::LogLevel::error);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_TRUE(warnings[0].starts_with("Could not cache compiled model next to .mlpackage ("));
            EXPECT_TRUE(warnings[0].ends_with("); using temp path."));
            // The temporary compiled copy is removed so it does not outlive the test.
            fs::remove_all(temp.parent_path());
        }
    }
    ::chmod(locked.c_str(), 0755);
}

}  // namespace
