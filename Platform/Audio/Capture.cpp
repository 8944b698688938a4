/*
 * Records from input devices and plays short cue sounds through PortAudio. PortAudioCaptureSystem
 * starts Pa_Initialize on a background thread, and every public method waits for it before using
 * PortAudio. makeStream picks a device and format and returns a PortAudioStream, which opens its
 * input in prepare(), runs between start() and stop(), and hands each callback block to the
 * installed tap after silencing samples that are not audio. Cues are queued to a worker thread,
 * started on first use, that synthesises each one and writes it with a blocking write. All other
 * PortAudio calls are serialised through one mutex.
 */
#include "Platform/Audio/Capture.h"
#include "Platform/Audio/PortAudioText.h"
#include "Platform/Audio/SampleRange.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numbers>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

// status carries the PortAudio error code, or the device value, that the failure was raised with.
CaptureError::CaptureError(Kind kind, int status, const std::string& message)
    : std::runtime_error(message), kind_(kind), status_(status) {}

namespace {

// PortAudio's calls other than the stream callback and the blocking write are not
// meant to run on several threads at once: they all go through this lock.
std::mutex& portAudioMutex() {
    static std::mutex m;
    return m;
}

// A device with more inputs is opened with only this many; a six-channel interface records two.
constexpr int kMaxInputChannels = 2;

}  // namespace

// ---------------------------------------------------------------------------------
// The system: one PortAudio initialisation shared by every stream, and the cue player.

struct PortAudioCaptureSystem::Impl {
    // Written by the set-up thread; read after awaitInit().
    PaError initError = paNoError;
    // True only when Pa_Initialize returned paNoError, so Pa_Terminate is never called after a
    // failed initialisation.
    bool initialised = false;
    std::thread initThread;
    // Joining a thread twice throws; call_once runs the join exactly once, and concurrent callers
    // block until it has finished.
    std::once_flag initJoined;

    // Queue state shared by enqueueCue, cueLoop and the destructor, all under cueMutex; once
    // stopping is set, further cues are ignored.
    std::mutex cueMutex;
    std::condition_variable cueReady;
    std::deque<std::string> cues;
    bool stopping = false;
    std::thread cueThread;

    // Pa_Initialize probes every host API (ALSA's configuration, a JACK server) and takes
    // milliseconds: it runs on a thread of its own, so that making the system costs the
    // program's start nothing; every use waits for it first (before taking the lock).
    Impl() {
        initThread = std::thread([this] {
            // The set-up thread holds the PortAudio lock, so a caller that took the lock and then
            // waited for initialisation would deadlock; this is why awaitInit comes before
            // locking.
            std::lock_guard lock(portAudioMutex());
            initError = Pa_Initialize();
            initialised = initError == paNoError;
        });
    }

    void awaitInit() {
        std::call_once(initJoined, [this] { initThread.join(); });
    }

    // Initialisation is joined first so that its result is final. Then pending cues are dropped
    // and the cue thread is woken and joined, which lets a cue already being written finish.
    // PortAudio is terminated last, once no thread can still use it.
    ~Impl() {
        awaitInit();
        {
            std::lock_guard lock(cueMutex);
            stopping = true;
            cues.clear();
        }
        cueReady.notify_all();
        if (cueThread.joinable()) cueThread.join();
        std::lock_guard lock(portAudioMutex());
        if (initialised) Pa_Terminate();
    }

    // Callers hold the PortAudio lock here and have already waited for initialisation.
    void requireInitialised() const {
        if (!initialised)
            throw CaptureError(CaptureError::Kind::unavailable, initError,
                               "The audio system is not available: " + portAudioErrorText(initError));
    }

    void enqueueCue(std::string name) {
        std::lock_guard lock(cueMutex);
        if (stopping) return;
        cues.push_back(std::move(name));
        // The worker thread is created lazily, under cueMutex, so at most one ever exists.
        if (!cueThread.joinable()) cueThread = std::thread([this] { cueLoop(); });
        cueReady.notify_one();
    }

    void cueLoop() {
        for (;;) {
            std::string name;
            {
                std::unique_lock lock(cueMutex);
                // The predicate covers spurious wakeups and cues queued before the thread began
                // waiting.
                cueReady.wait(lock, [&] { return stopping || !cues.empty(); });
                if (stopping) return;
                name = std::move(cues.front());
                cues.pop_front();
            }
            play(name);
        }
    }

