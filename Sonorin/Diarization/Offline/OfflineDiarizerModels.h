#pragma once
// The offline diarizer's model set: segmentation, filter-bank front end, speaker
// embedding and PLDA projection, plus the PLDA diagonal read from "plda-parameters.json".
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/ML/Model.h"
#include "Sonorin/Shared/DownloadUtils.h"

namespace sonorin {

struct OfflineDiarizerModels {
    std::shared_ptr<platform::ml::Model> segmentationModel;
    std::shared_ptr<platform::ml::Model> fbankModel;
    std::shared_ptr<platform::ml::Model> embeddingModel;
    std::shared_ptr<platform::ml::Model> pldaRhoModel;
    std::vector<double> pldaPsi;
    double compilationDuration = 0;  // seconds spent in load()

    // The model cache root.
    static std::filesystem::path defaultModelsDirectory();

    // Makes sure the models are in `from`/"speaker-diarization" (default: the model cache
    // root), downloading them when missing, and loads them: segmentation, embedding and
    // PLDA on all compute units, the front end on the CPU only; each of the two groups
    // recovers once from a failed load. `configuration` is accepted and not used.
    static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                                      const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                                      const DownloadUtils::ProgressHandler& progressHandler = {});

    // The PLDA diagonal from the first of "plda-parameters.json" in `folder` or in its
    // "speaker-diarization", "speaker-diarization-coreml" or "speaker-diarization-offline"
    // sub-folder. Throws OfflineDiarizationError processingFailed, or the read or JSON
    // parse error as it came.
    static std::vector<double> loadPldaPsi(const std::filesystem::path& folder);
    // The psi values of a parameters document: Base64 little-endian float32 under
    // "tensors"."psi"."data_base64".
    static std::vector<double> decodePldaPsi(std::string_view json);
};

}  // namespace sonorin
