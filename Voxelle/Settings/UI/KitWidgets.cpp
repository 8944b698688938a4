/*
 * Provides the settings UI's widget kit: colour and font lookups through an installable
 * SettingsLook, helpers for placement and sizing, and painted widgets built on them. Most widgets
 * store a ColourToken and resolve it through colour() each time they paint, so they follow
 * whatever look is installed at that moment. Stateful widgets take a state struct in render() and
 * change only what differs, and where a programmatic change would emit a user signal they block or
 * guard it. KitButton gives its subclasses focus, pointer cursor, pressed dimming and the focus
 * ring, so each subclass paints only its face. Key caps measure their text's ink by drawing it
 * into an image, and cache the result so that later lookups do not draw again.
 */
#include "Voxelle/Settings/UI/KitWidgets.h"

#include "Voxelle/Settings/UI/ScreenFit.h"
#include "Voxelle/Settings/UI/Symbols.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHash>
#include <QIcon>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace voxelle::settingsui {

namespace {

// A single look shared by every widget, empty until setSettingsLook installs one.
SettingsLook& installedLook() {
    static SettingsLook look;
    return look;
}

QPainterPath rounded(const QRectF& r, qreal radius) {
    QPainterPath p;
    p.addRoundedRect(r, radius, radius);
    return p;
}

}  // namespace

void setSettingsLook(SettingsLook look) { installedLook() = std::move(look); }

QColor colour(ColourToken token, double opacity) {
    const auto& look = installedLook();
    // Without a colour function the token's light-appearance colour is used; the opacity is
    // clamped and replaces the alpha, so 1.5 becomes 1.0 and -0.2 becomes 0.
    QColor c = look.colour ? look.colour(token) : QColor(QRgb(tokenColour(token, Appearance::light)));
    c.setAlphaF(static_cast<float>(std::clamp(opacity, 0.0, 1.0)));
    return c;
}

QFont labelFont() {
    // Each font uses the look's function when one is set, else the built-in face below.
    if (installedLook().label) return installedLook().label();
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(12);
    f.setWeight(QFont::Medium);
    return f;
}

QFont headlineFont() {
    if (installedLook().headline) return installedLook().headline();
    QFont f = QApplication::font();
    f.setPointSizeF(20);
    f.setWeight(QFont::DemiBold);
    return f;
}

QFont displayFont() {
    if (installedLook().display) return installedLook().display();
    QFont f = QApplication::font();
    f.setPointSizeF(28);
    f.setWeight(QFont::Bold);
    return f;
}

// The body font never consults the look; only the size and weight vary.
QFont bodyFont(QFont::Weight weight) {
    QFont f = QApplication::font();
    f.setPointSizeF(15);
    f.setWeight(weight);
    return f;
}

// The length is passed explicitly because a string_view need not end in a null.
QString qstr(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QPixmap symbolPixmap(std::string_view symbol, int size, const QColor& tint, qreal dpr) {
    return symbols::pixmap(symbol, size, tint, dpr);
}

void paintFocusRing(QPainter& painter, const QRectF& rect, qreal radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(colour(ColourToken::primaryToken), 2));
    // Inset by one pixel so the 2-pixel pen stays inside the rect instead of being clipped at its
    // edge.
    painter.drawPath(rounded(rect.adjusted(1, 1, -1, -1), radius));
    painter.restore();
}

void clearBackground(QWidget* w) {
    QPalette p = w->palette();
    p.setBrush(QPalette::Base, Qt::transparent);
    p.setBrush(QPalette::Window, Qt::transparent);
    // Only the two roles set here stay fixed; the rest follows the application's palette.
    QPalette clear;
    clear.setResolveMask(0);
    // All three colour groups get the same brushes, so inactive and disabled windows stay
    // transparent too.
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        clear.setBrush(g, QPalette::Base, Qt::transparent);
        clear.setBrush(g, QPalette::Window, Qt::transparent);
    }
    w->setPalette(clear);
    w->setAutoFillBackground(false);
    // A scroll area paints its contents through its viewport, which has its own palette and fill
    // setting.
    if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) {
        area->viewport()->setPalette(clear);
        area->viewport()->setAutoFillBackground(false);
    }
}

