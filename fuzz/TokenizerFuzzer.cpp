// libFuzzer target: a tokenizer's file set as a model repository hands it over. The input
// is "tokenizer.json", "tokenizer_config.json" and "config.json", a text to encode and a
// list of added tokens, cut at zero bytes. Loading either builds a tokenizer or fails with
// the loader's or the tokenizer's errors; a built tokenizer encodes the text, decodes the
// ids and converts each id back to a token; "tokenizer_config.json" also goes through the
// bounded parse of JSON files, which must agree with the library's own. The matcher of
// added tokens, built from the list (tokens cut at 0x01 bytes, each led by a byte whose
// bits 1 and 2 are lstrip and rstrip), must find in the text what the ICU alternation it
// replaces finds. Anything else (a crash, a sanitizer report, another exception, another
// match) is a finding.
#include "FuzzFiles.h"
#include "Keelward/Tokenizers/AddedTokenMatcher.h"
#include "Keelward/Tokenizers/Config/ConfigurationFile.h"
#include "Keelward/Tokenizers/Config/HubClientError.h"
#include "Keelward/Tokenizers/TokenizerError.h"
#include "Keelward/Tokenizers/TokenizerWrapper.h"
#include "Platform/Core/BoundedJson.h"
#include "tests/Keelward/Tokenizers/AddedTokenAlternation.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace {

void writeFile(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The bounded parse that readers of JSON files go through gives the library's own value,
// or the library's own error, or stops at a bound.
void compareBoundedParse(std::string_view text) {
    std::optional<nlohmann::json> plain;
    std::string plainError;
    try {
        plain = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        plainError = e.what();
    }
    try {
        const nlohmann::json bounded = platform::parseBoundedJson(text, {64, std::size_t{1} << 16});
        if (!plain || *plain != bounded) __builtin_trap();
    } catch (const platform::JsonBoundsError&) {
    } catch (const nlohmann::json::parse_error& e) {
        if (plain || plainError != e.what()) __builtin_trap();
    }
}

// The matcher of added tokens against the alternation, on a few short tokens (the
// alternation's compilation is quadratic) and a short text.
void compareAddedTokenMatcher(std::string_view list, std::string_view text) {
    if (list.empty() || text.size() > 1024) return;
    std::vector<keelward::AddedTokenMatcher::Alternative> tokens;
    for (std::size_t start = 0; start <= list.size() && tokens.size() < 32;) {
        std::size_t end = list.find('\x01', start);
        if (end == std::string_view::npos) end = list.size();
        const std::string_view item = list.substr(start, end - start);
        if (!item.empty() && item.size() <= 33) {
            const auto flags = static_cast<unsigned char>(item[0]);
            tokens.push_back({std::string(item.substr(1)), (flags & 1) != 0, (flags & 2) != 0});
        }
        start = end + 1;
    }
    const auto ordered = keelward::reference::ordered(std::move(tokens));
    const auto alternation = keelward::reference::alternation(ordered);
    if (!alternation) return;
    std::vector<std::array<std::size_t, 4>> expected, found;
    for (const auto& m : alternation->matches(text)) expected.push_back({m.begin, m.end, m.captureBegin, m.captureEnd});
    for (const auto& m : keelward::AddedTokenMatcher(ordered).matches(text))
        found.push_back({m.begin, m.end, m.tokenBegin, m.tokenEnd});
    if (found != expected) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::splitInput(data, size, 5);
    compareBoundedParse(parts[1]);
    compareAddedTokenMatcher(parts[4], parts[3]);
    const auto folder = fuzz::scratchFolder() / "tokenizer";
    std::filesystem::create_directories(folder);
    writeFile(folder / "tokenizer.json", parts[0]);
    writeFile(folder / "tokenizer_config.json", parts[1]);
    writeFile(folder / "config.json", parts[2]);
    try {
        const auto tokenizer = keelward::AutoTokenizerWrapper::fromModelFolder(folder);
        const auto ids = tokenizer.encode(parts[3]);
        (void)tokenizer.decode(ids);
        (void)tokenizer.decode(ids, true);
        for (const auto id : ids) (void)tokenizer.convertIdToToken(id);
        (void)tokenizer.tokenize(parts[3]);
    } catch (const keelward::TokenizerError&) {
    } catch (const keelward::TokenizerConfigurationError&) {
    } catch (const keelward::HubClientError&) {
    } catch (const keelward::FileReadError&) {
    }
    return 0;
}
