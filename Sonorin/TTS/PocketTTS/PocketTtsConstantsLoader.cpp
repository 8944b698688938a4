/*
 * Loads a PocketTTS language pack's constants and its preset voices from the constants_bin folder
 * under a language root. load reads the BOS row, the text embedding table and the tokenizer model
 * in that order, checking each size, then adds the optional BOS-before-voice row. loadVoice reads
 * one voice's safetensors file, and parseSafetensors turns its header into bounds-checked absolute
 * byte spans. voiceSnapshot then picks the per-layer cache and offset tensors out of those spans
 * and copies their bytes. Failures are thrown as LoadError, except read errors from readWholeFile,
 * which pass through as std::filesystem::filesystem_error unless readFloatTable maps a missing
 * file to fileNotFound.
 */
#include "Sonorin/TTS/PocketTTS/PocketTtsConstantsLoader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Core/BoundedJson.h"
#include "Platform/Core/RegularFile.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsTypes.h"

namespace sonorin {

namespace fs = std::filesystem;
using LoadError = PocketTtsConstantsLoader::LoadError;

namespace {

// The language pack's tables, its tokenizer and a voice's cache snapshot: the largest
// (the text embedding table) takes some sixteen megabytes.
constexpr platform::FileBound kDataFileBound{std::uint64_t{256} << 20, "a voice or constants file"};
// A safetensors header lists each tensor's type, shape and place: some thousands of values.
constexpr platform::JsonBounds kHeaderJson{16, std::size_t{1} << 18};

// Built on first use and shared by every later call.
const AppLogger& constantsLoaderLogger() {
    static const AppLogger l("PocketTtsConstantsLoader");
    return l;
}

// Formats integers as a bracketed, comma-separated list for messages: {2, 1, 5} gives "[2, 1, 5]",
// and an empty list gives "[]".
std::string listText(const std::vector<std::int64_t>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(values[i]);
    }
    return out + "]";
}

// Only invalidSize messages carry the expected and actual values. The other kinds show the text
// alone, and a value outside the enumerators yields the bare text.
std::string describeError(LoadError::Kind kind, const std::string& text, std::int64_t expected, std::int64_t actual) {
    switch (kind) {
        case LoadError::Kind::fileNotFound: return "PocketTTS constants file not found: " + text;
        case LoadError::Kind::invalidSize:
            return "PocketTTS constants size invalid: " + text + " (expected " + std::to_string(expected) +
                   ", actual " + std::to_string(actual) + ")";
        case LoadError::Kind::malformed: return "PocketTTS constants malformed: " + text;
        case LoadError::Kind::tokenizerLoadFailed: return "PocketTTS tokenizer failed to load: " + text;
    }
    return text;
}

// A raw float table: missing is fileNotFound(name).
std::vector<float> readFloatTable(const fs::path& path, const std::string& name) {
    std::error_code ec;
    // The error code of the existence test is not looked at, so a failed test counts as absence.
    if (!fs::exists(path, ec)) throw LoadError::fileNotFound(name);
    std::string bytes;
    try {
        bytes = pockettts::readWholeFile(path);
    } catch (const fs::filesystem_error& e) {
        // A file that disappears between the existence test and the read is still reported as
        // fileNotFound; every other read error is rethrown unchanged.
        if (e.code() == std::errc::no_such_file_or_directory) throw LoadError::fileNotFound(name);
        throw;
    }
    // No length check is made here; each caller compares the float count with what its table
    // needs.
    return pockettts::floatsFromBytes(bytes);
}

// A JSON number as a 64-bit integer (fractions truncated); none when it is no number or
// does not fit.
std::optional<std::int64_t> integerOf(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // An unsigned value above kInt64Max cannot be held.
        if (u > static_cast<std::uint64_t>(kInt64Max)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The bounds are plus and minus 2^63, and the negated form also rejects NaN, for which
        // both comparisons are false. The cast then truncates toward zero, so 3.9 gives 3.
        if (!(d > -9.2233720368547758e18 && d < 9.2233720368547758e18)) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// The decimal layer number of a tensor name's layer part (optional sign); none otherwise.
std::optional<std::int64_t> parseLayer(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A sign with no digits after it is no number.
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Stops before value * 10 + digit would pass kInt64Max. A minus sign then only negates, so
        // the magnitude never exceeds kInt64Max.
        if (value > (kInt64Max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

}  // namespace

LoadError::LoadError(Kind kind, std::string text, std::int64_t expected, std::int64_t actual, const std::string& what)
    : std::runtime_error(what), kind_(kind), text_(std::move(text)), expected_(expected), actual_(actual) {}

// Each factory builds the message into what before the text argument is moved. The constructor's
// arguments are evaluated in no fixed order, so building the message inline could read a
// moved-from string.
LoadError LoadError::fileNotFound(std::string name) {
    auto what = describeError(Kind::fileNotFound, name, 0, 0);
    return LoadError(Kind::fileNotFound, std::move(name), 0, 0, what);
}
LoadError LoadError::invalidSize(std::string name, std::int64_t expected, std::int64_t actual) {
    auto what = describeError(Kind::invalidSize, name, expected, actual);
    return LoadError(Kind::invalidSize, std::move(name), expected, actual, what);
}
LoadError LoadError::malformed(std::string message) {
    auto what = describeError(Kind::malformed, message, 0, 0);
    return LoadError(Kind::malformed, std::move(message), 0, 0, what);
}
LoadError LoadError::tokenizerLoadFailed(std::string description) {
    auto what = describeError(Kind::tokenizerLoadFailed, description, 0, 0);
    return LoadError(Kind::tokenizerLoadFailed, std::move(description), 0, 0, what);
}

namespace pockettts {

std::string readWholeFile(const fs::path& path) {
    try {
        return platform::readRegularFile(path, kDataFileBound);
    } catch (const platform::FileReadError& e) {
        // Missing and unreadable files keep the platform's error code, or io_error when it has
        // none. A file over kDataFileBound becomes file_too_large, any other kind becomes
        // invalid_argument, and the reason goes into the message.
        if (e.kind() == platform::FileReadError::Kind::missing || e.kind() == platform::FileReadError::Kind::unreadable)
            throw fs::filesystem_error("Cannot read file", path, e.code() ? e.code() : std::make_error_code(std::errc::io_error));
        throw fs::filesystem_error("Cannot read file: " + e.reason(), path,
                                   std::make_error_code(e.kind() == platform::FileReadError::Kind::tooLarge
                                                            ? std::errc::file_too_large
                                                            : std::errc::invalid_argument));
    }
}

std::vector<float> floatsFromBytes(std::string_view bytes) {
    // The float count rounds down: 10 bytes give 2 floats and the last 2 bytes are dropped. memcpy
    // copies the bytes unchanged and needs no alignment of bytes.data(); empty input skips the
    // call.
    std::vector<float> out(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

}  // namespace pockettts

PocketTtsConstantsBundle PocketTtsConstantsLoader::load(const fs::path& languageRoot) {
    const fs::path folder = languageRoot / "constants_bin";
    PocketTtsConstantsBundle bundle;
    bundle.bosEmbedding = readFloatTable(folder / "bos_emb.bin", "bos_emb");
    // The BOS row must be exactly 32 floats, that is 128 bytes.
    if (bundle.bosEmbedding.size() != 32)
        throw LoadError::invalidSize("bos_emb", 32, static_cast<std::int64_t>(bundle.bosEmbedding.size()));
    bundle.textEmbedTable = readFloatTable(folder / "text_embed_table.bin", "text_embed_table");
    // The table must hold one or more whole 1024-float rows. The error reports 1024 as the
    // expected row width beside the actual float count, for example 2047.
    if (bundle.textEmbedTable.empty() || bundle.textEmbedTable.size() % 1024 != 0)
        throw LoadError::invalidSize("text_embed_table", 1024, static_cast<std::int64_t>(bundle.textEmbedTable.size()));
    const fs::path tokenizerPath = folder / "tokenizer.model";
    std::error_code ec;
    // A missing model is fileNotFound; a read that fails after this test passes through as
    // filesystem_error.
    if (!fs::exists(tokenizerPath, ec)) throw LoadError::fileNotFound("tokenizer.model");
    const std::string model = pockettts::readWholeFile(tokenizerPath);
    try {
        bundle.tokenizer = std::make_shared<const SentencePieceTokenizer>(model);
    } catch (const std::exception& e) {
        throw LoadError::tokenizerLoadFailed(e.what());
    }
    // This row is read last. If it is absent, only a debug line is logged; if it is present but
    // the wrong size, the throw fails the whole load.
    bundle.bosBeforeVoice = loadBosBeforeVoiceIfPresent(folder);
    constantsLoaderLogger().info("Loaded PocketTTS constants from " + languageRoot.filename().string());
    return bundle;
}

std::optional<std::vector<float>> PocketTtsConstantsLoader::loadBosBeforeVoiceIfPresent(const fs::path& constantsFolder) {
    const fs::path path = constantsFolder / "bos_before_voice.bin";
    std::error_code ec;
    // Absence is no error here, and the bundle then carries nullopt.
    if (!fs::exists(path, ec)) {
        constantsLoaderLogger().debug(
            "PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will fail until the "
            "language pack is updated");
        return std::nullopt;
    }
    auto values = readFloatTable(path, "bos_before_voice");
    // A present row must hold exactly 1024 floats.
    if (values.size() != 1024)
        throw LoadError::invalidSize("bos_before_voice", 1024, static_cast<std::int64_t>(values.size()));
    return values;
}

PocketTtsVoiceData PocketTtsConstantsLoader::loadVoice(std::string_view voice, const fs::path& languageRoot) {
    const std::string name = pockettts::sanitizeVoiceName(voice);
    // When sanitizeVoiceName yields an empty string, no path is built and the message quotes the
    // name as given.
    if (name.empty()) throw LoadError::fileNotFound("invalid voice name: " + std::string(voice));
    const fs::path file = languageRoot / "constants_bin" / (name + ".safetensors");
    std::error_code ec;
    if (!fs::exists(file, ec)) throw LoadError::fileNotFound(name + ".safetensors");
    const std::string bytes = pockettts::readWholeFile(file);
    PocketTtsVoiceCacheSnapshot snapshot = voiceSnapshot(bytes, name);
    constantsLoaderLogger().info("Loaded PocketTTS voice '" + name + "' from safetensors (" + std::to_string(snapshot.layers.size()) +
                  " layers, seq=" + std::to_string(snapshot.cacheSeqLen) + ")");
    // Only the cache snapshot is filled in; audioPrompt stays empty and promptLength stays zero.
    PocketTtsVoiceData data;
    data.cacheSnapshot = std::move(snapshot);
    return data;
}

std::map<std::string, PocketTtsConstantsLoader::SafetensorsTensor> PocketTtsConstantsLoader::parseSafetensors(
    std::string_view data, const std::string& label) {
    const std::string file = label + ".safetensors";
    const auto size = static_cast<std::int64_t>(data.size());
    if (size < 8) throw LoadError::invalidSize(file + ": too small", 8, size);
    std::uint64_t n = 0;
    // The first eight bytes are the header length, read as a little-endian unsigned 64-bit number.
    // For example, bytes 10 01 00 00 00 00 00 00 give 0x0110, that is 272.
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
    if (n > static_cast<std::uint64_t>(kInt64Max))
        throw LoadError::invalidSize(file + ": header length " + std::to_string(n) + " exceeds Int.max", kInt64Max, size);
    const auto headerLength = static_cast<std::int64_t>(n);
    // The header must fit in the bytes after the length field. Writing the test as size - 8 means
    // no addition is needed, so nothing can overflow.
    if (size - 8 < headerLength) throw LoadError::invalidSize(file + ": header overflow", size, headerLength);

    nlohmann::json header;
    try {
        // Only nlohmann exceptions become malformed; exceptions of other types from
        // parseBoundedJson pass through.
        header = platform::parseBoundedJson(data.substr(8, static_cast<std::size_t>(headerLength)), kHeaderJson);
    } catch (const nlohmann::json::exception& e) {
        throw LoadError::malformed(file + ": header JSON parse failed: " + e.what());
    }
    if (!header.is_object()) throw LoadError::malformed(file + ": header is not a JSON object");

    const std::int64_t dataStart = 8 + headerLength;  // at most the file size
    // Length of the data section, against which each tensor's relative end is checked.
    const std::int64_t dataBytes = size - dataStart;
    std::map<std::string, SafetensorsTensor> tensors;
    for (const auto& [name, value] : header.items()) {
        // The metadata entry and entries that are not objects are skipped rather than rejected.
        if (name == "__metadata__" || !value.is_object()) continue;
        const auto dtype = value.find("dtype");
        const auto shape = value.find("shape");
        const auto offsets = value.find("data_offsets");
        if (dtype == value.end() || !dtype->is_string() || shape == value.end() || !shape->is_array() ||
            offsets == value.end() || !offsets->is_array() || offsets->size() != 2)
            throw LoadError::malformed(file + ": malformed entry '" + name + "'");
        SafetensorsTensor tensor;
        tensor.dtype = dtype->get<std::string>();
        // Each extent goes through integerOf, so fractional extents are truncated and negative
        // ones are kept.
        for (const auto& extent : *shape) {
            const auto v = integerOf(extent);
            if (!v) throw LoadError::malformed(file + ": bad shape for '" + name + "'");
            tensor.shape.push_back(*v);
        }
        const auto begin = integerOf((*offsets)[0]);
        const auto end = integerOf((*offsets)[1]);
        // Negative or unrepresentable offsets could only point outside the data section.
        if (!begin || !end || *begin < 0 || *end < 0)
            throw LoadError::malformed(file + ": bad offsets for '" + name + "'");
        // begin equal to end is accepted and gives an empty span.
        if (*end < *begin) throw LoadError::invalidSize(file + ": negative span for '" + name + "'", *begin, *end);
        // The relative end must lie inside the data section. Once it does, the absolute span
        // cannot reach past the end of the file.
        if (*end > dataBytes) {
            // dataStart + end may not be representable; report the largest value instead of wrapping.
            const std::int64_t absoluteEnd = *end > kInt64Max - dataStart ? kInt64Max : dataStart + *end;
            throw LoadError::invalidSize(file + ": tensor '" + name + "' overflows file", size, absoluteEnd);
        }
        // Offsets become absolute. With a 100-byte header, dataStart is 108, so data_offsets [0,
        // 128] give byteOffset 108 and byteCount 128.
        tensor.byteOffset = dataStart + *begin;
        tensor.byteCount = *end - *begin;
        tensors.emplace(name, std::move(tensor));
    }
    return tensors;
}

PocketTtsVoiceCacheSnapshot PocketTtsConstantsLoader::voiceSnapshot(std::string_view data, const std::string& name) {
    const std::string file = name + ".safetensors";
    const auto tensors = parseSafetensors(data, name);
    // Both maps hold pointers into tensors, which lives until the function returns.
    std::map<std::int64_t, const SafetensorsTensor*> caches;
    std::map<std::int64_t, const SafetensorsTensor*> offsets;
    constexpr std::string_view prefix = "transformer.layers.";
    for (const auto& [tensorName, tensor] : tensors) {
        std::string_view rest(tensorName);
        // Only names of the form transformer.layers.<n>.<rest> are considered; every other tensor
        // in the file is ignored.
        if (rest.substr(0, prefix.size()) != prefix) continue;
        rest.remove_prefix(prefix.size());
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos) continue;
        // The layer part must be a decimal number with an optional sign; names whose part does not
        // parse are ignored.
        const auto layer = parseLayer(rest.substr(0, dot));
        if (!layer) continue;
        const auto suffix = rest.substr(dot);
        if (suffix == ".self_attn/cache") caches[*layer] = &tensor;
        else if (suffix == ".self_attn/offset") offsets[*layer] = &tensor;
    }
    if (caches.empty()) throw LoadError::invalidSize(file + ": no transformer.layers.*.self_attn/cache entries", 1, 0);
    std::vector<std::int64_t> cacheLayers, offsetLayers;
    for (const auto& [layer, t] : caches) cacheLayers.push_back(layer);
    for (const auto& [layer, t] : offsets) offsetLayers.push_back(layer);
    // Every cache needs an offset with the same layer number, and every offset a cache. The maps
    // are ordered, so both lists come out ascending.
    if (cacheLayers != offsetLayers)
        throw LoadError::malformed(file + ": cache/offset layer indices differ (caches: " + listText(cacheLayers) +
                                   ", offsets: " + listText(offsetLayers) + ")");
    for (std::size_t k = 0; k < cacheLayers.size(); ++k) {
        const auto expected = static_cast<std::int64_t>(k);
        // The ascending layers must be exactly 0 to N-1. For example, caches at {0, 1, 3} fail at
        // k 2 with expected 2 and actual 3, and any negative layer fails at k 0.
        if (cacheLayers[k] != expected)
            throw LoadError::invalidSize(file + ": layer indices not contiguous (gap at " + std::to_string(k) + ")",
                                         expected, cacheLayers[k]);
    }
    // After the check above, the first cache is layer 0. Its shape [2, 1, S, 16, 64] is the one
    // every other layer must repeat.
    const auto& shape0 = caches.begin()->second->shape;
    if (shape0.size() != 5 || shape0[0] != 2 || shape0[1] != 1 || shape0[3] != 16 || shape0[4] != 64)
        throw LoadError::malformed(file + ": unexpected cache shape " + listText(shape0));

    PocketTtsVoiceCacheSnapshot snapshot;
    // S, the cached sequence length, is the only extent left free.
    snapshot.cacheSeqLen = shape0[2];
    for (std::size_t k = 0; k < cacheLayers.size(); ++k) {
        const auto layer = static_cast<std::int64_t>(k);
        const SafetensorsTensor& cache = *caches.at(layer);
        if (cache.shape != shape0)
            throw LoadError::malformed(file + ": cache shape mismatch at layer " + std::to_string(k) + " (" +
                                       listText(cache.shape) + " vs " + listText(shape0) + ")");
        if (cache.dtype != "F32")
            throw LoadError::malformed(file + ": layer " + std::to_string(k) + " cache dtype " + cache.dtype +
                                       " (want F32)");
        const SafetensorsTensor& offset = *offsets.at(layer);
        // Each offset must be a single I64 value, and its span must hold at least the 8 bytes
        // copied below.
        if (offset.dtype != "I64" || offset.shape != std::vector<std::int64_t>{1})
            throw LoadError::malformed(file + ": layer " + std::to_string(k) + " offset shape/dtype unexpected (" +
                                       listText(offset.shape) + ", " + offset.dtype + ")");
        if (offset.byteCount < 8)
            throw LoadError::invalidSize(file + ": layer " + std::to_string(k) + " offset holds too few bytes", 8,
                                         offset.byteCount);
        PocketTtsVoiceCacheSnapshot::LayerCache layerCache;
        // The cache span is copied as floats. byteOffset and byteCount were bounded by
        // parseSafetensors, so the substring stays inside data.
        layerCache.cache = pockettts::floatsFromBytes(
            data.substr(static_cast<std::size_t>(cache.byteOffset), static_cast<std::size_t>(cache.byteCount)));
        // The 8 offset bytes are copied unchanged into the int64, and memcpy needs no alignment of
        // the source.
        std::memcpy(&layerCache.offset, data.data() + offset.byteOffset, 8);
        snapshot.layers.push_back(std::move(layerCache));
    }
    return snapshot;
}

}  // namespace sonorin
