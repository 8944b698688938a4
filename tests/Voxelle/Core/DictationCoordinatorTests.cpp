// The dictation coordinator over the real recorder (a substitute audio source plays the
// test's samples), the real text road (cleanup pipeline, insertion by paste into a
// scripted desktop, history in a store file of a temporary home) and substitute engines,
// on the manual clock and the test main queue.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Desktop/Clipboard.h"
#include "Platform/Desktop/Notifications.h"
#include "Platform/Input/EventPoster.h"
#include "Platform/Input/EventTap.h"
#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryClipboard.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Platform/Testing/MemoryNotificationCenter.h"
#include "Platform/Testing/RecordingEventPoster.h"
#include "Platform/Testing/ScriptedAccessibility.h"
#include "Platform/Testing/ScriptedHid.h"
#include "Voxelle/Core/AudioRecorder.h"
#include "Voxelle/Core/DictationController.h"
#include "Voxelle/Core/DictationCoordinator.h"
#include "Voxelle/Core/ModelWarmer.h"
#include "Voxelle/Input/EventTapManager.h"
#include "Voxelle/Input/HIDPlusPlusMouseListener.h"
#include "Voxelle/Input/ShortcutStore.h"
#include "Voxelle/Input/TriggerDetector.h"
#include "Voxelle/Text/CaretContextReader.h"
#include "Voxelle/Text/CleanupStore.h"
#include "Voxelle/Text/TextInsertionService.h"
#include "tests/Support/SubstituteAudioSource.h"
#include "tests/Support/TempHome.h"
#include "tests/Voxelle/Core/DictationTestSupport.h"
#include "tests/Voxelle/Input/ScriptedMouse.h"

using namespace voxelle;
using namespace dictationtest;
using namespace std::chrono_literals;

namespace {

// An input tap that runs no thread; the test hands events to the tap manager itself.
class ScriptedTap final : public platform::EventTap {
public:
    // The tap's start succeeds exactly when the flag it points to is true at that moment, so a
    // test can deny the tap, build the coordinator, then grant it before startIfPermitted. The
    // callback is not kept: events enter through the tap manager.
    explicit ScriptedTap(bool* permitted) : permitted_(permitted) {}
    bool start(platform::TapCallback) override { return running_ = *permitted_; }
    void stop() override { running_ = false; }
    bool isRunning() const override { return running_; }

private:
    bool* permitted_;
    bool running_ = false;
};

// Records each show and hide as a line and keeps the last view shown; hide clears `last`, so an
// empty `last` means the bar is hidden.
class RecordingFlowBar final : public FlowBarController {
public:
    std::vector<std::string> calls;
    std::optional<FlowBarView> last;
    void show(const FlowBarView& view) override {
        last = view;
        calls.push_back("show " + view.state.description());
    }
    void hide() override {
        last.reset();
        calls.push_back("hide");
    }
};

std::string clipboardText(const platform::Clipboard& c) { return c.string().value_or("<none>"); }

class Coordinator : public ::testing::Test {
public:
    // The temporary home supplies both the store file's folder and, in one test, the log folder,
    // so runs share no files.
    testsupport::TempHome home;
    std::shared_ptr<platform::MemoryLogSink> logs = std::make_shared<platform::MemoryLogSink>();
    // Taken when the fixture is constructed, before SetUp installs the memory sink, so TearDown
    // can put back the process's own sink.
    std::shared_ptr<platform::LogSink> previousLogs = platform::logSink();
    platform::ManualClock clock;
    platform::TestMainQueue main;
    platform::MemoryDefaults defaults;
    std::shared_ptr<platform::ScriptedAccessibility> ax = std::make_shared<platform::ScriptedAccessibility>();
    std::shared_ptr<platform::RecordingEventPoster> poster = std::make_shared<platform::RecordingEventPoster>();
    std::shared_ptr<platform::MemoryClipboard> clipboard = std::make_shared<platform::MemoryClipboard>();
    std::shared_ptr<platform::MemoryNotificationCenter> notices = std::make_shared<platform::MemoryNotificationCenter>();
    std::shared_ptr<ObjectStore> store;
    testsupport::SubstituteAudioSource audio;
    platform::Signal<std::string> workspace;
    platform::Signal<std::optional<platform::RunningApplication>> activations;
    // The engine provider reads this member on each call, so a test that replaces `engine` mid-run
    // changes the engine used by the next dictation.
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>(clock, "Parakeet");
    std::shared_ptr<ScriptedEngine> liveEngine = std::make_shared<ScriptedEngine>(clock, "Live");
    std::shared_ptr<RecordingFlowBar> bar = std::make_shared<RecordingFlowBar>();
    platform::ScriptedElementRef field = platform::ScriptedElement::make("field");
    bool tapPermitted = true;
    std::string agentProcessName = "no-such-agent-process";
    // Must be set before make(): services() connects it to the new HID manager only when present.
    std::shared_ptr<platform::ScriptedHidDevice> mouseDevice;  // connected at construction when set
    // Only distinct successive states go in: the watcher compares against lastSeen and skips
    // notifications that leave the state unchanged.
    std::vector<DictationState> states;  // every change of the published state, in order
    DictationState lastSeen;
    platform::Subscription watch;
    std::unique_ptr<DictationCoordinator> coordinator;

    // The default world: an editor named "Editor" is frontmost with a focused text field, the
    // clipboard holds the user's copy, and the engine answers "um hello world period", which the
    // real cleanup turns into "Hello world.".
    void SetUp() override {
        platform::setLogSink(logs);
        store = ObjectStore::open(home.dataHome() / "Voxelle" / "Voxelle.store", CleanupStore::logger());
        ax->setFrontmost(platform::RunningApplication{77, "com.example.editor", "Editor"});
        field->role("AXTextField");
        ax->focus(field);
        clipboard->setString("the user's own copy");
        engine->answers = {"um hello world period"};
    }
    // The watcher and coordinator go first, then the queue is drained so anything they posted runs
    // before the fixture's other members are destroyed; the log sink is restored last.
    void TearDown() override {
        watch.reset();
        coordinator.reset();
        main.drain();
        platform::setLogSink(previousLogs);
    }

