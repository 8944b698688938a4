/*
 * Renders the settings pages, the settings index, the shortcut recorder sheet and the snippet
 * example popover in each appearance. Each capture is saved as a PNG and checked with
 * looksLikeAPage, which wants the surface colour, onSurfaceToken text and at least eight distinct
 * colours. RenderTest runs once per appearance: SetUp switches the appearance before any widget is
 * made. Each test builds a settingsuitest::Pages, whose constructor installs the shell look and
 * whose services() hands the pages its temporary store, shortcut store, tap manager and recorder
 * capture. The three tests after the instantiation switch appearance under a shown page, paint at
 * device pixel ratio two, and walk focus with Tab, Space and arrow keys.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QTest>

#include "Voxelle/Settings/UI/SettingsPages.h"
#include "Voxelle/Settings/UI/ShortcutRecorderView.h"
#include "tests/Voxelle/Settings/UI/RecorderKeyEvents.h"
#include "tests/Voxelle/Settings/UI/SettingsUiSupport.h"

using namespace voxelle;
using namespace voxelle::settingsui;
using settingsuitest::looksLikeAPage;

namespace {

// Gives the PNG names and the instantiation's test-name suffix; any value other than dark is named
// light.
const char* appearanceName(Appearance a) { return a == Appearance::dark ? "dark" : "light"; }

// Shows the widget and runs pending events before grabbing, so layout and painting have happened.
// The widget is left shown. The default 720 by 1000 is the size every page is shot at.
QImage shoot(QWidget* w, QSize size = {720, 1000}) {
    w->resize(size);
    w->show();
    QApplication::processEvents();
    return w->grab().toImage();
}

class RenderTest : public ::testing::TestWithParam<Appearance> {
protected:
    void SetUp() override { settingsuitest::useAppearance(GetParam()); }
    // Puts light back so tests that run later, including the unparameterised ones, start from the
    // same appearance whichever instance ran last.
    void TearDown() override { settingsuitest::useAppearance(Appearance::light); }
};

}  // namespace

TEST_P(RenderTest, EveryPageDrawsOnTheSurfaceWithItsText) {
    settingsuitest::Pages pages;
    // Some content in the lists, so their rows are drawn.
    DictionaryEntry e("room four twelve", "Room 412", pages.env.clock.wallNow());
    pages.store->insert(e);
    Snippet sn("email sig", "Cheers,\nWren\nthird line\nfourth line", pages.env.clock.wallNow());
    pages.store->insert(sn);
    // Two dictation bindings, one with a key trigger and one with a mouse-button trigger, so the
    // shortcuts page draws a row of each kind.
    pages.shortcuts.set({{{2}, Shortcut::Trigger::key(49)}, {{4}, Shortcut::Trigger::mouseButton(2)}},
                        ShortcutAction::dictation);
    // Non-default choices in the defaults, so the pages that read these keys draw those states
    // rather than their first ones.
    pages.env.defaults.setString("dictationMode", "livePreview");
    pages.env.defaults.setBool("commitOnPause.enabled", true);
    for (auto section : allSettingsSections) {
        // A fresh page per section; the unique_ptr deletes it at the end of each pass, so only one
        // page is alive and shown at a time.
        std::unique_ptr<QWidget> page(makeSettingsPageView(section, pages.services()));
        const QImage image = shoot(page.get());
        uitest::savePng(image, std::string("settings-") + std::string(toRaw(section)) + "-" + appearanceName(GetParam()));
        EXPECT_TRUE(looksLikeAPage(image, GetParam())) << toRaw(section);
    }
    MainWindowRoute route;
    SettingsIndexView index(route);
    // The index is shot at its own, smaller size rather than the page default.
    const QImage image = shoot(&index, {420, 560});
    uitest::savePng(image, std::string("settings-index-") + appearanceName(GetParam()));
    EXPECT_TRUE(looksLikeAPage(image, GetParam()));
}

TEST_P(RenderTest, TheRecorderSheetInEachModeAndTheExamplePopover) {
    settingsuitest::Pages pages;
    // One sheet per capture mode, each saved under the mode's raw name so the three drawings can
    // be compared side by side.
    for (auto mode : {CaptureMode::any, CaptureMode::keyboardOnly, CaptureMode::mouseOnly}) {
        ShortcutRecorderView view(nullptr, nullptr, mode, &pages.capture, nullptr);
        const QImage image = shoot(&view, {360, 240});
        uitest::savePng(image, std::string("settings-recorder-") + std::string(toRaw(mode)) + "-" +
                                   appearanceName(GetParam()));
        EXPECT_TRUE(looksLikeAPage(image, GetParam())) << toRaw(mode);
        view.hide();
    }
    SnippetSettingsView page(pages.services());
    // Shown first so the page is laid out before the model opens the popover over it.
    shoot(&page);
    // Opened through the model, not the widget: the view must follow the model's flag.
    page.model().toggleExample();
    ASSERT_TRUE(page.popover()->isVisible());
    const QImage popover = page.popover()->grab().toImage();
    uitest::savePng(popover, std::string("settings-example-") + appearanceName(GetParam()));
    // The popover carries both the text colour and the lowest container colour of the current
    // appearance; the text check passes the same extra argument looksLikeAPage uses for text.
    EXPECT_TRUE(uitest::containsColour(
        popover, QColor(QRgb(tokenColour(ColourToken::onSurfaceToken, GetParam()))), 6));
    EXPECT_TRUE(uitest::containsColour(
        popover, QColor(QRgb(tokenColour(ColourToken::surfaceContainerLowest, GetParam())))));
    // Escape closes it, and the page's flag follows.
    QTest::keyClick(page.popover(), Qt::Key_Escape);
    EXPECT_FALSE(page.popover()->isVisible());
    EXPECT_FALSE(page.model().showingExample());
    // Two more toggles check that the model opens the popover again after Escape closed it, and
    // closes it.
    page.model().toggleExample();
    EXPECT_TRUE(page.popover()->isVisible());
    page.model().toggleExample();
    EXPECT_FALSE(page.popover()->isVisible());
}

// The sheet while a chord is held, refused and let go: one size and one place throughout,
// the chord and the refusal drawn inside it.
TEST_P(RenderTest, TheRecorderSheetKeepsItsSizeWhileAChordIsHeld) {
    using recordertest::Key;
    settingsuitest::Pages pages;
    ShortcutSettingsView page(pages.services());
    shoot(&page);
    // Adding a keyboard-only dictation binding opens the recorder sheet; the events it posts must
    // run before page.sheet() is read.
    page.model().add(ShortcutAction::dictation, CaptureMode::keyboardOnly);
    QApplication::processEvents();
    ASSERT_NE(page.sheet(), nullptr);
    RecorderSheet* sheet = page.sheet();
    // Each moment is an optional step (none for the first), the chord expected as subtitle
    // (nullptr when the guidance is shown instead) and whether a refusal is shown. Traced: Alt
    // held gives "Alt", adding Shift gives "Alt + Shift", Tab is refused and the guidance returns,
    // and the refusal stays through both releases until Ctrl is pressed.
    const struct {
        const char* name;
        std::optional<recordertest::Step> step;
        const char* subtitle;  // nullptr: the guidance
        bool refused;
    } moments[] = {
        {"waiting", std::nullopt, nullptr, false},
        {"alt", recordertest::press(Key::leftAlt), "Alt", false},
        {"alt-shift", recordertest::press(Key::leftShift), "Alt + Shift", false},
        {"refused", recordertest::press(Key::tab), nullptr, true},
        {"shift-up", recordertest::release(Key::leftShift), nullptr, true},
        {"alt-up", recordertest::release(Key::leftAlt), nullptr, true},
        {"ctrl", recordertest::press(Key::leftCtrl), "Ctrl", false},
    };
    recordertest::KeyboardPlayer player;
    // Taken before any step, as the baseline every moment must match.
    const QRect placed = sheet->geometry();
    const QSize recorderSize = sheet->recorder()->size();
    for (const auto& m : moments) {
        if (m.step) player.send(sheet->recorder(), *m.step);
        QApplication::processEvents();
        // The same sheet object throughout; a replaced sheet would also pass the geometry checks
        // by chance.
        ASSERT_EQ(page.sheet(), sheet) << m.name;
        const auto& st = sheet->recorder()->model().state();
        EXPECT_EQ(st.subtitleIsChord, m.subtitle != nullptr) << m.name;
        if (m.subtitle) EXPECT_EQ(st.subtitle, m.subtitle) << m.name;
        EXPECT_EQ(st.error.has_value(), m.refused) << m.name;
        const QImage image = sheet->grab().toImage();
        uitest::savePng(image, std::string("settings-recorder-chord-") + m.name + "-" + appearanceName(GetParam()));
        EXPECT_TRUE(looksLikeAPage(image, GetParam())) << m.name;
        EXPECT_EQ(sheet->geometry(), placed) << m.name;
        EXPECT_EQ(sheet->recorder()->size(), recorderSize) << m.name;
        // Every text is whole inside the sheet.
        for (QLabel* l : sheet->findChildren<QLabel*>()) {
            // Hidden and empty labels take no room, so only drawn text is measured.
            if (!l->isVisibleTo(sheet) || l->text().isEmpty()) continue;
            // A label shorter than its heightForWidth at its present width would cut off lines of
            // its text.
            EXPECT_GE(l->height(), l->heightForWidth(l->width())) << m.name << ": " << l->text().toStdString();
        }
    }
    // Ends the recording and lets the queued events run before the page and Pages are destroyed.
    sheet->recorder()->model().cancel();
    QApplication::processEvents();
}

// Two instances, named by suffix "light" and "dark".
INSTANTIATE_TEST_SUITE_P(Appearances, RenderTest, ::testing::Values(Appearance::light, Appearance::dark),
                         [](const auto& info) { return std::string(appearanceName(info.param)); });

TEST(SettingsRenderAppearanceTest, AShownPageFollowsAChangeOfAppearance) {
    settingsuitest::Pages pages;
    settingsuitest::useAppearance(Appearance::light);
    DictionarySettingsView page(pages.services());
    EXPECT_TRUE(looksLikeAPage(shoot(&page), Appearance::light));
    settingsuitest::useAppearance(Appearance::dark);
    // Grabbed without showing again, so the page must repaint from the appearance change alone.
    const QImage dark = page.grab().toImage();
    // Light is restored straight after the grab, before any check, so the following tests start
    // from light.
    settingsuitest::useAppearance(Appearance::light);
    EXPECT_TRUE(looksLikeAPage(dark, Appearance::dark));
    // Neither the light surface nor light text may remain anywhere in the dark capture.
    EXPECT_FALSE(uitest::containsColour(dark, QColor(QRgb(tokenColour(ColourToken::surface, Appearance::light)))));
    EXPECT_FALSE(uitest::containsColour(dark, QColor(QRgb(tokenColour(ColourToken::onSurfaceToken, Appearance::light))), 6));
}

TEST(SettingsRenderScaleTest, ThePageIsCrispAtScaleTwo) {
    settingsuitest::Pages pages;
    GeneralSettingsView page(pages.services());
    page.resize(720, 1000);
    page.show();
    QApplication::processEvents();
    // Twice the page size at device pixel ratio two, so render() paints every logical pixel as two
    // by two; 720 wide gives 1440.
    QImage image(page.size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    {
        // The painter is scoped so painting has ended before the image is saved and read.
        QPainter p(&image);
        page.render(&p);
    }
    uitest::savePng(image, "settings-general-light-scale2");
    EXPECT_EQ(image.width(), 1440);
    EXPECT_TRUE(looksLikeAPage(image, Appearance::light));
}

TEST(SettingsKeyboardTest, TabWalksTheGeneralPageInOrderAndSpaceFlipsRecordingCues) {
    settingsuitest::Pages pages;
    GeneralSettingsView page(pages.services());
    page.resize(720, 1000);
    page.show();
    // The page must be the active window for focus and key clicks to reach its children.
    QApplication::setActiveWindow(&page);
    QApplication::processEvents();
    page.widget()->setFocus();
    std::vector<QString> names;
    QWidget* first = nullptr;
    // At most twelve presses; the loop stops early when focus is lost or comes back to the first
    // widget, so a short cycle cannot repeat names.
    for (int i = 0; i < 12; ++i) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &page, Qt::Key_Tab);
        QWidget* f = QApplication::focusWidget();
        if (!f || f == first) break;
        if (!first) first = f;
        names.push_back(f->accessibleName());
    }
    const std::vector<QString> expected{"Standard", "Live Preview", "Live Typing", "Add a space when needed",
                                        "System", "Launch at login", "Recording cues"};
    ASSERT_GE(names.size(), expected.size());
    // Only the first seven stops must match, in this order; any stops after them are not checked.
    EXPECT_EQ(std::vector<QString>(names.begin(), names.begin() + static_cast<long>(expected.size())), expected);

    // Space on the focused "Recording cues" switch flips the stored key.
    QWidget* cues = nullptr;
    // Found by accessible name among all buttons; if several matched, the last one found would be
    // used.
    for (auto* w : page.findChildren<QAbstractButton*>())
        if (w->accessibleName() == QStringLiteral("Recording cues")) cues = w;
    ASSERT_NE(cues, nullptr);
    cues->setFocus();
    // The first press stores false and the second stores true, so each press flips the stored key.
    QTest::keyClick(cues, Qt::Key_Space);
    EXPECT_EQ(pages.env.defaults.object("sounds.recordingCues"), platform::DefaultsValue(false));
    QTest::keyClick(cues, Qt::Key_Space);
    EXPECT_EQ(pages.env.defaults.object("sounds.recordingCues"), platform::DefaultsValue(true));

    // Arrow keys move within the appearance picker and write at once.
    for (auto* seg : settingsuitest::childrenOf<SettingsSegmented>(&page))
        if (seg->accessibleName() == QStringLiteral("System")) {
            seg->setFocus();
            QTest::keyClick(seg, Qt::Key_Right);
        }
    // Right from "System" selects and stores "light" at once, and the environment counts exactly
    // one applied appearance.
    EXPECT_EQ(pages.env.defaults.string("appearance"), "light");
    EXPECT_EQ(pages.env.appearanceApplies, 1);
}
