#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>

#include <map>

#include "Platform/Audio/AudioOutput.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/App/UI/AppActivation.h"
#include "Voxelle/App/UI/AppearanceApplier.h"
#include "Voxelle/App/UI/AudioDebugWindow.h"
#include "Voxelle/App/UI/Theme.h"
#include "Voxelle/App/UI/Tray.h"
#include "Voxelle/App/UI/WindowRegistry.h"
#include "Voxelle/Core/Shell/AudioDebugViewModel.h"
#include "Voxelle/Core/Shell/BufferPlayback.h"
#include "Voxelle/Settings/UI/ScreenFit.h"
#include "tests/Support/SubstituteAudioSource.h"
#include "tests/Support/TempHome.h"
#include "tests/Voxelle/App/UI/QtTestApplication.h"

using namespace voxelle;
using namespace voxelle::ui;

namespace {

QWidget* titledWindow(const char* title) {
    auto* w = new QWidget();
    w->setWindowTitle(QString::fromUtf8(title));
    w->resize(300, 200);
    return w;
}

class ReadyEngine final : public TranscriptionEngine {
public:
    std::string_view displayName() const override { return "Parakeet"; }
    platform::Task<bool> isReady() override { co_return true; }
    platform::Task<void> prepare(Progress) override { co_return; }
    platform::Task<std::string> transcribe(std::vector<float>) override { co_return std::string("testing one two"); }
    platform::Task<void> warmUp() override { co_return; }
};

class NoOutput final : public platform::AudioOutput {
public:
    std::unique_ptr<platform::AudioPlayer> play(const std::filesystem::path&) override { return nullptr; }
};

}  // namespace

TEST(AppActivationTest, AWindowIsCentredTheFirstTimeItIsRaisedAndAgainAfterItClosed) {
    platform::ManualClock clock;
    platform::TestMainQueue queue;
    AppActivation activation(clock, queue);
    WindowRegistry registry;
    registry.add("main", [] { return titledWindow("Voxelle"); });
    registry.add("audio-debug", [] { return titledWindow("Audio Debug"); });

    QWidget* main = registry.open("main");
    activation.bringToFront();
    EXPECT_EQ(activation.centrings(), 1);
    EXPECT_TRUE(activation.isPositioned(main));
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE((main->frameGeometry().center() - available.center()).manhattanLength(), 2);

    // The user moves it; raising it again keeps the place.
    main->move(10, 20);
    activation.bringToFront();
    EXPECT_EQ(main->pos(), QPoint(10, 20));
    EXPECT_EQ(activation.centrings(), 1);

    // A window the same action opens after the first pass is raised 0.25 s later.
    QWidget* debug = registry.open("audio-debug");
    EXPECT_FALSE(activation.isPositioned(debug));
    clock.advance(platform::fromSeconds(0.24));
    queue.drain();
    EXPECT_FALSE(activation.isPositioned(debug));
    clock.advance(platform::fromSeconds(0.01));
    queue.drain();
    EXPECT_TRUE(activation.isPositioned(debug));
    EXPECT_EQ(activation.centrings(), 2);

    // Closed and opened again: centred again, as a new window of the registry.
    main->close();
    QApplication::processEvents();
    QWidget* again = registry.open("main");
    activation.bringToFront();
    EXPECT_EQ(activation.centrings(), 3);
    EXPECT_LE((again->frameGeometry().center() - available.center()).manhattanLength(), 2);
    EXPECT_EQ(registry.open("main"), again);  // a single window
    EXPECT_EQ(registry.open("settings"), nullptr);
    registry.closeAll();
    clock.advance(platform::fromSeconds(1));
    queue.drain();
}

// Counts how often each window was raised.
class RaiseCounter final : public QObject {
public:
    std::map<QObject*, int> raised;

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::ZOrderChange) ++raised[o];
        return QObject::eventFilter(o, e);
    }
};

