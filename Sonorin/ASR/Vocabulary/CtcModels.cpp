/*
 * Maps the two CTC variants to their raw names, display names and repositories, and finds,
 * downloads and loads a variant's model set. `download` turns the target into the repository's
 * folder beside it, fetches both models through the load service into that folder's parent, and
 * fetches "vocab.json" separately when it is absent. `load` loads the models from the same parent
 * and reads the vocabulary from the repository folder, so the two agree on where the set lives.
 * `loadDirect` never downloads and reads everything from exactly the given folder. All steps log
 * through one shared logger.
 */
#include "Sonorin/ASR/Vocabulary/CtcModels.h"

#include <nlohmann/json.hpp>

#include "Platform/Core/NumberFormat.h"
#include "Sonorin/ASR/Offline/AsrModels.h"
#include "Sonorin/ASR/Offline/VocabularyFile.h"
#include "Sonorin/Shared/FileBounds.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"
#include "Sonorin/Shared/ModelNames.h"

namespace sonorin {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::Model;

const std::array<CtcModelVariant, 2>& allCtcModelVariants() {
    static const std::array<CtcModelVariant, 2> all{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b};
    return all;
}

// Any value other than ctc06b gives "ctc110m"; `ctcModelVariantFromRaw` relies on these names
// round-tripping.
std::string_view toRaw(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc06b ? "ctc06b" : "ctc110m";
}

// Scans both variants by exact comparison, so "CTC110M" gives nullopt.
std::optional<CtcModelVariant> ctcModelVariantFromRaw(std::string_view raw) {
    for (CtcModelVariant v : allCtcModelVariants())
        if (toRaw(v) == raw) return v;
    return std::nullopt;
}

std::string_view displayName(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc06b ? "Parakeet CTC 0.6B (pure)" : "Parakeet CTC 110M (hybrid)";
}

Repo repo(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc06b ? Repo::parakeetCtc06b : Repo::parakeetCtc110m;
}

namespace {

// A function-local static is built on first use and then shared by every call in this file.
const AppLogger& ctcModelsLogger() {
    static const AppLogger instance("CtcModels");
    return instance;
}

const std::string kMel(ModelNames::CTC::melSpectrogramPath);
const std::string kEncoder(ModelNames::CTC::audioEncoderPath);
const std::string kVocabulary(ModelNames::CTC::vocabularyPath);

bool existsAt(const fs::path& path) { return vocabularyfile::existsAt(path); }

// The folder itself, without a trailing separator.
fs::path normalizedFolder(const fs::path& folder) {
    // Example: "/cache/Models/x/" has an empty filename, so it becomes "/cache/Models/x";
    // "/cache/Models/x" is returned unchanged.
    if (folder.has_filename() || !folder.has_parent_path()) return folder;
    return folder.parent_path();
}

std::string display(CtcModelVariant variant) { return std::string(displayName(variant)); }

}  // namespace

platform::ml::ModelConfiguration CtcModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuAndNeuralEngine);
}

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo(variant));
}

bool CtcModels::modelsExist(const fs::path& folder) {
    return existsAt(folder / kMel) && existsAt(folder / kEncoder) && existsAt(folder / kVocabulary);
}

fs::path CtcModels::repositoryFolder(const fs::path& folder, CtcModelVariant variant) {
    // Example: "/cache/Models/custom" gives "/cache/Models/<repository folder>". Without the
    // normalization, a trailing separator would instead give "/cache/Models/custom/<repository
    // folder>".
    return normalizedFolder(folder).parent_path() / std::string(folderName(repo(variant)));
}

fs::path CtcModels::download(const std::optional<fs::path>& to, CtcModelVariant variant, bool force) {
    const fs::path target = to ? *to : defaultCacheDirectory(variant);
    ctcModelsLogger().info("Preparing CTC models (" + display(variant) + ") at: " + target.string());
    // The load service fills the repository's folder under the target's parent; that
    // folder is the one that holds the set, whatever the target is called.
    const fs::path folder = repositoryFolder(target, variant);
    // The load service and `downloadRepo` both create the repository's folder under this root.
    const fs::path root = folder.parent_path();
    // With `force`, an existing folder is removed so that the steps below fetch everything again.
    // Without it, a complete folder returns early and nothing is loaded.
    if (force) {
        if (existsAt(folder)) fs::remove_all(folder);
    } else if (modelsExist(folder)) {
        ctcModelsLogger().info("CTC models already present at: " + folder.string());
        return folder;
    }
    // Each model gets its own `loadModels` call under the root. The returned models are discarded;
    // the call is used for the files it leaves behind.
    for (const std::string& name : {kMel, kEncoder})
        DownloadUtils::loadModels(repo(variant), {name}, root, ComputeUnits::cpuAndNeuralEngine);
    // "vocab.json" is not a model, so the load service does not fetch it. In offline mode its
    // absence throws instead of downloading, and `downloadRepo` is limited to that one file.
    if (!existsAt(folder / kVocabulary)) {
        if (DownloadUtils::enforceOffline())
            throw DownloadUtils::OfflineError::modelMissing(std::string(folderName(repo(variant))), {kVocabulary});
        DownloadUtils::downloadRepo(repo(variant), root, std::nullopt, {kVocabulary});
    }
    ctcModelsLogger().info("Successfully downloaded CTC models (" + display(variant) + ")");
    return folder;
}