    // Opens the default output, writes the cue and closes it; every failure ends quietly.
    void play(const std::string& name) {
        if (!initialised) return;
        PaStream* stream = nullptr;
        // Used when the device reports no positive default rate.
        double rate = 44100;
        {
            std::lock_guard lock(portAudioMutex());
            const PaDeviceIndex output = Pa_GetDefaultOutputDevice();
            if (output == paNoDevice) return;
            if (const PaDeviceInfo* info = Pa_GetDeviceInfo(output); info && info->defaultSampleRate > 0)
                rate = info->defaultSampleRate;
            // A mono float32 stream with no callback, so that Pa_WriteStream can block until the
            // cue is buffered.
            if (Pa_OpenDefaultStream(&stream, 0, 1, paFloat32, rate, paFramesPerBufferUnspecified, nullptr, nullptr) !=
                paNoError)
                return;
            if (Pa_StartStream(stream) != paNoError) {
                Pa_CloseStream(stream);
                return;
            }
        }
        // Synthesis and the blocking write happen outside the lock so that a 0.12 s cue does not
        // hold up other PortAudio calls; a Tink at 48000 Hz is 5760 samples.
        const std::vector<float> samples = PortAudioCaptureSystem::cueSamples(name, rate);
        if (!samples.empty()) Pa_WriteStream(stream, samples.data(), static_cast<unsigned long>(samples.size()));
        std::lock_guard lock(portAudioMutex());
        // Stopping lets the buffered cue play out before the stream is closed.
        Pa_StopStream(stream);
        Pa_CloseStream(stream);
    }
};

namespace {

class PortAudioStream final : public CaptureStream {
public:
    PortAudioStream(std::shared_ptr<void> system, PaDeviceIndex device, AudioFormat format)
        : system_(std::move(system)), device_(device), format_(format) {}

    ~PortAudioStream() override {
        stop();
        std::lock_guard lock(portAudioMutex());
        if (stream_) Pa_CloseStream(stream_);
    }

    AudioFormat inputFormat() const override { return format_; }

    // The buffer size only applies to the next prepare(); an open stream keeps the size it was
    // opened with. The tap is held through a shared_ptr so the callback can keep its copy while
    // removeTap runs.
    void installTap(std::size_t framesPerBuffer, Tap tap) override {
        framesPerBuffer_ = framesPerBuffer;
        std::lock_guard lock(tapMutex_);
        tap_ = std::make_shared<Tap>(std::move(tap));
    }

    void removeTap() override {
        std::lock_guard lock(tapMutex_);
        tap_.reset();
    }

    void prepare() override {
        if (stream_) return;
        // Reserved outside the real-time callback, for one buffer of framesPerBuffer_ frames, so
        // the callback's copy does not usually need to allocate.
        cleaned_.reserve(framesPerBuffer_ * static_cast<std::size_t>(std::max(format_.channels, 1)));
        std::lock_guard lock(portAudioMutex());
        PaStreamParameters input{};
        input.device = device_;
        input.channelCount = format_.channels;
        input.sampleFormat = paFloat32;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device_);
        input.suggestedLatency = info ? info->defaultLowInputLatency : 0.05;
        input.hostApiSpecificStreamInfo = nullptr;
        // The fixed buffer size makes each tap block framesPerBuffer_ frames long, 4096 when no
        // tap set one.
        const PaError error = Pa_OpenStream(&stream_, &input, nullptr, format_.sampleRate,
                                            static_cast<unsigned long>(framesPerBuffer_), paNoFlag, &callback, this);
        if (error != paNoError) {
            stream_ = nullptr;
            throw CaptureError(CaptureError::Kind::streamFailed, error,
                               "The audio input could not be opened: " + portAudioErrorText(error));
        }
    }

    void start() override {
        // start() on its own is enough; prepare() opens the stream if it is not open yet, and
        // running_ makes a second start do nothing.
        prepare();
        if (running_) return;
        std::lock_guard lock(portAudioMutex());
        const PaError error = Pa_StartStream(stream_);
        if (error != paNoError)
            throw CaptureError(CaptureError::Kind::streamFailed, error,
                               "The audio input could not be started: " + portAudioErrorText(error));
        running_ = true;
    }

