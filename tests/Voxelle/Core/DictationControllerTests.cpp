// The standard dictation: one recording from beginRecording to the return to idle over
// substitute recorder, engine and sink, on the manual clock and the test main queue.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/Task.h"
#include "Platform/Defaults/Defaults.h"
#include "Voxelle/Core/DictationController.h"
#include "tests/Voxelle/Core/DictationTestSupport.h"

using namespace voxelle;
using namespace dictationtest;
using namespace std::chrono_literals;

namespace {

platform::Task<CaretContext> caretWith(CaretContext c) { co_return c; }

// Fixture for the controller tests: the fields below are read by the collaborator lambdas each
// time the controller calls them, so a test may change modelsOnDisk, caret or the cleanup's view
// after SetUp and the next dictation sees the new value.
class StandardDictation : public ControllerHarness {
public:
    bool modelsOnDisk = true;
    // Going by the expected outputs, the first flag decides the capitalisation the cleanup is
    // asked for ("^" when true, "_" when false) and the second says the caret needs a leading
    // space.
    CaretContext caret{true, false};
    // Texts reach the cleanup already trimmed: an engine answer of "  hello world \n" shows up
    // here as "hello world".
    std::vector<std::string> cleaned;  // what the cleanup saw

    void SetUp() override { make(); }

    // Can be called again to build a new controller over whatever recorder and engine the fixture
    // holds at that moment, as the failure cases do after swapping both.
    void make() {
        DictationController::Collaborators c;
        c.modelsOnDisk = [this] { return modelsOnDisk; };
        // Marks the capitalisation flag, so that tests see what the controller passed.
        c.cleanup = [this](const std::string& text, bool capitalise) {
            cleaned.push_back(text);
            // An empty result drives the no-delivery path: " um " from the engine is trimmed to
            // "um" before it gets here and so cleans to nothing.
            if (text == "um") return std::string();
            return (capitalise ? std::string("^") : std::string("_")) + text;
        };
        // The provider is called afresh for each dictation, so a test that changes `caret` between
        // dictations is seen by the next one.
        c.caretContextProvider = [this] { return caretWith(caret); };
        build(std::move(c));
    }

    // Runs the controller's operation to its end through the harness before returning, so the
    // state can be checked right after.
    void begin(RecordingMode mode = RecordingMode::pushToTalk, DictationMode dm = DictationMode::standard) {
        run(controller->beginRecording(mode, dm));
    }
    void end() { run(controller->endRecordingAndInsert()); }
};

TEST_F(StandardDictation, OneDictationRunsThroughEveryStateWithNumberedEvents) {
    begin();
    EXPECT_EQ(controller->state(), DictationState::recording(RecordingMode::pushToTalk));
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"start"}));
    // Two deliveries of 6000 and 2000 samples; the engine later receives them as one recording of
    // 8000.
    recorder->deliver(tone(6000));
    recorder->deliver(tone(2000));
    // Surrounding spaces and a newline show that the controller trims before the cleanup but
    // reports the untouched engine text as the transcript's raw part.
    engine->answers = {"  hello world \n"};

    end();
    EXPECT_EQ(controller->state(), DictationState::transcribing());
    EXPECT_TRUE(engine->transcribed.empty()) << "the engine runs only after the 0.3 s grace";
    // The grace is 300 ms: 299 ms is not enough and the next 1 ms starts the engine.
    advance(299ms);
    EXPECT_TRUE(engine->transcribed.empty());
    advance(1ms);

    ASSERT_EQ(engine->transcribed.size(), 1u);
    EXPECT_EQ(engine->transcribed[0].size(), 8000u);
    EXPECT_EQ(cleaned, (std::vector<std::string>{"hello world"}));
    EXPECT_EQ(sink->texts, (std::vector<std::string>{"^hello world"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "1 stateChanged(recording(pushToTalk))",
                               "2 stateChanged(transcribing)",
                               "3 stateChanged(inserting)",
                               "4 transcript(^hello world, pasted, raw:   hello world \n)",
                               "5 stateChanged(idle)",
                           }));
    // "no handler" between start and stop shows the sample handler is detached before the recorder
    // is stopped.
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"start", "no handler", "stop"}));

    // Numbers keep growing across dictations.
    log.clear();
    begin(RecordingMode::handsFree);
    ASSERT_FALSE(log.events.empty());
    EXPECT_EQ(log.lines().front(), "6 stateChanged(recording(handsFree))");
}

