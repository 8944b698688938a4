// The memory budget of a model: a program whose constants or values would not fit fails
// to load or to predict with memoryBudgetExceeded naming the op, before the memory is
// taken; a budget set through the configuration bounds a moderate model; memory the
// system refuses never leaves the model layer as std::bad_alloc.
#include "Platform/ML/MLProgram/Kernels/ConvLines.h"
#include "Platform/ML/MLProgram/Program.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/ModelBackend.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <new>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The error of loading the program and, when it loads, of one prediction on `inputs`;
// none when both succeed.
std::optional<ModelError> failure(const std::string& name, const std::string& text, const FeatureMap& inputs,
                                  const ModelConfiguration& configuration = {}, bool* loaded = nullptr) {
    // One folder serves every call of this helper in the test run and is made on the first call.
    // Each call writes its model under it by the name it is given, which is why the tests pass a
    // different name for each case.
    static TempFolder root;
    // Cleared before the load, so when Model::load throws, the caller reads false.
    if (loaded) *loaded = false;
    try {
        // Model::load can throw ModelError itself, which is how callers tell a load failure from a
        // prediction failure.
        auto model = Model::load(writeModel(root.path(), name, text), configuration);
        if (loaded) *loaded = true;
        (void)model->prediction(DictionaryFeatureProvider(inputs));
        // No value here means the load and the single prediction both succeeded.
        return std::nullopt;
    } catch (const ModelError& e) {
        // Only ModelError is caught. Any other exception, std::bad_alloc among them, leaves the
        // helper and fails the calling test.
        return e;
    }
}

// Builds a one-dimensional int32 array as long as `values`; the fill test uses it to give a shape
// as an input.
MultiArray intArray(const std::vector<std::int32_t>& values) {
    MultiArray a({values.size()}, MultiArrayDataType::int32);
    a.assign(std::span<const std::int32_t>(values));
    return a;
}

// Builds a one-dimensional float32 array of `n` elements, all equal to `value`.
MultiArray floatArray(std::size_t n, float value) {
    MultiArray a({n}, MultiArrayDataType::float32);
    a.assign(std::span<const float>(std::vector<float>(n, value)));
    return a;
}

// Sizes are elements times 4 bytes for fp32. 1048576 × 1048576 × 4 = 4398046511104, and 262144 ×
// 262144 × 4 = 274877906944. 4294967296 × 4294967296 × 4 is 2⁶⁶, past what a 64-bit size can hold,
// so the message says it cannot be counted.
TEST(MLProgramMemoryBudget, ValuesLargerThanTheMachineFailWithTheirOp) {
    struct Case {
        const char* name;
        std::string params, body;
        FeatureMap inputs;
        bool failsAtLoad;
        std::string detail;  // after the model's folder name at load
    };
    const std::vector<Case> cases = {
        {"a broadcast of two inputs, planned at load", "tensor<fp32, [1048576, 1]> a, tensor<fp32, [1, 1048576]> b",
         "        tensor<fp32, [1048576, 1048576]> y = add(x = a, y = b)[name = string(\"y\")];", {}, true,
         "op 'add' in function 'main' at line 4: needs 4398046511104 bytes, more than the "},
        {"a broadcast whose size cannot be counted", "tensor<fp32, [4294967296, 1]> a, tensor<fp32, [1, 4294967296]> b",
         "        tensor<fp32, [4294967296, 4294967296]> y = add(x = a, y = b)[name = string(\"y\")];", {}, true,
         "op 'add' in function 'main' at line 4: needs more bytes than can be counted, more than the "},
        {"a broadcast of inputs shaped at the prediction", "tensor<fp32, [?, 1]> a, tensor<fp32, [1, ?]> b",
         "        tensor<fp32, [?, ?]> y = add(x = a, y = b)[name = string(\"y\")];",
         {{"a", FeatureValue(MultiArray({262144, 1}, MultiArrayDataType::float32))},
          {"b", FeatureValue(MultiArray({1, 262144}, MultiArrayDataType::float32))}},
         false, "op 'add' in function 'main' at line 4: needs 274877906944 bytes, more than the "},
        {"a product of two inputs", "tensor<fp32, [1048576, 1]> a, tensor<fp32, [1, 1048576]> b",
         "        tensor<fp32, [1048576, 1048576]> y = matmul(x = a, y = b)[name = string(\"y\")];", {}, true,
         "op 'matmul' in function 'main' at line 4: needs 4398046511104 bytes, more than the "},
    };
    // The index drives the folder name, so each case loads its own model.
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        bool loaded = false;
        const std::string name = "Huge" + std::to_string(k);
        // `program(params, body, output)` builds the program text, and the body is the fourth line
        // the errors point at. The third case's shapes contain `?`, so its size is known only once
        // the inputs arrive.
        const auto error = failure(name, program(c.params, c.body, "y"), c.inputs, {}, &loaded);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), ModelError::Kind::memoryBudgetExceeded) << error->what();
        // The first, second and fourth cases have fixed shapes and must fail during the load. The
        // third must load and then fail at the prediction.
        EXPECT_EQ(loaded, !c.failsAtLoad);
        // what() carries a fixed lead-in, and detail() carries the op-specific part.
        EXPECT_THAT(error->what(), StartsWith("Model needs more memory than it may use: "));
        // Load-time details begin with the model folder's name and ".mlmodelc: ". Prediction-time
        // details begin directly with the op.
        EXPECT_THAT(error->detail(), StartsWith(c.failsAtLoad ? name + ".mlmodelc: " + c.detail : c.detail));
    }
}

