// The live modes of the dictation controller with scripted partials: what the floating
// bar is sent, what is typed into the field (through the real key posting), commit on
// pause, the steady style's frozen words, undo on cancel and the fallbacks to standard.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/Task.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Input/EventPoster.h"
#include "Platform/Testing/RecordingEventPoster.h"
#include "Voxelle/Core/DictationController.h"
#include "Voxelle/Core/LiveTyping.h"
#include "tests/Voxelle/Core/DictationTestSupport.h"

using namespace voxelle;
using namespace dictationtest;
using namespace std::chrono_literals;

namespace {

// Wraps a fixed caret context in a task that yields it with no suspension of its own, so the
// provider can answer through the task interface the controller awaits.
platform::Task<CaretContext> caretNow(CaretContext c) { co_return c; }

// Uppercases only an ASCII lowercase first byte: "hello" gives "Hello", while empty text or a
// first byte that is a space, digit or non-ASCII comes back unchanged.
std::string capitalisedFirst(const std::string& text) {
    if (text.empty() || text[0] < 'a' || text[0] > 'z') return text;
    std::string out = text;
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// The collaborator lambdas read these fields through this at call time, so a test can change
// trusted, style, pause or caret after SetUp and the controller sees the new value on its next
// call.
class LiveModes : public ControllerHarness {
public:
    std::shared_ptr<ScriptedLiveTranscriber> live = std::make_shared<ScriptedLiveTranscriber>();
    std::shared_ptr<ScriptedGuard> guard = std::make_shared<ScriptedGuard>(main);
    platform::RecordingEventPoster poster;
    // Passed to LiveTypist::apply; false makes every edit fail, which the controller treats as
    // abandoned typing (see FailedKeyPostingAbandonsTypingSilently).
    bool trusted = true;
    LiveTranscriptionStyle style = LiveTranscriptionStyle::polished;
    // Default-constructed; the commit-on-pause tests set {true, 1.0}, for which the controller
    // reports 16000 pause samples.
    DictationController::PauseCommitConfig pause;
    // With this default context the cleanup is asked to capitalise, which is why most expectations
    // start with a capital; LeadingSpaceGoesOnlyBeforeNonEmptyPartials swaps it for {false, true}.
    CaretContext caret{true, false};

    void SetUp() override { make(); }

    void make() {
        DictationController::Collaborators c;
        c.modelsOnDisk = [] { return true; };
        // The full pipeline capitalises and expands "period"; the vocabulary stages only
        // write "voxelle" as the product name.
        c.cleanup = [](const std::string& text, bool capitalise) {
            std::string out = text;
            // Each search restarts at the front because the match is removed; " period" is seven
            // characters with its leading space, so "hello world period" becomes "hello world.".
            for (auto at = out.find(" period"); at != std::string::npos; at = out.find(" period")) out.replace(at, 7, ".");
            return capitalise ? capitalisedFirst(out) : out;
        };
        c.vocabularyCleanup = [](const std::string& text) {
            std::string out = text;
            // The search restarts at the front, but "Voxelle" no longer matches "voxelle", so the
            // loop ends after the last lowercase occurrence.
            for (auto at = out.find("voxelle"); at != std::string::npos; at = out.find("voxelle")) out.replace(at, 7, "Voxelle");
            return out;
        };
        c.liveTranscriber = live;
        // Edits go through the real LiveTypist, so every key event lands in poster and typed() can
        // replay it.
        c.applyLiveEdit = [this](const TextEdit& edit) { return LiveTypist::apply(edit, poster, trusted); };
        c.liveFieldGuard = guard;
        c.pauseCommitConfig = [this] { return pause; };
        c.liveStyleProvider = [this] { return style; };
        c.caretContextProvider = [this] { return caretNow(caret); };
        build(std::move(c));
    }

    void begin(DictationMode mode) { run(controller->beginRecording(RecordingMode::pushToTalk, mode)); }
    // The 300 ms advance lets the work after the release run on the test clock before the test
    // checks the result.
    void endAndWait() {
        run(controller->endRecordingAndInsert());
        advance(300ms);
    }
    // Draining after each partial makes the controller handle it before the next assertion.
    void partial(const std::string& text) {
        live->partial(text);
        main.drain();
    }
    void deliver(const Samples& samples) {
        recorder->deliver(samples);
        main.drain();
    }
    // Rebuilds the field's text by replaying the posted backspaces and typed text in order.
    std::string typed() const { return replayTyped(poster.posted()); }
    // An empty entry is the preview being cleared, as happens on return to idle.
    std::vector<std::string> previews() const {
        std::vector<std::string> out;
        for (auto& [n, e] : log.events)
            if (e.kind == DictationEvent::Kind::partialTranscript) out.push_back(e.text);
        return out;
    }
};

TEST_F(LiveModes, PreviewShowsStyledPartialsAndInsertsTheFinalText) {
    begin(DictationMode::livePreview);
    EXPECT_EQ(live->calls, (std::vector<std::string>{"start"}));
    EXPECT_TRUE(recorder->hasHandler());
    deliver(tone(3000));
    deliver(tone(2000));
    // Samples reach the live transcriber as they arrive: 3000 + 2000 = 5000.
    EXPECT_EQ(live->appended, 5000u);

    partial(" hello ");
    partial("hello world period");
    // A repeated identical partial still yields a preview event, so three entries are expected.
    partial("hello world period");
    EXPECT_EQ(previews(), (std::vector<std::string>{"Hello", "Hello world.", "Hello world."}));

    live->finalText = "hello world period and more";
    endAndWait();
    EXPECT_EQ(live->calls, (std::vector<std::string>{"start", "finish"}));
    EXPECT_TRUE(engine->transcribed.empty()) << "the final text comes from the live transcriber";
    // The final text gets the full cleanup: " period" becomes "." and the first letter is
    // capitalised, giving "Hello world. and more".
    EXPECT_EQ(sink->texts, (std::vector<std::string>{"Hello world. and more"}));
    auto d = log.descriptions();
    ASSERT_GE(d.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(d.end() - 4, d.end()),
              (std::vector<std::string>{"stateChanged(inserting)",
                                        "transcript(Hello world. and more, pasted, raw: hello world period and more)",
                                        "stateChanged(idle)", "partialTranscript()"}));
}

TEST_F(LiveModes, PartialsAfterTheReleaseChangeNothing) {
    begin(DictationMode::livePreview);
    partial("one");
    run(controller->endRecordingAndInsert());
    // Arrives after the release, so it must not reach the preview; the only later preview is the
    // empty one sent at idle.
    partial("one two");  // during the grace: transcribing
    live->finalText = "one two";
    advance(300ms);
    EXPECT_EQ(previews(), (std::vector<std::string>{"One", ""}));
    EXPECT_EQ(sink->texts, (std::vector<std::string>{"One two"}));
}

TEST_F(LiveModes, LeadingSpaceGoesOnlyBeforeNonEmptyPartials) {
    // Mid-sentence after a word: no capital, a space before the dictated text.
    caret = CaretContext{false, true};
    defaults.setBool("insertLeadingSpace", true);
    for (auto s : {LiveTranscriptionStyle::polished, LiveTranscriptionStyle::steady}) {
        style = s;
        log.clear();
        begin(DictationMode::livePreview);
        partial("voxelle works");
        partial(" \n ");
        partial("voxelle works well");
        // With no capital asked, polished's full cleanup leaves "voxelle" lowercase while steady's
        // vocabulary stage writes "Voxelle"; the whitespace-only partial clears the preview
        // without adding the space.
        const std::string name = s == LiveTranscriptionStyle::steady ? "Voxelle" : "voxelle";
        EXPECT_EQ(previews(), (std::vector<std::string>{" " + name + " works", "", " " + name + " works well"}))
            << toRaw(s);
        // Cancelling returns the controller to idle so the next style starts a fresh utterance.
        run(controller->cancel());
    }
}

TEST_F(LiveModes, CommitOnPauseInsertsTheParagraphAndStartsAfresh) {
    pause = {true, 1.0};
    begin(DictationMode::livePreview);
    EXPECT_EQ(controller->pauseSamples(), 16000u);
    deliver(tone(4800));
    partial("first part");
    deliver(silence(10000));
    deliver(tone(1000));  // a loud buffer starts the count again
    deliver(silence(10000));
    EXPECT_TRUE(sink->texts.empty());
    deliver(silence(6000));
    // A commit delivers the previewed paragraph with a trailing newline and resets the live
    // transcriber for the next one.
    EXPECT_EQ(sink->texts, (std::vector<std::string>{"First part\n"}));
    EXPECT_EQ(live->calls, (std::vector<std::string>{"start", "reset"}));
    EXPECT_EQ(previews(), (std::vector<std::string>{"First part", ""}));

    // Silence with nothing previewed commits nothing.
    deliver(silence(20000));
    EXPECT_EQ(sink->texts.size(), 1u);

    partial("second part");
    live->finalText = "second part";
    endAndWait();
    EXPECT_EQ(sink->texts, (std::vector<std::string>{"First part\n", "Second part"}));
}

TEST_F(LiveModes, CommitOnPauseBelongsToThePreviewOnly) {
    pause = {true, 1.0};
    begin(DictationMode::liveType);
    // Live typing reports no pause threshold, so 40000 quiet samples commit nothing and the text
    // is only typed.
    EXPECT_EQ(controller->pauseSamples(), 0u);
    partial("typed words");
    deliver(silence(40000));
    EXPECT_TRUE(sink->texts.empty());
    EXPECT_EQ(typed(), "Typed words");
}

TEST_F(LiveModes, SteadyStyleFreezesAllButTheLastTwelveWords) {
    style = LiveTranscriptionStyle::steady;
    begin(DictationMode::livePreview);
    partial("voxelle makes dictation easy period");
    // Steady applies only the vocabulary stage and a light capital, so "period" is not turned into
    // ".".
    EXPECT_EQ(previews().back(), "Voxelle makes dictation easy period") << "vocabulary stages and a light capital only";

    const std::string fourteen = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen";
    partial(fourteen);
    // Fourteen words with the last twelve kept live: the first two, "One two " (8 characters), are
    // frozen.
    EXPECT_EQ(controller->frozenPrefix(), std::string("One two ").size());
    // The recogniser revises the first word: the frozen words stay as shown, found
    // again by their tail ("two ").
    partial("won two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen");
    EXPECT_EQ(previews().back(),
              "One two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen");
    // Fifteen words now freeze three, so the frozen length grows to "One two three " (14); the
    // revised "won" does not replace the shown "One".
    EXPECT_EQ(controller->frozenPrefix(), std::string("One two three ").size()) << "the frozen part only grows";
    // A partial shorter than the frozen part changes nothing.
    partial("on");
    EXPECT_EQ(previews().back(),
              "One two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen");
}

TEST_F(LiveModes, LiveTypingTypesPartialsAndSendsNoPreview) {
    begin(DictationMode::liveType);
    EXPECT_EQ(guard->begins, 1);
    partial("hello");
    partial("hello word");
    partial("hello world period");
    EXPECT_EQ(typed(), "Hello world.");
    EXPECT_EQ(guard->checks, 3);
    EXPECT_TRUE(previews().empty());

    live->finalText = "hello world period bye";
    endAndWait();
    // The final text adds only " bye" after what was already typed; nothing goes to the paste
    // sink.
    EXPECT_EQ(typed(), "Hello world. bye");
    EXPECT_TRUE(sink->texts.empty()) << "typed, not pasted";
    auto d = log.descriptions();
    EXPECT_EQ(std::vector<std::string>(d.end() - 3, d.end()),
              (std::vector<std::string>{"transcript(Hello world. bye, pasted by typing, raw: hello world period bye)",
                                        "stateChanged(idle)", "partialTranscript()"}));
    // Live typing sends no preview except the empty one at idle.
    EXPECT_EQ(previews(), (std::vector<std::string>{""}));
    for (auto& e : poster.posted()) EXPECT_EQ(e.sourceUserData, platform::syntheticEventMarker);
}

TEST_F(LiveModes, CancelDeletesExactlyWhatWasTyped) {
    begin(DictationMode::liveType);
    partial("caf\u00e9 au lait");
    ASSERT_EQ(typed(), "Caf\u00e9 au lait");
    const auto before = poster.posted().size();
    run(controller->cancel());
    auto events = poster.posted();
    std::size_t deletes = 0;
    for (std::size_t i = before; i < events.size(); ++i)
        if (events[i].virtualKey == platform::virtual_keys::deleteBackward && events[i].keyDown) ++deletes;
    // "Café au lait" has 12 characters; é counts once though it is two bytes in UTF-8. Only
    // key-downs are counted because each backspace is a down and up pair.
    EXPECT_EQ(deletes, 12u);
    EXPECT_EQ(typed(), "");
    EXPECT_EQ(live->calls, (std::vector<std::string>{"start", "cancel"}));
    EXPECT_EQ(recorder->calls.back(), "stop");
}

TEST_F(LiveModes, CancelDeletesNothingOnceTheFocusMoved) {
    begin(DictationMode::liveType);
    partial("keep this");
    guard->allowsAnswer = false;  // the user clicked into another field
    const auto before = poster.posted().size();
    // Once the guard refuses, cancel posts no backspaces and clears the record of emitted text.
    run(controller->cancelRecording());
    EXPECT_EQ(poster.posted().size(), before) << "backspaces would delete text in the other field";
    EXPECT_EQ(controller->liveEmittedText(), "");
}

TEST_F(LiveModes, AbandonedTypingIsNotUndoneAndTheEndInsertsEverything) {
    begin(DictationMode::liveType);
    partial("first words");
    guard->allowsAnswer = false;
    partial("first words and more");
    // A single refused check abandons typing for the rest of the utterance, even after the guard
    // allows again.
    EXPECT_TRUE(controller->liveTypingAbandoned());
    EXPECT_EQ(typed(), "First words");
    guard->allowsAnswer = true;
    partial("first words and even more");
    EXPECT_EQ(typed(), "First words") << "nothing more is typed once abandoned";

    live->finalText = "first words and even more";
    endAndWait();
    // After abandoning, the whole final text is pasted through the sink instead of typed.
    EXPECT_EQ(sink->texts, (std::vector<std::string>{"First words and even more"}));
}

TEST_F(LiveModes, FinalEditIsNotTypedIntoAnotherField) {
    begin(DictationMode::liveType);
    partial("hello there");
    guard->allowsAnswer = false;
    // Going from "Hello there" to "Hello" would post six backspaces; with the guard refusing,
    // nothing is posted and the full text is pasted.
    live->finalText = "hello";  // the final edit would delete " there"
    const auto before = poster.posted().size();
    endAndWait();
    EXPECT_EQ(poster.posted().size(), before);
    EXPECT_EQ(sink->texts, (std::vector<std::string>{"Hello"}));
}

TEST_F(LiveModes, FailedKeyPostingAbandonsTypingSilently) {
    begin(DictationMode::liveType);
    trusted = false;
    partial("hello");
    EXPECT_TRUE(controller->liveTypingAbandoned());
    // A failed post abandons typing without a failed event, and the later cancel has nothing to
    // delete.
    for (auto& [n, e] : log.events) EXPECT_NE(e.kind, DictationEvent::Kind::failed);
    run(controller->cancel());
    EXPECT_TRUE(poster.posted().empty());
}

TEST_F(LiveModes, FallbacksToStandard) {
    // Secure field at the start of live typing.
    guard->beginAnswer = false;
    begin(DictationMode::liveType);
    EXPECT_EQ(controller->activeDictationMode(), DictationMode::standard);
    EXPECT_TRUE(live->calls.empty());
    EXPECT_EQ(log.descriptions(), (std::vector<std::string>{"stateChanged(recording(pushToTalk))",
                                                            "failed(Live typing is blocked while a secure field is focused.)"}));
    endAndWait();
    EXPECT_EQ(sink->texts, (std::vector<std::string>{"Hello world"}));
    EXPECT_EQ(engine->transcribed.size(), 1u);

    // A live stream that cannot start.
    log.clear();
    live->startFailure = "parakeet models missing";
    begin(DictationMode::livePreview);
    // A live start failure is reported with its reason while recording carries on in standard
    // mode.
    EXPECT_EQ(log.descriptions().back(), "failed(Live mode unavailable — recording normally. parakeet models missing)");
    EXPECT_EQ(controller->activeDictationMode(), DictationMode::standard);
    EXPECT_TRUE(controller->state().isRecording());
}

TEST_F(LiveModes, RecorderFailureInALiveModeStopsTheLiveTranscriber) {
    recorder->startFailure = "device busy";
    begin(DictationMode::livePreview);
    EXPECT_EQ(log.descriptions(), (std::vector<std::string>{"stateChanged(recording(pushToTalk))",
                                                            "failed(Could not start recording: device busy)",
                                                            "stateChanged(idle)", "partialTranscript()"}));
    // The live transcriber has already started when the recorder fails, so it is cancelled and the
    // recorder's sample handler is removed.
    EXPECT_EQ(live->calls, (std::vector<std::string>{"start", "cancel"}));
    EXPECT_FALSE(recorder->hasHandler());
}

TEST_F(LiveModes, FinishFailureIsReported) {
    begin(DictationMode::livePreview);
    live->finishFailure = "buffer lost";
    endAndWait();
    auto d = log.descriptions();
    EXPECT_EQ(std::vector<std::string>(d.end() - 3, d.end()),
              (std::vector<std::string>{"failed(buffer lost)", "stateChanged(idle)", "partialTranscript()"}));
    // A failed finish is reported and nothing is pasted.
    EXPECT_TRUE(sink->texts.empty());
}

TEST_F(LiveModes, EmptyFinalTextDeliversNothing) {
    begin(DictationMode::livePreview);
    // Whitespace-only final text counts as empty: no paste and no transcript event.
    live->finalText = "  ";
    endAndWait();
    EXPECT_TRUE(sink->texts.empty());
    for (auto& [n, e] : log.events) EXPECT_NE(e.kind, DictationEvent::Kind::transcript);

    // Live typing whose final text is empty takes back what was typed.
    begin(DictationMode::liveType);
    partial("oops");
    // An empty final text in live typing deletes what was typed ("Oops") instead of leaving it.
    live->finalText = "";
    endAndWait();
    EXPECT_EQ(typed(), "");
    for (auto& [n, e] : log.events) EXPECT_NE(e.kind, DictationEvent::Kind::transcript);
}

}  // namespace
