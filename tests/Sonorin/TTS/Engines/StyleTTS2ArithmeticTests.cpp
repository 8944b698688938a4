/*
 * Checks the numeric parts of StyleTTS2 against values held in an included reference fixture. The
 * parts covered are the error sentences, the mel extractor, the Karras sigma schedule, the seeded
 * Gaussian source, the duration-to-alignment glue and the multi-array helpers. Inputs are built
 * locally: a deterministic chirp for the mel comparison and a float16 logits tensor builder for
 * the duration cases.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Sonorin/TTS/Engines/StyleTTS2Types.h"
#include "tests/Support/HubTestSupport.h"

namespace {

namespace ml = platform::ml;
using namespace sonorin;
using sonorintest::expectThrow;

#include "fixtures/styletts2_reference.inc"

// One second at 24 kHz of a 0.5-amplitude linear sweep from 100 Hz to 8000 Hz, using phase 2π(f0·t
// + (f1−f0)·t²/2). It is the input the reference mel was computed from.
std::vector<float> chirp() {
    std::vector<float> x(24000);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / 24000.0;
        x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * (100 * t + (8000 - 100) * t * t / 2)));
    }
    return x;
}

TEST(StyleTTS2Errors, DescriptionsAreTheFixedSentences) {
    const std::vector<std::pair<StyleTTS2Error, std::string>> cases = {
        {StyleTTS2Error::modelFileNotFound("a.mlmodelc"), "StyleTTS2 model file not found: a.mlmodelc"},
        {StyleTTS2Error::corruptedModel("a", "b"), "StyleTTS2 model appears corrupted: a (b)"},
        {StyleTTS2Error::downloadFailed("x"), "StyleTTS2 download failed: x"},
        {StyleTTS2Error::unsupportedReferenceAudio("x"), "StyleTTS2 reference audio could not be loaded: x"},
        {StyleTTS2Error::textTooLong(300, 256), "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
        {StyleTTS2Error::noBucketAvailable(257), "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256)."},
        {StyleTTS2Error::phonemizationFailed("x"), "StyleTTS2 phonemization failed: x"},
        {StyleTTS2Error::inferenceFailed("bert", "x"), "StyleTTS2 bert inference failed: x"},
        {StyleTTS2Error::invalidTensorShape("s", "e", "g"), "StyleTTS2 s tensor shape mismatch: expected e, got g"},
        {StyleTTS2Error::notInitialized(), "StyleTTS2 manager has not been initialized. Call initialize() first."},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.what(), text);
}

TEST(StyleTTS2Mel, MatchesTheNumpyReferenceOfAChirp) {
    const StyleTTS2MelExtractor extractor;
    const auto mel = extractor.compute(chirp());
    ASSERT_EQ(mel.frames, kChirpFrames);
    ASSERT_EQ(mel.mel.size(), kChirpMel.size());
    float worst = 0;
    // The largest absolute difference over all mel values must stay below 1e-4.
    for (std::size_t i = 0; i < mel.mel.size(); ++i) worst = std::max(worst, std::abs(mel.mel[i] - kChirpMel[i]));
    EXPECT_LT(worst, 1e-4f);
}

TEST(StyleTTS2Mel, FramesWindowAndPadding) {
    const StyleTTS2MelExtractor extractor;
    const auto empty = extractor.compute({});
    ASSERT_EQ(empty.frames, 1);
    ASSERT_EQ(empty.mel.size(), 80u);
    // Silence is floored at 1e-5 before the log, then normalized as (log + 4) / 4.
    for (float v : empty.mel) EXPECT_FLOAT_EQ(v, (std::log(0.00001f) + 4.0f) / 4.0f);
    // Frames equal samples / 300 + 1, so 299 samples give 1 frame and 300 give 2.
    EXPECT_EQ(extractor.compute(std::vector<float>(300, 0.1f)).frames, 2);
    EXPECT_EQ(extractor.compute(std::vector<float>(299, 0.1f)).frames, 1);
    const auto& w = extractor.window();
    ASSERT_EQ(w.size(), 2048u);
    // The nonzero window is 1200 samples centered in the 2048-point frame. It occupies 424..1623,
    // starts at 0 and reaches 1 at 1024.
    for (int i = 0; i < 424; ++i) {
        EXPECT_EQ(w[static_cast<std::size_t>(i)], 0.0f);
        EXPECT_EQ(w[static_cast<std::size_t>(2047 - i)], 0.0f);
    }
    EXPECT_EQ(w[424], 0.0f);
    EXPECT_GT(w[425], 0.0f);
    EXPECT_FLOAT_EQ(w[424 + 600], 1.0f);
    // This is reflection without repeating the edge sample. When the pad exceeds the signal, as
    // with {1,2} padded by 3, the result is 2,2,2 | 1,2 | 1,1,1, and an empty input gives 2·pad
    // zeros.
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad({1, 2, 3}, 2), (std::vector<float>{3, 2, 1, 2, 3, 2, 1}));
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad({1, 2}, 3), (std::vector<float>{2, 2, 2, 1, 2, 1, 1, 1}));
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad({1, 2}, 0), (std::vector<float>{1, 2}));
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad({}, 2), (std::vector<float>(4, 0.0f)));
    // Coinciding filter points give zero weights, never a division by zero.
    const auto bank = StyleTTS2MelExtractor::htkMelFilterbank(200, 64, 16000, 0, 8000);
    for (float v : bank) EXPECT_TRUE(std::isfinite(v) && v >= 0.0f);
}

TEST(StyleTTS2Noise, ScheduleAndSeededGaussians) {
    // Five steps between 0.0001 and 3.0 with exponent 9.0. The schedule ends with a 0 appended.
    const auto sigmas = StyleTTS2DiffusionSchedule::karrasSigmas(5, 0.0001, 3.0, 9.0);
    ASSERT_EQ(sigmas.size(), kKarrasSigmas.size());
    for (std::size_t i = 0; i < sigmas.size(); ++i) EXPECT_NEAR(sigmas[i], kKarrasSigmas[i], 1e-12);
    EXPECT_EQ(sigmas.back(), 0.0);
    StyleTTS2NoiseSource zero(0), deadbeef(0xDEADBEEFCAFEBABEull), other(0x0123456789ABCDEFull);
    const auto a = zero.nextGaussianArray(16);
    // A zero seed yields the same stream as the seed 0xDEADBEEFCAFEBABE.
    EXPECT_EQ(a, deadbeef.nextGaussianArray(16));
    EXPECT_EQ(a, kNoiseSeed0);
    EXPECT_EQ(other.nextGaussianArray(16), kNoiseSeedOther);
    StyleTTS2NoiseSource one(7), two(7);
    const auto three = one.nextGaussianArray(3);
    // An array draw equals that many single draws taken in order, and a zero-length draw leaves
    // the state untouched.
    EXPECT_EQ(three, (std::vector<float>{two.nextGaussian(), two.nextGaussian(), two.nextGaussian()}));
    const auto before = one.state;
    EXPECT_TRUE(one.nextGaussianArray(0).empty());
    EXPECT_EQ(one.state, before);
}

// Builds a [1, T, C] float16 tensor from rows of equal length; rows must not be empty because the
// width comes from the first row.
ml::MultiArray logits(const std::vector<std::vector<float>>& rows) {
    ml::MultiArray a({1, rows.size(), rows.front().size()}, ml::MultiArrayDataType::float16);
    for (std::size_t t = 0; t < rows.size(); ++t)
        for (std::size_t c = 0; c < rows[t].size(); ++c) a.setValue({0, t, c}, rows[t][c]);
    return a;
}

TEST(StyleTTS2Glue, DurationsAlignmentShiftAndBlend) {
    // Sigmoid sums 0.4, 1.49, 2.5, about 0, and 2000 frames over one token.
    const float l04 = std::log(0.4f / 0.6f), l049 = std::log(0.49f / 0.51f);
    const auto d = StyleTTS2GlueOps::roundDurations(logits({{l04, -60, -60}, {60, l049, -60}, {60, 60, 0}, {-60, -60, -60}}));
    // Each duration is the sigmoid sum over channels, rounded half away from zero and clamped to
    // at least 1. So 0.4 and about 0 become 1, 1.49 becomes 1, and 2.5 becomes 3.
    EXPECT_EQ(d, (std::vector<int>{1, 1, 3, 1}));
    const auto err = expectThrow<StyleTTS2Error>([] {
        StyleTTS2GlueOps::roundDurations(ml::MultiArray({1, 57}, ml::MultiArrayDataType::float32));
    });
    EXPECT_STREQ(err.what(), "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 57]");
    const auto two = StyleTTS2GlueOps::buildAlignmentMatrix({2, 1});
    EXPECT_EQ(two.totalFrames, 3);
    // Token-by-frame matrix stored row-major: token 0 covers frames 0 and 1, and token 1 covers
    // frame 2.
    EXPECT_EQ(two.matrix, (std::vector<float>{1, 1, 0, 0, 0, 1}));
    EXPECT_EQ(StyleTTS2GlueOps::buildAlignmentMatrix({}).totalFrames, 0);
    const auto a = StyleTTS2GlueOps::buildAlignmentMatrix({2, 1, 3});
    EXPECT_EQ(a.matrix, kAlignmentMatrix);
    // Features of 2 channels by 3 tokens are multiplied by the 3-by-6 alignment, giving 2 channels
    // by 6 frames.
    const auto product = StyleTTS2GlueOps::matmulAligned({1.5f, -2.0f, 4.0f, 0.25f, 8.0f, -1.0f}, 2, 3, a.matrix, 6);
    EXPECT_EQ(product, kAlignedFeatures);
    EXPECT_EQ(StyleTTS2GlueOps::hifiganShift(product, 2, 6), kShiftedFeatures);
    // Each row shifts right by one frame, repeating its first value: 1,2,3 becomes 1,1,2.
    EXPECT_EQ(StyleTTS2GlueOps::hifiganShift({1, 2, 3, 4, 5, 6}, 2, 3), (std::vector<float>{1, 1, 2, 4, 4, 5}));
    EXPECT_EQ(StyleTTS2GlueOps::transposeLast2D({1, 2, 3, 4, 5, 6}, 2, 3), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    std::vector<float> pred(256), ref(256);
    for (int i = 0; i < 256; ++i) {
        pred[static_cast<std::size_t>(i)] = static_cast<float>(i);
        ref[static_cast<std::size_t>(i)] = static_cast<float>(-i);
    }
    const auto blended = StyleTTS2GlueOps::blendStyle(pred, ref, 1.0f, 0.0f);
    EXPECT_EQ(blended.ref128[5], 5.0f);
    // ref128 blends the first halves as alpha·pred + (1−alpha)·ref. s128 blends the second halves
    // with beta, so with beta 0 element 5 is ref[133] = −133.
    EXPECT_EQ(blended.s128[5], -133.0f);
    const auto mixed = StyleTTS2GlueOps::blendStyle(pred, ref, 0.3f, 0.7f);
    EXPECT_FLOAT_EQ(mixed.ref128[10], 0.3f * 10 + 0.7f * -10);
    EXPECT_FLOAT_EQ(mixed.s128[10], 0.7f * 138 + 0.3f * -138);
}

TEST(StyleTTS2Arrays, BuildAndRead) {
    // An empty shape holds a single scalar, so supplying two values for it throws.
    EXPECT_EQ(StyleTTS2MultiArray::makeFloat32({2.5f}, {}).value(std::size_t{0}), 2.5);
    EXPECT_THROW(StyleTTS2MultiArray::makeFloat32({1, 2}, {}), StyleTTS2Error);
    EXPECT_EQ(StyleTTS2MultiArray::shape(StyleTTS2MultiArray::makeInt32({1, 2, 3, 4, 5, 6}, {1, 2, 3})),
              (std::vector<std::int64_t>{1, 2, 3}));
    ml::MultiArray half({2}, ml::MultiArrayDataType::float16);
    half.assign<float>({0.5f, -3.0f});
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(half), (std::vector<float>{0.5f, -3.0f}));
}

}  // namespace
