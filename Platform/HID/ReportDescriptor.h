#pragma once
// Reading HID report descriptors.
#include <cstdint>
#include <set>
#include <span>

namespace platform {

// Every report ID declared by the descriptor's Report ID items, long items skipped.
// A truncated last item is ignored.
std::set<std::uint8_t> reportIdsInDescriptor(std::span<const std::uint8_t> descriptor);

}  // namespace platform
