/*
 * Qt widgets for the tray panel, the Home and History pages and the main window, each drawing from
 * its model and refreshing on the model's changed signal. Bodies are built inside KeyedBlocks from
 * two lambdas: a key that joins the model values the built widgets show, and a builder that
 * creates those widgets. Fast-changing parts (the level bars, the dictate button and the recent
 * rows) are updated through onRefresh hooks instead. PanelView also sizes and places itself beside
 * the tray icon, and MainWindowView swaps the detail page when the model's route changes. Each
 * view's destructor releases its subscription before its members are destroyed.
 */
#include "Voxelle/Windows/UI/WindowViews.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "Voxelle/Settings/UI/LevelWaveform.h"
#include "Voxelle/Settings/UI/BrandMark.h"
#include "Voxelle/Settings/UI/MenuLook.h"
#include "Voxelle/Settings/UI/ScreenFit.h"
#include "Voxelle/Settings/UI/SettingsPages.h"

namespace voxelle::windowsui {

using settingsui::colour;
using settingsui::qstr;
using settingsui::TokenLabel;
using setupui::Glyph;
using setupui::KeyedBlock;

namespace {

// The margins default to zero instead of the style's, so every gap on these pages comes from the
// numbers passed in.
QHBoxLayout* hrow(QWidget* box, int spacing, QMargins margins = {}) {
    auto* r = new QHBoxLayout(box);
    r->setContentsMargins(margins);
    r->setSpacing(spacing);
    return r;
}

QVBoxLayout* vcol(QWidget* box, int spacing, QMargins margins = {}) {
    auto* c = new QVBoxLayout(box);
    c->setContentsMargins(margins);
    c->setSpacing(spacing);
    return c;
}

// opacity draws the text fainter than its token, for example 0.6 for muted word counts.
TokenLabel* label(std::string_view text, ColourToken token, QWidget* parent, double opacity = 1.0) {
    return new TokenLabel(text, token, settingsui::labelFont(), parent, opacity);
}

// Letter spacing is absolute, in pixels, and the text goes through kitLabel like the badge labels.
TokenLabel* tracked(std::string_view text, ColourToken token, QWidget* parent, double tracking) {
    QFont f = settingsui::labelFont();
    f.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    return new TokenLabel(kitLabel(text), token, f, parent);
}

QColor white(double opacity = 1.0) {
    QColor c(Qt::white);
    c.setAlphaF(opacity);
    return c;
}

// A rounded rectangle (or capsule) in a token behind its children.
class Fill final : public QWidget {
public:
    // A negative radius draws a capsule: the radius becomes half the height, for example 14 for a
    // fill 28 high.
    Fill(ColourToken token, double opacity, qreal radius, QWidget* parent)
        : QWidget(parent), token_(token), opacity_(opacity), radius_(radius) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(colour(token_, opacity_));
        const qreal r = radius_ < 0 ? height() / 2.0 : radius_;
        p.drawRoundedRect(QRectF(rect()), r, r);
    }

private:
    ColourToken token_;
    double opacity_;
    qreal radius_;
};

// A button whose face is its children (laid out inside it).
class ContentButton : public settingsui::KitButton {
public:
    ContentButton(QWidget* parent, ColourToken fill = ColourToken::surface, double fillOpacity = 0, qreal radius = 8)
        : KitButton(parent), fill_(fill), opacity_(fillOpacity), radius_(radius) {}
    // The size hints come from QWidget, so the button is as large as the layout of its children
    // and not the size KitButton would give it.
    QSize sizeHint() const override { return QWidget::sizeHint(); }
    QSize minimumSizeHint() const override { return QWidget::minimumSizeHint(); }

protected:
    void paintFace(QPainter& p) override {
        // A zero fill opacity leaves the face empty, so only the children show.
        if (opacity_ <= 0) return;
        p.setPen(Qt::NoPen);
        p.setBrush(colour(fill_, opacity_));
        const qreal r = radius_ < 0 ? height() / 2.0 : radius_;
        p.drawRoundedRect(QRectF(rect()), r, r);
    }
    // The focus ring follows the face's corner radius, including the capsule case.
    qreal ringRadius() const override { return radius_ < 0 ? height() / 2.0 : radius_; }

private:
    ColourToken fill_;
    double opacity_;
    qreal radius_;
};

// A glyph in a 34 by 34 frame, the whole frame clickable.
class GlyphButton final : public settingsui::KitButton {
public:
    GlyphButton(std::string_view symbol, std::string_view name, QWidget* parent) : KitButton(parent), symbol_(symbol) {
        setFixedSize(34, 34);
        setAccessibleName(qstr(name));
        setToolTip(qstr(name));
    }

protected:
    void paintFace(QPainter& p) override {
        // The 18-pixel glyph at offset 8 sits centred in the 34 frame, since (34 - 18) / 2 = 8. A
        // disabled button draws it at 0.35 opacity.
        p.drawPixmap(8, 8, settingsui::symbolPixmap(symbol_, 18, colour(ColourToken::onSurfaceToken, isEnabled() ? 1.0 : 0.35),
                                           devicePixelRatioF()));
    }

private:
    std::string symbol_;
};

// The brand mark "VXMenuBar" (the tray icon's mark) in white, `height` high.
class BrandMark final : public QWidget {
public:
    BrandMark(int height, QWidget* parent) : QWidget(parent) { setFixedSize(height, height); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const qreal dpr = devicePixelRatioF();
        // The mark is rendered in device pixels (56 for 28 high at ratio 2) and then recoloured:
        // SourceIn keeps each pixel's alpha and replaces its colour with white.
        QImage image = ui::markImage(static_cast<int>(std::lround(height() * dpr)));
        {
            QPainter ip(&image);
            ip.setCompositionMode(QPainter::CompositionMode_SourceIn);
            ip.fillRect(image.rect(), Qt::white);
        }
        // Tagging the image with the ratio makes drawImage place it at its logical size.
        image.setDevicePixelRatio(dpr);
        p.drawImage(QPointF(0, 0), image);
    }
};

// The status badge: a dot and the upper-cased label on a translucent capsule.
class StatusBadge final : public QWidget {
public:
    StatusBadge(const StatusBadgeState& s, QWidget* parent) : QWidget(parent), state_(s) {
        font_ = settingsui::labelFont();
        font_.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
        // The accessible name is the label alone; the dot's colour is not announced.
        setAccessibleName(qstr(s.label));
    }
    QSize sizeHint() const override {
        // The 24 reserves the dot's column (12 inset, 6 dot, 6 gap) and the 12 adds right padding.
        // The height adds 4 above and below the text.
        return {QFontMetrics(font_).horizontalAdvance(qstr(state_.label)) + 24 + 12, QFontMetrics(font_).height() + 8};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The rect is inset by half a pixel so the 1-pixel outline falls on whole pixels.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(white(0.05), 1));
        p.setBrush(colour(ColourToken::surfaceContainerHighest, 0.5));
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        p.setPen(Qt::NoPen);
        // When green is set, it overrides the token with the system green.
        p.setBrush(state_.green ? setupui::kSystemGreen : colour(state_.dot));
        p.drawEllipse(QRectF(12, height() / 2.0 - 3, 6, 6));
        p.setFont(font_);
        p.setPen(colour(ColourToken::onSurfaceVariantToken));
        // The label starts after the 24-pixel dot column and is centred vertically.
        p.drawText(QRect(24, 0, width() - 24, height()), Qt::AlignVCenter | Qt::AlignLeft, qstr(state_.label));
    }

private:
    StatusBadgeState state_;
    QFont font_;
};

