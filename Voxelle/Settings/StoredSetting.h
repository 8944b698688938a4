#pragma once
// Reading a setting the way the pages bind it: the stored value, or the page's default
// while the key is absent (the default itself is never written).
#include <string>

#include "Platform/Defaults/Defaults.h"

namespace voxelle::stored {

inline bool boolean(const platform::Defaults& d, const std::string& key, bool absent) {
    return d.contains(key) ? d.boolValue(key) : absent;
}

inline double number(const platform::Defaults& d, const std::string& key, double absent) {
    return d.contains(key) ? d.doubleValue(key) : absent;
}

// A stored value of another type reads as the default as well.
inline std::string text(const platform::Defaults& d, const std::string& key, const std::string& absent) {
    return d.string(key).value_or(absent);
}

}  // namespace voxelle::stored
