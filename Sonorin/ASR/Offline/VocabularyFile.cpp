/*
 * Reads a vocabulary file within size bounds, parses it as bounded JSON and maps either a list or
 * an object of pieces to token ids. parse() turns every JSON failure into either JsonBoundsError
 * or std::invalid_argument, then hands the document to fromJson(), whose none means a well-formed
 * document of the wrong shape.
 */
#include "Sonorin/ASR/Offline/VocabularyFile.h"

#include <charconv>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Sonorin/Shared/FileBounds.h"

namespace sonorin::vocabularyfile {

namespace {

// "+12", "-3", "7": a sign, then digits only, within the range of int.
std::optional<int> decimalId(std::string_view key) {
    // A single leading '+' is dropped because std::from_chars accepts '-' but not '+'; the digit
    // loop then rejects anything else, such as "1e3" or " 7".
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    const std::string_view digits = !key.empty() && key.front() == '-' ? key.substr(1) : key;
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    long long value = 0;
    const auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
    if (ec != std::errc() || ptr != key.data() + key.size()) return std::nullopt;
    // A value past long long makes from_chars fail; one that fits long long but not int, such as
    // "2147483648", is refused here.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

std::string readBytes(const std::filesystem::path& path) { return platform::readRegularFile(path, filebounds::vocabulary); }

std::optional<Vocabulary> parse(std::string_view bytes, const std::filesystem::path& file) {
    nlohmann::json json;
    try {
        json = platform::parseBoundedJson(bytes, filebounds::vocabularyJson, file);
    } catch (const platform::JsonBoundsError&) {
        // Rethrown unchanged, ahead of the handler that turns other parser errors into
        // std::invalid_argument.
        throw;
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(e.what());
    }
    return fromJson(json);
}

std::optional<Vocabulary> fromJson(const nlohmann::json& json) {
    Vocabulary vocabulary;
    if (json.is_array()) {
        int id = 0;
        // An empty list gives an empty vocabulary, not none.
        for (const auto& piece : json) {
            if (!piece.is_string()) return std::nullopt;
            vocabulary.emplace(id++, piece.get<std::string>());
        }
        return vocabulary;
    }
    if (json.is_object()) {
        // Every value is checked before any is stored, so one non-string value yields none even
        // under a key that is not a decimal id.
        for (const auto& [key, piece] : json.items())
            if (!piece.is_string()) return std::nullopt;
        // Keys such as "7", "+7" and "07" name the same id; the one iterated last (object keys
        // come in sorted order) wins.
        for (const auto& [key, piece] : json.items())
            if (auto id = decimalId(key)) vocabulary[*id] = piece.get<std::string>();
        return vocabulary;
    }
    return std::nullopt;
}

bool existsAt(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts; a status error leaves ec
    // set and reads as absent.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace sonorin::vocabularyfile
