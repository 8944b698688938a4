#pragma once
// A language pack's non-model files: the BOS tables, the token embedding table, the
// SentencePiece tokenizer, the optional BOS-before-voice row, and preset voices stored
// as safetensors key/value-cache snapshots. Every length and offset read from a file is
// checked before any data is touched.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Sonorin/TTS/Frontend/SpmTokenizer.h"

namespace sonorin {

struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;    // 32 values
    std::vector<float> textEmbedTable;  // rows of 1024
    std::shared_ptr<const SentencePieceTokenizer> tokenizer;
    std::optional<std::vector<float>> bosBeforeVoice;  // 1024 values when present
};

struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        std::vector<float> cache;  // [2, 1, S, 16, 64]: keys, then values
        std::int64_t offset = 0;
    };
    std::vector<LayerCache> layers;
    std::int64_t cacheSeqLen = 0;
};

struct PocketTtsVoiceData {
    std::vector<float> audioPrompt;  // rows of 1024
    std::int64_t promptLength = 0;
    std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;
};

struct PocketTtsConstantsLoader {
    PocketTtsConstantsLoader() = delete;

    class LoadError : public std::runtime_error {
    public:
        enum class Kind { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };
        static LoadError fileNotFound(std::string name);
        static LoadError invalidSize(std::string name, std::int64_t expected, std::int64_t actual);
        static LoadError malformed(std::string message);
        static LoadError tokenizerLoadFailed(std::string description);

        Kind kind() const { return kind_; }
        const std::string& text() const { return text_; }
        std::int64_t expected() const { return expected_; }
        std::int64_t actual() const { return actual_; }

    private:
        LoadError(Kind kind, std::string text, std::int64_t expected, std::int64_t actual, const std::string& what);
        Kind kind_;
        std::string text_;
        std::int64_t expected_ = 0;
        std::int64_t actual_ = 0;
    };

    // One entry of a safetensors header: data type, shape and the absolute byte span.
    struct SafetensorsTensor {
        std::string dtype;
        std::vector<std::int64_t> shape;
        std::int64_t byteOffset = 0;
        std::int64_t byteCount = 0;
    };

    static PocketTtsConstantsBundle load(const std::filesystem::path& languageRoot);
    static PocketTtsVoiceData loadVoice(std::string_view voice, const std::filesystem::path& languageRoot);
    static std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const std::filesystem::path& constantsFolder);

    // The tensors of a safetensors file's header; `label` begins every message.
    static std::map<std::string, SafetensorsTensor> parseSafetensors(std::string_view data, const std::string& label);
    // The key/value-cache snapshot held by a voice file's bytes.
    static PocketTtsVoiceCacheSnapshot voiceSnapshot(std::string_view data, const std::string& voiceName);
};

namespace pockettts {
// The whole file; the file system's error when it cannot be read, is no regular file (not
// waited on) or holds more than kDataFileBound.
std::string readWholeFile(const std::filesystem::path& path);
// Little-endian 32-bit floats of `bytes` (trailing bytes ignored).
std::vector<float> floatsFromBytes(std::string_view bytes);
}  // namespace pockettts

}  // namespace sonorin
