// The transcription task over scripted stages: windows, seek clips, temperature
// fallback, language detection, cancellation, hooks, progress and the result.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Tessaro/Core/TranscribeTask.h"
#include "Tessaro/Transcription/WhisperError.h"
#include "tests/Tessaro/Capture.h"
#include "tests/Tessaro/DecoderRig.h"
#include "tests/Tessaro/ScriptedStages.h"

using namespace tessaro;
using namespace tessarotest;

namespace {


// Builds a result that passes the default checks: average -0.1 is above -1.0, the no-speech
// probability is 0 and the compression ratio of 1 is below 2.4.
DecodingResult decoded(std::vector<int> tokens, std::string language = "en") {
    DecodingResult r;
    r.tokens = std::move(tokens);
    for (int t : r.tokens) r.tokenLogProbs.push_back({{t, -0.1f}});
    r.avgLogProb = -0.1f;
    r.noSpeechProb = 0.0f;
    r.compressionRatio = 1.0f;
    r.language = std::move(language);
    return r;
}

// Same tokens as `decoded`, but flagged as needing a fallback. It echoes the try's temperature so
// tests can see which try produced the result.
DecodingResult failing(std::vector<int> tokens, float temperature) {
    auto r = decoded(std::move(tokens));
    r.temperature = temperature;
    r.fallback = DecodingFallback{true, "compressionRatioThreshold"};
    return r;
}

struct TaskFixture : ::testing::Test {
    testsupport::TempHome home;
    std::shared_ptr<WhisperTokenizerWrapper> tokenizer = testTokenizer(home.path() / "tok");
    std::shared_ptr<PassingFeatures> features = std::make_shared<PassingFeatures>();
    std::shared_ptr<PassingEncoder> encoder = std::make_shared<PassingEncoder>();
    std::shared_ptr<ScriptedDecoder> decoder = std::make_shared<ScriptedDecoder>();

    TaskFixture() {
        decoder->setTokenizer(tokenizer);
        // Every window: one segment " Hello" over its first two seconds.
        decoder->script = [](float, float) { return decoded({T(0), HELLO, T(2), EOT}); };
    }
    template <class Task = TranscribeTask>
    std::unique_ptr<Task> task() {
        // The template lets tests build TranscribeTask subclasses with the same arguments: default
        // timings, two null pointers and the fixture's stages.
        return std::make_unique<Task>(TranscriptionTimings{}, nullptr, nullptr, encoder, features,
                                      std::make_shared<SegmentSeeker>(), decoder, tokenizer);
    }
    // Window starts in seconds of every decoder call so far; the decoder is shared, so this spans
    // every task a test runs.
    std::vector<float> starts() const {
        std::vector<float> s;
        for (const auto& c : decoder->calls()) s.push_back(c.windowStart);
        return s;
    }
};

}  // namespace

TEST_F(TaskFixture, WindowsWalkTheAudioAndCollectSegments) {
    auto t = task();
    std::vector<std::size_t> reported;
    t->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& s) { reported.push_back(s.size()); });
    std::vector<std::int64_t> windowIds;
    // Reports progress with windowId 99 from inside each decode; the caller receives 0, 1 and 2,
    // so the task puts its own window count in first.
    decoder->duringDecode = [&](const ProgressCallback& cb) {
        TranscriptionProgress p;
        p.windowId = 99;
        cb(p);
    };
    ProgressCallback callback = [&](const TranscriptionProgress& p) -> std::optional<bool> {
        windowIds.push_back(p.windowId);
        return std::nullopt;
    };
    // 1200000 samples is 75 s at 16 kHz, giving windows at 0, 30 and 60 s.
    auto result = t->run(timeRamp(1200000), std::nullopt, callback);
    EXPECT_EQ(starts(), (std::vector<float>{0.0f, 30.0f, 60.0f}));
    EXPECT_EQ(windowIds, (std::vector<std::int64_t>{0, 1, 2}));
    // The discovery callback fires once per window, with that window's single segment.
    EXPECT_EQ(reported, (std::vector<std::size_t>{1, 1, 1}));
    auto segments = result->segments();
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_FLOAT_EQ(segments[1].start, 30.0f);
    // The third window starts at 60 s and its segment ends at T(2), so 60 + 2 = 62.
    EXPECT_FLOAT_EQ(segments[2].end, 62.0f);
    EXPECT_EQ(segments[2].id, 2);
    EXPECT_EQ(result->text(), "Hello Hello Hello");
    EXPECT_EQ(result->language(), "en");
    EXPECT_FALSE(result->seekTime());
    auto timings = result->timings();
    EXPECT_EQ(timings.totalDecodingWindows, 3);
    EXPECT_EQ(timings.totalEncodingRuns, 3);
    EXPECT_DOUBLE_EQ(timings.inputAudioSeconds, 75.0);
    // Progress is counted in samples: all 1200000 are completed.
    EXPECT_EQ(t->progress()->completedUnitCount(), 1200000);
    EXPECT_TRUE(t->progress()->isFinished());
}

