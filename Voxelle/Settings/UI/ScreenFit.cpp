#include "Voxelle/Settings/UI/ScreenFit.h"

#include <QApplication>
#include <QEvent>
#include <QLayout>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariant>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace voxelle::settingsui {

namespace {

WorkAreaSource& workAreaSource() {
    static WorkAreaSource source;
    return source;
}

WindowManagerReport& report() {
    static WindowManagerReport r;
    return r;
}

// The last frame a window manager put around one of the program's windows: a guess for
// a window it has not framed yet when it announces nothing.
std::optional<QMargins>& lastFrame() {
    static std::optional<QMargins> frame;
    return frame;
}

// Where placeWindow() last put a window (QWidget::pos()).
constexpr const char* kPlacedAt = "voxellePlacedAt";

// A title bar and thin borders, as most window managers draw them.
constexpr QMargins kTypicalFrame(2, 32, 2, 2);

bool isFramed(const QWidget* window) {
    const Qt::WindowFlags flags = window->windowFlags();
    const Qt::WindowType type = window->windowType();
    return type != Qt::Popup && type != Qt::ToolTip && type != Qt::SplashScreen &&
           !flags.testFlag(Qt::FramelessWindowHint) && !flags.testFlag(Qt::X11BypassWindowManagerHint);
}

// A sheet: a dialog without a frame of its own over the window it belongs to.
bool isSheet(const QWidget* window) {
    const Qt::WindowType type = window->windowType();
    return window->parentWidget() && (type == Qt::Dialog || type == Qt::Sheet) && !isFramed(window);
}

// The frame Qt reports around `window`; none while it reports no frame, or one no
// window manager draws (Qt reports odd ones for a moment while the window is reparented
// into its frame).
QMargins qtFrame(const QWidget* window) {
    const QRect g = window->geometry(), f = window->frameGeometry();
    const QMargins m(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom());
    const int widest = std::max({m.left(), m.top(), m.right(), m.bottom()});
    const int least = std::min({m.left(), m.top(), m.right(), m.bottom()});
    return least >= 0 && widest <= 96 ? m : QMargins();
}

// The window manager's frame around `window` once known: what it reports, or where it
// reports nothing (no report installed), what Qt read of it.
std::optional<QMargins> reportedFrame(const QWidget* window) {
    if (const auto& frameOfWindow = report().frameOf) return frameOfWindow(*window);
    const QMargins known = qtFrame(window);
    return known.isNull() ? std::nullopt : std::optional<QMargins>(known);
}

int clampTo(int at, int low, int length, int room) { return std::clamp(at, low, std::max(low, low + room - length)); }

QPoint clampInto(QPoint at, QSize whole, const QRect& area) {
    return QPoint(clampTo(at.x(), area.left(), whole.width(), area.width()),
                  clampTo(at.y(), area.top(), whole.height(), area.height()));
}

// Where the frame of `window` begins (or will, once it is framed).
QPoint frameTopLeft(const QWidget* window, const QMargins& frame) {
    return window->geometry().topLeft() - QPoint(frame.left(), frame.top());
}

// Moves `window` so that its frame begins at `at`: its content `frame` inside that.
// QWidget::move places a window by the frame Qt knows around it (none before it is
// framed): the content is placed through it.
void moveFrameTo(QWidget* window, QPoint at, const QMargins& frame) {
    const QPoint content = at + QPoint(frame.left(), frame.top());
    if (window->geometry().topLeft() == content) return;
    const QPoint qtOffset = window->testAttribute(Qt::WA_WState_Created) ? window->geometry().topLeft() - window->pos()
                                                                        : QPoint();
    window->move(content - qtOffset);
    // Placed here, not put here by the program (placementOf() tells them apart).
    window->setProperty(kPlacedAt, window->pos());
}

// The window `window` belongs to, when it is on screen.
QWidget* hostOf(const QWidget* window) {
    QWidget* parent = window->parentWidget();
    QWidget* host = parent ? parent->window() : nullptr;
    return host && host != window && host->isVisible() ? host : nullptr;
}

// Shrinks `window` to the room on its screen (never below its minimum size); its size
// with its frame.
QSize fitToRoom(QWidget* window, const QRect& area, const QMargins& frame) {
    const QSize size =
        window->size().boundedTo(area.marginsRemoved(frame).size()).expandedTo(window->minimumSize());
    if (size != window->size()) window->resize(size);
    return size.grownBy(frame);
}

// The free part of the screen `window` goes on: its window's when it is centred over it.
QRect areaFor(const QWidget* window, Placement placement) {
    const QWidget* host = placement == Placement::centred ? hostOf(window) : nullptr;
    return availableAreaOf(host ? host : window);
}

QPoint frameTarget(const QWidget* window, Placement placement, const QRect& area, const QMargins& frame,
                   QSize whole) {
    if (placement == Placement::kept) return clampInto(frameTopLeft(window, frame), whole, area);
    QRect at(QPoint(0, 0), whole);
    if (const QWidget* host = hostOf(window)) {
        const QRect content = host->geometry();
        if (isSheet(window)) {
            // Across its window's content, a third of the way down what it leaves below.
            at.moveTopLeft(QPoint(content.center().x() - whole.width() / 2,
                                  content.top() + std::max(0, (content.height() - whole.height()) / 3)));
        } else {
            at.moveCenter(content.marginsAdded(frameOf(host)).center());
        }
    } else {
        at.moveCenter(area.center());
    }
    return clampInto(at.topLeft(), whole, area);
}

}  // namespace