ContentScrollArea::ContentScrollArea(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    // The content follows the area's width and there is never a horizontal bar, so minimumSizeHint
    // must keep the area at least as wide as the content needs.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

QSize ContentScrollArea::minimumSizeHint() const {
    QSize own = QScrollArea::minimumSizeHint();
    if (QWidget* content = widget()) {
        // For example, content needing 400 with a 12-pixel bar and a frame of 0 gives a minimum
        // width of 412.
        const int need = std::max(content->minimumSizeHint().width(), content->minimumWidth());
        // Room for the vertical bar too, which comes whenever the content is taller.
        own.setWidth(std::max(own.width(), need + verticalScrollBar()->sizeHint().width() + 2 * frameWidth()));
    }
    return own;
}

SheetDialog::SheetDialog(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    // Window-modal: only the parent's window is blocked.
    setWindowModality(Qt::WindowModal);
    // Watching the top-level window lets eventFilter re-place the sheet when that window moves or
    // resizes.
    if (parent) parent->window()->installEventFilter(this);
}

void SheetDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(QPen(colour(ColourToken::outlineToken, 0.6), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

void SheetDialog::showEvent(QShowEvent* event) {
    // The sheet is positioned before it appears, then given focus.
    place();
    QDialog::showEvent(event);
    activateWindow();
}

void SheetDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // Resizes that happen before the first show are placed by showEvent instead.
    if (isVisible()) place();
}

bool SheetDialog::eventFilter(QObject* watched, QEvent* event) {
    if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && isVisible()) place();
    return QDialog::eventFilter(watched, event);
}

void SheetDialog::place() {
    // Across its window, a third of the way down what it leaves below the sheet, within
    // its screen's free area.
    if (parentWidget()) placeWindow(this, Placement::centred);
}

void fitToHeightForWidth(QWidget* window) {
    QLayout* l = window->layout();
    if (!l) return;
    l->invalidate();
    l->activate();
    // A window with equal minimum and maximum width keeps that width if the layout needs no more;
    // otherwise it gets the layout's minimum width, e.g. fixed 480 with a layout minimum of 400
    // stays 480.
    const int w = std::max(window->minimumWidth() == window->maximumWidth() ? window->minimumWidth() : 0,
                           l->totalMinimumSize().width());
    // Layouts with wrapping text report the height they need at that width; others give their size
    // hint.
    const int h = l->hasHeightForWidth() ? l->totalHeightForWidth(w) : l->totalSizeHint().height();
    // Both dimensions are fixed, and the height is never below the layout's minimum.
    window->setFixedSize(w, std::max(h, l->totalMinimumSize().height()));
}

void passClicksThrough(QWidget* w) {
    // Every descendant, but not w itself, which still receives the clicks.
    for (QWidget* child : w->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// ---- TokenLabel

TokenLabel::TokenLabel(std::string_view text, ColourToken token, const QFont& font, QWidget* parent, double opacity,
                       bool wrap)
    : QLabel(qstr(text), parent), token_(token), opacity_(opacity) {
    setFont(font);
    setWordWrap(wrap);
    // Plain text, so characters such as "<" in a title are never read as markup.
    setTextFormat(Qt::PlainText);
    applyColour();
}

void TokenLabel::setToken(ColourToken token, double opacity) {
    // Repeating the same token and opacity does nothing.
    if (token == token_ && opacity == opacity_) return;
    token_ = token;
    opacity_ = opacity;
    applyColour();
}

void TokenLabel::setTextIfChanged(std::string_view text) {
    const QString t = qstr(text);
    if (t != this->text()) setText(t);
}

void TokenLabel::paintEvent(QPaintEvent* event) {
    // The colour is re-resolved on every paint, so a change of look appears at the next repaint.
    applyColour();
    QLabel::paintEvent(event);
}

void TokenLabel::applyColour() {
    const QColor c = colour(token_, opacity_);
    // Repeated paints leave the palette alone once it already holds the colour.
    if (palette().color(QPalette::WindowText) == c) return;
    QPalette p = palette();
    p.setColor(QPalette::WindowText, c);
    setPalette(p);
}

// ---- Panel

Panel::Panel(ColourToken fill, double fillOpacity, qreal radius, QWidget* parent)
    : QWidget(parent), fill_(fill), fillOpacity_(fillOpacity), radius_(radius) {}

void Panel::setFill(ColourToken fill, double opacity) {
    if (fill == fill_ && opacity == fillOpacity_) return;
    fill_ = fill;
    fillOpacity_ = opacity;
    update();
}

void Panel::setStroke(std::optional<ColourToken> stroke, double opacity) {
    if (stroke == stroke_ && opacity == strokeOpacity_) return;
    stroke_ = stroke;
    strokeOpacity_ = opacity;
    update();
}

void Panel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the 1-pixel stroke on whole pixels.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(stroke_ ? QPen(colour(*stroke_, strokeOpacity_), 1) : Qt::NoPen);
    p.setBrush(colour(fill_, fillOpacity_));
    p.drawPath(rounded(r, radius_));
    // The ring is drawn only for the editor named by setRingFor; eventFilter repaints when that
    // editor gains or loses focus.
    if (ringFor_ && ringFor_->hasFocus()) paintFocusRing(p, rect(), radius_);
}

bool Panel::eventFilter(QObject* watched, QEvent* event) {
    // The panel receives these events because SettingsField installs it as a filter on its editor.
    if (watched == ringFor_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) update();
    return QWidget::eventFilter(watched, event);
}

// ---- SymbolView

SymbolView::SymbolView(std::string_view symbol, int size, ColourToken tint, QWidget* parent, double opacity)
    : QWidget(parent), symbol_(symbol), size_(size), tint_(tint), opacity_(opacity) {
    setFixedSize(size, size);
}

void SymbolView::setSymbol(std::string_view symbol, ColourToken tint, double opacity) {
    if (symbol == symbol_ && tint == tint_ && opacity == opacity_) return;
    symbol_ = symbol;
    tint_ = tint;
    opacity_ = opacity;
    update();
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The pixmap is made at each paint at the widget's device pixel ratio and the current tint.
    p.drawPixmap(QPoint(0, 0), symbolPixmap(symbol_, size_, colour(tint_, opacity_), devicePixelRatioF()));
}

// ---- buttons

KitButton::KitButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // onClick is optional; without it a click does nothing beyond Qt's own signals.
    QObject::connect(this, &QAbstractButton::clicked, this, [this] {
        if (onClick) onClick();
    });
}

void KitButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A pressed face is drawn at 70% opacity; opacity is restored before the ring, so the ring
    // stays full.
    if (isDown()) p.setOpacity(0.7);
    paintFace(p);
    p.setOpacity(1);
    if (hasFocus()) paintFocusRing(p, rect(), ringRadius());
}

