/*
 * Maps each Parakeet model version to its repository, blank id, decoder layer count, file names
 * and required model list, then downloads, loads and checks complete model sets on that basis.
 * download fetches each model file through DownloadUtils with per-file compute units and then
 * makes sure the vocabulary is present. load builds an AsrModels from the preprocessor, the
 * encoder (split sets only), the decoder, the joint, for tdtCtc110m an optional CTC head, and
 * finally the vocabulary. Caller folders are resolved through modelsDirectory to a repository
 * folder, so download and load agree on where a set lives. Failures surface as AsrModelsError with
 * a kind, a detail and, for missing files, a location.
 */
#include "Sonorin/ASR/Offline/AsrModels.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "Sonorin/ASR/Offline/ModelFolders.h"
#include "Sonorin/ASR/Offline/VocabularyFile.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"

namespace sonorin {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::ModelConfiguration;

// A value outside the enum is named "v3".
std::string_view name(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v2: return "v2";
        case AsrModelVersion::v3: return "v3";
        case AsrModelVersion::tdtCtc110m: return "tdtCtc110m";
        case AsrModelVersion::tdtJa: return "tdtJa";
    }
    return "v3";
}

// A value outside the enum maps to the v3 repository, matching name().
Repo repository(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v2: return Repo::parakeetV2;
        case AsrModelVersion::v3: return Repo::parakeetV3;
        case AsrModelVersion::tdtCtc110m: return Repo::parakeetTdtCtc110m;
        case AsrModelVersion::tdtJa: return Repo::parakeetJa;
    }
    return Repo::parakeetV3;
}

// An unlisted value takes the v3 blank id of 8192.
int blankId(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v2: return 1024;
        case AsrModelVersion::v3: return 8192;
        case AsrModelVersion::tdtCtc110m: return 1024;
        case AsrModelVersion::tdtJa: return 3072;
    }
    return 8192;
}

// Only tdtCtc110m has a single decoder layer, a 512-wide encoder and a fused front end. Every
// other version, including an unlisted value, gets 2 layers, a width of 1024 and false.
int decoderLayers(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m ? 1 : 2; }
int encoderHiddenSize(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m ? 512 : 1024; }
bool hasFusedEncoder(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m; }

// ---- error

AsrModelsError::AsrModelsError(Kind kind, std::string what, std::string detail, fs::path location)
    : std::runtime_error(std::move(what)), kind_(kind), detail_(std::move(detail)), location_(std::move(location)) {}

// The file name goes into the detail and the path into the location, so callers can report which
// file is absent.
AsrModelsError AsrModelsError::modelNotFound(std::string name, fs::path location) {
    std::string what = "ASR model '" + name + "' not found at: " + location.string();
    return AsrModelsError(Kind::modelNotFound, std::move(what), std::move(name), std::move(location));
}
// The detail keeps the bare message without the prefix; the same holds for the two factories
// below.
AsrModelsError AsrModelsError::downloadFailed(std::string message) {
    return AsrModelsError(Kind::downloadFailed, "Failed to download ASR models: " + message, message);
}
AsrModelsError AsrModelsError::loadingFailed(std::string message) {
    return AsrModelsError(Kind::loadingFailed, "Failed to load ASR models: " + message, message);
}
AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
    return AsrModelsError(Kind::modelCompilationFailed,
                          "Failed to compile ASR models: " + message +
                              ". Try deleting the models and re-downloading.",
                          message);
}

// ---- file names

namespace AsrModelFiles {

std::string_view preprocessor(AsrModelVersion) { return ModelNames::ASR::preprocessorFile; }

// tdtCtc110m has no separate encoder file. Only v3 picks its encoder file by precision; the other
// versions ignore it.
std::optional<std::string_view> encoder(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    switch (version) {
        case AsrModelVersion::v2: return ModelNames::ASR::encoderFile;
        case AsrModelVersion::v3: return encoderFileName(precision);
        case AsrModelVersion::tdtCtc110m: return std::nullopt;
        case AsrModelVersion::tdtJa: return ModelNames::TDTJa::encoderFile;
    }
    return std::nullopt;
}

std::string_view decoder(AsrModelVersion version) {
    return version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::decoderFile : ModelNames::ASR::decoderFile;
}

// The default branch covers v2 and tdtCtc110m, which share the standard joint file.
std::string_view joint(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v3: return ModelNames::ASR::jointV3File;
        case AsrModelVersion::tdtJa: return ModelNames::TDTJa::jointFile;
        default: return ModelNames::ASR::jointFile;
    }
}

