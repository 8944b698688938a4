// Running loaded programs: states across predictions, concurrent predictions, output
// backings, and texts cut or corrupted anywhere failing cleanly.
#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/MLProgram/Program.h"
#include "Platform/ML/Model.h"
#include "tests/Platform/ML/MLProgram/MilBuilder.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"
#include "tests/Platform/ML/MLProgram/ProgramHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace platform::ml::mlprogram {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Example 3 of the format notes: int4 blockwise weights (input form) next to an int8
// affine weight (attribute form) in an ios18 function, accumulating into a state.
const char* kAccumulator = R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [1, 8]> x, state<tensor<fp16, [1, 8]>> acc) {
            tensor<fp16, [8, 8]> w = constexpr_blockwise_shift_scale(data = tensor<int4, [8, 8]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64))), scale = tensor<fp16, [8, 1]>([0x1p-3, 0x1p-3, 0x1p-3, 0x1p-3, 0x1p-2, 0x1p-2, 0x1p-2, 0x1p-2]))[name = string("w")];
            tensor<fp16, [1, 8]> h = linear(weight = w, x = x)[name = string("h")];
            tensor<fp16, [8, 8]> w2 = constexpr_affine_dequantize()[axis = int32(0), name = string("w2"), quantized_data = tensor<int8, [8, 8]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(192))), scale = fp16(0x1p-6), zero_point = int8(0)];
            tensor<fp16, [1, 8]> h2 = linear(weight = w2, x = h)[name = string("h2")];
            tensor<fp16, [1, 8]> old = read_state(input = acc)[name = string("old")];
            tensor<fp16, [1, 8]> sum = add(x = old, y = h2)[name = string("sum")];
            write_state(data = sum, input = acc)[name = string("upd_write_state")];
            tensor<fp16, [1, 8]> now = read_state(input = acc)[name = string("upd")];
        } -> (now);
}
)";

// Writes the weight blob and compiled model folder for kAccumulator, and keeps the raw quantized
// values so that step can recompute in float what one prediction should add to the state.
struct Accumulator {
    std::vector<int> q4, q8;
    fs::path folder;

    explicit Accumulator(const fs::path& root) {
        BlobWriter w;
        // Gives 64 values in the int4 range [-8, 7]. For example, i = 3 gives 15 - 8 = 7, and i =
        // 4 gives 20 % 16 - 8 = -4.
        for (int i = 0; i < 64; ++i) q4.push_back((i * 5) % 16 - 8);
        // Gives 64 values in [-127, 127]. For example, i = 1 gives 37 - 127 = -90.
        for (int i = 0; i < 64; ++i) q8.push_back((i * 37) % 255 - 127);
        // The returned offset must be 64, the offset the program text gives for w's int4 data, or
        // the model would read the wrong bytes.
        EXPECT_EQ(w.addPacked(8, 4, q4), 64u);
        std::vector<unsigned char> bytes;
        // Casting through int8 first stores a negative value as its two's-complement byte. For
        // example, -90 is stored as 166.
        for (int v : q8) bytes.push_back(static_cast<unsigned char>(static_cast<std::int8_t>(v)));
        // Must be 192, the offset the text gives for w2's quantized_data.
        EXPECT_EQ(w.add(4, bytes), 192u);
        folder = writeModel(root, "Accumulator", kAccumulator, &w);
    }

    // One step of the program in float with the rounding of each op.
    std::vector<float> step(const std::vector<float>& x) const {
        std::vector<float> h(8), h2(8);
        for (std::size_t o = 0; o < 8; ++o) {
            float s = 0;
            // linear computes h[o] = sum over k of x[k] * w[o][k], and w[o][k] = q4[o*8+k] *
            // scale[o]. The scale is 0x1p-3 = 0.125 for rows 0 to 3 and 0x1p-2 = 0.25 for rows 4
            // to 7.
            for (std::size_t k = 0; k < 8; ++k) s += x[k] * (q4[o * 8 + k] * (o < 4 ? 0.125f : 0.25f));
            // Rounds to half after each op, as the fp16 program does, so rounding errors build up
            // the same way.
            h[o] = toHalf(s);
        }
        for (std::size_t o = 0; o < 8; ++o) {
            float s = 0;
            // constexpr_affine_dequantize with zero point 0 and scale 0x1p-6 gives q8 / 64.
            for (std::size_t k = 0; k < 8; ++k) s += h[k] * (static_cast<float>(q8[o * 8 + k]) / 64.0f);
            h2[o] = toHalf(s);
        }
        return h2;
    }
};