PlainButton::PlainButton(std::string_view symbol, std::string_view text, ColourToken token, const QFont& font,
                         QWidget* parent)
    : KitButton(parent), symbol_(symbol), token_(token), font_(font) {
    setText(qstr(text));
    if (!text.empty()) setAccessibleName(qstr(text));
}

QSize PlainButton::sizeHint() const {
    const QFontMetrics fm(font_);
    // Height is at least 26, an 18-pixel symbol plus 8; a symbol with text adds 18 and a 4-pixel
    // gap to the 8-pixel base before the text's advance.
    int w = 8, h = std::max(fm.height(), 18) + 8;
    if (!symbol_.empty()) w += 18 + (text().isEmpty() ? 0 : 4);
    if (!text().isEmpty()) w += fm.horizontalAdvance(text());
    return {w, h};
}

void PlainButton::paintFace(QPainter& p) {
    // A disabled button draws its symbol and text at 40% of the token colour.
    const QColor c = colour(token_, isEnabled() ? 1.0 : 0.4);
    int x = 4;
    if (!symbol_.empty()) {
        p.drawPixmap(QPoint(x, (height() - 18) / 2), symbolPixmap(symbol_, 18, c, devicePixelRatioF()));
        x += 18 + 4;
    }
    if (!text().isEmpty()) {
        p.setFont(font_);
        p.setPen(c);
        p.drawText(QRect(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
}

SwitchButton::SwitchButton(QWidget* parent) : KitButton(parent) {
    setCheckable(true);
    setFixedSize(42, 24);
}

void SwitchButton::paintFace(QPainter& p) {
    // On the fixed 42×24 face the track is 38×20 and the knob 16 across, its left edge at 4 when
    // off and at 22 when on.
    const QRectF track = QRectF(rect()).adjusted(2, 2, -2, -2);
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? colour(ColourToken::primaryContainerToken) : colour(ColourToken::outlineToken, 0.45));
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal d = track.height() - 4;
    const qreal x = isChecked() ? track.right() - d - 2 : track.left() + 2;
    p.setBrush(QColor(Qt::white));
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
}

// ---- SettingsToggleRow

SettingsToggleRow::SettingsToggleRow(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    title_ = new TokenLabel("", ColourToken::onSurfaceToken, bodyFont(), this);
    // The caption reads as a line of prose under the title: in sentence case, untracked.
    caption_ = new TokenLabel("", ColourToken::onSurfaceVariantToken, labelFont(), this, 0.7, true);
    texts->addWidget(title_);
    texts->addWidget(caption_);
    row->addLayout(texts, 1);
    switch_ = new SwitchButton(this);
    row->addWidget(switch_, 0, Qt::AlignVCenter);
    // User toggles reach onToggle; render() blocks this signal so that setting the state from the
    // model does not call back.
    QObject::connect(switch_, &QAbstractButton::toggled, this, [this](bool on) {
        if (onToggle) onToggle(on);
    });
}

void SettingsToggleRow::render(const ToggleRowState& s) {
    title_->setTextIfChanged(s.title);
    caption_->setTextIfChanged(s.caption);
    if (switch_->accessibleName() != qstr(s.title)) switch_->setAccessibleName(qstr(s.title));
    if (switch_->isChecked() != s.isOn) {
        const QSignalBlocker block(switch_);
        switch_->setChecked(s.isOn);
        switch_->update();
    }
}

// ---- SettingsSegmented

SettingsSegmented::SettingsSegmented(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover, false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SettingsSegmented::render(const SegmentedState& s) {
    // An equal state repaints nothing.
    if (s == state_) return;
    state_ = s;
    // With no option selected, the keyboard cursor keeps its previous position.
    if (auto i = state_.selectedIndex()) cursor_ = *i;
    // The accessible name is the selected option's title, or empty when none is selected.
    setAccessibleName(state_.selectedIndex() ? qstr(state_.options[*state_.selectedIndex()].title) : QString());
    updateGeometry();
    update();
}

QSize SettingsSegmented::sizeHint() const {
    const QFontMetrics fm(bodyFont());
    int w = 8;
    for (const auto& o : state_.options) w += fm.horizontalAdvance(qstr(o.title)) + 32;
    // Each option gets its text width plus 32, with 8 more across the whole control.
    return {w, fm.height() + 24 + 8};
}

QRectF SettingsSegmented::segmentRect(std::size_t i) const {
    const QRectF inner = QRectF(rect()).adjusted(4, 4, -4, -4);
    // Segments split the rect, inset by 4, into equal widths; 208 wide with two options gives two
    // 100-wide segments.
    const qreal w = state_.options.empty() ? 0 : inner.width() / static_cast<qreal>(state_.options.size());
    return {inner.left() + w * static_cast<qreal>(i), inner.top(), w, inner.height()};
}

void SettingsSegmented::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour(ColourToken::surfaceContainerLowest));
    p.drawRoundedRect(QRectF(rect()), 12, 12);
    const auto selected = state_.selectedIndex();
    p.setFont(bodyFont());
    for (std::size_t i = 0; i < state_.options.size(); ++i) {
        const QRectF r = segmentRect(i);
        // selected is an optional index, so with no selection no segment is highlighted.
        const bool on = selected == i;
        if (on) {
            p.setPen(QPen(colour(ColourToken::primaryToken, 0.5), 1));
            p.setBrush(colour(ColourToken::primaryToken, 0.12));
            p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        }
        p.setPen(colour(on ? ColourToken::primaryToken : ColourToken::onSurfaceToken));
        p.drawText(r, Qt::AlignCenter, qstr(state_.options[i].title));
        if (hasFocus() && i == cursor_) paintFocusRing(p, r, 8);
    }
}

void SettingsSegmented::mousePressEvent(QMouseEvent* event) {
    // A press outside every segment, e.g. in the 4-pixel margin, selects nothing.
    for (std::size_t i = 0; i < state_.options.size(); ++i)
        if (segmentRect(i).contains(event->position())) {
            cursor_ = i;
            // A click on the selected segment writes again.
            if (onSelect) onSelect(state_.options[i].value);
            return;
        }
}

void SettingsSegmented::keyPressEvent(QKeyEvent* event) {
    // With no options, every key goes to QWidget's handling.
    if (state_.options.empty()) return QWidget::keyPressEvent(event);
    const std::size_t n = state_.options.size();
    std::size_t next = cursor_;
    switch (event->key()) {
        case Qt::Key_Left:
        // Arrows stop at the ends rather than wrapping, and each press selects at once; Space and
        // Enter select the cursor's option again.
        case Qt::Key_Up: next = cursor_ == 0 ? 0 : cursor_ - 1; break;
        case Qt::Key_Right:
        case Qt::Key_Down: next = std::min(n - 1, cursor_ + 1); break;
        case Qt::Key_Space:
        case Qt::Key_Return:
        case Qt::Key_Enter: break;
        default: return QWidget::keyPressEvent(event);
    }
    cursor_ = next;
    if (onSelect) onSelect(state_.options[next].value);
    update();
}

// ---- SettingsField

SettingsField::SettingsField(bool multiline, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    QFont tracked = labelFont();
    // The field's label is tracked by 1 pixel, unlike the unspaced label font.
    tracked.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
    label_ = new TokenLabel("", ColourToken::onSurfaceVariantToken, tracked, this);
    column->addWidget(label_);
    panel_ = new Panel(ColourToken::surfaceContainerLowest, 1.0, 8, this);
    auto* inset = new QVBoxLayout(panel_);
    inset->setContentsMargins(12, 12, 12, 12);
    if (multiline) {
        text_ = new QPlainTextEdit(panel_);
        text_->setFrameShape(QFrame::NoFrame);
        // Tab moves focus on instead of inserting a tab character.
        text_->setTabChangesFocus(true);
        text_->setFont(bodyFont());
        clearBackground(text_);
        inset->addWidget(text_);
        panel_->setRingFor(text_);
        QObject::connect(text_, &QPlainTextEdit::textChanged, this, [this] {
            // textChanged also fires for setPlainText in render(), so the rendering_ flag keeps
            // model-driven updates from calling onEdit; the single-line editor uses textEdited,
            // which setText does not emit.
            if (!rendering_ && onEdit) onEdit(text_->toPlainText().toStdString());
        });
    } else {
        line_ = new QLineEdit(panel_);
        line_->setFrame(false);
        line_->setFont(bodyFont());
        clearBackground(line_);
        inset->addWidget(line_);
        panel_->setRingFor(line_);
        QObject::connect(line_, &QLineEdit::textEdited, this, [this](const QString& t) {
            if (onEdit) onEdit(t.toStdString());
        });
        QObject::connect(line_, &QLineEdit::returnPressed, this, [this] {
            if (onSubmit) onSubmit();
        });
    }
    // The panel watches the editor's focus to draw its ring.
    editor()->installEventFilter(panel_);
    // A plain-text edit paints through its viewport, so that is where paint events are filtered.
    if (text_)
        text_->viewport()->installEventFilter(this);
    else
        line_->installEventFilter(this);
    column->addWidget(panel_);
    applyColours();
}

void SettingsField::applyColours() {
    const QColor text = colour(textToken_), placeholder = colour(ColourToken::onSurfaceVariantToken, 0.6);
    QPalette pal = editor()->palette();
    // Both roles already current: the palette is left untouched.
    if (pal.color(QPalette::Text) == text && pal.color(QPalette::PlaceholderText) == placeholder) return;
    pal.setColor(QPalette::Text, text);
    pal.setColor(QPalette::PlaceholderText, placeholder);
    editor()->setPalette(pal);
}

bool SettingsField::eventFilter(QObject* watched, QEvent* event) {
    // The colours are resolved as the editor paints, so they follow the appearance.
    if (event->type() == QEvent::Paint) applyColours();
    return QWidget::eventFilter(watched, event);
}

// Exactly one of line_ and text_ is created, depending on multiline.
QWidget* SettingsField::editor() const { return line_ ? static_cast<QWidget*>(line_) : text_; }

void SettingsField::render(const FieldState& s) {
    rendering_ = true;
    label_->setTextIfChanged(s.label);
    if (textToken_ != s.textColour()) {
        textToken_ = s.textColour();
        applyColours();
    }
    if (editor()->accessibleName() != qstr(s.label)) editor()->setAccessibleName(qstr(s.label));
    const QString text = qstr(s.text);
    if (line_) {
        if (line_->text() != text) line_->setText(text);
        line_->setPlaceholderText(qstr(s.placeholder));
    } else {
        if (text_->toPlainText() != text) text_->setPlainText(text);
        text_->setPlaceholderText(qstr(s.placeholder));
        const QFontMetrics fm(text_->font());
        const int lines = s.visibleLines();
        // For example, a line spacing of 20, 3 visible lines and a document margin of 4 give 60 +
        // 8 + 2 = 70 pixels.
        text_->setFixedHeight(fm.lineSpacing() * lines + static_cast<int>(2 * text_->document()->documentMargin()) + 2);
        text_->setVerticalScrollBarPolicy(
            std::count(s.text.begin(), s.text.end(), '\n') + 1 > 6 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    }
    panel_->update();
    rendering_ = false;
}

// ---- SettingsPicker

namespace {
// Horizontal and vertical text insets and the chevron's size, shared by the size hints and
// paintEvent.
constexpr int kPickerInsetX = 12, kPickerInsetY = 8, kPickerMark = 14;
}  // namespace

SettingsPicker::SettingsPicker(QWidget* parent) : QComboBox(parent) {
    setFont(bodyFont());
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize SettingsPicker::sizeHint() const {
    const QFontMetrics fm(font());
    int text = fm.horizontalAdvance(placeholderText());
    for (int i = 0; i < count(); ++i) text = std::max(text, fm.horizontalAdvance(itemText(i)));
    // Wide enough for the longest item or the placeholder, plus both insets, an 8-pixel gap and
    // the chevron.
    return {kPickerInsetX * 2 + text + 8 + kPickerMark, fm.height() + kPickerInsetY * 2};
}

QSize SettingsPicker::minimumSizeHint() const {
    // Long titles are elided rather than widening the window without end.
    const QFontMetrics fm(font());
    // The minimum leaves room for about 12 average characters.
    return {kPickerInsetX * 2 + fm.averageCharWidth() * 12 + 8 + kPickerMark, fm.height() + kPickerInsetY * 2};
}

void SettingsPicker::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double alpha = isEnabled() ? 1.0 : 0.4;
    const QRectF face = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(colour(ColourToken::outlineToken, 0.45 * alpha), 1));
    p.setBrush(colour(ColourToken::surfaceContainerLowest, alpha));
    p.drawRoundedRect(face, 8, 8);
    // currentIndex is -1 with nothing chosen, and the placeholder is then drawn in the variant
    // colour.
    const bool chosen = currentIndex() >= 0;
    const QString title = chosen ? currentText() : placeholderText();
    const QRect text = rect().adjusted(kPickerInsetX, 0, -(kPickerInsetX + kPickerMark + 8), 0);
    p.setFont(font());
    p.setPen(colour(chosen ? ColourToken::onSurfaceToken : ColourToken::onSurfaceVariantToken, alpha));
    // The text is clipped short of the chevron, with an ellipsis at the right.
    p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft, fontMetrics().elidedText(title, Qt::ElideRight, text.width()));
    const QColor mark = colour(ColourToken::onSurfaceVariantToken, alpha);
    p.drawPixmap(QPoint(width() - kPickerInsetX - kPickerMark, (height() - kPickerMark) / 2),
                 symbolPixmap("chevron.up.chevron.down", kPickerMark, mark, devicePixelRatioF()));
    if (hasFocus()) paintFocusRing(p, rect(), 8);
}

