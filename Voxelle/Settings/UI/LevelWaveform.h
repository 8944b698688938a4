#pragma once
// The level bars: `bars` capsules 3 wide, 4 apart, as high as Waveform::barHeights says
// of `maxHeight`, in the accent while the microphone hears something and in a quiet grey
// otherwise. Accessible as one element "Microphone level" whose value is "Hearing you"
// or "Quiet". A level change eases out over 0.1 s: the bars' heights follow the
// animation, their colour and the accessible value the new level at once.
#include <QWidget>

class QVariantAnimation;

namespace voxelle::ui {

class LevelWaveform final : public QWidget {
    Q_OBJECT
public:
    explicit LevelWaveform(QWidget* parent = nullptr, int bars = 6, int maxHeight = 24);

    void setLevel(float level);
    // The level last set, and the level the bars are drawn at on the way to it.
    float level() const { return level_; }
    float shownLevel() const { return shown_; }
    // The ease-out from the shown level to a new one (100 ms).
    QVariantAnimation* animation() const { return animation_; }
    static constexpr int easeMilliseconds = 100;
    int bars() const { return bars_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Installs the accessibility of the level (once per process).
    static void installAccessibility();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    float level_ = 0;
    float shown_ = 0;
    QVariantAnimation* animation_;
    int bars_;
    int maxHeight_;
};

}  // namespace voxelle::ui
