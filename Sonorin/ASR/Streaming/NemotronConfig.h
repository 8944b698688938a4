#pragma once
// The English Nemotron chunk sizes and the model geometry read from "metadata.json".
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Sonorin/Shared/Repo.h"

namespace sonorin {

enum class NemotronChunkSize { ms2240, ms1120, ms560 };

// 2240, 1120, 560.
int toRaw(NemotronChunkSize size);
std::optional<NemotronChunkSize> nemotronChunkSizeFromRaw(std::int64_t raw);
const std::array<NemotronChunkSize, 3>& allNemotronChunkSizes();
Repo repo(NemotronChunkSize size);
// "nemotron_coreml_" + raw + "ms".
std::string subdirectory(NemotronChunkSize size);

// A public name of the streaming Nemotron encoder, with no values and no members; nothing
// is made of it.
struct NemotronEncoder {
    NemotronEncoder() = delete;
};

struct NemotronStreamingConfig {
    std::int64_t sampleRate = 16000;
    std::int64_t melFeatures = 128;
    std::int64_t chunkMelFrames = 224;
    std::int64_t chunkMs = 2240;
    std::int64_t preEncodeCache = 9;
    std::int64_t totalMelFrames = 233;
    std::int64_t vocabSize = 1024;
    std::int64_t blankIdx = 1024;
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape = {1, 24, 70, 1024};
    std::vector<std::int64_t> cacheTimeShape = {1, 24, 1024, 8};

    // chunkMelFrames × 160.
    std::int64_t chunkSamples() const { return chunkMelFrames * 160; }

    // Reads a "metadata.json" file. Keys absent or of another type take the 1120 ms
    // defaults (112 mel frames per chunk, 1120 ms, 121 frames in all). Throws
    // VocabularyFileError-free errors: the file system's read error when unreadable
    // (platform::FileReadError, "…/metadata.json: it does not exist"),
    // processingFailed "Invalid metadata.json format" (not JSON, or not an object) and
    // processingFailed "Invalid metadata.json format: ..." for geometry the recogniser
    // cannot run: chunk_mel_frames ≤ 0 or too large, a negative pre_encode_cache or
    // total_mel_frames, mel_features ≤ 0, or a blank_idx outside 32 bits.
    static NemotronStreamingConfig fromFile(const std::filesystem::path& url);
    static NemotronStreamingConfig fromJson(const std::string& text);

    bool operator==(const NemotronStreamingConfig&) const = default;
};

}  // namespace sonorin
