/*
 * Builds the settings window's pages as Qt widgets over their page models, plus the index of pages
 * and a factory that picks a page by section. Each page view builds its widgets once, from the
 * model's state at construction, then calls connectModel(), which redraws now and on every change
 * the model signals. Control runs one way through widget callbacks (toggles, segmented controls,
 * fields, buttons) into model methods, and comes back as a redraw that pushes the whole state into
 * the widgets. Each setter skips values that have not changed. Dictionary and snippet lists are
 * reconciled by row id, shortcut rows are rebuilt when their state differs, and the recorder sheet
 * is created and destroyed to follow the model's recording request.
 */
#include "Voxelle/Settings/UI/SettingsPages.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QSlider>
#include <QTextLayout>
#include <QVBoxLayout>

#include <unordered_set>

#include "Voxelle/Settings/UI/ShortcutRecorderView.h"

namespace voxelle::settingsui {

namespace {

// A header and the card (or other view) under it, shown and hidden together.
struct Section {
    // Holds the header and everything added under it, so hiding this box hides the header and its
    // content together.
    QWidget* box;
    QVBoxLayout* column;
};

// Creates the box and its column, puts the header in as the column's first item, and appends the
// box to `into`. Callers add their card to the returned column; buildList relies on the header
// being item 0.
Section section(QVBoxLayout* into, QWidget* parent, std::string_view title) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(new SettingsSectionHeader(title, box));
    into->addWidget(box);
    return {box, column};
}

// Appends a new card to `into`, parented to `parent`, and returns it so the caller can fill its
// body.
SettingsCard* card(QVBoxLayout* into, QWidget* parent) {
    auto* c = new SettingsCard(parent);
    into->addWidget(c);
    return c;
}

// A toggle row added at the end of the card, calling `onToggle` when switched.
SettingsToggleRow* toggleRow(SettingsCard* k, std::function<void(bool)> onToggle) {
    auto* row = new SettingsToggleRow(k);
    row->onToggle = std::move(onToggle);
    k->body()->addWidget(row);
    return row;
}

// A segmented control added to `into`, calling `onSelect` with the value chosen.
SettingsSegmented* segmented(QVBoxLayout* into, QWidget* parent, std::function<void(const std::string&)> onSelect) {
    auto* control = new SettingsSegmented(parent);
    control->onSelect = std::move(onSelect);
    into->addWidget(control);
    return control;
}

// Every multi-line text on these pages is made here: it passes true as the label's final argument,
// which the plain TokenLabel calls leave out.
TokenLabel* wrapped(std::string_view text, ColourToken token, const QFont& font, QWidget* parent, double opacity = 1.0) {
    return new TokenLabel(text, token, font, parent, opacity, true);
}

// Compares against the parent, not the screen, so the test works the same while the whole page is
// hidden. setVisible is called only on a real change, so redrawing on every model change does not
// cause repeated show and hide events or relayouts.
void setVisibleIfChanged(QWidget* w, bool visible) {
    if (w->isVisibleTo(w->parentWidget()) != visible) w->setVisible(visible);
}

// Lays out `left`, then a stretch, then `right`, so the right group sits at the far edge. Either
// list may be empty: {label}, {} keeps the label alone at the left.
QWidget* stretchRow(QWidget* parent, std::initializer_list<QWidget*> left, std::initializer_list<QWidget*> right) {
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    for (QWidget* w : left) row->addWidget(w);
    row->addStretch(1);
    for (QWidget* w : right) row->addWidget(w);
    return box;
}

// A filled circle of 6 by 6.
class Dot final : public QWidget {
public:
    explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(6, 6); }
    // Stores the look and schedules a repaint; it does not compare with the old values.
    void set(bool green, ColourToken token, double opacity) {
        green_ = green;
        token_ = token;
        opacity_ = opacity;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // When green_ is set the fixed colour is used and the token and opacity are ignored.
        p.setBrush(green_ ? QColor(0x34, 0xC7, 0x59) : colour(token_, opacity_));
        p.drawEllipse(QRectF(rect()));
    }

private:
    bool green_ = false;
    ColourToken token_ = ColourToken::onSurfaceVariantToken;
    double opacity_ = 0.5;
};

// Text limited to two lines, the second ending in an ellipsis when more follows.
class TwoLineLabel final : public QWidget {
public:
    // The height is fixed at two line spacings (for example 17 px spacing gives 34 px), whatever
    // the text. The width comes from the layout because the policy expands horizontally.
    TwoLineLabel(ColourToken token, QWidget* parent) : QWidget(parent), token_(token) {
        setFont(bodyFont());
        setFixedHeight(QFontMetrics(font()).lineSpacing() * 2);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    void setText(const QString& t) {
        // An unchanged text returns at once, so redraws do not repaint or reset the accessible
        // name.
        if (t == text_) return;
        text_ = t;
        // The accessible name carries the full text, even where the drawing is cut short.
        setAccessibleName(t);
        update();
    }
    // The lines drawn at `width`: the text's first two lines, the second ending in an
    // ellipsis when more follows.
    QStringList lines(int width) const {
        // Newlines become Unicode line separators, which QTextLayout treats as forced breaks.
        QString flat = text_;
        flat.replace(QChar('\n'), QChar::LineSeparator);
        QTextLayout layout(flat, font());
        QTextOption option;
        // Breaks at word boundaries, and anywhere only when a single word is wider than the line,
        // so one long word still splits instead of overflowing.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        QStringList out;
        // Cuts a line's text out of `flat` and drops any separator it holds, so the separator is
        // not drawn.
        auto piece = [&flat](const QTextLine& l) {
            QString t = flat.mid(l.textStart(), l.textLength());
            t.remove(QChar::LineSeparator);
            return t;
        };
        // Lines are created one at a time and at most three are asked for. A valid third line only
        // signals that more text follows the second.
        QTextLine first = layout.createLine();
        if (first.isValid()) {
            first.setLineWidth(width);
            out << piece(first);
            QTextLine second = layout.createLine();
            if (second.isValid()) {
                second.setLineWidth(width);
                QString t = piece(second);
                QTextLine third = layout.createLine();
                if (third.isValid()) {
                    third.setLineWidth(width);
                    // An ellipsis is appended, then the result is elided to the width. A second
                    // line that still fits ends with the appended "…"; a longer one is cut at the
                    // right and ends in elidedText's own ellipsis.
                    t = QFontMetrics(font()).elidedText(t + QStringLiteral("\u2026"), Qt::ElideRight, width);
                }
                out << t;
            }
        }
        // Closes the layout once the lines needed have been made; the rest of the text is never
        // laid out.
        layout.endLayout();
        return out;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setFont(font());
        p.setPen(colour(token_));
        // Each line is drawn in its own band, one line spacing tall, matching the two-band fixed
        // height.
        const int h = QFontMetrics(font()).lineSpacing();
        const QStringList ls = lines(width());
        for (int i = 0; i < ls.size(); ++i) p.drawText(QRect(0, i * h, width(), h), Qt::AlignLeft | Qt::AlignVCenter, ls[i]);
    }

private:
    ColourToken token_;
    QString text_;
};

}  // namespace

