/*
 * Qt widget tests for the setup window, its recovery sheet, guidance dialogs and the unsent-report
 * message. Each Window builds a SetupModel over a setuptest::World and a HeldEngine, drives the
 * model directly, then drains the test queue and processes Qt events before inspecting widgets.
 * SetupRenderTest runs once per appearance, saving a PNG of each screen and checking that it looks
 * like a page. Other tests cover key-chord recording, focus and keys, layout on a small screen and
 * the wrapping and splitting of guidance text. They also run the report code against shell scripts
 * named xdg-open and xdg-email placed alone on PATH.
 */
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QTest>
#include <QTextLayout>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "Platform/Core/Clock.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/Setup/RecoverySheetModel.h"
#include "Voxelle/Setup/UI/ReportMessage.h"
#include "Voxelle/Settings/UI/ScreenFit.h"
#include "Voxelle/Setup/UI/SetupWindow.h"
#include "Voxelle/Settings/UI/ShortcutRecorderView.h"
#include "tests/Support/TempHome.h"
#include "tests/Voxelle/Settings/UI/RecorderKeyEvents.h"
#include "tests/Voxelle/Settings/UI/SettingsUiSupport.h"
#include "tests/Voxelle/Setup/SetupTestSupport.h"

using namespace voxelle;
using namespace voxelle::setupui;
using settingsuitest::looksLikeAPage;

namespace {

// Gives the suffix for saved PNG names and the parameter names of the instantiated suite.
const char* appearanceName(Appearance a) { return a == Appearance::dark ? "dark" : "light"; }

// Events are processed twice so that work posted while handling the first pass, such as layout
// after show, is done before the grab.
QImage shoot(QWidget* w) {
    w->show();
    QApplication::processEvents();
    QApplication::processEvents();
    return w->grab().toImage();
}

// The temporary home is declared first, so it is built before and destroyed after the world,
// engine and window.
struct Window {
    testsupport::TempHome home;
    setuptest::World w;
    std::shared_ptr<setuptest::HeldEngine> engine = std::make_shared<setuptest::HeldEngine>();
    // Read by the modelsOnDisk hook on every call, so setting it changes what the model sees from
    // then on.
    bool onDisk = false;
    std::unique_ptr<SetupWindow> window;
    // Counts the sheet's relaunch hook; the World counts its probe's relaunches apart.
    int relaunches = 0;

