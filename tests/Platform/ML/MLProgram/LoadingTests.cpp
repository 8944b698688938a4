// Loading compiled ML Programs: the text in both scalar styles, weights, descriptions,
// functions, and every kind of bad input failing with a clear error.
#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/MLProgram/Program.h"
#include "Platform/ML/MLProgram/Weights.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/ModelBackend.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"
#include "tests/Platform/ML/MLProgram/ProgramHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

namespace platform::ml::mlprogram {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using ::testing::HasSubstr;

// Example 1 of the format notes: style A, an fp16 linear layer with its weight in a
// blob, fp32 features cast at the boundaries.
const char* kStyleA = R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremlc-version", "0"}})]
{
    func main<ios16>(tensor<fp32, [1, 4]> feats) {
            tensor<string, []> to16 = const()[name = tensor<string, []>("to16"), val = tensor<string, []>("fp16")];
            tensor<fp16, [1, 4]> f16 = cast(dtype = to16, x = feats)[name = tensor<string, []>("cast_0")];
            tensor<fp16, [3, 4]> w = const()[name = tensor<string, []>("w"), val = tensor<fp16, [3, 4]>(BLOBFILE(path = tensor<string, []>("@model_path/weights/weight.bin"), offset = tensor<uint64, []>(64)))];
            tensor<fp16, [3]> b = const()[name = tensor<string, []>("b"), val = tensor<fp16, [3]>([0x1p-1, 0x0p+0, -0x1p+0])];
            tensor<fp16, [1, 3]> y16 = linear(bias = b, weight = w, x = f16)[name = tensor<string, []>("lin")];
            tensor<string, []> to32 = const()[name = tensor<string, []>("to32"), val = tensor<string, []>("fp32")];
            tensor<fp32, [1, 3]> logits = cast(dtype = to32, x = y16)[name = tensor<string, []>("cast_1")];
        } -> (logits);
}
)";

// Twelve values forming the 3×4 weight of the linear layer in row-major order, so row j holds the
// weights for output j. They are stored as halves, and some, such as 0.1, -0.3 and 0.7, are not
// exact in fp16, so the expected results below round them with toHalf just as the loader does.
const std::vector<float> kWeights = {0.5f, -1.25f, 2.0f, 0.1f, 1.0f, 1.0f, -0.3f, 0.7f, -2.0f, 0.25f, 0.125f, 3.0f};

TEST(MLProgramLoading, AStyleAProgramLoadsThroughTheModelLayerAndComputesInHalves) {
    TempFolder root;
    BlobWriter weights;
    // The first record written by a BlobWriter lands at offset 64, which is the offset that
    // kStyleA's BLOBFILE names for w. If the writer placed it elsewhere, the const would read the
    // wrong bytes.
    ASSERT_EQ(weights.addHalves(kWeights), 64u);
    const std::string metadata = R"([{"author": "Voxelle tests", "license": "MIT", "shortDescription": "a linear layer",
        "userDefinedMetadata": {"com.github.apple.coremltools.version": "8.1"}}])";
    // writeModel receives the text, the weight blob and the metadata.json contents. The
    // description checks that follow read back author, license, shortDescription and
    // userDefinedMetadata from that JSON.
    const fs::path folder = writeModel(root.path(), "Linear", kStyleA, &weights, metadata);

    auto model = Model::load(folder);
    EXPECT_EQ(model->backendName(), "mlprogram");
    const ModelDescription& d = model->description();
    ASSERT_EQ(d.inputs.size(), 1u);
    EXPECT_EQ(d.inputs[0].name, "feats");
    // The description takes its input shape and element type from the function signature. Here
    // that is fp32 [1, 4], even though the body computes in fp16.
    EXPECT_EQ(d.inputs[0].multiArrayConstraint->shape, (std::vector<std::int64_t>{1, 4}));
    EXPECT_EQ(d.inputs[0].multiArrayConstraint->dataType, MultiArrayDataType::float32);
    ASSERT_EQ(d.outputs.size(), 1u);
    EXPECT_EQ(d.outputs[0].name, "logits");
    EXPECT_EQ(d.outputs[0].multiArrayConstraint->shape, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(d.metadata.author, "Voxelle tests");
    EXPECT_EQ(d.metadata.license, "MIT");
    EXPECT_EQ(d.metadata.description, "a linear layer");
    EXPECT_EQ(d.metadata.creatorDefined.at("com.github.apple.coremltools.version"), "8.1");

    // The folder is not needed after loading.
    fs::remove_all(folder);

    const std::vector<float> x = {0.3f, -1.7f, 2.2f, 0.05f};
    // The feature stays fp32 to match the declared input. The program's own cast_0 is what narrows
    // it to fp16.
    MultiArray feats({1, 4}, MultiArrayDataType::float32);
    feats.assign(std::span<const float>(x));
    const auto out = model->prediction(DictionaryFeatureProvider({{"feats", FeatureValue(feats)}}));
    const MultiArray logits = arrayOf(out, "logits");
    ASSERT_EQ(logits.shape(), (Shape{1, 3}));
    EXPECT_EQ(logits.dataType(), MultiArrayDataType::float32);
    const float bias[3] = {0.5f, 0.0f, -1.0f};
    for (std::size_t j = 0; j < 3; ++j) {
        float sum = 0;
        // Mirrors the program: both operands are rounded to half, as cast_0 and the fp16 const do,
        // and the products are summed in float. For j = 0 this gives about 0.15 + 2.125 + 4.4 +
        // 0.005 before rounding.
        for (std::size_t k = 0; k < 4; ++k) sum += toHalf(x[k]) * toHalf(kWeights[j * 4 + k]);
        // The bias is added and the total is rounded once to half, matching y16, before cast_1
        // widens it back to fp32.
        EXPECT_NEAR(logits.value(j), toHalf(sum + bias[j]), 1e-6) << j;
        // The fp32 output must already be a half value. A result that skipped the fp16 step would
        // hold bits that toHalf changes.
        EXPECT_EQ(static_cast<float>(logits.value(j)), toHalf(static_cast<float>(logits.value(j)))) << "rounded to a half";
    }
}

