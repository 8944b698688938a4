/*
 * Tests Model::prediction and its companions against two substitute models: an affine one, y = 2x
 * + b with an optional echo of x, and a stateful accumulator. The tests check that inputs are
 * checked against the description, float16 inputs are converted, and outputs are written into
 * caller-owned backings, also when a backing is the input array itself. They also cover batch
 * order, errors from the model and missing outputs reaching the caller, states kept per model and
 * per folder, and one model serving many threads. Each fixture registers its substitute as a
 * member and loads the folder in SetUp, once every member exists.
 */
#include "Platform/ML/Model.h"
#include "Platform/Testing/SubstituteModels.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace platform::ml {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedSubstituteModel;

// Throws runtime_error instead of dereferencing when the feature is missing or not a multi-array,
// so a bad result fails the test with a message.
MultiArray arrayOf(const FeatureProvider& p, std::string_view name) {
    auto v = p.featureValue(name);
    if (!v || !v->multiArrayValue()) throw std::runtime_error("no array " + std::string(name));
    return *v->multiArrayValue();
}

// Builds a float32 array of the given shape, filled in order from values.
MultiArray floats(Shape shape, std::initializer_list<float> values) {
    MultiArray a(std::move(shape), MultiArrayDataType::float32);
    a.assign(values);
    return a;
}

// y = 2x + b (b a double feature, optional), and "echo": the input array itself.
SubstituteModel affineModel() {
    // The -1 in {1, -1} leaves the second dimension free, which error messages print as ?; the
    // trailing true on echo lets that output be absent, which ComputesOutputsFromInputs relies on,
    // since a missing required output is an error.
    SubstituteModel m;
    FeatureDescription bias;
    bias.name = "b";
    bias.type = FeatureType::double_;
    bias.isOptional = true;
    FeatureDescription echoWanted;
    echoWanted.name = "echo_wanted";
    echoWanted.type = FeatureType::int64;
    echoWanted.isOptional = true;
    m.description.inputs = {multiArrayFeature("x", {1, -1}), bias, echoWanted};
    m.description.outputs = {multiArrayFeature("y", {1, -1}), multiArrayFeature("echo", {1, -1}, MultiArrayDataType::float32, true)};
    m.predict = [](const FeatureProvider& in, const StateBuffers*) {
        const MultiArray x = *in.featureValue("x")->multiArrayValue();
        // Throws if x reaches predict as anything but float32, so the float16 test proves that
        // prediction converted the input first.
        if (x.dataType() != MultiArrayDataType::float32) throw std::logic_error("input not converted");
        // An absent b counts as 0.
        const double b = in.featureValue("b") ? in.featureValue("b")->doubleValue() : 0.0;
        MultiArray y(x.shape(), MultiArrayDataType::float32);
        for (std::size_t i = 0; i < x.count(); ++i) y.setValue(i, 2 * x.value(i) + b);
        FeatureMap out{{"y", FeatureValue(y)}};
        // echo is the input array x itself; the backing tests below use this to give an output the
        // same storage as a backing.
        if (in.featureValue("echo_wanted")) out.emplace("echo", FeatureValue(x));
        return out;
    };
    return m;
}

class ModelPrediction : public ::testing::Test {
protected:
    // Loads in SetUp because affine, declared after home, must already be registered when the
    // folder is loaded.
    void SetUp() override {
        model = Model::load(testsupport::writeSubstituteModel(home.dataHome() / "Affine.mlmodelc", "Affine"));
    }
    testsupport::TempHome home;
    ScopedSubstituteModel affine{"Affine", affineModel()};
    std::shared_ptr<Model> model;
};

TEST_F(ModelPrediction, ComputesOutputsFromInputs) {
    // With x = [1, 2, 3] and b = 0.5, y is 2x + 0.5 = [2.5, 4.5, 6.5]; echo_wanted is absent, so y
    // is the only output.
    DictionaryFeatureProvider in({{"x", floats({1, 3}, {1, 2, 3})}, {"b", FeatureValue::fromDouble(0.5)}});
    auto out = model->prediction(in);
    EXPECT_EQ(out.featureNames(), (std::set<std::string>{"y"}));
    EXPECT_EQ(arrayOf(out, "y").toVector<float>(), (std::vector<float>{2.5f, 4.5f, 6.5f}));
}

