/*
 * Keeps its state in a Shared block that the manager and every closure posted to the main queue
 * hold through shared_ptr, so a posted closure keeps that block alive after the manager is gone.
 * Each tap event is classified under one lock unless suspended. The resulting signal is stamped
 * with triggerSeconds and posted, and on the main queue the current callback is copied under its
 * own lock and invoked outside it. Bindings, the dictation flag and suspension change the matcher
 * under that same classification lock, from any thread.
 */
#include "Voxelle/Input/EventTapManager.h"

#include <mutex>
#include <string>

#include "Platform/Input/EvdevTap.h"
#include "Platform/Log/Log.h"

namespace voxelle {

struct EventTapManager::Shared {
    Shared(platform::MainQueue& q, platform::Clock& c) : mainQueue(q), clock(c) {}

    platform::MainQueue& mainQueue;
    platform::Clock& clock;

    // Guards the matcher and the suspend count; held only around one classification,
    // update or reset.
    std::mutex lock;
    ShortcutMatcher matcher;
    int suspendCount = 0;

    // This lock is separate from the matcher lock, and it is released before a callback runs, so a
    // callback may itself call setOnSignal or setOnTapRecovered.
    std::mutex callbacksLock;
    std::function<void(const TriggerSignal&, double)> onSignal;
    std::function<void()> onTapRecovered;

    platform::Logger tapLog{"com.voxelle.mac", "EventTap"};
    platform::Logger rawMouseLog{"com.voxelle.mac", "RawMouse"};

    // The callback is read when the closure runs, not when it is posted, so a callback replaced or
    // cleared in between is the one that receives or drops the signal.
    void postSignal(std::shared_ptr<Shared> self, const TriggerSignal& signal, double time) {
        mainQueue.post([self = std::move(self), signal, time] {
            std::function<void(const TriggerSignal&, double)> callback;
            {
                std::lock_guard g(self->callbacksLock);
                callback = self->onSignal;
            }
            if (callback) callback(signal, time);
        });
    }

    void postRecovered(std::shared_ptr<Shared> self) {
        mainQueue.post([self = std::move(self)] {
            std::function<void()> callback;
            {
                std::lock_guard g(self->callbacksLock);
                callback = self->onTapRecovered;
            }
            if (callback) callback();
        });
    }

    enum class MouseEdge { down, up };