TEST(MLProgramMemoryBudget, AFillOfAHugeShapeFailsBeforeItTakesTheMemory) {
    // 4 GiB of ones, made at load from a constant shape or at the prediction from an
    // input; a budget of 1 GiB refuses both before anything is allocated.
    ModelConfiguration configuration;
    // A budget of 1 GiB, 1073741824 bytes, against a fill of 1073741824 fp32 elements that needs
    // 4294967296 bytes.
    configuration.memoryBudget = std::size_t{1} << 30;
    const auto atLoad = failure("FillAtLoad",
                                program("tensor<fp32, [1]> x",
                                        "        tensor<fp32, [1073741824]> y = fill(shape = tensor<int32, [1]>([1073741824]), "
                                        "value = fp32(0x1p+0))[name = string(\"y\")];",
                                        "y"),
                                {}, configuration);
    ASSERT_TRUE(atLoad.has_value());
    EXPECT_EQ(atLoad->kind(), ModelError::Kind::memoryBudgetExceeded);
    // The bytes left are 8 below the budget, so earlier charges of the program are counted before
    // the fill's.
    EXPECT_EQ(atLoad->detail(), "FillAtLoad.mlmodelc: op 'fill' in function 'main' at line 4: needs 4294967296 bytes, more than the "
                                "1073741816 bytes left of the model's memory budget of 1073741824 bytes");
    bool loaded = false;
    // The shape comes from input `s` as [32768, 32768]: 32768² × 4 = 4294967296 bytes, the same
    // total as the constant case.
    const auto atPrediction = failure("FillAtPrediction",
                                      program("tensor<int32, [2]> s",
                                              "        tensor<fp32, [?, ?]> y = fill(shape = s, value = fp32(0x1p+0))[name = string(\"y\")];", "y"),
                                      {{"s", FeatureValue(intArray({32768, 32768}))}}, configuration, &loaded);
    // The shape is unknown until prediction, so this program has to load and fail only when
    // predicting.
    EXPECT_TRUE(loaded);
    ASSERT_TRUE(atPrediction.has_value());
    EXPECT_EQ(atPrediction->kind(), ModelError::Kind::memoryBudgetExceeded);
    // Only the prefix is checked; the bytes left at prediction are not pinned here.
    EXPECT_THAT(atPrediction->detail(), StartsWith("op 'fill' in function 'main' at line 4: needs 4294967296 bytes, more than the "));
    // Past the ops' own bound on computed shapes the op says so at load.
    const auto wild = failure("FillWild",
                              program("tensor<fp32, [1]> x",
                                      "        tensor<fp32, [65536, 65536, 65536]> y = fill(shape = tensor<int32, [3]>([65536, 65536, 65536]), "
                                      "value = fp32(0x1p+0))[name = string(\"y\")];",
                                      "y"),
                              {});
    // This case runs with the default configuration. 65536³ elements is 2⁴⁸, and the op rejects
    // that shape as too large rather than reporting a byte count. The kind is not checked.
    ASSERT_TRUE(wild.has_value());
    EXPECT_EQ(wild->detail(), "FillWild.mlmodelc: op 'fill' in function 'main' at line 4: shape [65536, 65536, 65536] is too large");
}

