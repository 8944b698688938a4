#pragma once
// The one way numbers become text in logs, JSON and messages.
#include <charconv>
#include <concepts>
#include <string>

namespace platform {

// Shortest digits that read back as the same double, as std::to_chars writes them
// ("0.25", "1e+21", "inf", "nan"), with ".0" added to a plain integral form
// ("1.0", "-0.0", "100.0").
std::string formatNumber(double value);
// The same for float: the shortest digits that read back as the same float
// (0.1f gives "0.1", not the double expansion of 0.1f).
std::string formatNumber(float value);

// Integers as they are.
template <std::integral I>
    requires(!std::same_as<I, bool>)
std::string formatNumber(I value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// printf-style formatting into a string, always with the C locale's decimal point
// whatever locale the program has set.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform
