#pragma once
// Brings the program's windows forward: each standard window (visible, titled, not a
// tool or a popup) is centred, with its frame, by the program's one placement routine
// (settingsui::placeWindow: over the window it belongs to, or in what its screen's
// panels leave) the first time a pass finds it; then only the window asked for is raised
// and takes the focus (without one, the window the pass found newly opened), restored
// when it was minimised: the program's other windows keep their order. The same pass
// runs again 0.25 s later on the clock, for a window the same action opens after the
// first. A window that closes is forgotten, so it is centred again when it is opened
// again. (Linux has no activation policy to switch.)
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

    // The windows a pass centres when it first finds them, in the application's order.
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