TEST(MLProgramExecution, StatesAccumulateAcrossPredictionsAndStartAtZero) {
    TempFolder root;
    const Accumulator acc(root.path());
    auto model = Model::load(acc.folder);
    ASSERT_EQ(model->description().states.size(), 1u);
    EXPECT_EQ(model->description().states[0].name, "acc");
    EXPECT_EQ(model->description().states[0].arrayConstraint.shape, (std::vector<std::int64_t>{1, 8}));
    EXPECT_EQ(model->description().states[0].arrayConstraint.dataType, MultiArrayDataType::float16);
    ASSERT_EQ(model->description().inputs.size(), 1u) << "a state is not an input";

    State state = model->makeState();
    std::vector<float> expected(8, 0.0f);
    for (unsigned round = 0; round < 3; ++round) {
        const auto xs = sequence(8, round + 1, true);
        MultiArray x({1, 8}, MultiArrayDataType::float16);
        x.assign(std::span<const float>(xs));
        const MultiArray now = arrayOf(model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(x)}}), state), "now");
        const auto h2 = acc.step(xs);
        // Mirrors sum = add(old, h2): the running total is rounded to half after each addition,
        // just as the state buffer is.
        for (std::size_t i = 0; i < 8; ++i) expected[i] = toHalf(expected[i] + h2[i]);
        for (std::size_t i = 0; i < 8; ++i)
            EXPECT_NEAR(now.value(i), expected[i], 2e-3 * std::max(1.0f, std::fabs(expected[i]))) << round << ":" << i;
        // The program returns read_state after write_state, so the buffer must hold exactly the
        // returned values.
        state.withMultiArray("acc", [&](const MultiArray& buffer) {
            for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(buffer.value(i), now.value(i));
        });
    }
    // A new state starts from zero: its first result is one step alone.
    State fresh = model->makeState();
    const auto xs = sequence(8, 1, true);
    MultiArray x({1, 8}, MultiArrayDataType::float16);
    x.assign(std::span<const float>(xs));
    // If the state were not zeroed at creation, this first result would include leftovers and
    // differ from one step.
    const MultiArray first = arrayOf(model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(x)}}), fresh), "now");
    const auto h2 = acc.step(xs);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(first.value(i), h2[i], 2e-3 * std::max(1.0f, std::fabs(h2[i])));
}

// One program, four functions over a state "cache": prefill stores x, generate adds y to
// what is stored; "wide" and "renamed" declare a state of another shape and name.
const char* kSharedStateProgram = R"(program(1.3)
{
    func prefill<ios18>(tensor<fp16, [1, 4]> x, state<tensor<fp16, [1, 4]>> cache) {
            write_state(data = x, input = cache)[name = string("store")];
            tensor<fp16, [1, 4]> seen = read_state(input = cache)[name = string("seen")];
        } -> (seen);
    func generate<ios18>(tensor<fp16, [1, 4]> y, state<tensor<fp16, [1, 4]>> cache) {
            tensor<fp16, [1, 4]> old = read_state(input = cache)[name = string("old")];
            tensor<fp16, [1, 4]> sum = add(x = old, y = y)[name = string("sum")];
            write_state(data = sum, input = cache)[name = string("store")];
            tensor<fp16, [1, 4]> now = read_state(input = cache)[name = string("now")];
        } -> (now);
    func wide<ios18>(tensor<fp16, [1, 8]> y, state<tensor<fp16, [1, 8]>> cache) {
            tensor<fp16, [1, 8]> old = read_state(input = cache)[name = string("old")];
        } -> (old);
    func renamed<ios18>(tensor<fp16, [1, 4]> y, state<tensor<fp16, [1, 4]>> memory) {
            tensor<fp16, [1, 4]> old = read_state(input = memory)[name = string("old")];
        } -> (old);
}
)";

// Selects one function of a multi-function program through ModelConfiguration::functionName. Each
// call loads a separate Model.
std::shared_ptr<Model> loadFunction(const fs::path& folder, const std::string& function) {
    ModelConfiguration configuration;
    configuration.functionName = function;
    return Model::load(folder, configuration);
}

