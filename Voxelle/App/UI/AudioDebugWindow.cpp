/*
 * Builds a fixed-width debug window over an AudioDebugViewModel that it owns, with device and
 * engine pickers, record, play and transcribe buttons, a level bar, a scrolling transcript and a
 * status line. Buttons and pickers pass user actions straight to the model. The model's changed
 * signal calls refresh, which rewrites every widget from the model's state, with picker signals
 * blocked during the rewrite. refresh ends with updateSheet, which creates the download sheet the
 * first time the model asks for it, then shows or hides it. The window refits its height on the
 * first refresh and whenever the wrapping model or status line changes.
 */
#include "Voxelle/App/UI/AudioDebugWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <cstdio>

#include "Voxelle/App/UI/Theme.h"
#include "Voxelle/Core/Shell/AudioDebugViewModel.h"
#include "Voxelle/Settings/UI/KitWidgets.h"

namespace voxelle::ui {

using settingsui::TokenLabel;

namespace {

// The download sheet cannot be dismissed: no Escape, no close button.
class Sheet final : public settingsui::SheetDialog {
public:
    using SheetDialog::SheetDialog;
    // Doing nothing here means Escape, and any other path through reject, leaves the sheet open;
    // only updateSheet hides it.
    void reject() override {}

protected:
    // Ignoring the close event stops the title bar's close button from closing the sheet.
    void closeEvent(QCloseEvent* e) override { e->ignore(); }
};

// A label in the variant text colour that starts empty; refresh or updateSheet fills it in.
TokenLabel* secondaryLine(const QFont& font, QWidget* parent) {
    return new TokenLabel("", ColourToken::onSurfaceVariantToken, font, parent, 1.0, true);
}

// Installs a vertical layout on `owner` with zero margins, so nested columns add nothing to the
// window's 24 px margins and every row keeps the content width.
QVBoxLayout* column(QWidget* owner, int spacing) {
    auto* c = new QVBoxLayout(owner);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(spacing);
    return c;
}

// A section header over its control, 8 apart, as the settings pages set them.
settingsui::SettingsSectionHeader* headed(QVBoxLayout* into, QWidget* parent, std::string_view title, QWidget* control) {
    // The returned header lets a caller put widgets on the header line through trailing(), as the
    // device section does with its refresh button.
    auto* box = new QWidget(parent);
    auto* c = column(box, 8);
    auto* header = new settingsui::SettingsSectionHeader(title, box);
    c->addWidget(header);
    control->setParent(box);
    c->addWidget(control);
    into->addWidget(box);
    return header;
}

}  // namespace

LevelBar::LevelBar(QWidget* parent) : QWidget(parent) {
    // Fixed at 8 px tall while stretching sideways, so the bar always fills the row's width.
    setFixedHeight(8);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Input level"));
}

void LevelBar::setLevel(float level) {
    // The exact comparison skips the repaint only when the level is identical; refresh calls this
    // on every model change.
    if (level == level_) return;
    level_ = level;
    update();
}

void LevelBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF track(0, 0, width(), height());
    p.setBrush(tokenColor(ColourToken::outlineToken, 0.25));
    p.drawRoundedRect(track, 4, 4);
    // Levels outside 0..1 are clamped for the width: 1.4 draws a full bar, and 0 or below draws
    // only the track.
    const double fraction = std::clamp(static_cast<double>(level_), 0.0, 1.0);
    if (fraction > 0) {
        // The colour is chosen from the unclamped level, so levelIsHigh sees the model's raw
        // value.
        p.setBrush(AudioDebugViewModel::levelIsHigh(level_) ? QColor(0xE5, 0x39, 0x35) : QColor(0x34, 0xC7, 0x59));
        p.drawRoundedRect(QRectF(0, 0, width() * fraction, height()), 4, 4);
    }
}

