// The preprocessor call, frame copies, arg-max and next-chunk preparation of the
// multilingual recogniser, over small substitute models.
#include <gtest/gtest.h>

#include "Platform/Testing/SubstituteModels.h"
#include "Sonorin/ASR/Multilingual/MultilingualChunkPreparation.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "tests/Support/Failure.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
using namespace sonorin::MultilingualChunkPreparation;
using namespace platform::ml;

// [1, D, E] stored frame-major: a transposed, non-contiguous layout.
MultiArray transposedEncoded(std::size_t d, std::size_t e) {
    // The storage is [1, E, D] with element (t, i) set to 100 × t + i; the view reads it as [1, D,
    // E] with channel stride 1 and frame stride D, so for D = 3 channel 1 of frame 2 sits at
    // offset 2 × 3 + 1 = 7 and reads 201.
    MultiArray storage({1, e, d}, MultiArrayDataType::float32);
    for (std::size_t t = 0; t < e; ++t)
        for (std::size_t i = 0; i < d; ++i) storage.setValue({0, t, i}, 100.0 * t + i);
    return MultiArray::view(storage, 0, {1, d, e}, Strides{d * e, 1, d});
}

// fillEncoderStep must walk the view's strides, not its storage order: frame 2 yields channels
// 200, 201, 202. A step wider than the output's 3 channels is refused, and frame 4 is refused
// because the valid frames are 0 to 3.
TEST(MultilingualFrames, CopiesFollowStridesAndCheckWidths) {
    const MultiArray encoded = transposedEncoded(3, 4);
    MultiArray step({1, 3, 1}, MultiArrayDataType::float32);
    fillEncoderStep(step, encoded, 2);
    EXPECT_EQ(step.toVector<float>(), (std::vector<float>{200, 201, 202}));
    MultiArray wide({1, 5, 1}, MultiArrayDataType::float32);
    EXPECT_EQ(failure([&] { fillEncoderStep(wide, encoded, 0); }),
              "ASR processing failed: Encoder output \"encoded\" has 3 channels; the encoder step holds 5");
    EXPECT_EQ(failure([&] { fillEncoderStep(step, encoded, 4); }),
              "ASR processing failed: Encoder frame 4 is beyond the output's 4 frames");

    // Only frame 1's last projection value is set, so reading 7 at index 639 shows that both the
    // fill and the extract took frame 1 and kept the 640-wide layout. A 512-wide output is refused
    // against the 640-wide step.
    MultiArray proj({1, 2, 640}, MultiArrayDataType::float32);
    proj.setValue({0, 1, 639}, 7);
    MultiArray projStep({1, 1, 640}, MultiArrayDataType::float32);
    fillEncoderProjStep(projStep, proj, 1);
    EXPECT_EQ(projStep.value(std::size_t{639}), 7.0);
    EXPECT_EQ(extractEncoderProjStep(proj, 1).value(std::size_t{639}), 7.0);
    MultiArray narrow({1, 2, 512}, MultiArrayDataType::float32);
    EXPECT_EQ(failure([&] { fillEncoderProjStep(projStep, narrow, 0); }),
              "ASR processing failed: Encoder output \"encoder_proj\" is 512 wide; the projection step holds 640");

    // The two 2.0 values tie at indices 1 and 2, and the first one wins. An empty array gives 0
    // rather than failing.
    MultiArray logits({4}, MultiArrayDataType::float32);
    logits.assign<float>({0.5f, 2.0f, 2.0f, -1.0f});
    EXPECT_EQ(findMaxIndex(logits), 1u);
    EXPECT_EQ(findMaxIndex(MultiArray({0}, MultiArrayDataType::float32)), 0u);
}

// Each test gets two substitute models, registered by name and written as compiled folders in a
// temporary home, then loaded. The call counters show whether preparation reached the models, and
// omit names encoder outputs to drop from its answer.
struct Preparing : ::testing::Test {
    testsupport::TempHome home;
    int preprocessorCalls = 0, encoderCalls = 0;
    std::vector<std::string> omit;
    std::unique_ptr<testsupport::ScopedSubstituteModel> pre, enc;
    std::shared_ptr<Model> preprocessor, encoder;