// The sink's result is not interpreted: a blocked secure field still produces the transcript event
// (the fourth of five) carrying that result.
TEST_F(StandardDictation, InsertionResultIsPassedOnWithTheTranscript) {
    sink->result = InsertionResult::blockedSecureField;
    begin();
    end();
    advance(300ms);
    ASSERT_EQ(log.events.size(), 5u);
    EXPECT_EQ(log.events[3].second,
              DictationEvent::transcript("^hello world", InsertionResult::blockedSecureField, "hello world"));
}

// Only the row with both flags true gets " _hi". The space sits before the cleanup's "_" marker,
// so it is added after the cleanup and outside its text.
TEST_F(StandardDictation, LeadingSpaceNeedsBothTheCaretAndTheSwitch) {
    struct Case {
        bool needsSpace, switchOn;
        std::string expected;
    } cases[] = {{true, true, " _hi"}, {true, false, "_hi"}, {false, true, "_hi"}, {false, false, "_hi"}};
    engine->answers = {"hi"};
    // One controller serves every case; each iteration is a full dictation with the grace passed,
    // and the sink's texts are cleared so only that case's insertion is compared.
    for (auto& c : cases) {
        caret = CaretContext{false, c.needsSpace};
        defaults.setBool("insertLeadingSpace", c.switchOn);
        sink->texts.clear();
        begin();
        end();
        advance(300ms);
        EXPECT_EQ(sink->texts, (std::vector<std::string>{c.expected})) << c.needsSpace << c.switchOn;
    }
}

TEST_F(StandardDictation, EmptyResultIsNotDelivered) {
    // A recognised text that cleans to nothing: no sink call (which would report an
    // empty paste as inserted or put "" on the clipboard), no transcript, back to idle.
    caret = CaretContext{true, true};
    // Both the caret and the switch ask for a leading space here, so the test also shows that an
    // empty result does not become a lone " ".
    defaults.setBool("insertLeadingSpace", true);
    engine->answers = {" um "};
    begin();
    end();
    advance(300ms);
    EXPECT_TRUE(sink->texts.empty());
    EXPECT_EQ(log.descriptions(), (std::vector<std::string>{"stateChanged(recording(pushToTalk))",
                                                            "stateChanged(transcribing)", "stateChanged(idle)"}));
    EXPECT_EQ(controller->state(), DictationState::idle());
}

// Engine not ready and no models on disk: the controller fails before touching the recorder or
// preparing the engine, and the failure is event 1 with no state change around it.
TEST_F(StandardDictation, MissingModelsFailOnceWithoutStateChange) {
    engine->ready = false;
    modelsOnDisk = false;
    begin();
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"1 failed(Download the speech model first — open Audio Debug from the menu.)"}));
    EXPECT_EQ(controller->state(), DictationState::idle());
    EXPECT_TRUE(recorder->calls.empty());
    EXPECT_EQ(engine->prepareCalls, 0);
}

// Models on disk but the engine not ready: a prepare starts with the recording, and because it
// takes 10 s the end of the recording prepares again (count 2) and waits 10 s before transcribing.
TEST_F(StandardDictation, ModelsOnDiskArePreparedWhileRecordingAndAgainBeforeTranscribing) {
    engine->ready = false;
    engine->prepareDelay = 10s;  // the background load is slow
    begin();
    EXPECT_EQ(controller->state(), DictationState::recording(RecordingMode::pushToTalk));
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"start"}));
    EXPECT_EQ(engine->prepareCalls, 1);

    end();
    advance(300ms);
    // Still not ready: the end prepares once more and transcribes after it.
    EXPECT_EQ(engine->prepareCalls, 2);
    EXPECT_TRUE(engine->transcribed.empty());
    advance(10s);
    EXPECT_EQ(engine->transcribed.size(), 1u);
    EXPECT_EQ(sink->texts, (std::vector<std::string>{"^hello world"}));
}

