/*
 * Tests the seven-step setup wizard model against a simulated world whose clock, work queue,
 * permission machine, shortcut store, defaults and input tap the tests drive directly. The fixture
 * starts from the world's services and swaps most callbacks for lambdas that read or count fixture
 * fields at call time, so a test can flip a field such as `modelsOnDisk` or `programPath` and see
 * the model react. The model is built lazily on the first `model()` call, so fields it copies must
 * be set before that call, or `model_` reset first. Stepping goes through `goTo`, which drains the
 * queue so deferred work has run before the checks.
 */
#include <gtest/gtest.h>

#include "tests/Support/TempHome.h"
#include "Voxelle/Setup/SetupModel.h"
#include "tests/Voxelle/Settings/RecorderSequences.h"
#include "tests/Voxelle/Setup/SetupTestSupport.h"

using namespace voxelle;
using setuptest::HeldEngine;

namespace {

// Modifier masks passed to `key`; `kOption` with `kKeyCodeSpace` is the built-in dictation
// default.
constexpr std::int64_t kOption = ShortcutModifiers::optionBit;
constexpr std::int64_t kControl = ShortcutModifiers::controlBit;
// Builds a shortcut from a modifier mask and key code; `button` builds a mouse-button trigger with
// no modifiers.
Shortcut key(std::int64_t mods, std::uint16_t code) { return {{mods}, Shortcut::Trigger::key(code)}; }
Shortcut button(std::int64_t b) { return {{0}, Shortcut::Trigger::mouseButton(b)}; }

class SetupTest : public ::testing::Test {
protected:
    // The lambdas capture `this`, so they read the fixture fields each time they run.
    // `availableBytes` is copied once, so it must be set before the model is first built.
    SetupServices services() {
        SetupServices s = w.setupServices();
        s.tapRunning = [this] { return tapRunning; };
        s.startIfPermitted = [this] { ++tapStarts; };
        s.applyAppearance = [this] { ++appearanceApplies; };
        s.dismiss = [this] { ++dismissals; };
        s.modelsOnDisk = [this] { return modelsOnDisk; };
        s.parakeet = [this] { return engine; };
        s.modelFolder = home.path() / "models";
        s.availableBytes = available;
        s.programPath = [this] { return programPath; };
        // Counts every attempt, including failed ones, and throws the stored message as a
        // `runtime_error` when `relocateFailure` is set.
        s.relocate = [this] {
            ++relocations;
            if (relocateFailure) throw std::runtime_error(*relocateFailure);
        };
        return s;
    }
    // Resetting `model_` makes the next call rebuild the model from the current fields.
    SetupModel& model() {
        if (!model_) model_ = std::make_unique<SetupModel>(services());
        return *model_;
    }
    // Only calls `advance`, so the target must be the current step or a later one. Draining
    // afterwards runs anything the steps posted to the queue.
    void goTo(WizardStep step) {
        while (model().step() != step) model().advance();
        w.queue.drain();
    }
    // Closing `ends` first lets any preparation still waiting on it finish while the queue is
    // drained, before the model is destroyed.
    void TearDown() override {
        engine->ends.close();
        w.queue.drain();
        model_.reset();
    }

