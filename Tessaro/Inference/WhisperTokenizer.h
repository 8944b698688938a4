#pragma once
// The recogniser's tokenizer interface: encoding and decoding, Whisper's control-token
// ids, the language tokens and the split of a token sequence into words.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Keelward/Tokenizers/TokenizerWrapper.h"

namespace tessaro {

struct SpecialTokens {
    int endToken = 50257;
    int englishToken = 50259;
    int noSpeechToken = 50362;
    int noTimestampsToken = 50363;
    int specialTokenBegin = 50257;
    int startOfPreviousToken = 50361;
    int startOfTranscriptToken = 50258;
    int timeTokenBegin = 50364;
    int transcribeToken = 50359;
    int translateToken = 50358;
    int whitespaceToken = 220;
    bool operator==(const SpecialTokens&) const = default;
};

struct WordTokens {
    std::vector<std::string> words;
    std::vector<std::vector<int>> wordTokens;
};

class WhisperTokenizer {
public:
    virtual ~WhisperTokenizer() = default;
    virtual std::vector<int> encode(const std::string& text) const = 0;
    virtual std::string decode(const std::vector<int>& tokens) const = 0;
    virtual std::optional<int> convertTokenToId(const std::string& token) const = 0;
    virtual std::optional<std::string> convertIdToToken(int id) const = 0;
    virtual const SpecialTokens& specialTokens() const = 0;
    virtual const std::set<int>& allLanguageTokens() const = 0;
    virtual WordTokens splitToWordTokens(const std::vector<int>& tokenIds) const = 0;
};

// The language whose script dominates the text, by an ICU script count over its
// letters: Han "zh" (with any kana "ja"), kana "ja", Thai "th", Lao "lo", Myanmar "my";
// none for any other script or no letters.
std::optional<std::string> dominantScriptLanguage(const std::string& text);

class WhisperTokenizerWrapper : public WhisperTokenizer {
public:
    WhisperTokenizerWrapper(keelward::TokenizerWrapper tokenizer, std::optional<std::filesystem::path> folder);

    std::vector<int> encode(const std::string& text) const override;
    std::string decode(const std::vector<int>& tokens) const override;
    // The id of exactly this token text (vocabulary or added token); none otherwise,
    // never the unknown token's id.
    std::optional<int> convertTokenToId(const std::string& token) const override;
    std::optional<std::string> convertIdToToken(int id) const override;
    const SpecialTokens& specialTokens() const override { return specialTokens_; }
    const std::set<int>& allLanguageTokens() const override { return allLanguageTokens_; }
    WordTokens splitToWordTokens(const std::vector<int>& tokenIds) const override;

    const keelward::TokenizerWrapper& tokenizer() const { return tokenizer_; }
    const std::optional<std::filesystem::path>& tokenizerFolder() const { return folder_; }

    WordTokens splitTokensOnUnicode(const std::vector<int>& tokens) const;
    WordTokens splitTokensOnSpaces(const std::vector<int>& tokens) const;

private:
    keelward::TokenizerWrapper tokenizer_;
    std::optional<std::filesystem::path> folder_;
    SpecialTokens specialTokens_;
    std::set<int> allLanguageTokens_;
};

}  // namespace tessaro
