/*
 * Checks the dictation flow bar and its level waveform on the offscreen platform by building
 * FlowBarView values, rendering the widget into images and reading back colours, sizes, window
 * flags and masks. barView fills one view per case, render paints a widget at its size hint into
 * an image at a chosen pixel ratio, and AppearanceScope switches the light or dark look for one
 * scope. The controller tests go through QtFlowBarController's show and hide, reading its
 * placement count and last size, and a blending callback decides whether see-through windows are
 * used. The waveform tests set its animation's time by hand to read the eased level at fixed
 * points.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <QAccessible>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QVariantAnimation>

#include "Voxelle/App/UI/FlowBar.h"
#include "Voxelle/Settings/UI/LevelWaveform.h"
#include "Voxelle/App/UI/Theme.h"
#include "tests/Voxelle/App/UI/QtTestApplication.h"

using namespace voxelle;
using namespace voxelle::ui;

namespace {

// The elapsed time is fixed at 75.9 for every view, so pictures of different states differ only in
// the state, level, overdue flag, partial text and preview display given here. An empty partial
// means no transcript text, which the layout test reads as zero partial lines.
FlowBarView barView(DictationState state, float level, bool holdOverdue = false, std::string partial = {},
                    PreviewDisplay display = PreviewDisplay::compact) {
    FlowBarView v;
    v.state = state;
    v.audioLevel = level;
    v.elapsed = 75.9;
    v.holdOverdue = holdOverdue;
    v.partialTranscript = std::move(partial);
    v.previewDisplay = display;
    return v;
}

// Long enough to overflow the two compact lines yet short enough to fit whole in the ten lines of
// the full display, and its last words are what the head cut must keep.
const std::string kLong =
    "the quick brown fox jumps over the lazy dog while the band plays on and the crowd sings along to every "
    "single word of the old song that everybody knows by heart from the first line to the very last one, and "
    "then they sing it all again from the start because nobody wants the evening to end just yet tonight";

// Resizing to the size hint first makes the image match the laid-out bar; the image is scale times
// the widget size with that device pixel ratio, so painting in logical coordinates fills every
// pixel. Filling it transparent and passing only DrawChildren leaves clear whatever the widget
// itself does not paint.
QImage render(QWidget& w, qreal scale) {
    w.resize(w.sizeHint());
    QImage image(w.size() * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Restores the saved look in its destructor, so a failed assertion inside a loop cannot leave dark
// or light set for later tests; nested scopes undo in reverse order.
struct AppearanceScope {
    explicit AppearanceScope(Appearance a) : saved(currentAppearance()) { setCurrentAppearance(a); }
    ~AppearanceScope() { setCurrentAppearance(saved); }
    Appearance saved;
};

}  // namespace

TEST(FlowBarRendering, EveryStateDrawsTheBarSurfaceAndAccentBarsOnlyWhenHearing) {
    const auto ptt = DictationState::recording(RecordingMode::pushToTalk);
    struct Row {
        const char* name;
        FlowBarView view;
        bool accentBars;
    };
    // accentBars says whether the primary accent colour should appear: a quiet level of 0.05 and
    // the transcribing state are the rows expected to draw none.
    const Row rows[] = {
        {"push-to-talk", barView(ptt, 0.6f), true},
        {"push-to-talk-quiet", barView(ptt, 0.05f), false},
        {"hold-overdue", barView(ptt, 0.6f, true), true},
        {"hands-free", barView(DictationState::recording(RecordingMode::handsFree), 0.8f), true},
        {"transcribing", barView(DictationState::transcribing(), 0.8f), false},
        {"partial-compact", barView(ptt, 0.3f, false, kLong, PreviewDisplay::compact), true},
        {"partial-full", barView(ptt, 0.3f, false, kLong, PreviewDisplay::full), true},
    };
    for (Appearance a : {Appearance::light, Appearance::dark}) {
        AppearanceScope scope(a);
        const char* suffix = a == Appearance::dark ? "dark" : "light";
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + " " + suffix);
            FlowBarWidget bar;
            bar.setView(r.view);
            const QImage image = render(bar, 1);
            uitest::savePng(image, std::string("flowbar-") + r.name + "-" + suffix);
            // More than eight distinct colours shows the bar drew content beyond a flat surface
            // fill.
            EXPECT_GT(uitest::distinctColours(image), 8);
            EXPECT_TRUE(uitest::containsColour(image, tokenColor(ColourToken::surfaceContainerLow, a)));
            // Hands-free draws its badge text in the accent even while quiet.
            const bool accent = uitest::containsColour(image, tokenColor(ColourToken::primaryToken, a), 2);
            // The hands-free row is checked apart because its badge uses the accent whatever the
            // level.
            if (std::string(r.name) != "hands-free") EXPECT_EQ(accent, r.accentBars);
            else EXPECT_TRUE(accent);
        }
    }
    // Once at scale 2: the same picture at twice the pixels.
    AppearanceScope scope(Appearance::dark);
    FlowBarWidget bar;
    bar.setView(barView(ptt, 0.6f, false, "hello there"));
    const QImage one = render(bar, 1);
    const QImage two = render(bar, 2);
    uitest::savePng(two, "flowbar-partial-dark@2x");
    // render multiplies the widget size by the scale, so at scale 2 both sides double.
    EXPECT_EQ(two.size(), one.size() * 2);
    EXPECT_TRUE(uitest::containsColour(two, tokenColor(ColourToken::surfaceContainerLow, Appearance::dark)));
    EXPECT_TRUE(uitest::containsColour(two, tokenColor(ColourToken::primaryToken, Appearance::dark), 2));
}

// Over a light window the light bar's surface is nearly the window's own: its edge (the
// outline colour on the light look) shows where it ends, blended over the window and as an
// opaque window in its own shape alike. The dark look keeps its faint light line.
TEST(FlowBarRendering, TheLightBarHasAnEdgeThatStandsOutFromALightWindowBelow) {
    // Linearises each sRGB channel and weights red, green and blue by 0.2126, 0.7152 and 0.0722 to
    // give relative luminance from 0 (black) to 1 (white).
    auto luminance = [](QRgb c) {
        auto channel = [](int v) {
            const double s = v / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
    };
    // The ratio (lighter + 0.05) / (darker + 0.05) runs from 1 for equal colours to 21 for black
    // against white, whichever argument is lighter.
    auto contrast = [&](QRgb a, QRgb b) {
        const double x = luminance(a), y = luminance(b);
        return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
    };
    const auto ptt = DictationState::recording(RecordingMode::pushToTalk);
    for (bool seeThrough : {true, false}) {
        SCOPED_TRACE(seeThrough ? "blended" : "opaque");
        AppearanceScope scope(Appearance::light);
        // The bar is built once see-through and once opaque, so the edge must show in both window
        // kinds.
        FlowBarWidget bar(seeThrough);
        bar.setView(barView(ptt, 0.5f));
        const QImage drawn = render(bar, 1);
        // Over a white window.
        QImage over(drawn.size(), QImage::Format_ARGB32);
        // Compositing the drawn bar over a white image stands for the light window below it.
        over.fill(Qt::white);
        QPainter(&over).drawImage(0, 0, drawn);
        uitest::savePng(over, std::string("flowbar-over-white-") + (seeThrough ? "blended" : "opaque"));
        // Across the middle of the bar from the left: its edge (the darkest pixel before
        // the content, past any shadow), then its surface.
        const int y = over.height() / 2;
        // Scans from x = 1 up to just short of the shadow margin plus 8 and keeps the darkest
        // pixel; the strict comparison keeps the first of equally dark pixels, so at stays left of
        // any later dark content.
        int at = 0;
        for (int x = 1; x < FlowBarWidget::shadowMargin + 8; ++x)
            if (luminance(over.pixel(x, y)) < luminance(over.pixel(at, y))) at = x;
        // The surface is sampled 4 pixels right of the edge, inside the bar.
        const QRgb edge = over.pixel(at, y), surface = over.pixel(at + 4, y);
        // The edge must differ from the white below by a ratio of at least 1.6 and from the bar's
        // own surface by at least 1.5.
        EXPECT_GE(contrast(edge, qRgb(255, 255, 255)), 1.6) << QColor(edge).name().toStdString();
        EXPECT_GE(contrast(edge, surface), 1.5) << QColor(edge).name().toStdString();
    }
    AppearanceScope dark(Appearance::dark);
    EXPECT_EQ(FlowBarWidget::edgeColour(), QColor(255, 255, 255, 25));
    // The inner scope sets light, so edgeColour is read under each look in turn; both scopes
    // unwind in reverse at the end of the test.
    AppearanceScope light(Appearance::light);
    EXPECT_EQ(FlowBarWidget::edgeColour(), tokenColor(ColourToken::outlineToken, 0.6));
}

TEST(FlowBarContentLayout, ThePartialIsCutAtItsHeadToTwoOrTenLines) {
    const auto ptt = DictationState::recording(RecordingMode::pushToTalk);
    FlowBarWidget bar;
    bar.setView(barView(ptt, 0.3f, false, kLong, PreviewDisplay::compact));
    // Compact mode gives exactly two lines, an ellipsis at the head and the newest words at the
    // tail.
    EXPECT_EQ(bar.partialLineCount(), 2);
    EXPECT_TRUE(bar.shownPartial().startsWith(QStringLiteral("…")));
    EXPECT_TRUE(bar.shownPartial().endsWith(QStringLiteral("just yet tonight")));  // the newest words stay
    const int compactHeight = bar.sizeHint().height();

    bar.setView(barView(ptt, 0.3f, false, kLong, PreviewDisplay::full));
    // Full mode shows the text whole, in more than two and at most ten lines, and the bar's size
    // hint grows taller than in compact.
    EXPECT_EQ(bar.shownPartial(), QString::fromStdString(kLong));  // it fits in ten
    EXPECT_GT(bar.partialLineCount(), 2);
    EXPECT_LE(bar.partialLineCount(), 10);
    EXPECT_GT(bar.sizeHint().height(), compactHeight);

    bar.setView(barView(ptt, 0.3f, false, "short", PreviewDisplay::full));
    EXPECT_EQ(bar.partialLineCount(), 1);  // no room kept for lines it does not fill
    bar.setView(barView(ptt, 0.3f));
    EXPECT_EQ(bar.partialLineCount(), 0);
    // The waveform is shown while recording and hidden while transcribing.
    EXPECT_TRUE(bar.waveform()->isVisibleTo(&bar));
    bar.setView(barView(DictationState::transcribing(), 0.3f));
    EXPECT_FALSE(bar.waveform()->isVisibleTo(&bar));
}

TEST(FlowBarControllerTest, TheWindowNeverTakesFocusLetsClicksThroughAndStaysOnTop) {
    QtFlowBarController controller;
    controller.show(barView(DictationState::recording(RecordingMode::pushToTalk), 0.5f));
    FlowBarWidget* panel = controller.panel();
    ASSERT_NE(panel, nullptr);
    const Qt::WindowFlags flags = panel->windowFlags();
    // Each flag is checked alone so a failure names the missing one.
    for (Qt::WindowType f : {Qt::FramelessWindowHint, Qt::WindowDoesNotAcceptFocus, Qt::WindowTransparentForInput,
                             Qt::WindowStaysOnTopHint, Qt::X11BypassWindowManagerHint})
        EXPECT_TRUE(flags.testFlag(f)) << f;
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(panel->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(panel->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_FALSE(panel->isActiveWindow());
}

TEST(FlowBarControllerTest, ItIsCentredAboveTheBottomAndMovedOnlyWhenItsSizeChanges) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect g = screen->geometry();
    QtFlowBarController controller;
    const auto ptt = DictationState::recording(RecordingMode::pushToTalk);
    controller.show(barView(ptt, 0.1f));
    FlowBarWidget* panel = controller.panel();
    const QRect frame = panel->geometry();
    EXPECT_EQ(controller.placements(), 1);
    EXPECT_EQ(controller.lastSize(), frame.size());
    // Horizontal centring is allowed one pixel of rounding.
    EXPECT_LE(std::abs(frame.center().x() - g.center().x()), 1);
    // The bar (inside its shadow margin) ends 120 above the screen's bottom.
    EXPECT_EQ(frame.y() + frame.height() - FlowBarWidget::shadowMargin, g.y() + g.height() - 120);

    // Level and time changes of the same size: the same window, not moved.
    for (float level : {0.2f, 0.7f, 0.01f}) controller.show(barView(ptt, level));
    EXPECT_EQ(controller.panel(), panel);
    // placements counts moves: shows of the same size reuse the window and leave it at 1.
    EXPECT_EQ(controller.placements(), 1);

    // A badge widens it: re-centred once.
    controller.show(barView(DictationState::recording(RecordingMode::handsFree), 0.2f));
    EXPECT_EQ(controller.panel(), panel);
    EXPECT_EQ(controller.placements(), 2);
    EXPECT_GT(controller.lastSize().width(), frame.width());
    EXPECT_LE(std::abs(panel->geometry().center().x() - g.center().x()), 1);

    // hide drops the window and clears the last size, so the next show builds a new window and
    // counts placements from 1 again.
    controller.hide();
    EXPECT_EQ(controller.panel(), nullptr);
    EXPECT_TRUE(controller.lastSize().isEmpty());
    controller.show(barView(DictationState::transcribing(), 0));
    EXPECT_NE(controller.panel(), nullptr);
    EXPECT_EQ(controller.placements(), 1);
}

// Where nothing blends see-through windows, a clear window shows black around the bar:
// the bar is then an opaque window cut to its rounded shape, without its shadow. A
// compositor that comes or goes is followed at the next refresh.
TEST(FlowBarControllerTest, WithoutACompositorTheBarIsOpaqueInItsOwnShape) {
    bool compositing = false;
    QtFlowBarController controller;
    // The callback is read at each show, so flipping compositing between shows stands for a
    // compositor starting or stopping.
    controller.setBlending([&] { return compositing; });
    const auto ptt = DictationState::recording(RecordingMode::pushToTalk);
    for (Appearance a : {Appearance::light, Appearance::dark}) {
        AppearanceScope scope(a);
        controller.show(barView(ptt, 0.5f, false, "hello there"));
        FlowBarWidget* panel = controller.panel();
        ASSERT_NE(panel, nullptr);
        EXPECT_FALSE(panel->seeThrough());
        EXPECT_FALSE(panel->testAttribute(Qt::WA_TranslucentBackground));
        const QRegion shape = panel->mask();
        const int m = FlowBarWidget::shadowMargin;
        const QRect bar = panel->rect().adjusted(m, m, -m, -m);
        EXPECT_TRUE(bar.contains(shape.boundingRect()));
        // The mask lies inside the bar (the window inset by the shadow margin) and reaches its
        // sides within one pixel, so the opaque shape hugs the bar with no room left for the
        // shadow.
        EXPECT_TRUE(shape.boundingRect().adjusted(-1, -1, 1, 1).contains(bar));
        EXPECT_FALSE(shape.contains(bar.topLeft())) << "the corners are round";
        EXPECT_TRUE(shape.contains(bar.center()));
        // Every pixel the window shows is opaque, in the bar's colours: none is black.
        const QImage image = panel->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        uitest::savePng(image, std::string("flowbar-opaque-") + (a == Appearance::dark ? "dark" : "light"));
        // Walks every pixel inside the mask, counting those not fully opaque and those with all
        // three channels below 12, which would read as black.
        int black = 0, clear = 0;
        for (const QRect& r : shape)
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x) {
                    const QRgb p = image.pixel(x, y);
                    clear += qAlpha(p) != 255;
                    black += qRed(p) < 12 && qGreen(p) < 12 && qBlue(p) < 12;
                }
        EXPECT_EQ(clear, 0);
        EXPECT_EQ(black, 0);
        EXPECT_TRUE(uitest::containsColour(image, tokenColor(ColourToken::surfaceContainerLow, a)));
        controller.hide();
    }

    // Switching compositing while the bar is up changes the same shown window between translucent
    // with no mask and opaque with a mask, and it stays visible each time.
    controller.show(barView(ptt, 0.5f));
    compositing = true;  // a compositor starts while the bar is up
    controller.show(barView(ptt, 0.6f));
    ASSERT_NE(controller.panel(), nullptr);
    EXPECT_TRUE(controller.panel()->seeThrough());
    EXPECT_TRUE(controller.panel()->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(controller.panel()->mask().isEmpty());
    EXPECT_TRUE(controller.panel()->isVisible());
    compositing = false;  // and ends
    controller.show(barView(ptt, 0.6f));
    EXPECT_FALSE(controller.panel()->seeThrough());
    EXPECT_TRUE(controller.panel()->isVisible());
    controller.hide();
}

TEST(LevelWaveformTest, TheLevelIsOneAccessibleElementWithItsValue) {
    LevelWaveform wave;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&wave);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Microphone level"));
    // 0.05 still reads Quiet and 0.06 reads Hearing you, so the threshold lies between them.
    wave.setLevel(0.05f);
    EXPECT_EQ(a->text(QAccessible::Value), QStringLiteral("Quiet"));
    wave.setLevel(0.06f);
    EXPECT_EQ(a->text(QAccessible::Value), QStringLiteral("Hearing you"));
    EXPECT_EQ(a->childCount(), 0);
    // The size hint is 38 by 24.
    EXPECT_EQ(wave.sizeHint(), QSize(6 * 3 + 5 * 4, 24));
}

TEST(LevelWaveformTest, ALevelChangeEasesOutOverATenthOfASecondFromWhereTheBarsAre) {
    LevelWaveform wave;
    wave.setLevel(1.0f);
    QVariantAnimation* ease = wave.animation();
    // level() reports the new target at once; only shownLevel() follows the animation.
    EXPECT_EQ(ease->duration(), 100);
    EXPECT_EQ(wave.level(), 1.0f);
    // Setting the current time by hand moves the animation without an event loop.
    ease->setCurrentTime(0);
    EXPECT_FLOAT_EQ(wave.shownLevel(), 0.0f);
    ease->setCurrentTime(25);
    const float quarter = wave.shownLevel();
    ease->setCurrentTime(50);
    const float half = wave.shownLevel();
    // Ease-out: ahead of a straight line, fastest at the start.
    EXPECT_GT(quarter, 0.25f);
    EXPECT_GT(half - quarter, 0.0f);
    EXPECT_GT(quarter, half - quarter);
    EXPECT_NEAR(half, 0.68f, 0.03f);
    ease->setCurrentTime(100);
    EXPECT_FLOAT_EQ(wave.shownLevel(), 1.0f);

    // A change on the way starts from the height shown, not from the old target.
    ease->setCurrentTime(50);
    // Retargeting at 50 ms starts the new ease from the height shown there, so at time 0 it reads
    // half rather than the old target 1.
    wave.setLevel(0.0f);
    ease->setCurrentTime(0);
    EXPECT_FLOAT_EQ(wave.shownLevel(), half);
    ease->setCurrentTime(100);
    EXPECT_FLOAT_EQ(wave.shownLevel(), 0.0f);
}