    // Free disk space given to the model defaults to 10,000,000,000 bytes; passing 1,000,000 gives
    // the insufficient-space case.
    explicit Window(std::optional<std::int64_t> available = std::int64_t{10'000'000'000}) {
        settingsuitest::installShellLook();
        SetupServices s = w.setupServices();
        s.tapRunning = [] { return true; };
        s.modelsOnDisk = [this] { return onDisk; };
        s.parakeet = [this] { return engine; };
        s.availableBytes = available;
        // The program appears to run from a translocated folder, and any call to relocate throws
        // with this message.
        s.programPath = [] { return std::string("/tmp/AppTranslocation/x/Voxelle"); };
        s.relocate = [] { throw std::runtime_error("The Applications folder can't be written."); };
        SetupWindow::Hooks hooks;
        hooks.sheet.relaunch = [this] { ++relaunches; };
        window = std::make_unique<SetupWindow>(std::make_unique<SetupModel>(std::move(s)), std::move(hooks));
    }
    // Closing `ends` lets a preparation still waiting in HeldEngine resume with no value and
    // throw, and the drain runs what that posts, while the window still exists. The window goes
    // before the members it points into.
    ~Window() {
        engine->ends.close();
        w.queue.drain();
        window.reset();
        QApplication::processEvents();
    }
    SetupModel& model() { return window->model(); }
    // Moves one step at a time by raw value, so going from welcome (0) to permissions (2) calls
    // advance twice; the drain then runs work the steps posted.
    void goTo(WizardStep step) {
        while (rawValue(model().step()) < rawValue(step)) model().advance();
        while (rawValue(model().step()) > rawValue(step)) model().back();
        w.queue.drain();
    }
};

class SetupRenderTest : public ::testing::TestWithParam<Appearance> {
protected:
    void SetUp() override { settingsuitest::useAppearance(GetParam()); }
    // Puts the look back to light so tests outside this suite do not inherit dark.
    void TearDown() override { settingsuitest::useAppearance(Appearance::light); }
    // The PNG is named "setup-<name>-<look>", and the name is added to any failure message.
    void check(QWidget* widget, const std::string& name) {
        const QImage image = shoot(widget);
        uitest::savePng(image, "setup-" + name + "-" + appearanceName(GetParam()));
        EXPECT_TRUE(looksLikeAPage(image, GetParam())) << name;
    }
};

// Where `label`'s text breaks a line as laid out at its width, a space comes before the break:
// no word is cut, at a hyphen or anywhere else.
::testing::AssertionResult breaksOnlyBetweenWords(QLabel* label) {
    // Lays the label's text out with its font and contents width under word wrap, then checks
    // every line start after the first. If a line began at index 10 and character 9 were not
    // whitespace, the failure would print the text split there as "before" | "after".
    const QString text = label->text();
    QTextLayout layout(text, label->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    std::vector<int> starts;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(label->contentsRect().width());
        starts.push_back(line.textStart());
    }
    layout.endLayout();
    for (int at : starts)
        if (at > 0 && !text[at - 1].isSpace())
            return ::testing::AssertionFailure() << "\"" << text.left(at).toStdString() << "\" | \""
                                                 << text.mid(at).toStdString() << "\"";
    return ::testing::AssertionSuccess();
}

// The recorder on screen (a card it left goes away later).
settingsui::ShortcutRecorderView* openRecorder(SetupWindow& window) {
    // Recorders in cards that were left stay around hidden for a while, so only one visible in the
    // window counts.
    for (auto* r : settingsuitest::childrenOf<settingsui::ShortcutRecorderView>(&window))
        if (r->isVisibleTo(&window)) return r;
    return nullptr;
}

}  // namespace

// The keyboard card records through the recorder's window with Qt's key events: what a
// refused key chord leaves held never becomes the dictation shortcut, the chords meant do,
// and the card keeps its size at every step.
TEST(SetupShortcutTest, TheKeyboardCardStoresOnlyTheChordsMeantAndKeepsItsSize) {
    Window win;
    win.goTo(WizardStep::shortcut);
    win.window->show();
    QApplication::processEvents();
    // Option plus key 49 is set again before each sequence, so every sequence starts from the same
    // binding.
    const std::vector<Shortcut> builtIn{{{ShortcutModifiers::optionBit}, Shortcut::Trigger::key(49)}};
    for (const recordertest::Sequence& seq : recordertest::sequences()) {
        SCOPED_TRACE(seq.name);
        win.w.shortcuts.set(builtIn, ShortcutAction::dictation);
        win.model().openKeyboardRecorder();
        QApplication::processEvents();
        settingsui::ShortcutRecorderView* recorder = openRecorder(*win.window);
        ASSERT_NE(recorder, nullptr);
        QWidget* card = recorder->parentWidget();
        const QSize cardSize = card->size();
        // The step scrolled to the whole card, its Cancel in view.
        auto* scroll = win.window->findChild<QScrollArea*>();
        ASSERT_NE(scroll, nullptr);
        EXPECT_TRUE(scroll->viewport()->rect().contains(
            QRect(card->mapTo(scroll->viewport(), QPoint(0, 0)), card->size())));
        recordertest::KeyboardPlayer player;
        // Stops once recording ends, since later steps would go to a recorder that is already
        // closed.
        for (std::size_t i = 0; i < seq.steps.size() && win.model().recordingShortcut(); ++i) {
            EXPECT_TRUE(player.send(recorder, seq.steps[i])) << "step " << i;
            QApplication::processEvents();
            // Size is compared only while recording continues; after it ends the card may change.
            if (win.model().recordingShortcut()) EXPECT_EQ(card->size(), cardSize) << "after step " << i;
        }
        // A sequence with a binding must leave exactly that one stored; any other leaves the
        // built-in shortcut untouched.
        EXPECT_EQ(win.w.shortcuts.shortcuts(ShortcutAction::dictation),
                  seq.binding ? std::vector<Shortcut>{*seq.binding} : builtIn);
        EXPECT_EQ(win.model().recordingShortcut(), !seq.binding.has_value());
        // Sequences without a binding leave the recorder open showing their refusal;
        // finishRecording closes it so the next sequence starts clean.
        if (win.model().recordingShortcut()) {
            EXPECT_EQ(recorder->model().state().error, seq.refusal);
            win.model().finishRecording();
            QApplication::processEvents();
        }
        EXPECT_EQ(openRecorder(*win.window), nullptr);
        // Recording must not leave the event tap suspended.
        EXPECT_EQ(win.w.tap->suspendCount(), 0);
    }
}

// After two Grants that each showed the program's guidance, the Input Devices card offers
// "Show me how" under its sentences: its texts keep the card's width (not squeezed into a
// column beside a wide button), no word of them is cut, and the hint says what Linux needs.
TEST_P(SetupRenderTest, TheInputDevicesCardKeepsItsWidthAfterTheGuidance) {
    Window win;
    win.goTo(WizardStep::permissions);
    win.window->show();
    QApplication::processEvents();
    const QString description =
        QStringLiteral("Listens for your push-to-talk shortcut or mouse button, even when another app is in front.");
    const auto labelOf = [&](const QString& name) -> QLabel* {
        for (QLabel* l : win.window->findChildren<QLabel*>())
            if (l->accessibleName() == name && l->isVisibleTo(win.window.get())) return l;
        return nullptr;
    };
    QLabel* beside = labelOf(description);
    ASSERT_NE(beside, nullptr);
    // Measured while the Grant button sits beside the text; the card is the label's grandparent.
    const int widthBesideGrant = beside->width();
    const int cardWidth = beside->parentWidget()->parentWidget()->width();

    // Two grants each open the settings guidance once; the size check below confirms both did so
    // before the layout is examined.
    win.model().grant(PermissionKind::inputMonitoring);
    win.model().grant(PermissionKind::inputMonitoring);
    QApplication::processEvents();
    ASSERT_EQ(win.w.openedSettings.size(), 2u);
    QLabel* texts = labelOf(description);
    ASSERT_NE(texts, nullptr);
    QWidget* card = texts->parentWidget()->parentWidget();
    EXPECT_EQ(card->width(), cardWidth);
    // At least the earlier width means the text was not narrowed into a column beside the button.
    EXPECT_GE(texts->width(), widthBesideGrant);
    EXPECT_TRUE(breaksOnlyBetweenWords(texts));
    const QString hint = QString::fromStdString(std::string(SetupTexts::guidance));
    QLabel* hintLabel = labelOf(hint);
    ASSERT_NE(hintLabel, nullptr);
    EXPECT_GE(hintLabel->width(), widthBesideGrant);
    EXPECT_TRUE(breaksOnlyBetweenWords(hintLabel));
    // "Show me how" under them, inside the card.
    settingsui::ProminentButton* how = nullptr;
    for (auto* b : settingsuitest::childrenOf<settingsui::ProminentButton>(card))
        if (b->text() == QStringLiteral("Show me how")) how = b;
    ASSERT_NE(how, nullptr);
    const QRect button(how->mapTo(card, QPoint(0, 0)), how->size());
    EXPECT_TRUE(card->rect().contains(button));
    // The button's top must be at or below the hint label's bottom edge, so it sits under the
    // texts.
    EXPECT_GE(button.top(), hintLabel->mapTo(card, QPoint(0, hintLabel->height())).y());

    auto* scroll = win.window->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // Scrolls the card into view with no margin so the saved image shows it.
    scroll->ensureWidgetVisible(card, 0, 0);
    check(win.window.get(), "permissions-input-devices-guidance");
}

TEST_P(SetupRenderTest, EveryStepDrawsOnTheSurfaceWithItsText) {
    Window win;
    // Sets the stored attempts count to 2 before any step is drawn.
    win.w.defaults.setInteger(PermissionsService::attemptsKey, 2);
    const char* names[] = {"welcome", "appearance", "permissions", "model", "shortcut", "try-it", "done"};
    for (WizardStep step : allWizardSteps) {
        win.goTo(step);
        // On the permissions step a move to Applications is asked for, and relocate always throws,
        // so that step is drawn after a failed move.
        if (step == WizardStep::permissions) win.model().moveToApplications();
        // Names are indexed by raw step value, welcome being 0 and done 6.
        check(win.window.get(), names[rawValue(step)]);
    }
    win.goTo(WizardStep::shortcut);
    win.model().openKeyboardRecorder();
    check(win.window.get(), "shortcut-recording");
    win.model().finishRecording();
}

TEST_P(SetupRenderTest, EveryModelStatus) {
    Window win;
    win.goTo(WizardStep::model);
    check(win.window.get(), "model-idle");
    // Preparation is now waiting with no progress reported, the indeterminate state.
    win.model().startDownload();
    win.w.queue.drain();
    check(win.window.get(), "model-indeterminate");
    // Reports 0.426 through the callback HeldEngine kept.
    win.engine->progress(0.426);
    win.w.queue.drain();
    check(win.window.get(), "model-progress");
    // 21 seconds of manual clock pass with no new progress.
    win.w.advance(21);
    check(win.window.get(), "model-stalled");
    // False makes the waiting preparation throw "The network connection was lost."
    win.engine->ends.send(false);
    win.w.queue.drain();
    check(win.window.get(), "model-failed");
    win.onDisk = true;
    // finishRecording is used here only as a model change to trigger a redraw now that the models
    // are on disk.
    win.model().finishRecording();  // any change redraws
    check(win.window.get(), "model-ready");

    // Only 1,000,000 bytes free, so starting the download shows the insufficient-space state.
    Window tight(std::int64_t{1'000'000});
    tight.goTo(WizardStep::model);
    tight.model().startDownload();
    tight.w.queue.drain();
    check(tight.window.get(), "model-insufficient-space");
}

TEST_P(SetupRenderTest, TheRecoverySheetCollapsedAndExpanded) {
    Window win;
    win.goTo(WizardStep::permissions);
    win.model().showMeHow();
    ASSERT_NE(win.window->sheet(), nullptr);
    RecoverySheet* sheet = win.window->sheet();
    check(sheet, "sheet-collapsed");
    // The reset button stays hidden until the last-resort part is shown.
    EXPECT_FALSE(sheet->resetButton()->isVisibleTo(sheet));
    sheet->model().setShowingLastResort(true);
    EXPECT_TRUE(sheet->resetButton()->isVisibleTo(sheet));
    check(sheet, "sheet-expanded");
}

// On a laptop screen the sheet is lower than its content and scrolls; what "Still not
// working?" opens below the fold is scrolled into view, "Reset and reopen" with it.
TEST(RecoverySheetScreenTest, OnALowScreenTheSheetScrollsToWhatTheDisclosureOpens) {
    const auto screens = uitest::smallScreens();
    ASSERT_EQ(screens.size(), 3u);
    // The second of the three small screens; the window is placed 40 pixels inside its available
    // area.
    const uitest::SmallScreen& low = screens[1];
    settingsui::ScreenKeeper keeper;
    Window win;
    win.goTo(WizardStep::permissions);
    win.window->move(low.available.topLeft() + QPoint(40, 40));
    win.window->show();
    win.model().showMeHow();
    RecoverySheet* sheet = win.window->sheet();
    ASSERT_NE(sheet, nullptr);
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_TRUE(low.available.contains(sheet->frameGeometry()));
    // Walks up to the widget whose parent is a scroll area, the viewport, and checks that `w` lies
    // wholly inside the viewport's rect; a widget with no such ancestor counts as not shown.
    auto shown = [](QWidget* w) {
        QWidget* viewport = w->parentWidget();
        while (viewport && !qobject_cast<QAbstractScrollArea*>(viewport->parentWidget()))
            viewport = viewport->parentWidget();
        if (!viewport) return false;
        const QRect at(w->mapTo(viewport, QPoint(0, 0)), w->size());
        return viewport->rect().contains(at);
    };
    sheet->model().setShowingLastResort(true);
    QApplication::processEvents();
    QApplication::processEvents();
    uitest::savePng(sheet->grab().toImage(), "setup-sheet-expanded-on-1280x720");
    EXPECT_TRUE(low.available.contains(sheet->frameGeometry()));
    // The sheet being shorter than its scrolled content proves it scrolls rather than growing off
    // the screen.
    EXPECT_LT(sheet->height(), sheet->findChild<QScrollArea*>()->widget()->height()) << "a sheet that does not scroll";
    EXPECT_TRUE(shown(sheet->resetButton()));
}

TEST_P(SetupRenderTest, TheGuidanceDialogFollowsTheLookWithTheProgramsButton) {
    GuidanceDialog dialog("How to grant this permission", SystemSettingsLink::linuxGuidance(PermissionKind::inputMonitoring));
    check(&dialog, "guidance");
    const QImage image = dialog.grab().toImage();
    // The primary container colour of the current look must appear, the program's button.
    EXPECT_TRUE(uitest::containsColour(image, QColor(QRgb(tokenColour(ColourToken::primaryContainerToken, GetParam())))));
    // The opposite look's surface is nowhere.
    const Appearance other = GetParam() == Appearance::dark ? Appearance::light : Appearance::dark;
    EXPECT_FALSE(uitest::containsColour(image, QColor(QRgb(tokenColour(ColourToken::surface, other))), 1));
    bool accepted = false;
    QObject::connect(&dialog, &QDialog::accepted, [&accepted] { accepted = true; });
    // Return accepts the dialog, so its button is the default one.
    QTest::keyClick(&dialog, Qt::Key_Return);
    EXPECT_TRUE(accepted);
}

// Each guidance dialog names its permission, in its heading and in the window list,
// and shows each command whole on a line of its own.
TEST_P(SetupRenderTest, TheGuidanceDialogsNameTheirPermission) {
    // Microphone guidance has no commands, so its dialog has no line edits; input devices list
    // four commands in order.
    const struct {
        PermissionKind kind;
        const char* heading;
        std::vector<std::string> commands;
    } rows[] = {
        {PermissionKind::microphone, "How to let Voxelle use the microphone", {}},
        {PermissionKind::accessibility, "How to switch on Accessibility for Voxelle",
         {"gsettings set org.gnome.desktop.interface toolkit-accessibility true"}},
        {PermissionKind::inputMonitoring, "How to give Voxelle access to input devices",
         {std::string(kInputGroupCommand), std::string(kUinputRuleCommand), std::string(kUinputModuleCommand),
          std::string(kUdevReloadCommand)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.heading);
        EXPECT_EQ(SystemSettingsLink::linuxGuidanceTitle(row.kind), row.heading);
        GuidanceDialog dialog(SystemSettingsLink::linuxGuidanceTitle(row.kind), SystemSettingsLink::linuxGuidance(row.kind));
        check(&dialog, "guidance-" + std::string(toRaw(row.kind)));
        EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8(row.heading));
        bool headed = false;
        // Any label whose text equals the heading counts.
        for (auto* l : dialog.findChildren<QLabel*>()) headed |= l->text() == QString::fromUtf8(row.heading);
        EXPECT_TRUE(headed);
        std::vector<std::string> commands;
        // Commands are read from the dialog's line edits in child order and must match the row
        // exactly.
        for (auto* field : dialog.findChildren<QLineEdit*>()) commands.push_back(field->text().toStdString());
        EXPECT_EQ(commands, row.commands);
    }
}

// The unsent report's message: the path whole on one line, selected and focused when it
// opens, copied by Ctrl+A and Ctrl+C, a triple-click, a drag or "Copy Path"; "Show in
// Folder" opens its folder; Enter closes it.
TEST_P(SetupRenderTest, TheUnsentReportsPathIsWholeAndCopiesAndItsFolderOpens) {
    const std::filesystem::path file = "/home/someone/Downloads/Voxelle-Diagnostics-2026-01-31-0905.txt";
    const QString path = QString::fromStdString(file.string());
    std::vector<std::filesystem::path> opened;
    bool fileManager = true;
    ReportMessage message(SupportRequest::unsentNotice(file, SupportRequest::KeptIn::downloads),
                          [&](const std::filesystem::path& p, ReportMessage::Done done) {
                              opened.push_back(p);
                              done(fileManager);
                          });
    check(&message, "report-unsent");
    EXPECT_EQ(message.windowTitle(), "Report a Problem");
    QApplication::setActiveWindow(&message);
    QApplication::processEvents();
    QLineEdit* field = message.pathField();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), path);
    // One line wide enough for all of it: nothing scrolled out of sight.
    EXPECT_GE(field->width(), field->fontMetrics().horizontalAdvance(path) + 4);
    EXPECT_TRUE(field->hasFocus());
    EXPECT_EQ(field->selectedText(), path);

    QClipboard* clipboard = QGuiApplication::clipboard();
    const auto copied = [&] { return clipboard->text(); };
    clipboard->clear();
    field->deselect();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(copied(), path) << "Ctrl+A, Ctrl+C";

    field->deselect();
    const QPoint middle = field->rect().center();
    // A double-click followed by a click at the same point makes the triple-click.
    QTest::mouseDClick(field, Qt::LeftButton, {}, middle);
    QTest::mouseClick(field, Qt::LeftButton, {}, middle);
    EXPECT_EQ(field->selectedText(), path) << "triple-click";

    // From before its first character to past its last.
    field->deselect();
    // Drags from x = 1 to two pixels short of the right edge, across the whole text.
    const QPoint start(1, middle.y());
    const QPoint end(field->width() - 2, middle.y());
    QTest::mousePress(field, Qt::LeftButton, {}, start);
    QTest::mouseMove(field, end);
    QTest::mouseRelease(field, Qt::LeftButton, {}, end);
    EXPECT_EQ(field->selectedText(), path) << "drag";

    clipboard->clear();
    field->deselect();
    static_cast<QAbstractButton*>(message.copyButton())->click();
    EXPECT_EQ(copied(), path) << "Copy Path";

    static_cast<QAbstractButton*>(message.showInFolderButton())->click();
    EXPECT_EQ(opened, std::vector<std::filesystem::path>{file});
    EXPECT_FALSE(message.noFileManagerLine()->isVisible());
    // Where nothing can open a folder, the message says so rather than doing nothing.
    fileManager = false;
    const int height = message.height();
    static_cast<QAbstractButton*>(message.showInFolderButton())->click();
    EXPECT_TRUE(message.noFileManagerLine()->isVisible());
    EXPECT_GT(message.height(), height);
    check(&message, "report-unsent-no-file-manager");

    bool accepted = false;
    QObject::connect(&message, &QDialog::accepted, [&accepted] { accepted = true; });
    // Enter in the path field accepts the message.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(accepted);
}