TEST(AppActivationTest, OnlyTheWindowAskedForComesUpAndTakesTheFocus) {
    platform::ManualClock clock;
    platform::TestMainQueue queue;
    AppActivation activation(clock, queue);
    std::unique_ptr<QWidget> setup(titledWindow("Voxelle Setup")), main(titledWindow("Voxelle")),
        debug(titledWindow("Audio Debug"));
    RaiseCounter counter;
    for (QWidget* w : {setup.get(), main.get(), debug.get()}) {
        w->show();
        w->installEventFilter(&counter);
    }
    activation.bringToFront(main.get());
    clock.advance(platform::fromSeconds(0.25));  // and the second pass
    queue.drain();
    QApplication::processEvents();
    EXPECT_EQ(counter.raised[setup.get()], 0);
    EXPECT_EQ(counter.raised[debug.get()], 0);
    EXPECT_GE(counter.raised[main.get()], 1);
    EXPECT_EQ(QApplication::activeWindow(), main.get());
    EXPECT_EQ(activation.centrings(), 3);  // each shown window was placed once all the same

    // A window brought back from the taskbar.
    debug->showMinimized();
    QApplication::processEvents();
    counter.raised.clear();
    activation.bringToFront(debug.get());
    QApplication::processEvents();
    EXPECT_FALSE(debug->isMinimized());
    EXPECT_EQ(QApplication::activeWindow(), debug.get());
    EXPECT_EQ(counter.raised[setup.get()] + counter.raised[main.get()], 0);
    clock.advance(platform::fromSeconds(1));
    queue.drain();
}

TEST(AppActivationTest, PanelsAndFramelessWindowsAreNotStandardWindows) {
    QWidget plain;
    plain.setWindowTitle(QStringLiteral("Voxelle"));
    QWidget frameless(nullptr, Qt::FramelessWindowHint);
    QWidget tool(nullptr, Qt::Tool);
    for (QWidget* w : {&plain, &frameless, &tool}) w->show();
    const auto windows = AppActivation::standardWindows();
    EXPECT_NE(std::find(windows.begin(), windows.end(), &plain), windows.end());
    EXPECT_EQ(std::find(windows.begin(), windows.end(), &frameless), windows.end());
    EXPECT_EQ(std::find(windows.begin(), windows.end(), &tool), windows.end());
}

TEST(AppearanceApplierTest, TheStoredChoiceOrThePortalsSchemeRebuildsThePaletteAtOnce) {
    platform::MemoryDefaults defaults;
    AppearanceApplier applier(defaults, false);
    std::vector<Appearance> applied;
    auto sub = applier.applied().connect([&](const Appearance& a) { applied.push_back(a); });

    applier.apply();  // no portal, no choice: light
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), tokenColor(ColourToken::surface, Appearance::light));
    EXPECT_EQ(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
    applier.setPortalColorScheme(1);  // the desktop turns dark while we run
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), tokenColor(ColourToken::surface, Appearance::dark));
    EXPECT_EQ(QApplication::palette().color(QPalette::Highlight),
              tokenColor(ColourToken::primaryToken, Appearance::dark));
    EXPECT_EQ(currentAppearance(), Appearance::dark);

    defaults.setString("appearance", "light");  // an explicit choice wins, applied on the next turn
    QApplication::processEvents();
    EXPECT_EQ(QApplication::palette().color(QPalette::WindowText),
              tokenColor(ColourToken::onSurfaceToken, Appearance::light));
    EXPECT_EQ(applied, (std::vector<Appearance>{Appearance::light, Appearance::dark, Appearance::light}));
    defaults.remove("appearance");
    QApplication::processEvents();
    applier.setPortalColorScheme(std::nullopt);
    setCurrentAppearance(Appearance::light);
}

TEST(TrayIconTest, TheUpdateDotSitsAtTheTopTrailingCornerInTheAccent) {
    const QImage plain = trayIconImage(44, false);
    const QImage dotted = trayIconImage(44, true);
    uitest::savePng(dotted, "tray-icon-dot");
    EXPECT_GT(uitest::distinctColours(plain), 2);  // the SVG drew something
    const QColor accent = tokenColor(ColourToken::primaryToken);
    EXPECT_EQ(QColor(dotted.pixel(44 - 6, 6)).rgb() & 0xFFFFFF, accent.rgb() & 0xFFFFFF);
    EXPECT_FALSE(uitest::containsColour(plain, accent));
    EXPECT_EQ(qAlpha(plain.pixel(43, 0)), 0);
}

