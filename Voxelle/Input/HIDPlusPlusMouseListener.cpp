/*
 * Pairs HID++ 2.0 requests with their replies through a one-slot broker, and runs the mouse
 * listener on top of it across two threads. The HID manager's thread attaches and detaches the
 * device and turns input reports into button phases, while a serial control queue does feature
 * discovery, the periodic poll and the diversion passes, each request blocking on the broker until
 * its reply, a cancel or the timeout. Shared state (device, feature index, policy inputs, stop
 * flags) is kept under stateLock, and queued work and timers hold only weak pointers to the
 * listener. The order is: start() opens the manager thread, attach posts discovery, discovery
 * starts polling and asserts diversion, and stop() runs a bounded release pass before ending the
 * thread.
 */
#include "Voxelle/Input/HIDPlusPlusMouseListener.h"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "Platform/Core/Executor.h"
#include "Platform/HID/HidapiManager.h"
#include "Platform/Log/Log.h"
#include "Voxelle/Input/TriggerSignal.h"

namespace voxelle {

// MARK: Reply broker

struct HIDPlusPlusReplyBroker::Impl {
    explicit Impl(platform::Clock& c) : clock(c) {}
    platform::Clock& clock;
    mutable std::mutex mutex;
    std::condition_variable_any condition;
    // The single awaited request; begin overwrites it, so an earlier request that is still waiting
    // loses its slot and its reply is refused.
    std::optional<Pending> pending;
    // Once set, begin leaves pending empty, so every later await finds nothing pending and returns
    // none without waiting.
    bool closed = false;
};

HIDPlusPlusReplyBroker::HIDPlusPlusReplyBroker(platform::Clock& clock) : impl_(std::make_unique<Impl>(clock)) {}
HIDPlusPlusReplyBroker::~HIDPlusPlusReplyBroker() = default;

void HIDPlusPlusReplyBroker::begin(const HIDPlusPlusFrame& request, std::optional<std::uint16_t> controlID) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return;
    // Only featureIndex, functionID, softwareID and the optional controlID are kept for matching;
    // reply starts empty and is filled by deliver.
    impl_->pending = Pending{request.featureIndex, request.functionID, request.softwareID, controlID, std::nullopt};
}

std::optional<HIDPlusPlusFrame> HIDPlusPlusReplyBroker::await(platform::Duration timeout) {
    auto& d = *impl_;
    std::unique_lock lock(d.mutex);
    // Waits only while a request is pending and unanswered; a reply delivered before await was
    // called returns at once. The predicate also ends the wait when cancel or close reset the
    // slot.
    if (d.pending && !d.pending->reply)
        d.clock.waitFor(d.condition, lock, timeout, [&] { return !d.pending || d.pending->reply.has_value(); });
    std::optional<HIDPlusPlusFrame> reply;
    if (d.pending) reply = std::move(d.pending->reply);
    // Clearing the slot after each await makes a late reply for this request fail deliver's
    // "nothing pending" check.
    d.pending.reset();
    return reply;
}

void HIDPlusPlusReplyBroker::cancel() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->pending.reset();
    }
    // Notifies outside the lock, so a woken await can take the mutex at once.
    impl_->condition.notify_all();
}

void HIDPlusPlusReplyBroker::close() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->closed = true;
        impl_->pending.reset();
    }
    impl_->condition.notify_all();
}

bool HIDPlusPlusReplyBroker::deliver(const HIDPlusPlusFrame& frame) {
    {
        std::lock_guard lock(impl_->mutex);
        auto& p = impl_->pending;
        // A second frame matching an already answered request is refused, so only the first reply
        // is kept.
        if (!p || p->reply) return false;
        // A softwareID of zero is never taken as a reply: handleReport treats zero-ID frames as
        // device notifications.
        if (frame.softwareID == 0 || frame.softwareID != p->softwareID || frame.featureIndex != p->featureIndex ||
            frame.functionID != p->functionID)
            return false;
        if (p->controlID) {
            if (frame.params.size() < 2) return false;
            // The control ID is read big-endian, so params 0x00, 0x56 give 0x0056, which must
            // equal the awaited controlID.
            const auto echoed = static_cast<std::uint16_t>((frame.params[0] << 8) | frame.params[1]);
            if (echoed != *p->controlID) return false;
        }
        p->reply = frame;
    }
    impl_->condition.notify_all();
    return true;
}

bool HIDPlusPlusReplyBroker::hasPending() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pending.has_value();
}

// MARK: Listener

