/*
 * Tests the Shortcuts page model and the shortcut recorder model against in-memory services, a
 * shared shortcut store and an event tap whose devices are turned off. The page tests build a
 * fresh ShortcutSettingsModel from the fixture's services, drive it through shown, add, capture,
 * remove, dismissRecorder and sheetDismissed, and check the page state, the store and the tap's
 * suspend count. The recorder tests feed modifier changes, key downs, mouse downs and raw hook
 * calls into ShortcutRecorderModel, and record what it offers to its validator callback.
 * RecorderCapture is exercised through a fake of its ends that records the hook and the capturing
 * flag.
 */
#include <gtest/gtest.h>

#include "Platform/Input/EvdevTap.h"
#include "Voxelle/Input/EventTapManager.h"
#include "Voxelle/Input/ShortcutStore.h"
#include "Voxelle/Settings/ShortcutRecorderModel.h"
#include "Voxelle/Settings/ShortcutSettingsModel.h"
#include "tests/Voxelle/Settings/RecorderSequences.h"
#include "tests/Voxelle/Settings/SettingsTestSupport.h"
#include "tests/Voxelle/Settings/ShortcutValues.h"

using namespace voxelle;

namespace {

// Raw modifier bits passed to key(), button(), chord() and ShortcutModifiers. They combine with |,
// so ctl | sft is 12, and they match the bits the shared recorder sequences use.
constexpr std::int64_t cmd = 1, opt = 2, ctl = 4, sft = 8;

// Builds the tap manager over an EvdevTap with useDevices set to false. The tests then hand it
// events themselves through handleEvent.
std::unique_ptr<EventTapManager> scriptedTap(platform::TestMainQueue& queue, platform::Clock& clock) {
    platform::EvdevTap::Options o;
    o.useDevices = false;
    return std::make_unique<EventTapManager>(queue, clock, std::make_unique<platform::EvdevTap>(o));
}

class ShortcutPageTest : public ::testing::Test {
protected:
    ShortcutPageTest() {
        // Counts every store change, so a test can tell that one page action wrote exactly once.
        store.onChange = [this] { ++storeChanges; };
    }
    // Each call makes a new SettingsServices from env and points it at the fixture's shared store
    // and tap. Pages built from it therefore see each other's writes.
    SettingsServices services() {
        auto s = env.make();
        s.shortcutStore = &store;
        s.tapManager = tap.get();
        return s;
    }
    // Reads straight from the store rather than from a page's state, so it shows what was actually
    // written.
    std::vector<Shortcut> list(ShortcutAction a) const { return store.shortcuts(a); }

    settingstest::Services env;
    ShortcutStore store{env.defaults};
    int storeChanges = 0;
    std::unique_ptr<EventTapManager> tap = scriptedTap(env.queue, env.clock);
};

}  // namespace

// With nothing stored, the page shows the combined style and a single section holding Alt+Space
// (opt, 49). Choosing split refreshes the bindings once and shows two sections. Choosing the
// selected style again must not refresh a second time, and switching styles leaves the dictation
// list as it was.
TEST_F(ShortcutPageTest, BuiltInDefaultsInCombinedStyleThenSplitShowsTheWarning) {
    ShortcutSettingsModel page(services());
    page.shown();
    EXPECT_EQ(env.fronts, 1);
    const auto& s = page.state();
    EXPECT_EQ(s.style.selectedIndex(), 0u);
    EXPECT_FALSE(s.showWarning);
    ASSERT_EQ(s.mainSections.size(), 1u);
    EXPECT_EQ(s.mainSections[0].title, "Active bindings");
    ASSERT_EQ(s.mainSections[0].rows.size(), 1u);
    const auto& row = s.mainSections[0].rows[0];
    EXPECT_EQ(row.caps, (std::vector<std::string>{"Alt", "Space"}));
    EXPECT_EQ(row.badgeSymbol, "keyboard.fill");
    EXPECT_EQ(row.kind, "Keyboard");
    ASSERT_EQ(s.liveSections.size(), 2u);
    EXPECT_EQ(s.liveSections[0].title, "Live Preview");
    EXPECT_EQ(s.liveSections[1].title, "Live Typing");

    page.setStyle("split");
    EXPECT_EQ(env.refreshes, 1);
    page.setStyle("split");  // the selected segment again
    EXPECT_EQ(env.refreshes, 1);
    // The warning appears once split is selected. The combined dictation list still holds
    // Alt+Space, which is checked below, so the warning follows the split lists, not the combined
    // one.
    EXPECT_TRUE(page.state().showWarning);
    ASSERT_EQ(page.state().mainSections.size(), 2u);
    EXPECT_EQ(page.state().mainSections[0].title, "Hold to record");
    EXPECT_EQ(page.state().mainSections[1].title, "Press to start / stop");
    EXPECT_EQ(page.state().styleCaption.rfind("Two separate shortcuts", 0), 0u);
    EXPECT_EQ(list(ShortcutAction::dictation), (std::vector<Shortcut>{key(opt, 49)}));
    page.setStyle("combined");
    EXPECT_EQ(env.refreshes, 2);
}

