#pragma once
// Connects to one supported Logitech mouse (vendor 0x046D, product 0xB034) over HID++
// 2.0 without taking it from other software, diverts its two side-button controls
// (0x53, 0x56) while the Logitech agent runs and a shortcut or the shortcut recorder
// wants them, releases them again, undoes diversions an earlier run left behind, and
// turns the mouse's reports for diverted controls into button edges.
//
// Threads: the HID++ thread "com.voxelle.hidpp" serves the HID manager (arrival,
// removal, input reports, button edges); the serial control queue
// "com.voxelle.hidpp.control" sends every request and waits up to 2 s for its reply,
// runs the 5 s poll, the diversion passes and the release at shutdown.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "Platform/Core/Clock.h"
#include "Platform/HID/HidManager.h"
#include "Voxelle/Input/DiversionLedger.h"
#include "Voxelle/Input/HIDPlusPlus.h"

namespace voxelle {

// Pairs each request with its reply. At most one request is awaited at a time.
class HIDPlusPlusReplyBroker {
public:
    struct Pending {
        std::uint8_t featureIndex = 0;
        std::uint8_t functionID = 0;
        std::uint8_t softwareID = 0;
        // For requests about one control: the reply must echo it in its first two
        // parameter bytes, so that a late reply for another control is not taken.
        std::optional<std::uint16_t> controlID;
        std::optional<HIDPlusPlusFrame> reply;
    };

    explicit HIDPlusPlusReplyBroker(platform::Clock& clock);
    ~HIDPlusPlusReplyBroker();

    // Awaits `request` from now on (an earlier awaited request is dropped).
    void begin(const HIDPlusPlusFrame& request, std::optional<std::uint16_t> controlID = std::nullopt);
    // Waits until the reply came, the request was dropped, or `timeout` passed on the
    // clock; returns the reply if any and awaits nothing afterwards.
    std::optional<HIDPlusPlusFrame> await(platform::Duration timeout);
    // Drops the awaited request; a waiting await() returns none at once.
    void cancel();
    // Like cancel(), and every later request returns none at once.
    void close();
    // Whether `frame` is the awaited reply (then it is taken). HID++ thread.
    bool deliver(const HIDPlusPlusFrame& frame);
    bool hasPending() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class HIDPlusPlusMouseListener {
public:
    static constexpr std::array<std::uint16_t, 2> watchedCIDs{kSideButtonBackCID, kSideButtonForwardCID};
    static constexpr platform::Duration replyTimeout = std::chrono::seconds(2);
    static constexpr platform::Duration pollInterval = std::chrono::seconds(5);
    static constexpr platform::Duration shutdownBudget = std::chrono::milliseconds(1500);

    // With no manager given, hidapi over hidraw, restricted to the node that carries
    // the HID++ reports 0x10 and 0x11.
    explicit HIDPlusPlusMouseListener(std::shared_ptr<DiversionLedger> ledger,
                                      platform::Clock& clock = platform::Clock::system(),
                                      std::unique_ptr<platform::HidManager> manager = nullptr);
    // Ends the threads without releasing anything (the ledger undoes it at the next
    // launch); call stop() first for an orderly shutdown.
    ~HIDPlusPlusMouseListener();
    HIDPlusPlusMouseListener(const HIDPlusPlusMouseListener&) = delete;
    HIDPlusPlusMouseListener& operator=(const HIDPlusPlusMouseListener&) = delete;

    // Called on the HID++ thread once per edge, in edge order. Set before start().
    void setOnButtonEvent(std::function<void(std::uint16_t cid, ButtonPhase phase)> callback);

    // Starts the HID++ thread; a second call while started does nothing.
    void start();
    // Releases this application's diversions within 1.5 s and ends the HID++ thread.
    // Idempotent. Main thread (it blocks for at most the budget).
    void stop();

    // Owner-set inputs of the diversion policy; follow each with scheduleAssert().
    void setAgentRunning(bool running);
    void setDivertibleCIDs(std::set<std::uint16_t> cids);
    void setCapturingForRecorder(bool capturing);

    // Queues one diversion pass on the control queue, folding it into one already
    // queued. Returns at once. Any thread.
    void scheduleAssert();

    // A mouse is attached and its controls feature is known.
    bool isReady() const;
    std::optional<std::uint8_t> featureIndex() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace voxelle
