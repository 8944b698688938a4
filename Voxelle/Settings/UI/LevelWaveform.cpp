/*
 * Draws a row of rounded bars whose heights follow an eased level, and exposes that level to
 * assistive tools. setLevel() stores the new level at once and restarts a QVariantAnimation from
 * the drawn value toward it. Each animation step writes shown_ and repaints. paintEvent() takes
 * the bar heights from shown_ but the colour from level_.
 */
#include "Voxelle/Settings/UI/LevelWaveform.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEasingCurve>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include "Voxelle/Core/Shell/FlowBarContent.h"
#include "Voxelle/Settings/UI/KitWidgets.h"

namespace voxelle::ui {

namespace {

// Presented as an indicator with no children; its value text reads level_, not the animated
// shown_, so it agrees with the bars' colour.
class LevelAccessible final : public QAccessibleWidget {
public:
    explicit LevelAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Indicator) {}
    QString text(QAccessible::Text t) const override {
        auto* wave = static_cast<LevelWaveform*>(widget());
        if (t == QAccessible::Name) return QString::fromUtf8(Waveform::accessibleName);
        if (t == QAccessible::Value) return QString::fromUtf8(Waveform::accessibleValue(wave->level()));
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return 0; }
};

QAccessibleInterface* levelFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("voxelle::ui::LevelWaveform") && object && object->isWidgetType())
        return new LevelAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

}  // namespace

LevelWaveform::LevelWaveform(QWidget* parent, int bars, int maxHeight)
    : QWidget(parent), animation_(new QVariantAnimation(this)), bars_(bars), maxHeight_(maxHeight) {
    // The ease-out curve of the system's animations: cubic Bézier (0, 0) (0.58, 1).
    QEasingCurve easeOut(QEasingCurve::BezierSpline);
    easeOut.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    animation_->setEasingCurve(easeOut);
    animation_->setDuration(easeMilliseconds);
    QObject::connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        shown_ = v.toFloat();
        update();
    });
    installAccessibility();
    setAccessibleName(QString::fromUtf8(Waveform::accessibleName));
    setAttribute(Qt::WA_TranslucentBackground);
}

void LevelWaveform::installAccessibility() {
    // A function-local static runs the lambda only once, so building many widgets installs the
    // factory a single time.
    static const bool installed = [] {
        QAccessible::installFactory(levelFactory);
        return true;
    }();
    (void)installed;
}

void LevelWaveform::setLevel(float level) {
    // Setting the same level again neither restarts the animation nor announces anything.
    if (level == level_) return;
    const bool hearingChanged = Waveform::isHearing(level) != Waveform::isHearing(level_);
    level_ = level;
    animation_->stop();
    // Starting from shown_ rather than the old level_ lets an interrupted ease continue from where
    // the bars stand, without a jump.
    animation_->setStartValue(shown_);
    animation_->setEndValue(level);
    animation_->start();
    update();
    if (hearingChanged && QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(this, QString::fromUtf8(Waveform::accessibleValue(level_)));
        QAccessible::updateAccessibility(&event);
    }
}

// Bars 3 wide with 4 between them: 6 bars give 6*3 + 5*4 = 38 wide; zero or fewer bars give width
// 0.
QSize LevelWaveform::sizeHint() const { return QSize(bars_ > 0 ? bars_ * 3 + (bars_ - 1) * 4 : 0, maxHeight_); }

void LevelWaveform::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Waveform::isHearing(level_) ? settingsui::colour(ColourToken::primaryToken)
                                           : settingsui::colour(ColourToken::onSurfaceVariantToken, 0.3));
    const std::vector<double> heights = Waveform::barHeights(shown_, bars_, 0.2);
    for (int i = 0; i < bars_; ++i) {
        const double h = heights[static_cast<std::size_t>(i)] * maxHeight_;
        // Each bar starts 7 after the previous one (3 wide plus 4 apart) and is centred vertically
        // in the widget.
        const QRectF bar(i * 7.0, (height() - h) / 2.0, 3.0, h);
        p.drawRoundedRect(bar, 1.5, 1.5);
    }
}

}  // namespace voxelle::ui
