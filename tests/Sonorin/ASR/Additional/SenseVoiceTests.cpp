/*
 * Tests SenseVoiceManager over scripted substitute models: bucket choice, padding and truncation
 * of feature frames, the language and text-normalisation values passed to the encoder, CTC
 * decoding of the encoder's logits and removal of <|...|> tags. The preprocessor returns a fixed
 * number of frames whatever the audio, so tests set frame counts directly. The encoder records
 * what it receives and emits one-hot logits from a script. decode is also called directly to check
 * rejected shapes and the empty case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/ModelDescription.h"
#include "Sonorin/ASR/Additional/SenseVoice.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"

namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using namespace sonorin;
using ml::MultiArray;
using ml::MultiArrayDataType;

// Substitute SenseVoice models: the preprocessor makes `frames` feature frames (frame f
// starts with f + 1); the encoder's logits pick, at frame t, the scripted id (blank past
// the script). Inputs are recorded.
struct SubstituteSenseVoice {
    // Frames the preprocessor returns, independent of the audio length.
    std::size_t frames = 10;
    // Id with the highest logit at each frame; frames past the script get id 0, the blank.
    std::vector<int> argmax;
    std::size_t logitFrames = 0;  // 0: speech frames + 4
    MultiArrayDataType outputType = MultiArrayDataType::float32;

    // Filled by the encoder callback under the mutex and read after transcribe returns.
    struct Record {
        std::mutex mutex;
        std::vector<std::int32_t> lengths, languages, textNorms;
        std::vector<std::size_t> speechRows;
        // First value of the last valid row, which equals the frame count when frames are copied
        // in order.
        std::vector<float> lastCopiedFirst;
        // First value of the first padding row; stays -1 when no padding is added.
        float firstPastValid = -1;
    };
    std::shared_ptr<Record> record = std::make_shared<Record>();
    // Keeps the substitute names registered while this object lives.
    std::vector<std::unique_ptr<testsupport::ScopedSubstituteModel>> registrations;

    // Copies the script fields into locals captured by value, so later changes to sub leave loaded
    // models unchanged; only the record is shared. Registered names carry the tag, and the folders
    // are pre.mlmodelc and enc.mlmodelc under folder.
    SenseVoiceModels load(const fs::path& folder, const std::string& tag) {
        auto rec = record;
        const std::size_t frameCount = frames;
        const auto type = outputType;
        const auto script = argmax;
        const std::size_t fixedLogitFrames = logitFrames;
        ml::SubstituteModel pre;
        pre.description.inputs = {ml::multiArrayFeature("waveform", {1, -1})};
        pre.predict = [=](const ml::FeatureProvider&, const ml::StateBuffers*) {
            MultiArray f({1, frameCount, 560}, type);
            for (std::size_t i = 0; i < frameCount; ++i) f.setValue({0, i, 0}, static_cast<double>(i + 1));
            return ml::FeatureMap{{"features", f}};
        };
        ml::SubstituteModel enc;
        enc.description.inputs = {ml::multiArrayFeature("speech", {1, -1, 560}),
                                  ml::multiArrayFeature("speech_lengths", {1}, MultiArrayDataType::int32),
                                  ml::multiArrayFeature("language", {1}, MultiArrayDataType::int32),
                                  ml::multiArrayFeature("textnorm", {1}, MultiArrayDataType::int32)};
        enc.predict = [=](const ml::FeatureProvider& in, const ml::StateBuffers*) {
            const MultiArray speech = *in.featureValue("speech")->multiArrayValue();
            const auto length = static_cast<std::int32_t>(in.featureValue("speech_lengths")->multiArrayValue()->value(0));
            {
                std::lock_guard g(rec->mutex);
                rec->lengths.push_back(length);
                rec->languages.push_back(static_cast<std::int32_t>(in.featureValue("language")->multiArrayValue()->value(0)));
                rec->textNorms.push_back(static_cast<std::int32_t>(in.featureValue("textnorm")->multiArrayValue()->value(0)));
                rec->speechRows.push_back(speech.shape()[1]);
                rec->lastCopiedFirst.push_back(static_cast<float>(speech.value({0, static_cast<std::size_t>(length - 1), 0})));
                // Read only when the speech holds padding rows past the valid length.
                if (static_cast<std::size_t>(length) < speech.shape()[1])
                    rec->firstPastValid = static_cast<float>(speech.value({0, static_cast<std::size_t>(length), 0}));
            }
            // By default the logits cover length + 4 frames, the count the manager is expected to
            // decode.
            const std::size_t n = fixedLogitFrames ? fixedLogitFrames : static_cast<std::size_t>(length) + 4;
            MultiArray logits({1, n, 16}, type);
            for (std::size_t t = 0; t < n; ++t)
                logits.setValue({0, t, static_cast<std::size_t>(t < script.size() ? script[t] : 0)}, 1.0);
            return ml::FeatureMap{{"ctc_logits", logits}};
        };
        registrations.push_back(std::make_unique<testsupport::ScopedSubstituteModel>("sv-pre-" + tag, pre));
        registrations.push_back(std::make_unique<testsupport::ScopedSubstituteModel>("sv-enc-" + tag, enc));
        SenseVoiceModels models;
        models.preprocessor = ml::Model::load(testsupport::writeSubstituteModel(folder / "pre.mlmodelc", "sv-pre-" + tag));
        models.encoder = ml::Model::load(testsupport::writeSubstituteModel(folder / "enc.mlmodelc", "sv-enc-" + tag));
        // Ids 6 and 7 are whole tags, and 9 is a tag after the same escaped prefix as 5 and 8,
        // which the expected text turns into spaces between words.
        models.vocabulary = {{5, "\xE2\x96\x81hello"}, {6, "<|en|>"}, {7, "<|NEUTRAL|>"}, {8, "\xE2\x96\x81world"},
                             {9, "\xE2\x96\x81<|x|>"}};
        return models;
    }
};

class SenseVoiceTest : public ::testing::Test {
protected:
    testsupport::TempHome home;
};

TEST(SenseVoiceConfigTest, Buckets) {
    // Unlike Paraformer's buckets, none lies between 1024 and 1800: 1025 goes straight to 1800.
    for (auto [frames, bucket] : std::vector<std::pair<int, int>>{
             {0, 128}, {128, 128}, {129, 256}, {1024, 1024}, {1025, 1800}, {1800, 1800}, {5000, 1800}})
        EXPECT_EQ(SenseVoiceConfig::pickBucket(frames), bucket) << frames;
}

TEST_F(SenseVoiceTest, CtcCollapseAndTagRemoval) {
    SubstituteSenseVoice sub;
    // Frames decode to tags 6 and 7, blank, 5 twice, blank, 5, 8 twice, blank, then four blanks:
    // repeats merge unless a blank separates them, so hello appears twice.
    sub.argmax = {6, 7, 0, 5, 5, 0, 5, 8, 8, 0};
    // The two numbers reach the encoder as language 0 and textnorm 15.
    SenseVoiceManager manager(sub.load(home.path(), "collapse"), 0, 15);
    EXPECT_EQ(manager.transcribe(std::vector<float>(1600, 0.1f)), "hello hello world");
    EXPECT_EQ(sub.record->languages, (std::vector<std::int32_t>{0}));
    EXPECT_EQ(sub.record->textNorms, (std::vector<std::int32_t>{15}));

    EXPECT_EQ(SenseVoiceManager::removeTags("<|en|><|EMO|>word"), "word");
    // The spaces around a removed tag and the newline stay, so no trimming is done.
    EXPECT_EQ(SenseVoiceManager::removeTags("a <|x|> b\n"), "a  b\n");
    EXPECT_EQ(SenseVoiceManager::removeTags("<|a|><|b|>"), "");
    // A pipe inside the brackets stops it matching as a tag, so the text is left as is.
    EXPECT_EQ(SenseVoiceManager::removeTags("<|a|b|> c"), "<|a|b|> c");
}

TEST_F(SenseVoiceTest, FramesArePaddedToABucketAndCut) {
    {
        SubstituteSenseVoice sub;
        // 300 frames go into the 512 bucket; row 299 holds 300, and row 300, the first padding
        // row, holds 0.
        sub.frames = 300;
        SenseVoiceManager manager(sub.load(home.path() / "a", "pad"), 3, 14);
        manager.transcribe(std::vector<float>(100, 0.1f));
        EXPECT_EQ(sub.record->speechRows, (std::vector<std::size_t>{512}));
        EXPECT_EQ(sub.record->lengths, (std::vector<std::int32_t>{300}));
        EXPECT_EQ(sub.record->lastCopiedFirst, (std::vector<float>{300.0f}));
        EXPECT_EQ(sub.record->firstPastValid, 0.0f);
        EXPECT_EQ(sub.record->languages, (std::vector<std::int32_t>{3}));
    }
    {
        SubstituteSenseVoice sub;
        sub.frames = 2000;
        // float16 holds integers up to 2048 exactly, so the value 1800 survives half-precision
        // features.
        sub.outputType = MultiArrayDataType::float16;
        testsupport::LogCapture logs;
        SenseVoiceManager manager(sub.load(home.path() / "b", "cut"), 0, 15);
        manager.transcribe(std::vector<float>(100, 0.1f));
        EXPECT_TRUE(logs.contains("Audio exceeds max length; truncating 2000 \xE2\x86\x92 1800 frames"));
        EXPECT_EQ(sub.record->speechRows, (std::vector<std::size_t>{1800}));
        EXPECT_EQ(sub.record->lengths, (std::vector<std::int32_t>{1800}));
        EXPECT_EQ(sub.record->lastCopiedFirst, (std::vector<float>{1800.0f}));
    }
}

TEST_F(SenseVoiceTest, OnlyValidFramesAreDecoded) {
    SubstituteSenseVoice sub;
    sub.frames = 2;
    sub.logitFrames = 10;  // more frames than the 2 + 4 valid ones
    // Frames 0 to 5 decode to hello; the world ids at 6 to 9 lie past the 6 valid frames and are
    // never read.
    sub.argmax = {5, 0, 0, 0, 0, 0, 8, 8, 8, 8};
    SenseVoiceManager manager(sub.load(home.path(), "valid"), 0, 15);
    EXPECT_EQ(manager.transcribe(std::vector<float>(100, 0.1f)), "hello");
}

TEST_F(SenseVoiceTest, OutputsItCannotReadAreRefused) {
    SubstituteSenseVoice sub;
    SenseVoiceManager manager(sub.load(home.path(), "bad"), 0, 15);
    // Rank-two logits and an empty vocabulary axis are refused, while zero frames give empty text
    // without error.
    EXPECT_THROW(manager.decode(MultiArray({4, 16}, MultiArrayDataType::float32), 4), ASRError);
    EXPECT_THROW(manager.decode(MultiArray({1, 4, 0}, MultiArrayDataType::float32), 4), ASRError);
    EXPECT_EQ(manager.decode(MultiArray({1, 4, 16}, MultiArrayDataType::float32), 0), "");
}

}  // namespace
