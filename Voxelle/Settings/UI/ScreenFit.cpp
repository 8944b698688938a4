#include "Voxelle/Settings/UI/ScreenFit.h"

#include <QApplication>
#include <QEvent>
#include <QLayout>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace voxelle::settingsui {

namespace {

WorkAreaSource& workAreaSource() {
    static WorkAreaSource source;
    return source;
}

// The last frame a window manager put around one of the program's windows: the best
// guess for a window it has not framed yet.
std::optional<QMargins>& lastFrame() {
    static std::optional<QMargins> frame;
    return frame;
}

// A title bar and thin borders, as most window managers draw them.
constexpr QMargins kTypicalFrame(2, 32, 2, 2);

bool isFramed(const QWidget* window) {
    const Qt::WindowFlags flags = window->windowFlags();
    const Qt::WindowType type = window->windowType();
    return type != Qt::Popup && type != Qt::ToolTip && type != Qt::SplashScreen &&
           !flags.testFlag(Qt::FramelessWindowHint) && !flags.testFlag(Qt::X11BypassWindowManagerHint);
}

// The frame Qt reports around `window`; none while it reports no frame, or one no
// window manager draws (Qt reports odd ones for a moment while the window is reparented
// into its frame).
QMargins knownFrame(const QWidget* window) {
    const QRect g = window->geometry(), f = window->frameGeometry();
    const QMargins m(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom());
    const int widest = std::max({m.left(), m.top(), m.right(), m.bottom()});
    const int least = std::min({m.left(), m.top(), m.right(), m.bottom()});
    return least >= 0 && widest <= 96 ? m : QMargins();
}

int clampTo(int at, int low, int length, int room) { return std::clamp(at, low, std::max(low, low + room - length)); }

// Qt places a window by its frame, except one it shows but whose frame it does not know
// yet: that one by its content, the frame to come around it.
bool placedByContent(const QWidget* window, const QMargins& frame) {
    return window->testAttribute(Qt::WA_WState_Created) && knownFrame(window).isNull() && !frame.isNull();
}

// Where the frame of `window` begins (or will, once it is framed).
QPoint frameTopLeft(const QWidget* window, const QMargins& frame) {
    return placedByContent(window, frame) ? window->geometry().topLeft() - QPoint(frame.left(), frame.top())
                                          : window->frameGeometry().topLeft();
}

void moveFrameTo(QWidget* window, QPoint at, const QMargins& frame) {
    window->move(placedByContent(window, frame) ? at + QPoint(frame.left(), frame.top()) : at);
}

}  // namespace

void setWorkAreaSource(WorkAreaSource source) { workAreaSource() = std::move(source); }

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
    // A dialog nothing has moved opens over the window it belongs to (Qt centres it there
    // as it shows it): it is on that window's screen, wherever it stood before.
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
    const QMargins known = knownFrame(window);
    if (!known.isNull()) {
        lastFrame() = known;
        return known;
    }
    return lastFrame().value_or(kTypicalFrame);
}

QSize roomFor(const QWidget* window) {
    const QRect area = availableAreaOf(window);
    if (area.isEmpty()) return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    return area.marginsRemoved(frameOf(window)).size();
}

namespace {

// Shrinks `window` to the room on its screen (never below its minimum size); its size
// with its frame.
QSize fitToRoom(QWidget* window, const QRect& area, const QMargins& frame) {
    const QSize size =
        window->size().boundedTo(area.marginsRemoved(frame).size()).expandedTo(window->minimumSize());
    if (size != window->size()) window->resize(size);
    return size.grownBy(frame);
}

}  // namespace

void keepOnScreen(QWidget* window) {
    if (!window || !window->isWindow()) return;
    const QRect area = availableAreaOf(window);
    if (area.isEmpty()) return;
    const QMargins frame = frameOf(window);
    const QSize whole = fitToRoom(window, area, frame);
    const QPoint at = frameTopLeft(window, frame);
    const QPoint inside(clampTo(at.x(), area.left(), whole.width(), area.width()),
                        clampTo(at.y(), area.top(), whole.height(), area.height()));
    if (inside != at) moveFrameTo(window, inside, frame);
}

void centreOnScreen(QWidget* window) {
    if (!window || !window->isWindow()) return;
    const QRect area = availableAreaOf(window);
    if (area.isEmpty()) return;
    const QMargins frame = frameOf(window);
    QRect whole(QPoint(0, 0), fitToRoom(window, area, frame));
    whole.moveCenter(area.center());
    const QPoint at(clampTo(whole.x(), area.left(), whole.width(), area.width()),
                    clampTo(whole.y(), area.top(), whole.height(), area.height()));
    if (at != frameTopLeft(window, frame)) moveFrameTo(window, at, frame);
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
    if (type != QEvent::Show && type != QEvent::Resize && type != QEvent::Move && type != QEvent::Hide)
        return QObject::eventFilter(watched, event);
    std::erase_if(unframed_, [](const Unframed& u) { return !u.window; });
    if (type == QEvent::Show && watched->isWindowType()) {
        // The native window is about to be shown: the widget has fitted itself to its
        // content (and a dialog has gone over its parent), the window manager has not
        // placed it yet.
        QWidget* window = widgetOf(static_cast<QWindow*>(watched));
        if (!window || placesItself(window)) return QObject::eventFilter(watched, event);
        // A window nobody placed is centred; one placed (a dialog over its parent, a
        // popup at what it belongs to) stays where it was put, within the room.
        const bool centre = isFramed(window) && !window->testAttribute(Qt::WA_Moved) && !window->parentWidget();
        centre ? centreOnScreen(window) : keepOnScreen(window);
        // Until the window manager has framed it, its frame is a guess.
        const bool listed =
            std::any_of(unframed_.begin(), unframed_.end(), [window](const Unframed& u) { return u.window == window; });
        if (isFramed(window) && knownFrame(window).isNull() && !listed) unframed_.push_back({window, centre});
        return QObject::eventFilter(watched, event);
    }
    if (!watched->isWidgetType()) return QObject::eventFilter(watched, event);
    auto* window = static_cast<QWidget*>(watched);
    if (!window->isWindow() || placesItself(window)) return QObject::eventFilter(watched, event);
    const auto pending =
        std::find_if(unframed_.begin(), unframed_.end(), [window](const Unframed& u) { return u.window == window; });
    if (type == QEvent::Hide) {
        if (pending != unframed_.end()) unframed_.erase(pending);
    } else if (pending != unframed_.end() && !knownFrame(window).isNull()) {
        unframed_.erase(pending);
        keepOnScreen(window);
    } else if (type == QEvent::Resize && !event->spontaneous() && window->windowHandle() &&
               window->windowHandle()->isVisible()) {
        // The program resized a window on screen (its content grew): it stays centred
        // until it is framed, and on screen. What the user does to a window is theirs.
        pending != unframed_.end() && pending->centred ? centreOnScreen(window) : keepOnScreen(window);
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace voxelle::settingsui

