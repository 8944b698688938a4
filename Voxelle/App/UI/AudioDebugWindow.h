#pragma once
// The "Audio Debug" window: a thin view of AudioDebugViewModel.
#include <QDialog>
#include <QWidget>

#include <memory>

#include "Platform/Core/Signal.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace voxelle {
class AudioDebugViewModel;
}

namespace voxelle::ui {

// 8 px high: a grey track and the level over it, green, red above 0.9.
class LevelBar final : public QWidget {
    Q_OBJECT
public:
    explicit LevelBar(QWidget* parent = nullptr);
    void setLevel(float level);
    float level() const { return level_; }
    QSize sizeHint() const override { return QSize(200, 8); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    float level_ = 0;
};

class AudioDebugWindow final : public QWidget {
    Q_OBJECT
public:
    // The window shows `model`, which it owns. `onAppear` runs each time it is shown.
    AudioDebugWindow(std::unique_ptr<AudioDebugViewModel> model, std::function<void()> onAppear = {},
                     QWidget* parent = nullptr);
    ~AudioDebugWindow() override;

    AudioDebugViewModel& model() { return *model_; }
    // Rewrites every widget from the view model.
    void refresh();

    QPushButton* recordButton() const { return record_; }
    QPushButton* playButton() const { return play_; }
    QPushButton* transcribeButton() const { return transcribe_; }
    QPushButton* refreshButton() const { return refreshDevices_; }
    QComboBox* devicePicker() const { return devices_; }
    QComboBox* enginePicker() const { return engines_; }
    QLabel* statusLabel() const { return status_; }
    QLabel* transcriptLabel() const { return transcript_; }
    QDialog* downloadSheet() const { return sheet_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void updateSheet();

    std::unique_ptr<AudioDebugViewModel> model_;
    std::function<void()> onAppear_;
    QComboBox* devices_;
    QComboBox* engines_;
    QLabel* modelLine_;
    QPushButton* record_;
    QPushButton* play_;
    QPushButton* transcribe_;
    QPushButton* refreshDevices_;
    QLabel* elapsed_;
    LevelBar* level_;
    QLabel* transcript_;
    QLabel* status_;
    QDialog* sheet_ = nullptr;
    QLabel* sheetText_ = nullptr;
    QProgressBar* sheetProgress_ = nullptr;
    QLabel* sheetPercent_ = nullptr;
    platform::Subscription changed_;
};

}  // namespace voxelle::ui