// Example 2: style B, a flexible time axis, a multi-result op and a list argument.
const char* kFlexible = R"(program(1.3)
[buildInfo = dict<string, string>({{"coremltools-version", "0"}})]
{
    func main<ios18>(tensor<fp16, [1, 4, ?]> mel) {
            int32 ax = const()[name = string("ax"), val = int32(1)];
            tensor<int32, [2]> sizes = const()[name = string("sizes"), val = tensor<int32, [2]>([2, 2])];
            tensor<fp16, [1, 2, ?]> lo, tensor<fp16, [1, 2, ?]> hi = split(axis = ax, split_sizes = sizes, x = mel)[name = string("sp")];
            tensor<fp16, [1, 2, ?]> g = sigmoid(x = hi)[name = string("g")];
            tensor<fp16, [1, 2, ?]> glu = mul(x = lo, y = g)[name = string("glu")];
            bool il = const()[name = string("il"), val = bool(false)];
            tensor<fp16, [1, 4, ?]> both = concat(axis = ax, interleave = il, values = (glu, lo))[name = string("cat")];
        } -> (both, glu);
}
)";

TEST(MLProgramLoading, FlexibleDimensionsArePlannedOncePerShape) {
    TempFolder root;
    auto program = Program::fromText(kFlexible, root.path());
    // With a ? dimension no plan can be built at load time. The count only grows as run sees new
    // concrete shapes.
    EXPECT_EQ(program->planCount(), 0u) << "a flexible input is planned at its first run";
    const auto& sig = program->signature();
    ASSERT_EQ(sig.inputs.size(), 1u);
    // Each ? in the signature is stored as -1, while the fixed dimensions keep their values.
    EXPECT_EQ(sig.inputs[0].type.dims, (Dims{1, 4, -1}));
    ASSERT_EQ(sig.outputs.size(), 2u);
    EXPECT_EQ(sig.outputs[0].name, "both");
    EXPECT_EQ(sig.outputs[1].name, "glu");

    for (std::size_t t : {3u, 5u, 3u}) {
        const auto x = sequence(4 * t, static_cast<unsigned>(t), true);
        // The input is built as fp16 to match the mel declaration, with a time axis of t frames.
        const auto out = program->run({{"mel", floats({1, 4, t}, x, DType::fp16)}});
        const Tensor& both = out.at("both");
        ASSERT_EQ(both.shape, (Shape{1, 4, t}));
        EXPECT_EQ(both.dtype, DType::fp16);
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t i = 0; i < t; ++i) {
                // The [1, 4, t] tensor is row-major, so channel c starts at c * t. split along
                // axis 1 with sizes [2, 2] gives lo channels 0–1 and hi channels 2–3.
                const float lo = x[c * t + i], hi = x[(c + 2) * t + i];
                // The sigmoid result is rounded to half because g is an fp16 variable. The product
                // on the next line is rounded again, as the mul op's output is fp16 too.
                const float g = toHalf(1.0f / (1.0f + std::exp(-hi)));
                // concat puts glu before lo along axis 1, so channels 0–1 of both hold glu.
                EXPECT_EQ(both.f()[c * t + i], toHalf(lo * g));
                // Channels 2–3 of both are lo copied through concat unchanged, so exact equality
                // is expected.
                EXPECT_EQ(both.f()[(c + 2) * t + i], lo);
            }
    }
    EXPECT_EQ(program->planCount(), 2u);
}

