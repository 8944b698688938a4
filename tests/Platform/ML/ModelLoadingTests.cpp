/*
 * Tests how Model::load turns a folder on disk into a loaded model: the substitute backend reads a
 * marker in coremldata.bin and builds the model registered under the name it holds, passing the
 * configuration through. Each fixture gives a fresh TempHome with a Models folder under its data
 * home and registers an Encoder substitute, and testsupport helpers write sound, damaged or
 * package folders there. A table of bad paths pins the error kind and exact message of each
 * failure. Further tests cover compiling packages, choosing functions through the configuration,
 * ComputeUnits raw values, and the ordered ModelBackendRegistry, where the first backend whose
 * canLoad accepts a folder loads it.
 */
#include "Platform/ML/Model.h"
#include "Platform/ML/ModelBackend.h"
#include "Platform/Testing/SubstituteModels.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace platform::ml {
namespace {

namespace fs = std::filesystem;
using testsupport::ModelDamage;
using testsupport::ScopedSubstituteModel;

// Builds a substitute whose input x and output y are both {1, 4} multi-arrays; predict clones x
// into y. The author string lets a test tell which registration a load used, and the config entry
// is read back unchanged by the first test.
SubstituteModel identityModel(std::string author = "tests") {
    SubstituteModel m;
    m.description.inputs = {multiArrayFeature("x", {1, 4})};
    m.description.outputs = {multiArrayFeature("y", {1, 4})};
    m.description.metadata.author = std::move(author);
    m.description.metadata.creatorDefined["config"] = "{\"hop\": 160}";
    m.predict = [](const FeatureProvider& in, const StateBuffers*) {
        return FeatureMap{{"y", FeatureValue(in.featureValue("x")->multiArrayValue()->clone())}};
    };
    return m;
}

// Members initialise in declaration order, so home must stay above models, whose path is built
// from home.dataHome().
class ModelLoading : public ::testing::Test {
protected:
    testsupport::TempHome home;
    fs::path models = home.dataHome() / "Models";
    // Registers the substitute named Encoder, which most folders written below name in their
    // marker.
    ScopedSubstituteModel encoder{"Encoder", identityModel()};
};

TEST_F(ModelLoading, LoadsARegisteredSubstituteFromItsFolder) {
    // writeSubstituteModel returns the folder it wrote, and load must report that same path back.
    const fs::path folder = testsupport::writeSubstituteModel(models / "Encoder.mlmodelc", "Encoder");
    ModelConfiguration configuration;
    configuration.computeUnits = ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    // The configuration is expected to come back unchanged from model->configuration(), as the
    // next checks show.
    auto model = Model::load(folder, configuration);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->backendName(), "substitute");
    EXPECT_EQ(model->path(), folder);
    EXPECT_EQ(model->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(model->configuration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(model->description().metadata.author, "tests");
    EXPECT_EQ(model->description().metadata.creatorDefined.at("config"), "{\"hop\": 160}");
    ASSERT_NE(model->description().input("x"), nullptr);
    EXPECT_EQ(model->description().input("x")->multiArrayConstraint->shape, (std::vector<std::int64_t>{1, 4}));
    // Looking up a feature name the description lacks gives nullptr rather than throwing.
    EXPECT_EQ(model->description().output("nope"), nullptr);
    // A trailing separator names the same folder.
    EXPECT_NO_THROW(Model::load(folder.string() + "/"));
}

// The folder's marker, not the folder's name, picks the model: families share names.
TEST_F(ModelLoading, TheMarkerNamesTheModelWhateverTheFolderIsCalled) {
    // A second registration whose author differs, so the two loads below can be told apart even
    // though both folders are named AudioEncoder.mlmodelc.
    ScopedSubstituteModel other{"WhisperEncoder", identityModel("whisper")};
    auto a = Model::load(testsupport::writeSubstituteModel(models / "a" / "AudioEncoder.mlmodelc", "Encoder"));
    auto b = Model::load(testsupport::writeSubstituteModel(models / "b" / "AudioEncoder.mlmodelc", "WhisperEncoder"));
    EXPECT_EQ(a->description().metadata.author, "tests");
    EXPECT_EQ(b->description().metadata.author, "whisper");
}

// One row of the failure table: make writes the bad path under the given root and returns the path
// to load, and message builds the exact expected text from that path.
struct LoadFailure {
    std::string label;
    std::function<fs::path(const fs::path& root)> make;
    ModelError::Kind kind;
    std::function<std::string(const fs::path& path)> message;
};

// GoogleTest calls this to print a parameter, so a failing row shows its label instead of raw
// bytes.
void PrintTo(const LoadFailure& c, std::ostream* os) { *os << c.label; }

// Inherits the ModelLoading fixture, so every row runs with its own TempHome and the Encoder
// substitute registered.
class ModelLoadFailures : public ModelLoading, public ::testing::WithParamInterface<LoadFailure> {};

// FAIL() is reached only if load returned; any ModelError must match the row's kind and its whole
// message, not just a prefix.
TEST_P(ModelLoadFailures, ReportWhatIsWrongWithThePath) {
    const auto& c = GetParam();
    const fs::path path = c.make(models);
    try {
        Model::load(path);
        FAIL() << "loaded " << path;
    } catch (const ModelError& e) {
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(std::string(e.what()), c.message(path));
    }
}

// The last argument names each generated test after its row label, for example
// Table/ModelLoadFailures.ReportWhatIsWrongWithThePath/missing.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelLoadFailures,
    ::testing::Values(
        LoadFailure{"missing", [](const fs::path& r) { return r / "Missing.mlmodelc"; }, ModelError::Kind::notFound,
                    [](const fs::path& p) { return "Model not found: " + p.string(); }},
        LoadFailure{"file",
                    [](const fs::path& r) {
                        // The file holds a valid marker, so this row fails only because the path
                        // is a regular file rather than a folder.
                        testsupport::writeFile(r / "File.mlmodelc", "substitute: Encoder\n");
                        return r / "File.mlmodelc";
                    },
                    ModelError::Kind::notAFolder,
                    [](const fs::path& p) { return "Model path is not a folder: " + p.string(); }},
        LoadFailure{"noCompiledData",
                    [](const fs::path& r) {
                        // The folder exists but lacks coremldata.bin, which loading reports as
                        // missingCompiledData rather than corruptModel.
                        return testsupport::writeCorruptModel(r / "Encoder.mlmodelc", ModelDamage::noCompiledData);
                    },
                    ModelError::Kind::missingCompiledData,
                    [](const fs::path& p) { return "Compiled model has no coremldata.bin: " + p.string(); }},
        LoadFailure{"emptyCompiledData",
                    [](const fs::path& r) {
                        // A coremldata.bin that exists but is empty counts as corrupt data, unlike
                        // the missing file in the row above.
                        return testsupport::writeCorruptModel(r / "Encoder.mlmodelc", ModelDamage::emptyCompiledData);
                    },
                    ModelError::Kind::corruptModel,
                    [](const fs::path& p) { return "Model data is unreadable: coremldata.bin is empty in " + p.string(); }},
        LoadFailure{"garbage",
                    [](const fs::path& r) { return testsupport::writeCorruptModel(r / "Encoder.mlmodelc"); },
                    ModelError::Kind::noBackend,
                    [](const fs::path& p) { return "No model backend can run: " + p.string(); }},
        LoadFailure{"namelessMarker",
                    [](const fs::path& r) {
                        // The marker is present but names nothing, which the substitute backend
                        // reports as corruptModel.
                        return testsupport::writeCorruptModel(r / "Encoder.mlmodelc", ModelDamage::namelessMarker);
                    },
                    ModelError::Kind::corruptModel,
                    [](const fs::path& p) {
                        return "Model data is unreadable: coremldata.bin names no substitute model in " + p.string();
                    }},
        LoadFailure{"otherExtension",
                    [](const fs::path& r) { return testsupport::writeSubstituteModel(r / "Encoder.bin", "Encoder"); },
                    ModelError::Kind::unsupportedFormat,
                    [](const fs::path& p) { return "Not a compiled model or model package: " + p.string(); }},
        LoadFailure{"packageNotAllowed",
                    [](const fs::path& r) {
                        // A package path fails under default LoadOptions; the packages test below
                        // shows acceptPackages lifting this.
                        return testsupport::writeSubstitutePackage(r / "Encoder.mlpackage", "Encoder");
                    },
                    ModelError::Kind::packageNotCompiled,
                    [](const fs::path& p) { return "Model package must be compiled before loading: " + p.string(); }}),
    [](const auto& info) { return info.param.label; });

// The substitute backend's own error: the folder is sound, the model it names unknown.
TEST_F(ModelLoading, AFolderNamingAnUnregisteredSubstituteFailsWithItsName) {
    // The marker names Nope, which no test registers, so the failure comes from the substitute
    // registry rather than from the folder checks.
    const fs::path path = testsupport::writeSubstituteModel(models / "Encoder.mlmodelc", "Nope");
    try {
        Model::load(path);
        FAIL() << "loaded " << path;
    } catch (const SubstituteModelError& e) {
        EXPECT_EQ(e.kind(), SubstituteModelError::Kind::unknownModel);
        // The message quotes the unknown name and then gives the folder.
        EXPECT_EQ(std::string(e.what()), "Unknown substitute model: \"Nope\" in " + path.string());
    }
}

// With acceptPackages set, load compiles the package into the temporary folder, loads that copy
// and deletes it, while path() still reports the package.
TEST_F(ModelLoading, PackagesLoadWhereAllowedAndLeaveNoTemporaryFiles) {
    const fs::path package = testsupport::writeSubstitutePackage(models / "encoder.mlpackage", "Encoder");
    LoadOptions options;
    options.acceptPackages = true;
    auto model = Model::load(package, {}, options);
    EXPECT_EQ(model->path(), package);
    EXPECT_EQ(model->description().metadata.author, "tests");
    // home.tmp() must be empty again after the load, proving the compiled copy was removed.
    EXPECT_TRUE(fs::is_empty(home.tmp())) << "the temporary compiled copy was left behind";

    // With its manifest gone, the same package must fail with a message naming the missing
    // Manifest.json.
    fs::remove(package / "Manifest.json");
    try {
        Model::load(package, {}, options);
        FAIL();
    } catch (const ModelError& e) {
        EXPECT_EQ(std::string(e.what()), "Model package has no Manifest.json: " + package.string());
    }
}

// compileModel(package, dir) writes dir/<package stem>.mlmodelc, here models/encoder.mlmodelc,
// holding the marker and Data/weights.bin.
TEST_F(ModelLoading, CompilingAPackageWritesALoadableCompiledFolderBesideIt) {
    const fs::path package = testsupport::writeSubstitutePackage(models / "encoder.mlpackage", "Encoder");
    // A stale compiled folder is replaced, not merged.
    testsupport::writeFile(models / "encoder.mlmodelc" / "stale.bin", "old");
    // The stale.bin written just above must be gone afterwards, so compiling replaces the
    // destination rather than merging into it.
    const fs::path compiled = compileModel(package, models);
    EXPECT_EQ(compiled, models / "encoder.mlmodelc");
    EXPECT_EQ(testsupport::readFile(compiled / "coremldata.bin"), "substitute: Encoder\n");
    EXPECT_TRUE(fs::exists(compiled / "Data" / "weights.bin"));
    EXPECT_FALSE(fs::exists(compiled / "stale.bin"));
    EXPECT_EQ(Model::load(compiled)->description().metadata.author, "tests");
    // No dot-prefixed entry may remain in models, so no staging folder is left behind after
    // compiling.
    for (const auto& entry : fs::directory_iterator(models))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "staging folder left: " << entry.path();

    // With no destination the output goes into a subfolder of home.tmp(), which is why the
    // grandparent is compared rather than the parent.
    const fs::path temporary = compileModel(package);
    EXPECT_EQ(temporary.filename(), "encoder.mlmodelc");
    EXPECT_EQ(temporary.parent_path().parent_path(), home.tmp());
    EXPECT_TRUE(fs::exists(temporary / "coremldata.bin"));
}

TEST_F(ModelLoading, CompilingSomethingThatIsNotAPackageFails) {
    const fs::path compiled = testsupport::writeSubstituteModel(models / "Encoder.mlmodelc", "Encoder");
    // An already compiled folder is not a package, so compiling it throws.
    EXPECT_THROW(compileModel(compiled, models / "out"), ModelError);
    // A manifest naming a format no backend knows yields noBackend, and nothing may be written to
    // the output folder.
    testsupport::writeFile(models / "odd.mlpackage" / "Manifest.json", "{\"format\": \"other\"}");
    try {
        compileModel(models / "odd.mlpackage", models / "out");
        FAIL();
    } catch (const ModelError& e) {
        EXPECT_EQ(e.kind(), ModelError::Kind::noBackend);
    }
    EXPECT_FALSE(fs::exists(models / "out" / "odd.mlmodelc"));
}

TEST_F(ModelLoading, ConfigurationReachesTheModelAndSelectsFunctions) {
    // Counts how many times the factory runs; it must run once for each load that succeeds.
    std::atomic<int> loads{0};
    // The factory form is called at each load with that load's configuration and builds a model
    // for it.
    ScopedSubstituteModel state{"PocketState", SubstituteModelFactory([&](const ModelConfiguration& c) {
                                    ++loads;
                                    // An unset functionName compares unequal to both names, so it
                                    // throws too, reported as (default); the dereference below is
                                    // reached only when a name is set.
                                    if (c.functionName != "prefill" && c.functionName != "generate")
                                        throw ModelError(ModelError::Kind::functionNotFound,
                                                         c.functionName.value_or("(default)"));
                                    // The author records function and compute units, for example
                                    // prefill@cpuAndNeuralEngine, so the checks below see what
                                    // reached the factory.
                                    auto m = identityModel(*c.functionName + "@" + std::string(name(c.computeUnits)));
                                    return m;
                                })};
    const fs::path folder = testsupport::writeSubstituteModel(models / "pocket_state.mlmodelc", "PocketState");
    ModelConfiguration prefill;
    prefill.functionName = "prefill";
    prefill.computeUnits = ComputeUnits::cpuAndNeuralEngine;
    // Copies prefill so that only the function name differs between the two loads.
    ModelConfiguration generate = prefill;
    generate.functionName = "generate";
    EXPECT_EQ(Model::load(folder, prefill)->description().metadata.author, "prefill@cpuAndNeuralEngine");
    EXPECT_EQ(Model::load(folder, generate)->description().metadata.author, "generate@cpuAndNeuralEngine");
    // Two loads, two factory calls: each load builds its own model and none is reused.
    EXPECT_EQ(loads.load(), 2);

    ModelConfiguration unknown;
    unknown.functionName = "decode";
    try {
        Model::load(folder, unknown);
        FAIL();
    } catch (const ModelError& e) {
        // The factory's functionNotFound error reaches the caller with the message built from the
        // name.
        EXPECT_STREQ(e.what(), "Model has no function named: decode");
    }
    // A model registered without functions refuses a function name.
    EXPECT_THROW(Model::load(testsupport::writeSubstituteModel(models / "Encoder.mlmodelc", "Encoder"), unknown),
                 ModelError);
}

TEST(ComputeUnits, RawValuesAndNames) {
    // The raw values are fixed numbers, 0 to 3 in this order, not just distinct.
    EXPECT_EQ(toRaw(ComputeUnits::cpuOnly), 0);
    EXPECT_EQ(toRaw(ComputeUnits::cpuAndGPU), 1);
    EXPECT_EQ(toRaw(ComputeUnits::all), 2);
    EXPECT_EQ(toRaw(ComputeUnits::cpuAndNeuralEngine), 3);
    EXPECT_EQ(computeUnitsFromRaw(3), ComputeUnits::cpuAndNeuralEngine);
    // Raw values outside 0 to 3 map to nullopt rather than to a ComputeUnits value.
    EXPECT_EQ(computeUnitsFromRaw(4), std::nullopt);
    EXPECT_EQ(name(ComputeUnits::cpuAndGPU), "cpuAndGPU");
    // Values outside the enumeration get the name unknown.
    EXPECT_EQ(name(static_cast<ComputeUnits>(9)), "unknown");
    // A default configuration uses all compute units and leaves low-precision GPU accumulation
    // off.
    EXPECT_EQ(ModelConfiguration{}.computeUnits, ComputeUnits::all);
    EXPECT_FALSE(ModelConfiguration{}.allowLowPrecisionAccumulationOnGPU);
}

// A backend reading its own format: a compiled folder whose coremldata.bin starts "ONNX".
class PrefixBackend final : public ModelBackend {
public:
    // Claims any folder whose coremldata.bin begins with prefix, and gives every model it loads
    // the given author.
    PrefixBackend(std::string prefix, std::string author) : prefix_(std::move(prefix)), author_(std::move(author)) {}
    // Decides from the first bytes of coremldata.bin alone; no other file is looked at.
    bool canLoad(const fs::path& folder) const override {
        return testsupport::readFile(folder / "coremldata.bin").starts_with(prefix_);
    }
    // Ignores both path and configuration; the result has an empty description apart from the
    // author, and predict returns no features.
    std::shared_ptr<const LoadedModel> load(const fs::path&, const ModelConfiguration&) const override {
        struct Loaded final : LoadedModel {
            ModelDescription d;
            const ModelDescription& description() const override { return d; }
            FeatureMap predict(const FeatureProvider&, const StateBuffers*) const override { return {}; }
        };
        auto loaded = std::make_shared<Loaded>();
        loaded->d.metadata.author = author_;
        return loaded;
    }

private:
    std::string prefix_;
    std::string author_;
};

// Adds a backend under a name for the scope's lifetime and removes it by that name on destruction.
struct ScopedBackend {
    std::string name;
    ScopedBackend(std::string n, std::shared_ptr<const ModelBackend> backend) : name(std::move(n)) {
        ModelBackendRegistry::shared().add(name, std::move(backend));
    }
    ~ScopedBackend() { ModelBackendRegistry::shared().remove(name); }
};

TEST_F(ModelLoading, TheFirstBackendThatAcceptsAFolderLoadsIt) {
    // An ONNX model coremldata.bin carries no substitute marker, so the built-in backends alone
    // cannot load it and the next line expects a throw.
    testsupport::writeFile(models / "Joint.mlmodelc" / "coremldata.bin", "ONNX model");
    EXPECT_THROW(Model::load(models / "Joint.mlmodelc"), ModelError);
    {
        ScopedBackend first{"onnx-a", std::make_shared<PrefixBackend>("ONNX", "a")};
        ScopedBackend second{"onnx-b", std::make_shared<PrefixBackend>("ONNX", "b")};
        // Added backends follow the built-in mlprogram and substitute, in the order they were
        // added.
        EXPECT_EQ(ModelBackendRegistry::shared().names(),
                  (std::vector<std::string>{"mlprogram", "substitute", "onnx-a", "onnx-b"}));
        auto model = Model::load(models / "Joint.mlmodelc");
        // Both added backends accept the folder; onnx-a comes first in the order, so it wins.
        EXPECT_EQ(model->backendName(), "onnx-a");
        EXPECT_EQ(model->description().metadata.author, "a");
        // Substitute folders still go to the substitute backend.
        EXPECT_EQ(Model::load(testsupport::writeSubstituteModel(models / "E.mlmodelc", "Encoder"))->backendName(),
                  "substitute");
        // Replacing a backend keeps its place in the order.
        ModelBackendRegistry::shared().add("onnx-a", std::make_shared<PrefixBackend>("TFLITE", "a2"));
        // onnx-a now wants the TFLITE prefix, so it declines, and onnx-b, still after it, loads
        // the folder.
        EXPECT_EQ(Model::load(models / "Joint.mlmodelc")->backendName(), "onnx-b");
    }
    // Both scoped backends are gone, including the replacement added under onnx-a, leaving only
    // the built-ins.
    EXPECT_EQ(ModelBackendRegistry::shared().names(), (std::vector<std::string>{"mlprogram", "substitute"}));
}

TEST(SubstituteMarker, ParsesTheNamedModel) {
    EXPECT_EQ(SubstituteModelRegistry::parseCompiledMarker("substitute: Encoder\n"), "Encoder");
    // No space after the colon and a CRLF line end are both accepted; only the first line is read.
    EXPECT_EQ(SubstituteModelRegistry::parseCompiledMarker("substitute:Decoder\r\nextra line"), "Decoder");
    // A blank name parses to an empty string, not nullopt, so a marker with no name differs from
    // having no marker.
    EXPECT_EQ(SubstituteModelRegistry::parseCompiledMarker("substitute:  \n"), "");
    // The substitute: prefix is case-sensitive, and an empty text has no marker at all.
    EXPECT_EQ(SubstituteModelRegistry::parseCompiledMarker("Substitute: Encoder"), std::nullopt);
    EXPECT_EQ(SubstituteModelRegistry::parseCompiledMarker(""), std::nullopt);
    // The marker writer puts one space after the colon, keeps inner spaces and ends with a
    // newline.
    EXPECT_EQ(SubstituteModelRegistry::compiledMarker("Joint Decision"), "substitute: Joint Decision\n");
}

}  // namespace
}  // namespace platform::ml
