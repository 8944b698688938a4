#pragma once
// Small helpers shared by the toolkit foundation's sources; not part of its interface.
#include <charconv>
#include <string>
#include <string_view>

namespace sonorin::internal {

// A single-precision value as the double whose shortest digits are the float's
// shortest digits, so that 0.1f is written to JSON as 0.1.
inline double floatForJson(float v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    double d = v;
    std::from_chars(buf, r.ptr, d);
    return d;
}

inline bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool endsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace sonorin::internal
