/*
 * Builds the byte-level tables once, on first use. Each byte maps to one code point: printable
 * bytes map to themselves and the 68 others to U+0100 onward. The reverse is kept both as a string
 * map and as an array indexed by code point.
 */
#include "Keelward/Tokenizers/ByteTables.h"

#include "Keelward/Tokenizers/Config/Unicode.h"

namespace keelward {

namespace {

struct Tables {
  std::array<std::string, 256> encoder;
  // 0x144 = 0x100 + 68 holds every code point used; slots for other code points stay -1.
  std::array<int, 0x144> byteOf{};
  std::unordered_map<std::string, uint8_t> decoder;

  Tables() {
    byteOf.fill(-1);
    char32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
      bool keeps = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      char32_t c = keeps ? static_cast<char32_t>(b) : next++;
      unicode::appendUtf8(encoder[b], c);
      byteOf[c] = b;
    }
    for (int b = 0; b < 256; ++b) decoder.emplace(encoder[b], static_cast<uint8_t>(b));
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

} // namespace

const std::array<std::string, 256>& byteEncoder() { return tables().encoder; }

const std::unordered_map<std::string, uint8_t>& byteDecoder() { return tables().decoder; }

int byteOfCodePoint(char32_t c) { return c < 0x144 ? tables().byteOf[c] : -1; }

std::string byteEncode(std::string_view text) {
  const auto& enc = tables().encoder;
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char b : text) out += enc[b];
  return out;
}

} // namespace keelward