// Example 5: the compiler's flexible-shape function attribute is read past.
TEST(MLProgramLoading, FunctionAttributesAreSkipped) {
    // The attribute block after the parameter list, with nested tuple, dict and list types, must
    // be parsed past without being used. The body is a plain relu.
    const char* text = R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremlc-version", "0"}})]
{
    func main<ios16>(tensor<fp16, [1, ?, 8]> x) [FlexibleShapeInformation = tuple<tuple<tensor<string, []>, dict<tensor<string, []>, tensor<int32, [?]>>>, tuple<tensor<string, []>, dict<tensor<string, []>, list<tensor<int32, [2]>, ?>>>>((("DefaultShapes", {{"x", [1, 1, 8]}}), ("RangeDims", {{"x", [[1, 1], [1, 256], [8, 8]]}})))] {
            tensor<fp16, [1, ?, 8]> y = relu(x = x)[name = tensor<string, []>("y")];
        } -> (y);
}
)";
    TempFolder root;
    auto program = Program::fromText(text, root.path());
    std::vector<float> x(16);
    // The values run from -8 to 7, so relu has to zero the first half and keep the second half.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i) - 8.0f;
    // A middle dimension of 2 is one concrete size for the ? in [1, ?, 8].
    const auto out = program->run({{"x", floats({1, 2, 8}, x, DType::fp16)}});
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(out.at("y").f()[i], std::max(x[i], 0.0f));
}

TEST(MLProgramLoading, LiteralSpellingsOfBothStylesGiveTheSameValues) {
    // Hex and decimal floats, inf/nan, nested brackets and typed items, comments, a
    // bare scalar for a one-element tensor, and rounding of fp16 literals.
    const std::string body = R"(
            tensor<fp32, [2, 3]> a = const()[name = string("a"), val = tensor<fp32, [2, 3]>([[0x1p+0, -0x1.8p+1, 0.125], [1e-1, inf, -inf]])];  // nested
            tensor<fp16, [2]> h = const()[name = string("h"), val = tensor<fp16, [2]>([fp16(0x1.5p-17), 1e-5])];  # decimal rounds to the same half
            tensor<fp16, [2]> tie = const()[name = string("tie"), val = tensor<fp16, [2]>([0x1.005ffffffffp+0, 0x1.006p+0])];  // just below a tie, and the tie
            tensor<fp32, [1]> one = const()[name = string("one"), val = tensor<fp32, [1]>(0x1.4p+3)];
            tensor<fp32, [2, 3]> y = add(x = a, y = one)[name = string("y")];
            tensor<fp16, [2]> z = identity(x = h)[name = string("z")];
            tensor<fp16, [2]> t = identity(x = tie)[name = string("t")];)";
    TempFolder root;
    // With empty inputs, the helper builds a function with no parameters that returns y, z and t,
    // so run takes an empty map.
    auto program = Program::fromText(testing::program("", body, "y, z, t"), root.path());
    const auto out = program->run({});
    const std::vector<float> y = valuesOf(out.at("y"));
    // one is 0x1.4p+3 = 1.25 × 8 = 10, and the bare scalar inside tensor<fp32, [1]> broadcasts
    // over a. The first element is therefore 0x1p+0 + 10 = 11, and the next is -0x1.8p+1 (-3) + 10
    // = 7.
    EXPECT_EQ(y[0], 11.0f);
    EXPECT_EQ(y[1], 7.0f);
    EXPECT_EQ(y[2], 10.125f);
    // 1e-1 is parsed as the fp32 nearest to 0.1 and then added in fp32. The expected value repeats
    // that float arithmetic instead of writing 10.1.
    EXPECT_EQ(y[3], 0.1f + 10.0f);
    // inf and -inf stay infinite after adding 10.
    EXPECT_EQ(y[4], INFINITY);
    EXPECT_EQ(y[5], -INFINITY);
    // 0x1.5p-17 is an fp16 subnormal, 168 steps of 2^-24. Decimal 1e-5 is about 167.77 of those
    // steps, so it rounds to the same half.
    EXPECT_EQ(valuesOf(out.at("z")), (std::vector<float>{0x1.5p-17f, 0x1.5p-17f}));
    // In fp16's 10 fraction bits, 0x1.006 is exactly halfway between 0x1.004 and 0x1.008, and ties
    // go to the even neighbour, 0x1.008. 0x1.005ffffffff lies just below the tie and must go down
    // to 0x1.004. Rounding first to fp32 would carry it up to 0x1.006, and the tie would then send
    // it to 0x1.008.
    EXPECT_EQ(valuesOf(out.at("t")), (std::vector<float>{0x1.004p+0f, 0x1.008p+0f})) << "rounded once, to the nearest half";
}

