// The unified configuration, window planner and RNNT decoder.
#include <gtest/gtest.h>

#include "Platform/Testing/SubstituteModels.h"
#include "Sonorin/ASR/Streaming/UnifiedDecoding.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
using namespace platform::ml;
using Plan = UnifiedStreamingWindower::WindowPlan;

// The standard set uses 1280-sample frames. The window is 70 + 13 + 13 = 96 frames, or 122880
// samples, and the chunk and right context are 13 frames each. Those 26 frames make 33280 samples,
// which is 2080 ms at 16 kHz. Precision names parse case-sensitively.
TEST(UnifiedConfig, StandardValues) {
    const auto& c = UnifiedConfig::standard();
    EXPECT_EQ(c.latencyMs(), 2080);
    EXPECT_EQ(c.windowSamples(), 122880);
    EXPECT_EQ(c.chunkSamples(), 16640);
    EXPECT_EQ(c.rightSamples(), 16640);
    EXPECT_EQ(c.contextSuffix(), "70_13_13");
    EXPECT_EQ(unifiedEncoderPrecisionFromRaw("fp16"), UnifiedEncoderPrecision::fp16);
    EXPECT_EQ(unifiedEncoderPrecisionFromRaw("FP16"), std::nullopt);
    EXPECT_EQ(toRaw(allUnifiedEncoderPrecisions()[0]), "int8");
}

// A Plan holds the start sample, the end sample, the first frame, and a count that is 13 in
// regular windows and 0 in final ones: the right-context frames held back. The first regular
// window needs chunk plus right context, 33280 samples, so one sample less plans nothing.
TEST(UnifiedWindower, PlansOverlappingWindows) {
    UnifiedStreamingWindower w(UnifiedConfig::standard());
    // A final call with no audio plans nothing and does not mark the final flush as done.
    EXPECT_EQ(w.nextWindow(0, true), std::nullopt);
    EXPECT_FALSE(w.finalFlushEmitted);
    EXPECT_EQ(w.nextWindow(33279, false), std::nullopt);
    EXPECT_EQ(w.nextWindow(33280, false), (Plan{0, 33280, 0, 13}));
    std::vector<Plan> plans;
    // The end steps by one chunk from 49920 to 149760, giving seven windows. The start stays at 0
    // until the end passes 122880, then trails it by the window length, so the window ending at
    // 133120 starts at sample 10240, frame 8.
    for (std::int64_t end = 49920; end <= 9 * 16640; end += 16640) plans.push_back(*w.nextWindow(end, false));
    EXPECT_EQ(plans[0], (Plan{0, 49920, 0, 13}));
    EXPECT_EQ(plans[5], (Plan{10240, 8 * 16640, 8, 13})) << "the window ending at 8 × 16640 starts at frame 8";
    EXPECT_EQ(plans[6].endSample - plans[6].startSample, 122880);
    // A finish with nothing new releases the held-back frames in a last window.
    EXPECT_EQ(w.nextWindow(9 * 16640, true), (Plan{9 * 16640 - 122880, 9 * 16640, (9 * 16640 - 122880) / 1280, 0}));
    // Once the final window is out, later calls plan nothing, even with more audio.
    EXPECT_EQ(w.nextWindow(9 * 16640 + 5000, true), std::nullopt);

    UnifiedStreamingWindower early(UnifiedConfig::standard());
    early.nextWindow(33280, false);
    // A final call releases all audio up to its end, here 40000, in one window with nothing held
    // back.
    EXPECT_EQ(early.nextWindow(40000, true), (Plan{0, 40000, 0, 0}));

    UnifiedStreamingWindower exact(UnifiedConfig::standard());
    EXPECT_EQ(exact.nextWindow(33280, true), (Plan{0, 33280, 0, 0})) << "enough for a regular window, but final";

    // An end that leaves the window start between frames moves it to the next frame.
    UnifiedConfig odd = UnifiedConfig::standard();
    odd.chunkFrames = 1;
    odd.rightFrames = 0;
    odd.leftFrames = 1;
    odd.frameSamples = 1000;
    UnifiedStreamingWindower shifted(odd);
    EXPECT_EQ(shifted.nextWindow(1000, false), (Plan{0, 1000, 0, 0}));
    // The final call first plans the next whole chunk, ending at 2000. The following call plans
    // the last window up to 2500, and its start, 2500 − 2000 = 500, is rounded up to 1000.
    EXPECT_EQ(shifted.nextWindow(2500, true), (Plan{0, 2000, 0, 0}));
    EXPECT_EQ(shifted.nextWindow(2500, true), (Plan{1000, 2500, 1, 0})) << "500 moves up to the frame at 1000";
}