// Show in Folder where no file manager answers: xdg-open's exit status decides, taken
// when it ends. One that fails (a script on PATH that exits 4, as xdg-open does where
// nothing on the desktop opens folders) or one that is missing says so, with the path
// selected to copy; one that opens the folder says nothing. A message closed before the
// answer is left alone.
TEST(ReportMessageFolderTest, XdgOpensExitStatusDecidesAndAFailureSaysSoWithThePathToCopy) {
    testsupport::TempHome home;
    const std::filesystem::path bin = home.path() / "bin", args = home.path() / "xdg-open-args";
    std::filesystem::create_directories(bin);
    // PATH holds only the temporary bin folder, so only the scripts written there can be found,
    // and none when a row removes them.
    home.setEnv("PATH", bin.string());
    const std::filesystem::path file = home.downloads() / "Voxelle-Diagnostics-2026-01-31-0905.txt";
    const QString path = QString::fromStdString(file.string());
    // Waits in 50 ms slices for up to 20,000 ms for the first answer, and succeeds only if there
    // is exactly one.
    auto untilAnswered = [](const int& answers) {
        QElapsedTimer waited;
        waited.start();
        while (answers == 0 && waited.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        return answers == 1;
    };
    struct Row {
        const char* name;
        std::optional<int> exit;  // none: no xdg-open
        bool told;
    };
    // Exit 4 and a missing xdg-open must both tell; exit 0 must stay silent.
    for (const Row& row : {Row{"fails", 4, true}, Row{"opens", 0, false}, Row{"missing", std::nullopt, true}}) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(args);
        std::filesystem::remove(bin / "xdg-open");
        if (row.exit) {
            // The script saves its first argument to `args` and exits with the row's status.
            testsupport::writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + args.string() + "'\nexit " +
                                                         std::to_string(*row.exit) + "\n");
            std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        }
        int answers = 0;
        ReportMessage message(SupportRequest::unsentNotice(file, SupportRequest::KeptIn::downloads),
                              [&answers](const std::filesystem::path& f, ReportMessage::Done done) {
                                  openWithXdgOpen(f.parent_path(), [&answers, done](bool opened) {
                                      ++answers;
                                      done(opened);
                                  });
                              });
        message.show();
        QApplication::setActiveWindow(&message);
        QApplication::processEvents();
        message.pathField()->deselect();
        static_cast<QAbstractButton*>(message.showInFolderButton())->click();
        // Nothing is told at the click, since the answer comes only when the process ends.
        EXPECT_FALSE(message.noFileManagerLine()->isVisible()) << "told before xdg-open ended";
        ASSERT_TRUE(untilAnswered(answers));
        EXPECT_EQ(message.noFileManagerLine()->isVisible(), row.told);
        if (row.told) {
            EXPECT_TRUE(message.pathField()->hasFocus());
            EXPECT_EQ(message.pathField()->selectedText(), path) << "the path, ready to copy";
        }
        // The folder asked for is the report's parent, the downloads folder.
        if (row.exit) EXPECT_EQ(testsupport::readFile(args), home.downloads().string()) << "the folder asked for";
    }

    // Closed while xdg-open runs: its answer changes nothing (and nothing breaks).
    testsupport::writeFile(bin / "xdg-open", "#!/bin/sh\nexit 4\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    int answers = 0;
    auto message = std::make_unique<ReportMessage>(
        SupportRequest::unsentNotice(file, SupportRequest::KeptIn::downloads),
        [&answers](const std::filesystem::path& f, ReportMessage::Done done) {
            openWithXdgOpen(f.parent_path(), [&answers, done](bool opened) {
                ++answers;
                done(opened);
            });
        });
    message->show();
    static_cast<QAbstractButton*>(message->showInFolderButton())->click();
    // The message is destroyed while xdg-open runs; the callback still counts the answer once the
    // process ends.
    message.reset();
    EXPECT_TRUE(untilAnswered(answers));
}