std::string_view vocabulary(AsrModelVersion version) {
    return version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::vocabularyFile : ModelNames::ASR::vocabularyFile;
}

// The list of files whose presence modelsExist checks; the vocabulary is checked separately.
NameSet requiredModels(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    switch (version) {
        case AsrModelVersion::v2: return ModelNames::ASR::requiredModels();
        case AsrModelVersion::v3: return ModelNames::ASR::requiredModelsV3(precision);
        case AsrModelVersion::tdtCtc110m: return ModelNames::ASR::requiredModelsFused();
        case AsrModelVersion::tdtJa: return ModelNames::TDTJa::requiredModels();
    }
    return {};
}

}  // namespace AsrModelFiles

namespace {

const AppLogger& logger() {
    static const AppLogger instance("AsrModels");
    return instance;
}

// Where a set given as `directory` lives: its parent joined with the repository folder.
using modelfolders::modelsDirectory;
// For example, two sets given in sibling folders resolve to the same models directory and differ
// only by repository folder.
fs::path repositoryFolder(const fs::path& directory, AsrModelVersion version) {
    return modelsDirectory(directory) / std::string(folderName(repository(version)));
}

// Only v3 downloads a variant, named by the raw precision string; every other version uses none.
std::optional<std::string> variantOf(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    if (version != AsrModelVersion::v3) return std::nullopt;
    return std::string(toRaw(precision));
}

struct ModelSpec {
    std::string fileName;
    ComputeUnits computeUnits;
};

// Fetches the vocabulary when the model files are there but it is not: the hub
// download of a model set runs only for missing model files.
void ensureVocabulary(AsrModelVersion version, ParakeetEncoderPrecision precision, const fs::path& modelsDir,
                      const AsrModels::ProgressHandler& progressHandler) {
    const std::string file(AsrModelFiles::vocabulary(version));
    const Repo repo = repository(version);
    const fs::path path = modelsDir / std::string(folderName(repo)) / file;
    // The file sits in the repository folder under modelsDir, the same place loadVocabulary reads
    // from.
    if (vocabularyfile::existsAt(path)) return;
    // In enforced offline mode a missing vocabulary becomes an OfflineError instead of a download.
    if (DownloadUtils::enforceOffline())
        throw DownloadUtils::OfflineError::modelMissing(std::string(folderName(repo)), {file});
    logger().info("Vocabulary missing at " + path.string() + "; downloading it");
    DownloadUtils::downloadRepo(repo, modelsDir, variantOf(version, precision), {file}, progressHandler);
}

Vocabulary loadVocabulary(const fs::path& directory, AsrModelVersion version) {
    const std::string file(AsrModelFiles::vocabulary(version));
    const fs::path path = repositoryFolder(directory, version) / file;
    // A missing file is logged and then thrown as modelNotFound carrying the file name and path.
    if (!vocabularyfile::existsAt(path)) {
        logger().warning("Vocabulary file not found at " + path.string() +
                         ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(file, path);
    }
    std::optional<Vocabulary> vocabulary;
    try {
        vocabulary = vocabularyfile::parse(vocabularyfile::readBytes(path));
    } catch (const std::exception& e) {
        logger().error("Failed to load or parse vocabulary file at " + path.string() + ": " + describe(e));
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
    // A parse that returns nothing (an unexpected format) is distinguished from one that throws.
    if (!vocabulary) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary->size()) + " tokens from " + path.string());
    return std::move(*vocabulary);
}

}  // namespace

// Every version except tdtCtc110m runs a separate encoder after the preprocessor.
bool AsrModels::usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }

