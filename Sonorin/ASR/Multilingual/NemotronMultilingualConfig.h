#pragma once
// The multilingual Nemotron model geometry and language handling read from
// "metadata.json", and the tokenizer that keeps language tags out of the text.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "Sonorin/ASR/Streaming/Tokenizer.h"

namespace sonorin {

struct NemotronMultilingualStreamingConfig {
    std::int64_t sampleRate = 16000;
    std::int64_t melFeatures = 128;
    std::int64_t chunkMelFrames = 112;
    std::int64_t chunkMs = 1120;
    std::int64_t preEncodeCache = 9;
    std::int64_t totalMelFrames = 121;
    std::int64_t vocabSize = 13087;
    std::int64_t blankIdx = 13087;
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape = {1, 24, 56, 1024};
    std::vector<std::int64_t> cacheTimeShape = {1, 24, 1024, 8};
    std::int64_t numPrompts = 128;
    std::int64_t defaultPromptId = 101;
    std::map<std::string, std::int64_t> promptDictionary = {{"auto", 101}};
    std::set<std::int64_t> langTagTokenIds;

    std::int64_t chunkSamples() const { return chunkMelFrames * 160; }
    // The encoder prompt of a language code (exact, "_" as "-", lang-REGION, lang), else
    // the default prompt.
    std::int64_t promptId(const std::optional<std::string>& language) const;

    // Throws the file system's read error (platform::FileReadError, unreadable), the
    // parser's error (not JSON), processingFailed "Invalid multilingual metadata.json
    // format" (not an object) and processingFailed "Invalid multilingual metadata.json
    // format: ..." for geometry the recogniser cannot run (chunk_mel_frames ≤ 0 or too
    // large, mel_features ≤ 0, a negative cache, decoder sizes ≤ 0, ids or prompts
    // beyond 32 bits).
    static NemotronMultilingualStreamingConfig fromFile(const std::filesystem::path& url);
    static NemotronMultilingualStreamingConfig fromJson(const std::string& text);

    bool operator==(const NemotronMultilingualStreamingConfig&) const = default;
};

struct NemotronMultilingualDecoded {
    std::string text;
    std::optional<std::string> detectedLanguage;
    bool operator==(const NemotronMultilingualDecoded&) const = default;
};

class NemotronMultilingualTokenizer {
public:
    // Throws what the base Tokenizer throws.
    NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath, std::set<std::int64_t> langTagTokenIds);
    NemotronMultilingualTokenizer(std::shared_ptr<const Tokenizer> base, std::set<std::int64_t> langTagTokenIds);

    // Text without language tags (runs of spaces collapsed), and the language of the
    // first tag that has a piece.
    NemotronMultilingualDecoded decode(std::span<const int> ids) const;
    std::optional<std::string> rawToken(std::int64_t id) const { return base_->piece(id); }
    // The id whose piece is "<" + code + ">", among the tag ids.
    std::optional<std::int64_t> langTagTokenId(const std::string& language) const;
    bool isLangTag(std::int64_t id) const { return langTagTokenIds_.count(id) > 0; }

private:
    std::shared_ptr<const Tokenizer> base_;
    std::set<std::int64_t> langTagTokenIds_;
};

}  // namespace sonorin