// ---- PageView

PageView::PageView(std::string_view title, std::string_view subtitle, PageModel& model, QWidget* parent)
    : SettingsPage(title, subtitle, parent), pageModel_(model) {}

PageView::~PageView() = default;

// Keeps the connection in changed_ and then redraws once so the widgets show the current state.
// Subclasses call this last in their constructors, after every widget that redraw() touches
// exists.
void PageView::connectModel() {
    changed_ = pageModel_.changed().connect([this] { redraw(); });
    redraw();
}

// The base handles the event first and the model learns of it after. On hiding, the order is
// reversed.
void PageView::showEvent(QShowEvent* event) {
    SettingsPage::showEvent(event);
    pageModel_.shown();
}

void PageView::hideEvent(QHideEvent* event) {
    pageModel_.hidden();
    SettingsPage::hideEvent(event);
}

// ---- General

struct GeneralSettingsView::Widgets {
    // One entry per dictation mode, in the order of the model's modes at construction; redraw()
    // pairs them by index.
    struct Mode {
        OptionCard* card;
        TokenLabel* title;
        TokenLabel* description;
    };
    std::vector<Mode> modes;
    QWidget* notice;
    QWidget* livePreview;
    SettingsSegmented* previewDisplay;
    SettingsToggleRow* commitOnPause;
    QWidget* pause;
    TokenLabel* pauseValue;
    QSlider* slider;
    QWidget* liveStyle;
    SettingsSegmented* styleControl;
    TokenLabel* styleCaption;
    SettingsToggleRow* leadingSpace;
    SettingsSegmented* appearance;
    SettingsToggleRow* launchAtLogin;
    TokenLabel* launchError;
    SettingsToggleRow* recordingCues;
};