// ---- TitledButton: bordered and prominent

TitledButton::TitledButton(std::string_view title, QFont::Weight weight, QWidget* parent)
    : KitButton(parent), weight_(weight) {
    setTitle(title);
}

void TitledButton::setTitle(std::string_view title) {
    setText(qstr(title));
    // The accessible name always follows the visible title.
    setAccessibleName(text());
    updateGeometry();
    update();
}

QSize TitledButton::sizeHint() const {
    const QFontMetrics fm(bodyFont(weight_));
    // Measured in the button's own weight, with 28 pixels of horizontal and 12 of vertical
    // padding.
    return {fm.horizontalAdvance(text()) + 28, fm.height() + 12};
}

void BorderedButton::paintFace(QPainter& p) {
    // The face of the kit's fields and pickers: the lowest container, outlined, rounded by 8.
    const double alpha = isEnabled() ? 1.0 : 0.4;
    p.setPen(QPen(colour(ColourToken::outlineToken, 0.45 * alpha), 1));
    p.setBrush(colour(ColourToken::surfaceContainerLowest, alpha));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.setFont(bodyFont());
    p.setPen(colour(ColourToken::onSurfaceToken, alpha));
    p.drawText(rect(), Qt::AlignCenter, text());
}

// ---- PrimaryActionButton

