#pragma once
// StyleTTS2's model files on disk and the serialized store that loads them: eight
// default models up front, bucketed BERT and sampler models on first need.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/ML/Model.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/DownloadUtils.h"

namespace sonorin {

struct StyleTTS2ResourceDownloader {
    StyleTTS2ResourceDownloader() = delete;
    using ProgressHandler = DownloadUtils::ProgressHandler;

    // base + "styletts2", downloaded when any default model is missing.
    static std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory,
                                                     const ProgressHandler& progressHandler = {});
    // The BERT and sampler folders of bucket t (64, 128 or 256) in the StyleTTS2 folder.
    static void ensureBucket(int t, const std::filesystem::path& folder);
    // "us_lexicon_cache.json" in the default cache root's "kokoro" folder, where the
    // front end reads it; returns the file's location.
    static std::filesystem::path ensureLexiconCache();
    // The English grapheme-to-phoneme files, always in the default cache root's "kokoro"
    // folder (the one the shared model loads from), whatever folder the engine uses.
    static void ensureG2PAssets(const ProgressHandler& progressHandler = {});
    // The synthesis cache root + "Models", created when missing.
    static std::filesystem::path defaultCacheRoot();
};

class StyleTTS2ModelStore {
public:
    using ModelPtr = std::shared_ptr<platform::ml::Model>;

    StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, platform::ml::ComputeUnits computeUnits);

    // Loads the eight default models once; a failed load leaves the store unloaded.
    // Concurrent first calls wait for the one that runs.
    void loadIfNeeded();
    ModelPtr textEncoder() const;
    ModelPtr bert() const;
    ModelPtr refEncoder() const;
    ModelPtr fusedDiffusionSampler() const;
    ModelPtr durationPredictor() const;
    ModelPtr fusedF0nHarSource() const;
    ModelPtr decoderPre() const;
    ModelPtr decoderUpsample() const;
    ModelPtr bertModel(int tokenCount);
    ModelPtr samplerModel(int tokenCount);
    static int resolveBucket(int tokenCount);
    std::filesystem::path repoDir() const;
    void unload();

private:
    enum Slot { textEncoderSlot, bertSlot, refEncoderSlot, samplerSlot, durationSlot, f0nSlot, decoderPreSlot, decoderUpsampleSlot };
    ModelPtr model(Slot slot) const;
    ModelPtr bucketed(int tokenCount, bool sampler);
    ModelPtr load(const std::filesystem::path& folder, const std::string& name, platform::ml::ComputeUnits units) const;
    void unloadLocked();

    AppLogger logger_{"StyleTTS2ModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const platform::ml::ComputeUnits computeUnits_;
    mutable std::mutex mutex_;
    std::array<ModelPtr, 8> models_;
    std::map<int, ModelPtr> bucketBertModels_;
    std::map<int, ModelPtr> bucketSamplerModels_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace sonorin
