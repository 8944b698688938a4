#pragma once
// The id-to-piece vocabulary of the streaming models ("vocab.json", "tokenizer.json"):
// a flat JSON object whose member names are decimal token ids and whose values are the
// pieces, "▁" (U+2581) marking the start of a word. Decoding joins the pieces of the
// ids, turns every mark into a space and trims horizontal white space at both ends.
//
// Instances never change after creation and may be shared between threads.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sonorin {

// A vocabulary file that cannot be used.
class VocabularyFileError : public std::runtime_error {
public:
    enum class Kind {
        unreadable,   // "Cannot read vocabulary file: " + path
        invalidJson,  // "Vocabulary file is not valid JSON: " + path + " (" + parser message + ")"
        notAnObject,  // "Vocabulary file is not a JSON object of strings: " + path
    };
    VocabularyFileError(Kind kind, const std::filesystem::path& path, const std::string& detail = {});
    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }

private:
    Kind kind_;
    std::filesystem::path path_;
};

class Tokenizer {
public:
    // Reads and parses the vocabulary file. Throws VocabularyFileError.
    explicit Tokenizer(const std::filesystem::path& vocabPath);
    // A vocabulary held in memory (member name -> piece), read by the same rules.
    explicit Tokenizer(std::map<std::string, std::string> vocab);

    // The file's members exactly as read.
    const std::map<std::string, std::string>& vocab() const { return vocab_; }
    // Token id -> piece, for every member whose name is a decimal integer.
    const std::unordered_map<std::int64_t, std::string>& idToToken() const { return idToToken_; }

    // The transcript of the ids; ids without a piece are skipped.
    std::string decode(std::span<const int> ids) const;
    // The raw piece of one id (with its mark, untrimmed), or none.
    std::optional<std::string> piece(std::int64_t id) const;
    std::optional<std::string> rawToken(std::int64_t id) const { return piece(id); }

    // A member name read as a token id: an optional "+" or "-", then one or more ASCII
    // digits and nothing else, within the signed 64-bit range (leading zeros allowed).
    static std::optional<std::int64_t> parseTokenId(std::string_view name);

private:
    void buildTable();
    std::map<std::string, std::string> vocab_;
    std::unordered_map<std::int64_t, std::string> idToToken_;
};

namespace StreamingText {
// Pieces joined, every "▁" turned into one space, horizontal white space (space, tab
// and the Unicode space separators) trimmed at both ends; line breaks stay.
std::string joinPieces(std::string_view joined);
// Trims the horizontal white space at both ends.
std::string trimHorizontalWhitespace(std::string_view text);
}  // namespace StreamingText

}  // namespace sonorin
