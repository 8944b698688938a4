/*
 * Loads the offline diarizer's four models and its PLDA psi vector into one OfflineDiarizerModels
 * value. load resolves the folder and has DownloadUtils fetch and load segmentation, embedding and
 * PLDA rho as one group on all compute units, then the filter-bank model alone on the CPU. pick
 * takes each model out of the returned map and throws modelNotLoaded when an entry is missing or
 * null. The psi vector is read last, from the first parameters file found under the folder. The
 * wall time of the whole sequence is stored as compilationDuration.
 */
#include "Sonorin/Diarization/Offline/OfflineDiarizerModels.h"

#include "Sonorin/Shared/FileBounds.h"

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Core/NumberFormat.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizationError.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"
#include "Sonorin/Shared/ModelNames.h"
#include "Sonorin/Shared/SystemInfo.h"

namespace sonorin {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::OfflineDiarizer;

namespace {

// Standard-alphabet Base64; characters outside the alphabet (padding included) are
// skipped, and a trailing group of fewer than two characters carries no byte.
std::string decodeBase64(std::string_view text) {
    // The table is built once, on the first call. Every byte outside the 64-character alphabet
    // maps to -1, so the loop skips it with one comparison.
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
        return t;
    }();
    std::string out;
    out.reserve(text.size() * 3 / 4);
    // Each valid character adds 6 bits, and a byte is emitted whenever 8 or more bits are held.
    // Four characters give 24 bits and three bytes. Three characters give 18 bits and two bytes,
    // and the 2 bits left over are dropped.
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (char c : text) {
        const int v = table[static_cast<unsigned char>(c)];
        if (v < 0) continue;
        // Only the low 13 bits are ever read, because at most 7 bits are held plus 6 new ones.
        // Bits shifted out of the 32-bit accumulator therefore never matter.
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
        }
    }
    return out;
}

// Returns the named model from a loaded group. A missing key and a null pointer both become
// modelNotLoaded carrying `detail`, so callers never receive a null model.
std::shared_ptr<ml::Model> pick(const DownloadUtils::LoadedModels& models, std::string_view file,
                                std::string_view detail) {
    auto it = models.find(std::string(file));
    if (it == models.end() || !it->second) throw OfflineDiarizationError::modelNotLoaded(std::string(detail));
    return it->second;
}

}  // namespace

fs::path OfflineDiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory();
}

std::vector<double> OfflineDiarizerModels::decodePldaPsi(std::string_view json) {
    // Errors from the bounded parse propagate unchanged. Every structural mismatch below becomes
    // the same processingFailed message.
    const nlohmann::json document = platform::parseBoundedJson(json, filebounds::modelParametersJson);  // parse errors pass on
    const auto failure = [] { return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters"); };
    if (!document.is_object()) throw failure();
    auto tensors = document.find("tensors");
    if (tensors == document.end() || !tensors->is_object()) throw failure();
    auto psi = tensors->find("psi");
    if (psi == tensors->end() || !psi->is_object()) throw failure();
    auto data = psi->find("data_base64");
    if (data == psi->end() || !data->is_string()) throw failure();
    const std::string bytes = decodeBase64(data->get_ref<const std::string&>());
    // Fewer than 4 bytes cannot hold one float32. Otherwise any bytes past the last multiple of 4
    // are ignored, so 10 decoded bytes yield 2 values.
    if (bytes.size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
    std::vector<double> values(bytes.size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
        // The four bytes are assembled little-endian by shifts and the bits are copied into a
        // float with memcpy. The result therefore does not depend on host byte order or on the
        // alignment of the string's data.
        const std::uint32_t raw = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                  (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        float f;
        std::memcpy(&f, &raw, sizeof f);
        values[i] = f;
    }
    return values;
}

std::vector<double> OfflineDiarizerModels::loadPldaPsi(const fs::path& folder) {
    const std::string file(names::pldaParameters);
    // Candidates are tried in this order, and the first one that exists wins even if a later one
    // also exists. An error_code from exists counts as absent.
    const fs::path candidates[] = {folder / file, folder / "speaker-diarization" / file,
                                   folder / "speaker-diarization-coreml" / file,
                                   folder / "speaker-diarization-offline" / file};
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (!fs::exists(candidate, ec)) continue;
        std::string content;
        try {
            // A read failure is rethrown as filesystem_error naming the path. io_error is
            // substituted when the read error carries no code.
            content = platform::readRegularFile(candidate, filebounds::modelParameters);
        } catch (const platform::FileReadError& e) {
            throw fs::filesystem_error("Cannot read the PLDA parameters: " + e.reason(), candidate,
                                       e.code() ? e.code() : std::make_error_code(std::errc::io_error));
        }
        try {
            return decodePldaPsi(content);
        } catch (const platform::JsonBoundsError& e) {
            // JSON bound errors get the file path prefixed. Other decode errors propagate as they
            // are, and no later candidate is tried once an existing file fails.
            throw platform::JsonBoundsError(candidate.string() + ": " + e.what());
        }
    }
    throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + folder.string());
}

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& from,
                                                  const std::optional<ml::ModelConfiguration>& /*configuration*/,
                                                  const DownloadUtils::ProgressHandler& progressHandler) {
    AppLogger logger("OfflineDiarizerModels");
    const fs::path folder = from ? *from : defaultModelsDirectory();
    logger.info("Loading offline diarization models from " + folder.string());
    const auto start = std::chrono::steady_clock::now();
    SystemInfo::logOnce(logger);

    // The three main models are requested as one group. Each pick throws before the next load
    // starts if its entry is absent.
    const std::vector<std::string> mainGroup{std::string(names::segmentationFile), std::string(names::embeddingFile),
                                             std::string(names::pldaRhoFile)};
    auto models = DownloadUtils::loadModels(Repo::diarizer, mainGroup, folder, ml::ComputeUnits::all, "offline",
                                            progressHandler);
    OfflineDiarizerModels set;
    set.segmentationModel = pick(models, names::segmentationFile, "Segmentation");
    set.embeddingModel = pick(models, names::embeddingFile, "Embedding");
    set.pldaRhoModel = pick(models, names::pldaRhoFile, "PldaRho");

    auto fbank = DownloadUtils::loadModels(Repo::diarizer, {std::string(names::fbankFile)}, folder,
                                           ml::ComputeUnits::cpuOnly, "offline", progressHandler);
    set.fbankModel = pick(fbank, names::fbankFile, "FBank");

    // Psi is read only after every model has loaded, from the same folder, searched with the
    // sub-folder candidates of loadPldaPsi.
    set.pldaPsi = loadPldaPsi(folder);
    // The steady-clock interval covers downloads, model loads and the psi read, not compilation
    // alone.
    set.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger.info("Offline diarization models ready (compile: " + platform::format("%.3f", set.compilationDuration) +
                "s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)");
    return set;
}

}  // namespace sonorin
