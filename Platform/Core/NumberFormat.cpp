#include "Platform/Core/NumberFormat.h"

#include <locale.h>

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace platform {

namespace {

template <class F>
std::string shortest(F value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // Digits only (with an optional sign): an integral value in plain notation.
    bool plainIntegral = !text.empty();
    for (std::size_t i = 0; i < text.size() && plainIntegral; ++i) {
        const char c = text[i];
        plainIntegral = (c >= '0' && c <= '9') || (i == 0 && c == '-');
    }
    if (plainIntegral) text += ".0";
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

std::string formatNumber(double value) { return shortest(value); }
std::string formatNumber(float value) { return shortest(value); }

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
