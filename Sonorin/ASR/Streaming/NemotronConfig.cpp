/*
 * Maps the three chunk sizes to their millisecond values, model repositories and folder names, and
 * reads a streaming configuration from metadata.json. fromJson takes each field from the document,
 * falling back to its default when the member is absent or not an exact integer. It then refuses
 * geometry the chunk code cannot use. fromFile adds the file's path to bounds errors.
 */
#include "Sonorin/ASR/Streaming/NemotronConfig.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Core/BoundedJson.h"
#include "Sonorin/ASR/Streaming/MetadataJson.h"
#include "Sonorin/Shared/AsrTypes.h"

namespace sonorin {

int toRaw(NemotronChunkSize size) {
    switch (size) {
    case NemotronChunkSize::ms2240: return 2240;
    case NemotronChunkSize::ms1120: return 1120;
    case NemotronChunkSize::ms560: return 560;
    }
    // Reached only for a value outside the enumeration, which maps like ms2240, as in repo()
    // below.
    return 2240;
}

// Inverse of toRaw; any other number gives none.
std::optional<NemotronChunkSize> nemotronChunkSizeFromRaw(std::int64_t raw) {
    switch (raw) {
    case 2240: return NemotronChunkSize::ms2240;
    case 1120: return NemotronChunkSize::ms1120;
    case 560: return NemotronChunkSize::ms560;
    default: return std::nullopt;
    }
}

const std::array<NemotronChunkSize, 3>& allNemotronChunkSizes() {
    static const std::array<NemotronChunkSize, 3> all{NemotronChunkSize::ms2240, NemotronChunkSize::ms1120,
                                                      NemotronChunkSize::ms560};
    return all;
}

Repo repo(NemotronChunkSize size) {
    switch (size) {
    case NemotronChunkSize::ms2240: return Repo::nemotronStreaming2240;
    case NemotronChunkSize::ms1120: return Repo::nemotronStreaming1120;
    case NemotronChunkSize::ms560: return Repo::nemotronStreaming560;
    }
    return Repo::nemotronStreaming2240;
}

// ms1120 gives "nemotron_coreml_1120ms".
std::string subdirectory(NemotronChunkSize size) { return "nemotron_coreml_" + std::to_string(toRaw(size)) + "ms"; }

namespace {

// A member that is present but not an exact integer, such as the string "16000" or 16000.5, also
// takes the fallback rather than failing.
std::int64_t readInt(const nlohmann::json& object, const char* key, std::int64_t fallback) {
    return metadatajson::integerMember(object, key).value_or(fallback);
}

std::vector<std::int64_t> readShape(const nlohmann::json& object, const char* key, std::vector<std::int64_t> fallback) {
    // The fallback also replaces a list with any non-integer element.
    return metadatajson::integerListMember(object, key).value_or(std::move(fallback));
}

[[noreturn]] void refuse(const std::string& detail) {
    throw ASRError::processingFailed("Invalid metadata.json format: " + detail);
}

}  // namespace

NemotronStreamingConfig NemotronStreamingConfig::fromJson(const std::string& text) {
    nlohmann::json json = metadatajson::parse(text);  // the parser's error passes on
    // A valid JSON document that is not an object, such as a list, is refused with the bare
    // message.
    if (!json.is_object()) throw ASRError::processingFailed("Invalid metadata.json format");
    NemotronStreamingConfig c;
    c.sampleRate = readInt(json, "sample_rate", 16000);
    c.melFeatures = readInt(json, "mel_features", 128);
    c.chunkMelFrames = readInt(json, "chunk_mel_frames", 112);
    c.chunkMs = readInt(json, "chunk_ms", 1120);
    c.preEncodeCache = readInt(json, "pre_encode_cache", 9);
    c.totalMelFrames = readInt(json, "total_mel_frames", 121);
    c.vocabSize = readInt(json, "vocab_size", 1024);
    c.blankIdx = readInt(json, "blank_idx", 1024);
    c.encoderDim = readInt(json, "encoder_dim", 1024);
    c.decoderHidden = readInt(json, "decoder_hidden", 640);
    c.decoderLayers = readInt(json, "decoder_layers", 2);
    c.cacheChannelShape = readShape(json, "cache_channel_shape", {1, 24, 70, 1024});
    c.cacheTimeShape = readShape(json, "cache_time_shape", {1, 24, 1024, 8});
    // Geometry that would make the chunk loop spin, overflow, or feed ids beyond 32 bits.
    constexpr std::int64_t maxChunkMelFrames = std::numeric_limits<std::int32_t>::max() / 160;
    // The bound keeps chunkMelFrames × 160 within int32: 2147483647 / 160 = 13421772, and 13421772
    // × 160 = 2147483520.
    if (c.chunkMelFrames <= 0 || c.chunkMelFrames > maxChunkMelFrames)
        refuse("chunk_mel_frames = " + std::to_string(c.chunkMelFrames));
    if (c.melFeatures <= 0) refuse("mel_features = " + std::to_string(c.melFeatures));
    if (c.preEncodeCache < 0) refuse("pre_encode_cache = " + std::to_string(c.preEncodeCache));
    // With preEncodeCache at least 0, this also keeps totalMelFrames non-negative, so the size_t
    // casts in NemotronArrays stay in range.
    if (c.totalMelFrames < c.preEncodeCache) refuse("total_mel_frames = " + std::to_string(c.totalMelFrames));
    // Keeps blank_idx within the 32-bit range of the token ids the decoder is fed.
    if (c.blankIdx < std::numeric_limits<std::int32_t>::min() || c.blankIdx > std::numeric_limits<std::int32_t>::max())
        refuse("blank_idx = " + std::to_string(c.blankIdx));
    if (c.decoderLayers <= 0 || c.decoderHidden <= 0)
        refuse("decoder_layers = " + std::to_string(c.decoderLayers) + ", decoder_hidden = " + std::to_string(c.decoderHidden));
    return c;
}

NemotronStreamingConfig NemotronStreamingConfig::fromFile(const std::filesystem::path& url) {
    const std::string text = metadatajson::readFile(url);
    try {
        return fromJson(text);
    } catch (const platform::JsonBoundsError& e) {
        // Only bounds errors get the path prefix, as in "…/metadata.json: <message>"; parser
        // errors and refusals pass on as thrown.
        throw platform::JsonBoundsError(url.string() + ": " + e.what());
    }
}

}  // namespace sonorin