TEST_F(TaskFixture, ShortAudioHasNoWindow) {
    auto t = task();
    // One second of audio opens no window, and the language still defaults to "en".
    auto result = t->run(timeRamp(16000));
    EXPECT_TRUE(decoder->calls().empty());
    EXPECT_TRUE(result->segments().empty());
    EXPECT_EQ(result->text(), "");
    EXPECT_EQ(result->language(), "en");
    EXPECT_EQ(t->progress()->totalUnitCount(), 16000);
    EXPECT_EQ(t->progress()->completedUnitCount(), 16000);
    // 30.5 s: after one window reaching its end, no second one.
    decoder->script = [](float, float) { return decoded({T(0), HELLO, T(30), EOT}); };
    // 488000 samples is 30.5 s.
    task()->run(timeRamp(488000));
    EXPECT_EQ(decoder->calls().size(), 1u);
}

TEST_F(TaskFixture, ClipTimestampsMaxWindowSeekAndClipTime) {
    DecodingOptions o;
    // The clip runs from 5 to 10 s of 20 s of audio (320000 samples).
    o.clipTimestamps = {5.0f, 10.0f};
    decoder->script = [](float, float) { return decoded({T(0), HELLO, T(1), T(1), WORLD, T(2), EOT}); };
    auto result = task()->run(timeRamp(320000), o);
    auto s = starts();
    ASSERT_FALSE(s.empty());
    for (float start : s) {
        EXPECT_GE(start, 5.0f);
        EXPECT_LT(start, 9.0f);
    }
    // Reported as 15 s, which is neither the 20 s of audio nor the 5 s clip.
    EXPECT_DOUBLE_EQ(result->timings().inputAudioSeconds, 15.0);
    // Segments may run up to 2 s past the clip's end, since each decode here yields segments up to
    // T(2).
    for (const auto& seg : result->segments()) EXPECT_LE(seg.end, 10.0f + 2.0f);

    DecodingOptions capped;
    // 16000 samples caps each move at one second, so over 4 s of audio the windows start at 0, 1
    // and 2 s.
    capped.maxWindowSeek = 16000;
    auto before = decoder->calls().size();
    decoder->script = [](float, float) { return decoded({T(0), HELLO, T(2), EOT}); };
    task()->run(timeRamp(64000), capped);
    auto after = starts();
    // Calls from the earlier run are sliced off, because the decoder is shared.
    EXPECT_EQ(std::vector<float>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
              (std::vector<float>{0.0f, 1.0f, 2.0f}));

    DecodingOptions clip;
    clip.windowClipTime = 0.0f;
    // No clip time and a 2 s cap over 4 s of audio give exactly two windows.
    clip.maxWindowSeek = 32000;
    before = decoder->calls().size();
    task()->run(timeRamp(64000), clip);
    EXPECT_EQ(decoder->calls().size() - before, 2u);
}