// PageView is handed *model_, so the model must already exist when PageView is built.
GeneralSettingsView::GeneralSettingsView(const SettingsServices& services, QWidget* parent)
    : ModelHolder(services), PageView(GeneralTexts::title, GeneralTexts::subtitle, *model_, parent),
      w_(std::make_unique<Widgets>()) {
    QWidget* body = widget();
    QVBoxLayout* c = content();
    // Every callback below captures this plain model pointer rather than the view.
    GeneralSettingsModel* m = model_.get();

    auto how = section(c, body, GeneralTexts::howYouDictate);
    auto* list = new QVBoxLayout();
    list->setSpacing(8);
    how.column->addLayout(list);
    // The cards are made once from the modes known now; later redraws only update them and never
    // add or remove cards.
    for (const auto& mode : m->state().modes) {
        auto* optionCard = new OptionCard(body);
        auto* titleRow = new QHBoxLayout();
        titleRow->setSpacing(6);
        auto* title = new TokenLabel(mode.title, ColourToken::onSurfaceToken, bodyFont(), optionCard);
        titleRow->addWidget(title);
        // Modes marked advanced get a small tinted tag beside their title.
        if (mode.advanced) {
            auto* tag = new settingsui::Panel(ColourToken::tertiaryToken, 0.15, 8, optionCard);
            auto* tagRow = new QHBoxLayout(tag);
            tagRow->setContentsMargins(5, 1, 5, 1);
            tagRow->addWidget(new TokenLabel(GeneralTexts::advancedTag, ColourToken::tertiaryToken, labelFont(), tag));
            titleRow->addWidget(tag);
        }
        // The stretch keeps the title and tag at the left edge.
        titleRow->addStretch(1);
        optionCard->body()->addLayout(titleRow);
        auto* description = wrapped(mode.description, ColourToken::onSurfaceVariantToken, labelFont(), optionCard);
        optionCard->body()->addWidget(description);
        optionCard->setAccessibleName(qstr(mode.title));
        passClicksThrough(optionCard);
        // The mode value is copied into the click callback so it does not refer to the loop
        // variable.
        const DictationMode dm = mode.mode;
        optionCard->onClick = [m, dm] { m->selectMode(dm); };
        list->addWidget(optionCard);
        w_->modes.push_back({optionCard, title, description});
    }

    // A warning panel outside any section, shown only while the state's showLiveTypingNotice
    // holds.
    w_->notice = new settingsui::Panel(ColourToken::tertiaryToken, 0.12, 8, body);
    {
        auto* row = new QHBoxLayout(w_->notice);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(12);
        // Aligned to the top so the symbol stays beside the first line when the texts wrap.
        row->addWidget(new SymbolView("exclamationmark.triangle.fill", 18, ColourToken::tertiaryToken, w_->notice), 0,
                       Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(4);
        texts->addWidget(wrapped(GeneralTexts::noticeTitle, ColourToken::onSurfaceToken, bodyFont(QFont::DemiBold), w_->notice));
        texts->addWidget(wrapped(GeneralTexts::noticeText, ColourToken::onSurfaceVariantToken, labelFont(), w_->notice));
        row->addLayout(texts, 1);
    }
    c->addWidget(w_->notice);

    auto live = section(c, body, GeneralTexts::livePreview);
    // The whole section box is kept so redraw() can hide the header and the card as one.
    w_->livePreview = live.box;
    {
        SettingsCard* k = card(live.column, live.box);
        k->body()->addWidget(stretchRow(k, {new TokenLabel(GeneralTexts::previewSize, ColourToken::onSurfaceToken, bodyFont(), k)}, {}));
        w_->previewDisplay = segmented(k->body(), k, [m](const std::string& v) { m->setPreviewDisplay(v); });
        k->body()->addWidget(wrapped(GeneralTexts::previewSizeNote, ColourToken::onSurfaceVariantToken, labelFont(), k));
        // A 1 px tinted panel used as a divider.
        auto* divider = new settingsui::Panel(ColourToken::outlineToken, 0.2, 0, k);
        divider->setFixedHeight(1);
        k->body()->addWidget(divider);
        w_->commitOnPause = toggleRow(k, [m](bool on) { m->setCommitOnPause(on); });
        // The pause length controls live in their own box so the label, value, slider and captions
        // show and hide together.
        w_->pause = new QWidget(k);
        auto* pc = new QVBoxLayout(w_->pause);
        pc->setContentsMargins(0, 0, 0, 0);
        pc->setSpacing(4);
        // Starts empty; the first redraw fills it from pauseText.
        w_->pauseValue = new TokenLabel("", ColourToken::onSurfaceToken, labelFont(), w_->pause);
        pc->addWidget(stretchRow(w_->pause, {new TokenLabel(GeneralTexts::pauseLength, ColourToken::onSurfaceVariantToken, labelFont(), w_->pause)},
                                 {w_->pauseValue}));
        w_->slider = new QSlider(Qt::Horizontal, w_->pause);
        // The slider counts tenths of a second: 10 to 40 is 1.0 to 4.0 s, an arrow step is 0.1 s
        // and a page step 0.5 s.
        w_->slider->setRange(10, 40);
        w_->slider->setSingleStep(1);
        w_->slider->setPageStep(5);
        w_->slider->setAccessibleName(qstr(GeneralTexts::pauseLength));
        QPalette sp = w_->slider->palette();
        sp.setColor(QPalette::Highlight, colour(ColourToken::primaryContainerToken));
        w_->slider->setPalette(sp);
        // Converts tenths back to seconds, so 25 becomes 2.5. The slider is the context object, so
        // the connection ends with it.
        QObject::connect(w_->slider, &QSlider::valueChanged, w_->slider, [m](int tenths) { m->setPauseSeconds(tenths / 10.0); });
        pc->addWidget(w_->slider);
        pc->addWidget(stretchRow(w_->pause, {new TokenLabel(GeneralTexts::shorter, ColourToken::onSurfaceVariantToken, labelFont(), w_->pause, 0.6)},
                                 {new TokenLabel(GeneralTexts::longer, ColourToken::onSurfaceVariantToken, labelFont(), w_->pause, 0.6)}));
        k->body()->addWidget(w_->pause);
    }

    auto style = section(c, body, GeneralTexts::liveStyle);
    w_->liveStyle = style.box;
    {
        SettingsCard* k = card(style.column, style.box);
        w_->styleControl = segmented(k->body(), k, [m](const std::string& v) { m->setLiveStyle(v); });
        w_->styleCaption = wrapped("", ColourToken::onSurfaceVariantToken, labelFont(), k);
        k->body()->addWidget(w_->styleCaption);
    }

    auto inserting = section(c, body, GeneralTexts::insertingText);
    {
        SettingsCard* k = card(inserting.column, inserting.box);
        w_->leadingSpace = toggleRow(k, [m](bool on) { m->setLeadingSpace(on); });
    }

    auto appearance = section(c, body, GeneralTexts::appearance);
    // The appearance control sits straight in the section's column, with no card around it.
    w_->appearance = segmented(appearance.column, appearance.box, [m](const std::string& v) { m->setAppearance(v); });

    auto startup = section(c, body, GeneralTexts::startup);
    {
        SettingsCard* k = card(startup.column, startup.box);
        w_->launchAtLogin = toggleRow(k, [m](bool on) { m->setLaunchAtLogin(on); });
        // Empty and hidden until the model reports an error for launching at login.
        w_->launchError = wrapped("", ColourToken::errorToken, labelFont(), k);
        k->body()->addWidget(w_->launchError);
    }

    auto sounds = section(c, body, GeneralTexts::sounds);
    {
        SettingsCard* k = card(sounds.column, sounds.box);
        w_->recordingCues = toggleRow(k, [m](bool on) { m->setRecordingCues(on); });
    }

    // The version line is the main window's, under its sidebar beside every page: the page
    // does not show it a second time.
    connectModel();
}

GeneralSettingsView::~GeneralSettingsView() = default;

// Pushes every part of the state into its widget; the widgets skip unchanged values, so this runs
// on every model change.
void GeneralSettingsView::redraw() {
    const auto& s = model_->state();
    // Bounded by both sizes, so a mode list whose length differs from the cards made at
    // construction is never read past its end.
    for (std::size_t i = 0; i < s.modes.size() && i < w_->modes.size(); ++i)
        w_->modes[i].card->setSelected(s.modes[i].selected, s.modes[i].symbol, s.modes[i].symbolColour);
    setVisibleIfChanged(w_->notice, s.showLiveTypingNotice);
    setVisibleIfChanged(w_->livePreview, s.showLivePreview);
    w_->previewDisplay->render(s.previewDisplay);
    w_->commitOnPause->render(s.commitOnPause);
    setVisibleIfChanged(w_->pause, s.showPauseLength);
    w_->pauseValue->setTextIfChanged(s.pauseText);
    // The blocker stops the model's own value from firing valueChanged, which would call
    // setPauseSeconds back from inside the redraw.
    if (w_->slider->value() != s.pauseTenths) {
        const QSignalBlocker block(w_->slider);
        w_->slider->setValue(s.pauseTenths);
    }
    setVisibleIfChanged(w_->liveStyle, s.showLiveStyle);
    w_->styleControl->render(s.liveStyle);
    w_->styleCaption->setTextIfChanged(s.liveStyleCaption);
    w_->leadingSpace->render(s.leadingSpace);
    w_->appearance->render(s.appearance);
    w_->launchAtLogin->render(s.launchAtLogin);
    // With no error the label is hidden and its text is cleared to "".
    setVisibleIfChanged(w_->launchError, s.launchAtLoginError.has_value());
    w_->launchError->setTextIfChanged(s.launchAtLoginError.value_or(""));
    w_->recordingCues->render(s.recordingCues);
}

// ---- Engine

struct EngineSettingsView::Widgets {
    // The parts of one engine card that redraw() changes: its selection, its status dot and its
    // status text.
    struct Option {
        OptionCard* card;
        Dot* dot;
        TokenLabel* status;
    };
    std::vector<Option> options;
};

EngineSettingsView::EngineSettingsView(const SettingsServices& services, QWidget* parent)
    : ModelHolder(services), PageView(EngineTexts::title, EngineTexts::subtitle, *model_, parent),
      w_(std::make_unique<Widgets>()) {
    QWidget* body = widget();
    auto s = section(content(), body, EngineTexts::sectionTitle);
    auto* list = new QVBoxLayout();
    list->setSpacing(8);
    s.column->addLayout(list);
    EngineSettingsModel* m = model_.get();
    // One card per engine option known at construction; redraw() pairs them with later states by
    // index.
    for (const auto& o : m->state().options) {
        auto* optionCard = new OptionCard(body);
        auto* top = new QHBoxLayout();
        top->setSpacing(8);
        top->addWidget(new TokenLabel(o.title, ColourToken::onSurfaceToken, bodyFont(), optionCard));
        auto* dot = new Dot(optionCard);
        auto* status = new TokenLabel("", ColourToken::onSurfaceVariantToken, labelFont(), optionCard);
        auto* state = new QHBoxLayout();
        state->setSpacing(4);
        state->addWidget(dot, 0, Qt::AlignVCenter);
        state->addWidget(status);
        top->addLayout(state);
        top->addStretch(1);
        optionCard->body()->addLayout(top);
        optionCard->body()->addSpacing(2);
        optionCard->body()->addWidget(wrapped(o.description, ColourToken::onSurfaceVariantToken, labelFont(), optionCard, 0.8));
        optionCard->setAccessibleName(qstr(o.title));
        passClicksThrough(optionCard);
        // The option's kind is copied into the click callback, which selects it in the model.
        const auto kind = o.kind;
        optionCard->onClick = [m, kind] { m->select(kind); };
        list->addWidget(optionCard);
        w_->options.push_back({optionCard, dot, status});
    }
    connectModel();
}

EngineSettingsView::~EngineSettingsView() = default;

// Bounded by both sizes, like the general page, so differing counts are never read past.
void EngineSettingsView::redraw() {
    const auto& s = model_->state();
    for (std::size_t i = 0; i < s.options.size() && i < w_->options.size(); ++i) {
        const auto& o = s.options[i];
        w_->options[i].card->setSelected(o.selected, o.symbol, o.symbolColour);
        // The dot takes the fixed colour when dotIsGreen is set, and otherwise the token at the
        // given opacity.
        w_->options[i].dot->set(o.dotIsGreen, o.dotToken, o.dotOpacity);
        w_->options[i].status->setTextIfChanged(o.status);
    }
}

// ---- Clean-up

struct CleanupSettingsView::Widgets {
    // The toggles of the card at the top of the page, in the order of the model's first list.
    std::vector<SettingsToggleRow*> first;
    SettingsToggleRow* spelling;
    QWidget* variantBox;
    SettingsSegmented* variant;
    TokenLabel* description;
    std::vector<SettingsToggleRow*> vocabulary;
};

CleanupSettingsView::CleanupSettingsView(const SettingsServices& services, QWidget* parent)
    : ModelHolder(services), PageView(CleanupTexts::title, CleanupTexts::subtitle, *model_, parent),
      w_(std::make_unique<Widgets>()) {
    QWidget* body = widget();
    CleanupSettingsModel* m = model_.get();
    // Makes a toggle row whose callback switches the stage of `st`; the stage is copied into the
    // callback.
    auto toggle = [m](SettingsCard* k, const CleanupSwitchState& st) {
        return toggleRow(k, [m, stage = st.stage](bool on) { m->setStage(stage, on); });
    };
    // The state read here fixes how many toggles the first and vocabulary cards hold.
    const auto& s = m->state();
    // The first card goes straight into the content, with no section header above it.
    SettingsCard* first = card(content(), body);
    for (const auto& st : s.first) w_->first.push_back(toggle(first, st));
    auto spelling = section(content(), body, CleanupTexts::spelling);
    SettingsCard* k = card(spelling.column, spelling.box);
    w_->spelling = toggle(k, s.spelling);
    // The variant control and its texts are boxed so showVariant can hide them as one.
    w_->variantBox = new QWidget(k);
    auto* vc = new QVBoxLayout(w_->variantBox);
    vc->setContentsMargins(0, 0, 0, 0);
    vc->setSpacing(20);
    w_->variant = segmented(vc, w_->variantBox, [m](const std::string& v) { m->setVariant(v); });
    w_->description = wrapped("", ColourToken::onSurfaceVariantToken, labelFont(), w_->variantBox);
    vc->addWidget(w_->description);
    vc->addWidget(wrapped(CleanupTexts::note, ColourToken::onSurfaceVariantToken, labelFont(), w_->variantBox));
    k->body()->addWidget(w_->variantBox);
    auto vocabulary = section(content(), body, CleanupTexts::vocabulary);
    SettingsCard* v = card(vocabulary.column, vocabulary.box);
    for (const auto& st : s.vocabulary) w_->vocabulary.push_back(toggle(v, st));
    connectModel();
}

CleanupSettingsView::~CleanupSettingsView() = default;

// Toggles are paired with the state by index, in the order they were built.
void CleanupSettingsView::redraw() {
    const auto& s = model_->state();
    for (std::size_t i = 0; i < s.first.size(); ++i) w_->first[i]->render(s.first[i].row);
    w_->spelling->render(s.spelling.row);
    setVisibleIfChanged(w_->variantBox, s.showVariant);
    w_->variant->render(s.variant);
    w_->description->setTextIfChanged(s.variantDescription);
    for (std::size_t i = 0; i < s.vocabulary.size(); ++i) w_->vocabulary[i]->render(s.vocabulary[i].row);
}

// ---- Dictionary and Snippets

struct VocabularyTexts {
    // Constants for one kind of list: the badge, the texts for the edit and delete buttons, and
    // whether rows use the snippet layout.
    std::string_view badgeSymbol;
    ColourToken badgeTint;
    std::string_view editName, editHelp, deleteName, deleteHelp;
    bool snippet;
};

class VocabularyRow final : public Panel {
public:
    // Snippet rows show a bold cue over a two-line expansion, with the badge and buttons at the
    // top. Dictionary rows show two single lines, centred vertically.
    VocabularyRow(const VocabularyTexts& t, QWidget* parent) : Panel(ColourToken::surfaceContainer, 1.0, 8, parent) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(12);
        const Qt::Alignment align = t.snippet ? Qt::AlignTop : Qt::AlignVCenter;
        row->addWidget(new IconBadge(t.badgeSymbol, t.badgeTint, this), 0, align);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(2);
        if (t.snippet) {
            first_ = new TokenLabel("", ColourToken::onSurfaceToken, bodyFont(QFont::DemiBold), this);
            two_ = new TwoLineLabel(ColourToken::onSurfaceVariantToken, this);
            texts->addWidget(first_);
            texts->addWidget(two_);
        } else {
            first_ = new TokenLabel("", ColourToken::onSurfaceVariantToken, bodyFont(), this);
            second_ = new TokenLabel("", ColourToken::secondaryToken, bodyFont(QFont::DemiBold), this);
            texts->addWidget(first_);
            texts->addWidget(second_);
        }
        row->addLayout(texts, 1);
        edit_ = new PlainButton("pencil", "", ColourToken::onSurfaceVariantToken, bodyFont(), this);
        edit_->setAccessibleName(qstr(t.editName));
        edit_->setToolTip(qstr(t.editHelp));
        remove_ = new PlainButton("minus.circle", "", ColourToken::errorToken, bodyFont(), this);
        remove_->setAccessibleName(qstr(t.deleteName));
        remove_->setToolTip(qstr(t.deleteHelp));
        row->addWidget(edit_, 0, align);
        row->addWidget(remove_, 0, align);
    }
    // Remembers the last texts so labels are set only on change. The second text goes to whichever
    // of second_ and two_ this row made; the other stays null.
    void render(const std::string& first, const std::string& second) {
        if (first != firstText_) {
            firstText_ = first;
            first_->setText(qstr(first));
        }
        if (second != secondText_) {
            secondText_ = second;
            if (second_) second_->setText(qstr(second));
            if (two_) two_->setText(qstr(second));
        }
    }
    // Public so the code that creates a row can wire the button clicks to its entry.
    PlainButton* edit_;
    PlainButton* remove_;

private:
    TokenLabel* first_ = nullptr;
    TokenLabel* second_ = nullptr;
    TwoLineLabel* two_ = nullptr;
    std::string firstText_, secondText_;
};

