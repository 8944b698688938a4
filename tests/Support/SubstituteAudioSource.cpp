/*
 * Implements the test audio layer. The source and every stream it makes share one Shared block
 * under one mutex, so the test's scripting, the streams' counters and the sample queue stay
 * consistent across threads. makeStream records the request, applies the scripted failures and
 * returns a SubstituteStream. Its start() runs a thread that waits on the shared condition
 * variable, takes a buffer's worth of samples off the shared queue and calls the tap with the
 * shared mutex released. play() appends and notifies; waitUntilDelivered() waits for an empty
 * queue with no tap call in flight.
 */
#include "tests/Support/SubstituteAudioSource.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace testsupport {

struct SubstituteAudioSource::Shared {
    mutable std::mutex mutex;
    // One condition serves both kinds of waiter: delivery threads waiting for samples or a stop,
    // and waitUntilDelivered waiting for the queue to drain; it is notified on play, on stop and
    // after each block.
    std::condition_variable_any changed;

    platform::AudioFormat defaultFormat;
    std::vector<Device> devices;
    std::optional<std::uint32_t> defaultInput;
    bool listingFails = false;
    bool unavailable = false;
    // Status per device id; failSelection only adds or overwrites entries, so a device keeps
    // failing for every later makeStream.
    std::map<std::uint32_t, int> selectionFailures;
    int startFailures = 0;
    std::string startFailureMessage;

    std::deque<float> queue;
    // Blocks taken off the queue whose tap call has not yet returned; without it
    // waitUntilDelivered could report done while the last block is still inside the tap.
    int inFlight = 0;

    std::vector<std::string> cues;
    int made = 0;
    int started = 0;
    int running = 0;
    int delivered = 0;
    std::vector<std::optional<std::uint32_t>> requested;
};

namespace {

class SubstituteStream final : public platform::CaptureStream {
public:
    SubstituteStream(std::shared_ptr<SubstituteAudioSource::Shared> shared, platform::AudioFormat format)
        : shared_(std::move(shared)), format_(format) {}

    // Stopping here joins the delivery thread, which captures this, before the stream's members
    // are destroyed.
    ~SubstituteStream() override { stop(); }

    platform::AudioFormat inputFormat() const override { return format_; }

    void installTap(std::size_t framesPerBuffer, Tap tap) override {
        std::lock_guard lock(tapMutex_);
        // A size of zero is raised to one frame, so each buffer holds at least one whole frame
        // when one is queued.
        framesPerBuffer_ = std::max<std::size_t>(framesPerBuffer, 1);
        tap_ = std::make_shared<Tap>(std::move(tap));
    }

    void removeTap() override {
        std::lock_guard lock(tapMutex_);  // waits for a tap call in progress
        tap_.reset();
    }

    void prepare() override { prepared_ = true; }

    void start() override {
        // A second start on a running stream does nothing and is not counted again.
        if (running_) return;
        {
            std::lock_guard lock(shared_->mutex);
            // Each scripted failure uses up one count and leaves the stream not running, with
            // neither started nor running raised.
            if (shared_->startFailures > 0) {
                --shared_->startFailures;
                throw platform::CaptureError(platform::CaptureError::Kind::streamFailed, -9999,
                                             shared_->startFailureMessage);
            }
            ++shared_->started;
            ++shared_->running;
            // Cleared so that a stream stopped earlier can start again.
            stopRequested_ = false;
        }
        prepared_ = true;
        running_ = true;
        thread_ = std::thread([this] { deliver(); });
    }

    void stop() override {
        if (!running_) return;
        {
            std::lock_guard lock(shared_->mutex);
            // Set under the shared mutex so the delivery thread cannot miss it between checking
            // its predicate and going to sleep.
            stopRequested_ = true;
        }
        shared_->changed.notify_all();
        // The join comes before running is lowered, so streamsRunning drops only once this stream
        // can make no further tap call.
        if (thread_.joinable()) thread_.join();
        running_ = false;
        std::lock_guard lock(shared_->mutex);
        --shared_->running;
    }

    bool isRunning() const override { return running_; }

private:
    void deliver() {
        // A format with zero channels is treated as one, keeping the frame arithmetic below from
        // dividing by zero.
        const auto channels = static_cast<std::size_t>(std::max(format_.channels, 1));
        std::unique_lock lock(shared_->mutex);
        for (;;) {
            // Stop is checked before the queue, so samples still queued when a stream stops stay
            // for the next stream that starts.
            shared_->changed.wait(lock, [&] { return stopRequested_ || !shared_->queue.empty(); });
            if (stopRequested_) return;
            std::size_t frames;
            {
                std::lock_guard tapLock(tapMutex_);
                frames = framesPerBuffer_;
            }
            // With 4096 frames and 2 channels and 5 samples queued: min(8192, 5) = 5, less 5 % 2 =
            // 1, gives 4; a lone sample gives 0 and falls to the next line.
            std::size_t count = std::min(frames * channels, shared_->queue.size());
            count -= count % channels;
            if (count == 0) count = shared_->queue.size();  // a partial frame: hand it over as it is
            std::vector<float> block(shared_->queue.begin(), shared_->queue.begin() + static_cast<std::ptrdiff_t>(count));
            shared_->queue.erase(shared_->queue.begin(), shared_->queue.begin() + static_cast<std::ptrdiff_t>(count));
            // Raised while the lock is still held, so a waiter never sees an empty queue with this
            // block in neither place.
            ++shared_->inFlight;
            // The shared mutex is released for the tap call so play, the observers and other
            // streams are not held up by a slow tap.
            lock.unlock();
            {
                std::lock_guard tapLock(tapMutex_);
                if (tap_ && *tap_) (*tap_)(platform::AudioBlock{format_, block});
            }
            lock.lock();
            --shared_->inFlight;
            ++shared_->delivered;
            // Wakes waitUntilDelivered as well as any delivery thread waiting for more samples.
            shared_->changed.notify_all();
        }
    }