void paintFilledFace(QPainter& p, const QAbstractButton& button, qreal radius) {
    // Disabled, the face turns neutral and the title stays readable in either look (a dimmed
    // accent under the accent's ink is unreadable in dark).
    const bool on = button.isEnabled();
    p.setPen(Qt::NoPen);
    p.setBrush(colour(on ? ColourToken::primaryContainerToken : ColourToken::surfaceContainerHighest));
    p.drawRoundedRect(QRectF(button.rect()), radius, radius);
    p.setFont(bodyFont(QFont::DemiBold));
    // The disabled title uses the variant ink at 80%, on a neutral face.
    p.setPen(on ? colour(ColourToken::onPrimaryToken) : colour(ColourToken::onSurfaceVariantToken, 0.8));
    p.drawText(button.rect(), Qt::AlignCenter, button.text());
}

// Prominent buttons round by 6, primary action buttons by 8.
void ProminentButton::paintFace(QPainter& p) { paintFilledFace(p, *this, 6); }

PrimaryActionButton::PrimaryActionButton(QWidget* parent) : KitButton(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void PrimaryActionButton::render(const PrimaryButtonState& s) {
    // The text and accessible name change only when the title differs.
    if (text() != qstr(s.title)) {
        setText(qstr(s.title));
        setAccessibleName(text());
    }
    if (isEnabled() != s.enabled) setEnabled(s.enabled);
    update();
}

QSize PrimaryActionButton::sizeHint() const {
    const QFontMetrics fm(bodyFont(QFont::DemiBold));
    return {fm.horizontalAdvance(text()) + 48, fm.height() + 24};
}

void PrimaryActionButton::paintFace(QPainter& p) {
    paintFilledFace(p, *this, 8);
}

// ---- IconBadge

IconBadge::IconBadge(std::string_view symbol, ColourToken tint, QWidget* parent)
    : QWidget(parent), symbol_(symbol), tint_(tint) {
    setFixedSize(32, 32);
}

void IconBadge::setSymbol(std::string_view symbol, ColourToken tint) {
    symbol_ = symbol;
    tint_ = tint;
    update();
}

void IconBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The rounded ground is the tint at 15% and the centred 18-pixel symbol the tint at full
    // strength.
    p.setBrush(colour(tint_, 0.15));
    p.drawRoundedRect(QRectF(rect()), 8, 8);
    const int s = 18;
    p.drawPixmap(QPoint((width() - s) / 2, (height() - s) / 2), symbolPixmap(symbol_, s, colour(tint_), devicePixelRatioF()));
}

