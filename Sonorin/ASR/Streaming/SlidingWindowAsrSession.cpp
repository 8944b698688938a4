/*
 * Keeps one v3 int8 model set shared by per-source sliding-window managers and per-source
 * streaming engines. Creation, loading and cleanup are serialised by operationMutex_, while mutex_
 * only briefly guards the model set and the two source maps. Slow work (download, load,
 * startStreaming, cancel, reset) runs outside mutex_, so the getters never wait on it. Each new
 * manager gets its own copy of the loaded model set.
 */
#include "Sonorin/ASR/Streaming/SlidingWindowAsrSession.h"

namespace sonorin {

SlidingWindowAsrSession::SlidingWindowAsrSession(platform::Clock* clock)
    : logger_("SlidingWindowSession"), clock_(clock) {
    logger_.info("Created new SlidingWindowAsrSession");
}

bool SlidingWindowAsrSession::hasModels() const {
    std::lock_guard lock(mutex_);
    return loadedModels_.has_value();
}

void SlidingWindowAsrSession::loadModels() {
    std::lock_guard operation(operationMutex_);
    loadModelsLocked();
}

// Callers must hold operationMutex_, which makes the check-then-load atomic so two callers never
// both download. hasModels takes mutex_ itself, and download and load run without it.
void SlidingWindowAsrSession::loadModelsLocked() {
    if (hasModels()) {
        logger_.info("Models already loaded, skipping initialization");
        return;
    }
    logger_.info("Loading ASR models for session...");
    auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
    auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
    {
        std::lock_guard lock(mutex_);
        loadedModels_ = std::move(models);
    }
    logger_.info("ASR models loaded successfully");
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               const SlidingWindowAsrConfig& config) {
    std::lock_guard operation(operationMutex_);
    const std::string name(toRaw(source));
    // A second request for the same source returns the running manager, and the new config is
    // ignored.
    if (auto existing = getStream(source)) {
        logger_.warning("Stream already exists for source: " + name + ". Returning existing stream.");
        return existing;
    }
    // After cleanup() has dropped the model set, this reloads it, downloading it again if missing.
    if (!hasModels()) loadModelsLocked();
    logger_.info("Creating new stream for source: " + name);
    // Copied out under mutex_. cleanup() cannot clear the set meanwhile, because operationMutex_
    // is held.
    AsrModels models = [&] {
        std::lock_guard lock(mutex_);
        return *loadedModels_;
    }();
    // The manager is stored only after loadModels and startStreaming return. If either throws,
    // nothing is registered and the exception reaches the caller.
    auto manager = std::make_shared<SlidingWindowAsrManager>(config, clock_);
    manager->loadModels(models);
    manager->startStreaming(source);
    std::lock_guard lock(mutex_);
    streams_[source] = manager;
    return manager;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(source);
    return it == streams_.end() ? nullptr : it->second;
}

// Only drops the session's reference; the manager is not cancelled here.
void SlidingWindowAsrSession::removeStream(AudioSource source) {
    std::lock_guard lock(mutex_);
    if (streams_.erase(source)) logger_.info("Removed stream for source: " + std::string(toRaw(source)));
}

std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> SlidingWindowAsrSession::activeStreams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
    std::lock_guard operation(operationMutex_);
    const std::string name(toRaw(source));
    if (auto existing = getEngine(source)) {
        logger_.warning("Engine already exists for source: " + name + ". Returning existing engine.");
        return existing;
    }
    logger_.info("Creating " + std::string(displayName(variant)) + " engine for source: " + name);
    std::shared_ptr<StreamingAsrManager> engine = createManager(variant);
    // As with streams, an engine whose loadModels throws is never stored.
    engine->loadModels();
    std::lock_guard lock(mutex_);
    engines_[source] = engine;
    return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
    std::lock_guard lock(mutex_);
    auto it = engines_.find(source);
    return it == engines_.end() ? nullptr : it->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    std::lock_guard lock(mutex_);
    if (engines_.erase(source)) logger_.info("Removed engine for source: " + std::string(toRaw(source)));
}

void SlidingWindowAsrSession::cleanup() {
    std::lock_guard operation(operationMutex_);
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    // The maps are copied so that cancel and reset run without mutex_. operationMutex_ keeps new
    // streams or engines from appearing until the maps are cleared below.
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines;
    {
        std::lock_guard lock(mutex_);
        streams = streams_;
        engines = engines_;
    }
    for (auto& [source, stream] : streams) {
        stream->cancel();
        logger_.info("Cancelled stream for source: " + std::string(toRaw(source)));
    }
    for (auto& [source, engine] : engines) {
        // Errors are swallowed so one failing engine does not stop the rest from being reset. The
        // log line below is written either way.
        try {
            engine->reset();
        } catch (...) {
        }
        logger_.info("Reset engine for source: " + std::string(toRaw(source)));
    }
    {
        std::lock_guard lock(mutex_);
        streams_.clear();
        engines_.clear();
        // Dropping the model set makes the next createStream or loadModels load it again.
        loadedModels_.reset();
    }
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace sonorin