// The stored value only differs from "split" in case, yet no segment is selected and the combined
// layout with its caption is shown. The style match is therefore exact.
TEST_F(ShortcutPageTest, AnUnknownStyleShowsTheCombinedLayoutWithNoSegmentSelected) {
    env.defaults.setString("dictationStyle", "Split");
    ShortcutSettingsModel page(services());
    page.shown();
    EXPECT_EQ(page.state().style.selectedIndex(), std::nullopt);
    EXPECT_EQ(page.state().mainSections[0].action, ShortcutAction::dictation);
    EXPECT_EQ(page.state().styleCaption.rfind("One shortcut does both jobs", 0), 0u);
}

// Removing the only dictation shortcut writes an empty list, not nothing. A second store reading
// the same defaults also sees it as empty, so it does not fall back to the built-in Alt+Space.
TEST_F(ShortcutPageTest, RemovingTheLastShortcutStoresAnEmptyListAndShowsTheWarning) {
    ShortcutSettingsModel page(services());
    page.shown();
    page.remove(ShortcutAction::dictation, key(opt, 49));
    EXPECT_TRUE(page.state().showWarning);
    EXPECT_TRUE(list(ShortcutAction::dictation).empty());
    EXPECT_EQ(storeChanges, 1);
    ShortcutStore reopened(env.defaults);
    EXPECT_TRUE(reopened.shortcuts(ShortcutAction::dictation).empty());
    // Live-mode lists never make the warning disappear.
    store.set({key(ctl, 12)}, ShortcutAction::dictationLiveType);
    // Showing the page again recomputes its state from the store after the live-typing list gained
    // a shortcut.
    page.shown();
    EXPECT_TRUE(page.state().showWarning);
}

// The test's own suspend sets the count to 1 as a baseline. Each recording must raise it by
// exactly one and lower it by exactly one, whether it ends by accepting, by cancelling, or by
// hiding the page. The later sheetDismissed must not lower it a second time.
TEST_F(ShortcutPageTest, TheSuspendCountRisesOnceAndFallsOnceAcrossEveryEnding) {
    tap->suspend();  // the setup window holds its own suspension meanwhile
    ShortcutSettingsModel page(services());
    page.shown();

    // Open, accept.
    page.add(ShortcutAction::dictation, CaptureMode::keyboardOnly);
    EXPECT_EQ(tap->suspendCount(), 2);
    ASSERT_TRUE(page.state().recording);
    // The recording's id joins the action and the capture mode.
    EXPECT_EQ(page.state().recording->id(), "dictation-keyboardOnly");
    EXPECT_FALSE(page.state().mainSections[0].addEnabled);
    EXPECT_FALSE(page.state().liveSections[1].addEnabled);
    page.add(ShortcutAction::dictationLiveType, CaptureMode::mouseOnly);  // ignored while one is open
    EXPECT_EQ(tap->suspendCount(), 2);
    // capture returns nullopt when it accepts a shortcut and appends it to the store, or a
    // validation error when it refuses.
    EXPECT_EQ(page.capture(key(ctl | sft, 2)), std::nullopt);
    page.dismissRecorder();
    page.sheetDismissed();  // the sheet's own dismissal after the recorder closed it
    EXPECT_EQ(tap->suspendCount(), 1);
    EXPECT_EQ(list(ShortcutAction::dictation), (std::vector<Shortcut>{key(opt, 49), key(ctl | sft, 2)}));

    // Open, cancel: nothing written.
    const auto before = env.defaults.data("shortcuts.v1");
    page.add(ShortcutAction::dictationLivePreview, CaptureMode::mouseOnly);
    page.dismissRecorder();
    page.sheetDismissed();
    EXPECT_EQ(tap->suspendCount(), 1);
    EXPECT_EQ(env.defaults.data("shortcuts.v1"), before);

    // Open, leave the page, then the sheet goes away too.
    page.add(ShortcutAction::dictation, CaptureMode::keyboardOnly);
    EXPECT_EQ(tap->suspendCount(), 2);
    // Hiding the page while the recorder is open must end the recording and its suspension without
    // a dismissRecorder call.
    page.hidden();
    page.sheetDismissed();
    EXPECT_EQ(page.state().recording, std::nullopt);
    EXPECT_EQ(tap->suspendCount(), 1);
    tap->resume();
    EXPECT_EQ(tap->suspendCount(), 0);
}

