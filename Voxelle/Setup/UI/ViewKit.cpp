#include "Voxelle/Setup/UI/ViewKit.h"

#include <QDBusInterface>
#include <QDBusMessage>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace voxelle::setupui {

namespace {

// The symbols the settings kit does not carry, drawn with plain strokes in a unit box.
bool drawOwn(QPainter& p, std::string_view name, qreal s, const QColor& c) {
    const QPen pen(c, std::max<qreal>(1.2, s / 12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF box(s * 0.1, s * 0.1, s * 0.8, s * 0.8);
    if (name == "checkmark.circle.fill") {
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawEllipse(box);
        p.setPen(QPen(Qt::white, s / 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(s * 0.3, s * 0.52), QPointF(s * 0.45, s * 0.66), QPointF(s * 0.71, s * 0.36)}));
    } else if (name == "circle.dashed") {
        QPen dashed = pen;
        dashed.setStyle(Qt::DashLine);
        p.setPen(dashed);
        p.drawEllipse(box);
    } else if (name == "mic.fill") {
        p.setBrush(c);
        p.drawRoundedRect(QRectF(s * 0.36, s * 0.08, s * 0.28, s * 0.5), s * 0.14, s * 0.14);
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(s * 0.24, s * 0.28, s * 0.52, s * 0.44), 180 * 16, 180 * 16);
        p.drawLine(QPointF(s * 0.5, s * 0.72), QPointF(s * 0.5, s * 0.9));
    } else if (name == "stop.fill") {
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRoundedRect(QRectF(s * 0.22, s * 0.22, s * 0.56, s * 0.56), s * 0.08, s * 0.08);
    } else if (name == "square.grid.2x2") {
        for (qreal x : {0.14, 0.56})
            for (qreal y : {0.14, 0.56}) p.drawRoundedRect(QRectF(s * x, s * y, s * 0.3, s * 0.3), s * 0.05, s * 0.05);
    } else if (name == "clock.arrow.circlepath") {
        p.drawArc(box, 30 * 16, 300 * 16);
        p.drawLine(QPointF(s * 0.5, s * 0.3), QPointF(s * 0.5, s * 0.5));
        p.drawLine(QPointF(s * 0.5, s * 0.5), QPointF(s * 0.64, s * 0.6));
    } else if (name == "exclamationmark.bubble") {
        p.drawRoundedRect(QRectF(s * 0.1, s * 0.12, s * 0.8, s * 0.6), s * 0.15, s * 0.15);
        p.drawLine(QPointF(s * 0.5, s * 0.24), QPointF(s * 0.5, s * 0.46));
        p.drawPoint(QPointF(s * 0.5, s * 0.58));
    } else if (name == "arrow.down.circle" || name == "arrow.down.circle.fill") {
        if (name.size() > 17) {
            p.setBrush(c);
            p.setPen(Qt::NoPen);
            p.drawEllipse(box);
            p.setPen(QPen(Qt::white, pen.widthF(), Qt::SolidLine, Qt::RoundCap));
        } else {
            p.drawEllipse(box);
        }
        p.drawLine(QPointF(s * 0.5, s * 0.28), QPointF(s * 0.5, s * 0.7));
        p.drawPolyline(QPolygonF({QPointF(s * 0.34, s * 0.54), QPointF(s * 0.5, s * 0.7), QPointF(s * 0.66, s * 0.54)}));
    } else if (name == "line.3.horizontal") {
        for (qreal y : {0.28, 0.5, 0.72}) p.drawLine(QPointF(s * 0.18, s * y), QPointF(s * 0.82, s * y));
    } else if (name == "lightbulb") {
        p.drawEllipse(QRectF(s * 0.26, s * 0.1, s * 0.48, s * 0.48));
        p.drawLine(QPointF(s * 0.4, s * 0.72), QPointF(s * 0.6, s * 0.72));
        p.drawLine(QPointF(s * 0.42, s * 0.86), QPointF(s * 0.58, s * 0.86));
    } else if (name == "text.bubble" || name == "doc.text" || name == "text.alignleft") {
        if (name == "text.bubble") p.drawRoundedRect(QRectF(s * 0.1, s * 0.14, s * 0.8, s * 0.62), s * 0.14, s * 0.14);
        if (name == "doc.text") p.drawRoundedRect(QRectF(s * 0.22, s * 0.08, s * 0.56, s * 0.84), s * 0.08, s * 0.08);
        for (qreal y : {0.34, 0.5, 0.66}) p.drawLine(QPointF(s * 0.32, s * y), QPointF(s * (y > 0.6 ? 0.56 : 0.68), s * y));
    } else if (name == "magnifyingglass") {
        p.drawEllipse(QRectF(s * 0.14, s * 0.14, s * 0.5, s * 0.5));
        p.drawLine(QPointF(s * 0.56, s * 0.56), QPointF(s * 0.86, s * 0.86));
    } else if (name == "chevron.backward" || name == "chevron.forward") {
        const bool back = name == "chevron.backward";
        p.drawPolyline(QPolygonF({QPointF(s * (back ? 0.62 : 0.38), s * 0.2), QPointF(s * (back ? 0.38 : 0.62), s * 0.5),
                                  QPointF(s * (back ? 0.62 : 0.38), s * 0.8)}));
    } else {
        return false;
    }
    return true;
}

}  // namespace

