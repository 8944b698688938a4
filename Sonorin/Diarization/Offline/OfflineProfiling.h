#pragma once
// The profiling lines of the offline stages: "[Profiling] " + message on standard error.
#include <string>
#include <string_view>

#include "Sonorin/Shared/AppLogger.h"

namespace sonorin {

// A failed write is logged as a warning on `fallback`.
void writeProfilingLine(std::string_view message, const AppLogger& fallback);

// Milliseconds of a duration in seconds, as "%.2f" or "%.3f"-style text is made from it.
inline double milliseconds(double seconds) { return seconds * 1000.0; }

}  // namespace sonorin