// Wraps values as a [1, n] float16 array under one feature name, for the single-input functions
// below.
DictionaryFeatureProvider halfRow(const std::string& name, const std::vector<float>& values) {
    MultiArray a({1, values.size()}, MultiArrayDataType::float16);
    a.assign(std::span<const float>(values));
    return DictionaryFeatureProvider({{name, FeatureValue(a)}});
}

TEST(MLProgramExecution, AStateTravelsBetweenFunctionsOfOneProgram) {
    TempFolder root;
    const fs::path folder = writeModel(root.path(), "Shared", kSharedStateProgram);
    auto prefill = loadFunction(folder, "prefill");
    auto generate = loadFunction(folder, "generate");

    // A state made by prefill is passed to generate. Both declare cache as fp16 [1, 4], so the
    // buffer carries over.
    State state = prefill->makeState();
    EXPECT_EQ(arrayOf(prefill->prediction(halfRow("x", {1, 2, 3, 4}), state), "seen").toVector<float>(),
              (std::vector<float>{1, 2, 3, 4}));
    // Adds y to the stored x: 1 + 0.5 = 1.5, 2 + 0.5 = 2.5, 3 + 1 = 4, 4 + 1 = 5.
    EXPECT_EQ(arrayOf(generate->prediction(halfRow("y", {0.5, 0.5, 1, 1}), state), "now").toVector<float>(),
              (std::vector<float>{1.5, 2.5, 4, 5}));
    // A second call adds the same y again, so the buffer keeps growing: 1.5 + 0.5 = 2, 2.5 + 0.5 =
    // 3, and so on.
    EXPECT_EQ(arrayOf(generate->prediction(halfRow("y", {0.5, 0.5, 1, 1}), state), "now").toVector<float>(),
              (std::vector<float>{2, 3, 5, 6}));
    state.withMultiArray("cache", [](const MultiArray& cache) {
        EXPECT_EQ(cache.toVector<float>(), (std::vector<float>{2, 3, 5, 6}));
    });

    // The other way round, through another spelling of the folder, and from a model
    // that has been released since it made the state.
    State fromGenerate = generate->makeState();
    // The folder path with an extra "." must still count as the same model. prefill then
    // overwrites fromGenerate's buffer with x.
    EXPECT_EQ(arrayOf(loadFunction(root.path() / "." / "Shared.mlmodelc", "prefill")->prediction(halfRow("x", {7, 7, 7, 7}), fromGenerate), "seen")
                  .toVector<float>(),
              (std::vector<float>{7, 7, 7, 7}));
    // The Model that made this state is a temporary shared_ptr that is released at the end of the
    // statement. The state still works with the other generate instance, and it starts at zero, so
    // the result is just y.
    State orphan = loadFunction(folder, "generate")->makeState();
    EXPECT_EQ(arrayOf(generate->prediction(halfRow("y", {1, 1, 1, 1}), orphan), "now").toVector<float>(),
              (std::vector<float>{1, 1, 1, 1}));

    // Functions whose state differs, and the same program in another folder, refuse it;
    // the state is left as it was.
    fs::copy(folder, root.path() / "Copy.mlmodelc", fs::copy_options::recursive);
    // Each case names the model that must refuse state and the message suffix expected after the
    // folder path. The Copy case names the weakly canonical original folder that owns the state.
    const struct {
        fs::path folder;
        const char* function;
        const char* input;
        std::size_t width;
        std::string detail;
    } refusals[] = {
        {folder, "wide", "y", 8,
         ": state buffer cache is float16 [1, 4], this function declares float16 [1, 8]"},
        {folder, "renamed", "y", 4, ": the state has no buffer memory"},
        {root.path() / "Copy.mlmodelc", "generate", "y", 4,
         ": the state belongs to " + fs::weakly_canonical(folder).string()},
    };
    for (const auto& c : refusals) {
        auto model = loadFunction(c.folder, c.function);
        try {
            // Uses the state from prefill and generate, holding 2, 3, 5, 6. The input width
            // matches each function's declared y, so only the state can cause the refusal.
            model->prediction(halfRow(c.input, std::vector<float>(c.width, 1.0f)), state);
            ADD_FAILURE() << c.function << " accepted a state it does not declare";
        } catch (const ModelError& e) {
            // The kind is checked as well as the text, so callers can tell a foreign state apart
            // from other load or prediction errors.
            EXPECT_EQ(e.kind(), ModelError::Kind::foreignState) << c.function;
            EXPECT_EQ(std::string(e.what()), "State was made by another model: " + c.folder.string() + c.detail);
        }
    }
    // A refused prediction must not touch the buffer. It still holds the values from the second
    // generate call, because the 7s went to fromGenerate.
    state.withMultiArray("cache", [](const MultiArray& cache) {
        EXPECT_EQ(cache.toVector<float>(), (std::vector<float>{2, 3, 5, 6}));
    });
    // Nor does a function take a state that lacks its buffer.
    State renamedState = loadFunction(folder, "renamed")->makeState();
    // The converse case: renamedState has a buffer named memory but none named cache, so prefill
    // must refuse it.
    try {
        prefill->prediction(halfRow("x", {1, 1, 1, 1}), renamedState);
        ADD_FAILURE() << "prefill accepted a state without its buffer";
    } catch (const ModelError& e) {
        EXPECT_EQ(std::string(e.what()), "State was made by another model: " + folder.string() + ": the state has no buffer cache");
    }
}