// The tap is given Alt+Space as a combined binding, then a recording is opened. The matching key
// down must pass through the tap, and draining the queue runs anything it posted. Offering the
// same shortcut to the page is then refused as a duplicate, and the recorder stays open.
TEST_F(ShortcutPageTest, WhileRecordingAnExistingShortcutStartsNothingAndIsRefusedAsAssigned) {
    tap->updateBindings({{key(opt, 49), TriggerMode::combined, DictationMode::standard}}, {key(0, 53)});
    ShortcutSettingsModel page(services());
    page.shown();
    page.add(ShortcutAction::dictationLivePreview, CaptureMode::keyboardOnly);
    platform::InputEvent down;
    down.type = platform::InputEventType::keyDown;
    down.keyCode = 49;
    down.flags = platform::EventFlags::option;
    EXPECT_EQ(tap->handleEvent(down), platform::TapVerdict::pass);
    env.queue.drain();
    EXPECT_EQ(page.capture(key(opt, 49)), ShortcutValidationError::duplicate);
    EXPECT_TRUE(page.state().recording);
}

// Three stored hold shortcuts plus one middle click added through the page reach the limit of
// four, which disables adding. The fourth row is that button, shown as "Middle Click". An add
// while adding is disabled opens no recording.
TEST_F(ShortcutPageTest, TheLimitOfFourDisablesAddingAndTheValidatorRefusesAFifth) {
    store.set({key(ctl, 0), key(ctl, 1), key(ctl, 2)}, ShortcutAction::dictationHold);
    env.defaults.setString("dictationStyle", "split");
    ShortcutSettingsModel page(services());
    page.shown();
    EXPECT_TRUE(page.state().mainSections[0].addEnabled);
    page.add(ShortcutAction::dictationHold, CaptureMode::mouseOnly);
    EXPECT_EQ(page.capture(button(0, 2)), std::nullopt);
    page.dismissRecorder();
    EXPECT_FALSE(page.state().mainSections[0].addEnabled);
    EXPECT_EQ(page.state().mainSections[0].rows[3].kind, "Mouse");
    EXPECT_EQ(page.state().mainSections[0].rows[3].badgeSymbol, "computermouse.fill");
    EXPECT_EQ(page.state().mainSections[0].rows[3].caps, (std::vector<std::string>{"Middle Click"}));
    page.add(ShortcutAction::dictationHold, CaptureMode::keyboardOnly);
    EXPECT_EQ(page.state().recording, std::nullopt);  // disabled

    // A fifth arriving by another road (a stale page) is refused by the validator.
    ShortcutSettingsModel stale(services());
    stale.shown();
    store.set({key(ctl, 0), key(ctl, 1), key(ctl, 2)}, ShortcutAction::dictationToggle);
    stale.add(ShortcutAction::dictationToggle, CaptureMode::keyboardOnly);
    store.set({key(ctl, 0), key(ctl, 1), key(ctl, 2), key(ctl, 3)}, ShortcutAction::dictationToggle);
    EXPECT_EQ(stale.capture(key(ctl, 4)), ShortcutValidationError::tooManyShortcuts);
    // Removing one hold shortcut drops the count to three, so adding becomes possible again.
    page.remove(ShortcutAction::dictationHold, key(ctl, 1));
    EXPECT_TRUE(page.state().mainSections[0].addEnabled);
}

// The page must act on the store's current lists, not on the copy it took when shown. An addition
// appends to the newer list, and a removal deletes by value, so shortcuts that others added or
// removed are kept.
TEST_F(ShortcutPageTest, ChangesMadeElsewhereAreKeptByAdditionsAndRemovals) {
    ShortcutSettingsModel page(services());
    page.shown();
    // The setup window adds a shortcut while the page shows its older copy.
    store.set({key(opt, 49), key(ctl, 11)}, ShortcutAction::dictation);
    page.add(ShortcutAction::dictation, CaptureMode::keyboardOnly);
    EXPECT_EQ(page.capture(key(cmd | sft, 0)), std::nullopt);
    page.dismissRecorder();
    EXPECT_EQ(list(ShortcutAction::dictation), (std::vector<Shortcut>{key(opt, 49), key(ctl, 11), key(cmd | sft, 0)}));
    // Elsewhere the first is removed; removing by value keeps the rest.
    store.set({key(ctl, 11), key(cmd | sft, 0)}, ShortcutAction::dictation);
    page.remove(ShortcutAction::dictation, key(cmd | sft, 0));
    EXPECT_EQ(list(ShortcutAction::dictation), (std::vector<Shortcut>{key(ctl, 11)}));
    EXPECT_EQ(page.state().mainSections[0].rows.size(), 1u);
}