namespace {

// Brings the shown rows in line with `records`, reusing every row whose record is still
// listed and touching only texts that changed.
template <class Record, class Texts, class Make>
void reconcile(const std::vector<Record>& records, std::map<platform::RowId, VocabularyRow*>& rows,
               std::vector<platform::RowId>& order, QVBoxLayout* list, Texts texts, Make make) {
    // Collects the ids still listed; each record must carry an id, which *r.id reads.
    std::unordered_set<platform::RowId> live;
    live.reserve(records.size());
    for (const auto& r : records) live.insert(*r.id);
    // First pass: deletes the rows whose ids are gone. It walks backwards so erasing from `order`
    // does not shift positions not yet visited.
    for (std::size_t k = order.size(); k-- > 0;) {
        if (live.count(order[k])) continue;
        delete rows[order[k]];
        rows.erase(order[k]);
        order.erase(order.begin() + static_cast<std::ptrdiff_t>(k));
    }
    // Second pass: makes position i show record i. A row already in place is only re-rendered;
    // otherwise the existing row is moved, or a new one is made, and inserted at i. For example,
    // order [A,B,C] and records [C,A,B]: at i=0, C is taken out and reinserted first, giving
    // [C,A,B], and i=1 and i=2 already match.
    for (std::size_t i = 0; i < records.size(); ++i) {
        const platform::RowId id = *records[i].id;
        const auto [first, second] = texts(records[i]);
        if (i < order.size() && order[i] == id) {
            rows[id]->render(first, second);
            continue;
        }
        VocabularyRow* row;
        if (auto it = rows.find(id); it != rows.end()) {
            row = it->second;
            list->removeWidget(row);
            // Dropping the moved id from `order` before reinserting it keeps `order` the same
            // length as the rows in the layout.
            order.erase(std::find(order.begin(), order.end(), id));
        } else {
            row = make(id);
            rows[id] = row;
        }
        list->insertWidget(static_cast<int>(i), row);
        // Shown explicitly so a row made or moved after the page is on screen appears now.
        row->show();
        order.insert(order.begin() + static_cast<std::ptrdiff_t>(i), id);
        row->render(first, second);
    }
}

}  // namespace