TEST(MLProgramExecution, ConcurrentPredictionsEqualSerialOnes) {
    const std::string body =
        "    tensor<fp16, [4, 4]> w = const()[name = string(\"w\"), val = tensor<fp16, [4, 4]>([0.5, -1, 2, 0.25, 1, 1, -0.5, 3, 0, 2, 1, -1, 0.125, 0.75, -2, 1])];\n"
        "    tensor<fp16, [1, ?, 4]> h = linear(weight = w, x = x)[name = string(\"h\")];\n"
        "    tensor<fp16, [1, ?, 4]> g = gelu(x = h)[name = string(\"g\")];\n"
        "    tensor<fp16, [1, ?, 4]> n = layer_norm(axes = tensor<int32, [1]>([-1]), epsilon = fp16(0x1.5p-17), x = g)[name = string(\"n\")];\n"
        "    tensor<fp16, [1, ?, 4]> y = softmax(axis = int32(-1), x = n)[name = string(\"y\")];";
    TempFolder root;
    auto model = Model::load(writeModel(root.path(), "Block", program("tensor<fp16, [1, ?, 4]> x", body, "y")));
    auto predict = [&](unsigned i) {
        // Varies the flexible middle dimension from 1 to 5 with the index. For example, i = 7
        // gives t = 3, so threads work on differently shaped inputs at the same time.
        const std::size_t t = 1 + i % 5;
        MultiArray x({1, t, 4}, MultiArrayDataType::float16);
        const auto xs = sequence(t * 4, i, true);
        x.assign(std::span<const float>(xs));
        return arrayOf(model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(x)}})), "y").toVector<float>();
    };
    constexpr unsigned kThreads = 8, kEach = 25;
    std::vector<std::vector<float>> serial;
    // The serial pass supplies the baseline results for the same indices that the threads use
    // below.
    for (unsigned i = 0; i < kThreads * kEach; ++i) serial.push_back(predict(i));
    std::vector<std::vector<float>> parallel(kThreads * kEach);
    {
        std::vector<std::jthread> threads;
        for (unsigned t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Each thread writes only the slots t*kEach through t*kEach + kEach - 1, so no two
                // threads write the same vector.
                for (unsigned k = 0; k < kEach; ++k) parallel[t * kEach + k] = predict(t * kEach + k);
            });
    }
    // The comparison is exact, not within a tolerance: concurrent runs must give the same bits as
    // serial ones.
    for (unsigned i = 0; i < serial.size(); ++i) EXPECT_EQ(parallel[i], serial[i]) << i;
}

TEST(MLProgramExecution, AnOutputBackingThatIsAlsoTheInputGetsTheResult) {
    TempFolder root;
    auto model = Model::load(writeModel(root.path(), "Relu", program("tensor<fp32, [4]> x",
                                                                      "    tensor<fp32, [4]> y = relu(x = x)[name = string(\"y\")];\n"
                                                                      "    tensor<fp32, [4]> z = mul(x = x, y = fp32(2))[name = string(\"z\")];",
                                                                      "y, z, x")));
    MultiArray x({4}, MultiArrayDataType::float32);
    x.assign({-1.0f, 2.0f, -3.0f, 4.0f});
    PredictionOptions options;
    // The backing for output y is the input array x itself, so the result is written over the
    // input.
    options.outputBackings.emplace("y", x);
    // z and the returned x are read from x as it was. The backing must only be filled with y after
    // those reads, or they would see relu values.
    const auto out = model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(x)}}), options);
    EXPECT_EQ(x.toVector<float>(), (std::vector<float>{0, 2, 0, 4}));
    EXPECT_TRUE(arrayOf(out, "y").isSameArray(x));
    EXPECT_EQ(arrayOf(out, "z").toVector<float>(), (std::vector<float>{-2, 4, -6, 8})) << "computed from the input as it was";
    EXPECT_EQ(arrayOf(out, "x").toVector<float>(), (std::vector<float>{-1, 2, -3, 4})) << "an output that is an input is a copy";
}