// "Report a problem" with real mail programs on PATH (scripts): their exit status decides,
// taken when each ends, and the main thread never waits for one. xdg-email that exits 0 has
// opened and nothing more happens; one that ends non-zero (as both do where no mail
// program is set up), even after running a while, or is missing hands the report to
// xdg-open with the "mailto:" address; when that fails too, or is missing, the report is
// kept and the notice told.
TEST(ReportComposerTest, EachMailProgramsExitStatusDecidesTheNextStep) {
    testsupport::TempHome home;
    const std::filesystem::path bin = home.path() / "bin", fifo = home.path() / "xdg-email-ends";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(home.downloads());
    home.setEnv("PATH", bin.string());
    // xdg-email in the "runs, then exits 3" row blocks reading this pipe until the test writes its
    // exit code.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    platform::MemoryDefaults defaults;
    platform::ManualClock clock{platform::WallTime(std::chrono::seconds(1'769'850'307))};
    // The kept file's name comes from the manual clock's wall time, so each row expects the same
    // path.
    const auto kept = home.downloads() / SupportRequest::diagnosticsFileName(clock.wallNow());
    enum class Ends { exits0, exitsNonZero, runsThenExits3, missing };
    // A script that writes its first argument to `<name>.first`, then ends as told.
    auto script = [&](const std::string& name, Ends ends) {
        std::filesystem::remove(bin / name);
        std::filesystem::remove(bin / (name + ".first"));
        if (ends == Ends::missing) return;
        std::string text = "#!/bin/sh\nprintf '%s' \"$1\" > '" + (bin / (name + ".first")).string() + "'\n";
        // Non-zero is 3 for xdg-email and 4 for xdg-open; the third kind reads its exit code from
        // the pipe.
        text += ends == Ends::exits0         ? "exit 0\n"
                : ends == Ends::exitsNonZero ? "exit " + std::string(name == "xdg-email" ? "3" : "4") + "\n"
                                             : "read code < '" + fifo.string() + "'\nexit \"$code\"\n";
        testsupport::writeFile(bin / name, text);
        std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
    };
    struct Row {
        const char* name;
        Ends xdgEmail;
        Ends xdgOpen;
        bool keptAndTold;
    } rows[] = {
        {"xdg-email exits 0", Ends::exits0, Ends::exitsNonZero, false},
        {"xdg-email exits 3", Ends::exitsNonZero, Ends::exits0, false},
        {"xdg-email runs, then exits 3", Ends::runsThenExits3, Ends::exits0, false},
        {"xdg-email exits 3, xdg-open exits 4", Ends::exitsNonZero, Ends::exitsNonZero, true},
        {"xdg-email exits 3, no xdg-open", Ends::exitsNonZero, Ends::missing, true},
        {"no xdg-email, xdg-open exits 0", Ends::missing, Ends::exits0, false},
        {"no xdg-email, xdg-open exits 4", Ends::missing, Ends::exitsNonZero, true},
        {"no xdg-email, no xdg-open", Ends::missing, Ends::missing, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        script("xdg-email", row.xdgEmail);
        script("xdg-open", row.xdgOpen);
        std::filesystem::remove(kept);
        std::vector<std::string> tried;
        int answers = 0;
        std::vector<SupportRequest::UnsentNotice> told;
        std::vector<std::filesystem::path> shown;
        // The program's own wiring, but for where the report looks and what it tells.
        SupportRequest::System s = reportSystem(defaults);
        s.root = home.path() / "machine";
        s.clock = &clock;
        s.downloads = [&] { return home.downloads(); };
        s.tell = [&](const SupportRequest::UnsentNotice& notice) { told.push_back(notice); };
        s.showItem = [&](const std::filesystem::path& file) { shown.push_back(file); };
        // Wraps the program's own runner to record each program tried and count each answer before
        // passing it on.
        s.run = [run = s.run, &tried, &answers](const std::string& program, const std::vector<std::string>& arguments,
                                                SupportRequest::System::Ended ended) {
            tried.push_back(program);
            run(program, arguments, [&answers, ended](bool succeeded) {
                ++answers;
                ended(succeeded);
            });
        };
        SupportRequest::compose(s);

        // Expected calls: for example, in "xdg-email exits 3, xdg-open exits 4", both are tried,
        // two answers come back and the report is kept and told; a missing xdg-email skips
        // straight to xdg-open.
        const bool emailFails = row.xdgEmail != Ends::exits0;
        std::vector<std::string> expected;
        if (row.xdgEmail != Ends::missing) expected.push_back("xdg-email");
        if (emailFails) expected.push_back("xdg-open");
        if (row.xdgEmail == Ends::runsThenExits3) {
            // compose() has returned with xdg-email running: opening the pipe it reads
            // waits for it to start, then it runs on until it is told how to end.
            const int ends = ::open(fifo.c_str(), O_WRONLY);
            ASSERT_GE(ends, 0);
            QCoreApplication::processEvents();
            EXPECT_EQ(tried, std::vector<std::string>{"xdg-email"}) << "nothing more while it runs";
            EXPECT_EQ(answers, 0);
            EXPECT_TRUE(told.empty());
            // "3\n" makes the script exit 3, which sends the report on to xdg-open.
            ASSERT_EQ(::write(ends, "3\n", 2), 2);
            ::close(ends);
        }
        QElapsedTimer waited;
        waited.start();
        // Waits up to 20,000 ms in 50 ms slices until every expected program has answered.
        while (answers < static_cast<int>(expected.size()) && waited.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        QCoreApplication::processEvents();
        EXPECT_EQ(answers, static_cast<int>(expected.size()));
        EXPECT_EQ(tried, expected);
        // xdg-email's first argument must be --subject.
        if (row.xdgEmail != Ends::missing) EXPECT_EQ(testsupport::readFile(bin / "xdg-email.first"), "--subject");
        if (emailFails && row.xdgOpen != Ends::missing)
            EXPECT_EQ(testsupport::readFile(bin / "xdg-open.first").rfind("mailto:support@voxelle.app?subject=", 0),
                      0u);
        if (!row.keptAndTold) {
            EXPECT_TRUE(told.empty());
            EXPECT_TRUE(shown.empty());
            EXPECT_FALSE(std::filesystem::exists(kept));
            continue;
        }
        ASSERT_EQ(told.size(), 1u);
        // The kept report must be told once as in downloads and shown once in its folder.
        EXPECT_EQ(told[0], SupportRequest::unsentNotice(kept, SupportRequest::KeptIn::downloads));
        EXPECT_EQ(shown, std::vector<std::filesystem::path>{kept});
        EXPECT_EQ(testsupport::readFile(kept).rfind("To: support@voxelle.app\nSubject: Voxelle ", 0), 0u);
    }
}

// A path longer than the screen is wide keeps the message on the screen; its line scrolls
// sideways and still copies whole. The program's own folder is named as hidden, and a
// report that could not be kept anywhere has no path and no folder to show.
TEST_P(SetupRenderTest, TheUnsentReportsMessageForALongPathAHiddenFolderAndNoFile) {
    // 240 characters in one segment make the path wider than the screen.
    const std::filesystem::path deep = "/home/someone/.local/state/voxelle/" + std::string(240, 'x') + "/report.txt";
    // No opener is passed; the path is in the program's own folder.
    ReportMessage hidden(SupportRequest::unsentNotice(deep, SupportRequest::KeptIn::ownFolder), nullptr);
    check(&hidden, "report-unsent-hidden");
    const QRect screen = hidden.screen()->availableGeometry();
    EXPECT_LE(hidden.width(), screen.width());
    QLineEdit* field = hidden.pathField();
    ASSERT_NE(field, nullptr);
    QGuiApplication::clipboard()->clear();
    static_cast<QAbstractButton*>(hidden.copyButton())->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), deep.string());
    bool told = false;
    // The hidden-folder note is found by its accessible name.
    for (auto* l : hidden.findChildren<QLabel*>()) told |= l->accessibleName().contains("which file managers hide");
    EXPECT_TRUE(told);

    // With no file at all there is no path field, no Show in Folder button and no line edit of any
    // kind.
    ReportMessage nothing(SupportRequest::unsentNotice(std::nullopt, SupportRequest::KeptIn::downloads), nullptr);
    check(&nothing, "report-unsent-nowhere");
    EXPECT_EQ(nothing.pathField(), nullptr);
    EXPECT_EQ(nothing.showInFolderButton(), nullptr);
    EXPECT_TRUE(nothing.findChildren<QLineEdit*>().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Appearances, SetupRenderTest, ::testing::Values(Appearance::light, Appearance::dark),
                         [](const auto& info) { return std::string(appearanceName(info.param)); });

TEST(SetupRenderScaleTest, ThePermissionsStepIsCrispAtScaleTwo) {
    Window win;
    win.goTo(WizardStep::permissions);
    win.window->show();
    QApplication::processEvents();
    // Renders into an image twice the window's size at pixel ratio 2; 1120 pixels wide means a
    // window 560 logical pixels wide.
    QImage image(win.window->size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        win.window->render(&p);
    }
    uitest::savePng(image, "setup-permissions-light-scale2");
    EXPECT_EQ(image.width(), 1120);
    EXPECT_TRUE(looksLikeAPage(image, Appearance::light));
}

TEST(SetupKeyboardTest, TabWalksTheFooterEnterPressesThePrimaryButtonEscapeClosesTheSheet) {
    Window win;
    win.goTo(WizardStep::shortcut);
    win.window->show();
    QApplication::setActiveWindow(win.window.get());
    QApplication::processEvents();
    win.window->backButton()->setFocus();
    // Tab goes from Back to Skip and then to the primary button.
    QTest::keyClick(win.window->backButton(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), win.window->skipButton());
    QTest::keyClick(win.window->skipButton(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), win.window->primaryButton());
    QTest::keyClick(win.window->primaryButton(), Qt::Key_Return);
    EXPECT_EQ(win.model().step(), WizardStep::tryIt);
    // Enter on the window, not on a button, also presses the primary button.
    QTest::keyClick(win.window.get(), Qt::Key_Enter);
    EXPECT_EQ(win.model().step(), WizardStep::done);

    while (win.model().step() != WizardStep::permissions) win.model().back();
    ASSERT_EQ(win.model().step(), WizardStep::permissions);
    QTest::keyClick(win.window.get(), Qt::Key_Return);
    EXPECT_EQ(win.model().step(), WizardStep::permissions) << "Enter does nothing while Continue is disabled";

    win.model().showMeHow();
    QApplication::processEvents();
    ASSERT_NE(win.window->sheet(), nullptr);
    // Escape on the sheet must close it in the model.
    QTest::keyClick(win.window->sheet(), Qt::Key_Escape);
    EXPECT_FALSE(win.model().showingRecoverySheet());
}

TEST(SetupKeyboardTest, TheTryItFieldTakesTheFocusAndTypingShowsSuccess) {
    Window win;
    win.window->show();
    QApplication::setActiveWindow(win.window.get());
    win.goTo(WizardStep::tryIt);
    QApplication::processEvents();
    // Moves the clock 0.4 seconds and drains before checking that the field has the focus.
    win.w.advance(0.4);
    QApplication::processEvents();
    ASSERT_NE(win.window->tryField(), nullptr);
    EXPECT_TRUE(win.window->tryField()->hasFocus());
    QTest::keyClicks(win.window->tryField(), "hello");
    EXPECT_EQ(win.model().tryText(), "hello");
    EXPECT_TRUE(win.model().tryIt().success);
}

namespace voxelle::setupui {
// Lets googletest print a part as its kind and quoted text when a comparison fails.
void PrintTo(const TextPart& p, std::ostream* os) { *os << (p.command ? "command " : "prose ") << '"' << p.text << '"'; }
}  // namespace voxelle::setupui

// Backticks are removed from a command, punctuation after one stays in the prose, and text without
// a command stays one prose part.
TEST(CommandTextTest, CommandsAreCutOutOfTheirProseWhole) {
    using P = TextPart;
    const struct {
        std::string_view text;
        std::vector<TextPart> parts;
    } cases[] = {
        {"Add yourself to the input group: run sudo usermod -aG input $USER in a terminal.",
         {P{"Add yourself to the input group: run", false}, P{"sudo usermod -aG input $USER", true},
          P{"in a terminal.", false}}},
        {"Let that group use /dev/uinput: add the udev rule KERNEL==\"uinput\", MODE=\"0660\", GROUP=\"input\".",
         {P{"Let that group use /dev/uinput: add the udev rule", false},
          P{"KERNEL==\"uinput\", MODE=\"0660\", GROUP=\"input\"", true}, P{".", false}}},
        {"(membership of the input group: sudo usermod -aG input $USER, then log in again)",
         {P{"(membership of the input group:", false}, P{"sudo usermod -aG input $USER", true},
          P{", then log in again)", false}}},
        {"a udev rule such as KERNEL==\"uinput\", GROUP=\"input\") in /etc/udev/rules.d/99-uinput.rules.",
         {P{"a udev rule such as", false}, P{"KERNEL==\"uinput\", GROUP=\"input\"", true}, P{") in", false},
          P{"/etc/udev/rules.d/99-uinput.rules", true}, P{".", false}}},
        {"or run: gsettings set org.gnome.desktop.interface toolkit-accessibility true",
         {P{"or run:", false}, P{"gsettings set org.gnome.desktop.interface toolkit-accessibility true", true}}},
        {"Run `echo hi` first.", {P{"Run", false}, P{"echo hi", true}, P{"first.", false}}},
        {"Log out and log back in.", {P{"Log out and log back in.", false}}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitCommands(c.text), c.parts) << c.text;
}

// Wherever a sentence wraps, a command stands whole on a line of its own and every
// parenthesis a sentence opens is closed in the same sentence; a path such as
// /dev/uinput wraps as a whole, never after one of its slashes.
TEST(CommandTextTest, GuidanceProseClosesItsParenthesesAndKeepsPathsWhole) {
    // Collects every guidance text shown: each permission's guidance, the recovery steps, the
    // hint, body and last resort.
    std::vector<std::string> texts;
    for (PermissionKind kind : allPermissionKinds) texts.push_back(SystemSettingsLink::linuxGuidance(kind));
    for (std::string_view step : InputMonitoringRecovery::steps) texts.emplace_back(step);
    texts.emplace_back(SetupTexts::guidance);
    texts.emplace_back(InputMonitoringRecovery::body);
    texts.emplace_back(InputMonitoringRecovery::lastResort);
    settingsuitest::installShellLook();
    const QFont font = settingsui::bodyFont();
    int pathsSeen = 0, rawBreaksInPaths = 0;
    for (const std::string& text : texts) {
        for (const TextPart& part : splitCommands(text)) {
            if (part.command) {
                EXPECT_EQ(part.text.find('`'), std::string::npos) << part.text;
                continue;
            }
            // Opening and closing parentheses are counted within each prose part, so none is split
            // across a command.
            EXPECT_EQ(std::count(part.text.begin(), part.text.end(), '('),
                      std::count(part.text.begin(), part.text.end(), ')'))
                << part.text;
            // Every line break of the prose at widths from a phone's to a dialog's.
            const auto breaksInsidePaths = [&](const QString& shown) {
                int inside = 0;
                // Lays the text out at 41 widths, from 120 to 480 pixels in steps of 9.
                for (int width = 120; width <= 480; width += 9) {
                    QTextLayout layout(shown, font);
                    QTextOption option;
                    option.setWrapMode(QTextOption::WordWrap);
                    layout.setTextOption(option);
                    layout.beginLayout();
                    std::vector<int> starts;
                    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                        line.setLineWidth(width);
                        starts.push_back(line.textStart());
                    }
                    layout.endLayout();
                    // A break right after a slash that a word goes on from.
                    for (int at : starts) {
                        int before = at - 1;
                        while (before >= 0 && shown[before] == QChar(0x2060)) --before;
                        // Counts a break right after a slash when the next character is not a
                        // space, i.e. inside a path.
                        if (before >= 0 && shown[before] == '/' && at < shown.size() && !shown[at].isSpace()) ++inside;
                    }
                }
                return inside;
            };
            if (part.text.find('/') == std::string::npos) continue;
            ++pathsSeen;
            // With joiners inserted no path may break; the raw text's breaks are totalled for the
            // check below.
            EXPECT_EQ(breaksInsidePaths(QString::fromStdString(keepPathsWhole(part.text))), 0) << part.text;
            rawBreaksInPaths += breaksInsidePaths(QString::fromStdString(part.text));
        }
    }
    EXPECT_GT(pathsSeen, 2);
    // Left alone, the line breaker does cut paths after a slash: the joiners are needed.
    EXPECT_GT(rawBreaksInPaths, 0);
    // The joiner takes no room.
    const QFontMetricsF metrics(font);
    EXPECT_DOUBLE_EQ(metrics.horizontalAdvance(QString::fromStdString(keepPathsWhole("access to /dev/uinput"))),
                     metrics.horizontalAdvance(QStringLiteral("access to /dev/uinput")));
    // A joiner follows only a slash that has a non-space after it: "a/b" and "/c" get one, while
    // the slash in "c/ d" does not.
    EXPECT_EQ(keepPathsWhole("a/b /c/ d"), "a/\u2060b /\u2060c/ d");
}
