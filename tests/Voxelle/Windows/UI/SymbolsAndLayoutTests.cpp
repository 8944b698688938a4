// The main window, the panel and the setup window drawn offscreen at the scale of the
// run (1, and 2 in the second run of this program): every symbol slot is drawn, every
// symbol name the views ask for is in the symbol table, and no text is cut.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QScreen>

#include <cstdlib>

#include "Voxelle/Settings/UI/Symbols.h"
#include "Voxelle/Setup/UI/SetupWindow.h"
#include "Voxelle/Windows/UI/WindowViews.h"
#include "tests/Voxelle/Settings/UI/SettingsUiSupport.h"
#include "tests/Voxelle/Windows/WindowsTestSupport.h"

using namespace voxelle;

namespace {

qreal runScale() { return QGuiApplication::primaryScreen()->devicePixelRatio(); }

std::string scaleName() { return "scale" + std::to_string(static_cast<int>(std::lround(runScale()))); }

// Texts that do not fit where they are shown: a one-line label narrower than its longest
// line, a wrapping label shorter than its lines, a button narrower than its text.
std::vector<std::string> cutTexts(QWidget* root) {
    std::vector<std::string> out;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root) || w->width() <= 0) continue;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            const QString text = label->text();
            if (text.isEmpty() || label->textFormat() == Qt::RichText) continue;
            if (label->wordWrap()) {
                if (label->height() + 1 < label->heightForWidth(label->width()))
                    out.push_back("wrapped, too short: " + text.toStdString());
                continue;
            }
            const QFontMetrics fm(label->font());
            int need = 0;
            for (const QString& line : text.split(QLatin1Char('\n'))) need = std::max(need, fm.horizontalAdvance(line));
            if (label->contentsRect().width() + 1 < need) out.push_back("cut: " + text.toStdString());
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            const QSize hint = button->sizeHint();
            if (!button->text().isEmpty() && hint.isValid() && button->width() + 1 < hint.width())
                out.push_back("button cut: " + button->text().toStdString());
        }
    }
    return out;
}

// Symbol slots that show nothing: a slot grabbed on its background holds one colour.
std::vector<std::string> blankSymbols(QWidget* root) {
    std::vector<std::string> out;
    auto check = [&out](QWidget* w, const std::string& name) {
        if (uitest::distinctColours(w->grab().toImage()) < 2) out.push_back(name);
    };
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root)) continue;
        if (auto* v = dynamic_cast<settingsui::SymbolView*>(w))
            check(w, v->symbol());
        else if (auto* g = dynamic_cast<setupui::Glyph*>(w))
            check(w, g->name());
        else if (dynamic_cast<settingsui::IconBadge*>(w))
            check(w, "icon badge");
    }
    return out;
}

int symbolSlots(QWidget* root) {
    int n = 0;
    for (QWidget* w : root->findChildren<QWidget*>())
        if (w->isVisibleTo(root) && (dynamic_cast<settingsui::SymbolView*>(w) || dynamic_cast<setupui::Glyph*>(w)))
            ++n;
    return n;
}

struct Shots {
    std::vector<std::string> cut, blank;
    int slots = 0;

    void take(QWidget* w, const std::string& what, QSize size = {}) {
        if (size.isValid()) w->resize(size);
        w->show();
        QApplication::processEvents();
        QApplication::processEvents();
        uitest::savePng(w->grab().toImage(), "layout-" + what + "-" + scaleName());
        for (auto& c : cutTexts(w)) cut.push_back(what + ": " + c);
        for (auto& b : blankSymbols(w)) blank.push_back(what + ": " + b);
        slots += symbolSlots(w);
    }
};

struct SetupWin {
    testsupport::TempHome home;
    setuptest::World w;
    std::shared_ptr<setuptest::HeldEngine> engine = std::make_shared<setuptest::HeldEngine>();
    std::unique_ptr<setupui::SetupWindow> window;

    SetupWin() {
        SetupServices s = w.setupServices();
        s.tapRunning = [] { return true; };
        s.modelsOnDisk = [] { return false; };
        s.parakeet = [this] { return engine; };
        s.availableBytes = std::int64_t{10'000'000'000};
        s.programPath = [] { return std::string("/tmp/AppTranslocation/x/Voxelle"); };
        window = std::make_unique<setupui::SetupWindow>(std::make_unique<SetupModel>(std::move(s)),
                                                        setupui::SetupWindow::Hooks{});
    }
    ~SetupWin() {
        engine->ends.close();
        w.queue.drain();
        window.reset();
        QApplication::processEvents();
    }
    void goTo(WizardStep step) {
        SetupModel& m = window->model();
        while (rawValue(m.step()) < rawValue(step)) m.advance();
        while (rawValue(m.step()) > rawValue(step)) m.back();
        w.queue.drain();
    }
};

}  // namespace