TEST_F(TaskFixture, ASeekThatDoesNotAdvanceMovesOnByTheWindow) {
    // The only pair is at 0.00 and the text after it is unfinished: the seek point
    // stays at the window's start.
    decoder->script = [](float, float) { return decoded({T(0), T(0), HELLO}); };
    CapturedLog log(keelward::Logging::LogLevel::info);
    // 1000000 samples is 62.5 s; each stuck window moves on by a full 30 s and logs the notice.
    auto result = task()->run(timeRamp(1000000));
    EXPECT_EQ(starts(), (std::vector<float>{0.0f, 30.0f, 60.0f}));
    EXPECT_TRUE(log.contains("Seek did not advance past 0"));
}

TEST_F(TaskFixture, InputsAtTheLimitsAreRefusedOrHarmless) {
    DecodingOptions nan;
    // A NaN clip time, like one of 1e30 below, is refused with an error before any result is
    // returned.
    nan.windowClipTime = std::nanf("");
    EXPECT_THROW(task()->run(timeRamp(480000), nan), WhisperError);
    DecodingOptions huge;
    huge.windowClipTime = 1e30f;
    EXPECT_THROW(task()->run(timeRamp(480000), huge), WhisperError);

    // A cap that would overflow caps nothing; a negative one still moves on.
    DecodingOptions wide;
    wide.maxWindowSeek = std::numeric_limits<std::int64_t>::max();
    // 960000 samples is 60 s: two windows with one segment each, whatever the cap.
    EXPECT_EQ(task()->run(timeRamp(960000), wide)->segments().size(), 2u);
    DecodingOptions backwards;
    backwards.maxWindowSeek = -5;
    EXPECT_EQ(task()->run(timeRamp(960000), backwards)->segments().size(), 2u);

    // A clip starting past the audio decodes nothing.
    DecodingOptions late;
    // Starts at 40 s, while the audio is only 20 s long.
    late.clipTimestamps = {40.0f};
    auto calls = decoder->calls().size();
    EXPECT_TRUE(task()->run(timeRamp(320000), late)->segments().empty());
    EXPECT_EQ(decoder->calls().size(), calls);
}

TEST_F(TaskFixture, SixFailingTriesReturnTheSixth) {
    // Every try asks for a fallback and carries its temperature, so the task has to exhaust the
    // whole list.
    decoder->script = [](float, float temperature) { return failing({T(0), HELLO, T(2), EOT}, temperature); };
    CapturedLog log(keelward::Logging::LogLevel::debug);
    auto t = task();
    auto result = t->run(timeRamp(480000));
    auto calls = decoder->calls();
    ASSERT_EQ(calls.size(), 6u);
    // The defaults, start 0 and step 0.2 with five fallbacks, give six values rounded through half
    // precision; for example 0.6 becomes 0.5996094.
    const float expected[] = {0.0f, 0.19995117f, 0.39990234f, 0.5996094f, 0.7998047f, 1.0f};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(calls[i].temperature, expected[i]) << i;
        EXPECT_EQ(calls[i].maskedFrom, 1u) << "decoder inputs reset after each failed try";
    }
    // The log prints the half-precision values shortened, so 0.5996094 appears as 0.5996.
    EXPECT_TRUE(log.contains("Decoding with temperatures [0.0, 0.2, 0.4, 0.5996, 0.8, 1.0]"));
    for (int n = 1; n <= 6; ++n)
        EXPECT_TRUE(log.contains("Fallback #" + std::to_string(n) + " (compressionRatioThreshold)"));
    // Six tries each log a fallback line, but only five count as fallbacks, since the sixth result
    // is kept.
    EXPECT_EQ(result->timings().totalDecodingFallbacks, 5);
    // The kept segment carries the last try's temperature.
    EXPECT_EQ(result->segments().at(0).temperature, 1.0f);

    DecodingOptions once;
    // Zero fallbacks means one try, so the shared call count goes from 6 to 7.
    once.temperatureFallbackCount = 0;
    log.clear();
    task()->run(timeRamp(480000), once);
    EXPECT_EQ(decoder->calls().size(), 7u);
    EXPECT_TRUE(log.contains("Fallback #1 "));
    EXPECT_FALSE(log.contains("Fallback #2"));

    // A negative fallback count is refused with an error.
    once.temperatureFallbackCount = -1;
    EXPECT_THROW(task()->run(timeRamp(480000), once), WhisperError);
}

