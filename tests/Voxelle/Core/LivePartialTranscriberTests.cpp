// The live partial transcriber: whole-buffer passes on a 0.25 s cadence once 4800 samples
// are there, each new text reported once, the final text, reset and cancel.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/Task.h"
#include "Voxelle/Core/LivePartialTranscriber.h"
#include "tests/Voxelle/Core/DictationTestSupport.h"

using namespace voxelle;
using namespace dictationtest;
using namespace std::chrono_literals;

namespace {

// The transcriber runs passes every 250 ms on a manual clock and the test main queue; the engine
// answers "n=<count>", so each reported text names how many samples that pass covered.
class LiveTranscriber : public ::testing::Test {
protected:
    platform::ManualClock clock;
    platform::TestMainQueue main;
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>(clock);
    std::unique_ptr<ChunkedBatchTranscriber> transcriber =
        std::make_unique<ChunkedBatchTranscriber>(engine, 250ms, main, clock);
    std::vector<std::string> partials;
    // Holds the test's operations; TearDown destroys it before the transcriber and then drains the
    // queue.
    std::unique_ptr<platform::TaskScope> operations = std::make_unique<platform::TaskScope>(main);

    void SetUp() override {
        engine->answerFor = [](const Samples& s) { return "n=" + std::to_string(s.size()); };
    }
    void TearDown() override {
        operations.reset();
        transcriber.reset();
        main.drain();
    }
    void run(platform::Task<void> task) {
        operations->spawn(std::move(task));
        main.drain();
    }
    void start() {
        run(transcriber->start([this](const std::string& text) { partials.push_back(text); }));
    }
    void append(std::size_t count) { run(transcriber->append(silence(count))); }
    // Moving the clock and then draining runs every timer that came due.
    void advance(platform::Duration d) {
        clock.advance(d);
        main.drain();
    }
    // The final text; nullopt while finish() is still waiting.
    std::shared_ptr<std::optional<std::string>> finish() {
        // Shared so the completion can write the text after finish() returns; it stays nullopt
        // while the finish is still waiting for a pass.
        auto result = std::make_shared<std::optional<std::string>>();
        operations->spawn(transcriber->finish(), [result](platform::Outcome<std::string> o) { *result = std::move(o).get(); });
        main.drain();
        return result;
    }
};

TEST_F(LiveTranscriber, PassesRunOnTheCadenceWhenTheBufferGrew) {
    start();
    EXPECT_EQ(engine->prepareCalls, 1);
    EXPECT_TRUE(transcriber->isPumping());
    // 4799 samples are one short of the 4800 needed before any pass is tried.
    append(4799);
    advance(1s);
    EXPECT_TRUE(engine->transcribed.empty()) << "below 4800 samples nothing is tried";
    append(1);
    // Trace: after 1 s with nothing run, 249 ms more brings no pass and the next 1 ms starts one
    // over all 4800 samples.
    advance(249ms);
    EXPECT_TRUE(engine->transcribed.empty());
    advance(1ms);
    ASSERT_EQ(engine->transcribed.size(), 1u);
    EXPECT_EQ(engine->transcribed[0].size(), 4800u);
    EXPECT_EQ(partials, (std::vector<std::string>{"n=4800"}));
    advance(1s);
    // With no new samples since the last pass, ticks do not call the engine again.
    EXPECT_EQ(engine->transcribed.size(), 1u) << "no pass without new samples";
    append(200);
    advance(250ms);
    EXPECT_EQ(partials, (std::vector<std::string>{"n=4800", "n=5000"}));
}

TEST_F(LiveTranscriber, TheSameTextIsReportedOnce) {
    engine->answerFor = [](const Samples&) { return std::string("same words"); };
    start();
    append(5000);
    advance(250ms);
    append(5000);
    advance(250ms);
    EXPECT_EQ(engine->transcribed.size(), 2u);
    // Both passes run, but the unchanged text is reported only once.
    EXPECT_EQ(partials, (std::vector<std::string>{"same words"}));
}

TEST_F(LiveTranscriber, ALongPassDelaysTheNextOne) {
    engine->transcribeDelay = 1s;
    start();
    append(8000);
    // Trace: pass 1 runs from 0.25 s to 1.25 s; the next pass is due 0.25 s after its end, at 1.5
    // s, and covers all 16000 samples.
    advance(250ms);  // pass 1 starts at 0.25 s and ends at 1.25 s
    append(8000);
    advance(1s);
    EXPECT_EQ(engine->transcribed.size(), 1u);
    advance(249ms);
    EXPECT_EQ(engine->transcribed.size(), 1u);
    advance(1ms);  // 0.25 s after the end of pass 1
    EXPECT_EQ(engine->transcribed.size(), 2u);
    EXPECT_EQ(engine->transcribed[1].size(), 16000u);
}

TEST_F(LiveTranscriber, FinishUsesTheLastPassWhenNothingGrew) {
    start();
    append(6000);
    advance(250ms);
    auto text = finish();
    ASSERT_TRUE(text->has_value());
    EXPECT_EQ(**text, "n=6000");
    // Nothing arrived since the last pass, so finish reuses its text, calls the engine no more and
    // stops the pump.
    EXPECT_EQ(engine->transcribed.size(), 1u);
    EXPECT_FALSE(transcriber->isPumping());
}

TEST_F(LiveTranscriber, FinishTranscribesWhatArrivedSinceTheLastPass) {
    start();
    append(6000);
    advance(250ms);
    append(3000);
    auto text = finish();
    ASSERT_TRUE(text->has_value());
    // The 3000 new samples trigger a pass over all 9000 samples; its text is returned but not
    // reported as a partial.
    EXPECT_EQ(**text, "n=9000");
    EXPECT_EQ(partials, (std::vector<std::string>{"n=6000"})) << "the final text is not a partial";
}

TEST_F(LiveTranscriber, ShortUtteranceFinishesEmptyWithoutTheEngine) {
    start();
    append(4000);
    auto text = finish();
    ASSERT_TRUE(text->has_value());
    // Below 4800 samples finish answers "" without calling the engine.
    EXPECT_EQ(**text, "");
    EXPECT_TRUE(engine->transcribed.empty());
}

TEST_F(LiveTranscriber, FinishWaitsForAPassStillAtTheEngine) {
    engine->transcribeDelay = 1s;
    start();
    append(8000);
    advance(250ms);  // a pass over all 8000 samples is at the engine
    auto text = finish();
    advance(1s);
    ASSERT_TRUE(text->has_value());
    // finish waits for the pass already at the engine and returns its text, not an older partial.
    EXPECT_EQ(**text, "n=8000") << "the whole utterance's text, not the older partial";
    EXPECT_EQ(engine->transcribed.size(), 1u);
    EXPECT_EQ(engine->transcriptionsCancelled, 0) << "finishing lets the pass at the engine run to its end";
    EXPECT_TRUE(partials.empty()) << "nothing is reported after finish";
}

TEST_F(LiveTranscriber, FailedFinalTranscriptionGivesTheLatestPartial) {
    start();
    append(6000);
    advance(250ms);
    append(6000);
    engine->transcribeFailure = "engine fell over";
    auto text = finish();
    ASSERT_TRUE(text->has_value());
    // The pass over 12000 samples fails, so finish falls back to the latest partial, "n=6000".
    EXPECT_EQ(**text, "n=6000");
}

TEST_F(LiveTranscriber, AFailedLengthIsNotTriedAgain) {
    engine->transcribeFailure = "busy";
    start();
    append(6000);
    advance(250ms);
    advance(1s);
    // The failed 6000-sample length is not retried on later ticks; 10 more samples make a new
    // length that succeeds as "n=6010".
    EXPECT_EQ(engine->transcribed.size(), 1u);
    EXPECT_TRUE(partials.empty());
    engine->transcribeFailure.reset();
    append(10);
    advance(250ms);
    EXPECT_EQ(partials, (std::vector<std::string>{"n=6010"}));
}

TEST_F(LiveTranscriber, ResetStartsANewParagraph) {
    start();
    append(6000);
    advance(250ms);
    run(transcriber->reset());
    // Reset empties the buffer, so the 4800 threshold counts again from zero: 4000 stays silent,
    // 4000 + 800 makes the "n=4800" pass.
    EXPECT_EQ(transcriber->bufferedSamples(), 0u);
    append(4000);
    advance(1s);
    EXPECT_EQ(partials, (std::vector<std::string>{"n=6000"}));
    append(800);
    advance(250ms);
    EXPECT_EQ(partials, (std::vector<std::string>{"n=6000", "n=4800"}));
}

TEST_F(LiveTranscriber, CancelledPassReportsNothing) {
    engine->transcribeDelay = 1s;
    start();
    append(8000);
    advance(250ms);
    run(transcriber->cancel());
    EXPECT_EQ(transcriber->bufferedSamples(), 0u);
    // Cancel stops the pass at the engine and clears the buffer; its result is never reported,
    // even after 2 s.
    EXPECT_EQ(engine->transcriptionsCancelled, 1) << "the pass at the engine is stopped";
    advance(2s);
    EXPECT_TRUE(partials.empty());
    EXPECT_EQ(engine->transcribed.size(), 1u);
}

TEST_F(LiveTranscriber, PrepareFailurePropagatesAndStartsNothing) {
    engine->prepareFailure = "no models";
    std::optional<std::string> error;
    operations->spawn(transcriber->start([](const std::string&) {}), [&](platform::Outcome<void> o) {
        try {
            o.get();
        } catch (const std::exception& e) {
            // The prepare failure's message reaches the spawn callback through o.get(), and the
            // pump never starts.
            error = e.what();
        }
    });
    main.drain();
    EXPECT_EQ(error, "no models");
    EXPECT_FALSE(transcriber->isPumping());
}

}  // namespace