    std::shared_ptr<SubstituteAudioSource::Shared> shared_;
    platform::AudioFormat format_;
    std::mutex tapMutex_;
    std::shared_ptr<Tap> tap_;
    std::size_t framesPerBuffer_ = 4096;
    bool prepared_ = false;
    // Atomic because isRunning can be read from a thread other than the one calling start and
    // stop.
    std::atomic<bool> running_{false};
    bool stopRequested_ = false;  // guarded by the shared mutex
    std::thread thread_;
};

}  // namespace

SubstituteAudioSource::SubstituteAudioSource(platform::AudioFormat defaultFormat) : shared_(std::make_shared<Shared>()) {
    shared_->defaultFormat = defaultFormat;
}

SubstituteAudioSource::~SubstituteAudioSource() = default;

void SubstituteAudioSource::setDevices(std::vector<Device> devices) {
    std::lock_guard lock(shared_->mutex);
    shared_->devices = std::move(devices);
}

void SubstituteAudioSource::setDefaultInput(std::optional<std::uint32_t> id) {
    std::lock_guard lock(shared_->mutex);
    shared_->defaultInput = id;
}

void SubstituteAudioSource::setDefaultFormat(platform::AudioFormat format) {
    std::lock_guard lock(shared_->mutex);
    shared_->defaultFormat = format;
}

void SubstituteAudioSource::setListingFails(bool fails) {
    std::lock_guard lock(shared_->mutex);
    shared_->listingFails = fails;
}

void SubstituteAudioSource::setUnavailable(bool unavailable) {
    std::lock_guard lock(shared_->mutex);
    shared_->unavailable = unavailable;
}

void SubstituteAudioSource::failSelection(std::uint32_t device, int status) {
    std::lock_guard lock(shared_->mutex);
    shared_->selectionFailures[device] = status;
}

void SubstituteAudioSource::failStarts(int count, std::string message) {
    std::lock_guard lock(shared_->mutex);
    shared_->startFailures = count;
    shared_->startFailureMessage = std::move(message);
}

void SubstituteAudioSource::play(std::vector<float> samples) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->queue.insert(shared_->queue.end(), samples.begin(), samples.end());
    }
    // Notified after the lock is released; a delivery thread woken here can take the mutex at
    // once.
    shared_->changed.notify_all();
}

bool SubstituteAudioSource::waitUntilDelivered(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    // Returns true at once when nothing is queued or in flight, false when the timeout passes
    // first.
    return shared_->changed.wait_for(lock, timeout,
                                     [&] { return shared_->queue.empty() && shared_->inFlight == 0; });
}

std::size_t SubstituteAudioSource::pendingSamples() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->queue.size();
}

std::vector<std::string> SubstituteAudioSource::cues() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->cues;
}

int SubstituteAudioSource::streamsMade() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->made;
}

int SubstituteAudioSource::streamsStarted() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->started;
}

int SubstituteAudioSource::streamsRunning() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->running;
}

int SubstituteAudioSource::buffersDelivered() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->delivered;
}

std::vector<std::optional<std::uint32_t>> SubstituteAudioSource::requestedDevices() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requested;
}

std::unique_ptr<platform::CaptureStream> SubstituteAudioSource::makeStream(std::optional<std::uint32_t> device) {
    std::lock_guard lock(shared_->mutex);
    // Recorded before any failure is thrown, so requestedDevices also lists attempts that failed.
    shared_->requested.push_back(device);
    platform::AudioFormat format = shared_->defaultFormat;
    if (device) {
        // A scripted selection failure is checked before the device list, so it applies even to a
        // device that is not listed.
        if (auto it = shared_->selectionFailures.find(*device); it != shared_->selectionFailures.end())
            throw platform::CaptureError(platform::CaptureError::Kind::deviceSelectionFailed, it->second,
                                         "the substitute device cannot be selected");
        auto found = std::find_if(shared_->devices.begin(), shared_->devices.end(),
                                  [&](const Device& d) { return d.id == *device; });
        // A listed device with no input channels is refused like an unknown one.
        if (found == shared_->devices.end() || found->inputChannels < 1)
            throw platform::CaptureError(platform::CaptureError::Kind::deviceSelectionFailed, -9996,
                                         "the substitute device does not exist");
        format = found->format;
    } else if (shared_->unavailable) {
        throw platform::CaptureError(platform::CaptureError::Kind::unavailable, -9985, "No audio input device is available.");
    }
    // Counted only when a stream is actually returned.
    ++shared_->made;
    return std::make_unique<SubstituteStream>(shared_, format);
}

std::vector<platform::CaptureDevice> SubstituteAudioSource::devices() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->listingFails)
        throw platform::CaptureError(platform::CaptureError::Kind::unavailable, -10000, "the substitute cannot list");
    std::vector<platform::CaptureDevice> result;
    for (const auto& d : shared_->devices)
        result.push_back(platform::CaptureDevice{d.id, d.uid, d.name, d.inputChannels, d.outputChannels});
    return result;
}

std::optional<std::uint32_t> SubstituteAudioSource::defaultInputDevice() {
    std::lock_guard lock(shared_->mutex);
    return shared_->defaultInput;
}

void SubstituteAudioSource::playCue(std::string_view name) {
    std::lock_guard lock(shared_->mutex);
    // Cues are recorded in call order instead of being played.
    shared_->cues.emplace_back(name);
}

}  // namespace testsupport