// The dictionary page's widgets; the field names match what buildEditor, buildList and
// renderEditor expect.
struct DictionarySettingsView::Widgets {
    SettingsField* spoken;
    SettingsField* written;
    PrimaryActionButton* save;
    PlainButton* cancel;
    TokenLabel* count;
    TokenLabel* empty;
    QWidget* listBox;
    QVBoxLayout* list;
};

namespace {

// Builds the editor card shared by the dictionary and snippet pages: two fields, a save button and
// a cancel button. Only the second field can be multi-line. Saving goes through canSave() whether
// it starts from Enter in a field or from the button.
template <class Model, class W>
void buildEditor(Model* m, W& w, QWidget* body, QVBoxLayout* content, std::string_view cancelText, bool multiline,
                 std::function<void(std::string)> setFirst, std::function<void(std::string)> setSecond) {
    SettingsCard* editor = card(content, body);
    w.spoken = new SettingsField(false, editor);
    w.spoken->onEdit = std::move(setFirst);
    w.spoken->onSubmit = [m] {
        if (m->canSave()) m->save();
    };
    editor->body()->addWidget(w.spoken);
    w.written = new SettingsField(multiline, editor);
    w.written->onEdit = std::move(setSecond);
    // The second field shares the first field's submit, so pressing Enter in either field saves.
    w.written->onSubmit = w.spoken->onSubmit;
    editor->body()->addWidget(w.written);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(12);
    w.save = new PrimaryActionButton(editor);
    w.save->onClick = [m] {
        if (m->canSave()) m->save();
    };
    // A text-only button with no symbol; redraw shows it only when showCancel holds.
    w.cancel = new PlainButton("", cancelText, ColourToken::onSurfaceVariantToken, bodyFont(), editor);
    w.cancel->onClick = [m] { m->cancel(); };
    // The save button takes the spare width of the row.
    buttons->addWidget(w.save, 1);
    buttons->addWidget(w.cancel);
    editor->body()->addLayout(buttons);
}

// Adds the list's section: a count label in the header's trailing area, an empty-list text, and
// the box the rows go in.
template <class W>
void buildList(W& w, QWidget* body, QVBoxLayout* content, std::string_view title, std::string_view emptyText) {
    auto s = section(content, body, title);
    w.count = new TokenLabel("", ColourToken::onSurfaceVariantToken, labelFont(), s.box);
    // The header is the column's first item because section() puts it there.
    static_cast<SettingsSectionHeader*>(s.column->itemAt(0)->widget())->trailing()->addWidget(w.count);
    w.empty = new TokenLabel(emptyText, ColourToken::onSurfaceVariantToken, bodyFont(), s.box, 0.6);
    s.column->addWidget(w.empty);
    w.listBox = new QWidget(s.box);
    w.list = new QVBoxLayout(w.listBox);
    w.list->setContentsMargins(0, 0, 0, 0);
    w.list->setSpacing(8);
    s.column->addWidget(w.listBox);
}

// Fills the editor and the list's header from the state. The empty text and the list box are
// always shown opposite each other.
template <class W>
void renderEditor(W& w, const VocabularyEditorState& s) {
    w.spoken->render(s.first);
    w.written->render(s.second);
    w.save->render(s.save);
    setVisibleIfChanged(w.cancel, s.showCancel);
    w.count->setTextIfChanged(s.countText);
    setVisibleIfChanged(w.empty, s.showEmpty);
    setVisibleIfChanged(w.listBox, !s.showEmpty);
}

}  // namespace