    // Each call creates a new tap and HID manager, since both are moved into the coordinator as
    // unique pointers; audio preparation is put on the main queue, so it runs when the test
    // drains.
    DictationCoordinator::Services services() {
        DictationCoordinator::Services env;
        env.mainQueue = &main;
        env.clock = &clock;
        env.defaults = &defaults;
        env.accessibility = ax;
        env.events = poster;
        env.eventTap = std::make_unique<ScriptedTap>(&tapPermitted);
        auto hid = std::make_unique<platform::ScriptedHidManager>(clock);
        if (mouseDevice) hid->connect(mouseDevice);
        env.hidManager = std::move(hid);
        env.logiAgentProcessName = agentProcessName;
        env.capture = &audio;
        env.audioPrepareQueue = &main;
        env.workspaceNotifications = &workspace;
        env.applicationActivated = &activations;
        TextInsertionService::Desktop desktop;
        desktop.accessibility = ax;
        desktop.clipboard = clipboard;
        desktop.events = poster;
        desktop.notifications = notices;
        desktop.clock = &clock;
        desktop.mainQueue = &main;
        env.insertionService = std::make_shared<TextInsertionService>(TextInsertionService::live(desktop));
        env.container = store;
        auto reader = std::make_shared<CaretContextReader>(ax);
        // The real caret reader over the scripted accessibility tree, so capitalisation and
        // spacing come from the focused field's values.
        env.caretContext = [reader] { return reader->read(); };
        env.engineProvider = [this] { return engine; };
        env.modelsOnDisk = [] { return true; };
        env.liveEngine = liveEngine;
        env.flowBar = bar;
        return env;
    }
    // The drain lets the coordinator's startup work, such as the tap start and the launch warm-up,
    // finish before the test begins.
    void make() {
        coordinator = std::make_unique<DictationCoordinator>(services());
        watch = coordinator->changed().connect([this] {
            if (coordinator->dictationState() == lastSeen) return;
            lastSeen = coordinator->dictationState();
            states.push_back(lastSeen);
        });
        main.drain();
    }

