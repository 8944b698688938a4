// libFuzzer target: the jieba HMM tables' reader and segmentation with what it read. The
// input is the start file (16 bytes), the trans file (64 bytes), then the emit file; its
// last 32 bytes are also segmented. Failures must be LoadError.
#include "Sonorin/TTS/Frontend/MandarinJiebaHmm.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string_view start = bytes.substr(0, std::min<std::size_t>(16, size));
    const std::string_view trans = size > 16 ? bytes.substr(16, 64) : std::string_view();
    const std::string_view emit = size > 80 ? bytes.substr(80) : std::string_view();
    try {
        const sonorin::MandarinJiebaHmm hmm{sonorin::MandarinJiebaHmmTables(start, trans, emit)};
        (void)hmm.segment(bytes.substr(size > 32 ? size - 32 : 0));
        (void)hmm.tables().encoded();
    } catch (const sonorin::MandarinJiebaHmmTables::LoadError&) {
    }
    return 0;
}
