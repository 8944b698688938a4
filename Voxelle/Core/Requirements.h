#pragma once
// Checks that an object's required collaborators were all given, before it is built.
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace voxelle {

// Throws std::invalid_argument "<who> needs <name>" for the first requirement not present.
inline void requireAll(std::string_view who, std::initializer_list<std::pair<bool, const char*>> required) {
    for (const auto& [present, name] : required)
        if (!present) throw std::invalid_argument(std::string(who) + " needs " + name);
}

}  // namespace voxelle