// The constant `w` is 4096 × 4 = 16384 bytes. In `values`, `s` and `y` are each as long as the
// input.
TEST(MLProgramMemoryBudget, TheConfiguredBudgetBoundsConstantsAndValues) {
    // 16 KiB of constants, made at load; each prediction's values as large as its input.
    const std::string constants = program("tensor<fp32, [4096]> x",
                                          "        tensor<fp32, [4096]> w = fill(shape = tensor<int32, [1]>([4096]), "
                                          "value = fp32(0x1p+0))[name = string(\"w\")];\n"
                                          "        tensor<fp32, [4096]> y = add(x = x, y = w)[name = string(\"y\")];",
                                          "y");
    const std::string values = program("tensor<fp32, [?]> x",
                                       "        tensor<fp32, [?]> s = mul(x = x, y = x)[name = string(\"s\")];\n"
                                       "        tensor<fp32, [?]> y = add(x = s, y = x)[name = string(\"y\")];",
                                       "y");
    struct Case {
        const char* name;
        // A reference to the local program strings, which outlive `cases`.
        const std::string& text;
        std::size_t budget, inputLength;
        bool failsAtLoad;
        std::string detail;  // empty: the prediction succeeds
    };
    // A tile of the input, planned at load: its result is 64 times the input.
    const std::string tiled = program("tensor<fp32, [1024]> x",
                                      "        tensor<fp32, [65536]> y = tile(reps = tensor<int32, [1]>([64]), x = x)[name = string(\"y\")];",
                                      "y");
    // tile: 65536 × 4 = 262144 bytes, more than the 65532 left of 65536. constants: 16384 bytes
    // against 8184 left of 8192. values with 16385 inputs: `mul` needs 65540 bytes. The full 65536
    // bytes are reported left, so the input itself is not charged. With 8200 inputs, each value is
    // 32800 bytes and fits alone. At `add`, `s` and `y` are live together and the run needs 65664
    // bytes. With a budget of 1, the first charge at the fill, 4 bytes, already fails.
    const std::vector<Case> cases = {
        {"a tile over the budget", tiled, 65536, 1024, true,
         "Small0.mlmodelc: op 'tile' in function 'main' at line 4: needs 262144 bytes, more than the 65532 bytes left of the "
         "model's memory budget of 65536 bytes"},
        {"a tile within it", tiled, 1 << 20, 1024, false, ""},
        {"constants over the budget", constants, 8192, 4096, true,
         "Small2.mlmodelc: op 'fill' in function 'main' at line 4: needs 16384 bytes, more than the 8184 bytes left of the "
         "model's memory budget of 8192 bytes"},
        {"constants within it", constants, 1 << 20, 4096, false, ""},
        {"values within it", values, 65536, 1024, false, ""},
        {"values over it", values, 65536, 16385, false,
         "op 'mul' in function 'main' at line 4: needs 65540 bytes, more than the 65536 bytes left of the model's memory "
         "budget of 65536 bytes"},
        {"values over it with the two live at once", values, 65536, 8200, false,
         "op 'add' in function 'main' at line 5: the run needs 65664 bytes, more than the 65536 bytes left of the "
         "model's memory budget of 65536 bytes"},
        {"a budget smaller than any value", constants, 1, 4096, true,
         "Small7.mlmodelc: op 'fill' in function 'main' at line 4: needs 4 bytes, more than the 1 bytes left of the model's "
         "memory budget of 1 bytes"},
    };
    // Each case gets its own budget and its own folder, "Small" plus the index, which the expected
    // details name.
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        ModelConfiguration configuration;
        configuration.memoryBudget = c.budget;
        bool loaded = false;
        // The input is c.inputLength values of 2.0.
        const auto error = failure("Small" + std::to_string(k), c.text, {{"x", FeatureValue(floatArray(c.inputLength, 2))}},
                                   configuration, &loaded);
        EXPECT_EQ(loaded, !c.failsAtLoad);
        if (c.detail.empty()) {
            // The streamed message is evaluated only when the expectation fails, that is when
            // `error` holds a value.
            EXPECT_FALSE(error.has_value()) << error->what();
            continue;
        }
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), ModelError::Kind::memoryBudgetExceeded) << error->what();
        // The whole detail is compared, including the bytes left and the budget.
        EXPECT_EQ(error->detail(), c.detail);
    }
}

