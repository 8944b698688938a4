// Model packages: a package and the compiled folder of the same program give identical
// outputs through platform::ml::Model (weights in blobs, immediate values in every
// protobuf field, both constexpr forms, cond, while_loop, states); the description
// reaches the loaded model; manifests and models that are not accepted fail clearly.
#include "Platform/ML/MLProgram/Package.h"
#include "Platform/ML/MLProgram/Program.h"
#include "Platform/ML/Model.h"
#include "tests/Platform/ML/MLProgram/PackageFixtures.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// One input feature: its name, shape, element type and base values, which predictAll shifts by the
// round number.
struct Input {
    std::string name;
    Shape shape;
    MultiArrayDataType type;
    std::vector<float> values;
};

// One comparison case: the program text, its inputs, the output names to collect, and whether the
// predictions share one State.
struct PackageCase {
    const char* name;
    std::string text;
    std::vector<Input> inputs;
    std::vector<std::string> outputs;
    bool stateful = false;
};

// Runs the given number of rounds and collects every round's outputs in the order of c.outputs, so
// two models compare equal only if each round matches element for element. Round r adds r to every
// input value, so each round sees different inputs. A stateful case shares one State across all
// rounds, so the accumulated values are compared too.
std::vector<std::vector<float>> predictAll(const Model& model, const PackageCase& c, int rounds) {
    std::vector<std::vector<float>> out;
    std::optional<State> state;
    if (c.stateful) state = model.makeState();
    for (int r = 0; r < rounds; ++r) {
        FeatureMap features;
        for (const Input& in : c.inputs) {
            // The array takes the case's shape and element type and is filled from floats whatever
            // that type is.
            MultiArray a(platform::ml::Shape(in.shape.begin(), in.shape.end()), in.type);
            std::vector<float> v = in.values;
            for (float& x : v) x += static_cast<float>(r);
            a.assign(std::span<const float>(v));
            features.emplace(in.name, FeatureValue(a));
        }
        const DictionaryFeatureProvider inputs(std::move(features));
        const auto result = state ? model.prediction(inputs, *state) : model.prediction(inputs);
        // Every output is read back as floats, whatever its element type.
        for (const auto& name : c.outputs) out.push_back(result.featureValue(name)->multiArrayValue()->toVector<float>());
    }
    return out;
}

// Wraps the program message in a Model with specification version 9 and no description.
proto::Model modelOf(const std::string& text) {
    proto::Model m;
    m.set_specificationversion(9);
    *m.mutable_mlprogram() = programMessage(text);
    return m;
}

