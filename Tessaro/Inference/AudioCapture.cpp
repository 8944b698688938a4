// The live half of the audio processor: capture streams, 16 kHz mono blocks with their
// energy entries, suppression, pause, resume and the device list.
#include <algorithm>
#include <cmath>
#include <limits>

#include "Keelward/Hub/Logging.h"
#include "Platform/Audio/Resampler.h"
#include "Tessaro/Inference/AudioProcessing.h"
#include "Tessaro/Transcription/WhisperError.h"

namespace tessaro {

using keelward::Logging;

// Null until finish has been given a non-null error.
std::exception_ptr AudioStream::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

// A null error keeps any earlier one, so a later plain finish does not erase a failure. The
// channel is closed outside the lock.
void AudioStream::finish(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        if (error) error_ = error;
    }
    channel_.close();
}

void AudioStream::setTermination(std::function<void()> termination) {
    std::lock_guard lock(mutex_);
    termination_ = std::move(termination);
}

// Runs at most once because of terminated_. The termination is moved out under the lock and called
// after release, so it can take the processor's locks without holding this stream's mutex. Readers
// see the channel closed before recording stops.
void AudioStream::cancel() {
    std::function<void()> termination;
    {
        std::lock_guard lock(mutex_);
        if (terminated_) return;
        terminated_ = true;
        termination = std::move(termination_);
    }
    channel_.close();
    if (termination) termination();
}

// The resampler is present only when the device rate is not 16 kHz. The tap holds a raw pointer to
// this struct, so the tap must be removed before the struct is destroyed.
struct AudioProcessor::Engine {
    std::unique_ptr<platform::CaptureStream> stream;
    platform::AudioFormat format;
    std::unique_ptr<platform::StreamingResampler> resampler;
};

// The lifeline is shared with stream terminations through weak pointers. The destructor clears it,
// so a late cancel never reaches a destroyed processor.
AudioProcessor::AudioProcessor(platform::CaptureSystem* captureSystem)
    : captureSystem_(captureSystem), lifeline_(std::make_shared<Lifeline>(this)) {}

AudioProcessor::~AudioProcessor() {
    {
        // Waits for a handler that is using the processor.
        std::lock_guard lock(lifeline_->mutex);
        // Once this is null, any termination that runs later returns without touching the
        // processor. One that is already running holds this mutex, so the assignment waits for it.
        lifeline_->processor = nullptr;
    }
    stopRecording();
}

std::vector<float> AudioProcessor::audioSamples() const {
    std::lock_guard lock(mutex_);
    return audioSamples_;
}

std::vector<AudioEnergy> AudioProcessor::audioEnergy() const {
    std::lock_guard lock(mutex_);
    return audioEnergy_;
}

// Keeps only the newest keepingLast samples. With 10 samples and keepingLast 4, the first 6 are
// erased. When the history is no longer than that, nothing changes.
void AudioProcessor::purgeAudioSamples(std::size_t keepingLast) {
    std::lock_guard lock(mutex_);
    if (audioSamples_.size() > keepingLast)
        audioSamples_.erase(audioSamples_.begin(),
                            audioSamples_.end() - static_cast<std::ptrdiff_t>(keepingLast));
}

// One value per processed block, in arrival order, copied under the lock.
std::vector<float> AudioProcessor::relativeEnergy() const {
    std::lock_guard lock(mutex_);
    std::vector<float> out;
    for (const auto& e : audioEnergy_) out.push_back(e.rel);
    return out;
}

int AudioProcessor::relativeEnergyWindow() const {
    std::lock_guard lock(mutex_);
    return relativeEnergyWindow_;
}
void AudioProcessor::setRelativeEnergyWindow(int window) {
    std::lock_guard lock(mutex_);
    relativeEnergyWindow_ = window;
}
int AudioProcessor::minBufferLength() const {
    std::lock_guard lock(mutex_);
    return minBufferLength_;
}
void AudioProcessor::setMinBufferLength(int length) {
    std::lock_guard lock(mutex_);
    minBufferLength_ = length;
}
bool AudioProcessor::isInputSuppressed() const {
    std::lock_guard lock(mutex_);
    return isInputSuppressed_;
}
void AudioProcessor::setInputSuppressed(bool suppressed) {
    std::lock_guard lock(mutex_);
    isInputSuppressed_ = suppressed;
}
bool AudioProcessor::hasEngine() const {
    std::lock_guard lock(mutex_);
    return engine_ != nullptr;
}

