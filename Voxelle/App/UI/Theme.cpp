/*
 * Maps the program's colour tokens, fonts and appearance onto Qt. It holds one process-wide
 * appearance value, turns tokens into colours and a QPalette, and turns font requests into QFonts.
 * ProgramStyle is a Fusion-based proxy style that draws scroll bars and progress bars as thin
 * capsules. installKitLook gives the settings kit the same colour and font functions, installs the
 * style once and sets the program icon. registerBundledFonts adds font files to Qt's database, so
 * the family checks behind labelFont and the others can find them.
 */
#include "Voxelle/App/UI/Theme.h"

#include <QApplication>
#include <QDateTime>
#include <QFontDatabase>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOptionSlider>
#include <QTimer>

#include <algorithm>
#include <atomic>

#include "Voxelle/Settings/UI/BrandMark.h"
#include "Voxelle/Settings/UI/KitWidgets.h"

namespace voxelle::ui {

namespace {
// Atomic, so any thread can read or set it without a lock. It stays light until something sets it.
std::atomic<Appearance> appearanceInForce{Appearance::light};
}

Appearance currentAppearance() { return appearanceInForce.load(); }
void setCurrentAppearance(Appearance appearance) { appearanceInForce.store(appearance); }

// The colour is fully opaque; the overload below adds opacity.
QColor tokenColor(ColourToken token, Appearance appearance) {
    const Rgb c = rgb(voxelle::tokenColour(token, appearance));
    return QColor(c.red, c.green, c.blue);
}

// `opacity` runs from 0 to 1 and becomes the alpha of the token's colour.
QColor tokenColor(ColourToken token, double opacity) {
    QColor c = tokenColor(token);
    c.setAlphaF(static_cast<float>(opacity));
    return c;
}

// Uses the given appearance, not the one in force. The disabled text roles share the variant
// colour at half alpha.
QPalette paletteFor(Appearance a) {
    auto t = [a](ColourToken token) { return tokenColor(token, a); };
    QPalette p;
    p.setColor(QPalette::Window, t(ColourToken::surface));
    p.setColor(QPalette::WindowText, t(ColourToken::onSurfaceToken));
    p.setColor(QPalette::Base, t(ColourToken::surfaceContainerLowest));
    p.setColor(QPalette::AlternateBase, t(ColourToken::surfaceContainerLow));
    p.setColor(QPalette::ToolTipBase, t(ColourToken::surfaceContainerHigh));
    p.setColor(QPalette::ToolTipText, t(ColourToken::onSurfaceToken));
    p.setColor(QPalette::PlaceholderText, t(ColourToken::onSurfaceVariantToken));
    p.setColor(QPalette::Text, t(ColourToken::onSurfaceToken));
    p.setColor(QPalette::Button, t(ColourToken::surfaceContainerHigh));
    p.setColor(QPalette::ButtonText, t(ColourToken::onSurfaceToken));
    p.setColor(QPalette::BrightText, t(ColourToken::errorToken));
    p.setColor(QPalette::Highlight, t(ColourToken::primaryToken));
    p.setColor(QPalette::HighlightedText, t(ColourToken::onPrimaryToken));
    p.setColor(QPalette::Link, t(ColourToken::primaryToken));
    p.setColor(QPalette::LinkVisited, t(ColourToken::tertiaryToken));
    p.setColor(QPalette::Light, t(ColourToken::surfaceContainerLowest));
    p.setColor(QPalette::Midlight, t(ColourToken::surfaceContainerHighest));
    p.setColor(QPalette::Mid, t(ColourToken::outlineToken));
    // darker(130) divides the brightness by 1.3, so Dark is darker than Mid.
    p.setColor(QPalette::Dark, t(ColourToken::outlineToken).darker(130));
    p.setColor(QPalette::Shadow, QColor(0, 0, 0));
    QColor disabled = t(ColourToken::onSurfaceVariantToken);
    disabled.setAlphaF(0.5f);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabled);
    p.setColor(QPalette::Disabled, QPalette::Highlight, t(ColourToken::outlineToken));
    return p;
}

bool hasFontFamily(std::string_view family) {
    // The length is passed explicitly because a string_view need not end in a NUL.
    return QFontDatabase::hasFamily(QString::fromUtf8(family.data(), static_cast<qsizetype>(family.size())));
}

