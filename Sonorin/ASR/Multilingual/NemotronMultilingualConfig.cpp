/*
 * Reads "metadata.json" into the model geometry, filling each missing key with a default, and
 * refuses values the recogniser cannot run. The prompt lookup then maps a language code to an
 * encoder prompt id through the prompt dictionary. The tokenizer wraps a shared base Tokenizer and
 * treats the language-tag ids from the same metadata specially. Those tags are left out of the
 * decoded text, and the first one seen names the detected language.
 */
#include "Sonorin/ASR/Multilingual/NemotronMultilingualConfig.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Core/BoundedJson.h"
#include "Sonorin/ASR/Streaming/MetadataJson.h"
#include "Sonorin/Shared/AsrTypes.h"

namespace sonorin {

namespace {

using metadatajson::exactInteger;

// Thin wrappers over the metadata JSON helpers; a missing key yields nullopt.
std::optional<std::int64_t> readInt(const nlohmann::json& object, const char* key) {
    return metadatajson::integerMember(object, key);
}

std::optional<std::vector<std::int64_t>> readArray(const nlohmann::json& object, const char* key) {
    return metadatajson::integerListMember(object, key);
}

// Every geometry refusal carries this prefix followed by the offending key and value.
[[noreturn]] void refuse(const std::string& detail) {
    throw ASRError::processingFailed("Invalid multilingual metadata.json format: " + detail);
}

// The ids and prompts checked with this are later cast to int32_t.
bool fits32(std::int64_t v) { return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max(); }

// Case is changed byte by byte in the C locale sense. The cast to unsigned char keeps negative
// chars valid for tolower and toupper.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// The lookup tries four forms in order. For example, "EN_us" misses as is, then misses as "EN-us",
// then tries "en-US", then "en". Case is normalised only in the last two steps, and the default
// prompt is returned when all four miss.
std::int64_t NemotronMultilingualStreamingConfig::promptId(const std::optional<std::string>& language) const {
    if (!language || language->empty()) return defaultPromptId;
    auto find = [&](const std::string& key) -> std::optional<std::int64_t> {
        auto it = promptDictionary.find(key);
        if (it == promptDictionary.end()) return std::nullopt;
        return it->second;
    };
    if (auto v = find(*language)) return *v;
    std::string hyphenated = *language;
    for (char& c : hyphenated)
        if (c == '_') c = '-';
    if (auto v = find(hyphenated)) return *v;
    // At most one split at "-", empty pieces dropped.
    std::vector<std::string> pieces;
    // Only the first dash splits. "en-US-x" gives "en" and "US-x", which is looked up as
    // "en-US-X". "-de" drops the empty first piece and looks up "de" alone.
    const auto dash = hyphenated.find('-');
    if (dash == std::string::npos) {
        pieces.push_back(hyphenated);
    } else {
        std::string first = hyphenated.substr(0, dash), second = hyphenated.substr(dash + 1);
        if (!first.empty()) pieces.push_back(first);
        if (!second.empty()) pieces.push_back(second);
    }
    if (pieces.size() == 2)
        if (auto v = find(lower(pieces[0]) + "-" + upper(pieces[1]))) return *v;
    if (!pieces.empty())
        if (auto v = find(lower(pieces[0]))) return *v;
    return defaultPromptId;
}

NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::fromJson(const std::string& text) {
    nlohmann::json json = metadatajson::parse(text);  // the parser's error passes on
    if (!json.is_object()) throw ASRError::processingFailed("Invalid multilingual metadata.json format");
    NemotronMultilingualStreamingConfig c;
    c.sampleRate = readInt(json, "sample_rate").value_or(16000);
    c.melFeatures = readInt(json, "mel_features").value_or(128);
    c.chunkMelFrames = readInt(json, "chunk_mel_frames").value_or(112);
    // Keeps chunkSamples(), which is frames × 160, within int32. The largest value accepted is
    // 2147483647 / 160 = 13421772.
    constexpr std::int64_t maxChunkMelFrames = std::numeric_limits<std::int32_t>::max() / 160;
    if (c.chunkMelFrames <= 0 || c.chunkMelFrames > maxChunkMelFrames)
        refuse("chunk_mel_frames = " + std::to_string(c.chunkMelFrames));
    // Derived after the check above. The default 112 frames gives 1120 ms.
    c.chunkMs = readInt(json, "chunk_ms").value_or(c.chunkMelFrames * 10);
    c.preEncodeCache = readInt(json, "pre_encode_cache").value_or(9);
    // The default always adds 9, whatever pre_encode_cache was read.
    c.totalMelFrames = readInt(json, "total_mel_frames").value_or(c.chunkMelFrames + 9);
    c.vocabSize = readInt(json, "vocab_size").value_or(13087);
    // Defaults to the id just past the vocabulary, 13087 with the default size.
    c.blankIdx = readInt(json, "blank_idx").value_or(c.vocabSize);
    c.encoderDim = readInt(json, "encoder_dim").value_or(1024);
    c.decoderHidden = readInt(json, "decoder_hidden").value_or(640);
    c.decoderLayers = readInt(json, "decoder_layers").value_or(2);
    c.cacheChannelShape = readArray(json, "cache_channel_shape").value_or(std::vector<std::int64_t>{1, 24, 56, 1024});
    c.cacheTimeShape = readArray(json, "cache_time_shape").value_or(std::vector<std::int64_t>{1, 24, 1024, 8});
    c.numPrompts = readInt(json, "num_prompts").value_or(128);
    c.defaultPromptId = readInt(json, "default_prompt_id").value_or(101);
    // The dictionary is all or nothing: one non-integer value discards it, keeping the default
    // {"auto": 101}. A missing key or a non-object value also keeps the default.
    if (auto it = json.find("prompt_dictionary"); it != json.end() && it->is_object()) {
        std::map<std::string, std::int64_t> dictionary;
        bool valid = true;
        for (const auto& [key, value] : it->items()) {
            auto v = exactInteger(value);
            if (!v) {
                valid = false;
                break;
            }
            dictionary[key] = *v;
        }
        if (valid) c.promptDictionary = std::move(dictionary);
    }
    // Duplicate ids collapse in the set.
    if (auto tags = readArray(json, "lang_tag_token_ids")) c.langTagTokenIds = std::set<std::int64_t>(tags->begin(), tags->end());
    // Geometry the recogniser could not run.
    if (c.melFeatures <= 0) refuse("mel_features = " + std::to_string(c.melFeatures));
    if (c.preEncodeCache < 0) refuse("pre_encode_cache = " + std::to_string(c.preEncodeCache));
    if (c.totalMelFrames < c.preEncodeCache) refuse("total_mel_frames = " + std::to_string(c.totalMelFrames));
    if (c.decoderLayers <= 0 || c.decoderHidden <= 0)
        refuse("decoder_layers = " + std::to_string(c.decoderLayers) + ", decoder_hidden = " + std::to_string(c.decoderHidden));
    if (!fits32(c.blankIdx)) refuse("blank_idx = " + std::to_string(c.blankIdx));
    if (!fits32(c.defaultPromptId)) refuse("default_prompt_id = " + std::to_string(c.defaultPromptId));
    for (const auto& [key, value] : c.promptDictionary)
        if (!fits32(value)) refuse("prompt_dictionary[" + key + "] = " + std::to_string(value));
    for (auto id : c.langTagTokenIds)
        if (!fits32(id)) refuse("lang_tag_token_ids contains " + std::to_string(id));
    return c;
}

// Bound errors are re-thrown with the file path prefixed. Every other error passes through
// unchanged.
NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::fromFile(const std::filesystem::path& url) {
    const std::string text = metadatajson::readFile(url);
    try {
        return fromJson(text);
    } catch (const platform::JsonBoundsError& e) {
        throw platform::JsonBoundsError(url.string() + ": " + e.what());
    }
}

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<std::int64_t> langTagTokenIds)
    : base_(std::make_shared<const Tokenizer>(vocabPath)), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(std::shared_ptr<const Tokenizer> base,
                                                             std::set<std::int64_t> langTagTokenIds)
    : base_(std::move(base)), langTagTokenIds_(std::move(langTagTokenIds)) {}

// Each id is looked up in the base table, and unknown ids are dropped. Tag ids never reach the
// text; the first tag with a piece sets the language, brackets stripped, so "<de>" gives "de". The
// joined pieces then pass through joinPieces, and runs of spaces shrink to one, so "a  b" becomes
// "a b".
NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(std::span<const int> ids) const {
    std::string joined;
    std::optional<std::string> language;
    const auto& table = base_->idToToken();
    for (int id : ids) {
        auto it = table.find(id);
        if (langTagTokenIds_.count(id)) {
            if (!language && it != table.end()) {
                const std::string& piece = it->second;
                if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>')
                    language = piece.substr(1, piece.size() - 2);
                else
                    language = piece;
            }
            continue;
        }
        if (it != table.end()) joined += it->second;
    }
    std::string text = StreamingText::joinPieces(joined);
    std::string collapsed;
    collapsed.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
        collapsed += c;
    }
    return {collapsed, language};
}

// Scans the tag ids in ascending order and returns the first whose piece matches.
std::optional<std::int64_t> NemotronMultilingualTokenizer::langTagTokenId(const std::string& language) const {
    const std::string tag = "<" + language + ">";
    for (auto id : langTagTokenIds_) {
        auto piece = base_->piece(id);
        if (piece && *piece == tag) return id;
    }
    return std::nullopt;
}

}  // namespace sonorin