// Called from the capture tap for each converted block. The block is appended to the history and
// gets an energy entry, whose relative value is measured against the quietest average of the last
// 20 entries.
void AudioProcessor::processBuffer(const std::vector<float>& samples) {
    std::function<void(const std::vector<float>&)> callback;
    {
        std::lock_guard lock(mutex_);
        audioSamples_.insert(audioSamples_.end(), samples.begin(), samples.end());
        // With no earlier entries the reference stays infinite. calculateRelativeEnergy then
        // divides -inf by -inf, gets NaN and returns 0, so the first block always has rel 0.
        float reference = std::numeric_limits<float>::infinity();
        std::size_t from = audioEnergy_.size() > 20 ? audioEnergy_.size() - 20 : 0;
        for (std::size_t i = from; i < audioEnergy_.size(); ++i) reference = std::min(reference, audioEnergy_[i].avg);
        AudioEnergy entry = calculateEnergy(samples);
        entry.rel = calculateRelativeEnergy(samples, reference);
        audioEnergy_.push_back(entry);
        // The callback is copied under the lock and invoked after release, so it can call back
        // into the processor without deadlocking.
        callback = audioBufferCallback_;
        // E.g. a minBufferLength of 1600 and a window of 20 log once each time the total sample
        // count is an exact multiple of 32000.
        long long every = static_cast<long long>(minBufferLength_) * relativeEnergyWindow_;
        // A zero product means no line at all rather than a division by zero.
        if (every != 0 && static_cast<long long>(audioSamples_.size()) % every == 0)
            Logging::debug("Current audio size: " + std::to_string(audioSamples_.size()) +
                           " samples, most recent buffer: " + std::to_string(samples.size()) +
                           " samples, most recent energy: (" + platform::formatNumber(entry.rel) + ", " +
                           platform::formatNumber(entry.avg) + ", " + platform::formatNumber(entry.max) + ", " +
                           platform::formatNumber(entry.min) + ")");
    }
    if (callback) callback(samples);
}

// Averages each interleaved frame into mono; a stereo frame (0.2, 0.4) becomes 0.3. It then
// converts to 16 kHz when the engine has a resampler. A block whose resampling throws is dropped
// and leaves no energy entry.
void AudioProcessor::deliver(const platform::AudioBlock& block, Engine& engine) {
    std::size_t frames = block.frames();
    int channels = std::max(block.format.channels, 1);
    std::vector<float> mono(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (int c = 0; c < channels; ++c) sum += block.samples[f * channels + c];
        mono[f] = sum / static_cast<float>(channels);
    }
    std::vector<float> samples;
    if (engine.resampler) {
        try {
            samples = engine.resampler->push(mono);
        } catch (const std::exception& e) {
            Logging::error(std::string("Failed to resample buffer: ") + e.what());
            return;
        }
    } else {
        samples = std::move(mono);
    }
    // Suppression zeroes the block but still processes it, so the history and energy entries keep
    // pace with time.
    if (isInputSuppressed()) std::fill(samples.begin(), samples.end(), 0.0f);
    processBuffer(samples);
}

// Uses the injected capture system, or the shared one when none was given. The stream is started
// before it is returned, so blocks can arrive before the caller stores the engine. Reads
// minBufferLength, which takes mutex_, so callers must not hold that lock.
std::unique_ptr<AudioProcessor::Engine> AudioProcessor::setupEngine(std::optional<std::uint32_t> inputDeviceID) {
    auto& system = captureSystem_ ? *captureSystem_ : platform::CaptureSystem::shared();
    auto engine = std::make_unique<Engine>();
    engine->stream = system.makeStream(inputDeviceID);
    engine->format = engine->stream->inputFormat();
    if (!engine->format.isValid()) throw WhisperError::audioProcessingFailed("Failed to create node format");
    // Only non-16 kHz devices get a mono resampler; deliver passes 16 kHz input through as is.
    if (engine->format.sampleRate != 16000) {
        try {
            engine->resampler = std::make_unique<platform::StreamingResampler>(engine->format.sampleRate, 16000.0, 1);
        } catch (const std::exception&) {
            throw WhisperError::audioProcessingFailed("Failed to create audio converter");
        }
    }
    int frames = minBufferLength();
    if (frames < 0) throw WhisperError::audioProcessingFailed("Failed to create node format");
    // The tap captures the raw Engine pointer rather than engine_, so it keeps working while the
    // unique_ptr moves into engine_.
    Engine* raw = engine.get();
    engine->stream->installTap(static_cast<std::size_t>(frames),
                               [this, raw](const platform::AudioBlock& block) { deliver(block, *raw); });
    engine->stream->prepare();
    engine->stream->start();
    return engine;
}