// Builds the editor first and then the list below it, with the field edits feeding setSpoken and
// setWritten.
DictionarySettingsView::DictionarySettingsView(const SettingsServices& services, QWidget* parent)
    : ModelHolder(services), PageView(DictionaryTexts::title, DictionaryTexts::subtitle, *model_, parent),
      w_(std::make_unique<Widgets>()) {
    DictionarySettingsModel* m = model_.get();
    buildEditor(m, *w_, widget(), content(), DictionaryTexts::cancel, false,
                [m](std::string t) { m->setSpoken(std::move(t)); }, [m](std::string t) { m->setWritten(std::move(t)); });
    buildList(*w_, widget(), content(), DictionaryTexts::listTitle, DictionaryTexts::empty);
    connectModel();
}

DictionarySettingsView::~DictionarySettingsView() = default;

// Renders the editor, then reconciles the rows with the model's entries.
void DictionarySettingsView::redraw() {
    renderEditor(*w_, model_->state());
    DictionarySettingsModel* m = model_.get();
    QWidget* box = w_->listBox;
    // Built once and shared by every row; being static, it needs no capture in the lambda below.
    static const VocabularyTexts texts{"character.book.closed", ColourToken::primaryContainerToken,
                                       DictionaryTexts::editName,  DictionaryTexts::editHelp,
                                       DictionaryTexts::deleteName, DictionaryTexts::deleteHelp, false};
    reconcile(
        m->entries(), rows_, order_, w_->list,
        [](const DictionaryEntry& e) { return std::pair<const std::string&, const std::string&>(e.spoken, e.written); },
        [m, box](platform::RowId id) {
            // Rows are parented to the list box, the widget whose layout reconcile() inserts them
            // into.
            auto* row = new VocabularyRow(texts, box);
            // The id is copied into each button's callback, so each row edits or removes its own
            // entry.
            row->edit_->onClick = [m, id] { m->beginEditing(id); };
            row->remove_->onClick = [m, id] { m->remove(id); };
            return row;
        });
}

struct SnippetSettingsView::Widgets {
    PlainButton* link;
    ExamplePopover* popover;
    SettingsField* spoken;
    SettingsField* written;
    PrimaryActionButton* save;
    PlainButton* cancel;
    TokenLabel* count;
    TokenLabel* empty;
    QWidget* listBox;
    QVBoxLayout* list;
};

// A popup window: clicking outside it closes it. Its width is fixed at 320 so its height can
// follow its wrapped texts.
ExamplePopover::ExamplePopover(QWidget* parent) : QFrame(parent, Qt::Popup) {
    setFixedWidth(320);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(8);
    column->addWidget(new TokenLabel(SnippetTexts::exampleTitle, ColourToken::onSurfaceToken, headlineFont(), this, 1.0, true));
    column->addWidget(new TokenLabel(SnippetTexts::exampleCue, ColourToken::onSurfaceToken, bodyFont(), this, 1.0, true));
    column->addWidget(new TokenLabel(SnippetTexts::exampleInserts, ColourToken::onSurfaceToken, bodyFont(), this, 1.0, true));
    column->addWidget(new TokenLabel(SnippetTexts::exampleNote, ColourToken::onSurfaceVariantToken, bodyFont(), this, 1.0, true));
}

void ExamplePopover::keyPressEvent(QKeyEvent* event) {
    // Escape closes the popover; other keys go to the frame as usual.
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QFrame::keyPressEvent(event);
}

// Calls onClosed however the popover is hidden, whether by Escape, a click outside or redraw(), so
// the model learns it closed.
void ExamplePopover::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    if (onClosed) onClosed();
}

// The rectangle is inset half a pixel so the 1 px outline falls on whole pixels inside the widget.
void ExamplePopover::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour(ColourToken::outlineToken, 0.3), 1));
    p.setBrush(colour(ColourToken::surfaceContainerLowest));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

SnippetSettingsView::SnippetSettingsView(const SettingsServices& services, QWidget* parent)
    : ModelHolder(services), PageView(SnippetTexts::title, SnippetTexts::subtitle, *model_, parent),
      w_(std::make_unique<Widgets>()) {
    SnippetSettingsModel* m = model_.get();
    // The link only asks the model to toggle the example; redraw() opens or closes the popover.
    w_->link = new PlainButton("info.circle", SnippetTexts::exampleLink, ColourToken::secondaryToken, labelFont(), widget());
    w_->link->onClick = [m] { m->toggleExample(); };
    content()->addWidget(stretchRow(widget(), {w_->link}, {}));
    // Parented to the view but a window of its own, placed in global coordinates when shown.
    w_->popover = new ExamplePopover(this);
    w_->popover->onClosed = [m] { m->closeExample(); };
    buildEditor(m, *w_, widget(), content(), SnippetTexts::cancel, true,
                [m](std::string t) { m->setCue(std::move(t)); }, [m](std::string t) { m->setExpansion(std::move(t)); });
    buildList(*w_, widget(), content(), SnippetTexts::listTitle, SnippetTexts::empty);
    connectModel();
}

// Clears the popover's callback first, so hiding it while the view is destroyed calls nothing in
// the model.
SnippetSettingsView::~SnippetSettingsView() { w_->popover->onClosed = nullptr; }

ExamplePopover* SnippetSettingsView::popover() const { return w_->popover; }

void SnippetSettingsView::redraw() {
    renderEditor(*w_, model_->state());
    // Follows the model. When the model wants the example and the popover is hidden, it is sized
    // and then moved to 4 px below the link, in global coordinates because it is its own window.
    // When the model does not want it and it is showing, it is hidden.
    if (model_->showingExample() && !w_->popover->isVisible()) {
        fitToHeightForWidth(w_->popover);
        w_->popover->move(w_->link->mapToGlobal(QPoint(0, w_->link->height() + 4)));
        w_->popover->show();
    } else if (!model_->showingExample() && w_->popover->isVisible()) {
        w_->popover->hide();
    }
    SnippetSettingsModel* m = model_.get();
    QWidget* box = w_->listBox;
    static const VocabularyTexts texts{"text.append", ColourToken::tertiaryToken, SnippetTexts::editName,
                                       SnippetTexts::editHelp, SnippetTexts::deleteName, SnippetTexts::deleteHelp, true};
    reconcile(
        m->snippets(), rows_, order_, w_->list,
        [](const Snippet& s) { return std::pair<const std::string&, const std::string&>(s.cue, s.expansion); },
        [m, box](platform::RowId id) {
            auto* row = new VocabularyRow(texts, box);
            row->edit_->onClick = [m, id] { m->beginEditing(id); };
            row->remove_->onClick = [m, id] { m->remove(id); };
            return row;
        });
}

// ---- Shortcuts

