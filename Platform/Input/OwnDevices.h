#pragma once
// Input devices this application creates itself (its key and text posting device, the
// tap's pass-through devices) carry this name prefix. The tap never grabs them, so what
// the application posts reaches the other applications untouched: the device is the
// marker of our own synthetic events.
#include <string_view>

namespace platform {

inline constexpr std::string_view kOwnInputDevicePrefix = "Voxelle";

inline bool isOwnInputDevice(std::string_view deviceName) {
    return deviceName.substr(0, kOwnInputDevicePrefix.size()) == kOwnInputDevicePrefix;
}

}  // namespace platform
