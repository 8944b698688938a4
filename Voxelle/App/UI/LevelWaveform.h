#pragma once
// The level bars: `bars` capsules 3 wide, 4 apart, as high as Waveform::barHeights says
// of `maxHeight`, in the accent while the microphone hears something and in a quiet grey
// otherwise. Accessible as one element "Microphone level" whose value is "Hearing you"
// or "Quiet".
#include <QWidget>

namespace voxelle::ui {

class LevelWaveform final : public QWidget {
    Q_OBJECT
public:
    explicit LevelWaveform(QWidget* parent = nullptr, int bars = 6, int maxHeight = 24);

    void setLevel(float level);
    float level() const { return level_; }
    int bars() const { return bars_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Installs the accessibility of the level (once per process).
    static void installAccessibility();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    float level_ = 0;
    int bars_;
    int maxHeight_;
};

}  // namespace voxelle::ui