fs::path AsrModels::download(const std::optional<fs::path>& to, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision, const ProgressHandler& progressHandler) {
    const Repo repo = repository(version);
    const fs::path target = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory(repo);
    logger().info("Downloading ASR models to: " + target.string());
    const fs::path modelsDir = modelsDirectory(target);
    // With force set, the whole repository folder is deleted so that every file is fetched again.
    // Without it, a complete set (all required files plus the vocabulary) returns at once.
    if (force) {
        // The files live in the repository folder, whatever the caller's folder is named.
        const fs::path repoFolder = repositoryFolder(target, version);
        if (vocabularyfile::existsAt(repoFolder)) fs::remove_all(repoFolder);
    } else if (modelsExist(target, version, encoderPrecision)) {
        logger().info("ASR models already present at: " + target.string());
        return target;
    }

    const std::string preprocessorFile(AsrModelFiles::preprocessor(version));
    std::vector<ModelSpec> specs;
    // During download the fused preprocessor uses the Neural Engine, while a split set's
    // preprocessor stays on the CPU. Decoder and joint always use cpuAndNeuralEngine here,
    // whatever configuration load uses later.
    if (version == AsrModelVersion::tdtCtc110m) {
        specs.push_back({preprocessorFile, ComputeUnits::cpuAndNeuralEngine});
    } else {
        specs.push_back({preprocessorFile, ComputeUnits::cpuOnly});
        // encoder() has a value for every version other than tdtCtc110m, which is the only case
        // handled in the other branch.
        specs.push_back({std::string(*AsrModelFiles::encoder(version, encoderPrecision)), ComputeUnits::cpuAndNeuralEngine});
    }
    specs.push_back({std::string(AsrModelFiles::decoder(version)), ComputeUnits::cpuAndNeuralEngine});
    specs.push_back({std::string(AsrModelFiles::joint(version)), ComputeUnits::cpuAndNeuralEngine});

    const auto variant = variantOf(version, encoderPrecision);
    // Each file is fetched in its own call so that its compute units apply to it.
    for (const ModelSpec& spec : specs)
        DownloadUtils::loadModels(repo, {spec.fileName}, modelsDir, spec.computeUnits, variant, progressHandler);
    // The vocabulary is checked last, because the per-file calls above only fetch model files.
    ensureVocabulary(version, encoderPrecision, modelsDir, progressHandler);
    logger().info("Successfully downloaded ASR models");
    return target;
}

