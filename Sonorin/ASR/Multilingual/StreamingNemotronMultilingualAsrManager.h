#pragma once
// The multilingual streaming Nemotron recogniser. This header holds, so far, the parts
// that stand without a recogniser instance: the variant folders and their download,
// per-model compute-unit overrides from the environment, preallocated prediction
// outputs, and locating (compiling once and caching) a model bundle. The recogniser's
// state, loading, lifecycle and chunk decoding are still to come.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Platform/ML/Model.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/DownloadUtils.h"

namespace sonorin {

class StreamingNemotronMultilingualAsrManager {
public:
    StreamingNemotronMultilingualAsrManager() = delete;

    // ---- variant folders and download

    // "latin" for codes beginning (lower-cased) with en, es, fr, it, pt or de; else
    // "multilingual".
    static std::string languageDirectory(const std::string& languageCode);
    // <root>/nemotron-multilingual/<variant>/<chunkMs>ms, downloaded (compiled bundles
    // only) unless the folder already holds a complete set.
    static std::filesystem::path downloadVariant(const std::string& languageCode, std::int64_t chunkMs,
                                                 const std::optional<std::filesystem::path>& to = std::nullopt,
                                                 const DownloadUtils::ProgressHandler& progressHandler = {});
    // A usable compiled set: "metadata.json", "tokenizer.json", the preprocessor and the
    // encoder, and a decode path (a fused decoder-joint, or the bare decoder and joint).
    static bool isCompleteVariantFolder(const std::filesystem::path& folder);

    // ---- loading helpers

    // The configuration of the variable's compute units (CPU, CPU_ONLY, CPU_AND_GPU, ALL,
    // CPU_AND_NE in any letter case), else `base`.
    static platform::ml::ModelConfiguration computeUnitOverride(const std::string& name,
                                                                const platform::ml::ModelConfiguration& base,
                                                                const AppLogger& logger);
    // "h_out", "c_out", "cache_channel_out", "cache_time_out", "cache_len_out", "mel_cache_out".
    static const std::set<std::string>& loopbackOutputNames();
    // Output backings for every fixed-shape output that is not fed back; none when there
    // is no such output (or no model).
    static std::optional<platform::ml::PredictionOptions> makePredictionOptions(
        const std::shared_ptr<platform::ml::Model>& model);
    // The compiled bundle to load: `compiled` when present, else `uncompiled` compiled
    // once and kept next to it as "<stem>.mlmodelc" (the temporary copy when that cannot
    // be written). Throws processingFailed "Could not find ..." and compile errors.
    static std::filesystem::path locateModelBundle(const std::filesystem::path& directory, const std::string& compiled,
                                                   const std::string& uncompiled, const AppLogger& logger);
};

}  // namespace sonorin