QPixmap symbol(std::string_view name, int size, const QColor& tint, qreal dpr) {
    if (voxelle::symbolIcon(name)) return settingsui::symbolPixmap(name, size, tint, dpr);
    const int px = std::max(1, static_cast<int>(std::lround(size * dpr)));
    QPixmap out(px, px);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(dpr, dpr);
    drawOwn(p, name, size, tint);
    p.end();
    out.setDevicePixelRatio(dpr);
    return out;
}

Glyph::Glyph(std::string_view name, int size, QWidget* parent)
    : QWidget(parent), name_(name), size_(size), colour_(settingsui::colour(ColourToken::onSurfaceVariantToken)) {
    setFixedSize(size, size);
}

void Glyph::set(std::string_view name, QColor colour) {
    name_ = std::string(name);
    colour_ = colour;
    update();
}

void Glyph::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawPixmap(0, 0, symbol(name_, size_, colour_, devicePixelRatioF()));
}

BorderedButton::BorderedButton(std::string_view title, QWidget* parent) : KitButton(parent) { setTitle(title); }

void BorderedButton::setTitle(std::string_view title) {
    setText(settingsui::qstr(title));
    setAccessibleName(text());
    updateGeometry();
    update();
}

QSize BorderedButton::sizeHint() const {
    const QFontMetrics fm(settingsui::bodyFont());
    return {fm.horizontalAdvance(text()) + 28, fm.height() + 12};
}

void BorderedButton::paintFace(QPainter& p) {
    const double alpha = isEnabled() ? 1.0 : 0.4;
    p.setPen(QPen(settingsui::colour(ColourToken::outlineToken, 0.6 * alpha), 1));
    p.setBrush(settingsui::colour(ColourToken::surfaceContainerHigh, alpha));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    p.setFont(settingsui::bodyFont());
    p.setPen(settingsui::colour(ColourToken::onSurfaceToken, alpha));
    p.drawText(rect(), Qt::AlignCenter, text());
}

ProminentButton::ProminentButton(std::string_view title, QWidget* parent) : KitButton(parent) { setTitle(title); }

void ProminentButton::setTitle(std::string_view title) {
    setText(settingsui::qstr(title));
    setAccessibleName(text());
    updateGeometry();
    update();
}

QSize ProminentButton::sizeHint() const {
    const QFontMetrics fm(settingsui::bodyFont(QFont::DemiBold));
    return {fm.horizontalAdvance(text()) + 28, fm.height() + 12};
}

void ProminentButton::paintFace(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(settingsui::colour(ColourToken::primaryContainerToken, isEnabled() ? 1.0 : 0.3));
    p.drawRoundedRect(QRectF(rect()), 6, 6);
    p.setFont(settingsui::bodyFont(QFont::DemiBold));
    p.setPen(settingsui::colour(ColourToken::onPrimaryToken));
    p.drawText(rect(), Qt::AlignCenter, text());
}

Divider::Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

void Divider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), settingsui::colour(ColourToken::outlineToken, 0.2));
}

Dot::Dot(int size, QWidget* parent) : QWidget(parent) { setFixedSize(size, size); }

void Dot::setColour(std::function<QColor()> colour) {
    colour_ = std::move(colour);
    update();
}

void Dot::paintEvent(QPaintEvent*) {
    if (!colour_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour_());
    p.drawEllipse(QRectF(rect()));
}

Backdrop::Backdrop(ColourToken fill, double opacity, QWidget* parent) : QWidget(parent), fill_(fill), opacity_(opacity) {}

void Backdrop::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), settingsui::colour(fill_, opacity_));
}

KeyedBlock::KeyedBlock(std::function<std::string()> key, std::function<void(KeyedBlock*, QVBoxLayout*)> build,
                       QWidget* parent)
    : QWidget(parent), key_(std::move(key)), build_(std::move(build)), column_(new QVBoxLayout(this)) {
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(12);
    refresh();
}

void KeyedBlock::refresh() {
    const std::string k = key_();
    if (!built_ || k != last_) rebuild(k);
    for (const auto& u : updates_) u();
}

void KeyedBlock::rebuild(const std::string& k) {
    updates_.clear();
    built_ = true;
    last_ = k;
    while (QLayoutItem* item = column_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    build_(this, column_);
}

settingsui::TokenLabel* body(std::string_view text, ColourToken token, QWidget* parent, double opacity) {
    return new settingsui::TokenLabel(text, token, settingsui::bodyFont(), parent, opacity, true);
}

void showInFileManager(const std::filesystem::path& file) {
    QDBusInterface manager(QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
                           QStringLiteral("org.freedesktop.FileManager1"));
    if (!manager.isValid()) return;
    manager.call(QDBus::NoBlock, QStringLiteral("ShowItems"),
                 QStringList{QUrl::fromLocalFile(QString::fromStdString(file.string())).toString()}, QString());
}

}  // namespace voxelle::setupui