AsrModels AsrModels::load(const fs::path& from, const std::optional<ModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          std::optional<ComputeUnits> encoderComputeUnits, const ProgressHandler& progressHandler) {
    logger().info("Loading ASR models from: " + from.string());
    // Without a configuration, defaultConfiguration is used: the Neural Engine with low-precision
    // GPU accumulation.
    const ModelConfiguration config = configuration ? *configuration : defaultConfiguration();
    const fs::path modelsDir = modelsDirectory(from);
    const Repo repo = repository(version);
    const auto variant = variantOf(version, encoderPrecision);

    std::vector<ModelSpec> frontEnd;
    const std::string preprocessorFile(AsrModelFiles::preprocessor(version));
    const auto encoderFile = AsrModelFiles::encoder(version, encoderPrecision);
    if (version == AsrModelVersion::tdtCtc110m) {
        frontEnd.push_back({preprocessorFile, config.computeUnits});
    } else {
        frontEnd.push_back({preprocessorFile, ComputeUnits::cpuOnly});
        // The encoder alone may run on other compute units than the rest of the set; otherwise it
        // follows the configuration.
        frontEnd.push_back({std::string(*encoderFile), encoderComputeUnits.value_or(config.computeUnits)});
    }
    std::map<std::string, ModelPtr> kept;
    for (const ModelSpec& spec : frontEnd) {
        auto loaded = DownloadUtils::loadModels(repo, {spec.fileName}, modelsDir, spec.computeUnits, variant,
                                                progressHandler);
        // A file that is absent from the result or null is not kept. The lookups below then yield
        // null and throw loadingFailed.
        if (auto it = loaded.find(spec.fileName); it != loaded.end() && it->second) {
            kept[spec.fileName] = it->second;
            logger().info("Loaded " + spec.fileName + " with compute units: " +
                          std::string(platform::ml::name(spec.computeUnits)));
        }
    }
    AsrModels models;
    models.version = version;
    models.configuration = config;
    // operator[] inserts a null entry for a file that failed to load, so the check that follows
    // catches it.
    models.preprocessor = kept[preprocessorFile];
    if (!models.preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    // The encoder is required only for versions that name an encoder file; tdtCtc110m skips this
    // step.
    if (encoderFile) {
        models.encoder = kept[std::string(*encoderFile)];
        if (!models.encoder) throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
    }

    const std::string decoderFile(AsrModelFiles::decoder(version));
    auto decoders = DownloadUtils::loadModels(repo, {decoderFile}, modelsDir, config.computeUnits, variant, progressHandler);
    // As with the front end, an absent key yields null and fails the load.
    models.decoder = decoders[decoderFile];
    if (!models.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");

    const std::string jointFile(AsrModelFiles::joint(version));
    auto joints = DownloadUtils::loadModels(repo, {jointFile}, modelsDir, config.computeUnits, variant, progressHandler);
    models.joint = joints[jointFile];
    if (!models.joint)
        throw AsrModelsError::loadingFailed(
            "Failed to load joint model " + jointFile +
            (version == AsrModelVersion::v3 ? " (required for v3; delete the models directory to force a fresh download)"
                                            : ""));
    logger().info("Loaded " + jointFile);

    // The CTC head is optional. It is tried first from a local folder and then from its own hub
    // repository, and any failure leaves ctcHead null without failing the load.
    if (version == AsrModelVersion::tdtCtc110m) {
        // This path uses a fixed folder name rather than repositoryFolder.
        const fs::path local = modelsDir / "parakeet-tdt-ctc-110m" / std::string(ModelNames::ASR::ctcHeadFile);
        if (vocabularyfile::existsAt(local)) {
            try {
                ModelConfiguration headConfiguration;
                headConfiguration.computeUnits = config.computeUnits;
                models.ctcHead = platform::ml::Model::load(local, headConfiguration);
            } catch (const std::exception&) {
                models.ctcHead = nullptr;
            }
            if (models.ctcHead) {
                logger().info("[Beta] Loaded CTC head model from local directory");
            } else {
                logger().warning("CTC head model found but failed to load: " + local.string());
            }
        }
        if (!models.ctcHead) {
            try {
                const std::string head(ModelNames::ASR::ctcHeadFile);
                auto heads = DownloadUtils::loadModels(Repo::parakeetCtc110m, {head}, modelsDir, config.computeUnits,
                                                       std::nullopt, progressHandler);
                if (auto it = heads.find(head); it != heads.end() && it->second) {
                    models.ctcHead = it->second;
                    logger().info("[Beta] Loaded CTC head model from HF repo");
                }
            } catch (const std::exception& e) {
                logger().warning("CTC head model not available: " + describe(e));
            }
        }
    }

    // In enforced offline mode no fetch is tried, so an absent vocabulary surfaces from
    // loadVocabulary as modelNotFound.
    if (!DownloadUtils::enforceOffline()) ensureVocabulary(version, encoderPrecision, modelsDir, progressHandler);
    // The vocabulary is resolved from `from` through repositoryFolder, which is the same
    // repository folder the models were loaded from.
    models.vocabulary = loadVocabulary(from, version);
    logger().info("Successfully loaded all ASR models with optimized compute units");
    return models;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& to, const std::optional<ModelConfiguration>& configuration,
                                     AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                     std::optional<ComputeUnits> encoderComputeUnits,
                                     const ProgressHandler& progressHandler) {
    // Without force, download returns at once when the set is already complete, so only missing
    // sets are fetched.
    const fs::path folder = download(to, false, version, encoderPrecision, progressHandler);
    return load(folder, configuration, version, encoderPrecision, encoderComputeUnits, progressHandler);
}

AsrModels AsrModels::loadFromCache(const std::optional<ModelConfiguration>& configuration, AsrModelVersion version,
                                   std::optional<ComputeUnits> encoderComputeUnits,
                                   const ProgressHandler& progressHandler) {
    // The set is always loaded with int8 encoder precision from the version's default directory.
    return load(defaultCacheDirectory(version), configuration, version, ParakeetEncoderPrecision::int8,
                encoderComputeUnits, progressHandler);
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& from,
                                          const std::optional<ModelConfiguration>& configuration,
                                          std::optional<ComputeUnits> encoderComputeUnits,
                                          const ProgressHandler& progressHandler) {
    // This is load for a v3 int8 set, from `from` or the default v3 directory.
    const fs::path folder = from ? *from : MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV3);
    return load(folder, configuration, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, encoderComputeUnits,
                progressHandler);
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repository(version));
}

