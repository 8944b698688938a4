/*
 * Keeps a set of windows already centred. activateAndRaise runs one pass: it centres each visible
 * standard window not yet in the set, then raises and focuses one of them. bringToFront runs a
 * pass now and schedules a second one, which the clock hands to the main queue. It also installs
 * an application-wide event filter that drops a window from the set when it closes, so it is
 * centred again when reopened.
 */
#include "Voxelle/App/UI/AppActivation.h"

#include <QApplication>
#include <QEvent>

#include <algorithm>

#include "Platform/Core/Executor.h"
#include "Voxelle/Settings/UI/ScreenFit.h"

namespace voxelle::ui {

AppActivation::AppActivation(platform::Clock& clock, platform::MainQueue& mainQueue, QObject* parent)
    : QObject(parent), clock_(clock), mainQueue_(mainQueue) {}

// Clearing the flag first means a pass already queued finds either false or an expired pointer and
// does nothing. Pending timers are cancelled as well.
AppActivation::~AppActivation() {
    *alive_ = false;
    for (platform::TimerHandle& pass : passes_) pass.cancel();
    if (observerInstalled_ && qApp) qApp->removeEventFilter(this);
}

std::vector<QWidget*> AppActivation::standardWindows() {
    std::vector<QWidget*> windows;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || !w->isWindow()) continue;
        const Qt::WindowType type = w->windowType();
        if (type != Qt::Window && type != Qt::Dialog) continue;
        if (w->windowFlags().testFlag(Qt::FramelessWindowHint)) continue;
        windows.push_back(w);
    }
    return windows;
}

void AppActivation::activateAndRaise(QWidget* wanted) {
    const std::vector<QWidget*> windows = standardWindows();
    QWidget* opened = nullptr;
    for (QWidget* w : windows) {
        // The insert fails for a window already in the set, so each window is centred once per
        // opening. When several windows are new, the last in the application's order becomes the
        // one raised if none is asked for.
        if (!positioned_.insert(w).second) continue;
        settingsui::placeWindow(w, settingsui::Placement::centred);
        ++centrings_;
        opened = w;
    }
    // Only the window asked for comes up (without one, a window opened since): the
    // program's other windows keep their order.
    const bool wantedShown = wanted && std::find(windows.begin(), windows.end(), wanted) != windows.end();
    QWidget* front = wantedShown ? wanted : opened;
    if (!front) return;
    // Clears only the minimised bit, so other state such as maximised is kept before raising.
    if (front->isMinimized()) front->setWindowState(front->windowState() & ~Qt::WindowMinimized);
    front->raise();
    front->activateWindow();
}

void AppActivation::bringToFront(QWidget* wanted) {
    activateAndRaise(wanted);
    if (!observerInstalled_ && qApp) {
        qApp->installEventFilter(this);
        observerInstalled_ = true;
    }
    // The closure holds a weak flag and a QPointer. A later pass therefore skips a destroyed
    // AppActivation, and a destroyed target turns null so the pass falls back to a newly opened
    // window.
    std::weak_ptr<bool> weak = alive_;
    platform::MainQueue* queue = &mainQueue_;
    QPointer<QWidget> target = wanted;
    // Finished timers are dropped before adding, so repeated calls do not grow the list without
    // limit.
    std::erase_if(passes_, [](const platform::TimerHandle& h) { return !h.isActive(); });
    passes_.push_back(clock_.schedule(platform::fromSeconds(secondPassSeconds), [weak, queue, target, this] {
        queue->post([weak, target, this] {
            if (auto alive = weak.lock(); alive && *alive) activateAndRaise(target.data());
        });
    }));
}

bool AppActivation::eventFilter(QObject* watched, QEvent* event) {
    // Both close and destroy remove the window, since a window can be destroyed without a close
    // event. The event is always passed on, never consumed.
    if (event->type() == QEvent::Close && watched->isWidgetType()) {
        positioned_.erase(static_cast<QWidget*>(watched));
    } else if (event->type() == QEvent::Destroy && watched->isWidgetType()) {
        positioned_.erase(static_cast<QWidget*>(watched));
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace voxelle::ui
