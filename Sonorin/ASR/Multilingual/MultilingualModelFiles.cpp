// Variant folders, download, compute-unit overrides, prediction options and bundles.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "Sonorin/ASR/Multilingual/MultilingualArrays.h"
#include "Sonorin/ASR/Multilingual/StreamingNemotronMultilingualAsrManager.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"

namespace sonorin {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::ModelConfiguration;

namespace {
using multilingual::present;
}  // namespace

// Finds, downloads and prepares the files of a multilingual variant. A language code picks a
// 'latin' or 'multilingual' folder, and the chunk length picks a subfolder beneath it.
// downloadVariant reuses that folder when it holds a usable compiled set and otherwise fetches it.
// At load time, environment variables can override compute units per model, and fixed-shape model
// outputs get pre-allocated backing arrays. The batched joint's input shape supplies the
// speculative width. Model bundles resolve to a compiled form, and an .mlpackage is compiled and
// cached next to itself when needed.
std::string StreamingNemotronMultilingualAsrManager::languageDirectory(const std::string& languageCode) {
    std::string lower = languageCode;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Matching uses the lower-cased prefix: 'fr-CA' and 'EN' give 'latin', while 'ja' or an empty
    // code give 'multilingual'. Any code starting with these letters matches, so 'deu' does too.
    for (const char* prefix : {"en", "es", "fr", "it", "pt", "de"})
        if (lower.rfind(prefix, 0) == 0) return "latin";
    return "multilingual";
}

bool StreamingNemotronMultilingualAsrManager::isCompleteVariantFolder(const fs::path& folder) {
    // Only compiled .mlmodelc bundles count here, so a folder holding only .mlpackage files is
    // treated as incomplete and fetched again.
    for (const char* name : {"metadata.json", "tokenizer.json", "preprocessor.mlmodelc", "encoder.mlmodelc"})
        if (!present(folder / name)) return false;
    const bool fused = present(folder / "decoder_joint_argmax.mlmodelc") ||
                       present(folder / "decoder_joint_noencproj.mlmodelc") || present(folder / "decoder_joint.mlmodelc");
    const bool bare = present(folder / "decoder.mlmodelc") && present(folder / "joint.mlmodelc");
    // One fused decoder model is enough; otherwise both decoder and joint must be present.
    return fused || bare;
}

fs::path StreamingNemotronMultilingualAsrManager::downloadVariant(const std::string& languageCode, std::int64_t chunkMs,
                                                                  const std::optional<fs::path>& to,
                                                                  const DownloadUtils::ProgressHandler& progressHandler) {
    // For example, 'pt-BR' with 560 gives 'latin/560ms' under the repository folder.
    const std::string subPath = languageDirectory(languageCode) + "/" + std::to_string(chunkMs) + "ms";
    const fs::path root = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
    const fs::path chunkFolder = root / std::string(folderName(Repo::nemotronMultilingual)) / subPath;
    // The whole usable set must be there: a download that was cut short is resumed
    // (files already present are kept).
    if (isCompleteVariantFolder(chunkFolder)) {
        AppLogger("NemotronMultilingualStreaming").info("Using cached multilingual variant at " + chunkFolder.string());
        return chunkFolder;
    }
    return fetchVariant(languageCode, chunkMs, to, progressHandler);
}

fs::path StreamingNemotronMultilingualAsrManager::fetchVariant(const std::string& languageCode, std::int64_t chunkMs,
                                                               const std::optional<fs::path>& to,
                                                               const DownloadUtils::ProgressHandler& progressHandler) {
    const std::string subPath = languageDirectory(languageCode) + "/" + std::to_string(chunkMs) + "ms";
    const fs::path root = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
    const fs::path repository = root / std::string(folderName(Repo::nemotronMultilingual));
    AppLogger("NemotronMultilingualStreaming").info("Downloading multilingual variant " + subPath + " (.mlmodelc only)...");
    // The predicate matches every path containing '.mlpackage'; downloadSubdirectory decides what
    // a match means. The returned path is built the same way as downloadVariant's cached folder,
    // so the two agree.
    DownloadUtils::downloadSubdirectory(Repo::nemotronMultilingual, subPath, repository, progressHandler,
                                        [](const std::string& path) { return path.find(".mlpackage") != std::string::npos; });
    return repository / subPath;
}

ModelConfiguration StreamingNemotronMultilingualAsrManager::computeUnitOverride(const std::string& name,
                                                                                const ModelConfiguration& base,
                                                                                const AppLogger& logger) {
    const char* raw = std::getenv(name.c_str());
    // An unset variable leaves base untouched.
    if (!raw) return base;
    std::string value = raw;
    // Values are upper-cased first, so 'cpu_and_ne' is accepted.
    for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::optional<ComputeUnits> units;
    if (value == "CPU" || value == "CPU_ONLY") units = ComputeUnits::cpuOnly;
    else if (value == "CPU_AND_GPU") units = ComputeUnits::cpuAndGPU;
    else if (value == "ALL") units = ComputeUnits::all;
    else if (value == "CPU_AND_NE") units = ComputeUnits::cpuAndNeuralEngine;
    // An unknown value is logged and falls back to base.
    if (!units) {
        logger.warning("Unknown value for " + name + ": " + value + "; ignoring");
        return base;
    }
    // The override starts from a default configuration with only computeUnits set, not from base.
    ModelConfiguration configuration;
    configuration.computeUnits = *units;
    logger.info(name + "=" + value + " \u2192 MLComputeUnits." + std::to_string(platform::ml::toRaw(*units)));
    return configuration;
}

const std::set<std::string>& StreamingNemotronMultilingualAsrManager::loopbackOutputNames() {
    // Outputs with these names never get a pre-allocated backing in makePredictionOptions.
    static const std::set<std::string> names{"h_out", "c_out", "cache_channel_out", "cache_time_out", "cache_len_out",
                                             "mel_cache_out"};
    return names;
}

std::optional<platform::ml::PredictionOptions> StreamingNemotronMultilingualAsrManager::makePredictionOptions(
    const std::shared_ptr<platform::ml::Model>& model) {
    if (!model) return std::nullopt;
    platform::ml::PredictionOptions options;
    for (const auto& output : model->description().outputs) {
        if (loopbackOutputNames().count(output.name) || !output.multiArrayConstraint) continue;
        const auto& shape = output.multiArrayConstraint->shape;
        // An output is skipped if it has no array constraint, an empty shape, or any dimension
        // below 1: [1, 640, 1] gets a backing, [1, -1] does not.
        if (shape.empty() || std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d < 1; })) continue;
        try {
            platform::ml::Shape extents(shape.begin(), shape.end());
            options.outputBackings.emplace(output.name,
                                           platform::ml::MultiArray(extents, output.multiArrayConstraint->dataType));
        } catch (const std::exception&) {
            continue;
        }
    }
    // No model, or no usable output, means no options at all; callers then use default options, as
    // the warm-up does with value_or.
    if (options.outputBackings.empty()) return std::nullopt;
    return options;
}