RecorderSheet::RecorderSheet(ShortcutRecorderModel::OnCapture onCapture, std::function<void()> onDismiss,
                             CaptureMode mode, RecorderCapture* capture, QWidget* parent)
    : SheetDialog(parent) {
    auto* column = new QVBoxLayout(this);
    // Inside the sheet's outline.
    column->setContentsMargins(1, 1, 1, 1);
    // The capture and dismiss callbacks are handed on to the recorder view.
    recorder_ = new ShortcutRecorderView(std::move(onCapture), std::move(onDismiss), mode, capture, this);
    column->addWidget(recorder_);
    // A window does not follow its texts' height for its width: the sheet is sized to them
    // now and whenever a refusal comes or goes.
    recorder_->onLayoutChanged = [this] { fitToHeightForWidth(this); };
    // Sizes the sheet once for its first content; later changes refit it through onLayoutChanged.
    fitToHeightForWidth(this);
}

class BindingSection final : public SettingsCard {
public:
    // A card for one action: a title, two buttons that start recording in keyboard-only or
    // mouse-only mode, a caption and the bound shortcuts. It renders once at construction.
    BindingSection(ShortcutSettingsModel* m, const BindingSectionState& s, QWidget* parent) : SettingsCard(parent), model_(m) {
        auto* top = new QHBoxLayout();
        top->addWidget(new TokenLabel(s.title, ColourToken::onSurfaceToken, headlineFont(), this));
        top->addStretch(1);
        auto* adds = new QHBoxLayout();
        adds->setSpacing(12);
        const ShortcutAction action = s.action;
        keyboard_ = new PlainButton("keyboard", ShortcutTexts::addKeyboard, ColourToken::primaryToken, bodyFont(), this);
        keyboard_->onClick = [m, action] { m->add(action, CaptureMode::keyboardOnly); };
        mouse_ = new PlainButton("computermouse", ShortcutTexts::addMouse, ColourToken::primaryToken, bodyFont(), this);
        mouse_->onClick = [m, action] { m->add(action, CaptureMode::mouseOnly); };
        adds->addWidget(keyboard_);
        adds->addWidget(mouse_);
        top->addLayout(adds);
        body()->addLayout(top);
        body()->addWidget(wrapped(s.caption, ColourToken::onSurfaceVariantToken, bodyFont(), this));
        rowsBox_ = new QWidget(this);
        rows_ = new QVBoxLayout(rowsBox_);
        rows_->setContentsMargins(0, 0, 0, 0);
        rows_->setSpacing(8);
        body()->addWidget(rowsBox_);
        render(s);
    }

    // The add buttons follow addEnabled on every call. The rows are rebuilt only when the row
    // states differ from those last shown.
    void render(const BindingSectionState& s) {
        keyboard_->setEnabled(s.addEnabled);
        mouse_->setEnabled(s.addEnabled);
        if (s.rows == shown_) return;
        shown_ = s.rows;
        // Empties the row layout, deleting each row and its layout item.
        while (QLayoutItem* item = rows_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const auto& r : s.rows) {
            auto* row = new settingsui::Panel(ColourToken::surfaceContainerLowest, 1.0, 8, rowsBox_);
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(12, 12, 12, 12);
            line->setSpacing(12);
            line->addWidget(new IconBadge(r.badgeSymbol, r.badgeTint, row));
            line->addWidget(new TokenLabel(r.kind, ColourToken::onSurfaceToken, bodyFont(), row));
            line->addStretch(1);
            auto* caps = new QHBoxLayout();
            caps->setSpacing(4);
            for (std::size_t i = 0; i < r.caps.size(); ++i) {
                // Joined by "+" as in every other chip row: "Alt + Space".
                if (i > 0) caps->addWidget(new TokenLabel("+", ColourToken::onSurfaceVariantToken, labelFont(), row));
                caps->addWidget(new KeyCapView(r.caps[i], row));
            }
            line->addLayout(caps);
            auto* remove = new PlainButton("minus.circle", "", ColourToken::errorToken, bodyFont(), row);
            remove->setAccessibleName(qstr(ShortcutTexts::removeName));
            remove->setToolTip(qstr(ShortcutTexts::removeHelp));
            ShortcutSettingsModel* m = model_;
            const ShortcutAction action = s.action;
            // The action and shortcut are copied, so the button removes exactly this binding.
            const Shortcut shortcut = r.shortcut;
            remove->onClick = [m, action, shortcut] { m->remove(action, shortcut); };
            line->addWidget(remove);
            rows_->addWidget(row);
            // Shown explicitly because the section may already be on screen.
            row->show();
        }
    }

private:
    ShortcutSettingsModel* model_;
    PlainButton* keyboard_;
    PlainButton* mouse_;
    QWidget* rowsBox_;
    QVBoxLayout* rows_;
    std::vector<ShortcutRowState> shown_;
};

struct ShortcutSettingsView::Widgets {
    SettingsSegmented* style;
    TokenLabel* caption;
    QWidget* warning;
    QVBoxLayout* mainBox;
    std::vector<ShortcutAction> mainActions;
    std::vector<BindingSection*> main;
    std::vector<BindingSection*> live;
    // Null once the sheet is gone, so the view never holds a dangling sheet pointer.
    QPointer<RecorderSheet> sheet;
    // The request the current sheet was made for, or none; redraw() compares it with the state.
    std::optional<RecordingRequest> sheetFor;
};

// The services are kept because each recorder sheet made in redraw() needs their recorderCapture.
ShortcutSettingsView::ShortcutSettingsView(const SettingsServices& services, QWidget* parent)
    : ModelHolder(services), PageView(ShortcutTexts::title, ShortcutTexts::subtitle, *model_, parent),
      services_(services),
      w_(std::make_unique<Widgets>()) {
    QWidget* body = widget();
    QVBoxLayout* c = content();
    ShortcutSettingsModel* m = model_.get();
    auto style = section(c, body, ShortcutTexts::styleHeader);
    w_->style = segmented(style.column, style.box, [m](const std::string& v) { m->setStyle(v); });
    w_->caption = wrapped("", ColourToken::onSurfaceVariantToken, bodyFont(), style.box);
    style.column->addWidget(w_->caption);
    w_->warning = new settingsui::Panel(ColourToken::tertiaryToken, 0.12, 8, body);
    {
        auto* row = new QHBoxLayout(w_->warning);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(8);
        row->addWidget(new SymbolView("exclamationmark.triangle.fill", 18, ColourToken::tertiaryToken, w_->warning));
        row->addWidget(wrapped(ShortcutTexts::warning, ColourToken::onSurfaceToken, bodyFont(), w_->warning), 1);
    }
    c->addWidget(w_->warning);
    // Holds the main sections, which redraw() builds and rebuilds. The live sections below are
    // built once, from the state read now.
    w_->mainBox = new QVBoxLayout();
    w_->mainBox->setSpacing(20);
    c->addLayout(w_->mainBox);
    auto different = section(c, body, ShortcutTexts::differentWay);
    different.column->addWidget(wrapped(ShortcutTexts::differentWayText, ColourToken::onSurfaceVariantToken, bodyFont(), different.box));
    for (const auto& s : m->state().liveSections) {
        auto* sec = new BindingSection(m, s, body);
        c->addWidget(sec);
        w_->live.push_back(sec);
    }
    SettingsCard* cancelCard = card(c, body);
    cancelCard->body()->addWidget(stretchRow(cancelCard, {new TokenLabel(ShortcutTexts::cancelDictation, ColourToken::onSurfaceToken, bodyFont(), cancelCard)},
                                             {new KeyCapView(ShortcutTexts::escapeCap, cancelCard)}));
    cancelCard->body()->addWidget(wrapped(ShortcutTexts::mouseNote, ColourToken::onSurfaceVariantToken, bodyFont(), cancelCard));
    connectModel();
}

