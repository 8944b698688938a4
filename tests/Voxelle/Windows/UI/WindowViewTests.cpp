/*
 * Renders the panel, main window, home and history views in light and dark appearances, saves each
 * capture as a PNG and checks its colours, and also drives keyboard navigation, the level
 * animation and popup placement. Each test builds a Views fixture over a windowstest::World with
 * every permission granted, then builds views from the world's services. It changes the world's
 * plain fields (state, flags, saved records) and then emits coordinatorChanged or drains the queue
 * so the views pick up the change. The parameterised suite sets the appearance in SetUp and puts
 * back light in TearDown, so the tests outside it run in light.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPainter>
#include <QTest>
#include <QVariantAnimation>

#include "Voxelle/Settings/UI/LevelWaveform.h"

#include "Voxelle/Settings/UI/SettingsPages.h"
#include "Voxelle/Windows/UI/WindowViews.h"
#include "tests/Voxelle/Settings/UI/SettingsUiSupport.h"
#include "tests/Voxelle/Windows/WindowsTestSupport.h"

using namespace voxelle;
using namespace voxelle::windowsui;
using settingsuitest::looksLikeAPage;

namespace {

const char* appearanceName(Appearance a) { return a == Appearance::dark ? "dark" : "light"; }

// An invalid size, such as the default QSize() that panel passes, leaves the widget at its own
// size. Processing events twice lets work posted during the first pass run before the grab.
QImage shoot(QWidget* w, QSize size) {
    if (size.isValid()) w->resize(size);
    w->show();
    QApplication::processEvents();
    QApplication::processEvents();
    return w->grab().toImage();
}

// The panel's own background instead of the page surface.
::testing::AssertionResult looksLikeThePanel(const QImage& image, Appearance a) {
    // Requires the exact surfaceContainerLow colour but only an approximate onSurface match, so
    // anti-aliased text still counts.
    const QColor low(QRgb(tokenColour(ColourToken::surfaceContainerLow, a)));
    const QColor text(QRgb(tokenColour(ColourToken::onSurfaceToken, a)));
    if (!uitest::containsColour(image, low)) return ::testing::AssertionFailure() << "no surfaceContainerLow";
    if (!uitest::containsColour(image, text, 6)) return ::testing::AssertionFailure() << "no onSurface text";
    // A capture with fewer than eight distinct colours is treated as a flat or blank fill and
    // fails.
    if (uitest::distinctColours(image) < 8) return ::testing::AssertionFailure() << "too few colours";
    return ::testing::AssertionSuccess();
}

// The constructor installs the shell look before granting permissions, then refreshes so the
// permission state reflects the grants. The destructor drains pending events before the world's
// members are destroyed.
struct Views {
    windowstest::World w;
    settingsuitest::Pages pages;  // the settings pages' services, for the main window
    Views() {
        settingsuitest::installShellLook();
        w.grantAll();
        w.permissions.refresh();
    }
    ~Views() { QApplication::processEvents(); }
    // Record i is saved 3 + 30i minutes ago, and every third one keeps a raw text. For example,
    // i=0 is 3 minutes old with a raw text, i=1 is 33 minutes old without one, and i=3 is 93
    // minutes old with one, so records 0, 3, 6 and 9 have raw texts.
    void saveTwelve() {
        for (int i = 0; i < 12; ++i)
            w.save("Dictation number " + std::to_string(i) + " about the quarterly plan", 3 + i * 30,
                   i % 3 ? std::nullopt : std::optional<std::string>("dictation number " + std::to_string(i)));
    }
};

class WindowsRenderTest : public ::testing::TestWithParam<Appearance> {
protected:
    void SetUp() override { settingsuitest::useAppearance(GetParam()); }
    void TearDown() override { settingsuitest::useAppearance(Appearance::light); }
    // For example, "panel-ready" under the dark parameter becomes "panel-ready-dark".
    std::string name(const std::string& what) { return what + "-" + appearanceName(GetParam()); }
    void page(QWidget* w, const std::string& what, QSize size = {720, 900}) {
        const QImage image = shoot(w, size);
        uitest::savePng(image, name(what));
        EXPECT_TRUE(looksLikeAPage(image, GetParam())) << what;
    }
    void panel(QWidget* w, const std::string& what) {
        const QImage image = shoot(w, {});
        uitest::savePng(image, name(what));
        EXPECT_TRUE(looksLikeThePanel(image, GetParam())) << what;
    }
};

}  // namespace

TEST_P(WindowsRenderTest, ThePanelReadyRecordingWithWarningsAndWithAnUpdate) {
    Views v;
    v.w.save("Remember to send the slides", 4);
    PanelView p(v.w.services(), false);
    panel(&p, "panel-ready");
    v.w.state = DictationState::recording(RecordingMode::handsFree);
    v.w.coordinatorChanged.emit();
    panel(&p, "panel-recording");
    v.w.state = DictationState::idle();
    v.w.tapRunning = false;
    v.w.agentRunning = true;
    v.w.shortcuts.set({{{0}, Shortcut::Trigger::mouseButton(3)}}, ShortcutAction::dictation);
    // The fresh setup world's permissions were never granted. Together with the changes above, the
    // panel built from these services must report three warnings.
    setuptest::World fresh;
    WindowsServices s = v.w.services();
    s.permissions = &fresh.permissions;
    PanelView warned(s, false);
    EXPECT_EQ(warned.model().warnings().size(), 3u);
    // A window of its own in the taskbar, named apart from the main window.
    EXPECT_EQ(warned.windowTitle(), QStringLiteral("Voxelle Panel"));
    // The main window takes a factory for the settings pages' services rather than the services
    // themselves.
    MainWindowView main(v.w.services(), [&v] { return v.pages.services(); });
    EXPECT_NE(warned.windowTitle(), main.windowTitle());
    panel(&warned, "panel-three-warnings");
    // The scripted updater reports a newer version. Draining the queue lets that report reach the
    // panel p, which already exists, before it is captured again.
    v.w.updater->delegate.didFindValidUpdate("1.3.0");
    v.w.queue.drain();
    panel(&p, "panel-update");
}

TEST_P(WindowsRenderTest, TheMainWindowOnEveryRoute) {
    Views v;
    v.saveTwelve();
    MainWindowView m(v.w.services(), [&v] { return v.pages.services(); });
    page(&m, "main-home", {1000, 720});
    m.model().select(MainSection::history);
    page(&m, "main-history", {1000, 720});
    m.model().openSettings();
    page(&m, "main-settings", {1000, 720});
    // Navigating the shared route directly, instead of going through the model, still changes what
    // the window shows.
    v.w.route.navigate(DetailRoute::settings(SettingsSection::general));
    page(&m, "main-settings-general", {1000, 720});
}

TEST_P(WindowsRenderTest, HomeWithNoAndTwelveRecords) {
    Views v;
    {
        HomeView home(v.w.services());
        page(&home, "home-empty");
    }
    v.saveTwelve();
    HomeView home(v.w.services());
    page(&home, "home-twelve", {720, 1200});
}

TEST_P(WindowsRenderTest, HistoryWithHitsWithoutAMatchAndEmpty) {
    Views v;
    {
        HistoryView empty(v.w.services());
        page(&empty, "history-empty");
    }
    v.saveTwelve();
    HistoryView h(v.w.services());
    h.searchField()->setText(QStringLiteral("number 1"));
    page(&h, "history-hits");
    // No saved text contains "zebra", which exercises the no-match state, unlike the empty store
    // above.
    h.searchField()->setText(QStringLiteral("zebra"));
    page(&h, "history-no-match");
}

INSTANTIATE_TEST_SUITE_P(Appearances, WindowsRenderTest, ::testing::Values(Appearance::light, Appearance::dark),
                         [](const auto& info) { return std::string(appearanceName(info.param)); });

TEST(WindowsRenderScaleTest, HomeIsCrispAtScaleTwo) {
    Views v;
    v.saveTwelve();
    HomeView home(v.w.services());
    home.resize(720, 1100);
    home.show();
    QApplication::processEvents();
    // The image has 1440×2200 device pixels with a pixel ratio of 2. render therefore paints the
    // 720×1100 logical widget at double density, and the width check confirms the physical size.
    QImage image(home.size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        home.render(&p);
    }
    uitest::savePng(image, "home-twelve-light-scale2");
    EXPECT_EQ(image.width(), 1440);
    EXPECT_TRUE(looksLikeAPage(image, Appearance::light));
}

TEST(PanelLevelTest, TheLevelBarsEaseToTheMicrophoneLevel) {
    Views v;
    float level = 0;
    WindowsServices s = v.w.services();
    // The lambda captures level by reference, so setting it to 0.8 takes effect on the next
    // coordinatorChanged without rebuilding the services.
    s.audioLevel = [&level] { return level; };
    PanelView p(s, false);
    p.show();
    QApplication::processEvents();
    auto* bars = p.findChild<ui::LevelWaveform*>(QStringLiteral("levelBars"));
    ASSERT_NE(bars, nullptr);
    level = 0.8f;
    v.w.coordinatorChanged.emit();
    // The target level updates at once, while shownLevel eases from 0 to 0.8 over 100 ms. Being
    // above 0.4 at 50 ms means the easing is ahead of a linear ramp at the halfway point.
    EXPECT_EQ(bars->level(), 0.8f);
    bars->animation()->setCurrentTime(0);
    EXPECT_FLOAT_EQ(bars->shownLevel(), 0.0f);
    bars->animation()->setCurrentTime(50);
    EXPECT_GT(bars->shownLevel(), 0.4f);
    EXPECT_LT(bars->shownLevel(), 0.8f);
    bars->animation()->setCurrentTime(100);
    EXPECT_FLOAT_EQ(bars->shownLevel(), 0.8f);
}

TEST(WindowsKeyboardTest, AltLeftAndCtrlBracketsMoveThroughTheHistory) {
    Views v;
    MainWindowView m(v.w.services(), [&v] { return v.pages.services(); });
    m.show();
    QApplication::setActiveWindow(&m);
    QApplication::processEvents();
    // The history starts with home alone, so back is disabled. Selecting history pushes a second
    // entry at index 1.
    EXPECT_FALSE(m.backButton()->isEnabled());
    m.model().select(MainSection::history);
    EXPECT_TRUE(m.backButton()->isEnabled());
    QTest::keyClick(&m, Qt::Key_Left, Qt::AltModifier);
    EXPECT_EQ(v.w.route.current(), DetailRoute::home());
    EXPECT_TRUE(m.forwardButton()->isEnabled());
    QTest::keyClick(&m, Qt::Key_BracketRight, Qt::ControlModifier);
    EXPECT_EQ(v.w.route.current(), DetailRoute::history());
    QTest::keyClick(&m, Qt::Key_BracketLeft, Qt::ControlModifier);
    EXPECT_EQ(v.w.route.current(), DetailRoute::home());
    QTest::keyClick(&m, Qt::Key_Right, Qt::AltModifier);
    EXPECT_EQ(v.w.route.current(), DetailRoute::history());
    // Forward from the last entry leaves the index at 1.
    QTest::keyClick(&m, Qt::Key_Right, Qt::AltModifier);  // at the end: nothing
    EXPECT_EQ(v.w.route.index(), 1u);
}

TEST(WindowsKeyboardTest, EscapeClosesThePopupPanelWhichSitsBesideTheIcon) {
    const QRect screen(0, 0, 1920, 1080);
    // With no icon rect, the panel goes to the top-right corner: 1920 − 380 = 1540. An icon at the
    // top is clamped to the same x and opened just below it at y=24. An icon at the bottom centres
    // the panel on the icon and opens it above: QRect's centre x is (900 + 923) / 2 = 911, and 911
    // − 190 = 721, while 1056 − 600 = 456.
    EXPECT_EQ(PanelView::placement(QRect(), screen, {380, 600}), QPoint(1540, 0));
    EXPECT_EQ(PanelView::placement(QRect(1800, 0, 24, 24), screen, {380, 600}), QPoint(1540, 24));
    EXPECT_EQ(PanelView::placement(QRect(900, 1056, 24, 24), screen, {380, 600}), QPoint(721, 456));
    Views v;
    PanelView p(v.w.services(), true);
    p.toggle(QRect(), screen);
    QApplication::processEvents();
    EXPECT_TRUE(p.isVisible());
    EXPECT_EQ(p.width(), 380);
    QTest::keyClick(&p, Qt::Key_Escape);
    EXPECT_FALSE(p.isVisible());
}

TEST(WindowsKeyboardTest, APanelWidenedForItsTextsStillOpensWithinTheScreen) {
    const QRect screen(0, 0, 1920, 1080);
    Views v;
    // The update text can widen the panel beyond 380.
    v.w.updater->delegate.didFindValidUpdate("1.3.0");
    v.w.queue.drain();
    PanelView p(v.w.services(), true);
    p.toggle(QRect(1880, 0, 24, 24), screen);
    QApplication::processEvents();
    ASSERT_TRUE(p.isVisible());
    EXPECT_GE(p.width(), 380);
    EXPECT_LE(p.geometry().right(), screen.right());
    // The icon sits near the right edge, so placement must use the widened width. The right edge
    // then lands exactly on 1919 rather than just within it.
    EXPECT_EQ(p.geometry().right(), screen.right()) << "placed at the screen's edge for its real width";
    p.hide();
}