TEST(MLProgramLoading, FunctionsAreChosenByConfigurationOrMetadata) {
    // Example 4: two ios17 functions in one style-B file sharing a palettised weight.
    TempFolder root;
    BlobWriter weights;
    std::vector<int> indices(256);
    // A 16×16 table of 4-bit palette indices. Row j, column k is at j * 16 + k, and every value
    // lies in 0–15.
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<int>((i * 7) % 16);
    std::vector<unsigned char> packed(128);
    // Two indices go into each byte, the even one in the low nibble, so 256 indices fill 128
    // bytes.
    for (std::size_t i = 0; i < 128; ++i) packed[i] = static_cast<unsigned char>(indices[2 * i] | (indices[2 * i + 1] << 4));
    // The packed indices become the first record at offset 64, and the halves of the palette
    // follow at 256. Both match the offsets in fn's two BLOBFILEs.
    ASSERT_EQ(weights.add(3, packed), 64u);
    std::vector<float> lut(16);
    // The palette runs from -2 to 1.75 in steps of 0.25, and every entry is exact in fp16.
    for (std::size_t i = 0; i < 16; ++i) lut[i] = static_cast<float>(i) * 0.25f - 2.0f;
    ASSERT_EQ(weights.addHalves(lut), 256u);
    // One function body with the row count left as N. It is instantiated as main and prefill so
    // that both share the same weight records.
    const std::string fn = R"((tensor<fp16, [N, 16]> x) {
            tensor<fp16, [16, 16]> w = constexpr_lut_to_dense()[indices = tensor<uint8, [128]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64))), lut = tensor<fp16, [16]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(256))), name = string("w"), shape = tensor<uint32, [2]>([16, 16])];
            tensor<fp16, [N, 16]> y = matmul(transpose_x = bool(false), transpose_y = bool(true), x = x, y = w)[name = string("y")];
        } -> (y);
)";
    auto withRows = [&](const char* rows) {
        std::string s = fn;
        // Only the N of each "N," is replaced, and the search restarts after each replacement.
        // That covers the parameter type and the result type.
        for (std::size_t at; (at = s.find("N,")) != std::string::npos;) s.replace(at, 1, rows);
        return s;
    };
    // The configuration below picks a function by name, and main is used when nothing else is
    // named.
    const std::string text = "program(1.3)\n{\n    func main<ios17>" + withRows("1") + "    func prefill<ios17>" + withRows("4") + "}\n";
    const fs::path folder = writeModel(root.path(), "Multi", text, &weights);

    // Without a configured name or a defaultFunctionName in metadata, main's [1, 16] input is
    // described.
    EXPECT_EQ(Model::load(folder)->description().inputs[0].multiArrayConstraint->shape, (std::vector<std::int64_t>{1, 16}));
    ModelConfiguration prefill;
    prefill.functionName = "prefill";
    auto model = Model::load(folder, prefill);
    EXPECT_EQ(model->description().inputs[0].multiArrayConstraint->shape, (std::vector<std::int64_t>{4, 16}));
    // The input is fp16 here, unlike kStyleA, so the description reports float16.
    EXPECT_EQ(model->description().inputs[0].multiArrayConstraint->dataType, MultiArrayDataType::float16);

    MultiArray x({4, 16}, MultiArrayDataType::float16);
    const auto xs = sequence(64, 3, true);
    x.assign(std::span<const float>(xs));
    const MultiArray y = arrayOf(model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(x)}})), "y");
    ASSERT_EQ(y.dataType(), MultiArrayDataType::float16);
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t j = 0; j < 16; ++j) {
            float sum = 0;
            // transpose_y makes this x × wᵀ, so output column j uses row j of w. That row is
            // rebuilt by looking up each index in the palette.
            for (std::size_t k = 0; k < 16; ++k) sum += xs[r * 16 + k] * lut[static_cast<std::size_t>(indices[j * 16 + k])];
            // The tolerance is relative, 2e-3 of the sum when the sum exceeds 1, because the
            // program computes in fp16 while the reference sums in float.
            EXPECT_NEAR(y.value({r, j}), toHalf(sum), 2e-3 * std::max(1.0f, std::fabs(sum))) << r << "," << j;
        }

    // metadata.json's default function is used when the configuration names none.
    std::ofstream(folder / "metadata.json") << R"([{"defaultFunctionName": "prefill"}])";
    EXPECT_EQ(Model::load(folder)->description().inputs[0].multiArrayConstraint->shape, (std::vector<std::int64_t>{4, 16}));

    ModelConfiguration missing;
    missing.functionName = "decode";
    // An unknown function name is a functionNotFound error, not corruptModel. The message names
    // the requested function.
    try {
        Model::load(folder, missing);
        ADD_FAILURE() << "loaded a function that does not exist";
    } catch (const ModelError& e) {
        EXPECT_EQ(e.kind(), ModelError::Kind::functionNotFound);
        EXPECT_EQ(std::string(e.what()), "Model has no function named: decode");
    }
}