    void SetUp() override {
        SubstituteModel p;
        // The preprocessor makes one mel frame per 160 samples, so 1600 samples give 10 frames.
        // Channel 0 of frame j holds sample j × 160 plus j, so constant 0.5 audio gives frames
        // 0.5, 1.5, and so on up to 9.5.
        p.description.inputs = {multiArrayFeature("audio", {1, -1}), multiArrayFeature("audio_length", {1}, MultiArrayDataType::int32)};
        p.description.outputs = {multiArrayFeature("mel", {1, 2, -1})};
        p.predict = [this](const FeatureProvider& in, const StateBuffers*) {
            ++preprocessorCalls;
            const MultiArray audio = *in.featureValue("audio")->multiArrayValue();
            const std::size_t frames = audio.shape()[1] / 160;
            MultiArray mel({1, 2, frames}, MultiArrayDataType::float32);
            for (std::size_t j = 0; j < frames; ++j) mel.setValue({0, 0, j}, audio.value({0, j * 160}) + j);
            return FeatureMap{{"mel", mel}};
        };
        SubstituteModel e;
        // The encoder takes a fixed window of 12 mel frames, which matches totalMelFrames in
        // inputs().
        e.description.inputs = {multiArrayFeature("mel", {1, 2, 12}), multiArrayFeature("mel_length", {1}, MultiArrayDataType::int32),
                                multiArrayFeature("cache_channel", {1, 2}), multiArrayFeature("cache_time", {1, 2}),
                                multiArrayFeature("cache_len", {1}, MultiArrayDataType::int32),
                                multiArrayFeature("prompt_id", {1}, MultiArrayDataType::int32)};
        e.description.outputs = {multiArrayFeature("encoded", {1, 4, 1}), multiArrayFeature("encoder_proj", {1, 1, 640}, MultiArrayDataType::float32, true),
                                 multiArrayFeature("cache_channel_out", {1, 2}, MultiArrayDataType::float32, true),
                                 multiArrayFeature("cache_time_out", {1, 2}, MultiArrayDataType::float32, true),
                                 multiArrayFeature("cache_len_out", {1}, MultiArrayDataType::int32, true)};
        // The encoder echoes prompt_id into encoded[0] and the window's first mel value into
        // encoded[1], so tests can see what reached it. It returns cache_len + 1, which shows that
        // the cache was carried through.
        e.predict = [this](const FeatureProvider& in, const StateBuffers*) {
            ++encoderCalls;
            MultiArray encoded({1, 4, 1}, MultiArrayDataType::float32);
            encoded.setValue(std::size_t{0}, in.featureValue("prompt_id")->multiArrayValue()->value(std::size_t{0}));
            encoded.setValue(std::size_t{1}, in.featureValue("mel")->multiArrayValue()->value({0, 0, 0}));
            MultiArray len = in.featureValue("cache_len")->multiArrayValue()->clone();
            len.setValue(std::size_t{0}, len.value(std::size_t{0}) + 1);
            FeatureMap out{{"encoded", encoded},
                           {"encoder_proj", MultiArray({1, 1, 640}, MultiArrayDataType::float32)},
                           {"cache_channel_out", in.featureValue("cache_channel")->multiArrayValue()->clone()},
                           {"cache_time_out", in.featureValue("cache_time")->multiArrayValue()->clone()},
                           {"cache_len_out", len}};
            // Erasing outputs here imitates a model that declares an output but leaves it out of
            // its answer.
            for (const auto& name : omit) out.erase(name);
            return out;
        };
        // The registrations must exist before Model::load, because each written folder only names
        // its registration. They live as long as the fixture.
        pre = std::make_unique<testsupport::ScopedSubstituteModel>("PrepPre", std::move(p));
        enc = std::make_unique<testsupport::ScopedSubstituteModel>("PrepEnc", std::move(e));
        preprocessor = Model::load(testsupport::writeSubstituteModel(home.path() / "p.mlmodelc", "PrepPre"));
        encoder = Model::load(testsupport::writeSubstituteModel(home.path() / "e.mlmodelc", "PrepEnc"));
    }

    // With these inputs, cacheLen 1 comes back as 2, and mel cache frame 0 carries the marker 42.
    // The 12-frame window is the 2 cached frames followed by the 10 frames made from 1600 samples.
    PreparationInputs inputs(std::vector<float> next) {
        PreparationInputs in;
        in.nextSamples = std::move(next);
        in.cacheChannel = MultiArray({1, 2}, MultiArrayDataType::float32);
        in.cacheTime = MultiArray({1, 2}, MultiArrayDataType::float32);
        in.cacheLen = MultiArray({1}, MultiArrayDataType::int32);
        in.cacheLen->setValue(std::size_t{0}, 1);
        MultiArray cache({1, 2, 2}, MultiArrayDataType::float32);
        cache.setValue({0, 0, 0}, 42);
        in.melCache = cache;
        in.promptId = 7;
        in.totalMelFrames = 12;
        in.melFeatures = 2;
        in.preEncodeCache = 2;
        in.preprocessor = preprocessor;
        in.encoder = encoder;
        return in;
    }
};

