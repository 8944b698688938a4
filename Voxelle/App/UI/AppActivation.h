#pragma once
// Brings the program's windows forward: each standard window (visible, titled, not a
// tool or a popup) is centred on its screen the first time it is raised, then raised;
// the window asked for is raised last, over the others, and takes the focus (without
// one, the last window raised does). The same pass runs again 0.25 s later on the clock,
// for a window the same action opens after the first. A window that closes is
// forgotten, so it is centred again when it is opened again. (Linux has no activation
// policy to switch.)
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <set>
#include <vector>

#include "Platform/Core/Clock.h"

namespace platform {
class MainQueue;
}

namespace voxelle::ui {

class AppActivation final : public QObject {
    Q_OBJECT
public:
    static constexpr double secondPassSeconds = 0.25;

    AppActivation(platform::Clock& clock, platform::MainQueue& mainQueue, QObject* parent = nullptr);
    ~AppActivation() override;

    void bringToFront(QWidget* wanted = nullptr);
    void activateAndRaise(QWidget* wanted = nullptr);

    // The windows a pass raises, in the application's order.
    static std::vector<QWidget*> standardWindows();
    bool isPositioned(QWidget* window) const { return positioned_.count(window) > 0; }
    // How often a window was centred (for tests of "centred once").
    int centrings() const { return centrings_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    platform::Clock& clock_;
    platform::MainQueue& mainQueue_;
    std::set<QWidget*> positioned_;
    bool observerInstalled_ = false;
    int centrings_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<platform::TimerHandle> passes_;
};

}  // namespace voxelle::ui