TEST(MLProgramLoading, TheWorkedBlobExampleReadsByteForByte) {
    TempFolder root;
    BlobWriter w;
    // Three halves go to the first record at 64, and the int4 record follows at 192.
    ASSERT_EQ(w.addHalves({1.0f, 2.0f, -0.5f}), 64u);
    // Element type code 8 is the same code given for int4 in the sub-byte table below. Five 4-bit
    // values take 20 bits, so 3 bytes.
    ASSERT_EQ(w.addPacked(8, 4, {-8, 7, 0, 3, -1}), 192u);
    const auto bytes = w.bytes();
    // The data of the int4 record starts at 0x100 = 256, and its 3 bytes end the file at 0x103.
    ASSERT_EQ(bytes.size(), 0x103u);
    // The low nibble comes first: -8 is 0x8 and 7 is 0x7, giving 0x78. Then 0 and 3 give 0x30, and
    // -1 (0xf) with a zero pad nibble gives 0x0f.
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 0x100, bytes.end()), (std::vector<unsigned char>{0x78, 0x30, 0x0f}));
    // 0xd8 is 216, which is 24 bytes into the record that starts at 192.
    EXPECT_EQ(bytes[0xd8], 4) << "padding bits of the int4 blob";
    w.write(root.path() / "weight.bin");

    // read takes the record offset, the element type and the shape, and returns a tensor whose
    // elements are checked by value.
    WeightFile file(root.path() / "weight.bin");
    EXPECT_EQ(valuesOf(file.read(64, DType::fp16, {3})), (std::vector<float>{1.0f, 2.0f, -0.5f}));
    EXPECT_EQ(intsOf(file.read(192, DType::int4, {5})), (std::vector<std::int32_t>{-8, 7, 0, 3, -1}));
}

