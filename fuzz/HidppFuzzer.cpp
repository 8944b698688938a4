// libFuzzer target: HID++ reports as a mouse sends them (short and long frames, diverted
// button notifications). Decoding any bytes gives a frame or nothing; a decoded frame's
// parameters decode as a button notification or nothing.
#include "Voxelle/Input/HIDPlusPlus.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (const auto frame = voxelle::HIDPlusPlusFrame::decode(bytes)) {
        (void)voxelle::DivertedButtonNotification::decode(frame->params);
    }
    (void)voxelle::DivertedButtonNotification::decode(bytes);
    return 0;
}
