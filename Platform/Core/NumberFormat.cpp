#include "Platform/Core/NumberFormat.h"

#include <locale.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace platform {

namespace {

// Shortest round-trip digits, laid out as the system prints floating-point values:
// plain decimal notation with at least one digit after the point ("100000.0", "0.25",
// "0.0001") for magnitudes from 1e-4 up to `largest` (2^54 for double, 2^25 for float,
// past which not every integer is representable), exponential notation otherwise
// ("1e-05", "1.5e+17"), with a signed exponent of at least two digits.
template <class F>
std::string shortest(F value, F largest) {
    char buffer[64];
    if (!std::isfinite(value) || value == 0) {
        // "inf", "-inf", "nan", "0", "-0"
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        std::string text(buffer, result.ptr);
        if (std::isfinite(value)) text += ".0";
        return text;
    }
    // "d.ddde+XX": the shortest digits that read back as the same value.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string scientific(buffer, result.ptr);
    const auto e = scientific.find('e');
    int exponent = 0;
    std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1), scientific.data() + scientific.size(),
                    exponent);
    if (exponent < -4 || std::fabs(value) > largest) return scientific;

    const bool negative = scientific.front() == '-';
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < e; ++i)
        if (scientific[i] != '.') digits += scientific[i];
    std::string text = negative ? "-" : "";
    if (exponent < 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-exponent - 1), '0');
        text += digits;
        return text;
    }
    const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integerDigits) {
        text += digits;
        text.append(integerDigits - digits.size(), '0');
        text += ".0";
    } else {
        text += digits.substr(0, integerDigits);
        text += '.';
        text += digits.substr(integerDigits);
    }
    return text;
}

locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// Switches the calling thread to the C locale while it lives.
class CLocaleScope {
public:
    CLocaleScope() : saved_(uselocale(cLocale())) {}
    ~CLocaleScope() { uselocale(saved_); }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t saved_;
};

}  // namespace

std::string formatNumber(double value) { return shortest(value, 0x1p54); }
std::string formatNumber(float value) { return shortest(value, 0x1p25f); }

std::string format(const char* fmt, ...) {
    CLocaleScope scope;
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    char small[256];
    const int needed = std::vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    if (needed < 0) {
        va_end(copy);
        throw std::runtime_error("invalid format");
    }
    if (static_cast<std::size_t>(needed) < sizeof small) {
        va_end(copy);
        return std::string(small, static_cast<std::size_t>(needed));
    }
    std::string text(static_cast<std::size_t>(needed), '\0');
    std::vsnprintf(text.data(), text.size() + 1, fmt, copy);
    va_end(copy);
    return text;
}

}  // namespace platform
