/*
 * Tests the Signal and Subscription pair: connect returns a Subscription that owns one connection,
 * and emit calls the connected slots in the order they were connected. Destroying, resetting,
 * moving or assigning over a Subscription decides which slots stay connected. The cases also cover
 * slots that connect or disconnect during an emission, and a Subscription that outlives its
 * Signal.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/Core/Signal.h"

using namespace platform;

namespace {

TEST(Signal, CallsSlotsInConnectionOrderUntilTheirSubscriptionGoes) {
    Signal<std::string, int> signal;
    std::vector<std::string> calls;
    Subscription a = signal.connect([&](const std::string& s, const int& n) { calls.push_back("a" + s + std::to_string(n)); });
    // Held through a unique_ptr so the test can end this connection between two emissions by
    // destroying the Subscription.
    auto b = std::make_unique<Subscription>(
        signal.connect([&](const std::string& s, const int& n) { calls.push_back("b" + s + std::to_string(n)); }));
    Subscription c = signal.connect([&](const std::string& s, const int& n) { calls.push_back("c" + s + std::to_string(n)); });
    EXPECT_EQ(signal.size(), 3u);

    signal.emit("x", 1);
    b.reset();
    signal.emit("y", 2);
    c.reset();
    EXPECT_FALSE(c.connected());
    signal.emit("z", 3);

    // b goes after the first emission and c after the second, so the three emissions call three,
    // two and one slots.
    EXPECT_EQ(calls, (std::vector<std::string>{"ax1", "bx1", "cx1", "ay2", "cy2", "az3"}));
    EXPECT_EQ(signal.size(), 1u);
}

TEST(Signal, MovingASubscriptionKeepsOneConnectionAndAssigningOverOneDisconnectsIt) {
    Signal<int> signal;
    int first = 0, second = 0;
    Subscription s = signal.connect([&](const int& v) { first += v; });
    Subscription moved = std::move(s);
    // The moved-from subscription no longer owns the connection, yet the slot stays connected
    // through moved.
    EXPECT_FALSE(s.connected());
    signal.emit(1);
    // Assigning a new connection over moved drops the first slot, so first sees only the emission
    // of 1 and the signal still has one slot.
    moved = signal.connect([&](const int& v) { second += v; });
    signal.emit(10);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 10);
    EXPECT_EQ(signal.size(), 1u);
}

// Slots may connect and disconnect from inside an emission: the emission goes on with
// the slots connected when it started, and the changes count from the next one.
TEST(Signal, SlotsMayChangeTheConnectionsWhileTheSignalEmits) {
    Signal<int> signal;
    std::vector<std::string> calls;
    Subscription late;
    Subscription self;
    self = signal.connect([&](const int&) {
        calls.push_back("self");
        self.reset();
        late = signal.connect([&](const int&) { calls.push_back("late"); });
    });
    Subscription other = signal.connect([&](const int&) { calls.push_back("other"); });

    signal.emit(0);
    signal.emit(0);
    // First emission: self runs, disconnects itself and connects late, yet other still runs and
    // late does not; the second emission calls other, then late.
    EXPECT_EQ(calls, (std::vector<std::string>{"self", "other", "other", "late"}));
}

TEST(Signal, ASubscriptionMayOutliveItsSignal) {
    Subscription s;
    {
        Signal<int> signal;
        // The signal is destroyed at the closing brace while s still holds the connection.
        s = signal.connect([](const int&) {});
    }
    EXPECT_TRUE(s.connected());
    s.reset();  // must not touch the destroyed signal
    EXPECT_FALSE(s.connected());
}

}  // namespace