// A chip group per shortcut, centred in a row.
QWidget* chipsRow(const std::optional<ShortcutChipsState>& a, const std::optional<ShortcutChipsState>& b, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* r = hrow(box, 12);
    // Stretches on both sides centre the groups. Either group may be absent, and the row is empty
    // when both are.
    r->addStretch(1);
    if (a) r->addWidget(new settingsui::ShortcutChipsView(*a, box));
    if (b) r->addWidget(new settingsui::ShortcutChipsView(*b, box));
    r->addStretch(1);
    return box;
}

std::string chipsKey(const std::optional<ShortcutChipsState>& c) {
    // The leading bar separates consecutive chip keys inside a block key. Caps {Ctrl, Space} give
    // |Ctrl+Space+, and an absent shortcut gives just |.
    std::string k = "|";
    if (c)
        for (const auto& cap : c->caps) k += cap + "+";
    return k;
}

QScrollArea* scrollOver(QWidget* content, QWidget* parent) {
    auto* scroll = new settingsui::ContentScrollArea(parent);
    settingsui::clearBackground(scroll);
    scroll->setWidget(content);
    // Over the page's own backdrop (the scroller fills its content by default).
    content->setAutoFillBackground(false);
    return scroll;
}

// A row of the main window's sidebar, as a button.
class SidebarButton final : public ContentButton {
public:
    // The selected route is a highlighted row (the row itself draws no background).
    SidebarButton(const SidebarRowState& s, QWidget* parent)
        : ContentButton(parent, ColourToken::primaryToken, s.isSelected ? 0.14 : 0.0, 8) {
        // The row is padded 8 by 4 inside the button, whose face draws the selection at 0.14
        // opacity of primaryToken.
        auto* r = hrow(this, 0, {8, 4, 8, 4});
        row_ = new settingsui::SidebarRow(s, this);
        r->addWidget(row_);
        settingsui::passClicksThrough(this);
        // The title doubles as the accessible name of the whole button.
        setAccessibleName(qstr(s.title));
    }

protected:
    void keyPressEvent(QKeyEvent* e) override {
        // Up and Down move focus between focusable widgets: Down to the next, Up to the previous.
        // Every other key goes to the button.
        if (e->key() == Qt::Key_Down || e->key() == Qt::Key_Up) {
            focusNextPrevChild(e->key() == Qt::Key_Down);
            return;
        }
        ContentButton::keyPressEvent(e);
    }

private:
    settingsui::SidebarRow* row_;
};

}  // namespace

// ---- dictate button

DictateButton::DictateButton(QWidget* parent) : KitButton(parent) {
    // The 120 square leaves 12 pixels around the 96 circle at rest, room for the shadow rings and
    // the grown scale.
    setFixedSize(120, 120);
    // The animation runs 300 ms, with OutBack overshooting slightly before it settles.
    animation_.setDuration(300);
    animation_.setEasingCurve(QEasingCurve::OutBack);
    // Each animation step stores the scale and repaints, and paintFace reads scale_.
    QObject::connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        scale_ = v.toDouble();
        update();
    });
    // The button starts in the idle look until a caller renders the real state.
    render(voxelle::dictateButton(DictationState::idle()));
}

void DictateButton::render(const DictateButtonState& s) {
    // Only a flip of the recording flag animates; other changes just repaint. The animation starts
    // from the current scale_, so a flip in mid-animation reverses from where it stands.
    const bool flagChanged = s.recording != state_.recording;
    state_ = s;
    setAccessibleName(qstr(s.accessibilityLabel));
    if (flagChanged) {
        animation_.stop();
        animation_.setStartValue(scale_);
        animation_.setEndValue(s.scale);
        animation_.start();
    }
    update();
}

void DictateButton::paintFace(QPainter& p) {
    p.save();
    p.translate(width() / 2.0, height() / 2.0);
    p.scale(scale_, scale_);
    const QRectF circle(-48, -48, 96, 96);
    // The shadow: rings of primaryToken fading outwards.
    for (int i = static_cast<int>(state_.shadowRadius / 3); i > 0; --i) {
        const qreal grow = i * 1.5;
        p.setPen(Qt::NoPen);
        // Each ring's alpha is shadowOpacity divided by the ring count, times 0.35. Both 0.2 / 4 *
        // 0.35 and 0.5 / 10 * 0.35 give 0.0175, so the overlapping rings darken towards the circle
        // and the two states differ mainly in the halo's reach.
        p.setBrush(colour(ColourToken::primaryToken, state_.shadowOpacity / (state_.shadowRadius / 3) * 0.35));
        p.drawEllipse(circle.adjusted(-grow, -grow, grow, grow));
    }
    // A diagonal gradient from primary at the top left to secondary at the bottom right fills the
    // circle.
    QLinearGradient g(circle.topLeft(), circle.bottomRight());
    g.setColorAt(0, colour(ColourToken::primaryToken));
    g.setColorAt(1, colour(ColourToken::secondaryToken));
    p.setBrush(g);
    p.drawEllipse(circle);
    const qreal dpr = devicePixelRatioF();
    // The 40-pixel symbol is centred on the origin, which the translate put at the button's
    // centre.
    p.drawPixmap(QPointF(-20, -20), settingsui::symbolPixmap(state_.symbol, 40, colour(ColourToken::onPrimaryToken), dpr));
    // restore undoes the translate and scale, so the painter goes back unchanged.
    p.restore();
}

// ---- warning banner