TEST_F(TaskFixture, ASucceedingFirstTryIsTheOnlyOne) {
    auto result = task()->run(timeRamp(480000));
    EXPECT_EQ(decoder->calls().size(), 1u);
    EXPECT_EQ(result->timings().totalDecodingFallbacks, 0);
}

TEST_F(TaskFixture, LanguageDetectionPerTry) {
    decoder->multilingual = true;
    DecodingOptions o;
    o.detectLanguage = true;
    int tries = 0;
    // Detection always answers "de"; the first try fails and the second succeeds, so detection
    // runs once per try.
    decoder->detect = [&](float) -> std::optional<std::string> { return "de"; };
    decoder->script = [&](float, float t) {
        return ++tries < 2 ? failing({T(0), HELLO, T(2), EOT}, t) : decoded({T(0), HELLO, T(2), EOT}, "xx");
    };
    auto result = task()->run(timeRamp(480000), o);
    EXPECT_EQ(decoder->detectCalls(), 2);
    for (const auto& c : decoder->calls()) {
        EXPECT_EQ(c.language, "de");
        ASSERT_GE(c.prompt.size(), 2u);
        // The language token follows the first prompt token in every try's prompt.
        EXPECT_EQ(c.prompt[1], DE);
    }
    // The detected "de" wins over the "xx" the decoder itself reports.
    EXPECT_EQ(result->language(), "de");
    EXPECT_DOUBLE_EQ(result->timings().decodingSampling, 4.0);

    // A failed detection: no language in the try, the result's language fills in.
    decoder->detect = [](float) -> std::optional<std::string> { return std::nullopt; };
    decoder->script = [](float, float) { return decoded({T(0), HELLO, T(2), EOT}, "ja"); };
    auto failed = task()->run(timeRamp(480000), o);
    // A failed detection leaves the call's language empty.
    EXPECT_FALSE(decoder->calls().back().language);
    EXPECT_EQ(failed->language(), "ja");

    // A given language: no detection.
    o.language = "en";
    auto count = decoder->detectCalls();
    task()->run(timeRamp(480000), o);
    EXPECT_EQ(decoder->detectCalls(), count);
}

namespace {

// windowPreprocess requests the stop before any feature extraction, so the mel stage is never
// reached. windowPostProcess counts calls and overwrites each segment's text.
struct StoppingTask : TranscribeTask {
    using TranscribeTask::TranscribeTask;
    std::stop_source* stop = nullptr;
    int postProcessed = 0;
    void windowPreprocess(const platform::ml::MultiArray&, std::int64_t, std::int64_t) override {
        if (stop) stop->request_stop();
    }
    std::vector<TranscriptionSegment> windowPostProcess(std::int64_t, std::int64_t,
                                                        std::vector<TranscriptionSegment> segments) override {
        ++postProcessed;
        for (auto& s : segments) s.text = "changed";
        return segments;
    }
};

// Requests the stop only after producing features, so cancellation has to be noticed between the
// mel and encoder stages.
struct StoppingFeatures : PassingFeatures {
    std::stop_source* stop = nullptr;
    std::optional<platform::ml::MultiArray> logMelSpectrogram(const platform::ml::MultiArray& audio,
                                                              std::stop_token token) override {
        auto out = PassingFeatures::logMelSpectrogram(audio, token);
        if (stop) stop->request_stop();
        return out;
    }
};

// Requests the stop after encoding, so cancellation has to be noticed before decoding starts.
struct StoppingEncoder : PassingEncoder {
    std::stop_source* stop = nullptr;
    std::optional<platform::ml::MultiArray> encodeFeatures(const platform::ml::MultiArray& f,
                                                           std::stop_token token) override {
        auto out = PassingEncoder::encodeFeatures(f, token);
        if (stop) stop->request_stop();
        return out;
    }
};

}  // namespace

