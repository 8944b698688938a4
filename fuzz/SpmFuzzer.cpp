// libFuzzer target: reading a SentencePiece "tokenizer.model" and encoding with it. The
// first byte chooses how much of the input is the model; the rest is the text. A model
// that does not parse must fail with ParseError; encoding never fails.
#include "Sonorin/TTS/Frontend/SpmTokenizer.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t textLength = std::min<std::size_t>(data[0], rest.size());
    const std::string_view model = rest.substr(0, rest.size() - textLength);
    try {
        const sonorin::SentencePieceTokenizer tokenizer(model);
        (void)tokenizer.encode(rest.substr(rest.size() - textLength));
    } catch (const sonorin::SentencePieceProto::ParseError&) {
    }
    return 0;
}
