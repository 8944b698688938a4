// Decoding options and their JSON, the fallback rule, results and their JSON, the
// timing table, compression ratios, merging and the recogniser's errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "Tessaro/Transcription/DecodingOptions.h"
#include "Tessaro/Transcription/JsonCoding.h"
#include "Tessaro/Transcription/TextUtilities.h"
#include "Tessaro/Transcription/TranscriptionResult.h"
#include "Tessaro/Transcription/WhisperError.h"
#include "tests/Tessaro/Capture.h"

using namespace tessaro;
using tessarotest::CapturedLog;

namespace {

// Returns the decoding error that fromJson throws; if decoding succeeds it throws instead, so a
// test cannot pass without an error.
JsonDecodingError readError(const nlohmann::json& j) {
    try {
        DecodingOptions::fromJson(j);
    } catch (const JsonDecodingError& e) {
        return e;
    }
    throw std::runtime_error("no error");
}

}  // namespace

TEST(DecodingOptionsTest, DefaultsAndInitialiserRules) {
    DecodingOptions o;
    EXPECT_FALSE(o.detectLanguage);
    EXPECT_TRUE(o.suppressTokens.empty());
    EXPECT_EQ(o.concurrentWorkerCount, 16);
    EXPECT_FALSE(o.chunkingStrategy);
    EXPECT_EQ(o.compressionRatioThreshold, 2.4f);
    EXPECT_EQ(o.logProbThreshold, -1.0f);
    EXPECT_EQ(o.firstTokenLogProbThreshold, -1.5f);
    EXPECT_EQ(o.noSpeechThreshold, 0.6f);
    EXPECT_EQ(o.sampleLength, 224);
    EXPECT_EQ(o.topK, 5);

    // With the prefill prompt off and the rule leaving language detection unset, detection turns
    // on; an explicit false is kept.
    DecodingOptions::Rules noPrefill;
    noPrefill.usePrefillPrompt = false;
    EXPECT_TRUE(DecodingOptions::make(noPrefill).detectLanguage);
    noPrefill.detectLanguage = false;
    EXPECT_FALSE(DecodingOptions::make(noPrefill).detectLanguage);
    DecodingOptions::Rules zeroWorkers;
    zeroWorkers.concurrentWorkerCount = 0;
    // A worker count of zero is kept as 0, while default rules give 16.
    EXPECT_EQ(DecodingOptions::make(zeroWorkers).concurrentWorkerCount, 0);
    EXPECT_EQ(DecodingOptions::make(DecodingOptions::Rules{}).concurrentWorkerCount, 16);

    {
        // Under an info-level capture the defaults report verbose; once the log level is none they
        // do not.
        CapturedLog log(keelward::Logging::LogLevel::info);
        EXPECT_TRUE(DecodingOptions::defaults().verbose);
    }
    keelward::Logging::updateLogLevel(keelward::Logging::LogLevel::none);
    EXPECT_FALSE(DecodingOptions::defaults().verbose);
}

TEST(DecodingOptionsTest, SeekClips) {
    using Clips = std::vector<std::pair<std::int64_t, std::int64_t>>;
    struct Case {
        std::vector<float> times;
        Clips expected;
    };
    // Seconds are multiplied by 16000 and paired. An odd last start runs to the audio's end, and
    // reversed or negative pairs are kept. 1/256 s is 62.5 samples, which becomes 63, and its
    // negative becomes -63.
    const Case cases[] = {
        {{}, {{0, 480000}}},
        {{1.5f}, {{24000, 480000}}},
        {{1.0f, 2.0f, 3.0f}, {{16000, 32000}, {48000, 480000}}},
        {{2.0f, 1.0f}, {{32000, 16000}}},
        {{1.0f / 256.0f}, {{63, 480000}}},
        {{-1.0f / 256.0f, 0.5f}, {{-63, 8000}}},
    };
    for (const auto& c : cases) {
        DecodingOptions o;
        o.clipTimestamps = c.times;
        EXPECT_EQ(o.prepareSeekClips(480000), c.expected);
    }
}