namespace {
// Formats only the low byte as two hex digits, so 0x1A5 becomes "0xa5"; the 8-byte buffer holds
// the longest result plus its terminator.
std::string hex02(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", v & 0xFF);
    return buf;
}
}  // namespace

// Owned through shared_ptr so that callbacks, timers and queued work can hold weak pointers and do
// nothing once the listener is gone.
struct HIDPlusPlusMouseListener::Impl : std::enable_shared_from_this<Impl> {
    Impl(std::shared_ptr<DiversionLedger> l, platform::Clock& c, std::unique_ptr<platform::HidManager> m)
        : clock(c), manager(std::move(m)), ledger(std::move(l)), broker(c) {}

    platform::Clock& clock;
    std::unique_ptr<platform::HidManager> manager;
    std::shared_ptr<DiversionLedger> ledger;
    // Shared by the HID++ thread, which calls deliver, and the control queue, which calls begin
    // and await.
    HIDPlusPlusReplyBroker broker;
    std::function<void(std::uint16_t, ButtonPhase)> onButtonEvent;
    platform::Logger log{"com.voxelle.mac", "HIDPlusPlusMouseListener"};

    // Guards only the controlQueue pointer, which the destructor moves out; postControl returns
    // false from then on.
    std::mutex queueLock;
    std::unique_ptr<platform::SerialExecutor> controlQueue =
        std::make_unique<platform::SerialExecutor>("com.voxelle.hidpp.control");

    std::thread thread;  // main thread only

    // Guarded by stateLock.
    mutable std::mutex stateLock;
    bool agentRunning = false;
    std::set<std::uint16_t> divertibleCIDs;
    bool capturingForRecorder = false;
    std::shared_ptr<platform::HidDevice> device;
    // Set only after discovery succeeds for the current device; cleared on detach and at the end
    // of stop.
    std::optional<std::uint8_t> featureIndex;
    bool isStopping = false;
    // While true, deviceState still returns a target during shutdown, so the release pass in stop
    // can send its requests.
    bool releasingForShutdown = false;
    // True while a diversion pass is queued but not started, so further scheduleAssert calls add
    // nothing.
    bool assertQueued = false;
    platform::TimerHandle pollTimer;
    // Cleared by cancelPoll, so a firing that is already scheduled neither reschedules nor queues
    // work.
    bool pollCreated = false;
    bool pollQueued = false;  // a firing waits on the control queue; later ones fold into it

    // Last divert flags logged per control, so a log line appears only when the flags change.
    std::map<std::uint16_t, std::uint8_t> lastLoggedFlags;  // control queue only
    ButtonEdgeTracker edges;                                 // HID++ thread only

    // Returns false once the destructor has taken the queue; the work is then dropped, not run.
    bool postControl(std::function<void()> fn) {
        std::lock_guard lock(queueLock);
        if (!controlQueue) return false;
        controlQueue->post(std::move(fn));
        return true;
    }

    // Runs `body` on the control queue with the listener, unless it is gone by then.
    void onControlQueue(void (*body)(Impl&)) {
        // The weak pointer keeps a queued body from extending the listener's life, and from
        // running after it is destroyed.
        std::weak_ptr<Impl> weak = weak_from_this();
        postControl([weak, body] {
            if (auto self = weak.lock()) body(*self);
        });
    }

    struct Target {
        std::shared_ptr<platform::HidDevice> device;
        std::uint8_t featureIndex;
    };

    // Gives a target only when both the device and its feature index are known and the listener is
    // not stopping, with the shutdown release pass as the one exception.
    std::optional<Target> deviceState() const {
        std::lock_guard lock(stateLock);
        if ((!isStopping || releasingForShutdown) && device && featureIndex) return Target{device, *featureIndex};
        return std::nullopt;
    }

    bool stopping() const {
        std::lock_guard lock(stateLock);
        return isStopping;
    }

    // MARK: HID++ thread