TEST(MLProgramLoading, SubByteTypesUnpackLowBitsFirstAcrossByteBoundaries) {
    struct Case {
        DType type;
        std::uint32_t code;
        int bits;
        std::vector<int> values;
        std::vector<std::int32_t> expected;
    };
    // Each case gives the stored type code and bit width, with values that exercise the extremes
    // of each type.
    const std::vector<Case> cases = {
        {DType::uint1, 9, 1, {1, 0, 1, 1, 0, 0, 0, 1, 1, 0}, {1, 0, 1, 1, 0, 0, 0, 1, 1, 0}},
        {DType::uint2, 10, 2, {3, 0, 2, 1, 1}, {3, 0, 2, 1, 1}},
        {DType::uint3, 12, 3, {7, 1, 5, 2, 6, 0, 3}, {7, 1, 5, 2, 6, 0, 3}},  // elements 2 and 5 straddle bytes
        {DType::uint4, 11, 4, {15, 0, 9}, {15, 0, 9}},
        {DType::int4, 8, 4, {-1, 7, -8, 1}, {-1, 7, -8, 1}},
        {DType::uint6, 13, 6, {63, 1, 42, 17, 5}, {63, 1, 42, 17, 5}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh folder and writer, so the single record's offset comes from
        // addPacked and is used as is.
        TempFolder root;
        BlobWriter w;
        const auto offset = w.addPacked(c.code, c.bits, c.values);
        w.write(root.path() / "weight.bin");
        WeightFile file(root.path() / "weight.bin");
        EXPECT_EQ(intsOf(file.read(offset, c.type, {c.values.size()})), c.expected) << dtypeName(c.type);
    }
}

// Every malformed folder fails to load with a ModelError naming what is wrong.
TEST(MLProgramLoading, BadProgramsAndWeightsFailWithAClearError) {
    const std::string useBlob = R"(
            tensor<fp32, [4]> w = const()[name = string("w"), val = tensor<fp32, [4]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
            tensor<fp32, [4]> y = add(x = x, y = w)[name = string("y")];)";
    const std::string goodText = program("tensor<fp32, [4]> x", useBlob, "y");
    // A fresh, well-formed blob with a single fp32 record at 64 that holds 1, 2, 3, 4. Each case
    // patches or trims its own copy.
    auto goodWeights = [] {
        BlobWriter w;
        w.addFloats({1, 2, 3, 4});
        return w.bytes();
    };
    // Overwrites bytes starting at the given offset in a copy of the good blob. The offset must
    // leave room for all of with.
    auto patched = [&](std::size_t at, std::vector<unsigned char> with) {
        auto b = goodWeights();
        std::copy(with.begin(), with.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    // Copies the integer in the machine's byte order, the same order that memcpy-based readers
    // would see.
    auto u64 = [](std::uint64_t v) {
        std::vector<unsigned char> out(8);
        std::memcpy(out.data(), &v, 8);
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::vector<unsigned char>> weights;
        std::string message;
    };
    // The patches target byte 4 of the file header and bytes at 64, 64+4, 64+8 and 64+16 of the
    // record. The expected messages show these are read as storage version, sentinel, element
    // type, data size and data offset. A size of 12 bytes is 3 fp32 elements against the declared
    // 4. A size close to 2^64 must still come out as past the end.
    const std::vector<Case> cases = {
        {"truncated header", goodText, std::vector<unsigned char>(40, 0), "weight.bin is too short for its header (40 bytes)"},
        {"truncated data", goodText, [&] { auto b = goodWeights(); b.resize(b.size() - 3); return b; }(), "data lies past the end of the file"},
        {"garbage", goodText, std::vector<unsigned char>(300, 0xAB), "has storage version"},
        {"old version", goodText, patched(4, {1, 0, 0, 0}), "has storage version 1, expected 2"},
        {"wrong sentinel", goodText, patched(64, {0xEF, 0xBE, 0xAD, 0xDD}), "weight.bin at offset 64: wrong sentinel"},
        {"data offset past end", goodText, patched(64 + 16, u64(1u << 20)), "data lies past the end of the file"},
        {"size past end", goodText, patched(64 + 8, u64(~0ull - 4)), "data lies past the end of the file"},
        {"element count", goodText, patched(64 + 8, u64(12)), "holds 3 elements, the program declares 4 for shape [4]"},
        {"element type", goodText, patched(64 + 4, {1, 0, 0, 0}), "stored element type code 1 is not fp32"},
        {"record past end", program("tensor<fp32, [4]> x", std::string(useBlob).replace(useBlob.find("uint64(64)"), 10, "uint64(4096)"), "y"), goodWeights(), "record lies past the end of the file"},
        {"missing weights", goodText, std::nullopt, "cannot open"},
        {"syntax", program("tensor<fp32, [4]> x", "\n            tensor<fp32, [4]> y = relu(x = x)[name = string(\"y\")]", "y"), std::nullopt,
         "syntax error at line 6, column 5: expected ';', found '}'"},
        {"unknown type", program("tensor<fp23, [4]> x", "", "x"), std::nullopt, "syntax error at line 3, column 29: unknown type 'fp23'"},
        {"unterminated string", "program(1.3)\n{\n func main<ios18>() {\n  string s = const()[val = string(\"abc)];\n } -> ();\n}\n", std::nullopt,
         "syntax error at line 4, column 35: string not closed on its line"},
        {"bad number", program("tensor<fp32, [4]> x", "\n  tensor<fp32, [4]> y = mul(x = x, y = fp32(0x1.2.3p+1))[name = string(\"y\")];", "y"), std::nullopt,
         "syntax error at line 5, column 45: invalid number '0x1.2.3p+1'"},
        {"unknown op", program("tensor<fp32, [4]> x", "\n  tensor<fp32, [4]> y = frobnicate(x = x)[name = string(\"y\")];", "y"), std::nullopt,
         "unknown op 'frobnicate' in function 'main' at line 5"},
        {"undefined variable", program("tensor<fp32, [4]> x", "\n  tensor<fp32, [4]> y = relu(x = q)[name = string(\"y\")];", "y"), std::nullopt,
         "undefined variable 'q' used by op 'relu' in function 'main' at line 5"},
        {"cycle", program("tensor<fp32, [4]> x", "\n  tensor<fp32, [4]> a = add(x = x, y = b)[name = string(\"a\")];\n  tensor<fp32, [4]> b = relu(x = a)[name = string(\"b\")];", "b"),
         std::nullopt, "cycle through op 'add' in function 'main' at line 5"},
        {"defined twice", program("tensor<fp32, [4]> x", "\n  tensor<fp32, [4]> x = relu(x = x)[name = string(\"y\")];", "x"), std::nullopt,
         "variable 'x' is defined twice in function 'main' at line 5"},
        {"declared shape", program("tensor<fp32, [4]> x", "\n  tensor<fp32, [5]> y = relu(x = x)[name = string(\"y\")];", "y"), std::nullopt,
         "op 'relu' in function 'main' at line 5: result 'y' is tensor<fp32, [4]>, the program declares tensor<fp32, [5]>"},
        {"op of a later opset", program("tensor<fp32, [4]> x", "\n  tensor<fp32, [4]> y = read_state(input = x)[name = string(\"y\")];", "y", "ios17"), std::nullopt,
         "op 'read_state' needs opset ios18 in function 'main' at line 5"},
        {"undefined result", program("tensor<fp32, [4]> x", "", "nothing"), std::nullopt, "undefined variable 'nothing' returned by function 'main'"},
        {"literal size", program("", "\n  tensor<fp32, [3]> c = const()[name = string(\"c\"), val = tensor<fp32, [3]>([1, 2])];", "c"), std::nullopt,
         "a value holds 2 elements, its type [3] needs 3 in function 'main' at line 5"},
        {"weights outside", program("", "\n  tensor<fp32, [4]> c = const()[val = tensor<fp32, [4]>(BLOBFILE(path = string(\"@model_path/../weight.bin\"), offset = uint64(64)))];", "c"),
         std::nullopt, "weight path '@model_path/../weight.bin' is not inside the model folder"},
    };
    // The folder is written by hand so that each file can be malformed or missing on its own.
    // weight.bin is written only when a case has bytes, so nullopt checks the "cannot open" path.
    for (const auto& c : cases) {
        TempFolder root;
        const fs::path folder = root.path() / "Bad.mlmodelc";
        fs::create_directories(folder / "weights");
        std::ofstream(folder / "model.mil") << c.text;
        std::ofstream(folder / "coremldata.bin") << "compiled";
        if (c.weights)
            std::ofstream(folder / "weights" / "weight.bin", std::ios::binary)
                .write(reinterpret_cast<const char*>(c.weights->data()), static_cast<std::streamsize>(c.weights->size()));
        try {
            Model::load(folder);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const ModelError& e) {
            // Every text, graph and weight fault shares the corruptModel kind, and only the
            // message tells them apart.
            EXPECT_EQ(e.kind(), ModelError::Kind::corruptModel) << c.name;
            EXPECT_THAT(std::string(e.what()), HasSubstr(c.message)) << c.name;
            // The message is prefixed with the folder's name, Bad.mlmodelc.
            EXPECT_THAT(std::string(e.what()), ::testing::StartsWith("Model data is unreadable: Bad.mlmodelc: ")) << c.name;
        }
    }
}

TEST(MLProgramLoading, PredictionInputsOfTheWrongShapeOrTypeAreRejected) {
    TempFolder root;
    // No weights or metadata are given, and the only input is fp16 with a flexible second
    // dimension.
    const fs::path folder = writeModel(root.path(), "Relu", program("tensor<fp16, [2, ?]> x", "\n  tensor<fp16, [2, ?]> y = relu(x = x)[name = string(\"y\")];", "y"));
    auto model = Model::load(folder);
    auto predictWith = [&](MultiArray a) { return model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(a)}})); };
    // A float32 array is accepted for the fp16 input, and [2, 3] fits [2, ?], so the output shape
    // follows the input.
    EXPECT_EQ(arrayOf(predictWith(MultiArray({2, 3}, MultiArrayDataType::float32)), "y").shape(), (Shape{2, 3}));
    // These shapes have a wrong fixed dimension, too few dimensions and too many dimensions. Each
    // must be named in the error with the declared [2, ?].
    for (const Shape& bad : {Shape{3, 3}, Shape{2}, Shape{1, 2, 3}}) {
        try {
            predictWith(MultiArray(bad, MultiArrayDataType::float16));
            ADD_FAILURE() << describeShape(bad);
        } catch (const ModelError& e) {
            EXPECT_EQ(e.kind(), ModelError::Kind::invalidInput);
            EXPECT_EQ(std::string(e.what()), "Invalid model input: x has shape " + describeShape(bad) + ", expected [2, ?]");
        }
    }
    // Straight to the interpreter: the wrong storage kind is refused as well.
    auto program = Program::load(folder);
    try {
        program->run({{"x", ints({2, 2}, {1, 2, 3, 4})}});
        ADD_FAILURE() << "ran on int32";
    } catch (const ProgramError& e) {
        EXPECT_EQ(e.kind(), ProgramError::Kind::invalidInput);
        EXPECT_EQ(std::string(e.what()), "input 'x' is int32, expected fp16");
    }
}