    // Trigger timestamps come from the manual clock, so press and release intervals are exactly
    // the advances between them.
    double now() const { return triggerSeconds(clock); }
    // Advancing without draining would leave due timers, such as the grace or the tap window,
    // queued but unrun.
    void advance(platform::Duration d) {
        clock.advance(d);
        main.drain();
    }
    void signal(const TriggerSignal& s) {
        coordinator->handleTriggerSignal(s, now());
        main.drain();
    }
    void press(TriggerMode m = TriggerMode::combined, DictationMode d = DictationMode::standard) {
        signal(TriggerSignal::dictationDown(m, d));
    }
    void release(TriggerMode m = TriggerMode::combined, DictationMode d = DictationMode::standard) {
        signal(TriggerSignal::dictationUp(m, d));
    }
    void cancelKey() { signal(TriggerSignal::cancelPressed()); }
    // Plays `seconds` of 48 kHz tone into the running recording and waits until the
    // recorder has taken it.
    void speak(double seconds) {
        // At 48 kHz one second is 48000 samples; after the recorder's conversion the engine
        // receives about 16000 samples per second of speech. The wait is in real time, since
        // delivery happens on the audio source's own thread.
        audio.play(sine(static_cast<std::size_t>(seconds * 48000)));
        ASSERT_TRUE(audio.waitUntilDelivered());
        main.drain();
    }
    // Lets the grace, the transcription and the paste (100 ms before the keystroke) pass.
    void finishInsertion() {
        // Ten steps of 100 ms make one second, draining after each step so the grace, the
        // transcription and the paste keystroke can each fire in turn.
        for (int i = 0; i < 10; ++i) advance(100ms);
    }
    // Advances in steps of 10 ms until the dictation is back to idle.
    void untilIdle() {
        // At most 500 steps of 10 ms, five seconds of clock time, before the assertion fails.
        for (int i = 0; i < 500 && !coordinator->dictationState().isIdle(); ++i) advance(10ms);
        ASSERT_TRUE(coordinator->dictationState().isIdle());
    }
    std::vector<std::string> stateNames() const {
        std::vector<std::string> out;
        for (auto& s : states) out.push_back(s.description());
        return out;
    }
    // A paste is recognised only as a V key-down with exactly the command flag and the marker of
    // the application's own synthetic events.
    bool pasteKeystrokePosted() const {
        for (auto& e : poster->posted())
            if (e.virtualKey == platform::virtual_keys::v && e.keyDown &&
                e.flags == platform::event_flags::command && e.sourceUserData == platform::syntheticEventMarker)
                return true;
        return false;
    }
};

// The full road: press, 1 s of audio, a hold past the tap limit, release, grace, engine, cleanup,
// paste, history, then the clipboard restore 8 s later.
TEST_F(Coordinator, OneStandardDictationEndToEnd) {
    make();
    EXPECT_TRUE(coordinator->tapRunning());
    EXPECT_EQ(coordinator->statusMessage(), std::nullopt);
    EXPECT_EQ(coordinator->frontmostAppName(), "Editor");

    press();
    EXPECT_EQ(coordinator->dictationState(), DictationState::recording(RecordingMode::pushToTalk));
    EXPECT_EQ(clipboardText(*clipboard), "<none>") << "the user's clipboard is saved and cleared while recording";
    ASSERT_TRUE(bar->last.has_value());
    EXPECT_EQ(bar->last->state, DictationState::recording(RecordingMode::pushToTalk));
    speak(1.0);
    EXPECT_GT(coordinator->audioLevel(), 0.5f);
    // The 500 ms hold takes the press past the 400 ms tap limit, so the release ends the recording
    // instead of opening a tap window.
    advance(500ms);
    release();
    EXPECT_EQ(coordinator->dictationState(), DictationState::transcribing());
    EXPECT_TRUE(bar->last.has_value()) << "the bar stays while transcribing";

    finishInsertion();
    ASSERT_EQ(engine->transcribed.size(), 1u);
    // One second spoken at 48 kHz should reach the engine as about 16000 samples; the 400-sample
    // margin allows for the converter's edges.
    EXPECT_NEAR(static_cast<double>(engine->transcribed[0].size()), 16000.0, 400.0);
    EXPECT_EQ(stateNames(), (std::vector<std::string>{"recording(pushToTalk)", "transcribing", "inserting", "idle"}));
    EXPECT_EQ(coordinator->lastTranscript(), "Hello world.");
    EXPECT_EQ(coordinator->statusMessage(), "Inserted.");
    EXPECT_EQ(clipboardText(*clipboard), "Hello world.");
    EXPECT_TRUE(pasteKeystrokePosted());
    EXPECT_EQ(bar->calls.back(), "hide");
    // One cue when recording starts and one when it ends, in that order.
    EXPECT_EQ(audio.cues(), (std::vector<std::string>{"Pop", "Tink"}));

    // The history keeps both the cleaned text and the engine's raw answer.
    auto records = store->transcriptRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Hello world.");
    EXPECT_EQ(records[0].rawText, "um hello world period");

    // The paste puts the user's copy back 8 s after the keystroke.
    advance(8s);
    EXPECT_EQ(clipboardText(*clipboard), "the user's own copy");
    EXPECT_EQ(coordinator->pendingOperations(), 0u);
}

// Nothing the user dictates goes into the log: not the engine's text, not the cleaned
// text, not a dictionary word or a snippet's expansion, whatever the road (pasted,
// refused in a secure field, previewed live, typed live). The log is the real file, at
// every level.
TEST_F(Coordinator, NothingDictatedGoesIntoTheLog) {
    // The real file sink writes into a folder of the temporary home, so every line any component
    // logs during the five dictations is scanned afterwards.
    const auto logFolder = home.stateHome() / "dictation-log";
    platform::setLogSink(std::make_shared<platform::FileLogSink>(logFolder));
    DictionaryEntry entry("quokka", "Quokkaville", clock.wallNow());
    store->insert(entry);
    Snippet snippet("zanzibar signature", "Yours, Xylophone Marmoset", clock.wallNow());
    store->insert(snippet);
    // The standard dictations take these answers in order: the first uses the dictionary entry
    // (quokka becomes Quokkaville), the second matches the snippet's trigger and is replaced by
    // its expansion, the third goes to a secure field.
    engine->answers = {"um zephyr marmalade quokka period", "zanzibar signature", "zephyr marmalade again"};
    liveEngine->answerFor = [](const Samples&) { return std::string("zephyr marmalade live"); };
    make();

    // The 250 ms step gives the live modes a chance to publish a partial before the release; the
    // final 10 s lets the clipboard restore and any other timers finish before the next dictation.
    auto dictate = [&](DictationMode mode) {
        press(TriggerMode::combined, mode);
        speak(0.5);
        advance(250ms);
        advance(500ms);
        release(TriggerMode::combined, mode);
        finishInsertion();
        untilIdle();
        advance(10s);
    };
    dictate(DictationMode::standard);
    EXPECT_EQ(coordinator->lastTranscript(), "Zephyr marmalade Quokkaville.");
    dictate(DictationMode::standard);
    EXPECT_EQ(coordinator->lastTranscript(), "Yours, Xylophone Marmoset");
    ax->setSecureInput(true);
    dictate(DictationMode::standard);
    EXPECT_EQ(coordinator->statusMessage(), "Not inserted — a secure field is focused.");
    ax->setSecureInput(false);
    dictate(DictationMode::livePreview);
    dictate(DictationMode::liveType);
    // Five dictations but four records: the one refused in the secure field is not kept.
    EXPECT_EQ(store->transcriptCount(), 4u);
    // The coordinator is destroyed and the queue drained before the files are read, so its
    // teardown is part of what is scanned.
    coordinator.reset();
    main.drain();

    std::string logged;
    for (const auto& file : std::filesystem::directory_iterator(logFolder)) logged += testsupport::readFile(file.path());
    // Guards against a vacuous pass: an empty log would contain none of the words either.
    ASSERT_NE(logged.find("\"subsystem\""), std::string::npos) << "the dictations logged nothing at all";
    std::string lower = logged;
    // Lower-casing catches the words in any capitalisation the cleanup or a snippet gave them.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : {"zephyr", "marmalade", "quokka", "zanzibar", "xylophone", "marmoset"})
        EXPECT_EQ(lower.find(word), std::string::npos) << word << " in the log:\n" << logged;
}

// State changes carry a sequence number: 5 is applied, a stale 4 is ignored, and a repeated 5 is
// ignored too, so only a number above the last one applied takes effect.
TEST_F(Coordinator, StateChangesApplyInSequenceOrderOnly) {
    make();
    coordinator->apply(DictationEvent::stateChanged(DictationState::recording(RecordingMode::handsFree)), 5);
    coordinator->apply(DictationEvent::stateChanged(DictationState::idle()), 4);
    EXPECT_EQ(coordinator->dictationState(), DictationState::recording(RecordingMode::handsFree));
    coordinator->apply(DictationEvent::stateChanged(DictationState::transcribing()), 5);
    EXPECT_EQ(coordinator->dictationState(), DictationState::recording(RecordingMode::handsFree));
    // The stale idle had no effect on the clipboard either: it is still cleared.
    EXPECT_EQ(clipboardText(*clipboard), "<none>");
    // Only the accepted idle puts the saved clipboard back.
    coordinator->apply(DictationEvent::stateChanged(DictationState::idle()), 6);
    EXPECT_EQ(coordinator->dictationState(), DictationState::idle());
    EXPECT_EQ(clipboardText(*clipboard), "the user's own copy");

    // Other events apply whatever their number.
    coordinator->apply(DictationEvent::failed("something broke"), 1);
    EXPECT_EQ(coordinator->statusMessage(), "something broke");
    coordinator->apply(DictationEvent::partialTranscript("partial words"), 2);
    EXPECT_EQ(coordinator->partialTranscript(), "partial words");
}

// The status line's wording for each insertion result.
TEST_F(Coordinator, StatusSentences) {
    EXPECT_EQ(DictationCoordinator::statusSentence(InsertionResult::pasted), "Inserted.");
    EXPECT_EQ(DictationCoordinator::statusSentence(InsertionResult::axInserted), "Inserted (accessibility).");
    EXPECT_EQ(DictationCoordinator::statusSentence(InsertionResult::copiedToClipboard), "Copied to the clipboard.");
    EXPECT_EQ(DictationCoordinator::statusSentence(InsertionResult::blockedSecureField),
              "Not inserted — a secure field is focused.");
}

// Each case removes one collaborator; building must throw invalid_argument naming it.
TEST_F(Coordinator, EveryCollaboratorIsRequired) {
    using Services = DictationCoordinator::Services;
    const std::pair<void (*)(Services&), const char*> cases[] = {
        {[](Services& s) { s.mainQueue = nullptr; }, "the main queue"},
        {[](Services& s) { s.clock = nullptr; }, "a clock"},
        {[](Services& s) { s.defaults = nullptr; }, "the settings"},
        {[](Services& s) { s.accessibility = nullptr; }, "the accessibility tree"},
        {[](Services& s) { s.events = nullptr; }, "key posting"},
        {[](Services& s) { s.eventTap = nullptr; }, "the input tap"},
        {[](Services& s) { s.hidManager = nullptr; }, "the HID manager"},
        {[](Services& s) { s.capture = nullptr; }, "the audio layer"},
        {[](Services& s) { s.audioPrepareQueue = nullptr; }, "the audio preparation queue"},
        {[](Services& s) { s.workspaceNotifications = nullptr; }, "the workspace notifications"},
        {[](Services& s) { s.applicationActivated = nullptr; }, "the application activations"},
        {[](Services& s) { s.insertionService = nullptr; }, "the insertion service"},
        {[](Services& s) { s.container = nullptr; }, "the object store"},
        {[](Services& s) { s.caretContext = nullptr; }, "the caret context"},
        {[](Services& s) { s.engineProvider = nullptr; }, "the engine provider"},
        {[](Services& s) { s.modelsOnDisk = nullptr; }, "the models-on-disk test"},
        {[](Services& s) { s.liveEngine = nullptr; }, "the live engine"},
        {[](Services& s) { s.flowBar = nullptr; }, "the floating bar"},
    };
    for (const auto& [remove, name] : cases) {
        Services s = services();
        remove(s);
        try {
            DictationCoordinator c(std::move(s));
            ADD_FAILURE() << "built without " << name;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("the dictation coordinator needs ") + name);
        }
    }
    // None of the failed constructions left work on the main queue.
    EXPECT_EQ(main.pending(), 0u) << "nothing was started";
}

