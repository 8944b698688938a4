#pragma once
// The one bridge to software updates: starts the updater controller, mirrors its
// can-check value and publishes whether an update is available and its version. The
// controller's callbacks may come from any thread: each only captures its arguments and
// posts the change to the main queue.
//
// Linux has no update framework of the kind the program expects: the program's
// controller (NoUpdaterController) never reports, so "Check for Updates…" stays disabled.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Core/Executor.h"
#include "Platform/Core/Signal.h"

namespace voxelle {

// What the view model needs of an updater.
class UpdaterController {
public:
    struct Delegate {
        // Updater: a valid update was found / none was found / the check aborted.
        std::function<void(std::string displayVersion)> didFindValidUpdate;
        std::function<void()> didNotFindUpdate;
        std::function<void(std::string error)> didAbort;
        // User driver: will show an update / will finish the update session.
        std::function<void(std::string displayVersion)> willHandleShowingUpdate;
        std::function<void()> willFinishUpdateSession;
    };

    virtual ~UpdaterController() = default;
    // Starts the updater with these callbacks; from here on it checks on its own.
    virtual void start(Delegate delegate) = 0;
    // Whether a check can start now.
    virtual bool canCheckForUpdates() const = 0;
    // Called (from any thread) with every new can-check value.
    virtual platform::Subscription observeCanCheck(std::function<void(bool)> observer) = 0;
    // A user-initiated check.
    virtual void checkForUpdates() = 0;
};

// The program's controller on Linux: never able to check, never reports.
class NoUpdaterController final : public UpdaterController {
public:
    void start(Delegate) override {}
    bool canCheckForUpdates() const override { return false; }
    platform::Subscription observeCanCheck(std::function<void(bool)>) override { return {}; }
    void checkForUpdates() override {}
};

class UpdaterViewModel {
public:
    // `bringToFront` raises the program's windows when an update is about to be shown.
    UpdaterViewModel(std::unique_ptr<UpdaterController> controller, platform::MainQueue& mainQueue,
                     std::function<void()> bringToFront);
    ~UpdaterViewModel();
    UpdaterViewModel(const UpdaterViewModel&) = delete;
    UpdaterViewModel& operator=(const UpdaterViewModel&) = delete;

    bool canCheckForUpdates() const { return canCheck_; }
    bool updateAvailable() const { return updateAvailable_; }
    const std::optional<std::string>& availableVersion() const { return availableVersion_; }
    UpdaterController& controller() { return *controller_; }
    // The check every update control runs.
    void checkForUpdates() { controller_->checkForUpdates(); }

    // After every change of the three values.
    platform::Signal<>& changed() { return changed_; }

private:
    void post(std::function<void()> change);
    void setAvailable(bool available, std::optional<std::string> version);

    std::unique_ptr<UpdaterController> controller_;
    platform::MainQueue& mainQueue_;
    std::function<void()> bringToFront_;
    bool canCheck_ = false;
    bool updateAvailable_ = false;
    std::optional<std::string> availableVersion_;
    platform::Signal<> changed_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    platform::Subscription canCheckSubscription_;
};

}  // namespace voxelle
