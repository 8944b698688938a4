/*
 * Implements the scripted devices and manager around two shared records: each device's State (its
 * writes, responder, open flag and weak links to the manager's loop and to itself) and the
 * manager's Loop (a work queue, the callbacks and the connected list). Tests call connect,
 * disconnect, setOutputReport and sendInputReport from any thread. Each of these turns what the
 * manager reports into an item posted on the Loop, and run() executes the items one at a time on
 * its own thread. Posts are dropped until open() succeeds and again once run() returns, so the
 * manager must be opened again after each stop.
 */
#include "Platform/Testing/ScriptedHid.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace platform {

// Devices hold this only by weak_ptr, so a delivery that fires after the manager is gone finds no
// loop and does nothing.
struct ScriptedHidManager::Loop {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::deque<std::function<void()>> items;
    std::size_t inFlight = 0;  // items taken but not finished
    bool stopping = false;
    bool running = false;
    bool opened = false;
    bool openResult = true;
    HidMatch match;
    Callbacks callbacks;
    Clock* clock = nullptr;
    std::vector<std::shared_ptr<ScriptedHidDevice>> connected;

    // Queues work for run(); dropped unless the manager is open. The work refers to
    // the loop by plain pointer: it only ever runs inside run().
    void post(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex);
            // Dropping posts rather than keeping them means nothing from before open() or from a
            // stopped session is reported later.
            if (!opened) return;
            items.push_back(std::move(fn));
        }
        cv.notify_all();
    }
};

// Kept behind a shared_ptr so that replies waiting on the clock can hold it weakly and skip
// delivery once the device is destroyed; self is weak so the state does not keep its own device
// alive.
struct ScriptedHidDevice::State {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::string path;
    bool openable = true;
    bool open = false;
    Responder responder;
    std::vector<std::vector<std::uint8_t>> writes;
    std::weak_ptr<ScriptedHidManager::Loop> loop;
    std::weak_ptr<HidDevice> self;
};

ScriptedHidDevice::ScriptedHidDevice(std::string path) : state_(std::make_shared<State>()) {
    state_->path = std::move(path);
}
ScriptedHidDevice::~ScriptedHidDevice() = default;

std::string ScriptedHidDevice::path() const { return state_->path; }

bool ScriptedHidDevice::open() {
    std::lock_guard lock(state_->mutex);
    if (!state_->openable) return false;
    state_->open = true;
    return true;
}

bool ScriptedHidDevice::isOpen() const {
    std::lock_guard lock(state_->mutex);
    return state_->open;
}

void ScriptedHidDevice::setResponder(Responder responder) {
    std::lock_guard lock(state_->mutex);
    state_->responder = std::move(responder);
}

void ScriptedHidDevice::setOpenable(bool openable) {
    std::lock_guard lock(state_->mutex);
    state_->openable = openable;
}

std::vector<std::vector<std::uint8_t>> ScriptedHidDevice::writes() const {
    std::lock_guard lock(state_->mutex);
    return state_->writes;
}

std::size_t ScriptedHidDevice::writeCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->writes.size();
}

bool ScriptedHidDevice::waitForWrites(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->writes.size() >= count; });
}

bool ScriptedHidDevice::setOutputReport(std::span<const std::uint8_t> report) {
    Responder responder;
    {
        std::lock_guard lock(state_->mutex);
        // The write is recorded before the responder sees it, so refused writes also appear in
        // writes().
        state_->writes.emplace_back(report.begin(), report.end());
        // The responder is copied and then called after the lock is released; the mutex is not
        // recursive, so a responder calling writeCount() or setResponder() on this device would
        // otherwise deadlock.
        responder = state_->responder;
    }
    state_->cv.notify_all();
    Response response;
    if (responder) response = responder(report);
    if (!response.accepted) return false;
    for (auto& reply : response.replies) {
        auto bytes = reply.report;
        // It may run now or when the clock fires, so it looks up the state and the loop again at
        // that time; a destroyed device or a vanished manager gets nothing.
        auto deliver = [weakState = std::weak_ptr<State>(state_), bytes] {
            auto state = weakState.lock();
            if (!state) return;
            std::shared_ptr<ScriptedHidManager::Loop> loop;
            {
                std::lock_guard lock(state->mutex);
                loop = state->loop.lock();
            }
            if (!loop) return;
            // This runs inside run(), which has released the loop mutex, so taking that mutex here
            // cannot deadlock; the reply is dropped unless the device is still open and still
            // connected at delivery time.
            loop->post([loop = loop.get(), state, bytes] {
                std::shared_ptr<HidDevice> device;
                {
                    std::lock_guard lock(state->mutex);
                    if (!state->open) return;
                    device = state->self.lock();
                }
                {
                    std::lock_guard lock(loop->mutex);
                    if (std::none_of(loop->connected.begin(), loop->connected.end(),
                                     [&](auto& d) { return d.get() == device.get(); }))
                        return;
                }
                if (device && loop->callbacks.inputReport) loop->callbacks.inputReport(device, bytes);
            });
        };
        // A device that was never connected has no loop, so its replies are discarded while the
        // write still counts as accepted.
        std::shared_ptr<ScriptedHidManager::Loop> loop;
        {
            std::lock_guard lock(state_->mutex);
            loop = state_->loop.lock();
        }
        if (!loop) continue;
        // A zero or negative delay posts at once; any other delay goes to the clock, and nothing
        // is queued until the clock fires it.
        if (reply.delay <= Duration::zero())
            deliver();
        else
            loop->clock->schedule(reply.delay, deliver);
    }
    return true;
}