// A 390 ms press is under the 400 ms tap limit, so its release opens a tap window while the
// recording continues; with no second press the window closes 400 ms later (still recording at 399
// ms, idle at 400 ms) and the recording is discarded.
TEST_F(Coordinator, ShortTapThatIsNotFollowedIsDiscarded) {
    make();
    press();
    advance(390ms);
    release();
    EXPECT_EQ(coordinator->detector().state.kind, TriggerDetector::State::Kind::tapWindow);
    EXPECT_TRUE(coordinator->dictationState().isRecording()) << "the recording goes on during the tap window";
    advance(399ms);
    EXPECT_TRUE(coordinator->dictationState().isRecording());
    advance(1ms);
    EXPECT_EQ(coordinator->dictationState(), DictationState::idle());
    EXPECT_TRUE(engine->transcribed.empty());
    // With nothing to insert, the saved copy is restored as soon as the recording is dropped, not
    // after a delay.
    EXPECT_EQ(clipboardText(*clipboard), "the user's own copy") << "nothing inserted: the copy is back at once";
}

// A 200 ms tap followed 300 ms later by a second press, inside the tap window, turns the recording
// hands-free; that press's release is ignored and the recording runs on until the next press ends
// it.
TEST_F(Coordinator, DoubleTapTurnsTheRecordingHandsFree) {
    make();
    press();
    advance(200ms);
    release();
    advance(300ms);
    press();
    EXPECT_EQ(coordinator->dictationState(), DictationState::recording(RecordingMode::handsFree));
    release();
    advance(2s);
    EXPECT_EQ(coordinator->dictationState(), DictationState::recording(RecordingMode::handsFree));
    press();  // stops and transcribes
    EXPECT_EQ(coordinator->dictationState(), DictationState::transcribing());
    release();
    EXPECT_EQ(coordinator->detector().state.kind, TriggerDetector::State::Kind::idle);
    finishInsertion();
    EXPECT_EQ(coordinator->lastTranscript(), "Hello world.");
}

// The tap limit is inclusive: a press of exactly 400 ms counts as a hold, not a tap.
TEST_F(Coordinator, HoldOfExactlyTheTapLimitTranscribesOnRelease) {
    make();
    press();
    advance(400ms);
    release();
    EXPECT_EQ(coordinator->dictationState(), DictationState::transcribing());
    finishInsertion();
    EXPECT_EQ(engine->transcribed.size(), 1u);
}

// In hold mode the hint appears at 25 s: not at 24.9 s, yes at 25.0 s, and it also reaches the
// bar; releasing clears it.
TEST_F(Coordinator, HoldModeShowsTheLongHoldHintAfterTwentyFiveSeconds) {
    make();
    press(TriggerMode::hold);
    advance(24900ms);
    EXPECT_FALSE(coordinator->holdOverdue());
    advance(100ms);
    EXPECT_TRUE(coordinator->holdOverdue());
    ASSERT_TRUE(bar->last.has_value());
    EXPECT_TRUE(bar->last->holdOverdue);
    release(TriggerMode::hold);
    EXPECT_FALSE(coordinator->holdOverdue());
    finishInsertion();

    // A combined or toggle recording never shows it.
    advance(1s);
    press();
    advance(30s);
    EXPECT_FALSE(coordinator->holdOverdue());
    release();
    finishInsertion();
    advance(1s);
    press(TriggerMode::toggle);
    advance(30s);
    EXPECT_FALSE(coordinator->holdOverdue());
}

// The coordinator ignores a toggle within 0.75 s of the last dictation becoming idle: at 740 ms
// nothing happens, at 800 ms a new hands-free recording starts.
TEST_F(Coordinator, ToggleIsIgnoredRightAfterADictation) {
    make();
    coordinator->toggleDictation();
    main.drain();
    EXPECT_EQ(coordinator->dictationState(), DictationState::recording(RecordingMode::handsFree));
    coordinator->toggleDictation();
    main.drain();
    EXPECT_EQ(coordinator->dictationState(), DictationState::transcribing());
    untilIdle();
    advance(740ms);
    coordinator->toggleDictation();
    main.drain();
    EXPECT_EQ(coordinator->dictationState(), DictationState::idle()) << "within 0.75 s of the last dictation";
    advance(60ms);
    coordinator->toggleDictation();
    main.drain();
    EXPECT_EQ(coordinator->dictationState(), DictationState::recording(RecordingMode::handsFree));
}

