/*
 * Tests the HID layer three ways: report IDs parsed from descriptors, a hidapi-backed manager that
 * opens, runs on a second thread and stops with no device attached, and a scripted manager and
 * device whose matches, replies, input reports and removals reach the callbacks on the thread
 * running run(). The scripted test uses a ManualClock, so a delayed reply appears only after
 * advance(). Before each check of what the callbacks recorded, it waits on waitUntilDelivered() so
 * that everything queued so far has been handed out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Platform/HID/HidapiManager.h"
#include "Platform/HID/ReportDescriptor.h"
#include "Platform/Testing/ScriptedHid.h"

using namespace platform;
using namespace std::chrono_literals;

// Each case pairs the descriptor bytes with the exact set of report IDs expected; the last case
// checks that an empty descriptor yields an empty set.
TEST(ReportDescriptor, FindsEveryReportId) {
    struct Case {
        std::vector<std::uint8_t> descriptor;
        std::set<std::uint8_t> ids;
    } cases[] = {
        // Vendor collection with the short and long HID++ reports.
        {{0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x10, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x26, 0xFF, 0x00,
          0x09, 0x01, 0x81, 0x00, 0x09, 0x01, 0x91, 0x00, 0xC0, 0x06, 0x00, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x11,
          0x95, 0x13, 0x09, 0x02, 0x81, 0x00, 0x09, 0x02, 0x91, 0x00, 0xC0},
         {0x10, 0x11}},
        // A mouse collection: report 2 only.
        {{0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x02, 0x09, 0x01, 0xC0}, {0x02}},
        // A long item is stepped over, even when its data looks like a Report ID item.
        {{0xFE, 0x02, 0x10, 0x85, 0x07, 0x85, 0x03}, {0x03}},
        // Four-byte data (size code 3) is stepped over.
        {{0x27, 0x85, 0x09, 0x00, 0x00, 0x85, 0x04}, {0x04}},
        // Truncated: a Report ID item without its byte is ignored.
        {{0x85, 0x05, 0x85}, {0x05}},
        {{}, {}},
    };
    for (auto& c : cases) EXPECT_EQ(reportIdsInDescriptor(c.descriptor), c.ids);
}

TEST(HidapiManager, OpensAndStopsWithoutAnyDevice) {
    // The report IDs given here are the same two the first descriptor case yields.
    HidapiManager manager({0x10, 0x11});
    std::atomic<int> matched{0};
    HidManager::Callbacks callbacks;
    callbacks.matched = [&](const std::shared_ptr<HidDevice>&) { ++matched; };
    ASSERT_TRUE(manager.open({0x046D, 0xB034}, callbacks));
    // run() blocks on the loop thread, and stop() may arrive before run() has even begun, so
    // join() returns only if stop() holds in either order.
    std::thread loop([&] { manager.run(); });
    manager.stop();
    loop.join();
    EXPECT_EQ(matched.load(), 0);
}

TEST(ScriptedHid, RepliesFollowTheScriptOnTheManagersThread) {
    ManualClock clock;
    ScriptedHidManager manager(clock);
    auto device = std::make_shared<ScriptedHidDevice>("/dev/hidraw7");
    // A first byte of 0x01 makes setOutputReport fail, and 0x02 gets two replies: 0xA0 at once and
    // 0xA1 two seconds later on the manager's clock.
    device->setResponder([](std::span<const std::uint8_t> report) {
        ScriptedHidDevice::Response r;
        if (report[0] == 0x01) r.accepted = false;
        if (report[0] == 0x02) r.replies = {{0s, {0xA0}}, {2s, {0xA1}}};
        return r;
    });
    manager.connect(device);

    std::mutex m;
    std::vector<std::string> seen;
    std::thread::id loopThread;
    HidManager::Callbacks callbacks;
    callbacks.matched = [&](const std::shared_ptr<HidDevice>& d) {
        std::lock_guard lock(m);
        seen.push_back("matched " + d->path());
        // The device is opened from inside the matched callback, which runs on the loop thread.
        EXPECT_TRUE(d->open());
    };
    callbacks.removed = [&](const std::shared_ptr<HidDevice>& d) {
        std::lock_guard lock(m);
        seen.push_back("removed " + d->path());
    };
    callbacks.inputReport = [&](const std::shared_ptr<HidDevice>&, std::span<const std::uint8_t> r) {
        std::lock_guard lock(m);
        seen.push_back("report " + std::to_string(r[0]));
        loopThread = std::this_thread::get_id();
    };
    ASSERT_TRUE(manager.open({0x046D, 0xB034}, callbacks));
    std::thread loop([&] { manager.run(); });
    // Barrier: the match must have been delivered before any write, or the replies could arrive
    // ahead of "matched".
    ASSERT_TRUE(manager.waitUntilDelivered());

    const std::uint8_t refused[] = {0x01}, answered[] = {0x02};
    EXPECT_FALSE(device->setOutputReport(refused));
    EXPECT_TRUE(device->setOutputReport(answered));
    // Only the immediate reply is due; the refused write produced nothing, and 0xA0 prints as 160.
    ASSERT_TRUE(manager.waitUntilDelivered());
    {
        std::lock_guard lock(m);
        EXPECT_EQ(seen, (std::vector<std::string>{"matched /dev/hidraw7", "report 160"}));
    }
    // Advancing the clock by 2s makes the 0xA1 reply due, so it is delivered as 161 ahead of the
    // 0x33 (51) sent afterwards.
    clock.advance(2s);  // the late reply
    device->sendInputReport({0x33});
    ASSERT_TRUE(manager.waitUntilDelivered());
    // disconnect() yields the "removed" callback, and reports sent after it are dropped.
    manager.disconnect(device);
    device->sendInputReport({0x44});  // gone: never delivered
    ASSERT_TRUE(manager.waitUntilDelivered());
    manager.stop();
    loop.join();
    // Read without the mutex because the loop thread has already been joined.
    EXPECT_EQ(seen, (std::vector<std::string>{"matched /dev/hidraw7", "report 160", "report 161", "report 51",
                                              "removed /dev/hidraw7"}));
    EXPECT_NE(loopThread, std::this_thread::get_id());
    // Both writes count, the refused one included.
    EXPECT_EQ(device->writeCount(), 2u);

    // With setOpenResult(false), open() fails even when it is given empty IDs and callbacks.
    ScriptedHidManager refusing(clock);
    refusing.setOpenResult(false);
    EXPECT_FALSE(refusing.open({}, {}));
}
