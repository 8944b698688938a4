#pragma once
// The program's identity: what the platform layer uses for its folders
// (~/.config/voxelle, ~/.local/state/voxelle), the subsystem of its own log entries, the
// HTTP user agent ("Voxelle/1.0 (Linux; libcurl)") and the names of the input devices
// the program creates ("Voxelle pass-through: ..."). `main` installs it first thing.
#include "Platform/Core/AppIdentity.h"

namespace voxelle {

inline platform::AppIdentity identity() {
    return platform::AppIdentity{"com.voxelle.mac", "Voxelle", "voxelle", "1.0"};
}

}  // namespace voxelle