AudioDebugWindow::AudioDebugWindow(std::unique_ptr<AudioDebugViewModel> model, std::function<void()> onAppear,
                                   QWidget* parent)
    : QWidget(parent), model_(std::move(model)), onAppear_(std::move(onAppear)) {
    setWindowTitle(QStringLiteral("Audio Debug"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    // Every row is the content's width: the pickers, the button row, the level bar and the
    // transcript's box line up on both edges.
    auto* content = new QWidget(this);
    content_ = content;
    // The width is fixed here; the height is set later by fitToHeightForWidth in refresh.
    content->setFixedWidth(contentWidth);
    outer->addWidget(content);
    auto* c = column(content, 16);

    QFont titleFont = settingsui::headlineFont();
    titleFont.setWeight(QFont::Bold);
    c->addWidget(new TokenLabel("Audio Capture Debug", ColourToken::onSurfaceToken, titleFont, content, 1.0, true));

    devices_ = new settingsui::SettingsPicker(content);
    devices_->setAccessibleName(QStringLiteral("Input device"));
    // The refresh button is parented to the device header and added to its trailing area, so it
    // sits on the header's line rather than below the picker.
    auto* deviceHeader = headed(c, content, "Input device", devices_);
    refreshDevices_ = new settingsui::PlainButton("", "Refresh Devices", ColourToken::primaryToken,
                                                  settingsui::labelFont(), deviceHeader);
    deviceHeader->trailing()->addWidget(refreshDevices_);

    engines_ = new settingsui::SettingsPicker(content);
    engines_->setAccessibleName(QStringLiteral("Engine"));
    // The item data is the engine key. The activated handler maps "whisper" to whisper and
    // anything else to parakeet, and refresh selects row 1 for whisper and row 0 otherwise, so
    // this order must stay.
    engines_->addItem(QStringLiteral("Parakeet by NVIDIA"), QStringLiteral("parakeet"));
    engines_->addItem(QStringLiteral("Whisper by OpenAI (experimental)"), QStringLiteral("whisper"));
    headed(c, content, "Engine", engines_);

    modelLine_ = secondaryLine(settingsui::labelFont(), content);
    c->addWidget(modelLine_);

    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    record_ = new settingsui::ProminentButton("Record", content);
    play_ = new settingsui::BorderedButton("Play", content);
    transcribe_ = new settingsui::BorderedButton("Transcribe", content);
    elapsed_ = new TokenLabel("", ColourToken::onSurfaceVariantToken, settingsui::labelFont(), content);
    row->addWidget(record_);
    row->addWidget(play_);
    row->addWidget(transcribe_);
    row->addStretch(1);
    row->addWidget(elapsed_);
    c->addLayout(row);

    level_ = new LevelBar(content);
    c->addWidget(level_);

    // The transcript scrolls in a box of 120 px, selectable.
    auto* box = new settingsui::Panel(ColourToken::surfaceContainerLowest, 1.0, 8, content);
    box->setStroke(ColourToken::outlineToken, 0.45);
    auto* inside = new QVBoxLayout(box);
    inside->setContentsMargins(1, 1, 1, 1);
    auto* scroll = new settingsui::ContentScrollArea(box);
    settingsui::clearBackground(scroll);
    scroll->setFixedHeight(120);
    transcript_ = new TokenLabel("", ColourToken::onSurfaceToken, settingsui::bodyFont(), scroll, 1.0, true);
    transcript_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    transcript_->setContentsMargins(11, 9, 11, 9);
    transcript_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    scroll->setWidget(transcript_);
    inside->addWidget(scroll);
    transcriptBox_ = box;
    headed(c, content, "Transcript", box);

    status_ = secondaryLine(settingsui::bodyFont(), content);
    c->addWidget(status_);

    AudioDebugViewModel* m = model_.get();
    record_->onClick = [m] { m->toggleRecording(); };
    play_->onClick = [m] { m->playLastBuffer(); };
    transcribe_->onClick = [m] { m->transcribeButton(); };
    refreshDevices_->onClick = [m] { m->refreshDevices(); };
    // activated is emitted only for user choices, not for setCurrentIndex in refresh, so refresh's
    // own selection never calls back into the model. The item data carries the device id as a
    // uint32.
    connect(devices_, &QComboBox::activated, this, [this](int index) {
        model_->selectDevice(devices_->itemData(index).value<std::uint32_t>());
    });
    connect(engines_, &QComboBox::activated, this, [this](int index) {
        model_->chooseEngine(engines_->itemData(index).toString() == QLatin1String("whisper")
                                 ? TranscriptionEngineKind::whisper
                                 : TranscriptionEngineKind::parakeet);
    });
    // The connection lives as long as changed_. The refresh that follows fills every widget before
    // the window is first shown.
    changed_ = model_->changed().connect([this] { refresh(); });
    refresh();
}

AudioDebugWindow::~AudioDebugWindow() {
    // The subscription is dropped first, so a model change during teardown cannot reach refresh.
    // The sheet, a child of this window, is deleted while the window is still whole.
    changed_ = {};
    delete sheet_;
    sheet_ = nullptr;
}

QAbstractButton* AudioDebugWindow::recordButton() const { return record_; }
QAbstractButton* AudioDebugWindow::playButton() const { return play_; }
QAbstractButton* AudioDebugWindow::transcribeButton() const { return transcribe_; }
QAbstractButton* AudioDebugWindow::refreshButton() const { return refreshDevices_; }
QComboBox* AudioDebugWindow::devicePicker() const { return devices_; }
QComboBox* AudioDebugWindow::enginePicker() const { return engines_; }
QLabel* AudioDebugWindow::statusLabel() const { return status_; }
QLabel* AudioDebugWindow::transcriptLabel() const { return transcript_; }

void AudioDebugWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Runs on every show, including a show after a hide. The model is told first, then the
    // caller's hook runs.
    model_->appeared();
    if (onAppear_) onAppear_();
}

void AudioDebugWindow::refresh() {
    AudioDebugViewModel& m = *model_;
    // The list is rebuilt only when it changed (this runs at every level change too).
    bool sameDevices = devices_->count() == static_cast<int>(m.devices().size());
    for (int i = 0; sameDevices && i < devices_->count(); ++i)
        sameDevices = devices_->itemData(i).value<std::uint32_t>() == m.devices()[static_cast<std::size_t>(i)].id &&
                      devices_->itemText(i) == QString::fromStdString(m.devices()[static_cast<std::size_t>(i)].name);
    {
        // Mutes the picker's signals for the clear, addItem and setCurrentIndex calls below; they
        // come back at the end of this scope.
        QSignalBlocker block(devices_);
        if (!sameDevices) {
            devices_->clear();
            for (const AudioInputDevice& d : m.devices())
                devices_->addItem(QString::fromStdString(d.name), QVariant::fromValue(d.id));
        }
        // The placeholder is what the picker shows while its current index is -1.
        devices_->setPlaceholderText(QString::fromStdString(m.devicePlaceholder()));
        // Stays -1 when the model has no selection or its id is not in the list, which clears the
        // picker to its placeholder. If two items share an id, the last one wins.
        int selected = -1;
        if (auto id = m.selectedDeviceID())
            for (int i = 0; i < devices_->count(); ++i)
                if (devices_->itemData(i).value<std::uint32_t>() == *id) selected = i;
        if (devices_->currentIndex() != selected) devices_->setCurrentIndex(selected);
    }
    {
        QSignalBlocker block(engines_);
        const auto row = m.selectedEngineRow();
        // whisper is row 1 and any other engine is row 0, matching the item order in the
        // constructor. No engine gives -1, a blank picker.
        const int index = row ? (*row == TranscriptionEngineKind::whisper ? 1 : 0) : -1;
        if (engines_->currentIndex() != index) engines_->setCurrentIndex(index);
    }
    devices_->setEnabled(m.devicePickerEnabled());
    engines_->setEnabled(m.enginePickerEnabled());
    // A snapshot of the two wrapping lines, joined by a NUL so that "ab" + "c" and "a" + "bc"
    // compare as different.
    const QString before = modelLine_->text() + QChar(0) + status_->text();
    modelLine_->setTextIfChanged(m.modelStatusText());
    modelLine_->setVisible(!m.modelStatusText().empty());
    // The button's current text is compared first, so the frequent level-only refreshes do not
    // reset its title.
    if (record_->text() != QString::fromStdString(m.recordButtonTitle())) record_->setTitle(m.recordButtonTitle());
    record_->setEnabled(m.recordEnabled());
    play_->setEnabled(m.playEnabled());
    transcribe_->setEnabled(m.transcribeEnabled());
    refreshDevices_->setEnabled(m.refreshDevicesEnabled());
    elapsed_->setTextIfChanged(m.elapsedText());
    elapsed_->setVisible(m.isRecording());
    // The level comes from the recorder on every refresh; LevelBar repaints only if the value
    // differs.
    level_->setLevel(m.recorder().currentLevel());
    transcript_->setTextIfChanged(m.transcriptText());
    // Placeholder transcript text is drawn in the muted variant colour.
    transcript_->setToken(m.transcriptIsPlaceholder() ? ColourToken::onSurfaceVariantToken : ColourToken::onSurfaceToken);
    status_->setTextIfChanged(m.statusText());
    // The window is as tall as its wrapped lines need at its width.
    if (!fitted_ || before != modelLine_->text() + QChar(0) + status_->text()) {
        // The column's own height for its width is cached where the window's layout holds it.
        content_->updateGeometry();
        settingsui::fitToHeightForWidth(this);
        fitted_ = true;
    }
    // The sheet's state is reapplied on every refresh, not only when the download starts.
    updateSheet();
}

void AudioDebugWindow::updateSheet() {
    AudioDebugViewModel& m = *model_;
    // The sheet is hidden but kept, and reused the next time the model asks for it.
    if (!m.showDownloadSheet()) {
        if (sheet_) sheet_->hide();
        return;
    }
    if (!sheet_) {
        sheet_ = new Sheet(this);
        sheet_->setWindowTitle(QStringLiteral("Downloading speech model"));
        // 380 px of content plus the 24 px margins on each side.
        sheet_->setFixedWidth(380 + 48);
        auto* l = new QVBoxLayout(sheet_);
        l->setContentsMargins(24, 24, 24, 24);
        l->setSpacing(16);
        l->addWidget(new TokenLabel("Downloading speech model", ColourToken::onSurfaceToken, settingsui::headlineFont(),
                                    sheet_, 1.0, true));
        sheetText_ = secondaryLine(settingsui::bodyFont(), sheet_);
        l->addWidget(sheetText_);
        sheetProgress_ = new QProgressBar(sheet_);
        sheetProgress_->setTextVisible(false);
        sheetProgress_->setAccessibleName(QStringLiteral("Download progress"));
        l->addWidget(sheetProgress_);
        sheetPercent_ = new TokenLabel("", ColourToken::onSurfaceVariantToken, settingsui::labelFont(), sheet_);
        l->addWidget(sheetPercent_);
    }
    sheetText_->setTextIfChanged(m.downloadSheetText());
    if (auto f = m.downloadFraction()) {
        // A range of 0..1000 moves in tenth-of-percent steps. A fraction of 0.4567 gives the value
        // 456 by truncation, while "%.0f%%" rounds the label to "46%".
        sheetProgress_->setRange(0, 1000);
        sheetProgress_->setValue(static_cast<int>(*f * 1000));
        char text[32];
        std::snprintf(text, sizeof text, "%.0f%%", *f * 100);
        sheetPercent_->setTextIfChanged(text);
        sheetPercent_->show();
    } else {
        // With a range of 0..0 the bar shows no amount, and ProgramStyle draws its moving sweep;
        // the percent label is hidden.
        sheetProgress_->setRange(0, 0);  // indeterminate
        sheetPercent_->hide();
    }
    // The sheet is refit each time because the download text may wrap to a different number of
    // lines.
    settingsui::fitToHeightForWidth(sheet_);
    sheet_->show();
}

}  // namespace voxelle::ui