// ---- SettingsSectionHeader, SettingsCard, page frame

SettingsSectionHeader::SettingsSectionHeader(std::string_view title, QWidget* parent) : QWidget(parent) {
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(0, 0, 0, 0);
    QFont f = labelFont();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    // Section titles are drawn tracked by 1.5 pixels, in the variant colour.
    row_->addWidget(new TokenLabel(kitLabel(title), ColourToken::onSurfaceVariantToken, f, this));
    row_->addStretch(1);
}

SettingsCard::SettingsCard(QWidget* parent) : Panel(ColourToken::surfaceContainer, 1.0, 12, parent) {
    body_ = new QVBoxLayout(this);
    body_->setContentsMargins(20, 20, 20, 20);
    body_->setSpacing(20);
}

namespace {

// The page's body: the surface colour behind everything, resolved at each paint.
class SurfaceBody final : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), colour(ColourToken::surface));
    }
};

}  // namespace

SettingsPage::SettingsPage(std::string_view title, std::string_view subtitle, QWidget* parent)
    : ContentScrollArea(parent) {
    // The body is created without a parent; setWidget makes the scroll area its owner.
    auto* body = new SurfaceBody();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(20);
    auto* header = new QVBoxLayout();
    header->setSpacing(4);
    header->addWidget(new TokenLabel(title, ColourToken::onSurfaceToken, displayFont(), body));
    header->addWidget(new TokenLabel(subtitle, ColourToken::onSurfaceVariantToken, bodyFont(), body, 1.0, true));
    column->addLayout(header);
    content_ = new QVBoxLayout();
    content_->setSpacing(20);
    column->addLayout(content_);
    // The stretch keeps the sections at the top when the page is taller than its content.
    column->addStretch(1);
    setWidget(body);
}

