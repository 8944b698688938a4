#pragma once
// Where the program's windows go. Every top-level window lies, with the frame the window
// manager puts around it, within the part of its screen that the desktop's panels leave
// (QScreen::availableGeometry, cut by the work area the window manager publishes), and
// is never larger than that part: what is taller scrolls. One routine, placeWindow(),
// places them all: a window opens centred over the window it belongs to (a dialog; a
// sheet a third of the way down it) or in its screen's free part, or, placed by the
// program, where it was put, moved just enough to be within that part.
//
// The frame is the window manager's: the one it reports around the window once it has
// framed it (_NET_FRAME_EXTENTS), before that the one it announces for a new window
// (asked before the window is mapped), and only where it says nothing, the last frame
// seen or a typical title bar. ScreenKeeper corrects a window once the window manager has
// framed it and reported where it put it.
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSet>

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

// What the window manager says of frames and the pointer, where it says it (the program
// installs it at launch; each part may be empty). Margins are in the window's units.
struct WindowManagerReport {
    // The frame around a window the window manager has framed (or announced for it on
    // request); none before.
    std::function<std::optional<QMargins>(const QWidget&)> frameOf;
    // The frame the window manager puts around a new ordinary window.
    std::function<std::optional<QMargins>(const QWidget&)> newWindowFrame;
    // Asks the window manager for the frame of a window about to be mapped.
    std::function<void(const QWidget&)> announce;
    // Whether a pointer button is held (a window moving meanwhile is being dragged).
    std::function<bool()> pointerHeld;
};
void setWindowManagerReport(WindowManagerReport report);
// Margins in the X server's pixels in the units of `window` (rounded out, so that a
// frame never comes out smaller than it is).
QMargins inUnitsOf(const QWidget& window, const QMargins& devicePixels);

// The part of `screen` windows may take.
QRect availableArea(const QScreen& screen);
// The screen under the middle of `window` (its own screen, else the primary one); a
// dialog nothing has moved is on the screen of the window it belongs to.
QScreen* screenOf(const QWidget* window);
// The available area of the screen `window` is on; empty without a screen.
QRect availableAreaOf(const QWidget* window);
// The frame around a top-level `window` (see above). None for popups and frameless
// windows.
QMargins frameOf(const QWidget* window);
// Whether the window manager has said what frame it puts around `window`.
bool frameKnown(const QWidget* window);
// The largest size `window` may take on its screen: the available area less its frame.
QSize roomFor(const QWidget* window);

enum class Placement {
    // Centred over the window it belongs to (a dialog; a sheet, which has no frame of its
    // own, across it a third of the way down), else in its screen's available area.
    centred,
    // Where it stands, moved just enough to be within its screen's available area.
    kept,
};
// How `window` opens: kept where the program put it or where a popup goes, else centred.
Placement placementOf(const QWidget* window);
// The one placement routine: shrinks `window` to the room on its screen (never below its
// minimum size) and places it, with its frame, by `placement`, within the available area.
void placeWindow(QWidget* window, Placement placement);
// Where placeWindow() puts the top-left corner of the frame of `window`.
QPoint placedFrameAt(const QWidget* window, Placement placement);

// Sizes a dialog whose content scrolls in `scroll`: `minimumWidth` or as wide as the
// content needs, as tall as the content is at that width, at most the room on its
// screen (the content then scrolls, beside its scroll bar).
void fitScrolledWindow(QWidget* window, QScrollArea* scroll, int minimumWidth);

// Places every top-level window of the program as it opens: each is placed when it goes
// on screen, after it has fitted itself and before the window manager maps it (the
// window manager asked for its frame first), and again when the window manager reports
// where it put it, until it stands where it should with the window manager's frame
// around it. Until the user takes a window over (drags it, presses or types in it), the
// program's resizes keep it where it opened (centred); after that they only keep it on
// screen. Installs itself on the application while it lives.
class ScreenKeeper final : public QObject {
public:
    explicit ScreenKeeper(QObject* parent = nullptr);
    ~ScreenKeeper() override;

    // Whether `window` is still opening (not yet where it should be with a known frame).
    bool opening(const QWidget* window) const;
    // How often an opening window was placed again after the window manager reported it
    // elsewhere.
    int corrections() const { return corrections_; }

    // At most this many corrections per opening (a window manager that insists wins).
    static constexpr int maxCorrections = 4;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A window placed as it opened that the user has not taken over.
    struct Placed {
        QPointer<QWidget> window;
        Placement placement = Placement::centred;
        int corrections = 0;
        // The window manager framed it where it should be (or gave up being corrected).
        bool settled = false;
    };
    std::vector<Placed>::iterator find(const QWidget* window);
    std::vector<Placed> placed_;
    // Windows the user has had that the program resized: kept on screen once their
    // content has settled.
    QSet<QWidget*> keepPending_;
    int corrections_ = 0;
};

}  // namespace voxelle::settingsui