// A chain of ops reuses the space of values no later op reads, and never that of a
// result the function returns.
TEST(MLProgramExecution, TheArenaReusesSpaceOfValuesNoLongerRead) {
    std::string body;
    std::string previous = "x";
    for (int i = 1; i <= 10; ++i) {
        const std::string name = "r" + std::to_string(i);
        // Odd steps add 1 and even steps multiply by 0.5. Each result reads only the one before
        // it, so at most two intermediates are live at once.
        body += "    tensor<fp32, [256]> " + name + " = " + (i % 2 ? "add" : "mul") + "(x = " + previous + ", y = fp32(" + (i % 2 ? "1" : "0.5") + "))[name = string(\"" + name + "\")];\n";
        previous = name;
    }
    TempFolder root;
    // Returning r1 and r10 forces the arena to keep r1's space through the whole chain while it
    // reuses the others.
    auto program = Program::fromText(testing::program("tensor<fp32, [256]> x", body, "r1, r10"), root.path());
    // Each result is 256 fp32 = 1 KiB, so ten would take 10 KiB without reuse. The bound of 3 KiB
    // leaves room for r1 plus the two alternating live values.
    EXPECT_LE(program->arenaBytes({{256}}), 3u * 1024u) << "ten results of 1 KiB each";
    const auto xs = sequence(256, 9);
    const auto out = program->run({{"x", floats({256}, xs)}});
    for (std::size_t k = 0; k < 256; ++k) {
        float v = xs[k];
        EXPECT_EQ(out.at("r1").f()[k], v + 1);
        // Replays the chain in float with the same add and multiply. Exact equality catches any
        // space that was reused too early.
        for (int i = 1; i <= 10; ++i) v = i % 2 ? v + 1 : v * 0.5f;
        EXPECT_EQ(out.at("r10").f()[k], v);
    }
}

// Reshapes and a gather of one row point into their input instead of copying it. The
// value they point into must outlive them: here `a` is last read through its view, after
// `b` is computed, and `b` would take its space if the view did not count as a reader.
TEST(MLProgramExecution, ViewsKeepTheValuesTheyPointIntoAlive) {
    const std::string body =
        "    tensor<fp32, [4, 6]> a = add(x = x, y = fp32(1))[name = string(\"a\")];\n"
        "    tensor<fp32, [2, 12]> v = reshape(shape = tensor<int32, [2]>([2, 12]), x = a)[name = string(\"v\")];\n"
        "    tensor<fp32, [4, 6]> w = gather(axis = int32(0), indices = int32(-1), x = cache)[name = string(\"w\")];\n"
        "    tensor<fp32, [1, 2, 12]> w2 = reshape(shape = tensor<int32, [3]>([1, 2, 12]), x = w)[name = string(\"w2\")];\n"
        "    tensor<fp32, [4, 6]> b = mul(x = x, y = fp32(2))[name = string(\"b\")];\n"
        "    tensor<fp32, [2, 12]> b2 = reshape(shape = tensor<int32, [2]>([2, 12]), x = b)[name = string(\"b2\")];\n"
        "    tensor<fp32, [2, 12]> c = add(x = v, y = b2)[name = string(\"c\")];\n"
        "    tensor<fp32, [1, 2, 12]> d = add(x = c, y = w2)[name = string(\"d\")];";
    // cache is [3, 4, 6] = 72 floats. gather with index -1 takes the last slab, which starts at 2
    // * 24 = 48, hence cache[48 + k] below.
    const auto xs = sequence(24, 3), cache = sequence(72, 4);
    // The program is run with d alone, where v is only an internal view, and with v also returned,
    // where the view must stay valid as a result.
    for (const char* outputs : {"d", "d, v"}) {
        const auto out = runProgram("tensor<fp32, [4, 6]> x, tensor<fp32, [3, 4, 6]> cache", body, outputs,
                                    {{"x", floats({4, 6}, xs)}, {"cache", floats({3, 4, 6}, cache)}});
        ASSERT_EQ(out.at("d").shape, (Shape{1, 2, 12}));
        // d = (a + b2) + w2 in flat order, with a = x + 1, b = x * 2, and w2 the last cache slab.
        // The reshapes leave the element order unchanged.
        for (std::size_t k = 0; k < 24; ++k) EXPECT_EQ(out.at("d").f()[k], ((xs[k] + 1) + xs[k] * 2) + cache[48 + k]) << outputs << ": " << k;
        if (out.count("v")) {
            for (std::size_t k = 0; k < 24; ++k) EXPECT_EQ(out.at("v").f()[k], xs[k] + 1) << "a view as a result";
        }
    }
}

