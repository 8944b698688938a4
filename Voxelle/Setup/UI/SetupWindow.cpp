/*
 * Lays out the first-run setup window and two dialogs, each a view of a model whose changed()
 * signal drives refresh(). SetupWindow has a header of step dots, a scrolled page for the current
 * step, and a footer. Its refresh() rebuilds the page only when the model's step differs from
 * built_, then runs each updater the build left behind to push the model's values into the
 * widgets. Parts whose shape changes sit in KeyedBlock widgets, each given a key function and a
 * builder. RecoverySheet follows RecoverySheetModel the same way and is created and removed by
 * SetupWindow::refresh() as the model asks; GuidanceDialog is fixed text with an OK button.
 */
#include "Voxelle/Setup/UI/SetupWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "Voxelle/Settings/UI/BrandMark.h"
#include "Voxelle/Settings/UI/ScreenFit.h"
#include "Voxelle/Settings/UI/ShortcutRecorderView.h"

#include <cmath>

namespace voxelle::setupui {

using settingsui::colour;
using settingsui::PlainButton;
using settingsui::qstr;
using settingsui::TokenLabel;

namespace {

// A row layout installed on `box` with no margins; callers add their own padding.
QHBoxLayout* row(QWidget* box, int spacing) {
    auto* r = new QHBoxLayout(box);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(spacing);
    return r;
}

// A card: content padded 20 on a rounded rectangle of radius 12 in `fill`.
settingsui::Panel* card(ColourToken fill, QWidget* parent) {
    // Expands in width so cards line up across the page, while the height follows the content.
    auto* c = new settingsui::Panel(fill, 1.0, 12, parent);
    c->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return c;
}

// Smaller print than body(): the label font.
TokenLabel* label(std::string_view text, ColourToken token, QWidget* parent, double opacity = 1.0) {
    return new TokenLabel(text, token, settingsui::labelFont(), parent, opacity, true);
}

// "checkmark.circle.fill" and a sentence in the system green.
QWidget* greenLine(std::string_view text, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* r = row(box, 6);
    auto* g = new Glyph("checkmark.circle.fill", 18, box);
    g->set("checkmark.circle.fill", kSystemGreen);
    r->addWidget(g);
    auto* l = new QLabel(qstr(text), box);
    l->setFont(settingsui::bodyFont());
    QPalette pal = l->palette();
    // The green is carried by the palette's WindowText, since this plain QLabel has no colour
    // token.
    pal.setColor(QPalette::WindowText, kSystemGreen);
    l->setPalette(pal);
    r->addWidget(l);
    r->addStretch(1);
    return box;
}

// The program's icon, `size` square.
class AppIcon final : public QWidget {
public:
    AppIcon(int size, QWidget* parent) : QWidget(parent) { setFixedSize(size, size); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // Rendered in device pixels and tagged with the ratio so it stays sharp. At 24 wide and a
        // ratio of 2 it asks for a 48-pixel image drawn in 24 logical pixels; at 1.25 it asks for
        // 30.
        const qreal dpr = devicePixelRatioF();
        QImage image = ui::programIconImage(static_cast<int>(std::lround(width() * dpr)));
        image.setDevicePixelRatio(dpr);
        p.drawImage(QPointF(0, 0), image);
    }
};

// The try-it field: its text goes to the model as it changes.
class TryField final : public QPlainTextEdit {
public:
    explicit TryField(QWidget* parent) : QPlainTextEdit(parent) {
        setFont(settingsui::bodyFont());
        setFrameShape(QFrame::NoFrame);
        setPlaceholderText(qstr(SetupTexts::tryPlaceholder));
        // Tab leaves the field instead of typing a tab, so the window's Tab order carries on.
        setTabChangesFocus(true);
        setAccessibleName(qstr(SetupTexts::tryPlaceholder));
        // Between three and six lines tall, plus 8. With a line spacing of 17 that is 59 to 110
        // pixels.
        const int line = QFontMetrics(font()).lineSpacing();
        setMinimumHeight(line * 3 + 8);
        setMaximumHeight(line * 6 + 8);
        settingsui::clearBackground(this);
    }
    std::function<void(bool)> onFocus;

protected:
    // Reported after the base class has handled the change, so the model's record follows the
    // field.
    void focusInEvent(QFocusEvent* e) override {
        QPlainTextEdit::focusInEvent(e);
        if (onFocus) onFocus(true);
    }
    void focusOutEvent(QFocusEvent* e) override {
        QPlainTextEdit::focusOutEvent(e);
        if (onFocus) onFocus(false);
    }
};

}  // namespace

// ---- guidance dialog

GuidanceDialog::GuidanceDialog(std::string_view title, std::string_view text, QWidget* parent) : QDialog(parent) {
    // Named by what it is about, in the window list as on its heading.
    setWindowTitle(qstr(title));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 24);
    column->setSpacing(16);
    column->addWidget(new TokenLabel(title, ColourToken::onSurfaceToken, settingsui::headlineFont(), this, 1.0, true));
    column->addWidget(proseWithCommands(text, ColourToken::onSurfaceVariantToken, this));
    auto* buttons = new QWidget(this);
    auto* r = row(buttons, 12);
    r->addStretch(1);
    auto* ok = new ProminentButton("OK", buttons);
    ok->onClick = [this] { accept(); };
    r->addWidget(ok);
    ok_ = ok;
    column->addWidget(buttons);
}