// The cancel key queues behind the running end: two operations are pending, and since the end runs
// to a full insertion first, the cancel then finds idle and changes nothing.
TEST_F(Coordinator, CancelDuringTranscriptionRunsAfterIt) {
    make();
    engine->transcribeDelay = 2s;
    press();
    speak(0.5);
    advance(500ms);
    release();
    advance(400ms);  // the grace is over, the engine works
    ASSERT_EQ(engine->transcribed.size(), 1u);
    cancelKey();
    EXPECT_EQ(coordinator->dictationState(), DictationState::transcribing());
    EXPECT_EQ(coordinator->pendingOperations(), 2u) << "the cancel waits behind the running end";
    advance(2s);
    finishInsertion();
    EXPECT_EQ(coordinator->lastTranscript(), "Hello world.");
    EXPECT_EQ(coordinator->statusMessage(), "Inserted.");
    EXPECT_EQ(coordinator->dictationState(), DictationState::idle());
    EXPECT_EQ(coordinator->pendingOperations(), 0u);
}

// While a 2 s transcription runs, a quick press and release add two operations behind it (three
// pending). After the insertion, the press starts a pushToTalk recording, the fifth published
// state after recording, transcribing, inserting and idle.
TEST_F(Coordinator, QuickPressesWaitInTheChainBehindATranscription) {
    make();
    engine->transcribeDelay = 2s;
    press(TriggerMode::hold);
    advance(1s);
    release(TriggerMode::hold);
    advance(400ms);
    press(TriggerMode::hold);
    release(TriggerMode::hold);
    EXPECT_EQ(coordinator->pendingOperations(), 3u);
    EXPECT_EQ(coordinator->dictationState(), DictationState::transcribing());
    advance(2s);
    finishInsertion();
    // The first dictation was inserted; the second press started a recording only after
    // it, and its release then ended that recording.
    EXPECT_EQ(coordinator->lastTranscript(), "Hello world.");
    EXPECT_GE(states.size(), 6u);
    EXPECT_EQ(stateNames()[4], "recording(pushToTalk)");
}

// A cancel while idle is passed on and runs at once, leaving nothing pending and publishing no
// state.
TEST_F(Coordinator, CancelWhileIdleStillReachesTheController) {
    make();
    cancelKey();
    EXPECT_EQ(coordinator->pendingOperations(), 0u);
    EXPECT_EQ(coordinator->dictationState(), DictationState::idle());
    EXPECT_TRUE(states.empty());
}

// Cancelling a recording drops it and resets the trigger detector, so no transcription follows
// even after the insertion time has passed, and the clipboard is restored.
TEST_F(Coordinator, CancelDiscardsARecording) {
    make();
    press();
    speak(0.5);
    cancelKey();
    EXPECT_EQ(coordinator->dictationState(), DictationState::idle());
    EXPECT_EQ(coordinator->detector().state.kind, TriggerDetector::State::Kind::idle);
    finishInsertion();
    EXPECT_TRUE(engine->transcribed.empty());
    EXPECT_EQ(clipboardText(*clipboard), "the user's own copy");
}

// An interrupted tap is treated like the lost release of the held key: the recording ends and is
// transcribed normally.
TEST_F(Coordinator, LostReleaseStopsTheHeldRecording) {
    make();
    press();
    advance(1s);
    platform::InputEvent interrupted;
    interrupted.type = platform::InputEventType::tapInterrupted;
    coordinator->tapManager().handleEvent(interrupted);
    main.drain();
    EXPECT_EQ(coordinator->dictationState(), DictationState::transcribing());
    finishInsertion();
    EXPECT_EQ(coordinator->lastTranscript(), "Hello world.");
}

// Recordings are capped at 1200 s: still recording at 1199 s, transcribing at 1200 s, with the
// detector reset to idle.
TEST_F(Coordinator, RecordingCapStopsAHeldRecording) {
    make();
    press();
    advance(1199s);
    EXPECT_TRUE(coordinator->dictationState().isRecording());
    advance(1s);
    EXPECT_EQ(coordinator->dictationState(), DictationState::transcribing());
    EXPECT_EQ(coordinator->detector().state.kind, TriggerDetector::State::Kind::idle);
    finishInsertion();
    EXPECT_EQ(coordinator->lastTranscript(), "Hello world.");
}

// Timeline: the toggle recording starts at 0 s, a combined press comes at 1199.7 s and its release
// at 1199.8 s opens a tap window; the cap at 1200.0 s falls inside that window, and the recording
// is discarded instead of transcribed.
TEST_F(Coordinator, RecordingCapDuringATapWindowDiscards) {
    make();
    // A toggle recording runs; a combined tap opens a tap window just before the cap.
    press(TriggerMode::toggle);
    advance(1199700ms);
    press();
    advance(100ms);
    release();
    ASSERT_EQ(coordinator->detector().state.kind, TriggerDetector::State::Kind::tapWindow);
    advance(200ms);
    EXPECT_EQ(coordinator->dictationState(), DictationState::idle());
    EXPECT_TRUE(engine->transcribed.empty());
}

// Secure input turned on during the recording makes the insertion refuse: the text is still the
// last transcript, but the clipboard is given back and nothing is added to the history.
TEST_F(Coordinator, BlockedSecureFieldGivesTheClipboardBack) {
    make();
    press();
    speak(0.5);
    ax->setSecureInput(true);
    advance(500ms);
    release();
    finishInsertion();
    EXPECT_EQ(coordinator->statusMessage(), "Not inserted — a secure field is focused.");
    EXPECT_EQ(coordinator->lastTranscript(), "Hello world.");
    EXPECT_EQ(clipboardText(*clipboard), "the user's own copy");
    EXPECT_EQ(store->transcriptCount(), 0u);
}