WarningBanner::WarningBanner(const WarningBannerState& s, std::function<void()> action, QWidget* parent)
    : QWidget(parent) {
    auto* r = hrow(this, 12, {12, 12, 12, 12});
    auto* warn = new Glyph("exclamationmark.triangle.fill", 18, this);
    warn->set("exclamationmark.triangle.fill", ColourToken::tertiaryToken);
    r->addWidget(warn);
    // The message takes the stretch, which pushes the action button to the right edge.
    r->addWidget(setupui::body(s.message, ColourToken::onSurfaceToken, this), 1);
    auto* button =
        new settingsui::PlainButton("", s.actionTitle, ColourToken::primaryToken, settingsui::bodyFont(QFont::DemiBold), this);
    // The action is handed to the button; the banner keeps no copy of it.
    button->onClick = std::move(action);
    r->addWidget(button);
}

void WarningBanner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour(ColourToken::tertiaryToken, 0.12));
    p.drawRoundedRect(QRectF(rect()), 8, 8);
}

// ---- recent history

RecentHistoryCard::RecentHistoryCard(std::function<void()> onViewAll, QWidget* parent)
    : QWidget(parent), onViewAll_(std::move(onViewAll)) {
    // The card has 20-pixel padding on all sides and 12 pixels between the header and the rows.
    auto* c = vcol(this, 12, {20, 20, 20, 20});
    auto* header = new QWidget(this);
    auto* hr = hrow(header, 6);
    hr->addWidget(tracked(HistoryTexts::recentTitle, ColourToken::onSurfaceVariantToken, header, 1.5));
    hr->addStretch(1);
    auto* all = new settingsui::PlainButton("", HistoryTexts::viewAll, ColourToken::primaryToken, settingsui::bodyFont(), header);
    // The callback is read at click time, and an empty one makes View All do nothing.
    all->onClick = [this] {
        if (onViewAll_) onViewAll_();
    };
    hr->addWidget(all);
    c->addWidget(header);
    auto* list = new QWidget(this);
    rows_ = vcol(list, 12);
    c->addWidget(list);
    // The card stays hidden until render receives at least one row.
    setVisible(false);
}

void RecentHistoryCard::render(const std::vector<RecentRow>& rows) {
    std::string key;
    // The key joins each row's id, time text and transcript with a separator. An unchanged,
    // non-empty key skips the rebuild, so frequent refreshes cost only building the string.
    for (const auto& r : rows) key += std::to_string(r.id) + r.when + r.text + "\x1f";
    if (key == key_ && !key.empty()) return;
    key_ = key;
    // With no rows the key is empty, so the card hides and its rows are cleared on every call.
    setVisible(!rows.empty());
    while (QLayoutItem* item = rows_->takeAt(0)) {
        // deleteLater defers each old row's deletion to the event loop, while the layout items
        // themselves are deleted at once.
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    for (const auto& r : rows) {
        auto* line = new Fill(ColourToken::surfaceContainerLowest, 0.5, 8, this);
        auto* lr = hrow(line, 12, {12, 12, 12, 12});
        auto* badge = new Fill(ColourToken::surfaceContainer, 1.0, 6, line);
        badge->setFixedSize(32, 32);
        auto* g = new Glyph("text.alignleft", 18, badge);
        g->set("text.alignleft", ColourToken::primaryContainerToken);
        g->move(7, 7);
        lr->addWidget(badge, 0, Qt::AlignTop);
        auto* texts = new QWidget(line);
        auto* tc = vcol(texts, 2);
        QFont caption = settingsui::bodyFont();
        caption.setPointSizeF(11);
        tc->addWidget(new TokenLabel(r.when, ColourToken::onSurfaceVariantToken, caption, texts, 0.6));
        // The minimum width of 40 lets the row shrink, while the elision below fixes the shown
        // text at 260 pixels.
        auto* text = new TokenLabel(r.text, ColourToken::onSurfaceToken, settingsui::bodyFont(), texts);
        text->setMinimumWidth(40);
        // Newlines become spaces and the text is elided at 260 pixels, so each row stays one line.
        text->setText(QFontMetrics(text->font()).elidedText(qstr(r.text).replace('\n', ' '), Qt::ElideRight, 260));
        tc->addWidget(text);
        lr->addWidget(texts, 1);
        rows_->addWidget(line);
    }
}

void RecentHistoryCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), colour(ColourToken::surfaceContainerHigh, 0.4));
}

// ---- panel

