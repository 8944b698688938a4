/*
 * Tests the PocketTTS synthesizer's model-driven steps against scripted fake models in a language
 * pack written to disk. The areas covered are KV caches built from voice snapshots, conditioning
 * prefill, flow steps with their noise and Mimi decoder state, the end-of-speech rule,
 * cancellation, streamed versus batch output, and how errors reach the caller. The fixture writes
 * the pack into a temporary home with downloads forced offline, then loads one store lazily; every
 * synthesis call runs inside `withModelStore` through `bound()`. `script()` is shared state: the
 * fake models read settings from it (`eosLogit`, `onFlowStep`) and record into it (`flowCalls`,
 * `validLens`, `noises`), so a case resets it before driving synthesis.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "Platform/Audio/AudioFile.h"
#include "Platform/ML/Float16/Float16.h"
#include "Sonorin/TTS/Frontend/AudioPostProcessor.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsManager.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsModelStore.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsSession.h"
#include "tests/Sonorin/TTS/PocketTTS/PocketTtsFixtures.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/RunawayModel.h"
#include "tests/Support/TempHome.h"

using namespace sonorin;
using namespace pockettest;
namespace fs = std::filesystem;
using S = PocketTtsSynthesizer;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using sonorintest::expectThrow;

namespace {

const std::string kLong = "the quick brown fox jumps";  // five words: one frame after end of speech
const std::string kShort = "the fox";                    // short: three frames after end of speech

// A loaded English store over a pack on disk (no network).
class PocketStoreTest : public ::testing::Test {
protected:
    // The script is reset and offline mode is set before anything loads, so no earlier test's
    // settings or a download can reach this store. The extra voice file is written under the same
    // language root as the pack.
    PocketStoreTest() {
        registerModels();
        script().reset();
        DownloadUtils::setEnforceOffline(true);
        writePack(languageRoot());
        testsupport::writeFile(languageRoot() / "constants_bin/marius.safetensors",
                               safetensors(voiceTensors(6, 2, 2, 0.125f)));
    }
    // `setEnforceOffline` is a static, process-wide setting, so it must be turned back off or it
    // would outlast this test.
    ~PocketStoreTest() override { DownloadUtils::setEnforceOffline(false); }
    fs::path cacheRoot() const { return home.path() / "tts"; }
    fs::path languageRoot() const { return cacheRoot() / "Models/pocket-tts/v2.1/english"; }
    // The store is built on first use rather than in the constructor, so the pack files written
    // there already exist when `loadIfNeeded` reads them.
    PocketTtsModelStore& store() {
        if (!store_) {
            store_ = std::make_unique<PocketTtsModelStore>(PocketTtsLanguage::english, cacheRoot(),
                                                           PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
            store_->loadIfNeeded();
        }
        return *store_;
    }
    // Runs `f` with this fixture's store bound as the context and hands back exactly what `f`
    // returns; `decltype(auto)` keeps references as references.
    template <class F>
    decltype(auto) bound(F&& f) {
        return S::withModelStore(store(), std::forward<F>(f));
    }
    // Pulls frames until `next()` returns empty; an exception thrown by `next()` passes straight
    // through to the test.
    static std::vector<PocketTtsAudioFrame> drain(PocketTtsFrameStream& stream) {
        std::vector<PocketTtsAudioFrame> frames;
        while (auto f = stream.next()) frames.push_back(std::move(*f));
        return frames;
    }
    PocketTtsVoiceData alba() { return store().voiceData("alba"); }

    testsupport::TempHome home;
    std::unique_ptr<PocketTtsModelStore> store_;
};

// Reduces frames to their `frameIndex` values so they can be compared with `range()`.
std::vector<int> steps(const std::vector<PocketTtsAudioFrame>& frames) {
    std::vector<int> out;
    for (const auto& f : frames) out.push_back(f.frameIndex);
    return out;
}

// Both ends are inclusive, so `range(0, 2)` gives {0, 1, 2}; `from > to` gives an empty list.
std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i <= to; ++i) out.push_back(i);
    return out;
}

}  // namespace

TEST_F(PocketStoreTest, CacheStatesFromSnapshotsAndClones) {
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = 512;
    // Two layers, each of 512 × 2048 floats at position 7; the loop below sets the second half of
    // layer 0 (from 512 × 1024 on) to 2.0, so the asserts can tell which half lands where.
    snapshot.layers.assign(2, {std::vector<float>(512 * 2048, 1.0f), 7});
    for (std::size_t i = 512 * 1024; i < snapshot.layers[0].cache.size(); ++i) snapshot.layers[0].cache[i] = 2.0f;
    const auto combined = S::kvCacheStateFromSnapshot(snapshot, 2, false);
    // Leading index 1 reads 2.0, so the second half of the flat layer becomes slice 1 of the
    // combined cache. The index {511, 15, 63} is the last element of a 512 × 16 × 64 half and
    // still reads 1.0.
    EXPECT_EQ(combined.caches[0].value({1, 0, 0, 0, 0}), 2.0);  // values at index 1, from row 0
    EXPECT_EQ(combined.caches[0].value({0, 0, 511, 15, 63}), 1.0);
    EXPECT_EQ(S::cachePosition(combined), 7);
    // With `true` the same second half comes out as its own `vCaches` array instead.
    const auto split = S::kvCacheStateFromSnapshot(snapshot, 2, true);
    EXPECT_EQ((*split.vCaches)[0].value({0, 0, 0, 0}), 2.0);

    // One row past the model's 512-row capacity has to be rejected with the exact message.
    snapshot.cacheSeqLen = 513;
    EXPECT_STREQ(expectThrow<PocketTTSError>([&] { S::kvCacheStateFromSnapshot(snapshot, 2, false); }).what(),
                 "Processing failed: voice snapshot seqLen 513 exceeds model capacity 512");
    // A layer with no cache data still yields a zero-filled array and keeps its position of 3;
    // asking for two layers from a one-layer snapshot throws.
    PocketTtsVoiceCacheSnapshot empty;
    empty.layers.assign(1, {{}, 3});
    const auto zero = S::kvCacheStateFromSnapshot(empty, 1, false);
    EXPECT_EQ(zero.caches[0].value(std::size_t{0}), 0.0);
    EXPECT_EQ(S::cachePosition(zero), 3);
    EXPECT_STREQ(expectThrow<PocketTTSError>([&] { S::kvCacheStateFromSnapshot(empty, 2, false); }).what(),
                 "Processing failed: voice snapshot layer count 1 != model layer count 2");

    // A clone shares nothing with its source, float16 arrays included.
    S::KVCacheState half;
    // 1.5 is exact in float16, so the equality checks after the round trip can be exact.
    half.caches.emplace_back(platform::ml::Shape{4}, MultiArrayDataType::float16);
    half.caches[0].setValue(std::size_t{2}, 1.5);
    half.positions.emplace_back(platform::ml::Shape{1}, MultiArrayDataType::float32);
    const auto copy = S::cloneKVCacheState(half);
    EXPECT_EQ(copy.caches[0].dataType(), MultiArrayDataType::float16);
    EXPECT_EQ(copy.caches[0].value(std::size_t{2}), 1.5);
    // Writing through the copy must leave the source at 1.5; `isSameArray` confirms the two arrays
    // do not share a buffer.
    copy.caches[0].setValue(std::size_t{2}, 3.0);
    EXPECT_EQ(half.caches[0].value(std::size_t{2}), 1.5);
    EXPECT_FALSE(copy.caches[0].isSameArray(half.caches[0]));
}

TEST_F(PocketStoreTest, ConditioningOrderAndBlocks) {
    const auto cond = store().condStep();
    const auto keys = store().condStepLayerKeys();
    auto state = S::emptyKVCacheState(6, false);
    // No rows means no model call at all.
    S::runCondPrefill({}, 0, state, *cond, keys);
    EXPECT_EQ(script().condCalls, 0);
    std::vector<float> flat(300 * 1024, 0.5f);
    // 300 rows go in blocks: 256 + 44 = 300, so `validLens` is {256, 44} and the position ends at
    // 300, with row 299 filled in the last of the six layers.
    S::runCondPrefill(flat, 300, state, *cond, keys);
    EXPECT_EQ(script().validLens, (std::vector<int>{256, 44}));
    EXPECT_EQ(S::cachePosition(state), 300);
    EXPECT_EQ(state.caches[5].value({0, 0, 299, 0, 0}), 0.5);

    // A cloned voice: bos_before_voice first, then its rows, then the text, one per token.
    script().reset();
    // Two prompt rows of 1024 floats each; their first elements, 0.1 and 0.2, mark them in
    // `conditionedRows`.
    PocketTtsVoiceData cloned;
    cloned.promptLength = 2;
    cloned.audioPrompt.assign(2048, 0.0f);
    cloned.audioPrompt[0] = 0.1f;
    cloned.audioPrompt[1024] = 0.2f;
    const auto constants = store().constants();
    const std::vector<std::vector<float>> text = {std::vector<float>(1024, 0.3f)};
    // Passing `std::nullopt` as the second key set takes the one-row-per-call path, so there are
    // no block `validLens`. The order is checked by each row's first element: bos (-0.75), prompt
    // row 0, prompt row 1, then text. That is 1 + 2 + 1 = 4 rows, which gives position 4.
    auto filled = S::prefillKVCache(cloned, text, constants->bosBeforeVoice, *cond, keys, *cond, std::nullopt, true);
    EXPECT_EQ(script().conditionedRows, (std::vector<float>{-0.75f, 0.1f, 0.2f, 0.3f}));
    EXPECT_TRUE(script().validLens.empty());
    EXPECT_EQ(S::cachePosition(filled), 4);
    // The batch path: two prefill calls (voice, then text).
    script().reset();
    // With block keys, the voice part (bos plus 2 rows = 3) and the text (1 row) each go in one
    // prefill call.
    S::prefillKVCache(cloned, text, constants->bosBeforeVoice, *cond, keys, *cond, keys, true);
    EXPECT_EQ(script().validLens, (std::vector<int>{3, 1}));

    script().reset();
    // A missing bos constant and a bos constant one float short of 1024 must each fail with its
    // own message.
    const struct {
        std::optional<std::vector<float>> bos;
        const char* message;
    } bad[] = {
        {std::nullopt,
         "Processing failed: PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the "
         "language pack to get constants_bin/bos_before_voice.bin (added in the Sonorin #592 fix)."},
        {std::vector<float>(1023), "Processing failed: bos_before_voice has 1023 floats, expected 1024"},
    };
    for (const auto& b : bad)
        EXPECT_STREQ(expectThrow<PocketTTSError>(
                         [&] { S::prefillKVCache(cloned, text, b.bos, *cond, keys, *cond, keys, true); })
                         .what(),
                     b.message);
    // Both failures are raised before any conditioning call is made.
    EXPECT_EQ(script().condCalls, 0);
    // A preset voice ignores the constant and the prompt.
    const auto preset = S::prefillKVCache(alba(), {}, std::nullopt, *cond, keys, *cond, keys, true);
    EXPECT_EQ(S::cachePosition(preset), 4);
}

TEST_F(PocketStoreTest, FrameStepsCarryCachesNoiseAndMimiState) {
    const auto flowKeys = store().flowLMStepLayerKeys();
    // A copy of the keys without the eos output, used to show the step checks its keys before
    // running the model.
    auto noEos = flowKeys;
    noEos.eosLogit.reset();
    auto state = S::emptyKVCacheState(6, false);
    const auto bos = S::createBosEmbedding(store().constants()->bosEmbedding);
    EXPECT_STREQ(expectThrow<PocketTTSError>([&] {
                     S::runFlowLMStep(S::createNaNSequence(), bos, state, *store().flowlmStep(), noEos);
                 }).what(),
                 "Processing failed: flowlm_step layer keys missing transformer/eos outputs");
    EXPECT_EQ(script().flowCalls, 0);
    // One step with the NaN start sequence advances the cache position by one and feeds the bos
    // embedding; -10 is the script's default eos logit.
    const auto step = S::runFlowLMStep(S::createNaNSequence(), bos, state, *store().flowlmStep(), flowKeys);
    EXPECT_EQ(step.eosLogit, -10.0f);
    EXPECT_EQ(S::cachePosition(state), 1);
    EXPECT_TRUE(script().bosEmbGiven.at(0));

    // Two generators with the same seed: `a` goes through `flowDecode` and `b` is stepped by hand
    // to compare against.
    SeededRNG a(11), b(11);
    // With temperature 0 the noise is all zeros, yet the generator still moves on by exactly 64
    // uniform draws (32 noise values), so later draws do not depend on temperature.
    const auto latent0 = S::flowDecode(step.transformerOut, 0.0f, *store().flowDecoder(), a);
    EXPECT_EQ(script().noises.at(0), std::vector<float>(32, 0.0f));
    EXPECT_FLOAT_EQ(latent0[3], 0.0003f);
    for (int i = 0; i < 64; ++i) b.uniformClosed();
    EXPECT_EQ(a.state(), b.state());

    const auto keys = store().mimiDecoderKeys();
    // The initial state comes from the pack's files: a file of the expected size is read, and one
    // of the wrong size gives zeros instead of an error.
    auto mimi = S::loadMimiInitialState(languageRoot(), keys);
    EXPECT_EQ(mimi.tensors.at("attn0_cache").value(std::size_t{0}), 5.0);  // read from its file
    EXPECT_EQ(mimi.tensors.at("conv0_prev").value(std::size_t{0}), 0.0);   // file of the wrong size
    // One latent decodes to 1920 samples (80 ms at 24 kHz), and the decoder writes its new state
    // back into `mimi` in place, which the three checks below show.
    const auto samples = S::runMimiDecoder(latent0, mimi, *store().mimiDecoder(), keys);
    EXPECT_EQ(samples.size(), 1920u);
    EXPECT_FLOAT_EQ(samples[0], 0.005f);
    EXPECT_EQ(mimi.tensors.at("attn0_cache").value(std::size_t{0}), 6.0);
    EXPECT_EQ(mimi.tensors.at("conv0_prev").value(std::size_t{0}), 1.0);
    EXPECT_EQ(mimi.tensors.at("conv0_first").value(std::size_t{0}), 2.0);
    auto missing = mimi;
    missing.tensors.erase("conv0_first");
    EXPECT_STREQ(expectThrow<PocketTTSError>([&] { S::runMimiDecoder(latent0, missing, *store().mimiDecoder(), keys); }).what(),
                 "Processing failed: Mimi state missing tensor 'conv0_first'");
    auto wrongPair = keys;
    // Each `stateMapping` pair maps a state tensor to the model output that refreshes it; renaming
    // the output has to fail and name both.
    wrongPair.stateMapping.back().second = "nope";
    EXPECT_STREQ(expectThrow<PocketTTSError>([&] { S::runMimiDecoder(latent0, mimi, *store().mimiDecoder(), wrongPair); }).what(),
                 "Processing failed: Missing Mimi state output: nope (for conv0_first)");
    // A zero-sized shape gives an empty tensor even when the folder does not exist, so nothing
    // needs to be read.
    PocketTtsMimiKeys zeroDim;
    zeroDim.stateShapes["empty"] = {1, 0};
    EXPECT_EQ(S::loadMimiInitialState(home.path() / "nowhere", zeroDim).tensors.at("empty").count(), 0u);
}

TEST_F(PocketStoreTest, EndOfSpeechRule) {
    // Logit -3 counts as end of speech and -4 never does, so the third case runs to the
    // `estimateMaxFrames` cap. The last case ends right after step 0.
    const struct {
        std::string text;
        std::function<float(int)> logit;
        std::vector<int> steps;
    } cases[] = {
        {kLong, [](int s) { return s >= 10 ? -3.0f : -10.0f; }, range(0, 12)},
        {kShort, [](int s) { return s >= 10 ? -3.0f : -10.0f; }, range(0, 14)},
        {kShort, [](int) { return -4.0f; }, range(0, S::estimateMaxFrames(kShort) - 1)},
        {kLong, [](int s) { return s == 0 ? 5.0f : -10.0f; }, range(0, 2)},
    };
    for (const auto& c : cases) {
        script().reset();
        script().eosLogit = c.logit;
        auto stream = bound([&](const S::Context& ctx) {
            return S::synthesizeStreaming(ctx, c.text, alba(), 0.7f, 1, 50, PocketTtsLanguage::english);
        });
        const auto frames = drain(stream);
        EXPECT_EQ(steps(frames), c.steps) << c.text;
        // When a run stops before the frame cap, there is one flow call more than the frames
        // delivered; when it reaches the cap, the counts are equal.
        EXPECT_EQ(script().flowCalls, static_cast<int>(c.steps.size()) +
                                          (c.steps.size() < static_cast<std::size_t>(S::estimateMaxFrames(c.text)) ? 1 : 0));
        // A single streamed text carries no utterance index on its frames.
        for (const auto& f : frames) EXPECT_FALSE(f.utteranceIndex);
    }
}

TEST_F(PocketStoreTest, TheStopReachesAPredictionThatWouldRunForEver) {
    // A flow step asks for the stop and then runs a model whose loop never ends by
    // itself: only the stop reaching the generator's predictions ends it.
    const auto runaway = testsupport::loadRunawayModel(languageRoot());
    std::stop_source source;
    script().onFlowStep = [&](int step) {
        if (step != 1) return;
        source.request_stop();
        testsupport::runRunaway(*runaway);
    };
    // The cancellation has to come back as a `PocketTTSError` with the cancelled message, not hang
    // in the runaway model.
    const auto e = expectThrow<PocketTTSError>([&] {
        bound([&](const S::Context& ctx) {
            return S::synthesize(ctx, "the fox. the fox.", alba(), 0.7f, 1, false, 3, PocketTtsLanguage::english,
                                 source.get_token());
        });
    });
    EXPECT_STREQ(e.what(), "Processing failed: Synthesis cancelled");
}

TEST_F(PocketStoreTest, StreamedFramesEqualTheBatchSamplesAndTheWavReadsBack) {
    // End of speech from step 1 keeps each chunk short, and the token budget of 8 splits this text
    // into several chunks.
    script().eosLogit = [](int s) { return s >= 1 ? 0.0f : -10.0f; };
    const std::string text = "the fox. the quick brown fox jumps over the lazy garden. the fox reads quietly.";
    auto stream = bound([&](const S::Context& ctx) {
        return S::synthesizeStreaming(ctx, text, alba(), 0.7f, 42, 8, PocketTtsLanguage::english);
    });
    std::vector<float> streamed;
    const auto frames = drain(stream);
    ASSERT_FALSE(frames.empty());
    for (const auto& f : frames) streamed.insert(streamed.end(), f.samples.begin(), f.samples.end());
    // Frames carry their chunk's position: the last frame's index is past 0 and equals
    // `chunkCount` - 1.
    EXPECT_GT(frames.back().chunkIndex, 0);
    EXPECT_EQ(frames.back().chunkCount, frames.back().chunkIndex + 1);

    const auto result = bound([&](const S::Context& ctx) {
        // The same seed and the voice given by name must reproduce the streamed samples exactly,
        // frame for frame.
        return S::synthesize(ctx, text, "alba", 0.7f, 42, false, 8, PocketTtsLanguage::english);
    });
    EXPECT_EQ(result.samples, streamed);
    EXPECT_EQ(result.frameCount, static_cast<int>(frames.size()));
    EXPECT_FALSE(result.eosStep);

    const fs::path wav = home.path() / "out.wav";
    testsupport::writeFile(wav, std::string(result.audio.begin(), result.audio.end()));
    // The encoded audio reads back as 24 kHz mono 16-bit with one audio frame per sample.
    platform::AudioFileReader reader(wav);
    EXPECT_EQ(reader.info().sampleRate, 24000);
    EXPECT_EQ(reader.info().channels, 1);
    EXPECT_EQ(reader.info().frames, static_cast<std::int64_t>(streamed.size()));
    EXPECT_NE(reader.info().formatDescription.find("16 bit"), std::string::npos);

    // De-essing runs the rumble filter then the shelf on the same samples.
    auto cleaned = streamed;
    // The same post-processing applied here by hand, rumble removal (80) then de-essing (6000,
    // -3), must match `synthesize` called with its post-processing flag set.
    AudioPostProcessor::removeRumble(cleaned, 24000, 80);
    AudioPostProcessor::deEss(cleaned, 24000, 6000, -3);
    const auto deEssed = bound([&](const S::Context& ctx) {
        return S::synthesize(ctx, text, alba(), 0.7f, 42, true, 8, PocketTtsLanguage::english);
    });
    EXPECT_EQ(deEssed.samples, cleaned);
}

TEST_F(PocketStoreTest, EntryPointsNeedABoundStoreAndValidateBeforeStreaming) {
    // A default-built context has no store, and each of the four entry points must refuse it with
    // the same message.
    const S::Context none;
    const std::string message = "Processing failed: PocketTtsSynthesizer requires a model store context.";
    EXPECT_STREQ(expectThrow<PocketTTSError>([&] { S::synthesizeStreaming(none, "x", "alba", 0.7f, 1, 50, PocketTtsLanguage::english); }).what(), message.c_str());
    EXPECT_STREQ(expectThrow<PocketTTSError>([&] { S::synthesize(none, "x", PocketTtsVoiceData{}, 0.7f, 1, false, 50, PocketTtsLanguage::english); }).what(), message.c_str());
    EXPECT_STREQ(expectThrow<PocketTTSError>([&] { S::makeSession(none, PocketTtsVoiceData{}, 0.7f, 1, PocketTtsLanguage::english); }).what(), message.c_str());
    EXPECT_STREQ(expectThrow<PocketTTSError>([&] { S::makeStateSession(none, PocketTtsVoiceData{}, 0.7f, 1, PocketTtsLanguage::english, 50); }).what(), message.c_str());
    // Bindings nest, and each call sees its own store.
    PocketTtsModelStore other(PocketTtsLanguage::german, std::nullopt, PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
    // After the inner binding returns, the outer context still points at this fixture's store.
    S::withModelStore(store(), [&](const S::Context& outer) {
        S::withModelStore(other, [&](const S::Context& inner) { EXPECT_EQ(inner.modelStore(), &other); });
        EXPECT_EQ(outer.modelStore(), &store());
    });
    // Failures before any frame are thrown by the call itself.
    EXPECT_THROW(bound([&](const S::Context& ctx) {
                     return S::synthesizeStreaming(ctx, "x", "nobody", 0.7f, 1, 50, PocketTtsLanguage::english);
                 }),
                 std::exception);
    EXPECT_EQ(script().flowCalls, 0);
}

TEST_F(PocketStoreTest, ErrorsEndTheStreamAfterTheFramesDelivered) {
    // End of speech at every step, and a flow failure from the fourth call on.
    script().eosLogit = [](int s) { return s >= 0 ? 0.0f : -10.0f; };
    script().onFlowStep = [](int) {
        if (script().flowCalls > 3) throw std::runtime_error("flow model failed");
    };
    auto stream = bound([&](const S::Context& ctx) {
        return S::synthesizeStreaming(ctx, "the fox. the fox. the fox.", alba(), 0.7f, 1, 3, PocketTtsLanguage::english);
    });
    std::vector<int> chunks;
    try {
        while (auto f = stream.next()) chunks.push_back(f->chunkIndex);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "flow model failed");
    }
    // Only the first chunk's three frames are delivered before the error is rethrown from
    // `next()`.
    EXPECT_EQ(chunks, std::vector<int>(3, 0));  // the first chunk's 3 frames
}

TEST_F(PocketStoreTest, AConsumerThatStopsEndsGenerationAndCancelledBatchesFail) {
    // Flow steps that start once stop() has returned.
    std::atomic<bool> stopped{false};
    std::atomic<int> lateSteps{0};
    script().onFlowStep = [&](int) {
        if (stopped) ++lateSteps;
    };
    auto stream = bound([&](const S::Context& ctx) {
        return S::synthesizeStreaming(ctx, "the fox. the fox. the fox.", alba(), 0.7f, 1, 3, PocketTtsLanguage::english);
    });
    // `stop()` comes after only one frame has been taken, so most of the three chunks remain
    // unspoken.
    ASSERT_TRUE(stream.next());
    stream.stop();  // returns once the generator has ended
    stopped = true;
    const int calls = script().flowCalls;
    // `3 * estimateMaxFrames("the fox.")` is the most the three chunks could take, so a smaller
    // count shows generation was cut short.
    EXPECT_LT(calls, 3 * S::estimateMaxFrames("the fox."));
    // The frames still buffered end the stream; a generator still running would have to
    // speak all three chunks before it ends.
    while (stream.next()) {
    }
    // Draining what was buffered makes no further flow calls, and no step began after `stop()`
    // returned.
    EXPECT_EQ(script().flowCalls, calls);
    EXPECT_EQ(lateSteps, 0);

    std::stop_source source;
    script().onFlowStep = [&](int step) {
        // Cancelling during a batch run makes `synthesize` throw instead of returning partial
        // audio.
        if (step == 2) source.request_stop();
    };
    const auto e = expectThrow<PocketTTSError>([&] {
        bound([&](const S::Context& ctx) {
            return S::synthesize(ctx, "the fox. the fox.", alba(), 0.7f, 1, false, 3, PocketTtsLanguage::english,
                                 source.get_token());
        });
    });
    EXPECT_STREQ(e.what(), "Processing failed: Synthesis cancelled");
}