CtcModels CtcModels::load(const fs::path& folder, CtcModelVariant variant) {
    ctcModelsLogger().info("Loading CTC models (" + display(variant) + ") from: " + folder.string());
    const platform::ml::ModelConfiguration configuration = defaultConfiguration();
    const fs::path repositoryDir = repositoryFolder(folder, variant);
    // Models are loaded from the repository folder's parent, where `download` put them, with the
    // compute units of the configuration that is stored below.
    auto loaded = DownloadUtils::loadModels(repo(variant), {kMel, kEncoder}, repositoryDir.parent_path(),
                                            configuration.computeUnits);
    auto mel = loaded.find(kMel);
    auto encoder = loaded.find(kEncoder);
    // A missing key and a null model are both failures, raised before any field is filled.
    if (mel == loaded.end() || !mel->second || encoder == loaded.end() || !encoder->second)
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    CtcModels models;
    models.melSpectrogram = mel->second;
    models.encoder = encoder->second;
    models.configuration = configuration;
    // The vocabulary is read from the repository folder, not `folder`, so it matches the models.
    models.vocabulary = loadVocabulary(repositoryDir);
    models.variant = variant;
    ctcModelsLogger().info("Successfully loaded CTC models (" + display(variant) + ") and vocabulary");
    return models;
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& to, CtcModelVariant variant) {
    // Without `force` an existing complete set is reused. The returned folder is already named
    // like the repository, so `load` resolves it to itself.
    return load(download(to, variant, false), variant);
}

CtcModels CtcModels::loadDirect(const fs::path& folder, CtcModelVariant variant) {
    ctcModelsLogger().info("Loading CTC models directly from: " + folder.string());
    const platform::ml::ModelConfiguration configuration = defaultConfiguration();
    auto loadOne = [&](const std::string& file, std::string_view name) {
        const fs::path path = folder / file;
        // A missing file throws with the model's display name before any load is tried.
        if (!existsAt(path)) throw AsrModelsError::modelNotFound(std::string(name), path);
        std::shared_ptr<Model> model;
        // Any `std::exception` from the direct load leads to one compile-and-load attempt; an
        // error thrown by the compilation or by the second load propagates.
        try {
            model = Model::load(path, configuration);
        } catch (const std::exception&) {
            ctcModelsLogger().info("Direct load failed, attempting compilation...");
            const fs::path compiled = platform::ml::compileModel(path);
            model = Model::load(compiled, configuration);
        }
        ctcModelsLogger().info("Loaded " + std::string(name) + " directly from: " + path.string());
        return model;
    };
    CtcModels models;
    // The mel model loads first, so a missing encoder throws after it and nothing is returned.
    models.melSpectrogram = loadOne(kMel, ModelNames::CTC::melSpectrogram);
    models.encoder = loadOne(kEncoder, ModelNames::CTC::audioEncoder);
    models.configuration = configuration;
    ctcModelsLogger().info("CTC models loaded with computeUnits: " + std::string(platform::ml::name(configuration.computeUnits)));
    models.vocabulary = loadVocabulary(folder);
    models.variant = variant;
    ctcModelsLogger().info("Successfully loaded CTC models directly (" + platform::formatNumber(models.vocabulary.size()) +
                  " vocab tokens)");
    return models;
}

CtcVocabulary CtcModels::parseVocabulary(std::string_view text) {
    // The bounded parse throws on documents beyond the vocabulary limits; a valid document that is
    // not an object gives an empty map.
    const nlohmann::json document = platform::parseBoundedJson(text, filebounds::vocabularyJson);
    if (!document.is_object()) return {};
    // Object keys go through the transducer reader's decimal parse; a value that is not
    // text empties the whole map.
    std::optional<Vocabulary> read = vocabularyfile::fromJson(document);
    if (!read) return {};
    return CtcVocabulary(read->begin(), read->end());
}

CtcVocabulary CtcModels::loadVocabulary(const fs::path& folder) {
    const fs::path file = folder / kVocabulary;
    if (!existsAt(file)) throw AsrModelsError::modelNotFound(kVocabulary, file);
    CtcVocabulary vocabulary;
    try {
        vocabulary = parseVocabulary(vocabularyfile::readBytes(file));
    } catch (const platform::JsonBoundsError& e) {
        throw platform::JsonBoundsError(file.string() + ": " + e.what());
    }
    ctcModelsLogger().info("Loaded CTC vocabulary with " + platform::formatNumber(vocabulary.size()) + " tokens from " +
                  file.string());
    return vocabulary;
}

}  // namespace sonorin
