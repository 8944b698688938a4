#pragma once
// The g2pW polyphone classifier: its BERT vocabulary ("vocab.txt", one token per line),
// the encoding of a sentence one character per token, and the model that scores the
// bopomofo labels of a polyphonic character from its context.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/ML/Model.h"
#include "Sonorin/TTS/Frontend/MandarinPolyphone.h"

namespace sonorin {

class MandarinBertTokenizer {
public:
    static constexpr int defaultMaxLength = 512;

    class LoadError : public std::runtime_error {
    public:
        enum class Kind { missingSpecialToken, emptyVocab };
        static LoadError missingSpecialToken(const std::string& token);
        static LoadError emptyVocab(const std::filesystem::path& url);
        Kind kind() const { return kind_; }

    private:
        LoadError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
        Kind kind_;
    };

    struct Encoded {
        std::vector<std::int32_t> inputIds;
        std::vector<std::int32_t> attentionMask;
        std::vector<std::int32_t> tokenTypeIds;
        std::vector<std::size_t> tokenPositionForChar;
        bool operator==(const Encoded&) const = default;
    };

    // Throws missingSpecialToken for the first of "[CLS]", "[SEP]", "[PAD]", "[UNK]" absent.
    explicit MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocab);
    // Reads the file (read errors pass through; invalid UTF-8 is a file-system error).
    static MandarinBertTokenizer load(const std::filesystem::path& vocabURL);
    // Parses the file's text.
    static MandarinBertTokenizer parse(std::string_view text, const std::filesystem::path& vocabURL);

    // [CLS], one token per kept character (at most maxLength - 2), [SEP], padding.
    Encoded encode(const std::vector<std::string_view>& chars, std::size_t maxLength) const;

    const std::unordered_map<std::string, std::int32_t>& vocab() const { return vocab_; }
    std::int32_t clsId() const { return clsId_; }
    std::int32_t sepId() const { return sepId_; }
    std::int32_t padId() const { return padId_; }
    std::int32_t unkId() const { return unkId_; }

private:
    std::unordered_map<std::string, std::int32_t> vocab_;
    std::int32_t clsId_ = 0, sepId_ = 0, padId_ = 0, unkId_ = 0;
};

class MandarinG2pwModel {
public:
    class InferenceError : public std::runtime_error {
    public:
        enum class Kind { missingOutput, shapeMismatch };
        static InferenceError missingOutput(const std::string& name);
        static InferenceError shapeMismatch(const std::string& detail);
        Kind kind() const { return kind_; }

    private:
        InferenceError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
        Kind kind_;
    };

    MandarinG2pwModel(std::shared_ptr<platform::ml::Model> model, MandarinBertTokenizer tokenizer,
                      MandarinPolyphoneCatalog catalog, std::size_t maxLength);

    // Character position -> chosen bopomofo label (with its tone mark); positions that
    // cannot be classified are absent. One prediction per target over one encoding.
    std::map<long long, std::string> disambiguate(const std::vector<std::string_view>& chars,
                                                  const std::vector<long long>& targets) const;

    const MandarinPolyphoneCatalog& catalog() const { return catalog_; }

private:
    std::vector<float> runOne(const MandarinBertTokenizer::Encoded& encoded, std::size_t tokenPosition) const;

    std::shared_ptr<platform::ml::Model> model_;
    MandarinBertTokenizer tokenizer_;
    MandarinPolyphoneCatalog catalog_;
    std::size_t maxLength_;
};

}  // namespace sonorin
