#pragma once
// Kokoro's files on disk (model sets, voices, Mandarin data, English front-end files) and
// the serialized store that loads one variant's stage models, vocabulary and voices.
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/ML/Model.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "Sonorin/TTS/Engines/EngineFiles.h"
#include "Sonorin/TTS/Engines/KokoroVocab.h"
#include "Sonorin/TTS/Engines/KokoroVoicePack.h"
#include "Sonorin/TTS/Frontend/KokoroAne.h"
#include "Sonorin/TTS/Frontend/MandarinG2P.h"
#include "Sonorin/TTS/Frontend/TtsTypes.h"

namespace sonorin {

struct KokoroAneComputeUnits {
    using Units = platform::ml::ComputeUnits;
    Units albert = Units::cpuAndNeuralEngine;
    Units postAlbert = Units::cpuAndNeuralEngine;
    Units alignment = Units::cpuAndNeuralEngine;
    Units prosody = Units::cpuAndNeuralEngine;
    Units noise = Units::cpuAndGPU;
    Units vocoder = Units::cpuAndNeuralEngine;
    Units tail = Units::cpuAndGPU;

    static KokoroAneComputeUnits default_() { return {}; }
    static KokoroAneComputeUnits aneTailGpu() { return {}; }
    static KokoroAneComputeUnits allAne() { return uniform(Units::cpuAndNeuralEngine); }
    static KokoroAneComputeUnits cpuAndGpu() { return uniform(Units::cpuAndGPU); }
    static KokoroAneComputeUnits cpuOnly() { return uniform(Units::cpuOnly); }
    static KokoroAneComputeUnits uniform(Units u) { return {u, u, u, u, u, u, u}; }
    static KokoroAneComputeUnits fromPreset(TtsComputeUnitPreset preset);
    Units forStage(KokoroAneStage stage) const;
    bool operator==(const KokoroAneComputeUnits&) const = default;
};

struct KokoroAneResourceDownloader {
    KokoroAneResourceDownloader() = delete;
    using ProgressHandler = DownloadUtils::ProgressHandler;

    static std::filesystem::path ensureModels(KokoroAneVariant variant,
                                              const std::optional<std::filesystem::path>& directory,
                                              const ProgressHandler& progressHandler = {});
    // The folder holding the pinyin dictionaries, fetched file by file when missing. Single
    // files report no progress: the handler is taken like the other downloads' and not called.
    static std::filesystem::path ensureMandarinG2P(const std::filesystem::path& repoDirectory,
                                                   const ProgressHandler& progressHandler = {});
    static std::optional<std::filesystem::path> ensureMandarinJiebaHmm(const std::filesystem::path& repoDirectory);
    static std::optional<std::filesystem::path> ensureMandarinG2pw(const std::filesystem::path& repoDirectory);
    static void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                                const ProgressHandler& progressHandler = {});
    static std::optional<std::filesystem::path> ensureEnglishLexicon(const std::optional<std::filesystem::path>& directory);
    static std::filesystem::path ensureVoicePack(const std::string& name, const std::filesystem::path& repoDirectory,
                                                 KokoroAneVariant variant);
    // Letters, numbers and "_" of the name: what may stand in a voice file's name.
    static std::string cleanVoiceName(const std::string& name);
    static std::filesystem::path modelsRoot(const std::optional<std::filesystem::path>& directory);
};

class KokoroAneModelStore {
public:
    using ModelPtr = std::shared_ptr<platform::ml::Model>;

    KokoroAneModelStore(std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits,
                        KokoroAneVariant variant);

    // Loads once; concurrent first calls wait for the one that runs.
    void loadIfNeeded();
    ModelPtr model(KokoroAneStage stage) const;
    KokoroAneVocab vocabulary() const;
    std::shared_ptr<const KokoroAneVoicePack> voicePack(const std::string& name);
    bool isLoaded() const;
    // The Mandarin front end, built from the Mandarin assets on first request (a copy
    // sharing the dictionary and models). Throws inputProcessingFailed on another variant,
    // modelNotLoaded before a load, and the download or read error of the dictionaries.
    MandarinG2P mandarinG2PPipeline();
    // Kept for front ends built later and set on the one already built.
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    void cleanup();
    KokoroAneVariant variant() const { return variant_; }

private:
    std::shared_ptr<const MandarinG2pwModel> loadG2pwIfAvailable(const std::filesystem::path& repoDirectory);

    AppLogger logger_{"KokoroAneModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const KokoroAneComputeUnits computeUnits_;
    const KokoroAneVariant variant_;
    mutable std::mutex mutex_;
    std::map<KokoroAneStage, ModelPtr> models_;
    std::optional<KokoroAneVocab> vocab_;
    std::map<std::string, std::shared_ptr<const KokoroAneVoicePack>> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::optional<MandarinG2P> mandarinG2P_;
    MandarinCustomLexicon mandarinCustomLexicon_;
};

}  // namespace sonorin
