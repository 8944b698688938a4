#pragma once
// The Parakeet TDT model set of the offline recogniser: its four versions, download
// into the model cache, presence test, validation and load with per-model compute
// units and the token vocabulary.
//
// Model folders: an operation given a folder D works in D's parent joined with the
// version's repository folder; for the default folder the two are the same.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/ML/Model.h"
#include "Sonorin/ASR/Offline/Vocabulary.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "Sonorin/Shared/ModelNames.h"
#include "Sonorin/Shared/Repo.h"

namespace sonorin {

enum class AsrModelVersion { v2, v3, tdtCtc110m, tdtJa };

// "v2", "v3", "tdtCtc110m", "tdtJa".
std::string_view name(AsrModelVersion version);
// parakeetV2, parakeetV3, parakeetTdtCtc110m, parakeetJa.
Repo repository(AsrModelVersion version);
// 1024, 8192, 1024, 3072.
int blankId(AsrModelVersion version);
// 2, 2, 1, 2.
int decoderLayers(AsrModelVersion version);
// 1024, 1024, 512, 1024.
int encoderHiddenSize(AsrModelVersion version);
// True for tdtCtc110m only: its preprocessor yields the encoder output.
bool hasFusedEncoder(AsrModelVersion version);

class AsrModelsError : public std::runtime_error {
public:
    enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    // "ASR model '<name>' not found at: <path>"
    static AsrModelsError modelNotFound(std::string name, std::filesystem::path location);
    // "Failed to download ASR models: <message>"
    static AsrModelsError downloadFailed(std::string message);
    // "Failed to load ASR models: <message>"
    static AsrModelsError loadingFailed(std::string message);
    // "Failed to compile ASR models: <message>. Try deleting the models and re-downloading."
    static AsrModelsError modelCompilationFailed(std::string message);

    Kind kind() const { return kind_; }
    // The file name (modelNotFound) or the message.
    const std::string& detail() const { return detail_; }
    const std::filesystem::path& location() const { return location_; }

private:
    AsrModelsError(Kind kind, std::string what, std::string detail, std::filesystem::path location = {});
    Kind kind_;
    std::string detail_;
    std::filesystem::path location_;
};

// One loaded model set. The models are shared: copies of the value run on the same
// loaded model objects.
struct AsrModels {
    using ModelPtr = std::shared_ptr<platform::ml::Model>;
    using ProgressHandler = DownloadUtils::ProgressHandler;

    ModelPtr encoder;  // null for the fused version
    ModelPtr preprocessor;
    ModelPtr decoder;
    ModelPtr joint;
    ModelPtr ctcHead;  // tdtCtc110m only, when one was found
    platform::ml::ModelConfiguration configuration;
    Vocabulary vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;

    // True unless the version is tdtCtc110m.
    bool usesSplitFrontend() const;

    // Makes sure the set is in the model cache (fetching what is missing, the vocabulary
    // included) and that each model loads; returns the folder `to` (the default folder
    // when absent). With `force` the repository folder is removed first.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                          bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                          const ProgressHandler& progressHandler = {});
    // Loads the set (downloading missing model files) with the configuration's compute
    // units: the preprocessor of the split versions on the CPU only, the encoder with
    // `encoderComputeUnits` when given.
    static AsrModels load(const std::filesystem::path& from,
                          const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                          AsrModelVersion version = AsrModelVersion::v3,
                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                          std::optional<platform::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
                          const ProgressHandler& progressHandler = {});
    static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& to = std::nullopt,
                                     const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                                     AsrModelVersion version = AsrModelVersion::v3,
                                     ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                     std::optional<platform::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
                                     const ProgressHandler& progressHandler = {});
    // load() from the version's default folder with the int8 encoder.
    static AsrModels loadFromCache(const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::v3,
                                   std::optional<platform::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
                                   const ProgressHandler& progressHandler = {});
    // load() of the v3 int8 set from `from` or its default folder.
    static AsrModels loadWithAutoRecovery(
        const std::optional<std::filesystem::path>& from = std::nullopt,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
        std::optional<platform::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
        const ProgressHandler& progressHandler = {});

    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);
    // Existence of every required model and of the vocabulary; nothing is read.
    static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision);
    // The version guessed from the folder's path (v3 when nothing matches), int8.
    static bool modelsExist(const std::filesystem::path& directory);
    // Loads each model of the default folder on the CPU; false (logged) on the first
    // failure. Never throws.
    static bool isModelValid(AsrModelVersion version = AsrModelVersion::v3,
                             ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8);

    // Low-precision GPU accumulation allowed, cpuAndNeuralEngine.
    static platform::ml::ModelConfiguration defaultConfiguration();
    // cpuOnly when "CI" is in the environment (any value), else cpuAndNeuralEngine.
    static platform::ml::ModelConfiguration optimizedConfiguration(bool enableFP16 = true);
    static platform::ml::PredictionOptions optimizedPredictionOptions();
    // The version 2 required set.
    static const NameSet& requiredModelNames();
};

namespace AsrModelFiles {
// "Preprocessor.mlmodelc".
std::string_view preprocessor(AsrModelVersion version);
// None for tdtCtc110m; the precision's file for v3.
std::optional<std::string_view> encoder(AsrModelVersion version, ParakeetEncoderPrecision precision);
std::string_view decoder(AsrModelVersion version);
std::string_view joint(AsrModelVersion version);
// "vocab.json" for tdtJa, else "parakeet_vocab.json".
std::string_view vocabulary(AsrModelVersion version);
// The version's required set.
NameSet requiredModels(AsrModelVersion version, ParakeetEncoderPrecision precision);
}  // namespace AsrModelFiles

}  // namespace sonorin