TEST_F(TaskFixture, CancellationAtEachCheck) {
    {
        std::stop_source stop;
        auto t = task<StoppingTask>();
        t->stop = &stop;
        EXPECT_THROW(t->run(timeRamp(480000), std::nullopt, {}, stop.get_token()), CancellationError);
        EXPECT_EQ(features->calls, 0);
    }
    {
        std::stop_source stop;
        auto f = std::make_shared<StoppingFeatures>();
        f->stop = &stop;
        // Replaced before `task()` builds the task, so the new task uses the stopping stage.
        features = f;
        EXPECT_THROW(task()->run(timeRamp(480000), std::nullopt, {}, stop.get_token()), CancellationError);
        EXPECT_EQ(f->calls, 1);
    }
    {
        std::stop_source stop;
        features = std::make_shared<PassingFeatures>();
        auto e = std::make_shared<StoppingEncoder>();
        e->stop = &stop;
        encoder = e;
        EXPECT_THROW(task()->run(timeRamp(480000), std::nullopt, {}, stop.get_token()), CancellationError);
    }
    // None of the three cancelled runs reached the decoder.
    EXPECT_TRUE(decoder->calls().empty());
}

TEST_F(TaskFixture, HooksAndStagesWithoutOutput) {
    auto t = task<StoppingTask>();
    // 60 s gives two windows, and each passes through the post-processing hook.
    auto result = t->run(timeRamp(960000));
    EXPECT_EQ(t->postProcessed, 2);
    EXPECT_EQ(result->segments().at(0).text, "changed");

    // The feature stage returns an empty optional, which the task turns into an error with this
    // message; the encoder case below works the same way.
    features->answerNone = true;
    try {
        task()->run(timeRamp(480000));
        FAIL();
    } catch (const WhisperError& e) {
        EXPECT_EQ(e.message(), "Mel output is nil");
    }
    features->answerNone = false;
    encoder->answerNone = true;
    try {
        task()->run(timeRamp(480000));
        FAIL();
    } catch (const WhisperError& e) {
        EXPECT_EQ(e.message(), "Encoder output is nil");
    }
    encoder->answerNone = false;
    // Clips past the audio: the window has no samples.
    DecodingOptions beyond;
    // The clip runs to 60 s, past the 30 s of audio. An end past the audio raises this error,
    // whereas a start past it, as tested earlier, decodes nothing.
    beyond.clipTimestamps = {0.0f, 60.0f};
    try {
        task()->run(timeRamp(480000), beyond);
        FAIL();
    } catch (const WhisperError& e) {
        EXPECT_EQ(e.message(), "Audio samples are nil");
    }
}

TEST_F(TaskFixture, SilentWindowsReportNothing) {
    // Windows starting before 1 s look silent: a high no-speech probability together with an
    // average below -1.
    decoder->script = [](float start, float) {
        auto r = decoded({T(0), HELLO, T(2), EOT});
        if (start < 1.0f) {
            r.noSpeechProb = 0.9f;
            r.avgLogProb = -2.0f;
        }
        return r;
    };
    auto t = task<StoppingTask>();
    int reports = 0;
    t->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>&) { ++reports; });
    auto result = t->run(timeRamp(960000));
    // The silent window still moves the seek on by a full window.
    EXPECT_EQ(starts(), (std::vector<float>{0.0f, 30.0f}));
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(t->postProcessed, 1);
    // The silent window is neither reported, post-processed nor counted, and the one kept segment
    // takes id 0.
    EXPECT_EQ(result->timings().totalDecodingWindows, 1);
    ASSERT_EQ(result->segments().size(), 1u);
    EXPECT_EQ(result->segments()[0].id, 0);
}

