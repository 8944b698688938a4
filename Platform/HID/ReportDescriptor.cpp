#include "Platform/HID/ReportDescriptor.h"

namespace platform {

std::set<std::uint8_t> reportIdsInDescriptor(std::span<const std::uint8_t> d) {
    std::set<std::uint8_t> ids;
    std::size_t i = 0;
    while (i < d.size()) {
        const std::uint8_t prefix = d[i];
        if (prefix == 0xFE) {  // long item: size byte, tag byte, data
            if (i + 1 >= d.size()) break;
            i += 3 + d[i + 1];
            continue;
        }
        std::size_t size = prefix & 0x03;
        if (size == 3) size = 4;
        if (i + 1 + size > d.size()) break;
        // Global item, tag 8: Report ID (prefix 0x85 with one data byte).
        if ((prefix & 0xFC) == 0x84 && size >= 1) ids.insert(d[i + 1]);
        i += 1 + size;
    }
    return ids;
}

}  // namespace platform