    void runLoopBody() {
        pthread_setname_np(pthread_self(), "com.voxelle.hid");
        // Each manager callback holds a weak pointer, so events arriving after destruction are
        // ignored.
        std::weak_ptr<Impl> weak = weak_from_this();
        platform::HidManager::Callbacks callbacks;
        callbacks.matched = [weak](const std::shared_ptr<platform::HidDevice>& d) {
            if (auto self = weak.lock()) self->attach(d);
        };
        callbacks.removed = [weak](const std::shared_ptr<platform::HidDevice>& d) {
            if (auto self = weak.lock()) self->detach(d);
        };
        callbacks.inputReport = [weak](const std::shared_ptr<platform::HidDevice>& d, std::span<const std::uint8_t> r) {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->stateLock);
                // Reports from any device other than the attached one are dropped.
                if (self->device != d) return;
            }
            self->handleReport(r);
        };
        if (!manager->open({hidpp::kVendorId, hidpp::kProductId}, std::move(callbacks))) {
            log.error("IOHIDManagerOpen failed \u2014 mouse trigger unavailable this session, keyboard shortcuts unaffected");
            return;
        }
        // Blocks, dispatching the callbacks on this thread, until manager->stop() is called from
        // stop or the destructor.
        manager->run();
    }

    void attach(const std::shared_ptr<platform::HidDevice>& d) {
        {
            std::lock_guard lock(stateLock);
            if (device) return;  // the first matching device wins until it is removed
        }
        // The device is opened outside stateLock and recorded only after open succeeds.
        if (!d->open()) {
            log.error("IOHIDDeviceOpen failed (unexpected \u2014 shared-mode open was verified working in Phase 4.5 research)");
            return;
        }
        {
            std::lock_guard lock(stateLock);
            device = d;
        }
        log.notice("mouse attached \u2014 beginning feature discovery");
        std::weak_ptr<Impl> weak = weak_from_this();
        // Discovery must not run here: it waits for a reply that deliver can only hand over from
        // this thread's input callback.
        postControl([weak, d] {
            if (auto self = weak.lock()) self->beginControl(d);
        });
    }

    void detach(const std::shared_ptr<platform::HidDevice>& d) {
        {
            std::lock_guard lock(stateLock);
            // A removal of a device that was never attached, or of another device, changes
            // nothing.
            if (!device || device != d) return;
            device.reset();
            featureIndex.reset();
        }
        // Wakes any control-queue request still waiting on the vanished device, so it returns none
        // at once.
        broker.cancel();
        log.notice("mouse detached (power-cycle or Bluetooth drop) \u2014 listener idle until it returns");
        // A side button held as the mouse went away will never report its release; left
        // pressed, it would keep its shortcut held and a hold-to-talk recording running.
        const double now = triggerSeconds(clock);
        for (auto cid : watchedCIDs) {
            auto belief = edges.believed.find(cid);
            if (belief != edges.believed.end() && belief->second.phase == ButtonPhase::pressed)
                emit(edges.apply(cid, false, ButtonEdgeTracker::Source::heldSet, now), cid);
        }
    }

    void handleReport(std::span<const std::uint8_t> bytes) {
        auto frame = HIDPlusPlusFrame::decode(bytes);
        if (!frame) return;
        // Replies to pending requests are consumed first; everything else may be a notification.
        if (broker.deliver(*frame)) return;
        std::optional<std::uint8_t> index;
        {
            std::lock_guard lock(stateLock);
            index = featureIndex;
        }
        // A notification must come from the controls feature index with softwareID zero; frames
        // arriving before discovery finishes are dropped.
        if (!index || frame->featureIndex != *index || frame->softwareID != 0) return;
        if (frame->functionID == hidpp::kEventDivertedButtons) {
            auto notification = DivertedButtonNotification::decode(frame->params);
            if (!notification) return;
            std::string held;
            for (auto cid : notification->heldCIDs) {
                if (!held.empty()) held += ',';
                held += formatCID(cid);
            }
            log.notice("divertedButtonEvent: heldCIDs=" + held);
            const double now = triggerSeconds(clock);
            // Each watched control is checked against the held set, and absence counts as up, so
            // one report can produce both a release and a press.
            for (auto cid : watchedCIDs)
                emit(edges.apply(cid, notification->heldCIDs.count(cid) != 0, ButtonEdgeTracker::Source::heldSet, now),
                     cid);
        } else if (frame->functionID == hidpp::kEventAnalyticsKey) {
            handleAnalyticsKeyEvent(frame->params);
        }
    }

    void handleAnalyticsKeyEvent(const std::vector<std::uint8_t>& params) {
        // A key event needs a two-byte control ID followed by a state byte; a nonzero state byte
        // means down.
        if (params.size() < 3) return;
        const auto cid = static_cast<std::uint16_t>((params[0] << 8) | params[1]);
        // Only the two watched controls are reported; any other control ID is ignored.
        if (cid != watchedCIDs[0] && cid != watchedCIDs[1]) return;
        const bool down = params[2] != 0;
        emit(edges.apply(cid, down, ButtonEdgeTracker::Source::edge, triggerSeconds(clock)), cid);
    }

    void emit(const std::vector<ButtonPhase>& phases, std::uint16_t cid) {
        // apply may return no phase, one phase or several phases; each is logged and passed to the
        // callback in order.
        for (auto phase : phases) {
            log.notice("transition: cid=" + formatCID(cid) + " phase=" + std::string(toRaw(phase)));
            if (onButtonEvent) onButtonEvent(cid, phase);
        }
    }

    // MARK: Control queue

    std::optional<HIDPlusPlusFrame> sendAndAwaitReply(const HIDPlusPlusFrame& frame,
                                                      const std::shared_ptr<platform::HidDevice>& d,
                                                      std::optional<std::uint16_t> controlID = std::nullopt) {
        // The request is registered before it is sent, so a reply that arrives very fast is still
        // matched.
        broker.begin(frame, controlID);
        auto bytes = frame.encode();
        if (!d->setOutputReport(bytes)) {
            // A failed write clears the slot, so the next request does not inherit a stale pending
            // entry.
            broker.cancel();
            return std::nullopt;
        }
        return broker.await(replyTimeout);
    }

    std::optional<std::uint8_t> discoverControlsFeatureIndex(const std::shared_ptr<platform::HidDevice>& d) {
        // The reply's first parameter is the feature's index; a missing or zero value is treated
        // as not found.
        auto reply = sendAndAwaitReply(HIDPlusPlusFrame::getFeature(hidpp::kReprogControlsV4), d);
        if (!reply || reply->params.empty() || reply->params[0] == 0) return std::nullopt;
        return reply->params[0];
    }

    void beginControl(const std::shared_ptr<platform::HidDevice>& d) {
        if (stopping()) return;
        // Polling starts before discovery, so a failed discovery is retried by the next poll:
        // pollFired sees no feature index.
        startPolling();
        auto index = discoverControlsFeatureIndex(d);
        if (!index) {
            log.error("REPROG_CONTROLS_V4 (0x1B04) discovery failed (mouse asleep?) \u2014 will retry on the poll");
            return;
        }
        {
            std::lock_guard lock(stateLock);
            if (device != d) return;  // removed while discovering
            featureIndex = index;
        }
        log.notice("HID++ listener ready: feature 0x1B04 at index " + std::to_string(*index) +
                   ", watching CIDs 0x53/0x56");
        // Leftovers from an earlier run are undone before the first diversion pass decides what to
        // divert.
        recoverStrandedDiversions(d, *index);
        assertDiversion();
    }

    void startPolling() {
        std::lock_guard lock(stateLock);
        if (pollCreated) return;
        pollCreated = true;
        schedulePoll();
    }

    // stateLock held.
    void schedulePoll() {
        // Each firing schedules the next one before doing anything else, giving a chain of
        // one-shot timers.
        std::weak_ptr<Impl> weak = weak_from_this();
        pollTimer = clock.schedule(pollInterval, [weak] {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->stateLock);
                if (!self->pollCreated) return;
                self->schedulePoll();  // every 5 s from the first firing on
                // While the queue is held up (passes can take up to 8 s against a mouse
                // that does not answer), firings do not pile up behind it.
                if (self->pollQueued) return;
                self->pollQueued = true;
            }
            self->onControlQueue(&Impl::pollFired);
        });
    }

    // Static so that onControlQueue can take it as a plain function pointer.
    static void pollFired(Impl& self) {
        std::shared_ptr<platform::HidDevice> d;
        bool needsDiscovery;
        {
            std::lock_guard lock(self.stateLock);
            // Cleared first, so the next timer firing can queue a new pass while this one runs.
            self.pollQueued = false;
            if (self.isStopping) return;
            d = self.device;
            needsDiscovery = !self.featureIndex.has_value();
        }
        // With a device but no index, discovery is retried; otherwise a diversion pass runs, which
        // returns at once without a target.
        if (d && needsDiscovery)
            self.beginControl(d);
        else
            self.assertDiversion();
    }

    void cancelPoll() {
        std::lock_guard lock(stateLock);
        pollTimer.cancel();
        pollCreated = false;
    }

    // Per control: reads its reporting flags, diverts it when wanted and the agent runs, and
    // otherwise releases it only if the ledger says this application holds it, so a diversion made
    // by other software is never undone here.
    void assertDiversion() {
        auto target = deviceState();
        if (!target) return;
        for (auto cid : watchedCIDs) {
            bool agent, wanted;
            {
                // The policy is re-read for each control, so a setter called mid-pass affects the
                // controls not yet handled.
                std::lock_guard lock(stateLock);
                agent = agentRunning;
                wanted = divertibleCIDs.count(cid) != 0 || capturingForRecorder;
            }
            // Checked before each request, so stop and the destructor cut a pass short between
            // controls.
            if (stopping()) return;
            auto reply = sendAndAwaitReply(HIDPlusPlusFrame::getCidReporting(target->featureIndex, cid), target->device, cid);
            // An unanswered or short reply skips this control; the next poll tries again.
            if (!reply || reply->params.size() < 5) continue;
            const std::uint8_t flags = reply->params[2];
            auto logged = lastLoggedFlags.find(cid);
            if (logged == lastLoggedFlags.end() || logged->second != flags) {
                lastLoggedFlags[cid] = flags;
                log.notice("CID " + formatCID(cid) + " divert flags now " + hex02(flags));
            }
            if (wanted && agent) {
                if (flags & 0x01) continue;  // already diverted, by us or by another program
                if (sendAndAwaitReply(HIDPlusPlusFrame::setCidReporting(target->featureIndex, cid, true), target->device, cid)) {
                    ledger->held.insert(cid);
                    // The ledger is persisted after every change, so an unclean exit leaves a
                    // record for recoverStrandedDiversions at the next launch.
                    ledger->persist();
                    log.notice("self-diverted CID " + formatCID(cid) + " \u2014 Options+ was not diverting it");
                } else {
                    log.error("setCidReporting(divert) failed for CID " + formatCID(cid));
                }
            } else if (ledger->held.count(cid)) {
                if (sendAndAwaitReply(HIDPlusPlusFrame::setCidReporting(target->featureIndex, cid, false), target->device, cid)) {
                    ledger->held.erase(cid);
                    ledger->persist();
                    log.notice("released our diversion of CID " + formatCID(cid));
                }
            }
        }
    }

    void recoverStrandedDiversions(const std::shared_ptr<platform::HidDevice>& d, std::uint8_t index) {
        // Controls recorded as held by an earlier run that did not release them.
        const auto& stranded = ledger->stranded();
        if (stranded.empty()) return;
        log.notice("recovering " + std::to_string(stranded.size()) + " diversion(s) stranded by a previous run");
        for (auto cid : stranded) {
            if (sendAndAwaitReply(HIDPlusPlusFrame::setCidReporting(index, cid, false), d, cid)) {
                ledger->held.erase(cid);
                ledger->persist();
                log.notice("restored CID " + formatCID(cid) + " after an unclean exit");
            } else {
                log.error("could not restore stranded CID " + formatCID(cid) + " \u2014 kept on the ledger");
            }
        }
    }

    void releaseAllOurDiversions() {
        if (!deviceState()) return;
        // Iterates over a copy because successful releases erase entries from ledger->held.
        const auto held = ledger->held;
        for (auto cid : held) {
            auto target = deviceState();  // none once the shutdown budget is spent
            if (!target) return;
            if (sendAndAwaitReply(HIDPlusPlusFrame::setCidReporting(target->featureIndex, cid, false), target->device, cid)) {
                ledger->held.erase(cid);
                ledger->persist();
            }
        }
    }

    void scheduleAssert() {
        {
            std::lock_guard lock(stateLock);
            // Folding: while one pass is queued and not yet started, later requests add nothing.
            if (isStopping || assertQueued) return;
            assertQueued = true;
        }
        onControlQueue([](Impl& self) {
            {
                std::lock_guard lock(self.stateLock);
                // Cleared before the pass runs, so a policy change made during the pass queues one
                // more pass that sees it.
                self.assertQueued = false;
            }
            self.assertDiversion();
        });
    }
};