PanelView::PanelView(const WindowsServices& services, bool popup, QWidget* parent)
    : QWidget(parent, popup ? Qt::Popup | Qt::FramelessWindowHint : Qt::Window), model_(services) {
    // A popup is a frameless Qt::Popup titled with the brand. Otherwise the panel is an ordinary
    // window with its own title.
    setWindowTitle(qstr(popup ? PanelTexts::brand : PanelTexts::windowTitle));
    menu_ = new QMenu(this);
    // The menu's actions are made once, in the order that model_.menu() gives.
    for (const auto& item : model_.menu()) {
        if (item.dividerBefore) menu_->addSeparator();
        QAction* a = menu_->addAction(qstr(item.title));
        const auto action = item.action;
        QObject::connect(a, &QAction::triggered, this, [this, action] {
            // A popup closes before the choice runs, except for Quit.
            if (action != PanelMenuItem::Action::quit && windowFlags().testFlag(Qt::Popup)) hide();
            model_.choose(action);
        });
    }
    QObject::connect(menu_, &QMenu::aboutToShow, this, [this] {
        ui::styleMenu(menu_);
        // Enabled states are refreshed each time the menu opens, by walking the non-separator
        // actions in step with menu(). This relies on menu() keeping the same items in the same
        // order.
        const auto items = model_.menu();
        int i = 0;
        for (QAction* a : menu_->actions()) {
            if (a->isSeparator()) continue;
            a->setEnabled(items[static_cast<std::size_t>(i++)].enabled);
        }
    });
    // A single column holds the scroll area that wraps the keyed content.
    auto* column = vcol(this, 0);
    content_ = new KeyedBlock(
        [this] {
            // The key covers every model text the built widgets show, with the update banner only
            // while an update is available. The level and the dictate button are left out because
            // onRefresh updates them without a rebuild.
            std::string k = model_.updateAvailable() ? "u" + model_.updateBanner() : "-";
            k += model_.badge().label + model_.dictateLabel() + model_.engineLine() + chipsKey(model_.primaryChips()) +
                 chipsKey(model_.cancelChips());
            for (const auto& w : model_.warnings()) k += w.message;
            const auto f = model_.footer();
            k += "|" + f.prefix.value_or("") + "|" + f.text;
            return k;
        },
        [this](KeyedBlock* block, QVBoxLayout* c) {
            c->setSpacing(0);
            if (model_.updateAvailable()) {
                // The update banner spans the top as a square-cornered primary button. The Install
                // Now capsule inside it is only a label; a click anywhere on the banner runs the
                // check.
                auto* banner = new ContentButton(block, ColourToken::primaryToken, 1.0, 0);
                auto* br = hrow(banner, 12, {20, 12, 20, 12});
                auto* g = new Glyph("arrow.down.circle.fill", 18, banner);
                g->set("arrow.down.circle.fill", ColourToken::onPrimaryToken);
                br->addWidget(g);
                QFont semibold = settingsui::labelFont();
                semibold.setWeight(QFont::DemiBold);
                br->addWidget(new TokenLabel(model_.updateBanner(), ColourToken::onPrimaryToken, semibold, banner));
                br->addStretch(1);
                auto* install = new Fill(ColourToken::onPrimaryToken, 0.2, -1, banner);
                auto* ir = hrow(install, 0, {12, 2, 12, 2});
                ir->addWidget(new TokenLabel(kInstallNow, ColourToken::onPrimaryToken, semibold, install));
                br->addWidget(install);
                banner->setAccessibleName(qstr(model_.updateBanner()));
                banner->onClick = [this] { model_.checkForUpdates(); };
                settingsui::passClicksThrough(banner);
                c->addWidget(banner);
            }
            // The brand strip shows the mark at 28 pixels and white text on primaryContainerToken.
            auto* brand = new setupui::Backdrop(ColourToken::primaryContainerToken, 1.0, block);
            auto* brow = hrow(brand, 12, {20, 12, 20, 12});
            brow->addWidget(new BrandMark(28, brand));
            auto* name = new QLabel(qstr(PanelTexts::brand), brand);
            name->setFont(settingsui::headlineFont());
            // The white palette is reused below for the Open App label.
            QPalette pal = name->palette();
            pal.setColor(QPalette::WindowText, Qt::white);
            name->setPalette(pal);
            brow->addWidget(name);
            brow->addStretch(1);
            c->addWidget(brand);

            auto* toolbar = new QWidget(block);
            auto* tr = hrow(toolbar, 8, {20, 12, 20, 12});
            auto* open = new ContentButton(toolbar, ColourToken::primaryContainerToken, 1.0, -1);
            auto* orow = hrow(open, 6, {14, 8, 14, 8});
            orow->addWidget(new BrandMark(16, open));
            auto* openText = new QLabel(qstr(PanelTexts::openApp), open);
            openText->setFont(settingsui::labelFont());
            openText->setPalette(pal);
            orow->addWidget(openText);
            open->setAccessibleName(qstr(PanelTexts::openApp));
            open->onClick = [this] {
                // A popup is hidden first; a standalone panel window stays open.
                if (windowFlags().testFlag(Qt::Popup)) hide();
                model_.openApp();
            };
            settingsui::passClicksThrough(open);
            tr->addWidget(open);
            tr->addStretch(1);
            if (model_.updateAvailable()) {
                auto* pill = new ContentButton(toolbar, ColourToken::primaryContainerToken, 1.0, -1);
                auto* pr = hrow(pill, 0, {6, 2, 6, 2});
                pr->addWidget(label(PanelTexts::updatePill, ColourToken::onPrimaryToken, pill));
                pill->setAccessibleName(qstr(PanelTexts::updatePill));
                pill->onClick = [this] { model_.checkForUpdates(); };
                settingsui::passClicksThrough(pill);
                tr->addWidget(pill);
            }
            // The gear hides a popup before opening settings, as Open App does.
            auto* gear = new GlyphButton("gearshape", PanelTexts::settings, toolbar);
            gear->onClick = [this] {
                if (windowFlags().testFlag(Qt::Popup)) hide();
                model_.openSettings();
            };
            tr->addWidget(gear);
            auto* more = new GlyphButton("line.3.horizontal", PanelTexts::moreOptions, toolbar);
            // The menu opens just below the button's bottom-left corner.
            more->onClick = [this, more] { menu_->popup(more->mapToGlobal(QPoint(0, more->height()))); };
            tr->addWidget(more);
            c->addWidget(toolbar);
            c->addWidget(new setupui::Divider(block));

            auto* action = new QWidget(block);
            auto* ac = vcol(action, 20, {32, 32, 32, 32});
            // The badge, dictate button, level bars and caption stack centred, 20 pixels apart.
            ac->addWidget(new StatusBadge(model_.badge(), action), 0, Qt::AlignHCenter);
            auto* dictate = new DictateButton(action);
            dictate->render(model_.dictateButton());
            dictate->onClick = [this] { model_.dictate(); };
            ac->addWidget(dictate, 0, Qt::AlignHCenter);
            auto* bars = new ui::LevelWaveform(action);
            bars->setObjectName(QStringLiteral("levelBars"));
            ac->addWidget(bars, 0, Qt::AlignHCenter);
            // The level and the dictate button follow every refresh, even when the key is
            // unchanged.
            block->onRefresh([this, bars, dictate] {
                bars->setLevel(model_.level());
                dictate->render(model_.dictateButton());
            });
            auto* caption = new QWidget(action);
            auto* cc = vcol(caption, 2);
            // The state and engine lines are fixed at build time and change only through the key.
            auto* state = new TokenLabel(model_.dictateLabel(), ColourToken::onSurfaceToken, settingsui::headlineFont(), caption);
            state->setAlignment(Qt::AlignHCenter);
            cc->addWidget(state);
            QFont small = settingsui::bodyFont();
            small.setPointSizeF(11);
            auto* engine = new TokenLabel(model_.engineLine(), ColourToken::onSurfaceVariantToken, small, caption);
            engine->setAlignment(Qt::AlignHCenter);
            cc->addWidget(engine);
            ac->addWidget(caption);
            c->addWidget(action);

            for (const auto& w : model_.warnings()) {
                auto* holder = new QWidget(block);
                auto* hr = hrow(holder, 0, {20, 0, 20, 12});
                const auto kind = w.warning;
                hr->addWidget(new WarningBanner(w, [this, kind] {
                    // Only the actions that open the setup window hide the popup. Stopping the
                    // agent or starting the tap leaves it open.
                    if ((kind == PanelWarning::permissions || kind == PanelWarning::inputAccess) && windowFlags().testFlag(Qt::Popup)) hide();
                    model_.warningAction(kind);
                }, holder));
                c->addWidget(holder);
            }
            // The chips row, with its 20-pixel bottom margin, exists only when a primary shortcut
            // does.
            if (const auto primary = model_.primaryChips()) {
                auto* chips = chipsRow(primary, model_.cancelChips(), block);
                chips->layout()->setContentsMargins(0, 0, 0, 20);
                c->addWidget(chips);
            }
            auto* recent = new RecentHistoryCard(
                [this] {
                    if (windowFlags().testFlag(Qt::Popup)) hide();
                    model_.viewAllHistory();
                },
                block);
            // The recent rows re-render on each refresh; the card itself skips a rebuild when its
            // key is unchanged.
            block->onRefresh([this, recent] { recent->render(model_.recent()); });
            c->addWidget(recent);

            auto* footer = new setupui::Backdrop(ColourToken::surfaceContainerHighest, 0.2, block);
            auto* fr = hrow(footer, 8, {20, 12, 20, 12});
            auto* dot = new setupui::Dot(8, footer);
            // The footer dot is always primaryToken, whatever the footer says.
            dot->setColour([] { return colour(ColourToken::primaryToken); });
            fr->addWidget(dot);
            const auto f = model_.footer();
            // With a prefix, the app name is drawn in the stronger colour after the muted prefix.
            // A lone text uses the muted colour.
            if (f.prefix) {
                fr->addWidget(label(*f.prefix, ColourToken::onSurfaceVariantToken, footer));
                fr->addWidget(label(f.text, ColourToken::onSurfaceToken, footer));
            } else {
                fr->addWidget(label(f.text, ColourToken::onSurfaceVariantToken, footer));
            }
            fr->addStretch(1);
            c->addWidget(footer);
        },
        this);
    // 380 is the starting width; fit may widen it.
    content_->setFixedWidth(380);
    scroll_ = scrollOver(content_, this);
    column->addWidget(scroll_);
    // Rows shown after a rebuild (on the next turn) change the content's height too.
    content_->installEventFilter(this);
    changed_ = model_.changed().connect([this] { refresh(); });
}