TEST(MLProgramPackage, APackageAndItsCompiledFormGiveIdenticalOutputs) {
    TempFolder root;
    BlobWriter blobs;
    // The twelve halves fill the [3, 4] weight w; the returned offset goes into the first case's
    // BLOBFILE reference.
    const std::uint64_t w = blobs.addHalves({0.5f, -1, 2, 0.25f, 1, 1, -0.5f, 3, 0, 2, 1, -1});  // [3, 4]
    // One blob file serves both forms: the compiled folders through blobs, and each package as its
    // weights/weight.bin copy.
    blobs.write(root.path() / "weight.bin");
    // Names weights/weight.bin, the place where writePackage copies the weight file.
    const std::string path = "@model_path/weights/weight.bin";
    const std::vector<PackageCase> cases = {
        {"blob weights, attribute-form constexpr, casts",
         "program(1.0)\n{\n    func main<ios16>(tensor<fp32, [1, 4]> feats) {\n"
         "        tensor<fp16, [1, 4]> f16 = cast(dtype = tensor<string, []>(\"fp16\"), x = feats)[name = tensor<string, []>(\"c0\")];\n"
         "        tensor<fp16, [3, 4]> w = const()[name = tensor<string, []>(\"w\"), val = tensor<fp16, [3, 4]>(BLOBFILE(path = tensor<string, []>(\"" + path +
             "\"), offset = tensor<uint64, []>(" + std::to_string(w) + ")))];\n"
         "        tensor<fp16, [3, 3]> q = constexpr_affine_dequantize()[axis = tensor<int32, []>(0), name = tensor<string, []>(\"q\"), "
         "quantized_data = tensor<int8, [3, 3]>([1, -2, 3, 4, 5, -6, 7, 8, 9]), scale = tensor<fp16, []>(0x1p-2), zero_point = tensor<int8, []>(1)];\n"
         "        tensor<fp16, [1, 3]> h = linear(weight = w, x = f16)[name = tensor<string, []>(\"h\")];\n"
         "        tensor<fp16, [1, 3]> y16 = matmul(transpose_x = tensor<bool, []>(false), transpose_y = tensor<bool, []>(true), x = h, y = q)[name = tensor<string, []>(\"m\")];\n"
         "        tensor<fp32, [1, 3]> y = cast(dtype = tensor<string, []>(\"fp32\"), x = y16)[name = tensor<string, []>(\"c1\")];\n"
         "    } -> (y);\n}\n",
         {{"feats", {1, 4}, MultiArrayDataType::float32, {0.1f, -0.7f, 1.3f, 2}}}, {"y"}},
        {"input-form constexpr from sub-byte immediates",
         program("tensor<fp16, [1, 4]> x",
                 "        tensor<fp16, [4, 4]> w = constexpr_blockwise_shift_scale(data = tensor<int4, [4, 4]>([-8, 7, 0, 3, -1, 2, 5, -3, 1, 1, -2, 6, 4, -4, 0, 2]), "
                 "offset = tensor<int4, [4, 1]>([0, 1, -1, 2]), scale = tensor<fp16, [4, 1]>([0x1p-3, 0x1p-2, 0x1p-1, 0x1p+0]))[name = string(\"w\")];\n"
                 "        tensor<fp32, [4, 4]> l = constexpr_lut_to_dense(indices = tensor<uint3, [4, 4]>([0, 7, 3, 5, 1, 2, 6, 4, 7, 7, 0, 1, 2, 3, 4, 5]), "
                 "lut = tensor<fp32, [1, 1, 8, 1]>([0, 0.5, -1, 1.5, 2, -2.5, 3, -0.25]))[name = string(\"l\")];\n"
                 "        tensor<fp16, [4, 4]> l16 = cast(dtype = string(\"fp16\"), x = l)[name = string(\"l16\")];\n"
                 "        tensor<fp16, [4, 4]> both = add(x = w, y = l16)[name = string(\"both\")];\n"
                 "        tensor<fp16, [1, 4]> y = linear(weight = both, x = x)[name = string(\"y\")];",
                 "y"),
         {{"x", {1, 4}, MultiArrayDataType::float16, {1, -2, 0.5f, 3}}}, {"y"}},
        {"cond",
         program("tensor<fp32, [1]> p, tensor<fp32, [2]> x",
                 "        tensor<fp32, [1]> zero = const()[name = string(\"zero\"), val = tensor<fp32, [1]>([0])];\n"
                 "        tensor<bool, [1]> big1 = greater(x = p, y = zero)[name = string(\"g\")];\n"
                 "        bool big = squeeze(x = big1)[name = string(\"s\")];\n"
                 "        tensor<fp32, [2]> y = cond(pred = big)[name = string(\"c\")] {\n"
                 "            tensor<fp32, [2]> a = mul(x = x, y = x)[name = string(\"a\")];\n"
                 "        } -> (a) {\n"
                 "            tensor<fp32, [2]> b = sub(x = x, y = p)[name = string(\"b\")];\n"
                 "        } -> (b);",
                 "y"),
         {{"p", {1}, MultiArrayDataType::float32, {-0.5f}}, {"x", {2}, MultiArrayDataType::float32, {3, -4}}}, {"y"}},
        {"while_loop",
         program("tensor<fp32, [1]> n, tensor<fp32, [2]> x",
                 "        tensor<fp32, [1]> one = const()[name = string(\"one\"), val = tensor<fp32, [1]>([1])];\n"
                 "        tensor<fp32, [1]> start = const()[name = string(\"start\"), val = tensor<fp32, [1]>([0])];\n"
                 "        tensor<fp32, [1]> i, tensor<fp32, [2]> acc = while_loop(loop_vars = (start, x))[name = string(\"w\")] (tensor<fp32, [1]> a, tensor<fp32, [2]> b) {\n"
                 "            tensor<bool, [1]> more1 = less(x = a, y = n)[name = string(\"l\")];\n"
                 "            bool more = squeeze(x = more1)[name = string(\"s\")];\n"
                 "        } -> (more) (tensor<fp32, [1]> c, tensor<fp32, [2]> d) {\n"
                 "            tensor<fp32, [1]> next = add(x = c, y = one)[name = string(\"n\")];\n"
                 "            tensor<fp32, [2]> twice = add(x = d, y = d)[name = string(\"t\")];\n"
                 "        } -> (next, twice);",
                 "i, acc"),
         {{"n", {1}, MultiArrayDataType::float32, {3}}, {"x", {2}, MultiArrayDataType::float32, {0.5f, -1}}}, {"i", "acc"}},
        {"states",
         program("tensor<fp16, [1, 3]> x, state<tensor<fp16, [1, 3]>> acc",
                 "        tensor<fp16, [1, 3]> old = read_state(input = acc)[name = string(\"old\")];\n"
                 "        tensor<fp16, [1, 3]> sum = add(x = old, y = x)[name = string(\"sum\")];\n"
                 "        write_state(data = sum, input = acc)[name = string(\"w\")];\n"
                 "        tensor<fp16, [1, 3]> now = read_state(input = acc)[name = string(\"now\")];",
                 "now"),
         {{"x", {1, 3}, MultiArrayDataType::float16, {0.25f, 1, -3}}}, {"now"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index within cases gives each case a distinct name, Case0 to Case4, for both
        // its compiled folder and its package.
        const std::string name = "Case" + std::to_string(&c - cases.data());
        const fs::path compiled = writeModel(root.path(), name, c.text, &blobs);
        // Every package gets a weight copy, even when its program reads no blob.
        const fs::path package = writePackage(root.path(), name, modelOf(c.text), root.path() / "weight.bin");
        auto fromText = Model::load(compiled);
        // The package loads with LoadOptions{true} and must report the mlprogram backend.
        auto fromPackage = Model::load(package, {}, LoadOptions{true});
        EXPECT_EQ(fromPackage->backendName(), "mlprogram");
        // Three rounds cover the changing inputs and, for the stateful case, the state carried
        // from one prediction to the next.
        const auto expected = predictAll(*fromText, c, 3);
        EXPECT_EQ(predictAll(*fromPackage, c, 3), expected);
        // The package's own compiled folder loads as it is.
        const fs::path again = compileModel(package, root.path() / "out");
        EXPECT_TRUE(fs::is_regular_file(again / "model.mil"));
        EXPECT_TRUE(fs::is_regular_file(again / "coremldata.bin"));
        EXPECT_EQ(predictAll(*Model::load(again), c, 3), expected);
    }
}

TEST(MLProgramPackage, TheDescriptionOfThePackageReachesTheLoadedModel) {
    TempFolder root;
    // The ? in the text's x corresponds to the 0 passed to arrayFeature, which gets the range
    // 1...256.
    proto::Model m = modelOf(program("tensor<fp16, [1, ?, 4]> x, tensor<fp16, [2]> bias", "        tensor<fp16, [1, ?, 4]> y = relu(x = x)[name = string(\"y\")];", "y"));
    auto* d = m.mutable_description();
    *d->add_input() = arrayFeature("x", DType::fp16, {1, 0, 4}, 256);
    // bias has no flexible dimension, so it gets no shape range; it is marked optional afterwards,
    // on its own feature type.
    proto::FeatureDescription bias = arrayFeature("bias", DType::fp16, {2});
    bias.mutable_type()->set_isoptional(true);
    *d->add_input() = bias;
    *d->add_output() = arrayFeature("y", DType::fp16, {1, 0, 4});
    d->mutable_metadata()->set_author("Voxelle tests");
    d->mutable_metadata()->set_versionstring("2.1");
    (*d->mutable_metadata()->mutable_userdefined())["com.github.apple.coremltools.version"] = "8.1";
    // The package is written without a weight file and then compiled; the description is checked
    // through the loaded model and in metadata.json.
    const fs::path compiled = compileModel(writePackage(root.path(), "Described", m), root.path() / "out");
    auto model = Model::load(compiled);
    const ModelDescription& desc = model->description();
    EXPECT_EQ(desc.metadata.author, "Voxelle tests");
    EXPECT_EQ(desc.metadata.version, "2.1");
    EXPECT_EQ(desc.metadata.creatorDefined.at("com.github.apple.coremltools.version"), "8.1");
    // Stops the test before indexing if the input count differs.
    ASSERT_EQ(desc.inputs.size(), 2u);
    EXPECT_FALSE(desc.inputs[0].isOptional);
    EXPECT_TRUE(desc.inputs[1].isOptional);
    std::ifstream in(compiled / "metadata.json");
    std::stringstream json;
    json << in.rdbuf();
    // The expected range string is the one arrayFeature builds from {1, 0, 4} with upper 256.
    EXPECT_THAT(json.str(), HasSubstr("\"shapeRange\": \"[[1,1],[1,256],[4,4]]\""));
    EXPECT_THAT(json.str(), HasSubstr("\"dataType\": \"Float16\""));
}

TEST(MLProgramPackage, ManifestVersionsAndBrokenPackagesFailClearly) {
    TempFolder root;
    const proto::Model good = modelOf(program("tensor<fp32, [2]> x", "        tensor<fp32, [2]> y = relu(x = x)[name = string(\"y\")];", "y"));
    struct Version {
        const char* version;
        bool accepted;
    };
    // Only 1.0.0, 0.0.0 and 0.2.7 are accepted here. Any higher patch, minor or major version, a
    // wrong number of components, a sign, a non-digit or an empty string must be refused.
    for (const Version& v : {Version{"1.0.0", true}, Version{"0.0.0", true}, Version{"0.2.7", true}, Version{"1.0.1", false}, Version{"1.1.0", false},
                             Version{"2.0.0", false}, Version{"1.0", false}, Version{"1.0.0.0", false}, Version{"-1.0.0", false}, Version{"1.x.0", false},
                             Version{"", false}}) {
        SCOPED_TRACE(v.version);
        // Hashing the version string gives each version its own package folder, which avoids
        // clashes on the weight-free writes.
        const fs::path package = writePackage(root.path(), "V" + std::to_string(std::hash<std::string>{}(v.version)), good, {}, v.version);
        if (v.accepted) {
            // Each accepted version compiles into its own folder under ok.
            EXPECT_NO_THROW(compilePackage(package, root.path() / "ok" / package.stem()));
        } else {
            try {
                // A refused version must throw ProgramError with exactly this message and must
                // also fail isProgramPackage.
                compilePackage(package, root.path() / "bad");
                ADD_FAILURE() << "accepted";
            } catch (const ProgramError& e) {
                EXPECT_EQ(std::string(e.what()), "Manifest.json has fileFormatVersion \"" + std::string(v.version) + "\", which this reader does not accept");
            }
            EXPECT_FALSE(isProgramPackage(package));
        }
    }

    // Not an ML Program, not a model at all, a program that does not read back, and a
    // manifest that points outside the package.
    proto::Model other;
    // A model with specification version 4 and no ML Program fails isProgramPackage, and
    // compileModel reports ModelError of kind noBackend instead of a ProgramError.
    other.set_specificationversion(4);
    const fs::path notProgram = writePackage(root.path(), "Other", other);
    EXPECT_FALSE(isProgramPackage(notProgram));
    try {
        (void)compileModel(notProgram, root.path() / "out");
        ADD_FAILURE() << "compiled";
    } catch (const ModelError& e) {
        EXPECT_EQ(e.kind(), ModelError::Kind::noBackend);
    }
    const fs::path garbage = writePackage(root.path(), "Garbage", good);
    // Overwriting model.mlmodel with bytes that do not parse as the protobuf must make
    // compilePackage throw ProgramError.
    std::ofstream(garbage / "Data" / "com.apple.CoreML" / "model.mlmodel", std::ios::binary) << "\xff\xff\xff garbage";
    EXPECT_THROW(compilePackage(garbage, root.path() / "g"), ProgramError);
    proto::Model badName = good;
    (*badName.mutable_mlprogram()->mutable_functions())["main"].mutable_inputs(0)->set_name("not a name");
    try {
        compilePackage(writePackage(root.path(), "BadName", badName), root.path() / "b");
        ADD_FAILURE() << "compiled";
    } catch (const ProgramError& e) {
        EXPECT_STREQ(e.what(), "the name 'not a name' cannot be written in a program's text");
    }
    const fs::path outside = writePackage(root.path(), "Outside", good);
    // The replacement manifest's root item path climbs out of the package with ../../, which
    // packageModelFile must refuse with this message.
    std::ofstream(outside / "Manifest.json") << "{\"fileFormatVersion\": \"1.0.0\", \"itemInfoEntries\": {\"A\": {\"path\": \"../../x.mlmodel\"}}, "
                                                "\"rootModelIdentifier\": \"A\"}";
    try {
        (void)packageModelFile(outside);
        ADD_FAILURE() << "accepted";
    } catch (const ProgramError& e) {
        EXPECT_STREQ(e.what(), "the root model item's path is not inside the package");
    }
}

}  // namespace
}  // namespace platform::ml::mlprogram
