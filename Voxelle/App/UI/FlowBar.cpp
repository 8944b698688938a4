/*
 * Lays out and paints the floating dictation bar, and keeps one bar window on the primary screen.
 * setView turns a FlowBarView into FlowBarContent and calls relayout only when something that
 * affects geometry has changed. relayout measures one row (waveform, time, badge, hint) and an
 * optional wrapped partial transcript, centres them, and stores the rectangles and the window size
 * that sizeHint reports. paintEvent draws from those stored rectangles. QtFlowBarController
 * creates the widget on the first show, passes it each view, and resizes and moves it only when
 * its size hint differs from the last size placed; hide destroys it.
 */
#include "Voxelle/App/UI/FlowBar.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "Voxelle/Settings/UI/LevelWaveform.h"
#include "Voxelle/App/UI/Theme.h"

namespace voxelle::ui {

namespace {

// Padding inside the bar, the gap between items in the row, the gap between the row and the
// partial text, and the corner radius.
constexpr int kPadH = 20, kPadV = 12, kRowSpacing = 12, kColumnSpacing = 8, kCorner = 12;
constexpr int kWaveHeight = 24;

// One font for both measuring and drawing the partial text, so the two always agree.
QFont partialFont() {
    QFont f = QGuiApplication::font();
    f.setPointSizeF(15);
    return f;
}

// Lines `text` takes at `width`.
int lineCount(const QString& text, const QFont& font, int width) {
    // Each line is given `width` as it is made. The wrap mode also breaks a word longer than
    // `width`, so such a word adds lines instead of overflowing.
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return lines;
}

// The text cut at its head with an ellipsis until it fits `maxLines` at `width`: the
// newest words stay visible.
QString headElided(const QString& text, const QFont& font, int width, int maxLines) {
    // Binary search for the smallest start index whose tail, with the ellipsis, fits; a later
    // start leaves a shorter tail. For 300 characters this takes about nine layouts instead of up
    // to 300. lo starts at 1 because the whole text has already failed to fit.
    if (lineCount(text, font, width) <= maxLines) return text;
    const QString ellipsis = QStringLiteral("…");
    qsizetype lo = 1, hi = text.size();  // smallest start whose tail fits
    while (lo < hi) {
        const qsizetype mid = (lo + hi) / 2;
        if (lineCount(ellipsis + text.mid(mid), font, width) <= maxLines)
            hi = mid;
        else
            lo = mid + 1;
    }
    return ellipsis + text.mid(lo);
}

}  // namespace

Qt::WindowFlags FlowBarWidget::windowFlags() {
    // A tool window with no frame, kept on top, never focused, and passing input through. It also
    // bypasses the X11 window manager and has no platform shadow.
    return Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
           Qt::WindowTransparentForInput | Qt::X11BypassWindowManagerHint | Qt::NoDropShadowWindowHint;
}

FlowBarWidget::FlowBarWidget(bool seeThrough, QWidget* parent)
    : QWidget(parent, windowFlags()), seeThrough_(seeThrough), waveform_(new LevelWaveform(this)) {
    // Without a compositor nothing blends a see-through window: its clear pixels would
    // show black. The bar is then an opaque window cut to its own shape.
    setAttribute(Qt::WA_TranslucentBackground, seeThrough);
    // Showing the bar does not activate it, so the active window keeps activation.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Voxelle"));
}

void FlowBarWidget::setView(const FlowBarView& view) {
    FlowBarContent next = FlowBarContent::of(view);
    // Covers every field that affects geometry. An empty size_ means the bar has never been laid
    // out, so the first view always runs relayout.
    const bool sameLayout = next.waveform == content_.waveform && next.time == content_.time &&
                            next.handsFreeBadge == content_.handsFreeBadge && next.hint == content_.hint &&
                            next.partial == content_.partial && next.partialMaxLines == content_.partialMaxLines &&
                            next.failure == content_.failure &&
                            !size_.isEmpty();
    // hintStrong changes only the hint's colour, so a change in it alone needs a repaint, not a
    // relayout.
    const bool strongChanged = next.hintStrong != content_.hintStrong;
    content_ = std::move(next);
    level_ = view.audioLevel;
    // The waveform child receives the level directly; a level-only change causes neither a
    // relayout nor a repaint of the bar.
    waveform_->setLevel(view.audioLevel);
    if (!sameLayout)
        relayout();
    else if (strongChanged)
        update();
}

void FlowBarWidget::relayout() {
    label_ = labelFont();
    const QFontMetrics fm(label_);
    const int textH = fm.height();
    int x = 0;
    int rowH = textH;
    // The row is as tall as its tallest part among text, waveform and badge.
    if (content_.waveform) rowH = std::max(rowH, kWaveHeight);
    QSize badgeSize;
    if (content_.handsFreeBadge) {
        // The badge is its text plus 6 px on each side and 2 px above and below.
        badgeSize = QSize(fm.horizontalAdvance(QString::fromUtf8(FlowBarContent::handsFreeText)) + 12, textH + 4);
        rowH = std::max(rowH, badgeSize.height());
    }
    const int m = shadowMargin;
    const int rowTop = m + kPadV;
    // Returns the x where the next item starts, then moves x past that item plus the row spacing.
    // Items are placed left to right from the padded left edge.
    auto advance = [&](int w) {
        const int at = x;
        x += w + kRowSpacing;
        return at;
    };
    if (content_.waveform) {
        const int at = advance(waveform_->sizeHint().width());
        waveform_->setGeometry(m + kPadH + at, rowTop + (rowH - kWaveHeight) / 2, waveform_->sizeHint().width(),
                               kWaveHeight);
        waveform_->show();
    } else {
        waveform_->hide();
    }
    const QString time = QString::fromStdString(content_.time);
    const int timeW = fm.horizontalAdvance(time);
    // A failure after the dictation shows no time: nothing is being recorded.
    timeRect_ = time.isEmpty() ? QRect() : QRect(m + kPadH + advance(timeW), rowTop, timeW, rowH);
    if (content_.handsFreeBadge) {
        badgeRect_ = QRect(m + kPadH + advance(badgeSize.width()), rowTop + (rowH - badgeSize.height()) / 2,
                           badgeSize.width(), badgeSize.height());
    } else {
        badgeRect_ = QRect();
    }
    const QString hint = QString::fromStdString(content_.hint);
    const int hintW = fm.horizontalAdvance(hint);
    // The hint always takes a slot. rowW removes the spacing added after the last item: with a 40
    // px time and a 100 px hint, x = 40+12+100+12 = 164, so rowW = 152.
    hintRect_ = QRect(m + kPadH + advance(hintW), rowTop, hintW, rowH);
    const int rowW = std::max(0, x - kRowSpacing);

    int contentW = rowW;
    int contentH = rowH;
    shownPartial_.clear();
    partialLines_ = 0;
    partialRect_ = QRect();
    if (!content_.partial.empty()) {
        const QFont pf = partialFont();
        const int width = FlowBarContent::partialWidth;
        shownPartial_ = headElided(QString::fromStdString(content_.partial), pf, width, content_.partialMaxLines);
        partialLines_ = lineCount(shownPartial_, pf, width);
        // The height is the line count times the font's line height, rounded up to whole pixels.
        const int h = static_cast<int>(std::ceil(partialLines_ * QFontMetricsF(pf).height()));
        contentW = std::max(contentW, width);
        // The left edge is set after centring, below.
        partialRect_ = QRect(0, rowTop + rowH + kColumnSpacing, width, h);
        contentH += kColumnSpacing + h;
    }
    // The row and the text are centred in the bar.
    const int barW = contentW + 2 * kPadH;
    // Centres the row when the partial text is wider. For example, a 300 px partial text over a
    // 152 px row gives a shift of 74.
    const int shift = (contentW - rowW) / 2;
    timeRect_.translate(shift, 0);
    badgeRect_.translate(shift, 0);
    hintRect_.translate(shift, 0);
    if (content_.waveform) waveform_->move(waveform_->pos() + QPoint(shift, 0));
    // Centres the partial text when the row is wider than partialWidth; otherwise the offset is 0.
    if (!partialRect_.isNull()) partialRect_.moveLeft(m + kPadH + (contentW - FlowBarContent::partialWidth) / 2);
    barRect_ = QRect(m, m, barW, contentH + 2 * kPadV);
    // The window adds the shadow margin on every side of the bar.
    size_ = QSize(barW + 2 * m, barRect_.height() + 2 * m);
    if (!seeThrough_) {
        QPainterPath edge;
        edge.addRoundedRect(QRectF(barRect_), kCorner, kCorner);
        // In opaque mode the window is masked to the rounded bar, so the corners and the margin
        // are not shown. The polygon mask has hard, unsmoothed edges.
        setMask(QRegion(edge.toFillPolygon().toPolygon()));
    }
    update();
}

QColor FlowBarWidget::edgeColour() {
    return currentAppearance() == Appearance::dark ? QColor(255, 255, 255, static_cast<int>(0.1 * 255))
                                                   : tokenColor(ColourToken::outlineToken, 0.6);
}

QPainterPath FlowBarWidget::barShape() const {
    QPainterPath shape;
    // The half-pixel inset puts the 1 px outline on pixel centres, so it stays sharp.
    shape.addRoundedRect(QRectF(barRect_).adjusted(0.5, 0.5, -0.5, -0.5), kCorner, kCorner);
    return shape;
}

void FlowBarWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!seeThrough_) {
        // The shape's edge is the window's: the bar's own colour, opaque, to the edge.
        p.fillRect(rect(), tokenColor(ColourToken::surfaceContainerLow));
    } else {
        // Source mode writes transparent pixels instead of blending onto the previous frame, which
        // clears it.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(rect(), Qt::transparent);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }

    // A soft shadow 4 below the bar, fading over 12 (where something blends it).
    for (int i = 12; i >= 1 && seeThrough_; i -= 2) {
        QColor shadow(0, 0, 0, static_cast<int>(0.4 * 255 * (1.0 - i / 13.0) / 6));
        p.setPen(Qt::NoPen);
        p.setBrush(shadow);
        p.drawRoundedRect(QRectF(barRect_).adjusted(-i / 2.0, -i / 2.0 + 4, i / 2.0, i / 2.0 + 4), kCorner + i / 2.0,
                          kCorner + i / 2.0);
    }
    const QPainterPath shape = barShape();
    p.fillPath(shape, tokenColor(ColourToken::surfaceContainerLow, seeThrough_ ? 0.95 : 1.0));
    // Its edge: a faint light line on the dark look; on the light look, whose surface is
    // as light as the windows below it, the outline colour, so that it reads as a bar.
    p.setPen(QPen(edgeColour(), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);

    p.setFont(label_);
    p.setPen(tokenColor(ColourToken::onSurfaceToken));
    // An empty time has a null rectangle and draws nothing.
    p.drawText(timeRect_, Qt::AlignVCenter | Qt::AlignLeft, QString::fromStdString(content_.time));
    if (content_.handsFreeBadge) {
        p.setPen(Qt::NoPen);
        p.setBrush(tokenColor(ColourToken::primaryToken, 0.15));
        p.drawRoundedRect(QRectF(badgeRect_), badgeRect_.height() / 2.0, badgeRect_.height() / 2.0);
        p.setPen(tokenColor(ColourToken::primaryToken));
        p.drawText(badgeRect_, Qt::AlignCenter, QString::fromUtf8(FlowBarContent::handsFreeText));
    }
    // A failure in the program's warning colour, as the warnings in its windows.
    p.setPen(content_.failure      ? tokenColor(ColourToken::tertiaryToken)
             : content_.hintStrong ? tokenColor(ColourToken::onSurfaceToken)
                                   : tokenColor(ColourToken::onSurfaceVariantToken, 0.6));
    // A failure takes precedence over hintStrong when choosing the colour.
    p.drawText(hintRect_, Qt::AlignVCenter | Qt::AlignLeft, QString::fromStdString(content_.hint));
    if (!shownPartial_.isEmpty()) {
        // Laid out exactly as it was measured, so the line count holds.
        QTextLayout layout(shownPartial_, partialFont());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        qreal y = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(partialRect_.width());
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout.endLayout();
        p.setPen(tokenColor(ColourToken::onSurfaceToken));
        layout.draw(&p, partialRect_.topLeft());
    }
}

QtFlowBarController::QtFlowBarController() = default;
QtFlowBarController::~QtFlowBarController() = default;

QPoint QtFlowBarController::positionFor(QSize size, const QScreen& screen) {
    // Uses the screen's full geometry.
    const QRect g = screen.geometry();
    const int m = FlowBarWidget::shadowMargin;
    // The bar itself (inside its shadow margin) ends 120 above the screen's bottom.
    const int x = g.x() + g.width() / 2 - size.width() / 2;
    // The bottom shadow margin is left out of the offset. On a 1080 px screen at y 0, with a 100
    // px window and a 120 px offset: 1080 − 120 − 84 = 876.
    const int y = g.y() + g.height() - FlowBarContent::bottomOffset - (size.height() - m);
    return QPoint(x, y);
}

void QtFlowBarController::place(QSize size) {
    panel_->resize(size);
    // With no primary screen the window is resized but not moved, and placements_ is not counted;
    // lastSize_ is still recorded.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        panel_->move(positionFor(size, *screen));
        ++placements_;
    }
    lastSize_ = size;
}

void QtFlowBarController::setBlending(std::function<bool()> blends) { blends_ = std::move(blends); }

void QtFlowBarController::show(const FlowBarView& view) {
    // A compositor that came or went since the bar was made: it is made again, in the
    // look the desktop can show.
    const bool seeThrough = !blends_ || blends_();
    // If the mode differs, hide destroys the current window, and a new one is made below in the
    // other mode.
    if (panel_ && panel_->seeThrough() != seeThrough) hide();
    if (panel_) {
        panel_->setView(view);
        const QSize size = panel_->sizeHint();
        // Same size, no move: the window stays where it was last placed.
        if (size == lastSize_) return;
        place(size);
        return;
    }
    panel_ = std::make_unique<FlowBarWidget>(seeThrough);
    // The count of placements starts again with each new window.
    placements_ = 0;
    panel_->setView(view);
    place(panel_->sizeHint());
    panel_->show();
    panel_->raise();
}

void QtFlowBarController::hide() {
    if (panel_) panel_->hide();
    panel_.reset();
    // lastSize_ is cleared, so the next window is always placed.
    lastSize_ = QSize();
}

}  // namespace voxelle::ui