// The history is cleared first, so a failed start leaves it empty, and the exception from
// setupEngine propagates with the previous engine still installed.
void AudioProcessor::startRecordingLive(std::optional<std::uint32_t> inputDeviceID,
                                        std::function<void(const std::vector<float>&)> callback) {
    {
        std::lock_guard lock(mutex_);
        audioSamples_.clear();
        audioEnergy_.clear();
    }
    auto engine = setupEngine(inputDeviceID);
    std::unique_ptr<Engine> old;
    {
        std::lock_guard lock(mutex_);
        // The new engine replaces the old one under the lock. The old stream's tap is removed and
        // stopped only after release, because stopping waits for tap calls that need mutex_.
        old = std::move(engine_);
        engine_ = std::move(engine);
        audioBufferCallback_ = std::move(callback);
        lastInputDevice_ = inputDeviceID;
    }
    if (old) {
        old->stream->removeTap();
        old->stream->stop();
    }
}

// Returns an AudioStream fed with each processed block. A failure to start is stored in the stream
// and closes it instead of being thrown.
AudioSampleStream AudioProcessor::startStreamingRecordingLive(std::optional<std::uint32_t> inputDeviceID) {
    auto stream = std::make_shared<AudioStream>();
    std::weak_ptr<AudioStream> weak = stream;
    // The processor is held weakly: a stream cancelled after it is gone stops nothing.
    stream->setTermination([lifeline = std::weak_ptr<Lifeline>(lifeline_)] {
        auto held = lifeline.lock();
        if (!held) return;
        std::lock_guard alive(held->mutex);
        AudioProcessor* processor = held->processor;
        if (!processor) return;
        {
            std::lock_guard lock(processor->mutex_);
            processor->audioBufferCallback_ = nullptr;
        }
        processor->stopRecording();
    });
    try {
        // The callback holds the stream weakly, so a stream the consumer has dropped is not kept
        // alive by recording. trySend is used for each block.
        startRecordingLive(inputDeviceID, [weak](const std::vector<float>& samples) {
            if (auto s = weak.lock()) s->channel().trySend(samples);
        });
    } catch (...) {
        stream->finish(std::current_exception());
    }
    return stream;
}

// Keeps the engine and its tap, so resumeRecordingLive with the same device only has to restart
// the stream.
void AudioProcessor::pauseRecording() {
    // Stopping waits for a running tap call, which takes the lock: stop outside it.
    Engine* engine;
    {
        std::lock_guard lock(mutex_);
        engine = engine_.get();
    }
    if (engine) engine->stream->stop();
}

// Takes the engine out under the lock and removes the tap before stopping. The engine is destroyed
// at the end of this scope, after its tap is gone, so the tap's raw pointer is never used
// afterwards.
void AudioProcessor::stopRecording() {
    std::unique_ptr<Engine> engine;
    {
        std::lock_guard lock(mutex_);
        engine = std::move(engine_);
    }
    if (engine) {
        engine->stream->removeTap();
        engine->stream->stop();
    }
}

void AudioProcessor::resumeRecordingLive(std::optional<std::uint32_t> inputDeviceID,
                                         std::function<void(const std::vector<float>&)> callback) {
    bool sameDevice;
    bool haveEngine;
    {
        std::lock_guard lock(mutex_);
        // Both optionals being empty also counts as the same device, meaning the default input.
        sameDevice = inputDeviceID == lastInputDevice_;
        haveEngine = engine_ != nullptr;
    }
    if (sameDevice && haveEngine) {
        Engine* engine;
        {
            std::lock_guard lock(mutex_);
            engine = engine_.get();
        }
        engine->stream->start();
    } else {
        // Also for the remembered device when no engine is left: build one rather than
        // reporting a resume that records nothing.
        auto engine = setupEngine(inputDeviceID);
        std::unique_ptr<Engine> old;
        {
            std::lock_guard lock(mutex_);
            old = std::move(engine_);
            engine_ = std::move(engine);
        }
        if (old) {
            old->stream->removeTap();
            old->stream->stop();
        }
    }
    // A null callback keeps the previously installed one, so a plain resume keeps feeding the same
    // consumer.
    if (callback) {
        std::lock_guard lock(mutex_);
        audioBufferCallback_ = std::move(callback);
    }
}

// Lists only devices with input channels; a missing name becomes an empty string. If the
// enumeration throws, the result is an empty list.
std::vector<AudioDevice> AudioProcessor::getAudioDevices() const {
    auto& system = captureSystem_ ? *captureSystem_ : platform::CaptureSystem::shared();
    std::vector<AudioDevice> out;
    try {
        for (const auto& d : system.devices())
            if (d.inputChannels > 0) out.push_back(AudioDevice{d.id, d.name.value_or("")});
    } catch (const std::exception&) {
        Logging::error("Error: Unable to get the audio device IDs.");
        return {};
    }
    return out;
}

// Access is judged only by whether at least one input device can be listed.
bool AudioProcessor::requestRecordPermission() const {
    if (!getAudioDevices().empty()) return true;
    Logging::error("Microphone access denied");
    return false;
}

}  // namespace tessaro