// Without a paste nothing else puts the saved clipboard back: an accessibility write
// (events may not be posted, or the paste keystroke was refused) leaves the field
// written and the user's copy restored.
TEST_F(Coordinator, AccessibilityWriteGivesTheClipboardBack) {
    // Each case is a way the paste cannot happen, so the text must go in through the field's
    // settable selected-text attribute.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"events may not be posted", [this] { ax->setTrusted(false); }},
        {"the paste keystroke is refused", [this] { poster->setPostingRefused(true); }},
    };
    // For each case the coordinator is rebuilt after 10 s have passed, so earlier timers such as a
    // clipboard restore or the toggle lockout cannot interfere, and trust, posting, clipboard and
    // field are reset first.
    for (const auto& [name, setUp] : cases) {
        SCOPED_TRACE(name);
        watch.reset();
        coordinator.reset();
        main.drain();
        advance(10s);
        ax->setTrusted(true);
        poster->setPostingRefused(false);
        clipboard->setString("the user's own copy");
        field->set("AXSelectedText", platform::AXValue(std::string()));
        field->settable("AXSelectedText");
        setUp();
        make();
        press();
        speak(0.5);
        advance(500ms);
        release();
        finishInsertion();
        untilIdle();
        EXPECT_EQ(coordinator->statusMessage(), "Inserted (accessibility).");
        const auto written = field->value("AXSelectedText");
        ASSERT_TRUE(written && written->asString());
        EXPECT_EQ(*written->asString(), "Hello world.");
        EXPECT_EQ(clipboardText(*clipboard), "the user's own copy");
        EXPECT_FALSE(pasteKeystrokePosted());
    }
}

// No focused field and a result that cleans to nothing: no status, no notification, clipboard
// untouched and nothing in the history.
TEST_F(Coordinator, EmptyTranscriptInsertsNothingAndGivesTheClipboardBack) {
    make();
    ax->focus(nullptr);  // no field: an insertion would have copied "" over the user's copy
    engine->answers = {"um"};
    press();
    speak(0.5);
    advance(500ms);
    release();
    finishInsertion();
    EXPECT_EQ(coordinator->dictationState(), DictationState::idle());
    EXPECT_EQ(coordinator->statusMessage(), std::nullopt);
    EXPECT_EQ(clipboardText(*clipboard), "the user's own copy");
    EXPECT_TRUE(notices->delivered().empty());
    EXPECT_EQ(store->transcriptCount(), 0u);
}

// With models on disk an unready engine does not stop the recording from starting; the cancel ends
// it before anything fails.
TEST_F(Coordinator, FailuresBecomeTheStatus) {
    make();
    engine->ready = false;
    press();
    EXPECT_EQ(coordinator->statusMessage(), std::nullopt) << "models on disk: recording starts";
    cancelKey();
    // Replaced between dictations, and the provider reads `engine` on each call, so the next
    // dictation uses this failing engine; its sentence becomes the status and the clipboard is
    // given back.
    engine = std::make_shared<ScriptedEngine>(clock);
    engine->transcribeFailure = "The speech model isn't loaded yet.";
    advance(1s);
    press();
    advance(500ms);
    release();
    finishInsertion();
    EXPECT_EQ(coordinator->statusMessage(), "The speech model isn't loaded yet.");
    EXPECT_EQ(clipboardText(*clipboard), "the user's own copy");
}

// However a dictation was started, a failure shows in the floating bar (its error state)
// for four seconds and goes into the log: a dictation that cannot start never does
// nothing.
TEST_F(Coordinator, AFailureShowsInTheBarForFourSecondsAndIsLogged) {
    make();
    // The input cannot be started (the prepared one, then a new one): no microphone.
    audio.failStarts(2, "No audio input device is available.");
    const std::string sentence = "Could not start recording: No audio input device is available.";
    coordinator->toggleDictation();  // "New Dictation"
    main.drain();
    untilIdle();
    ASSERT_TRUE(bar->last) << "the bar shows what went wrong";
    EXPECT_EQ(bar->last->failure, sentence);
    EXPECT_TRUE(bar->last->state.isIdle());
    EXPECT_EQ(coordinator->statusMessage(), sentence);
    bool logged = false;
    for (const auto& e : logs->entries())
        logged |= e.level == platform::LogLevel::error && e.message == "dictation failed: " + sentence;
    EXPECT_TRUE(logged);
    // The failure stays in the bar through 3.9 s and is gone at exactly 4 s.
    advance(3900ms);
    EXPECT_TRUE(bar->last);
    advance(100ms);
    EXPECT_FALSE(bar->last) << "gone after four seconds";

    // The next dictation starts clean, even while an earlier failure still shows.
    audio.failStarts(2, "No audio input device is available.");
    coordinator->toggleDictation();
    main.drain();
    untilIdle();
    ASSERT_TRUE(bar->last);
    // The second failure is still within its four seconds when the press comes, yet the new
    // recording's view carries no failure text.
    advance(1s);
    press();
    ASSERT_TRUE(bar->last);
    EXPECT_TRUE(bar->last->state.isRecording());
    EXPECT_TRUE(bar->last->failure.empty()) << "a new dictation clears the last failure";
    cancelKey();
}

// The warmer starts one warm-up at launch, cancels it when a recording starts, skips a wake
// notification during a dictation, and warms again on a session notification once idle (count 2).
TEST_F(Coordinator, WarmUpStopsWhenADictationStartsAndWaitsForIdle) {
    make();
    ASSERT_EQ(engine->warmUps, 1) << "the chosen engine is warmed at launch";
    // A live dictation: the controller starts no warm-up of its own, so every warm-up
    // seen here is the warmer's.
    press(TriggerMode::combined, DictationMode::livePreview);
    ASSERT_TRUE(coordinator->dictationState().isRecording());
    EXPECT_EQ(engine->warmUpsCancelled, 1) << "a recording stops the warm-up in flight";

    workspace.emit(WorkspaceNotifications::didWake);
    main.drain();
    EXPECT_EQ(engine->warmUps, 1) << "no warm-up while dictating";

    cancelKey();
    ASSERT_TRUE(coordinator->dictationState().isIdle());
    workspace.emit(WorkspaceNotifications::sessionDidBecomeActive);
    main.drain();
    EXPECT_EQ(engine->warmUps, 2);
}