void GuidanceDialog::keyPressEvent(QKeyEvent* event) {
    // Enter presses "OK"; Escape closes, as in any dialog.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void GuidanceDialog::showEvent(QShowEvent* event) {
    // Wide enough for the commands on one line.
    fitToCommands(this, 520);
    QDialog::showEvent(event);
}

void GuidanceDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), colour(ColourToken::surface));
}

// ---- recovery sheet

RecoverySheet::RecoverySheet(PermissionsService& permissions, RecoverySheetModel::Actions actions, QWidget* parent)
    : QDialog(parent), model_(permissions, std::move(actions)) {
    setWindowTitle(qstr(InputMonitoringRecovery::title));
    // The sheet scrolls where the screen is lower than its content.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new settingsui::ContentScrollArea(this);
    settingsui::clearBackground(scroll_);
    outer->addWidget(scroll_);
    // The page has no parent until setWidget() below hands it to the scroll area.
    auto* page = new QWidget();
    page->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(20);
    column->addWidget(new TokenLabel(InputMonitoringRecovery::title, ColourToken::onSurfaceToken,
                                     settingsui::headlineFont(), page, 1.0, true));
    column->addWidget(body(InputMonitoringRecovery::body, ColourToken::onSurfaceVariantToken, page));
    auto* steps = card(ColourToken::surfaceContainer, page);
    auto* list = new QVBoxLayout(steps);
    list->setContentsMargins(20, 20, 20, 20);
    list->setSpacing(12);
    // Steps are numbered from 1, in the order InputMonitoringRecovery::steps lists them.
    int n = 1;
    for (auto sentence : InputMonitoringRecovery::steps) {
        auto* line = new QWidget(steps);
        auto* r = row(line, 12);
        r->setAlignment(Qt::AlignTop);
        auto* number = new Dot(20, line);
        number->setColour([] { return colour(ColourToken::primaryContainerToken); });
        QFont f = settingsui::labelFont();
        f.setWeight(QFont::DemiBold);
        // The digit is a child of the dot and covers all of its 20 by 20, rather than sitting in a
        // layout, so it is centred on it.
        auto* digit = new TokenLabel(std::to_string(n++), ColourToken::onPrimaryToken, f, number);
        digit->setAlignment(Qt::AlignCenter);
        digit->setGeometry(0, 0, 20, 20);
        // Aligned to the top, so the number stays beside the first line of a step that wraps.
        r->addWidget(number, 0, Qt::AlignTop);
        r->addWidget(proseWithCommands(sentence, ColourToken::onSurfaceToken, line), 1);
        list->addWidget(line);
    }
    column->addWidget(steps);
    auto* buttons = new QWidget(page);
    auto* br = row(buttons, 12);
    auto* open = new ProminentButton(InputMonitoringRecovery::openSettings, buttons);
    open->onClick = [this] { model_.openInputMonitoringSettings(); };
    auto* reopen = new BorderedButton(InputMonitoringRecovery::quitAndReopen, buttons);
    reopen->onClick = [this] { model_.quitAndReopen(); };
    auto* close = new PlainButton("", InputMonitoringRecovery::close, ColourToken::onSurfaceVariantToken,
                                  settingsui::bodyFont(), buttons);
    close->onClick = [this] { model_.close(); };
    br->addWidget(open);
    br->addWidget(reopen);
    br->addStretch(1);
    br->addWidget(close);
    column->addWidget(buttons);
    column->addWidget(new Divider(page));
    disclosure_ = new PlainButton("", InputMonitoringRecovery::stillNotWorking, ColourToken::onSurfaceToken,
                                  settingsui::bodyFont(), page);
    // The disclosure only flips the model's flag; refresh() decides what shows.
    disclosure_->onClick = [this] { model_.setShowingLastResort(!model_.showingLastResort()); };
    column->addWidget(disclosure_, 0, Qt::AlignLeft);
    lastResort_ = new QWidget(page);
    auto* lr = new QVBoxLayout(lastResort_);
    lr->setContentsMargins(0, 8, 0, 0);
    lr->setSpacing(12);
    lr->addWidget(label(InputMonitoringRecovery::lastResort, ColourToken::onSurfaceVariantToken, lastResort_));
    auto* reset = new BorderedButton(InputMonitoringRecovery::resetAndReopen, lastResort_);
    reset->onClick = [this] { model_.resetAndReopen(); };
    reset_ = reset;
    lr->addWidget(reset, 0, Qt::AlignLeft);
    column->addWidget(lastResort_);
    scroll_->setWidget(page);
    // Tab runs across the three buttons, then to the disclosure, then to the reset button inside
    // the last-resort part.
    setTabOrder(open, reopen);
    setTabOrder(reopen, close);
    setTabOrder(close, disclosure_);
    setTabOrder(disclosure_, reset);
    // The closing refresh() starts the sheet in the model's current state, before any change
    // arrives.
    changed_ = model_.changed().connect([this] { refresh(); });
    refresh();
}