void setWorkAreaSource(WorkAreaSource source) { workAreaSource() = std::move(source); }

void setWindowManagerReport(WindowManagerReport r) {
    report() = std::move(r);
    lastFrame().reset();
}

QMargins inUnitsOf(const QWidget& window, const QMargins& devicePixels) {
    const qreal ratio = window.devicePixelRatioF();
    auto units = [ratio](int pixels) { return static_cast<int>(std::ceil(pixels / ratio - 1e-6)); };
    return QMargins(units(devicePixels.left()), units(devicePixels.top()), units(devicePixels.right()),
                    units(devicePixels.bottom()));
}

QRect availableArea(const QScreen& screen) {
    QRect area = screen.availableGeometry();
    if (const WorkAreaSource& source = workAreaSource())
        if (const std::optional<QRect> work = source(screen)) {
            const QRect both = area.intersected(*work);
            if (!both.isEmpty()) area = both;
        }
    return area;
}

QScreen* screenOf(const QWidget* window) {
    if (!window) return QGuiApplication::primaryScreen();
    // A dialog nothing has moved opens over the window it belongs to: it is on that
    // window's screen, wherever it stood before.
    if (window->isWindow() && window->parentWidget() && !window->testAttribute(Qt::WA_Moved))
        return screenOf(window->parentWidget()->window());
    if (QScreen* under = QGuiApplication::screenAt(window->frameGeometry().center())) return under;
    if (QScreen* own = window->screen()) return own;
    return QGuiApplication::primaryScreen();
}

QRect availableAreaOf(const QWidget* window) {
    const QScreen* screen = screenOf(window);
    return screen ? availableArea(*screen) : QRect();
}

QMargins frameOf(const QWidget* window) {
    if (!window || !window->isWindow() || !isFramed(window)) return {};
    if (const auto reported = reportedFrame(window)) {
        lastFrame() = *reported;
        return *reported;
    }
    if (const auto& announced = report().newWindowFrame)
        if (const auto frame = announced(*window)) return *frame;
    return lastFrame().value_or(kTypicalFrame);
}

bool frameKnown(const QWidget* window) {
    if (!window || !window->isWindow()) return false;
    return !isFramed(window) || reportedFrame(window).has_value();
}

QSize roomFor(const QWidget* window) {
    const QRect area = availableAreaOf(window);
    if (area.isEmpty()) return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    return area.marginsRemoved(frameOf(window)).size();
}

Placement placementOf(const QWidget* window) {
    const Qt::WindowType type = window->windowType();
    if (type == Qt::Popup || type == Qt::ToolTip) return Placement::kept;
    // Moved by the program (not by placeWindow(), or elsewhere since): where it was put.
    const QVariant placedAt = window->property(kPlacedAt);
    const bool placedHere = placedAt.isValid() && placedAt.toPoint() == window->pos();
    return window->testAttribute(Qt::WA_Moved) && !placedHere ? Placement::kept : Placement::centred;
}

QPoint placedFrameAt(const QWidget* window, Placement placement) {
    const QRect area = areaFor(window, placement);
    const QMargins frame = frameOf(window);
    const QSize whole = window->size().boundedTo(area.marginsRemoved(frame).size()).expandedTo(window->minimumSize());
    return frameTarget(window, placement, area, frame, whole.grownBy(frame));
}

void placeWindow(QWidget* window, Placement placement) {
    if (!window || !window->isWindow()) return;
    const QRect area = areaFor(window, placement);
    if (area.isEmpty()) return;
    const QMargins frame = frameOf(window);
    const QSize whole = fitToRoom(window, area, frame);
    moveFrameTo(window, frameTarget(window, placement, area, frame, whole), frame);
}

void fitScrolledWindow(QWidget* window, QScrollArea* scroll, int minimumWidth) {
    QWidget* content = scroll->widget();
    if (!content) return;
    if (QLayout* l = content->layout()) {
        l->invalidate();
        l->activate();
    }
    const int width = std::max({minimumWidth, content->minimumSizeHint().width(), content->minimumWidth()});
    const int tall = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
    const int room = roomFor(window).height();
    // Taller than the room: the content scrolls, beside the bar it then needs.
    const bool scrolls = tall > room;
    const int outer = width + (scrolls ? scroll->verticalScrollBar()->sizeHint().width() : 0);
    scroll->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    window->setFixedWidth(outer);
    window->resize(outer, std::min(tall, room));
}