// A refused tap leaves a sentence asking for permission; once permitted, startIfPermitted starts
// the tap and clears the sentence.
TEST_F(Coordinator, TapThatCannotStartAsksForPermission) {
    tapPermitted = false;
    make();
    EXPECT_FALSE(coordinator->tapRunning());
    EXPECT_EQ(coordinator->statusMessage(), "Shortcuts need access to input devices — grant it in the setup window.");
    tapPermitted = true;
    coordinator->startIfPermitted();
    EXPECT_TRUE(coordinator->tapRunning());
    EXPECT_EQ(coordinator->statusMessage(), std::nullopt);
}

// Each status change notifies observers once with the new value; clearing publishes the empty
// status, and a tap that starts clears a sentence a view had set.
TEST_F(Coordinator, AViewsStatusSentenceIsPublishedUntilTheNextOneReplacesIt) {
    tapPermitted = false;
    make();
    std::vector<std::optional<std::string>> heard;
    auto listen = coordinator->changed().connect([&] { heard.push_back(coordinator->statusMessage()); });
    coordinator->setStatusMessage("Logi Options+ stopped.");
    EXPECT_EQ(coordinator->statusMessage(), "Logi Options+ stopped.");
    ASSERT_EQ(heard.size(), 1u) << "observers are told of the change";
    EXPECT_EQ(heard.back(), "Logi Options+ stopped.");
    coordinator->setStatusMessage(std::nullopt);
    EXPECT_EQ(heard.back(), std::nullopt);

    coordinator->setStatusMessage("Logi Options+ stopped.");
    tapPermitted = true;
    coordinator->startIfPermitted();
    EXPECT_EQ(coordinator->statusMessage(), std::nullopt) << "a tap that starts clears the sentence";
    EXPECT_EQ(heard.back(), std::nullopt);
}

// Key events of the session, classified by the real matcher with the bindings built
// from the settings.
class CoordinatorBindings : public Coordinator {
public:
    static constexpr std::uint16_t space = 49, d = 2, escape = 53;
    // Feeds the event straight to the tap manager and drains, so the matcher's verdict and the
    // dictation it starts are both settled on return.
    void key(std::uint16_t code, std::uint64_t flags, bool down) {
        platform::InputEvent e;
        e.type = down ? platform::InputEventType::keyDown : platform::InputEventType::keyUp;
        e.keyCode = code;
        e.flags = flags;
        coordinator->tapManager().handleEvent(e);
        main.drain();
    }
    // The default 1 s hold is well past the 400 ms tap limit, so a combined shortcut tapped this
    // way ends in transcription.
    void tapKey(std::uint16_t code, std::uint64_t flags, platform::Duration held = 1s) {
        key(code, flags, true);
        advance(held);
        key(code, flags, false);
    }
};

// With no style set the combined style binds option with space, and a 1 s hold of it runs a whole
// dictation.
TEST_F(CoordinatorBindings, CombinedStyleBindsTheDictationShortcut) {
    make();
    tapKey(space, platform::EventFlags::option);
    EXPECT_EQ(coordinator->dictationState(), DictationState::transcribing());
    finishInsertion();
    EXPECT_EQ(coordinator->lastTranscript(), "Hello world.");
}

// In the split style option with space starts nothing; a hold shortcut stored while running is
// matched at once, down recording and up transcribing.
TEST_F(CoordinatorBindings, SplitStyleLeavesTheCombinedShortcutUnbound) {
    defaults.setString("dictationStyle", "split");
    make();
    key(space, platform::EventFlags::option, true);
    EXPECT_EQ(coordinator->dictationState(), DictationState::idle());
    key(space, platform::EventFlags::option, false);

    // A hold shortcut set while running is bound at once (the store's change callback).
    coordinator->shortcutStore().set({Shortcut{ShortcutModifiers::control(), Shortcut::Trigger::key(d)}},
                                     ShortcutAction::dictationHold);
    key(d, platform::EventFlags::control, true);
    EXPECT_EQ(coordinator->dictationState(), DictationState::recording(RecordingMode::pushToTalk));
    key(d, platform::EventFlags::control, false);
    EXPECT_EQ(coordinator->dictationState(), DictationState::transcribing());
}

// A live-preview shortcut works in the split style too. Escape is swallowed and cancels while
// recording; once idle, after its key-up, a new Escape passes through to the application.
TEST_F(CoordinatorBindings, LiveShortcutsWorkInBothStylesAndEscapeCancelsOnlyWhileActive) {
    defaults.setString("dictationStyle", "split");
    make();
    coordinator->shortcutStore().set({Shortcut{ShortcutModifiers::control(), Shortcut::Trigger::key(d)}},
                                     ShortcutAction::dictationLivePreview);
    key(d, platform::EventFlags::control, true);
    EXPECT_TRUE(coordinator->dictationState().isRecording());
    EXPECT_EQ(coordinator->controller().activeDictationMode(), DictationMode::livePreview);
    EXPECT_EQ(coordinator->tapManager().handleEvent([] {
        platform::InputEvent e;
        e.type = platform::InputEventType::keyDown;
        e.keyCode = escape;
        return e;
    }()),
              platform::TapVerdict::swallow)
        << "Escape cancels while recording";
    main.drain();
    EXPECT_EQ(coordinator->dictationState(), DictationState::idle());
    platform::InputEvent up;
    up.type = platform::InputEventType::keyUp;
    up.keyCode = escape;
    coordinator->tapManager().handleEvent(up);
    platform::InputEvent again;
    again.type = platform::InputEventType::keyDown;
    again.keyCode = escape;
    EXPECT_EQ(coordinator->tapManager().handleEvent(again), platform::TapVerdict::pass)
        << "an idle Escape belongs to the application";
}