ShortcutSettingsView::~ShortcutSettingsView() {
    // Deletes the sheet only if it still exists.
    if (w_->sheet) delete w_->sheet.data();
}

RecorderSheet* ShortcutSettingsView::sheet() const { return w_->sheet.data(); }

void ShortcutSettingsView::redraw() {
    const auto& s = model_->state();
    ShortcutSettingsModel* m = model_.get();
    w_->style->render(s.style);
    w_->caption->setTextIfChanged(s.styleCaption);
    setVisibleIfChanged(w_->warning, s.showWarning);
    // The main sections are rebuilt only when the list of their actions changes; for example,
    // going from one action to two rebuilds both. Otherwise they are re-rendered in place.
    std::vector<ShortcutAction> actions;
    for (const auto& sec : s.mainSections) actions.push_back(sec.action);
    if (actions != w_->mainActions) {
        for (auto* sec : w_->main) delete sec;
        w_->main.clear();
        for (const auto& sec : s.mainSections) {
            // Parented to the page body and shown explicitly, since the page may already be
            // visible.
            auto* view = new BindingSection(m, sec, widget());
            w_->mainBox->addWidget(view);
            view->show();
            w_->main.push_back(view);
        }
        w_->mainActions = actions;
    }
    for (std::size_t i = 0; i < s.mainSections.size(); ++i) w_->main[i]->render(s.mainSections[i]);
    for (std::size_t i = 0; i < s.liveSections.size(); ++i) w_->live[i]->render(s.liveSections[i]);

    // The sheet follows the request.
    if (s.recording != w_->sheetFor) {
        // The pointer is cleared before the old sheet is hidden. deleteLater waits for the event
        // loop, so the sheet is not deleted under a call still running on it.
        if (w_->sheet) {
            RecorderSheet* old = w_->sheet.data();
            w_->sheet.clear();
            old->hide();
            old->deleteLater();
        }
        // Recorded even when the request is now empty, so an ended request is not handled twice.
        w_->sheetFor = s.recording;
        if (s.recording) {
            auto* sheet = new RecorderSheet([m](const Shortcut& c) { return m->capture(c); },
                                            [m] { m->dismissRecorder(); }, s.recording->mode,
                                            services_.recorderCapture, this);
            sheet->setObjectName(qstr(s.recording->id()));
            // However the dialog ends, the model is told that the sheet was dismissed.
            QObject::connect(sheet, &QDialog::finished, this, [m] { m->sheetDismissed(); });
            w_->sheet = sheet;
            sheet->show();
        }
    }
}

// ---- index and router

namespace {

class RowButton final : public KitButton {
public:
    // A button that draws nothing itself: the sidebar row inside it is the face, and clicks on the
    // row reach the button.
    RowButton(const SidebarRowState& s, QWidget* parent) : KitButton(parent) {
        auto* l = new QHBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(new SidebarRow(s, this));
        setAccessibleName(qstr(s.title));
        passClicksThrough(this);
    }
    // Takes the size from its layout, that is from the row, and not from KitButton.
    QSize sizeHint() const override { return QWidget::sizeHint(); }

protected:
    void paintFace(QPainter&) override {}
};

}  // namespace

SettingsIndexView::SettingsIndexView(MainWindowRoute& route, QWidget* parent)
    : SettingsPage("", "", parent), model_(route) {
    // The list's heading takes the place of a page title.
    QWidget* body = widget();
    // Takes the first item of the body's layout to be the page's header layout, and empties it of
    // the title and subtitle.
    auto* header = static_cast<QVBoxLayout*>(static_cast<QVBoxLayout*>(body->layout())->itemAt(0)->layout());
    while (QLayoutItem* item = header->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The heading starts where the rows' symbols start.
    header->addWidget(new TokenLabel(SettingsIndexModel::heading, ColourToken::onSurfaceToken, displayFont(), body));
    // A group's header tells groups apart; the one group's would only repeat the heading.
    const bool groupHeaders = model_.groups().size() > 1;
    for (const auto& group : model_.groups()) {
        auto* column = new QVBoxLayout();
        column->setSpacing(8);
        if (groupHeaders) column->addWidget(new SidebarGroupHeader(group.header, body));
        for (const auto& r : group.rows) {
            auto* button = new RowButton(r.row, body);
            // The section is copied into the click callback, which opens it through the index
            // model.
            const SettingsSection section = r.section;
            SettingsIndexModel* m = &model_;
            button->onClick = [m, section] { m->open(section); };
            column->addWidget(button);
        }
        content()->addLayout(column);
    }
}

// Makes the page view for `section`; a value outside the listed cases gives nullptr.
QWidget* makeSettingsPageView(SettingsSection section, const SettingsServices& services, QWidget* parent) {
    switch (section) {
        case SettingsSection::general: return new GeneralSettingsView(services, parent);
        case SettingsSection::shortcuts: return new ShortcutSettingsView(services, parent);
        case SettingsSection::engine: return new EngineSettingsView(services, parent);
        case SettingsSection::cleanup: return new CleanupSettingsView(services, parent);
        case SettingsSection::dictionary: return new DictionarySettingsView(services, parent);
        case SettingsSection::snippets: return new SnippetSettingsView(services, parent);
    }
    return nullptr;
}

SettingsPageView::SettingsPageView(SettingsSection section, const SettingsServices& services, QWidget* parent)
    : QWidget(parent), section_(section) {
    // A margin-free column, so the page fills this wrapper exactly.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    page_ = makeSettingsPageView(section, services, this);
    column->addWidget(page_);
}

}  // namespace voxelle::settingsui
