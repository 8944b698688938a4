/*
 * Drives PocketTtsStateEngine against a scripted substitute model and checks what the engine sends
 * and keeps. Prefill and frame generation are checked through the calls recorded in the shared
 * script() and through position(). Cache snapshots are converted to float16 buffers, loaded with
 * reset(), read back with captureSnapshot() and cleared with resetToZero(). The static buffer
 * helpers are checked on their own: writing into padded strided tensors and rejecting arrays of
 * the wrong type or size.
 */
#include <gtest/gtest.h>

#include "Platform/ML/Float16/Float16.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsStateEngine.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsTypes.h"
#include "tests/Sonorin/TTS/PocketTTS/PocketTtsFixtures.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/TempHome.h"

using namespace sonorin;
using namespace pockettest;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using sonorintest::expectThrow;
using Engine = PocketTtsStateEngine;

namespace {

// One loaded model serves both functions (the substitute answers either).
struct EngineFixture {
    // script() is shared by every fixture, so building a second fixture resets what the first one
    // recorded. The two flags choose whether the substitute reports a new position and an "is_eos"
    // output.
    explicit EngineFixture(bool newPosition = true, bool eos = true) {
        registerModels();
        script().reset();
        script().layers = 2;
        script().stateNewPosition = newPosition;
        script().stateEos = eos;
        auto model = platform::ml::Model::load(testsupport::writeSubstituteModel(home.path() / "s.mlmodelc", "pocket_state"));
        models = {model, model};
    }
    testsupport::TempHome home;
    PocketTtsStateModels models;
};

}  // namespace

TEST(PocketTtsStateEngine, PrefillsInBlocksAndAdvancesThePosition) {
    EngineFixture f;
    Engine engine(f.models, 2);
    // Zero rows make no model call at all, so nothing lands in validLens.
    engine.prefill({}, 0);
    EXPECT_TRUE(script().validLens.empty());
    std::vector<float> flat(300 * 1024 - 5, 0.5f);  // shorter than 300 rows: the rest stays zero
    engine.prefill(flat, 300);
    // 300 rows are prefilled in blocks of at most 256 rows, so the model sees valid lengths 256
    // and then 300 - 256 = 44.
    EXPECT_EQ(script().validLens, (std::vector<int>{256, 44}));
    EXPECT_EQ(engine.position(), 300.0f);
    // This model reports no new position, so the engine has to advance the position from the rows
    // it sent.
    EngineFixture g(/*newPosition=*/false);
    Engine quiet(g.models, 2);
    quiet.setPosition(10);
    quiet.prefill(flat, 300);
    EXPECT_EQ(quiet.position(), 310.0f);
    // Each block starts where the last one ended: 10, then 10 + 256 = 266, and the engine ends at
    // 266 + 44 = 310.
    EXPECT_EQ(script().statePositions, (std::vector<float>{10, 266}));
}

TEST(PocketTtsStateEngine, GeneratesFramesAndReportsMissingOutputs) {
    EngineFixture f;
    Engine engine(f.models, 2);
    std::vector<float> noise(32, 0.25f);
    // One generate call yields a 32-value latent and an EOS logit, and moves the position forward
    // by exactly one frame.
    auto [latent, eos] = engine.generateFrame(std::vector<float>(32, 0.0f), noise);
    EXPECT_EQ(latent.size(), 32u);
    EXPECT_FLOAT_EQ(latent[0], 0.25f);
    EXPECT_EQ(eos, -10.0f);
    EXPECT_EQ(engine.position(), 1.0f);
    EngineFixture h(true, /*eos=*/false);  // a model without "is_eos"
    Engine silent(h.models, 2);
    // A missing output is reported as a StateError carrying the output's name.
    const auto e = expectThrow<Engine::StateError>([&] { silent.generateFrame(std::vector<float>(32), noise); });
    EXPECT_EQ(e.kind(), Engine::StateError::Kind::missingOutput);
    EXPECT_EQ(e.name(), "is_eos");
    // The failed call leaves the position where it was.
    EXPECT_EQ(silent.position(), 0.0f);
}

