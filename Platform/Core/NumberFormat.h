#pragma once
// The one way numbers become text in logs, JSON and messages.
#include <charconv>
#include <concepts>
#include <string>

namespace platform {

// The shortest digits that read back as the same double (std::to_chars), laid out in
// plain decimal notation with at least one digit after the point for magnitudes from
// 1e-4 up to 2^54 ("1.0", "-0.0", "0.25", "100000.0", "0.0001"), and in exponential
// notation outside that range ("1e-05", "1.5e+17", "1e+21"); "inf", "-inf", "nan".
std::string formatNumber(double value);
// The same for float, with the float's own shortest digits (0.1f gives "0.1", not the
// double expansion of 0.1f) and plain notation up to 2^25 ("16777216.0", "1e+08").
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