ScreenKeeper::ScreenKeeper(QObject* parent) : QObject(parent) {
    if (qApp) qApp->installEventFilter(this);
}

ScreenKeeper::~ScreenKeeper() {
    if (qApp) qApp->removeEventFilter(this);
}

std::vector<ScreenKeeper::Placed>::iterator ScreenKeeper::find(const QWidget* window) {
    return std::find_if(placed_.begin(), placed_.end(), [window](const Placed& p) { return p.window == window; });
}

bool ScreenKeeper::opening(const QWidget* window) const {
    return std::any_of(placed_.begin(), placed_.end(),
                       [window](const Placed& p) { return p.window == window && !p.settled; });
}

namespace {

// The top-level widget shown in `window`.
QWidget* widgetOf(const QWindow* window) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowHandle() == window) return w;
    return nullptr;
}

// Windows the window manager does not place (the tray's icon in its slot, the floating
// bar) place themselves.
bool placesItself(const QWidget* window) {
    return window->windowFlags().testFlag(Qt::X11BypassWindowManagerHint) || window->inherits("QSystemTrayIconSys");
}

}  // namespace

bool ScreenKeeper::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::Show && type != QEvent::Resize && type != QEvent::Move && type != QEvent::Hide &&
        type != QEvent::MouseButtonPress && type != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    std::erase_if(placed_, [](const Placed& p) { return !p.window; });
    if (type == QEvent::Show && watched->isWindowType()) {
        // The native window is about to be mapped: the widget has fitted itself to its
        // content, the window manager has not placed it yet.
        QWidget* window = widgetOf(static_cast<QWindow*>(watched));
        if (!window || placesItself(window)) return QObject::eventFilter(watched, event);
        // (Qt may tell a window twice that it is shown: the first time decides.)
        const auto known = find(window);
        const Placement placement = known != placed_.end() ? known->placement : placementOf(window);
        if (isFramed(window) && report().announce) report().announce(*window);
        placeWindow(window, placement);
        if (isFramed(window) && known == placed_.end()) placed_.push_back({window, placement});
        return QObject::eventFilter(watched, event);
    }
    if (!watched->isWidgetType()) return QObject::eventFilter(watched, event);
    auto* widget = static_cast<QWidget*>(watched);
    if (type == QEvent::MouseButtonPress || type == QEvent::KeyPress) {
        // The user is at work in the window: from now on it is theirs.
        if (!placed_.empty())
            if (const auto at = find(widget->window()); at != placed_.end()) placed_.erase(at);
        return QObject::eventFilter(watched, event);
    }
    if (!widget->isWindow() || placesItself(widget)) return QObject::eventFilter(watched, event);
    const auto placed = find(widget);
    if (type == QEvent::Hide) {
        if (placed != placed_.end()) placed_.erase(placed);
        return QObject::eventFilter(watched, event);
    }
    const bool onScreen = widget->windowHandle() && widget->windowHandle()->isVisible();
    if (!onScreen) return QObject::eventFilter(watched, event);
    if (!event->spontaneous()) {
        // The program resized it (its content grew): it stays where it opened until the
        // user takes it over, and on screen. Its own moves are the program's.
        if (type != QEvent::Resize) return QObject::eventFilter(watched, event);
        if (placed != placed_.end()) {
            placeWindow(widget, placed->placement);
        } else if (!keepPending_.contains(widget)) {
            // Once its content has settled (a layout may pass through larger sizes on
            // the way): only the size it ends at moves it.
            keepPending_.insert(widget);
            QPointer<QWidget> window(widget);
            QMetaObject::invokeMethod(
                this,
                [this, window] {
                    keepPending_.remove(window.data());
                    if (window && window->isVisible()) placeWindow(window, Placement::kept);
                },
                Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }
    if (placed == placed_.end()) return QObject::eventFilter(watched, event);
    // The window manager reports where it put the window, or the user drags it.
    const bool dragged = report().pointerHeld && report().pointerHeld();
    if (dragged || widget->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) {
        placed_.erase(placed);
        return QObject::eventFilter(watched, event);
    }
    if (placed->settled) return QObject::eventFilter(watched, event);
    const Placement placement = placed->placement;
    const QPoint wanted = placedFrameAt(widget, placement);
    const QPoint now = frameTopLeft(widget, frameOf(widget));
    if (frameKnown(widget) && (wanted - now).manhattanLength() <= 1) {
        placed->settled = true;
    } else if (wanted != now) {
        if (++placed->corrections >= maxCorrections) placed->settled = true;
        ++corrections_;
        placeWindow(widget, placement);
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace voxelle::settingsui
