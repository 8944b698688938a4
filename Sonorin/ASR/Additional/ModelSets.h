#pragma once
// The Paraformer and SenseVoice model sets: where their files lie, whether they are
// present, their download and their loading with the vocabulary. A failed load reaches
// the caller as it is: nothing is deleted and nothing is downloaded again.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Sonorin/ASR/Offline/Vocabulary.h"
#include "Sonorin/Shared/DownloadUtils.h"

namespace platform::ml {
class Model;
}

namespace sonorin {

enum class ParaformerPrecision { fp16, int8 };
std::string_view rawValue(ParaformerPrecision precision);
std::optional<ParaformerPrecision> paraformerPrecision(std::string_view raw);

enum class SenseVoiceEncoderPrecision { fp16, int8, fp32 };
std::string_view rawValue(SenseVoiceEncoderPrecision precision);
std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecision(std::string_view raw);

// The models root: the data folder's "Sonorin/Models" (the temporary folder's when there
// is no data folder). Computed on every call, not created.
std::filesystem::path additionalModelsRootDirectory();

struct ParaformerModels {
    std::shared_ptr<platform::ml::Model> preprocessor;
    std::shared_ptr<platform::ml::Model> encoder;
    std::shared_ptr<platform::ml::Model> cifAlphas;
    std::shared_ptr<platform::ml::Model> decoder;
    Vocabulary vocabulary;

    // The repository folder, downloaded unless present (or always, after deleting it,
    // with `force`).
    static std::filesystem::path download(ParaformerPrecision precision, bool force = false,
                                          const DownloadUtils::ProgressHandler& progressHandler = {});
    static ParaformerModels downloadAndLoad(ParaformerPrecision precision,
                                            const DownloadUtils::ProgressHandler& progressHandler = {});
    static ParaformerModels load(const std::filesystem::path& from, ParaformerPrecision precision);
    // Every model of the precision (a compiled folder holding "coremldata.bin") and
    // "vocab.json" are in `at`.
    static bool modelsExist(const std::filesystem::path& at, ParaformerPrecision precision);
};

struct SenseVoiceModels {
    std::shared_ptr<platform::ml::Model> preprocessor;
    std::shared_ptr<platform::ml::Model> encoder;
    Vocabulary vocabulary;

    static std::filesystem::path download(SenseVoiceEncoderPrecision precision, bool force = false,
                                          const DownloadUtils::ProgressHandler& progressHandler = {});
    static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                            const DownloadUtils::ProgressHandler& progressHandler = {});
    static SenseVoiceModels load(const std::filesystem::path& from, SenseVoiceEncoderPrecision precision);
    static bool modelsExist(const std::filesystem::path& at, SenseVoiceEncoderPrecision precision);
};

}  // namespace sonorin