// ---- The recorder

namespace {

// A fake of RecorderCapture's ends. It keeps the last hook it was given so the test can call it as
// a raw button, and it notes whether that hook is non-empty, how many times one was set, the
// capturing flag, and how many asserts were scheduled.
struct CaptureEnds {
    int hooksSet = 0;
    bool hookInstalled = false;
    RecorderCapture::Hook hook;
    bool capturing = false;
    int asserts = 0;
    RecorderCapture make() {
        RecorderCapture::Ends e;
        e.setHook = [this](RecorderCapture::Hook h) {
            hookInstalled = static_cast<bool>(h);
            hook = std::move(h);
            ++hooksSet;
        };
        e.setCapturing = [this](bool on) { capturing = on; };
        e.scheduleAssert = [this] { ++asserts; };
        return RecorderCapture(std::move(e));
    }
};

// One input to the recorder.
struct Input {
    // flags goes to flagsChanged, keyDown and mouse go to the recorder's handlers, raw calls the
    // hook the capture installed with code as the button, and cancel calls cancel. modifiers is
    // unused for raw and cancel.
    enum Kind { flags, keyDown, mouse, raw, cancel } kind;
    std::int64_t modifiers = 0;
    std::int64_t code = 0;
};

// A table row. The validator stub refuses the first `refusals` offers as duplicates and accepts
// after that. `offered` lists every shortcut offered, refused ones included, in order.
struct Sequence {
    const char* name;
    CaptureMode mode;
    std::vector<Input> inputs;
    // The refusals returned, in order, before accepting.
    int refusals;
    std::vector<Shortcut> offered;
    std::vector<std::string> subtitles;  // after each input, "" for the guidance
    // Whether the recorder's close callback must have run by the end.
    bool dismissed;
};

}  // namespace

