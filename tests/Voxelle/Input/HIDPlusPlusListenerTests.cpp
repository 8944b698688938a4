/*
 * Tests the mouse listener against a scripted mouse behind a scripted HID manager, with a manual
 * clock, in-memory defaults and an in-memory log sink. Each test builds the listener through
 * `make`, drives the mouse's answers and the clock, and then checks three things: the decoded
 * requests the mouse saw, the ledger key in the defaults, and the listener's log lines. Button
 * edges reach the test through the listener's callback, which can run on a thread other than the
 * test's. Timeouts only happen when a test advances the clock, so most tests first wait until the
 * expected timers are pending. The last test checks how the reply broker matches replies on its
 * own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "Platform/Core/Clock.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Platform/Testing/ScriptedHid.h"
#include "Voxelle/Input/HIDPlusPlusMouseListener.h"
#include "tests/Voxelle/Input/ScriptedMouse.h"
#include "tests/Voxelle/Input/WaitUntil.h"

using namespace voxelle;
using namespace std::chrono_literals;
using Mouse = inputtest::ScriptedMouse;
using Strings = std::vector<std::string>;

namespace {

// Shared fixture: it owns every fake the listener talks to and the edges it reports.
class Listener : public ::testing::Test {
protected:
    // Held by shared pointer because the global log sink takes shared ownership, so the sink and
    // this fixture can both read the messages.
    std::shared_ptr<platform::MemoryLogSink> logs = std::make_shared<platform::MemoryLogSink>();
    platform::ManualClock clock;
    platform::MemoryDefaults defaults;
    Mouse mouse;
    std::shared_ptr<DiversionLedger> ledger;
    // Non-owning: the manager is moved into the listener, so this pointer is only valid while
    // `listener` is alive.
    platform::ScriptedHidManager* hid = nullptr;
    std::unique_ptr<HIDPlusPlusMouseListener> listener;
    // The listener's button callback appends to `edges` from its own thread while the test reads
    // them, so both sides lock this mutex.
    std::mutex edgesMutex;
    Strings edges;

    // Installed before `make` so the listener's first log lines are captured.
    void SetUp() override { platform::setLogSink(logs); }
    void TearDown() override {
        // The listener is destroyed first, so anything it logs while shutting down still reaches
        // the sink before the sink is cleared.
        listener.reset();
        platform::setLogSink(nullptr);
    }

    // Defaults a test sets before calling this are seen by the ledger, because the ledger reads
    // them here. For example, a stranded list of `{83}` becomes the ledger's stranded set. Passing
    // false leaves the manager with no device, for tests that start with nothing attached.
    void make(bool connectMouse = true) {
        ledger = std::make_shared<DiversionLedger>(defaults);
        auto manager = std::make_unique<platform::ScriptedHidManager>(clock);
        // The raw pointer is taken before the move, because `manager` is empty once it is handed
        // to the listener.
        hid = manager.get();
        if (connectMouse) hid->connect(mouse.device);
        listener = std::make_unique<HIDPlusPlusMouseListener>(ledger, clock, std::move(manager));
        // Each edge is recorded as text such as "0x0053 pressed", so tests can compare whole
        // sequences in order.
        listener->setOnButtonEvent([this](std::uint16_t cid, ButtonPhase p) {
            std::lock_guard lock(edgesMutex);
            edges.push_back(formatCID(cid) + " " + std::string(toRaw(p)));
        });
    }
    // Ready means discovery has found the feature index; the requests of the first pass may still
    // be in flight.
    void startAndWaitReady() {
        listener->start();
        ASSERT_TRUE(waitUntil([&] { return listener->isReady(); }));
    }
    Strings edgesSeen() {
        std::lock_guard lock(edgesMutex);
        return edges;
    }
    Strings messages() { return logs->messages("HIDPlusPlusMouseListener"); }
    bool logged(const std::string& m) {
        auto all = messages();
        return std::find(all.begin(), all.end(), m) != all.end();
    }
    // An absent key gives `{-1}`, which no real list can equal. This keeps "never written" apart
    // from "written empty".
    std::vector<std::int64_t> stored() { return defaults.integerList("hidpp.divertedCIDs").value_or(std::vector<std::int64_t>{-1}); }
    // Lets the n-th request (counting from 1) wait for its reply, then moves the clock
    // past its 2 s. `timers`: what is scheduled once it waits (the poll and the wait).
    void timeOutRequest(std::size_t n, std::size_t timers = 2) {
        ASSERT_TRUE(mouse.device->waitForWrites(n));
        // Counting pending timers first makes sure the reply wait has started, so advancing by 2 s
        // reaches its deadline and not an earlier point.
        ASSERT_TRUE(waitUntil([&] { return clock.pendingTimers() == timers; }));
        clock.advance(2s);
    }
};

}  // namespace

TEST_F(Listener, DiscoversTheFeatureAndQueriesBothControls) {
    make();
    startAndWaitReady();
    // The 0x56 flags line is logged last in the pass, so waiting for it means all three requests
    // were answered.
    ASSERT_TRUE(waitUntil([&] { return logged("CID 0x0056 divert flags now 0x00"); }));
    listener->stop();
    // With the agent not running and nothing divertible, the pass only reads each control's flags
    // and sends no set request.
    EXPECT_EQ(mouse.requests(), (Strings{"getFeature 1b04", "get 0x0053", "get 0x0056"}));
    // The first write is the full 20-byte feature lookup.
    EXPECT_EQ(mouse.device->writes()[0],
              (std::vector<std::uint8_t>{0x11, 0xFF, 0x00, 0x0B, 0x1B, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(hid->match().vendorId, 0x046D);
    EXPECT_EQ(hid->match().productId, 0xB034);
    EXPECT_EQ(messages(), (Strings{"mouse attached \u2014 beginning feature discovery",
                                   "HID++ listener ready: feature 0x1B04 at index 9, watching CIDs 0x53/0x56",
                                   "CID 0x0053 divert flags now 0x00", "CID 0x0056 divert flags now 0x00"}));
    // Nothing was diverted, so the ledger key is never written at all, not even as an empty list.
    EXPECT_FALSE(defaults.contains("hidpp.divertedCIDs"));
}

TEST_F(Listener, DivertsAWantedControlWhileTheAgentRunsAndReleasesItAtStop) {
    make();
    listener->setAgentRunning(true);
    listener->setDivertibleCIDs({0x53});
    startAndWaitReady();
    // 83 is 0x53 in decimal; the ledger records our diversion before the test goes on.
    ASSERT_TRUE(waitUntil([&] { return stored() == std::vector<std::int64_t>{83}; }));
    EXPECT_TRUE(waitUntil([&] { return mouse.requests().size() == 4; }));
    EXPECT_EQ(mouse.flags(0x53), 0x01);
    listener->stop();
    // "03" diverts and "02" releases. The release is the fifth request and is sent by `stop()`,
    // after the pass's reads.
    EXPECT_EQ(mouse.requests(), (Strings{"getFeature 1b04", "get 0x0053", "set 0x0053 03", "get 0x0056", "set 0x0053 02"}));
    // After the release the key remains, stored as an empty list.
    EXPECT_EQ(stored(), std::vector<std::int64_t>{});
    EXPECT_EQ(mouse.flags(0x53), 0x00);
    EXPECT_TRUE(logged("self-diverted CID 0x0053 \u2014 Options+ was not diverting it"));
    EXPECT_FALSE(logged("shutdown budget spent before the diversion was released \u2014 the ledger will undo it next launch"));
    listener->stop();  // a second stop releases nothing more
    EXPECT_EQ(mouse.requests().size(), 5u);
}

TEST_F(Listener, AControlDivertedByAnotherProgramIsLeftAlone) {
    // Flags of 0x01 before the listener starts means some other program already diverts 0x53.
    mouse.setFlags(0x53, 0x01);
    make();
    listener->setAgentRunning(true);
    listener->setDivertibleCIDs({0x53});
    startAndWaitReady();
    ASSERT_TRUE(waitUntil([&] { return logged("CID 0x0056 divert flags now 0x00"); }));
    listener->stop();
    // Only reads are sent: a control diverted by someone else is never set, even though it is
    // wanted.
    EXPECT_EQ(mouse.requests(), (Strings{"getFeature 1b04", "get 0x0053", "get 0x0056"}));
    EXPECT_TRUE(logged("CID 0x0053 divert flags now 0x01"));
    EXPECT_FALSE(defaults.contains("hidpp.divertedCIDs"));
}

TEST_F(Listener, ReleasesOurDiversionWhenTheAgentQuits) {
    make();
    listener->setAgentRunning(true);
    listener->setDivertibleCIDs({0x53});
    startAndWaitReady();
    ASSERT_TRUE(waitUntil([&] { return mouse.requests().size() == 4; }));
    // Clearing the requests leaves only those of the pass started below.
    mouse.clearRequests();
    listener->setAgentRunning(false);
    // With the agent gone, the next pass releases what the ledger says we hold.
    listener->scheduleAssert();
    ASSERT_TRUE(waitUntil([&] { return stored() == std::vector<std::int64_t>{}; }));
    ASSERT_TRUE(waitUntil([&] { return mouse.requests().size() == 3; }));
    listener->stop();
    // The release follows the read of 0x53 within the same pass, before 0x56 is read.
    EXPECT_EQ(mouse.requests(), (Strings{"get 0x0053", "set 0x0053 02", "get 0x0056"}));
    EXPECT_TRUE(logged("released our diversion of CID 0x0053"));
    // Flag changes are logged once per change.
    auto m = messages();
    EXPECT_EQ(std::count(m.begin(), m.end(), "CID 0x0053 divert flags now 0x01"), 1);
    EXPECT_EQ(std::count(m.begin(), m.end(), "CID 0x0053 divert flags now 0x00"), 1);
    EXPECT_EQ(std::count(m.begin(), m.end(), "CID 0x0056 divert flags now 0x00"), 1);
}

// The recorder's capture wants both controls even though no divertible set was given.
TEST_F(Listener, TheRecorderWantsBothControlsUntilItCloses) {
    make();
    listener->setAgentRunning(true);
    listener->setCapturingForRecorder(true);
    startAndWaitReady();
    // Both controls are diverted and recorded in ascending order: 83 for 0x53 and 86 for 0x56.
    ASSERT_TRUE(waitUntil([&] { return stored() == std::vector<std::int64_t>{83, 86}; }));
    ASSERT_TRUE(waitUntil([&] { return mouse.requests().size() == 5; }));
    listener->setCapturingForRecorder(false);
    // With the recorder closed, only 0x56 is still wanted, so the next pass releases 0x53 and
    // keeps 0x56.
    listener->setDivertibleCIDs({0x56});
    listener->scheduleAssert();
    ASSERT_TRUE(waitUntil([&] { return stored() == std::vector<std::int64_t>{86}; }));
    // Eight requests come from the two passes. The ninth, "set 0x0056 02", is `stop()` releasing
    // the control still held.
    ASSERT_TRUE(waitUntil([&] { return mouse.requests().size() == 8; }));
    listener->stop();
    EXPECT_EQ(mouse.requests(), (Strings{"getFeature 1b04", "get 0x0053", "set 0x0053 03", "get 0x0056", "set 0x0056 03",
                                         "get 0x0053", "set 0x0053 02", "get 0x0056", "set 0x0056 02"}));
    EXPECT_EQ(stored(), std::vector<std::int64_t>{});
}

TEST_F(Listener, StrandedDiversionsAreUndoneRightAfterDiscovery) {
    // A ledger left by an earlier run, with 0x53 still diverted on the mouse.
    defaults.setIntegerList("hidpp.divertedCIDs", {83});
    mouse.setFlags(0x53, 0x01);
    make();
    startAndWaitReady();
    ASSERT_TRUE(waitUntil([&] { return mouse.requests().size() == 4; }));
    listener->stop();
    // The stranded release is sent right after discovery, before the first pass reads any control.
    EXPECT_EQ(mouse.requests(), (Strings{"getFeature 1b04", "set 0x0053 02", "get 0x0053", "get 0x0056"}));
    EXPECT_EQ(stored(), std::vector<std::int64_t>{});
    EXPECT_TRUE(logged("recovering 1 diversion(s) stranded by a previous run"));
    EXPECT_TRUE(logged("restored CID 0x0053 after an unclean exit"));
}

TEST_F(Listener, AnUnansweredStrandedReleaseStaysOnTheLedger) {
    defaults.setIntegerList("hidpp.divertedCIDs", {83});
    // Every set request (function 3) gets no reply, so each release times out.
    mouse.setBehaviour(3, Mouse::Behaviour::silent);
    make();
    listener->start();
    timeOutRequest(2);  // the stranded release
    timeOutRequest(4);  // the pass tries to release it again
    ASSERT_TRUE(waitUntil([&] { return mouse.requests().size() == 5; }));
    // The stranded release failed, so 0x53 stays on the ledger, and the pass then tries once more
    // to release it.
    EXPECT_EQ(mouse.requests(), (Strings{"getFeature 1b04", "set 0x0053 02", "get 0x0053", "set 0x0053 02", "get 0x0056"}));
    EXPECT_TRUE(logged("could not restore stranded CID 0x0053 \u2014 kept on the ledger"));
    // Both attempts failed, so the stored list still names 0x53.
    EXPECT_EQ(defaults.integerList("hidpp.divertedCIDs"), std::vector<std::int64_t>{83});
}

TEST_F(Listener, FailedDiscoveryIsRetriedOnThePoll) {
    // Only the feature lookup (function 0) is left unanswered.
    mouse.setBehaviour(0, Mouse::Behaviour::silent);
    make();
    listener->start();
    ASSERT_TRUE(mouse.device->waitForWrites(1));
    ASSERT_TRUE(waitUntil([&] { return clock.pendingTimers() == 2; }));
    // The unanswered request gives up 2 s after it was sent, before the poll's 5 s.
    EXPECT_EQ(clock.nextDeadline(), clock.now() + 2s);
    clock.advance(2s);
    ASSERT_TRUE(waitUntil([&] {
        return logged("REPROG_CONTROLS_V4 (0x1B04) discovery failed (mouse asleep?) \u2014 will retry on the poll");
    }));
    EXPECT_FALSE(listener->isReady());
    mouse.setBehaviour(0, Mouse::Behaviour::answer);
    // The poll was created at start, 2 s ago, so 2999 ms more brings it to 4.999 s, and no retry
    // has been written yet.
    clock.advance(2999ms);
    EXPECT_EQ(mouse.device->writeCount(), 1u);
    clock.advance(1ms);  // 5 s after the poll was created
    ASSERT_TRUE(waitUntil([&] { return listener->isReady(); }));
    ASSERT_TRUE(waitUntil([&] { return mouse.requests().size() == 4; }));
    // The retry repeats the lookup and then runs the first pass.
    EXPECT_EQ(mouse.requests(), (Strings{"getFeature 1b04", "getFeature 1b04", "get 0x0053", "get 0x0056"}));
    clock.advance(5s);  // later polls run a diversion pass
    ASSERT_TRUE(waitUntil([&] { return mouse.requests().size() == 6; }));
}

TEST_F(Listener, ARefusedWriteFailsAtOnceAndAFeatureIndexOfZeroMeansAbsent) {
    // The mouse refuses the write itself, so the request fails without waiting for a reply.
    mouse.setBehaviour(0, Mouse::Behaviour::refuse);
    make();
    listener->start();
    ASSERT_TRUE(waitUntil([&] {
        return logged("REPROG_CONTROLS_V4 (0x1B04) discovery failed (mouse asleep?) \u2014 will retry on the poll");
    }));
    EXPECT_EQ(clock.pendingTimers(), 1u);  // only the poll: nothing waited for a reply
    mouse.setBehaviour(0, Mouse::Behaviour::answer);
    // The lookup is answered this time, but with feature index 0.
    mouse.setFeatureIndex(0);
    clock.advance(5s);
    ASSERT_TRUE(mouse.device->waitForWrites(2));
    listener->stop();
    // An index of 0 leaves the listener not ready, and it sends no control reads.
    EXPECT_FALSE(listener->isReady());
    EXPECT_EQ(mouse.requests(), (Strings{"getFeature 1b04", "getFeature 1b04"}));
}

TEST_F(Listener, AnErrorReplyMatchesNoRequest) {
    // Every read of a control (function 2) is answered with an HID++ error report.
    mouse.setBehaviour(2, Mouse::Behaviour::error);
    make();
    listener->start();
    // Error replies match nothing, so each read waits out its full 2 s. Here that is the second
    // write, the read of 0x53.
    timeOutRequest(2);
    timeOutRequest(3);
    listener->stop();
    EXPECT_EQ(mouse.requests(), (Strings{"getFeature 1b04", "get 0x0053", "get 0x0056"}));
    // No flags are logged for either control, because neither read counted as answered.
    for (auto& m : messages()) EXPECT_EQ(m.find("divert flags"), std::string::npos) << m;
}

TEST_F(Listener, ALateReplyForOneControlIsNotTakenForAnother) {
    // If the reply for 0x53 were taken for 0x56, the listener would see 0x56 as undiverted and
    // might divert it itself.
    mouse.setFlags(0x56, 0x01);  // the agent diverts 0x56; 0x53 is not diverted
    mouse.setDelay(0x53, 3s);
    mouse.setDelay(0x56, 2500ms);
    make();
    listener->setAgentRunning(true);
    listener->setDivertibleCIDs({0x53, 0x56});
    startAndWaitReady();
    // The third timer is 0x53's delayed reply, due 3 s after its request.
    timeOutRequest(2, 3);  // get 0x0053 gets no reply within 2 s (its reply comes at 3 s)
    ASSERT_TRUE(mouse.device->waitForWrites(3));
    // The poll, both late replies and the wait for the 0x56 reply.
    ASSERT_TRUE(waitUntil([&] { return clock.pendingTimers() == 4; }));
    // Now 3 s after the read of 0x53; 0x56 was read at 2 s, so its wait ends at 4 s and its reply
    // comes at 4.5 s.
    clock.advance(1s);  // 0x53's reply arrives while 0x56's request waits
    ASSERT_TRUE(hid->waitUntilDelivered());
    clock.advance(1s);  // 0x56's request times out
    clock.advance(500ms);
    ASSERT_TRUE(hid->waitUntilDelivered());
    listener->stop();
    EXPECT_EQ(mouse.requests(), (Strings{"getFeature 1b04", "get 0x0053", "get 0x0056"}));
    // Neither the stray reply nor the too-late reply of 0x56 was accepted.
    EXPECT_FALSE(logged("CID 0x0056 divert flags now 0x00"));
    EXPECT_FALSE(defaults.contains("hidpp.divertedCIDs"));
}

TEST_F(Listener, DeviceEventsBecomeEdgesInOrder) {
    mouse.setBehaviour(0, Mouse::Behaviour::silent);
    make();
    listener->start();
    ASSERT_TRUE(mouse.device->waitForWrites(1));
    ASSERT_TRUE(waitUntil([&] { return clock.pendingTimers() == 2; }));
    // This report arrives before the feature index is known, so it cannot be matched and gives no
    // edge.
    mouse.device->sendInputReport(Mouse::analyticsKey(9, 0x53, true));  // before the feature is known
    ASSERT_TRUE(hid->waitUntilDelivered());
    clock.advance(2s);  // discovery fails
    ASSERT_TRUE(waitUntil([&] {
        return logged("REPROG_CONTROLS_V4 (0x1B04) discovery failed (mouse asleep?) \u2014 will retry on the poll");
    }));
    mouse.setBehaviour(0, Mouse::Behaviour::answer);
    clock.advance(3s);  // the poll retries
    ASSERT_TRUE(waitUntil([&] { return listener->isReady(); }));
    auto send = [&](std::vector<std::uint8_t> report) {
        mouse.device->sendInputReport(std::move(report));
        ASSERT_TRUE(hid->waitUntilDelivered());
    };
    send(Mouse::divertedButtons(9, {0x53, 0x56}));
    // The held set is compared as a set, so reordering it changes nothing.
    send(Mouse::divertedButtons(9, {0x56, 0x53}));    // the same held set: nothing new
    // An empty held set releases both controls.
    send(Mouse::divertedButtons(9, {}));
    send(Mouse::analyticsKey(9, 0x56, true));
    // The press has already come from the key report, so this held set adds no second edge.
    send(Mouse::divertedButtons(9, {0x56}));           // confirms the press
    send(Mouse::analyticsKey(9, 0x1234, true));        // not watched
    send(Mouse::divertedButtons(8, {0x53}));           // another feature
    // A software ID of 0x0B marks a reply, not a device event, so this report is ignored.
    send(Mouse::divertedButtons(9, {0x53}, 0x0B));     // not a device event
    send(Mouse::analyticsKey(9, 0x56, false));
    send({0x11, 0x01});                                 // undecodable
    // Six edges result: the first and third reports, the key press and the key release; every
    // other report adds nothing.
    EXPECT_EQ(edgesSeen(), (Strings{"0x0053 pressed", "0x0056 pressed", "0x0053 released", "0x0056 released",
                                    "0x0056 pressed", "0x0056 released"}));
    EXPECT_TRUE(logged("divertedButtonEvent: heldCIDs=0x0053,0x0056"));
    EXPECT_TRUE(logged("divertedButtonEvent: heldCIDs="));
    EXPECT_TRUE(logged("transition: cid=0x0056 phase=released"));
}

TEST_F(Listener, RemovalCutsARequestShortAndTheMouseStartsOverWhenItReturns) {
    // Reads go unanswered, so the read of 0x53 is still in flight when the mouse is removed.
    mouse.setBehaviour(2, Mouse::Behaviour::silent);
    make();
    startAndWaitReady();
    ASSERT_TRUE(mouse.device->waitForWrites(2));
    ASSERT_TRUE(waitUntil([&] { return clock.pendingTimers() == 2; }));
    hid->disconnect(mouse.device);
    // The read in flight fails at once on removal, and the pass goes on to read 0x56, which then
    // waits.
    ASSERT_TRUE(mouse.device->waitForWrites(3));  // the request in flight ended at once: the pass goes on
    ASSERT_TRUE(waitUntil([&] { return clock.pendingTimers() == 2; }));  // and its last request waits
    EXPECT_FALSE(listener->isReady());
    EXPECT_TRUE(waitUntil([&] {
        return logged("mouse detached (power-cycle or Bluetooth drop) \u2014 listener idle until it returns");
    }));
    // Answers are restored before reconnecting, so the new discovery and pass succeed.
    mouse.setBehaviour(2, Mouse::Behaviour::answer);
    hid->connect(mouse.device);
    ASSERT_TRUE(hid->waitUntilDelivered());
    // The listener waits for the old pass to finish before it rediscovers the returned mouse.
    clock.advance(2s);  // the pass's last request to the removed mouse times out
    ASSERT_TRUE(waitUntil([&] { return listener->isReady(); }));
    ASSERT_TRUE(waitUntil([&] { return mouse.requests().size() == 6; }));
    listener->stop();
    // The returned mouse gets a full new discovery, not only a pass.
    EXPECT_EQ(mouse.requests(),
              (Strings{"getFeature 1b04", "get 0x0053", "get 0x0056", "getFeature 1b04", "get 0x0053", "get 0x0056"}));
}

TEST_F(Listener, AButtonHeldAsTheMouseGoesAwayIsReleased) {
    make();
    startAndWaitReady();
    ASSERT_TRUE(waitUntil([&] { return mouse.requests().size() == 3; }));
    mouse.device->sendInputReport(Mouse::divertedButtons(9, {0x53, 0x56}));
    ASSERT_TRUE(hid->waitUntilDelivered());
    // Dropping 0x53 from the held set releases it, while 0x56 stays down.
    mouse.device->sendInputReport(Mouse::divertedButtons(9, {0x56}));
    ASSERT_TRUE(hid->waitUntilDelivered());
    hid->disconnect(mouse.device);  // 0x56 still down: its release will never come
    ASSERT_TRUE(hid->waitUntilDelivered());
    EXPECT_EQ(edgesSeen(), (Strings{"0x0053 pressed", "0x0056 pressed", "0x0053 released", "0x0056 released"}));
    auto m = messages();
    auto detached = std::find(m.begin(), m.end(), "mouse detached (power-cycle or Bluetooth drop) \u2014 listener idle until it returns");
    ASSERT_NE(detached, m.end());
    // The release of 0x56 is logged after the detach message, because removal is what releases it.
    EXPECT_NE(std::find(detached, m.end(), "transition: cid=0x0056 phase=released"), m.end());

    // Tracking starts fresh on reattach, so holding 0x56 again gives a new press, and a second
    // removal releases it.
    hid->connect(mouse.device);  // back again: a new press is a new edge
    ASSERT_TRUE(waitUntil([&] { return listener->isReady(); }));
    mouse.device->sendInputReport(Mouse::divertedButtons(9, {0x56}));
    ASSERT_TRUE(hid->waitUntilDelivered());
    hid->disconnect(mouse.device);
    ASSERT_TRUE(hid->waitUntilDelivered());
    listener->stop();
    EXPECT_EQ(edgesSeen(), (Strings{"0x0053 pressed", "0x0056 pressed", "0x0053 released", "0x0056 released",
                                    "0x0056 pressed", "0x0056 released"}));
}

TEST_F(Listener, ASecondMouseIsIgnoredWhileTheFirstIsAttached) {
    make();
    startAndWaitReady();
    ASSERT_TRUE(waitUntil([&] { return mouse.requests().size() == 3; }));
    // A second device under another path, connected while the first mouse is attached.
    Mouse second("/dev/hidraw9");
    hid->connect(second.device);
    ASSERT_TRUE(hid->waitUntilDelivered());
    hid->disconnect(second.device);  // removal of a device that is not the attached one
    ASSERT_TRUE(hid->waitUntilDelivered());
    EXPECT_TRUE(listener->isReady());
    listener->stop();
    // It is never opened or written to, and removing it leaves the attached mouse ready.
    EXPECT_FALSE(second.device->isOpen());
    EXPECT_EQ(second.device->writeCount(), 0u);
}

TEST_F(Listener, ScheduledPassesFoldIntoOne) {
    // Set requests go unanswered, so the divert sent by the first pass holds the queue for 2 s.
    mouse.setBehaviour(3, Mouse::Behaviour::silent);
    make();
    listener->setAgentRunning(true);
    listener->setDivertibleCIDs({0x53});
    listener->start();
    ASSERT_TRUE(mouse.device->waitForWrites(3));  // the divert request holds the control queue
    // The divertible set is emptied before the queued passes run, so the folded pass only reads.
    listener->setDivertibleCIDs({});
    // Five requests made while a pass is running collapse into a single later pass.
    for (int i = 0; i < 5; ++i) listener->scheduleAssert();
    timeOutRequest(3);
    // The divert timed out, so 0x53 is not on the ledger and the folded pass has nothing to
    // release.
    ASSERT_TRUE(waitUntil([&] { return logged("setCidReporting(divert) failed for CID 0x0053"); }));
    ASSERT_TRUE(waitUntil([&] { return mouse.requests().size() == 6; }));
    // One more pass, told apart by what it does: it diverts.
    mouse.setBehaviour(3, Mouse::Behaviour::answer);
    listener->setDivertibleCIDs({0x53});
    listener->scheduleAssert();
    ASSERT_TRUE(waitUntil([&] { return stored() == std::vector<std::int64_t>{83}; }));
    ASSERT_TRUE(waitUntil([&] { return mouse.requests().size() == 9; }));
    listener->stop();
    EXPECT_EQ(mouse.requests(), (Strings{"getFeature 1b04", "get 0x0053", "set 0x0053 03", "get 0x0056",  // first pass
                                         "get 0x0053", "get 0x0056",                                        // the five, folded
                                         "get 0x0053", "set 0x0053 03", "get 0x0056",                       // the last one
                                         "set 0x0053 02"}));                                                // at stop
}

// Six 5 s poll firings queue up while one pass is stuck; they must collapse into one pass, not
// six.
TEST_F(Listener, PollFiringsDoNotPileUpBehindABusyQueue) {
    make();
    listener->setAgentRunning(true);
    startAndWaitReady();
    ASSERT_TRUE(waitUntil([&] { return mouse.requests().size() == 3; }));
    // Writes block until they are released, so the pass started below hangs in its first read.
    mouse.holdWrites();
    listener->scheduleAssert();
    ASSERT_TRUE(mouse.device->waitForWrites(4));  // the pass hangs in its first write
    clock.advance(30s);                           // six poll firings meanwhile
    // This is set before writes resume, so the folded poll pass already wants 0x53 and diverts it.
    listener->setDivertibleCIDs({0x53});
    listener->scheduleAssert();                   // queued behind whatever the polls left
    mouse.releaseWrites();
    // The hung pass, one pass for all six firings (it diverts 0x53), then the last one.
    ASSERT_TRUE(waitUntil([&] { return mouse.requests().size() >= 10; }));
    listener->stop();
    // The last pass only reads, because 0x53 is already diverted by us; `stop()` then releases it.
    EXPECT_EQ(mouse.requests(), (Strings{"getFeature 1b04", "get 0x0053", "get 0x0056",  // first pass
                                         "get 0x0053", "get 0x0056",                     // the hung one
                                         "get 0x0053", "set 0x0053 03", "get 0x0056",    // the polls, folded
                                         "get 0x0053", "get 0x0056",                     // the last one
                                         "set 0x0053 02"}));                             // at stop
}

TEST_F(Listener, ShutdownBudgetSpentLeavesTheDiversionOnTheLedger) {
    make();
    listener->setAgentRunning(true);
    listener->setDivertibleCIDs({0x53});
    startAndWaitReady();
    ASSERT_TRUE(waitUntil([&] { return mouse.requests().size() == 4; }));
    // Set requests now go unanswered, so the release sent at stop can only time out.
    mouse.setBehaviour(3, Mouse::Behaviour::silent);
    // `stop()` blocks until the release ends or its budget runs out, so the clock has to be moved
    // from another thread.
    std::thread helper([&] {
        ASSERT_TRUE(mouse.device->waitForWrites(5));
        // The release waits for its reply (2 s) and stop() for its budget, which ends first.
        ASSERT_TRUE(waitUntil([&] { return clock.pendingTimers() == 2; }));
        EXPECT_EQ(clock.nextDeadline(), clock.now() + 1500ms);
        clock.advance(1500ms);
    });
    listener->stop();
    helper.join();
    EXPECT_TRUE(logged("shutdown budget spent before the diversion was released \u2014 the ledger will undo it next launch"));
    // The release was cut short, so 83 stays on the ledger for the next launch to undo as
    // stranded.
    EXPECT_EQ(stored(), std::vector<std::int64_t>{83});
    // The release was still written, even though no reply ever came.
    EXPECT_EQ(mouse.requests().back(), "set 0x0053 02");
}

TEST_F(Listener, StopBeforeAnyDeviceAndAManagerThatCannotOpen) {
    make(false);
    // A second `start()` is called on purpose, and a `stop()` with no device must neither write
    // nor hang.
    listener->start();
    listener->start();
    listener->stop();
    EXPECT_EQ(mouse.device->writeCount(), 0u);

    platform::setLogSink(logs);
    auto manager = std::make_unique<platform::ScriptedHidManager>(clock);
    // The manager fails to open, so this listener never takes a device.
    manager->setOpenResult(false);
    HIDPlusPlusMouseListener inert(ledger, clock, std::move(manager));
    inert.start();
    // The failure is logged, and `stop()` on this inert listener still returns.
    ASSERT_TRUE(waitUntil([&] {
        return logged("IOHIDManagerOpen failed \u2014 mouse trigger unavailable this session, keyboard shortcuts unaffected");
    }));
    inert.stop();
}

TEST_F(Listener, ADeviceThatCannotBeOpenedIsNotTaken) {
    // The device is seen but cannot be opened, so it is logged and never written to.
    mouse.device->setOpenable(false);
    make();
    listener->start();
    ASSERT_TRUE(waitUntil([&] {
        return logged("IOHIDDeviceOpen failed (unexpected \u2014 shared-mode open was verified working in Phase 4.5 research)");
    }));
    listener->stop();
    EXPECT_EQ(mouse.device->writeCount(), 0u);
}

// A reply matches only when the feature index, function and software ID match the awaited request,
// plus the echoed control when one is given; the device index is ignored.
TEST(HIDPlusPlusReplyBroker, MatchesFeatureFunctionSoftwareIdAndTheEchoedControl) {
    platform::ManualClock clock;
    HIDPlusPlusReplyBroker broker(clock);
    auto reply = [](std::uint8_t fi, std::uint8_t fn, std::uint8_t sw, std::vector<std::uint8_t> p, std::uint8_t dev = 0xFF) {
        return HIDPlusPlusFrame{HIDPlusPlusFrame::Length::longReport, dev, fi, fn, sw, std::move(p)};
    };
    EXPECT_FALSE(broker.deliver(reply(9, 2, 0x0B, {0, 0x53})));  // nothing awaited
    // The second argument is the control the reply must echo in its parameters after the first
    // byte.
    broker.begin(HIDPlusPlusFrame::getCidReporting(9, 0x56), 0x56);
    EXPECT_FALSE(broker.deliver(reply(9, 2, 0x0B, {0, 0x53, 1})));  // another control's reply
    EXPECT_FALSE(broker.deliver(reply(9, 2, 0x00, {0, 0x56, 1})));  // a device event
    EXPECT_FALSE(broker.deliver(reply(9, 3, 0x0B, {0, 0x56, 1})));  // another function
    EXPECT_FALSE(broker.deliver(reply(8, 2, 0x0B, {0, 0x56, 1})));  // another feature
    // An error report has feature index 0xFF, so it never matches the request it concerns.
    EXPECT_FALSE(broker.deliver(reply(0xFF, 2, 0x0B, {9, 0x2B, 5})));  // an error report
    EXPECT_TRUE(broker.deliver(reply(9, 2, 0x0B, {0, 0x56, 1}, 0x01)));  // any device index
    // Once a reply is delivered the request is no longer pending, so a repeat of it finds nothing.
    EXPECT_FALSE(broker.deliver(reply(9, 2, 0x0B, {0, 0x56, 1})));  // already answered
    auto got = broker.await(2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->deviceIndex, 0x01);
    EXPECT_FALSE(broker.hasPending());

    // With no control given, any parameters will do once the feature and function match.
    broker.begin(HIDPlusPlusFrame::getFeature(0x1B04));  // no control: feature and function decide
    EXPECT_TRUE(broker.deliver(reply(0, 0, 0x0B, {9})));
    EXPECT_EQ(broker.await(2s)->params, std::vector<std::uint8_t>{9});

    broker.begin(HIDPlusPlusFrame::getFeature(0x1B04));
    // A cancelled request makes `await` return empty at once, without waiting on the clock.
    broker.cancel();
    EXPECT_FALSE(broker.await(2s));  // returns at once
    broker.close();
    // After `close()`, `begin` does nothing: no request is pending and no timer is set.
    broker.begin(HIDPlusPlusFrame::getFeature(0x1B04));
    EXPECT_FALSE(broker.hasPending());
    EXPECT_EQ(clock.pendingTimers(), 0u);
}
