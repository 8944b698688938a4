/*
 * Downloads, checks and loads a Parakeet model set whose file names come from a descriptor. Every
 * path resolves to the repository folder: the parent of the given folder joined with the
 * repository's folder name. download fetches the preprocessor, decoder, chosen encoder and
 * optional joint through DownloadUtils::loadModels, then the vocabulary. load loads the same
 * models with the caller's configuration, fetches a missing vocabulary unless offline mode is
 * enforced, parses it and fills a ParakeetLanguageModelSet. modelsExist is the presence test that
 * lets download return early.
 */
#include "Sonorin/ASR/Offline/ParakeetLanguageModels.h"

#include <stdexcept>
#include <vector>

#include "Sonorin/ASR/Offline/AsrModels.h"
#include "Sonorin/ASR/Offline/ModelFolders.h"
#include "Sonorin/ASR/Offline/VocabularyFile.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"

namespace sonorin::ParakeetLanguageModelOperations {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::ModelConfiguration;

namespace {

AppLogger languageModelLogger(const ParakeetLanguageModelDescriptor& d) { return AppLogger(d.loggerCategory); }

using modelfolders::modelsDirectory;
// For example, a given folder /cache/models/set, with or without a trailing separator, resolves to
// /cache/models joined with folderName(d.repository).
fs::path languageModelRepositoryFolder(const ParakeetLanguageModelDescriptor& d, const fs::path& directory) {
    return modelsDirectory(directory) / std::string(folderName(d.repository));
}

// The fp32 name is used only for a set with encoder variants when int8 is not wanted, and falls
// back to encoderModelName when the set names no fp32 encoder.
std::string chosenEncoder(const ParakeetLanguageModelDescriptor& d, bool useInt8Encoder) {
    if (d.hasEncoderVariants && !useInt8Encoder) return d.fp32EncoderModelName.value_or(d.encoderModelName);
    return d.encoderModelName;
}

std::string encoderLabel(const ParakeetLanguageModelDescriptor& d, bool useInt8Encoder) {
    if (!d.hasEncoderVariants) return "default";
    return useInt8Encoder ? "int8" : "fp32";
}

Vocabulary loadLanguageModelVocabulary(const ParakeetLanguageModelDescriptor& d, const fs::path& directory) {
    const fs::path path = languageModelRepositoryFolder(d, directory) / d.vocabularyFileName;
    // The error names vocab.json whatever vocabularyFileName is.
    if (!vocabularyfile::existsAt(path)) throw AsrModelsError::modelNotFound("vocab.json", path);
    const std::string bytes = vocabularyfile::readBytes(path);
    std::optional<Vocabulary> vocabulary;
    try {
        vocabulary = vocabularyfile::parse(bytes, path);
    } catch (const std::invalid_argument&) {
        vocabulary.reset();
    }
    if (!vocabulary) throw AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
    languageModelLogger(d).info("Loaded " + d.modelSetName + " vocabulary with " + std::to_string(vocabulary->size()) +
                   " tokens from " + path.string());
    return std::move(*vocabulary);
}

// Fetches the vocabulary when the model files are there but it is not.
void ensureLanguageModelVocabulary(const ParakeetLanguageModelDescriptor& d, const fs::path& modelsDir,
                      const ProgressHandler& progressHandler) {
    const fs::path path = modelsDir / std::string(folderName(d.repository)) / d.vocabularyFileName;
    if (vocabularyfile::existsAt(path)) return;
    // With offline mode enforced, a missing vocabulary is reported as a missing model file instead
    // of being fetched.
    if (DownloadUtils::enforceOffline())
        throw DownloadUtils::OfflineError::modelMissing(std::string(folderName(d.repository)), {d.vocabularyFileName});
    languageModelLogger(d).info("Vocabulary missing at " + path.string() + "; downloading it");
    DownloadUtils::downloadRepo(d.repository, modelsDir, std::nullopt, {d.vocabularyFileName}, progressHandler);
}

}  // namespace

fs::path download(const ParakeetLanguageModelDescriptor& d, const std::optional<fs::path>& to, bool useInt8Encoder,
                  bool downloadBothEncoders, bool force, const ProgressHandler& progressHandler) {
    const fs::path target = to ? *to : defaultCacheDirectory(d);
    languageModelLogger(d).info("Preparing " + d.modelSetName + " models at: " + target.string());
    const fs::path modelsDir = modelsDirectory(target);
    // force deletes the whole repository folder and skips the presence test, so every listed file
    // is fetched again.
    if (force) {
        const fs::path repoFolder = languageModelRepositoryFolder(d, target);
        if (vocabularyfile::existsAt(repoFolder)) fs::remove_all(repoFolder);
    } else if (modelsExist(d, target)) {
        languageModelLogger(d).info(d.modelSetName + " models already present at: " + target.string());
        return target;
    }
    std::vector<std::string> names{d.preprocessorModelName, d.decoderModelName, chosenEncoder(d, useInt8Encoder)};
    if (d.hasEncoderVariants && downloadBothEncoders && d.fp32EncoderModelName)
        names.push_back(useInt8Encoder ? *d.fp32EncoderModelName : d.encoderModelName);
    if (d.jointModelName) names.push_back(*d.jointModelName);
    // Download always loads with cpuAndNeuralEngine, whatever configuration load will later use.
    DownloadUtils::loadModels(d.repository, names, modelsDir, ComputeUnits::cpuAndNeuralEngine, std::nullopt,
                              progressHandler);
    ensureLanguageModelVocabulary(d, modelsDir, progressHandler);
    languageModelLogger(d).info("Successfully downloaded " + d.modelSetName + " models");
    return target;
}

ParakeetLanguageModelSet load(const ParakeetLanguageModelDescriptor& d, const fs::path& from, bool useInt8Encoder,
                              const std::optional<ModelConfiguration>& configuration,
                              const ProgressHandler& progressHandler) {
    languageModelLogger(d).info("Loading " + d.modelSetName + " models from: " + from.string());
    const ModelConfiguration config = configuration ? *configuration : defaultConfiguration();
    const fs::path modelsDir = modelsDirectory(from);
    const std::string encoder = chosenEncoder(d, useInt8Encoder);
    std::vector<std::string> names{d.preprocessorModelName, encoder, d.decoderModelName};
    if (d.jointModelName) names.push_back(*d.jointModelName);
    // The models come back keyed by file name and are read out below by the same names; any of the
    // three core models being null fails the whole load.
    auto models = DownloadUtils::loadModels(d.repository, names, modelsDir, config.computeUnits, std::nullopt,
                                            progressHandler);
    ParakeetLanguageModelSet set;
    set.preprocessor = models[d.preprocessorModelName];
    set.encoder = models[encoder];
    set.decoder = models[d.decoderModelName];
    if (!set.preprocessor || !set.encoder || !set.decoder)
        throw AsrModelsError::loadingFailed("Failed to load " + d.modelSetName +
                                            " models (preprocessor, encoder, or decoder missing)");
    if (d.jointModelName) {
        set.joint = models[*d.jointModelName];
        if (!set.joint) throw AsrModelsError::loadingFailed("Failed to load " + d.modelSetName + " joint model");
    }
    languageModelLogger(d).info("Loaded preprocessor, encoder (" + encoderLabel(d, useInt8Encoder) + "), decoder" +
                   (set.joint ? ", and joint" : ""));
    // Offline, a vocabulary that is missing surfaces from loadLanguageModelVocabulary as
    // modelNotFound.
    if (!DownloadUtils::enforceOffline()) ensureLanguageModelVocabulary(d, modelsDir, progressHandler);
    // Passing from resolves to the same repository folder as modelsDir plus the repository's
    // folder name.
    set.vocabulary = loadLanguageModelVocabulary(d, from);
    languageModelLogger(d).info("Successfully loaded " + d.modelSetName + " models with " + std::to_string(set.vocabulary.size()) +
                   " tokens");
    set.configuration = config;
    set.blankId = d.blankTokenId;
    return set;
}

bool modelsExist(const ParakeetLanguageModelDescriptor& d, const fs::path& directory) {
    const fs::path folder = languageModelRepositoryFolder(d, directory);
    std::vector<std::string> names{d.preprocessorModelName, d.decoderModelName};
    // A set with variants counts as present with either encoder file; otherwise encoderModelName
    // is required like the other models.
    if (d.hasEncoderVariants && d.fp32EncoderModelName) {
        if (!vocabularyfile::existsAt(folder / d.encoderModelName) &&
            !vocabularyfile::existsAt(folder / *d.fp32EncoderModelName))
            return false;
    } else {
        names.push_back(d.encoderModelName);
    }
    if (d.jointModelName) names.push_back(*d.jointModelName);
    for (const auto& name : names)
        if (!vocabularyfile::existsAt(folder / name)) return false;
    // The vocabulary is required as well, so a folder holding only the models makes download go on
    // to its fetch step.
    return vocabularyfile::existsAt(folder / d.vocabularyFileName);
}

fs::path defaultCacheDirectory(const ParakeetLanguageModelDescriptor& d) {
    return MLModelConfigurationUtils::defaultModelsDirectory(d.repository);
}

ModelConfiguration defaultConfiguration() { return AsrModels::defaultConfiguration(); }

}  // namespace sonorin::ParakeetLanguageModelOperations
