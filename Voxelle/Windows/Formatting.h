#pragma once
// Dates and numbers for the pages, through ICU in the given locale ("" is the process's
// default): relative times with full unit names (named where the locale has a name for
// the interval, or always numeric), integers with the locale's grouping, and a date-time
// of day, abbreviated month, hour and minute.
#include <cstdint>
#include <string>

#include "Platform/Core/Clock.h"

namespace voxelle::formatting {

enum class RelativePresentation { named, numeric };

// `then` relative to `now` in the largest unit that is at least one ("5 minutes ago",
// "yesterday", "in 2 hours"); under a second reads as "now" (named) or "in 0 seconds"
// style (numeric).
std::string relativeTime(platform::WallTime then, platform::WallTime now, RelativePresentation presentation,
                         const std::string& locale = {});
// 12345 → "12,345" (en_US), "12.345" (de_DE).
std::string groupedInteger(std::int64_t value, const std::string& locale = {});
// The locale's pattern for the skeleton day, abbreviated month, hour and minute.
std::string dayMonthTime(platform::WallTime time, const std::string& locale = {});
// The day of the year (1 for the first) in the local time zone.
int localDayOfYear(platform::WallTime time);

}  // namespace voxelle::formatting
