#pragma once
// Names and texts that come from outside (a hub's file names, a server's URLs) as they
// go into a message or a log line: a listed name may be megabytes long, and the message
// built from it must not be.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// Bytes of a name kept in a message.
inline constexpr std::size_t kMessageNameBytes = 256;

// `text` whole when it holds at most `limit` bytes; otherwise its start, cut at the
// last character boundary within `limit` bytes, followed by "…" and the length of the
// whole: "aaaa… (65011712 bytes)".
inline std::string abbreviated(std::string_view text, std::size_t limit = kMessageNameBytes) {
    if (text.size() <= limit) return std::string(text);
    std::size_t end = limit;
    // Back up over UTF-8 continuation bytes so that no character is split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace platform::text