// The second form a weight is kept in (packed for many-row products, halves for few-row
// ones) is charged to the program's account: a weight whose second form does not fit
// beside the first while it is made stays as it was, and a packed weight counts against
// what a prediction may use. The packed weight here takes 64 KiB; a prediction of R rows
// needs R KiB (its result in the run and the copy returned).
TEST(MLProgramMemoryBudget, WeightsKeptInASecondFormAreChargedToTheBudget) {
    // `w` is 128 × 128 fp32 = 65536 bytes, every entry 2⁻⁷. Each output is 128 × 2 × 2⁻⁷ = 2.
    const std::string many = program("tensor<fp32, [?, 128]> x",
                                     "        tensor<fp32, [128, 128]> w = fill(shape = tensor<int32, [2]>([128, 128]), "
                                     "value = fp32(0x1p-7))[name = string(\"w\")];\n"
                                     "        tensor<fp32, [?, 128]> y = linear(weight = w, x = x)[name = string(\"y\")];",
                                     "y");
    // An fp16 weight of 160 × 128 = 40960 bytes, read by a single-row input.
    const std::string few = program("tensor<fp16, [1, 128]> x",
                                    "        tensor<fp16, [160, 128]> w = fill(shape = tensor<int32, [2]>([160, 128]), "
                                    "value = fp16(0x1p-7))[name = string(\"w\")];\n"
                                    "        tensor<fp16, [1, 160]> y = linear(weight = w, x = x)[name = string(\"y\")];",
                                    "y");
    struct Case {
        const char* name;
        const std::string& text;
        std::size_t budget, rows, cols;
        bool fits;
    };
    // At 160 KiB, 64 KiB plain plus 64 KiB packed fit while packing. Then 80 rows need 80 KiB
    // beside the 64 KiB packed weight (144 ≤ 160), and 120 rows do not (184). At 100 KiB, the two
    // forms (128 KiB) do not fit together, so the weight stays plain, and 64 + 30 = 94 KiB fits.
    const std::vector<Case> cases = {
        {"packed, with room for 80 rows", many, 160 * 1024, 80, 128, true},
        {"packed, 120 rows over what the packed weight leaves", many, 160 * 1024, 120, 128, false},
        {"no room to pack: left plain", many, 100 * 1024, 30, 128, true},
        {"no room for halves: left single", few, 100 * 1024, 1, 160, true},
        {"halves", few, 1 << 20, 1, 160, true},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        ModelConfiguration configuration;
        configuration.memoryBudget = c.budget;
        // Static, so every case of the loop shares one folder; the case index keeps the model
        // names apart.
        static TempFolder root;
        // `text` is a reference, so comparing addresses tells which program string the case holds.
        const bool half = &c.text == &few;
        MultiArray x({c.rows, 128}, half ? MultiArrayDataType::float16 : MultiArrayDataType::float32);
        // The values are given as floats even when the array is float16.
        x.assign(std::span<const float>(std::vector<float>(c.rows * 128, 2.0f)));
        try {
            auto model = Model::load(writeModel(root.path(), "Second" + std::to_string(k), c.text), configuration);
            // Reaching this line means both load and prediction succeeded, which only cases marked
            // `fits` expect.
            const auto y = model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(x)}})).featureValue("y")->multiArrayValue()->toVector<float>();
            EXPECT_TRUE(c.fits);
            EXPECT_EQ(y, std::vector<float>(c.rows * c.cols, 2.0f)) << "128 × 2 × 2⁻⁷";
        } catch (const ModelError& e) {
            // The failure must come from the budget, and the detail must name the linear op.
            EXPECT_FALSE(c.fits) << e.what();
            EXPECT_EQ(e.kind(), ModelError::Kind::memoryBudgetExceeded) << e.what();
            EXPECT_THAT(e.detail(), HasSubstr("op 'linear'"));
        }
    }
}