// Brings the sheet in line with the model. The deferred scroll is asked for only on the change
// from closed to open, and only while the sheet shows: a sheet that is closed or not shown has
// nothing to scroll to.
void RecoverySheet::refresh() {
    // What the disclosure opens is brought into view: on a low screen it opens below the
    // sheet's fold (once laid out, on the next turn).
    if (model_.showingLastResort() && lastResort_->isHidden() && isVisible())
        QTimer::singleShot(0, this, [this] { scroll_->ensureWidgetVisible(lastResort_, 0, 24); });
    lastResort_->setVisible(model_.showingLastResort());
    // The marker before the words shows whether the part is open. The accessible name below is the
    // words alone, without the marker.
    disclosure_->setText((model_.showingLastResort() ? QStringLiteral("\u25BE ") : QStringLiteral("\u25B8 ")) +
                         qstr(InputMonitoringRecovery::stillNotWorking));
    disclosure_->setAccessibleName(qstr(InputMonitoringRecovery::stillNotWorking));
    // The text's width changes with the marker, so the layout is asked for a new size.
    disclosure_->updateGeometry();
    fit();
}

void RecoverySheet::fit() {
    // Fitted once to lay the content out, then again as wide as its commands need.
    settingsui::fitScrolledWindow(this, scroll_, 520);
    QWidget* content = scroll_->widget();
    // The content is made at least 520 wide, or wider if its minimum size asks for more: a hint of
    // 480 gives 520, and one of 600 gives 600.
    content->resize(std::max(520, content->minimumSizeHint().width()), content->height());
    // The scroll bar's width is allowed for, so the content keeps its width when the bar appears.
    const int bar = scroll_->verticalScrollBar()->sizeHint().width();
    settingsui::fitScrolledWindow(this, scroll_, widthForCommands(this, content, 520, bar));
}

void RecoverySheet::showEvent(QShowEvent* event) {
    fit();
    QDialog::showEvent(event);
}

void RecoverySheet::keyPressEvent(QKeyEvent* event) {
    // Escape goes to the model's close action instead of QDialog's reject, so both ways of closing
    // take the same path.
    if (event->key() == Qt::Key_Escape) {
        model_.close();
        return;
    }
    QDialog::keyPressEvent(event);
}

void RecoverySheet::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), colour(ColourToken::surface));
}

// ---- setup window

SetupWindow::SetupWindow(std::unique_ptr<SetupModel> model, Hooks hooks, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), hooks_(std::move(hooks)) {
    setWindowTitle(qstr(SetupTexts::windowTitle));
    // Fixed at 560 by 640; showEvent() may lower the height to fit the screen.
    setFixedSize(560, 640);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new Backdrop(ColourToken::surface, 0.4, this);
    auto* hr = row(header, 12);
    hr->setContentsMargins(20, 12, 20, 12);
    hr->addWidget(new AppIcon(24, header));
    hr->addWidget(new TokenLabel(SetupTexts::brand, ColourToken::primaryToken, settingsui::labelFont(), header));
    hr->addStretch(1);
    auto* dots = new QWidget(header);
    auto* dr = row(dots, 6);
    // One dot per wizard step; refresh() colours them from the model's header.
    for (std::size_t i = 0; i < allWizardSteps.size(); ++i) {
        auto* d = new Dot(7, dots);
        dots_.push_back(d);
        dr->addWidget(d);
    }
    hr->addWidget(dots);
    // Empty until the first refresh() fills it.
    counter_ = new TokenLabel("", ColourToken::onSurfaceVariantToken, settingsui::labelFont(), header);
    hr->addWidget(counter_);
    column->addWidget(header);
    column->addWidget(new Divider(this));

    scroll_ = new settingsui::ContentScrollArea(this);
    settingsui::clearBackground(scroll_);
    column->addWidget(scroll_, 1);
    column->addWidget(new Divider(this));

    auto* footer = new QWidget(this);
    auto* fr = row(footer, 6);
    fr->setContentsMargins(20, 20, 20, 20);
    back_ = new PlainButton("", SetupTexts::back, ColourToken::onSurfaceVariantToken, settingsui::bodyFont(), footer);
    back_->onClick = [this] { model_->back(); };
    skip_ = new PlainButton("", SetupTexts::skip, ColourToken::onSurfaceVariantToken, settingsui::bodyFont(), footer);
    // Skip and the primary button both advance; the footer state decides which of them shows and
    // what the primary says.
    skip_->onClick = [this] { model_->advance(); };
    primary_ = new settingsui::PrimaryActionButton(footer);
    primary_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    primary_->onClick = [this] { model_->advance(); };
    fr->addWidget(back_);
    fr->addStretch(1);
    fr->addWidget(skip_);
    fr->addSpacing(12);
    fr->addWidget(primary_);
    column->addWidget(footer);
    setTabOrder(back_, skip_);
    setTabOrder(skip_, primary_);

    // This first refresh() builds the first step's page; after that it runs on each change the
    // model reports.
    changed_ = model_->changed().connect([this] { refresh(); });
    refresh();
}