// Each row runs on a fresh capture and recorder. For example, Alt then Alt+Super, released back
// through Alt to nothing, offers one chord with both bits (opt | cmd = 3). The accepted offer then
// closes the recorder.
TEST(ShortcutRecorderModelTest, SequencesOfInputs) {
    const Sequence sequences[] = {
        {"option then command released in turn",
         CaptureMode::keyboardOnly,
         {{Input::flags, opt}, {Input::flags, opt | cmd}, {Input::flags, opt}, {Input::flags, 0}},
         0,
         {chord(opt | cmd)},
         {"Alt", "Alt + Super", "Alt + Super", ""},
         true},
        {"plain escape closes", CaptureMode::any, {{Input::keyDown, 0, 53}}, 0, {}, {""}, true},
        {"escape with shift is offered", CaptureMode::keyboardOnly, {{Input::keyDown, sft, 53}}, 0,
         {key(sft, 53)}, {""}, true},
        {"escape in mouseOnly with a modifier is swallowed", CaptureMode::mouseOnly,
         {{Input::keyDown, ctl, 53}}, 0, {}, {""}, false},
        {"mouseOnly ignores keys and chords", CaptureMode::mouseOnly,
         {{Input::flags, opt}, {Input::flags, 0}, {Input::keyDown, opt, 49}, {Input::mouse, cmd, 2}}, 0,
         {button(cmd, 2)}, {"Alt", "", "", ""}, true},
        {"option space refused, then the release offers nothing, then a key is accepted",
         CaptureMode::keyboardOnly,
         {{Input::flags, opt}, {Input::keyDown, opt, 49}, {Input::flags, 0}, {Input::keyDown, ctl, 12}}, 1,
         {key(opt, 49), key(ctl, 12)}, {"Alt", "", "", ""}, true},
        {"keyboardOnly does not capture the middle button", CaptureMode::keyboardOnly, {{Input::mouse, 0, 2}}, 0, {},
         {""}, false},
        {"a side button comes through the hook without modifiers", CaptureMode::any,
         {{Input::flags, cmd}, {Input::raw, 0, 4}}, 0, {button(0, 4)}, {"Super", "Super"}, true},
        {"cancel closes", CaptureMode::mouseOnly, {{Input::cancel}}, 0, {}, {""}, true},
        {"a refused middle click with Ctrl leaves no Ctrl chord behind", CaptureMode::any,
         {{Input::flags, ctl}, {Input::mouse, ctl, 2}, {Input::flags, 0}, {Input::flags, opt}, {Input::flags, 0}}, 1,
         {button(ctl, 2), chord(opt)}, {"Ctrl", "", "", "Alt"}, true},
        {"a refused side button while Super is held leaves no Super chord behind", CaptureMode::any,
         {{Input::flags, cmd}, {Input::raw, 0, 3}, {Input::flags, 0}, {Input::keyDown, ctl, 12}}, 1,
         {button(0, 3), key(ctl, 12)}, {"Super", "", "", ""}, true},
        {"in mouseOnly a key ends the chord shown", CaptureMode::mouseOnly,
         {{Input::flags, opt}, {Input::keyDown, opt, 48}, {Input::flags, 0}}, 0, {}, {"Alt", "", ""}, false},
    };
    for (const auto& seq : sequences) {
        SCOPED_TRACE(seq.name);
        CaptureEnds ends;
        RecorderCapture capture = ends.make();
        std::vector<Shortcut> offered;
        // The stub's countdown. With refusals at 1, the first offer returns duplicate and every
        // later offer is accepted.
        int refusalsLeft = seq.refusals;
        bool dismissed = false;
        ShortcutRecorderModel recorder(
            [&](const Shortcut& s) -> std::optional<ShortcutValidationError> {
                offered.push_back(s);
                if (refusalsLeft > 0) {
                    --refusalsLeft;
                    return ShortcutValidationError::duplicate;
                }
                return std::nullopt;
            },
            [&] { dismissed = true; }, seq.mode, &capture);
        recorder.start();
        // Only the modes that take mouse buttons install a hook and turn capturing on when
        // started. keyboardOnly sets neither.
        EXPECT_EQ(ends.hookInstalled, seq.mode != CaptureMode::keyboardOnly);
        EXPECT_EQ(ends.capturing, seq.mode != CaptureMode::keyboardOnly);
        for (std::size_t i = 0; i < seq.inputs.size(); ++i) {
            const Input& in = seq.inputs[i];
            switch (in.kind) {
                case Input::flags: recorder.flagsChanged({in.modifiers}); break;
                case Input::keyDown: recorder.keyDown(static_cast<std::uint16_t>(in.code), {in.modifiers}); break;
                case Input::mouse: recorder.mouseDown(in.code, {in.modifiers}); break;
                case Input::raw: ends.hook(in.code); break;
                case Input::cancel: recorder.cancel(); break;
            }
            // Once the recorder has closed, the remaining inputs and subtitles of the row are not
            // checked.
            if (dismissed) break;
            const auto& st = recorder.state();
            // A subtitle that is guidance rather than a chord compares as "", matching the row's
            // convention.
            EXPECT_EQ(st.subtitleIsChord ? st.subtitle : std::string(), seq.subtitles[i]) << "after input " << i;
            // In every row with a refusal, the refused offer comes from the second input, so the
            // refusal sentence is checked right after it.
            if (seq.refusals > 0 && i == 1) {
                EXPECT_EQ(st.error, "That shortcut is already assigned.");
            }
        }
        EXPECT_EQ(offered, seq.offered);
        EXPECT_EQ(dismissed, seq.dismissed);
        // Stopping must remove the hook and clear capturing, whatever the mode and however the row
        // ended.
        recorder.stop();
        EXPECT_FALSE(ends.hookInstalled);
        EXPECT_FALSE(ends.capturing);
    }
}

