/*
 * Loads a JSON object whose keys are token ids written as decimal strings and whose values are
 * token pieces, and builds an id-to-piece table. Keys that are not integers are skipped. Decoding
 * concatenates pieces, turns each U+2581 mark into a space and trims horizontal white space from
 * both ends. Read, parse and shape failures each become a VocabularyFileError of a distinct kind
 * that carries the path.
 */
#include "Sonorin/ASR/Streaming/Tokenizer.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "Sonorin/Shared/FileBounds.h"

namespace sonorin {

namespace {

// The detail is appended in parentheses only when it is non-empty.
std::string sentence(VocabularyFileError::Kind kind, const std::filesystem::path& path, const std::string& detail) {
    switch (kind) {
    case VocabularyFileError::Kind::unreadable:
        return "Cannot read vocabulary file: " + path.string() + (detail.empty() ? "" : " (" + detail + ")");
    case VocabularyFileError::Kind::invalidJson:
        return "Vocabulary file is not valid JSON: " + path.string() + (detail.empty() ? "" : " (" + detail + ")");
    case VocabularyFileError::Kind::notAnObject:
        return "Vocabulary file is not a JSON object of strings: " + path.string();
    }
    return "Vocabulary file error";
}

// Length in bytes of a horizontal white space character at the start of `s`, else 0.
std::size_t whitespaceAt(std::string_view s) {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || c == '\t') return 1;
    if (c == 0xC2 && s.size() >= 2 && static_cast<unsigned char>(s[1]) == 0xA0) return 2;  // U+00A0
    if (c == 0xE1 && s.size() >= 3 && static_cast<unsigned char>(s[1]) == 0x9A &&
        static_cast<unsigned char>(s[2]) == 0x80)
        return 3;  // U+1680
    if (c == 0xE2 && s.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
        if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xAF)) return 3;  // U+2000-200A, U+202F
        if (b1 == 0x81 && b2 == 0x9F) return 3;                  // U+205F
    }
    if (c == 0xE3 && s.size() >= 3 && static_cast<unsigned char>(s[1]) == 0x80 &&
        static_cast<unsigned char>(s[2]) == 0x80)
        return 3;  // U+3000
    return 0;
}

// Length in bytes of a horizontal white space character ending at `s`'s end, else 0.
std::size_t whitespaceBefore(std::string_view s) {
    // Tries suffixes of 1, 2 and 3 bytes. For "a" followed by U+00A0, the 1-byte suffix 0xA0
    // doesn't match, but the 2-byte suffix C2 A0 does, giving 2.
    for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        if (s.size() < len) break;
        if (whitespaceAt(s.substr(s.size() - len)) == len) return len;
    }
    return 0;
}

}  // namespace

VocabularyFileError::VocabularyFileError(Kind kind, const std::filesystem::path& path, const std::string& detail)
    : std::runtime_error(sentence(kind, path, detail)), kind_(kind), path_(path) {}

namespace StreamingText {

// Strips white space repeatedly from both ends; white space inside the text is kept.
std::string trimHorizontalWhitespace(std::string_view text) {
    while (std::size_t n = whitespaceAt(text)) text.remove_prefix(n);
    while (std::size_t n = whitespaceBefore(text)) text.remove_suffix(n);
    return std::string(text);
}

// The mark is 3 bytes in UTF-8. "▁hello▁world" becomes " hello world", and trimming turns that
// into "hello world".
std::string joinPieces(std::string_view joined) {
    static constexpr std::string_view mark = "\u2581";
    std::string out;
    out.reserve(joined.size());
    std::size_t pos = 0;
    while (pos < joined.size()) {
        std::size_t found = joined.find(mark, pos);
        if (found == std::string_view::npos) {
            out.append(joined.substr(pos));
            break;
        }
        out.append(joined.substr(pos, found - pos));
        out.push_back(' ');
        pos = found + mark.size();
    }
    return trimHorizontalWhitespace(out);
}

}  // namespace StreamingText

// Accepts an optional sign followed by decimal digits only. An empty string, a bare sign, any
// other character or an out-of-range value yields nullopt.
std::optional<std::int64_t> Tokenizer::parseTokenId(std::string_view name) {
    bool negative = false;
    if (!name.empty() && (name[0] == '+' || name[0] == '-')) {
        negative = name[0] == '-';
        name.remove_prefix(1);
    }
    if (name.empty()) return std::nullopt;
    // Accumulate as a negative number so that the most negative value fits.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // The test runs before multiplying, so value × 10 − digit can never go below the int64
        // minimum. Division truncating toward zero makes this bound exact.
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // "+9223372036854775808" fits only as a negative number, so without a minus sign it is
    // rejected.
    if (value == lowest) return std::nullopt;
    return -value;
}

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
    std::string content;
    try {
        content = platform::readRegularFile(vocabPath, filebounds::vocabulary);
    } catch (const platform::FileReadError& e) {
        // Missing or unreadable files report the system error message; other read failures report
        // the reader's reason.
        throw VocabularyFileError(VocabularyFileError::Kind::unreadable, vocabPath,
                                  e.kind() == platform::FileReadError::Kind::missing || e.kind() == platform::FileReadError::Kind::unreadable ? e.code().message()
                                                                                                   : e.reason());
    }
    nlohmann::json json;
    try {
        json = platform::parseBoundedJson(content, filebounds::vocabularyJson);
    } catch (const nlohmann::json::exception& e) {
        throw VocabularyFileError(VocabularyFileError::Kind::invalidJson, vocabPath, e.what());
    }
    if (!json.is_object()) throw VocabularyFileError(VocabularyFileError::Kind::notAnObject, vocabPath);
    for (const auto& [key, value] : json.items()) {
        // A single non-string value rejects the whole file.
        if (!value.is_string()) throw VocabularyFileError(VocabularyFileError::Kind::notAnObject, vocabPath);
        vocab_.emplace(key, value.get<std::string>());
    }
    buildTable();
}

Tokenizer::Tokenizer(std::map<std::string, std::string> vocab) : vocab_(std::move(vocab)) { buildTable(); }

void Tokenizer::buildTable() {
    idToToken_.reserve(vocab_.size());
    for (const auto& [key, value] : vocab_) {
        // When several keys parse to the same id, the one latest in the map's lexicographic order
        // wins. For "+7", "007" and "7", the piece stored under "7" is kept.
        if (auto id = parseTokenId(key)) idToToken_[*id] = value;
    }
}

std::string Tokenizer::decode(std::span<const int> ids) const {
    std::string joined;
    for (int id : ids) {
        auto it = idToToken_.find(id);
        // Unknown ids are dropped silently here, whereas piece reports them as nullopt.
        if (it != idToToken_.end()) joined += it->second;
    }
    return StreamingText::joinPieces(joined);
}

std::optional<std::string> Tokenizer::piece(std::int64_t id) const {
    auto it = idToToken_.find(id);
    if (it == idToToken_.end()) return std::nullopt;
    return it->second;
}

}  // namespace sonorin