// int8 features are int8 arrays on both sides; an input of another element type is
// converted (saturating), and the program's own int8 cast saturates as well.
TEST(MLProgramLoading, Int8FeaturesTravelAsInt8Arrays) {
    const std::string body =
        "    tensor<fp32, [4]> qf = cast(dtype = string(\"fp32\"), x = q)[name = string(\"qf\")];\n"
        "    tensor<fp32, [4]> s = add(x = qf, y = x)[name = string(\"s\")];\n"
        "    tensor<int8, [4]> y = cast(dtype = string(\"int8\"), x = s)[name = string(\"y\")];";
    TempFolder root;
    // q is int8 and x is fp32. The outputs are y (int8) and qf, the widened q.
    auto model = Model::load(writeModel(root.path(), "Bytes", program("tensor<int8, [4]> q, tensor<fp32, [4]> x", body, "y, qf")));
    const ModelDescription& d = model->description();
    EXPECT_EQ(d.inputs[0].multiArrayConstraint->dataType, MultiArrayDataType::int8);
    EXPECT_EQ(d.outputs[0].multiArrayConstraint->dataType, MultiArrayDataType::int8);

    MultiArray q({4}, MultiArrayDataType::int8);
    q.assign(std::span<const std::int8_t>(std::vector<std::int8_t>{-128, -1, 0, 127}));
    MultiArray x({4}, MultiArrayDataType::float32);
    // The sums are -127.5, -201, 3.9 and 128. The cast drops fractions toward zero (-127.5 → -127,
    // 3.9 → 3) and saturates out-of-range values, so -201 becomes -128 and 128 becomes 127.
    x.assign({0.5f, -200.0f, 3.9f, 1.0f});
    auto out = model->prediction(DictionaryFeatureProvider({{"q", FeatureValue(q)}, {"x", FeatureValue(x)}}));
    // qf shows the int8 input reached the program unchanged, -128 and 127 included.
    EXPECT_EQ(arrayOf(out, "qf").toVector<float>(), (std::vector<float>{-128, -1, 0, 127}));
    const MultiArray y = arrayOf(out, "y");
    EXPECT_EQ(y.dataType(), MultiArrayDataType::int8);
    EXPECT_EQ(y.toVector<std::int8_t>(), (std::vector<std::int8_t>{-127, -128, 3, 127}));

    // An int32 input for the int8 feature is narrowed on the way in.
    MultiArray wide({4}, MultiArrayDataType::int32);
    // 1000 and -1000 fall outside int8 and must clamp to 127 and -128, while 5 and -5 pass
    // through.
    wide.assign({-1000, 5, -5, 1000});
    // With x zeroed, y equals the narrowed q, so the output shows the input conversion directly.
    x.fill(0);
    out = model->prediction(DictionaryFeatureProvider({{"q", FeatureValue(wide)}, {"x", FeatureValue(x)}}));
    EXPECT_EQ(arrayOf(out, "y").toVector<std::int8_t>(), (std::vector<std::int8_t>{-128, 5, -5, 127}));
}