    // Used for injected edges: with any suspension active it returns a default decision, so no
    // signal is posted.
    MatchDecision classifyMouse(MouseEdge edge, const TapEvent& e) {
        std::lock_guard g(lock);
        if (suspendCount > 0) return {};
        return edge == MouseEdge::down ? matcher.classifyMouseDown(e) : matcher.classifyMouseUp(e);
    }
};

EventTapManager::EventTapManager(platform::MainQueue& mainQueue, platform::Clock& clock,
                                 std::unique_ptr<platform::EventTap> tap)
    : shared_(std::make_shared<Shared>(mainQueue, clock)), tap_(std::move(tap)) {
    if (!tap_) {
        platform::EvdevTap::Options options;
        options.threadName = "com.voxelle.eventtap";
        tap_ = std::make_unique<platform::EvdevTap>(std::move(options));
    }
}

EventTapManager::~EventTapManager() { stop(); }

void EventTapManager::setOnSignal(std::function<void(const TriggerSignal&, double)> callback) {
    std::lock_guard g(shared_->callbacksLock);
    shared_->onSignal = std::move(callback);
}

void EventTapManager::setOnTapRecovered(std::function<void()> callback) {
    std::lock_guard g(shared_->callbacksLock);
    shared_->onTapRecovered = std::move(callback);
}

bool EventTapManager::start() {
    if (tap_->isRunning()) return isRunning_;
    // The callback captures this, so the tap must stop before the manager is destroyed, which the
    // destructor does through stop().
    isRunning_ = tap_->start([this](const platform::InputEvent& e) { return handleEvent(e); });
    return isRunning_;
}

void EventTapManager::stop() {
    if (!tap_) return;
    tap_->stop();
    isRunning_ = false;
}

bool EventTapManager::isRunning() const { return isRunning_; }

bool EventTapManager::canStart() const { return isRunning_ || (tap_ && tap_->canStart()); }

void EventTapManager::updateBindings(std::vector<DictationBinding> dictation, std::vector<Shortcut> cancel) {
    std::lock_guard g(shared_->lock);
    shared_->matcher.dictationBindings = std::move(dictation);
    shared_->matcher.cancelShortcuts = std::move(cancel);
    // The hold state is cleared in the same locked step as the swap, so no classification sees the
    // new bindings together with hold state built from the old ones.
    shared_->matcher.clearHoldState();
}

void EventTapManager::setDictationActive(bool active) {
    std::lock_guard g(shared_->lock);
    shared_->matcher.dictationActive = active;
}

void EventTapManager::suspend() {
    std::lock_guard g(shared_->lock);
    shared_->suspendCount += 1;
    shared_->matcher.clearHoldState();
}

void EventTapManager::resume() {
    std::lock_guard g(shared_->lock);
    // An unmatched resume() leaves the count at zero instead of going negative. Each suspend()
    // still needs its own resume().
    shared_->suspendCount = std::max(0, shared_->suspendCount - 1);
}

int EventTapManager::suspendCount() const {
    std::lock_guard g(shared_->lock);
    return shared_->suspendCount;
}

void EventTapManager::injectSyntheticMouseEvent(bool down, std::int64_t buttonNumber) {
    // Goes through the same lock and suspension check as tapped events. The decision's swallow
    // flag is ignored because nothing reaches the system.
    TapEvent e{0, buttonNumber, ShortcutModifiers::none()};
    auto decision = shared_->classifyMouse(down ? Shared::MouseEdge::down : Shared::MouseEdge::up, e);
    if (decision.signal) shared_->postSignal(shared_, *decision.signal, triggerSeconds(shared_->clock));
}

platform::TapVerdict EventTapManager::handleEvent(const platform::InputEvent& event) {
    using platform::InputEventType;
    auto& s = *shared_;

    // An interruption means events may have been lost, so the hold state is cleared and the
    // recovered callback is posted. The interruption event itself always passes.
    if (event.type == InputEventType::tapInterrupted) {
        const char* reason = event.interruption == platform::TapInterruption::eventsDropped ? "timeout" : "user input";
        s.tapLog.notice(std::string("event tap disabled by ") + reason +
                        " \u2014 re-enabled: " + (event.resumed ? "true" : "false"));
        {
            std::lock_guard g(s.lock);
            s.matcher.clearHoldState();
        }
        s.postRecovered(shared_);
        return platform::TapVerdict::pass;
    }

    // Our own synthetic events pass before anything else is looked at.
    if (event.isOwnSynthetic) return platform::TapVerdict::pass;

    TapEvent e{event.keyCode, event.buttonNumber, ShortcutModifiers::fromEventFlags(event.flags)};
    const bool isMouse = event.type == InputEventType::otherMouseDown || event.type == InputEventType::otherMouseUp;
    // Extra buttons above 2 are logged before classification, even while suspended.
    if (isMouse && event.buttonNumber > 2)
        s.rawMouseLog.notice("raw tap: button " + std::to_string(event.buttonNumber) +
                             (event.type == InputEventType::otherMouseDown ? " down" : " up"));

    MatchDecision decision;
    {
        std::lock_guard g(s.lock);
        // While suspended the decision stays default, so the event passes unswallowed and no
        // signal is posted.
        if (s.suspendCount == 0) {
            switch (event.type) {
                case InputEventType::keyDown: decision = s.matcher.classifyKeyDown(e, event.isAutorepeat); break;
                case InputEventType::keyUp: decision = s.matcher.classifyKeyUp(e); break;
                case InputEventType::flagsChanged: decision = s.matcher.classifyFlagsChanged(e); break;
                case InputEventType::otherMouseDown: decision = s.matcher.classifyMouseDown(e); break;
                case InputEventType::otherMouseUp: decision = s.matcher.classifyMouseUp(e); break;
                // Already handled above; listed so the switch names every event type.
                case InputEventType::tapInterrupted: break;
            }
        }
    }
    // The time is read from the clock after the lock is released, not taken from the event.
    if (decision.signal) s.postSignal(shared_, *decision.signal, triggerSeconds(s.clock));
    return decision.swallow ? platform::TapVerdict::swallow : platform::TapVerdict::pass;
}

}  // namespace voxelle
