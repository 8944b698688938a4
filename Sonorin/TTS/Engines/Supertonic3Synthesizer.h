#pragma once
// One chunk of text to Supertonic-3 audio, and the manager that chunks whole texts and
// joins the pieces with silence.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/ModelConfiguration.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/TTS/Engines/Supertonic3ModelStore.h"
#include "Sonorin/TTS/Engines/Supertonic3Text.h"

namespace sonorin {

struct Supertonic3Audio {
    std::vector<float> samples;
    float duration = 0;
};

class Supertonic3Synthesizer {
public:
    // `noise` replaces the system-random starting noise (tests give a fixed source).
    Supertonic3Synthesizer(AppLogger logger, std::shared_ptr<Supertonic3ModelStore> store,
                           std::shared_ptr<const Supertonic3UnicodeProcessor> processor,
                           Supertonic3LatentSampler::NormalSource noise = {});

    // Runs the duration predictor, the text encoder, `totalSteps` vector-estimator steps
    // and the vocoder; the audio is cut to the predicted duration.
    Supertonic3Audio infer(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                           int totalSteps, float speed) const;

private:
    AppLogger logger_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    std::shared_ptr<const Supertonic3UnicodeProcessor> processor_;
    Supertonic3LatentSampler::NormalSource noise_;
};

class Supertonic3Manager {
public:
    Supertonic3Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                       platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
                       Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::default_());

    static std::unique_ptr<Supertonic3Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
        Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::default_());

    bool isAvailable() const;
    // Loads once; a call that overlaps a running first load waits for it and uses its result.
    void initialize();
    Supertonic3Audio synthesize(const std::string& text, const std::string& language,
                                const Supertonic3VoiceStyle& style,
                                int totalSteps = Supertonic3Constants::defaultTotalSteps,
                                float speed = Supertonic3Constants::defaultSpeed,
                                float silenceDuration = Supertonic3Constants::defaultSilenceDuration);
    void cleanup();

    // Replaces the starting noise of the synthesizer the next initialize() builds (tests).
    void setNoiseSource(Supertonic3LatentSampler::NormalSource noise);

private:
    AppLogger logger_{"Supertonic3Manager"};
    const std::optional<std::filesystem::path> directory_;
    const platform::ml::ComputeUnits computeUnits_;
    const Supertonic3VectorEstimator vectorEstimatorOption_;
    std::mutex initializeMutex_;
    mutable std::mutex mutex_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer_;
    Supertonic3LatentSampler::NormalSource noise_;
};

}  // namespace sonorin
