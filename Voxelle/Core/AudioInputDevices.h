#pragma once
// The machine's audio input devices, asked afresh on every call (nothing is cached and
// no change listener is installed). The audio debug window fills its picker from
// availableInputs() and preselects defaultInput(); dictation always records from the
// system's default input.
#include <optional>
#include <vector>

#include "Voxelle/Core/DictationTypes.h"

namespace platform {
class CaptureSystem;
}

namespace voxelle {

struct AudioInputDevices {
    // Devices with input streams whose name and uid can be read, sorted by name with the
    // locale's collation (stable: equal names keep the system's order). Empty when the
    // audio layer cannot be queried. Never throws.
    static std::vector<AudioInputDevice> availableInputs(platform::CaptureSystem& system);
    // The system's default input as listed by availableInputs(); none when it cannot be
    // read or is not among the listed inputs. Never throws.
    static std::optional<AudioInputDevice> defaultInput(platform::CaptureSystem& system);
};

}  // namespace voxelle
