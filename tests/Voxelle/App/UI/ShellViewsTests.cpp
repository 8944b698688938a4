/*
 * Checks the shell's Qt views on the shared offscreen application: how AppActivation centres and
 * raises windows, how AppearanceApplier rebuilds the palette, how ProgramStyle draws scroll and
 * progress bars, how the tray icon, its menu and its fallback panel look and behave, and how the
 * audio debug window renders and follows its view model. The tests read pixels of grabbed widgets
 * and write each render through uitest::savePng. Several change the global look or palette and set
 * it back to light before they end, so later tests start from the same look.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyleOptionSlider>

#include <algorithm>
#include <cmath>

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
#include "Voxelle/Settings/UI/MenuLook.h"
#include "Voxelle/Core/Shell/AudioDebugViewModel.h"
#include "Voxelle/Core/Shell/BufferPlayback.h"
#include "Voxelle/Settings/UI/KitWidgets.h"
#include "Voxelle/Settings/UI/ScreenFit.h"
#include "tests/Support/SubstituteAudioSource.h"
#include "tests/Support/ShellStandIns.h"
#include "tests/Support/TempHome.h"
#include "tests/Voxelle/App/UI/AudioDebugFixture.h"
#include "tests/Voxelle/App/UI/QtTestApplication.h"

using namespace voxelle;
using namespace voxelle::ui;

namespace {

// Returned without a parent at 300 by 200; the caller decides who deletes it.
QWidget* titledWindow(const char* title) {
    auto* w = new QWidget();
    w->setWindowTitle(QString::fromUtf8(title));
    w->resize(300, 200);
    return w;
}

}  // namespace

TEST(AppActivationTest, AWindowIsCentredTheFirstTimeItIsRaisedAndAgainAfterItClosed) {
    platform::ManualClock clock;
    platform::TestMainQueue queue;
    AppActivation activation(clock, queue);
    WindowRegistry registry;
    registry.add("main", [] { return titledWindow("Voxelle"); });
    registry.add("audio-debug", [] { return titledWindow("Audio Debug"); });

    // Opening builds the window through the factory registered under "main".
    QWidget* main = registry.open("main");
    activation.bringToFront();
    EXPECT_EQ(activation.centrings(), 1);
    EXPECT_TRUE(activation.isPositioned(main));
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // A tolerance of 2 allows for rounding when frame and screen centres fall between pixels.
    EXPECT_LE((main->frameGeometry().center() - available.center()).manhattanLength(), 2);

    // The user moves it; raising it again keeps the place.
    main->move(10, 20);
    activation.bringToFront();
    EXPECT_EQ(main->pos(), QPoint(10, 20));
    EXPECT_EQ(activation.centrings(), 1);

    // A window the same action opens after the first pass is raised 0.25 s later.
    QWidget* debug = registry.open("audio-debug");
    EXPECT_FALSE(activation.isPositioned(debug));
    // 0.24 s is short of the 0.25 s delay, so the second pass must not have run yet.
    clock.advance(platform::fromSeconds(0.24));
    queue.drain();
    EXPECT_FALSE(activation.isPositioned(debug));
    // The extra 0.01 s reaches the delay; draining runs the pass, which places the new window.
    clock.advance(platform::fromSeconds(0.01));
    queue.drain();
    EXPECT_TRUE(activation.isPositioned(debug));
    EXPECT_EQ(activation.centrings(), 2);

    // Closed and opened again: centred again, as a new window of the registry.
    main->close();
    // Lets the close be handled before the registry is asked for the window again.
    QApplication::processEvents();
    QWidget* again = registry.open("main");
    activation.bringToFront();
    EXPECT_EQ(activation.centrings(), 3);
    EXPECT_LE((again->frameGeometry().center() - available.center()).manhattanLength(), 2);
    // While the window is open, opening the same key returns it and builds no second one.
    EXPECT_EQ(registry.open("main"), again);  // a single window
    // A key with no registered factory yields nullptr.
    EXPECT_EQ(registry.open("settings"), nullptr);
    registry.closeAll();
    // Runs any pass still queued while the activation and its clock are alive.
    clock.advance(platform::fromSeconds(1));
    queue.drain();
}

// Counts how often each window was raised.
class RaiseCounter final : public QObject {
public:
    // operator[] starts unseen windows at 0, so tests can read windows that were never raised.
    std::map<QObject*, int> raised;

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::ZOrderChange) ++raised[o];
        // Only counts; the base filter returns false, so the event still reaches the window.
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
    // 0.25 s is the delay of the second pass, so both passes have run after the drain.
    clock.advance(platform::fromSeconds(0.25));  // and the second pass
    queue.drain();
    QApplication::processEvents();
    EXPECT_EQ(counter.raised[setup.get()], 0);
    EXPECT_EQ(counter.raised[debug.get()], 0);
    EXPECT_GE(counter.raised[main.get()], 1);
    EXPECT_EQ(QApplication::activeWindow(), main.get());
    // Three, one for each of the three shown windows, though only main was asked for.
    EXPECT_EQ(activation.centrings(), 3);  // each shown window was placed once all the same

    // A window brought back from the taskbar.
    debug->showMinimized();
    QApplication::processEvents();
    // Cleared so only the raises caused by the next call are counted.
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
    // A plain titled window must be listed; a frameless one and a Tool window must not.
    const auto windows = AppActivation::standardWindows();
    EXPECT_NE(std::find(windows.begin(), windows.end(), &plain), windows.end());
    EXPECT_EQ(std::find(windows.begin(), windows.end(), &frameless), windows.end());
    EXPECT_EQ(std::find(windows.begin(), windows.end(), &tool), windows.end());
}

TEST(AppearanceApplierTest, TheStoredChoiceOrThePortalsSchemeRebuildsThePaletteAtOnce) {
    platform::MemoryDefaults defaults;
    AppearanceApplier applier(defaults, false);
    std::vector<Appearance> applied;
    // Every appearance the applier applies is recorded, in order, for the check further down.
    auto sub = applier.applied().connect([&](const Appearance& a) { applied.push_back(a); });

    // With neither a portal scheme nor a stored choice the palette comes out light.
    applier.apply();  // no portal, no choice: light
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), tokenColor(ColourToken::surface, Appearance::light));
    auto* style = dynamic_cast<ProgramStyle*>(QApplication::style());
    ASSERT_NE(style, nullptr);
    EXPECT_EQ(style->baseStyle()->name().toLower(), QStringLiteral("fusion"));
    applier.setPortalColorScheme(1);  // the desktop turns dark while we run
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), tokenColor(ColourToken::surface, Appearance::dark));
    EXPECT_EQ(QApplication::palette().color(QPalette::Highlight),
              tokenColor(ColourToken::primaryToken, Appearance::dark));
    EXPECT_EQ(currentAppearance(), Appearance::dark);

    // The stored choice takes effect on the next event turn, hence processEvents before the check.
    defaults.setString("appearance", "light");  // an explicit choice wins, applied on the next turn
    QApplication::processEvents();
    EXPECT_EQ(QApplication::palette().color(QPalette::WindowText),
              tokenColor(ColourToken::onSurfaceToken, Appearance::light));
    // Three applications: light at start, dark from the portal, light from the stored choice.
    EXPECT_EQ(applied, (std::vector<Appearance>{Appearance::light, Appearance::dark, Appearance::light}));
    // Clears the stored choice, the portal scheme and the look so later tests start light.
    defaults.remove("appearance");
    QApplication::processEvents();
    applier.setPortalColorScheme(std::nullopt);
    setCurrentAppearance(Appearance::light);
}

namespace {

// Relative luminance, as contrast ratios are reckoned.
double luminance(QColor c) {
    // Turns an sRGB channel into linear light: 0.5 gives ((0.5 + 0.055) / 1.055)^2.4, about 0.214;
    // white yields luminance 1 and black 0.
    auto ch = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
}

// The colour drawn at the middle of `r` in `image` (at the image's scale).
QColor middleOf(const QImage& image, const QRect& r) {
    // The rectangle is in widget units; at a device pixel ratio of 2, a centre of (3, 50) reads
    // pixel (6, 100).
    const qreal dpr = image.devicePixelRatio();
    return QColor(image.pixel(static_cast<int>(r.center().x() * dpr), static_cast<int>(r.center().y() * dpr)));
}

void useLook(Appearance a) {
    setCurrentAppearance(a);
    QApplication::setPalette(paletteFor(a));
    // The new palette reaches the widgets only after the event loop turns.
    QApplication::processEvents();
}

}  // namespace

// Every scroll area of the program, whoever made it, gets the program's bar: thin, a
// handle that stands out from its groove the right way round in each look, and it still
// scrolls.
TEST(ProgramStyleTest, ScrollBarsAreThinWithAHandleDarkerThanItsGrooveInLightAndLighterInDark) {
    // The assertions below rely on the program's style being the application's.
    ASSERT_NE(dynamic_cast<ProgramStyle*>(QApplication::style()), nullptr);
    QPlainTextEdit text;
    QStringList lines;
    // Two hundred lines in a 200 px high view guarantee a scroll range, so the bar has a handle
    // and a groove below it.
    for (int i = 0; i < 200; ++i) lines << QStringLiteral("line %1").arg(i);
    text.setPlainText(lines.join(QLatin1Char('\n')));
    text.resize(300, 200);
    text.show();
    QScrollBar* bar = text.verticalScrollBar();
    for (Appearance a : {Appearance::light, Appearance::dark}) {
        useLook(a);
        bar->setValue(0);
        QApplication::processEvents();
        EXPECT_EQ(bar->width(), ProgramStyle::scrollBarExtent);
        // The option copies the bar's state so subControlRect places the parts as the bar draws
        // them.
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.orientation = bar->orientation();
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.sliderPosition = bar->sliderPosition();
        option.sliderValue = bar->value();
        option.pageStep = bar->pageStep();
        option.singleStep = bar->singleStep();
        const QRect handle = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
        const QRect below = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddPage, bar);
        ASSERT_GE(handle.height(), ProgramStyle::sliderMinimum);
        // Scrolled to the top, the handle starts at 0; the groove below must be over 20 px tall to
        // sample.
        EXPECT_EQ(handle.top(), 0);
        ASSERT_GT(below.height(), 20);
        // No arrow buttons take room at the ends.
        EXPECT_TRUE(bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddLine, bar).isEmpty());
        const QImage image = bar->grab().toImage();
        uitest::savePng(image, std::string("scrollbar-") + (a == Appearance::dark ? "dark" : "light"));
        const QColor drawnHandle = middleOf(image, handle), drawnGroove = middleOf(image, below);
        EXPECT_EQ(drawnHandle.rgb(), ProgramStyle::handleColour(false).rgb());
        EXPECT_EQ(drawnGroove.rgb(), ProgramStyle::grooveColour().rgb());
        // In light the handle's luminance times 1.5 must stay below the groove's; in dark the
        // handle must exceed the groove's by that factor.
        if (a == Appearance::light)
            EXPECT_LT(luminance(drawnHandle) * 1.5, luminance(drawnGroove));
        else
            EXPECT_GT(luminance(drawnHandle), luminance(drawnGroove) * 1.5);
        // A page down moves the handle down the groove.
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
        // Only the position is refreshed; the handle rectangle is then taken from the new
        // position.
        option.sliderPosition = bar->sliderPosition();
        EXPECT_GT(bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar).top(), 0);
    }
    useLook(Appearance::light);
}

TEST(ProgramStyleTest, ProgressBarsAreTheAccentOnATrackAndSweepWhileTheAmountIsUnknown) {
    QProgressBar bar;
    bar.setTextVisible(false);
    bar.resize(300, 24);
    bar.setRange(0, 100);
    bar.setValue(50);
    bar.show();
    for (Appearance a : {Appearance::light, Appearance::dark}) {
        useLook(a);
        const QImage image = bar.grab().toImage();
        uitest::savePng(image, std::string("progress-") + (a == Appearance::dark ? "dark" : "light"));
        // Row 12 is the middle of the 24 px bar, scaled to the image's pixels.
        const int y = static_cast<int>(12 * image.devicePixelRatio());
        const int w = image.width();
        // At 50 of 100 the quarter point is filled with the accent and the three-quarter point is
        // still bare track.
        EXPECT_EQ(QColor(image.pixel(w / 4, y)).rgb(), ProgramStyle::fillColour().rgb());
        EXPECT_EQ(QColor(image.pixel(3 * w / 4, y)).rgb(), ProgramStyle::trackColour().rgb());
        // The top row is not track colour, so the track is narrower than the widget.
        EXPECT_NE(ProgramStyle::trackColour().rgb(), QColor(image.pixel(w / 2, 1)).rgb()) << "a thin capsule, not the whole bar";
    }
    // A range of 0 to 0 makes the bar busy, with no known amount; the track must still show.
    bar.setRange(0, 0);
    const QImage busy = bar.grab().toImage();
    EXPECT_TRUE(uitest::containsColour(busy, ProgramStyle::trackColour(), 1));
    useLook(Appearance::light);
}

TEST(TrayIconTest, TheUpdateDotSitsAtTheTopTrailingCornerInTheAccent) {
    // 44 px is the 22 px icon at scale 2.
    const QImage plain = trayIconImage(44, false);
    const QImage dotted = trayIconImage(44, true);
    uitest::savePng(dotted, "tray-icon-dot");
    EXPECT_GT(uitest::distinctColours(plain), 2);  // the SVG drew something
    const QColor accent = tokenColor(ColourToken::primaryToken);
    // (38, 6) lies near the top trailing corner; masking off alpha compares RGB only.
    EXPECT_EQ(QColor(dotted.pixel(44 - 6, 6)).rgb() & 0xFFFFFF, accent.rgb() & 0xFFFFFF);
    EXPECT_FALSE(uitest::containsColour(plain, accent));
    // The plain icon leaves its top-right corner transparent.
    EXPECT_EQ(qAlpha(plain.pixel(43, 0)), 0);
}

namespace {

double contrast(QColor a, QColor b) {
    const double la = luminance(a), lb = luminance(b);
    // Ranges from 1 for equal colours to 21 for white on black: (1 + 0.05) / (0 + 0.05).
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The share of the icon's square that stands out from `panel` at 3:1 or more, as the
// panel shows the icon (drawn over its colour).
double standingOut(const QImage& icon, QColor panel) {
    QImage shown(icon.size(), QImage::Format_ARGB32_Premultiplied);
    // Premultiplied, so the icon is composited over the panel colour as a panel would draw it.
    shown.fill(panel);
    {
        QPainter p(&shown);
        p.drawImage(0, 0, icon);
    }
    int count = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) count += contrast(QColor(shown.pixel(x, y)), panel) >= 3.0;
    return static_cast<double>(count) / (shown.width() * shown.height());
}

}  // namespace

// Panels are light or dark whatever the program's look (GNOME's top bar is black, tint2
// and KDE's defaults are dark): the tray icon stands out from both at 3:1 or more, over a
// good part of its square, at scale 1 and 2. The mark alone in its one grey did not.
TEST(TrayIconTest, ItStandsOutOnLightAndDarkPanels) {
    const struct {
        const char* name;
        QColor colour;
    } panels[] = {
        {"white", QColor(QRgb(0xFFFFFF))},          {"GNOME light", QColor(QRgb(0xF6F5F4))}, {"KDE light", QColor(QRgb(0xEFF0F1))},
        {"GNOME top bar", QColor(QRgb(0x000000))}, {"KDE dark", QColor(QRgb(0x2A2E32))},    {"tint2", QColor(QRgb(0x2E3436))},
    };
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        setCurrentAppearance(look);
        // 22 and 44 px are the icon at scale 1 and 2.
        for (int size : {22, 44}) {
            const QImage icon = trayIconImage(size, false);
            uitest::savePng(icon, "tray-icon-" + std::to_string(size));
            for (const auto& panel : panels) {
                SCOPED_TRACE(std::string(panel.name) + " at " + std::to_string(size));
                // At least a quarter of the square must stand out, with and without the update
                // dot.
                EXPECT_GE(standingOut(icon, panel.colour), 0.25);
                EXPECT_GE(standingOut(trayIconImage(size, true), panel.colour), 0.25);
            }
        }
    }
    setCurrentAppearance(Appearance::light);
    // Inside the icon the mark is white on the tile, 3:1 or more.
    EXPECT_GE(contrast(Qt::white, kTrayTile), 3.0);
    const QImage icon = trayIconImage(44, false);
    // (22, 10) falls in the mark's capsule and (4, 22) on the tile beside it, in the 44 px icon.
    EXPECT_EQ(QColor(icon.pixel(22, 10)).rgb() & 0xFFFFFF, 0xFFFFFFu) << "the microphone's capsule";
    EXPECT_EQ(QColor(icon.pixel(4, 22)).rgb() & 0xFFFFFF, kTrayTile.rgb() & 0xFFFFFF) << "the tile";
    // The fault it mends: the mark in its grey vanishes on a dark panel.
    EXPECT_LT(standingOut(markImage(22), QColor(QRgb(0x2A2E32))), 0.05);
}

// The tray icon's menu is drawn as the panel's menu is, in the look in force when it
// opens, with "Quit Voxelle" set apart by a line.
TEST(TrayMenuTest, TheMenuHasThePanelsLookAndFollowsTheLook) {
    // The quit item's third field is true, and the checks below expect a separator before it.
    ShellTray tray({{"Audio Debug\u2026", [] {}}, {"Quit Voxelle", [] {}, true}}, false);
    QMenu* menu = tray.menu();
    const auto actions = menu->actions();
    // Two items plus the separator make three actions.
    ASSERT_EQ(actions.size(), 3);
    EXPECT_FALSE(actions[0]->isSeparator());
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), QStringLiteral("Quit Voxelle"));
    for (Appearance look : {Appearance::dark, Appearance::light}) {
        setCurrentAppearance(look);
        // Showing the menu restyles it for the look in force, so the style sheet must match a
        // fresh menu styled now.
        Q_EMIT menu->aboutToShow();
        QMenu same;
        styleMenu(&same);
        EXPECT_EQ(menu->styleSheet(), same.styleSheet());
        const QColor surface(QRgb(tokenColour(ColourToken::surfaceContainerHigh, look)));
        // Checked by RGB prefix only, so the alpha written in the sheet can be anything.
        EXPECT_TRUE(menu->styleSheet().contains(
            QStringLiteral("rgba(%1,%2,%3,").arg(surface.red()).arg(surface.green()).arg(surface.blue())))
            << menu->styleSheet().toStdString();
        // Drawn, it shows the look's surface and no stock grey.
        menu->ensurePolished();
        // Sized to its contents so the grab has pixels to test.
        menu->adjustSize();
        const QImage image = menu->grab().toImage();
        uitest::savePng(image, std::string("tray-menu-") + (look == Appearance::dark ? "dark" : "light"));
        EXPECT_TRUE(uitest::containsColour(image, surface));
    }
}

TEST(TrayPanelTest, WithoutATrayTheItemsAreAnOrdinaryWindowShownAtLaunch) {
    int audioDebug = 0, quit = 0;
    // Neither item asks for a separator, so the menu below holds exactly two actions.
    ShellTray tray({{"Audio Debug…", [&] { ++audioDebug; }}, {"Quit Voxelle", [&] { ++quit; }}}, false);
    // This tray has no icon, so its items appear as buttons on a visible panel.
    EXPECT_EQ(tray.icon(), nullptr);
    ASSERT_NE(tray.panel(), nullptr);
    EXPECT_TRUE(tray.panel()->isVisible());
    const auto buttons = tray.panel()->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->text(), QStringLiteral("Audio Debug…"));
    EXPECT_EQ(buttons[1]->text(), QStringLiteral("Quit Voxelle"));
    // A button calls the item's callback at once, with no event turn needed.
    buttons[1]->click();
    EXPECT_EQ(quit, 1);
    const auto actions = tray.menu()->actions();
    ASSERT_EQ(actions.size(), 2);
    // The menu's actions call the same callbacks as the panel's buttons.
    actions[0]->trigger();
    EXPECT_EQ(audioDebug, 1);
}

TEST(AudioDebugWindowTest, RendersInLightAndDarkAndFollowsTheViewModel) {
    uitest::AudioDebugFixture f(std::make_shared<testsupport::ReadyEngine>("testing one two"), "USB Mic", true);
    testsupport::SubstituteAudioSource& source = f.source;
    platform::TestMainQueue& queue = f.queue;
    const AudioDebugViewModel::Environment env = f.environment();
    {
        AudioDebugWindow window(std::make_unique<AudioDebugViewModel>(env));
        window.show();
        // Draining delivers the view model's queued updates to the window.
        queue.drain();
        EXPECT_EQ(window.devicePicker()->currentText(), QStringLiteral("USB Mic"));
        EXPECT_EQ(window.enginePicker()->currentText(), QStringLiteral("Parakeet by NVIDIA"));
        // Nothing has been recorded yet, so Play starts disabled.
        EXPECT_FALSE(window.playButton()->isEnabled());
        EXPECT_EQ(window.statusLabel()->text(), QStringLiteral("Ready to record."));

        // While recording, the button reads Stop and the engine cannot be changed.
        window.recordButton()->click();
        EXPECT_EQ(window.recordButton()->text(), QStringLiteral("Stop"));
        EXPECT_FALSE(window.enginePicker()->isEnabled());
        source.play(std::vector<float>(16000, 0.3f));
        // Waits until the source has handed the samples on, then drains so the window sees them.
        ASSERT_TRUE(source.waitUntilDelivered());
        queue.drain();
        // Stopping hands the recording to the engine; the drain delivers its transcript.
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
            // More than 16 colours shows the window actually drew its content.
            EXPECT_GT(uitest::distinctColours(image), 16);
            EXPECT_TRUE(uitest::containsColour(image, tokenColor(ColourToken::surface, a)));
        }
        // Light again before the checks that follow, which do not depend on the look.
        setCurrentAppearance(Appearance::light);
        QApplication::setPalette(paletteFor(Appearance::light));

        // The program's own controls, no stock ones: kit buttons and pickers, no group box.
        EXPECT_TRUE(window.findChildren<QPushButton*>().empty());
        EXPECT_TRUE(window.findChildren<QGroupBox*>().empty());
        for (QAbstractButton* b : {window.recordButton(), window.playButton(), window.transcribeButton(), window.refreshButton()})
            EXPECT_NE(dynamic_cast<settingsui::KitButton*>(b), nullptr) << b->text().toStdString();
        for (QComboBox* c : window.findChildren<QComboBox*>())
            EXPECT_NE(dynamic_cast<settingsui::SettingsPicker*>(c), nullptr) << c->accessibleName().toStdString();

        // Every row spans the same width from the same edge: the pickers, the level bar and the
        // transcript's box.
        auto span = [&window](QWidget* w) {
            return std::pair(w->mapTo(&window, QPoint(0, 0)).x(), w->width());
        };
        const auto row = span(window.devicePicker());
        EXPECT_EQ(row.second, AudioDebugWindow::contentWidth);
        EXPECT_EQ(span(window.enginePicker()), row);
        EXPECT_EQ(span(window.levelBar()), row);
        EXPECT_EQ(span(window.transcriptBox()), row);
        // The window is 48 px wider than the content it holds.
        EXPECT_EQ(window.width(), AudioDebugWindow::contentWidth + 48);
        // The buttons sit inside the same edges.
        EXPECT_EQ(window.recordButton()->mapTo(&window, QPoint(0, 0)).x(), row.first);
        // The transcribe button's right edge stays within the row's right edge.
        EXPECT_LE(window.transcribeButton()->mapTo(&window, QPoint(window.transcribeButton()->width(), 0)).x(),
                  row.first + row.second);
        // On a laptop screen, opened at the edge of its panel: within what the panel leaves.
        settingsui::ScreenKeeper keeper;
        for (const uitest::SmallScreen& s : uitest::smallScreens()) {
            window.hide();
            // Placed 8 px up and to the left of the available area, so the frame starts partly
            // outside it.
            window.move(s.available.topLeft() - QPoint(8, 8));
            window.show();
            QApplication::processEvents();
            EXPECT_TRUE(s.available.contains(window.frameGeometry())) << s.name;
        }
    }
    // Runs what the destroyed window's view model left queued before the next window is built.
    queue.drain();

    // Without an input device the window says so, in the picker and on the status line, and
    // offers no Record until a refresh finds one.
    f.unplug();
    {
        AudioDebugWindow window(std::make_unique<AudioDebugViewModel>(env));
        window.show();
        queue.drain();
        EXPECT_EQ(window.devicePicker()->count(), 0);
        EXPECT_EQ(window.devicePicker()->placeholderText(), QStringLiteral("No input device"));
        EXPECT_EQ(window.statusLabel()->text(),
                  QStringLiteral("No input device found. Connect a microphone, then press Refresh Devices."));
        EXPECT_FALSE(window.recordButton()->isEnabled());
        EXPECT_TRUE(window.refreshButton()->isEnabled());
        source.setDevices({{1, "usb", "USB Mic", 1, 0, {16000, 1}}});
        source.setDefaultInput(1);
        // Refresh updates picker, status and Record without a drain.
        window.refreshButton()->click();
        EXPECT_EQ(window.devicePicker()->currentText(), QStringLiteral("USB Mic"));
        EXPECT_EQ(window.statusLabel()->text(), QStringLiteral("Ready to record."));
        EXPECT_TRUE(window.recordButton()->isEnabled());
    }
    // Empties the queue once the second window is gone, before the fixture is destroyed.
    queue.drain();
}
