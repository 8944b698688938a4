// The recorders' capture of the side buttons over the real HID++ listener and a scripted
// mouse: while any recorder that takes mouse buttons is open both buttons stay diverted,
// and closing one of two recorders does not give them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "Platform/Core/Clock.h"
#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Platform/Testing/ScriptedHid.h"
#include "Voxelle/Input/HIDPlusPlusMouseListener.h"
#include "Voxelle/Settings/ShortcutRecorderModel.h"
#include "tests/Voxelle/Input/ScriptedMouse.h"

using namespace voxelle;
using namespace std::chrono_literals;

namespace {

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

std::size_t count(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

}  // namespace

TEST(RecorderCaptureListenerTest, ClosingOneOfTwoRecordersKeepsTheButtonsDiverted) {
    platform::setLogSink(std::make_shared<platform::MemoryLogSink>());
    platform::ManualClock clock;
    platform::MemoryDefaults defaults;
    inputtest::ScriptedMouse mouse;
    auto ledger = std::make_shared<DiversionLedger>(defaults);
    auto manager = std::make_unique<platform::ScriptedHidManager>(clock);
    manager->connect(mouse.device);
    auto listener = std::make_unique<HIDPlusPlusMouseListener>(ledger, clock, std::move(manager));
    listener->setAgentRunning(true);
    listener->start();
    ASSERT_TRUE(waitUntil([&] { return listener->isReady(); }));
    auto stored = [&] { return defaults.integerList("hidpp.divertedCIDs").value_or(std::vector<std::int64_t>{}); };

    int hooks = 0;
    RecorderCapture capture({[&](RecorderCapture::Hook h) { hooks += h ? 1 : 0; },
                             [&](bool on) { listener->setCapturingForRecorder(on); },
                             [&] { listener->scheduleAssert(); }});
    auto reads = [&] { return count(mouse.requests(), "get 0x0056"); };
    // The first pass after discovery has read both controls.
    ASSERT_TRUE(waitUntil([&] { return reads() >= 1; }));
    ShortcutRecorderModel first(nullptr, nullptr, CaptureMode::mouseOnly, &capture);
    ShortcutRecorderModel second(nullptr, nullptr, CaptureMode::any, &capture);
    first.start();
    ASSERT_TRUE(waitUntil([&] {
        return count(mouse.requests(), "set 0x0056 03") == 1 && stored() == std::vector<std::int64_t>{83, 86};
    }));
    const std::size_t settled = reads();
    second.start();
    EXPECT_EQ(hooks, 2);
    ASSERT_TRUE(waitUntil([&] { return reads() == settled + 1; }));

    // The first closes: one more pass runs and gives nothing back (a release of 0x0053
    // would come before that pass reads 0x0056).
    first.stop();
    ASSERT_TRUE(waitUntil([&] { return reads() == settled + 2; }));
    EXPECT_EQ(count(mouse.requests(), "set 0x0053 02"), 0u);
    EXPECT_EQ(stored(), (std::vector<std::int64_t>{83, 86}));

    // The last closes: both are given back.
    second.stop();
    ASSERT_TRUE(waitUntil([&] { return stored().empty(); }));
    listener->stop();
    listener.reset();
    platform::setLogSink(nullptr);
}
