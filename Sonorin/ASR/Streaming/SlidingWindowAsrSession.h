#pragma once
// Several live sources transcribed at once over one loaded offline model set: per audio
// source at most one sliding-window stream and, independently, at most one streaming
// engine. Creations and loading run one at a time (a creation for a source that another
// creation is making waits and then gets that one); the lookups take only a short lock.
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Sonorin/ASR/Offline/AsrModels.h"
#include "Sonorin/ASR/Streaming/SlidingWindowAsrManager.h"
#include "Sonorin/ASR/Streaming/StreamingModelVariant.h"
#include "Sonorin/Shared/AppLogger.h"

namespace sonorin {

class SlidingWindowAsrSession {
public:
    // `clock` (the system clock when null) is handed to the streams.
    explicit SlidingWindowAsrSession(platform::Clock* clock = nullptr);

    // Downloads (when missing) and loads the v3 int8 set once.
    void loadModels();
    std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config);
    std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
    void removeStream(AudioSource source);
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;

    std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
    std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
    void removeEngine(AudioSource source);

    // Cancels every stream, resets every engine, forgets them and the model set.
    void cleanup();
    bool hasModels() const;

private:
    void loadModelsLocked();

    AppLogger logger_;
    platform::Clock* clock_;
    std::mutex operationMutex_;
    mutable std::mutex mutex_;
    std::optional<AsrModels> loadedModels_;
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
};

}  // namespace sonorin