PanelView::~PanelView() { changed_ = {}; }

void PanelView::refresh() {
    // A hidden panel is redrawn when it is shown again (the level changes many times a second).
    if (!isVisible()) return;
    content_->refresh();
    refit();
}

void PanelView::refit() {
    const QSize before = size();
    fit();
    // A popup that grew or shrank is placed beside the icon again.
    if (size() != before && windowFlags().testFlag(Qt::Popup)) move(placement(icon_, available_, size()));
}

void PanelView::moveEvent(QMoveEvent* event) {
    // The window's frame is known once the window manager has framed it (it moves the
    // window then): the room on the screen may be less than was guessed.
    if (event->spontaneous() && !windowFlags().testFlag(Qt::Popup)) fit();
    QWidget::moveEvent(event);
}

bool PanelView::eventFilter(QObject* watched, QEvent* event) {
    // Only while visible, so a hidden panel is sized on its next show.
    if (watched == content_ && event->type() == QEvent::LayoutRequest && isVisible()) refit();
    return QWidget::eventFilter(watched, event);
}

void PanelView::showEvent(QShowEvent* event) {
    // The content is refreshed before fit so the size matches what is about to show.
    content_->refresh();
    fit();
    QWidget::showEvent(event);
}

void PanelView::fit() {
    // 380 wide, or wider when a one-line text needs it in the fonts at hand: no text is cut.
    const int width = std::max(380, content_->minimumSizeHint().width());
    if (content_->width() != width || content_->minimumWidth() != width) content_->setFixedWidth(width);
    // As tall as the content, at most the height beside the tray (the popup) or on the
    // screen (the window): a taller content scrolls.
    const int natural = content_->hasHeightForWidth() ? content_->heightForWidth(width) : content_->sizeHint().height();
    // The height is never less than the content's minimum hint.
    const int tall = std::max(natural, content_->minimumSizeHint().height());
    // Only a popup with known available geometry uses the height beside the tray. Otherwise the
    // room is what the screen leaves.
    const bool beside = windowFlags().testFlag(Qt::Popup) && !available_.isEmpty();
    const int room = beside ? available_.height() : settingsui::roomFor(this).height();
    const bool scrolls = tall > room;
    // Worked example: content 900 high with 700 of room scrolls, giving 380 plus the bar's width
    // by 700. Content 500 high gives 380 by 500 with no bar.
    const QSize size(width + (scrolls ? scroll_->verticalScrollBar()->sizeHint().width() : 0), std::min(tall, room));
    // A bar only where the content scrolls (not for a moment while rows come in).
    scroll_->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    // The size is set only when it differs, since fit runs again on every layout request of the
    // content.
    if (minimumSize() != size || maximumSize() != size) setFixedSize(size);
}

void PanelView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), colour(ColourToken::surfaceContainerLow));
}

void PanelView::keyPressEvent(QKeyEvent* e) {
    // Escape hides a popup. In a window it is swallowed and does nothing.
    if (e->key() == Qt::Key_Escape) {
        if (windowFlags().testFlag(Qt::Popup)) hide();
        return;
    }
    QWidget::keyPressEvent(e);
}

QPoint PanelView::placement(const QRect& icon, const QRect& available, const QSize& size) {
    QPoint at;
    if (!icon.isValid() || icon.isEmpty()) {
        // Without an icon, the panel goes to the top-right corner of the available area.
        at = QPoint(available.right() - size.width() + 1, available.top());
    } else {
        // Below the icon when it sits in the top half, else above it; centred on it.
        at.setX(icon.center().x() - size.width() / 2);
        at.setY(icon.center().y() < available.center().y() ? icon.bottom() + 1 : icon.top() - size.height());
    }
    // Worked example: available 1920 by 1040 at the origin, a 24-square icon at (1800, 0) and a
    // 400 by 600 panel. The icon centre x of 1811 gives 1611, and the icon sits in the top half,
    // so y is 24. The clamp then pulls x back to 1920 - 400 = 1520. The max keeps the range valid
    // when the panel is larger than the area, pinning it to the left or top edge.
    at.setX(std::clamp(at.x(), available.left(), std::max(available.left(), available.right() - size.width() + 1)));
    at.setY(std::clamp(at.y(), available.top(), std::max(available.top(), available.bottom() - size.height() + 1)));
    return at;
}

void PanelView::toggle(const QRect& iconGeometry, const QRect& available) {
    // A second toggle while the panel is shown hides it.
    if (isVisible()) {
        hide();
        return;
    }
    // The geometry is stored first so that fit and later refits use this icon and area. The
    // content is refreshed before fitting so the placement uses the final size.
    icon_ = iconGeometry;
    available_ = available;
    content_->refresh();
    fit();
    move(placement(icon_, available_, size()));
    show();
    raise();
    activateWindow();
}

// ---- Home

