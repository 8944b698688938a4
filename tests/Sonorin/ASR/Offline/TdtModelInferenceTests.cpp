/*
 * Tests the two per-step jobs of TdtModelInference in TDT decoding: turning a decoder projection
 * into the [1, 640, 1] step the joint takes, and running one joint call on a copied encoder frame,
 * then reading its token, probability, duration bin and optional top-K lists. The joint is a
 * substitute model whose outputs each test scripts through a std::function. JointCall holds the
 * aligned step arrays, the input provider and the output backings that runJointPrepared works on.
 * Contract violations are checked by their exact ASRError message, which in every case here
 * carries the "ASR processing failed: " prefix.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Platform/Testing/SubstituteModels.h"
#include "Sonorin/ASR/Offline/TdtModelInference.h"
#include "Sonorin/Shared/ANEMemory.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/SubstituteParakeet.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
using namespace platform::ml;

// Fills a float32 array with flat index plus 0.5, so each value shows which element it came from:
// element 0 is 0.5 and element 639 is 639.5, whatever the shape.
MultiArray projection(Shape shape) {
    MultiArray a(std::move(shape), MultiArrayDataType::float32);
    for (std::size_t i = 0; i < a.count(); ++i) a.setValue(i, static_cast<double>(i) + 0.5);
    return a;
}

// Returns the message of the ASRError that body throws. If body does not throw, it returns "no
// error", so an unexpected success fails its comparison with a readable value. Other exception
// types are not caught.
std::string failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ASRError& e) {
        return e.what();
    }
    return "no error";
}

TEST(TdtModelInference, BothProjectionLayoutsGiveTheSameDecoderStep) {
    TdtModelInference inference;
    // A prepared destination in column layout. The row-layout source must be written into this
    // array in place, not into a new one.
    const MultiArray step = ANEMemoryUtils::createAlignedArray({1, 640, 1}, MultiArrayDataType::float32, true);
    const MultiArray out = inference.normalizeDecoderProjection(projection({1, 1, 640}), step);
    EXPECT_TRUE(out.isSameArray(step));
    const std::vector<float> fromRow = step.toVector<float>();
    // A source already in column layout with no destination gives a fresh array. Both layouts hold
    // the 640 hidden values in the same flat order, so the two results must match element for
    // element.
    const MultiArray fresh = inference.normalizeDecoderProjection(projection({1, 640, 1}), std::nullopt);
    EXPECT_EQ(fresh.shape(), (Shape{1, 640, 1}));
    EXPECT_EQ(fresh.toVector<float>(), fromRow);
    EXPECT_EQ(fromRow[0], 0.5f);
    EXPECT_EQ(fromRow[639], 639.5f);
}

TEST(TdtModelInference, ProjectionContractViolations) {
    TdtModelInference inference;
    struct Case {
        MultiArray source;
        std::optional<MultiArray> destination;
        std::string message;
    };
    // Each case breaks one rule. Source shapes are printed in brackets, but the destination shape
    // is printed as 1x640x2. [1, 2, 641] has no 640 axis at all, while [1, 2, 640] has its hidden
    // size last and fails on its time axis of 2.
    const std::vector<Case> cases{
        {projection({1, 640}), std::nullopt, "Invalid decoder projection rank: [1, 640]"},
        {projection({2, 640, 1}), std::nullopt, "Unsupported decoder batch dimension: 2"},
        {MultiArray({1, 640, 1}, MultiArrayDataType::float16), std::nullopt, "Unsupported decoder projection type: float16"},
        {projection({1, 2, 641}), std::nullopt, "Decoder projection hidden size mismatch: [1, 2, 641]"},
        {projection({1, 2, 640}), std::nullopt, "Decoder projection time axis must be 1: [1, 2, 640]"},
        {projection({1, 640, 1}), MultiArray({1, 640, 2}, MultiArrayDataType::float32),
         "Prepared decoder step shape mismatch: 1x640x2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { inference.normalizeDecoderProjection(c.source, c.destination); }),
                  "ASR processing failed: " + c.message);
}

// A joint model whose outputs a test scripts.
struct ScriptedJoint {
    // Called on every prediction, so a test can swap the scripted outputs after the model is
    // loaded.
    std::function<FeatureMap()> outputs;
    std::shared_ptr<Model> model;
    testsupport::TempHome home;

    // Registers a substitute under the joint's input and output names, writes a model folder that
    // refers to it, and loads that folder through Model::load. optionalOutputs makes token_id,
    // token_prob and duration optional; the contract test turns it on so its maps may omit them.
    explicit ScriptedJoint(bool optionalOutputs) {
        SubstituteModel m;
        m.description.inputs = {multiArrayFeature("encoder_step", {1, 4, 1}), multiArrayFeature("decoder_step", {1, 640, 1})};
        m.description.outputs = {multiArrayFeature("token_id", {1, 1, 1}, MultiArrayDataType::int32, optionalOutputs),
                                 multiArrayFeature("token_prob", {1, 1, 1}, MultiArrayDataType::float32, optionalOutputs),
                                 multiArrayFeature("duration", {1, 1, 1}, MultiArrayDataType::int32, optionalOutputs),
                                 multiArrayFeature("top_k_ids", {-1}, MultiArrayDataType::int32, true),
                                 multiArrayFeature("top_k_logits", {-1}, MultiArrayDataType::float32, true)};
        // Captures this, so a ScriptedJoint must not move while its model is in use.
        m.predict = [this](const FeatureProvider&, const StateBuffers*) { return outputs(); };
        SubstituteModelRegistry::shared().add("ScriptedJointForInference", m);
        testsupport::writeSubstituteModel(home.path() / "Joint.mlmodelc", "ScriptedJointForInference");
        model = Model::load(home.path() / "Joint.mlmodelc");
    }
    // Frees the fixed registry name for the next test.
    ~ScriptedJoint() { SubstituteModelRegistry::shared().remove("ScriptedJointForInference"); }
};

MultiArray scalar(MultiArrayDataType type, double v) {
    MultiArray a({1, 1, 1}, type);
    a.setValue(0, v);
    return a;
}

// Rank 1, matching the unsized axis the top-K outputs declare.
MultiArray vector(MultiArrayDataType type, std::vector<double> values) {
    MultiArray a({values.size()}, type);
    for (std::size_t i = 0; i < values.size(); ++i) a.setValue(i, values[i]);
    return a;
}

// Inputs for one runJointPrepared call: a three-frame encoder output with hidden size 4, step
// arrays shaped like the joint's two inputs, a provider wrapping both, and the backings the
// decision is written into.
struct JointCall {
    MultiArray encoder = MultiArray({1, 4, 3}, MultiArrayDataType::float32);
    EncoderFrameView frames{encoder, 3, 4};
    MultiArray encoderStep = ANEMemoryUtils::createAlignedArray({1, 4, 1}, MultiArrayDataType::float32, true);
    MultiArray decoderStep = ANEMemoryUtils::createAlignedArray({1, 640, 1}, MultiArrayDataType::float32, true);
    ReusableJointInputProvider provider{encoderStep, decoderStep};
    MultiArray tokenBacking{{1, 1, 1}, MultiArrayDataType::int32};
    MultiArray probBacking{{1, 1, 1}, MultiArrayDataType::float32};
    MultiArray durationBacking{{1, 1, 1}, MultiArrayDataType::int32};
    TdtModelInference inference;

    // Passes the raw float pointer and the axis-1 stride of the encoder step, so the frame copy
    // follows the array's own layout instead of assuming the four hidden values are adjacent.
    TdtJointDecision run(const Model& model, int frame, bool needsTopK) {
        return inference.runJointPrepared(frames, frame, decoderStep, model, encoderStep, encoderStep.data<float>(),
                                          static_cast<std::int64_t>(encoderStep.strides()[1]), provider, tokenBacking,
                                          probBacking, durationBacking, needsTopK);
    }
};

TEST(TdtModelInference, JointCallCopiesTheFrameAndReadsItsDecision) {
    ScriptedJoint joint(false);
    JointCall call;
    // Marks frame 2 with hidden values 10 to 13, so the copy into the encoder step can be checked.
    for (std::size_t h = 0; h < 4; ++h) call.encoder.setValue({0, h, 2}, 10.0 + static_cast<double>(h));
    joint.outputs = [] {
        return FeatureMap{{"token_id", scalar(MultiArrayDataType::int32, 77)},
                          {"token_prob", scalar(MultiArrayDataType::float32, 0.25)},
                          {"duration", scalar(MultiArrayDataType::int32, 3)},
                          {"top_k_ids", vector(MultiArrayDataType::int32, {77, 5})},
                          {"top_k_logits", vector(MultiArrayDataType::float32, {2.0, 1.0})}};
    };
    TdtJointDecision d = call.run(*joint.model, 2, false);
    EXPECT_EQ(d.token, 77);
    EXPECT_EQ(d.probability, 0.25f);
    EXPECT_EQ(d.durationBin, 3);
    EXPECT_FALSE(d.topKIds) << "top-K is read only when asked for";
    EXPECT_EQ(call.encoderStep.toVector<float>(), (std::vector<float>{10, 11, 12, 13}));
    EXPECT_EQ(call.tokenBacking.value(0), 77) << "the output landed in the caller's backing";

    d = call.run(*joint.model, 2, true);
    EXPECT_EQ(d.topKIds, (std::vector<int>{77, 5}));
    EXPECT_EQ(d.topKLogits, (std::vector<float>{2.0f, 1.0f}));
}

TEST(TdtModelInference, JointContractViolations) {
    ScriptedJoint joint(true);
    JointCall call;
    const FeatureMap complete{{"token_id", scalar(MultiArrayDataType::int32, 1)},
                              {"token_prob", scalar(MultiArrayDataType::float32, 0.5)},
                              {"duration", scalar(MultiArrayDataType::int32, 1)}};
    auto without = [&](const std::string& name) {
        FeatureMap m = complete;
        m.erase(name);
        return m;
    };
    auto with = [&](FeatureMap extra) {
        FeatureMap m = complete;
        for (auto& [k, v] : extra) m[k] = v;
        return m;
    };
    struct Case {
        FeatureMap outputs;
        bool needsTopK;
        std::string message;
    };
    const std::vector<Case> cases{
        {without("token_id"), false, "Joint decision output missing token_id"},
        {without("token_prob"), false, "Joint decision output missing token_prob"},
        {without("duration"), false, "Joint decision output missing duration"},
        {with({{"top_k_ids", vector(MultiArrayDataType::int32, {1})}}), true,
         "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"},
        {with({{"top_k_ids", vector(MultiArrayDataType::int32, {1, 2})},
               {"top_k_logits", vector(MultiArrayDataType::float32, {1, 2, 3})}}),
         true, "Joint decision top-K length mismatch: 2 vs 3"},
    };
    // The lambda captures c by reference, so on each iteration the joint returns that case's map.
    for (const Case& c : cases) {
        joint.outputs = [&] { return c.outputs; };
        EXPECT_EQ(failureOf([&] { call.run(*joint.model, 0, c.needsTopK); }), "ASR processing failed: " + c.message);
    }
    // A map with neither top-K output is accepted even when top-K is asked for. Only half a pair
    // or unequal lengths fail, and here the decision simply has no lists.
    joint.outputs = [&] { return complete; };
    const TdtJointDecision d = call.run(*joint.model, 0, true);
    EXPECT_FALSE(d.topKIds);
    EXPECT_FALSE(d.topKLogits);
}

TEST(TdtModelInference, TypedOutputReadsNameTheRawElementType) {
    const DictionaryFeatureProvider output(FeatureMap{{"top_k_ids", vector(MultiArrayDataType::float32, {1})},
                                                      {"top_k_logits", vector(MultiArrayDataType::int32, {1})},
                                                      {"scalar", FeatureValue::fromDouble(1)}});
    // A wrong element type is reported by its raw numeric type code, not by a type name.
    EXPECT_EQ(failureOf([&] { TdtModelInference::extractInt32Array(output, "top_k_ids"); }),
              "ASR processing failed: Expected Int32 for top_k_ids, got 65568");
    EXPECT_EQ(failureOf([&] { TdtModelInference::extractFloat32Array(output, "top_k_logits"); }),
              "ASR processing failed: Expected Float32 for top_k_logits, got 131104");
    // A missing feature and a feature that is not a multi-array both give an empty result rather
    // than an error.
    EXPECT_FALSE(TdtModelInference::extractInt32Array(output, "missing"));
    EXPECT_FALSE(TdtModelInference::extractInt32Array(output, "scalar"));
}

}  // namespace