TEST_F(ModelPrediction, InputsAreCheckedAgainstTheDescription) {
    struct Case {
        FeatureMap inputs;
        const char* message;
    };
    // Each input set breaks one rule: missing x, wrong feature type, wrong rank, a fixed dimension
    // of 2 instead of 1, and b as a string instead of a double.
    const std::vector<Case> cases = {
        {{{"b", FeatureValue::fromDouble(1)}}, "Missing model input: x"},
        {{{"x", FeatureValue::fromInt64(3)}}, "Invalid model input: x is int64, expected multiArray"},
        {{{"x", floats({3}, {1, 2, 3})}}, "Invalid model input: x has shape [3], expected [1, ?]"},
        {{{"x", floats({2, 3}, {1, 2, 3, 4, 5, 6})}}, "Invalid model input: x has shape [2, 3], expected [1, ?]"},
        {{{"x", floats({1, 1}, {1})}, {"b", FeatureValue::fromString("1")}},
         "Invalid model input: b is string, expected double"},
    };
    // ADD_FAILURE is non-fatal, so one accepted case is reported and the loop still checks the
    // rest.
    for (const auto& c : cases) {
        try {
            model->prediction(DictionaryFeatureProvider(c.inputs));
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const ModelError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(MultiArrayConstraintRanges, SizeRangesBoundEachDimension) {
    MultiArrayConstraint c;
    c.shape = {1, 1, 160000};
    // Each pair bounds one dimension inclusively, and an upper bound of -1 leaves that dimension
    // unbounded above.
    c.sizeRanges = {{1, 32}, {1, 1}, {16000, -1}};
    struct Case {
        Shape shape;
        bool accepted;
    };
    // 33 exceeds the first dimension's 32 and 0 is below its 1; 2 breaks the fixed middle 1; 15999
    // is under 16000; 9000000 passes because the last bound is -1; the rank-2 shape fails
    // outright.
    const Case cases[] = {
        {{1, 1, 160000}, true},  {{32, 1, 16000}, true},  {{33, 1, 160000}, false},
        {{0, 1, 160000}, false}, {{4, 2, 160000}, false}, {{4, 1, 15999}, false},
        {{4, 1, 9000000}, true}, {{4, 160000}, false},
    };
    // The streamed rank and first dimension tell which case failed.
    for (const auto& k : cases) EXPECT_EQ(c.accepts(k.shape), k.accepted) << k.shape.size() << " " << k.shape[0];
    // Enumerated shapes take precedence over the ranges.
    c.enumeratedShapes = {{2, 1, 8}};
    EXPECT_TRUE(c.accepts({2, 1, 8}));
    EXPECT_FALSE(c.accepts({1, 1, 160000}));
}

TEST_F(ModelPrediction, InputsOfAnotherElementTypeAreConverted) {
    // The float16 values 1.5 and -4 are converted to float32 before predict, which doubles them to
    // 3 and -8.
    MultiArray half({1, 2}, MultiArrayDataType::float16);
    half.assign({1.5f, -4.0f});
    auto out = model->prediction(DictionaryFeatureProvider({{"x", half}}));
    EXPECT_EQ(arrayOf(out, "y").toVector<float>(), (std::vector<float>{3.0f, -8.0f}));
}

TEST_F(ModelPrediction, OutputsAreWrittenIntoTheCallersBackings) {
    // A padded backing: the values land at their places, the padding stays untouched.
    MultiArray backing({1, 3}, MultiArrayDataType::float32, {64, 1});
    // A sentinel in the padding, checked again after the prediction to prove only the three
    // logical elements were written.
    backing.data<float>()[3] = -7.0f;
    PredictionOptions options;
    options.outputBackings.emplace("y", backing);
    auto out = model->prediction(DictionaryFeatureProvider({{"x", floats({1, 3}, {1, 2, 3})}}), options);
    EXPECT_EQ(backing.toVector<float>(), (std::vector<float>{2, 4, 6}));
    EXPECT_EQ(backing.data<float>()[3], -7.0f);
    // The returned y is the backing itself, not a copy of it.
    EXPECT_TRUE(out.featureValue("y")->multiArrayValue()->isSameArray(backing));

    // A float16 backing receives the values converted.
    MultiArray halfBacking({1, 3}, MultiArrayDataType::float16);
    // Clears the float32 backing first, so only the float16 one is registered for y.
    options.outputBackings.clear();
    options.outputBackings.emplace("y", halfBacking);
    model->prediction(DictionaryFeatureProvider({{"x", floats({1, 3}, {0.25f, 8, -1})}}), options);
    EXPECT_EQ(halfBacking.toVector<float>(), (std::vector<float>{0.5f, 16, -2}));
}

// The decoder pattern: the new state goes into the very array the model reads.
TEST_F(ModelPrediction, ABackingThatIsAlsoTheInputGetsTheResult) {
    // x is both the input and the backing for y, so each prediction overwrites x with 2x: [2, 4,
    // 6, 8], then [4, 8, 12, 16].
    MultiArray x = floats({1, 4}, {1, 2, 3, 4});
    PredictionOptions options;
    options.outputBackings.emplace("y", x);
    model->prediction(DictionaryFeatureProvider({{"x", x}}), options);
    EXPECT_EQ(x.toVector<float>(), (std::vector<float>{2, 4, 6, 8}));
    model->prediction(DictionaryFeatureProvider({{"x", x}}), options);
    EXPECT_EQ(x.toVector<float>(), (std::vector<float>{4, 8, 12, 16}));
}

// An output that is the input array itself keeps the input's values even though a
// backing of another output overwrites that array.
TEST_F(ModelPrediction, AnOutputSharingABackingsStorageKeepsItsOwnValues) {
    // Writing y into x gives [10, 14], yet echo, which the model returned as x itself, must still
    // read [5, 7].
    MultiArray x = floats({1, 2}, {5, 7});
    PredictionOptions options;
    options.outputBackings.emplace("y", x);
    auto out = model->prediction(
        DictionaryFeatureProvider({{"x", x}, {"echo_wanted", FeatureValue::fromInt64(1)}}), options);
    EXPECT_EQ(x.toVector<float>(), (std::vector<float>{10, 14}));
    EXPECT_EQ(arrayOf(out, "echo").toVector<float>(), (std::vector<float>{5, 7}));
}

TEST_F(ModelPrediction, BadBackingsAreRejectedBeforeAnythingRuns) {
    MultiArray x = floats({1, 2}, {1, 2});
    const DictionaryFeatureProvider in({{"x", x}});
    struct Case {
        std::string name;
        MultiArray backing;
        const char* message;
    };
    // The first backing names an output the model lacks, the second breaks the described shape [1,
    // ?], and the third fits the description but not the [1, 2] that was actually produced.
    const std::vector<Case> cases = {
        {"z", MultiArray({1, 2}, MultiArrayDataType::float32), "Invalid output backing: the model has no output z"},
        {"y", MultiArray({2, 2}, MultiArrayDataType::float32),
         "Invalid output backing: y has shape [2, 2], expected [1, ?]"},
        {"y", MultiArray({1, 5}, MultiArrayDataType::float32),
         "Invalid output backing: y was produced with shape [1, 2], the backing has [1, 5]"},
    };
    for (const auto& c : cases) {
        PredictionOptions options;
        options.outputBackings.emplace(c.name, c.backing);
        try {
            model->prediction(in, options);
            ADD_FAILURE() << c.message;
        } catch (const ModelError& e) {
            EXPECT_EQ(e.kind(), ModelError::Kind::invalidOutputBacking);
            EXPECT_STREQ(e.what(), c.message);
        }
        // New arrays start zeroed, so an all-zero backing means nothing was written, even in the
        // third case where y had already been produced.
        EXPECT_EQ(c.backing.toVector<float>(), std::vector<float>(c.backing.count(), 0.0f));
    }
}

TEST_F(ModelPrediction, BatchesKeepTheirOrder) {
    // Five inputs with x = i must give y = 2i at the same index in the results.
    std::vector<std::shared_ptr<const FeatureProvider>> items;
    for (int i = 0; i < 5; ++i)
        items.push_back(std::make_shared<DictionaryFeatureProvider>(
            FeatureMap{{"x", floats({1, 1}, {static_cast<float>(i)})}}));
    ArrayBatchProvider batch(items);
    auto results = model->predictions(batch);
    ASSERT_EQ(results.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(arrayOf(results[i], "y").value(0), 2.0 * i);

    PredictionOptions options;
    // Output backings are refused for batch predictions, whatever their shape.
    options.outputBackings.emplace("y", MultiArray({1, 1}, MultiArrayDataType::float32));
    try {
        model->predictions(batch, options);
        FAIL();
    } catch (const ModelError& e) {
        EXPECT_STREQ(e.what(), "Invalid prediction options: output backings cannot be used with batch predictions");
    }
}

TEST(ModelPredictionErrors, TheModelsOwnErrorsAndMissingOutputsReachTheCaller) {
    testsupport::TempHome home;
    // A local exception type, so the catch below proves the model's own exception reaches the
    // caller as thrown, not converted to a ModelError.
    struct Refusal : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    SubstituteModel m;
    m.description.inputs = {multiArrayFeature("x", {1})};
    m.description.outputs = {multiArrayFeature("token_id", {1}, MultiArrayDataType::int32)};
    // Rejects a negative first value and otherwise returns no features, although token_id is a
    // required output.
    m.predict = [](const FeatureProvider& in, const StateBuffers*) -> FeatureMap {
        if (in.featureValue("x")->multiArrayValue()->value(0) < 0) throw Refusal("negative frame");
        return {};
    };
    ScopedSubstituteModel joint{"Joint", m};
    auto model = Model::load(testsupport::writeSubstituteModel(home.dataHome() / "Joint.mlmodelc", "Joint"));
    try {
        model->prediction(DictionaryFeatureProvider({{"x", floats({1}, {-1})}}));
        FAIL();
    } catch (const Refusal& e) {
        EXPECT_STREQ(e.what(), "negative frame");
    }
    try {
        model->prediction(DictionaryFeatureProvider({{"x", floats({1}, {1})}}));
        FAIL();
    } catch (const ModelError& e) {
        // An empty result for a required output becomes a ModelError naming that output.
        EXPECT_STREQ(e.what(), "Model produced no output: token_id");
    }
}

// acc += x; the output "total" is a copy of the accumulator after the step.
SubstituteModel accumulatorModel() {
    SubstituteModel m;
    m.description.inputs = {multiArrayFeature("x", {1, 2})};
    m.description.outputs = {multiArrayFeature("total", {1, 2})};
    // One state buffer, acc, of shape {1, 2} float32; the two empty braces leave the other
    // constraint fields unset.
    m.description.states = {StateDescription{"acc", MultiArrayConstraint{{1, 2}, MultiArrayDataType::float32, {}, {}}}};
    m.predict = [](const FeatureProvider& in, const StateBuffers* state) {
        // state is dereferenced without a check, since the tests below only predict on this model
        // with a State.
        const MultiArray& acc = state->at("acc");
        const MultiArray x = *in.featureValue("x")->multiArrayValue();
        for (std::size_t i = 0; i < 2; ++i) acc.setValue(i, acc.value(i) + x.value(i));
        // Clones acc so that total does not share storage with the state and keeps its values when
        // later steps change acc.
        return FeatureMap{{"total", FeatureValue(acc.clone())}};
    };
    return m;
}

class StatefulModel : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder's name differs from the registered name; the marker Accumulator is what picks
        // the model.
        folder = testsupport::writeSubstituteModel(home.dataHome() / "encoder.mlmodelc", "Accumulator");
        model = Model::load(folder);
    }
    testsupport::TempHome home;
    ScopedSubstituteModel accumulator{"Accumulator", accumulatorModel()};
    fs::path folder;
    std::shared_ptr<Model> model;
};

TEST_F(StatefulModel, StateCarriesBetweenPredictionsAndStatesAreIndependent) {
    ASSERT_TRUE(model->description().isStateful());
    State first = model->makeState();
    State second = model->makeState();
    EXPECT_EQ(first.bufferNames(), (std::set<std::string>{"acc"}));
    const DictionaryFeatureProvider in({{"x", floats({1, 2}, {1, 10})}});
    // Two steps on first add [1, 10] twice, giving [2, 20]; second starts from zero, so its single
    // step gives [1, 10].
    model->prediction(in, first);
    auto out = model->prediction(in, first);
    EXPECT_EQ(arrayOf(out, "total").toVector<float>(), (std::vector<float>{2, 20}));
    out = model->prediction(in, second);
    EXPECT_EQ(arrayOf(out, "total").toVector<float>(), (std::vector<float>{1, 10}));
    // Zeroing acc through withMultiArray resets first, so the next step gives [1, 10] again.
    first.withMultiArray("acc", [](const MultiArray& acc) {
        EXPECT_EQ(acc.toVector<float>(), (std::vector<float>{2, 20}));
        acc.fill(0);
    });
    out = model->prediction(in, first);
    EXPECT_EQ(arrayOf(out, "total").toVector<float>(), (std::vector<float>{1, 10}));
    try {
        // Naming a buffer the state lacks throws rather than calling the callback.
        first.withMultiArray("cache", [](const MultiArray&) {});
        FAIL();
    } catch (const ModelError& e) {
        EXPECT_STREQ(e.what(), "Model state has no buffer named: cache");
    }
}

TEST_F(StatefulModel, StatesBelongToTheirModel) {
    const DictionaryFeatureProvider in({{"x", floats({1, 2}, {1, 1})}});
    try {
        // A stateful model refuses a prediction without a State, and the message names the folder.
        model->prediction(in);
        FAIL();
    } catch (const ModelError& e) {
        EXPECT_EQ(std::string(e.what()), "Model needs a state for predictions: " + folder.string());
    }
    // Another load of the same folder may share its states; the same model in another
    // folder may not.
    auto again = Model::load(folder);
    // The state comes from another load of the same folder, and the original model accepts it.
    State shared = again->makeState();
    EXPECT_EQ(arrayOf(model->prediction(in, shared), "total").toVector<float>(), (std::vector<float>{1, 1}));
    auto other = Model::load(testsupport::writeSubstituteModel(home.dataHome() / "other.mlmodelc", "Accumulator"));
    // The same registered model loaded from another folder makes a state the original model
    // rejects as foreignState.
    State foreign = other->makeState();
    try {
        model->prediction(in, foreign);
        FAIL();
    } catch (const ModelError& e) {
        EXPECT_EQ(e.kind(), ModelError::Kind::foreignState);
    }

    ScopedSubstituteModel affine{"Affine", affineModel()};
    auto stateless = Model::load(testsupport::writeSubstituteModel(home.dataHome() / "a.mlmodelc", "Affine"));
    EXPECT_FALSE(stateless->description().isStateful());
    try {
        // A model whose description lists no states refuses to make one.
        stateless->makeState();
        FAIL();
    } catch (const ModelError& e) {
        EXPECT_EQ(e.kind(), ModelError::Kind::statelessModel);
    }
}

// One loaded model serves many threads; each thread's results must be its own.
TEST(ModelConcurrency, ConcurrentPredictionsOnOneModel) {
    testsupport::TempHome home;
    ScopedSubstituteModel affine{"Affine", affineModel()};
    ScopedSubstituteModel accumulator{"Accumulator", accumulatorModel()};
    auto model = Model::load(testsupport::writeSubstituteModel(home.dataHome() / "Affine.mlmodelc", "Affine"));
    auto stateful =
        Model::load(testsupport::writeSubstituteModel(home.dataHome() / "Acc.mlmodelc", "Accumulator"));
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    State shared = stateful->makeState();
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // Captures t by value so each thread keeps its own index; everything else is shared by
            // reference.
            threads.emplace_back([&, t] {
                // Each thread has its own input, backing and state, so any mismatch means another
                // thread's values leaked in.
                MultiArray x({1, 16}, MultiArrayDataType::float32);
                MultiArray backing({1, 16}, MultiArrayDataType::float32);
                PredictionOptions options;
                options.outputBackings.emplace("y", backing);
                State own = stateful->makeState();
                const DictionaryFeatureProvider one({{"x", floats({1, 2}, {1, 0})}});
                for (int r = 0; r < kRounds; ++r) {
                    // x = t * 1000 + r differs across threads and rounds; for t = 3, r = 5, x is
                    // 3005 and y must be 6010.
                    x.fill(t * 1000 + r);
                    auto out = model->prediction(DictionaryFeatureProvider({{"x", x}}), options);
                    const double expected = 2.0 * (t * 1000 + r);
                    // Checks both ends of the backing and the middle of the returned y, so a
                    // result mixed from two predictions is caught too.
                    if (backing.value(0) != expected || backing.value(15) != expected ||
                        out.featureValue("y")->multiArrayValue()->value(7) != expected)
                        ++failures;
                    // one has x = [1, 0], so each step adds 1 to acc[0]: own reaches kRounds, and
                    // shared gets every thread's steps.
                    stateful->prediction(one, own);
                    stateful->prediction(one, shared);
                }
                own.withMultiArray("acc", [&](const MultiArray& acc) {
                    if (acc.value(0) != kRounds) ++failures;
                });
            });
        }
    }
    // The jthreads joined at the end of the block above, so every thread has finished before
    // failures is read.
    EXPECT_EQ(failures.load(), 0);
    // Predictions on one shared state take turns: no step is lost.
    shared.withMultiArray("acc", [](const MultiArray& acc) { EXPECT_EQ(acc.value(0), kThreads * kRounds); });
}

}  // namespace
}  // namespace platform::ml
