#pragma once
// The settings view kit in Qt Widgets. Colours are token names resolved when drawing
// (so a change of appearance repaints them), fonts come from the look the program
// installs (its AppFont faces), symbols from the program's one symbol table (Symbols.h).
// Controls draw a focus ring in primaryToken while they have the keyboard focus.
#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Voxelle/Core/Shell/Appearance.h"
#include "Voxelle/Settings/SettingsKit.h"

class QHBoxLayout;
class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;

namespace voxelle::settingsui {

// The colours and the three text styles of the program.
struct SettingsLook {
    std::function<QColor(ColourToken)> colour;
    std::function<QFont()> label;
    std::function<QFont()> headline;
    std::function<QFont()> display;
};

// Installed by the program (and tests) before any page is made; without it the light
// token colours and the system font are used.
void setSettingsLook(SettingsLook look);
QColor colour(ColourToken token, double opacity = 1.0);
QFont labelFont();
QFont headlineFont();
QFont displayFont();
// The system font at 15 points.
QFont bodyFont(QFont::Weight weight = QFont::Normal);
QString qstr(std::string_view text);

// The symbol drawn in `tint`, `size` logical pixels square, for a device pixel ratio
// (symbols::pixmap).
QPixmap symbolPixmap(std::string_view symbol, int size, const QColor& tint, qreal devicePixelRatio);
// The rounded outline of the keyboard focus.
void paintFocusRing(QPainter& painter, const QRectF& rect, qreal radius);

// A label in a token colour (at an opacity), wrapping when asked.
class TokenLabel : public QLabel {
public:
    TokenLabel(std::string_view text, ColourToken token, const QFont& font, QWidget* parent, double opacity = 1.0,
               bool wrap = false);
    void setToken(ColourToken token, double opacity = 1.0);
    void setTextIfChanged(std::string_view text);

protected:
    // The colour is resolved at each paint, so a change of appearance shows at once.
    void paintEvent(QPaintEvent* event) override;

private:
    void applyColour();
    ColourToken token_;
    double opacity_;
};

// A rounded rectangle behind its children.
class Panel : public QWidget {
public:
    Panel(ColourToken fill, double fillOpacity, qreal radius, QWidget* parent);
    void setFill(ColourToken fill, double opacity);
    void setStroke(std::optional<ColourToken> stroke, double opacity = 1.0);
    // Draws the focus ring while `w` (a child) has the focus.
    void setRingFor(QWidget* w) { ringFor_ = w; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ColourToken fill_;
    double fillOpacity_;
    qreal radius_;
    std::optional<ColourToken> stroke_;
    double strokeOpacity_ = 1.0;
    QWidget* ringFor_ = nullptr;
};

// A symbol image in a token colour, sized by a point size.
class SymbolView : public QWidget {
public:
    SymbolView(std::string_view symbol, int size, ColourToken tint, QWidget* parent, double opacity = 1.0);
    void setSymbol(std::string_view symbol, ColourToken tint, double opacity = 1.0);
    QSize sizeHint() const override { return {size_, size_}; }
    const std::string& symbol() const { return symbol_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    int size_;
    ColourToken tint_;
    double opacity_;
};

// A plain button drawn without a bezel; clicks anywhere in it count.
class KitButton : public QAbstractButton {
public:
    explicit KitButton(QWidget* parent);
    std::function<void()> onClick;

protected:
    void paintEvent(QPaintEvent* event) override;
    virtual void paintFace(QPainter& painter) = 0;
    virtual qreal ringRadius() const { return 8; }
};

// A plain-style button of an optional symbol and a text in one colour.
class PlainButton : public KitButton {
public:
    PlainButton(std::string_view symbol, std::string_view text, ColourToken token, const QFont& font, QWidget* parent);
    QSize sizeHint() const override;

protected:
    void paintFace(QPainter& painter) override;

private:
    std::string symbol_;
    ColourToken token_;
    QFont font_;
};

class SwitchButton : public KitButton {
public:
    explicit SwitchButton(QWidget* parent);
    QSize sizeHint() const override { return {42, 24}; }

protected:
    void paintFace(QPainter& painter) override;
    qreal ringRadius() const override { return 12; }
};

// SettingsToggleRow.
class SettingsToggleRow : public QWidget {
public:
    explicit SettingsToggleRow(QWidget* parent);
    void render(const ToggleRowState& state);
    std::function<void(bool)> onToggle;
    SwitchButton* toggle() const { return switch_; }

private:
    TokenLabel* title_;
    TokenLabel* caption_;
    SwitchButton* switch_;
};

// SettingsSegmented.
class SettingsSegmented : public QWidget {
public:
    explicit SettingsSegmented(QWidget* parent);
    void render(const SegmentedState& state);
    std::function<void(const std::string& value)> onSelect;
    QSize sizeHint() const override;
    const SegmentedState& state() const { return state_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QRectF segmentRect(std::size_t i) const;
    SegmentedState state_;
    // Where the arrow keys are while nothing is selected.
    std::size_t cursor_ = 0;
};

// SettingsField.
class SettingsField : public QWidget {
public:
    SettingsField(bool multiline, QWidget* parent);
    void render(const FieldState& state);
    std::function<void(std::string)> onEdit;
    // Enter in a single-line field.
    std::function<void()> onSubmit;
    QWidget* editor() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyColours();
    TokenLabel* label_;
    Panel* panel_;
    QLineEdit* line_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    ColourToken textToken_ = ColourToken::onSurfaceToken;
    bool rendering_ = false;
};

// A pop-up list of choices, drawn as the kit's fields are: the chosen title in body text
// on surfaceContainerLowest, outlined, with the list's mark at the right; the placeholder
// in onSurfaceVariantToken while nothing is chosen. The list opens as a combo box's does.
class SettingsPicker : public QComboBox {
public:
    explicit SettingsPicker(QWidget* parent);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A button sized to its title in body text: 14 on either side of it, 6 above and below.
class TitledButton : public KitButton {
public:
    TitledButton(std::string_view title, QFont::Weight weight, QWidget* parent);
    QSize sizeHint() const override;
    void setTitle(std::string_view title);

private:
    QFont::Weight weight_;
};

// A bordered button: the title in onSurfaceToken on surfaceContainerLowest inside a rounded
// outline, as the kit's fields and pickers are drawn.
class BorderedButton : public TitledButton {
public:
    BorderedButton(std::string_view title, QWidget* parent) : TitledButton(title, QFont::Normal, parent) {}

protected:
    void paintFace(QPainter& painter) override;
};

// The face of a filled button: its title on the accent, or on a neutral fill while disabled.
void paintFilledFace(QPainter& painter, const QAbstractButton& button, qreal radius);

// A tinted, filled button (bordered-prominent): the title in onPrimaryToken on
// primaryContainerToken, sized to its text.
class ProminentButton : public TitledButton {
public:
    ProminentButton(std::string_view title, QWidget* parent) : TitledButton(title, QFont::DemiBold, parent) {}

protected:
    void paintFace(QPainter& painter) override;
};

// PrimaryActionButton.
class PrimaryActionButton : public KitButton {
public:
    explicit PrimaryActionButton(QWidget* parent);
    void render(const PrimaryButtonState& state);
    QSize sizeHint() const override;

protected:
    void paintFace(QPainter& painter) override;
};

// IconBadge.
class IconBadge : public QWidget {
public:
    IconBadge(std::string_view symbol, ColourToken tint, QWidget* parent);
    void setSymbol(std::string_view symbol, ColourToken tint);
    QSize sizeHint() const override { return {32, 32}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    ColourToken tint_;
};

// SettingsSectionHeader: the title upper-cased; `trailing()` takes a view at the right.
class SettingsSectionHeader : public QWidget {
public:
    SettingsSectionHeader(std::string_view title, QWidget* parent);
    QHBoxLayout* trailing() const { return row_; }

private:
    QHBoxLayout* row_;
};

// SettingsCard: `body()` holds the card's children, 20 apart.
class SettingsCard : public Panel {
public:
    explicit SettingsCard(QWidget* parent);
    QVBoxLayout* body() const { return body_; }

private:
    QVBoxLayout* body_;
};

// A vertical scroller whose content is never cut at the side: it asks for the width its
// content needs at least, so the window holding it grows instead.
class ContentScrollArea : public QScrollArea {
public:
    explicit ContentScrollArea(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
};

// SettingsPage: the scrolling frame with the title and subtitle; `content()` holds the
// page's children, 20 apart.
class SettingsPage : public ContentScrollArea {
public:
    SettingsPage(std::string_view title, std::string_view subtitle, QWidget* parent = nullptr);
    QVBoxLayout* content() const { return content_; }

private:
    QVBoxLayout* content_;
};

// KeyCapView.
class KeyCapView : public QWidget {
public:
    KeyCapView(std::string_view text, QWidget* parent);
    QSize sizeHint() const override;
    const QString& text() const { return text_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
};

// ShortcutChipsView.
class ShortcutChipsView : public Panel {
public:
    ShortcutChipsView(const ShortcutChipsState& state, QWidget* parent);
};

// ComingSoonPill.
class ComingSoonPill : public QWidget {
public:
    explicit ComingSoonPill(QWidget* parent);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// SidebarRow.
class SidebarRow : public QWidget {
public:
    SidebarRow(const SidebarRowState& state, QWidget* parent);
    void render(const SidebarRowState& state);

private:
    SymbolView* symbol_;
    TokenLabel* title_;
    ComingSoonPill* pill_;
};

// SidebarGroupHeader.
class SidebarGroupHeader : public TokenLabel {
public:
    SidebarGroupHeader(std::string_view title, QWidget* parent);
};

// A selectable card (the mode and engine options): a radio symbol beside `body()`,
// outlined while selected; the whole card takes the click.
class OptionCard : public KitButton {
public:
    explicit OptionCard(QWidget* parent);
    void setSelected(bool selected, std::string_view symbol, ColourToken symbolColour);
    QVBoxLayout* body() const { return body_; }
    QSize sizeHint() const override { return QWidget::sizeHint(); }
    QSize minimumSizeHint() const override { return QWidget::minimumSizeHint(); }

protected:
    void paintFace(QPainter& painter) override;

private:
    SymbolView* radio_;
    QVBoxLayout* body_;
    bool selected_ = false;
};

// A sheet over its parent's window: a dialog without the window manager's frame, so with
// nothing to minimise or maximise whatever the desktop (some window managers, openbox
// among them, give a dialog those buttons whatever it asks), drawn on the surface with an
// outline of its own and kept centred over the window as that moves or resizes.
class SheetDialog : public QDialog {
public:
    explicit SheetDialog(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();
};

// Lets what is behind `w` show through its background (its window and base roles clear,
// nothing else of its palette fixed, so that it follows every change of look; a style
// sheet would fix the whole palette of it and its children as it stood when polished).
void clearBackground(QWidget* w);

// Sizes a window of fixed width to the height its layout needs at that width (a window
// does not follow its wrapped texts' height for width by itself).
void fitToHeightForWidth(QWidget* window);

// Makes every label inside `w` let clicks through to `w`.
void passClicksThrough(QWidget* w);

}  // namespace voxelle::settingsui