// The passed buffers are filled only when their shape matches the samples. 1600 samples fit [1,
// 1600] and are copied in. For 320 samples new arrays are made, so both buffers keep the first
// call's values. The last call shows that a missing length buffer is accepted.
TEST_F(Preparing, PreprocessorBuffersAreReusedOnlyWhenTheyFit) {
    MultiArray audioBuf({1, 1600}, MultiArrayDataType::float32);
    MultiArray lenBuf({1}, MultiArrayDataType::int32);
    std::vector<float> samples(1600, 0.25f);
    auto mel = runPreprocessorPure(samples, *preprocessor, audioBuf, lenBuf);
    ASSERT_TRUE(mel);
    EXPECT_EQ(mel->shape()[2], 10u);
    EXPECT_EQ(audioBuf.value(std::size_t{5}), 0.25);
    EXPECT_EQ(lenBuf.value(std::size_t{0}), 1600.0);
    std::vector<float> other(320, 0.5f);
    runPreprocessorPure(other, *preprocessor, audioBuf, lenBuf);
    EXPECT_EQ(audioBuf.value(std::size_t{0}), 0.25) << "another length makes new arrays";
    EXPECT_EQ(lenBuf.value(std::size_t{0}), 1600.0);
    runPreprocessorPure(samples, *preprocessor, audioBuf, std::nullopt);
}

// encoded[1] being 42 proves the old mel cache precedes the chunk's own frames in the encoder
// window. The new cache is taken from this chunk's mel, not from the window.
TEST_F(Preparing, PreparesTheNextChunkWithItsOwnMelCache) {
    auto prepared = prepareNextChunk(inputs(std::vector<float>(1600, 0.5f)));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->encoded.value(std::size_t{0}), 7.0) << "the prompt id reaches the encoder";
    EXPECT_EQ(prepared->encoded.value(std::size_t{1}), 42.0) << "the mel cache comes first in the window";
    EXPECT_EQ(prepared->cacheLen.value(std::size_t{0}), 2.0);
    ASSERT_TRUE(prepared->encoderProj);
    // The new mel cache: the last 2 frames of the chunk's own mel (0.5 + 8, 0.5 + 9).
    EXPECT_EQ(prepared->newMelCache.value({0, 0, 0}), 8.5);
    EXPECT_EQ(prepared->newMelCache.value({0, 0, 1}), 9.5);
}

// Each case must yield nothing. modelsRun records whether it got as far as running a model: only a
// missing cache output fails after the models have run, and every other case stops before them.
TEST_F(Preparing, NothingIsPreparedWhenItCannotOrNeedNot) {
    struct Case {
        std::string name;
        std::function<void(PreparationInputs&)> change;
        bool modelsRun;
    };
    const Case cases[] = {
        {"no next samples", [](PreparationInputs& in) { in.nextSamples.reset(); }, false},
        {"stateful encoder", [](PreparationInputs& in) { in.stateful = true; }, false},
        {"no cache", [](PreparationInputs& in) { in.cacheTime.reset(); }, false},
        {"quiet chunk with the gate on", [](PreparationInputs& in) {
             in.nextSamples = std::vector<float>(1600, 0.0f);
             in.rmsThreshold = 0.01f;
         }, false},
        {"missing cache output", [this](PreparationInputs&) { omit = {"cache_len_out"}; }, true},
    };
    for (const auto& c : cases) {
        // The last case sets omit inside its lambda, so omit is cleared before each case to keep
        // that case's change out of the next one.
        omit.clear();
        auto in = inputs(std::vector<float>(1600, 0.5f));
        c.change(in);
        const int before = encoderCalls + preprocessorCalls;
        EXPECT_FALSE(prepareNextChunk(in)) << c.name;
        EXPECT_EQ(encoderCalls + preprocessorCalls > before, c.modelsRun) << c.name;
    }
    // A missing encoder_proj does not stop preparation; the result simply carries no projection.
    omit = {"encoder_proj"};
    auto noProj = prepareNextChunk(inputs(std::vector<float>(1600, 0.5f)));
    ASSERT_TRUE(noProj);
    EXPECT_FALSE(noProj->encoderProj);
    omit.clear();
    // No rmsThreshold is set here, so the all-zero chunk is prepared rather than gated.
    auto gateOff = inputs(std::vector<float>(1600, 0.0f));
    EXPECT_TRUE(prepareNextChunk(gateOff)) << "with the gate off silence is prepared";

    testsupport::TempHome env;
    // With SONORIN_DISABLE_TRIPLE_STAGE set to "0", the same input that prepared before now yields
    // nothing.
    env.setEnv("SONORIN_DISABLE_TRIPLE_STAGE", std::string("0"));
    EXPECT_FALSE(prepareNextChunk(inputs(std::vector<float>(1600, 0.5f))));
}

}  // namespace
