#include "Voxelle/App/UI/AudioDebugWindow.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <cstdio>

#include "Voxelle/App/UI/Theme.h"
#include "Voxelle/Core/Shell/AudioDebugViewModel.h"

namespace voxelle::ui {

namespace {

// The download sheet cannot be dismissed: no Escape, no close button.
class Sheet final : public QDialog {
public:
    using QDialog::QDialog;
    void reject() override {}

protected:
    void closeEvent(QCloseEvent* e) override { e->ignore(); }
};

QLabel* wrapping(QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setWordWrap(true);
    return l;
}

void secondary(QLabel* l) { l->setForegroundRole(QPalette::PlaceholderText); }

}  // namespace

LevelBar::LevelBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(8);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Input level"));
}

void LevelBar::setLevel(float level) {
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
    const double fraction = std::clamp(static_cast<double>(level_), 0.0, 1.0);
    if (fraction > 0) {
        p.setBrush(AudioDebugViewModel::levelIsHigh(level_) ? QColor(0xE5, 0x39, 0x35) : QColor(0x34, 0xC7, 0x59));
        p.drawRoundedRect(QRectF(0, 0, width() * fraction, height()), 4, 4);
    }
}

AudioDebugWindow::AudioDebugWindow(std::unique_ptr<AudioDebugViewModel> model, std::function<void()> onAppear,
                                   QWidget* parent)
    : QWidget(parent), model_(std::move(model)), onAppear_(std::move(onAppear)) {
    setWindowTitle(QStringLiteral("Audio Debug"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    column->setSizeConstraint(QLayout::SetFixedSize);

    auto* title = new QLabel(QStringLiteral("Audio Capture Debug"), this);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(17);
    titleFont.setBold(true);
    title->setFont(titleFont);
    column->addWidget(title);

    auto* form = new QFormLayout();
    devices_ = new QComboBox(this);
    devices_->setAccessibleName(QStringLiteral("Input device"));
    engines_ = new QComboBox(this);
    engines_->setAccessibleName(QStringLiteral("Engine"));
    engines_->addItem(QStringLiteral("Parakeet by NVIDIA"), QStringLiteral("parakeet"));
    engines_->addItem(QStringLiteral("Whisper by OpenAI (experimental)"), QStringLiteral("whisper"));
    form->addRow(QStringLiteral("Input device"), devices_);
    form->addRow(QStringLiteral("Engine"), engines_);
    column->addLayout(form);

    modelLine_ = wrapping(this);
    QFont caption = modelLine_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    modelLine_->setFont(caption);
    secondary(modelLine_);
    column->addWidget(modelLine_);

    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    record_ = new QPushButton(QStringLiteral("Record"), this);
    play_ = new QPushButton(QStringLiteral("Play"), this);
    transcribe_ = new QPushButton(QStringLiteral("Transcribe"), this);
    refreshDevices_ = new QPushButton(QStringLiteral("Refresh Devices"), this);
    elapsed_ = new QLabel(this);
    elapsed_->setFont(labelFont());
    secondary(elapsed_);
    for (QPushButton* b : {record_, play_, transcribe_, refreshDevices_}) row->addWidget(b);
    row->addStretch(1);
    row->addWidget(elapsed_);
    column->addLayout(row);

    level_ = new LevelBar(this);
    column->addWidget(level_);

    auto* box = new QGroupBox(QStringLiteral("Transcript"), this);
    auto* boxLayout = new QVBoxLayout(box);
    auto* scroll = new QScrollArea(box);
    scroll->setFixedHeight(120);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    transcript_ = wrapping(scroll);
    transcript_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    transcript_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    scroll->setWidget(transcript_);
    boxLayout->addWidget(scroll);
    column->addWidget(box);

    status_ = wrapping(this);
    secondary(status_);
    column->addWidget(status_);

    for (QWidget* w : std::initializer_list<QWidget*>{title, devices_, engines_, modelLine_, box, status_, level_})
        w->setFixedWidth(440);

    AudioDebugViewModel* m = model_.get();
    connect(record_, &QPushButton::clicked, this, [m] { m->toggleRecording(); });
    connect(play_, &QPushButton::clicked, this, [m] { m->playLastBuffer(); });
    connect(transcribe_, &QPushButton::clicked, this, [m] { m->transcribeButton(); });
    connect(refreshDevices_, &QPushButton::clicked, this, [m] { m->refreshDevices(); });
    connect(devices_, &QComboBox::activated, this, [this](int index) {
        model_->selectDevice(devices_->itemData(index).value<std::uint32_t>());
    });
    connect(engines_, &QComboBox::activated, this, [this](int index) {
        model_->chooseEngine(engines_->itemData(index).toString() == QLatin1String("whisper")
                                 ? TranscriptionEngineKind::whisper
                                 : TranscriptionEngineKind::parakeet);
    });
    changed_ = model_->changed().connect([this] { refresh(); });
    refresh();
}

AudioDebugWindow::~AudioDebugWindow() {
    changed_ = {};
    delete sheet_;
    sheet_ = nullptr;
}

void AudioDebugWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->appeared();
    if (onAppear_) onAppear_();
}

void AudioDebugWindow::refresh() {
    AudioDebugViewModel& m = *model_;
    {
        QSignalBlocker block(devices_);
        devices_->clear();
        for (const AudioInputDevice& d : m.devices())
            devices_->addItem(QString::fromStdString(d.name), QVariant::fromValue(d.id));
        int selected = -1;
        if (auto id = m.selectedDeviceID())
            for (int i = 0; i < devices_->count(); ++i)
                if (devices_->itemData(i).value<std::uint32_t>() == *id) selected = i;
        devices_->setCurrentIndex(selected);
    }
    {
        QSignalBlocker block(engines_);
        const auto row = m.selectedEngineRow();
        engines_->setCurrentIndex(row ? (*row == TranscriptionEngineKind::whisper ? 1 : 0) : -1);
    }
    devices_->setEnabled(m.devicePickerEnabled());
    engines_->setEnabled(m.enginePickerEnabled());
    modelLine_->setText(QString::fromStdString(m.modelStatusText()));
    record_->setText(QString::fromStdString(m.recordButtonTitle()));
    record_->setEnabled(m.recordEnabled());
    play_->setEnabled(m.playEnabled());
    transcribe_->setEnabled(m.transcribeEnabled());
    refreshDevices_->setEnabled(m.refreshDevicesEnabled());
    elapsed_->setText(QString::fromStdString(m.elapsedText()));
    elapsed_->setVisible(m.isRecording());
    level_->setLevel(m.recorder().currentLevel());
    transcript_->setText(QString::fromStdString(m.transcriptText()));
    transcript_->setForegroundRole(m.transcriptIsPlaceholder() ? QPalette::PlaceholderText : QPalette::WindowText);
    status_->setText(QString::fromStdString(m.statusText()));
    updateSheet();
}

void AudioDebugWindow::updateSheet() {
    AudioDebugViewModel& m = *model_;
    if (!m.showDownloadSheet()) {
        if (sheet_) sheet_->hide();
        return;
    }
    if (!sheet_) {
        sheet_ = new Sheet(this, Qt::Sheet | Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
        sheet_->setWindowModality(Qt::WindowModal);
        sheet_->setWindowTitle(QStringLiteral("Downloading speech model"));
        auto* l = new QVBoxLayout(sheet_);
        l->setContentsMargins(24, 24, 24, 24);
        l->setSpacing(16);
        auto* heading = new QLabel(QStringLiteral("Downloading speech model"), sheet_);
        heading->setFont(headlineFont());
        sheetText_ = wrapping(sheet_);
        secondary(sheetText_);
        sheetProgress_ = new QProgressBar(sheet_);
        sheetProgress_->setTextVisible(false);
        sheetPercent_ = new QLabel(sheet_);
        secondary(sheetPercent_);
        for (QWidget* w : std::initializer_list<QWidget*>{heading, sheetText_, sheetProgress_, sheetPercent_}) {
            w->setFixedWidth(380);
            l->addWidget(w);
        }
    }
    sheetText_->setText(QString::fromStdString(m.downloadSheetText()));
    if (auto f = m.downloadFraction()) {
        sheetProgress_->setRange(0, 1000);
        sheetProgress_->setValue(static_cast<int>(*f * 1000));
        char text[32];
        std::snprintf(text, sizeof text, "%.0f%%", *f * 100);
        sheetPercent_->setText(QString::fromUtf8(text));
        sheetPercent_->show();
    } else {
        sheetProgress_->setRange(0, 0);  // indeterminate
        sheetPercent_->hide();
    }
    sheet_->show();
}

}  // namespace voxelle::ui