    void stop() override {
        if (!running_) return;
        std::lock_guard lock(portAudioMutex());
        // The stream stays open, so a later start() resumes without reopening the device.
        Pa_StopStream(stream_);
        running_ = false;
    }

    bool isRunning() const override { return running_; }

private:
    static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* user) {
        auto* self = static_cast<PortAudioStream*>(user);
        std::shared_ptr<Tap> tap;
        {
            // Only the copy is taken under the lock, and the tap runs outside it, so installTap
            // and removeTap never wait for a tap to finish.
            std::lock_guard lock(self->tapMutex_);
            tap = self->tap_;
        }
        if (tap && *tap && input) {
            const std::size_t count = static_cast<std::size_t>(frames) * static_cast<std::size_t>(self->format_.channels);
            std::span<const float> samples(static_cast<const float*>(input), count);
            // A device that delivers float samples may deliver garbage with them (NaN, an
            // infinity, 3e38): those samples become silence, on a copy, so that every
            // consumer of the block gets audio that its filters and mixes survive.
            if (firstSampleBeyondAudio(samples) < count) {
                self->cleaned_.assign(samples.begin(), samples.end());
                silenceSamplesBeyondAudio(self->cleaned_);
                samples = self->cleaned_;
            }
            (*tap)(AudioBlock{self->format_, samples});
        }
        // Always continue: the stream runs until stop() or destruction.
        return paContinue;
    }

    std::shared_ptr<void> system_;  // keeps PortAudio initialised while the stream exists
    PaDeviceIndex device_;
    AudioFormat format_;
    std::size_t framesPerBuffer_ = 4096;
    PaStream* stream_ = nullptr;
    std::atomic<bool> running_{false};
    std::mutex tapMutex_;
    std::shared_ptr<Tap> tap_;
    // The block with its samples that are not audio silenced; used by the callback only.
    std::vector<float> cleaned_;
};

}  // namespace

PortAudioCaptureSystem::PortAudioCaptureSystem() : impl_(std::make_shared<Impl>()) {}
PortAudioCaptureSystem::~PortAudioCaptureSystem() = default;

std::unique_ptr<CaptureStream> PortAudioCaptureSystem::makeStream(std::optional<std::uint32_t> device) {
    // Initialisation is awaited before the lock is taken, for the reason given at awaitInit.
    impl_->awaitInit();
    PaDeviceIndex index = paNoDevice;
    const PaDeviceInfo* info = nullptr;
    {
        std::lock_guard lock(portAudioMutex());
        if (!impl_->initialised) {
            // When initialisation failed, asking for a specific device is a selection failure; the
            // default device gives unavailable through requireInitialised.
            if (device)
                throw CaptureError(CaptureError::Kind::deviceSelectionFailed, impl_->initError,
                                   "The audio device could not be selected: " + portAudioErrorText(impl_->initError));
            impl_->requireInitialised();
        }
        if (device) {
            const PaDeviceIndex count = Pa_GetDeviceCount();
            // A negative count (an error code) counts as zero, so every index is rejected;
            // comparing as unsigned keeps large ids from wrapping negative. With three devices, id
            // 3 fails.
            if (*device >= static_cast<std::uint32_t>(std::max<PaDeviceIndex>(count, 0)))
                throw CaptureError(CaptureError::Kind::deviceSelectionFailed, paInvalidDevice,
                                   "The audio device " + std::to_string(*device) + " could not be selected: " +
                                       portAudioErrorText(paInvalidDevice));
            index = static_cast<PaDeviceIndex>(*device);
            info = Pa_GetDeviceInfo(index);
            if (!info || info->maxInputChannels < 1)
                throw CaptureError(CaptureError::Kind::deviceSelectionFailed, paInvalidDevice,
                                   "The audio device " + std::to_string(*device) + " has no input.");
        } else {
            index = Pa_GetDefaultInputDevice();
            if (index == paNoDevice)
                throw CaptureError(CaptureError::Kind::unavailable, paDeviceUnavailable,
                                   "No audio input device is available.");
            info = Pa_GetDeviceInfo(index);
            if (!info)
                throw CaptureError(CaptureError::Kind::unavailable, paDeviceUnavailable,
                                   "No audio input device is available.");
        }
    }
    // The device's default rate and at most two channels: a mono microphone gives 1, a stereo one
    // 2.
    AudioFormat format{info->defaultSampleRate, std::min(info->maxInputChannels, kMaxInputChannels)};
    return std::make_unique<PortAudioStream>(impl_, index, format);
}