// Every prefix of a valid program, and the program with any one byte replaced, either
// loads or fails with a ProgramError: never a crash or a hang.
// The weights of one-row products, recurrent layers and gathered tables are kept as halves
// only when nothing else reads them. Each op below reads one weight kept so and a twin
// with the same values that a many-row product also reads (so kept in single precision):
// both forms must give the same bits, and the reference's values.
TEST(MLProgramExecution, WeightsKeptAsHalvesGiveTheResultsOfSinglePrecisionOnes) {
    constexpr std::size_t In = 128, Out = 160, H = 64, V = 40;
    const auto w = params(Out * In, 1, 0.1f), wih = params(4 * H * In, 2, 0.1f), whh = params(4 * H * H, 3, 0.1f),
               table = params(V * In, 4, 1.0f);
    MilBuilder b;
    const std::string row = tt("fp16", "[1, 1, 128]"), out = tt("fp16", "[1, 1, 160]");
    // wTwin is read by y_twin and by the many-row product, so it is kept in single precision. The
    // weight created inline on the next line is read only by y.
    const auto wTwin = b.weight({Out, In}, w);
    b.named("y", out, "linear(weight = " + b.weight({Out, In}, w) + ", x = x)");
    b.named("y_twin", out, "linear(weight = " + wTwin + ", x = x)");
    // rows has a flexible number of rows, which makes this a many-row product. That is the reader
    // that stops wTwin from being kept as halves.
    b.named("many", tt("fp16", "[?, 160]"), "linear(weight = " + wTwin + ", x = rows)");
    b.named("e", row, "gather(axis = int32(0), indices = token, x = " + b.weight({V, In}, table) + ")");
    // The initial h and c are filled with 0x1p-2 = 0.25, the start values the reference below
    // uses.
    const auto h0 = b.op(tt("fp16", "[1, 64]"), "fill(shape = " + intsLiteral({1, 64}) + ", value = fp16(0x1p-2))");
    auto lstm = [&](const std::string& ih, const std::string& hh, const std::string& name) {
        b.ops({tt("fp16", "[1, 1, 64]"), tt("fp16", "[1, 64]"), tt("fp16", "[1, 64]")},
              "lstm(initial_c = " + h0 + ", initial_h = " + h0 + ", output_sequence = bool(true), weight_hh = " + hh +
                  ", weight_ih = " + ih + ", x = x)",
              {name, name + "_h", name + "_c"});
    };
    lstm(b.weight({4 * H, In}, wih), b.weight({4 * H, H}, whh), "s");
    // The twins are read by s_twin and also by the muls below, so they stay in single precision,
    // while the weights of s do not.
    const auto ihTwin = b.weight({4 * H, In}, wih), hhTwin = b.weight({4 * H, H}, whh);
    lstm(ihTwin, hhTwin, "s_twin");
    b.named("ih_use", tt("fp16", "[256, 128]"), "mul(x = " + ihTwin + ", y = scale)");
    b.named("hh_use", tt("fp16", "[256, 64]"), "mul(x = " + hhTwin + ", y = scale)");
    TempFolder root;
    const auto folder = b.write(root.path(), "Halves",
                                "tensor<fp16, [1, 1, 128]> x, tensor<fp16, [?, 128]> rows, tensor<int32, [1, 1]> token, tensor<fp16, [1]> scale",
                                {"y", "y_twin", "many", "e", "s", "s_twin", "ih_use", "hh_use"});
    const auto program = Program::load(folder);
    const auto xs = sequence(In, 5, true);
    // token is -3, so the gather must take row V - 3 = 37 of the table.
    const auto got = program->run({{"x", floats({1, 1, In}, xs, DType::fp16)},
                                   {"rows", floats({2, In}, sequence(2 * In, 6, true), DType::fp16)},
                                   {"token", ints({1, 1}, {-3})},
                                   {"scale", floats({1}, {1.0f}, DType::fp16)}});
    const auto y = valuesOf(got.at("y")), s = valuesOf(got.at("s"));
    // Bit-for-bit equality is required between the half-kept weights and their single-precision
    // twins.
    EXPECT_EQ(y, valuesOf(got.at("y_twin")));
    EXPECT_EQ(s, valuesOf(got.at("s_twin")));
    EXPECT_LE(worstError(y, h(linearRef(xs, 1, w, In, Out)), 1e-3, 2e-3), 1.0);
    // Row 37 occupies table elements 37*128 through 38*128 - 1.
    const std::vector<float> tableRow(table.begin() + (V - 3) * In, table.begin() + (V - 2) * In);
    EXPECT_EQ(valuesOf(got.at("e")), tableRow) << "a negative token counts from the end";
    // The lstm's first step from h = c = 1/4 (gates i, f, o, z).
    auto gates = linearRef(xs, 1, wih, In, 4 * H);
    // The recurrent term is whh times the initial h of 0.25 in every position.
    const auto recurrent = linearRef(std::vector<float>(H, 0.25f), 1, whh, H, 4 * H);
    std::vector<float> want(H);
    for (std::size_t j = 0; j < H; ++j) {
        const float i = sigmoidRef(gates[j] + recurrent[j]), f = sigmoidRef(gates[H + j] + recurrent[H + j]),
                    o = sigmoidRef(gates[2 * H + j] + recurrent[2 * H + j]), z = std::tanh(gates[3 * H + j] + recurrent[3 * H + j]);
        // c = f * c0 + i * z with c0 = 0.25, then h = o * tanh(c), rounded to half as the fp16
        // output is.
        want[j] = h(o * std::tanh(f * 0.25f + i * z));
    }
    EXPECT_LE(worstError(s, want, 1e-3, 2e-3), 1.0);
}

