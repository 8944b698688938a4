// libFuzzer target: the Mandarin custom-lexicon text format, and matching with a lexicon
// that parsed. Failures must be KokoroAneError.
#include "Sonorin/TTS/Frontend/KokoroAne.h"
#include "Sonorin/TTS/Frontend/MandarinBopomofo.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto lexicon = sonorin::MandarinCustomLexicon::parse(text);
        std::vector<std::string_view> chars;
        for (std::size_t i = 0; i < text.size(); ++i) chars.push_back(text.substr(i, 1));
        for (std::size_t i = 0; i < chars.size(); ++i) (void)lexicon.longestMatch(chars, i);
    } catch (const sonorin::KokoroAneError&) {
    }
    return 0;
}
