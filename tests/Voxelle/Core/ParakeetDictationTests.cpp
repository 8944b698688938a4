// Dictations over the real Parakeet engine and recogniser, with substitute models written
// into the model folder of a temporary home: the standard road (the engine is loaded
// from disk while the recording runs) and the live preview (partials from the live
// transcriber's whole-buffer passes).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/Task.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Sonorin/ASR/Offline/AsrManager.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "Voxelle/Core/DictationController.h"
#include "Voxelle/Core/LivePartialTranscriber.h"
#include "Voxelle/Core/ParakeetEngine.h"
#include "Voxelle/Text/CleanupStore.h"
#include "tests/Support/SubstituteParakeet.h"
#include "tests/Support/TempHome.h"
#include "tests/Voxelle/Core/DictationTestSupport.h"
#include "tests/Voxelle/Core/PredictionCounter.h"

using namespace voxelle;
using namespace dictationtest;
using namespace std::chrono_literals;
using testsupport::SubstituteParakeet;

namespace {

// Each test gets a fresh temporary home, manual clock, main queue and in-memory defaults and
// store, so no state carries between tests.
class ParakeetDictation : public ::testing::Test {
public:
    testsupport::TempHome home;
    std::shared_ptr<platform::MemoryLogSink> logs = std::make_shared<platform::MemoryLogSink>();
    // Taken when the fixture is built, before SetUp installs the memory sink, so TearDown can put
    // the old sink back.
    std::shared_ptr<platform::LogSink> previousLogs = platform::logSink();
    SubstituteParakeet models{"RoadTest"};
    platform::ManualClock clock;
    platform::TestMainQueue main;
    platform::MemoryDefaults defaults;
    std::shared_ptr<ObjectStore> store = ObjectStore::inMemory();
    std::shared_ptr<ParakeetEngine> engine;
    std::shared_ptr<ScriptedRecorder> recorder = std::make_shared<ScriptedRecorder>(main);
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(clock);
    std::shared_ptr<ChunkedBatchTranscriber> live;
    EventLog log;
    std::unique_ptr<DictationController> controller;
    // Every controller call runs in this scope, so TearDown can cancel whatever is still in flight
    // by resetting it first.
    std::unique_ptr<platform::TaskScope> operations = std::make_unique<platform::TaskScope>(main);

    void SetUp() override {
        platform::setLogSink(logs);
        sonorin::DownloadUtils::setEnforceOffline(true);  // nothing here may reach a network
        // Token ids 5, 6 and 7 stand for the pieces the tests expect back: "hello", "world" and
        // "period".
        models.write({{5, "\u2581hello"}, {6, "\u2581world"}, {7, "\u2581period"}});
        engine = std::make_shared<ParakeetEngine>(std::make_shared<sonorin::AsrManager>(), SubstituteParakeet::folder(),
                                                  clock);
        // The live transcriber makes its whole-buffer passes at 250 ms on the manual clock, which
        // the live test drives by advancing that much.
        live = std::make_shared<ChunkedBatchTranscriber>(engine, 250ms, main, clock);

        DictationController::Collaborators c;
        c.recorder = recorder;
        c.sink = sink;
        // The engine and the on-disk check are read through the fixture at call time, so a test
        // that deletes the model folder is seen by the controller.
        c.engineProvider = [this] { return engine; };
        c.modelsOnDisk = [this] { return engine->modelsOnDisk(); };
        c.liveTranscriber = live;
        c.onEvent = log.receiver();
        controller = cleaningController(std::move(c), main, clock, defaults, store);
    }
    // Cancelling pending operations first stops tasks that still use the controller, transcriber
    // and engine; the drain lets that cancelled work finish on the queue before the engine goes,
    // and the offline switch and log sink are restored last.
    void TearDown() override {
        operations.reset();
        controller.reset();
        live.reset();
        main.drain();
        engine.reset();
        sonorin::DownloadUtils::setEnforceOffline(false);
        platform::setLogSink(previousLogs);
    }