SetupWindow::~SetupWindow() {
    changed_ = {};
    // sheet_ is a QPointer, which is null once the sheet is gone, so only a live sheet is deleted.
    // The sheet is built on the model's permissions.
    if (sheet_) delete sheet_.data();
    // The steps' widgets call the model (the try-it field as it loses the focus): they go
    // while it still exists.
    updaters_.clear();
    // model_ is a member, so it is destroyed after this body but before ~QWidget deletes the
    // children. The page is therefore deleted here, while the model still exists.
    delete scroll_->takeWidget();
}

void SetupWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), colour(ColourToken::surface));
}

void SetupWindow::keyPressEvent(QKeyEvent* event) {
    // Enter clicks the primary button only while it is enabled; otherwise the key goes on as
    // usual.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && primary_->isEnabled()) {
        primary_->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SetupWindow::showEvent(QShowEvent* event) {
    // 640 high, or lower where the screen is: the steps scroll.
    setFixedHeight(std::min(640, settingsui::roomFor(this).height()));
    // For example, with 600 pixels of room the window is 600 high and the page scrolls; with 900
    // it stays at 640.
    QWidget::showEvent(event);
}

void SetupWindow::closeEvent(QCloseEvent* event) {
    // The model is told that the window has gone, whether the user or the program closed it.
    model_->disappeared();
    QWidget::closeEvent(event);
}

void SetupWindow::refresh() {
    const auto h = model_->header();
    // Each dot's token is captured by value, so the colour lambda still works after `h` is gone.
    for (std::size_t i = 0; i < dots_.size(); ++i) {
        const ColourToken t = h.dots[i];
        dots_[i]->setColour([t] { return colour(t); });
    }
    counter_->setTextIfChanged(h.counter);
    const auto f = model_->footer();
    back_->setVisible(f.showBack);
    skip_->setVisible(f.showSkip);
    primary_->render(f.primary);
    primary_->updateGeometry();
    // The page is rebuilt only when the step changes; otherwise its widgets stay, and only the
    // updaters below run.
    if (built_ != model_->step()) buildStep();
    // The updaters run after any rebuild, so a new page shows the model's values at once.
    for (const auto& u : updaters_) u();

    if (model_->showingRecoverySheet() && !sheet_) {
        // A copy of the window's hooks, with onDismiss set here so that dismissing the sheet also
        // tells the setup model.
        auto actions = hooks_.sheet;
        actions.onDismiss = [this] { model_->dismissRecoverySheet(); };
        sheet_ = new RecoverySheet(model_->permissions(), std::move(actions), this);
        // Window-modal: it blocks this window only.
        sheet_->setWindowModality(Qt::WindowModal);
        sheet_->show();
    } else if (!model_->showingRecoverySheet() && sheet_) {
        // Hidden at once, then deleted on a later turn of the event loop, so any handler of the
        // sheet still running can return first. sheet_ is cleared so that a later request builds a
        // fresh sheet.
        sheet_->hide();
        sheet_->deleteLater();
        sheet_ = nullptr;
    }
}

void SetupWindow::buildStep() {
    // The updaters capture the old page's widgets, so they go before the page does.
    updaters_.clear();
    // The try field belongs to the old page; only buildTryIt() sets it again.
    tryField_ = nullptr;
    built_ = model_->step();
    content_ = new QWidget();
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(20);
    switch (model_->step()) {
        case WizardStep::welcome: buildWelcome(column, content_); break;
        case WizardStep::appearance: buildAppearance(column, content_); break;
        case WizardStep::permissions: buildPermissions(column, content_); break;
        case WizardStep::model: buildModel(column, content_); break;
        case WizardStep::shortcut: buildShortcut(column, content_); break;
        case WizardStep::tryIt: buildTryIt(column, content_); break;
        case WizardStep::done: buildDone(column, content_); break;
    }
    // The stretch keeps short steps at the top of the page.
    column->addStretch(1);
    // The old page is deleted later rather than at once, in case a handler inside it led here.
    if (QWidget* old = scroll_->takeWidget()) old->deleteLater();
    scroll_->setWidget(content_);
}

QWidget* SetupWindow::stepTitle(std::string_view text, QWidget* parent) {
    return new TokenLabel(text, ColourToken::onSurfaceToken, settingsui::displayFont(), parent, 1.0, true);
}

void SetupWindow::buildWelcome(QVBoxLayout* column, QWidget* parent) {
    // The welcome page: the icon, then the centred title and text, pushed down by 32.
    column->addSpacing(32);
    column->addWidget(new AppIcon(72, parent), 0, Qt::AlignHCenter);
    auto* title = stepTitle(SetupTexts::welcomeTitle, parent);
    static_cast<QLabel*>(title)->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    auto* text = body(SetupTexts::welcomeBody, ColourToken::onSurfaceVariantToken, parent);
    text->setAlignment(Qt::AlignHCenter);
    column->addWidget(text);
}

void SetupWindow::buildAppearance(QVBoxLayout* column, QWidget* parent) {
    column->addWidget(stepTitle(SetupTexts::appearanceTitle, parent));
    column->addWidget(body(SetupTexts::appearanceBody, ColourToken::onSurfaceVariantToken, parent));
    auto* picker = new settingsui::SettingsSegmented(parent);
    // The picker reports a choice to the model; what it shows comes only from the updater below,
    // through model_->appearance().
    picker->onSelect = [this](const std::string& value) { model_->chooseAppearance(value); };
    column->addWidget(picker);
    updaters_.push_back([this, picker] { picker->render(model_->appearance()); });
}

void SetupWindow::buildPermissions(QVBoxLayout* column, QWidget* parent) {
    column->addWidget(stepTitle(SetupTexts::permissionsTitle, parent));
    auto* translocation = new KeyedBlock(
        [this] {
            // The key joins whether the card shows with its error, so a change in either gives a
            // different key.
            const auto t = model_->translocation();
            return std::string(t.shown ? "1" : "0") + t.error.value_or("\x01");
        },
        [this](KeyedBlock* block, QVBoxLayout* into) {
            const auto t = model_->translocation();
            // Nothing is built while the card is not shown.
            if (!t.shown) return;
            auto* c = card(ColourToken::surfaceContainerHigh, block);
            auto* r = row(c, 12);
            r->setContentsMargins(20, 20, 20, 20);
            auto* warn = new Glyph("exclamationmark.triangle.fill", 20, c);
            warn->set("exclamationmark.triangle.fill", ColourToken::tertiaryToken);
            r->addWidget(warn, 0, Qt::AlignTop);
            auto* stack = new QWidget(c);
            auto* sc = new QVBoxLayout(stack);
            sc->setContentsMargins(0, 0, 0, 0);
            sc->setSpacing(4);
            sc->addWidget(new TokenLabel(SetupTexts::translocationTitle, ColourToken::onSurfaceToken,
                                         settingsui::bodyFont(QFont::DemiBold), stack));
            sc->addWidget(label(SetupTexts::translocationBody, ColourToken::onSurfaceVariantToken, stack));
            auto* move = new ProminentButton(SetupTexts::moveButton, stack);
            move->onClick = [this] { model_->moveToApplications(); };
            sc->addWidget(move, 0, Qt::AlignLeft);
            // An error adds its text, a button that opens the Applications folder, and the
            // dragYourself text.
            if (t.error) {
                sc->addWidget(label(*t.error, ColourToken::tertiaryToken, stack));
                auto* open = new BorderedButton(SetupTexts::openApplications, stack);
                open->onClick = [this] { model_->openApplicationsFolder(); };
                sc->addWidget(open, 0, Qt::AlignLeft);
                sc->addWidget(label(SetupTexts::dragYourself, ColourToken::onSurfaceVariantToken, stack));
            }
            r->addWidget(stack, 1);
            into->addWidget(c);
        },
        parent);
    column->addWidget(translocation);
    updaters_.push_back([translocation] { translocation->refresh(); });
    column->addWidget(body(SetupTexts::permissionsBody, ColourToken::onSurfaceVariantToken, parent));
    // One block per permission kind. Each block reads its row from model_->permissionRows() by
    // index i every time it is asked.
    for (std::size_t i = 0; i < allPermissionKinds.size(); ++i) {
        auto* rowBlock = new KeyedBlock(
            [this, i] {
                const auto r = model_->permissionRows()[i];
                // The key holds the status symbol, the action title and whether there is guidance;
                // the row's other fields are not part of it.
                return r.statusSymbol + r.actionTitle + (r.guidance ? "g" : "");
            },
            [this, i](KeyedBlock* block, QVBoxLayout* into) {
                const auto r = model_->permissionRows()[i];
                auto* c = card(ColourToken::surfaceContainer, block);
                auto* line = row(c, 12);
                line->setContentsMargins(20, 20, 20, 20);
                auto* status = new Glyph(r.statusSymbol, 22, c);
                // Granted rows show their symbol in the system green, others in the muted text
                // colour.
                if (r.granted)
                    status->set(r.statusSymbol, kSystemGreen);
                else
                    status->set(r.statusSymbol, ColourToken::onSurfaceVariantToken);
                // Screen readers get the status in words, through statusLabel.
                status->setAccessibleName(qstr(r.statusLabel));
                line->addWidget(status, 0, Qt::AlignTop);
                auto* texts = new QWidget(c);
                auto* tc = new QVBoxLayout(texts);
                tc->setContentsMargins(0, 0, 0, 0);
                tc->setSpacing(2);
                tc->addWidget(new TokenLabel(r.name, ColourToken::onSurfaceToken, settingsui::bodyFont(QFont::DemiBold), texts));
                // Shown as keepWordsWhole() returns it; the accessible name is the description as
                // written.
                auto* description = label(keepWordsWhole(r.description), ColourToken::onSurfaceVariantToken, texts);
                description->setAccessibleName(qstr(r.description));
                tc->addWidget(description);
                if (r.guidance)
                    tc->addWidget(proseWithCommands(*r.guidance, ColourToken::tertiaryToken, texts, settingsui::labelFont()));
                line->addWidget(texts, 1);
                // Copied so that the grant click keeps the kind, not the whole row.
                const PermissionKind kind = r.kind;
                if (r.action == PermissionRowState::Action::showMeHow) {
                    // Under the sentence that leads to it: beside the texts, the wide button
                    // would take their room and squeeze them into a narrow column.
                    auto* how = new ProminentButton(r.actionTitle, texts);
                    how->onClick = [this] { model_->showMeHow(); };
                    tc->addSpacing(10);
                    tc->addWidget(how, 0, Qt::AlignLeft);
                } else if (r.action == PermissionRowState::Action::grant) {
                    auto* grant = new BorderedButton(r.actionTitle, c);
                    // The action title then the name, so screen readers can tell each row's button
                    // apart.
                    grant->setAccessibleName(qstr(r.actionTitle + " " + r.name));
                    grant->onClick = [this, kind] { model_->grant(kind); };
                    line->addWidget(grant, 0, Qt::AlignTop);
                }
                into->addWidget(c);
            },
            parent);
        column->addWidget(rowBlock);
        updaters_.push_back([rowBlock] { rowBlock->refresh(); });
    }
}

void SetupWindow::buildModel(QVBoxLayout* column, QWidget* parent) {
    column->addWidget(stepTitle(SetupTexts::modelTitle, parent));
    column->addWidget(body(SetupTexts::modelBody, ColourToken::onSurfaceVariantToken, parent));
    auto* status = new KeyedBlock(
        [this] {
            // The key is the status kind's number plus its sentence. Progress values are not part
            // of it and are left to the onRefresh() callbacks below.
            const auto m = model_->modelStatus();
            return std::to_string(static_cast<int>(m.kind)) + m.sentence;
        },
        [this](KeyedBlock* block, QVBoxLayout* into) {
            const auto m = model_->modelStatus();
            using K = ModelStatusState::Kind;
            // A ready model shows only the green line.
            if (m.kind == K::ready) {
                into->addWidget(greenLine(SetupTexts::modelReady, block));
                return;
            }
            if (m.kind == K::indeterminate || m.kind == K::progress || m.kind == K::stalled) {
                auto* bar = new QProgressBar(block);
                bar->setTextVisible(false);
                // A range of 0 to 0 makes QProgressBar a busy indicator; the other kinds count in
                // thousandths.
                bar->setRange(0, m.kind == K::indeterminate ? 0 : 1000);
                bar->setAccessibleName(QStringLiteral("Download progress"));
                into->addWidget(bar);
                if (m.kind != K::indeterminate) {
                    block->onRefresh([this, bar] {
                        // The fraction in thousandths: 0.4237 becomes 423.
                        bar->setValue(static_cast<int>(model_->modelStatus().fraction * 1000));
                    });
                }
                // Only a running download gets the percent and speed line; a stalled one shows the
                // bar alone.
                if (m.kind == K::progress) {
                    auto* line = new QWidget(block);
                    auto* r = row(line, 12);
                    auto* percent = new TokenLabel("", ColourToken::onSurfaceVariantToken, settingsui::labelFont(), line);
                    auto* speed = new TokenLabel("", ColourToken::onSurfaceVariantToken, settingsui::labelFont(), line, 0.8);
                    r->addWidget(percent);
                    r->addWidget(speed);
                    r->addStretch(1);
                    into->addWidget(line);
                    block->onRefresh([this, percent, speed] {
                        const auto now = model_->modelStatus();
                        percent->setTextIfChanged(now.percent);
                        // When no speed is known, the label shows an empty text.
                        speed->setTextIfChanged(now.speed.value_or(""));
                    });
                }
            }
            // The sentence, the hint and the button are each added only when the status has them.
            if (!m.sentence.empty()) into->addWidget(body(m.sentence, ColourToken::tertiaryToken, block));
            if (!m.hint.empty()) into->addWidget(label(m.hint, ColourToken::onSurfaceVariantToken, block));
            if (m.buttonTitle) {
                auto* button = new ProminentButton(*m.buttonTitle, block);
                // The button starts the download, whatever its title.
                button->onClick = [this] { model_->startDownload(); };
                into->addWidget(button, 0, Qt::AlignLeft);
            }
        },
        parent);
    column->addWidget(status);
    updaters_.push_back([status] { status->refresh(); });
}

void SetupWindow::buildShortcut(QVBoxLayout* column, QWidget* parent) {
    column->addWidget(stepTitle(SetupTexts::shortcutTitle, parent));
    column->addWidget(body(SetupTexts::shortcutBody, ColourToken::onSurfaceVariantToken, parent));
    // Joins the chips' caps, each followed by "+": caps Ctrl and Space give "Ctrl+Space+", and no
    // chips give an empty text.
    auto chipsKey = [](const std::optional<ShortcutChipsState>& c) {
        std::string k;
        if (c)
            for (const auto& cap : c->caps) k += cap + "+";
        return k;
    };
    // The keyboard card comes first, then the mouse card; `mouse` picks which card state and which
    // model calls each one uses.
    for (bool mouse : {false, true}) {
        auto* block = new KeyedBlock(
            [this, mouse, chipsKey] {
                const auto c = mouse ? model_->mouseCard() : model_->keyboardCard();
                // The key is r or - for recording, e or d for the button's state, then the chips
                // and the button's title.
                return std::string(c.recording ? "r" : "-") + (c.buttonEnabled ? "e" : "d") + chipsKey(c.chips) +
                       c.buttonTitle;
            },
            [this, mouse](KeyedBlock* blockWidget, QVBoxLayout* into) {
                const auto c = mouse ? model_->mouseCard() : model_->keyboardCard();
                auto* panel = card(ColourToken::surfaceContainer, blockWidget);
                auto* r = row(panel, 20);
                r->setContentsMargins(20, 20, 20, 20);
                if (c.recording) {
                    // Returns whatever the model's capture call returns for the shortcut.
                    auto onCapture = [this, mouse](const Shortcut& s) {
                        return mouse ? model_->captureMouse(s) : model_->captureKeyboard(s);
                    };
                    auto* recorder = new settingsui::ShortcutRecorderView(
                        onCapture, [this] { model_->finishRecording(); },
                        mouse ? CaptureMode::mouseOnly : CaptureMode::keyboardOnly, hooks_.recorderCapture, panel);
                    r->addWidget(recorder, 1);
                    into->addWidget(panel);
                    // The recorder keeps one size while it is open; once laid out, the step
                    // scrolls so that the whole of it shows, its Cancel included.
                    QTimer::singleShot(0, panel, [this, panel] {
                        // The layouts the new card asked for (its own, then the scrolled
                        // page's) settle first: the scrolled range follows them.
                        for (int pass = 0; pass < 3; ++pass)
                            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                        // The panel is the timer's context, so this never runs once the panel is
                        // gone.
                        scroll_->ensureWidgetVisible(panel, 0, 0);
                    });
                    // While recording, the card shows the recorder alone: no chips and no record
                    // button.
                    return;
                }
                if (!mouse) {
                    // The keyboard card shows chips when there is a shortcut, else the card's
                    // text, with the button on the same row after the stretch.
                    if (c.chips)
                        r->addWidget(new settingsui::ShortcutChipsView(*c.chips, panel));
                    else
                        r->addWidget(body(c.text, ColourToken::onSurfaceVariantToken, panel));
                    r->addStretch(1);
                } else {
                    // The texts above, the chips and the button under them: the card fits
                    // the window's width whatever the texts' length.
                    delete r;
                    // A widget takes only one layout, so the row already set on the panel is
                    // deleted before this column replaces it.
                    auto* cc = new QVBoxLayout(panel);
                    cc->setContentsMargins(20, 20, 20, 20);
                    cc->setSpacing(12);
                    auto* texts = new QWidget(panel);
                    auto* tc = new QVBoxLayout(texts);
                    tc->setContentsMargins(0, 0, 0, 0);
                    tc->setSpacing(2);
                    tc->addWidget(new TokenLabel(c.text, ColourToken::onSurfaceToken, settingsui::bodyFont(QFont::DemiBold),
                                                 texts, 1.0, true));
                    tc->addWidget(label(c.detail, ColourToken::onSurfaceVariantToken, texts));
                    cc->addWidget(texts);
                    auto* line = new QWidget(panel);
                    // r now names the row under the texts, so the button added below goes after
                    // the chips.
                    r = row(line, 20);
                    if (c.chips) r->addWidget(new settingsui::ShortcutChipsView(*c.chips, line));
                    r->addStretch(1);
                    cc->addWidget(line);
                }
                auto* button = new BorderedButton(c.buttonTitle, panel);
                // The button follows the card's enabled state.
                button->setEnabled(c.buttonEnabled);
                button->onClick = [this, mouse] { mouse ? model_->openMouseRecorder() : model_->openKeyboardRecorder(); };
                r->addWidget(button);
                into->addWidget(panel);
            },
            parent);
        column->addWidget(block);
        updaters_.push_back([block] { block->refresh(); });
    }
}

void SetupWindow::buildTryIt(QVBoxLayout* column, QWidget* parent) {
    column->addWidget(stepTitle(SetupTexts::tryTitle, parent));
    // The hint line appears only when the model has a shortcut to show.
    if (const auto hint = model_->tryIt().hint) {
        auto* line = new QWidget(parent);
        auto* r = row(line, 12);
        r->addWidget(body(SetupTexts::hold, ColourToken::onSurfaceVariantToken, line));
        r->addWidget(new settingsui::ShortcutChipsView(*hint, line));
        r->addWidget(body(SetupTexts::sayWords, ColourToken::onSurfaceVariantToken, line));
        r->addStretch(1);
        column->addWidget(line);
    }
    auto* c = card(ColourToken::surfaceContainerLowest, parent);
    auto* cc = new QVBoxLayout(c);
    cc->setContentsMargins(20, 20, 20, 20);
    auto* field = new TryField(c);
    // The text is set before the connection is made, so loading the model's text does not send it
    // back to the model.
    field->setPlainText(qstr(model_->tryText()));
    QObject::connect(field, &QPlainTextEdit::textChanged, field,
                     [this, field] { model_->setTryText(field->toPlainText().toStdString()); });
    field->onFocus = [this](bool focused) { model_->setTryFieldFocused(focused); };
    cc->addWidget(field);
    c->setRingFor(field);
    column->addWidget(c);
    // Kept for the window while this page lives; buildStep() clears it.
    tryField_ = field;
    auto* works = greenLine(SetupTexts::itWorks, parent);
    column->addWidget(works);
    updaters_.push_back([this, works, field] {
        // The success line follows the model on each refresh.
        works->setVisible(model_->tryIt().success);
        // The model's record of the focus wins: when it says the field has the focus and the field
        // does not, the field takes it, but only while the window shows.
        if (model_->tryFieldFocused() && !field->hasFocus() && isVisible()) field->setFocus(Qt::OtherFocusReason);
    });
}

// The last page: the check mark, the title, the shortcut if there is one, the engine line, and the
// model's whereItLives() text.
void SetupWindow::buildDone(QVBoxLayout* column, QWidget* parent) {
    column->addSpacing(32);
    auto* check = new Glyph("checkmark.circle.fill", 56, parent);
    check->set("checkmark.circle.fill", ColourToken::primaryToken);
    column->addWidget(check, 0, Qt::AlignHCenter);
    auto* title = static_cast<QLabel*>(stepTitle(SetupTexts::doneTitle, parent));
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    // The shortcut line appears only when the model has a shortcut; the stretches on both sides
    // centre it.
    if (const auto chips = model_->doneShortcut()) {
        auto* line = new QWidget(parent);
        auto* r = row(line, 12);
        r->addStretch(1);
        r->addWidget(body(SetupTexts::dictateWith, ColourToken::onSurfaceVariantToken, line));
        r->addWidget(new settingsui::ShortcutChipsView(*chips, line));
        r->addStretch(1);
        column->addWidget(line);
    }
    auto* engine = label(SetupTexts::engineLine, ColourToken::onSurfaceVariantToken, parent);
    engine->setAlignment(Qt::AlignHCenter);
    column->addWidget(engine);
    // This text comes from the model rather than from the fixed SetupTexts.
    auto* text = body(model_->whereItLives(), ColourToken::onSurfaceVariantToken, parent);
    text->setAlignment(Qt::AlignHCenter);
    column->addWidget(text);
}

}  // namespace voxelle::setupui
