#pragma once
// A stream of synthesized audio frames that a consumer pulls in generation order. It
// ends normally, or with the producer's error after the frames delivered before it.
// Stopping it (or letting it go) stops the producer and waits until it has ended; stop()
// may be called from any thread, also while another thread waits in next().
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Core/Channel.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsTypes.h"

namespace sonorin {

class PocketTtsFrameStream {
public:
    using FrameChannel = platform::Channel<PocketTtsAudioFrame>;

    PocketTtsFrameStream() = default;
    // `onStop` runs once, when the consumer stops or lets the stream go; `owner` keeps
    // the producer alive for as long as the stream lives.
    PocketTtsFrameStream(std::shared_ptr<FrameChannel> channel, std::function<void()> onStop,
                         std::shared_ptr<void> owner = nullptr);
    PocketTtsFrameStream(PocketTtsFrameStream&& other) noexcept = default;
    PocketTtsFrameStream& operator=(PocketTtsFrameStream&& other) noexcept;
    PocketTtsFrameStream(const PocketTtsFrameStream&) = delete;
    PocketTtsFrameStream& operator=(const PocketTtsFrameStream&) = delete;
    ~PocketTtsFrameStream();

    // The next frame, blocking until there is one; nullopt when the stream has ended
    // normally; the producer's error when it ended with one.
    std::optional<PocketTtsAudioFrame> next();
    // The consumer stops listening: the producer is stopped and awaited.
    void stop();

    bool isValid() const { return shared_ != nullptr; }

private:
    struct Shared {
        std::shared_ptr<FrameChannel> channel;
        std::mutex mutex;
        std::function<void()> onStop;
        std::shared_ptr<void> owner;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace sonorin
