/*
 * Adapts an updater controller to the main thread. Every controller callback hands its change to
 * post(), which queues it on the main queue and drops it if the view model is gone by then. Each
 * applied change emits changed().
 */
#include "Voxelle/Setup/UpdaterViewModel.h"

namespace voxelle {

UpdaterViewModel::UpdaterViewModel(std::unique_ptr<UpdaterController> controller, platform::MainQueue& mainQueue,
                                   std::function<void()> bringToFront)
    : controller_(std::move(controller)), mainQueue_(mainQueue), bringToFront_(std::move(bringToFront)) {
    UpdaterController::Delegate d;
    // Finding an update and showing one both set the version; not finding one, an abort, or the
    // end of a session clear both values.
    d.didFindValidUpdate = [this](std::string version) {
        post([this, version] { setAvailable(true, version); });
    };
    d.didNotFindUpdate = [this] { post([this] { setAvailable(false, std::nullopt); }); };
    d.didAbort = [this](std::string) { post([this] { setAvailable(false, std::nullopt); }); };
    d.willHandleShowingUpdate = [this](std::string version) {
        post([this, version] {
            setAvailable(true, version);
            if (bringToFront_) bringToFront_();
        });
    };
    d.willFinishUpdateSession = [this] { post([this] { setAvailable(false, std::nullopt); }); };
    controller_->start(std::move(d));
    // The current value first, then every new one, each delivered on the main queue.
    auto deliver = [this](bool value) {
        post([this, value] {
            // A repeated value is dropped, so changed() fires only when the value really changes.
            if (canCheck_ == value) return;
            canCheck_ = value;
            changed_.emit();
        });
    };
    deliver(controller_->canCheckForUpdates());
    canCheckSubscription_ = controller_->observeCanCheck(deliver);
}

UpdaterViewModel::~UpdaterViewModel() {
    *alive_ = false;
    // Dropping the subscription first stops the controller from calling deliver while the members
    // are being destroyed.
    canCheckSubscription_ = {};
}

void UpdaterViewModel::post(std::function<void()> change) {
    std::weak_ptr<bool> alive = alive_;
    mainQueue_.post([alive, change = std::move(change)] {
        // A change runs only while alive_ still owns its flag, so one posted before destruction
        // but run afterwards does nothing.
        if (alive.lock()) change();
    });
}

void UpdaterViewModel::setAvailable(bool available, std::optional<std::string> version) {
    updateAvailable_ = available;
    availableVersion_ = std::move(version);
    changed_.emit();
}

}  // namespace voxelle
