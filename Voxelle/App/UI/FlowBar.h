#pragma once
// The floating bar: a frameless window that never takes focus and lets every click
// through, above every window on every desktop, centred 120 px above the bottom of the
// primary screen. The controller keeps one window while the bar is shown, swaps its
// content at each refresh and moves it only when its size changes. Where nothing blends
// see-through windows (no compositing manager) the bar is an opaque window in its own
// rounded shape, without a shadow; the controller follows a compositor that comes or
// goes.
#include <QColor>
#include <QPainterPath>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

#include "Voxelle/Core/DictationCoordinator.h"
#include "Voxelle/Core/Shell/FlowBarContent.h"

class QScreen;

namespace voxelle::ui {

class LevelWaveform;

// The bar's content, drawn by itself around a level waveform child.
class FlowBarWidget final : public QWidget {
    Q_OBJECT
public:
    // Room around the bar for its shadow.
    static constexpr int shadowMargin = 16;

    // `seeThrough`: drawn over a clear window with its shadow, for a desktop that blends
    // it; otherwise opaque and cut to the bar's shape.
    explicit FlowBarWidget(bool seeThrough = true, QWidget* parent = nullptr);
    bool seeThrough() const { return seeThrough_; }
    void setView(const FlowBarView& view);
    const FlowBarContent& content() const { return content_; }
    QSize sizeHint() const override { return size_; }
    // The partial transcript as drawn: head-elided to its line limit.
    const QString& shownPartial() const { return shownPartial_; }
    int partialLineCount() const { return partialLines_; }
    LevelWaveform* waveform() const { return waveform_; }
    // The window flags the bar is made with.
    static Qt::WindowFlags windowFlags();
    // The line around the bar, in the appearance in force.
    static QColor edgeColour();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void relayout();
    QPainterPath barShape() const;

    bool seeThrough_;
    FlowBarContent content_;
    float level_ = 0;
    LevelWaveform* waveform_;
    QSize size_;
    QString shownPartial_;
    int partialLines_ = 0;
    QFont label_;
    QRect barRect_, timeRect_, badgeRect_, hintRect_, partialRect_;
};

class QtFlowBarController final : public FlowBarController {
public:
    QtFlowBarController();
    ~QtFlowBarController() override;

    void show(const FlowBarView& view) override;
    void hide() override;
    // Whether the desktop blends see-through windows now (asked at each show); without
    // it, always.
    void setBlending(std::function<bool()> blends);

    FlowBarWidget* panel() const { return panel_.get(); }
    QSize lastSize() const { return lastSize_; }
    // How often the panel's frame was set since it was made.
    int placements() const { return placements_; }
    // Where a bar window of `size` goes on `screen`.
    static QPoint positionFor(QSize size, const QScreen& screen);

private:
    void place(QSize size);

    std::function<bool()> blends_;
    std::unique_ptr<FlowBarWidget> panel_;
    QSize lastSize_;
    int placements_ = 0;
};

}  // namespace voxelle::ui
