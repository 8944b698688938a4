#pragma once
// HID devices of one vendor and product: arrival and removal, shared (not seized)
// opening, input reports and output reports. The manager's callbacks and its loop run
// on the thread that calls run(); output reports may be sent from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace platform {

struct HidMatch {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

class HidDevice {
public:
    virtual ~HidDevice() = default;
    // The device node, e.g. "/dev/hidraw3": its identity while it is connected.
    virtual std::string path() const = 0;
    // Opens the device without taking it from other readers. False when refused.
    virtual bool open() = 0;
    // Hands an output report (report ID first) to the device. False when refused.
    virtual bool setOutputReport(std::span<const std::uint8_t> report) = 0;
};

class HidManager {
public:
    struct Callbacks {
        // A matching device is present (at open() for those already connected).
        std::function<void(const std::shared_ptr<HidDevice>&)> matched;
        // A device reported by `matched` went away.
        std::function<void(const std::shared_ptr<HidDevice>&)> removed;
        // An input report (report ID first) of a device that was opened.
        std::function<void(const std::shared_ptr<HidDevice>&, std::span<const std::uint8_t>)> inputReport;
    };

    virtual ~HidManager() = default;
    // Starts matching on the calling thread. False when the manager cannot work at all.
    virtual bool open(const HidMatch& match, Callbacks callbacks) = 0;
    // Serves arrivals, removals and input reports on the calling thread until stop().
    virtual void run() = 0;
    // Makes run() return soon. Any thread; also before run() is entered.
    virtual void stop() = 0;
};

}  // namespace platform