// ---- key caps

KeyCapView::KeyCapView(std::string_view text, QWidget* parent) : QWidget(parent), text_(qstr(text)) {
    setAccessibleName(text_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

namespace {

// The cap's inset around its text, left and right and above and below.
constexpr int kCapInsetX = 6, kCapInsetY = 3;

// Where the text's ink lies, left of its origin and across, in logical pixels, measured as
// it is drawn at `dpr`: at scale 2 a hinted text is not twice its width at scale 1, so
// neither its advance nor the font's metrics at scale 1 say where its first and last
// marks fall.
std::pair<qreal, qreal> measuredInk(const QFont& font, const QString& text, qreal dpr) {
    // The cache is shared by every key cap and never emptied; the NUL separators keep the font
    // key, the scale and the text from running into one another.
    static QHash<QString, std::pair<qreal, qreal>> known;
    const QString key = font.key() + QChar(0) + QString::number(dpr) + QChar(0) + text;
    if (auto it = known.constFind(key); it != known.constEnd()) return *it;
    const QFontMetricsF fm(font);
    // Padding on both sides catches ink that falls left of the origin or past the advance.
    const qreal pad = std::ceil(fm.height());  // whole pixels, as the text is drawn
    QImage image(QSizeF((fm.horizontalAdvance(text) + 2 * pad) * dpr, fm.height() * dpr).toSize(),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setFont(font);
        p.setPen(Qt::black);
        p.drawText(QPointF(pad, fm.ascent()), text);
    }
    int first = image.width(), last = -1;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(line[x]) > 24) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
    }
    // With no ink, e.g. text of spaces, the advance stands in. Otherwise, at scale 2 with pad 16
    // and the first ink in column 20, left is 10 - 16 = -6.
    const std::pair<qreal, qreal> ink = last < first ? std::pair<qreal, qreal>(0, fm.horizontalAdvance(text))
                                                     : std::pair<qreal, qreal>(first / dpr - pad, (last + 1 - first) / dpr);
    known.insert(key, ink);
    return ink;
}

}  // namespace

QSize KeyCapView::sizeHint() const {
    const QFont font = labelFont();
    const QFontMetrics fm(font);
    const qreal ink = measuredInk(font, text_, devicePixelRatioF()).second;
    // One pixel more below, for the shadow; never narrower than tall.
    const int h = fm.height() + 2 * kCapInsetY + 1;
    // For example, a font height of 15 gives h = 22; ink 8 wide gives 20, which is raised to 21.
    return {std::max(static_cast<int>(std::ceil(ink)) + 2 * kCapInsetX, h - 1), h};
}