    testsupport::TempHome home;
    setuptest::World w;
    std::shared_ptr<HeldEngine> engine = std::make_shared<HeldEngine>();
    bool tapRunning = false;
    int tapStarts = 0;
    int appearanceApplies = 0;
    int dismissals = 0;
    int relocations = 0;
    bool modelsOnDisk = false;
    // Ten billion bytes, well above the space the model step asks for, so downloads are not
    // refused unless a test lowers it.
    std::optional<std::int64_t> available = std::int64_t{10'000'000'000};
    // An ordinary install path, so the translocation card stays hidden until a test changes it.
    std::string programPath = "/usr/bin/voxelle";
    std::optional<std::string> relocateFailure;
    std::unique_ptr<SetupModel> model_;
};

}  // namespace

TEST_F(SetupTest, EveryStepHasItsCounterDotsBackSkipAndPrimaryTitle) {
    struct Case {
        WizardStep step;
        const char* counter;
        int filled;
        bool back, skip;
        const char* primary;
    };
    // The filled dot count equals the step number. Back is hidden only on welcome, and Skip shows
    // only on shortcut and try-it.
    const Case cases[] = {
        {WizardStep::welcome, "Step 1 of 7", 1, false, false, "Get started"},
        {WizardStep::appearance, "Step 2 of 7", 2, true, false, "Continue"},
        {WizardStep::permissions, "Step 3 of 7", 3, true, false, "Continue"},
        {WizardStep::model, "Step 4 of 7", 4, true, false, "Continue"},
        {WizardStep::shortcut, "Step 5 of 7", 5, true, true, "Continue"},
        {WizardStep::tryIt, "Step 6 of 7", 6, true, true, "Continue"},
        {WizardStep::done, "Step 7 of 7", 7, true, false, "Start using Voxelle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter);
        goTo(c.step);
        const auto h = model().header();
        EXPECT_EQ(h.counter, c.counter);
        ASSERT_EQ(h.dots.size(), 7u);
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(h.dots[i], i < c.filled ? ColourToken::primaryToken : ColourToken::surfaceContainerHighest);
        const auto f = model().footer();
        EXPECT_EQ(f.showBack, c.back);
        EXPECT_EQ(f.showSkip, c.skip);
        EXPECT_EQ(f.primary.title, c.primary);
    }
    // Raw values 7 and -1 both lie outside the seven steps, so neither maps to a step.
    EXPECT_EQ(wizardStepFromRaw(7), std::nullopt);
    EXPECT_EQ(wizardStepFromRaw(-1), std::nullopt);
    EXPECT_EQ(previousStep(WizardStep::done), WizardStep::tryIt);
}

TEST_F(SetupTest, PrimaryButtonFollowsPermissionsAndModelReadiness) {
    using S = PermissionStatus;
    struct Case {
        WizardStep step;
        std::optional<S> mic, ax, im;
        bool onDisk;
        bool enabled;
    };
    // On the permissions step only the three statuses matter, on the model step only the models on
    // disk matter, and later steps are always enabled.
    const Case cases[] = {
        {WizardStep::permissions, S::granted, S::granted, S::granted, false, true},
        {WizardStep::permissions, S::granted, S::granted, S::denied, true, false},
        {WizardStep::permissions, std::nullopt, S::granted, S::granted, true, false},  // before the first refresh
        {WizardStep::permissions, S::granted, S::notDetermined, S::granted, true, false},
        {WizardStep::model, S::denied, S::denied, S::denied, true, true},
        {WizardStep::model, S::granted, S::granted, S::granted, false, false},
        {WizardStep::shortcut, std::nullopt, std::nullopt, std::nullopt, false, true},
        {WizardStep::done, std::nullopt, std::nullopt, std::nullopt, false, true},
    };
    // Each case rebuilds the model and clears the permission machine, so no status or step carries
    // over between cases.
    for (const auto& c : cases) {
        model_.reset();
        w.machine = {};
        if (c.mic) w.machine[PermissionKind::microphone] = *c.mic;
        if (c.ax) w.machine[PermissionKind::accessibility] = *c.ax;
        if (c.im) w.machine[PermissionKind::inputMonitoring] = *c.im;
        // Refreshing only when a microphone status is given leaves the third case unrefreshed, so
        // the primary button stays disabled even though two statuses are granted.
        if (c.mic) w.permissions.refresh();
        modelsOnDisk = c.onDisk;
        goTo(c.step);
        EXPECT_EQ(model().footer().primary.enabled, c.enabled) << rawValue(c.step);
    }
}

TEST_F(SetupTest, ThePollRefreshesOnlyOnThePermissionsStepAndStartsTheTapOnceAllAreGranted) {
    model();
    const int before = w.probes;
    // Three simulated seconds on the welcome step leave the probe count unchanged.
    w.advance(3);
    EXPECT_EQ(w.probes, before) << "the welcome step never refreshes";
    goTo(WizardStep::permissions);
    // One second on the permissions step yields exactly one probe.
    w.advance(1);
    EXPECT_EQ(w.probes, before + 1);
    EXPECT_FALSE(model().footer().primary.enabled);
    EXPECT_EQ(tapStarts, 0);
    // Once all three are granted, the next tick enables Continue and calls `startIfPermitted`
    // exactly once.
    w.grantAll();
    w.advance(1);
    EXPECT_TRUE(model().footer().primary.enabled);
    EXPECT_EQ(tapStarts, 1);
    tapRunning = true;
    w.advance(1);
    EXPECT_EQ(tapStarts, 1) << "a running tap is left alone";
    // After leaving the permissions step, five seconds pass with no further probes.
    model().advance();
    const int onModel = w.probes;
    w.advance(5);
    EXPECT_EQ(w.probes, onModel);
}

TEST_F(SetupTest, OneRecorderAtATimeAndEveryWayOutLowersTheSuspensionOnce) {
    goTo(WizardStep::shortcut);
    // Opening a recorder raises the tap suspension to 1 and disables the other card's button.
    model().openKeyboardRecorder();
    EXPECT_EQ(w.tap->suspendCount(), 1);
    EXPECT_TRUE(model().keyboardCard().recording);
    EXPECT_FALSE(model().mouseCard().buttonEnabled);
    // A second recorder request while one is open is ignored, and the suspension stays at 1.
    model().openMouseRecorder();
    EXPECT_FALSE(model().recordingMouse());
    EXPECT_EQ(w.tap->suspendCount(), 1);

    // Back, advance and `disappeared` each close an open recorder and bring the suspension back to
    // 0.
    model().back();  // Back closes it
    EXPECT_EQ(w.tap->suspendCount(), 0);
    EXPECT_EQ(model().step(), WizardStep::model);
    model().advance();
    model().openMouseRecorder();
    EXPECT_FALSE(model().keyboardCard().buttonEnabled);
    model().advance();  // Skip/Continue close it
    EXPECT_EQ(w.tap->suspendCount(), 0);
    EXPECT_FALSE(model().recordingMouse());
    model().back();
    model().openKeyboardRecorder();
    model().disappeared();  // the window closes
    EXPECT_EQ(w.tap->suspendCount(), 0);
    // With no recorder open, finishing again must not push the count below zero.
    model().finishRecording();
    EXPECT_EQ(w.tap->suspendCount(), 0) << "never below zero";
}

TEST_F(SetupTest, KeyboardCaptureReplacesTheListMouseCaptureAppendsAndRefusalsKeepTheRecorderOpen) {
    goTo(WizardStep::shortcut);
    // Built-in default: ⌥Space.
    ASSERT_TRUE(model().keyboardCard().chips);
    EXPECT_EQ(model().keyboardCard().chips->caption, "DICTATE");
    EXPECT_EQ(model().mouseCard().buttonTitle, "Set up mouse shortcut");

    model().openMouseRecorder();
    // A successful capture returns `nullopt`. A mouse capture adds to the list (one shortcut
    // becomes two) and closes the recorder.
    EXPECT_EQ(model().captureMouse(button(3)), std::nullopt);
    EXPECT_EQ(w.shortcuts.shortcuts(ShortcutAction::dictation).size(), 2u);
    EXPECT_EQ(model().mouseCard().buttonTitle, "Change");
    EXPECT_EQ(model().mouseCard().detail, "Mouse button bound. Click it to dictate.");
    EXPECT_EQ(w.tap->suspendCount(), 0);

    model().openKeyboardRecorder();
    // Option+Space is already in the list, so it is refused with an error and the recorder stays
    // open for another try.
    const auto refused = model().captureKeyboard(key(kOption, kKeyCodeSpace));
    ASSERT_TRUE(refused);
    EXPECT_EQ(description(*refused), "That shortcut is already assigned.");
    EXPECT_TRUE(model().recordingShortcut());
    // A keyboard capture replaces the whole list, mouse button included, so the mouse card falls
    // back to its setup title.
    EXPECT_EQ(model().captureKeyboard(key(kControl, 2)), std::nullopt);
    EXPECT_EQ(w.shortcuts.shortcuts(ShortcutAction::dictation), std::vector<Shortcut>{key(kControl, 2)});
    EXPECT_EQ(model().mouseCard().buttonTitle, "Set up mouse shortcut");
    EXPECT_FALSE(model().recordingShortcut());

    // With four shortcuts stored, a fifth capture is refused.
    w.shortcuts.set({key(kControl, 3), key(kControl, 4), key(kControl, 5), key(kControl, 6)}, ShortcutAction::dictation);
    model().openMouseRecorder();
    const auto full = model().captureMouse(button(4));
    ASSERT_TRUE(full);
    EXPECT_EQ(description(*full), "Each action can have at most four shortcuts.");
}

// The keyboard card records through the same recorder as the Shortcuts page: what a refused
// key chord leaves held never replaces the dictation shortcut; deliberate modifier-only
// chords do.
TEST_F(SetupTest, TheKeyboardCardStoresOnlyTheChordsThatWereMeant) {
    goTo(WizardStep::shortcut);
    const std::vector<Shortcut> builtIn{key(kOption, kKeyCodeSpace)};
    // Each shared recorder sequence starts from the built-in list, so earlier bindings cannot
    // affect later cases.
    for (const recordertest::Sequence& seq : recordertest::sequences()) {
        SCOPED_TRACE(seq.name);
        w.shortcuts.set(builtIn, ShortcutAction::dictation);
        model().openKeyboardRecorder();
        bool closed = false;
        // Captures are routed into the wizard's `captureKeyboard`. The close callback records that
        // the recorder closed and lowers the suspension through `finishRecording`.
        ShortcutRecorderModel recorder([&](const Shortcut& s) { return model().captureKeyboard(s); },
                                       [&] {
                                           closed = true;
                                           model().finishRecording();
                                       },
                                       CaptureMode::keyboardOnly, nullptr);
        recorder.start();
        recordertest::play(recorder, seq.steps, closed);
        // The list becomes the sequence's binding when it has one, and stays the built-in list
        // otherwise. The recorder closes exactly when a binding was stored; while it stays open,
        // its error must be the expected refusal.
        EXPECT_EQ(w.shortcuts.shortcuts(ShortcutAction::dictation),
                  seq.binding ? std::vector<Shortcut>{*seq.binding} : builtIn);
        EXPECT_EQ(closed, seq.binding.has_value());
        EXPECT_EQ(model().recordingShortcut(), !seq.binding.has_value());
        if (!closed) EXPECT_EQ(recorder.state().error, seq.refusal);
        // Finishing here closes a recorder left open by a refused sequence, so the next iteration
        // starts from a suspension of 0.
        model().finishRecording();
        EXPECT_EQ(w.tap->suspendCount(), 0);
    }
}

// An empty dictation list removes the chips, the try-it hint and the done-step shortcut.
TEST_F(SetupTest, AnEmptyDictationListHidesTheChipsEverywhere) {
    w.shortcuts.set({}, ShortcutAction::dictation);
    goTo(WizardStep::shortcut);
    EXPECT_EQ(model().keyboardCard().chips, std::nullopt);
    EXPECT_EQ(model().keyboardCard().text, "No shortcut set");
    EXPECT_EQ(model().mouseCard().detail,
              "Optional \u2014 bind a side button and dictate without touching the keyboard.");
    EXPECT_EQ(model().tryIt().hint, std::nullopt);
    EXPECT_EQ(model().doneShortcut(), std::nullopt);
    // `doneShortcut` reads the store at call time: mouse button index 5 is labelled "Mouse 6".
    w.shortcuts.set({button(5)}, ShortcutAction::dictation);
    ASSERT_TRUE(model().doneShortcut());
    EXPECT_EQ(model().doneShortcut()->caps, std::vector<std::string>{"Mouse 6"});
}

TEST_F(SetupTest, EveryDownloadPhaseHasItsStatusBlock) {
    goTo(WizardStep::model);
    EXPECT_EQ(model().modelStatus().kind, ModelStatusState::Kind::idle);
    EXPECT_EQ(model().modelStatus().buttonTitle, "Download model (about 1 GB)");

    // Before any progress arrives the status is indeterminate. A second start joins the running
    // preparation, so `prepares` stays 1.
    model().startDownload();
    w.queue.drain();
    EXPECT_EQ(model().modelStatus().kind, ModelStatusState::Kind::indeterminate);
    model().startDownload();  // joins the running preparation
    w.queue.drain();
    EXPECT_EQ(engine->prepares, 1);

    // A fraction of 0.426 is 42.6%, shown as "43%".
    engine->progress(0.426);
    w.queue.drain();
    auto st = model().modelStatus();
    EXPECT_EQ(st.kind, ModelStatusState::Kind::progress);
    EXPECT_EQ(st.percent, "43%");

    // After 21 simulated seconds with no further progress the status turns stalled and offers a
    // retry.
    w.advance(21);
    st = model().modelStatus();
    EXPECT_EQ(st.kind, ModelStatusState::Kind::stalled);
    EXPECT_EQ(st.sentence, "Download stalled \u2014 nothing has arrived for a while.");
    EXPECT_EQ(st.hint,
              "Some networks block huggingface.co, where the speech model is hosted. If you're on a work or school "
              "network, or a VPN, that's the usual cause.");
    EXPECT_EQ(st.buttonTitle, "Retry download");
    // Retrying while the first preparation still runs does not start another one.
    model().startDownload();  // "Retry download" while the first still runs
    w.queue.drain();
    EXPECT_EQ(engine->prepares, 1);

    // A failed end switches to the failed block and restores the download button title.
    engine->ends.send(false);
    w.queue.drain();
    st = model().modelStatus();
    EXPECT_EQ(st.kind, ModelStatusState::Kind::failed);
    EXPECT_EQ(st.sentence, "Download failed: The network connection was lost.");
    EXPECT_EQ(st.buttonTitle, "Download model (about 1 GB)");

    // Once the earlier preparation has ended, starting creates a new one, and Continue stays
    // disabled until it succeeds.
    model().startDownload();  // a fresh preparation once the first ended
    w.queue.drain();
    EXPECT_EQ(engine->prepares, 2);
    EXPECT_FALSE(model().footer().primary.enabled);
    engine->ends.send(true);
    w.queue.drain();
    EXPECT_EQ(model().modelStatus().kind, ModelStatusState::Kind::ready);
    EXPECT_TRUE(model().footer().primary.enabled);
}

TEST_F(SetupTest, TooLittleSpaceAsksForAboutThreeGigabytesAndModelsOnDiskAreReadyAtOnce) {
    // One byte short of three billion is refused before `prepare` is ever called, so `prepares`
    // stays 0.
    available = 2'999'999'999;
    goTo(WizardStep::model);
    model().startDownload();
    w.queue.drain();
    const auto st = model().modelStatus();
    EXPECT_EQ(st.kind, ModelStatusState::Kind::insufficientSpace);
    EXPECT_EQ(st.sentence,
              "Not enough free disk space \u2014 about 3 GB free is needed while the model downloads and unpacks.");
    EXPECT_EQ(engine->prepares, 0);
    // `modelsOnDisk` is read live, so the status turns ready without any download.
    modelsOnDisk = true;
    EXPECT_EQ(model().modelStatus().kind, ModelStatusState::Kind::ready);
}

TEST_F(SetupTest, TheTryItFieldIsFocusedAfterAThirdOfASecondUnlessTheStepWasLeft) {
    goTo(WizardStep::tryIt);
    // Entering try-it starts the tap because `tapRunning` is false.
    EXPECT_EQ(tapStarts, 1) << "the tap is started when it is not running";
    // Focus comes after more than 0.3 s and no later than 0.36 s.
    w.advance(0.3);
    EXPECT_FALSE(model().tryFieldFocused());
    w.advance(0.06);
    EXPECT_TRUE(model().tryFieldFocused());

    // Leaving for done before the delay expires cancels the pending focus, so it never lands.
    model().setTryFieldFocused(false);
    model().back();
    model().advance();
    w.advance(0.2);
    model().advance();  // on to done within 0.35 s
    w.advance(0.5);
    EXPECT_FALSE(model().tryFieldFocused());

    // Typing any text, here "hello", marks the try-it step as a success.
    model().back();
    EXPECT_FALSE(model().tryIt().success);
    model().setTryText("hello");
    EXPECT_TRUE(model().tryIt().success);
}

TEST_F(SetupTest, PermissionRowsFollowTheStatusesAndTheGuidanceAfterTwoAttempts) {
    goTo(WizardStep::permissions);
    auto rows = model().permissionRows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "Microphone");
    EXPECT_EQ(rows[2].description,
              "Listens for your push-to-talk shortcut or mouse button, even when another app is in front.");
    for (const auto& r : rows) {
        EXPECT_EQ(r.statusLabel, "Not granted");
        EXPECT_EQ(r.actionTitle, "Grant");
    }
    // Two presses on the same row turn its action into "Show me how", and each press opens
    // settings.
    model().grant(PermissionKind::inputMonitoring);
    model().grant(PermissionKind::inputMonitoring);
    rows = model().permissionRows();
    EXPECT_EQ(rows[2].action, PermissionRowState::Action::showMeHow);
    EXPECT_EQ(rows[2].actionTitle, "Show me how");
    // Each press showed the program's own guidance, so the sentence neither says that nothing
    // happened nor that there is no pop-up: what is left is the commands and the new login.
    EXPECT_EQ(w.openedSettings.size(), 2u);
    ASSERT_TRUE(rows[2].guidance);
    EXPECT_EQ(*rows[2].guidance,
              "Pressed this already and it's still not on? On Linux this one needs a few commands and a new login "
              "\u2014 here's how to switch it on by hand, step by step.");
    model().showMeHow();
    EXPECT_TRUE(model().showingRecoverySheet());
    model().dismissRecoverySheet();
    EXPECT_FALSE(model().showingRecoverySheet());
    // After everything is granted and one poll tick, every row shows the checkmark with no action
    // and no guidance.
    w.grantAll();
    w.advance(1);
    for (const auto& r : model().permissionRows()) {
        EXPECT_EQ(r.action, PermissionRowState::Action::none);
        EXPECT_EQ(r.statusSymbol, "checkmark.circle.fill");
        EXPECT_EQ(r.guidance, std::nullopt);
    }
}

TEST_F(SetupTest, TheTranslocationCardShowsForATranslocatedPathAndReportsAFailedMove) {
    goTo(WizardStep::permissions);
    EXPECT_FALSE(model().translocation().shown);
    // `programPath` is read on each call, so the card appears without rebuilding the model.
    programPath = "/private/var/folders/x/AppTranslocation/ABC/d/Voxelle.app";
    EXPECT_TRUE(model().translocation().shown);
    relocateFailure = "You don't have permission to write to Applications.";
    // The message thrown by `relocate` becomes the card's error.
    model().moveToApplications();
    EXPECT_EQ(model().translocation().error, relocateFailure);
    int clearedDuringSecondTry = -1;
    // Records, at the first change notification of the second try, whether the old error was
    // already gone. The value 1 shows the error is cleared and announced before the move is
    // attempted.
    auto sub = model().changed().connect([&] {
        if (clearedDuringSecondTry < 0) clearedDuringSecondTry = model().translocation().error ? 0 : 1;
    });
    relocateFailure.reset();
    model().moveToApplications();
    EXPECT_EQ(clearedDuringSecondTry, 1);
    EXPECT_EQ(model().translocation().error, std::nullopt);
    // Both attempts reach `relocate`, so the count is 2.
    EXPECT_EQ(relocations, 2);
}

TEST_F(SetupTest, AppearanceIsStoredAndAppliedAndFinishingRecordsCompletion) {
    goTo(WizardStep::appearance);
    EXPECT_EQ(model().appearance().selection, "system");
    // The choice is written under "appearance" and applied once. "dark" sits at index 2.
    model().chooseAppearance("dark");
    EXPECT_EQ(w.defaults.string("appearance"), "dark");
    EXPECT_EQ(appearanceApplies, 1);
    EXPECT_EQ(model().appearance().selectedIndex(), 2u);
    goTo(WizardStep::done);
    // Completion is recorded only when advancing past the done step, which also dismisses the
    // wizard once.
    EXPECT_FALSE(w.defaults.boolValue("onboardingComplete"));
    model().advance();
    EXPECT_TRUE(w.defaults.boolValue("onboardingComplete"));
    EXPECT_EQ(dismissals, 1);
}

// "Lives in your system tray" only where there is a tray icon: without a tray (stock
// GNOME) the panel is a window of its own, and the last step says so.
TEST_F(SetupTest, TheLastStepSaysWhereTheProgramLivesOnThisDesktop) {
    // The lambda captures `tray` by reference, so changing it changes the next `whereItLives`
    // result.
    bool tray = true;
    auto s = services();
    s.trayIconShown = [&tray] { return tray; };
    // Built directly from the edited services, so `model()` returns this model instead of building
    // its own.
    model_ = std::make_unique<SetupModel>(std::move(s));
    goTo(WizardStep::done);
    EXPECT_EQ(model().whereItLives(), "Voxelle lives in your system tray. Open it any time from the tray icon.");
    tray = false;
    EXPECT_EQ(model().whereItLives(),
              "Voxelle lives in a small window of its own. Open it any time from your desktop's list of open windows.");
    // A program that does not say is one with a tray icon.
    model_.reset();
    goTo(WizardStep::done);
    EXPECT_EQ(model().whereItLives(), SetupTexts::menuBar);
}