TEST_F(TaskFixture, TemperaturesInHalfPrecision) {
    DecodingOptions o;
    // The defaults give six temperatures.
    auto t = TranscribeTask::fallbackTemperatures(o);
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[3], 0.5996094f);
    o.temperature = 0.1f;
    o.temperatureIncrementOnFallback = 0.1f;
    o.temperatureFallbackCount = 2;
    // Two fallbacks give three temperatures, starting from 0.1 rounded through half precision.
    t = TranscribeTask::fallbackTemperatures(o);
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], platform::ml::Float16(0.1f).toFloat());
}

namespace {

// Segments as the test lists them, whatever the window; word timing hands them back.
struct ListedSeeker : SegmentSeeking {
    std::vector<TranscriptionSegment> segments;
    int wordCalls = 0;
    SeekPointAndSegments findSeekPointAndSegments(const DecodingResult&, const DecodingOptions&, std::int64_t,
                                                  std::int64_t currentSeek, std::int64_t, std::int64_t, int, int,
                                                  const WhisperTokenizer&) override {
        auto moved = segments;
        for (auto& s : moved) {
            s.start += static_cast<float>(currentSeek) / 16000.0f;
            s.end += static_cast<float>(currentSeek) / 16000.0f;
        }
        return {currentSeek, moved};
    }
    std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(
        const std::vector<TranscriptionSegment>& s, const platform::ml::MultiArray&, const WhisperTokenizer&,
        std::int64_t, std::int64_t, const std::string&, const std::string&, float, const DecodingOptions&,
        const TranscriptionTimings&) override {
        ++wordCalls;
        return s;
    }
};

}  // namespace

TEST_F(TaskFixture, WordTimedSegmentsWithoutLengthAreDroppedAndTheSeekFollowsTheRest) {
    auto seeker = std::make_shared<ListedSeeker>();
    TranscriptionSegment empty, spoken;
    // A zero-length segment, which word timing leaves out of the result.
    empty.start = empty.end = 1.0f;
    spoken.start = 2.0f;
    spoken.end = 5.0f;
    spoken.tokens = {HELLO};
    seeker->segments = {empty, spoken};
    decoder->script = [](float, float) {
        auto r = decoded({T(0), HELLO, T(2), EOT});
        // Each result carries a cache holding a 4×1500 half-precision array while word timestamps
        // are requested.
        r.cache = DecodingCache{std::nullopt, std::nullopt,
                                platform::ml::MultiArray({4, 1500}, platform::ml::MultiArrayDataType::float16)};
        return r;
    };
    DecodingOptions o;
    o.wordTimestamps = true;
    // Built directly so the task uses the listed seeker instead of the fixture's.
    TranscribeTask t(TranscriptionTimings{}, nullptr, nullptr, encoder, features, seeker, decoder, tokenizer);
    // 168000 samples is 10.5 s. The seek follows the spoken segment's end at 5 s, so the second
    // window starts at 5 s and its segment at 5 + 2 = 7 s.
    auto result = t.run(timeRamp(168000), o);
    EXPECT_EQ(starts(), (std::vector<float>{0.0f, 5.0f}));
    ASSERT_EQ(result->segments().size(), 2u);
    EXPECT_FLOAT_EQ(result->segments()[1].start, 7.0f);
    EXPECT_EQ(seeker->wordCalls, 2);
    EXPECT_EQ(result->timings().totalTimestampAlignmentRuns, 2);
}

TEST_F(TaskFixture, WithoutACallerCallbackTheWindowCallbackAnswersNothing) {
    int asked = 0;
    // Even without a caller callback the decoder gets a non-empty callback, and it answers with an
    // empty optional.
    decoder->duringDecode = [&](const ProgressCallback& cb) {
        ASSERT_TRUE(cb);
        EXPECT_FALSE(cb(TranscriptionProgress{}).has_value());
        ++asked;
    };
    task()->run(timeRamp(480000));
    EXPECT_EQ(asked, 1);
}