// Each sequence through the recorder into the Shortcuts page, which validates against the
// store and appends what passes: the modifiers left held after a key chord never become a
// binding, whatever order they go up in, while deliberate modifier-only chords are stored.
TEST_F(ShortcutPageTest, ModifiersLeftHeldAfterAKeyChordNeverBecomeABinding) {
    // The fixture's store and tap are shared across iterations, so each iteration must restore
    // what it changed. The hold list is cleared, and the suspension must end back at zero.
    for (const recordertest::Sequence& seq : recordertest::sequences()) {
        SCOPED_TRACE(seq.name);
        store.set({}, ShortcutAction::dictationHold);
        ShortcutSettingsModel page(services());
        page.shown();
        // Opening the page's own recording first means page.capture appends to dictationHold and
        // counts toward its suspension.
        page.add(ShortcutAction::dictationHold, CaptureMode::keyboardOnly);
        bool closed = false;
        int offers = 0;
        // The recorder offers to the page and, when it closes, dismisses the page's recorder, as
        // the recorder's window does. It is given no RecorderCapture.
        ShortcutRecorderModel recorder(
            [&](const Shortcut& s) {
                ++offers;
                return page.capture(s);
            },
            [&] {
                closed = true;
                page.dismissRecorder();
            },
            CaptureMode::keyboardOnly, nullptr);
        recorder.start();
        // play stops as soon as closed turns true, so steps after an accepted chord are never
        // played.
        recordertest::play(recorder, seq.steps, closed);
        EXPECT_EQ(list(ShortcutAction::dictationHold),
                  seq.binding ? std::vector<Shortcut>{*seq.binding} : std::vector<Shortcut>{});
        // A sequence closes the recorder exactly when it leaves a binding. Refused ones keep it
        // open.
        EXPECT_EQ(closed, seq.binding.has_value());
        // A refused sequence must end with its refusal shown, no held modifiers, and no chord in
        // the subtitle. One more all-up modifier change must then offer nothing.
        if (!closed) {
            EXPECT_EQ(recorder.state().error, seq.refusal);
            // Nothing is left that a later release could offer.
            EXPECT_TRUE(recorder.heldModifiers().empty());
            EXPECT_FALSE(recorder.state().subtitleIsChord);
            const int before = offers;
            recorder.flagsChanged({});
            EXPECT_EQ(offers, before);
        }
        // The dictation list keeps the built-in Alt+Space in every case. That is also why the
        // Alt+Space sequence is refused as already assigned.
        EXPECT_EQ(list(ShortcutAction::dictation), std::vector<Shortcut>{key(opt, 49)});
        // The sheet's dismissal ends this iteration's suspension. The count must return to zero,
        // or the next iteration would start from a leaked suspension.
        page.sheetDismissed();
        EXPECT_EQ(tap->suspendCount(), 0);
    }
}

// The subtitle follows only the chord being made: the modifiers a refused key chord left
// held show nothing, and its refusal stays on screen until a new chord begins.
TEST(ShortcutRecorderModelTest, TheRefusalOfAKeyChordStaysWhileItsModifiersGoUp) {
    int offers = 0;
    ShortcutRecorderModel recorder(
        [&](const Shortcut& s) -> std::optional<ShortcutValidationError> {
            ++offers;
            // Validates against an empty table, so only the validator's fixed rules can refuse.
            // Alt+Shift+Tab is refused as reserved by the desktop.
            return ShortcutValidator::validate(s, ShortcutAction::dictation, {});
        },
        nullptr, CaptureMode::keyboardOnly, nullptr);
    recorder.start();
    recorder.flagsChanged({opt});
    EXPECT_EQ(recorder.state().subtitle, "Alt");
    recorder.flagsChanged({opt | sft});
    EXPECT_EQ(recorder.state().subtitle, "Alt + Shift");
    recorder.keyDown(48, {opt | sft});
    EXPECT_EQ(offers, 1);
    EXPECT_EQ(recorder.state().error, "That combination is reserved by your desktop.");
    // The modifiers go up in two steps, leaving Alt and then nothing. Neither step may show a
    // chord, make a second offer, or replace the refusal.
    for (std::int64_t left : {opt, std::int64_t{0}}) {
        recorder.flagsChanged({left});
        EXPECT_FALSE(recorder.state().subtitleIsChord) << left;
        EXPECT_EQ(recorder.state().error, "That combination is reserved by your desktop.") << left;
    }
    EXPECT_EQ(offers, 1);
    // The next chord starts clean.
    recorder.flagsChanged({ctl});
    EXPECT_EQ(recorder.state().subtitle, "Ctrl");
    EXPECT_EQ(recorder.state().error, std::nullopt);
}

// Another window took the keyboard mid-chord (the desktop's switcher on Alt+Tab): the
// modifiers held then are forgotten without an offer, and the chords after it are whole.
TEST(ShortcutRecorderModelTest, AnAbandonedChordOffersNothingAndLeavesNothingBehind) {
    std::vector<Shortcut> offered;
    bool closed = false;
    ShortcutRecorderModel recorder(
        [&](const Shortcut& s) -> std::optional<ShortcutValidationError> {
            offered.push_back(s);
            return std::nullopt;
        },
        [&] { closed = true; }, CaptureMode::keyboardOnly, nullptr);
    recorder.start();
    // Alt is held when the chord is abandoned. Releasing it afterwards must offer nothing.
    recorder.flagsChanged({opt});
    recorder.abandonChord();
    EXPECT_FALSE(recorder.state().subtitleIsChord);
    recorder.flagsChanged({});
    EXPECT_TRUE(offered.empty());
    // A whole Ctrl press and release after the abandoned chord is offered on its own as
    // chord(ctl). The stub accepts it, which closes the recorder.
    recorder.flagsChanged({ctl});
    recorder.flagsChanged({});
    EXPECT_EQ(offered, std::vector<Shortcut>{chord(ctl)});
    EXPECT_TRUE(closed);
}

