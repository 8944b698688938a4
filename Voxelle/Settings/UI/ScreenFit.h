#pragma once
// Windows on small screens. Every window of the program lies, with the frame the window
// manager puts around it, within the part of its screen that the desktop's panels leave
// (QScreen::availableGeometry, cut by the work area the window manager publishes), and
// is never larger than that part: what is taller scrolls.
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>

#include <functional>
#include <optional>
#include <vector>

class QScreen;
class QScrollArea;
class QWidget;

namespace voxelle::settingsui {

// The work area the window manager publishes on a screen (in the screen's coordinates),
// when it publishes one. The program installs its source at launch; without one the
// screen's available geometry is all there is.
using WorkAreaSource = std::function<std::optional<QRect>(const QScreen&)>;
void setWorkAreaSource(WorkAreaSource source);

// The part of `screen` windows may take.
QRect availableArea(const QScreen& screen);
// The screen under the middle of `window` (its own screen, else the primary one).
QScreen* screenOf(const QWidget* window);
// The available area of the screen `window` is on; empty without a screen.
QRect availableAreaOf(const QWidget* window);
// The frame around a top-level `window`: the window manager's once it has framed the
// window; before that, the last frame seen on a window of the program, or a typical
// title bar. None for popups and frameless windows.
QMargins frameOf(const QWidget* window);
// The largest size `window` may take on its screen: the available area less its frame.
QSize roomFor(const QWidget* window);

// Shrinks `window` to the room on its screen (never below its minimum size) and moves
// it, with its frame, into the available area; a window that fits keeps its place.
void keepOnScreen(QWidget* window);
// Centres `window`, with its frame, in the available area of its screen (within it).
void centreOnScreen(QWidget* window);
// Sizes a dialog whose content scrolls in `scroll`: `minimumWidth` or as wide as the
// content needs, as tall as the content is at that width, at most the room on its
// screen (the content then scrolls, beside its scroll bar).
void fitScrolledWindow(QWidget* window, QScrollArea* scroll, int minimumWidth);

// Keeps every top-level window of the program on screen: each is fitted as it goes on
// screen, after it has fitted itself and before the window manager places it (centred
// when nothing placed it), again when the program resizes it, and once more when the
// window manager has framed it (its frame is known only then). Installs itself on the
// application while it lives.
class ScreenKeeper final : public QObject {
public:
    explicit ScreenKeeper(QObject* parent = nullptr);
    ~ScreenKeeper() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Shown and not framed yet: whether it was centred.
    struct Unframed {
        QPointer<QWidget> window;
        bool centred = false;
    };
    std::vector<Unframed> unframed_;
};

}  // namespace voxelle::settingsui
