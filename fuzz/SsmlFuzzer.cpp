// libFuzzer target: SSML processing (element search, attributes, say-as readings and the
// word positions of phoneme overrides) over any bytes. Nothing may fail.
#include "Sonorin/TTS/Frontend/SSMLProcessor.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)sonorin::SSMLProcessor::process(text);
    return 0;
}