// Every refusal the recorder can show is among the sentences whose room the view keeps.
TEST(ShortcutRecorderModelTest, EveryRefusalIsAmongTheSentencesTheViewMakesRoomFor) {
    // The list of every refusal sentence the recorder can show. Each sentence a candidate produces
    // must be in it.
    const auto sentences = ShortcutRecorderModel::refusalSentences();
    // Escape alone never gets there: it closes the recorder.
    const Shortcut candidates[] = {key(0, kKeyCodePrint), key(ctl, 8),  key(cmd, 49),  key(0, 0),    key(ctl | opt | sft, 0),
                                   key(0, 105),           chord(sft),   button(0, 1),  key(opt, 49)};
    int refused = 0;
    for (const Shortcut& c : candidates) {
        ShortcutRecorderModel recorder([](const Shortcut& s) {
            ShortcutTable table{{ShortcutAction::dictation, {key(opt, 49)}}};
            return ShortcutValidator::validate(s, ShortcutAction::dictation, table);
        }, nullptr, CaptureMode::any, nullptr);
        recorder.start();
        // Each candidate is replayed by its trigger kind. Modifier-only chords are pressed and
        // then released, because the offer only comes on the release.
        if (c.trigger.kind == Shortcut::TriggerKind::key)
            recorder.keyDown(c.trigger.keyCode, c.modifiers);
        else if (c.trigger.kind == Shortcut::TriggerKind::mouseButton)
            recorder.mouseDown(c.trigger.buttonNumber, c.modifiers);
        else {
            recorder.flagsChanged(c.modifiers);
            recorder.flagsChanged({});
        }
        if (const auto& e = recorder.state().error) {
            ++refused;
            EXPECT_NE(std::find(sentences.begin(), sentences.end(), *e), sentences.end()) << *e;
        }
    }
    // Every candidate must have left an error, so no candidate was accepted.
    EXPECT_EQ(refused, 9);
    // The longest chord text names all five modifiers in display order, joined by " + ".
    EXPECT_EQ(ShortcutRecorderModel::longestChord(), "Fn + Ctrl + Alt + Shift + Super");
}

TEST(ShortcutRecorderModelTest, PrintIsRefusedAsReservedWithOrWithoutModifiers) {
    ShortcutTable empty;
    ShortcutRecorderModel recorder(
        [&](const Shortcut& s) { return ShortcutValidator::validate(s, ShortcutAction::dictation, empty); }, nullptr,
        CaptureMode::keyboardOnly, nullptr);
    // One recorder takes all the presses in turn. Each refused key down replaces the previous
    // sentence, so the entries' order does not matter.
    recorder.start();
    const struct {
        std::int64_t modifiers;
        std::uint16_t key;
        std::string error;
    } presses[] = {
        {0, kKeyCodePrint, std::string(kPrintReserved)},
        {ctl, kKeyCodePrint, std::string(kPrintReserved)},
        {ctl, 8, "That combination is reserved for your apps' own shortcuts."},  // Ctrl+C
        {cmd, 49, "That combination is reserved by your desktop."},              // Super+Space
        {0, 0, "Add a modifier key, or use a mouse button."},                    // A alone
    };
    for (const auto& p : presses) {
        recorder.keyDown(p.key, {p.modifiers});
        EXPECT_EQ(recorder.state().error, p.error) << p.modifiers << " " << p.key;
    }
}

