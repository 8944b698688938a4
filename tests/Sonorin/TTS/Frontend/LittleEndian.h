// Binary table fields for the front end's file readers.
#pragma once

#include <cstdint>
#include <string>

namespace {

// `v` as four little-endian bytes.
inline std::string le32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

}  // namespace