void KeyCapView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The bottom inset leaves the last row for the shadow drawn one pixel lower.
    const QRectF cap = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -1.5);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 31));
    p.drawRoundedRect(cap.translated(0, 1), 6, 6);
    p.setBrush(colour(ColourToken::surfaceContainerLowest));
    p.setPen(QPen(colour(ColourToken::outlineToken, 0.25), 1));
    p.drawRoundedRect(cap, 6, 6);
    // The text's measured ink is centred, so that it keeps the same room from both edges.
    // The scale of what is drawn on (an image the widget is rendered into may differ from
    // the widget's screen).
    const QPaintDevice* target = p.paintEngine() ? p.paintEngine()->paintDevice() : nullptr;
    // The ink is measured at the scale being drawn on, so the cached measure matches the pixels
    // produced.
    const qreal dpr = target ? target->devicePixelRatioF() : devicePixelRatioF();
    const QFont font = labelFont();
    const QFontMetricsF fm(font);
    const auto [left, width] = measuredInk(font, text_, dpr);
    p.setFont(font);
    p.setPen(colour(ColourToken::onSurfaceToken));
    // On whole device pixels, as the measure was taken.
    const qreal x = std::round(((this->width() - width) / 2.0 - left) * dpr) / dpr;
    // The shadow's row is left out before centring the text vertically.
    const qreal y = std::round(((height() - 1 - fm.height()) / 2.0 + fm.ascent()) * dpr) / dpr;
    p.drawText(QPointF(x, y), text_);
}

ShortcutChipsView::ShortcutChipsView(const ShortcutChipsState& s, QWidget* parent)
    : Panel(ColourToken::surfaceContainerHigh, 1.0, 8, parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(6);
    for (std::size_t i = 0; i < s.caps.size(); ++i) {
        // A "+" separates neighbouring caps, with none before the first.
        if (i > 0) row->addWidget(new TokenLabel("+", ColourToken::onSurfaceVariantToken, labelFont(), this));
        row->addWidget(new KeyCapView(s.caps[i], this));
    }
    // The caption follows the caps at half opacity.
    row->addWidget(new TokenLabel(s.caption, ColourToken::onSurfaceVariantToken, labelFont(), this, 0.5));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// ---- sidebar

ComingSoonPill::ComingSoonPill(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(qstr(kComingSoonText));
}

QSize ComingSoonPill::sizeHint() const {
    const QFontMetrics fm(labelFont());
    return {fm.horizontalAdvance(qstr(kComingSoonText)) + 12, fm.height() + 4};
}

void ComingSoonPill::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour(ColourToken::surfaceContainerHighest));
    // A corner radius of half the height makes the ends fully round.
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    p.setFont(labelFont());
    p.setPen(colour(ColourToken::onSurfaceVariantToken));
    p.drawText(rect(), Qt::AlignCenter, qstr(kComingSoonText));
}

SidebarRow::SidebarRow(const SidebarRowState& s, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(12);
    symbol_ = new SymbolView(s.systemImage, 18, s.symbolColour(), this);
    title_ = new TokenLabel(s.title, s.titleColour(), bodyFont(), this);
    pill_ = new ComingSoonPill(this);
    row->addWidget(symbol_);
    row->addWidget(title_);
    row->addStretch(1);
    row->addWidget(pill_);
    // render() also sets the pill's visibility, which the layout alone does not.
    render(s);
}

void SidebarRow::render(const SidebarRowState& s) {
    symbol_->setSymbol(s.systemImage, s.symbolColour());
    title_->setTextIfChanged(s.title);
    title_->setToken(s.titleColour());
    pill_->setVisible(s.isComingSoon);
}

namespace {
QFont trackedLabel(qreal tracking) {
    QFont f = labelFont();
    f.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    return f;
}
}  // namespace

SidebarGroupHeader::SidebarGroupHeader(std::string_view title, QWidget* parent)
    : TokenLabel(kitLabel(title), ColourToken::onSurfaceVariantToken, trackedLabel(1.5), parent, 0.7) {}

// ---- OptionCard

OptionCard::OptionCard(QWidget* parent) : KitButton(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);
    radio_ = new SymbolView("circle", 18, ColourToken::onSurfaceVariantToken, this);
    row->addWidget(radio_, 0, Qt::AlignTop);
    body_ = new QVBoxLayout();
    body_->setSpacing(2);
    row->addLayout(body_, 1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void OptionCard::setSelected(bool selected, std::string_view symbol, ColourToken symbolColour) {
    // The radio symbol is replaced on every call, but the face repaints only when the selection
    // changes.
    radio_->setSymbol(symbol, symbolColour);
    if (selected_ != selected) {
        selected_ = selected;
        update();
    }
}

void OptionCard::paintFace(QPainter& p) {
    // Only a selected card is outlined; both states share the same fill.
    p.setPen(selected_ ? QPen(colour(ColourToken::primaryToken, 0.5), 1) : Qt::NoPen);
    p.setBrush(colour(ColourToken::surfaceContainer));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

}  // namespace voxelle::settingsui