HomeView::HomeView(const WindowsServices& services, QWidget* parent) : QWidget(parent), model_(services) {
    auto* outer = vcol(this, 0);
    // inner has no parent until scrollOver hands it to the scroll area, which takes ownership of
    // it.
    auto* inner = new QWidget();
    auto* c = vcol(inner, 0, {24, 24, 24, 24});
    content_ = new KeyedBlock(
        [this] {
            // The key holds the status line, the warning message, both chip keys and the fact.
            // Stat values join it only when there are records, matching when the builder shows
            // them; the dictate button is left to onRefresh.
            std::string k = model_.statusLine() + "|" + (model_.warning() ? model_.warning()->message : "") + "|" +
                            chipsKey(model_.dictateChips()) + chipsKey(model_.cancelChips()) + "|" + model_.fact();
            if (model_.hasRecords())
                for (const auto& s : model_.stats()) k += s.value + ",";
            return k;
        },
        [this](KeyedBlock* block, QVBoxLayout* col) {
            col->setSpacing(32);
            auto* greeting = new QWidget(block);
            auto* gc = vcol(greeting, 8);
            gc->addWidget(new TokenLabel(HomeTexts::title, ColourToken::onSurfaceToken, settingsui::displayFont(), greeting));
            gc->addWidget(setupui::body(model_.statusLine(), ColourToken::onSurfaceVariantToken, greeting));
            col->addWidget(greeting);
            // The warning banner appears only when the model has a warning.
            if (const auto w = model_.warning()) col->addWidget(new WarningBanner(*w, [this] { model_.warningAction(); }, block));

            auto* card = new Fill(ColourToken::surfaceContainer, 1.0, 12, block);
            auto* cc = vcol(card, 20, {20, 20, 20, 20});
            cc->addWidget(new TokenLabel(HomeTexts::dictateTitle, ColourToken::onSurfaceToken, settingsui::headlineFont(), card));
            auto* dictate = new DictateButton(card);
            dictate->render(model_.dictateButton());
            dictate->onClick = [this] { model_.dictate(); };
            // The dictate button follows every refresh without a rebuild.
            block->onRefresh([this, dictate] { dictate->render(model_.dictateButton()); });
            cc->addWidget(dictate, 0, Qt::AlignHCenter);
            cc->addWidget(chipsRow(model_.dictateChips(), model_.cancelChips(), card));
            col->addWidget(card);

            // The stats, and further down the recent list, appear only when there are saved
            // records.
            if (model_.hasRecords()) {
                auto* stats = new QWidget(block);
                auto* sr = hrow(stats, 20);
                for (const auto& s : model_.stats()) {
                    auto* sc = new Fill(ColourToken::surfaceContainer, 1.0, 12, stats);
                    auto* scc = vcol(sc, 12, {20, 20, 20, 20});
                    auto* top = new QWidget(sc);
                    auto* tr = hrow(top, 6);
                    // Each stat card shows the tracked label and its glyph on top and the value in
                    // headline font below. The cards share the row's width equally.
                    tr->addWidget(tracked(s.label, ColourToken::onSurfaceVariantToken, top, 1.0));
                    tr->addStretch(1);
                    auto* g = new Glyph(s.systemImage, 16, top);
                    g->set(s.systemImage, ColourToken::onSurfaceVariantToken);
                    tr->addWidget(g);
                    scc->addWidget(top);
                    scc->addWidget(new TokenLabel(s.value, ColourToken::onSurfaceToken, settingsui::headlineFont(), sc));
                    sr->addWidget(sc, 1);
                }
                col->addWidget(stats);
            }
            // The fact card is drawn at 0.6 opacity. Its text comes from the model and is part of
            // the key.
            auto* fact = new Fill(ColourToken::surfaceContainer, 0.6, 12, block);
            auto* fr = hrow(fact, 12, {20, 20, 20, 20});
            auto* bulb = new Glyph("lightbulb", 20, fact);
            bulb->set("lightbulb", ColourToken::primaryToken);
            fr->addWidget(bulb, 0, Qt::AlignTop);
            auto* ft = new QWidget(fact);
            auto* ftc = vcol(ft, 2);
            QFont tracking = settingsui::labelFont();
            tracking.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
            ftc->addWidget(new TokenLabel(HomeTexts::didYouKnow, ColourToken::onSurfaceVariantToken, tracking, ft));
            ftc->addWidget(setupui::body(model_.fact(), ColourToken::onSurfaceToken, ft));
            fr->addWidget(ft, 1);
            col->addWidget(fact);
            if (model_.hasRecords()) {
                auto* recent = new QWidget(block);
                auto* rc = vcol(recent, 12);
                auto* header = new QWidget(recent);
                auto* hr = hrow(header, 6);
                hr->addWidget(new TokenLabel(HomeTexts::recentTitle, ColourToken::onSurfaceToken, settingsui::headlineFont(), header));
                hr->addStretch(1);
                auto* seeAll = new settingsui::PlainButton("", HomeTexts::seeAll, ColourToken::primaryToken, settingsui::bodyFont(), header);
                seeAll->onClick = [this] { model_.seeAll(); };
                hr->addWidget(seeAll);
                rc->addWidget(header);
                // See All and the card's View All both call seeAll.
                auto* card = new RecentHistoryCard([this] { model_.seeAll(); }, recent);
                block->onRefresh([this, card] { card->render(model_.recent()); });
                rc->addWidget(card);
                col->addWidget(recent);
            }
        },
        inner);
    c->addWidget(content_);
    c->addStretch(1);
    outer->addWidget(scrollOver(inner, this));
    // The page is built at once so it has content before its first show.
    content_->refresh();
    // Hidden, it is redrawn when shown again (the coordinator publishes many times a second).
    changed_ = model_.changed().connect([this] {
        if (isVisible()) content_->refresh();
    });
}

void HomeView::showEvent(QShowEvent* event) {
    // Showing refreshes first, since changes made while hidden were skipped.
    content_->refresh();
    QWidget::showEvent(event);
}

HomeView::~HomeView() { changed_ = {}; }

void HomeView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), colour(ColourToken::surface));
}

// ---- History

