/*
 * Tests for the Sortformer streaming diarizer, from configuration arithmetic up to whole
 * conversations scored by diarization error rate. Tone frequencies are first calibrated to one mel
 * band and threshold per speaker, and the substitute model built from those bands is registered
 * for the tests. The state-updater tests push synthetic embeddings and probabilities through the
 * FIFO and speaker cache. The model and hub tests check output forms and download recovery. The
 * diarizer tests stream or hand whole audio to a `SortformerDiarizer` and score its timeline
 * against the script that rendered the audio.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "Sonorin/Diarization/Online/DiarizationDER.h"
#include "Sonorin/Diarization/Streaming/SortformerDiarizer.h"
#include "Sonorin/Shared/AudioLogMel.h"
#include "tests/Sonorin/Diarization/Streaming/TimelineScoring.h"
#include "tests/Support/DiarizationFixtures.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"
#include "tests/Support/WavMaker.h"

using namespace sonorin;
namespace ml = platform::ml;
namespace fs = std::filesystem;
using Variant = ModelNames::Sortformer::Variant;

namespace {

// The band and level of each speaker's tone in the Sortformer features.
std::vector<testsupport::ToneBand> calibrateBands() {
    std::vector<testsupport::ToneBand> out;
    auto mel = makeSortformerMelSpectrogram();
    for (double f : testsupport::toneFrequencies()) {
        // Speaker index `out.size()` speaks for the whole second, so the i-th frequency in the
        // list is measured; the loop variable itself is unused.
        auto tone = testsupport::renderConversation({{static_cast<int>(out.size()), 0, 1}}, 1, 16000);
        auto r = mel->computeFlatTransposed(tone, 0, AudioMelSpectrogram::PaddingMode::center, std::nullopt);
        std::vector<double> mean(128, 0.0);
        // Frames within 10 of either end are skipped so only the steady part of the tone counts;
        // the divisor `melLength - 20` on the level line matches this.
        for (int t = 10; t < r.melLength - 10; ++t)
            for (int b = 0; b < 128; ++b) mean[b] += r.mel[static_cast<std::size_t>(t * 128 + b)];
        // The band is the mel bin with the largest summed energy over the kept frames.
        std::size_t best = static_cast<std::size_t>(std::max_element(mean.begin(), mean.end()) - mean.begin());
        float level = static_cast<float>(mean[best] / (r.melLength - 20));
        // The threshold sits 6 below the tone's mean level in its own band.
        out.push_back({best, level - 6.0f});
        (void)f;
    }
    return out;
}

const std::vector<testsupport::ToneBand>& bands() {
    // Calibrated once, on first use; the function-local static makes later calls return the same
    // bands.
    static const auto b = calibrateBands();
    return b;
}

// Every test using this fixture gets a fresh temporary home and the substitute model registered
// under "sortformer-fast" for its whole lifetime.
struct SortformerFixture : ::testing::Test {
    testsupport::TempHome home;
    testsupport::ScopedSubstituteModel model{"sortformer-fast", testsupport::sortformerSubstitute(bands())};

    std::shared_ptr<SortformerDiarizer> diarizer(SortformerConfig config = SortformerConfig::defaults()) {
        auto d = std::make_shared<SortformerDiarizer>(config);
        // Writes the registered model into the temporary home and initializes the new diarizer
        // from it, so each call yields an independent diarizer.
        d->initialize(testsupport::writeSubstituteModel(home.path() / "m" / "Sortformer_v2.1.mlmodelc", "sortformer-fast"));
        return d;
    }
};

}  // namespace

TEST(SortformerConfiguration, NormalisationPresetsAndTexts) {
    struct Case {
        int chunkLen, fifoLen, spkcacheLen, period, sil;
        int expectChunk, expectCache, expectPeriod;
    };
    // Per case: a chunk length of 0 becomes 1, and a cache of 10 is raised to 16. The update
    // period is clamped between chunkLen (6, from 2) and fifoLen + chunkLen (40 + 6 = 46, from
    // 100).
    for (const Case& c : std::vector<Case>{{0, 40, 188, 31, 3, 1, 188, 31},
                                           {6, 40, 10, 31, 3, 6, 16, 31},
                                           {6, 40, 188, 100, 3, 6, 188, 46},
                                           {6, 40, 188, 2, 3, 6, 188, 6}}) {
        // Only the chunk, FIFO, cache, period and silence values vary with the case; the remaining
        // positional arguments stay fixed.
        auto k = SortformerConfig::make(std::nullopt, c.chunkLen, 1, 7, c.fifoLen, c.spkcacheLen, c.period, 0.2f, c.sil);
        EXPECT_EQ(k.chunkLen, c.expectChunk);
        EXPECT_EQ(k.spkcacheLen, c.expectCache);
        EXPECT_EQ(k.spkcacheUpdatePeriod, c.expectPeriod);
        // `make` with no variant leaves `modelVariant` empty.
        EXPECT_FALSE(k.modelVariant);
    }
    for (auto v : ModelNames::Sortformer::allVariants()) {
        auto p = SortformerConfig::preset(v);
        EXPECT_FLOAT_EQ(p.frameDurationSeconds(), 0.08f);
        bool high = v == Variant::highContextV2 || v == Variant::highContextV2_1;
        // These match 8 mel frames per 80 ms frame: (1 + 6 + 7) × 8 = 112 and 6 × 8 = 48 for the
        // short chunks, and (1 + 340 + 40) × 8 = 3048 and 340 × 8 = 2720 for high context.
        EXPECT_EQ(p.chunkMelFrames(), high ? 3048 : 112);
        EXPECT_EQ(p.coreFrames(), high ? 2720 : 48);
    }
    EXPECT_EQ(SortformerConfig::defaults(), SortformerConfig::fastV2_1());
    // Fast v2 and v2.1 are compatible with each other, while fast and balanced are not.
    EXPECT_FALSE(SortformerConfig::fastV2().isCompatible(SortformerConfig::balancedV2()));
    EXPECT_TRUE(SortformerConfig::fastV2().isCompatible(SortformerConfig::fastV2_1()));
    // The named presets against the published table; every other field keeps its default.
    struct Preset {
        SortformerConfig config;
        Variant variant;
        int chunkLen, rightContext, fifoLen, period;
    };
    for (const Preset& p : std::vector<Preset>{{SortformerConfig::fastV2(), Variant::fastV2, 6, 7, 40, 31},
                                               {SortformerConfig::fastV2_1(), Variant::fastV2_1, 6, 7, 40, 31},
                                               {SortformerConfig::balancedV2(), Variant::balancedV2, 6, 7, 188, 144},
                                               {SortformerConfig::balancedV2_1(), Variant::balancedV2_1, 6, 7, 188, 144},
                                               {SortformerConfig::highContextV2(), Variant::highContextV2, 340, 40, 40, 340},
                                               {SortformerConfig::highContextV2_1(), Variant::highContextV2_1, 340, 40, 40,
                                                340}}) {
        // Starting from a default-constructed config means any field the preset changes beyond
        // these five makes the comparison fail.
        SortformerConfig expected;
        expected.modelVariant = p.variant;
        expected.chunkLen = p.chunkLen;
        expected.chunkRightContext = p.rightContext;
        expected.fifoLen = p.fifoLen;
        expected.spkcacheUpdatePeriod = p.period;
        EXPECT_EQ(p.config, expected) << ModelNames::Sortformer::name(p.variant);
        EXPECT_EQ(p.config, ModelNames::Sortformer::defaultConfiguration(p.variant));
        EXPECT_TRUE(ModelNames::Sortformer::isCompatible(p.variant, p.config));
        // The initialiser keeps presets as they are, apart from the variant it drops.
        auto remade = SortformerConfig::make(std::nullopt, p.chunkLen, 1, p.rightContext, p.fifoLen, 188, p.period);
        remade.modelVariant = p.variant;
        EXPECT_EQ(remade, p.config);
    }
    // Messages are a sentence for the kind, then the detail after a colon.
    EXPECT_STREQ(SortformerError(SortformerError::Kind::insufficientPredsLength, "x").what(),
                 "Insufficient preds length: x");
    EXPECT_STREQ(SortformerError(SortformerError::Kind::notInitialized).what(),
                 "Sortformer diarizer not initialized. Call initialize() first.");
    // With 4 as the last field, 28 probability values count as 7 confirmed frames.
    EXPECT_EQ((StreamingUpdateResult{std::vector<float>(28), {}, 4}).confirmedFrameCount(), 7);
    // sigmoid(0) = 0.5.
    EXPECT_EQ(SortformerStateUpdater::applySigmoid(std::vector<float>{0}), std::vector<float>{0.5f});
}

TEST(SortformerConfiguration, FeatureLoaderChunks) {
    auto config = SortformerConfig::defaults();
    // 8000 samples give 8000 / 160 + 1 = 51 mel frames, fewer than the 104 the first chunk needs,
    // so no chunk comes out.
    SortformerFeatureLoader tooShort(config, std::vector<float>(8000, 0.1f));
    EXPECT_EQ(tooShort.featLength, 51);
    EXPECT_FALSE(tooShort.next());
    std::vector<float> audio(32000, 0.1f);  // 201 mel frames
    SortformerFeatureLoader loader(config, audio);
    EXPECT_EQ(loader.featLength, 201);
    auto first = loader.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->leftOffset, 0);
    // The first chunk has no left context: 48 core + 56 right-context mel frames = 104.
    EXPECT_EQ(first->chunkLength, 104);
    EXPECT_EQ(first->chunkFeatures.size(), 104u * 128);
    auto second = loader.next();
    ASSERT_TRUE(second);
    // From the second chunk on, one 80 ms frame of left context is included: leftOffset 8, and 8 +
    // 48 + 56 = 112.
    EXPECT_EQ(second->leftOffset, 8);
    EXPECT_EQ(second->chunkLength, 112);
    // 96 + 48 + 56 = 200 ≤ 201: a third chunk; 144 + 104 > 201: none after it.
    EXPECT_TRUE(loader.next());
    EXPECT_FALSE(loader.next());
}

namespace {
// Drives the updater with chunks of full cores; probabilities: speaker (t mod 4) active.
struct ScheduleRun {
    // FIFO and speaker-cache lengths in frames, recorded after each chunk.
    std::vector<std::int64_t> fifoAfter, cacheAfter;
};
ScheduleRun runSchedule(const SortformerConfig& config, int chunks) {
    SortformerStateUpdater updater(config);
    SortformerStreamingState st(config);
    ScheduleRun run;
    std::int64_t frame = 0;
    for (int i = 0; i < chunks; ++i) {
        // The first chunk has no left context, mirroring the feature loader.
        const std::int64_t lc = i == 0 ? 0 : config.chunkLeftContext, rc = config.chunkRightContext, K = config.chunkLen;
        // 512 floats per frame embedding.
        std::vector<float> chunk(static_cast<std::size_t>((lc + K + rc) * 512), 0.0f);
        std::vector<float> preds;
        // Predictions cover cache, FIFO and chunk frames in that order, 4 per frame; the active
        // speaker changes every 5 frames, so speech spreads over all four slots.
        for (std::int64_t t = 0; t < st.spkcacheLength + st.fifoLength + lc + K + rc; ++t)
            for (int s = 0; s < 4; ++s) preds.push_back(((frame + t) / 5) % 4 == s ? 0.9f : 0.05f);
        // Each embedding is one-hot at the active speaker's index, so frames of different speakers
        // stay distinguishable after moves.
        for (std::int64_t t = 0; t < lc + K + rc; ++t) chunk[static_cast<std::size_t>(t * 512 + ((frame + t) / 5) % 4)] = 1;
        updater.streamingUpdate(st, chunk, preds, lc, rc);
        // Time advances by the core only, because context frames overlap neighbouring chunks.
        frame += K;
        run.fifoAfter.push_back(st.fifoLength);
        run.cacheAfter.push_back(st.spkcacheLength);
        // Both buffers must stay exactly length × 512 floats after each update.
        EXPECT_EQ(static_cast<std::int64_t>(st.fifo.size()), st.fifoLength * 512);
        EXPECT_EQ(static_cast<std::int64_t>(st.spkcache.size()), st.spkcacheLength * 512);
    }
    return run;
}
}  // namespace

TEST(SortformerStateUpdate, FifoAndCacheSchedulePerPreset) {
    // fast: the FIFO first overflows on the 7th chunk (42 > 40): 31 move, 11 stay.
    auto fast = runSchedule(SortformerConfig::preset(Variant::fastV2_1), 60);
    // After 6 chunks the FIFO holds 6 × 6 = 36 frames, under 40, and nothing has reached the
    // cache.
    EXPECT_EQ(fast.fifoAfter[5], 36);
    EXPECT_EQ(fast.cacheAfter[5], 0);
    EXPECT_EQ(fast.fifoAfter[6], 11);
    EXPECT_EQ(fast.cacheAfter[6], 31);
    // Pops every ~5 chunks; the 7th pop brings the cache to 217 and compresses to 188.
    std::vector<std::size_t> pops;
    // A pop shows as a change in cache length, or, once the cache sits at 188 after compression,
    // as a FIFO that shrank.
    for (std::size_t i = 1; i < fast.cacheAfter.size(); ++i)
        if (fast.cacheAfter[i] != fast.cacheAfter[i - 1] || (fast.cacheAfter[i] == 188 && fast.fifoAfter[i] < fast.fifoAfter[i - 1]))
            pops.push_back(i);
    std::int64_t maxCache = *std::max_element(fast.cacheAfter.begin(), fast.cacheAfter.end());
    EXPECT_EQ(maxCache, 188);
    // 186 = 6 × 31; any chunk whose cache is exactly that shows six pops landed before
    // compression.
    int sixPops = 0;
    for (std::size_t i = 0; i < fast.cacheAfter.size(); ++i)
        if (fast.cacheAfter[i] == 186) sixPops++;
    EXPECT_GT(sixPops, 0) << "six pops of 31 frames fill the cache to 186 before the first compression";

    // balanced: the first overflow at 192 frames (32 chunks) pops 144.
    auto balanced = runSchedule(SortformerConfig::preset(Variant::balancedV2_1), 60);
    // After 31 chunks the FIFO holds 186 ≤ 188 frames; the 32nd makes 192, pops 144 and leaves 48.
    EXPECT_EQ(balanced.cacheAfter[30], 0);
    EXPECT_EQ(balanced.cacheAfter[31], 144);
    EXPECT_EQ(balanced.fifoAfter[31], 48);
    EXPECT_EQ(*std::max_element(balanced.cacheAfter.begin(), balanced.cacheAfter.end()), 188);

    // high context: the first chunk pops all 340 frames and is compressed at once.
    auto high = runSchedule(SortformerConfig::preset(Variant::highContextV2_1), 1);
    // A 340-frame chunk overflows the 40-frame FIFO at once; the 340 popped frames exceed 188, so
    // the cache is compressed in the same update.
    EXPECT_EQ(high.fifoAfter[0], 0);
    EXPECT_EQ(high.cacheAfter[0], 188);
}

TEST(SortformerStateUpdate, CompressionLayoutSilenceAndTies) {
    auto config = SortformerConfig::defaults();
    SortformerStateUpdater updater(config);
    SortformerStreamingState st(config);
    // 219 cache frames: speakers 0 and 1 alternate in blocks, speakers 2 and 3 never speak.
    const std::int64_t N = 219;
    st.spkcacheLength = N;
    st.spkcache.assign(static_cast<std::size_t>(N * 512), 0.0f);
    std::vector<float> preds;
    for (std::int64_t t = 0; t < N; ++t) {
        // Component 100 of each embedding carries the frame's own time index, so survivors and
        // their order can be read back.
        st.spkcache[static_cast<std::size_t>(t * 512 + 100)] = static_cast<float>(t);
        // Speaker 0 in frames 0–9, 20–29 and so on; speaker 1 in the blocks between.
        int who = (t / 10) % 2;
        for (int s = 0; s < 4; ++s) preds.push_back(s == who ? 0.9f : 0.01f);
    }
    st.spkcachePreds = preds;
    // Silence slots are filled with this embedding, which makes them recognisable by a value of
    // 0.25.
    st.meanSilenceEmbedding.assign(512, 0.25f);
    updater.compressSpkcache(st);
    EXPECT_EQ(st.spkcacheLength, 188);
    ASSERT_EQ(st.spkcachePreds->size(), 188u * 4);
    // Group layout: speaker 0's frames in time order then 3 silence slots, then speaker 1's.
    auto isSilence = [&](std::int64_t j) { return st.spkcache[static_cast<std::size_t>(j * 512)] == 0.25f; };
    std::int64_t j = 0;
    std::int64_t lastFrame = -1;
    // Speaker 0's group comes first: strictly increasing time indices, each from a speaker-0
    // block.
    while (!isSilence(j)) {
        float frame = st.spkcache[static_cast<std::size_t>(j * 512 + 100)];
        EXPECT_GT(frame, lastFrame);
        lastFrame = static_cast<std::int64_t>(frame);
        EXPECT_EQ((lastFrame / 10) % 2, 0);
        ++j;
    }
    EXPECT_TRUE(isSilence(j) && isSilence(j + 1) && isSilence(j + 2));
    // Silence slots carry zero probabilities for every speaker.
    for (int k = 0; k < 3; ++k)
        for (int s = 0; s < 4; ++s) EXPECT_EQ((*st.spkcachePreds)[static_cast<std::size_t>((j + k) * 4 + s)], 0.0f);
    // Speakers 2 and 3 never spoke: their groups are only their silence slots, and the
    // slots nobody's frames fill come last, also silent (maxIndex placeholders).
    EXPECT_TRUE(isSilence(187));

    // Silence profile: a popped frame summing to 0.19 counts, 0.25 does not.
    SortformerStreamingState s2(config);
    std::vector<float> embs(1024, 1.0f);
    // Two popped frames of ones, with 4 predictions each: the first sums to 0.19 and the second to
    // 0.25.
    updater.updateSilenceProfile(s2, embs, std::vector<float>{0.19f, 0, 0, 0, 0.25f, 0, 0, 0}, 2);
    EXPECT_EQ(s2.silenceFrameCount, 1);
    // With one counted frame, the mean is that frame's embedding.
    EXPECT_EQ(s2.meanSilenceEmbedding[0], 1.0f);

    // Ties for the last slot: the lower speaker slot, then the earlier frame. Frames 0
    // and 1 are real, frames 2 to 4 the appended silence frames.
    const float inf = INFINITY;
    // Scores are frame-major, 4 per frame: frames 0 and 1 score {1, 1, 5, 5}, and the 12 infinite
    // values are frames 2–4 for all speakers. Keys are speaker × 5 + frame.
    std::vector<float> scores{1, 1, 5, 5, 1, 1, 5, 5};
    scores.insert(scores.end(), 12, inf);
    // Top 13: the 12 infinite keys, plus the first of the tied 5s, key 10. In key order (2, 3, 4,
    // 7, 8, 9, 10, 12, …) key 10 lands at position 6. It is the only enabled slot; silence slots
    // are disabled with index 0.
    auto top = updater.getTopKIndices(scores, 5, 13);
    std::vector<bool> disabled(13, true);
    disabled[6] = false;  // key 10: speaker 2, frame 0
    EXPECT_EQ(top.isDisabled, disabled);
    EXPECT_EQ(top.indices, std::vector<std::int64_t>(13, 0));
    // A 14th slot adds key 11, the next tie, at position 7 with frame index 1.
    auto two = updater.getTopKIndices(scores, 5, 14);
    EXPECT_EQ(two.indices[7], 1);  // key 11: speaker 2, frame 1
    EXPECT_FALSE(two.isDisabled[7]);
    // With every score at minus infinity, every chosen slot is a disabled placeholder.
    auto placeholders = updater.getTopKIndices(std::vector<float>(8, -INFINITY), 2, 3);
    EXPECT_EQ(placeholders.isDisabled, (std::vector<bool>{true, true, true}));

    // Missing predictions are refused with the sentence of the step.
    SortformerStreamingState s3(config);
    try {
        // 20 predictions are fewer than the 28 this chunk requires, so the update throws before
        // touching the state.
        updater.streamingUpdate(s3, std::vector<float>(14 * 512), std::vector<float>(20), 0, 7);
        FAIL();
    } catch (const SortformerError& e) {
        EXPECT_STREQ(e.what(), "Insufficient preds length: Not enough predictions for chunk in streaming update: 28 > 20");
    }
}

TEST(SortformerModel, InputsAndOutputForms) {
    testsupport::TempHome home;
    // An empty "CI" value still counts as set and selects CPU plus Neural Engine; with the
    // variable removed, all compute units are used.
    home.setEnv("CI", "");
    EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    home.setEnv("CI", std::nullopt);
    EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, ml::ComputeUnits::all);
    EXPECT_TRUE(SortformerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    auto config = SortformerConfig::defaults();
    struct Form {
        const char* name;
        testsupport::SortformerSubstituteOptions options;
    };
    // Four output forms: default, plain output names, half-precision embeddings and padded
    // predictions. Every one must give identical predictions.
    std::vector<Form> forms{{"sf-out", {}}, {"sf-plain", {}}, {"sf-half", {}}, {"sf-padded", {}}};
    forms[1].options.outNames = false;
    forms[2].options.halfEmbeddings = true;
    forms[3].options.paddedPredictions = true;
    std::vector<std::unique_ptr<testsupport::ScopedSubstituteModel>> registered;
    // Every bin is set to the floor value except speaker 1's band, which is held 10 above its
    // threshold for all 104 frames.
    std::vector<float> chunk(104 * 128, std::log(5.9604645e-8f));
    for (std::size_t t = 0; t < 104; ++t) chunk[t * 128 + bands()[1].band] = bands()[1].threshold + 10;
    std::vector<float> reference;
    for (const auto& f : forms) {
        registered.push_back(std::make_unique<testsupport::ScopedSubstituteModel>(
            f.name, testsupport::sortformerSubstitute(bands(), f.options)));
        auto models = SortformerModels::load(config, testsupport::writeSubstituteModel(home.path() / (std::string(f.name) + ".mlmodelc"), f.name));
        // A first chunk of 104 mel frames with an empty speaker cache and FIFO.
        auto out = models.runMainModel(chunk, 104, {}, 0, {}, 0);
        EXPECT_EQ(models.chunkArray().count(), 112u * 128);
        // The model input is 112 × 128; frames from 104 onward are zero padding.
        EXPECT_EQ(models.chunkArray().value({0, 104, 0}), 0.0);
        // 104 mel frames / 8 = 13 output frames.
        EXPECT_EQ(out.chunkLength, 13) << f.name;
        ASSERT_EQ(out.predictions.size(), 13u * 4) << f.name;
        // Index 1 is speaker 1 in frame 0, the tone that was raised; index 0 is speaker 0.
        EXPECT_GT(out.predictions[1], 0.99f) << f.name;
        EXPECT_LT(out.predictions[0], 0.01f) << f.name;
        EXPECT_EQ(out.chunkEmbeddings.size(), 13u * 512) << f.name;
        // The first form's predictions are the reference for the others.
        if (reference.empty()) reference = out.predictions;
        else EXPECT_EQ(out.predictions, reference) << f.name;
    }
    // A model without the outputs is refused with the step's sentence.
    ml::SubstituteModel bare = testsupport::sortformerSubstitute(bands());
    bare.description.outputs.clear();
    // Both the declared outputs and the prediction result are emptied, so neither output name can
    // be found.
    bare.predict = [](const ml::FeatureProvider&, const ml::StateBuffers*) { return ml::FeatureMap{}; };
    testsupport::ScopedSubstituteModel empty("sf-empty", bare);
    auto models = SortformerModels::load(config, testsupport::writeSubstituteModel(home.path() / "e.mlmodelc", "sf-empty"));
    try {
        models.runMainModel(chunk, 104, {}, 0, {}, 0);
        FAIL();
    } catch (const SortformerError& e) {
        EXPECT_STREQ(e.what(), "Inference failed: Missing speaker_preds or speaker_preds_out");
    }
}

class SortformerHub : public sonorintest::HubTest {};

// Where there was no cache, a first download that failed is recovered from without a
// word of a corrupted cache; a cache that fails to load is called one.
TEST_F(SortformerHub, OnlyACacheThatWasThereIsCalledCorrupted) {
    testsupport::ScopedSubstituteModel m("sortformer-fast", testsupport::sortformerSubstitute(bands()));
    const std::string remote = "Tarnwick/diar-streaming-sortformer-coreml";
    const auto files = sonorintest::compiledModelFiles("Sortformer_v2.1.mlmodelc", "sortformer-fast");
    // Path of the first compiled-model file in the served repository.
    const std::string data = sonorintest::resolvePath(remote, files[0].path);  // coremldata.bin
    const fs::path cache = home.dataHome() / "Sonorin/Models/sortformer";
    const std::string deleted = "Successfully deleted corrupted cache at " + cache.string();
    for (const bool hadCache : {false, true}) {
        SCOPED_TRACE(hadCache ? "a cache that fails to load" : "a first download that failed");
        // Each round starts without a cache directory; only the corrupt model written below can
        // create one.
        fs::remove_all(cache);
        sonorintest::serveRepository(server, remote, files);
        if (hadCache) {
            testsupport::writeCorruptModel(cache / "Sortformer_v2.1.mlmodelc");
        } else {
            // The first request for the data file gets a 404 and the retry its content, so the
            // first load fails and the second succeeds.
            server.respondSequence(data, {testsupport::ServedResponse::withStatus(404),
                                          testsupport::ServedResponse::text(files[0].content)});
        }
        testsupport::LogCapture log;
        SortformerModels::loadFromHuggingFace(SortformerConfig::defaults(), std::nullopt, ml::ComputeUnits::cpuOnly);
        EXPECT_TRUE(log.contains("First load failed: "));
        // Both rounds log the failed first load, but the corrupted-cache deletion is logged only
        // when a cache existed.
        EXPECT_EQ(log.contains(deleted), hadCache);
    }
}

TEST_F(SortformerHub, LoadsTheVariantFromTheHubAndRefusesCustomConfigurations) {
    testsupport::ScopedSubstituteModel m("sortformer-fast", testsupport::sortformerSubstitute(bands()));
    sonorintest::serveRepository(server, "Tarnwick/diar-streaming-sortformer-coreml",
                                 sonorintest::compiledModelFiles("Sortformer_v2.1.mlmodelc", "sortformer-fast"));
    auto models = SortformerModels::loadFromHuggingFace(SortformerConfig::defaults(), std::nullopt, ml::ComputeUnits::cpuOnly);
    EXPECT_TRUE(fs::exists(home.dataHome() / "Sonorin/Models/sortformer/Sortformer_v2.1.mlmodelc/coremldata.bin"));
    // The compute units requested in the load call reach the loaded model.
    EXPECT_EQ(models.mainModel()->configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    auto before = server.requests().size();
    try {
        // `make` with no variant gives a custom configuration, which the hub loader refuses.
        SortformerModels::loadFromHuggingFace(SortformerConfig::make(std::nullopt), std::nullopt, ml::ComputeUnits::all);
        FAIL();
    } catch (const SortformerError& e) {
        EXPECT_STREQ(e.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
    }
    // The refusal happens before any download, so the server sees no new request.
    EXPECT_EQ(server.requests().size(), before);
}

using SortformerDiarization = SortformerFixture;

TEST_F(SortformerDiarization, StreamedAndWholeConversationsScoreWithinFivePercent) {
    const auto& script = testsupport::standardConversation();
    const double seconds = 60;  // the first minute keeps the test quick under the sanitizers
    std::vector<testsupport::ScriptTurn> turns;
    for (auto t : script)
        if (t.start < seconds) turns.push_back({t.speaker, t.start, std::min(t.end, seconds)});
    auto audio = testsupport::renderConversation(turns, seconds, 16000);

    auto streamed = diarizer();
    // Without buffered audio, `process` yields no update.
    EXPECT_FALSE(streamed->process());
    const std::size_t piece = 592;  // 37 ms
    for (std::size_t i = 0; i < audio.size(); i += piece)
        streamed->process(std::span<const float>(audio).subspan(i, std::min(piece, audio.size() - i)), std::nullopt);
    streamed->finalizeSession();
    // A second finalize in a row yields nothing.
    EXPECT_FALSE(streamed->finalizeSession());
    auto derStreamed = DiarizationDER::compute(reference(turns), hypothesis(*streamed->timeline()), 0.01, 0.5);
    EXPECT_LE(derStreamed.der, 0.05) << derStreamed.miss << " " << derStreamed.falseAlarm << " " << derStreamed.confusion;

    auto whole = diarizer();
    std::vector<std::int64_t> progress;
    whole->processComplete(audio, std::nullopt, std::nullopt, true,
                           [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
                               EXPECT_EQ(total, static_cast<std::int64_t>(audio.size()));
                               // Progress counts cores of 6 frames × 1280 samples = 7680 samples
                               // each, capped at the total.
                               EXPECT_EQ(done, std::min(total, chunks * 7680));
                               progress.push_back(chunks);
                           });
    EXPECT_FALSE(progress.empty());
    auto derWhole = DiarizationDER::compute(reference(turns), hypothesis(*whole->timeline()), 0.01, 0.5);
    EXPECT_LE(derWhole.der, 0.05);
    // Streaming in 37 ms pieces and processing at once must score within 2 points of each other.
    EXPECT_LE(std::abs(derWhole.der - derStreamed.der), 0.02);
    // One frame per 1280 samples (80 ms at 16 kHz), with a partial last frame counted.
    EXPECT_EQ(whole->numFramesProcessed(), static_cast<std::int64_t>(std::ceil(audio.size() / 1280.0)));
}

TEST_F(SortformerDiarization, TheLastSamplesAreDiarized) {
    // A speaker who talks only in the last 0.6 s: the audio after the last complete
    // chunk plus right context (here from 5.36 s on) must still reach the timeline.
    const std::vector<testsupport::ScriptTurn> turns{{0, 0.2, 3.0}, {2, 4.9, 5.5}};
    auto audio = testsupport::renderConversation(turns, 5.5, 16000);
    auto streamed = diarizer();
    streamed->process(audio, std::nullopt);
    streamed->finalizeSession();
    auto whole = diarizer();
    whole->processComplete(audio);
    for (auto* d : {streamed.get(), whole.get()}) {
        auto speakers = d->timeline()->speakers();
        ASSERT_TRUE(speakers.count(2)) << "the last speaker was never diarized";
        auto segs = speakers.at(2)->finalizedSegments();
        ASSERT_FALSE(segs.empty());
        // The last turn ends at 5.5 s; its segment must reach at least 5.44 s and stop by 5.6 s.
        EXPECT_GE(segs.back().endTime(), 5.44f);
        EXPECT_LE(segs.back().endTime(), 5.6f);
        // 5.5 s is 88000 samples, and ceil(88000 / 1280) = 69 frames at most.
        EXPECT_LE(d->timeline()->numFrames(), 69);
        EXPECT_LE(DiarizationDER::compute(reference(turns), hypothesis(*d->timeline()), 0.01, 0.5).der, 0.05);
    }
}

// A recording on disk at another rate and in stereo is converted to 16 kHz; a file that
// cannot be read leaves the earlier results in place.
TEST_F(SortformerDiarization, AudioFilesAreConvertedAndAnUnreadableOneChangesNothing) {
    const std::vector<testsupport::ScriptTurn> turns{{0, 0.3, 4.0}, {1, 4.6, 8.0}, {0, 8.5, 10.0}};
    const auto mono = testsupport::renderConversation(turns, 10, 44100);
    std::vector<float> stereo;
    for (float v : mono) stereo.insert(stereo.end(), {v, v});
    // Ten seconds at 44.1 kHz, stereo, 16-bit samples.
    const auto file = testsupport::writeWavFile(home.path() / "talk.wav", stereo, 44100, 2, testsupport::WavFormat::s16);
    auto d = diarizer();
    auto timeline = d->processComplete(file);
    const double der = DiarizationDER::compute(reference(turns), hypothesis(*timeline), 0.01, 0.5).der;
    EXPECT_LE(der, 0.05);
    const auto frames = d->numFramesProcessed();
    // After conversion, 10 s at 16 kHz is 160000 samples, so ceil(160000 / 1280) = 125 frames.
    EXPECT_EQ(frames, static_cast<std::int64_t>(std::ceil(160000 / 1280.0)));
    EXPECT_THROW(d->processComplete(home.path() / "missing.wav"), std::exception);
    // The failed read leaves the frame count and the earlier timeline unchanged.
    EXPECT_EQ(d->numFramesProcessed(), frames);
    EXPECT_EQ(DiarizationDER::compute(reference(turns), hypothesis(*d->timeline()), 0.01, 0.5).der, der);
}

TEST_F(SortformerDiarization, SessionsRatesAndErrors) {
    SortformerDiarizer bare;
    EXPECT_THROW(bare.process(), SortformerError);
    EXPECT_THROW(bare.finalizeSession(), SortformerError);
    EXPECT_THROW(bare.processComplete(std::vector<float>(16000, 0.1f)), SortformerError);
    // Buffering audio needs no model, but processing does.
    bare.addAudio(std::vector<float>(100, 0.1f));
    EXPECT_FALSE(bare.isAvailable());
    EXPECT_EQ(*bare.targetSampleRate(), 16000);
    // 12.5 Hz = 1 / 0.08 s frames.
    EXPECT_DOUBLE_EQ(*bare.modelFrameHz(), 12.5);
    EXPECT_EQ(*bare.numSpeakers(), 4);

    auto d = diarizer();
    auto tone = testsupport::renderConversation({{1, 0, 3}}, 3, 16000);
    // 104 mel frames after the 256-sample lead-in: 16736 samples.
    d->addAudio(std::span<const float>(tone).subspan(0, 16735));
    // One sample short of the first chunk: no update yet.
    EXPECT_FALSE(d->process());
    d->addAudio(std::span<const float>(tone).subspan(16735, 1));
    auto update = d->process();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->chunkResult.startFrame, 0);
    // The first update finalizes the 6 core frames of the first chunk, starting at frame 0.
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 6);
    d->reset();
    EXPECT_EQ(d->timeline()->numFrames(), 0);
    EXPECT_TRUE(d->timeline()->speakers().empty());

    // 48 kHz input is resampled before buffering.
    auto tone48 = testsupport::renderConversation({{1, 0, 3}}, 3, 48000);
    // The sample rate is passed explicitly, so the input is resampled to 16 kHz before buffering.
    d->process(tone48, 48000.0);
    d->finalizeSession();
    auto speakers = d->timeline()->speakers();
    ASSERT_TRUE(speakers.count(1));
    EXPECT_NEAR(speakers.at(1)->finalizedSegments().back().endTime(), 3.0, 0.2);
    d->cleanup();
    EXPECT_FALSE(d->isAvailable());
    EXPECT_THROW(d->process(), SortformerError);
}

TEST_F(SortformerDiarization, EnrolmentNamesASlotAndShortEnrolmentLeavesNothingBuffered) {
    testsupport::LogCapture log;
    auto d = diarizer();
    // Empty audio is refused as containing no speech.
    EXPECT_FALSE(d->enrollSpeaker({}, std::nullopt, std::string("Ann")));
    EXPECT_EQ(log.messages("SortformerDiarizerPipeline").back(),
              "Failed to enroll speaker named 'Ann' because no speech detected");

    // Too little audio: refused, and the enrolment voice must not leak into the session.
    auto shortVoice = testsupport::renderConversation({{3, 0, 0.5}}, 0.5, 16000);
    // Half a second is below the 1.04 s minimum, which is 104 mel frames of 160 samples.
    EXPECT_FALSE(d->enrollSpeaker(shortVoice, std::nullopt, std::string("Ann")));
    EXPECT_EQ(log.messages("SortformerDiarizerPipeline").back(),
              "Failed to enroll speaker named 'Ann': not enough audio was provided. Please provide at least 1.04 "
              "seconds of speech.");
    auto silence = std::vector<float>(16000 * 2, 0.0f);
    d->process(silence, std::nullopt);
    d->finalizeSession();
    // Two seconds of silence follow; if the refused voice had been buffered, speaker 3 would
    // appear.
    EXPECT_FALSE(d->timeline()->speakers().count(3)) << "the refused enrolment audio was diarized as session audio";

    d->reset();
    auto voice = testsupport::renderConversation({{2, 0, 3}}, 3, 16000);
    auto enrolled = d->enrollSpeaker(voice, std::nullopt, std::string("Bo"));
    ASSERT_TRUE(enrolled);
    // The enrolled voice takes slot 2, named but without segments until session audio arrives.
    EXPECT_EQ(enrolled->index, 2);
    EXPECT_FALSE(d->timeline()->hasSegments());
    EXPECT_EQ(*d->timeline()->speakers().at(2)->name, "Bo");
    // The same voice again without overwriting: refused, the name stays.
    EXPECT_FALSE(d->enrollSpeaker(voice, std::nullopt, std::string("Cy"), false));
    EXPECT_EQ(*d->timeline()->speakers().at(2)->name, "Bo");
    // A whole recording right after enrolment keeps the enrolled speaker.
    auto timeline = d->processComplete(testsupport::renderConversation({{2, 0.5, 2.5}}, 3, 16000));
    ASSERT_TRUE(timeline->speakers().count(2));
    EXPECT_EQ(*timeline->speakers().at(2)->name, "Bo");
    EXPECT_TRUE(timeline->speakers().at(2)->hasSegments());
}

TEST_F(SortformerDiarization, ReadersRunBesideProcessingAndEnrolment) {
    auto d = diarizer();
    auto audio = testsupport::renderConversation(testsupport::standardConversation(), 20, 16000);
    auto voice = testsupport::renderConversation({{3, 0, 2}}, 2, 16000);
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> reads{0};
    std::vector<std::thread> readers;
    // Four readers walk the timeline and its speakers over and over, while the writer thread
    // enrols, processes and resets.
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            while (!done.load()) {
                auto t = d->timeline();
                for (const auto& [slot, s] : t->speakers()) {
                    (void)s->finalizedSegments();
                    (void)s->description();
                    (void)s->numSpeechFrames();
                }
                (void)t->numFrames();
                (void)t->hasSegments();
                reads++;
            }
        });
    std::thread writer([&] {
        for (int round = 0; round < 2; ++round) {
            // Each round enrols with overwriting on, streams 100 ms pieces, finalizes, and then
            // resets.
            d->enrollSpeaker(voice, std::nullopt, "Dee" + std::to_string(round), true);
            for (std::size_t i = 0; i < audio.size(); i += 1600)
                d->process(std::span<const float>(audio).subspan(i, std::min<std::size_t>(1600, audio.size() - i)),
                           std::nullopt);
            d->finalizeSession();
            d->reset();
        }
    });
    writer.join();
    // Set only after the writer has joined, so the readers overlap every write.
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_GT(reads.load(), 0);
}
