#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QPainter>
#include <QTest>

#include "Voxelle/Settings/UI/ScreenFit.h"
#include "Voxelle/Setup/UI/SetupWindow.h"
#include "tests/Support/TempHome.h"
#include "tests/Voxelle/Settings/UI/SettingsUiSupport.h"
#include "tests/Voxelle/Setup/SetupTestSupport.h"

using namespace voxelle;
using namespace voxelle::setupui;
using settingsuitest::looksLikeAPage;

namespace {

const char* appearanceName(Appearance a) { return a == Appearance::dark ? "dark" : "light"; }

QImage shoot(QWidget* w) {
    w->show();
    QApplication::processEvents();
    QApplication::processEvents();
    return w->grab().toImage();
}

struct Window {
    testsupport::TempHome home;
    setuptest::World w;
    std::shared_ptr<setuptest::HeldEngine> engine = std::make_shared<setuptest::HeldEngine>();
    bool onDisk = false;
    std::unique_ptr<SetupWindow> window;
    int relaunches = 0;

    explicit Window(std::optional<std::int64_t> available = std::int64_t{10'000'000'000}) {
        settingsuitest::installShellLook();
        SetupServices s = w.setupServices();
        s.tapRunning = [] { return true; };
        s.modelsOnDisk = [this] { return onDisk; };
        s.parakeet = [this] { return engine; };
        s.availableBytes = available;
        s.programPath = [] { return std::string("/tmp/AppTranslocation/x/Voxelle"); };
        s.relocate = [] { throw std::runtime_error("The Applications folder can't be written."); };
        SetupWindow::Hooks hooks;
        hooks.sheet.relaunch = [this] { ++relaunches; };
        window = std::make_unique<SetupWindow>(std::make_unique<SetupModel>(std::move(s)), std::move(hooks));
    }
    ~Window() {
        engine->ends.close();
        w.queue.drain();
        window.reset();
        QApplication::processEvents();
    }
    SetupModel& model() { return window->model(); }
    void goTo(WizardStep step) {
        while (rawValue(model().step()) < rawValue(step)) model().advance();
        while (rawValue(model().step()) > rawValue(step)) model().back();
        w.queue.drain();
    }
};

class SetupRenderTest : public ::testing::TestWithParam<Appearance> {
protected:
    void SetUp() override { settingsuitest::useAppearance(GetParam()); }
    void TearDown() override { settingsuitest::useAppearance(Appearance::light); }
    void check(QWidget* widget, const std::string& name) {
        const QImage image = shoot(widget);
        uitest::savePng(image, "setup-" + name + "-" + appearanceName(GetParam()));
        EXPECT_TRUE(looksLikeAPage(image, GetParam())) << name;
    }
};

}  // namespace

TEST_P(SetupRenderTest, EveryStepDrawsOnTheSurfaceWithItsText) {
    Window win;
    win.w.defaults.setInteger(PermissionsService::attemptsKey, 2);
    const char* names[] = {"welcome", "appearance", "permissions", "model", "shortcut", "try-it", "done"};
    for (WizardStep step : allWizardSteps) {
        win.goTo(step);
        if (step == WizardStep::permissions) win.model().moveToApplications();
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
    win.model().startDownload();
    win.w.queue.drain();
    check(win.window.get(), "model-indeterminate");
    win.engine->progress(0.426);
    win.w.queue.drain();
    check(win.window.get(), "model-progress");
    win.w.advance(21);
    check(win.window.get(), "model-stalled");
    win.engine->ends.send(false);
    win.w.queue.drain();
    check(win.window.get(), "model-failed");
    win.onDisk = true;
    win.model().finishRecording();  // any change redraws
    check(win.window.get(), "model-ready");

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
    EXPECT_FALSE(sheet->resetButton()->isVisibleTo(sheet));
    sheet->model().setShowingLastResort(true);
    EXPECT_TRUE(sheet->resetButton()->isVisibleTo(sheet));
    check(sheet, "sheet-expanded");
}

// On a laptop screen the sheet is lower than its content and scrolls; what "Still not
// working?" opens below the fold is scrolled into view, "Reset and reopen" with it.
TEST(RecoverySheetScreenTest, OnALowScreenTheSheetScrollsToWhatTheDisclosureOpens) {
    const auto screens = uitest::smallScreens();
    ASSERT_EQ(screens.size(), 2u);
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
    EXPECT_LT(sheet->height(), sheet->findChild<QScrollArea*>()->widget()->height()) << "a sheet that does not scroll";
    EXPECT_TRUE(shown(sheet->resetButton()));
}

TEST_P(SetupRenderTest, TheGuidanceDialogFollowsTheLookWithTheProgramsButton) {
    GuidanceDialog dialog("How to grant this permission", SystemSettingsLink::linuxGuidance(PermissionKind::inputMonitoring));
    check(&dialog, "guidance");
    const QImage image = dialog.grab().toImage();
    EXPECT_TRUE(uitest::containsColour(image, QColor(QRgb(tokenColour(ColourToken::primaryContainerToken, GetParam())))));
    // The opposite look's surface is nowhere.
    const Appearance other = GetParam() == Appearance::dark ? Appearance::light : Appearance::dark;
    EXPECT_FALSE(uitest::containsColour(image, QColor(QRgb(tokenColour(ColourToken::surface, other))), 1));
    bool accepted = false;
    QObject::connect(&dialog, &QDialog::accepted, [&accepted] { accepted = true; });
    QTest::keyClick(&dialog, Qt::Key_Return);
    EXPECT_TRUE(accepted);
}

INSTANTIATE_TEST_SUITE_P(Appearances, SetupRenderTest, ::testing::Values(Appearance::light, Appearance::dark),
                         [](const auto& info) { return std::string(appearanceName(info.param)); });

TEST(SetupRenderScaleTest, ThePermissionsStepIsCrispAtScaleTwo) {
    Window win;
    win.goTo(WizardStep::permissions);
    win.window->show();
    QApplication::processEvents();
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
    QTest::keyClick(win.window->backButton(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), win.window->skipButton());
    QTest::keyClick(win.window->skipButton(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), win.window->primaryButton());
    QTest::keyClick(win.window->primaryButton(), Qt::Key_Return);
    EXPECT_EQ(win.model().step(), WizardStep::tryIt);
    QTest::keyClick(win.window.get(), Qt::Key_Enter);
    EXPECT_EQ(win.model().step(), WizardStep::done);

    while (win.model().step() != WizardStep::permissions) win.model().back();
    ASSERT_EQ(win.model().step(), WizardStep::permissions);
    QTest::keyClick(win.window.get(), Qt::Key_Return);
    EXPECT_EQ(win.model().step(), WizardStep::permissions) << "Enter does nothing while Continue is disabled";

    win.model().showMeHow();
    QApplication::processEvents();
    ASSERT_NE(win.window->sheet(), nullptr);
    QTest::keyClick(win.window->sheet(), Qt::Key_Escape);
    EXPECT_FALSE(win.model().showingRecoverySheet());
}

TEST(SetupKeyboardTest, TheTryItFieldTakesTheFocusAndTypingShowsSuccess) {
    Window win;
    win.window->show();
    QApplication::setActiveWindow(win.window.get());
    win.goTo(WizardStep::tryIt);
    QApplication::processEvents();
    win.w.advance(0.4);
    QApplication::processEvents();
    ASSERT_NE(win.window->tryField(), nullptr);
    EXPECT_TRUE(win.window->tryField()->hasFocus());
    QTest::keyClicks(win.window->tryField(), "hello");
    EXPECT_EQ(win.model().tryText(), "hello");
    EXPECT_TRUE(win.model().tryIt().success);
}

namespace voxelle::setupui {
void PrintTo(const TextPart& p, std::ostream* os) { *os << (p.command ? "command " : "prose ") << '"' << p.text << '"'; }
}  // namespace voxelle::setupui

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
