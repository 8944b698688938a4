#pragma once
// Input devices this application creates itself (its key and text posting device, the
// tap's pass-through devices) carry its display name as their name's prefix (see
// AppIdentity.h). The tap never grabs them, so what the application posts reaches the
// other applications untouched: the device is the marker of our own synthetic events.
#include <string>
#include <string_view>

#include "Platform/Core/AppIdentity.h"

namespace platform {

// The display name of the program's identity.
inline std::string ownInputDevicePrefix() { return appIdentity().displayName; }

inline bool isOwnInputDevice(std::string_view deviceName) {
    const std::string prefix = ownInputDevicePrefix();
    return deviceName.substr(0, prefix.size()) == prefix;
}

// The name of the pass-through device that stands for the source device `sourceName`.
inline std::string passThroughDeviceName(std::string_view sourceName) {
    return ownInputDevicePrefix() + " pass-through: " + std::string(sourceName);
}

}  // namespace platform
