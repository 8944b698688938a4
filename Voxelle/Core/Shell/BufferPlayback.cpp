#include "Voxelle/Core/Shell/BufferPlayback.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/AudioOutput.h"
#include "Platform/Core/PrivateFiles.h"

namespace voxelle {

// The error carries no sentence of its own: the generic description of an error of its
// kind and code.
BufferPlayback::PlaybackError::PlaybackError(Kind kind)
    : std::runtime_error("The operation couldn’t be completed. (Voxelle.BufferPlayback.PlaybackError error 0.)"),
      kind_(kind) {}

BufferPlayback::BufferPlayback(platform::AudioOutput& output, std::filesystem::path folder)
    : output_(output), folder_(std::move(folder)) {}

BufferPlayback::~BufferPlayback() { discard(); }

std::filesystem::path BufferPlayback::file() const {
    return (folder_.empty() ? platform::privateRuntimeFolder() : folder_) / fileName;
}

void BufferPlayback::write(std::span<const float> samples, const std::filesystem::path& path) {
    using Kind = platform::AudioFileError::Kind;
    if (samples.empty()) throw PlaybackError(PlaybackError::Kind::emptyBuffer);
    const std::vector<std::uint8_t> bytes =
        platform::wavBytes(samples, sampleRate, 1, platform::WavSampleFormat::float32);
    auto failed = [&](int err) { return platform::AudioFileError(Kind::writeFailed, path, std::strerror(err)); };
    // The previous take, or anything planted at the name: unlink removes a link itself,
    // not what it points to. A folder at the name stays and the create below refuses it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR) throw failed(errno);
    const int fd = platform::createPrivateFile(path, O_WRONLY);
    if (fd < 0) throw failed(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(path.c_str());
            throw failed(err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        throw failed(err);
    }
}

void BufferPlayback::play(std::span<const float> samples) {
    if (samples.empty()) throw PlaybackError(PlaybackError::Kind::emptyBuffer);
    const std::filesystem::path path = file();
    write(samples, path);
    written_ = path;
    std::unique_ptr<platform::AudioPlayer> next = output_.play(path);
    player_ = std::move(next);
}

void BufferPlayback::discard() {
    if (player_) {
        player_->stop();
        player_.reset();
    }
    if (!written_.empty()) {
        ::unlink(written_.c_str());
        written_.clear();
    }
}

}  // namespace voxelle
