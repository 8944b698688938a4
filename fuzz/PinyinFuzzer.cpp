// libFuzzer target: the pinyin dictionary's two readers (the first byte chooses which)
// and the pinyin normaliser. Failures must be LoadError.
#include "Sonorin/TTS/Frontend/MandarinPinyin.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        if (data[0] & 1) {
            const auto phrases = sonorin::MandarinPinyinDict::parsePhrases(bytes);
            (void)sonorin::MandarinPinyinDict(phrases, {}).encoded();
        } else {
            (void)sonorin::MandarinPinyinDict::parseSingles(bytes);
        }
    } catch (const sonorin::MandarinPinyinDict::LoadError&) {
    }
    (void)sonorin::MandarinPinyinNormalizer::normalize(bytes.substr(0, 64));
    (void)sonorin::MandarinPinyinNormalizer::parseDigitForm(bytes.substr(0, 64));
    return 0;
}
