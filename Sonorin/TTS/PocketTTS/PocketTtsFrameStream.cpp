/*
 * Channel, stop callback and owner live in one shared block, so a moved stream carries them intact
 * and a moved-from one (null block) reads nothing and stops nothing; every stop path runs the
 * callback at most once.
 */
#include "Sonorin/TTS/PocketTTS/PocketTtsFrameStream.h"

#include <utility>

namespace sonorin {

PocketTtsFrameStream::PocketTtsFrameStream(std::shared_ptr<FrameChannel> channel, std::function<void()> onStop,
                                           std::shared_ptr<void> owner)
    : shared_(std::make_shared<Shared>()) {
    shared_->channel = std::move(channel);
    shared_->onStop = std::move(onStop);
    shared_->owner = std::move(owner);
}

PocketTtsFrameStream& PocketTtsFrameStream::operator=(PocketTtsFrameStream&& other) noexcept {
    if (this != &other) {
        // This stream's own producer is stopped before it takes over the other's block, so it is
        // not left running unowned.
        stop();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

PocketTtsFrameStream::~PocketTtsFrameStream() {
    stop();
}

std::optional<PocketTtsAudioFrame> PocketTtsFrameStream::next() {
    if (!shared_) return std::nullopt;
    return shared_->channel->receive();
}

void PocketTtsFrameStream::stop() {
    if (!shared_) return;
    std::function<void()> onStop;
    {
        std::lock_guard lock(shared_->mutex);
        // Taken out under the lock and run outside it: concurrent stops see it only once, and the
        // callback may block without holding the mutex.
        onStop = std::exchange(shared_->onStop, nullptr);
    }
    if (onStop) onStop();
}

}  // namespace sonorin