// The decoder model echoes the token it was given as the first value of its output and adds one to
// the first h value on every run. The joint model reads the current frame's first encoder value as
// a word and the decoder output as the last token. It answers 1024, which is never emitted, when
// the word is 0 or repeats the last token; otherwise it answers the word itself.
struct UnifiedDecoder : ::testing::Test {
    testsupport::TempHome home;
    int decoderCalls = 0;
    int jointCalls = 0;
    std::unique_ptr<testsupport::ScopedSubstituteModel> decoder, joint;
    std::shared_ptr<Model> decoderModel, jointModel;
    // When set, the joint model answers last token + 1 every time, so no step ever closes a frame.
    bool neverBlank = false;

    void SetUp() override {
        SubstituteModel d;
        d.description.inputs = {multiArrayFeature("targets", {1, 1}, MultiArrayDataType::int32),
                                multiArrayFeature("target_length", {1}, MultiArrayDataType::int32),
                                multiArrayFeature("h_in", {2, 1, 640}), multiArrayFeature("c_in", {2, 1, 640})};
        d.description.outputs = {multiArrayFeature("decoder", {1, 4, 1}), multiArrayFeature("h_out", {2, 1, 640}),
                                 multiArrayFeature("c_out", {2, 1, 640})};
        d.predict = [this](const FeatureProvider& in, const StateBuffers*) {
            ++decoderCalls;
            const double token = in.featureValue("targets")->multiArrayValue()->value(std::size_t{0});
            MultiArray out({1, 4, 1}, MultiArrayDataType::float32);
            out.setValue(std::size_t{0}, token);
            MultiArray h = in.featureValue("h_in")->multiArrayValue()->clone();
            h.setValue(std::size_t{0}, h.value(std::size_t{0}) + 1);
            return FeatureMap{{"decoder", out}, {"h_out", h}, {"c_out", in.featureValue("c_in")->multiArrayValue()->clone()}};
        };
        SubstituteModel j;
        j.description.inputs = {multiArrayFeature("encoder_step", {1, 3, 1}), multiArrayFeature("decoder_step", {1, 4, 1})};
        j.description.outputs = {multiArrayFeature("token_id", {1}, MultiArrayDataType::int32),
                                 multiArrayFeature("token_prob", {1})};
        j.predict = [this](const FeatureProvider& in, const StateBuffers*) {
            ++jointCalls;
            const int word = static_cast<int>(in.featureValue("encoder_step")->multiArrayValue()->value(std::size_t{0}));
            const int last = static_cast<int>(in.featureValue("decoder_step")->multiArrayValue()->value(std::size_t{0}));
            MultiArray id({1}, MultiArrayDataType::int32);
            id.setValue(std::size_t{0}, neverBlank ? last + 1 : (word == 0 || word == last) ? 1024 : word);
            MultiArray prob({1}, MultiArrayDataType::float32);
            prob.setValue(std::size_t{0}, 0.5);
            return FeatureMap{{"token_id", id}, {"token_prob", prob}};
        };
        decoder = std::make_unique<testsupport::ScopedSubstituteModel>("UniDec", std::move(d));
        joint = std::make_unique<testsupport::ScopedSubstituteModel>("UniJoint", std::move(j));
        decoderModel = Model::load(testsupport::writeSubstituteModel(home.path() / "d.mlmodelc", "UniDec"));
        jointModel = Model::load(testsupport::writeSubstituteModel(home.path() / "j.mlmodelc", "UniJoint"));
    }
    // The storage is [1, T, 3], and the view reads it as [1, 3, T] with strides {3T, 1, 3].
    // Element (0, c, t) therefore sits at offset c + 3t, and channel 0 of frame t is words[t]. The
    // decoder must follow the strides rather than assume a contiguous layout.
    static MultiArray encoded(const std::vector<int>& words) {
        // [1, 3, T] stored time-major (a transposed layout), read through strides.
        MultiArray storage({1, words.size(), 3}, MultiArrayDataType::float32);
        for (std::size_t t = 0; t < words.size(); ++t) storage.setValue({0, t, 0}, words[t]);
        return MultiArray::view(storage, 0, {1, 3, words.size()}, Strides{3 * words.size(), 1, 3});
    }
};

