// libFuzzer target: the files of vocabulary boosting. The input is an ARPA back-off
// language model (word bigrams), then a custom vocabulary (JSON), the CTC models'
// "vocab.json", the CTC tokenizer's "tokenizer.json" and a custom vocabulary in the text
// form, cut at zero bytes. Malformed ARPA lines are skipped by design, so every model must
// load, and scoring a word of it must work too; the other files load or fail with their
// readers' errors (a text past the parse's bounds among them). The JSON vocabulary, read
// as the parser meets its values, must read as a decoder of its tree reads it (below):
// the same config, or the same error. Anything else (a crash, a sanitizer report, another
// exception, a difference) is a finding.
#include "FuzzFiles.h"
#include "Platform/Core/BoundedJson.h"
#include "Sonorin/ASR/Vocabulary/ARPALanguageModel.h"
#include "Sonorin/ASR/Vocabulary/CtcModels.h"
#include "Sonorin/ASR/Vocabulary/CtcTokenizer.h"
#include "Sonorin/ASR/Vocabulary/CustomVocabulary.h"
#include "Sonorin/Shared/AsrTypes.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// A vocabulary file decoded from its tree, key by key in the decoder's order.
struct TreeDecoding {
    [[noreturn]] static void fail(const std::string& what) { throw sonorin::JsonDecodingError(what); }

    static std::optional<float> number(const json& object, const char* key) {
        const auto it = object.find(key);
        if (it == object.end() || it->is_null()) return std::nullopt;
        if (!it->is_number()) fail(std::string("Expected a number for \"") + key + "\"");
        return it->get<float>();
    }
    static int integer(const json& v, const char* key) {
        if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
            return static_cast<int>(v.get<std::uint64_t>());
        if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
            v.get<std::int64_t>() <= std::numeric_limits<int>::max())
            return static_cast<int>(v.get<std::int64_t>());
        fail(std::string("Expected an integer for \"") + key + "\"");
    }
    template <class T, class Element>
    static std::optional<std::vector<T>> list(const json& object, const char* key, Element&& element) {
        const auto it = object.find(key);
        if (it == object.end() || it->is_null()) return std::nullopt;
        if (!it->is_array()) fail(std::string("Expected an array for \"") + key + "\"");
        std::vector<T> out;
        for (const json& v : *it) out.push_back(element(v));
        return out;
    }
    static sonorin::CustomVocabularyTerm term(const json& j) {
        if (!j.is_object()) fail("Expected an object for a vocabulary term");
        const auto text = j.find("text");
        if (text == j.end() || !text->is_string()) fail("Missing or invalid \"text\" in a vocabulary term");
        const auto weight = number(j, "weight");
        auto aliases = list<std::string>(j, "aliases", [](const json& v) {
            if (!v.is_string()) fail("Expected strings in \"aliases\"");
            return v.get<std::string>();
        });
        auto tokenIds = list<int>(j, "tokenIds", [](const json& v) { return integer(v, "tokenIds"); });
        auto ctcTokenIds = list<int>(j, "ctcTokenIds", [](const json& v) { return integer(v, "ctcTokenIds"); });
        return sonorin::CustomVocabularyTerm(text->get<std::string>(), weight, std::move(aliases), std::move(tokenIds), std::move(ctcTokenIds));
    }
    static sonorin::CustomVocabularyConfig config(const json& j) {
        if (!j.is_object()) fail("Expected an object at the root of a vocabulary file");
        sonorin::CustomVocabularyConfig c;
        c.alpha = number(j, "alpha");
        const auto terms = j.find("terms");
        if (terms == j.end() || !terms->is_array()) fail("Missing or invalid \"terms\" in a vocabulary file");
        for (const json& t : *terms) c.terms.push_back(term(t));
        c.minCtcScore = number(j, "minCtcScore");
        c.minSimilarity = number(j, "minSimilarity");
        c.minCombinedConfidence = number(j, "minCombinedConfidence");
        const auto length = j.find("minTermLength");
        if (length != j.end() && !length->is_null()) c.minTermLength = integer(*length, "minTermLength");
        return c;
    }
};

// What reading gave: the config, or the decoding error's words; none for text that is not
// JSON or is past the parse's bounds.
template <class Read>
std::optional<std::string> outcome(Read&& read, sonorin::CustomVocabularyConfig& config) {
    try {
        config = read();
        return std::string("read");
    } catch (const sonorin::JsonDecodingError& e) {
        return std::string(e.what());
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::splitInput(data, size, 5);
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
    if (parts[1].empty() && parts[2].empty() && parts[3].empty() && parts[4].empty()) return 0;

    sonorin::CustomVocabularyConfig streamed, tree;
    const auto read = outcome([&] { return sonorin::customVocabularyConfigFromJson(parts[1]); }, streamed);
    const auto decoded = outcome([&] { return TreeDecoding::config(json::parse(parts[1])); }, tree);
    if (read && decoded && (*read != *decoded || (*read == "read" && !(streamed == tree)))) __builtin_trap();
    if (read.has_value() != decoded.has_value()) {
        // Only the bounds of the streamed reading may refuse what the tree reads.
        try {
            (void)platform::parseBoundedJson(parts[1], {16, std::size_t{1} << 18});
            __builtin_trap();
        } catch (const platform::JsonBoundsError&) {
        } catch (const nlohmann::json::exception&) {
        }
    }
    try {
        (void)sonorin::CustomVocabularyContext::load(fuzz::writeScratch("terms.json", parts[1]));
    } catch (const nlohmann::json::exception&) {
    } catch (const sonorin::JsonDecodingError&) {
    }
    try {
        (void)sonorin::CustomVocabularyContext::loadFromSimpleFormat(fuzz::writeScratch("terms.txt", parts[4]));
    } catch (const std::invalid_argument&) {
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