// The set exists only when every required model file and the vocabulary are present in the
// repository folder.
bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision) {
    const fs::path folder = repositoryFolder(directory, version);
    for (const std::string& name : AsrModelFiles::requiredModels(version, encoderPrecision))
        if (!vocabularyfile::existsAt(folder / name)) return false;
    return vocabularyfile::existsAt(folder / std::string(AsrModelFiles::vocabulary(version)));
}

// The version is inferred from a case-insensitive substring of the path. Keys are tried in order
// and the first hit wins; with no hit the version is v3, and the precision is always int8. For
// example, ".../Parakeet-TDT-CTC-110m/..." selects tdtCtc110m.
bool AsrModels::modelsExist(const fs::path& directory) {
    std::string path = directory.string();
    std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
    auto withoutCoreml = [](std::string_view repoName) {
        std::string s(repoName);
        // 7 is the length of "-coreml", and every occurrence is removed so that folder names
        // without that suffix still match.
        for (std::size_t at; (at = s.find("-coreml")) != std::string::npos;) s.erase(at, 7);
        return s;
    };
    const std::pair<AsrModelVersion, std::string> keys[] = {
        {AsrModelVersion::tdtCtc110m, "parakeet-tdt-ctc-110m"},
        {AsrModelVersion::v2, withoutCoreml(name(Repo::parakeetV2))},
        {AsrModelVersion::v3, withoutCoreml(name(Repo::parakeetV3))},
        {AsrModelVersion::tdtJa, "parakeet-ja"},
    };
    AsrModelVersion version = AsrModelVersion::v3;
    for (const auto& [candidate, key] : keys) {
        std::string lowered = key;
        std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
        if (path.find(lowered) != std::string::npos) {
            version = candidate;
            break;
        }
    }
    return modelsExist(directory, version, ParakeetEncoderPrecision::int8);
}

// A set is valid when its files exist in the default directory and each model loads on the CPU.
// The loaded models are discarded right away.
bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
    const fs::path directory = MLModelConfigurationUtils::defaultModelsDirectory(repository(version));
    const fs::path folder = repositoryFolder(directory, version);
    if (!modelsExist(directory, version, encoderPrecision)) {
        logger().info("Model validation failed: model files not found");
        return false;
    }
    ModelConfiguration configuration;
    configuration.computeUnits = ComputeUnits::cpuOnly;
    std::vector<std::pair<std::string, std::string>> checks{{"Preprocessor", std::string(AsrModelFiles::preprocessor(version))}};
    if (auto encoder = AsrModelFiles::encoder(version, encoderPrecision)) checks.emplace_back("Encoder", std::string(*encoder));
    checks.emplace_back("Decoder", std::string(AsrModelFiles::decoder(version)));
    checks.emplace_back("Joint", std::string(AsrModelFiles::joint(version)));
    // The first model that throws is logged with its label, and the check stops with false.
    for (const auto& [label, file] : checks) {
        try {
            platform::ml::Model::load(folder / file, configuration);
        } catch (const std::exception& e) {
            logger().error("Model validation failed: " + label + " - " + describe(e));
            return false;
        }
    }
    return true;
}

ModelConfiguration AsrModels::defaultConfiguration() {
    ModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = ComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

ModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
    ModelConfiguration configuration;
    // Any value of CI, even an empty one, forces CPU-only execution.
    configuration.computeUnits = std::getenv("CI") ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
    return configuration;
}

// Default-constructed prediction options; nothing is tuned.
platform::ml::PredictionOptions AsrModels::optimizedPredictionOptions() { return {}; }

// This is the same list AsrModelFiles::requiredModels returns for v2, whatever version is in use.
const NameSet& AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

}  // namespace sonorin