// The laid-out form of a small convolution's constant weight is made once for all the
// convolutions that read it and charged to the program's account once: four convolutions
// read a weight of 48 KiB (its laid-out form as large) here, and the budget leaves 1 KiB
// beside both forms, less than a prediction needs with a second laid-out form. Nothing
// else reads the weight, so its plain form goes once it is laid out: the prediction has
// that room. A weight whose laid-out form does not fit beside it stays plain; one that
// does not fit itself fails the load.
TEST(MLProgramMemoryBudget, AConvolutionWeightLaidOutOnceIsChargedOnce) {
    // The weight has 64 × 64 × 3 fp32 values, 49152 bytes (48 KiB). linesWeightsBytes gives the
    // laid-out size, and 0 when this processor cannot use that form.
    const std::size_t plain = 64 * 64 * 3 * sizeof(float), laid = kernels::linesWeightsBytes(64, 64 * 3, 1);
    if (!laid) GTEST_SKIP() << "the processor has no vectors the laid-out form is made for";
    // The weight shape is [64, 64, 3], and its entries are 2⁻⁷.
    std::string body = "        tensor<fp32, [64, 64, 3]> w = fill(shape = tensor<int32, [3]>([64, 64, 3]), value = fp32(0x1p-7))[name = string(\"w\")];\n";
    std::string x = "x";
    // Chains four convolutions, each reading the previous one's output. The last is named `y`; the
    // others are y1 to y3. Each uses the same `w`.
    for (int k = 1; k <= 4; ++k) {
        const std::string y = k == 4 ? "y" : "y" + std::to_string(k);
        body += "        tensor<fp32, [1, 64, 8]> " + y + " = conv(pad_type = string(\"same\"), weight = w, x = " + x + ")[name = string(\"" + y + "\")];\n";
        x = y;
    }
    const std::string text = program("tensor<fp32, [1, 64, 8]> x", body, "y");
    struct Case {
        const char* name;
        std::size_t budget;
        bool fits;
    };
    // The first budget leaves 1 KiB beyond both forms. The second is 4 KiB short of holding both,
    // so the weight stays plain and the prediction still fits. Half the plain size cannot hold
    // even the weight, so the load fails.
    const std::vector<Case> cases = {
        {"laid out once for four convolutions, the plain form let go", plain + laid + 1024, true},
        {"no room to lay out: left plain", plain + laid - 4096, true},
        {"no room for the weight", plain / 2, false},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        ModelConfiguration configuration;
        configuration.memoryBudget = c.budget;
        // The input is shaped [1, 64, 8], matching the first convolution.
        const auto error = failure("LaidOut" + std::to_string(k), text, {{"x", FeatureValue(MultiArray({1, 64, 8}, MultiArrayDataType::float32))}},
                                   configuration);
        // Only whether an error occurs is compared with `fits`; the message is printed when they
        // differ.
        EXPECT_EQ(error.has_value(), !c.fits) << (error ? error->what() : "");
        if (error) {
            EXPECT_EQ(error->kind(), ModelError::Kind::memoryBudgetExceeded) << error->what();
        }
    }
}