HIDPlusPlusMouseListener::HIDPlusPlusMouseListener(std::shared_ptr<DiversionLedger> ledger, platform::Clock& clock,
                                                   std::unique_ptr<platform::HidManager> manager) {
    // The default manager is limited to the short and long HID++ report IDs.
    if (!manager)
        manager = std::make_unique<platform::HidapiManager>(
            std::set<std::uint8_t>{hidpp::kShortReportId, hidpp::kLongReportId});
    impl_ = std::make_shared<Impl>(std::move(ledger), clock, std::move(manager));
}

// Stops without a release pass: the stop flag makes queued work do nothing, close makes the
// current request and every later one return none, and only then is the manager thread stopped and
// joined.
HIDPlusPlusMouseListener::~HIDPlusPlusMouseListener() {
    auto& d = *impl_;
    {
        std::lock_guard lock(d.stateLock);
        d.isStopping = true;
    }
    d.cancelPoll();
    d.broker.close();
    if (d.thread.joinable()) {
        d.manager->stop();
        d.thread.join();
    }
    std::unique_ptr<platform::SerialExecutor> queue;
    {
        std::lock_guard lock(d.queueLock);
        queue = std::move(d.controlQueue);
    }
    // The queue is destroyed outside queueLock, so postControl callers such as poll timers do not
    // block while it drains; they see it is gone and drop their work.
    queue.reset();  // finishes what is queued: every request now returns at once
}

