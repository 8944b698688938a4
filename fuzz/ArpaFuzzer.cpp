// libFuzzer target: ARPA back-off language models (vocabulary boosting's word bigrams).
// Malformed lines are skipped by design, so every input must load; scoring a word of the
// file afterwards must work too.
#include "FuzzFiles.h"
#include "Sonorin/ASR/Vocabulary/ARPALanguageModel.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = fuzz::writeScratch("model.arpa", std::string_view(reinterpret_cast<const char*>(data), size));
    const auto model = sonorin::ARPALanguageModel::load(file);
    for (const auto& [word, entry] : model.unigrams) {
        (void)model.score(word);
        (void)model.score(word, word);
        break;
    }
    for (const auto& [first, next] : model.bigrams) {
        for (const auto& [second, entry] : next) (void)model.score(second, first);
        break;
    }
    return 0;
}