// The live engine's "hello there" reaches the bar cleaned as "Hello there"; the preview display
// setting is read again when the next audio refreshes the bar. The final text comes from the live
// engine, the main engine is never called, and the partial is cleared at the end.
TEST_F(Coordinator, LivePreviewPublishesPartialsToTheBar) {
    liveEngine->answerFor = [](const Samples&) { return std::string("hello there"); };
    make();
    press(TriggerMode::combined, DictationMode::livePreview);
    ASSERT_EQ(coordinator->controller().activeDictationMode(), DictationMode::livePreview);
    speak(0.5);
    advance(250ms);
    EXPECT_EQ(coordinator->partialTranscript(), "Hello there");
    ASSERT_TRUE(bar->last.has_value());
    EXPECT_EQ(bar->last->partialTranscript, "Hello there");
    defaults.setString("previewDisplay", "full");
    speak(0.1);
    EXPECT_EQ(bar->last->previewDisplay, PreviewDisplay::full) << "read afresh on every refresh";
    advance(500ms);
    release();
    finishInsertion();
    EXPECT_TRUE(engine->transcribed.empty()) << "live modes use the live engine";
    EXPECT_EQ(coordinator->lastTranscript(), "Hello there");
    EXPECT_EQ(coordinator->partialTranscript(), "");
}

// Live typing posts no paste keystroke, so the end of the dictation is what puts the user's copy
// back.
TEST_F(Coordinator, LiveTypingGivesTheClipboardBackAtTheEnd) {
    liveEngine->answerFor = [](const Samples&) { return std::string("hello there"); };
    make();
    press(TriggerMode::combined, DictationMode::liveType);
    ASSERT_EQ(coordinator->controller().activeDictationMode(), DictationMode::liveType);
    speak(0.5);
    advance(250ms);
    advance(500ms);
    release();
    finishInsertion();
    untilIdle();
    EXPECT_EQ(coordinator->lastTranscript(), "Hello there");
    EXPECT_FALSE(pasteKeystrokePosted()) << "typed, not pasted";
    EXPECT_EQ(clipboardText(*clipboard), "the user's own copy") << "nothing else restores it after typing";
}

// The pause length is stored in seconds and used as samples at 16 kHz: unset gives 2 s (32000),
// 0.5 s is raised to 1 s (16000), 9 s is lowered to 4 s (64000), 2.3 s gives 36800, and 0 falls
// back to the 2 s default.
TEST_F(Coordinator, CommitOnPauseSettingIsReadAndClamped) {
    struct Case {
        std::optional<double> seconds;
        std::size_t samples;
    } cases[] = {{std::nullopt, 32000}, {0.5, 16000}, {9, 64000}, {2.3, 36800}, {0, 32000}};
    make();
    defaults.setBool("commitOnPause.enabled", true);
    // Each case starts a live-preview recording so the controller reads the setting, then cancels
    // and waits 1 s before the next one.
    for (auto& c : cases) {
        if (c.seconds)
            defaults.setDouble("commitOnPause.seconds", *c.seconds);
        else
            defaults.remove("commitOnPause.seconds");
        press(TriggerMode::combined, DictationMode::livePreview);
        EXPECT_EQ(coordinator->controller().pauseSamples(), c.samples) << c.seconds.value_or(-1);
        cancelKey();
        advance(1s);
    }
}

// The bound mouse button 4 is diverted as control ID 86 (0x56) while the named agent process is
// found running. The diversion list is written from another thread, so the test polls the settings
// in real time for up to 10 s.
TEST_F(Coordinator, DivertedSideButtonDrivesTheMatcherAndOnlyItsPressReachesTheHook) {
    inputtest::ScriptedMouse mouse;
    mouseDevice = mouse.device;
    agentProcessName = "voxelle_core_tests";  // this process stands in for the vendor's agent
    make();
    std::vector<std::int64_t> hooked;
    coordinator->setOnRawMouseButtonForRecording([&](std::int64_t button) { hooked.push_back(button); });
    coordinator->shortcutStore().set({Shortcut{{}, Shortcut::Trigger::mouseButton(4)}}, ShortcutAction::dictation);
    // The diversion is written from the listener's control queue, which posts nothing to
    // the main queue: look for it for real.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (defaults.integerList("hidpp.divertedCIDs") != std::vector<std::int64_t>{86} &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(defaults.integerList("hidpp.divertedCIDs"), std::vector<std::int64_t>{86})
        << "the bound side button is diverted while the agent runs";

    // A report listing 0x56 is the press: it starts the recording and forwards button 4 to the
    // hook; the following empty report is the release and ends the recording.
    mouse.device->sendInputReport(inputtest::ScriptedMouse::divertedButtons(9, {0x56}));
    ASSERT_TRUE(main.runUntil([&] { return coordinator->dictationState().isRecording(); }));
    ASSERT_TRUE(main.runUntil([&] { return !hooked.empty(); }));
    EXPECT_EQ(hooked, std::vector<std::int64_t>{4});

    advance(1s);
    mouse.device->sendInputReport(inputtest::ScriptedMouse::divertedButtons(9, {}));
    ASSERT_TRUE(main.runUntil([&] { return coordinator->dictationState() == DictationState::transcribing(); }));
    main.drain();
    EXPECT_EQ(hooked, std::vector<std::int64_t>{4}) << "releases are not forwarded";
    auto lines = logs->messages("DictationCoordinator");
    EXPECT_EQ(lines, (std::vector<std::string>{"onButtonEvent: cid=0x0056 phase=pressed button=4",
                                                "forwarding to onRawMouseButtonForRecording, hook set = true",
                                                "onButtonEvent: cid=0x0056 phase=released button=4"}));
    // Stopped explicitly so the listener's control queue is idle before the fixture tears down.
    coordinator->hidPlusPlusListener().stop();
}

// Activating this application's own bundle leaves the frontmost name as it was; another
// application replaces it, and an empty activation clears it.
TEST_F(Coordinator, FrontmostApplicationIgnoresThisApplication) {
    make();
    EXPECT_EQ(coordinator->frontmostAppName(), "Editor");
    activations.emit(platform::RunningApplication{1, "com.voxelle.mac", "Voxelle"});
    main.drain();
    EXPECT_EQ(coordinator->frontmostAppName(), "Editor");
    activations.emit(platform::RunningApplication{2, "com.example.mail", "Mail"});
    main.drain();
    EXPECT_EQ(coordinator->frontmostAppName(), "Mail");
    activations.emit(std::nullopt);
    main.drain();
    EXPECT_EQ(coordinator->frontmostAppName(), std::nullopt);
}

}  // namespace
