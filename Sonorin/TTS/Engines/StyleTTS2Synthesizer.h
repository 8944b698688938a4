/*
 * Declares the pieces of StyleTTS2 synthesis: a synthesizer that turns token ids plus a reference
 * mel into samples using a shared model store, and a manager that builds and holds everything that
 * synthesis needs. The manager fixes its model directory and compute units at construction and
 * keeps the phonemizer, mel extractor and synthesizer together in one Parts bundle guarded by a
 * mutex. Its synthesize overloads take text, IPA, token ids with a reference audio path, or token
 * ids with a precomputed reference mel, so a caller can enter at any of these points. initialize
 * has its own mutex, separate from the one guarding the parts.
 */
#pragma once
// StyleTTS2's eight-stage synthesizer and the manager that owns the models, the
// phonemizer and the mel extractor.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/ModelConfiguration.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/TTS/Engines/StyleTTS2ModelStore.h"
#include "Sonorin/TTS/Engines/StyleTTS2Text.h"
#include "Sonorin/TTS/Engines/StyleTTS2Types.h"

namespace sonorin {

// Holds only a logger and a shared store, and its synthesize is const, which is what lets the
// manager keep it behind a shared_ptr to const.
class StyleTTS2Synthesizer {
public:
    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

    // referenceMel is a flat buffer, so referenceMelFrames supplies its time length; the vector
    // alone does not carry the shape.
    std::vector<float> synthesize(const std::vector<std::int32_t>& tokenIds, const std::vector<float>& referenceMel,
                                  int referenceMelFrames, float alpha, float beta, std::uint64_t noiseSeed) const;

    // The model's declared output names in ascending order.
    static std::vector<std::string> orderedOutputs(const platform::ml::Model& model);

private:
    AppLogger logger_{"StyleTTS2Synthesizer"};
    // Shared ownership, so the store lives as long as any holder of this pointer.
    std::shared_ptr<StyleTTS2ModelStore> store_;
};

class StyleTTS2Manager {
public:
    explicit StyleTTS2Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                              platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all);

    // Static factory returning an owned manager; cacheDirectory plays the part that directory
    // plays in the constructor.
    static std::unique_ptr<StyleTTS2Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all);

    bool isAvailable() const;
    // Runs once; a call overlapping a running one waits for it and uses its result.
    void initialize();
    std::vector<float> synthesize(const std::string& text, const std::filesystem::path& referenceAudioURL,
                                  float alpha = StyleTTS2Constants::defaultAlpha,
                                  float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    std::vector<float> synthesizeIpa(const std::string& ipa, const std::filesystem::path& referenceAudioURL,
                                     float alpha = StyleTTS2Constants::defaultAlpha,
                                     float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    std::vector<float> synthesize(const std::vector<std::int32_t>& tokenIds,
                                  const std::filesystem::path& referenceAudioURL,
                                  float alpha = StyleTTS2Constants::defaultAlpha,
                                  float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    std::vector<float> synthesize(const std::vector<std::int32_t>& tokenIds, const std::vector<float>& referenceMel,
                                  int referenceMelFrames, float alpha = StyleTTS2Constants::defaultAlpha,
                                  float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    // Returns the extractor's Mel type for the audio at url; const, so any locking must go through
    // the mutable mutex_.
    StyleTTS2MelExtractor::Mel referenceMel(const std::filesystem::path& url) const;
    void cleanup();

private:
    // The three components as const shared pointers, so a copy handed out keeps its own references
    // to them.
    struct Parts {
        std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
        std::shared_ptr<const StyleTTS2MelExtractor> melExtractor;
        std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
    };
    // Const yet able to lock, because mutex_ is declared mutable; it returns the bundle by value
    // rather than a reference into parts_.
    Parts parts() const;
    std::vector<float> synthesizeWithReference(const std::vector<std::int32_t>& tokens,
                                               const std::filesystem::path& url, float alpha, float beta,
                                               std::uint64_t noiseSeed);
    static std::vector<float> loadReferenceAudio(const std::filesystem::path& url);

    AppLogger logger_{"StyleTTS2Manager"};
    const std::optional<std::filesystem::path> directory_;
    const platform::ml::ComputeUnits computeUnits_;
    // Serializes initialize only; it is a separate lock from mutex_ and is not mutable, so const
    // members cannot take it.
    std::mutex initializeMutex_;
    mutable std::mutex mutex_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
    // Read through parts() under mutex_.
    Parts parts_;
};

}  // namespace sonorin
