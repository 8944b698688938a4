/*
 * Locates, downloads and loads the Paraformer and SenseVoice model sets under the models root.
 * Each family's entry list, chosen by precision, drives both the presence check and the decision
 * to download: without `force` a complete folder is returned untouched, and with it the repository
 * folder is deleted and fetched again. Loading takes each model from its compiled folder when one
 * exists, otherwise compiles its package into a temporary folder, and then reads "vocab.json". The
 * raw-value and parse functions map the precision enums to and from "fp16", "int8" and "fp32".
 */
#include "Sonorin/ASR/Additional/ModelSets.h"

#include <random>
#include <system_error>

#include "Platform/Core/Paths.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/ModelConfiguration.h"
#include "Sonorin/ASR/Offline/VocabularyFile.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/ModelNames.h"
#include "Sonorin/Shared/Repo.h"

namespace sonorin {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;

namespace {

// What tells the two families apart.
struct Family {
    // Used in log lines and in the "model not found" error text.
    const char* displayName;  // "Paraformer", "SenseVoice"
    const char* category;     // logger category
    // Its folderName gives the family's folder under the models root, and it is the repository
    // passed to the download.
    Repo repo;
};

// SenseVoice downloads also pass the precision string as the variant; Paraformer downloads pass
// none.
const Family kParaformer{"Paraformer", "ParaformerModels", Repo::paraformerLargeZh};
const Family kSenseVoice{"SenseVoice", "SenseVoiceModels", Repo::senseVoiceSmall};

// A compiled model counts only when it holds its compiled data, so that a folder left
// by an interrupted download is fetched again; any other entry counts when it exists.
bool entryPresent(const fs::path& path) {
    if (path.extension() == ".mlmodelc") return vocabularyfile::existsAt(path / "coremldata.bin");
    return vocabularyfile::existsAt(path);
}

// An empty entry list counts as present.
bool allPresent(const fs::path& folder, const std::vector<std::string>& entries) {
    for (const std::string& entry : entries)
        if (!entryPresent(folder / entry)) return false;
    return true;
}

fs::path download(const Family& family, const std::vector<std::string>& entries, const std::optional<std::string>& variant,
                  bool force, const DownloadUtils::ProgressHandler& progressHandler) {
    const AppLogger logger(family.category);
    const fs::path root = additionalModelsRootDirectory();
    const fs::path folder = root / std::string(folderName(family.repo));
    // Removal goes through the error_code overload, so a folder that is missing or cannot be
    // deleted does not stop the download that follows.
    if (force) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    } else if (allPresent(folder, entries)) {
        logger.info(std::string(family.displayName) + " models already present at: " + folder.string());
        return folder;
    }
    logger.info(std::string("Downloading ") + family.displayName + " models from HuggingFace...");
    // The download is given the root, while the path returned is the repository's named folder
    // inside it.
    DownloadUtils::downloadRepo(family.repo, root, variant, {}, progressHandler);
    logger.info(std::string("Successfully downloaded ") + family.displayName + " models");
    // The entries are not checked again after downloading; a model still missing shows up when it
    // is loaded.
    return folder;
}

// A unique folder for one package compilation, removed when the load is done.
class ScratchFolder {
public:
    // The name joins two random_device draws as decimal text; create_directories without an
    // error_code throws on failure, so construction fails rather than leaving a missing folder.
    ScratchFolder() {
        std::random_device random;
        path_ = fs::temp_directory_path() / ("sonorin-compile-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(path_);
    }
    // Errors are swallowed so the destructor never throws, even when the folder is already gone.
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Prefers "<name>.mlmodelc", then compiles "<name>.mlpackage"; when neither exists it throws
// processingFailed naming the family and model.
std::shared_ptr<platform::ml::Model> loadModel(const Family& family, std::string_view name, const fs::path& folder,
                                               ComputeUnits units) {
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = units;
    const fs::path compiled = folder / (std::string(name) + ".mlmodelc");
    // A plain existence check, unlike entryPresent, so a compiled folder without its data is still
    // handed to Model::load.
    if (vocabularyfile::existsAt(compiled)) return platform::ml::Model::load(compiled, configuration);
    const fs::path package = folder / (std::string(name) + ".mlpackage");
    if (vocabularyfile::existsAt(package)) {
        // Compiled anew at every load; the compiled form is not kept.
        ScratchFolder scratch;
        // The model is loaded before `scratch` goes out of scope, since its destructor deletes the
        // compiled result.
        const fs::path result = platform::ml::compileModel(package, scratch.path());
        return platform::ml::Model::load(result, configuration);
    }
    throw ASRError::processingFailed(std::string(family.displayName) + " model not found: " + std::string(name));
}

// Only std::invalid_argument from parsing becomes the processingFailed error; failures from
// readBytes and other parse exceptions pass through unchanged.
Vocabulary loadVocabulary(const fs::path& folder) {
    const std::string bytes = vocabularyfile::readBytes(folder / "vocab.json");
    std::optional<Vocabulary> vocabulary;
    try {
        vocabulary = vocabularyfile::parse(bytes, folder / "vocab.json");
    } catch (const std::invalid_argument&) {
    }
    if (!vocabulary) throw ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)");
    return *vocabulary;
}

// Order is preprocessor, encoder, CIF alphas, decoder, vocabulary; int8 swaps both the encoder and
// the decoder file, the rest stay the same.
std::vector<std::string> paraformerEntries(ParaformerPrecision precision) {
    namespace N = ModelNames::ParaformerZh;
    const bool int8 = precision == ParaformerPrecision::int8;
    return {std::string(N::preprocessorFile), std::string(int8 ? N::encoderInt8File : N::encoderFile),
            std::string(N::cifAlphasFile), std::string(int8 ? N::decoderInt8File : N::decoderFile),
            std::string(N::vocabularyFile)};
}

std::vector<std::string> senseVoiceEntries(SenseVoiceEncoderPrecision precision) {
    namespace N = ModelNames::SenseVoice;
    // Any precision other than int8 and fp32, that is fp16, takes the default encoder file.
    const std::string_view encoder = precision == SenseVoiceEncoderPrecision::int8   ? N::encoderInt8File
                                     : precision == SenseVoiceEncoderPrecision::fp32 ? N::encoderFp32File
                                                                                     : N::encoderFile;
    return {std::string(N::preprocessorFile), std::string(encoder), std::string(N::vocabularyFile)};
}

}  // namespace

// Every value other than int8 maps to "fp16".
std::string_view rawValue(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? "int8" : "fp16";
}

// Only exact, case-sensitive matches are accepted; anything else gives nullopt.
std::optional<ParaformerPrecision> paraformerPrecision(std::string_view raw) {
    if (raw == "fp16") return ParaformerPrecision::fp16;
    if (raw == "int8") return ParaformerPrecision::int8;
    return std::nullopt;
}

std::string_view rawValue(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
        case SenseVoiceEncoderPrecision::int8: return "int8";
        case SenseVoiceEncoderPrecision::fp32: return "fp32";
        // fp16 falls out to the shared return, which also serves a value outside the enumerators.
        case SenseVoiceEncoderPrecision::fp16: break;
    }
    return "fp16";
}