void HIDPlusPlusMouseListener::setOnButtonEvent(std::function<void(std::uint16_t, ButtonPhase)> callback) {
    impl_->onButtonEvent = std::move(callback);
}

void HIDPlusPlusMouseListener::start() {
    auto& d = *impl_;
    if (d.thread.joinable()) return;
    {
        std::lock_guard lock(d.stateLock);
        // Clears an earlier stop, so deviceState, polling and queued passes accept work again.
        d.isStopping = false;
    }
    // The thread holds a shared_ptr copy, keeping Impl alive for as long as the run loop executes.
    d.thread = std::thread([impl = impl_] { impl->runLoopBody(); });
}

void HIDPlusPlusMouseListener::stop() {
    auto& d = *impl_;
    {
        std::lock_guard lock(d.stateLock);
        const bool wasStopping = d.isStopping;
        d.isStopping = true;
        d.releasingForShutdown = true;
        // wasStopping makes a repeat call, or a call after the destructor's flag is set, return
        // without a second release pass.
        if (wasStopping) return;
    }
    // Cancelling the poll and the request in flight lets the release pass start promptly on the
    // control queue.
    d.cancelPoll();
    d.broker.cancel();

    struct Done {
        std::mutex mutex;
        std::condition_variable_any cv;
        bool done = false;
    };
    // Shared with the task, so it stays valid if the wait times out and the task finishes after
    // stop has returned.
    auto done = std::make_shared<Done>();
    std::weak_ptr<Impl> weak = impl_;
    bool queued = d.postControl([weak, done] {
        if (auto self = weak.lock()) self->releaseAllOurDiversions();
        {
            std::lock_guard lock(done->mutex);
            done->done = true;
        }
        done->cv.notify_all();
    });
    // When the queue is already gone nothing can be posted, and no wait or error follows.
    bool released = !queued;
    if (queued) {
        std::unique_lock lock(done->mutex);
        // Waits at most shutdownBudget (1.5 s) for the release pass to finish.
        released = d.clock.waitFor(done->cv, lock, shutdownBudget, [&] { return done->done; });
    }
    if (!released)
        d.log.error("shutdown budget spent before the diversion was released \u2014 the ledger will undo it next launch");
    {
        std::lock_guard lock(d.stateLock);
        // From here deviceState returns none, so a release pass still running stops before its
        // next control.
        d.releasingForShutdown = false;
    }
    d.broker.cancel();  // a release still in flight ends now
    if (d.thread.joinable()) {
        d.manager->stop();
        d.thread.join();
    }
    {
        std::lock_guard lock(d.stateLock);
        // Cleared last, after the thread has ended, so isReady reports false and a later start
        // discovers the device again.
        d.device.reset();
        d.featureIndex.reset();
    }
}

void HIDPlusPlusMouseListener::setAgentRunning(bool running) {
    std::lock_guard lock(impl_->stateLock);
    // The policy inputs only store values; they take effect at the next diversion pass.
    impl_->agentRunning = running;
}

void HIDPlusPlusMouseListener::setDivertibleCIDs(std::set<std::uint16_t> cids) {
    std::lock_guard lock(impl_->stateLock);
    impl_->divertibleCIDs = std::move(cids);
}

void HIDPlusPlusMouseListener::setCapturingForRecorder(bool capturing) {
    std::lock_guard lock(impl_->stateLock);
    impl_->capturingForRecorder = capturing;
}

void HIDPlusPlusMouseListener::scheduleAssert() { impl_->scheduleAssert(); }

bool HIDPlusPlusMouseListener::isReady() const {
    std::lock_guard lock(impl_->stateLock);
    // Ready needs both an attached device and a discovered feature index.
    return impl_->device && impl_->featureIndex;
}

std::optional<std::uint8_t> HIDPlusPlusMouseListener::featureIndex() const {
    std::lock_guard lock(impl_->stateLock);
    return impl_->featureIndex;
}

}  // namespace voxelle
