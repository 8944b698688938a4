#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

// The byte-level BPE tables: every byte as one printable character, and back.
namespace keelward {

// Byte -> its one-character UTF-8 string.
const std::array<std::string, 256>& byteEncoder();
// One-character string -> byte.
const std::unordered_map<std::string, uint8_t>& byteDecoder();
// The byte a code point stands for, or -1 when it is not in the table.
int byteOfCodePoint(char32_t c);
// Every UTF-8 byte of the text through byteEncoder.
std::string byteEncode(std::string_view text);

namespace Utils {
// Values to keys; where several keys share a value, the last one iterated wins.
template <class Map, class Out = std::unordered_map<typename Map::mapped_type, typename Map::key_type>>
Out invert(const Map& map) {
  Out out;
  out.reserve(map.size());
  for (const auto& [k, v] : map) out.insert_or_assign(v, k);
  return out;
}
} // namespace Utils

} // namespace keelward