// Each case scripts one collaborator to fail and gives its expected event descriptions; a failure
// is always followed by a return to idle, and a recorder failure comes after the recording state
// was already published.
TEST_F(StandardDictation, FailuresAreReportedAsTheirSentences) {
    struct Case {
        std::string name;
        std::function<void(StandardDictation&)> script;
        std::vector<std::string> events;
    } cases[] = {
        {"recorder",
         [](StandardDictation& t) { t.recorder->startFailure = "no input device"; },
         {"stateChanged(recording(pushToTalk))", "failed(Could not start recording: no input device)",
          "stateChanged(idle)"}},
        {"engine",
         [](StandardDictation& t) { t.engine->transcribeFailure = "decoder exploded"; },
         {"stateChanged(recording(pushToTalk))", "stateChanged(transcribing)", "failed(decoder exploded)",
          "stateChanged(idle)"}},
        {"too short",
         [](StandardDictation& t) { t.engine->throwTooShort = true; },
         {"stateChanged(recording(pushToTalk))", "stateChanged(transcribing)",
          "failed(The recording was too short to transcribe — speak for at least half a second.)",
          "stateChanged(idle)"}},
        {"prepare",
         [](StandardDictation& t) {
             // The engine stays unready after the prepare, and the prepare itself throws with the
             // sentence that the failed event carries.
             t.engine->ready = false;
             t.engine->readyAfterPrepare = false;
             t.engine->prepareFailure = "model folder unreadable";
         },
         {"stateChanged(recording(pushToTalk))", "stateChanged(transcribing)", "failed(model folder unreadable)",
          "stateChanged(idle)"}},
    };
    // Fresh engine, recorder and controller for each case, so one case's failure flags cannot leak
    // into the next.
    for (auto& c : cases) {
        engine = std::make_shared<ScriptedEngine>(clock);
        recorder = std::make_shared<ScriptedRecorder>(main);
        log.clear();
        make();
        c.script(*this);
        begin();
        // A recorder failure has already brought the controller back to idle, so there is no
        // recording to end.
        if (controller->state().isRecording()) {
            end();
            advance(300ms);
        }
        EXPECT_EQ(log.descriptions(), c.events) << c.name;
        EXPECT_TRUE(sink->texts.empty()) << c.name;
        EXPECT_EQ(controller->state(), DictationState::idle()) << c.name;
    }
}

// Cancelling inside the 300 ms grace means the engine is never called, even after a full second
// more.
TEST_F(StandardDictation, CancelDuringTheGraceStopsSilently) {
    begin();
    end();
    run(controller->cancel());
    advance(1s);
    EXPECT_TRUE(engine->transcribed.empty());
    EXPECT_TRUE(sink->texts.empty());
    EXPECT_EQ(log.descriptions(), (std::vector<std::string>{"stateChanged(recording(pushToTalk))",
                                                            "stateChanged(transcribing)", "stateChanged(idle)"}));
}

// The engine holds its answer for 2 s. Cancelling after it started tells the engine to stop and
// returns to idle at once; the result arriving later is dropped and inserts nothing.
TEST_F(StandardDictation, CancelDuringTranscriptionDropsTheResult) {
    engine->transcribeDelay = 2s;
    begin();
    end();
    advance(300ms);
    ASSERT_EQ(engine->transcribed.size(), 1u);
    run(controller->cancel());
    EXPECT_EQ(controller->state(), DictationState::idle());
    EXPECT_EQ(engine->transcriptionsCancelled, 1) << "the transcription at the engine is stopped";
    advance(2s);
    EXPECT_TRUE(sink->texts.empty());
    EXPECT_EQ(log.descriptions(), (std::vector<std::string>{"stateChanged(recording(pushToTalk))",
                                                            "stateChanged(transcribing)", "stateChanged(idle)"}));
    // A new dictation after the late result runs normally.
    engine->transcribeDelay = {};
    begin();
    end();
    advance(300ms);
    EXPECT_EQ(sink->texts.size(), 1u);
}