void StreamingNemotronMultilingualAsrManager::makeAllPredictionOptions() {
    encoderPredictionOptions_ = makePredictionOptions(encoder_);
    decoderPredictionOptions_ = makePredictionOptions(decoder_);
    jointPredictionOptions_ = makePredictionOptions(joint_);
    decoderJointPredictionOptions_ = makePredictionOptions(decoderJoint_);
    decoderJointArgmaxPredictionOptions_ = makePredictionOptions(decoderJointArgmax_);
    decoderJointNoEncProjPredictionOptions_ = makePredictionOptions(decoderJointNoEncProj_);
    jointNoEncProjBatchedPredictionOptions_ = makePredictionOptions(jointNoEncProjBatched_);
}

std::optional<std::int64_t> StreamingNemotronMultilingualAsrManager::batchedJointWidth() const {
    if (!jointNoEncProjBatched_) return std::nullopt;
    const auto* input = jointNoEncProjBatched_->description().input("encoder_proj");
    // At least two dimensions with a positive second one are needed: [1, 8, 640] gives 8, while
    // [1] or [1, 0, 640] give nothing.
    if (input && input->multiArrayConstraint && input->multiArrayConstraint->shape.size() >= 2 &&
        input->multiArrayConstraint->shape[1] >= 1)
        return input->multiArrayConstraint->shape[1];
    return std::nullopt;
}

fs::path StreamingNemotronMultilingualAsrManager::locateModelBundle(const fs::path& directory, const std::string& compiled,
                                                                    const std::string& uncompiled, const AppLogger& logger) {
    // An existing compiled bundle is always taken first.
    if (present(directory / compiled)) return directory / compiled;
    if (!present(directory / uncompiled))
        throw ASRError::processingFailed("Could not find " + compiled + " or " + uncompiled + " in " + directory.string());
    // 'encoder.mlpackage' is cached as 'encoder.mlmodelc' in the same folder, so a later load
    // finds it without compiling.
    const fs::path cached = directory / (fs::path(uncompiled).stem().string() + ".mlmodelc");
    if (present(cached)) return cached;
    logger.info("Compiling " + uncompiled + " to .mlmodelc (first run only)...");
    const fs::path temporary = platform::ml::compileModel(directory / uncompiled);
    std::error_code ec;
    // A stale cached bundle is removed first. If that fails, ec is set, the rename is skipped and
    // the temporary path is returned.
    if (present(cached)) fs::remove_all(cached, ec);
    if (!ec) fs::rename(temporary, cached, ec);
    if (ec == std::errc::cross_device_link) {
        // The temporary folder is on another file system: copy, then drop the temporary copy.
        ec.clear();
        fs::copy(temporary, cached, fs::copy_options::recursive, ec);
        if (!ec) {
            std::error_code ignored;
            fs::remove_all(temporary, ignored);
        } else {
            std::error_code ignored;
            // A partial copy is removed, and ec stays set, so the temporary path is returned.
            fs::remove_all(cached, ignored);
        }
    }
    // On any remaining error the compiled model is still used, from its temporary location.
    if (ec) {
        logger.warning("Could not cache compiled model next to .mlpackage (" + ec.message() + "); using temp path.");
        return temporary;
    }
    return cached;
}

}  // namespace sonorin
