#pragma once
// HID devices through hidapi over hidraw. Of the hidraw nodes of a matching device,
// only those whose report descriptor carries both given report IDs are reported (a
// mouse exposes several nodes; one of them speaks the vendor's protocol). Arrivals and
// removals come from udev, or from a periodic enumeration where udev is unavailable.
#include <cstdint>
#include <memory>
#include <set>

#include "Platform/HID/HidManager.h"

namespace platform {

class HidapiManager final : public HidManager {
public:
    // `requiredReportIds`: report IDs the node's descriptor must declare (none: any node).
    explicit HidapiManager(std::set<std::uint8_t> requiredReportIds = {});
    ~HidapiManager() override;

    bool open(const HidMatch& match, Callbacks callbacks) override;
    void run() override;
    void stop() override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
