/*
 * Drives the shortcut recorder and the settings pages with synthesised Qt key and mouse events,
 * and checks what they offer, store and show. The first test plays a table of step sequences
 * straight into a ShortcutRecorderView. Its validator refuses a set number of offers, and after
 * each step the test checks the subtitle, then the offers made and whether the view dismissed
 * itself. Later tests go through the Shortcuts page's recorder sheet into its store, and through
 * the dictionary page's fields, the settings index and the per-section page view. Every test
 * builds its own settingsuitest::Pages for the services it needs.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include "Voxelle/Settings/UI/SettingsPages.h"
#include "Voxelle/Settings/UI/ShortcutRecorderView.h"
#include "tests/Voxelle/Settings/UI/RecorderKeyEvents.h"
#include "tests/Voxelle/Settings/UI/SettingsUiSupport.h"

using namespace voxelle;
using namespace voxelle::settingsui;

namespace {

// Modifier bits of a Shortcut's mask as these tests write them. The expectations pair Alt with
// opt, Super (Qt's Meta) with cmd, Control with ctl and Shift with sft; for example, Alt then
// Super gives chord(opt | cmd), shown as "Alt + Super".
constexpr std::int64_t cmd = 1, opt = 2, ctl = 4, sft = 8;
// Shorthands for expected shortcuts: a key by its virtual code, a mouse button by number, or
// modifiers alone.
Shortcut key(std::int64_t mods, std::uint16_t code) { return {{mods}, Shortcut::Trigger::key(code)}; }
Shortcut button(std::int64_t mods, std::int64_t b) { return {{mods}, Shortcut::Trigger::mouseButton(b)}; }
Shortcut chord(std::int64_t mods) { return {{mods}, Shortcut::Trigger::modifiersOnly()}; }

// XKB key codes (evdev + 8) of the keys the sequences use.
constexpr quint32 xEscape = 9, xSpace = 65, xLeftShift = 50, xRightShift = 62, xLeftAlt = 64, xLeftSuper = 133,
                  xCapsLock = 66, xQ = 24, xE = 26;

// One input for the recorder, and the fields that count depend on kind while the rest keep their
// zero defaults. press and release carry the Qt key, the X key code and the modifiers Qt reports
// with the event; a release lists its own key among them. click carries a button, and hook carries
// a button number fed through the capture hook instead of Qt.
struct Step {
    enum Kind { press, release, click, hook } kind;
    int qtKey = 0;
    quint32 scan = 0;
    Qt::KeyboardModifiers mods = Qt::NoModifier;
    Qt::MouseButton button = Qt::NoButton;
    std::int64_t hookButton = 0;
};

// Positional builders that fill Step's fields in declaration order, so click leaves qtKey and scan
// at 0 and hook leaves all but kind and hookButton at their defaults.
Step press(int k, quint32 scan, Qt::KeyboardModifiers m = Qt::NoModifier) { return {Step::press, k, scan, m}; }
Step release(int k, quint32 scan, Qt::KeyboardModifiers m = Qt::NoModifier) { return {Step::release, k, scan, m}; }
Step click(Qt::MouseButton b, Qt::KeyboardModifiers m = Qt::NoModifier) { return {Step::click, 0, 0, m, b}; }
Step hook(std::int64_t b) { return {Step::hook, 0, 0, Qt::NoModifier, Qt::NoButton, b}; }

// One table row: the steps to play in a capture mode, how many offers the validator refuses, the
// shortcuts expected to be offered in order, and whether the view should end dismissed.
struct Sequence {
    const char* name;
    CaptureMode mode;
    std::vector<Step> steps;
    // Counted down by the validator with a post-decrement, so 1 refuses only the first offer and 2
    // refuses the first two.
    int refusals;
    std::vector<Shortcut> offered;
    // The subtitle after each step while the recorder is open ("" for the guidance).
    std::vector<std::string> subtitles;
    // False when every offer the sequence made was refused, so the view is still open at the end.
    bool dismissed;
};

// Sends one step to the recorder's window; true when the event was swallowed.
bool send(QWidget* target, const Step& s, RecorderCapture& capture, CaptureMode) {
    // A key step becomes a QKeyEvent with native scan code `scan` and zero native virtual key and
    // modifiers. It counts as swallowed when it is delivered and left accepted.
    switch (s.kind) {
        case Step::press:
        case Step::release: {
            QKeyEvent e(s.kind == Step::press ? QEvent::KeyPress : QEvent::KeyRelease, s.qtKey, s.mods, s.scan, 0, 0);
            return QApplication::sendEvent(target, &e) && e.isAccepted();
        }
        // A mouse press at (5, 5), with `button` as both the cause and the held buttons; here the
        // result of sendEvent alone decides.
        case Step::click: {
            QMouseEvent e(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), s.button, s.button, s.mods);
            return QApplication::sendEvent(target, &e);
        }
        // Hook steps never reach Qt, because the test loop calls the installed hook for them, so
        // here they only count as swallowed.
        case Step::hook: (void)capture; return true;
    }
    return false;
}

}  // namespace

TEST(RecorderFilterTest, SequencesOfSynthesisedEvents) {
    // In "refused, then accepted" refusals is 1. Alt+Space is offered as key(opt, 49) and refused,
    // and the subtitle falls back to guidance. Ctrl+Q is then offered as key(ctl, 12), accepted,
    // and dismisses the view, so that last step needs no subtitle.
    const Sequence sequences[] = {
        {"option then command, released in turn", CaptureMode::keyboardOnly,
         {press(Qt::Key_Alt, xLeftAlt), press(Qt::Key_Super_L, xLeftSuper, Qt::AltModifier),
          release(Qt::Key_Super_L, xLeftSuper, Qt::AltModifier | Qt::MetaModifier), release(Qt::Key_Alt, xLeftAlt, Qt::AltModifier)},
         0, {chord(opt | cmd)}, {"Alt", "Alt + Super", "Alt + Super"}, true},
        {"plain escape closes", CaptureMode::any, {press(Qt::Key_Escape, xEscape)}, 0, {}, {}, true},
        {"escape with shift is offered as a key", CaptureMode::keyboardOnly,
         {press(Qt::Key_Shift, xLeftShift), press(Qt::Key_Escape, xEscape, Qt::ShiftModifier)}, 0, {key(sft, 53)},
         {"Shift"}, true},
        {"mouseOnly swallows keys and offers the middle click with command", CaptureMode::mouseOnly,
         {press(Qt::Key_Alt, xLeftAlt), release(Qt::Key_Alt, xLeftAlt, Qt::AltModifier),
          press(Qt::Key_Q, xQ, Qt::ControlModifier), click(Qt::MiddleButton, Qt::MetaModifier)},
         0, {button(cmd, 2)}, {"Alt", "", ""}, true},
        {"refused, then accepted", CaptureMode::keyboardOnly,
         {press(Qt::Key_Alt, xLeftAlt), press(Qt::Key_Space, xSpace, Qt::AltModifier),
          release(Qt::Key_Alt, xLeftAlt, Qt::AltModifier), press(Qt::Key_Q, xQ, Qt::ControlModifier)},
         1, {key(opt, 49), key(ctl, 12)}, {"Alt", "", ""}, true},
        {"left and right shift alike, caps lock ignored", CaptureMode::any,
         {press(Qt::Key_CapsLock, xCapsLock), press(Qt::Key_Shift, xRightShift),
          release(Qt::Key_Shift, xRightShift, Qt::ShiftModifier), press(Qt::Key_Shift, xLeftShift),
          release(Qt::Key_Shift, xLeftShift, Qt::ShiftModifier)},
         2, {chord(sft), chord(sft)}, {"", "Shift", "", "Shift", ""}, false},
        {"back and forward buttons are 3 and 4", CaptureMode::any,
         {click(Qt::BackButton), click(Qt::ForwardButton, Qt::ShiftModifier)}, 1, {button(0, 3), button(sft, 4)},
         {""}, true},
        {"a diverted side button through the hook", CaptureMode::mouseOnly, {hook(4)}, 0, {button(0, 4)}, {}, true},
    };
    for (const auto& seq : sequences) {
        SCOPED_TRACE(seq.name);
        settingsuitest::Pages pages;
        // Set when the capture installs its hook; it must be empty again after hide.
        RecorderCapture::Hook installed;
        bool capturing = false;
        // The capture's three callbacks: one installs a hook, one switches capturing on or off,
        // and the third is a no-op here.
        RecorderCapture capture({[&](RecorderCapture::Hook h) { installed = std::move(h); },
                                 [&](bool on) { capturing = on; }, [] {}});
        std::vector<Shortcut> offered;
        // A per-sequence copy, so each view's validator counts down its own refusals.
        int refusals = seq.refusals;
        bool dismissed = false;
        auto view = std::make_unique<ShortcutRecorderView>(
            [&](const Shortcut& s) -> std::optional<ShortcutValidationError> {
                offered.push_back(s);
                // With refusals at 2, the first two offers get duplicate and the third is
                // accepted.
                if (refusals-- > 0) return ShortcutValidationError::duplicate;
                return std::nullopt;
            },
            [&] { dismissed = true; }, seq.mode, &capture, nullptr);
        view->show();
        QApplication::processEvents();
        // Only modes that take the mouse install the hook and turn capturing on when shown;
        // keyboardOnly leaves both off.
        EXPECT_EQ(static_cast<bool>(installed), seq.mode != CaptureMode::keyboardOnly);
        EXPECT_EQ(capturing, seq.mode != CaptureMode::keyboardOnly);
        // Playing stops at the first dismissal, so a sequence may end before its last step.
        for (std::size_t i = 0; i < seq.steps.size() && !dismissed; ++i) {
            const Step& st = seq.steps[i];
            if (st.kind == Step::hook)
                installed(st.hookButton);
            else
                EXPECT_TRUE(send(view.get(), st, capture, seq.mode)) << "step " << i << " not swallowed";
            if (dismissed) break;
            const auto& s = view->model().state();
            // Every step played while the view is open needs an expected subtitle, and a missing
            // one fails this sequence at once.
            ASSERT_LT(i, seq.subtitles.size());
            // Only chord subtitles are compared, and guidance reads as the empty string, as after
            // Caps Lock alone or after a refused offer.
            EXPECT_EQ(s.subtitleIsChord ? s.subtitle : std::string(), seq.subtitles[i]) << "after step " << i;
        }
        EXPECT_EQ(offered, seq.offered);
        EXPECT_EQ(dismissed, seq.dismissed);
        // After a refusal the view must either show its error or have closed on a later accepted
        // offer.
        if (seq.refusals > 0 && !offered.empty()) {
            EXPECT_TRUE(view->model().state().error || dismissed);
        }
        // Hiding must remove the hook and end capture in every mode.
        view->hide();
        EXPECT_FALSE(static_cast<bool>(installed));
        EXPECT_FALSE(capturing);
    }
}

// The sequences as the desktop delivers them, through the recorder's window over the
// Shortcuts page into its store: what a refused key chord leaves held is never stored, the
// chords meant are; the sheet keeps its size and place at every step.
TEST(RecorderFilterTest, ThePageStoresOnlyTheChordsMeantAndTheSheetKeepsItsSizeAndPlace) {
    settingsuitest::Pages pages;
    ShortcutSettingsView page(pages.services());
    page.resize(720, 1000);
    page.show();
    QApplication::processEvents();
    // The shared recorder tables supply these sequences. KeyboardPlayer tracks the held modifiers
    // itself and sends each step with them and the key's X code.
    for (const recordertest::Sequence& seq : recordertest::sequences()) {
        SCOPED_TRACE(seq.name);
        // Clearing the binding and opening a fresh keyboard-only add sheet each round keeps the
        // sequences independent of one another.
        pages.shortcuts.set({}, ShortcutAction::dictationHold);
        page.model().add(ShortcutAction::dictationHold, CaptureMode::keyboardOnly);
        QApplication::processEvents();
        ASSERT_NE(page.sheet(), nullptr);
        // The geometry when the sheet opens, which every later step must leave unchanged.
        const QRect placed = page.sheet()->geometry();
        recordertest::KeyboardPlayer player;
        // Stops once an accepted chord closes the sheet and page.sheet() turns null.
        for (std::size_t i = 0; i < seq.steps.size() && page.sheet(); ++i) {
            EXPECT_TRUE(player.send(page.sheet()->recorder(), seq.steps[i])) << "step " << i << " not swallowed";
            QApplication::processEvents();
            if (page.sheet()) EXPECT_EQ(page.sheet()->geometry(), placed) << "after step " << i;
        }
        // A sequence stores exactly its binding when it has one, and nothing otherwise.
        EXPECT_EQ(pages.shortcuts.shortcuts(ShortcutAction::dictationHold),
                  seq.binding ? std::vector<Shortcut>{*seq.binding} : std::vector<Shortcut>{});
        EXPECT_EQ(page.sheet() == nullptr, seq.binding.has_value());
        // A sheet still open must show the sequence's expected refusal, and cancelling closes it
        // before the next round.
        if (RecorderSheet* sheet = page.sheet()) {
            EXPECT_EQ(sheet->recorder()->model().state().error, seq.refusal);
            sheet->recorder()->model().cancel();
            QApplication::processEvents();
        }
        // Opening the sheet suspends the tap, and every way of closing it must bring the count
        // back to 0.
        EXPECT_EQ(pages.tap->suspendCount(), 0);
    }
}

// The desktop's window switcher took the keyboard while Alt was down: the release that went
// to the other window is not waited for, so Alt is no part of the chords after it.
TEST(RecorderFilterTest, LosingTheKeyboardMidChordForgetsWhatWasHeld) {
    settingsuitest::Pages pages;
    std::vector<Shortcut> offered;
    ShortcutRecorderView view([&](const Shortcut& s) -> std::optional<ShortcutValidationError> {
        offered.push_back(s);
        return std::nullopt;
    }, nullptr, CaptureMode::keyboardOnly, &pages.capture, nullptr);
    view.show();
    QApplication::processEvents();
    QKeyEvent alt(QEvent::KeyPress, Qt::Key_Alt, Qt::NoModifier, xLeftAlt, 0, 0);
    QApplication::sendEvent(&view, &alt);
    EXPECT_EQ(view.model().state().subtitle, "Alt");
    // Going inactive stands in for the switcher taking the keyboard, and the recorder must drop
    // back to guidance.
    QApplicationStateChangeEvent away(Qt::ApplicationInactive);
    QApplication::sendEvent(qApp, &away);
    EXPECT_FALSE(view.model().state().subtitleIsChord);
    // Back again: Ctrl alone is Ctrl, not Ctrl+Alt.
    constexpr quint32 xLeftCtrl = 37;
    // Both Ctrl events still report Alt as held, yet the only chord offered must be Ctrl alone.
    QKeyEvent ctrlDown(QEvent::KeyPress, Qt::Key_Control, Qt::AltModifier, xLeftCtrl, 0, 0);
    QKeyEvent ctrlUp(QEvent::KeyRelease, Qt::Key_Control, Qt::AltModifier | Qt::ControlModifier, xLeftCtrl, 0, 0);
    QApplication::sendEvent(&view, &ctrlDown);
    QApplication::sendEvent(&view, &ctrlUp);
    EXPECT_EQ(offered, std::vector<Shortcut>{chord(ctl)});
}

TEST(RecorderFilterTest, KeyboardOnlyLetsTheMiddleClickThrough) {
    settingsuitest::Pages pages;
    std::vector<Shortcut> offered;
    ShortcutRecorderView view([&](const Shortcut& s) -> std::optional<ShortcutValidationError> {
        offered.push_back(s);
        return std::nullopt;
    }, nullptr, CaptureMode::keyboardOnly, &pages.capture, nullptr);
    view.show();
    QMouseEvent e(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::MiddleButton, Qt::MiddleButton,
                  Qt::NoModifier);
    QApplication::sendEvent(&view, &e);
    // In keyboardOnly the middle click is not offered, and no recorder is capturing the mouse.
    EXPECT_TRUE(offered.empty());
    EXPECT_EQ(pages.capture.capturingRecorders(), 0);
    // virtualKey maps a Qt key plus an X key code to a virtual code. With code 0 the Qt key
    // decides, so Space gives 49. A real code decides over the Qt key, so Key_A at Q's position
    // gives 12, as Ctrl+Q did in the table.
    EXPECT_EQ(RecorderEventFilter::virtualKey(Qt::Key_Space, 0), std::optional<std::uint16_t>(49));
    EXPECT_EQ(RecorderEventFilter::virtualKey(Qt::Key_A, xQ), std::optional<std::uint16_t>(12));  // the position wins
}

TEST(ShortcutPageWidgetTest, AddOpensTheSheetEscapeClosesItAndTheTapResumes) {
    settingsuitest::Pages pages;
    ShortcutSettingsView page(pages.services());
    page.resize(720, 1000);
    page.show();
    QApplication::processEvents();
    PlainButton* addKeyboard = nullptr;
    // The first button named "Add keyboard" is taken, and the check below shows it belongs to Live
    // Preview's section.
    for (auto* b : settingsuitest::childrenOf<PlainButton>(&page))
        if (b->accessibleName() == QStringLiteral("Add keyboard") && !addKeyboard) addKeyboard = b;
    ASSERT_NE(addKeyboard, nullptr);
    QTest::mouseClick(addKeyboard, Qt::LeftButton);
    ASSERT_NE(page.sheet(), nullptr);
    // The first section made is Live Preview's.
    EXPECT_EQ(page.sheet()->objectName(), QStringLiteral("dictationLivePreview-keyboardOnly"));
    // The open sheet suspends the tap once and disables its add button until it closes.
    EXPECT_EQ(pages.tap->suspendCount(), 1);
    EXPECT_FALSE(addKeyboard->isEnabled());

    // A sheet without the window manager's frame, so with nothing to minimise or maximise,
    // modal over the page's window and centred across it as that moves; its Cancel is one
    // of the kit's buttons.
    RecorderSheet* sheet = page.sheet();
    EXPECT_TRUE(sheet->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(sheet->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(sheet->findChildren<QPushButton*>().empty());
    const auto cancels = settingsuitest::childrenOf<BorderedButton>(sheet);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]->text(), QStringLiteral("Cancel"));
    QApplication::processEvents();
    // The move by (0, 0) checks placement before any move, and (60, 40) checks that the sheet
    // follows. The centres must stay within a pixel horizontally, with the sheet's top not above
    // the page's.
    for (QPoint by : {QPoint(0, 0), QPoint(60, 40)}) {
        page.move(page.pos() + by);
        QApplication::processEvents();
        EXPECT_LE(std::abs(sheet->geometry().center().x() - page.geometry().center().x()), 1);
        EXPECT_GE(sheet->y(), page.y());
    }

    // Ctrl+E through the sheet is stored and closes it.
    QKeyEvent q(QEvent::KeyPress, Qt::Key_E, Qt::ControlModifier, xE, 0, 0);
    // Ctrl+E is stored as key(ctl, 14), closing the sheet and resuming the tap.
    QApplication::sendEvent(page.sheet()->recorder(), &q);
    QApplication::processEvents();
    EXPECT_EQ(page.sheet(), nullptr);
    EXPECT_EQ(pages.tap->suspendCount(), 0);
    EXPECT_EQ(pages.shortcuts.shortcuts(ShortcutAction::dictationLivePreview), (std::vector<Shortcut>{key(ctl, 14)}));

    // Again, and Escape closes without writing.
    QTest::mouseClick(addKeyboard, Qt::LeftButton);
    ASSERT_NE(page.sheet(), nullptr);
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, xEscape, 0, 0);
    QApplication::sendEvent(page.sheet()->recorder(), &esc);
    QApplication::processEvents();
    EXPECT_EQ(page.sheet(), nullptr);
    EXPECT_EQ(pages.tap->suspendCount(), 0);
    EXPECT_EQ(pages.shortcuts.shortcuts(ShortcutAction::dictationLivePreview).size(), 1u);

    // The rows' remove buttons carry their accessible name and help.
    int removes = 0;
    for (auto* b : settingsuitest::childrenOf<PlainButton>(&page)) {
        // Queried through the accessibility layer, so the checked name is the one assistive tools
        // receive.
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b);
        if (a && a->text(QAccessible::Name) == QStringLiteral("Remove shortcut")) {
            ++removes;
            EXPECT_EQ(b->toolTip(), QStringLiteral("Remove this shortcut"));
        }
    }
    // Exactly two remove buttons carry this name on the page at this point.
    EXPECT_EQ(removes, 2);
}

TEST(VocabularyWidgetTest, AnAddedEntryReusesEveryShownRowAndEnterSaves) {
    settingsuitest::Pages pages;
    // Three entries are stored before the page is built, so it opens with three rows.
    for (int i = 0; i < 3; ++i) {
        DictionaryEntry e("spoken " + std::to_string(i), "written", pages.env.clock.wallNow());
        pages.store->insert(e);
    }
    DictionarySettingsView page(pages.services());
    page.resize(720, 1000);
    page.show();
    QApplication::processEvents();
    EXPECT_EQ(page.rowCount(), 3u);
    // The shown rows' edit buttons, kept by address to check that they survive the add.
    std::set<QWidget*> before;
    for (auto* b : settingsuitest::childrenOf<PlainButton>(&page))
        if (b->accessibleName() == QStringLiteral("Edit mapping")) {
            before.insert(b);
            EXPECT_EQ(b->toolTip(), QStringLiteral("Edit this mapping"));
        }
    ASSERT_EQ(before.size(), 3u);

    auto fields = settingsuitest::childrenOf<SettingsField>(&page);
    ASSERT_EQ(fields.size(), 2u);
    QTest::keyClicks(fields[0]->editor(), QStringLiteral(" gee pee tee "));
    QTest::keyClicks(fields[1]->editor(), QStringLiteral("GPT"));
    // Return in the second field saves, and draining the queue runs the queued work before the
    // checks.
    QTest::keyClick(fields[1]->editor(), Qt::Key_Return);
    pages.env.queue.drain();
    EXPECT_EQ(page.rowCount(), 4u);
    std::set<QWidget*> after;
    for (auto* b : settingsuitest::childrenOf<PlainButton>(&page))
        if (b->accessibleName() == QStringLiteral("Edit mapping")) after.insert(b);
    // Every earlier edit button must still exist, so the page adds a row rather than rebuilding
    // the shown ones.
    for (QWidget* w : before) EXPECT_TRUE(after.count(w));
    // The spoken text is kept with its surrounding spaces trimmed.
    EXPECT_EQ(page.model().entries().back().spoken, "gee pee tee");
    EXPECT_EQ(page.model().state().countText, "4 entries");
}

TEST(SettingsIndexWidgetTest, AClickOnARowOpensItsPage) {
    settingsuitest::Pages pages;
    MainWindowRoute route;
    route.navigate(DetailRoute::settingsIndex());
    SettingsIndexView index(route);
    index.resize(400, 600);
    index.show();
    QApplication::processEvents();
    QAbstractButton* engine = nullptr;
    int rows = 0;
    for (auto* b : index.findChildren<QAbstractButton*>()) {
        ++rows;
        if (b->accessibleName() == QStringLiteral("Engine")) engine = b;
    }
    // Six buttons in all, one per row.
    EXPECT_EQ(rows, 6);
    ASSERT_NE(engine, nullptr);
    // One group: its header would only say "Settings" again under the heading, which starts
    // where the rows' symbols start.
    EXPECT_TRUE(settingsuitest::childrenOf<SidebarGroupHeader>(&index).empty());
    QLabel* heading = nullptr;
    for (auto* l : settingsuitest::childrenOf<TokenLabel>(&index))
        if (l->text() == QStringLiteral("Settings")) heading = l;
    ASSERT_NE(heading, nullptr);
    const auto symbols = settingsuitest::childrenOf<SymbolView>(&index);
    ASSERT_EQ(symbols.size(), 6u);
    // Each row's symbol must start at the same x as the heading's text, both mapped into the
    // index's coordinates.
    for (SymbolView* s : symbols)
        EXPECT_EQ(s->mapTo(&index, QPoint(0, 0)).x(), heading->mapTo(&index, heading->contentsRect().topLeft()).x());
    QTest::mouseClick(engine, Qt::LeftButton);
    EXPECT_EQ(route.current(), DetailRoute::settings(SettingsSection::engine));
}

TEST(SettingsPageViewTest, EachSectionYieldsItsOwnPage) {
    settingsuitest::Pages pages;
    std::set<std::string> kinds;
    for (auto section : allSettingsSections) {
        SettingsPageView view(section, pages.services());
        ASSERT_NE(view.page(), nullptr);
        // Parented to the view, which therefore owns and deletes the page.
        EXPECT_EQ(view.page()->parentWidget(), &view);
        const auto* page = view.page();
        // typeid on the dereferenced page gives its dynamic type, so six distinct names mean six
        // different page classes.
        kinds.insert(typeid(*page).name());
    }
    EXPECT_EQ(kinds.size(), 6u);
    SettingsPageView engine(SettingsSection::engine, pages.services());
    EXPECT_NE(dynamic_cast<EngineSettingsView*>(engine.page()), nullptr);
    SettingsPageView shortcuts(SettingsSection::shortcuts, pages.services());
    EXPECT_NE(dynamic_cast<ShortcutSettingsView*>(shortcuts.page()), nullptr);
}
