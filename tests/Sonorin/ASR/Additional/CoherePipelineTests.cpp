/*
 * Tests the Cohere pipeline against a SubstituteModel encoder and decoder, registered in-process
 * and written as files to a temporary folder. This lets model loading, the cache-external decode
 * loop, text conversion and long-audio windowing run end to end. SubstituteCohere builds both
 * models, and their predict callbacks log each call's inputs into a mutex-guarded Record shared
 * through a shared_ptr. The decoder's output token comes from the `choose` function. The fixture's
 * `load` writes a fresh folder and registration tag per call, and `decode` runs the loop on a
 * fixed 438-frame encoder output with 126 visible frames.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/ModelDescription.h"
#include "Sonorin/ASR/Additional/CoherePipeline.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"

namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using namespace sonorin;
using ml::MultiArray;
using ml::MultiArrayDataType;
using Language = CohereAsrConfig::Language;
using ::testing::ElementsAre;

// Width of the decoder's logits; every id a test's `choose` returns has to be below it.
constexpr int kV = 32;

// A substitute Cohere encoder and cache-external decoder. The decoder answers step s,
// fed token t, with logits peaking at `choose(s, t)`; its caches come back as new
// arrays (input + 1 in their first element). Every step records what it was given.
struct SubstituteCohere {
    // Receives the decoder's position and the token it was fed; the default ignores both and
    // always picks 5.
    std::function<int(int step, int fed)> choose = [](int, int) { return 5; };
    // Data type for both masks and for every cache input the decoder declares; the recorded mask
    // type shows what the pipeline actually fed.
    MultiArrayDataType cacheType = MultiArrayDataType::float16;
    // Turning this off leaves the decoder with no cache inputs, which loading is expected to
    // refuse.
    bool declareCache = true;

    // One decoder call, as seen from inside the model.
    struct Step {
        int fed = 0;
        int position = 0;
        std::size_t selfMaskLength = 0;
        float selfMaskLast = 0;
        MultiArrayDataType maskType = MultiArrayDataType::float32;
        // keyIn and keyOut keep layer 0's key cache, so tests can check that one step's output
        // array is handed back as the next step's input.
        MultiArray keyIn;
        MultiArray keyOut;
        float keyFirst = 0;
    };
    struct Record {
        std::mutex mutex;
        std::vector<Step> steps;
        std::vector<std::int32_t> featureLengths;
        MultiArray crossMask;
    };
    // Held through a shared_ptr so the predict lambdas, which are copied into the registrations,
    // log into the same Record the test reads afterwards.
    std::shared_ptr<Record> record = std::make_shared<Record>();
    // The registrations are scoped, so the models stay registered under their names only while
    // this object lives.
    std::vector<std::unique_ptr<testsupport::ScopedSubstituteModel>> registrations;

    void write(const fs::path& folder, CoherePipeline::DecoderVariant variant, const std::string& tag) {
        auto rec = record;
        ml::SubstituteModel encoder;
        // The encoder takes a 128 × 3500 feature block plus its valid length, and logs that
        // length; the windowing test compares the logged lengths per window.
        encoder.description.inputs = {ml::multiArrayFeature("input_features", {1, 128, 3500}),
                                      ml::multiArrayFeature("feature_length", {1}, MultiArrayDataType::int32)};
        encoder.predict = [rec](const ml::FeatureProvider& in, const ml::StateBuffers*) {
            std::lock_guard g(rec->mutex);
            rec->featureLengths.push_back(
                static_cast<std::int32_t>(in.featureValue("feature_length")->multiArrayValue()->value(0)));
            // Always 438 encoder frames, the length the recorded cross mask is checked against.
            return ml::FeatureMap{{"hidden_states", MultiArray({1, 438, 4}, MultiArrayDataType::float32)}};
        };
        ml::SubstituteModel decoder;
        decoder.description.inputs = {ml::multiArrayFeature("input_id", {1, 1}, MultiArrayDataType::int32),
                                      ml::multiArrayFeature("position_id", {1, 1}, MultiArrayDataType::int32),
                                      ml::multiArrayFeature("encoder_hidden_states", {1, -1, 4}),
                                      ml::multiArrayFeature("cross_attention_mask", {1, 1, 1, -1}, cacheType),
                                      ml::multiArrayFeature("attention_mask", {1, 1, 1, -1}, cacheType)};
        // Eight layers of key and value caches with 108 positions each; that length is what caps
        // the number of decoder steps.
        for (int i = 0; i < 8 && declareCache; ++i)
            for (const char* kind : {"k_cache_", "v_cache_"})
                decoder.description.inputs.push_back(
                    ml::multiArrayFeature(kind + std::to_string(i), {1, 8, 108, 128}, cacheType));
        // Copied so the lambda owns the function instead of reaching it through this.
        auto choose = this->choose;
        decoder.predict = [rec, choose](const ml::FeatureProvider& in, const ml::StateBuffers*) {
            Step step;
            step.fed = static_cast<int>(in.featureValue("input_id")->multiArrayValue()->value(0));
            step.position = static_cast<int>(in.featureValue("position_id")->multiArrayValue()->value(0));
            const MultiArray selfMask = *in.featureValue("attention_mask")->multiArrayValue();
            step.selfMaskLength = selfMask.count();
            // The last mask entry shows whether the final cache slot is hidden: −10000 for the
            // fixed-length mask, 0 for the growing one.
            step.selfMaskLast = static_cast<float>(selfMask.value(selfMask.count() - 1));
            step.maskType = selfMask.dataType();
            ml::FeatureMap out;
            MultiArray logits({1, 1, static_cast<std::size_t>(kV)}, MultiArrayDataType::float32);
            // A single entry of 10 makes choose(position, fed) the clear maximum of the logits.
            logits.setValue(static_cast<std::size_t>(choose(step.position, step.fed)), 10.0);
            out.emplace("logits", logits);
            for (int i = 0; i < 8; ++i)
                for (const char* kind : {"k_cache_", "v_cache_"}) {
                    const std::string name = kind + std::to_string(i);
                    const MultiArray cache = *in.featureValue(name)->multiArrayValue();
                    // Each cache output is a new array whose first element is the input's plus
                    // one, so after s steps it holds s.
                    MultiArray next(cache.shape(), cache.dataType());
                    next.setValue(0, cache.value(0) + 1);
                    if (name == "k_cache_0") {
                        step.keyIn = cache;
                        step.keyOut = next;
                        step.keyFirst = static_cast<float>(cache.value(0));
                    }
                    out.emplace(name + "_out", next);
                }
            std::lock_guard g(rec->mutex);
            // The cross mask is stored once, from the first call.
            if (rec->steps.empty()) rec->crossMask = *in.featureValue("cross_attention_mask")->multiArrayValue();
            rec->steps.push_back(step);
            return out;
        };
        registrations.push_back(std::make_unique<testsupport::ScopedSubstituteModel>("cohere-enc-" + tag, encoder));
        registrations.push_back(std::make_unique<testsupport::ScopedSubstituteModel>("cohere-dec-" + tag, decoder));
        // Files go under the names the loader looks for; the decoder's file name depends on the
        // variant.
        testsupport::writeSubstituteModel(folder / "cohere_encoder.mlmodelc", "cohere-enc-" + tag);
        testsupport::writeSubstituteModel(folder / std::string(CoherePipeline::compiledFileName(variant)),
                                          "cohere-dec-" + tag);
        // The non-numeric key is there to be skipped, leaving eight entries.
        std::ofstream(folder / "vocab.json")
            << R"({"5":"\u2581Hi","6":"<0x48>","7":"<0x69>","8":"<|nospeech|>","9":"<0xE2>","10":"<0x82>","11":"<0xAC>","12":"x","abc":"skipped"})";
    }
    std::vector<Step> steps() const {
        std::lock_guard g(record->mutex);
        return record->steps;
    }
};

CohereMelSpectrogram::Config melConfig() {
    return {16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 5.96e-08f, 1e-5f};
}

class CoherePipelineTest : public ::testing::Test {
protected:
    CoherePipeline::LoadedModels load(SubstituteCohere& sub, CoherePipeline::DecoderVariant variant =
                                                                 CoherePipeline::DecoderVariant::v2) {
        // The post-increment names folders cohere0, cohere1 and so on, while the tag uses the
        // incremented counter. Each load therefore gets a fresh folder and a registration name not
        // used before in this fixture.
        const fs::path folder = home.path() / ("cohere" + std::to_string(counter++));
        sub.write(folder, variant, std::to_string(counter));
        return CoherePipeline::loadModels(folder, folder, folder, variant, ml::ComputeUnits::cpuOnly);
    }
    std::vector<int> decode(const CoherePipeline::LoadedModels& m, int maxNewTokens, float penalty = 1.0f,
                            int ngram = 0) {
        // 126 of the 438 encoder frames are visible, and the kind of self mask follows the loaded
        // variant.
        return CoherePipeline::decodeCacheExternal(MultiArray({1, 438, 4}, MultiArrayDataType::float32), 126,
                                                   Language::english, maxNewTokens, penalty, ngram, *m.decoder,
                                                   CoherePipeline::usesStaticSelfMask(m.decoderVariant));
    }
    testsupport::TempHome home;
    int counter = 0;
    std::shared_ptr<CohereMelSpectrogram> mel = std::make_shared<CohereMelSpectrogram>(melConfig());
};

TEST_F(CoherePipelineTest, TheDecoderLoopFeedsThePromptThenItsOwnChoices) {
    SubstituteCohere sub;
    // Steps 0 to 9 feed the prompt, and the choice at step 9 (20 + 9 % 5 = 24) is the first token.
    // Steps 10 and 11 add 20 and 21, and at step 12 picking 3 ends the loop after 13 calls.
    sub.choose = [](int step, int) { return step == 12 ? 3 : 20 + step % 5; };
    const auto models = load(sub);
    EXPECT_EQ(decode(models, 50), (std::vector<int>{24, 20, 21}));
    const auto steps = sub.steps();
    ASSERT_EQ(steps.size(), 13u);
    // The prompt first, then each step's choice.
    EXPECT_EQ(steps[0].fed, 13764);
    // Slot 4 of the prompt holds the English language token id.
    EXPECT_EQ(steps[4].fed, 62);
    EXPECT_EQ(steps[10].fed, 24);
    EXPECT_EQ(steps[12].fed, 21);
    for (std::size_t s = 0; s < steps.size(); ++s) {
        EXPECT_EQ(steps[s].position, static_cast<int>(s));
        EXPECT_EQ(steps[s].selfMaskLength, 108u);
        EXPECT_EQ(steps[s].maskType, MultiArrayDataType::float16);
        // keyFirst equals the step index because each call adds one to the cache it is handed.
        EXPECT_EQ(steps[s].keyFirst, static_cast<float>(s));
        // The cache a step returns is the very array the next step is given.
        if (s > 0) {
            EXPECT_TRUE(steps[s].keyIn.isSameArray(steps[s - 1].keyOut)) << s;
        }
    }
    // On step 0 the fixed 108-long self mask hides the last slot with −10000.
    EXPECT_EQ(steps[0].selfMaskLast, -10000.0f);
    // The cross mask: 126 visible frames of 438.
    EXPECT_EQ(sub.record->crossMask.value(125), 0.0);
    EXPECT_EQ(sub.record->crossMask.value(126), -10000.0);
    EXPECT_EQ(sub.record->crossMask.count(), 438u);
}

TEST_F(CoherePipelineTest, StepLimits) {
    struct Case {
        const char* name;
        int maxNewTokens;
        std::function<int(int, int)> choose;
        std::size_t tokens;
        std::size_t calls;
    };
    // Calls come to 10 + maxNewTokens, kept between 0 and 108, and tokens to calls − 9 when that
    // is positive: 500 gives 108 calls and 99 tokens, and −4 gives 6 calls and no tokens. A 3
    // chosen before step 9 does not stop the loop.
    const std::vector<Case> cases = {
        {"end at the last prompt step", 50, [](int s, int) { return s == 9 ? 3 : 6; }, 0, 10},
        {"end during the prompt is ignored", 2, [](int s, int) { return s == 3 ? 3 : 6; }, 3, 12},
        {"no new tokens still gives one", 0, [](int, int) { return 6; }, 1, 10},
        {"nothing to feed", -10, [](int, int) { return 6; }, 0, 0},
        {"prompt steps only", -4, [](int, int) { return 6; }, 0, 6},
        {"the cache bounds the steps", 500, [](int, int) { return 6; }, 99, 108},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubstituteCohere sub;
        sub.choose = c.choose;
        const auto models = load(sub);
        EXPECT_EQ(decode(models, c.maxNewTokens).size(), c.tokens);
        EXPECT_EQ(sub.steps().size(), c.calls);
    }
}

TEST_F(CoherePipelineTest, Float32CachesAndTheDynamicMask) {
    SubstituteCohere sub;
    sub.cacheType = MultiArrayDataType::float32;
    // The choices at steps 9 and 10 are 7, and step 11 stops the loop, hence two tokens.
    sub.choose = [](int s, int) { return s == 11 ? 3 : 7; };
    // Variant v1 uses the growing self mask: s + 1 entries at step s, all of them visible.
    const auto models = load(sub, CoherePipeline::DecoderVariant::v1);
    EXPECT_EQ(decode(models, 10), (std::vector<int>{7, 7}));
    const auto steps = sub.steps();
    for (std::size_t s = 0; s < steps.size(); ++s) {
        EXPECT_EQ(steps[s].selfMaskLength, s + 1);
        EXPECT_EQ(steps[s].maskType, MultiArrayDataType::float32);
        EXPECT_EQ(steps[s].selfMaskLast, 0.0f);
        EXPECT_EQ(steps[s].keyIn.dataType(), MultiArrayDataType::float32);
    }
}

TEST(CohereDecodingTest, PenaltyAndNgramBan) {
    std::vector<float> scores = {4.0f, -4.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    // Positive scores are divided by the penalty and negative ones multiplied: 4 → 2, −4 → −8. Id
    // 0, listed twice, is penalised only once, and −1 and 99 lie outside the eight scores.
    CoherePipeline::applyRepetitionPenalty(scores, {0, 1, 0, -1, 99}, 2.0f);
    EXPECT_EQ(scores[0], 2.0f);
    EXPECT_EQ(scores[1], -8.0f);
    std::vector<float> unchanged = {4.0f};
    CoherePipeline::applyRepetitionPenalty(unchanged, {0}, 1.0f);
    EXPECT_EQ(unchanged[0], 4.0f);

    const std::vector<int> history = {5, 6, 7, 5, 6};
    // For n, the last n − 1 history tokens are looked up earlier in the history, and each token
    // that followed them is set to −1e9. For n = 3, (5, 6) was followed by 7; n = 1 bans every
    // token seen; n longer than the history, or 0, bans nothing.
    auto banned = [&](int n) {
        std::vector<float> s(10, 0.0f);
        CoherePipeline::applyNoRepeatNgram(s, history, n);
        std::vector<int> out;
        for (int i = 0; i < 10; ++i)
            if (s[static_cast<std::size_t>(i)] == -1.0e9f) out.push_back(i);
        return out;
    };
    EXPECT_EQ(banned(3), (std::vector<int>{7}));
    EXPECT_EQ(banned(1), (std::vector<int>{5, 6, 7}));
    EXPECT_EQ(banned(7), (std::vector<int>{}));
    EXPECT_EQ(banned(0), (std::vector<int>{}));
}

TEST(CohereDecodingTest, TokensToText) {
    const CoherePipeline::CohereVocabulary vocabulary = {
        {5, "\xE2\x96\x81Hi"}, {6, "<0x48>"}, {7, "<0x69>"}, {8, "<|nospeech|>"}, {9, "<0xE2>"}, {10, "<0x82>"},
        {11, "<0xAC>"},        {12, "x"},     {13, "<0xZZ>"}, {14, ""},            {15, "a\n"}};
    struct Case {
        std::vector<int> ids;
        std::string text;
    };
    // Byte-fallback entries collect into raw bytes, so three of them can form one character, and a
    // run left incomplete before ordinary text becomes the replacement character EF BF BD. Ids 3
    // and 99 (absent), 8 and the empty entry 14 add nothing, and a malformed byte token stays
    // literal.
    const std::vector<Case> cases = {
        {{6, 7}, "Hi"},
        {{9, 10, 11}, "\xE2\x82\xAC"},
        {{12, 9}, "x\xEF\xBF\xBD"},
        {{9, 3, 8, 99, 14, 10, 11}, "\xE2\x82\xAC"},  // skipped ids do not split the bytes
        {{13}, "<0xZZ>"},
        {{5, 12}, "Hix"},
        {{15}, "a\n"},
        {{}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(CoherePipeline::convertTokensToText(c.ids, vocabulary), c.text);
    // Hex digits are accepted in either case, and the closing bracket is required.
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0xaB>"), 0xAB);
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0xAB"), std::nullopt);
}

TEST(CohereWindowsTest, MergeAndValidFrames) {
    using V = std::vector<int>;
    EXPECT_EQ(CoherePipeline::mergeTokenStreams({}, {1, 2}, 32, 4), (V{1, 2}));
    // Tokens the second stream repeats are dropped. Four shared tokens {3, 4, 5, 6} merge, but
    // three ({1, 2, 3}) do not when the fourth argument is 4. A run matched inside the first
    // stream, such as {1, 2, 3, 4} before 8, still leaves only what follows it (5) to append.
    EXPECT_EQ(CoherePipeline::mergeTokenStreams({1, 2, 3, 9}, {1, 2, 3, 7}, 32, 4), (V{1, 2, 3, 9, 1, 2, 3, 7}));
    EXPECT_EQ(CoherePipeline::mergeTokenStreams({1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, 32, 4), (V{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(CoherePipeline::mergeTokenStreams({9, 1, 2, 3, 4, 8}, {1, 2, 3, 4, 5}, 32, 4), (V{9, 1, 2, 3, 4, 8, 5}));
    EXPECT_EQ(CoherePipeline::mergeTokenStreams({7, 8, 1, 2}, {1, 2, 7, 8, 9}, 32, 2), (V{7, 8, 1, 2, 9}));
    EXPECT_EQ(CoherePipeline::mergeTokenStreams({1, 2}, {3}, 0, 4), (V{1, 2, 3}));

    // Feature frames are scaled to encoder frames and rounded up: 1000 × 438 / 3500 = 125.14 →
    // 126. The result is at least 1 and at most the second argument (400 in the last case).
    EXPECT_EQ(CoherePipeline::encoderValidFrames(1000, 438, 3500, 438), 126);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(0, 438, 3500, 438), 1);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 438, 3500, 438), 438);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 400, 3500, 438), 400);
}

TEST_F(CoherePipelineTest, LongAudioGoesInOverlappingWindows) {
    struct Case {
        std::size_t samples;
        std::vector<std::int32_t> featureLengths;
    };
    // Windows of 3500 frames (560000 samples) start every 480000 samples. With 560001 samples, a
    // second window of 80001 samples gives 80001 / 160 = 500 frames, and 600000 gives 750. 1040000
    // ends exactly with the second window, so a third appears only at 1040001.
    const std::vector<Case> cases = {
        {560000, {3500}},
        {560001, {3500, 500}},
        {600000, {3500, 750}},
        {1040000, {3500, 3500}},
        {1040001, {3500, 3500, 500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        SubstituteCohere sub;
        // Each window yields token 12 (text "x") at step 9 and then stops, so the text holds one x
        // per window; single tokens never overlap enough to be merged.
        sub.choose = [](int s, int) { return s == 9 ? 12 : 3; };
        const auto models = load(sub);
        CoherePipeline pipeline(mel);
        const auto result =
            pipeline.transcribeLong(std::vector<float>(c.samples, 0.01f), models, Language::english, 5, 1.0f, 0);
        EXPECT_EQ(sub.record->featureLengths, c.featureLengths);
        EXPECT_EQ(result.text, std::string(c.featureLengths.size(), 'x'));
    }
}

TEST_F(CoherePipelineTest, LoadingAndInputErrors) {
    SubstituteCohere sub;
    const auto models = load(sub);
    // The eight numeric keys, 5 to 12, survive.
    EXPECT_EQ(models.vocabulary.size(), 8u);  // "abc" is skipped
    CoherePipeline pipeline(mel);
    try {
        // 159 samples are less than one 160-sample hop, so no frame is valid.
        pipeline.transcribe(std::vector<float>(159, 0.1f), models, Language::english, 5, 1.0f, 0);
        FAIL() << "no error";
    } catch (const CohereAsrError& e) {
        EXPECT_STREQ(e.what(), "Invalid input: Audio too short to extract mel features");
    }
    // This folder was written by the v2 load above, so a v1 load finds no decoder file under its
    // own name.
    const fs::path folder = home.path() / "cohere0";
    try {
        CoherePipeline::loadModels(folder, folder, folder, CoherePipeline::DecoderVariant::v1, ml::ComputeUnits::cpuOnly);
        FAIL() << "no error";
    } catch (const CohereAsrError& e) {
        EXPECT_EQ(e.kind(), CohereAsrError::Kind::modelNotFound);
        EXPECT_EQ(std::string(e.what()), "Model not found: Decoder not found at " +
                                             (folder / "cohere_decoder_cache_external.mlmodelc").string() +
                                             " (variant: v1).");
    }
    // A vocabulary that is a JSON array instead of an object is rejected.
    std::ofstream(folder / "vocab.json") << "[\"a\"]";
    EXPECT_THROW(CoherePipeline::loadVocabulary(folder), CohereAsrError);

    SubstituteCohere plain;
    plain.declareCache = false;
    // A decoder that declares no cache inputs is refused at load.
    EXPECT_THROW(load(plain), CohereAsrError);
}

}  // namespace