HistoryView::HistoryView(const WindowsServices& services, QWidget* parent) : QWidget(parent), model_(services) {
    setMinimumSize(520, 480);
    auto* c = vcol(this, 20, {24, 24, 24, 24});
    auto* header = new QWidget(this);
    auto* hc = vcol(header, 4);
    hc->addWidget(new TokenLabel(HistoryTexts::title, ColourToken::onSurfaceToken, settingsui::displayFont(), header));
    hc->addWidget(setupui::body(HistoryTexts::subtitle, ColourToken::onSurfaceVariantToken, header));
    c->addWidget(header);

    auto* searchBox = new settingsui::Panel(ColourToken::surfaceContainerLowest, 1.0, 8, this);
    auto* sr = hrow(searchBox, 8, {12, 12, 12, 12});
    auto* glass = new Glyph("magnifyingglass", 16, searchBox);
    glass->set("magnifyingglass", ColourToken::onSurfaceVariantToken);
    sr->addWidget(glass);
    search_ = new QLineEdit(searchBox);
    search_->setFrame(false);
    search_->setFont(settingsui::bodyFont());
    search_->setPlaceholderText(qstr(HistoryTexts::searchPlaceholder));
    search_->setAccessibleName(qstr(HistoryTexts::searchPlaceholder));
    settingsui::clearBackground(search_);
    // Each keystroke sets the model's search, and the list rebuilds on the model's changed signal.
    QObject::connect(search_, &QLineEdit::textChanged, this,
                     [this](const QString& t) { model_.setSearch(t.toStdString()); });
    sr->addWidget(search_, 1);
    searchBox->setRingFor(search_);
    c->addWidget(searchBox);

    // listHolder, like Home's inner widget, gets its owner from the scroll area.
    auto* listHolder = new QWidget();
    auto* lc = vcol(listHolder, 8);
    list_ = new KeyedBlock(
        [this] {
            // The key is the empty-state text, if any, then each filtered record's id (0 without
            // one), text and raw text with a separator. Dates and word counts are not in it.
            std::string k = model_.emptyText().value_or("");
            for (const auto* r : model_.filtered())
                k += std::to_string(r->id.value_or(0)) + r->text + r->rawText.value_or("") + "\x1f";
            return k;
        },
        [this](KeyedBlock* block, QVBoxLayout* col) {
            col->setSpacing(8);
            if (const auto empty = model_.emptyText()) {
                // The empty state is a 120-pixel gap and a centred, muted text, and nothing else
                // is built.
                col->addSpacing(120);
                auto* e = setupui::body(*empty, ColourToken::onSurfaceVariantToken, block, 0.6);
                e->setAlignment(Qt::AlignHCenter);
                col->addWidget(e);
                return;
            }
            for (const auto& row : model_.rows()) {
                auto* card = new Fill(ColourToken::surfaceContainer, 1.0, 8, block);
                auto* cc = vcol(card, 8, {12, 12, 12, 12});
                auto* top = new QWidget(card);
                auto* tr = hrow(top, 8);
                tr->addWidget(label(row.date, ColourToken::onSurfaceVariantToken, top));
                tr->addWidget(label(row.words, ColourToken::onSurfaceVariantToken, top, 0.6));
                tr->addStretch(1);
                // The id is copied so each button's callback acts on its own record after the
                // loop's row is gone.
                const platform::RowId id = row.id;
                auto* copy = new settingsui::PlainButton("", HistoryTexts::copy, ColourToken::secondaryToken,
                                                         settingsui::labelFont(), top);
                copy->onClick = [this, id] { model_.copy(id); };
                tr->addWidget(copy);
                auto* paste = new settingsui::PlainButton("", HistoryTexts::pasteAgain, ColourToken::primaryToken,
                                                          settingsui::labelFont(), top);
                paste->onClick = [this, id] { model_.pasteAgain(id); };
                tr->addWidget(paste);
                // Delete is icon-only, so its name and help come from the accessible name and the
                // tool tip.
                auto* remove = new settingsui::PlainButton("minus.circle", "", ColourToken::errorToken,
                                                           settingsui::labelFont(), top);
                remove->setAccessibleName(qstr(HistoryTexts::deleteLabel));
                remove->setToolTip(qstr(HistoryTexts::deleteHelp));
                remove->onClick = [this, id] { model_.remove(id); };
                tr->addWidget(remove);
                cc->addWidget(top);
                auto* text = setupui::body(row.text, ColourToken::onSurfaceToken, card);
                // The text is capped at three lines plus 2 pixels, and the heard text below at
                // two.
                text->setMaximumHeight(QFontMetrics(text->font()).lineSpacing() * 3 + 2);
                cc->addWidget(text);
                // The heard text appears only when the row carries one.
                if (row.heard) {
                    auto* heard = new TokenLabel("Heard: " + *row.heard, ColourToken::onSurfaceVariantToken,
                                                 settingsui::labelFont(), card, 1.0, true);
                    heard->setMaximumHeight(QFontMetrics(heard->font()).lineSpacing() * 2 + 2);
                    cc->addWidget(heard);
                }
                col->addWidget(card);
            }
        },
        listHolder);
    lc->addWidget(list_);
    lc->addStretch(1);
    c->addWidget(scrollOver(listHolder, this), 1);

    auto* footer = new QWidget(this);
    auto* fr = hrow(footer, 6);
    // The saved title starts empty and is filled by the first refresh.
    saved_ = tracked("", ColourToken::onSurfaceVariantToken, footer, 1.5);
    fr->addWidget(saved_);
    fr->addStretch(1);
    auto* clear = new settingsui::PlainButton("", HistoryTexts::clearAll, ColourToken::errorToken, settingsui::bodyFont(), footer);
    clear->onClick = [this] { model_.clearAll(); };
    clearAll_ = clear;
    fr->addWidget(clear);
    c->addWidget(footer);
    // One refresh updates the list, the saved-count label and whether Clear All is enabled. It
    // runs once now and again on every model change.
    auto refresh = [this] {
        list_->refresh();
        saved_->setTextIfChanged(kitLabel(model_.savedTitle()));
        clearAll_->setEnabled(model_.clearAllEnabled());
    };
    refresh();
    changed_ = model_.changed().connect(refresh);
}

HistoryView::~HistoryView() { changed_ = {}; }

void HistoryView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), colour(ColourToken::surface));
}

// ---- main window

