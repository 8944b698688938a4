/*
 * Checks the speech-recognition value types: the configuration defaults and the floor on chunk
 * workers, the result's speed ratio and its rescoring copy, JSON encoding and decoding of results,
 * timings and metrics, the exact error sentences, and the constant helpers. JSON tests go through
 * the text form in both directions, so the encoder and decoder are checked against each other.
 * Decoding failures surface as JsonDecodingError.
 */
#include "Sonorin/Shared/AsrTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace {

using namespace sonorin;
using nlohmann::json;

// Every default field is pinned, and the default constructor must equal defaults(), so a change to
// one has to be made in the other as well.
TEST(AsrConfigTest, DefaultsAreTheSystemsValues) {
    const TdtConfig& t = TdtConfig::defaults();
    EXPECT_TRUE(t.includeTokenDuration);
    EXPECT_EQ(t.maxSymbolsPerStep, 10);
    EXPECT_EQ(t.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(t.blankId, 8192);
    EXPECT_EQ(t.boundarySearchFrames, 20);
    EXPECT_EQ(t.maxTokensPerChunk, 150);
    EXPECT_EQ(t.consecutiveBlankLimit, 5);

    const ASRConfig& c = ASRConfig::defaults();
    EXPECT_EQ(c.sampleRate, 16000);
    EXPECT_EQ(c.tdtConfig, TdtConfig::defaults());
    EXPECT_EQ(c.encoderHiddenSize, 1024);
    EXPECT_EQ(c.parallelChunkConcurrency, 4);
    EXPECT_TRUE(c.streamingEnabled);
    EXPECT_EQ(c.streamingThreshold, 480000);
    EXPECT_TRUE(c.melChunkContext);
    EXPECT_FALSE(c.dualDecodeArbitration);
    EXPECT_EQ(ASRConfig(), c);
}

// Worker counts below one are raised to one and all others are kept as given: 0 and -3 become 1,
// while 1 and 8 stay.
TEST(AsrConfigTest, KeepsAtLeastOneChunkWorker) {
    const std::pair<int, int> cases[] = {{0, 1}, {-3, 1}, {1, 1}, {8, 8}};
    for (auto [given, held] : cases) {
        // The positional arguments follow the field order pinned above; only the fourth, the
        // worker count, varies.
        ASRConfig c(16000, TdtConfig{}, 1024, given, true, 480000, true, false);
        EXPECT_EQ(c.parallelChunkConcurrency, held) << given;
    }
}

// rtfx is duration divided by processing time, so 15 s over 0.5 s gives 30. A processing time of
// zero yields infinity rather than an error.
TEST(AsrResultTest, RealTimeFactorIsDurationOverProcessingTime) {
    ASRResult r;
    r.duration = 15;
    r.processingTime = 0.5;
    EXPECT_FLOAT_EQ(r.rtfx(), 30.0f);
    r.processingTime = 0;
    EXPECT_TRUE(std::isinf(r.rtfx()));
}

// withRescoring returns a copy whose text and both term lists come from its arguments, with
// nullopt clearing a list. Confidence, timings and metrics stay the original's.
TEST(AsrResultTest, RescoringReplacesTextAndTermListsOnly) {
    ASRResult r{"old", 0.9f, 2.0, 0.1, std::vector<TokenTiming>{{"a", 1, 0, 0.1, 0.5f}}, ASRPerformanceMetrics{},
                std::vector<std::string>{"x"}, std::vector<std::string>{"y"}};
    ASRResult cleared = r.withRescoring("new", std::nullopt, std::nullopt);
    EXPECT_EQ(cleared.text, "new");
    EXPECT_FALSE(cleared.ctcDetectedTerms);
    EXPECT_FALSE(cleared.ctcAppliedTerms);
    EXPECT_EQ(cleared.confidence, r.confidence);
    EXPECT_EQ(cleared.tokenTimings, r.tokenTimings);
    EXPECT_EQ(cleared.performanceMetrics, r.performanceMetrics);

    // An engaged but empty vector is kept as present, which is distinct from nullopt.
    ASRResult set = r.withRescoring("t", std::vector<std::string>{"d"}, std::vector<std::string>{});
    EXPECT_EQ(set.ctcDetectedTerms, (std::vector<std::string>{"d"}));
    EXPECT_EQ(set.ctcAppliedTerms, std::vector<std::string>{});
}

// With every optional absent, only the four required keys are written. The float check searches
// the raw text, because parsing would hide how the number was written.
TEST(AsrResultJsonTest, LeavesAbsentOptionalsOutAndWritesFloatsShortest) {
    ASRResult r;
    r.text = "hi";
    r.confidence = 0.1f;
    r.duration = 0.5;
    r.processingTime = 0.25;
    const json j = json::parse(toJson(r));
    EXPECT_EQ(j.size(), 4u);
    EXPECT_FALSE(j.contains("tokenTimings"));
    EXPECT_FALSE(j.contains("performanceMetrics"));
    EXPECT_FALSE(j.contains("ctcDetectedTerms"));
    // A single-precision 0.1 is written as 0.1, not as its double expansion.
    EXPECT_NE(toJson(r).find("\"confidence\":0.1,"), std::string::npos) << toJson(r);
}

TEST(AsrResultJsonTest, RoundTripsEveryField) {
    // Every optional is set here, including gpuUtilization, so a round trip through text must keep
    // every field equal.
    ASRPerformanceMetrics m{1.25, 0.5, 0.25, 0.8, 18.75f, 512, 42.5f};
    // The token starts with the U+2581 character, which checks that non-ASCII text survives
    // encoding and decoding.
    ASRResult r{"text", 0.75f, 3.5, 0.2, std::vector<TokenTiming>{{"\u2581hi", 7, 0.08, 0.16, 0.5f}}, m,
                std::vector<std::string>{"a"}, std::vector<std::string>{"b", "c"}};
    EXPECT_EQ(asrResultFromJson(toJson(r)), r);
}

// Missing and null optionals decode as absent, and unknown keys are ignored. A missing required
// key, or text that is not JSON, throws JsonDecodingError.
TEST(AsrResultJsonTest, DecodesMissingAndNullOptionalsAsAbsentAndRequiresTheRest) {
    ASRResult r = asrResultFromJson(R"({"text":"hi","confidence":1,"duration":0.5,"processingTime":0.1})");
    EXPECT_EQ(r.text, "hi");
    EXPECT_FALSE(r.tokenTimings || r.performanceMetrics || r.ctcDetectedTerms || r.ctcAppliedTerms);

    r = asrResultFromJson(
        R"({"text":"hi","confidence":1,"duration":0.5,"processingTime":0.1,"tokenTimings":null,"extra":5})");
    EXPECT_FALSE(r.tokenTimings);

    EXPECT_THROW(asrResultFromJson(R"({"text":"hi","duration":0.5,"processingTime":0.1})"), JsonDecodingError);
    EXPECT_THROW(asrResultFromJson(R"({"text":"hi","confidence":1,"duration":0.5})"), JsonDecodingError);
    // This timing lacks its confidence field, which shows that the single-timing decoder also
    // insists on every required key.
    EXPECT_THROW(tokenTimingFromJson(R"({"token":"a","tokenId":1,"startTime":0,"endTime":1})"), JsonDecodingError);
    EXPECT_THROW(asrResultFromJson("not json"), JsonDecodingError);
}

// With gpuUtilization absent, six keys are written, and the text still decodes equal to the
// original.
TEST(AsrMetricsTest, MetricsJsonLeavesGpuOutWhenAbsent) {
    ASRPerformanceMetrics m{1, 2, 3, 6, 2.5f, 100, std::nullopt};
    const json j = json::parse(toJson(m));
    EXPECT_FALSE(j.contains("gpuUtilization"));
    EXPECT_EQ(j.size(), 6u);
    EXPECT_EQ(performanceMetricsFromJson(toJson(m)), m);
}

// what() texts are compared character for character. processingFailed and the streaming and file
// variants prefix their detail, while unsupportedPlatform returns its message unchanged.
TEST(AsrErrorTest, SentencesAreExact) {
    EXPECT_STREQ(ASRError::notInitialized().what(), "AsrManager not initialized. Call initialize() first.");
    EXPECT_STREQ(ASRError::invalidAudioData().what(),
                 "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
    EXPECT_STREQ(ASRError::modelLoadFailed().what(), "Failed to load Parakeet CoreML models.");
    EXPECT_STREQ(ASRError::modelCompilationFailed().what(), "CoreML model compilation failed after recovery attempts.");
    EXPECT_STREQ(ASRError::processingFailed("boom").what(), "ASR processing failed: boom");
    EXPECT_STREQ(ASRError::unsupportedPlatform("Needs a newer system").what(), "Needs a newer system");
    EXPECT_STREQ(ASRError::streamingConversionFailed("bad file").what(), "Streaming audio conversion failed: bad file");
    // fileAccessFailed also keeps its kind and the path, which kind() and file() return.
    ASRError e = ASRError::fileAccessFailed("/tmp/a.wav", "missing");
    EXPECT_STREQ(e.what(), "Failed to access audio file at /tmp/a.wav: missing");
    EXPECT_EQ(e.kind(), ASRError::Kind::fileAccessFailed);
    EXPECT_EQ(e.file(), std::filesystem::path("/tmp/a.wav"));
}

// calculateEncoderFrames rounds up per 1280 samples: 1280 fill one frame, 1281 need two, and
// 240000 give 188. minimumRequiredSamples is 0.3 s at the given rate, which is 4800 at 16 kHz and
// 13230 at 44.1 kHz.
TEST(AsrConstantsTest, ValuesAndHelpers) {
    EXPECT_EQ(ASRConstants::samplesPerEncoderFrame, ASRConstants::melHopSize * ASRConstants::encoderSubsampling);
    EXPECT_EQ(ASRConstants::maxModelSamples, 240000);
    EXPECT_EQ(ASRConstants::punctuationTokens[0], 7883);
    EXPECT_EQ(ASRConstants::punctuationTokens[1], 7952);
    EXPECT_EQ(ASRConstants::punctuationTokens[2], 7948);
    EXPECT_EQ(ASRConstants::sentencePieceWordBoundary, "\xE2\x96\x81");
    const std::pair<int, int> frames[] = {{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}};
    for (auto [samples, expected] : frames) EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), expected) << samples;
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(16000), 4800);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(44100), 13230);
}

}  // namespace