TEST(DecodingOptionsTest, JsonWritesOnlyPresentOptionalsAndReadsBack) {
    DecodingOptions o;
    auto j = o.toJson();
    // Unset optionals are left out of the JSON rather than written as null.
    for (const char* absent : {"language", "maxInitialTimestamp", "maxWindowSeek", "promptTokens", "prefixTokens",
                               "chunkingStrategy"})
        EXPECT_FALSE(j.contains(absent)) << absent;
    EXPECT_EQ(j["compressionRatioThreshold"].dump(), "2.4");
    EXPECT_EQ(j["logProbThreshold"].dump(), "-1.0");
    EXPECT_EQ(j["firstTokenLogProbThreshold"].dump(), "-1.5");
    EXPECT_EQ(j["noSpeechThreshold"].dump(), "0.6");
    EXPECT_EQ(j["clipTimestamps"], nlohmann::json::array());
    EXPECT_EQ(j["suppressTokens"], nlohmann::json::array());
    // The task is written as an object with its name as the single key.
    EXPECT_EQ(j["task"].dump(), "{\"transcribe\":{}}");

    auto back = DecodingOptions::fromJson(j);
    EXPECT_EQ(back.toJson(), j);

    DecodingOptions full;
    full.language = "de";
    full.task = DecodingTask::translate;
    full.promptTokens = std::vector<int>{1, 2};
    full.maxWindowSeek = 3200;
    full.chunkingStrategy = ChunkingStrategy::vad;
    // A cleared threshold is left out of the JSON and reads back as empty.
    full.noSpeechThreshold.reset();
    auto fj = full.toJson();
    EXPECT_EQ(fj["chunkingStrategy"], "vad");
    EXPECT_FALSE(fj.contains("noSpeechThreshold"));
    auto fb = DecodingOptions::fromJson(fj);
    EXPECT_EQ(fb.language, "de");
    EXPECT_EQ(fb.task, DecodingTask::translate);
    EXPECT_EQ(fb.promptTokens, (std::vector<int>{1, 2}));
    EXPECT_FALSE(fb.noSpeechThreshold);
    EXPECT_EQ(fb.chunkingStrategy, ChunkingStrategy::vad);

    auto nullLanguage = j;
    // An explicit null reads back as an empty language.
    nullLanguage["language"] = nullptr;
    EXPECT_FALSE(DecodingOptions::fromJson(nullLanguage).language);
}

TEST(DecodingOptionsTest, StrictJsonErrors) {
    auto base = DecodingOptions().toJson();
    struct Case {
        std::string name;
        std::function<void(nlohmann::json&)> change;
        JsonDecodingError::Kind kind;
        std::string key;
    };
    // Each case names its error kind and key: a missing key, a null value, a wrong type, a task
    // object without exactly one key, a non-object task payload and a case-sensitive strategy
    // name.
    const std::vector<Case> cases = {
        {"missing verbose", [](auto& j) { j.erase("verbose"); }, JsonDecodingError::Kind::keyNotFound, "verbose"},
        {"missing detectLanguage", [](auto& j) { j.erase("detectLanguage"); }, JsonDecodingError::Kind::keyNotFound,
         "detectLanguage"},
        {"null topK", [](auto& j) { j["topK"] = nullptr; }, JsonDecodingError::Kind::valueNotFound, "topK"},
        {"string temperature", [](auto& j) { j["temperature"] = "hot"; }, JsonDecodingError::Kind::typeMismatch,
         "temperature"},
        {"empty task", [](auto& j) { j["task"] = nlohmann::json::object(); }, JsonDecodingError::Kind::typeMismatch,
         "task"},
        {"two tasks", [](auto& j) { j["task"] = {{"transcribe", nlohmann::json::object()}, {"translate", nlohmann::json::object()}}; },
         JsonDecodingError::Kind::typeMismatch, "task"},
        {"numeric task payload", [](auto& j) { j["task"] = {{"transcribe", 1}}; },
         JsonDecodingError::Kind::typeMismatch, "transcribe"},
        {"upper-case strategy", [](auto& j) { j["chunkingStrategy"] = "VAD"; },
         JsonDecodingError::Kind::dataCorrupted, "chunkingStrategy"},
    };
    for (const auto& c : cases) {
        auto j = base;
        c.change(j);
        auto e = readError(j);
        EXPECT_EQ(e.kind(), c.kind) << c.name;
        EXPECT_EQ(e.key(), c.key) << c.name;
    }
    auto twoTasks = base;
    twoTasks["task"] = nlohmann::json::object();
    // An empty task object gives the same one-key error as two known tasks.
    EXPECT_EQ(readError(twoTasks).detail(), "Invalid number of keys found, expected one.");

    auto extra = base;
    // One known task name plus an unknown key still reads as that task.
    extra["task"] = {{"transcribe", nlohmann::json::object()}, {"other", 1}};
    EXPECT_EQ(DecodingOptions::fromJson(extra).task, DecodingTask::transcribe);
    EXPECT_FALSE(chunkingStrategyFromRaw("VAD"));
}