// The condition block returns the constant `yes`, so the loop never ends by itself. The body
// concatenates `b` with itself along axis 0, doubling its length each turn, starting from 16
// floats, until the 1 MiB budget stops it.
TEST(MLProgramMemoryBudget, ALoopThatGrowsItsValuesStopsAtTheBudget) {
    // Each turn doubles b; the model goes on serving predictions afterwards.
    TempFolder root;
    const std::string text = program("tensor<fp32, [?]> x",
                                     "        bool yes = const()[name = string(\"yes\"), val = bool(true)];\n"
                                     "        tensor<fp32, [?]> y = while_loop(loop_vars = (x))[name = string(\"w\")] (tensor<fp32, [?]> a) {\n"
                                     "        } -> (yes) (tensor<fp32, [?]> b) {\n"
                                     "            tensor<fp32, [?]> c = concat(axis = int32(0), values = (b, b))[name = string(\"c\")];\n"
                                     "        } -> (c);",
                                     "y");
    ModelConfiguration configuration;
    configuration.memoryBudget = 1 << 20;
    auto model = Model::load(writeModel(root.path(), "Doubling", text), configuration);
    // Two rounds: after the first failure, the same model must fail the same way again instead of
    // failing differently.
    for (int round = 0; round < 2; ++round) {
        try {
            (void)model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(floatArray(16, 1))}}));
            ADD_FAILURE() << "the loop ran to an end";
        } catch (const ModelError& e) {
            EXPECT_EQ(e.kind(), ModelError::Kind::memoryBudgetExceeded) << e.what();
            EXPECT_THAT(e.detail(), StartsWith("op 'concat' in function 'main' at line 7: "));
        }
    }
}

// Each element is [2] fp32, 8 bytes. 16777215 elements is 134217720 bytes, far past the 1 MiB
// budget. Writing at index 16777214 would need the same length.
TEST(MLProgramMemoryBudget, AListLongerThanTheBudgetIsNotMade) {
    // Made empty but 16 million elements long, or written far past its end.
    const std::string list = "list<tensor<fp32, [2]>, ?>";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"make_list", "        " + list + " ls = make_list(dtype = string(\"fp32\"), elem_shape = (int32(2)), init_length = int32(16777215))"
                      "[name = string(\"ls\")];\n"
                      "        tensor<fp32, [2]> y = list_read(index = int32(0), ls = ls)[name = string(\"y\")];"},
        {"list_write", "        " + list + " ls = make_list(dtype = string(\"fp32\"), elem_shape = (int32(2)), init_length = int32(0))"
                       "[name = string(\"ls\")];\n"
                       "        " + list + " w = list_write(index = int32(16777214), ls = ls, value = x)[name = string(\"w\")];\n"
                       "        tensor<fp32, [2]> y = list_read(index = int32(0), ls = w)[name = string(\"y\")];"},
    };
    ModelConfiguration configuration;
    configuration.memoryBudget = 1 << 20;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& [op, body] = cases[k];
        SCOPED_TRACE(op);
        const auto error = failure("List" + std::to_string(k), program("tensor<fp32, [2]> x", body, "y"),
                                   {{"x", FeatureValue(floatArray(2, 1))}}, configuration);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), ModelError::Kind::memoryBudgetExceeded) << error->what();
        EXPECT_THAT(error->detail(), StartsWith("op '" + op + "' in function 'main' at line " + (k ? "5" : "4") + ": needs "));
    }
}

