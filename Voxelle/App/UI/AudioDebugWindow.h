#pragma once
// The "Audio Debug" window: a thin view of AudioDebugViewModel, drawn with the program's
// view kit (section headers, pickers, filled and bordered buttons, a panel for the
// transcript), every row as wide as the others.
#include <QDialog>
#include <QWidget>

#include <memory>

#include "Platform/Core/Signal.h"

class QAbstractButton;
class QComboBox;
class QLabel;
class QProgressBar;

namespace voxelle {
class AudioDebugViewModel;
}

namespace voxelle::settingsui {
class BorderedButton;
class PlainButton;
class ProminentButton;
class SettingsPicker;
class TokenLabel;
}  // namespace voxelle::settingsui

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
    // The width of every row, between the window's 24 px margins.
    static constexpr int contentWidth = 440;

    // The window shows `model`, which it owns. `onAppear` runs each time it is shown.
    AudioDebugWindow(std::unique_ptr<AudioDebugViewModel> model, std::function<void()> onAppear = {},
                     QWidget* parent = nullptr);
    ~AudioDebugWindow() override;

    AudioDebugViewModel& model() { return *model_; }
    // Rewrites every widget from the view model.
    void refresh();

    QAbstractButton* recordButton() const;
    QAbstractButton* playButton() const;
    QAbstractButton* transcribeButton() const;
    QAbstractButton* refreshButton() const;
    QComboBox* devicePicker() const;
    QComboBox* enginePicker() const;
    QLabel* statusLabel() const;
    QLabel* transcriptLabel() const;
    // The framed box the transcript scrolls in, and the level bar.
    QWidget* transcriptBox() const { return transcriptBox_; }
    LevelBar* levelBar() const { return level_; }
    QDialog* downloadSheet() const { return sheet_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void updateSheet();

    std::unique_ptr<AudioDebugViewModel> model_;
    std::function<void()> onAppear_;
    QWidget* content_;
    settingsui::SettingsPicker* devices_;
    settingsui::SettingsPicker* engines_;
    settingsui::TokenLabel* modelLine_;
    settingsui::ProminentButton* record_;
    settingsui::BorderedButton* play_;
    settingsui::BorderedButton* transcribe_;
    settingsui::PlainButton* refreshDevices_;
    settingsui::TokenLabel* elapsed_;
    LevelBar* level_;
    QWidget* transcriptBox_;
    settingsui::TokenLabel* transcript_;
    settingsui::TokenLabel* status_;
    bool fitted_ = false;
    QDialog* sheet_ = nullptr;
    settingsui::TokenLabel* sheetText_ = nullptr;
    QProgressBar* sheetProgress_ = nullptr;
    settingsui::TokenLabel* sheetPercent_ = nullptr;
    platform::Subscription changed_;
};

}  // namespace voxelle::ui