    // Spawning then draining runs the task as far as it gets without the clock moving.
    void run(platform::Task<void> task) {
        operations->spawn(std::move(task));
        main.drain();
    }
    // Returns false when the condition is not met within the 30 s limit, so an ASSERT on it fails
    // instead of hanging.
    bool waitFor(const std::function<bool()>& done) { return main.runUntil(done, std::chrono::seconds(30)); }
    bool lastEventIs(const std::string& description) {
        // Looks only at the newest event, and is false when there are none.
        return !log.events.empty() && log.events.back().second.description() == description;
    }
};

TEST_F(ParakeetDictation, StandardDictationLoadsTheModelsFromDiskAndInsertsTheText) {
    ASSERT_TRUE(engine->modelsOnDisk());
    run(controller->beginRecording(RecordingMode::pushToTalk, DictationMode::standard));
    ASSERT_TRUE(waitFor([&] { return recorder->recording; })) << "models on disk: the recording starts while they load";
    recorder->deliver(SubstituteParakeet::recording({5, 6, 7}, 13));

    run(controller->endRecordingAndInsert());
    clock.advance(300ms);
    ASSERT_TRUE(waitFor([&] { return controller->state().isIdle(); }));
    // Raw tokens hello, world, period come out of the cleaning controller as "Hello world.",
    // capitalised and with the spoken period as punctuation.
    EXPECT_EQ(sink->texts, (std::vector<std::string>{"Hello world."}));
    EXPECT_EQ(log.descriptions(), (std::vector<std::string>{"stateChanged(recording(pushToTalk))",
                                                            "stateChanged(transcribing)", "stateChanged(inserting)",
                                                            "transcript(Hello world., pasted, raw: hello world period)",
                                                            "stateChanged(idle)"}));
    EXPECT_EQ(models.loads(), 4) << "one load, shared by the background preparation and the end";
}

TEST_F(ParakeetDictation, MissingModelsAreReportedBeforeRecording) {
    // With the folder gone, the failure is the only event and the recorder is never called.
    std::filesystem::remove_all(engine->modelFolder());  // the engine's model folder holds nothing
    run(controller->beginRecording(RecordingMode::pushToTalk, DictationMode::standard));
    ASSERT_TRUE(waitFor([&] { return !log.events.empty(); }));
    EXPECT_EQ(log.descriptions(),
              (std::vector<std::string>{"failed(Download the speech model first — open Audio Debug from the menu.)"}));
    EXPECT_TRUE(recorder->calls.empty());
}

TEST_F(ParakeetDictation, LivePreviewShowsTheRecognisersPartials) {
    run(controller->beginRecording(RecordingMode::handsFree, DictationMode::livePreview));
    ASSERT_TRUE(waitFor([&] { return recorder->hasHandler(); })) << "the live transcriber prepares the engine first";
    ASSERT_EQ(controller->activeDictationMode(), DictationMode::livePreview);

    recorder->deliver(SubstituteParakeet::recording({5}, 4));  // 5120 samples: one pass
    main.drain();
    // Advancing 250 ms brings the next pass over everything buffered so far.
    clock.advance(250ms);
    ASSERT_TRUE(waitFor([&] { return lastEventIs("partialTranscript(Hello)"); }));

    // The buffer grows; the next pass transcribes all of it.
    recorder->deliver(SubstituteParakeet::recording({0, 6}, 4));
    main.drain();
    clock.advance(250ms);
    // The partial grows to both words because the pass reads the whole buffer, not only the new
    // audio.
    ASSERT_TRUE(waitFor([&] { return lastEventIs("partialTranscript(Hello world)"); }));

    run(controller->endRecordingAndInsert());
    clock.advance(300ms);
    ASSERT_TRUE(waitFor([&] { return controller->state().isIdle(); }));
    // No period token was delivered, so the inserted text has no full stop.
    EXPECT_EQ(sink->texts, (std::vector<std::string>{"Hello world"}));
}

}  // namespace

namespace {

TEST_F(ParakeetDictation, ACancelledTranscriptionStopsAtTheRecognisersNextModelCall) {
    // Counts predictions of the substitute joint model, so any decoding step after the cancel
    // shows up.
    const auto joints = countPredictions("RoadTestJoint");
    run(controller->beginRecording(RecordingMode::pushToTalk, DictationMode::standard));
    ASSERT_TRUE(waitFor([&] { return recorder->recording; }));
    // The recording's warm-up inference runs first and is left to finish.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& m : logs->messages("Transcription"))
            if (m == "warm-up inference complete") return true;
        return false;
    }));
    recorder->deliver(SubstituteParakeet::recording({5, 6, 7}, 13));
    // Reset once the warm-up has finished, so joint calls it made are not counted against the
    // cancelled transcription.
    joints->store(0);

    // The task running the end of the dictation is cancelled while the encoder runs.
    platform::TaskHandle end;
    // armed lets the encode hook cancel only once, on the first encoder call.
    std::atomic<bool> armed{true};
    models.setOnEncode([&](const std::vector<float>&) {
        if (armed.exchange(false)) end.cancel();
    });
    end = operations->spawn(controller->endRecordingAndInsert());
    main.drain();
    clock.advance(300ms);
    ASSERT_TRUE(waitFor([&] { return end.isDone(); }));
    // Cleared before the hook's references to the local handle and flag go out of scope.
    models.setOnEncode({});
    EXPECT_FALSE(armed.load()) << "the transcription reached the encoder";
    EXPECT_EQ(joints->load(), 0) << "no decoding step after the cancellation";
    EXPECT_TRUE(sink->texts.empty());
    // Besides no inserted text, no transcript event of any kind was emitted.
    for (const auto& [n, e] : log.events) EXPECT_NE(e.kind, DictationEvent::Kind::transcript) << e.description();
}

}  // namespace