TEST(TrayPanelTest, WithoutATrayTheItemsAreAnOrdinaryWindowShownAtLaunch) {
    int audioDebug = 0, quit = 0;
    ShellTray tray({{"Audio Debug…", [&] { ++audioDebug; }}, {"Quit Voxelle", [&] { ++quit; }}}, false);
    EXPECT_EQ(tray.icon(), nullptr);
    ASSERT_NE(tray.panel(), nullptr);
    EXPECT_TRUE(tray.panel()->isVisible());
    const auto buttons = tray.panel()->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->text(), QStringLiteral("Audio Debug…"));
    EXPECT_EQ(buttons[1]->text(), QStringLiteral("Quit Voxelle"));
    buttons[1]->click();
    EXPECT_EQ(quit, 1);
    const auto actions = tray.menu()->actions();
    ASSERT_EQ(actions.size(), 2);
    actions[0]->trigger();
    EXPECT_EQ(audioDebug, 1);
}

TEST(AudioDebugWindowTest, RendersInLightAndDarkAndFollowsTheViewModel) {
    testsupport::TempHome home;
    testsupport::SubstituteAudioSource source(platform::AudioFormat{16000, 1});
    source.setDevices({{1, "usb", "USB Mic", 1, 0, {16000, 1}}});
    source.setDefaultInput(1);
    platform::ManualClock clock;
    platform::TestMainQueue queue;
    platform::MemoryDefaults defaults;
    platform::Signal<std::string> workspace;
    NoOutput output;
    BufferPlayback playback(output, home.path());
    auto engine = std::make_shared<ReadyEngine>();

    AudioDebugViewModel::Environment env;
    env.mainQueue = &queue;
    env.clock = &clock;
    env.defaults = &defaults;
    env.capture = &source;
    env.prepareQueue = &queue;
    env.workspaceNotifications = &workspace;
    env.engine = [engine](TranscriptionEngineKind) { return engine; };
    env.modelsOnDisk = [](TranscriptionEngineKind) { return true; };
    env.playback = &playback;
    {
        AudioDebugWindow window(std::make_unique<AudioDebugViewModel>(env));
        window.show();
        queue.drain();
        EXPECT_EQ(window.devicePicker()->currentText(), QStringLiteral("USB Mic"));
        EXPECT_EQ(window.enginePicker()->currentText(), QStringLiteral("Parakeet by NVIDIA"));
        EXPECT_FALSE(window.playButton()->isEnabled());
        EXPECT_EQ(window.statusLabel()->text(), QStringLiteral("Ready to record."));

        window.recordButton()->click();
        EXPECT_EQ(window.recordButton()->text(), QStringLiteral("Stop"));
        EXPECT_FALSE(window.enginePicker()->isEnabled());
        source.play(std::vector<float>(16000, 0.3f));
        ASSERT_TRUE(source.waitUntilDelivered());
        queue.drain();
        window.recordButton()->click();
        queue.drain();
        EXPECT_EQ(window.transcriptLabel()->text(), QStringLiteral("testing one two"));
        EXPECT_TRUE(window.playButton()->isEnabled());

        for (Appearance a : {Appearance::light, Appearance::dark}) {
            setCurrentAppearance(a);
            QApplication::setPalette(paletteFor(a));
            QApplication::processEvents();  // the palette reaches the widgets on the next turn
            const QImage image = window.grab().toImage();
            uitest::savePng(image, std::string("audio-debug-") + (a == Appearance::dark ? "dark" : "light"));
            EXPECT_GT(uitest::distinctColours(image), 16);
            EXPECT_TRUE(uitest::containsColour(image, tokenColor(ColourToken::surface, a)));
        }
        setCurrentAppearance(Appearance::light);
        QApplication::setPalette(paletteFor(Appearance::light));

        // On a laptop screen, opened at the edge of its panel: within what the panel leaves.
        settingsui::ScreenKeeper keeper;
        for (const uitest::SmallScreen& s : uitest::smallScreens()) {
            window.hide();
            window.move(s.available.topLeft() - QPoint(8, 8));
            window.show();
            QApplication::processEvents();
            EXPECT_TRUE(s.available.contains(window.frameGeometry())) << s.name;
        }
    }
    queue.drain();
}