TEST(DecodingFallbackTest, RuleOrder) {
    DecodingOptions o;
    DecodingOptions none;
    none.compressionRatioThreshold.reset();
    none.logProbThreshold.reset();
    none.noSpeechThreshold.reset();
    struct Case {
        const DecodingOptions* options;
        bool firstTooLow;
        float noSpeech, ratio, avg;
        std::optional<DecodingFallback> expected;
    };
    // The cases are checked in order. A low first token wins even over high no-speech; no-speech
    // over 0.6 gives "silence" without a retry, even with a ratio of 5; values exactly at the
    // thresholds pass; the compression ratio is checked before the log probability; NaN inputs and
    // cleared thresholds give no fallback.
    const Case cases[] = {
        {&o, true, 0.9f, 1, 0, DecodingFallback{true, "firstTokenLogProbThreshold"}},
        {&o, false, 0.61f, 5, 0, DecodingFallback{false, "silence"}},
        {&o, false, 0.6f, 2.4f, -1.0f, std::nullopt},
        {&none, false, 0.9f, 100, -9, std::nullopt},
        {&o, false, 0, 2.5f, -2.0f, DecodingFallback{true, "compressionRatioThreshold"}},
        {&o, false, 0, 1, -1.01f, DecodingFallback{true, "logProbThreshold"}},
        {&o, false, 0, 1, -0.99f, std::nullopt},
        {&o, false, NAN, NAN, NAN, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodingFallback::evaluate(*c.options, c.firstTooLow, c.noSpeech, c.ratio, c.avg), c.expected);
}

namespace {
// Every segment built here carries the same two tokens with one log probability each, and an
// average of -0.125.
TranscriptionSegment segment(std::int64_t id, float start, float end, std::string text,
                             std::optional<std::vector<WordTiming>> words = std::nullopt) {
    TranscriptionSegment s;
    s.id = id;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    s.tokens = {314, 50257};
    s.tokenLogProbs = {{{314, -0.25f}}, {{50257, 0.0f}}};
    s.avgLogprob = -0.125f;
    s.words = std::move(words);
    return s;
}
}  // namespace

TEST(TranscriptionResultTest, JsonOfResultAndStruct) {
    auto result = std::make_shared<TranscriptionResult>(
        "Hi", std::vector<TranscriptionSegment>{segment(0, 0, 1.5f, " Hi"), segment(1, 1.5f, 2, " there", std::vector<WordTiming>{})},
        "en", TranscriptionTimings{}, std::nullopt);
    // A missing seek time is written as null, and the default pipeline start is the largest
    // double.
    auto j = result->toJson();
    EXPECT_TRUE(j.contains("seekTime"));
    EXPECT_TRUE(j["seekTime"].is_null());
    EXPECT_EQ(j["segments"][0]["tokenLogProbs"][0].dump(), "{\"314\":-0.25}");
    // Absent words are left out, while present but empty words are written as an empty array.
    EXPECT_FALSE(j["segments"][0].contains("words"));
    EXPECT_EQ(j["segments"][1]["words"], nlohmann::json::array());
    EXPECT_EQ(j["timings"]["pipelineStart"].get<double>(), std::numeric_limits<double>::max());

    auto back = TranscriptionResult::fromJson(j);
    EXPECT_EQ(back->segments(), result->segments());
    EXPECT_EQ(back->timings(), result->timings());
    EXPECT_FALSE(back->seekTime());
    ASSERT_TRUE(back->segments()[1].words);

    // The plain struct leaves the seek time out. The result class insists on the key, so reading
    // the struct's JSON as a result throws.
    TranscriptionResultStruct plain{"Hi", result->segments(), "en", {}, std::nullopt};
    auto pj = plain.toJson();
    EXPECT_FALSE(pj.contains("seekTime"));
    EXPECT_THROW(TranscriptionResult::fromJson(pj), JsonDecodingError);
    EXPECT_FALSE(TranscriptionResultStruct::fromJson(pj).seekTime);

    auto bad = j;
    // Token log-probability keys must be numeric strings.
    bad["segments"][0]["tokenLogProbs"][0] = {{"x1", 0.5}};
    EXPECT_THROW(TranscriptionResult::fromJson(bad), JsonDecodingError);
    auto missing = j;
    // Every timing key is required.
    missing["timings"].erase("fullPipeline");
    EXPECT_THROW(TranscriptionResult::fromJson(missing), JsonDecodingError);
}

TEST(TranscriptionResultTest, AllWordsAndDescriptions) {
    WordTiming a{" a", {1}, 0, 1, 0.5f}, b{" b", {2}, 1, 2, 0.5f};
    TranscriptionResult r("", {segment(0, 0, 1, "", std::vector<WordTiming>{a, b}), segment(1, 1, 2, ""),
                               segment(2, 2, 3, "", std::vector<WordTiming>{})},
                          "en", {}, std::nullopt);
    // Words are gathered from the segments in order; segments with absent or empty words add
    // nothing.
    EXPECT_EQ(r.allWords(), (std::vector<WordTiming>{a, b}));
    EXPECT_LT(segment(0, 2, 1, "").duration(), 0);
    EXPECT_EQ(description(TranscriptionState::transcribing), "Transcribing");
    // Empty words and absent words compare unequal.
    EXPECT_NE(segment(0, 0, 1, "", std::vector<WordTiming>{}), segment(0, 0, 1, ""));
}

TEST(TranscriptionTimingsTest, DefaultsDerivedFiguresAndJson) {
    TranscriptionTimings t;
    EXPECT_EQ(t.pipelineStart, 1.7976931348623157e308);
    EXPECT_EQ(t.inputAudioSeconds, 0.001);
    // With the defaults, the real-time factor is 0 and tokens per second is NaN, since nothing is
    // guarded against zero.
    EXPECT_EQ(t.realTimeFactor(), 0);
    EXPECT_TRUE(std::isnan(t.tokensPerSecond()));
    t.decodingLoop = 1.25;
    t.totalDecodingFallbacks = 2;
    EXPECT_EQ(TranscriptionTimings::fromJson(t.toJson()), t);
}

TEST(TranscriptionTimingsTest, TimingTableToTheCharacter) {
    TranscriptionTimings t;
    t.decodingLoop = 3;
    t.fullPipeline = 2;
    t.decodingPredictions = 0.5;
    t.totalDecodingLoops = 50;
    t.decodingWindowing = 0.8;
    t.decodingWordTimestamps = 0.3;
    t.totalDecodingFallbacks = 2;
    t.totalAudioProcessingRuns = 1;
    TranscriptionSegment a, b, c;
    a.tokens.assign(5, 1);
    c.tokens.assign(7, 1);
    TranscriptionResult r("", {a, b, c}, "en", t, std::nullopt);
    auto table = r.timingsTable();
    EXPECT_EQ(table.substr(0, 32), "---- Transcription Timings ----\n");
    // Percentages are taken against the decoding loop of 3 s: 0.5 / 3 is 16.67%. The 500 ms spread
    // over 50 runs gives 10 ms per run.
    EXPECT_NE(table.find("\nDecoding:              500.00 ms /     50 runs (   10.00 ms/run) 16.67%"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("\nAudio Load:              0.00 ms /      1 runs (    0.00 ms/run)  0.00%"),
              std::string::npos);
    EXPECT_NE(table.find("\n- Windowing:           500.00 ms /      0 runs (    0.00 ms/run) 16.67%"),
              std::string::npos);
    // Token counts are summed over the segments: 5 + 0 + 7 = 12.
    EXPECT_NE(table.find("\nTotal Tokens:                  12\n"), std::string::npos);
    EXPECT_NE(table.find("\nModel Load Time:               0.00 seconds\n- Prewarm:"), std::string::npos);
    EXPECT_EQ(table.substr(table.size() - 35), "\nFallbacks:                     2.0");

    CapturedLog log(keelward::Logging::LogLevel::info);
    r.logTimings();
    ASSERT_EQ(log.messages().size(), 1u);
    // The whole table is logged as one message.
    EXPECT_EQ(log.messages()[0], table);
}

TEST(TranscriptionResultTest, LogSegmentsNumbersByPosition) {
    TranscriptionResult r("", {segment(7, 0, 2.48f, " first"), segment(8, 2.48f, 3, " second")}, "en", {},
                          std::nullopt);
    CapturedLog log;
    r.logSegments();
    // Segments are numbered by their position, not by their ids 7 and 8.
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"[Segment 0] [0.00 --> 2.48]  first", "[Segment 1] [2.48 --> 3.00]  second"}));
}