TEST(MLProgramLoading, MetadataMarksOptionalInputsAndEnumeratedShapes) {
    const std::string body =
        "    tensor<fp32, [1, ?]> y = mul(x = x, y = s)[name = string(\"y\")];\n"
        "    tensor<fp32, []> total = reduce_sum(x = y)[name = string(\"total\")];";
    // inputSchema entries are matched to inputs by name. isOptional and enumeratedShapes are
    // strings, and the shapes are parsed as a JSON-style nested list.
    const std::string metadata = R"([{"inputSchema": [
        {"name": "x", "type": "MultiArray", "dataType": "Float32", "isOptional": "0", "enumeratedShapes": "[[1, 2], [1, 4]]"},
        {"name": "s", "type": "MultiArray", "dataType": "Float32", "isOptional": "1"}]}])";
    TempFolder root;
    auto model = Model::load(writeModel(root.path(), "Scale", program("tensor<fp32, [1, ?]> x, tensor<fp32, []> s", body, "y, total"), nullptr, metadata));
    const ModelDescription& d = model->description();
    ASSERT_EQ(d.inputs.size(), 2u);
    EXPECT_FALSE(d.inputs[0].isOptional);
    // The flexible dimension of [1, ?] is described as 0, and the allowed sizes come from
    // enumeratedShapes instead.
    EXPECT_EQ(d.inputs[0].multiArrayConstraint->shape, (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(d.inputs[0].multiArrayConstraint->enumeratedShapes, (std::vector<std::vector<std::int64_t>>{{1, 2}, {1, 4}}));
    EXPECT_TRUE(d.inputs[1].isOptional);
    EXPECT_EQ(d.inputs[1].multiArrayConstraint->shape, (std::vector<std::int64_t>{1})) << "a scalar is described as [1]";
    // total is the second output, and it is a scalar like s.
    EXPECT_EQ(d.outputs[1].multiArrayConstraint->shape, (std::vector<std::int64_t>{1}));

    MultiArray x({1, 4}, MultiArrayDataType::float32);
    x.assign({1.0f, 2.0f, 3.0f, 4.0f});
    // s is passed as a one-element [1] array, matching its described shape, for the program's
    // scalar input.
    MultiArray s({1}, MultiArrayDataType::float32);
    s.assign({0.5f});
    const auto out = model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(x)}, {"s", FeatureValue(s)}}));
    // y is x times 0.5, and the four values sum to 0.5 + 1 + 1.5 + 2 = 5 for total.
    EXPECT_EQ(arrayOf(out, "y").toVector<float>(), (std::vector<float>{0.5f, 1, 1.5f, 2}));
    EXPECT_EQ(arrayOf(out, "total").shape(), (Shape{1}));
    EXPECT_EQ(arrayOf(out, "total").value(0), 5.0);

    try {
        // [1, 3] fits [1, ?] but is not among the enumerated shapes, and the message lists every
        // allowed shape joined by "or".
        model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(MultiArray({1, 3}, MultiArrayDataType::float32))}, {"s", FeatureValue(s)}}));
        ADD_FAILURE() << "a shape that is not enumerated was accepted";
    } catch (const ModelError& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid model input: x has shape [1, 3], expected [1, 2] or [1, 4]");
    }
    // An optional input without a default value cannot be left out of this program.
    try {
        // s is marked optional in metadata, yet leaving it out still fails with a Missing model
        // input error naming s.
        model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(x)}}));
        ADD_FAILURE() << "ran without s";
    } catch (const ModelError& e) {
        EXPECT_EQ(std::string(e.what()), "Missing model input: s");
    }
}

TEST(MLProgramLoading, TheShippedRegistryRunsFoldersWithAProgramOnly) {
    TempFolder root;
    // The shared registry must list the mlprogram backend by name.
    const auto names = ModelBackendRegistry::shared().names();
    EXPECT_NE(std::find(names.begin(), names.end(), "mlprogram"), names.end());
    const fs::path withProgram = writeModel(root.path(), "A", program("tensor<fp32, [1]> x", "", "x"));
    // This folder has coremldata.bin but no model.mil, so no loader is expected for it.
    const fs::path without = root.path() / "B.mlmodelc";
    fs::create_directories(without);
    std::ofstream(without / "coremldata.bin") << "compiled";
    // loaderFor picks by folder contents. A folder made by writeModel with a program must map to
    // the mlprogram entry.
    auto entry = ModelBackendRegistry::shared().loaderFor(withProgram);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, "mlprogram");
    EXPECT_FALSE(ModelBackendRegistry::shared().loaderFor(without));
}

}  // namespace
}  // namespace platform::ml::mlprogram