// The state is fp16 [1048576, 1048576], 2⁴⁰ elements × 2 bytes.
TEST(MLProgramMemoryBudget, AStateLargerThanTheBudgetIsNotMade) {
    TempFolder root;
    const std::string text = program("tensor<fp32, [1]> x, state<tensor<fp16, [1048576, 1048576]>> cache",
                                     "        tensor<fp32, [1]> y = identity(x = x)[name = string(\"y\")];", "y");
    // Loading with the default budget succeeds; the size only matters when the state is made.
    auto model = Model::load(writeModel(root.path(), "Stateful", text));
    try {
        (void)model->makeState();
        ADD_FAILURE() << "the state was made";
    } catch (const ModelError& e) {
        EXPECT_EQ(e.kind(), ModelError::Kind::memoryBudgetExceeded);
        // State errors begin with the state's name rather than an op.
        EXPECT_THAT(e.detail(), StartsWith("state cache of "));
    }
    ModelConfiguration small;
    small.memoryBudget = 4096;
    // The same program under a 4096-byte budget.
    auto bounded = Model::load(writeModel(root.path(), "Stateful", text), small);
    // Only the exception type is checked for the bounded model.
    EXPECT_THROW((void)bounded->makeState(), ModelError);
}

// A backend whose loads and predictions the system refuses memory.
class RefusedBackend final : public ModelBackend {
public:
    // Carries an empty description; every prediction throws std::bad_alloc.
    class Loaded final : public LoadedModel {
    public:
        const ModelDescription& description() const override { return description_; }
        FeatureMap predict(const FeatureProvider&, const StateBuffers*) const override { throw std::bad_alloc(); }

    private:
        ModelDescription description_;
    };
    // A folder counts as this backend's only when it holds a file named "refused".
    bool canLoad(const std::filesystem::path& folder) const override { return std::filesystem::exists(folder / "refused"); }
    // Reads the first word of the marker file. "load" makes the load throw; anything else returns
    // a model whose predictions throw.
    std::shared_ptr<const LoadedModel> load(const std::filesystem::path& folder, const ModelConfiguration&) const override {
        std::ifstream in(folder / "refused");
        std::string when;
        in >> when;
        if (when == "load") throw std::bad_alloc();
        return std::make_shared<Loaded>();
    }
};

TEST(MLProgramMemoryBudget, MemoryTheSystemRefusesIsAModelError) {
    TempFolder root;
    // Registered on the shared registry so that Model::load can reach it, and removed again at the
    // end of the test.
    ModelBackendRegistry::shared().add("refused", std::make_shared<RefusedBackend>());
    // "load" makes the failure come from the backend's load. "predict" lets the load succeed and
    // fails the prediction.
    for (const std::string when : {"load", "predict"}) {
        SCOPED_TRACE(when);
        const auto folder = root.path() / (when + ".mlmodelc");
        std::filesystem::create_directories(folder);
        // The model folder gets a coremldata.bin beside the marker file.
        std::ofstream(folder / "coremldata.bin") << "compiled";
        // The marker's content picks which step refuses memory.
        std::ofstream(folder / "refused") << when;
        try {
            auto model = Model::load(folder);
            (void)model->prediction(DictionaryFeatureProvider(FeatureMap{}));
            ADD_FAILURE() << "no error";
        } catch (const ModelError& e) {
            EXPECT_EQ(e.kind(), ModelError::Kind::memoryBudgetExceeded);
            // In both steps, std::bad_alloc must become memoryBudgetExceeded with the model
            // folder's path in the detail, even when the prediction is the step that failed.
            EXPECT_EQ(e.detail(), folder.string() + ": the system has not the memory it needs");
        }
    }
    // Removes the test backend so later loads in the run do not see it.
    ModelBackendRegistry::shared().remove("refused");
}

}  // namespace
}  // namespace platform::ml::mlprogram