// Decoding frames 0–10 in one call must equal two calls split at frame 5 on one decoder, so state
// carries between calls. The last argument is added to every emitted frame.
TEST_F(UnifiedDecoder, SplitCallsEqualOneCall) {
    const auto e = encoded({0, 5, 5, 0, 7, 8, 0, 9, 0, 3});
    UnifiedRnntDecoder one(decoderModel, jointModel, UnifiedConfig::standard());
    auto whole = one.decode(e, 0, 10, 100);
    UnifiedRnntDecoder two(decoderModel, jointModel, UnifiedConfig::standard());
    auto first = two.decode(e, 0, 5, 100);
    auto second = two.decode(e, 5, 10, 100);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, whole);
    std::vector<std::int64_t> tokens, frames;
    for (const auto& em : whole) {
        tokens.push_back(em.token);
        frames.push_back(em.frame);
        EXPECT_EQ(em.prob, 0.5f);
    }
    EXPECT_EQ(tokens, (std::vector<std::int64_t>{5, 7, 8, 9, 3}));
    // Frame 1 emits 5, and the repeat that follows answers 1024. Frame 2 repeats 5 and emits
    // nothing. Then 7, 8, 9 and 3 follow at frames 4, 5, 7 and 9, each offset by 100.
    EXPECT_EQ(frames, (std::vector<std::int64_t>{101, 104, 105, 107, 109}));
    EXPECT_EQ(one.lastToken(), 3);
}

// An empty range emits nothing but still runs the prediction network once, for the starting token
// 1024.
TEST_F(UnifiedDecoder, EmptyRangesSymbolLimitAndReset) {
    UnifiedRnntDecoder d(decoderModel, jointModel, UnifiedConfig::standard());
    EXPECT_TRUE(d.decode(encoded({4}), 0, 0, 0).empty());
    EXPECT_EQ(decoderCalls, 1) << "the prediction network runs once";
    EXPECT_EQ(d.lastToken(), 1024);
    neverBlank = true;
    auto capped = d.decode(encoded({4}), 0, 1, 0);
    // With no blanks, a single frame stops after 10 emissions, the standard symbol limit.
    EXPECT_EQ(capped.size(), 10u);
    UnifiedConfig none = UnifiedConfig::standard();
    none.maxSymbolsPerFrame = 0;
    UnifiedRnntDecoder silent(decoderModel, jointModel, none);
    // A limit of 0 allows no emission on any frame.
    EXPECT_TRUE(silent.decode(encoded({4, 5}), 0, 2, 0).empty());
    // reset restores the starting token and zeroes the recurrent state that the earlier runs
    // incremented.
    d.reset();
    EXPECT_EQ(d.lastToken(), 1024);
    EXPECT_EQ(d.hState().value(std::size_t{0}), 0.0);
}

}  // namespace
