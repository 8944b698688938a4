// libFuzzer target: the files of vocabulary boosting. The input is an ARPA back-off
// language model (word bigrams), then a custom vocabulary (JSON), the CTC models'
// "vocab.json" and the CTC tokenizer's "tokenizer.json", cut at zero bytes. Malformed ARPA
// lines are skipped by design, so every model must load, and scoring a word of it must
// work too; the other files load or fail with their readers' errors (a text past the
// parse's bounds among them). Anything else (a crash, a sanitizer report, another
// exception) is a finding.
#include "FuzzFiles.h"
#include "Sonorin/ASR/Vocabulary/ARPALanguageModel.h"
#include "Sonorin/ASR/Vocabulary/CtcModels.h"
#include "Sonorin/ASR/Vocabulary/CtcTokenizer.h"
#include "Sonorin/ASR/Vocabulary/CustomVocabulary.h"
#include "Sonorin/Shared/AsrTypes.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::splitInput(data, size, 4);
    const auto file = fuzz::writeScratch("model.arpa", parts[0]);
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
    if (parts[1].empty() && parts[2].empty() && parts[3].empty()) return 0;
    try {
        (void)sonorin::CustomVocabularyContext::load(fuzz::writeScratch("terms.json", parts[1]));
    } catch (const nlohmann::json::exception&) {
    } catch (const sonorin::JsonDecodingError&) {
    }
    fuzz::writeScratch("vocab.json", parts[2]);
    fuzz::writeScratch("tokenizer.json", parts[3]);
    try {
        (void)sonorin::CtcModels::loadVocabulary(fuzz::scratchFolder());
    } catch (const nlohmann::json::exception&) {
    }
    try {
        (void)sonorin::BpeTokenizer::load(fuzz::scratchFolder());
    } catch (const nlohmann::json::exception&) {
    } catch (const sonorin::BpeTokenizer::Error&) {
    }
    return 0;
}
