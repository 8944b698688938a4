#pragma once
// The chunked diarizer: cuts a 16 kHz recording into windows, segments each window into
// up to three local speakers, embeds each and matches the embeddings against a speaker
// database that lives as long as the manager (speakers found in one call are matched
// in the next). One thread at a time per manager.
#include <optional>
#include <span>
#include <vector>

#include "Sonorin/Diarization/Online/AudioValidation.h"
#include "Sonorin/Diarization/Online/ChunkedModels.h"
#include "Sonorin/Diarization/Online/DiarizationTypes.h"
#include "Sonorin/Diarization/Online/SpeakerManager.h"

namespace sonorin {

class DiarizerManager {
public:
    static constexpr double frameStepSeconds = 0.016875;  // 270 samples at 16 kHz
    static constexpr std::size_t modelWindowSamples = 160000;

    explicit DiarizerManager(DiarizerConfig config = DiarizerConfig{});

    bool isAvailable() const { return models_.has_value(); }
    std::shared_ptr<platform::ml::Model> segmentationModel() const {
        return models_ ? models_->segmentationModel : nullptr;
    }
    const DiarizerConfig& config() const { return config_; }

    void initialize(DiarizerModels models);
    void cleanup();

    AudioValidationResult validateAudio(std::span<const float> samples) const {
        return audioValidation_.validateAudio(samples);
    }
    bool validateEmbedding(std::span<const float> embedding) const {
        return audioValidation_.validateEmbedding(embedding);
    }
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

    // One embedding of audio holding one speaker, as the model gives it.
    std::vector<float> extractSpeakerEmbedding(std::span<const float> audio);

    // Samples at any rate are first converted to 16 kHz; windows longer than the model's
    // 160000 samples are capped at that length and the step shortened to match, so that
    // every sample is seen. A window that rounds to nothing or an overlap as long as the
    // window throws processingFailed.
    DiarizationResult performCompleteDiarization(std::span<const float> samples, int sampleRate = 16000,
                                                 double atTime = 0);

    SegmentationProcessor segmentationProcessor;
    std::optional<EmbeddingExtractor> embeddingExtractor;
    SpeakerManager speakerManager;

private:
    struct WindowTimings {
        double segmentation = 0, embedding = 0, clustering = 0;
    };
    std::vector<TimedSpeakerSegment> processChunk(std::span<const float> window, double offset,
                                                  const DiarizerModels& models, std::size_t chunkSize,
                                                  std::vector<float>& buffer, WindowTimings& timings);
    std::vector<TimedSpeakerSegment> createTimedSegments(const BinarizedSegmentation& segmentation, double offset,
                                                         const std::vector<std::vector<float>>& embeddings,
                                                         const std::vector<std::string>& ids,
                                                         const std::vector<float>& activities) const;

    AppLogger logger_{"Diarizer"};
    DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    AudioValidation audioValidation_;
};

}  // namespace sonorin