std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecision(std::string_view raw) {
    if (raw == "fp16") return SenseVoiceEncoderPrecision::fp16;
    if (raw == "int8") return SenseVoiceEncoderPrecision::int8;
    if (raw == "fp32") return SenseVoiceEncoderPrecision::fp32;
    return std::nullopt;
}

// A thrown exception and an empty result from applicationSupport both fall back to the temporary
// directory.
fs::path additionalModelsRootDirectory() {
    fs::path base;
    try {
        base = platform::paths::applicationSupport();
    } catch (const std::exception&) {
    }
    if (base.empty()) base = fs::temp_directory_path();
    return base / "Sonorin" / "Models";
}

// ---- Paraformer ----------------------------------------------------------------------------

fs::path ParaformerModels::download(ParaformerPrecision precision, bool force,
                                    const DownloadUtils::ProgressHandler& progressHandler) {
    return sonorin::download(kParaformer, paraformerEntries(precision), std::nullopt, force, progressHandler);
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   const DownloadUtils::ProgressHandler& progressHandler) {
    // Never forces, so a complete folder is loaded without downloading.
    return load(download(precision, false, progressHandler), precision);
}

bool ParaformerModels::modelsExist(const fs::path& at, ParaformerPrecision precision) {
    return allPresent(at, paraformerEntries(precision));
}

// Models load one after another and the first missing one throws before the vocabulary is read;
// the preprocessor runs on CPU only, the other three on CPU and Neural Engine.
ParaformerModels ParaformerModels::load(const fs::path& from, ParaformerPrecision precision) {
    namespace N = ModelNames::ParaformerZh;
    const bool int8 = precision == ParaformerPrecision::int8;
    ParaformerModels models;
    models.preprocessor = loadModel(kParaformer, N::preprocessor, from, ComputeUnits::cpuOnly);
    models.encoder = loadModel(kParaformer, int8 ? N::encoderInt8 : N::encoder, from, ComputeUnits::cpuAndNeuralEngine);
    models.cifAlphas = loadModel(kParaformer, N::cifAlphas, from, ComputeUnits::cpuAndNeuralEngine);
    models.decoder = loadModel(kParaformer, int8 ? N::decoderInt8 : N::decoder, from, ComputeUnits::cpuAndNeuralEngine);
    models.vocabulary = loadVocabulary(from);
    AppLogger(kParaformer.category)
        .info("Loaded Paraformer (encoder/decoder: " + std::string(rawValue(precision)) +
              ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

// ---- SenseVoice ----------------------------------------------------------------------------

fs::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                    const DownloadUtils::ProgressHandler& progressHandler) {
    return sonorin::download(kSenseVoice, senseVoiceEntries(precision), std::string(rawValue(precision)), force,
                             progressHandler);
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const DownloadUtils::ProgressHandler& progressHandler) {
    return load(download(precision, false, progressHandler), precision);
}

bool SenseVoiceModels::modelsExist(const fs::path& at, SenseVoiceEncoderPrecision precision) {
    return allPresent(at, senseVoiceEntries(precision));
}

SenseVoiceModels SenseVoiceModels::load(const fs::path& from, SenseVoiceEncoderPrecision precision) {
    namespace N = ModelNames::SenseVoice;
    const std::string_view encoder = precision == SenseVoiceEncoderPrecision::int8   ? N::encoderInt8
                                     : precision == SenseVoiceEncoderPrecision::fp32 ? N::encoderFp32
                                                                                     : N::encoder;
    SenseVoiceModels models;
    models.preprocessor = loadModel(kSenseVoice, N::preprocessor, from, ComputeUnits::cpuOnly);
    // Only the fp32 encoder may use every compute unit; int8 and fp16 are kept to CPU and Neural
    // Engine.
    models.encoder = loadModel(kSenseVoice, encoder, from,
                               precision == SenseVoiceEncoderPrecision::fp32 ? ComputeUnits::all
                                                                             : ComputeUnits::cpuAndNeuralEngine);
    models.vocabulary = loadVocabulary(from);
    AppLogger(kSenseVoice.category)
        .info("Loaded SenseVoice (encoder: " + std::string(rawValue(precision)) +
              ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

}  // namespace sonorin
