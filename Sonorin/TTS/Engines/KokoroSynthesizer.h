/*
 * Declares the stage-by-stage synthesis entry point, the timing and result records it fills, and
 * the manager that wraps it with voice choice, text frontends and WAV output. The synthesizer is a
 * static-only struct that works on a store passed in by the caller. The manager owns or shares
 * that store and keeps its changeable settings behind one mutex.
 */
#pragma once
// Kokoro's seven-stage chain and the manager that drives it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "Sonorin/TTS/Engines/KokoroModelStore.h"
#include "Sonorin/TTS/Frontend/LexiconAssetCache.h"

namespace sonorin {

// Milliseconds spent in each stage's prediction, as measured around the model call in
// kokoroPredict.
struct KokoroAneStageTimings {
    double albert = 0;
    double postAlbert = 0;
    double alignment = 0;
    double prosody = 0;
    double noise = 0;
    double vocoder = 0;
    double tail = 0;
    // Sums only the model calls; the array conversions between stages are not counted.
    double totalMs() const { return albert + postAlbert + alignment + prosody + noise + vocoder + tail; }
    bool operator==(const KokoroAneStageTimings&) const = default;
};

struct KokoroAneSynthesisResult {
    std::vector<float> samples;
    int sampleRate = KokoroAneConstants::sampleRate;
    // Token count fed to the first stage, including the start and end markers.
    int encoderTokens = 0;
    // Sum of the rounded durations after each was raised to at least one frame.
    int acousticFrames = 0;
    KokoroAneStageTimings timings;
    // Sample count over rate; for example, 36000 samples at a rate of 24000 give 1.5 seconds.
    double durationSeconds() const {
        return static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
    }
};

// Holds only a static function; construction is deleted.
struct KokoroAneSynthesizer {
    KokoroAneSynthesizer() = delete;
    // Throws CancellationError when `stop` is requested before a prediction or while one runs.
    static KokoroAneSynthesisResult synthesize(const std::vector<std::int32_t>& inputIds,
                                               const std::vector<float>& styleS, const std::vector<float>& styleTimbre,
                                               float speed, KokoroAneModelStore& store, std::stop_token stop = {});
};

class KokoroAneManager {
public:
    // Passing modelStore makes directory and computeUnits unused; the variant still picks the
    // frontend and the default voice.
    KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoice = std::nullopt,
                     std::optional<std::filesystem::path> directory = std::nullopt,
                     KokoroAneComputeUnits computeUnits = KokoroAneComputeUnits::default_(),
                     std::shared_ptr<KokoroAneModelStore> modelStore = nullptr);

    std::string defaultVoice() const;
    // The cached English phonemizer: none before the first English text, after a change of
    // the custom words and after a clean-up, and while the lexicon is unavailable.
    std::shared_ptr<const KokoroAneEnglishPhonemizer> englishPhonemizer() const;
    std::unordered_map<std::string, std::string> englishCustomLexicon() const;

    // Loads models, English assets and any listed voices up front; the synthesize calls also load
    // on demand.
    void initialize(const std::vector<std::string>& preloadVoices = {});
    bool isAvailable() const;
    void setDefaultVoice(std::string voice);
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    void setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon);
    void cleanup();

    std::vector<std::uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                         float speed = KokoroAneConstants::defaultSpeed, std::stop_token stop = {});
    KokoroAneSynthesisResult synthesizeDetailed(const std::string& text,
                                                const std::optional<std::string>& voice = std::nullopt,
                                                float speed = KokoroAneConstants::defaultSpeed,
                                                std::stop_token stop = {});
    std::string phonemes(const std::string& text);
    std::vector<std::uint8_t> synthesizeFromPhonemes(const std::string& phonemes,
                                                     const std::optional<std::string>& voice = std::nullopt,
                                                     float speed = KokoroAneConstants::defaultSpeed,
                                                     std::stop_token stop = {});
    KokoroAneSynthesisResult synthesizeFromPhonemesDetailed(const std::string& phonemes,
                                                            const std::optional<std::string>& voice = std::nullopt,
                                                            float speed = KokoroAneConstants::defaultSpeed,
                                                            std::stop_token stop = {});

private:
    // Built on first English use and cached only when the full lexicons loaded.
    std::shared_ptr<const KokoroAneEnglishPhonemizer> ensureEnglishPhonemizer();
    KokoroAneSynthesisResult runChain(const std::string& phonemes, const std::optional<std::string>& voice, float speed,
                                      std::stop_token stop);
    // Wraps conversion failures as audioConversionFailed.
    std::vector<std::uint8_t> wavData(const KokoroAneSynthesisResult& result) const;

    AppLogger logger_{"KokoroAneManager"};
    // Fixed at construction and shared with any other holder of the same store.
    const std::shared_ptr<KokoroAneModelStore> store_;
    const KokoroAneVariant variant_;
    // Guards defaultVoice_, englishPhonemizer_ and englishCustomLexicon_; store_ and
    // englishLexiconCache_ are used without it.
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    std::shared_ptr<const KokoroAneEnglishPhonemizer> englishPhonemizer_;
    std::unordered_map<std::string, std::string> englishCustomLexicon_;
    // Loaded from the lexicon folder and the vocabulary's symbols; read outside the mutex when a
    // phonemizer is built.
    LexiconAssetCache englishLexiconCache_;
};

}  // namespace sonorin