// With the sink taking 1 s, both cancel and cancelRecording arrive while inserting; neither stops
// the insertion, and the five events show no extra transition was published.
TEST_F(StandardDictation, CancelWhileInsertingLetsTheInsertionFinish) {
    sink->delay = 1s;
    begin();
    end();
    advance(300ms);
    ASSERT_EQ(controller->state(), DictationState::inserting());
    run(controller->cancel());
    run(controller->cancelRecording());
    advance(1s);
    EXPECT_EQ(sink->texts.size(), 1u);
    EXPECT_EQ(log.descriptions().back(), "stateChanged(idle)");
    EXPECT_EQ(log.events.size(), 5u);
}

// Every operation is tried while idle, then begin is repeated while recording, then
// cancelRecording and confirmHandsFree are tried while transcribing; none of them adds an event or
// a recorder call, and the insertion still happens.
TEST_F(StandardDictation, OperationsOutsideTheirStatesDoNothing) {
    run(controller->endRecordingAndInsert());
    run(controller->cancel());
    run(controller->cancelRecording());
    run(controller->confirmHandsFree());
    EXPECT_TRUE(log.events.empty());
    EXPECT_TRUE(recorder->calls.empty());

    begin();
    begin(RecordingMode::handsFree);  // already recording
    EXPECT_EQ(log.events.size(), 1u);
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"start"}));

    engine->transcribeDelay = 1s;
    end();
    advance(300ms);
    run(controller->cancelRecording());  // transcribing: not a recording
    run(controller->confirmHandsFree());
    advance(1s);
    EXPECT_EQ(sink->texts.size(), 1u);
}

// The first confirm switches pushToTalk to handsFree without restarting the recorder; the second
// finds handsFree already and publishes nothing.
TEST_F(StandardDictation, HandsFreeIsConfirmedOnlyFromPushToTalk) {
    begin();
    run(controller->confirmHandsFree());
    run(controller->confirmHandsFree());
    EXPECT_EQ(controller->state(), DictationState::recording(RecordingMode::handsFree));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"1 stateChanged(recording(pushToTalk))",
                                                     "2 stateChanged(recording(handsFree))"}));
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"start"}));
}

// cancelRecording stops the recorder the same way as an end (handler removed, then stop) but skips
// transcribing entirely: no engine call even a second later, and straight back to idle.
TEST_F(StandardDictation, CancelRecordingDiscardsTheSamples) {
    begin();
    recorder->deliver(tone(8000));
    run(controller->cancelRecording());
    advance(1s);
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"start", "no handler", "stop"}));
    EXPECT_TRUE(engine->transcribed.empty());
    EXPECT_EQ(log.descriptions(),
              (std::vector<std::string>{"stateChanged(recording(pushToTalk))", "stateChanged(idle)"}));
}

// A standard recording starts one engine warm-up and the end of the recording cancels it.
TEST_F(StandardDictation, StandardRecordingWarmsTheEngineUntilTheEnd) {
    begin();
    EXPECT_EQ(engine->warmUps, 1);
    end();
    EXPECT_EQ(engine->warmUpsCancelled, 1);
}

// Asking for liveType without a live transcriber falls back to standard: the text is pasted as
// usual and no partial transcript event is published.
TEST_F(StandardDictation, LiveModesWithoutLiveTranscriberRunAsStandard) {
    begin(RecordingMode::pushToTalk, DictationMode::liveType);
    EXPECT_EQ(controller->activeDictationMode(), DictationMode::standard);
    end();
    advance(300ms);
    EXPECT_EQ(sink->texts, (std::vector<std::string>{"^hello world"}));
    for (auto& [n, e] : log.events) EXPECT_NE(e.kind, DictationEvent::Kind::partialTranscript);
}

}  // namespace