std::vector<CaptureDevice> PortAudioCaptureSystem::devices() {
    impl_->awaitInit();
    std::lock_guard lock(portAudioMutex());
    impl_->requireInitialised();
    const PaDeviceIndex count = Pa_GetDeviceCount();
    if (count < 0)
        throw CaptureError(CaptureError::Kind::unavailable, count, "The audio devices could not be listed: " + portAudioErrorText(count));
    std::vector<CaptureDevice> result;
    // Indices whose info is missing are skipped, so ids in the result can have gaps; uid stays
    // empty when the host API has no name.
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info) continue;
        CaptureDevice device;
        device.id = static_cast<std::uint32_t>(i);
        device.inputChannels = std::max(info->maxInputChannels, 0);
        device.outputChannels = std::max(info->maxOutputChannels, 0);
        if (info->name) device.name = std::string(info->name);
        const PaHostApiInfo* host = Pa_GetHostApiInfo(info->hostApi);
        if (info->name && host && host->name) device.uid = std::string(host->name) + ":" + info->name;
        result.push_back(std::move(device));
    }
    return result;
}

std::optional<std::uint32_t> PortAudioCaptureSystem::defaultInputDevice() {
    impl_->awaitInit();
    std::lock_guard lock(portAudioMutex());
    if (!impl_->initialised) return std::nullopt;
    const PaDeviceIndex index = Pa_GetDefaultInputDevice();
    // paNoDevice is negative, so it maps to nullopt here.
    if (index < 0) return std::nullopt;
    return static_cast<std::uint32_t>(index);
}

void PortAudioCaptureSystem::playCue(std::string_view name) {
    impl_->awaitInit();
    // The 44100 Hz synthesis only rejects unknown names before queuing; the rate actually played
    // is chosen when the cue is played.
    if (!impl_->initialised || cueSamples(name, 44100).empty()) return;
    impl_->enqueueCue(std::string(name));
}

std::vector<float> PortAudioCaptureSystem::cueSamples(std::string_view name, double sampleRate) {
    // A short sine with an exponential decay: a low "Pop" and a bright "Tink".
    double frequency = 0, seconds = 0, decay = 0;
    if (name == "Pop") {
        frequency = 660, seconds = 0.07, decay = 60;
    } else if (name == "Tink") {
        frequency = 2480, seconds = 0.12, decay = 40;
    } else {
        return {};
    }
    // Written as a negation so that NaN is rejected as well as zero and negatives.
    if (!(sampleRate > 0)) return {};
    // Truncated to whole samples: Pop at 44100 Hz gives 0.07 × 44100 = 3087 samples.
    const auto count = static_cast<std::size_t>(seconds * sampleRate);
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        // Amplitude starts at 0.25; for Pop it falls to 0.25·e^(−60·0.07) ≈ 0.004 by the last
        // sample, so the cue ends near silence without a click.
        samples[i] = static_cast<float>(0.25 * std::exp(-decay * t) * std::sin(2 * std::numbers::pi * frequency * t));
    }
    return samples;
}

// ---------------------------------------------------------------------------------

namespace {
struct SharedCaptureSystem {
    std::mutex mutex;
    std::shared_ptr<CaptureSystem> current;
    std::vector<std::shared_ptr<CaptureSystem>> retired;
};
SharedCaptureSystem& sharedCapture() {
    static SharedCaptureSystem s;
    return s;
}
}  // namespace

CaptureSystem& CaptureSystem::shared() {
    auto& s = sharedCapture();
    std::lock_guard lock(s.mutex);
    if (!s.current) s.current = std::make_shared<PortAudioCaptureSystem>();
    return *s.current;
}

void CaptureSystem::setShared(std::shared_ptr<CaptureSystem> system) {
    auto& s = sharedCapture();
    std::lock_guard lock(s.mutex);
    // The replaced system stays in retired, so references already returned by shared() stay valid
    // until exit.
    if (s.current) s.retired.push_back(std::move(s.current));
    s.current = std::move(system);
}

}  // namespace platform
