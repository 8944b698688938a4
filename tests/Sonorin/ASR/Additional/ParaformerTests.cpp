/*
 * Tests the Paraformer recogniser: the integrate-and-fire step that turns weighted encoder rows
 * into token vectors, the frame-to-bucket choice, and ParaformerManager feeding preprocessor,
 * encoder, alpha model and decoder over scripted substitute models. The substitute records what
 * each model receives, so tests check sample scaling, padded lengths, token counts and the
 * embeddings handed to the decoder, as well as the text built from its logits. Limits are tested
 * at 512 encoder frames and 128 decoder tokens, together with empty input, float16 outputs,
 * malformed output shapes, and argmax ties, NaN and skipped ids in decoding.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/ModelDescription.h"
#include "Sonorin/ASR/Additional/Paraformer.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"

namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using namespace sonorin;
using ml::MultiArray;
using ml::MultiArrayDataType;

// ---- integrate-and-fire and buckets ------------------------------------------------------

TEST(ParaformerCifTest, FiringTable) {
    // Two one-hot rows make each token read as its weights: token [a, b] is a × row 0 + b × row 1.
    const std::vector<float> r0 = {1.0f, 0.0f}, r1 = {0.0f, 1.0f};
    struct Case {
        const char* name;
        std::vector<float> alphas;
        std::vector<std::vector<float>> tokens;
    };
    // The expected values show each row firing at most once: its weight joins a running total, and
    // when the total reaches 1 the part needed to complete it goes into the current token, which
    // is emitted, while the rest of the weight starts the next token. A leftover total of 0.6 is
    // emitted at the end but 0.4 is not.
    const std::vector<Case> cases = {
        {"0.5/0.5 fires on the second row", {0.5f, 0.5f}, {{0.5f, 0.5f}}},
        {"0.3/0.3 fires in the tail", {0.3f, 0.3f}, {{0.3f, 0.3f}}},
        {"0.2/0.2 fires nothing", {0.2f, 0.2f}, {}},
        {"0.6/0.7 keeps the remainder", {0.6f, 0.7f}, {{0.6f, 0.4f}}},
        {"a weight above one fires again", {2.5f, 0.1f}, {{1.0f, 0.0f}, {1.5f, -0.5f}, {0.0f, 0.6f}}},
        {"extra weights are ignored", {0.5f, 0.5f, 9.0f}, {{0.5f, 0.5f}}},
    };
    // Trace of the 2.5/0.1 case: row 0 fires [1, 0] and carries 1.5 × row 0 with a total of 1.5;
    // row 1 needs 1 − 1.5 = −0.5 of itself to complete, giving [1.5, −0.5], and its remaining 0.1
    // + 0.5 = 0.6 is emitted at the end as [0, 0.6].
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tokens = ParaformerCif::integrateAndFire({r0, r1}, c.alphas);
        ASSERT_EQ(tokens.size(), c.tokens.size());
        for (std::size_t t = 0; t < tokens.size(); ++t)
            for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(tokens[t][k], c.tokens[t][k], 1e-5f) << t << "," << k;
    }
    // No rows give no tokens even with weight left; fewer weights than rows, or rows of different
    // widths, are rejected with invalid_argument.
    EXPECT_TRUE(ParaformerCif::integrateAndFire({}, std::vector<float>{0.9f}).empty());
    EXPECT_THROW(ParaformerCif::integrateAndFire({r0, r1}, std::vector<float>{0.5f}), std::invalid_argument);
    EXPECT_THROW(ParaformerCif::integrateAndFire({r0, {1.0f}}, std::vector<float>{0.5f, 0.5f}), std::invalid_argument);
}

TEST(ParaformerConfigTest, Buckets) {
    // Frames go to the smallest bucket that holds them, never below 128; the buckets seen are 128,
    // 256, 512, 1024 and 1800, and the last is returned however many frames come in.
    const std::vector<std::pair<int, int>> cases = {{0, 128},    {1, 128},     {128, 128},   {129, 256}, {512, 512},
                                                    {513, 1024}, {1800, 1800}, {5000, 1800}};
    for (auto [frames, bucket] : cases) EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket) << frames;
}

// ---- the recogniser over substitute models ------------------------------------------------

// Substitute Paraformer models. The preprocessor makes one 560-wide frame per 100
// samples (frame f starts with f + 1); the encoder copies each frame's first value into
// its row; the alpha model gives the scripted weights; the decoder's token t peaks at
// the scripted id. Every call is recorded.
struct SubstituteParaformer {
    // Weights the alpha model returns, one per encoder row, but no more than the rows it is given.
    std::vector<float> alphas;
    // Token ids the decoder scores highest, one per token position, up to 128.
    std::vector<int> ids;
    std::size_t vocabularySize = 8;
    // Data type of every substitute output array, switched to float16 to test half-precision
    // reading.
    MultiArrayDataType outputType = MultiArrayDataType::float32;
    // featureWidth and rankTwoLogits are changed only by the refusal test, to give shapes the
    // manager must reject.
    std::size_t featureWidth = 560;
    bool rankTwoLogits = false;

    // Inputs seen by each model call, written under the mutex by the prediction callbacks and read
    // by the test afterwards.
    struct Calls {
        std::mutex mutex;
        std::vector<std::int32_t> speechLengths;
        std::vector<std::size_t> speechRows;
        std::vector<std::int32_t> decoderTokens;
        std::vector<std::int32_t> decoderFrames;
        std::vector<float> firstTokenEmbedding;
        std::vector<float> scaledFirstSample;
    };
    // Held by shared_ptr so the copy captured by the models writes to the same record the test
    // reads through sub.calls.
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();

    static MultiArray array(const ml::Shape& shape, MultiArrayDataType type) { return MultiArray(shape, type); }

    // Registers four substitute models under fixed names, writes a folder for each and loads it,
    // then pairs them with a small vocabulary. The callbacks capture a copy of this script made
    // here, so changing fields after load has no effect on them.
    ParaformerModels load(const fs::path& folder) {
        fs::create_directories(folder);
        auto self = std::make_shared<SubstituteParaformer>(*this);
        self->registrations.reset();  // the models hold the script, not their own registrations
        // Registration goes into this object's list, so the names stay registered as long as the
        // test's SubstituteParaformer lives.
        auto model = [&](const std::string& name, ml::SubstituteModel m) {
            registrations->push_back(std::make_unique<testsupport::ScopedSubstituteModel>(name, std::move(m)));
            return ml::Model::load(testsupport::writeSubstituteModel(folder / (name + ".mlmodelc"), name));
        };
        ml::SubstituteModel pre;
        pre.description.inputs = {ml::multiArrayFeature("waveform", {1, -1})};
        // Records the first sample as received, which shows the manager's scaling: 0.25 arrives as
        // 8192, a factor of 32768.
        pre.predict = [self](const ml::FeatureProvider& in, const ml::StateBuffers*) {
            const MultiArray w = *in.featureValue("waveform")->multiArrayValue();
            {
                std::lock_guard g(self->calls->mutex);
                self->calls->scaledFirstSample.push_back(static_cast<float>(w.value(0)));
            }
            // One frame per 100 samples whatever their values, so 600 samples make 6 frames.
            const std::size_t frames = w.count() / 100;
            MultiArray f({1, frames, self->featureWidth}, self->outputType);
            // Frame i starts with i + 1 so later stages can tell rows apart.
            for (std::size_t i = 0; i < frames; ++i) f.setValue({0, i, 0}, static_cast<double>(i + 1));
            return ml::FeatureMap{{"features", f}};
        };
        ml::SubstituteModel enc;
        enc.description.inputs = {ml::multiArrayFeature("speech", {1, -1, 560}),
                                  ml::multiArrayFeature("speech_lengths", {1}, MultiArrayDataType::int32)};
        // speech has one row per bucket slot, so its row count shows the padding chosen, while
        // speech_lengths carries the valid frame count.
        enc.predict = [self](const ml::FeatureProvider& in, const ml::StateBuffers*) {
            const MultiArray speech = *in.featureValue("speech")->multiArrayValue();
            const std::size_t b = speech.shape()[1];
            {
                std::lock_guard g(self->calls->mutex);
                self->calls->speechLengths.push_back(
                    static_cast<std::int32_t>(in.featureValue("speech_lengths")->multiArrayValue()->value(0)));
                self->calls->speechRows.push_back(b);
            }
            // A padded layout: each row is stored with a pitch of 520.
            MultiArray out({1, b, 512}, self->outputType, {b * 520, 520, 1});
            // Writes through the strides, so a reader assuming 512 contiguous columns would take
            // row 0's padding for row 1.
            for (std::size_t i = 0; i < b; ++i) out.setValue({0, i, 0}, speech.value({0, i, 0}));
            return ml::FeatureMap{{"enc_out", out}};
        };
        ml::SubstituteModel alphaModel;
        alphaModel.description.inputs = {ml::multiArrayFeature("enc_out", {1, -1, 512}, self->outputType)};
        alphaModel.predict = [self](const ml::FeatureProvider& in, const ml::StateBuffers*) {
            const std::size_t b = in.featureValue("enc_out")->multiArrayValue()->shape()[1];
            // Returns no more weights than the rows given, so a short script leaves fewer weights
            // than frames, the case the refusal test relies on.
            MultiArray a({1, std::min(b, self->alphas.size())}, self->outputType);
            for (std::size_t i = 0; i < a.count(); ++i) a.setValue(i, self->alphas[i]);
            return ml::FeatureMap{{"alphas", a}};
        };
        ml::SubstituteModel dec;
        dec.description.inputs = {ml::multiArrayFeature("enc", {1, 512, 512}),
                                  ml::multiArrayFeature("elen", {1}, MultiArrayDataType::int32),
                                  ml::multiArrayFeature("ac", {1, 128, 512}),
                                  ml::multiArrayFeature("tn", {1}, MultiArrayDataType::int32)};
        dec.predict = [self](const ml::FeatureProvider& in, const ml::StateBuffers*) {
            // Records the token count tn, the frame count elen and the first value of the first
            // two token embeddings in ac.
            const MultiArray ac = *in.featureValue("ac")->multiArrayValue();
            {
                std::lock_guard g(self->calls->mutex);
                self->calls->decoderTokens.push_back(
                    static_cast<std::int32_t>(in.featureValue("tn")->multiArrayValue()->value(0)));
                self->calls->decoderFrames.push_back(
                    static_cast<std::int32_t>(in.featureValue("elen")->multiArrayValue()->value(0)));
                self->calls->firstTokenEmbedding = {static_cast<float>(ac.value({0, 0, 0})),
                                                    static_cast<float>(ac.value({0, 1, 0}))};
            }
            const std::size_t v = self->vocabularySize;
            // Rank-two logits stay all zero, since only their rank matters to the refusal case.
            MultiArray logits = self->rankTwoLogits ? MultiArray({128, v}, self->outputType)
                                                    : MultiArray({1, 128, v}, self->outputType);
            // Each scripted id gets 5.0, the only non-zero value at its position, so argmax picks
            // it.
            if (!self->rankTwoLogits)
                for (std::size_t t = 0; t < self->ids.size() && t < 128; ++t)
                    logits.setValue({0, t, static_cast<std::size_t>(self->ids[t])}, 5.0);
            return ml::FeatureMap{{"logits", logits}};
        };
        ParaformerModels models;
        models.preprocessor = model("pf-pre", pre);
        models.encoder = model("pf-enc", enc);
        models.cifAlphas = model("pf-alphas", alphaModel);
        models.decoder = model("pf-dec", dec);
        // Entries 3 and 5 begin with the same three escaped bytes; the expected texts show them
        // becoming a space between words and leaving none at the start.
        models.vocabulary = {{3, "\xE2\x96\x81\xE4\xBD\xA0"}, {4, "\xE5\xA5\xBD"}, {5, "\xE2\x96\x81ok"}, {6, "x"}};
        return models;
    }
    // Shared so the copy made in load can drop its pointer without ending the registrations the
    // test object holds.
    std::shared_ptr<std::vector<std::unique_ptr<testsupport::ScopedSubstituteModel>>> registrations =
        std::make_shared<std::vector<std::unique_ptr<testsupport::ScopedSubstituteModel>>>();
};

class ParaformerTest : public ::testing::Test {
protected:
    testsupport::TempHome home;
};

TEST_F(ParaformerTest, AClipBecomesTextThroughTheFourModels) {
    SubstituteParaformer sub;
    sub.alphas = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    sub.ids = {3, 4, 5};
    ParaformerManager manager(sub.load(home.path() / "pf"));
    // Six weights of 0.5 fire three tokens, at rows 1, 3 and 5, and the decoder's ids 3, 4, 5
    // produce the text.
    EXPECT_EQ(manager.transcribe(std::vector<float>(600, 0.25f)), "\xE4\xBD\xA0\xE5\xA5\xBD ok");
    EXPECT_EQ(sub.calls->scaledFirstSample, (std::vector<float>{8192.0f}));
    // The encoder gets 128 rows, the smallest bucket, with 6 marked valid; the decoder is then
    // told 3 tokens over 6 frames.
    EXPECT_EQ(sub.calls->speechLengths, (std::vector<std::int32_t>{6}));
    EXPECT_EQ(sub.calls->speechRows, (std::vector<std::size_t>{128}));
    EXPECT_EQ(sub.calls->decoderTokens, (std::vector<std::int32_t>{3}));
    EXPECT_EQ(sub.calls->decoderFrames, (std::vector<std::int32_t>{6}));
    // Token 0 = 0.5 × row 0 + 0.5 × row 1 (rows start with 1 and 2), read from the padded encoder rows.
    EXPECT_FLOAT_EQ(sub.calls->firstTokenEmbedding[0], 1.5f);
    // Token 1 is 0.5 × 3 + 0.5 × 4, from rows 2 and 3.
    EXPECT_FLOAT_EQ(sub.calls->firstTokenEmbedding[1], 3.5f);
}

TEST_F(ParaformerTest, LimitsAndEmptyResults) {
    {
        SCOPED_TRACE("600 frames are cut to 512 with a warning");
        SubstituteParaformer sub;
        // All weight sits on row 0, which fires once; the other rows left after truncation add
        // nothing, so one token decodes to x.
        sub.alphas.assign(600, 0.0f);
        sub.alphas[0] = 1.0f;
        sub.ids = {6};
        testsupport::LogCapture logs;
        ParaformerManager manager(sub.load(home.path() / "long"));
        // 60000 samples make 600 frames, above the 512 limit, which equals the row count of the
        // decoder's enc input.
        EXPECT_EQ(manager.transcribe(std::vector<float>(60000, 0.1f)), "x");
        EXPECT_TRUE(logs.contains("audio too long (600 frames); truncating to 512"));
        EXPECT_EQ(sub.calls->speechLengths, (std::vector<std::int32_t>{512}));
        EXPECT_EQ(sub.calls->speechRows, (std::vector<std::size_t>{512}));
    }
    {
        SCOPED_TRACE("130 tokens: 128 reach the decoder");
        SubstituteParaformer sub;
        // 130 frames of weight 1 fire 130 tokens, more than the decoder's 128 token slots.
        sub.alphas.assign(130, 1.0f);
        ParaformerManager manager(sub.load(home.path() / "many"));
        manager.transcribe(std::vector<float>(13000, 0.1f));
        EXPECT_EQ(sub.calls->decoderTokens, (std::vector<std::int32_t>{128}));
    }
    {
        SCOPED_TRACE("no token: empty text, no decoder call");
        SubstituteParaformer sub;
        // A total of 0.4 fires neither in a row nor at the end.
        sub.alphas = {0.2f, 0.2f};
        ParaformerManager manager(sub.load(home.path() / "none"));
        EXPECT_EQ(manager.transcribe(std::vector<float>(200, 0.1f)), "");
        EXPECT_TRUE(sub.calls->decoderTokens.empty());
        // Empty audio also gives empty text instead of an error.
        EXPECT_EQ(manager.transcribe(std::vector<float>{}), "");
    }
}

TEST_F(ParaformerTest, Float16OutputsGiveTheSameText) {
    SubstituteParaformer sub;
    sub.alphas = {0.5f, 0.5f, 0.5f, 0.5f};
    sub.ids = {5, 3};
    // Every output array is float16; ids 5 then 3 put the space before the second word.
    sub.outputType = MultiArrayDataType::float16;
    ParaformerManager manager(sub.load(home.path() / "half"));
    EXPECT_EQ(manager.transcribe(std::vector<float>(400, 0.1f)), "ok \xE4\xBD\xA0");
}

TEST_F(ParaformerTest, OutputsItCannotReadAreRefused) {
    struct Case {
        const char* name;
        std::function<void(SubstituteParaformer&)> damage;
        const char* fragment;
    };
    // Each case breaks one output: features narrower than 560, logits without a batch axis, or
    // only 2 weights for the 4 frames of 400 samples.
    const std::vector<Case> cases = {
        {"features 500 wide", [](auto& s) { s.featureWidth = 500; }, "must be [1, frames, 560]"},
        {"logits of rank 2", [](auto& s) { s.rankTwoLogits = true; }, "logits must be [1, tokens, V]"},
        {"fewer alphas than rows", [](auto& s) { s.alphas = {0.5f, 0.5f}; }, "alphas holds 2 values, expected 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubstituteParaformer sub;
        sub.alphas = {0.5f, 0.5f, 0.5f, 0.5f};
        sub.ids = {3, 4};
        c.damage(sub);
        ParaformerManager manager(sub.load(home.path() / c.name));
        try {
            manager.transcribe(std::vector<float>(400, 0.1f));
            FAIL() << "no error";
        } catch (const ASRError& e) {
            // Only ASRError is caught, so any other exception type fails the test.
            EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.fragment));
        }
    }
}

TEST_F(ParaformerTest, DecodingPicksTheFirstOfEqualMaximaAndSkipsSpecialIds) {
    SubstituteParaformer sub;
    // No scripted ids; the models are loaded only so decode can be called directly on a hand-built
    // array.
    ParaformerManager manager(sub.load(home.path() / "decode"));
    MultiArray logits({1, 5, 8}, MultiArrayDataType::float32);
    logits.setValue({0, 0, 6}, 1.0);  // "x"
    logits.setValue({0, 0, 7}, 1.0);  // a tie: the lower id wins
    logits.setValue({0, 1, 2}, 3.0);  // end of sentence: nothing
    logits.setValue({0, 2, 7}, 2.0);  // no vocabulary entry: nothing
    logits.setValue({0, 3, 4}, std::nan(""));
    logits.setValue({0, 3, 5}, 0.5);  // NaN is never chosen
    logits.setValue({0, 4, 6}, 1.0);
    // Rows give x, nothing, nothing, ok with its leading space, then x; ids 2 and 7 are skipped
    // without stopping decoding, since row 4 still adds x.
    EXPECT_EQ(manager.decode(logits, 5), "x okx");
    // A token count of 0 reads no rows.
    EXPECT_EQ(manager.decode(logits, 0), "");
}

}  // namespace