TEST(TextUtilitiesTest, CompressionRatios) {
    // An empty string gives an infinite ratio.
    EXPECT_TRUE(std::isinf(TextUtilities::compressionRatio(std::string())));
    std::string repeated;
    for (int i = 0; i < 40; ++i) repeated += "the same words again ";
    EXPECT_GT(TextUtilities::compressionRatio(repeated), 2.4f);
    EXPECT_LT(TextUtilities::compressionRatio(std::string("A short, varied sentence.")), 1.2f);
    // Ten distinct tokens are 40 bytes; raw DEFLATE of them at the default level.
    std::vector<int> tokens = {50258, 50259, 50359, 50364, 400, 500, 600, 700, 800, 50257};
    // Each token is taken as 4 bytes.
    float r = TextUtilities::compressionRatio(tokens);
    EXPECT_GT(r, 0.5f);
    EXPECT_LT(r, 1.5f);
    std::vector<int> loop(200, 1234);
    // Two hundred copies of one token compress by more than 20 to 1.
    EXPECT_GT(TextUtilities::compressionRatio(loop), 20.0f);
}

TEST(TextUtilitiesTest, MergingResults) {
    TranscriptionTimings t1, t2;
    t1.pipelineStart = 0;
    t1.fullPipeline = 4;
    t2.pipelineStart = 10;
    t2.fullPipeline = 5;
    t1.modelLoading = 1;
    t2.modelLoading = 3;
    t1.totalDecodingLoops = 2;
    t2.totalDecodingLoops = 3;
    auto a = std::make_shared<TranscriptionResult>("A", std::vector<TranscriptionSegment>{segment(0, 0, 1, "a"), segment(1, 1, 2, "b"), segment(2, 2, 3, "c")}, "de", t1, std::nullopt);
    auto b = std::make_shared<TranscriptionResult>("B", std::vector<TranscriptionSegment>{segment(0, 0, 1, "d"), segment(1, 1, 2, "e"), segment(2, 2, 3, "f")}, "en", t2, 1.0f);
    // The null entry is skipped and the ids are renumbered 0 to 5. The language comes from the
    // first result, and the second result's seek time of 1.0 is not kept.
    auto merged = TranscriptionUtilities::mergeTranscriptionResults({a, nullptr, b});
    EXPECT_EQ(merged->text(), "A  B");
    ASSERT_EQ(merged->segments().size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(merged->segments()[i].id, i);
    EXPECT_EQ(merged->language(), "de");
    // With the runs apart, 0–4 and 10–15, the 4 s and 5 s add to 9. Once they overlap (0–4 and
    // 1–6) the merge gives the 6 s span. Model loading takes the larger value, 3, and the loop
    // counts add to 5.
    EXPECT_EQ(merged->timings().fullPipeline, 9);
    EXPECT_EQ(merged->timings().modelLoading, 3);
    EXPECT_EQ(merged->timings().totalDecodingLoops, 5);
    EXPECT_FALSE(merged->seekTime());

    t2.pipelineStart = 1;
    b->setTimings(t2);
    EXPECT_EQ(TranscriptionUtilities::mergeTranscriptionResults({a, b})->timings().fullPipeline, 6);

    auto empty = TranscriptionUtilities::mergeTranscriptionResults({});
    EXPECT_EQ(empty->text(), "");
    EXPECT_EQ(empty->language(), "en");
    // Merging nothing gives zero timings, unlike the 0.001 s default.
    EXPECT_EQ(empty->timings().pipelineStart, 0);
    EXPECT_EQ(empty->timings().inputAudioSeconds, 0);

    WordTiming w1{" Hello,", {1}, 0, 1, 1}, w2{"hello", {2}, 5, 6, 1}, w3{" well-known", {3}, 1, 2, 1},
        w4{"well known", {4}, 6, 7, 1}, w5{" x", {5}, 7, 8, 1};
    auto prefix = TranscriptionUtilities::findLongestCommonPrefix({w1, w3}, {w2, w4, w5});
    // Words are compared normalised, so " Hello," matches "hello" and " well-known" matches "well
    // known"; the prefix returned is made of the second list's words.
    EXPECT_EQ(prefix, (std::vector<WordTiming>{w2, w4}));
    EXPECT_EQ(TranscriptionUtilities::findLongestDifferentSuffix({w1, w3}, {w2, w4, w5}), (std::vector<WordTiming>{w5}));
    // Text is lower-cased, hyphens become spaces, punctuation and apostrophes are dropped and runs
    // of spaces collapse.
    EXPECT_EQ(normalized("Hello-World,  it's  OK!"), "hello world its ok");
    EXPECT_EQ(trimmingSpecialTokenCharacters("<|endoftext|>"), "endoftext");
    // Only a string framed by both markers is trimmed.
    EXPECT_EQ(trimmingSpecialTokenCharacters("a|b"), "a|b");

    auto s = segment(0, 1.5f, 3.25f, " text");
    EXPECT_EQ(TranscriptionUtilities::formatSegments({s}, true)[0], "[1.50 --> 3.25]  text");
    auto moved = TranscriptionUtilities::updateSegmentTimings(s, 30);
    // A 30 s shift gives a seek of 30 × 16000 = 480000 samples and moves the start from 1.5 to
    // 31.5 s.
    EXPECT_EQ(moved.seek, 480000);
    EXPECT_EQ(moved.start, 31.5f);
    // Matching goes by start time alone, so a different id, end and text still match, while a NaN
    // start never does.
    EXPECT_TRUE(containsSegment({s}, segment(9, 1.5f, 9, "other")));
    EXPECT_FALSE(containsSegment({s}, segment(9, NAN, 9, "other")));
}

TEST(WhisperErrorTest, MessageEqualityAndLoggedDescription) {
    auto e = WhisperError::transcriptionFailed("Audio samples are nil");
    EXPECT_STREQ(e.what(), "Audio samples are nil");
    CapturedLog log;
    EXPECT_EQ(e.description(), "Audio samples are nil");
    EXPECT_EQ(e.description(), "Audio samples are nil");
    // Each call to description logs the message, so two calls give two entries.
    EXPECT_EQ(log.count("Audio samples are nil"), 2u);
    EXPECT_FALSE(WhisperError::tokenizerUnavailable("x") == WhisperError::modelsUnavailable("x"));
    // Errors are equal only when both their kind and their message match.
    EXPECT_FALSE(WhisperError::decodingFailed("a") == WhisperError::decodingFailed("b"));
    EXPECT_TRUE(WhisperError::decodingFailed("a") == WhisperError::decodingFailed("a"));
}
