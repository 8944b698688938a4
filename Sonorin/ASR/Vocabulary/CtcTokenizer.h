#pragma once
// Text to the sub-word token ids of the CTC model: the byte-pair-encoding model of the
// model's "tokenizer.json" with a fixed normalisation (lowercase, then NFKC, every space
// becomes "▁", optionally one "▁" in front), merged over the whole text without
// pre-tokenisation.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonorin {

class BpeTokenizer {
public:
    class Error : public std::runtime_error {
    public:
        enum class Kind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };
        // "tokenizer.json not found at " + path
        static Error fileNotFound(const std::filesystem::path& file);
        // "Invalid JSON: " + message
        static Error invalidJSON(std::string message);
        // "Missing required field: " + field path
        static Error missingField(std::string field);
        // "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported."
        static Error unsupportedTokenizerType(std::string type);

        Kind kind() const { return kind_; }
        // The path, message, field or type.
        const std::string& detail() const { return detail_; }

    private:
        Error(Kind kind, std::string what, std::string detail);
        Kind kind_;
        std::string detail_;
    };

    // Reads folder/"tokenizer.json": "model" {"type": "BPE", "vocab": {piece: id},
    // "merges": ["left right", ...]} and the optional "added_tokens" [{"content", "id"}].
    // Read errors are std::system_error, parse errors nlohmann::json's, the rest Error.
    // Ids must fit a 32-bit integer.
    static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& folder);
    // The same from the file's text.
    static std::shared_ptr<const BpeTokenizer> parse(std::string_view json);

    // `addSpecialTokens` has no effect: no beginning or end token is ever added.
    std::vector<int> encode(std::string_view text, bool addSpecialTokens = false,
                            bool prependWordBoundary = true) const;

    const std::unordered_map<std::string, int>& vocab() const { return vocab_; }
    // In rank order (first occurrence of a repeated pair counts).
    const std::vector<std::pair<std::string, std::string>>& merges() const { return merges_; }
    const std::unordered_map<std::string, int>& addedTokens() const { return addedTokens_; }

private:
    BpeTokenizer() = default;
    int symbolId(const std::string& symbol) const;
    int rankOf(const std::string& left, const std::string& right) const;

    std::unordered_map<std::string, int> vocab_;
    std::vector<std::pair<std::string, std::string>> merges_;
    std::unordered_map<std::string, int> addedTokens_;
    // left + U+0000 + right -> rank (lowest position of the pair).
    std::unordered_map<std::string, int> mergeRanks_;
};

class CtcTokenizer {
public:
    class Error : public std::runtime_error {
    public:
        enum class Kind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };
        // "tokenizer.json not found at " + folder path
        static Error tokenizerNotFound(const std::filesystem::path& folder);
        // "Missing required file '" + name + "' in " + folder path
        static Error missingFile(std::string name, const std::filesystem::path& folder);
        // "Failed to initialize HuggingFace tokenizer: " + the error's description
        static Error initializationFailed(std::string description);
        // "Application Support directory not found"
        static Error applicationSupportNotFound();

        Kind kind() const { return kind_; }
        const std::string& detail() const { return detail_; }

    private:
        Error(Kind kind, std::string what, std::string detail);
        Kind kind_;
        std::string detail_;
    };

    explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpe) : bpe_(std::move(bpe)) {}

    // From the default CTC model folder.
    static CtcTokenizer load();
    // tokenizerNotFound (naming the folder) when it holds no "tokenizer.json"; any
    // error of reading it is wrapped as initializationFailed.
    static CtcTokenizer load(const std::filesystem::path& folder);

    // With the word-start mark in front.
    std::vector<int> encode(std::string_view text) const { return bpe_->encode(text, false, true); }
    std::vector<int> encodeWithoutBoundary(std::string_view text) const { return bpe_->encode(text, false, false); }
    // The encoding with the mark, then the one without when it differs.
    std::vector<std::vector<int>> encodeVariants(std::string_view text) const;

    // <Application Support>/Sonorin/Models/parakeet-ctc-110m-coreml; nothing is created.
    static std::filesystem::path getCtcModelDirectory();

    const BpeTokenizer& bpeTokenizer() const { return *bpe_; }

private:
    std::shared_ptr<const BpeTokenizer> bpe_;
};

}  // namespace sonorin