void ScriptedHidDevice::sendInputReport(std::vector<std::uint8_t> report) {
    std::shared_ptr<ScriptedHidManager::Loop> loop;
    {
        std::lock_guard lock(state_->mutex);
        loop = state_->loop.lock();
    }
    if (!loop) return;
    auto state = state_;
    // Only the open flag is checked, and only at delivery time, not when the report is sent.
    loop->post([loop = loop.get(), state, report = std::move(report)] {
        std::shared_ptr<HidDevice> device;
        {
            std::lock_guard lock(state->mutex);
            if (!state->open) return;
            device = state->self.lock();
        }
        if (device && loop->callbacks.inputReport) loop->callbacks.inputReport(device, report);
    });
}

ScriptedHidManager::ScriptedHidManager(Clock& clock) : clock_(clock), loop_(std::make_shared<Loop>()) {
    loop_->clock = &clock_;
}

ScriptedHidManager::~ScriptedHidManager() = default;

void ScriptedHidManager::setOpenResult(bool ok) {
    std::lock_guard lock(loop_->mutex);
    loop_->openResult = ok;
}

// The device is linked to this loop before it is listed, so its replies can find the manager; the
// two mutexes are taken one after the other, never nested.
void ScriptedHidManager::connect(const std::shared_ptr<ScriptedHidDevice>& device) {
    {
        std::lock_guard lock(device->state_->mutex);
        device->state_->loop = loop_;
        device->state_->self = device;
    }
    bool announce;
    {
        std::lock_guard lock(loop_->mutex);
        loop_->connected.push_back(device);
        announce = loop_->opened;
    }
    if (announce)
        loop_->post([loop = loop_.get(), device] {
            if (loop->callbacks.matched) loop->callbacks.matched(device);
        });
}

void ScriptedHidManager::disconnect(const std::shared_ptr<ScriptedHidDevice>& device) {
    bool announce;
    {
        std::lock_guard lock(loop_->mutex);
        auto it = std::find(loop_->connected.begin(), loop_->connected.end(), device);
        if (it == loop_->connected.end()) return;
        loop_->connected.erase(it);
        announce = loop_->opened;
    }
    {
        std::lock_guard lock(device->state_->mutex);
        // Clearing open makes input reports and replies already queued for this device drop when
        // they run.
        device->state_->open = false;
    }
    if (announce)
        loop_->post([loop = loop_.get(), device] {
            if (loop->callbacks.removed) loop->callbacks.removed(device);
        });
}

bool ScriptedHidManager::open(const HidMatch& match, Callbacks callbacks) {
    std::vector<std::shared_ptr<ScriptedHidDevice>> present;
    {
        std::lock_guard lock(loop_->mutex);
        // A scripted failure leaves the earlier match and callbacks untouched.
        if (!loop_->openResult) return false;
        loop_->match = match;
        loop_->callbacks = std::move(callbacks);
        loop_->opened = true;
        present = loop_->connected;
    }
    // The list is copied under the lock and announced after the lock is released, because post()
    // takes the same mutex.
    for (auto& device : present)
        loop_->post([loop = loop_.get(), device] {
            if (loop->callbacks.matched) loop->callbacks.matched(device);
        });
    return true;
}

void ScriptedHidManager::run() {
    auto& loop = *loop_;
    std::unique_lock lock(loop.mutex);
    loop.running = true;
    for (;;) {
        // stopping is tested before the queue, so items still queued when stop() arrives are
        // discarded, not run.
        loop.cv.wait(lock, [&] { return loop.stopping || !loop.items.empty(); });
        if (loop.stopping) break;
        auto fn = std::move(loop.items.front());
        loop.items.pop_front();
        // inFlight rises before the unlock so that waitUntilDelivered never sees an empty queue
        // while fn is running; running fn unlocked lets callbacks post, connect or disconnect.
        ++loop.inFlight;
        lock.unlock();
        fn();
        lock.lock();
        --loop.inFlight;
        loop.cv.notify_all();
    }
    // Resetting stopping lets run() be called again. A stop() made before run() leaves stopping
    // set, so that later run() returns at once.
    loop.items.clear();
    loop.stopping = false;
    loop.running = false;
    loop.opened = false;
    loop.cv.notify_all();
}

void ScriptedHidManager::stop() {
    {
        std::lock_guard lock(loop_->mutex);
        loop_->stopping = true;
    }
    loop_->cv.notify_all();
}

bool ScriptedHidManager::isRunning() const {
    std::lock_guard lock(loop_->mutex);
    return loop_->running;
}

bool ScriptedHidManager::waitUntilDelivered(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(loop_->mutex);
    // Only posted items count, not replies still waiting on the clock; with items queued and run()
    // not running, this waits out the timeout and returns false.
    return loop_->cv.wait_for(lock, timeout, [&] { return loop_->items.empty() && loop_->inFlight == 0; });
}

const HidMatch& ScriptedHidManager::match() const { return loop_->match; }

}  // namespace platform