TEST(PocketTtsStateEngine, SnapshotsRoundTripThroughTheState) {
    EngineFixture f;
    Engine engine(f.models, 2);
    PocketTtsVoiceCacheSnapshot voice;
    voice.cacheSeqLen = 3;
    // Each layer holds cacheSeqLen * 2048 floats and cache position 7; layer l is filled with 0.5
    // + l, so layer 1 holds 1.5.
    for (int l = 0; l < 2; ++l) voice.layers.push_back({std::vector<float>(3 * 2048, 0.5f + static_cast<float>(l)), 7});
    const auto snapshot = Engine::fp16Snapshot(voice, 2);
    EXPECT_EQ(snapshot.position, 7.0f);
    EXPECT_EQ(snapshot.kBuffers[1][0], platform::ml::Float16(1.5f).bits);
    // Row 3 of the 1024-wide buffer lies past the 3 filled rows, so it stays zero padding.
    EXPECT_EQ(snapshot.kBuffers[1][3 * 1024], 0);
    engine.reset(snapshot);
    EXPECT_EQ(engine.position(), 7.0f);
    const auto back = engine.captureSnapshot();
    EXPECT_EQ(back.kBuffers, snapshot.kBuffers);
    EXPECT_EQ(back.vBuffers, snapshot.vBuffers);
    engine.resetToZero();
    EXPECT_EQ(engine.position(), 0.0f);
    EXPECT_EQ(engine.captureSnapshot().kBuffers[0][0], 0);

    // Each entry breaks one rule that fp16Snapshot checks: capacity 512 rows, seqLen * 2048 floats
    // per layer, and a layer count equal to the model's.
    const struct {
        std::int64_t seqLen;
        std::size_t floats;
        int layers;
        const char* message;
    } bad[] = {
        {513, 513 * 2048, 1, "Processing failed: voice snapshot seqLen 513 exceeds capacity 512"},
        {1, 2047, 1, "Processing failed: voice snapshot layer 0 has 2047 floats, expected 2048"},
        {1, 2048, 2, "Processing failed: voice snapshot layer count 1 != model layer count 2"},
    };
    for (const auto& b : bad) {
        PocketTtsVoiceCacheSnapshot s;
        s.cacheSeqLen = b.seqLen;
        s.layers.push_back({std::vector<float>(b.floats), 0});
        EXPECT_STREQ(expectThrow<PocketTTSError>([&] { Engine::fp16Snapshot(s, b.layers); }).what(), b.message);
    }
    // A layer with no floats still converts, and its cache position becomes the snapshot position.
    PocketTtsVoiceCacheSnapshot zero;
    zero.layers.push_back({{}, 9});
    EXPECT_EQ(Engine::fp16Snapshot(zero, 1).position, 9.0f);
}

TEST(PocketTtsStateEngine, StridedBuffersAndLayoutChecks) {
    // Contiguity needs row-major strides and one stride per dimension; an empty shape with empty
    // strides counts as contiguous.
    EXPECT_TRUE(Engine::isContiguous({2, 3}, {3, 1}));
    EXPECT_FALSE(Engine::isContiguous({2, 3}, {4, 1}));
    EXPECT_FALSE(Engine::isContiguous({2, 3}, {3}));
    EXPECT_TRUE(Engine::isContiguous({}, {}));
    // A padded four-dimensional float16 tensor round-trips in logical order.
    MultiArray padded({1, 4, 2, 3}, MultiArrayDataType::float16, {40, 10, 4, 1});
    std::vector<std::uint16_t> values(24);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(i + 1);
    // writeBuffer places values in logical order through the strides. Element {0,1,0,0} is logical
    // index 1 * (2 * 3) = 6, which gets value 7, stored at offset 10.
    Engine::writeBuffer(padded, values, "k_cache0");
    EXPECT_EQ(padded.value({0, 1, 0, 0}), platform::ml::Float16::fromBits(7).operator float());
    EXPECT_EQ(Engine::readBuffer(padded, "k_cache0"), values);
    const auto wrongType = expectThrow<Engine::StateError>(
        [&] { Engine::writeBuffer(MultiArray({1, 4, 2, 3}, MultiArrayDataType::float32), values, "k_cache0"); });
    EXPECT_EQ(wrongType.kind(), Engine::StateError::Kind::unsupportedStateLayout);
    const auto wrongSize = expectThrow<Engine::StateError>(
        [&] { Engine::writeBuffer(MultiArray({1, 2, 2, 3}, MultiArrayDataType::float16), values, "k_cache0"); });
    EXPECT_EQ(wrongSize.kind(), Engine::StateError::Kind::stateBufferMismatch);
    EXPECT_EQ(wrongSize.expected(), 24);
    EXPECT_EQ(wrongSize.actual(), 12);
}