TEST(SymbolsAndLayoutTest, TheRunsScaleIsTheOneAsked) {
    const char* asked = std::getenv("VX_UI_SCALE");
    EXPECT_EQ(runScale(), asked ? std::atof(asked) : 1.0);
}

TEST(SymbolsAndLayoutTest, TheMainWindowPanelAndSetupWindowDrawEverySymbolAndCutNoText) {
    settingsuitest::installShellLook();
    settingsuitest::useAppearance(Appearance::light);
    Shots shots;
    {
        windowstest::World w;
        settingsuitest::Pages pages;
        w.grantAll();
        w.permissions.refresh();
        for (int i = 0; i < 4; ++i) w.save("Dictation number " + std::to_string(i), 3 + i);
        // A mouse shortcut beside the keyboard ones: the Shortcuts page shows both badges.
        pages.shortcuts.set({{ShortcutModifiers::option(), Shortcut::Trigger::key(49)}, {{0}, Shortcut::Trigger::mouseButton(3)}},
                            ShortcutAction::dictation);
        windowsui::MainWindowView main(w.services(), [&pages] { return pages.services(); });
        const QSize size(MainWindowTexts::minimumWidth, MainWindowTexts::minimumHeight);
        shots.take(&main, "main-home", size);
        main.model().select(MainSection::history);
        shots.take(&main, "main-history", size);
        main.model().openSettings();
        shots.take(&main, "main-settings", size);
        for (SettingsSection s : allSettingsSections) {
            w.route.navigate(DetailRoute::settings(s));
            shots.take(&main, "main-settings-" + std::string(toRaw(s)), size);
        }
        w.updater->delegate.didFindValidUpdate("1.3.0");
        w.queue.drain();
        shots.take(&main, "main-update", size);

        windowsui::PanelView panel(w.services(), false);
        shots.take(&panel, "panel-update");
        w.state = DictationState::recording(RecordingMode::handsFree);
        w.coordinatorChanged.emit();
        shots.take(&panel, "panel-recording");
        w.state = DictationState::idle();
        w.tapRunning = false;
        w.agentRunning = true;
        w.coordinatorChanged.emit();
        shots.take(&panel, "panel-warnings");
    }
    {
        SetupWin setup;
        setup.w.defaults.setInteger(PermissionsService::attemptsKey, 2);
        for (WizardStep step : allWizardSteps) {
            setup.goTo(step);
            shots.take(setup.window.get(), "setup-" + std::to_string(rawValue(step)));
        }
        setup.goTo(WizardStep::model);
        setup.window->model().startDownload();
        setup.w.queue.drain();
        setup.engine->progress(0.426);
        setup.w.queue.drain();
        shots.take(setup.window.get(), "setup-model-progress");
        setup.engine->ends.send(false);
        setup.w.queue.drain();
        shots.take(setup.window.get(), "setup-model-failed");
        setup.goTo(WizardStep::shortcut);
        setup.window->model().openKeyboardRecorder();
        shots.take(setup.window.get(), "setup-shortcut-recording");
        setup.window->model().finishRecording();
        setup.goTo(WizardStep::permissions);
        setup.window->model().showMeHow();
        ASSERT_NE(setup.window->sheet(), nullptr);
        setup.window->sheet()->model().setShowingLastResort(true);
        shots.take(setup.window->sheet(), "setup-recovery-sheet");
        for (PermissionKind kind : allPermissionKinds) {
            setupui::GuidanceDialog guidance("How to grant this permission", SystemSettingsLink::linuxGuidance(kind));
            shots.take(&guidance, "guidance-" + std::string(toRaw(kind)));
        }
    }
    EXPECT_GE(shots.slots, 40);
    EXPECT_TRUE(shots.blank.empty()) << ::testing::PrintToString(shots.blank);
    EXPECT_TRUE(shots.cut.empty()) << ::testing::PrintToString(shots.cut);

    // Every name the views asked for is one of the table's, and so drawn (the symbol table
    // tests draw each); the sidebar's own are among them.
    const auto asked = symbols::asked();
    for (const auto& name : asked) {
        EXPECT_TRUE(symbols::isKnown(name)) << "unknown symbol " << name;
        const QImage image = symbols::pixmap(name, 18, Qt::black, runScale()).toImage();
        EXPECT_GE(uitest::distinctColours(image), 2) << name << " draws an empty image";
    }
    for (const char* name : {"square.grid.2x2", "clock.arrow.circlepath", "exclamationmark.bubble", "arrow.down.circle",
                             "gearshape", "mic.fill", "stop.fill", "checkmark.circle.fill", "circle.dashed",
                             "keyboard.fill", "computermouse.fill", "largecircle.fill.circle", "circle"})
        EXPECT_TRUE(std::find(asked.begin(), asked.end(), name) != asked.end()) << name << " was never drawn";
}