QFont fontFor(const FontRequest& r) {
    QFont f;
    // A custom family is taken by name. Otherwise the system font is used, the fixed-width one
    // when monospaced, with a Monospace style hint so any fallback also stays fixed-width.
    if (r.custom) {
        f = QFont(QString::fromStdString(r.family));
    } else {
        f = QFontDatabase::systemFont(r.monospaced ? QFontDatabase::FixedFont : QFontDatabase::GeneralFont);
        if (r.monospaced) f.setStyleHint(QFont::Monospace);
    }
    f.setPointSizeF(r.pointSize);
    switch (r.weight) {
        case FontRequest::Weight::regular: f.setWeight(QFont::Normal); break;
        case FontRequest::Weight::medium: f.setWeight(QFont::Medium); break;
        case FontRequest::Weight::semibold: f.setWeight(QFont::DemiBold); break;
        case FontRequest::Weight::bold: f.setWeight(QFont::Bold); break;
    }
    return f;
}

// hasFontFamily is passed in so AppFont can check whether a family is installed before choosing
// it.
QFont labelFont() { return fontFor(AppFont::label(hasFontFamily)); }
QFont headlineFont() { return fontFor(AppFont::headline(hasFontFamily)); }
QFont displayFont() { return fontFor(AppFont::display(hasFontFamily)); }

ProgramStyle::ProgramStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

QColor ProgramStyle::grooveColour() { return tokenColor(ColourToken::surfaceContainerHigh); }

// outlineToken is the same in both looks and lies between their grooves: darker than the
// light groove, lighter than the dark one; under the pointer it goes further the same way.
QColor ProgramStyle::handleColour(bool active) {
    return tokenColor(active ? ColourToken::onSurfaceVariantToken : ColourToken::outlineToken);
}

// Only the scroll bar's thickness and its minimum handle length are changed.
int ProgramStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
    switch (metric) {
        case PM_ScrollBarExtent: return scrollBarExtent;
        case PM_ScrollBarSliderMin: return sliderMinimum;
        default: return QProxyStyle::pixelMetric(metric, option, widget);
    }
}

QRect ProgramStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                                   const QWidget* widget) const {
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_ScrollBar || !bar) return QProxyStyle::subControlRect(control, option, sub, widget);
    // No arrow buttons: the groove is the whole bar and the handle moves along all of it.
    const QRect r = bar->rect;
    const bool horizontal = bar->orientation == Qt::Horizontal;
    const int length = horizontal ? r.width() : r.height();
    // Computed in qint64 so maximum − minimum cannot overflow int for extreme ranges.
    const qint64 range = static_cast<qint64>(bar->maximum) - bar->minimum;
    int handle = length;
    if (range > 0) {
        const double page = std::max(bar->pageStep, 0);
        // The handle's share is page over range + page: a length of 200, range 300 and page 100
        // give 200·100/400 = 50. It is then clamped to at least sliderMinimum, or to the whole
        // length if the bar is shorter. A range of 0 leaves the handle filling the bar.
        handle = static_cast<int>(length * page / (static_cast<double>(range) + page));
        handle = std::clamp(handle, std::min(sliderMinimum, length), length);
    }
    // The handle's offset within the free length (length − handle) follows sliderPosition;
    // upsideDown reverses it.
    const int start = sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition, length - handle,
                                              bar->upsideDown);
    auto along = [&](int from, int size) {
        const QRect part = horizontal ? QRect(r.x() + from, r.y(), size, r.height())
                                      : QRect(r.x(), r.y() + from, r.width(), size);
        // visualRect mirrors horizontal parts in right-to-left layouts.
        return visualRect(bar->direction, r, part);
    };
    switch (sub) {
        case SC_ScrollBarGroove: return r;
        case SC_ScrollBarSlider: return along(start, handle);
        // The sub page lies before the handle and the add page after it; clicks on them move the
        // bar by a page.
        case SC_ScrollBarSubPage: return along(0, start);
        case SC_ScrollBarAddPage: return along(start + handle, length - start - handle);
        default: return {};
    }
}

void ProgramStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                      const QWidget* widget) const {
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_ScrollBar || !bar) return QProxyStyle::drawComplexControl(control, option, painter, widget);
    const bool horizontal = bar->orientation == Qt::Horizontal;
    // Both drawn 6 wide down the middle of the bar, with round ends.
    const auto thin = [](const QRect& r) { return QRectF(r).adjusted(2, 2, -2, -2); };
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    const QRectF groove = thin(subControlRect(control, option, SC_ScrollBarGroove, widget));
    // The radius is half the thin width, so the ends are round; the handle uses the same radius.
    const qreal radius = (horizontal ? groove.height() : groove.width()) / 2;
    painter->setBrush(grooveColour());
    painter->drawRoundedRect(groove, radius, radius);
    // The handle is drawn only when there is a range to scroll.
    if (bar->maximum > bar->minimum) {
        // The handle is highlighted while the pointer is over the bar or while the handle is
        // pressed.
        const bool active = (bar->state & State_MouseOver) || ((bar->activeSubControls & SC_ScrollBarSlider) &&
                                                               (bar->state & State_Sunken));
        painter->setBrush(handleColour(active));
        painter->drawRoundedRect(thin(subControlRect(control, option, SC_ScrollBarSlider, widget)), radius, radius);
    }
    painter->restore();
}

QColor ProgramStyle::trackColour() { return tokenColor(ColourToken::surfaceContainerHighest); }
QColor ProgramStyle::fillColour() { return tokenColor(ColourToken::primaryContainerToken); }

void ProgramStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                               const QWidget* widget) const {
    const auto* bar = qstyleoption_cast<const QStyleOptionProgressBar*>(option);
    if (!bar || (element != CE_ProgressBarGroove && element != CE_ProgressBarContents))
        return QProxyStyle::drawControl(element, option, painter, widget);
    // A capsule 6 high across the middle of the bar.
    const QRectF r(bar->rect.x(), bar->rect.center().y() - 2.5, bar->rect.width(), 6);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    if (element == CE_ProgressBarGroove) {
        painter->setBrush(trackColour());
        painter->drawRoundedRect(r, 3, 3);
    } else if (bar->minimum == bar->maximum) {
        // No amount known: a third of the track sweeps across it once every 1.5 s, for as long
        // as the bar is drawn.
        const qint64 period = 1500;
        // The phase runs from 0 to 1 on the wall clock, modulo 1500 ms. The piece starts fully
        // left of the track and ends at its right edge: with a width of 300, a 100 px piece at
        // phase 0.5 starts at x+100.
        const double phase = static_cast<double>(QDateTime::currentMSecsSinceEpoch() % period) / period;
        const double piece = r.width() / 3;
        const QRectF sweep(r.x() - piece + phase * (r.width() + piece), r.y(), piece, r.height());
        // Clipping cuts the piece at the track's ends as it enters and leaves.
        painter->setClipRect(r);
        painter->setBrush(fillColour());
        painter->drawRoundedRect(sweep, 3, 3);
        // The timer goes with the widget.
        if (widget) QTimer::singleShot(40, widget, [widget] { const_cast<QWidget*>(widget)->update(); });
    } else {
        const double range = static_cast<double>(bar->maximum) - bar->minimum;
        // The fill is at least as wide as it is tall, so a small non-zero amount shows as a round
        // dot: 1% of 300 px is 3 px, drawn as 6.
        const double fraction = std::clamp((bar->progress - bar->minimum) / range, 0.0, 1.0);
        if (fraction > 0) {
            painter->setBrush(fillColour());
            painter->drawRoundedRect(QRectF(r.x(), r.y(), std::max(r.height(), r.width() * fraction), r.height()), 3, 3);
        }
    }
    painter->restore();
}

void useProgramStyle() {
    // Only a QApplication has widget styles, so any other application object returns here.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    // If a ProgramStyle is already installed, repeated calls keep it.
    if (dynamic_cast<ProgramStyle*>(QApplication::style())) return;
    QApplication::setStyle(new ProgramStyle);
}

void installKitLook() {
    // The settings kit gets the same token colours and fonts as the rest of the program.
    settingsui::setSettingsLook({[](ColourToken t) { return tokenColor(t); }, [] { return labelFont(); },
                                 [] { return headlineFont(); }, [] { return displayFont(); }});
    useProgramStyle();
    // Every window without an icon of its own shows the program's.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) QApplication::setWindowIcon(programIcon());
}

void registerBundledFonts(const std::filesystem::path& resourceFolder) {
    // Each bundled file is added to Qt's database for this process only.
    for (const auto& file : AppFont::bundledFontFiles(resourceFolder))
        QFontDatabase::addApplicationFont(QString::fromStdString(file.string()));
}

}  // namespace voxelle::ui