// A refusal stays on screen until the next try begins: the first modifier of a new chord
// takes it away, in every mode, while the keys of the same chord keep it.
TEST(ShortcutRecorderModelTest, TheFirstModifierOfANewChordClearsTheLastRefusal) {
    // The same checks run in all three modes. Only the last step, a modifier-only chord offered on
    // release, is skipped for mouseOnly.
    for (CaptureMode mode : {CaptureMode::any, CaptureMode::keyboardOnly, CaptureMode::mouseOnly}) {
        SCOPED_TRACE(std::string(toRaw(mode)));
        int changes = 0;
        ShortcutRecorderModel recorder(
            [](const Shortcut&) -> std::optional<ShortcutValidationError> { return ShortcutValidationError::duplicate; },
            nullptr, mode, nullptr);
        // Counts change notifications, so the test can require that clearing the refusal and
        // showing the new chord happen in a single notification.
        auto sub = recorder.changed().connect([&] { ++changes; });
        recorder.start();
        // The refused try: a key chord, or a middle click where only buttons count.
        if (mode == CaptureMode::mouseOnly)
            recorder.mouseDown(2, {ctl});
        else
            recorder.keyDown(8, {ctl});
        ASSERT_EQ(recorder.state().error, "That shortcut is already assigned.");
        // Releasing the refused chord's modifier leaves the sentence where it is.
        recorder.flagsChanged({});
        EXPECT_EQ(recorder.state().error, "That shortcut is already assigned.");
        // Resetting the counter here measures only the Alt press that starts the new chord.
        changes = 0;
        recorder.flagsChanged({opt});
        EXPECT_EQ(recorder.state().error, std::nullopt);
        EXPECT_TRUE(recorder.state().subtitleIsChord);
        EXPECT_EQ(recorder.state().subtitle, "Alt");
        EXPECT_EQ(changes, 1);
        // A second modifier of the same chord changes nothing else.
        recorder.flagsChanged({opt | sft});
        EXPECT_EQ(recorder.state().error, std::nullopt);
        // A modifier-only chord counts only where keys are captured, so mouseOnly stops here.
        if (mode == CaptureMode::mouseOnly) continue;
        // The chord refused in turn shows its own refusal.
        recorder.flagsChanged({});
        EXPECT_EQ(recorder.state().error, "That shortcut is already assigned.");
    }
}

TEST(ShortcutRecorderModelTest, TitlesAndGuidanceByMode) {
    EXPECT_EQ(ShortcutRecorderModel::title(CaptureMode::any), "Press a key combination or mouse button\u2026");
    EXPECT_EQ(ShortcutRecorderModel::title(CaptureMode::keyboardOnly),
              "Press the key combination you'd like to use\u2026");
    EXPECT_EQ(ShortcutRecorderModel::title(CaptureMode::mouseOnly), "Click the mouse button you want to assign\u2026");
    // A recorder that is constructed but not started, with no callbacks or capture, still shows
    // the guidance subtitle and no error.
    ShortcutRecorderModel r(nullptr, nullptr, CaptureMode::any, nullptr);
    EXPECT_EQ(r.state().subtitle, "Modifier-only shortcuts capture when you release the modifiers.");
    EXPECT_FALSE(r.state().error);
}

// Two recorders share one capture. The hook goes to the one started last, and the capturing flag
// stays on while any started recorder is still open.
TEST(RecorderCaptureTest, ClosingOneRecorderLeavesWhatAnotherOpenRecorderSet) {
    CaptureEnds ends;
    RecorderCapture capture = ends.make();
    std::vector<std::int64_t> firstGot, secondGot;
    ShortcutRecorderModel first([&](const Shortcut& s) -> std::optional<ShortcutValidationError> {
        firstGot.push_back(s.trigger.buttonNumber);
        return ShortcutValidationError::duplicate;
    }, nullptr, CaptureMode::mouseOnly, &capture);
    ShortcutRecorderModel second([&](const Shortcut& s) -> std::optional<ShortcutValidationError> {
        secondGot.push_back(s.trigger.buttonNumber);
        return ShortcutValidationError::duplicate;
    }, nullptr, CaptureMode::any, &capture);
    first.start();
    second.start();  // the later recorder owns the hook
    // Both started recorders are counted, mouseOnly and any alike.
    EXPECT_EQ(capture.capturingRecorders(), 2);
    // Stopping the recorder that does not own the hook must leave both the hook and the flag in
    // place for the one still open.
    first.stop();
    EXPECT_TRUE(ends.hookInstalled);
    EXPECT_TRUE(ends.capturing);
    // A raw button reaches only the recorder that owns the hook. The stopped one gets nothing.
    ends.hook(3);
    EXPECT_EQ(secondGot, (std::vector<std::int64_t>{3}));
    EXPECT_TRUE(firstGot.empty());
    first.stop();  // twice: nothing more
    EXPECT_EQ(capture.capturingRecorders(), 1);
    second.stop();
    EXPECT_FALSE(ends.hookInstalled);
    EXPECT_FALSE(ends.capturing);
    // The test only requires four or more scheduled asserts across these starts and stops, not an
    // exact count.
    EXPECT_GE(ends.asserts, 4);

    // The owner closing first clears the hook but keeps the flag for the other.
    first.start();
    second.start();
    second.stop();
    EXPECT_FALSE(ends.hookInstalled);
    EXPECT_TRUE(ends.capturing);
    // The last open recorder stopping turns capturing off.
    first.stop();
    EXPECT_FALSE(ends.capturing);
}
