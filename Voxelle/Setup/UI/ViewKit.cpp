#include "Voxelle/Setup/UI/ViewKit.h"

#include <QDBusInterface>
#include <QDBusMessage>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace voxelle::setupui {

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
    p.drawPixmap(0, 0, settingsui::symbolPixmap(name_, size_, colour_, devicePixelRatioF()));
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
    // A layout shows the widgets added to a shown block only later (queued), and counts a
    // widget not shown yet as empty: show them now, so that sizes asked right after a
    // rebuild (a column fitting its widest title) count them.
    if (!isVisible()) return;
    for (int i = 0; i < column_->count(); ++i) {
        QWidget* w = column_->itemAt(i)->widget();
        if (w && !(w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide))) w->show();
    }
}

void fitToContent(QWidget* window, int minimumWidth) {
    QLayout* l = window->layout();
    if (!l) return;
    l->invalidate();
    const int w = std::max(minimumWidth, l->totalMinimumSize().width());
    const int h = l->hasHeightForWidth() ? l->totalHeightForWidth(w) : l->totalSizeHint().height();
    window->setFixedWidth(w);
    window->resize(w, std::max(h, l->totalMinimumSize().height()));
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