MainWindowView::MainWindowView(const WindowsServices& services, std::function<SettingsServices()> settings,
                               QWidget* parent)
    : QWidget(parent), services_(services), settings_(std::move(settings)), model_(services) {
    setWindowTitle(qstr(MainWindowTexts::windowTitle));
    setMinimumSize(MainWindowTexts::minimumWidth, MainWindowTexts::minimumHeight);
    // The window opens 120 wider and 80 taller than the minimum: 1020 by 720.
    resize(MainWindowTexts::minimumWidth + 120, MainWindowTexts::minimumHeight + 80);
    auto* split = hrow(this, 0);
    // The sidebar's minimum width is 200; refresh fixes its actual width.
    auto* side = new setupui::Backdrop(ColourToken::surfaceContainerLow, 1.0, this);
    side->setMinimumWidth(MainWindowTexts::sidebarMinimum);
    side_ = side;
    auto* sc = vcol(side, 0);
    sidebar_ = new KeyedBlock(
        [this] {
            // The route's caseNumber is in the key, so a change of route rebuilds the rows and
            // moves the highlight. The update row's title and enabled state also trigger a
            // rebuild.
            std::string k = std::to_string(model_.current().caseNumber()) + model_.updateRow().row.title +
                            (model_.updateRow().enabled ? "e" : "d");
            return k;
        },
        [this](KeyedBlock* block, QVBoxLayout* col) {
            col->setSpacing(20);
            auto* top = new QWidget(block);
            auto* tc = vcol(top, 20, {12, 12, 12, 0});
            auto* dictate = new settingsui::PrimaryActionButton(top);
            dictate->render({std::string(MainWindowTexts::newDictation), true});
            dictate->onClick = [this] { model_.newDictation(); };
            tc->addWidget(dictate);
            auto* list = new QWidget(top);
            auto* lc = vcol(list, 2);
            // One button per main section, in allMainSections order.
            for (MainSection s : allMainSections) {
                auto* b = new SidebarButton(model_.sectionRow(s), list);
                b->onClick = [this, s] { model_.select(s); };
                lc->addWidget(b);
            }
            tc->addWidget(list);
            col->addWidget(top);
            col->addStretch(1);
            auto* footer = new QWidget(block);
            auto* fc = vcol(footer, 8, {12, 0, 12, 12});
            auto* settingsRow = new SidebarButton(model_.settingsRow(), footer);
            settingsRow->onClick = [this] { model_.openSettings(); };
            fc->addWidget(settingsRow);
            auto* report = new SidebarButton(model_.reportRow(), footer);
            report->onClick = [this] { model_.reportProblem(); };
            fc->addWidget(report);
            const auto u = model_.updateRow();
            auto* update = new SidebarButton(u.row, footer);
            // A disabled update row takes no clicks.
            update->setEnabled(u.enabled);
            update->onClick = [this] { model_.checkForUpdates(); };
            fc->addWidget(update);
            auto* version = new TokenLabel(model_.versionLine(), ColourToken::onSurfaceVariantToken,
                                           settingsui::labelFont(), footer, 0.6, true);
            version->setAlignment(Qt::AlignHCenter);
            fc->addSpacing(8);
            fc->addWidget(version);
            col->addWidget(footer);
        },
        side);
    sc->addWidget(sidebar_);
    split->addWidget(side);

    auto* right = new QWidget(this);
    auto* rc = vcol(right, 0);
    auto* toolbar = new QWidget(right);
    auto* tr = hrow(toolbar, 4, {12, 8, 12, 8});
    auto* back = new GlyphButton("chevron.backward", MainWindowTexts::back, toolbar);
    back->onClick = [this] { model_.back(); };
    auto* forward = new GlyphButton("chevron.forward", MainWindowTexts::forward, toolbar);
    forward->onClick = [this] { model_.forward(); };
    back_ = back;
    forward_ = forward;
    tr->addWidget(back);
    tr->addWidget(forward);
    tr->addStretch(1);
    rc->addWidget(toolbar);
    auto* holder = new QWidget(right);
    // Detail pages go into this column, one at a time.
    detailColumn_ = vcol(holder, 0);
    rc->addWidget(holder, 1);
    split->addWidget(right, 1);

    // Alt+Left and Ctrl+[ go back and Alt+Right and Ctrl+] go forward, alongside the toolbar
    // chevrons.
    for (const char* keys : {"Alt+Left", "Ctrl+["}) {
        auto* s = new QShortcut(QKeySequence(QString::fromLatin1(keys)), this);
        QObject::connect(s, &QShortcut::activated, this, [this] { model_.back(); });
    }
    for (const char* keys : {"Alt+Right", "Ctrl+]"}) {
        auto* s = new QShortcut(QKeySequence(QString::fromLatin1(keys)), this);
        QObject::connect(s, &QShortcut::activated, this, [this] { model_.forward(); });
    }
    changed_ = model_.changed().connect([this] { refresh(); });
    // The first refresh builds the sidebar and shows the current route's page.
    refresh();
}

MainWindowView::~MainWindowView() { changed_ = {}; }

void MainWindowView::refresh() {
    sidebar_->refresh();
    // The ideal width, or wider when a row's title needs it in the fonts at hand (the
    // fallback fonts are wider than the program's own): no title is ever cut.
    side_->setFixedWidth(std::max(MainWindowTexts::sidebarIdeal + 24, sidebar_->minimumSizeHint().width()));
    // The chevrons follow the route's history on each refresh.
    back_->setEnabled(model_.canGoBack());
    forward_->setEnabled(model_.canGoForward());
    showRoute();
}

void MainWindowView::showRoute() {
    const DetailRoute route = model_.current();
    // Refreshing on the same route keeps the page and its state, such as History's search text.
    if (shown_ == route) return;
    shown_ = route;
    if (detail_) {
        // The old page may be the one whose click led here: it goes once the click is done.
        detailColumn_->removeWidget(detail_);
        // The old page is hidden and taken out of the layout at once, so the new page takes its
        // place while the deletion waits.
        detail_->hide();
        detail_->deleteLater();
    }
    QWidget* page = nullptr;
    switch (route.kind) {
        case DetailRoute::Kind::home: page = new HomeView(services_, this); break;
        case DetailRoute::Kind::history: page = new HistoryView(services_, this); break;
        case DetailRoute::Kind::settingsIndex: page = new settingsui::SettingsIndexView(*services_.route, this); break;
        case DetailRoute::Kind::settings:
            // Settings services are built for each settings page through settings_, or left empty
            // when none was given.
            page = new settingsui::SettingsPageView(route.section, settings_ ? settings_() : SettingsServices{}, this);
            break;
    }
    detail_ = page;
    detailColumn_->addWidget(page);
    page->show();
}

void MainWindowView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), colour(ColourToken::surface));
}

void MainWindowView::keyPressEvent(QKeyEvent* e) { QWidget::keyPressEvent(e); }

bool MainWindowView::event(QEvent* e) {
    const bool done = QWidget::event(e);
    if (e->type() == QEvent::LayoutRequest && layout()) {
        // Worked example: a layout needing 1100 by 600 raises the minimum to 1100 by 640, which is
        // then capped by the screen's room.
        const QSize need = layout()->totalMinimumSize();
        // Never more than the screen leaves room for: the pages scroll.
        const QSize least = QSize(std::max(MainWindowTexts::minimumWidth, need.width()),
                                  std::max(MainWindowTexts::minimumHeight, need.height()))
                                .boundedTo(settingsui::roomFor(this));
        if (minimumSize() != least) setMinimumSize(least);
    }
    return done;
}

}  // namespace voxelle::windowsui
