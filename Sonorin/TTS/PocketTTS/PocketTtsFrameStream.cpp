#include "Sonorin/TTS/PocketTTS/PocketTtsFrameStream.h"

#include <utility>

namespace sonorin {

PocketTtsFrameStream::PocketTtsFrameStream(std::shared_ptr<FrameChannel> channel, std::function<void()> onStop,
                                           std::shared_ptr<void> owner)
    : channel_(std::move(channel)), onStop_(std::move(onStop)), owner_(std::move(owner)) {}

PocketTtsFrameStream::PocketTtsFrameStream(PocketTtsFrameStream&& other) noexcept
    : channel_(std::move(other.channel_)), onStop_(std::move(other.onStop_)), owner_(std::move(other.owner_)) {
    other.onStop_ = nullptr;
}

PocketTtsFrameStream& PocketTtsFrameStream::operator=(PocketTtsFrameStream&& other) noexcept {
    if (this != &other) {
        stop();
        channel_ = std::move(other.channel_);
        onStop_ = std::move(other.onStop_);
        owner_ = std::move(other.owner_);
        other.onStop_ = nullptr;
    }
    return *this;
}

PocketTtsFrameStream::~PocketTtsFrameStream() {
    stop();
    owner_.reset();
}

std::optional<PocketTtsAudioFrame> PocketTtsFrameStream::next() {
    if (!channel_) return std::nullopt;
    return channel_->receive();
}

void PocketTtsFrameStream::stop() {
    if (auto onStop = std::exchange(onStop_, nullptr)) onStop();
}

}  // namespace sonorin
