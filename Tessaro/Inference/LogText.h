#pragma once
// Small pieces of the log messages' text (internal to the library).
#include <cstdio>
#include <string>
#include <vector>

namespace tessaro::logtext {

// A number with two decimals.
inline std::string fmt2(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.2f", v);
    return b;
}

// Names as a list literal: ["a", "b"].
inline std::string listNotation(const std::vector<std::string>& items) {
    std::string s = "[";
    for (std::size_t i = 0; i < items.size(); ++i) s += (i ? ", \"" : "\"") + items[i] + "\"";
    return s + "]";
}

}  // namespace tessaro::logtext
