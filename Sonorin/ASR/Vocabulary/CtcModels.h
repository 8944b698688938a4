#pragma once
// The Parakeet CTC model set of vocabulary boosting: "MelSpectrogram.mlmodelc" (16 kHz
// audio to mel features), "AudioEncoder.mlmodelc" (mel features to per-frame CTC
// scores) and "vocab.json" (token id -> piece). Two published variants; the set is
// downloaded into and loaded from the repository's folder of the model cache.
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Platform/ML/Model.h"
#include "Sonorin/Shared/Repo.h"

namespace sonorin {

enum class CtcModelVariant { ctc110m, ctc06b };

// ctc110m first.
const std::array<CtcModelVariant, 2>& allCtcModelVariants();
// "ctc110m", "ctc06b".
std::string_view toRaw(CtcModelVariant variant);
// Exact, case-sensitive.
std::optional<CtcModelVariant> ctcModelVariantFromRaw(std::string_view raw);
// "Parakeet CTC 110M (hybrid)", "Parakeet CTC 0.6B (pure)".
std::string_view displayName(CtcModelVariant variant);
// Repo::parakeetCtc110m, Repo::parakeetCtc06b.
Repo repo(CtcModelVariant variant);

// Token id -> piece.
using CtcVocabulary = std::unordered_map<int, std::string>;

// A loaded set. Copies share the loaded models.
struct CtcModels {
    std::shared_ptr<platform::ml::Model> melSpectrogram;
    std::shared_ptr<platform::ml::Model> encoder;
    platform::ml::ModelConfiguration configuration;
    CtcVocabulary vocabulary;
    CtcModelVariant variant = CtcModelVariant::ctc110m;

    // <Application Support>/Sonorin/Models/<variant's repository folder>; nothing is
    // created.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    // The two model folders and "vocab.json" all exist directly in `folder`.
    static bool modelsExist(const std::filesystem::path& folder);

    // The folder the set lives in when `folder` is given to download or load: the
    // repository's folder beside it (`folder` itself when it is named like the
    // repository, as the default folder always is).
    static std::filesystem::path repositoryFolder(const std::filesystem::path& folder, CtcModelVariant variant);

    // Makes sure the set (both models and "vocab.json") is present and loadable and
    // returns the folder that holds it (repositoryFolder of the target, the default
    // folder when none is given). `force` removes that folder first.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                          CtcModelVariant variant = CtcModelVariant::ctc110m, bool force = false);
    // Loads both models (downloading what is missing, with one delete-and-retry) and
    // the vocabulary, all from repositoryFolder(folder). Throws AsrModelsError
    // loadingFailed or modelNotFound ("vocab.json"), or the errors of the load service.
    static CtcModels load(const std::filesystem::path& folder, CtcModelVariant variant = CtcModelVariant::ctc110m);
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& to = std::nullopt,
                                     CtcModelVariant variant = CtcModelVariant::ctc110m);
    // Loads the set from exactly `folder`, never downloading; a model that fails to load
    // is compiled (platform::ml::compileModel) and the compiled result loaded.
    static CtcModels loadDirect(const std::filesystem::path& folder, CtcModelVariant variant = CtcModelVariant::ctc110m);

    // folder/"vocab.json": an object of decimal ids to pieces (keys that are not a
    // decimal integer within range are skipped); any other document gives an empty map.
    // Missing: AsrModelsError modelNotFound; unreadable or not JSON: that error.
    static CtcVocabulary loadVocabulary(const std::filesystem::path& folder);
    // The vocabulary of a "vocab.json" text (JSON errors are thrown).
    static CtcVocabulary parseVocabulary(std::string_view json);

    // CPU and Neural Engine, low-precision accumulation allowed.
    static platform::ml::ModelConfiguration defaultConfiguration();
};

}  // namespace sonorin