TEST(MLProgramExecution, CutOrCorruptedTextsFailCleanly) {
    TempFolder root;
    // The weight files exist, so any text that parses can resolve its BLOBFILE paths against
    // acc.folder.
    const Accumulator acc(root.path());
    std::string text = kAccumulator;
    std::size_t loaded = 0, failed = 0;
    // Only ProgramError is caught. A crash or any other exception ends the test as a failure.
    auto attempt = [&](const std::string& t) {
        try {
            Program::fromText(t, acc.folder);
            ++loaded;
        } catch (const ProgramError&) {
            ++failed;
        }
    };
    // Tries every third prefix length, from the empty string to the text minus its last few
    // characters.
    for (std::size_t n = 0; n < text.size(); n += 3) attempt(text.substr(0, n));
    const char replacements[] = {'(', ')', '[', ']', '<', '>', ',', '=', ';', '"', '?', '-', 'x', '9', ' ', '{', '}'};
    for (std::size_t i = 0; i < text.size(); i += 7) {
        std::string t = text;
        // Replaces every seventh byte with a syntax character chosen by position, cycling through
        // the list.
        t[i] = replacements[i % sizeof replacements];
        attempt(t);
    }
    // The next three inputs are deep bracket nesting, nesting inside a const literal, and one very
    // long parameter name. Any of them could exhaust the stack or run too long in a careless
    // parser.
    attempt(std::string(100000, '['));
    attempt("program(1.3) { func main<ios18>() { tensor<fp32, [1]> c = const()[val = tensor<fp32, [1]>(" + std::string(5000, '[') + "1" + std::string(5000, ']') + ")]; } -> (c); }");
    attempt("program(1.3) { func main<ios18>(" + std::string(3000, 's') + ") {} -> (); }");
    // Both paths must occur: enough texts must fail, and at least one cut or altered text must
    // still load.
    EXPECT_GT(failed, 100u);
    EXPECT_GT(loaded, 0u);
}

}  // namespace
}  // namespace platform::ml::mlprogram
